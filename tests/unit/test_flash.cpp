// The partition writer: its command-line table as plain data (the pure planner), the
// executor running the planned commands through the command seam with the documented console
// texts, and the single-image path. Cases that retry pause for real (1 s per pause) and run as
// FlashRetry* suites, which ctest runs beside the rest of the unit tier.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/update.h"
#include "cmd_recorder.h"
#include "device_files.h"
#include "flash/flash.h"
#include "mtd_model.h"
#include "package/package.h"
#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/progress.h"
#include "sandbox_only.h"
#include "temp_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Layout key 0's devices, with a TV-configuration partition added so its case is reachable.
FLASH_LAYOUT_S MakeLayout(uint32_t flashType)
{
    // Value-initialised, so entries not assigned below, Slot[0] among them, stay zero with a null
    // device.
    FLASH_LAYOUT_S layout{};
    layout.FlashType = flashType;
    layout.SupportType = 0xff;
    // Indexed by slot number; entry 0 is a placeholder that the loop skips. The names are string
    // literals, so the pointers in the returned copy stay valid.
    const char *devs[] = {nullptr,     "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                          "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7"};
    for (int i = 1; i <= 7; ++i) {
        // The first member runs one behind the slot number: slot 4 becomes {3, "/dev/mtd4"} and
        // slot 5 becomes {4, "/dev/mtd5"}.
        layout.Slot[i] = {i - 1, devs[i]};
    }
    // Set apart from the loop because this slot does not follow its numbering: the number 14 goes
    // with /dev/mtd9.
    layout.Slot[MTD_TVCONFIG] = {14, "/dev/mtd9"};
    return layout;
}

// Fixture for the flash tests. The code under test reads two globals, FlashLayout and
// DaemonsKilled; SetUp saves both and TearDown puts them back, so one test's layout does not carry
// over into the next. A test that hands its own layout to the planner can leave FlashLayout alone;
// one that calls UPDATE_WriteFlash, UPDATE_UnlockFlash or UPDATE_LoadImage calls UseLayout first.
class FlashTest : public testing::Test {
  protected:
    void SetUp() override
    {
        m_savedLayout = FlashLayout;
        m_savedKilled = DaemonsKilled;
        DaemonsKilled = 1; // never stop this machine's processes
    }
    // Runs before the fixture is destroyed, so FlashLayout stops pointing at m_layout while that
    // member still exists.
    void TearDown() override
    {
        FlashLayout = m_savedLayout;
        DaemonsKilled = m_savedKilled;
    }
    // Copies a fresh layout into the fixture and points the global at it. Code that follows the
    // pointer also sees later edits to m_layout, but another call here overwrites those edits.
    void UseLayout(uint32_t flashType)
    {
        m_layout = MakeLayout(flashType);
        FlashLayout = &m_layout;
    }
    std::string LogText() { return m_log.Text(); }

    CmdRecorder m_rec;
    FLASH_LAYOUT_S m_layout{};

  private:
    const FLASH_LAYOUT_S *m_savedLayout = nullptr;
    int m_savedKilled = 0;
    TempLog m_log; // the records of one test
};

// The plan of one write on layout: a package of 64 MiB unless told.
FLASH_WRITE_PLAN_S PlanWrite(const FLASH_LAYOUT_S *layout, bool singleImage, uint32_t type,
                             uint32_t root, const char *dev, const char *file, uint32_t offset,
                             uint32_t length, uint32_t flashOffset, uint64_t fileSize = 64u << 20)
{
    const FLASH_WRITE_INPUT_S in{singleImage ? FLASH_WRITER_IMAGE : FLASH_WRITER_INSTALL,
                                 layout,
                                 type,
                                 root,
                                 dev,
                                 file,
                                 fileSize,
                                 offset,
                                 length,
                                 flashOffset,
                                 0};
    FLASH_WRITE_PLAN_S plan;
    UPDATE_PlanFlashWrite(&in, &plan);
    return plan;
}

std::vector<int> Fails(int n, int code = 1)
{
    // Round brackets ask for n copies of code: Fails(2) is {1, 1} and Fails(10, 255) is ten times
    // 255.
    return std::vector<int>(static_cast<size_t>(n), code);
}

// The recorded calls of one prefix ("run ", "sh "), the prefix taken off.
std::vector<std::string> CallsOf(const CmdRecorder &rec, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &call : rec.calls) {
        // With start position 0, rfind can match at the beginning of the string and nowhere else,
        // so this is a starts-with test. Entries of other sorts, such as "watched " and "rate ",
        // are passed over.
        if (call.rfind(prefix, 0) == 0) {
            out.push_back(call.substr(prefix.size()));
        }
    }
    return out;
}

} // namespace

