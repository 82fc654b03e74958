// The partition writer and the single-image path with recorded child processes and pauses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/update.h"
#include "flash/flash.h"
#include "mtd_model.h"
#include "package/package.h"
#include "runtime/exec.h"
#include "runtime/log.h"
#include "sandbox_only.h"
#include "temp_log.h"

namespace {

struct Recorder {
    std::vector<std::string> cmdLines;
    std::deque<int> cmdResults; // results of the next cmdLines runs; 0 when exhausted
    std::vector<std::string> shell;
    std::deque<int> shellResults;
    unsigned sleeps = 0;
    uint32_t root = 0;
    std::vector<std::string> env;
    std::vector<uint32_t> rates;
    std::vector<std::string> verifies; // "device file offset length form"
    std::deque<int> verifyResults;
};
Recorder g_rec;

int Next(std::deque<int> &results)
{
    if (results.empty()) {
        return 0;
    }
    int r = results.front();
    results.pop_front();
    return r;
}

const UPDATE_FLASH_DEPS_S kRecording = {
    [](unsigned s) -> unsigned {
        g_rec.sleeps += s;
        return 0;
    },
    [](const char *cmd) {
        g_rec.cmdLines.emplace_back(cmd);
        return Next(g_rec.cmdResults);
    },
    [](const char *cmd) {
        g_rec.shell.emplace_back(cmd);
        return Next(g_rec.shellResults);
    },
    []() { return g_rec.root; },
    [](const NVRAM_ITEM_S *item) {
        g_rec.env.push_back(std::string(item->Name) + "=" + item->Value);
        return 0;
    },
    [](uint32_t rate) { g_rec.rates.push_back(rate); },
    [](const char *cmd, const char *) {
        g_rec.shell.emplace_back(cmd);
        return Next(g_rec.shellResults);
    },
    [](const char *dev, const char *file, uint32_t offset, uint32_t length, NAND_IMAGE_FORM_E form,
       uint64_t *) {
        g_rec.verifies.push_back(std::string(dev) + " " + file + " " + std::to_string(offset) +
                                 " " + std::to_string(length) +
                                 (form == NAND_FORM_OOB ? " oob" : " plain"));
        return Next(g_rec.verifyResults);
    },
};

// Layout key 0's devices, with a TV-configuration partition added so its case is reachable.
FLASH_LAYOUT_S MakeLayout(uint32_t flashType)
{
    FLASH_LAYOUT_S layout{};
    layout.FlashType = flashType;
    layout.SupportType = 0xff;
    const char *devs[] = {nullptr,     "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                          "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7"};
    for (int i = 1; i <= 7; ++i) {
        layout.Slot[i] = {i - 1, devs[i]};
    }
    layout.Slot[MTD_TVCONFIG] = {14, "/dev/mtd9"};
    return layout;
}

class FlashTest : public testing::Test {
  protected:
    void SetUp() override
    {
        g_rec = Recorder{};
        m_savedDeps = FlashDeps;
        FlashDeps = kRecording;
        m_savedLayout = FlashLayout;
        m_savedKilled = DaemonsKilled;
        DaemonsKilled = 1; // never stop this machine's processes
    }
    void TearDown() override
    {
        FlashDeps = m_savedDeps;
        FlashLayout = m_savedLayout;
        DaemonsKilled = m_savedKilled;
    }
    void UseLayout(uint32_t flashType)
    {
        m_layout = MakeLayout(flashType);
        FlashLayout = &m_layout;
    }
    std::string LogText() { return m_log.Text(); }

    FLASH_LAYOUT_S m_layout{};

  private:
    UPDATE_FLASH_DEPS_S m_savedDeps{};
    const FLASH_LAYOUT_S *m_savedLayout = nullptr;
    int m_savedKilled = 0;
    TempLog m_log; // the records of one test
};

std::vector<int> Fails(int n, int code = 1)
{
    return std::vector<int>(static_cast<size_t>(n), code);
}

} // namespace


// The console holds each of console in this order and none of absent.
template <typename Texts> void ExpectConsole(const std::string &out, const Texts &console, const Texts &absent)
{
    size_t at = 0;
    for (const auto &text : console) {
        size_t found = out.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << out;
        at = found == std::string::npos ? at : found + text.size();
    }
    for (const auto &text : absent) {
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\nin:\n" << out;
    }
}

TEST_F(FlashTest, WriterCommandLinesAndRetries)
{
    const std::string erase5 = "/tmp/busybox flash_eraseall /dev/mtd5";
    struct Case {
        const char *name;
        bool singleImage;
        uint32_t type;
        uint32_t root;
        const char *dev;
        const char *file;
        std::vector<int> results;
        std::vector<std::string> cmds;
        int ret;
        unsigned sleeps;
        std::vector<std::string> shell;
        std::vector<std::string> env;
        std::vector<std::string> console; // in this order
        std::vector<std::string> absent;
    } cases[] = {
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_rec = Recorder{};
        g_rec.root = c.root;
        g_rec.cmdResults.assign(c.results.begin(), c.results.end());
        UseLayout(c.type);
        testing::internal::CaptureStdout();
        int ret = c.singleImage
                      ? UPDATE_WriteImageFlash(c.dev, c.file, c.type, 4096, 2097152, 0xB0000)
                      : UPDATE_WriteFlash(c.dev, c.file, c.type, 4096, 2097152, 0xB0000);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(g_rec.cmdLines, c.cmds);
        EXPECT_EQ(g_rec.sleeps, c.sleeps);
        EXPECT_EQ(g_rec.shell, c.shell);
        EXPECT_EQ(g_rec.env, c.env);
        ExpectConsole(out, c.console, c.absent);
    }
}

// Every nandwrite attempt is read back, and no attempt programs over the pages of the one
// before: the partition is erased again first.
TEST_F(FlashTest, NandAttemptsAreReadBackAndErasedBeforeEachRetry)
{
    const std::string erase5 = "/tmp/busybox flash_eraseall /dev/mtd5";
    const std::string write5 = "/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 2097152 -m "
                               "/tmp/Program.bin";
    const std::string verify5 = "/dev/mtd5 /tmp/Program.bin 4096 2097152 plain";
    const std::string erase9 = "/tmp/busybox flash_eraseall /dev/mtd9";
    const std::string ubi9 = "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 2097152 "
                             "/tmp/Program.bin";
    struct Case {
        const char *name;
        bool singleImage;
        uint32_t root;
        const char *dev;
        std::vector<int> cmdResults;
        std::vector<int> verifyResults;
        std::vector<std::string> cmds;
        std::vector<std::string> verifies;
        int ret;
        unsigned sleeps;
        std::vector<std::string> console; // in this order
        std::vector<std::string> absent;
    } cases[] = {
        {"a read-back that differs is a failed attempt",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         {},
         {-1, 0},
         {erase5, write5, erase5, write5},
         {verify5, verify5},
         0,
         1,
         {"NAND flash write failed[0].\n", erase5 + "\n", "Write flash over."},
         {"NAND flash write failed[1]"}},
        {"ten read-backs that differ",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         {},
         std::vector<int>(10, -1),
         [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 10; ++i) {
                 v.insert(v.end(), {erase5, write5});
             }
             return v;
         }(),
         std::vector<std::string>(10, verify5),
         -1,
         9,
         {"NAND flash write failed[9].\n", "NAND flash write final failed."},
         {"Write flash over."}},
        {"a failed write is not read back",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         {0, 255},
         {},
         {erase5, write5, erase5, write5},
         {verify5},
         0,
         1,
         {"NAND flash write failed[0].\n", "Write flash over."},
         {}},
        {"the erase before a retry fails",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         {0, 0, 4},
         {-1},
         {erase5, write5, erase5},
         {verify5},
         4,
         1,
         {"NAND flash write failed[0].\n", "Erase flash failed."},
         {"Write flash over.", "final failed"}},
        {"the application's out-of-band form",
         false,
         ROOT_FS_YAFFS2,
         "/dev/mtd5",
         {},
         {},
         {erase5, "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 2097152 -m /tmp/Program.bin"},
         {"/dev/mtd5 /tmp/Program.bin 4096 2097152 oob"},
         0,
         0,
         {"Write flash over."},
         {}},
        {"single image, read back as well",
         true,
         0,
         "/dev/mtd4",
         {},
         {-1, 0},
         {"/bin/busybox flash_eraseall /dev/mtd4",
          "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 2097152 -m /tmp/Program.bin",
          "/bin/busybox flash_eraseall /dev/mtd4",
          "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 2097152 -m /tmp/Program.bin"},
         {"/dev/mtd4 /tmp/Program.bin 4096 2097152 plain",
          "/dev/mtd4 /tmp/Program.bin 4096 2097152 plain"},
         0,
         1,
         {"Write flash over."},
         {}},
        {"the boot loader tool erased before its retry, not read back",
         false,
         0,
         "/dev/mtd1",
         {0, 1},
         {},
         {"/tmp/busybox flash_eraseall /dev/mtd1",
          "/usr/sbin/nandwrite_mboot -g 4096 -l 2097152 -m /tmp/Program.bin",
          "/tmp/busybox flash_eraseall /dev/mtd1",
          "/usr/sbin/nandwrite_mboot -g 4096 -l 2097152 -m /tmp/Program.bin"},
         {},
         0,
         1,
         {"Write flash over."},
         {}},
        {"a UBI volume update is retried on the volume alone",
         false,
         0,
         "/dev/mtd9",
         {0, 1},
         {},
         {erase9, ubi9, ubi9},
         {},
         0,
         1,
         {"Write flash over."},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_rec = Recorder{};
        g_rec.root = c.root;
        g_rec.cmdResults.assign(c.cmdResults.begin(), c.cmdResults.end());
        g_rec.verifyResults.assign(c.verifyResults.begin(), c.verifyResults.end());
        UseLayout(FLASH_TYPE_NAND);
        testing::internal::CaptureStdout();
        int ret = c.singleImage ? UPDATE_WriteImageFlash(c.dev, "/tmp/Program.bin", FLASH_TYPE_NAND,
                                                         4096, 2097152, 0)
                                : UPDATE_WriteFlash(c.dev, "/tmp/Program.bin", FLASH_TYPE_NAND,
                                                    4096, 2097152, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(g_rec.cmdLines, c.cmds);
        EXPECT_EQ(g_rec.verifies, c.verifies);
        EXPECT_EQ(g_rec.sleeps, c.sleeps);
        ExpectConsole(out, c.console, c.absent);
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
        g_rec = Recorder{};
        g_rec.root = c.root;
        UseLayout(c.type);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_WriteFlash(c.dev, "/tmp/Program.bin", c.type, 0, 0, 0), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_rec.cmdLines, c.cmds);
        EXPECT_EQ(out.find("partition left as it is") == std::string::npos, !c.cmds.empty()) << out;
    }
}

// A table entry reaching past the end of the package, or into its header (which the CRC does
// not cover), fails before anything is erased.
TEST_F(FlashTest, RangeOutsideThePayloadRunsNothing)
{
    char path[] = "/tmp/flash_range_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string bytes(8192, 'x');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    struct Case {
        uint32_t type;
        uint32_t offset;
        uint32_t length;
        int ret;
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
        g_rec = Recorder{};
        g_rec.root = ROOT_FS_JFFS2;
        UseLayout(c.type);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd5", path, c.type, c.offset, c.length, 0), c.ret);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_rec.cmdLines.size(), c.cmds) << c.offset << "+" << c.length;
    }
    unlink(path);
}

