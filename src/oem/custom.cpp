// Customization archive: unpacks the OEM's archive into the staging directory and hands its
// configuration information, boot logo and resource archive to the device tools.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "oem/oem.h"
#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/scratch.h"
#include "runtime/text.h"

static constexpr const char LOG_MODULE[] = "update.cpp";

int UPDATE_LoadCfgInfo(const char *pszCfgFile)
{
    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "loadtools %s CfgInfo",
                       FUNC_ShellQuote(pszCfgFile).c_str()) != 0) {
        return -1;
    }
    if (!FUNC_FileExists(pszCfgFile)) {
        return 0;
    }
    LOG_WRITE("%s\n", szCmd);
    return CMD_Ops().RunShell(szCmd);
}

int UPDATE_LoadLogoFile(const char *pszName, bool bPacked)
{
    std::string source = std::string(OEM_DIR) + "/" + pszName;
    if (!FUNC_FileExists(source.c_str())) {
        return 0;
    }
    const std::string name = FUNC_ShellQuote(pszName);
    const char *pszStaged = pszName;
    char szCmd[UPDATE_CMD_LEN];
    int iFmt;
    if (bPacked) {
        pszStaged = OEM_RES_ARCHIVE;
        iFmt = FUNC_FormatCmd(szCmd, sizeof(szCmd), "cd %s;tar zcvf /tmp/%s %s;cd -", OEM_DIR,
                              OEM_RES_ARCHIVE, name.c_str());
    } else {
        iFmt = FUNC_FormatCmd(szCmd, sizeof(szCmd), "mv %s/%s /tmp/", OEM_DIR, name.c_str());
    }
    if (iFmt != 0) {
        return -1;
    }
    // The staged name is written by name in a directory anyone may write: it must lead to
    // the run's own file, never through a planted link.
    std::string staged = std::string(UPDATE_TMP_DIR) + "/" + pszStaged;
    if (UPDATE_PrepareFixedName(staged.c_str()) != 0) {
        LOG_WRITE("cannot make %s the run's own.\n", staged.c_str());
        return -1;
    }
    // The staging status is not judged: flash_tool reports a file that is not there.
    (void)CMD_Ops().RunShell(szCmd);

    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "flash_tool w %s", FUNC_ShellQuote(staged).c_str()) !=
        0) {
        return -1;
    }
    LOG_WRITE("%s\n", szCmd);
    return CMD_Ops().RunShell(szCmd);
}

int UPDATE_LoadCustom(const char *pszZipFile)
{
    // Only the members under "oem" are unpacked. The archive comes out of the package, and a
    // member beside that directory would land among this tool's own files in "/tmp":
    // "busybox" runs the flash applets, "reboot" and "update" are run as well.
    static constexpr const char kMembers[] = "oem/*";
    char szCmd[UPDATE_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "mkdir -p %s;unzip %s %s -d %s", OEM_DIR,
                       FUNC_ShellQuote(pszZipFile).c_str(), FUNC_ShellQuote(kMembers).c_str(),
                       UPDATE_TMP_DIR) != 0) {
        LOG_WRITE("tar file %s failed.\n", pszZipFile);
        return -1;
    }
    LOG_WRITE("%s .\n", szCmd);
    int iRet = CMD_Ops().RunShell(szCmd);
    if (iRet != 0) {
        LOG_WRITE("tar file %s failed.\n", pszZipFile);
        return iRet;
    }
    // A member stored as a symbolic link would hand whatever file it names on this device to
    // the device tools; such a member is dropped, as if the archive did not carry it.
    for (const char *pszName : {"manuinfo.txt", "cfginfo.txt", OEM_BOOTLOGO_NAME, OEM_RES_NAME}) {
        std::string member = std::string(OEM_DIR) + "/" + pszName;
        struct stat stMember {};
        if (lstat(member.c_str(), &stMember) == 0 && S_ISLNK(stMember.st_mode)) {
            LOG_WRITE("%s is a symbolic link, not used.\n", member.c_str());
            (void)unlink(member.c_str());
        }
    }
    if (UPDATE_LoadManuInfo(OEM_MANUINFO_FILE) != 0) {
        LOG_WRITE("UPDATE_LoadManuInfo failed.\n");
    }
    if (UPDATE_LoadCfgInfo(OEM_CFGINFO_FILE) != 0) {
        LOG_WRITE("UPDATE_LoadCfgInfo failed.\n");
    }
    if (UPDATE_LoadLogoFile(OEM_BOOTLOGO_NAME, false) != 0) {
        LOG_WRITE("UPDATE_LoadLogoFile %s failed.\n", OEM_BOOTLOGO_NAME);
    }
    if (UPDATE_LoadLogoFile(OEM_RES_NAME, true) != 0) {
        LOG_WRITE("UPDATE_LoadLogoFile %s failed.\n", OEM_RES_NAME);
    }
    return 0;
}