// The console holds each of console in this order and none of absent.
template <typename Texts> void ExpectConsole(const std::string &out, const Texts &console, const Texts &absent)
{
    // Search position for the ordered texts. It moves past each hit, so two equal texts in the
    // list need two separate occurrences in the output.
    size_t at = 0;
    for (const auto &text : console) {
        size_t found = out.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << out;
        // After a miss the position stays where it was, so one absent text gives one failure and
        // the rest are still looked for.
        at = found == std::string::npos ? at : found + text.size();
    }
    for (const auto &text : absent) {
        // Searched from the start of the output, regardless of where the ordered texts were found.
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\nin:\n" << out;
    }
}

namespace {

// One row of the writer's table: the first members are the input of the plan, results is what the
// commands answer, and the rest is what must be seen afterwards.
struct WriterCase {
        const char *name;
        bool singleImage;
        uint32_t type;
        uint32_t root;
        const char *dev;
        const char *file;
        // Exit status of each command in running order. The list may be shorter than cmds;
        // commands past its end succeed, so two failures with three commands means the third
        // attempt works.
        std::vector<int> results;
        std::vector<std::string> cmds;
        // Running out of attempts or a refused path gives -1, while a failed first erase gives the
        // status of the erase command itself, 1 in the row below.
        int ret;
        // Pauses between attempts: ten failed attempts give 9, as none follows the last. The value
        // also selects the suite, since rows with a nonzero count run under WriterRetries.
        unsigned sleeps;
        std::vector<std::string> shell;
        // Not compared as text: the runner checks just whether it is empty against the plan's
        // iSetSyncMmap.
        std::vector<std::string> env;
        std::vector<std::string> console; // in this order
        std::vector<std::string> absent;
};

// The writer's command-line table: the command lines in the order they run (retries
// included), the pauses, the shell lines, the nvram step and the console.
std::vector<WriterCase> WriterCases()
{
    // Shared by the rows that erase mtd5 with the installer's busybox in /tmp; single-image rows
    // spell out their lines because they use /bin/busybox.
    const std::string erase5 = "/tmp/busybox flash_eraseall /dev/mtd5";
    return {
        {"NOR kernel through the whole chip",
         false,
         FLASH_TYPE_NOR,
         0,
         "/dev/mtd4",
         "/tmp/Program.bin",
         {},
         {"/tmp/busybox flashcp -g 4096 -l 2097152 -o 720896 /tmp/Program.bin /dev/mtd0"},
         0,
         0,
         {},
         {},
         {"Begin write flash, mtd:/dev/mtd4\n", "Write flash over."},
         {}},
        {"NOR configuration only erased, retried",
         false,
         FLASH_TYPE_NOR,
         0,
         "/dev/mtd3",
         "/tmp/Program.bin",
         Fails(2),
         std::vector<std::string>(3, "/tmp/busybox flash_eraseall /dev/mtd3"),
         0,
         2,
         {},
         {},
         {"NOR flash write failed[0] error [1]\n", "NOR flash write failed[1] error [1]\n",
          "Write flash over."},
         {}},
        {"NOR ten failures",
         false,
         FLASH_TYPE_NOR,
         0,
         "/dev/mtd5",
         "/tmp/Program.bin",
         Fails(10, 255),
         std::vector<std::string>(
             10, "/tmp/busybox flashcp -g 4096 -l 2097152 -o 720896 /tmp/Program.bin /dev/mtd0"),
         -1,
         9,
         {},
         {},
         {"NOR flash write failed[0] error [255]\n", "NOR flash write failed[9] error [255]\n",
          "NOR flash write final failed."},
         {"Write flash over."}},
        {"NAND yaffs2 root, application",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_YAFFS2,
         "/dev/mtd5",
         "/tmp/Program.bin",
         {},
         {erase5, "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 2097152 -m /tmp/Program.bin"},
         0,
         0,
         {},
         {},
         {erase5 + "\n", "MTD_PROGRAM\n", "Write flash over."},
         {}},
        {"NAND plain root, configuration emptied",
         false,
         FLASH_TYPE_NAND,
         0,
         "/dev/mtd3",
         "/tmp/Program.bin",
         {},
         {},
         0,
         0,
         {"rm -rf /var/runtime/*"},
         {},
         {"rm -rf /var/runtime/*."},
         {"Write flash over."}},
        {"NAND jffs2 root, configuration erased only",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_JFFS2,
         "/dev/mtd3",
         "/tmp/Program.bin",
         {},
         {"/tmp/busybox flash_eraseall /dev/mtd3"},
         0,
         0,
         {},
         {},
         {"Write flash over."},
         {}},
        {"NAND plain root, boot loader",
         false,
         FLASH_TYPE_NAND,
         0,
         "/dev/mtd1",
         "/tmp/Program.bin",
         {},
         {"/tmp/busybox flash_eraseall /dev/mtd1",
          "/usr/sbin/nandwrite_mboot -g 4096 -l 2097152 -m /tmp/Program.bin"},
         0,
         0,
         {},
         {},
         {"MTD_BOOTLOAD\n"},
         {}},
        {"NAND plain root, TV configuration",
         false,
         FLASH_TYPE_NAND,
         0,
         "/dev/mtd9",
         "/tmp/Program.bin",
         {},
         {"/tmp/busybox flash_eraseall /dev/mtd9",
          "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 2097152 /tmp/Program.bin"},
         0,
         0,
         {},
         {"sync_mmap=1"},
         {"MTD_BOOTLOAD\n"},
         {}},
        {"NAND squashfs root, boot loader is an ordinary write",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_SQUASHFS,
         "/dev/mtd1",
         "/tmp/Program.bin",
         {},
         {"/tmp/busybox flash_eraseall /dev/mtd1",
          "/usr/sbin/nandwrite -p /dev/mtd1 -g 4096 -l 2097152 -m /tmp/Program.bin"},
         0,
         0,
         {},
         {},
         {},
         {"MTD_BOOTLOAD"}},
        {"NAND erase failure stops before the write",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         "/tmp/Program.bin",
         {1},
         {erase5},
         1,
         0,
         {},
         {},
         {"Erase flash failed."},
         {"Write flash over."}},
        {"NAND ten write failures",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         "/tmp/Program.bin",
         [] {
             // Twenty answers for twenty commands: status 0 for the erase and 1 for the write, ten
             // times over. The order has to match the command list built next, since answers are
             // handed out by position.
             std::vector<int> v;
             for (int i = 0; i < 10; ++i) {
                 v.push_back(0); // the erase
                 v.push_back(1); // the write
             }
             return v;
         }(),
         [&] {
             // every retry erases the partition first
             std::vector<std::string> v;
             // Ten rounds of erase and write, which is the writer's limit on attempts. A change to
             // that limit needs this count, the answers above, the 9 pauses and the "failed[9]"
             // text changed together.
             for (int i = 0; i < 10; ++i) {
                 v.push_back(erase5);
                 v.emplace_back("/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 2097152 -m "
                                "/tmp/Program.bin");
             }
             return v;
         }(),
         -1,
         9,
         {},
         {},
         {"NAND flash write failed[0].\n", "NAND flash write failed[9].\n",
          "NAND flash write final failed."},
         {"Write flash over."}},
        {"a path that would split into words runs nothing",
         false,
         FLASH_TYPE_NAND,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         "/mnt/usb disk/Program.bin",
         {},
         {},
         -1,
         0,
         {},
         {},
         {},
         {}},
        {"single image, NOR through the partition device",
         true,
         FLASH_TYPE_NOR,
         0,
         "/dev/mtd4",
         "/tmp/uImage",
         {},
         {"/bin/busybox flashcp -g 4096 -l 2097152 -o 720896 /tmp/uImage /dev/mtd4"},
         0,
         0,
         {},
         {},
         {"Write flash over."},
         {}},
        {"single image, NAND application whatever the root",
         true,
         FLASH_TYPE_NAND,
         0,
         "/dev/mtd6",
         "/tmp/activex.img",
         {},
         {"/bin/busybox flash_eraseall /dev/mtd6",
          "/usr/sbin/nandwrite -o /dev/mtd6 -g 4096 -l 2097152 -m /tmp/activex.img"},
         0,
         0,
         {},
         {},
         {},
         {"MTD_PROGRAM"}},
        {"single image, NAND boot loader without the boot tools",
         true,
         FLASH_TYPE_NAND,
         0,
         "/dev/mtd1",
         "/tmp/u-boot.bin",
         {},
         {"/bin/busybox flash_eraseall /dev/mtd1",
          "/usr/sbin/nandwrite -p /dev/mtd1 -g 4096 -l 2097152 -m /tmp/u-boot.bin"},
         0,
         0,
         {},
         {},
         {},
         {"MTD_BOOTLOAD"}},
    };
}

} // namespace

