// Package installation: the install job, the install driver of one pass, the slave-board
// images, the dispatch of a request into passes, and the operator's confirmation before a
// boot-loader update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "package/package.h"
#include "request/request.h"

inline constexpr size_t INSTALL_NAME_LEN = 32;

struct INSTALL_PLAN_S;
struct PLAN_PASS_S;
struct UPDATE_PKG_TRUST_S;

// The install job of one update run. The worker fills the package fields and the proven
// plan; the dispatcher sets JobType, JobName and the pass before each pass.
struct INSTALL_JOB_S {
    UPDATE_REQUEST_S *Request;
    uint32_t JobType;               // ImageKind set of the current pass
    char JobName[INSTALL_NAME_LEN]; // "All.bin" or the kind's name
    const char *pszBinFile;         // the package file on the device
    FILE_STRUCT_S *pstFileStruct;   // sub-image table, owned by the worker
    uint32_t ulFileCount;           // entries in pstFileStruct
    uint32_t HeadCrc;               // package CRC from the head text
    const INSTALL_PLAN_S *pstPlan;  // the run's proven plan (install/plan.h)
    const PLAN_PASS_S *pstPass;     // the pass being carried out, one of pstPlan's
    UPDATE_PKG_TRUST_S *pstTrust;   // the run record of the package: every range used is
                                    // read through it and checked against its digest
};

// A copy of this tool in the scratch directory; when present, UPDATE_BUSYBOX_PATH becomes a
// link to it instead of a second copy.
inline constexpr const char INSTALL_ALT_APPLET_PATH[] = "/tmp/update";

// One pass, pstJob->pstPass: hand-over to the package's own updater or direct install, its
// steps carried out as planned. 0, -1, or the failing step's result. pstLink must be zeroed
// by the caller.
int UPDATE_InstallPackage(INSTALL_JOB_S *pstJob, PKG_LINK_S *pstLink);

// Runs the updater unpacked to "/tmp/busybox" as a complete second update ("-local" the
// package directory, the parameter words, "-loop") under the watch and waits: 0 when it
// exited with 0, otherwise its result as FUNC_RunShell reports it, -1 when the line could not
// be built, or -6 when the package's signature does not allow code out of it to run. The
// hand-over of a pass and the delegation both start the package's updater here.
// The signature verdict comes from the run record pstTrust.
int UPDATE_LaunchPackageUpdater(const char *pszPkgDir, const char *pszParam,
                                const UPDATE_PKG_TRUST_S *pstTrust);

// The slave-board steps of the direct install pass pstJob->pstPass; the pass's result.
int UPDATE_LoadSlave(const INSTALL_JOB_S *pstJob);

// Runs the passes of pstJob->pstPlan in order; 0 or the first failing result.
int UPDATE_LoadByType(INSTALL_JOB_S *pstJob);

// Prepares one pass, runs the driver and moves the package link back; the driver's result.
int UPDATE_InstallKinds(INSTALL_JOB_S *pstJob);

// Moves the package link back over the package name; 0 or -1 with errno. When both names
// still refer to one file (the relaunched updater kept the package), the link name goes, so
// that no second copy of the package is left behind in RAM.
int UPDATE_MoveLinkBack(const char *pszLink, const char *pszTarget);

// The operator's answer before a boot-loader update.
inline constexpr size_t INSTALL_INPUT_LEN = 512;
extern char UserInput[INSTALL_INPUT_LEN];

// 0 when the operator typed "y" or "yes", -1 otherwise. The terminal of standard input is
// raw while the answer is read and restored on every way out, also on a fatal signal.
int UPDATE_ConfirmUpdate();

// Reads one answer line from standard input (ends at carriage return or end of input),
// with its own echo and line editing. pszBuf holds INSTALL_INPUT_LEN bytes. Returns 0.
int FUNC_GetInputLine(char *pszBuf);
