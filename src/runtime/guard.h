// The single-instance guard, removal of an update's scratch files, and the reboot sequence.
#pragma once

inline constexpr const char UPDATE_PS_RESULT_PATH[] = "/tmp/psResult";
inline constexpr const char UPDATE_RESET_ENTRY[] = "/proc/rmc/test";

// The update lock: one update run at a time. The descriptor is kept open across the move
// into RAM and inherited by every child the run starts (a package's updater included), so
// the lock is held until the last process of the run has ended. The environment word names
// the descriptor and the process that took it: "FD:PID".
inline constexpr const char UPDATE_LOCK_PATH[] = "/tmp/update.lock";
inline constexpr const char UPDATE_LOCK_ENV[] = "UPDATE_LOCK";

enum UPDATE_LOCK_E {
    UPDATE_LOCK_TAKEN = 0,     // this run took the lock now
    UPDATE_LOCK_RESUMED = 1,   // taken by this process before it replaced its image
    UPDATE_LOCK_INHERITED = 2, // held by the run that started this process
    UPDATE_LOCK_BUSY = -1,     // another run holds it
    UPDATE_LOCK_ERROR = -2,    // the lock file cannot be opened or locked (errno)
};

// Takes the update lock without waiting, or recognises the one this process inherited.
UPDATE_LOCK_E UPDATE_TakeRunLock();

// The same on any path and environment word (tests).
UPDATE_LOCK_E UPDATE_TakeRunLockAt(const char *pszPath, const char *pszEnv);

// True once this process took the lock or resumed it: it is the outermost process of its run.
bool UPDATE_OwnsRunLock();

// Number of running processes named pszName (from "pidof"), or -1 when the name is missing or
// the lookup failed.
int FUNC_CountPid(const char *pszName);

// The count in one line of "pidof" output: one process plus one per separating space; 0 for
// a line with nothing but its line end.
int FUNC_CountPidLine(const char *pszLine);

// Removes "/tmp/Program.bin" and "/tmp/psResult"; the shell result.
int UPDATE_RemoveTmpFiles();
// Also removes the progress file "/tmp/update_rate.log"; the result of that removal.
int UPDATE_RemoveAllTmpFiles();

// Asks init to reboot (SIGTERM to process 1 after 6, 2 and 1 seconds, each after a sync),
// then pulls the board's reset line. Returns only when the system keeps running.
void UPDATE_Reboot();
