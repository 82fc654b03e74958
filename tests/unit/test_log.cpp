// Log records: the prefix, the file and console parts, and the closed-log case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "runtime/log.h"
#include "temp_log.h"

// Checks log records from the prefix up to the two places they go. LOG_WRITE reaches the file
// alone and LOG_PRINT also echoes to the console, where the message keeps its own line ends, while
// the file gets one line per record. The records carry the module name set here, not the name of
// this source file. The tests share the global LogFile, so one that changes it must put it back.
static constexpr const char LOG_MODULE[] = "update.cpp";

TEST(LogPrefix, DateTimeSourceAndLine)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        const char *file;
        int line;
        const char *prefix;
    } cases[] = {
        {2024, 3, 2, 9, 5, 7, "update.cpp", 3064, "2024-03-02 09:05:07[update.cpp 3064]"},
        {1999, 12, 31, 23, 59, 59, "ver_cmp.cpp", 1, "1999-12-31 23:59:59[ver_cmp.cpp 1]"},
        {2038, 1, 19, 0, 0, 0, "update_comm.cpp", 77, "2038-01-19 00:00:00[update_comm.cpp 77]"},
    };
    for (const auto &c : cases) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and
        // 2. Date and time fields are padded to two digits, the source line is not.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        char buf[128];
        UPDATE_FormatLogPrefix(buf, sizeof(buf), &t, c.file, c.line);
        EXPECT_STREQ(buf, c.prefix);
    }
}

TEST(LogRecords, FileAndConsoleParts)
{
    TempLog log;
    testing::internal::CaptureStdout();
    // This must stay directly above the first LOG_PRINT: the pattern below expects exactly that
    // line number, so a line put between them fails the test.
    int line = __LINE__ + 1;
    LOG_PRINT("Begin to start watch!\n");
    LOG_WRITE("no line end");
    LOG_PRINT("echoed without line end");
    LOG_WRITE("value %d\n", 42);
    std::string console = testing::internal::GetCapturedStdout();
    // The console keeps each message's own bytes.
    EXPECT_EQ(console, "Begin to start watch!\nechoed without line end");

    // In the file every record is one line: a message without a line end gets one there.
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // The other records accept any line number. regex_match must cover the whole text, so an
    // extra, missing or reordered record fails too.
    std::regex expected(stamp + R"(\[update\.cpp )" + std::to_string(line) +
                        R"(\]Begin to start watch!\n)" + stamp +
                        R"(\[update\.cpp \d+\]no line end\n)" + stamp +
                        R"(\[update\.cpp \d+\]echoed without line end\n)" + stamp +
                        R"(\[update\.cpp \d+\]value 42\n)");
    std::string text = log.Text();
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(LogRecords, EveryRecordIsOneLineInTheFile)
{
    // Line ends at the start and end of a message are dropped, a run of them inside becomes one
    // space, and one line end closes the record: the three characters between a and b in
    // "a\r\n\nb" turn into a single space. Other trailing blanks stay, and an empty message still
    // gives a line.
    struct Case {
        const char *message;
        const char *record;
    } cases[] = {
        {"Write flash over.", "Write flash over.\n"},
        {"value 42\n", "value 42\n"},
        {"\nsuccess to update envcrc bakenvcrc. ", "success to update envcrc bakenvcrc. \n"},
        {"Image version A\nBoard version B\n\n", "Image version A Board version B\n"},
        {"a\r\n\nb", "a b\n"},
        {"\n", "\n"},
        {"", "\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_LogRecordText(c.message), c.record) << c.message;
    }
    // Through the writer: a documented message that spans lines on the console is one record.
    TempLog log;
    testing::internal::CaptureStdout();
    LOG_PRINT("\nfailed to update back env iRet %d.\n", -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nfailed to update back env iRet -1.\n");
    std::string text = log.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The bracket that closes the prefix stands right before the text, which shows that the
    // leading line end is gone from the file.
    EXPECT_NE(text.find("]failed to update back env iRet -1.\n"), std::string::npos) << text;
}

TEST(LogRecords, WithoutALogFileOnlyTheConsoleLine)
{
    // A null LogFile stands for a closed log: LOG_WRITE then leaves no trace on the console, and
    // LOG_PRINT still echoes. The old handle is put back for the tests that follow.
    FILE *saved = LogFile;
    LogFile = nullptr;
    testing::internal::CaptureStdout();
    LOG_WRITE("log only\n");
    LOG_PRINT("echoed %s\n", "line");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "echoed line\n");
    LogFile = saved;
}
