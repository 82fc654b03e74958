// A child's offset in one file, from its /proc descriptor entries.
#include "runtime/procpos.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs.h"

namespace {

struct DirCloser {
    void operator()(DIR *pDir) const { (void)closedir(pDir); }
};

// Reads the fdinfo text of one descriptor (a few short lines) into pszBuf: 0 or -1.
int ReadSmallFile(const char *pszPath, char *pszBuf, size_t ulSize)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    ssize_t n = ulSize > 0 ? FUNC_ReadFull(fd.get(), pszBuf, ulSize - 1) : -1;
    if (n <= 0) {
        return -1;
    }
    pszBuf[n] = '\0';
    return 0;
}

} // namespace

int FUNC_ParseFdinfoPos(const char *pszText, uint64_t *pullPos)
{
    static constexpr const char kKey[] = "pos:";
    for (const char *pszLine = pszText; pszLine != nullptr && *pszLine != '\0';) {
        if (strncmp(pszLine, kKey, sizeof(kKey) - 1) == 0) {
            const char *pszValue = pszLine + sizeof(kKey) - 1;
            pszValue += strspn(pszValue, " \t");
            if (*pszValue < '0' || *pszValue > '9') {
                return -1;
            }
            char *pszEnd = nullptr;
            errno = 0;
            unsigned long long ullValue = strtoull(pszValue, &pszEnd, 10);
            if (errno != 0 ||
                (*pszEnd != '\0' && *pszEnd != '\n' && *pszEnd != ' ' && *pszEnd != '\t')) {
                return -1;
            }
            *pullPos = ullValue;
            return 0;
        }
        pszLine = strchr(pszLine, '\n');
        if (pszLine != nullptr) {
            ++pszLine;
        }
    }
    return -1;
}

int FUNC_ReadFilePos(const char *pszProcRoot, pid_t pid, uint64_t ullDev, uint64_t ullIno,
                     uint64_t *pullPos)
{
    const std::string proc = std::string(pszProcRoot) + "/" + std::to_string(pid);
    const std::string fdDir = proc + "/fd/";
    std::unique_ptr<DIR, DirCloser> dir(opendir(fdDir.c_str()));
    if (!dir) {
        return -1;
    }
    int iRet = -1;
    for (const dirent *pEntry = readdir(dir.get()); pEntry != nullptr;
         pEntry = readdir(dir.get())) {
        if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') {
            continue;
        }
        // The descriptor's entry names the open file itself, whatever path the child
        // opened it by: compared by identity, not by its spelling.
        struct stat stFile {};
        if (stat((fdDir + pEntry->d_name).c_str(), &stFile) != 0 ||
            static_cast<uint64_t>(stFile.st_dev) != ullDev ||
            static_cast<uint64_t>(stFile.st_ino) != ullIno) {
            continue;
        }
        const std::string info = proc + "/fdinfo/" + pEntry->d_name;
        char szInfo[512];
        uint64_t ullPos = 0;
        if (ReadSmallFile(info.c_str(), szInfo, sizeof(szInfo)) == 0 &&
            FUNC_ParseFdinfoPos(szInfo, &ullPos) == 0 && (iRet != 0 || ullPos > *pullPos)) {
            *pullPos = ullPos;
            iRet = 0;
        }
    }
    return iRet;
}