TEST_F(FlashTest, UnlockFlashOnNorOnly)
{
    struct Case {
        uint32_t type;
        int unlockErrno;
        const char *console;
        size_t unlocked;
    } cases[] = {
        {FLASH_TYPE_NOR, 0, "unlock flash success!", 1},
        {FLASH_TYPE_NOR, EOPNOTSUPP, "failed to unlock flash, error Operation not supported\n", 0},
        {FLASH_TYPE_NAND, 0, "", 0},
    };
    for (const auto &c : cases) {
        MtdModel model;
        auto &chip = model.Add("/dev/mtd0", MTD_TYPE_NOR, 16 * 1024 * 1024, 64 * 1024);
        chip.unlockErrno = c.unlockErrno;
        UseLayout(c.type);
        testing::internal::CaptureStdout();
        UPDATE_UnlockFlash();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        ASSERT_EQ(chip.unlocked.size(), c.unlocked);
        if (c.unlocked != 0) {
            EXPECT_EQ(chip.unlocked[0], (std::pair<uint32_t, uint32_t>{0, 16 * 1024 * 1024}));
        }
    }
}

namespace {

UPDATE_REQUEST_S Request(uint16_t kinds, uint16_t trans)
{
    UPDATE_REQUEST_S req{};
    req.UpdateType = kinds;
    req.TransType = trans;
    strcpy(req.remote, "10.0.0.2");
    strcpy(req.user, "admin");
    strcpy(req.password, "pa ss$1");
    return req;
}

} // namespace

