// NAND read-back on the in-memory flash model: the image placed over the good blocks reads
// back equal; a shifted, flipped, cut or uncorrectable image does not, with the offset of its
// first differing byte. And the writer's executor on the model: a failed program that the
// NAND tool hides is caught, and the retry starts from an erased partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <cstring>
#include <functional>
#include <random>
#include <sodium.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmd_recorder.h"
#include "flash/flash.h"
#include "mtd_model.h"
#include "package/trust.h"
#include "temp_log.h"

namespace {

constexpr char kDev[] = "/dev/mtd5";
constexpr uint32_t kPage = 2048;
constexpr uint32_t kOob = 64; // the model's out-of-band size
constexpr uint32_t kBlock = 8 * kPage;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kHeader = 4096; // the image lies behind the package header

// Image bytes never equal the erased state, so the first differing byte is exact.
std::vector<uint8_t> Bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng() % 0xFF);
    }
    return v;
}

// A package file on this machine: a header of zeros, then the image (or the image alone).
class ImageFile {
  public:
    explicit ImageFile(const std::vector<uint8_t> &image, size_t header = kHeader)
    {
        int fd = mkstemp(m_path);
        std::vector<uint8_t> all(header, 0);
        all.insert(all.end(), image.begin(), image.end());
        EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
        close(fd);
    }
    ~ImageFile() { unlink(m_path); }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    const char *path() const { return m_path; }

  private:
    char m_path[32] = "/tmp/nand_verify_XXXXXX";
};

// What the NAND tool does: the page data of the image over the good blocks from the start,
// the last page padded. skipAfterBlocks > 0 imitates a page that failed to program in the
// block with that index: the tool erases that block and writes on from the next one.
void Place(ModelDevice &dev, const std::vector<uint8_t> &image, NAND_IMAGE_FORM_E form,
           int failInBlock = -1)
{
    const size_t rec = kPage + (form == NAND_FORM_OOB ? kOob : 0);
    size_t pos = 0;
    uint32_t block = 0;
    int index = 0;
    while (pos < image.size()) {
        ASSERT_LT(block, dev.size) << "image does not fit";
        if (dev.badBlocks.count(block) != 0) {
            block += dev.erasesize;
            continue;
        }
        if (index++ == failInBlock) {
            std::fill_n(dev.data.begin() + block, dev.erasesize, 0xFF);
            block += dev.erasesize;
            continue;
        }
        for (uint32_t page = 0; page < dev.erasesize / kPage && pos < image.size(); ++page) {
            size_t n = std::min<size_t>(kPage, image.size() - pos);
            for (size_t i = 0; i < n; ++i) {
                dev.data[block + page * kPage + i] &= image[pos + i];
            }
            pos += std::min(rec, image.size() - pos);
        }
        block += dev.erasesize;
    }
}

} // namespace

