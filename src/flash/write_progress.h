// Progress during one flash write: the writers are child programs that say nothing while they
// run, so the published value follows their offset in the image file, inside the band between
// the value shown before the write and the one published after it.
#pragma once

#include <cstdint>

#include "flash/flash.h"

inline constexpr unsigned UPDATE_WRITE_SAMPLE_MS = 250; // between two looks at the writer

// Sets the band of the writes that follow: the value shown before them and the one published
// once they are over. A band of less than two values (ulTo <= ulFrom + 1) moves nothing.
void UPDATE_SetWriteRateBand(uint32_t ulFrom, uint32_t ulTo);

// The band for the scope of one step.
class WriteRateBand {
  public:
    WriteRateBand(uint32_t ulFrom, uint32_t ulTo) { UPDATE_SetWriteRateBand(ulFrom, ulTo); }
    ~WriteRateBand() { UPDATE_SetWriteRateBand(0, 0); }
    WriteRateBand(const WriteRateBand &) = delete;
    WriteRateBand &operator=(const WriteRateBand &) = delete;
};

// The value ullDone bytes into a write of ullTotal: from ulFrom in proportion towards ulTo,
// below it (the step's own value is published when the step is over). ulFrom when nothing
// is known (ullTotal 0) or the band is empty. Pure.
uint32_t UPDATE_WriteRate(uint32_t ulFrom, uint32_t ulTo, uint64_t ullDone, uint64_t ullTotal);

// Bytes of the range [ulFileOffset, ulFileOffset + ulFileLength) that lie before a reader's
// offset ullPos in the file. Pure.
uint64_t UPDATE_WriteBytesDone(uint64_t ullPos, uint32_t ulFileOffset, uint32_t ulFileLength);

// One attempt of the plan's write command pszCmd through CMD_Ops(). While a band is set, the
// child's offset in the plan's image file (its /proc entries) is published as progress about
// every UPDATE_WRITE_SAMPLE_MS; where that cannot be read, nothing is published.
int UPDATE_RunWriteCommand(const FLASH_WRITE_PLAN_S &stPlan, const char *pszCmd);
