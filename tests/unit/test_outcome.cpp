// The operator's explanations and the result file: what the fetch tools' output is read as,
// the result line, the whole-file replacement, and how a version reads to the comparison.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs.h"
#include "runtime/outcome.h"
#include "transfer/transfer.h"
#include "version/compat.h"

namespace {

// The token is a fixed word for the kind of failure, while the client line is the tool's own text
// with its line ending removed, a carriage return included. Output that matches no known wording
// still keeps its line and falls back to "fetch-failed"; empty output gives the same token with an
// empty line.
TEST(FetchCause, ToolOutputNamesTheCause)
{
    struct Case {
        const char *output;
        const char *token;
        const char *line;
    };
    const Case cases[] = {
        {"tftp: server error: (1) File not found\n", "not-found",
         "tftp: server error: (1) File not found"},
        {"ftpget: unexpected server response to RETR: 550 No such file or directory.\n",
         "not-found", "ftpget: unexpected server response to RETR: 550 No such file or directory."},
        // a refused login is an unexpected answer too, and must not read as a missing file
        {"ftpget: unexpected server response to PASS: 530 Login incorrect.\n", "login-refused",
         "ftpget: unexpected server response to PASS: 530 Login incorrect."},
        {"tftp: timeout\n", "no-answer", "tftp: timeout"},
        {"ftpget: can't connect to remote host (10.0.0.2): Connection refused\n", "no-answer",
         "ftpget: can't connect to remote host (10.0.0.2): Connection refused"},
        {"tftp: write error\n", "no-space", "tftp: write error"},
        {"ftpget: write error: No space left on device\r\n", "no-space",
         "ftpget: write error: No space left on device"},
        // the last attempt's line counts; our own records between the lines are skipped
        {"tftp: timeout\n2026-12-21 02:59:16[update.cpp 248]x\ntftp: server error: (1) File not "
         "found\n2026-12-21 02:59:17[update.cpp 250]y\n",
         "not-found", "tftp: server error: (1) File not found"},
        {"tftp: something new\n", "fetch-failed", "tftp: something new"},
        {"", "fetch-failed", ""},
    };
    for (const Case &c : cases) {
        FETCH_CAUSE_S cause;
        // The length goes in separately and leaves out the terminator, so the empty case is passed
        // as zero bytes.
        UPDATE_ClassifyFetchOutput(c.output, strlen(c.output), &cause);
        EXPECT_STREQ(cause.pszToken, c.token) << c.output;
        EXPECT_STREQ(cause.szClientLine, c.line) << c.output;
    }
}

// With CURLE_OK the HTTP status picks the token and the line. With a curl error the curl code
// decides, even if a status had already arrived: a timeout after a 200 still reads as "no-answer".
// The text after "curl: " is libcurl's own error string.
TEST(FetchCause, CloudDownloadNamesTheCause)
{
    struct Case {
        CURLcode code;
        long http;
        // Matters for CURLE_WRITE_ERROR: the same curl code gives "no-space" with ENOSPC and
        // "fetch-failed" with EIO, while the client line stays the same.
        int writeErrno;
        const char *token;
        const char *line;
    };
    const Case cases[] = {
        {CURLE_OK, 404, 0, "not-found", "HTTP 404"},
        {CURLE_OK, 403, 0, "login-refused", "HTTP 403"},
        {CURLE_OK, 500, 0, "fetch-failed", "HTTP 500"},
        {CURLE_COULDNT_RESOLVE_HOST, 0, 0, "unknown-host", "curl: Couldn't resolve host name"},
        {CURLE_COULDNT_CONNECT, 0, 0, "no-answer", "curl: Couldn't connect to server"},
        {CURLE_OPERATION_TIMEDOUT, 200, 0, "no-answer", "curl: Timeout was reached"},
        // a failed write is the device's fault only when /tmp is full
        {CURLE_WRITE_ERROR, 200, ENOSPC, "no-space", "curl: Failed writing received data to "
                                                     "disk/application"},
        {CURLE_WRITE_ERROR, 200, EIO, "fetch-failed", "curl: Failed writing received data to "
                                                      "disk/application"},
    };
    for (const Case &c : cases) {
        FETCH_CAUSE_S cause;
        UPDATE_ClassifyHttpFailure(c.code, c.http, c.writeErrno, &cause);
        EXPECT_STREQ(cause.pszToken, c.token) << c.line;
        EXPECT_STREQ(cause.szClientLine, c.line);
    }
}

TEST(ResultFile, FirstCauseStandsAndSuccessNamesItsKind)
{
    char buf[64];
    UPDATE_OUTCOME_S outcome;
    UPDATE_FormatResult(&outcome, buf, sizeof(buf), 0, UPDATE_REASON_VERIFIED);
    EXPECT_STREQ(buf, "0 verified\n");
    UPDATE_FormatResult(&outcome, buf, sizeof(buf), -5, UPDATE_REASON_OK);
    EXPECT_STREQ(buf, "-5 stalled\n");
    UPDATE_FormatResult(&outcome, buf, sizeof(buf), 1, UPDATE_REASON_OK);
    EXPECT_STREQ(buf, "1 failed\n");
    UPDATE_OutcomeNote(&outcome, UPDATE_REASON_BOARD);
    UPDATE_OutcomeNote(&outcome, UPDATE_REASON_FETCH); // an echo of the first failure
    UPDATE_FormatResult(&outcome, buf, sizeof(buf), -3, UPDATE_REASON_OK);
    EXPECT_STREQ(buf, "-3 board\n");
}

TEST(ResultFile, StallIsTheCauseOverAnAbandonedStepsNote)
{
    char buf[64];
    UPDATE_OUTCOME_S outcome;
    UPDATE_OutcomeNote(&outcome, UPDATE_REASON_FETCH); // the transfer the watch abandoned
    UPDATE_OutcomeOverride(&outcome, UPDATE_REASON_STALLED);
    UPDATE_OutcomeNote(&outcome, UPDATE_REASON_NO_ANSWER);
    UPDATE_FormatResult(&outcome, buf, sizeof(buf), -5, UPDATE_REASON_OK);
    EXPECT_STREQ(buf, "-5 stalled\n");
}

// A lower module's note reaches only the run that bound its outcome; two runs of one process
// (fwpack checks several packages) do not see each other's causes.
TEST(ResultFile, NotesReachTheBoundRunOnly)
{
    UPDATE_OUTCOME_S first;
    UPDATE_OUTCOME_S second;
    UPDATE_BindOutcome(&first);
    UPDATE_NoteFailReason(UPDATE_REASON_SIGNATURE);
    UPDATE_NoteDownloadAttempts(3);
    UPDATE_BindOutcome(&second);
    UPDATE_NoteFailReason(UPDATE_REASON_CRC);
    UPDATE_BindOutcome(nullptr);
    UPDATE_NoteFailReason(UPDATE_REASON_BOARD); // no run bound: dropped
    EXPECT_STREQ(UPDATE_OutcomeReason(&first, -1), UPDATE_REASON_SIGNATURE);
    EXPECT_EQ(first.ulAttempts.load(), 3U);
    EXPECT_STREQ(UPDATE_OutcomeReason(&second, -4), UPDATE_REASON_CRC);
    EXPECT_EQ(second.ulAttempts.load(), 0U);
}

TEST(LastResult, OneLineWithBytesAttemptsAndTime)
{
    char buf[128];
    EXPECT_EQ(UPDATE_FormatLastResult(buf, sizeof(buf), -4, "crc", 16777216ULL, 3, 1798923456LL),
              29);
    EXPECT_STREQ(buf, "-4 crc 16777216 3 1798923456\n");
    EXPECT_EQ(UPDATE_FormatLastResult(buf, sizeof(buf), 0, "ok", 0, 0, 0), 11);
    EXPECT_STREQ(buf, "0 ok 0 0 0\n");
    EXPECT_EQ(UPDATE_FormatLastResult(buf, 10, 0, "ok", 0, 0, 0), -1); // never cut
}

TEST(ReplaceFile, WholeContentAndNoTemporaryLeft)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/replaceXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/result";
    ASSERT_EQ(FUNC_ReplaceFile(path.c_str(), "a much longer first content\n", 28, 0644), 0);
    // The second content is shorter on purpose: 5 bytes over 28. Overwriting in place without
    // truncation would leave 23 old bytes behind, and the comparison below would show them.
    ASSERT_EQ(FUNC_ReplaceFile(path.c_str(), "0 ok\n", 5, 0644), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0 ok\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);
    // into a directory that does not exist: refused, nothing created
    std::string missing = std::string(dir) + "/no/result";
    EXPECT_EQ(FUNC_ReplaceFile(missing.c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(unlink(path.c_str()), 0);
    // rmdir succeeds only on an empty directory, which is why the result file is unlinked first.
    EXPECT_EQ(rmdir(dir), 0); // empty: no temporary name was left behind
}

// The version is quoted as given, even when empty, and followed by how it was read: a type and
// numeric value, a test build, or not a version.
TEST(VersionDescribe, AsTheComparisonReadsIt)
{
    struct Case {
        const char *version;
        const char *text;
    };
    const Case cases[] = {
        {"BNV21P01", "'BNV21P01' (type NV000, value 421010000)"},
        {"garbage", "'garbage' (not a version)"},
        {"", "'' (not a version)"},
        {"BNV21T", "'BNV21T' (test build)"},
    };
    for (const Case &c : cases) {
        char buf[320];
        VER_Describe(c.version, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text);
    }
}

} // namespace
