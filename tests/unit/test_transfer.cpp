// Package acquisition: fetch command lines, head reading, progress blending and the status
// and progress file formats. Suites named Sandbox* use the device's fixed /tmp paths and
// run only inside the device sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <curl/curl.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/update.h"
#include "package/package.h"
#include "package/trust.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "temp_log.h"
#include "transfer/transfer.h"
#include "update_config.h"

namespace {

// Reads to the end of the file. A file that cannot be opened gives "<missing>", which a comparison
// can tell from an empty file.
std::string ReadAll(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return "<missing>";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    return text;
}

// One read from offset 0, the way a reader of these small files takes them: a second read
// would join two different values.
// One read of the file; with bShared under a shared lock, as the readers of a file written
// in place under an exclusive lock take it.
std::string ReadOnce(const std::string &path, bool bShared = false)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    // The lock belongs to this open descriptor, so the close below also releases it.
    if (bShared) {
        (void)flock(fd, LOCK_SH);
    }
    char buf[256];
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    close(fd);
    // The error check has to come before the cast, because -1 as a size_t would be an enormous
    // length.
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// A failed ASSERT in a void helper returns only from the helper; the calling test goes on and is
// reported as failed.
void WriteAll(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// A private directory for tests that need files away from the device paths.
class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/transfer-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    // An empty name gives the directory's own path with a trailing slash, which some tests use to
    // open or list the directory itself.
    std::string operator/(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string FormatLoadCmd(uint32_t trans, const char *remote, const char *user,
                          const char *password, const char *pkg, bool mask, size_t size = 513)
{
    std::vector<char> buf(size, 'x');
    const UPDATE_TRANSPORT_S t{trans, remote, user, password, pkg, nullptr};
    int rc = UPDATE_FormatLoadCmd(&t, mask, buf.data(), size);
    return rc == 0 ? std::string(buf.data()) : "<refused>";
}

} // namespace

// ---------------------------------------------------------------------------------------
// Fetch command lines
// ---------------------------------------------------------------------------------------

TEST(LoadCmd, LinesPerTransport)
{
    struct Case {
        uint32_t trans;
        bool mask;
        const char *expected;
    } cases[] = {
        {UPDATE_TRANS_TFTP, false,
         "mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 10.0.0.2 -b 8192 "
         "2>>/var/log/update.log"},
        {UPDATE_TRANS_TFTP_ALT, false,
         "mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 10.0.0.2 -b 8192 "
         "2>>/var/log/update.log"},
        {UPDATE_TRANS_FTP, false,
         "mkdir -p /tmp;ftpget -u admin -p s3cret 10.0.0.2 /tmp/Program.bin Program.bin "
         "2>>/var/log/update.log"},
        {UPDATE_TRANS_FTP, true,
         "mkdir -p /tmp;ftpget -u admin -p ****** 10.0.0.2 /tmp/Program.bin Program.bin "
         "2>>/var/log/update.log"},
        {UPDATE_TRANS_WEB, false, ""},
        {UPDATE_TRANS_LOCAL, false, ""},
    };
    for (const auto &c : cases) {
        // For the web and local transports the expected empty text also proves a return code of 0,
        // since a refusal would read "<refused>".
        EXPECT_EQ(FormatLoadCmd(c.trans, "10.0.0.2", "admin", "s3cret", "Program.bin", c.mask),
                  c.expected)
            << c.trans << " mask " << c.mask;
    }
}

TEST(LoadCmd, OutsideValuesAreQuoted)
{
    // Each value alone carries shell syntax; the line keeps it inside one quoted word.
    EXPECT_EQ(FormatLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", "u;id", "p'w$(reboot)", "a b`x`", false),
              "mkdir -p /tmp;ftpget -u 'u;id' -p 'p'\\''w$(reboot)' 10.0.0.2 /tmp/Program.bin "
              "'a b`x`' 2>>/var/log/update.log");
    // The mask replaces the whole password with six asterisks, whatever its length, and is not
    // quoted even though this password would have needed quotes.
    EXPECT_EQ(FormatLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", "u", "p'w$(reboot)", "P.bin", true),
              "mkdir -p /tmp;ftpget -u u -p ****** 10.0.0.2 /tmp/Program.bin P.bin "
              "2>>/var/log/update.log");
    // The TFTP line carries no login, so the user and password are left empty here. The host is
    // quoted just like the package name.
    EXPECT_EQ(FormatLoadCmd(UPDATE_TRANS_TFTP, "10.0.0.2;reboot", "", "", "x|y>z", false),
              "mkdir -p /tmp;tftp -g -r 'x|y>z' -l /tmp/Program.bin '10.0.0.2;reboot' -b 8192 "
              "2>>/var/log/update.log");
}

TEST(LoadCmd, ALineThatDoesNotFitIsRefusedWithoutShowingThePassword)
{
    // The package name fills what the rest of the line leaves of 511 characters.
    const size_t fixed =
        FormatLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", "admin", "Secret", "n", false).size() - 1;
    // The remote name occurs once in the FTP line, so its length can be tuned freely. By the line
    // format above, the rest takes 89 characters, so fits is 422 characters and tooLong 423.
    const std::string fits(511 - fixed, 'n');
    const std::string tooLong = fits + "n";
    char cmd[UPDATE_LOAD_CMD_BUF_LEN];

    // Filling the buffer first means that the length measured afterwards depends on the terminator
    // the function wrote.
    memset(cmd, 'x', sizeof(cmd));
    EXPECT_EQ(
        UPDATE_BuildLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", "admin", "Secret", fits.c_str(), "", cmd),
        0);
    EXPECT_EQ(strlen(cmd), 511u);

    // The console is captured because a refusal reports there, and that report must not contain
    // the password.
    testing::internal::CaptureStdout();
    memset(cmd, 'x', sizeof(cmd));
    EXPECT_EQ(UPDATE_BuildLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", "admin", "Secret", tooLong.c_str(),
                                  "", cmd),
              -1);
    std::string console = testing::internal::GetCapturedStdout();
    // The buffer must be empty after a refusal: a cut command line would still be something a
    // shell could run.
    EXPECT_STREQ(cmd, "");
    EXPECT_EQ(console.find("Secret"), std::string::npos) << console;

    memset(cmd, 'x', sizeof(cmd));
    testing::internal::CaptureStdout();
    // A name of 600 characters is longer than the 511 allowed on its own, so the TFTP line is
    // refused without any tuning.
    EXPECT_EQ(UPDATE_BuildLoadCmd(UPDATE_TRANS_TFTP, "10.0.0.2", "", "",
                                  std::string(600, 'n').c_str(), "", cmd),
              -1);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_STREQ(cmd, "");
}

// ---------------------------------------------------------------------------------------
// Head text and compatible-board list of a local package
// ---------------------------------------------------------------------------------------

TEST(RemoteVersion, ReadsHeadAndListOfALocalPackage)
{
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5000; ++i) {
        bytes += static_cast<char>('A' + i % 26);
    }
    struct Case {
        size_t size;
        size_t headBytes;
        size_t listBytes;
    } cases[] = {{0, 0, 0}, {100, 100, 0}, {256, 256, 0}, {300, 256, 44}, {5000, 256, 1792}};
    for (const auto &c : cases) {
        std::string path = dir / "Program.bin";
        WriteAll(path, bytes.substr(0, c.size));
        char head[PKG_HEAD_TEXT_LEN] = {};
        char list[PKG_COMPAT_LIST_LEN] = {};
        ASSERT_EQ(
            UPDATE_GetRemoteVersion(UPDATE_TRANS_LOCAL, "", "", "", path.c_str(), "", head, list,
                                    UPDATE_NewPkgTrust().get()),
            0)
            << c.size;
        EXPECT_EQ(std::string(head, sizeof(head)),
                  bytes.substr(0, c.headBytes) + std::string(sizeof(head) - c.headBytes, '\0'));
        EXPECT_EQ(std::string(list, sizeof(list)),
                  bytes.substr(256, c.listBytes) + std::string(sizeof(list) - c.listBytes, '\0'));
    }
}

