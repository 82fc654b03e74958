// The outcome of one update run for the device's other processes: the result code and a
// short reason token, in "/tmp/update_result.log" beside the progress file.
#pragma once

inline constexpr const char UPDATE_RESULT_PATH[] = "/tmp/update_result.log";

// Reason tokens. The first failure a run meets is its cause; later records are its echoes.
inline constexpr const char UPDATE_REASON_OK[] = "ok";
inline constexpr const char UPDATE_REASON_VERIFIED[] = "verified";
inline constexpr const char UPDATE_REASON_FAILED[] = "failed";
inline constexpr const char UPDATE_REASON_STALLED[] = "stalled";
inline constexpr const char UPDATE_REASON_NOT_FOUND[] = "not-found";
inline constexpr const char UPDATE_REASON_NO_ANSWER[] = "no-answer";
inline constexpr const char UPDATE_REASON_UNKNOWN_HOST[] = "unknown-host";
inline constexpr const char UPDATE_REASON_LOGIN[] = "login-refused";
inline constexpr const char UPDATE_REASON_NO_SPACE[] = "no-space";
inline constexpr const char UPDATE_REASON_FETCH[] = "fetch-failed";
inline constexpr const char UPDATE_REASON_INSECURE_REDIRECT[] = "insecure-redirect";
inline constexpr const char UPDATE_REASON_NO_PACKAGE[] = "no-package";
inline constexpr const char UPDATE_REASON_BAD_PACKAGE[] = "bad-package";
inline constexpr const char UPDATE_REASON_BOARD[] = "board";
inline constexpr const char UPDATE_REASON_NOT_NEWER[] = "not-newer";
inline constexpr const char UPDATE_REASON_NO_VERSION[] = "no-version";
inline constexpr const char UPDATE_REASON_CRC[] = "crc";
inline constexpr const char UPDATE_REASON_DECLINED[] = "declined";
inline constexpr const char UPDATE_REASON_INSTALL[] = "install-failed";
inline constexpr const char UPDATE_REASON_PLAN[] = "plan-refused";
inline constexpr const char UPDATE_REASON_UNKNOWN_WORD[] = "unknown-word";
inline constexpr const char UPDATE_REASON_BAD_ADDRESS[] = "bad-address";
inline constexpr const char UPDATE_REASON_SIGNATURE[] = "signature";
inline constexpr const char UPDATE_REASON_USAGE[] = "usage";
inline constexpr const char UPDATE_REASON_NOT_UNDERSTOOD[] = "not-understood";
inline constexpr const char UPDATE_REASON_UNSUPPORTED_KIND[] = "unsupported-kind";
inline constexpr const char UPDATE_REASON_BAD_ANSWER[] = "bad-answer";

// Notes the cause of a failure; the first one noted in the run stays. pszToken is one of the
// constants above (a string of static lifetime).
void UPDATE_NoteFailReason(const char *pszToken);

// Makes pszToken the cause whatever was noted before: for the watch's stall, which ends the
// run while a stuck step may still note what its abandonment looked like.
void UPDATE_SetFailReason(const char *pszToken);

// The noted cause, or null when none was noted.
const char *UPDATE_GetFailReason();

// Forgets the noted cause (start of a run, tests).
void UPDATE_ClearFailReason();

// The reason of a failed result: the noted cause, "stalled" for -5, "failed" when none was
// noted.
const char *UPDATE_FailReason(int iResult);

// "%d %s\n" with the result and its reason: the noted cause for a failure (or "stalled" for
// -5, "failed" when none was noted), pszOkToken for success.
int UPDATE_FormatResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszOkToken);

// Replaces the result file as a whole with the run's result; 0 or -1 (logged).
int UPDATE_WriteResultFile(int iResult, const char *pszOkToken);

// Removes a result left by an earlier run, so a reader never takes it for this run's.
void UPDATE_RemoveResultFile();

// ---- The last install's result on persistent storage --------------------------------------
// The result file lives in RAM and is gone after the reboot a failed install still makes; a
// fleet manager reads this one after the device is back. One line "CODE TOKEN BYTES ATTEMPTS
// UNIX_TIME": the result, its reason token, the bytes the download received and the requests
// it made (0 0 without a download), and when the run ended.

// Whether this run's result is also kept there (not for check-only runs, which would wear
// the flash for nothing). Off until set.
void UPDATE_KeepLastResult(bool bKeep);

// The download's bytes received and requests made, for that line.
void UPDATE_NoteDownloadAttempts(unsigned ulAttempts);

// The line into pszBuf: its length, or -1 when it does not fit.
int UPDATE_FormatLastResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszToken,
                            unsigned long long ullBytes, unsigned ulAttempts, long long llTime);