TEST(NandVerify, ReadBackAgainstTheImage)
{
    const size_t plainLen = 2 * kBlock + 5000; // not a whole number of pages
    const size_t oobLen = 20 * (kPage + kOob);
    struct Case {
        const char *name;
        NAND_IMAGE_FORM_E form;
        size_t length;
        std::function<void(ModelDevice &)> before; // bad blocks, geometry
        std::function<void(ModelDevice &, const std::vector<uint8_t> &)> place;
        int ret;
        uint64_t firstDiff;
        const char *record;
    };
    auto plain = [](ModelDevice &d, const std::vector<uint8_t> &img) {
        Place(d, img, NAND_FORM_PLAIN);
    };
    const Case cases[] = {
        {"equal", NAND_FORM_PLAIN, plainLen, nullptr, plain, 0, NAND_VERIFY_NO_DIFF,
         "equals the image"},
        {"bad blocks skipped as the tool skipped them", NAND_FORM_PLAIN, plainLen,
         [](ModelDevice &d) {
             d.badBlocks = {0, 2 * kBlock};
         },
         plain, 0, NAND_VERIFY_NO_DIFF, "equals the image"},
        {"a failed program shifted the rest by one block", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) { Place(d, img, NAND_FORM_PLAIN, 1); },
         -1, kBlock, "differs from the image at byte 16384 (flash offset 0x4000)"},
        {"one flipped bit", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_PLAIN);
             d.data[kBlock + 777] ^= 0x10;
         },
         -1, kBlock + 777, "differs from the image at byte 17161"},
        {"the last byte", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_PLAIN);
             d.data[plainLen - 1] ^= 0x01;
         },
         -1, plainLen - 1, "differs from the image"},
        {"an uncorrectable page that read() still returned", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_PLAIN);
             d.uncorrectable = {kBlock + 3 * kPage};
         },
         -1, NAND_VERIFY_NO_DIFF, "met 1 uncorrectable ECC error(s)"},
        {"corrected bit flips are no error", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_PLAIN);
             d.corrected = {0, kBlock};
         },
         0, NAND_VERIFY_NO_DIFF, "2 bit flips corrected"},
        {"an uncorrectable page behind the image is not read", NAND_FORM_PLAIN, plainLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_PLAIN);
             d.uncorrectable = {3 * kBlock};
         },
         0, NAND_VERIFY_NO_DIFF, "equals the image"},
        {"the good blocks end before the image", NAND_FORM_PLAIN, 6 * kBlock,
         [](ModelDevice &d) {
             d.badBlocks = {kBlock, 4 * kBlock, 6 * kBlock};
         },
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, {img.begin(), img.begin() + 5 * kBlock}, NAND_FORM_PLAIN);
         },
         -1, 5 * kBlock, "the partition ends before image byte 81920"},
        {"out-of-band form: only the page data is on flash", NAND_FORM_OOB, oobLen,
         [](ModelDevice &d) { d.badBlocks = {kBlock}; },
         [](ModelDevice &d, const std::vector<uint8_t> &img) { Place(d, img, NAND_FORM_OOB); }, 0,
         NAND_VERIFY_NO_DIFF, "equals the image"},
        {"out-of-band form: a differing data byte", NAND_FORM_OOB, oobLen, nullptr,
         [](ModelDevice &d, const std::vector<uint8_t> &img) {
             Place(d, img, NAND_FORM_OOB);
             d.data[kBlock + kPage + 5] ^= 0x80; // page 9
         },
         -1, 9 * (kPage + kOob) + 5, "differs from the image at byte 19013"},
        {"bad-block query fails", NAND_FORM_PLAIN, plainLen,
         [](ModelDevice &d) { d.badBlockErrno = EIO; }, plain, -1, NAND_VERIFY_NO_DIFF,
         "bad-block query at 0x0 failed"},
        {"no ECC counts", NAND_FORM_PLAIN, plainLen, [](ModelDevice &d) { d.eccErrno = ENOTTY; },
         plain, -1, NAND_VERIFY_NO_DIFF, "failed to get ECC stats"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MtdModel model;
        ModelDevice &dev = model.Add(kDev, MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
        if (c.before) {
            c.before(dev);
        }
        std::vector<uint8_t> image = Bytes(c.length, 5);
        c.place(dev, image);
        ImageFile file(image);
        TempLog log;
        uint64_t diff = 0;
        testing::internal::CaptureStdout();
        int ret = UPDATE_VerifyNandImage(kDev, file.path(), kHeader,
                                         static_cast<uint32_t>(c.length), c.form, &diff);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(diff, c.firstDiff);
        EXPECT_NE(log.Text().find(c.record), std::string::npos) << log.Text();
        // A failure is shown on the console as well, a success only logged.
        EXPECT_EQ(out.find(c.record) != std::string::npos, c.ret != 0) << out;
    }
}

TEST(NandVerify, MissingDeviceOrImageFails)
{
    MtdModel model;
    ModelDevice &dev = model.Add(kDev, MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
    std::vector<uint8_t> image = Bytes(kBlock, 1);
    Place(dev, image, NAND_FORM_PLAIN);
    ImageFile file(image);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_VerifyNandImage("/nonexistent/mtd5", file.path(), kHeader, kBlock,
                                     NAND_FORM_PLAIN, nullptr),
              -1);
    EXPECT_EQ(UPDATE_VerifyNandImage(kDev, "/nonexistent/Program.bin", kHeader, kBlock,
                                     NAND_FORM_PLAIN, nullptr),
              -1);
    // The table entry reaches past the end of the file.
    EXPECT_EQ(
        UPDATE_VerifyNandImage(kDev, file.path(), kHeader, 2 * kBlock, NAND_FORM_PLAIN, nullptr),
        -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("failed to read"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to open /nonexistent/mtd5"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to open /nonexistent/Program.bin"), std::string::npos) << out;
}