TEST(RemoteVersion, MissingOrUnreadablePackage)
{
    TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir / "absent.bin", "Get version failed (error No such file or directory)\n"},
        // a directory (or FIFO, device) is refused before it is read
        {dir / "", dir / "" + " is not a regular file, refused.\n"
                                 "Get version failed (error Invalid argument)\n"},
    };
    for (const auto &c : cases) {
        char head[PKG_HEAD_TEXT_LEN] = {};
        char list[PKG_COMPAT_LIST_LEN] = {};
        testing::internal::CaptureStdout();
        int rc =
            UPDATE_GetRemoteVersion(UPDATE_TRANS_LOCAL, "", "", "", c.path.c_str(), "", head, list,
                                    UPDATE_NewPkgTrust().get());
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << c.path;
        EXPECT_EQ(console, c.message);
    }
}

// The download socket's receive buffer: the build's bound, a sixteenth of the free memory on
// a small device, the kernel's own default (0) when even that is too little.
TEST(HttpRcvBuf, BoundedByTheBuildAndTheFreeMemory)
{
    constexpr uint64_t KiB = 1024;
    // The case with 4 MiB free expects 256 KiB, which holds only if the build's bound is not lower
    // than that.
    static_assert(UPDATE_HTTP_RCVBUF >= 256 * KiB);
    // A sixteenth of 1 MiB is 64 KiB, the smallest size still used. One byte less of free memory
    // falls below it and gives 0, and UINT64_MAX shows that the bound also holds at the top of the
    // range.
    struct Case {
        uint64_t freeBytes;
        int expected;
    } cases[] = {
        {UINT64_MAX, UPDATE_HTTP_RCVBUF}, {64 * KiB * KiB * KiB, UPDATE_HTTP_RCVBUF},
        {16 * 256 * KiB, 256 * KiB},      {16 * 64 * KiB, 64 * KiB},
        {16 * 64 * KiB - 1, 0},           {0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_HttpRcvBufBudget(c.freeBytes), c.expected) << c.freeBytes;
    }
}

