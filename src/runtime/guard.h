// The single-instance guard, removal of an update's scratch files, and the reboot sequence.
#pragma once

inline constexpr const char UPDATE_PS_RESULT_PATH[] = "/tmp/psResult";
inline constexpr const char UPDATE_RESET_ENTRY[] = "/proc/rmc/test";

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
