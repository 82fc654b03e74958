// The syntactic check of the server address a TFTP or FTP request needs.
#include "app/update.h"
#include "runtime/log.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int UPDATE_CheckIp(const char *pszText)
{
    int iDots = 0;
    int iDigits = 0;
    for (const char *p = pszText; *p != '\0'; ++p) {
        if (*p == '.') {
            if (iDigits == 0 || iDigits > 3) {
                LOG_PRINT("ip address  error(j)");
                return -1;
            }
            ++iDots;
            iDigits = 0;
        } else if (*p >= '0' && *p <= '9') {
            // Bounded so that an endless run of digits cannot overflow the counter.
            if (iDigits <= 3) {
                ++iDigits;
            }
        } else {
            return -1;
        }
    }
    if (iDots == 3 && iDigits >= 1 && iDigits <= 3) {
        return 0;
    }
    LOG_PRINT("ip address  error(i)");
    return -1;
}

int UPDATE_CheckRemote(const UPDATE_REQUEST_S *pstRequest)
{
    switch (pstRequest->TransType) {
    case UPDATE_TRANS_LOCAL:
    case UPDATE_TRANS_WEB:
    case UPDATE_TRANS_NIMBUS:
        return 0;
    default:
        break;
    }
    if (pstRequest->remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIp(pstRequest->remote) == 0) {
        return 0;
    }
    LOG_PRINT("invalid remote address: %s\n", pstRequest->remote);
    return -1;
}