// The download's chunk: a 32nd of the memory the kernel can give, at most 4 MiB; under
// 256 KiB none (libcurl's own pieces are the chunks).
TEST(HttpChunk, SizedFromTheFreeMemory)
{
    constexpr uint64_t KiB = 1024;
    struct Case {
        uint64_t available;
        size_t expected;
    } cases[] = {
        {UINT64_MAX, 4096 * KiB},     {32 * 4096 * KiB, 4096 * KiB}, {32 * 4096 * KiB - 32, 4096 * KiB - 1},
        {32 * 256 * KiB, 256 * KiB},  {32 * 256 * KiB - 1, 0},       {0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_HttpChunkBudget(c.available), c.expected) << c.available;
    }
}

// ---------------------------------------------------------------------------------------
// Blending and the status text
// ---------------------------------------------------------------------------------------

TEST(BlendRate, DownloadFillsTheFirstHalf)
{
    // The blend is the mean of the two rates, rounded down: 61 and 40 give 50. A download rate
    // above 100 counts as 100, so 0 and 250 also give 50. A value of 101, or a status that is
    // neither started nor running, gives 101 whatever the rest.
    struct Case {
        uint32_t value;
        uint32_t dlRate;
        uint32_t stat;
        uint32_t expected;
    } cases[] = {
        {0, 40, UPDATE_DL_RUNNING, 20},     {61, 40, UPDATE_DL_RUNNING, 50},
        {60, 100, UPDATE_DL_RUNNING, 80},   {100, 100, UPDATE_DL_RUNNING, 100},
        {0, 0, UPDATE_DL_STARTED, 0},       {99, 0, UPDATE_DL_STARTED, 49},
        {0, 250, UPDATE_DL_RUNNING, 50},    {100, 4000000000u, UPDATE_DL_RUNNING, 100},
        {50, 40, UPDATE_DL_TOO_SMALL, 101}, {50, 0, UPDATE_DL_FAILED, 101},
        {50, 0, UPDATE_DL_UNREADABLE, 101}, {50, 0, 3, 101},
        {101, 40, UPDATE_DL_RUNNING, 101},  {101, 40, UPDATE_DL_FAILED, 101},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_BlendRate(c.value, c.dlRate, c.stat), c.expected)
            << c.value << " " << c.dlRate << " " << c.stat;
    }
}