// Plans the case's write, runs the plan with the case's results and compares. The read-back
// is the executor's business with the flash model (NandVerify, FlashRetry): here the NAND
// plan runs without it.
void RunWriterCases(CmdRecorder &rec, bool retrying)
{
    // Counts the rows that passed the filter, so that a suite whose filter matches nothing fails
    // instead of passing without a check.
    size_t ran = 0;
    for (const WriterCase &c : WriterCases()) {
        // Rows with pauses belong to the retrying run and the others to the quick one, so each row
        // runs in exactly one of the two tests.
        if ((c.sleeps != 0) != retrying) {
            continue;
        }
        SCOPED_TRACE(c.name);
        ++ran;
        // The recorder is shared by all rows; without the reset, calls and answers of the row
        // before would be counted here.
        rec.Reset();
        std::vector<std::string> runs;
        for (const std::string &cmd : c.cmds) {
            // The recorder keeps an executed command as "run " plus its line, so the answers must
            // be registered under the same text.
            runs.push_back("run " + cmd);
        }
        // One command line can occur several times in a row's list, as in the retries, and each
        // occurrence gets its own answer.
        rec.AnswerInOrder(runs, c.results);
        const FLASH_LAYOUT_S layout = MakeLayout(c.type);
        // Same numbers for all rows: offset 4096, length 2097152 (2 MiB) and flash offset 0xB0000.
        // The last appears as -o 720896 in the flashcp lines; the NAND command lines carry no such
        // value.
        FLASH_WRITE_PLAN_S p =
            PlanWrite(&layout, c.singleImage, c.type, c.root, c.dev, c.file, 4096, 2097152, 0xB0000);
        // Checked before the flag is cleared below, because this is the one place where env is
        // used.
        EXPECT_EQ(p.iSetSyncMmap == 1, !c.env.empty());
        p.iReadBack = 0;
        // Turns the nvram step off for the run, so the table does not touch the nvram device.
        // TvConfigurationSetsSyncMmapInNvram runs the same kind of plan with the flag left on.
        p.iSetSyncMmap = 0;
        testing::internal::CaptureStdout();
        int ret = UPDATE_RunFlashWrite(&p);
        // Taken straight after the run, so that the time spent on comparing is not part of what
        // PausesUntil judges.
        const auto end = Clock::now();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        // Compares the whole list, so an extra command, a left-out erase or a changed order fails
        // as well as a wrong argument.
        EXPECT_EQ(CallsOf(rec, "run "), c.cmds);
        EXPECT_EQ(rec.PausesUntil(end), c.sleeps);
        EXPECT_EQ(CallsOf(rec, "sh "), c.shell);
        ExpectConsole(out, c.console, c.absent);
    }
    EXPECT_GT(ran, 0u);
}

