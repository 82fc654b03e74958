// The upgrade decision on the device: the installed versions and the board type read from
// the device, then the decision on the fetched header.
#include "runtime/log.h"
#include "runtime/outcome.h"
#include "version/compat.h"
#include "version/version.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHeadText, char *pszCompatList,
                            uint32_t *puCrcNum)
{
    char szLocalPub[VER_TEXT_LEN] = {};
    char szLocalInner[VER_TEXT_LEN] = {};
    char szBuildDate[VER_BUILD_DATE_LEN] = {};
    char szBuildTime[VER_BUILD_TIME_LEN] = {};
    if (UPDATE_GetCurrentVersion(szLocalPub, szLocalInner, szBuildDate, szBuildTime) != 0) {
        LOG_WRITE("get Currentversion failed!");
        UPDATE_NoteFailReason(UPDATE_REASON_NO_VERSION);
        return -2;
    }
    char szBoardType[VER_TEXT_LEN] = {};
    // A board type that cannot be read is "Unknown", which only a list naming it accepts.
    (void)FUNC_GetBoardType(szBoardType);
    return UPDATE_DecideUpdate(iForceFlag, pszHeadText, pszCompatList, puCrcNum, szLocalPub,
                               szLocalInner, szBoardType);
}