TEST(DownloadStatText, FormatAndParse)
{
    char buf[64];
    // The result is the text length without the terminator: 7 characters for "Stat:1,", 12 for
    // "DownladRate:" and 1 for the digit.
    EXPECT_EQ(UPDATE_FormatDownloadStat(buf, sizeof(buf), 1, 0), 20);
    EXPECT_STREQ(buf, "Stat:1,DownladRate:0");
    EXPECT_EQ(UPDATE_FormatDownloadStat(buf, 8, 1, 0), -1);

    // A field that cannot be read becomes 0. The key must match the spelling the writer uses, so
    // "DownloadRate" leaves the rate at 0 while the status before it is still taken.
    struct Case {
        const char *text;
        uint32_t stat;
        uint32_t rate;
    } cases[] = {
        {"Stat:0,DownladRate:57", 0, 57},
        {"Stat:2,DownladRate:100", 2, 100},
        {"", 0, 0},
        {"Stat:4", 4, 0},
        {"Stat:3,DownloadRate:9", 3, 0},
        {"garbage", 0, 0},
        {"Stat:0,DownladRate:7\n", 0, 7},
    };
    for (const auto &c : cases) {
        // Starting at 99 shows whether the parser really sets both results, even for text that
        // holds neither field.
        uint32_t rate = 99;
        uint32_t stat = 99;
        UPDATE_ParseDownloadStat(c.text, &rate, &stat);
        EXPECT_EQ(stat, c.stat) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
}

// ---------------------------------------------------------------------------------------
// The two files on a private path
// ---------------------------------------------------------------------------------------

TEST(StatusFiles, ContentAndPermissionBits)
{
    TempDir dir;
    // With the mask cleared, the mode bits checked below are those the writers ask for and not
    // what the environment lets through. The old mask is put back before the other checks.
    mode_t old = umask(0);
    std::string stat = dir / "download_stat.log";
    std::string rate = dir / "update_rate.log";
    EXPECT_EQ(UPDATE_WriteStatFile(stat.c_str(), 0, 57), 0);
    // The second value is shorter on purpose. Written over the first without cutting the file, it
    // would leave "DownladRate:77", and the progress file would read "700" instead of "7".
    EXPECT_EQ(UPDATE_WriteStatFile(stat.c_str(), 0, 7), 0);
    EXPECT_EQ(UPDATE_WriteRateFile(rate.c_str(), 100), 0);
    EXPECT_EQ(UPDATE_WriteRateFile(rate.c_str(), 7), 0);
    umask(old);

    EXPECT_EQ(ReadAll(stat), "Stat:0,DownladRate:7");
    EXPECT_EQ(ReadAll(rate), "7");
    struct stat st {};
    ASSERT_EQ(::stat(stat.c_str(), &st), 0);
    // The two files differ here: the status file is open to everybody for writing, the progress
    // file only to its owner.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(::stat(rate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(StatusFiles, Reader)
{
    TempDir dir;
    std::string path = dir / "download_stat.log";
    // A missing file and an empty one are different answers: the first reads as a failed download,
    // the second as status 0 and rate 0.
    struct Case {
        const char *content; // null: no file
        uint32_t stat;
        uint32_t rate;
    } cases[] = {
        {nullptr, UPDATE_DL_FAILED, 0},
        {"", 0, 0},
        {"Stat:2,DownladRate:33", 2, 33},
        {"Stat:1,DownladRate:0", 1, 0},
    };
    for (const auto &c : cases) {
        unlink(path.c_str());
        if (c.content != nullptr) {
            WriteAll(path, c.content);
        }
        // 77 occurs in none of the cases, so a result the reader leaves untouched is noticed.
        uint32_t rate = 77;
        uint32_t stat = 77;
        UPDATE_ReadStatFile(path.c_str(), &rate, &stat);
        EXPECT_EQ(stat, c.stat) << (c.content ? c.content : "<none>");
        EXPECT_EQ(rate, c.rate) << (c.content ? c.content : "<none>");
    }
}

TEST(StatusFiles, WriterWaitsForAnotherHoldersLock)
{
    TempDir dir;
    std::string path = dir / "download_stat.log";
    ASSERT_EQ(UPDATE_WriteStatFile(path.c_str(), 1, 0), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock ties the lock to an open file description. The writer opens the file for itself, so it
    // has to wait even though it is a thread of the same process.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        (void)UPDATE_WriteStatFile(path.c_str(), 0, 42);
        written = true;
    });
    // Gives the writer time to start and reach the lock; a writer that ignored it would be done
    // long before this ends.
    usleep(200 * 1000);
    EXPECT_FALSE(written.load());
    // ReadAll takes no lock, so it sees the file as it is. The old text must be whole, which means
    // the writer may not truncate the file before it holds the lock.
    EXPECT_EQ(ReadAll(path), "Stat:1,DownladRate:0");
    // The lock must go before the join, or the writer would wait for the lock and this thread for
    // the writer.
    flock(fd, LOCK_UN);
    writer.join();
    close(fd);
    EXPECT_EQ(ReadAll(path), "Stat:0,DownladRate:42");
}

// Several processes publish values of different lengths into one file while a reader looks
// on, as the tool's readers do (the status file under its shared lock): every non-empty
// read, and the file at the end, is one whole value.
TEST(StatusFiles, ConcurrentWritersNeverMixValues)
{
    TempDir dir;
    struct Target {
        std::string path;
        bool stat;
    } targets[] = {{dir / "update_rate.log", false}, {dir / "download_stat.log", true}};
    // The values have one, two and three digits, so a leftover digit from a longer value or a mix
    // of two writers forms text outside the allowed list.
    const uint32_t values[] = {7, 57, 100, 101, 5};
    for (const auto &t : targets) {
        // The permitted texts come from the same formatting as the files, and a read is right when
        // it equals one of them completely.
        std::vector<std::string> allowed;
        for (uint32_t v : values) {
            char buf[64];
            if (t.stat) {
                UPDATE_FormatDownloadStat(buf, sizeof(buf), 0, v);
            } else {
                snprintf(buf, sizeof(buf), "%u", v);
            }
            allowed.emplace_back(buf);
        }
        std::vector<pid_t> children;
        for (uint32_t v : values) {
            // Processes are used instead of threads because the tool's writers are separate
            // processes, and each child publishes just its own value.
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int i = 0; i < 300; ++i) {
                    if (t.stat) {
                        (void)UPDATE_WriteStatFile(t.path.c_str(), 0, v);
                    } else {
                        (void)UPDATE_WriteRateFile(t.path.c_str(), v);
                    }
                }
                // _exit ends the child at once, without running exit handlers or flushing stdio
                // buffers inherited from the test process.
                _exit(0);
            }
            children.push_back(pid);
        }
        bool running = true;
        while (running) {
            running = false;
            for (pid_t pid : children) {
                // With WNOHANG the result is 0 while the child still runs. A finished child is
                // reaped here once and later gives -1, so the loop ends when no child is left
                // running.
                if (waitpid(pid, nullptr, WNOHANG) == 0) {
                    running = true;
                }
            }
            // The status file is rewritten in place under the writer's lock: its readers
            // share the lock (a read between the truncation and the write sees a torn
            // file). The progress file is replaced whole and needs none.
            std::string seen = ReadOnce(t.path, t.stat);
            // Early on the file may not exist yet or hold nothing, so only reads with content are
            // judged.
            if (!seen.empty() && seen != "<missing>") {
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), seen), allowed.end())
                    << t.path << ": " << seen;
            }
        }
        for (pid_t pid : children) {
            (void)waitpid(pid, nullptr, 0);
        }
        // With the writers gone, the final content must be one of the values; an empty or missing
        // file is no longer accepted.
        std::string last = ReadAll(t.path);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), last), allowed.end()) << last;
    }
}

