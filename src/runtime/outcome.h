// The outcome of one update run for the device's other processes: the result code and a
// short reason token, in "/tmp/update_result.log" beside the progress file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// The outcome part of a run record: the failure's code, its cause and its message, and what
// the persistent result line needs. The first cause noted in the run stays; later notes are
// its echoes. The cause and the code are atomic because the main thread's watch may end the
// run (a stall) while the worker still notes what its abandonment looked like; the message
// is written by the thread that fails and read by nobody else while the run lives.
inline constexpr size_t UPDATE_FAIL_MESSAGE_LEN = 256;

struct UPDATE_OUTCOME_S {
    std::atomic<const char *> pszReason{nullptr}; // one of the tokens above, or null
    std::atomic<int32_t> lCode{0};                // the failure's result code, 0 while none
    char szMessage[UPDATE_FAIL_MESSAGE_LEN] = {}; // the failure's log line as it was said
    std::atomic<unsigned> ulAttempts{0};          // the download's requests, for the last result
    bool bKeepLast = false; // the result is also kept on persistent storage (installs only)
};

// Notes pszToken (a string of static lifetime) as the cause unless one was noted before.
void UPDATE_OutcomeNote(UPDATE_OUTCOME_S *pstOutcome, const char *pszToken);

// Makes pszToken the cause whatever was noted before: for the watch's stall, which ends the
// run while a stuck step may still note what its abandonment looked like.
void UPDATE_OutcomeOverride(UPDATE_OUTCOME_S *pstOutcome, const char *pszToken);

// The reason of a failed result: the noted cause, "stalled" for -5, "failed" when none was
// noted.
const char *UPDATE_OutcomeReason(const UPDATE_OUTCOME_S *pstOutcome, int iResult);

// "%d %s\n" with the result and its reason: the noted cause for a failure (or "stalled" for
// -5, "failed" when none was noted), pszOkToken for success.
int UPDATE_FormatResult(const UPDATE_OUTCOME_S *pstOutcome, char *pszBuf, unsigned long ulSize,
                        int iResult, const char *pszOkToken);

// Replaces the result file as a whole with the run's result, and the persistent line where
// the outcome keeps one; 0 or -1 (logged).
int UPDATE_WriteResultFile(const UPDATE_OUTCOME_S *pstOutcome, int iResult, const char *pszOkToken);

// The run whose outcome the notes of the lower modules reach. The fetch, signature, version
// and install steps learn their cause deep inside call chains whose results are plain ints
// (some of them documented signatures); they note it through UPDATE_NoteFailReason, which
// lands in the outcome of the run that bound itself here. Null unbinds; a process without a
// bound run (fwpack's own checks bind theirs) drops the notes.
void UPDATE_BindOutcome(UPDATE_OUTCOME_S *pstOutcome);

// The bound outcome, or null.
UPDATE_OUTCOME_S *UPDATE_BoundOutcome();

// UPDATE_OutcomeNote on the bound run's outcome.
void UPDATE_NoteFailReason(const char *pszToken);

// Removes a result left by an earlier run, so a reader never takes it for this run's.
void UPDATE_RemoveResultFile();

// ---- The last install's result on persistent storage --------------------------------------
// The result file lives in RAM and is gone after the reboot a failed install still makes; a
// fleet manager reads this one after the device is back. One line "CODE TOKEN BYTES ATTEMPTS
// UNIX_TIME": the result, its reason token, the bytes the download received and the requests
// it made (0 0 without a download), and when the run ended.

// Whether a run's result is also kept there is its outcome's bKeepLast (not for check-only
// runs, which would wear the flash for nothing).

// The download's requests made, for that line, into the bound run's outcome.
void UPDATE_NoteDownloadAttempts(unsigned ulAttempts);

// The line into pszBuf: its length, or -1 when it does not fit.
int UPDATE_FormatLastResult(char *pszBuf, unsigned long ulSize, int iResult, const char *pszToken,
                            unsigned long long ullBytes, unsigned ulAttempts, long long llTime);
