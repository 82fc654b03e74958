// Progress during a flash write from the writer's offset in its input.
#include "flash/write_progress.h"

#include <sys/stat.h>

#include "runtime/cmd.h"
#include "runtime/exec.h"
#include "runtime/procpos.h"
#include "transfer/transfer.h"

namespace {

// Set and read by the worker thread only: the install steps and the writes they run.
uint32_t BandFrom = 0;
uint32_t BandTo = 0;

struct WRITE_WATCH_S {
    uint64_t ullDev;
    uint64_t ullIno;
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    uint32_t ulFrom;
    uint32_t ulTo;
    uint32_t ulShown; // the highest value this write published
};

void SampleWriter(pid_t pid, void *pCtx)
{
    auto *pstWatch = static_cast<WRITE_WATCH_S *>(pCtx);
    uint64_t ullPos = 0;
    if (FUNC_ReadFilePos(FUNC_PROC_ROOT, pid, pstWatch->ullDev, pstWatch->ullIno, &ullPos) != 0) {
        return;
    }
    const uint32_t ulRate = UPDATE_WriteRate(
        pstWatch->ulFrom, pstWatch->ulTo,
        UPDATE_WriteBytesDone(ullPos, pstWatch->ulFileOffset, pstWatch->ulFileLength),
        pstWatch->ulFileLength);
    // A verify pass that reads the image again starts over; the publisher never goes back
    // either, so only a new highest value is worth a publication.
    if (ulRate > pstWatch->ulShown) {
        pstWatch->ulShown = ulRate;
        UPDATE_SetRate(ulRate);
    }
}

} // namespace

void UPDATE_SetWriteRateBand(uint32_t ulFrom, uint32_t ulTo)
{
    BandFrom = ulFrom;
    BandTo = ulTo;
}

uint32_t UPDATE_WriteRate(uint32_t ulFrom, uint32_t ulTo, uint64_t ullDone, uint64_t ullTotal)
{
    if (ullTotal == 0 || ulTo <= ulFrom + 1) {
        return ulFrom;
    }
    if (ullDone > ullTotal) {
        ullDone = ullTotal;
    }
    const uint64_t ullSpan = ulTo - ulFrom;
    const uint64_t ullStep = ullSpan * ullDone / ullTotal;
    return ulFrom + static_cast<uint32_t>(ullStep < ullSpan ? ullStep : ullSpan - 1);
}

uint64_t UPDATE_WriteBytesDone(uint64_t ullPos, uint32_t ulFileOffset, uint32_t ulFileLength)
{
    if (ullPos <= ulFileOffset) {
        return 0;
    }
    const uint64_t ullDone = ullPos - ulFileOffset;
    return ullDone < ulFileLength ? ullDone : ulFileLength;
}

int UPDATE_RunWriteCommand(const FLASH_WRITE_PLAN_S &stPlan, const char *pszCmd)
{
    struct stat stFile {};
    if (BandTo <= BandFrom + 1 || stPlan.ulFileLength == 0 || stPlan.pszBinFile == nullptr ||
        stat(stPlan.pszBinFile, &stFile) != 0) {
        return CMD_Ops().RunCmdLine(pszCmd);
    }
    WRITE_WATCH_S stWatch{static_cast<uint64_t>(stFile.st_dev),
                          static_cast<uint64_t>(stFile.st_ino),
                          stPlan.ulFileOffset,
                          stPlan.ulFileLength,
                          BandFrom,
                          BandTo,
                          BandFrom};
    const CMD_SAMPLER_S stSampler{SampleWriter, &stWatch, UPDATE_WRITE_SAMPLE_MS};
    return CMD_Ops().RunCmdLineSampled(pszCmd, &stSampler);
}