// The progress file is read by the device's software at any moment: every read sees a whole
// value, never an empty file, and a write that cannot be completed (the file system full)
// leaves the last value rather than a cut one.
TEST(StatusFiles, ProgressFileIsReplacedAsAWhole)
{
    TempDir dir;
    std::string rate = dir / "update_rate.log";
    // The file exists before the writer starts, so from the first read on a missing or empty file
    // counts as an error. This is also why "100" is accepted below.
    ASSERT_EQ(UPDATE_WriteRateFile(rate.c_str(), 100), 0);

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Alternating between one and three digits makes a partly written or partly replaced file
        // differ from both values.
        for (int i = 0; i < 300; ++i) {
            (void)UPDATE_WriteRateFile(rate.c_str(), i % 2 == 0 ? 7 : 101);
        }
        _exit(0);
    }
    int empty = 0;
    int torn = 0;
    // Reads as often as it can while the child runs, with no lock taken, as the progress file's
    // readers do. Failures are counted and checked after the loop, so the child has been reaped by
    // then.
    while (waitpid(writer, nullptr, WNOHANG) == 0) {
        std::string seen = ReadOnce(rate);
        empty += seen.empty() || seen == "<missing>";
        torn +=
            !seen.empty() && seen != "<missing>" && seen != "7" && seen != "101" && seen != "100";
    }
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(torn, 0);

    // No room for the new value (a file-size limit stands in for a full "/tmp").
    ASSERT_EQ(UPDATE_WriteRateFile(rate.c_str(), 100), 0);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and end with it.
    pid_t full = fork();
    ASSERT_GE(full, 0);
    if (full == 0) {
        (void)signal(SIGXFSZ, SIG_IGN);
        // A limit of one byte cannot hold the three characters of "101". With SIGXFSZ ignored, the
        // write fails with an error instead of the signal killing the child.
        struct rlimit lim = {1, 1};
        (void)setrlimit(RLIMIT_FSIZE, &lim);
        // The exit status carries the outcome to the parent: 0 only if the write reported -1.
        _exit(UPDATE_WriteRateFile(rate.c_str(), 101) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(full, &status, 0), full);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The value from before the failed write must still be there, complete.
    EXPECT_EQ(ReadAll(rate), "100");
    // nothing but the file itself is left in its directory
    std::string names;
    // The smart pointer closes the directory when the test ends.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir((dir / "").c_str()), closedir);
    while (const dirent *e = readdir(d.get())) {
        if (e->d_name[0] != '.') {
            names += std::string(e->d_name) + " ";
        }
    }
    // A new value left behind under another visible name, after either the failed write or the
    // earlier ones, would add to this text.
    EXPECT_EQ(names, "update_rate.log ");
}

