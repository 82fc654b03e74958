// Where a child process stands in a file it reads: its open descriptors and their offsets as
// the kernel shows them under /proc/PID/fd and /proc/PID/fdinfo. The flash writers are
// separate programs that report nothing while they run; their offset in their input is the
// one measure of how far a write has come.
#pragma once

#include <cstdint>
#include <sys/types.h>

inline constexpr const char FUNC_PROC_ROOT[] = "/proc";

// The offset of a "pos:" line of an fdinfo text (decimal, "pos:\t123"): 0 with *pullPos, -1
// when the text has no such line or its value is not a number.
int FUNC_ParseFdinfoPos(const char *pszText, uint64_t *pullPos);

// The offset of process pid in the file (ullDev, ullIno), read from PROC/PID/fd (the
// descriptor whose target is that file) and PROC/PID/fdinfo (its "pos:"); the largest when
// the file is open on several descriptors. 0 with *pullPos; -1 when the process, the file
// or the offset cannot be found (no /proc entry, an ended process, a reader behind a pipe).
int FUNC_ReadFilePos(const char *pszProcRoot, pid_t pid, uint64_t ullDev, uint64_t ullIno,
                     uint64_t *pullPos);
