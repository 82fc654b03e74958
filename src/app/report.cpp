// The console reports of the update command: usage text, version report, fix mode.
#include <cstdio>

#include "app/update.h"
#include "flash/flash.h"
#include "package/package.h"
#include "signature/signature.h"
#include "update_config.h"
#include "version/version.h"

namespace {

struct USAGE_LINE_S {
    const char *pszText;
    uint32_t ulNeeds; // image kind the board must support for the line to show, 0 = always
};

constexpr USAGE_LINE_S kUsageSections[] = {
    {"PROTOCOL:", 0},
    {"        -tftp           load remote file with tftp protocol", 0},
    {"        -ftp            load remote file with  ftp protocol", 0},
    {"        -local          load file from local path", 0},
    {"        -nimbus        load file from cloud", 0},
    {"FILE:", 0},
    {"        all             update uImage, program and webctrl of device", 0},
    {"        uImage          update uImage  of device", 0},
    {"        program         update program of device", 0},
    {"        config          update config of device", 0},
    {"        u-boot          update u-boot  of device", 0},
    {"        activex         update activex and logo of device", 0},
    {"        slaveuboot      update slave uboot of device", IMAGE_SLAVE_UBOOT},
    {"        slavekernel     update slave kernel of device", IMAGE_SLAVE_KERNEL},
    {"        slaveprogram    update slave program of device", IMAGE_SLAVE_PROGRAM},
    {"OPTION:", 0},
    {"        -username ftp username to be used", 0},
    {"        -password ftp password to be used", 0},
    {"        -reboot   reboot  device after update", 0},
    {"        -wait     not reboot device after update", 0},
    {"        -force    force update and ignore version", 0},
    {"        -path     path of files in tftp or ftp server", 0},
    {"        -help     print help", 0},
};

} // namespace

void UPDATE_PrintUsage(FILE *pOut, uint32_t ulSupportType)
{
    (void)fprintf(pOut, "Update %s\n", UPDATE_PROGRAM_VERSION);
    // Each of these carries its own line end and is printed as a line, so an empty line
    // follows it.
    (void)fprintf(pOut, "%s\n", "update software of device.\n");
    (void)fprintf(pOut, "%s\n", "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n");
    (void)fprintf(pOut, "%s\n",
                  "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n");
    for (const auto &line : kUsageSections) {
        if (line.ulNeeds == 0 || (ulSupportType & line.ulNeeds) != 0) {
            (void)fprintf(pOut, "%s\n", line.pszText);
        }
    }
}

void UPDATE_Usage()
{
    UPDATE_PrintUsage(stdout, FlashLayout != nullptr ? FlashLayout->SupportType : 0);
    (void)fflush(stdout);
}

void UPDATE_ShowVersion(int iMode)
{
    char szPubVersion[VER_TEXT_LEN] = "Unknown";
    char szInnerVersion[VER_TEXT_LEN] = "Unknown";
    char szBoardType[VER_TEXT_LEN] = "Unknown";
    char szUbootRev[VER_TEXT_LEN] = "Unknown";
    char szBuildDate[VER_BUILD_DATE_LEN] = "";
    char szBuildTime[VER_BUILD_TIME_LEN] = "";

    (void)UPDATE_GetCurrentVersion(szPubVersion, szInnerVersion, szBuildDate, szBuildTime);
    (void)FUNC_GetBoardType(szBoardType);
    (void)FUNC_GetUbootRev(szUbootRev);

    if (iMode == UPDATE_RUNMODE_INNER) {
        (void)printf("Inerversion: %s\n", szInnerVersion);
    } else if (iMode == UPDATE_RUNMODE_VERSION) {
        (void)printf("Current version: %s\n", szPubVersion);
        (void)printf("Inerversion: %s\n", szInnerVersion);
        (void)printf("Board type: %s\n", szBoardType);
        (void)printf("Uboot version: %s\n", szUbootRev);
        (void)printf("Build date: %s %s\n", szBuildDate, szBuildTime);
        // Only a build with keys says more: whether this device insists on signed packages.
        if (const size_t ulKeys = SIGN_TrustedKeyCount(); ulKeys > 0) {
            (void)printf("Package signatures: %s, %zu trusted key%s\n",
                         SIGN_SignatureRequired() ? "required" : "checked when present", ulKeys,
                         ulKeys == 1 ? "" : "s");
        }
    }
    (void)fflush(stdout);
}

int UPDATE_Fix(int iValue)
{
    (void)iValue;
    return 0;
}