TEST(HttpWrite, ReportsAShortWrite)
{
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without buffering the error from /dev/full reaches the write itself. With a buffer, the 100
    // bytes would be accepted first and fail only at a later flush.
    setvbuf(full, nullptr, _IONBF, 0);
    char data[100] = {};
    EXPECT_EQ(UPDATE_HttpWrite(data, 1, sizeof(data), full), 0u);
    fclose(full);

    TempDir dir;
    FILE *out = fopen((dir / "out").c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(UPDATE_HttpWrite(const_cast<char *>("abc"), 1, 3, out), 3u);
    // The file is read through a second handle while out is still open, so the bytes must already
    // have left the stdio buffer.
    EXPECT_EQ(ReadAll(dir / "out"), "abc"); // flushed at once
    fclose(out);
}

TEST(HttpAnswer, OnlyTheRestOfTheSamePackageCounts)
{
    // A from of 0 is a first request and wants a 200; any other from resumes and wants a 206 whose
    // range starts exactly there. A total of -1 means the size is not known yet. Byte positions
    // count from 0, so a 64096-byte package ends at 64095, and an end equal to the total is
    // refused.
    struct Case {
        long code;
        const char *range;
        int64_t from;
        int64_t total;
        int result;
    } cases[] = {
        {200, "", 0, -1, 0},
        {404, "", 0, -1, -1},
        {206, "bytes 0-99/100", 0, -1, -1}, // a first request is not a range request
        {206, "bytes 30000-64095/64096", 30000, 64096, 0},
        {206, "BYTES  30000-64095/*", 30000, 64096, 0},
        {206, "bytes 30000-64095/64096", 30000, -1, 0},
        {500, "", 30000, 64096, -1},
        {200, "", 30000, 64096, -1},
        {206, "", 30000, 64096, -1},
        {206, "bytes 0-64095/64096", 30000, 64096, -1},
        {206, "bytes 30001-64095/64096", 30000, 64096, -1},
        {206, "bytes 30000-64095/70000", 30000, 64096, -1}, // another file now
        {206, "bytes 30000-64095/64095", 30000, -1, -1},    // ends beyond its own total
        {206, "bytes 30000-64095", 30000, 64096, -1},
        {206, "bytes 30000-64095/64096x", 30000, 64096, -1},
        {206, "items 30000-64095/64096", 30000, 64096, -1},
    };
    for (const auto &c : cases) {
        // A fresh log for each case keeps a message from an earlier refusal from satisfying the
        // search below.
        TempLog log;
        EXPECT_EQ(UPDATE_HttpCheckAnswer(c.code, c.range, c.from, c.total), c.result)
            << c.code << " [" << c.range << "] from " << c.from;
        if (c.result != 0) {
            // The expected message depends on the request: a first one names the awaited 200, a
            // resumed one names the byte it asked from and the awaited 206.
            EXPECT_NE(log.Text().find(c.from == 0 ? "]Http answer " + std::to_string(c.code) +
                                                         " refused, expected 200\n"
                                                   : "]Http answer " + std::to_string(c.code) +
                                                         " to the request from byte 30000 "
                                                         "refused, expected 206 from there\n"),
                      std::string::npos)
                << log.Text();
        }
    }
}

TEST(HttpRetry, TransientFailuresAreContinuedFinalOnesAreNot)
{
    constexpr int kNone = UPDATE_HTTP_RETRY_NONE;
    constexpr int kNow = UPDATE_HTTP_RETRY_AT_ONCE;
    constexpr int kLater = UPDATE_HTTP_RETRY_LATER;
    struct Case {
        CURLcode code;
        long http;
        bool answered; // a request of the download was answered before
        bool gotBytes; // this request brought bytes
        int kind;
        bool resolved = true; // this request's name lookup finished
    } cases[] = {
        {CURLE_OK, 200, true, true, kNone},
        {CURLE_OK, 404, false, false, kNone},
        {CURLE_OK, 503, false, false, kLater},
        {CURLE_PARTIAL_FILE, 200, true, true, kLater},
        {CURLE_RECV_ERROR, 206, true, false, kLater},
        {CURLE_SEND_ERROR, 0, true, false, kLater},
        {CURLE_GOT_NOTHING, 0, true, false, kLater},
        {CURLE_COULDNT_CONNECT, 0, false, false, kLater},
        // the documented stall: continued at once when it brought bytes, final when the
        // server answered and then sent nothing; a connect that timed out comes back later
        {CURLE_OPERATION_TIMEDOUT, 200, true, true, kNow},
        {CURLE_OPERATION_TIMEDOUT, 200, true, false, kNone},
        {CURLE_OPERATION_TIMEDOUT, 0, true, false, kLater},
        {CURLE_OPERATION_TIMEDOUT, 0, false, false, kLater},
        // a resolver that never answers ends the request with the same timeout: on the first
        // request that is a name that is not known, once answered a lost packet
        {CURLE_OPERATION_TIMEDOUT, 0, false, false, kNone, false},
        {CURLE_OPERATION_TIMEDOUT, 0, true, false, kLater, false},
        // a lookup or handshake is only a lost packet once the server has answered
        {CURLE_COULDNT_RESOLVE_HOST, 0, false, false, kNone},
        {CURLE_COULDNT_RESOLVE_HOST, 0, true, false, kLater},
        {CURLE_SSL_CONNECT_ERROR, 0, false, false, kNone},
        {CURLE_SSL_CONNECT_ERROR, 0, true, false, kLater},
        {CURLE_PEER_FAILED_VERIFICATION, 0, true, false, kNone},
        {CURLE_WRITE_ERROR, 200, true, true, kNone},
        {CURLE_ABORTED_BY_CALLBACK, 200, true, true, kNone},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_HttpRetryKind(c.code, c.http, c.answered, c.gotBytes, c.resolved),
                  c.kind)
            << c.code << "/" << c.http << " answered " << c.answered << " bytes " << c.gotBytes
            << " resolved " << c.resolved;
    }
}

