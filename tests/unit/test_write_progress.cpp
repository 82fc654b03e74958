// Progress during a flash write: the fdinfo offset, the band a write moves in, and the
// sampled wait that looks at a running child through the real /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flash/write_progress.h"
#include "runtime/exec.h"
#include "runtime/fs.h"
#include "runtime/procpos.h"

namespace {

TEST(FdinfoPos, Table)
{
    struct Case {
        const char *text;
        int ret;
        uint64_t pos;
    } cases[] = {
        {"pos:\t4096\nflags:\t0100000\nmnt_id:\t25\nino:\t12\n", 0, 4096},
        {"flags:\t02\npos:\t7\n", 0, 7}, // not the first line
        {"pos:\t0\n", 0, 0},
        {"pos:\t18446744073709551615\n", 0, UINT64_MAX},
        {"pos: 12", 0, 12}, // no line end, a space
        {"pos:\t\nflags:\t0\n", -1, 0},
        {"pos:\t12x\n", -1, 0},
        {"pos:\t-3\n", -1, 0},
        {"pos:\t99999999999999999999\n", -1, 0}, // past 64 bits
        {"xpos:\t5\nflags:\t0\n", -1, 0},        // a key only at the start of a line
        {"flags:\t0\nmnt_id:\t25\n", -1, 0},
        {"", -1, 0},
    };
    for (const Case &c : cases) {
        uint64_t pos = 12345;
        EXPECT_EQ(FUNC_ParseFdinfoPos(c.text, &pos), c.ret) << c.text;
        EXPECT_EQ(pos, c.ret == 0 ? c.pos : 12345u) << c.text;
    }
}

TEST(WriteRate, Table)
{
    struct Case {
        uint32_t from, to;
        uint64_t done, total;
        uint32_t rate;
    } cases[] = {
        {60, 65, 0, 1000, 60},
        {60, 65, 199, 1000, 60},
        {60, 65, 200, 1000, 61},
        {60, 65, 799, 1000, 63},
        {60, 65, 800, 1000, 64},
        {60, 65, 1000, 1000, 64}, // the step's own mark is published when the step is over
        {60, 65, 5000, 1000, 64}, // an offset past the range
        {0, 60, 500, 1000, 30},   // the first step starts from nothing
        {0, 60, 0xFFFFFFFFULL, 0xFFFFFFFFULL, 59},
        {85, 90, 1, 3, 86},
        {60, 65, 500, 0, 60}, // nothing known about the image
        {65, 66, 900, 1000, 65}, // no value between the two marks
        {85, 0, 900, 1000, 85},  // a step without a mark of its own
        {70, 70, 900, 1000, 70},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UPDATE_WriteRate(c.from, c.to, c.done, c.total), c.rate)
            << c.from << ".." << c.to << " " << c.done << "/" << c.total;
    }
}

TEST(WriteBytesDone, Table)
{
    struct Case {
        uint64_t pos;
        uint32_t offset, length;
        uint64_t done;
    } cases[] = {
        {0, 4096, 1000, 0},       // not yet at the range (the skip to it not done)
        {4096, 4096, 1000, 0},    // at its start
        {4596, 4096, 1000, 500},  // inside
        {5096, 4096, 1000, 1000}, // at its end
        {9999, 4096, 1000, 1000}, // a reader that read ahead
        {0x100000000ULL + 10, 0xFFFFFFF0U, 0x20, 0x1A},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UPDATE_WriteBytesDone(c.pos, c.offset, c.length), c.done) << c.pos;
    }
}

class ProcPos : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/unit_procpos_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/image";
        std::ofstream(m_file) << std::string(4000, 'x');
        struct stat st {};
        ASSERT_EQ(stat(m_file.c_str(), &st), 0);
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    void TearDown() override { (void)std::system(("rm -rf " + m_dir).c_str()); }

    std::string m_dir;
    std::string m_file;
    uint64_t m_dev = 0;
    uint64_t m_ino = 0;
};