// A partition that is a plain file (a flash image, as in the device sandbox) holds the range
// as the writer was given it, from its start: compared byte for byte, both forms alike.
TEST(NandVerify, PlainFilePartitionIsComparedFromItsStart)
{
    std::vector<uint8_t> image = Bytes(3 * kBlock + 11, 4);
    ImageFile package(image);
    for (size_t flip : {size_t{0}, size_t{kBlock + 5}, image.size() - 1, image.size()}) {
        SCOPED_TRACE(flip);
        std::vector<uint8_t> onFlash = image;
        if (flip < image.size()) {
            onFlash[flip] ^= 0x04;
        }
        ImageFile partition(onFlash, 0);
        for (NAND_IMAGE_FORM_E form : {NAND_FORM_PLAIN, NAND_FORM_OOB}) {
            uint64_t diff = 0;
            testing::internal::CaptureStdout();
            int ret = UPDATE_VerifyNandImage(partition.path(), package.path(), kHeader,
                                             static_cast<uint32_t>(image.size()), form, &diff);
            (void)testing::internal::GetCapturedStdout();
            EXPECT_EQ(ret, flip < image.size() ? -1 : 0);
            EXPECT_EQ(diff, flip < image.size() ? flip : NAND_VERIFY_NO_DIFF);
        }
    }
}

namespace {

// The device's erase applet and NAND tool acting on the model, run from the command seam:
// the erase skips bad blocks, the tool places the image as Place does. A write the case lets
// succeed either places the image or hides a failed program (exit 0, the rest of the image one
// block later), as the case's read-back answers say.
class ModelTools {
  public:
    ModelTools(CmdRecorder &rec, MtdModel &model, const std::vector<uint8_t> &image)
        : m_rec(rec), m_model(model), m_image(image)
    {
        rec.onCall = [this](const std::string &call) { Act(call); };
    }
    ~ModelTools() { m_rec.onCall = nullptr; }
    ModelTools(const ModelTools &) = delete;
    ModelTools &operator=(const ModelTools &) = delete;
    std::deque<int> readBacks; // per placed image: 0 reads back equal, -1 differs
    int hiddenFailures = 0;    // without readBacks: the first runs hide a failed program

  private:
    void Act(const std::string &call)
    {
        std::istringstream words(call);
        std::vector<std::string> argv;
        for (std::string w; words >> w;) {
            argv.push_back(w);
        }
        if (argv.size() == 4 && argv[0] == "run" && argv[2] == "flash_eraseall" &&
            m_model.Has(argv[3])) {
            ModelDevice &dev = m_model.Get(argv[3]);
            for (uint32_t b = 0; b < dev.size; b += dev.erasesize) {
                if (dev.badBlocks.count(b) == 0) {
                    std::fill_n(dev.data.begin() + b, dev.erasesize, 0xFF);
                }
            }
            return;
        }
        // The boot-area writer of these boards places the plain image into the boot-loader
        // partition, /dev/mtd1, as nandwrite -p would.
        const bool bBootWriter = argv.size() == 8 && argv[1] == "/usr/sbin/nandwrite_mboot";
        const std::string dev = bBootWriter ? "/dev/mtd1" : argv.size() == 10 ? argv[3] : "";
        if ((bBootWriter || (argv.size() == 10 && argv[1] == "/usr/sbin/nandwrite")) &&
            m_model.Has(dev) && Status(call) == 0) {
            bool hide = hiddenFailures-- > 0;
            if (!readBacks.empty()) {
                hide = readBacks.front() != 0;
                readBacks.pop_front();
            }
            Place(m_model.Get(dev), m_image,
                  !bBootWriter && argv[2] == "-o" ? NAND_FORM_OOB : NAND_FORM_PLAIN, hide ? 1 : -1);
        }
    }
    // The answer the recorder gives this run of the command.
    int Status(const std::string &call) const
    {
        const int n = static_cast<int>(std::count(m_rec.calls.begin(), m_rec.calls.end(), call));
        auto nth = m_rec.nthResults.find({call, n});
        return nth != m_rec.nthResults.end() ? nth->second : 0;
    }