// A timeout is reported as a failed lookup only when the lookup never finished.
TEST(HttpRetry, TimeoutBeforeTheLookupEndedIsAnUnknownName)
{
    EXPECT_EQ(UPDATE_HttpEndCode(CURLE_OPERATION_TIMEDOUT, false), CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(UPDATE_HttpEndCode(CURLE_OPERATION_TIMEDOUT, true), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(UPDATE_HttpEndCode(CURLE_COULDNT_CONNECT, false), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(UPDATE_HttpEndCode(CURLE_OK, true), CURLE_OK);
}

TEST(HttpRetry, PausesDoubleWithARandomHalfAndStayInsideTheWatch)
{
    unsigned longest = 0;
    unsigned total = 0;
    for (unsigned idle = 1; idle < UPDATE_HTTP_MAX_IDLE_RETRIES; ++idle) {
        const unsigned step = std::min(UPDATE_HTTP_RETRY_FIRST_PAUSE_MS << (idle - 1),
                                       UPDATE_HTTP_RETRY_MAX_PAUSE_MS);
        EXPECT_EQ(UPDATE_HttpRetryPauseMs(idle, -1, 0), step / 2) << idle;
        EXPECT_EQ(UPDATE_HttpRetryPauseMs(idle, -1, step / 2), step) << idle;
        EXPECT_EQ(UPDATE_HttpRetryPauseMs(idle, -1, step / 2 + 1), step / 2) << idle;
        longest = std::max(longest, UPDATE_HttpRetryPauseMs(idle, -1, UINT32_MAX));
        total += step;
    }
    EXPECT_LE(longest, UPDATE_HTTP_RETRY_MAX_PAUSE_MS);
    EXPECT_EQ(UPDATE_HttpRetryPauseMs(40, -1, 0), UPDATE_HTTP_RETRY_MAX_PAUSE_MS / 2);
    // A server's Retry-After is followed, up to the same cap.
    EXPECT_EQ(UPDATE_HttpRetryPauseMs(1, 3, 12345), 3000u);
    EXPECT_EQ(UPDATE_HttpRetryPauseMs(1, 0, 12345), 0u);
    EXPECT_EQ(UPDATE_HttpRetryPauseMs(1, 86400, 0), UPDATE_HTTP_RETRY_MAX_PAUSE_MS);
    // The pauses of a whole run of requests without bytes, each request also allowed its
    // connect timeout (20 s) or stall (35 s), end well before the watch's 600 s.
    EXPECT_LT(total / 1000 + UPDATE_HTTP_MAX_IDLE_RETRIES * 35, 600u);
}

TEST(HttpUserAgent, NamesTheToolItsVersionAndTheBoard)
{
    struct Case {
        const char *board;
        const char *agent;
    } cases[] = {
        {"N9000\n", "update/v2.01 (board N9000)"},
        {"", "update/v2.01 (board Unknown)"},
        {nullptr, "update/v2.01 (board Unknown)"},
        // outside text: nothing a header line could be split or misread with
        {"NVR 9\r\nX-Evil: 1", "update/v2.01 (board NVR9)"},
        {"a(b)c\x01", "update/v2.01 (board abc)"},
    };
    for (const auto &c : cases) {
        char buf[128];
        EXPECT_GT(UPDATE_FormatUserAgent(buf, sizeof(buf), "v2.01", c.board), 0);
        EXPECT_STREQ(buf, c.agent);
    }
    std::string longBoard(200, 'B');
    char buf[128];
    ASSERT_GT(UPDATE_FormatUserAgent(buf, sizeof(buf), "v2.01", longBoard.c_str()), 0);
    EXPECT_EQ(std::string(buf), "update/v2.01 (board " + std::string(63, 'B') + ")");
    EXPECT_EQ(UPDATE_FormatUserAgent(buf, 10, "v2.01", "N9000"), -1);
}