TEST_F(ProcPos, OwnDescriptorsThroughTheRealProc)
{
    UniqueFd fd(open(m_file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(lseek(fd.get(), 1234, SEEK_SET), 1234);
    // Another path to the same file is the same file.
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(m_file.c_str(), link.c_str()), 0);
    UniqueFd fd2(open(link.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(lseek(fd2.get(), 321, SEEK_SET), 321);
    uint64_t pos = 0;
    ASSERT_EQ(FUNC_ReadFilePos(FUNC_PROC_ROOT, getpid(), m_dev, m_ino, &pos), 0);
    EXPECT_EQ(pos, 1234u); // the furthest of the two

    // A file not open, a root without the process, a process that does not exist.
    EXPECT_EQ(FUNC_ReadFilePos(FUNC_PROC_ROOT, getpid(), m_dev, m_ino + 1, &pos), -1);
    EXPECT_EQ(FUNC_ReadFilePos(m_dir.c_str(), getpid(), m_dev, m_ino, &pos), -1);
    EXPECT_EQ(FUNC_ReadFilePos(FUNC_PROC_ROOT, 0x3FFFFFFF, m_dev, m_ino, &pos), -1);
}

struct Seen {
    uint64_t dev;
    uint64_t ino;
    std::vector<uint64_t> positions;
    std::vector<pid_t> pids;
};

void Record(pid_t pid, void *pCtx)
{
    auto *seen = static_cast<Seen *>(pCtx);
    uint64_t pos = 0;
    seen->pids.push_back(pid);
    if (FUNC_ReadFilePos(FUNC_PROC_ROOT, pid, seen->dev, seen->ino, &pos) == 0) {
        seen->positions.push_back(pos);
    }
}

// The child reads its input in two steps with a pause after each, as a writer does page by
// page: the sampler sees it at both offsets, in order, and nothing after it has ended.
TEST_F(ProcPos, SampledChildIsSeenMovingThroughItsInput)
{
    const std::string script = m_dir + "/reader.sh";
    std::ofstream(script) << "exec 3<\"$1\"\n"
                          << "dd bs=1000 count=1 <&3 >/dev/null 2>&1; sleep 0.6\n"
                          << "dd bs=1000 count=1 <&3 >/dev/null 2>&1; sleep 0.6\nexit 3\n";
    Seen seen{m_dev, m_ino, {}, {}};
    const CMD_SAMPLER_S sampler{Record, &seen, 50};
    const std::string line = "/bin/sh " + script + " " + m_file;
    EXPECT_EQ(FUNC_RunCmdLineSampled(line.c_str(), &sampler), 3);
    ASSERT_FALSE(seen.positions.empty());
    for (size_t i = 1; i < seen.positions.size(); ++i) {
        EXPECT_LE(seen.positions[i - 1], seen.positions[i]);
    }
    EXPECT_NE(std::find(seen.positions.begin(), seen.positions.end(), 1000u),
              seen.positions.end());
    EXPECT_EQ(seen.positions.back(), 2000u);
    // Every look was at the one child, spaced out rather than spinning.
    for (pid_t pid : seen.pids) {
        EXPECT_EQ(pid, seen.pids.front());
    }
    EXPECT_LT(seen.pids.size(), 40u);
}

TEST(RunProgramSampled, EndsWithTheChildNotWithTheInterval)
{
    Seen seen{0, 0, {}, {}};
    const CMD_SAMPLER_S sampler{Record, &seen, 5000};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FUNC_RunCmdLineSampled("/bin/sleep 0.3", &sampler), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // A kernel without pidfds waits out one interval; this one has them.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(RunProgramSampled, StoppedChildIsWaitedForAgain)
{
    Seen seen{0, 0, {}, {}};
    const CMD_SAMPLER_S sampler{Record, &seen, 50};
    char sh[] = "/bin/sh";
    char c[] = "-c";
    char script[] = "(sleep 0.3; kill -CONT $$) & kill -STOP $$; exit 4";
    char *argv[] = {sh, c, script, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_RunProgramSampled(argv, &sampler), 4);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" stopped by signal 19\n"), std::string::npos) << out;
    EXPECT_FALSE(seen.pids.empty()); // looked at while it was stopped
}

} // namespace