TEST_F(FlashTest, WriterCommandLines)
{
    RunWriterCases(m_rec, false);
}

// Writes retried with their real 1 s pauses between attempts.
class FlashRetryTable : public FlashTest {};

TEST_F(FlashRetryTable, WriterRetries)
{
    RunWriterCases(m_rec, true);
}

// What the executor is told besides the command lines: the console line before the write,
// the read-back and its form, the erase before a retry and the nvram step.
TEST_F(FlashTest, WriterPlanOfTheNandForms)
{
    struct Case {
        const char *name;
        bool singleImage;
        uint32_t root;
        const char *dev;
        const char *console;
        int readBack, eraseBeforeRetry, syncMmap;
        NAND_IMAGE_FORM_E form;
    } cases[] = {
        {"application, yaffs2 root", false, ROOT_FS_YAFFS2, "/dev/mtd5", "MTD_PROGRAM", 1, 1, 0,
         NAND_FORM_OOB},
        {"web client, yaffs2 root", false, ROOT_FS_YAFFS2, "/dev/mtd6", "MTD_PROGRAM", 1, 1, 0,
         NAND_FORM_OOB},
        {"application, jffs2 root", false, ROOT_FS_JFFS2, "/dev/mtd5", nullptr, 1, 1, 0,
         NAND_FORM_PLAIN},
        {"kernel", false, 0, "/dev/mtd4", nullptr, 1, 1, 0, NAND_FORM_PLAIN},
        {"boot loader, plain root", false, 0, "/dev/mtd1", "MTD_BOOTLOAD", 1, 1, 0,
         NAND_FORM_PLAIN},
        {"TV configuration, plain root", false, 0, "/dev/mtd9", "MTD_BOOTLOAD", 0, 0, 1,
         NAND_FORM_PLAIN},
        {"TV configuration, squashfs root", false, ROOT_FS_SQUASHFS, "/dev/mtd9", nullptr, 1, 1, 0,
         NAND_FORM_PLAIN},
        {"single image, application", true, 0, "/dev/mtd5", nullptr, 1, 1, 0, NAND_FORM_OOB},
        {"single image, boot loader", true, 0, "/dev/mtd1", nullptr, 1, 1, 0, NAND_FORM_PLAIN},
    };
    const FLASH_LAYOUT_S layout = MakeLayout(FLASH_TYPE_NAND);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FLASH_WRITE_PLAN_S p = PlanWrite(&layout, c.singleImage, FLASH_TYPE_NAND, c.root, c.dev,
                                         "/tmp/Program.bin", 4096, 2097152, 0);
        ASSERT_EQ(p.ulKind, FLASH_WRITE_NAND) << p.szNote;
        EXPECT_STREQ(p.pszConsole, c.console);
        EXPECT_EQ(p.iReadBack, c.readBack);
        EXPECT_EQ(p.iEraseBeforeRetry, c.eraseBeforeRetry);
        EXPECT_EQ(p.iSetSyncMmap, c.syncMmap);
        EXPECT_EQ(p.eForm, c.form);
        // The range the read-back compares is the one written.
        EXPECT_STREQ(p.pszMtdDev, c.dev);
        EXPECT_STREQ(p.pszBinFile, "/tmp/Program.bin");
        EXPECT_EQ(p.ulFileOffset, 4096u);
        EXPECT_EQ(p.ulFileLength, 2097152u);
    }
}