// The fetched file never exists on this machine ("/tmp" belongs to the device sandbox), so
// these cases end where the path refuses to start the writer without an image.
TEST_F(FlashTest, LoadImageFetchCommands)
{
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
         {5, 10, 40},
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
         {5, 10, 40},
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
         {5, 10, 40},
         0,
         nullptr},
        {"FTP",
         Request(IMAGE_ACTIVEX, UPDATE_TRANS_FTP),
         {},
         {"ftpget -u admin -p 'pa ss$1' 10.0.0.2 /tmp/activex.img activex.img"},
         {5, 10, 40},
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
         {5, 10, 40},
         0,
         "update uImage failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_rec = Recorder{};
        g_rec.shellResults.assign(c.shellResults.begin(), c.shellResults.end());
        UseLayout(FLASH_TYPE_NAND);
        m_layout.Slot[MTD_TVCONFIG] = {0, nullptr};
        testing::internal::CaptureStdout();
        int ret = UPDATE_LoadImage(&c.req);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(g_rec.shell, c.shell);
        EXPECT_EQ(g_rec.rates, c.rates);
        EXPECT_EQ(g_rec.sleeps, c.sleeps);
        EXPECT_TRUE(g_rec.cmdLines.empty()); // the writer never started: nothing erased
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

// Writes the device's "/proc/mtd" (a plain file in the device sandbox's /proc): runs only
// inside the sandbox.
class SandboxFlash : public FlashTest {};

TEST_F(SandboxFlash, KillJffs2GcCoversEveryDevice)
{
    SANDBOX_ONLY();
    {
        FILE *mtd = fopen("/proc/mtd", "w");
        ASSERT_NE(mtd, nullptr) << strerror(errno);
        fputs("dev:    size   erasesize  name\n", mtd);
        for (int i = 0; i < 8; ++i) {
            fprintf(mtd, "mtd%d: 00100000 00020000 \"part%d\"\n", i, i);
        }
        fclose(mtd);
    }
    testing::internal::CaptureStdout();
    FUNC_KillJffs2Gc();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back("killall -9 jffs2_gcd_mtd" + std::to_string(i));
    }
    EXPECT_EQ(g_rec.shell, expected);
    EXPECT_NE(out.find("kill cmd killall -9 jffs2_gcd_mtd7\n"), std::string::npos);
}
