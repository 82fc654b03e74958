// Package installation: the install job, the install driver of one pass, the slave-board
// images, the dispatch of a request into passes, and the operator's confirmation before a
// boot-loader update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "app/update.h"
#include "package/package.h"

inline constexpr size_t INSTALL_NAME_LEN = 32;

// The install job of one update run. The worker fills the package fields; the dispatcher
// sets JobType and JobName before each pass.
struct INSTALL_JOB_S {
    UPDATE_REQUEST_S *Request;
    uint32_t JobType;               // ImageKind set of the current pass
    char JobName[INSTALL_NAME_LEN]; // "All.bin" or the kind's name
    const char *pszBinFile;         // the package file on the device
    FILE_STRUCT_S *pstFileStruct;   // sub-image table, owned by the worker
    uint32_t ulFileCount;           // entries in pstFileStruct
    uint32_t HeadCrc;               // package CRC from the head text
};

// Everything the driver and the dispatcher reach outside their own module goes through this
// table, so that a test can stand in for the flash writer, the shell and the relaunch.
// InstallOps starts bound to the real operations.
struct INSTALL_OPS_S {
    int (*pfnCheckCrc)(uint32_t ulHeadCrc, const char *pszBinFile);
    int (*pfnRemoveAllTmpFiles)();
    int (*pfnRunShell)(const char *pszCmd);
    int (*pfnUnpackUpdater)(const FILE_STRUCT_S *pstEntry, const char *pszBinFile);
    int (*pfnNeedRelocate)(const char *pszBinFile);
    int (*pfnCreatePkgLink)(const PKG_LINK_S *pstLink);
    bool (*pfnFileExists)(const char *pszPath);
    bool (*pfnIsRunnable)(const char *pszPath);
    ssize_t (*pfnReadLink)(const char *pszPath, char *pszBuf, size_t ulSize);
    void (*pfnSetRate)(uint32_t ulRate);
    int (*pfnLaunchPackageUpdater)(const char *pszPkgDir, const char *pszParam);
    void (*pfnLoadLanguage)();
    int (*pfnUnpackFile)(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                         const char *pszUnpackFileName);
    int (*pfnLoadCustom)(const char *pszArchive);
    void (*pfnKillJffs2Gc)();
    int (*pfnWriteFlash)(const char *pszMtdDev, const char *pszFile, uint32_t ulFlashType,
                         uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
    int (*pfnIsYaffs2Fs)();
    int (*pfnIsJffs2Fs)();
    int (*pfnIsSquashFs)();
    int (*pfnInstallPackage)(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink);
    // Moves the package link back over the package name.
    int (*pfnRename)(const char *pszFrom, const char *pszTo);
};
extern INSTALL_OPS_S InstallOps;
// The real operations, for restoring InstallOps.
INSTALL_OPS_S UPDATE_DefaultInstallOps();

inline constexpr const char INSTALL_OEM_DIR[] = "/tmp/oem";
inline constexpr const char INSTALL_CUSTOM_ZIP[] = "/tmp/custom.zip";
inline constexpr const char INSTALL_APPLET_PATH[] = "/tmp/busybox";
inline constexpr const char INSTALL_ALT_APPLET_PATH[] = "/tmp/update";
inline constexpr const char INSTALL_SELF_EXE[] = "/proc/self/exe";
inline constexpr size_t INSTALL_SELF_PATH_LEN = 64;

// One pass: hand-over to the package's own updater or direct install. 0, -4 (CRC), -1, or
// the failing step's result. pstLink must be zeroed by the caller.
int UPDATE_InstallPackage(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink);

// The slave-board images of a direct install pass; the pass's result.
int UPDATE_LoadSlave(const INSTALL_JOB_S *pstJob);

// Splits the request's kinds into passes and runs them; 0 or the first failing result.
int UPDATE_LoadByType(INSTALL_JOB_S *pstJob);

// Prepares one pass, runs the driver and moves the package link back; the driver's result.
int UPDATE_InstallKinds(INSTALL_JOB_S *pstJob);

// The operator's answer before a boot-loader update.
inline constexpr size_t INSTALL_INPUT_LEN = 512;
extern char UserInput[INSTALL_INPUT_LEN];

// 0 when the operator typed "y" or "yes", -1 otherwise. The terminal of standard input is
// raw while the answer is read and restored on every way out, also on a fatal signal.
int UPDATE_ConfirmUpdate();

// Reads one answer line from standard input (ends at carriage return or end of input),
// with its own echo and line editing. pszBuf holds INSTALL_INPUT_LEN bytes. Returns 0.
int FUNC_GetInputLine(char *pszBuf);