    CmdRecorder &m_rec;
    MtdModel &m_model;
    const std::vector<uint8_t> &m_image;
};

FLASH_WRITE_PLAN_S PlanOnModel(const FLASH_LAYOUT_S &layout, bool singleImage, uint32_t root,
                               const char *dev, const char *file, uint32_t length,
                               int bootOwnLayout = 0)
{
    const FLASH_WRITE_INPUT_S in{singleImage ? FLASH_WRITER_IMAGE : FLASH_WRITER_INSTALL,
                                 &layout,
                                 FLASH_TYPE_NAND,
                                 root,
                                 dev,
                                 file,
                                 FLASH_FILE_SIZE_UNKNOWN,
                                 kHeader,
                                 length,
                                 0,
                                 bootOwnLayout};
    FLASH_WRITE_PLAN_S plan;
    UPDATE_PlanFlashWrite(&in, &plan);
    return plan;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The executor pauses 1 s between attempts for real: these run beside the rest of the tier.
class FlashRetryModel : public testing::Test {};

} // namespace

// The whole attempt on the model: the NAND tool hides a failed program (exit 0, the rest of
// the image one block later); only the read-back notices, and the retry writes over an
// erased partition, so the second attempt reads back equal. Without the erase before the
// retry, its pages would be programmed over the first attempt's.
TEST_F(FlashRetryModel, WriterRetriesAHiddenProgramFailureOnAnErasedPartition)
{
    for (int hidden : {0, 1, 3, 10}) {
        SCOPED_TRACE(hidden);
        MtdModel model;
        ModelDevice &dev = model.Add(kDev, MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
        dev.badBlocks = {3 * kBlock};
        const std::vector<uint8_t> image = Bytes(3 * kBlock + 100, 9);
        ImageFile file(image);
        CmdRecorder rec;
        ModelTools tools(rec, model, image);
        tools.hiddenFailures = hidden;
        FLASH_LAYOUT_S layout{};
        layout.FlashType = FLASH_TYPE_NAND;
        layout.Slot[MTD_PROGRAM] = {4, kDev};
        const FLASH_WRITE_PLAN_S plan = PlanOnModel(layout, false, ROOT_FS_JFFS2, kDev, file.path(),
                                                    static_cast<uint32_t>(image.size()));
        TempLog log;
        testing::internal::CaptureStdout();
        int ret = UPDATE_RunFlashWrite(&plan);
        std::string out = testing::internal::GetCapturedStdout();

        const bool verified = hidden < UPDATE_WRITE_ATTEMPTS;
        EXPECT_EQ(ret, verified ? 0 : -1) << out;
        EXPECT_EQ(out.find("Write flash over.") != std::string::npos, verified) << out;
        EXPECT_EQ(out.find("NAND flash write final failed.") != std::string::npos, !verified);
        // an erase before every write
        size_t writes = 0;
        for (size_t i = 0; i < rec.calls.size(); ++i) {
            if (rec.calls[i].rfind("run /usr/sbin/nandwrite", 0) == 0) {
                ++writes;
                ASSERT_GT(i, 0u);
                EXPECT_NE(rec.calls[i - 1].find("flash_eraseall"), std::string::npos);
            }
        }
        EXPECT_EQ(writes, static_cast<size_t>(std::min(hidden + 1, UPDATE_WRITE_ATTEMPTS)));
        if (hidden > 0) {
            EXPECT_NE(out.find("differs from the image at byte 16384"), std::string::npos) << out;
        }
        if (verified) {
            // what a reader of the partition finds: the image over the good blocks
            std::vector<uint8_t> flat;
            for (uint32_t b = 0; b < dev.size; b += kBlock) {
                if (dev.badBlocks.count(b) == 0) {
                    flat.insert(flat.end(), dev.data.begin() + b, dev.data.begin() + b + kBlock);
                }
            }
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flat.begin()));
        }
    }
}

