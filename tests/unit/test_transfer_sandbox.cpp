// The progress publisher and the download status on the device's fixed files
// ("/tmp/download_stat.log", "/tmp/update_rate.log", "/tmp/Program.bin"): these suites run
// only inside the device sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "package/package.h"
#include "runtime/fs.h"
#include "runtime/progress.h"
#include "runtime/text.h"
#include "sandbox_only.h"
#include "transfer/transfer.h"

namespace {

// A file that cannot be opened yields "<missing>", so a comparison can tell an absent file from an
// empty one, which yields "".
std::string ReadAll(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return "<missing>";
    }
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

// ASSERT_NE needs a void function and leaves only this helper, so after a failed open the calling
// test still runs on.
void WriteAll(const char *path, const std::string &data)
{
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

class SandboxTransfer : public testing::Test {
  protected:
    void SetUp() override
    {
        // The guard has to come before Reset, which deletes files at fixed device paths.
        SANDBOX_ONLY();
        Reset();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp skipped the test, so the sandbox is checked
        // again here before anything is deleted.
        if (access("/realproc/self", F_OK) == 0) {
            Reset();
        }
    }
    // Clears both the files and the in-process state, since either would carry over into the next
    // test or table row.
    static void Reset()
    {
        unlink(PKG_TMP_PATH);
        unlink(UPDATE_DOWNLOAD_STAT_PATH);
        unlink(UPDATE_RATE_PATH);
        UPDATE_ClearDownloadStat();
        UPDATE_ClearProgressState();
    }
    // A non-empty Url is what makes UPDATE_SetRate consult the download status; with an empty one
    // it publishes the value as given.
    static void StartedDownload() { FUNC_CopyText(DownloadStat.Url, "http://localhost/P.bin"); }
    // Returns what fn printed to stdout. GoogleTest allows one capture at a time, so calls must
    // not be nested.
    static std::string Quiet(const std::function<void()> &fn)
    {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST_F(SandboxTransfer, PublishesPlainValuesWithoutADownload)
{
    WriteAll(UPDATE_DOWNLOAD_STAT_PATH, "Stat:2,DownladRate:0"); // not looked at
    UPDATE_SetRate(37);
    EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "37");
    EXPECT_EQ(UPDATE_GetProgressState().rate, 37);
    EXPECT_EQ(UPDATE_GetProgressState().err, 0);
    // progress does not go backwards within a run; a new run starts from nothing
    UPDATE_SetRate(5);
    EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "37");
    EXPECT_EQ(UPDATE_GetProgressState().rate, 37);
    UPDATE_ClearProgressState();
    UPDATE_SetRate(5);
    EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "5");
}

TEST_F(SandboxTransfer, BlendsWithTheDownloadStatus)
{
    struct Case {
        const char *status; // null: no status file
        uint32_t value;
        // The mean of download rate and value, rounded down: 40 and 61 give 101 / 2 = 50. An empty
        // status file counts as rate 0, so 60 gives 30. Failures publish "101".
        const char *published;
        int32_t err;
        // A failed or missing download status removes the package and the status file; a value of
        // 101 passed by the caller also sets err to -1 but leaves both in place.
        bool filesRemoved;
    } cases[] = {
        {"Stat:0,DownladRate:40", 0, "20", 0, false},
        {"Stat:0,DownladRate:40", 61, "50", 0, false},
        {"Stat:0,DownladRate:100", 60, "80", 0, false},
        {"Stat:0,DownladRate:100", 100, "100", 0, false},
        {"Stat:1,DownladRate:0", 10, "5", 0, false},
        {"", 60, "30", 0, false},
        {"Stat:0,DownladRate:40", 101, "101", -1, false},
        {"Stat:2,DownladRate:100", 60, "101", -1, true},
        {"Stat:4,DownladRate:0", 60, "101", -1, true},
        {nullptr, 60, "101", -1, true},
    };
    for (const auto &c : cases) {
        Reset();
        StartedDownload();
        WriteAll(PKG_TMP_PATH, "package");
        if (c.status != nullptr) {
            WriteAll(UPDATE_DOWNLOAD_STAT_PATH, c.status);
        }
        std::string console = Quiet([&] { UPDATE_SetRate(c.value); });
        std::string label =
            std::string(c.status ? c.status : "<none>") + " / " + std::to_string(c.value);
        EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), c.published) << label;
        EXPECT_EQ(UPDATE_GetProgressState().err, c.err) << label;
        EXPECT_EQ(!FUNC_FileExists(PKG_TMP_PATH), c.filesRemoved) << label;
        EXPECT_EQ(!FUNC_FileExists(UPDATE_DOWNLOAD_STAT_PATH), c.filesRemoved || !c.status)
            << label;
        if (c.filesRemoved) {
            EXPECT_NE(console.find("Download failed err is["), std::string::npos) << label;
        }
    }
}