// An entry of length 0 (an image the package does not carry) must not reach flashcp, which
// would copy the whole package, nor a NAND erase; emptying the configuration still runs.
TEST_F(FlashTest, ImageOfLengthZeroTouchesNoPartition)
{
    struct Case {
        uint32_t type;
        uint32_t root;
        const char *dev;
        // Empty where nothing may run. The two mtd3 rows still expect an erase, because emptying
        // the configuration copies no image bytes and so does not depend on the length.
        std::vector<std::string> cmds;
    } cases[] = {
        {FLASH_TYPE_NOR, 0, "/dev/mtd4", {}},
        {FLASH_TYPE_NAND, ROOT_FS_JFFS2, "/dev/mtd6", {}},
        {FLASH_TYPE_NAND, 0, "/dev/mtd1", {}},
        {FLASH_TYPE_NOR, 0, "/dev/mtd3", {"/tmp/busybox flash_eraseall /dev/mtd3"}},
        {FLASH_TYPE_NAND, ROOT_FS_JFFS2, "/dev/mtd3", {"/tmp/busybox flash_eraseall /dev/mtd3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dev);
        m_rec.Reset();
        const FLASH_LAYOUT_S layout = MakeLayout(c.type);
        // Offset 0 lies in the package header, yet with length 0 this is no refusal: the run below
        // returns 0. The same offset with 100 bytes is refused in
        // RangeOutsideThePayloadRunsNothing.
        FLASH_WRITE_PLAN_S p = PlanWrite(&layout, false, c.type, c.root, c.dev, "/tmp/Program.bin", 0, 0, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_RunFlashWrite(&p), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CallsOf(m_rec, "run "), c.cmds);
        // Both sides are true when commands ran and the notice is absent, and both are false when
        // nothing ran and the notice is shown. A skipped image thus has to be reported, and a
        // performed erase must not be called a skip.
        EXPECT_EQ(out.find("partition left as it is") == std::string::npos, !c.cmds.empty()) << out;
    }
}

// A table entry reaching past the end of the package, or into its header (which the CRC does
// not cover), is planned as a refusal: nothing runs, nothing is erased.
TEST_F(FlashTest, RangeOutsideThePayloadRunsNothing)
{
    // The planned file is 8192 bytes long with a 4096-byte header. 4096 + 4097 = 8193 is one byte
    // too far, while 4096 + 4096 just fits. 0xFFFFF000 + 0x2000 is 0x100001000, which cut to 32
    // bits would be 4096 and look valid.
    struct Case {
        uint32_t type;
        uint32_t offset;
        uint32_t length;
        int ret;
        // Two stands for the erase and the write. Zero for a refusal shows that the partition is
        // not erased before the range is checked.
        size_t cmds;
    } cases[] = {
        {FLASH_TYPE_NAND, 4096, 4097, -1, 0},
        {FLASH_TYPE_NOR, 4096, 4097, -1, 0},
        {FLASH_TYPE_NAND, 0xFFFFF000u, 0x2000, -1, 0}, // the end does not wrap at 32 bits
        {FLASH_TYPE_NAND, 4096, 4096, 0, 2},           // ends exactly at the end of the file
        {FLASH_TYPE_NAND, 4095, 100, -1, 0},           // starts inside the header
        {FLASH_TYPE_NOR, 0, 100, -1, 0},               // the header itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        m_rec.Reset();
        const FLASH_LAYOUT_S layout = MakeLayout(c.type);
        // The last argument replaces the default size of 64 MiB, under which the two ranges of
        // 4097 bytes would fit.
        FLASH_WRITE_PLAN_S p = PlanWrite(&layout, false, c.type, ROOT_FS_JFFS2, "/dev/mtd5",
                                         "/tmp/Program.bin", c.offset, c.length, 0, 8192);
        // All recorded commands succeed here, so a nonzero return can come just from a refusal
        // made while planning.
        EXPECT_EQ(p.ulKind == FLASH_WRITE_REFUSED, c.ret != 0) << p.szNote;
        p.iReadBack = 0; // the read-back has its own tests
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_RunFlashWrite(&p), c.ret);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(CallsOf(m_rec, "run ").size(), c.cmds);
    }
    // The writer takes the size from the file itself.
    char path[] = "/tmp/flash_range_XXXXXX";
    // mkstemp writes the final name into path, which is why path is an array and not a pointer to
    // a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string bytes(8192, 'x');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // UPDATE_WriteFlash has no layout parameter and works from the global, unlike the planner
    // calls above.
    UseLayout(FLASH_TYPE_NAND);
    m_rec.Reset();
    testing::internal::CaptureStdout();
    // The file really has 8192 bytes and the range ends at 8193, so the call is refused although
    // no size was passed to it.
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd5", path, FLASH_TYPE_NAND, 4096, 4097, 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // Looks at the complete record, so neither an executed command nor a shell line may have been
    // issued.
    EXPECT_TRUE(m_rec.calls.empty());
    EXPECT_NE(out.find("lies beyond the end of"), std::string::npos) << out;
    unlink(path);
}

TEST_F(FlashTest, UnlockFlashOnNorOnly)
{
    struct Case {
        uint32_t type;
        int unlockErrno;
        const char *console;
        // How many unlock requests the model took: none when the chip answers with an error, and
        // none on NAND.
        size_t unlocked;
    } cases[] = {
        {FLASH_TYPE_NOR, 0, "unlock flash success!", 1},
        {FLASH_TYPE_NOR, EOPNOTSUPP, "failed to unlock flash, error Operation not supported\n", 0},
        {FLASH_TYPE_NAND, 0, "", 0},
    };
    for (const auto &c : cases) {
        MtdModel model;
        // The model is a NOR chip in the NAND row too, so that row shows that the layout's flash
        // type decides whether an unlock is tried, not the device found.
        auto &chip = model.Add("/dev/mtd0", MTD_TYPE_NOR, 16 * 1024 * 1024, 64 * 1024);
        chip.unlockErrno = c.unlockErrno;
        UseLayout(c.type);
        testing::internal::CaptureStdout();
        UPDATE_UnlockFlash();
        // The complete output must match, so on NAND a single printed character would fail the
        // test.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        // ASSERT guards the index below: with a wrong count, unlocked[0] might not exist.
        ASSERT_EQ(chip.unlocked.size(), c.unlocked);
        if (c.unlocked != 0) {
            // One range from 0 over 16777216 bytes: the whole chip is unlocked in one request.
            EXPECT_EQ(chip.unlocked[0], (std::pair<uint32_t, uint32_t>{0, 16 * 1024 * 1024}));
        }
    }
}

namespace {

UPDATE_REQUEST_S Request(uint16_t kinds, uint16_t trans)
{
    // Zeroed first, so PathFlag is 0 and path is empty unless a case sets them.
    UPDATE_REQUEST_S req{};
    // The kinds are bits that can be combined; the first case below asks for two at once and
    // expects a single fetch.
    req.UpdateType = kinds;
    req.TransType = trans;
    strcpy(req.remote, "10.0.0.2");
    strcpy(req.user, "admin");
    // Contains a space and a dollar sign, so that a password passed to the shell without quotes
    // would show in the expected FTP command.
    strcpy(req.password, "pa ss$1");
    return req;
}

} // namespace

// Writes the device's "/proc/mtd", the progress file and "/tmp" (plain files of the device
// sandbox): runs only inside the sandbox.
class SandboxFlash : public FlashTest {};

// The fetched file never exists (the fetch is recorded), so these cases end where the path
// refuses to start the writer without an image, before the daemons are stopped (10, 40). The
// progress the recorder sees is the one published before each command and at the end.
TEST_F(SandboxFlash, LoadImageFetchCommands)
{
    SANDBOX_ONLY();
    struct Case {
        const char *name;
        UPDATE_REQUEST_S req;
        std::vector<int> shellResults;
        std::vector<std::string> shell;
        std::vector<uint32_t> rates;
        unsigned sleeps;
        const char *console;
    } cases[] = {
        {"first served kind wins",
         Request(IMAGE_PROGRAM | IMAGE_UBOOT, UPDATE_TRANS_TFTP),
         {},
         {"tftp -g -r program.img -l /tmp/program.img 10.0.0.2 -b 8192"},
         {5},
         0,
         "image file /tmp/program.img is missing, empty or too large, nothing written.\n"
         "update uImage failed."},
        {"no served kind",
         Request(IMAGE_CONFIG, UPDATE_TRANS_TFTP),
         {},
         {},
         {},
         0,
         "not support this type, please check you param!"},
        {"slave kind without a partition",
         Request(IMAGE_SLAVE_KERNEL, UPDATE_TRANS_TFTP),
         {},
         {},
         {},
         0,
         "not support this type, please check you param!"},
        {"path from the command line",
         [] {
             auto r = Request(IMAGE_UIMAGE, UPDATE_TRANS_TFTP_ALT);
             r.PathFlag = 1;
             strcpy(r.path, "fw");
             return r;
         }(),
         {},
         {"tftp -g -r fw/uImage -l /tmp/uImage 10.0.0.2 -b 8192"},
         {5},
         0,
         nullptr},
        {"outside values quoted",
         [] {
             auto r = Request(IMAGE_UIMAGE, UPDATE_TRANS_TFTP);
             r.PathFlag = 1;
             strcpy(r.path, "x;reboot");
             return r;
         }(),
         {},
         {"tftp -g -r 'x;reboot/uImage' -l /tmp/uImage 10.0.0.2 -b 8192"},
         {5},
         0,
         nullptr},
        {"FTP",
         Request(IMAGE_ACTIVEX, UPDATE_TRANS_FTP),
         {},
         {"ftpget -u admin -p 'pa ss$1' 10.0.0.2 /tmp/activex.img activex.img"},
         {5},
         0,
         nullptr},
        {"server never answers",
         Request(IMAGE_UIMAGE, UPDATE_TRANS_TFTP),
         {1, 1, 1},
         std::vector<std::string>(3, "tftp -g -r uImage -l /tmp/uImage 10.0.0.2 -b 8192"),
         {5}, // the daemons are stopped (10) only once the image is in
         3,
         "load image file failed! please try again!"},
        {"server falls silent: no second attempt",
         Request(IMAGE_UIMAGE, UPDATE_TRANS_TFTP),
         {UPDATE_CMD_STALLED},
         {"tftp -g -r uImage -l /tmp/uImage 10.0.0.2 -b 8192"},
         {5},
         0,
         "load image file failed! please try again!"},
        {"no fetch for other transports",
         Request(IMAGE_UIMAGE, UPDATE_TRANS_WEB),
         {},
         {},
         {5},
         0,
         "update uImage failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UPDATE_ClearProgressState();
        m_rec.Reset();
        std::vector<std::string> watched;
        for (const std::string &cmd : c.shell) {
            watched.push_back("watched " + cmd);
        }
        m_rec.AnswerInOrder(watched, c.shellResults);
        std::vector<std::string> expected;
        if (!watched.empty()) {
            EXPECT_EQ(c.rates.front(), 5u);
            expected.emplace_back("rate 5");
            expected.insert(expected.end(), watched.begin(), watched.end());
        }
        if (!c.rates.empty() && (watched.empty() || c.rates.back() != 5u)) {
            expected.push_back("rate " + std::to_string(c.rates.back()));
        }
        UseLayout(FLASH_TYPE_NAND);
        m_layout.Slot[MTD_TVCONFIG] = {0, nullptr};
        testing::internal::CaptureStdout();
        int ret = UPDATE_LoadImage(&c.req);
        const auto end = Clock::now();
        std::string out = testing::internal::GetCapturedStdout();
        m_rec.NoteRate();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(m_rec.calls, expected);
        EXPECT_EQ(m_rec.PausesUntil(end), c.sleeps);
        EXPECT_TRUE(CallsOf(m_rec, "run ").empty()); // the writer never started: nothing erased
        if (c.console != nullptr) {
            EXPECT_NE(out.find(c.console), std::string::npos) << out;
        }
    }
    // The password reached the shell quoted, but the log shows only the mask.
    std::string log = LogText();
    EXPECT_NE(log.find("loading cmd: ftpget -u admin -p ****** 10.0.0.2 /tmp/activex.img "
                       "activex.img"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("pa ss"), std::string::npos);
}

TEST_F(SandboxFlash, KillJffs2GcCoversEveryDevice)
{
    SANDBOX_ONLY();
    {
        FILE *mtd = fopen("/proc/mtd", "w");
        ASSERT_NE(mtd, nullptr) << strerror(errno);
        // The heading line names no device, and the comparison below would show an extra command
        // if it were taken for a partition.
        fputs("dev:    size   erasesize  name\n", mtd);
        for (int i = 0; i < 8; ++i) {
            fprintf(mtd, "mtd%d: 00100000 00020000 \"part%d\"\n", i, i);
        }
        // Closed before the call so that the buffered lines are in the file when it is read.
        fclose(mtd);
    }
    testing::internal::CaptureStdout();
    FUNC_KillJffs2Gc();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back("killall -9 jffs2_gcd_mtd" + std::to_string(i));
    }
    // Compares the whole list: one kill for each of mtd0 to mtd7, in table order and with nothing
    // besides.
    EXPECT_EQ(CallsOf(m_rec, "sh "), expected);
    EXPECT_NE(out.find("kill cmd killall -9 jffs2_gcd_mtd7\n"), std::string::npos);
}

// The TV configuration's nvram step goes to the real driver entry: the device's stand-in is a
// plain file, which takes no set request, so the request shows with its name and value.
TEST_F(SandboxFlash, TvConfigurationSetsSyncMmapInNvram)
{
    SANDBOX_ONLY();
    // Both ways the nvram step can fail: the device opens but rejects the request, or it cannot be
    // opened.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        // Declared inside the loop so that its lifetime ends with the pass; the second pass needs
        // the device absent.
        std::unique_ptr<DeviceFile> nvram;
        if (present) {
            nvram = std::make_unique<DeviceFile>(UPDATE_NVRAM_DEV, "");
        }
        m_rec.Reset();
        const FLASH_LAYOUT_S layout = MakeLayout(FLASH_TYPE_NAND);
        // A plain root with mtd9 gives the volume update, the form whose plan sets iSetSyncMmap.
        // The flag is left on here, and as this form has no read-back, no flash model is needed.
        FLASH_WRITE_PLAN_S p = PlanWrite(&layout, false, FLASH_TYPE_NAND, 0, "/dev/mtd9",
                                         "/tmp/Program.bin", 4096, 2097152, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_RunFlashWrite(&p), 0);
        std::string out = testing::internal::GetCapturedStdout();
        // The erase and the volume update both ran, so the nvram failure did not cut the write
        // short.
        EXPECT_EQ(CallsOf(m_rec, "run ").size(), 2u);
        // Its failure never stops the update.
        const std::string shown = present ? "Failed to set nvram value(1) of sync_mmap, errno("
                                          : "open /dev/hal_nvram failed in SetEnvToFlash";
        // The order matters: the nvram message has to appear after the line that announces the
        // write and before the closing one. The text for the present device stops at "errno(",
        // leaving the error number open.
        ExpectConsole(out, std::vector<std::string>{"MTD_BOOTLOAD\n", shown, "Write flash over."},
                      std::vector<std::string>{});
    }
}

// The write is recorded as a change before it starts, so the end of a failed run reboots; once
// the run's record is closed (the watch gave up) no write starts at all.
TEST_F(FlashTest, WriteIsRecordedFirstAndRefusedAfterTheRunEnded)
{
    const FLASH_LAYOUT_S layout = MakeLayout(FLASH_TYPE_NOR);
    FLASH_WRITE_PLAN_S p =
        PlanWrite(&layout, false, FLASH_TYPE_NOR, 0, "/dev/mtd5", "/tmp/Program.bin", 4096, 100, 0);
    UPDATE_ClearProgressState();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RunFlashWrite(&p), 0);
    EXPECT_EQ(UPDATE_GetChanges(), static_cast<uint32_t>(UPDATE_CHANGE_FLASH));
    EXPECT_FALSE(m_rec.calls.empty());

    m_rec.Reset();
    UPDATE_ClearProgressState();
    EXPECT_EQ(UPDATE_CloseChanges(), 0u);
    EXPECT_EQ(UPDATE_RunFlashWrite(&p), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_rec.calls.empty());
    EXPECT_EQ(UPDATE_GetChanges(), 0u);
    EXPECT_NE(out.find("the update has ended, /dev/mtd5 not written\n"), std::string::npos) << out;
    UPDATE_ClearProgressState();
}