// Every nandwrite attempt is read back from the partition, and no attempt programs over the
// pages of the one before: the partition is erased again first.
TEST_F(FlashRetryModel, NandAttemptsAreReadBackAndErasedBeforeEachRetry)
{
    const std::vector<uint8_t> plain = Bytes(3 * kBlock + 100, 3);
    const std::vector<uint8_t> oob = Bytes(20 * (kPage + kOob), 4);
    const std::string len = std::to_string(plain.size());
    const std::string erase5 = "run /tmp/busybox flash_eraseall /dev/mtd5";
    const std::string write5 = "run /usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l " + len + " -m ";
    const std::string erase9 = "run /tmp/busybox flash_eraseall /dev/mtd9";
    const std::string ubi9 = "run /usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s " + len + " ";
    struct Case {
        const char *name;
        bool singleImage;
        uint32_t root;
        const char *dev;
        bool oobImage;
        std::vector<int> cmdResults;
        std::vector<int> readBacks;
        std::vector<std::string> cmds; // the package path follows a line that ends in a space
        size_t verifies;
        int ret;
        unsigned sleeps;
        std::vector<std::string> console; // in this order
        std::vector<std::string> absent;
    } cases[] = {
        {"a read-back that differs is a failed attempt",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         false,
         {},
         {-1, 0},
         {erase5, write5, erase5, write5},
         2,
         0,
         1,
         {"NAND flash write failed[0].\n", erase5.substr(4) + "\n", "Write flash over."},
         {"NAND flash write failed[1]"}},
        {"ten read-backs that differ",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         false,
         {},
         std::vector<int>(10, -1),
         [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 10; ++i) {
                 v.insert(v.end(), {erase5, write5});
             }
             return v;
         }(),
         10,
         -1,
         9,
         {"NAND flash write failed[9].\n", "NAND flash write final failed."},
         {"Write flash over."}},
        {"a failed write is not read back",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         false,
         {0, 255},
         {},
         {erase5, write5, erase5, write5},
         1,
         0,
         1,
         {"NAND flash write failed[0].\n", "Write flash over."},
         {}},
        {"the erase before a retry fails",
         false,
         ROOT_FS_JFFS2,
         "/dev/mtd5",
         false,
         {0, 0, 4},
         {-1},
         {erase5, write5, erase5},
         1,
         4,
         1,
         {"NAND flash write failed[0].\n", "Erase flash failed."},
         {"Write flash over.", "final failed"}},
        {"the application's out-of-band form",
         false,
         ROOT_FS_YAFFS2,
         "/dev/mtd5",
         true,
         {},
         {},
         {erase5, "run /usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l " + std::to_string(oob.size()) +
                      " -m "},
         1,
         0,
         0,
         {"Write flash over."},
         {}},
        {"single image, read back as well",
         true,
         0,
         "/dev/mtd4",
         false,
         {},
         {-1, 0},
         {"run /bin/busybox flash_eraseall /dev/mtd4",
          "run /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l " + len + " -m ",
          "run /bin/busybox flash_eraseall /dev/mtd4",
          "run /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l " + len + " -m "},
         2,
         0,
         1,
         {"Write flash over."},
         {}},
        {"the boot loader tool erased before its retry and read back",
         false,
         0,
         "/dev/mtd1",
         false,
         {0, 1},
         {0},
         {"run /tmp/busybox flash_eraseall /dev/mtd1",
          "run /usr/sbin/nandwrite_mboot -g 4096 -l " + len + " -m ",
          "run /tmp/busybox flash_eraseall /dev/mtd1",
          "run /usr/sbin/nandwrite_mboot -g 4096 -l " + len + " -m "},
         1,
         0,
         1,
         {"Write flash over."},
         {"not verified"}},
        {"a boot area that reads back wrong ten times is a failure, never a success",
         false,
         0,
         "/dev/mtd1",
         false,
         {},
         std::vector<int>(10, -1),
         [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 10; ++i) {
                 v.insert(v.end(), {"run /tmp/busybox flash_eraseall /dev/mtd1",
                                    "run /usr/sbin/nandwrite_mboot -g 4096 -l " + len + " -m "});
             }
             return v;
         }(),
         10,
         -1,
         9,
         {"NAND flash write failed[9].\n", "NAND flash write final failed."},
         {"Write flash over."}},
        {"a UBI volume update is retried on the volume alone",
         false,
         0,
         "/dev/mtd9",
         false,
         {0, 1},
         {},
         {erase9, ubi9, ubi9},
         0,
         0,
         1,
         {"Write flash over."},
         {}},
    };
    FLASH_LAYOUT_S layout{};
    layout.FlashType = FLASH_TYPE_NAND;
    layout.Slot[MTD_BOOTLOAD] = {0, "/dev/mtd1"};
    layout.Slot[MTD_KERNEL] = {3, "/dev/mtd4"};
    layout.Slot[MTD_PROGRAM] = {4, "/dev/mtd5"};
    layout.Slot[MTD_TVCONFIG] = {14, "/dev/mtd9"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> &image = c.oobImage ? oob : plain;
        ImageFile file(image);
        MtdModel model;
        for (const char *dev : {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5"}) {
            model.Add(dev, MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
        }
        CmdRecorder rec;
        ModelTools tools(rec, model, image);
        tools.readBacks.assign(c.readBacks.begin(), c.readBacks.end());
        std::vector<std::string> cmds;
        for (const std::string &cmd : c.cmds) {
            cmds.push_back(cmd.back() == ' ' ? cmd + file.path() : cmd);
        }
        rec.AnswerInOrder(cmds, c.cmdResults);
        const FLASH_WRITE_PLAN_S plan = PlanOnModel(layout, c.singleImage, c.root, c.dev,
                                                    file.path(), static_cast<uint32_t>(image.size()));
        TempLog log;
        testing::internal::CaptureStdout();
        int ret = UPDATE_RunFlashWrite(&plan);
        const auto end = std::chrono::steady_clock::now();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(rec.calls, cmds);
        EXPECT_EQ(Count(log.Text(), std::string("NAND read-back of ") + c.dev + " "), c.verifies)
            << log.Text();
        EXPECT_EQ(rec.PausesUntil(end), c.sleeps);
        size_t at = 0; // the console texts in their order
        for (const std::string &text : c.console) {
            const size_t found = out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << out;
            at = found == std::string::npos ? at : found + text.size();
        }
        for (const std::string &text : c.absent) {
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\nin:\n" << out;
        }
    }
}

// A board whose boot-area writer lays the image out in its own form cannot have it compared
// with the plain image: the write is not read back, and the run says so instead of keeping
// quiet.
TEST(FlashBootArea, OwnLayoutIsSaidNotVerified)
{
    const std::vector<uint8_t> image = Bytes(kBlock + 100, 5);
    FLASH_LAYOUT_S layout{};
    layout.FlashType = FLASH_TYPE_NAND;
    layout.Slot[MTD_BOOTLOAD] = {0, "/dev/mtd1"};
    ImageFile file(image);
    MtdModel model;
    model.Add("/dev/mtd1", MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
    CmdRecorder rec;
    ModelTools tools(rec, model, image);
    const FLASH_WRITE_PLAN_S plan = PlanOnModel(layout, false, 0, "/dev/mtd1", file.path(),
                                                static_cast<uint32_t>(image.size()), 1);
    EXPECT_EQ(plan.iReadBack, 0);
    EXPECT_EQ(plan.iBootArea, 1);
    TempLog log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RunFlashWrite(&plan), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("boot area not verified"), std::string::npos) << out;
    EXPECT_NE(log.Text().find("boot area not verified"), std::string::npos);
    EXPECT_EQ(log.Text().find("NAND read-back"), std::string::npos) << log.Text();
    EXPECT_NE(UPDATE_GetChanges() & UPDATE_CHANGE_BOOT_UNCHECKED, 0U);
    UPDATE_ClearProgressState();
}

// Where an image had no private copy, flash is written from the package file itself and its
// read-back must also hold the bytes to the digest the package's check took: a file whose
// image was changed after the check, and written into flash as it now is, reads back equal to
// the file but is refused. On the NAND model and on a plain-file partition alike.
TEST(NandVerify, ReadBackWithoutCopyIsHeldToTheCheckedDigest)
{
    const std::vector<uint8_t> checked = Bytes(2 * kBlock + 100, 8);
    std::vector<uint8_t> changed = checked;
    changed[kBlock + 3] ^= 0x21;
    uint8_t digest[PKG_DIGEST_LEN];
    crypto_generichash(digest, sizeof(digest), checked.data(), checked.size(), nullptr, 0);
    for (bool plainFile : {false, true}) {
        const std::vector<uint8_t> *const versions[] = {&checked, &changed};
        for (const std::vector<uint8_t> *now : versions) {
            SCOPED_TRACE(std::string(plainFile ? "plain file, " : "model, ") +
                         (now == &checked ? "unchanged" : "changed"));
            ImageFile package(*now);
            MtdModel model;
            ModelDevice &dev = model.Add(kDev, MTD_TYPE_NAND, kBlocks * kBlock, kBlock, kPage);
            Place(dev, *now, NAND_FORM_PLAIN);
            ImageFile partition(*now, 0);
            const char *target = plainFile ? partition.path() : kDev;
            TempLog log;
            testing::internal::CaptureStdout();
            int ret = UPDATE_VerifyNandImageDigest(target, package.path(), kHeader,
                                                   static_cast<uint32_t>(now->size()),
                                                   NAND_FORM_PLAIN, digest, nullptr);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(ret, now == &checked ? 0 : PKG_ERR_CHANGED);
            EXPECT_EQ(out.find("the package changed since its check") != std::string::npos,
                      now != &checked)
                << out;
        }
    }
}