TEST_F(SandboxTransfer, AFailedDownloadStaysFailed)
{
    StartedDownload();
    WriteAll(UPDATE_DOWNLOAD_STAT_PATH, "Stat:2,DownladRate:100");
    std::string console = Quiet([] {
        UPDATE_SetRate(0);
        // The first call deleted the status file, so this one finds none and reports 4 instead of
        // 2. The Url is still set, which keeps 70 from being published.
        UPDATE_SetRate(70);
    });
    EXPECT_EQ(console, "Download failed err is[2]\nDownload failed err is[4]\n");
    EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "101");
    EXPECT_EQ(UPDATE_GetProgressState().err, -1);
}

TEST_F(SandboxTransfer, InitialAndRunningStatus)
{
    StartedDownload();
    // Stale values, so that the checks below prove the initialiser resets them.
    DownloadStat.Stat = 4;
    DownloadStat.Total = 9;
    ASSERT_EQ(UPDATE_InitDownloadStat(&DownloadStat), 0);
    EXPECT_EQ(ReadAll(UPDATE_DOWNLOAD_STAT_PATH), "Stat:1,DownladRate:0");
    EXPECT_EQ(DownloadStat.Stat, 1u);
    EXPECT_EQ(DownloadStat.Total, 0);
    // The Url is cleared too, so it must be set again before the reports below, which expect
    // halved rates.
    EXPECT_STREQ(DownloadStat.Url, "");
    EXPECT_FALSE(FUNC_FileExists(UPDATE_RATE_PATH)); // nothing published yet

    // Progress reports of a running request: the status file and the first half of the scale.
    StartedDownload();
    struct Report {
        double total;
        double now;
        const char *status;
        // Half the download rate, rounded down at both steps: 999 of 1000 is 99.9, stored as 99,
        // and 99 / 2 is published as 49. A total of 0 gives rate 0.
        const char *published;
    } reports[] = {
        {0, 0, "Stat:0,DownladRate:0", "0"},          {1000, 400, "Stat:0,DownladRate:40", "20"},
        {1000, 999, "Stat:0,DownladRate:99", "49"},   {1000, 1000, "Stat:0,DownladRate:100", "50"},
        {1000, 5000, "Stat:0,DownladRate:100", "50"}, // more than announced stays at 100
    };
    for (const auto &r : reports) {
        EXPECT_EQ(UPDATE_HttpProgress(nullptr, r.total, r.now, 0, 0), 0);
        EXPECT_EQ(ReadAll(UPDATE_DOWNLOAD_STAT_PATH), r.status) << r.now;
        EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), r.published) << r.now;
    }
    // Only the rate is capped at 100; the byte count keeps the reported value.
    EXPECT_EQ(DownloadStat.Now, 5000);
}

TEST_F(SandboxTransfer, PackageAlreadyThereIsNotDownloaded)
{
    WriteAll(PKG_TMP_PATH, "package");
    // Success comes from the package already on disk. No Url or status is recorded, so the later
    // rate of 60 is not halved to 30.
    EXPECT_EQ(UPDATE_HttpLoad("http://localhost:1/none"), 0);
    EXPECT_STREQ(DownloadStat.Url, "");
    EXPECT_FALSE(FUNC_FileExists(UPDATE_DOWNLOAD_STAT_PATH));
    UPDATE_SetRate(60);
    EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "60"); // no blending
}

TEST_F(SandboxTransfer, ReportFailStoresTheCodeInOneStep)
{
    struct Case {
        int32_t code;
        // A code of 0 would read as no error, so it is stored as -1; other codes are kept
        // unchanged.
        int32_t err;
    } cases[] = {{-4, -4}, {6, 6}, {0, -1}};
    for (const auto &c : cases) {
        Reset();
        UPDATE_SetRate(40);
        std::atomic<bool> stop{false};
        std::atomic<bool> sawMinusOne{false};
        std::thread poller([&] {
            while (!stop) {
                // Publishing 101 by itself sets err to -1, so a two-step report would briefly show
                // -1 before the real code. Rows whose final value is -1 are left out, as seeing it
                // there is correct.
                if (UPDATE_GetProgressState().err == -1 && c.code != 0 && c.code != -1) {
                    sawMinusOne = true;
                }
            }
        });
        UPDATE_ReportFail(c.code);
        stop = true;
        // The poller holds references to this iteration's locals, so it must end before they go
        // out of scope.
        poller.join();
        EXPECT_FALSE(sawMinusOne) << c.code;
        EXPECT_EQ(UPDATE_GetProgressState().err, c.err) << c.code;
        EXPECT_EQ(ReadAll(UPDATE_RATE_PATH), "101") << c.code;
    }
}
