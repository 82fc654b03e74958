// The boot environment rewrite on the in-memory flash model: both copies re-sealed with their
// own content, sizes that do not fit refused before anything is erased, and injected
// failures and power cuts that always leave one valid copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include <zlib.h>

#include "bootenv/bootenv.h"
#include "flash/flash.h"
#include "mtd_model.h"
#include "runtime/text.h"
#include "version/compat.h"

namespace {

// Exercises UPDATE_RewriteEnvs and UPDATE_UpdateEnvCrc against flash held in memory. A test adds
// devices to an MtdModel, fills them through Fill or with its own images, and compares Snapshot
// copies from before and after the call using ValidAt. Where a fault is wanted, a Faults object
// takes over the installed MtdOps, bends or counts calls, and passes the rest to the model. The
// power cut tests first run once without a cut to learn the number of steps, then repeat the run
// from the same starting flash with the cut at each step count.
constexpr char kPrimary[] = "/dev/mtd2";
constexpr char kBackup[] = "/dev/mtd7";
// Fill seals over this size by default, so a copy that was never rewritten is valid at 0x80000 but
// not at 0x20000. Tests that rewrite to 0x20000 tell a new seal from an old one that way.
constexpr uint32_t kOldSize = 0x80000;

// Sits in front of the model and bends its answers: reads cut short, a read that ends
// early, the first writes of a device failing, or a power cut after a number of erase and
// program steps (writes are split into small chunks so cuts land inside them).
class Faults final : public MtdOps {
  public:
    // Installs itself and keeps the ops that were active, which the destructor puts back. Declare
    // it after the model in the same scope: it is then destroyed first, while the model it refers
    // to still exists.
    explicit Faults(MtdModel &model) : model_(model), prev_(MTD_SetOps(this)) {}
    ~Faults() override { (void)MTD_SetOps(prev_); }

    size_t readCap = 0;                      // at most this many bytes per read (0: no cap)
    std::map<std::string, size_t> readEndAt; // device -> bytes after which reads end
    std::map<std::string, int> failWrites;   // device -> number of writes that fail
    size_t writeChunk = 0;                   // at most this many bytes per write (0: no cap)
    // With 0 the first erase or write already fails; with 2 the first two go through and the third
    // fails. A negative value means no cut.
    long powerAfter = -1;                    // erase/write steps allowed before the cut
    // Counts attempts, including ones that fail, and is never reset, so after an undisturbed run
    // it is the total number of steps that run needed.
    long steps = 0;
    std::vector<std::string> eraseOrder; // devices in the order their erases ran

    int Open(const char *path, int flags) override
    {
        int fd = model_.Open(path, flags);
        paths_[fd] = path;
        // The byte count starts again with each open, so a descriptor number that is used twice
        // does not inherit the count or the path of its earlier device.
        read_[fd] = 0;
        return fd;
    }
    int Close(int fd) override { return model_.Close(fd); }
    ssize_t Read(int fd, void *buf, size_t len) override
    {
        // A cut also stops reads, but only once a step beyond the limit has been tried. Reads
        // after the last permitted step still succeed until then.
        if (Dead()) {
            return Fail();
        }
        if (readCap != 0 && len > readCap) {
            len = readCap;
        }
        auto end = readEndAt.find(paths_[fd]);
        if (end != readEndAt.end()) {
            // This comparison comes before the subtraction below, so the remaining length cannot
            // wrap. With an end of 1000, one large read yields 1000 bytes and the next returns 0,
            // as at the end of a file.
            if (read_[fd] >= end->second) {
                return 0;
            }
            len = std::min(len, end->second - read_[fd]);
        }
        ssize_t n = model_.Read(fd, buf, len);
        if (n > 0) {
            // Adds what the model really delivered, not what was asked for, so the early end stays
            // exact when the model itself reads short.
            read_[fd] += static_cast<size_t>(n);
        }
        return n;
    }
    ssize_t Write(int fd, const void *buf, size_t len) override
    {
        // The step is counted before any other fault is looked at, so a write refused through
        // failWrites uses up a step as well.
        if (Step()) {
            return Fail();
        }
        auto fail = failWrites.find(paths_[fd]);
        if (fail != failWrites.end() && fail->second > 0) {
            // Each refused write uses up one failure, and nothing reaches the model. Once the
            // count is 0, writes to that device pass again, which is how a retry can succeed.
            --fail->second;
            return Fail();
        }
        if (writeChunk != 0 && len > writeChunk) {
            // The caller sees a short write and has to continue with the rest. Each piece is then
            // a step of its own.
            len = writeChunk;
        }
        return model_.Write(fd, buf, len);
    }
    off_t Seek(int fd, off_t off, int whence) override
    {
        if (Dead()) {
            return Fail();
        }
        // Seeking restarts the count, so readEndAt is measured from the last seek or open and not
        // from the start of the device.
        read_[fd] = 0;
        return model_.Seek(fd, off, whence);
    }
    int Stat(int fd, struct stat *st) override { return model_.Stat(fd, st); }
    int GetInfo(int fd, MTD_INFO_S *info) override { return model_.GetInfo(fd, info); }
    int Erase(int fd, uint32_t start, uint32_t len) override
    {
        if (Step()) {
            return static_cast<int>(Fail());
        }
        // Noted before the model answers, so an erase that the model refuses is listed too. An
        // erase stopped by the power cut is not.
        eraseOrder.push_back(paths_[fd]);
        return model_.Erase(fd, start, len);
    }
    int GetBadBlock(int fd, uint64_t off) override { return model_.GetBadBlock(fd, off); }
    int Unlock(int fd, uint32_t start, uint32_t len) override
    {
        return model_.Unlock(fd, start, len);
    }

  private:
    // Steps only ever grow, so once this is true it stays true for the life of the object.
    bool Dead() const { return powerAfter >= 0 && steps > powerAfter; }
    bool Step()
    {
        // Counting comes first, so the attempt itself is compared with the limit: with powerAfter
        // 3, the fourth attempt makes steps 4 and is refused.
        ++steps;
        return Dead();
    }
    static ssize_t Fail()
    {
        // Callers see an ordinary I/O error, -1 with errno set, the same for a cut and for an
        // injected write failure.
        errno = EIO;
        return -1;
    }

    MtdModel &model_;
    MtdOps *prev_;
    std::map<int, std::string> paths_;
    std::map<int, size_t> read_;
};

// The seal is the first four bytes, lowest byte first: 78 56 34 12 gives 0x12345678. Each byte is
// widened before its shift so that the top one does not run into the sign bit of an int. The data
// must hold at least four bytes.
uint32_t StoredCrc(const std::vector<uint8_t> &data)
{
    return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
           uint32_t{data[3]} << 24;
}

// The CRC covers everything after its own four bytes up to size, so at 0x20000 it runs over 131068
// bytes. The answer belongs to that one size: the same copy can be valid at 0x80000 and not at
// 0x20000. Size must be at least 4, or the subtraction wraps.
bool ValidAt(const std::vector<uint8_t> &data, uint32_t size)
{
    return data.size() >= size && StoredCrc(data) == crc32(0, data.data() + 4, size - 4);
}

struct Layout {
    uint8_t type;
    uint32_t primarySize;
    uint32_t backupSize;
    uint32_t erasesize;
    uint32_t writesize;
};

// The copies differ in device size, and one erase block is 0x20000: the smaller environment takes
// one block, the larger takes four and fills the backup completely.
constexpr Layout kNand{MTD_TYPE_NAND, 0x100000, 0x80000, 0x20000, 2048};
// Blocks are half as large here, so even the smaller environment spans two of them and the larger
// spans eight.
constexpr Layout kNor{MTD_TYPE_NOR, 0x80000, 0x80000, 0x10000, 1};

// Two devices holding distinct environments sealed over the old size (or sealSize), with
// data of their own behind it; a copy that is not valid has a CRC that matches no size.
void Fill(MtdModel &model, const Layout &layout, unsigned seed, uint32_t sealSize = kOldSize,
          bool primaryValid = true, bool backupValid = true)
{
    // One generator runs on through both devices, so their contents differ, while the same seed
    // gives the same flash again. The power cut tests rely on that repetition.
    std::mt19937 rng(seed);
    for (const auto &[path, size] :
         {std::pair{kPrimary, layout.primarySize}, std::pair{kBackup, layout.backupSize}}) {
        ModelDevice &dev =
            model.Add(path, layout.type, size, layout.erasesize, layout.writesize, 0xFF);
        for (auto &b : dev.data) {
            b = static_cast<uint8_t>(rng());
        }
        // A device smaller than the seal size is sealed over its whole length. The refusal cases
        // need this: a 0x40000 backup could not be read up to 0x80000.
        uint32_t sealed = std::min(size, sealSize);
        uint32_t crc = crc32(0, dev.data.data() + 4, sealed - 4);
        memcpy(dev.data.data(), &crc, 4);
        // This compares pointers, not text. It works because the list above holds the kPrimary
        // array itself.
        if (!(path == kPrimary ? primaryValid : backupValid)) {
            // Inverting the lowest CRC byte is enough to break the seal and leaves the contents
            // behind it as they were.
            dev.data[0] ^= 0xFF;
        }
    }
}

struct Snapshot {
    std::vector<uint8_t> primary;
    std::vector<uint8_t> backup;
};

Snapshot Take(MtdModel &model)
{
    // The vectors are copied, so a snapshot does not change when the flash is written afterwards.
    return {model.Get(kPrimary).data, model.Get(kBackup).data};
}

void ExpectResealed(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                    uint32_t size, const char *what)
{
    EXPECT_TRUE(ValidAt(after, size)) << what;
    // Runs to the end of the device, not just to size. At 0x20000 on the NAND primary, the 0xE0000
    // bytes behind the environment must also come through unchanged.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4)) << what;
}

TEST(EnvRewrite, BothCopiesResealedWithTheirOwnContent)
{
    for (const Layout &layout : {kNand, kNor}) {
        // The first size equals the old seal, so the CRC range stays the same; the second shrinks
        // it, so the CRC has to be computed anew.
        for (uint32_t size : {0x80000u, 0x20000u}) {
            MtdModel model;
            Fill(model, layout, size);
            Snapshot before = Take(model);
            EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, size), 0);
            Snapshot after = Take(model);
            ExpectResealed(before.primary, after.primary, size, "primary");
            ExpectResealed(before.backup, after.backup, size, "backup");
            // Different seals show that neither copy was filled with the other's content, since
            // two valid copies keep their own variables.
            EXPECT_NE(StoredCrc(after.primary), StoredCrc(after.backup));
            EXPECT_EQ(model.Get(kPrimary).programmedOverZero, 0u);
            EXPECT_EQ(model.Get(kBackup).programmedOverZero, 0u);
        }
    }
}

TEST(EnvRewrite, RefusedBeforeAnythingIsErased)
{
    struct Case {
        const char *name;
        Layout layout;
        uint32_t size;
        // Optional change to the model after filling; nullptr gives an empty function.
        std::function<void(MtdModel &)> bend;
    };
    // The first two rows each let one device fit and the other not, so both sizes have to be
    // checked. The third asks for half an erase block. The fourth leaves the primary in order and
    // fails only on the backup, and the last is shorter than the CRC itself.
    const Case cases[] = {
        {"larger than the backup",
         {MTD_TYPE_NAND, 0x100000, 0x40000, 0x20000, 2048},
         0x80000,
         nullptr},
        {"larger than the primary", {MTD_TYPE_NOR, 0x20000, 0x80000, 0x10000, 1}, 0x80000, nullptr},
        {"not a whole number of erase blocks",
         {MTD_TYPE_NAND, 0x100000, 0x100000, 0x40000, 2048},
         0x20000,
         nullptr},
        {"no device information", kNand, 0x20000,
         [](MtdModel &m) { m.Get(kBackup).infoErrno = ENOTTY; }},
        {"not an environment size", kNand, 2, nullptr},
    };
    for (const auto &c : cases) {
        MtdModel model;
        Fill(model, c.layout, 7);
        // Calling an empty std::function throws, so rows without a change are skipped here.
        if (c.bend) {
            c.bend(model);
        }
        Snapshot before = Take(model);
        EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, c.size), -1) << c.name;
        // The erase record is checked as well as the bytes below, because an erase followed by
        // writing the same content back would leave the bytes equal.
        EXPECT_TRUE(model.Get(kPrimary).erased.empty()) << c.name;
        EXPECT_TRUE(model.Get(kBackup).erased.empty()) << c.name;
        Snapshot after = Take(model);
        EXPECT_EQ(before.primary, after.primary) << c.name;
        EXPECT_EQ(before.backup, after.backup) << c.name;
    }
}

TEST(EnvRewrite, MissingDeviceIsAnOpenFailure)
{
    MtdModel model;
    // Only the primary exists. The missing backup must be noticed before the primary is erased,
    // although the primary could be opened.
    model.Add(kPrimary, MTD_TYPE_NAND, 0x100000, 0x20000, 2048);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, "/nonexistent/mtd7", 0x20000), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to open /nonexistent/mtd7"),
              std::string::npos);
    EXPECT_TRUE(model.Get(kPrimary).erased.empty());
}

TEST(EnvRewrite, InjectedFailuresLeaveOneValidCopy)
{
    struct Case {
        const char *name;
        std::function<void(MtdModel &, Faults &)> bend;
        // Only zero against non-zero is compared, not the exact value.
        int result;
        bool primaryNew; // primary re-sealed over the new size
        bool backupNew;  // backup re-sealed over the new size
        bool backupOld;  // backup untouched
    };
    // Smaller than the size Fill seals over, so validity at this size proves that a copy was
    // rewritten and not merely left alone.
    constexpr uint32_t size = 0x20000;
    // Both copies start valid, so the primary is rewritten first. A failure there must stop the
    // run with the backup untouched, while a failure on the backup comes when the primary already
    // carries its new seal. The two rows with early read ends expect no new seal on either copy,
    // even when only the backup is short, so both must be read before the first erase.
    const Case cases[] = {
        {"erase fails on the backup",
         [](MtdModel &m, Faults &) { m.Get(kBackup).eraseErrno[0] = EIO; }, -1, true, false, true},
        {"erase fails on the primary",
         [](MtdModel &m, Faults &) { m.Get(kPrimary).eraseErrno[0] = EIO; }, -1, false, false,
         true},
        {"write fails on the backup",
         [](MtdModel &m, Faults &) { m.Get(kBackup).writeFailAt = 0x8000; }, -1, true, false,
         false},
        {"write fails on the primary",
         [](MtdModel &m, Faults &) { m.Get(kPrimary).writeFailAt = 0x800; }, -1, false, false,
         true},
        {"erase spoils the primary every time",
         [](MtdModel &m, Faults &) { m.Get(kPrimary).corruptErase = true; }, -1, false, false,
         true},
        {"one failed write on each device is retried",
         [](MtdModel &, Faults &f) {
             // Two failures in a row on the backup must still end in success, so a single retry
             // would not be enough.
             f.failWrites = {{kPrimary, 1}, {kBackup, 2}};
         },
         0, true, true, false},
        {"short reads are continued", [](MtdModel &, Faults &f) { f.readCap = 777; }, 0, true, true,
         false},
        {"short writes are continued", [](MtdModel &, Faults &f) { f.writeChunk = 4096; }, 0, true,
         true, false},
        {"primary read ends early", [](MtdModel &, Faults &f) { f.readEndAt[kPrimary] = 1000; }, -1,
         false, false, true},
        {"backup read ends early", [](MtdModel &, Faults &f) { f.readEndAt[kBackup] = 0x1FFFF; },
         -1, false, false, true},
    };
    for (const auto &c : cases) {
        MtdModel model;
        Fill(model, kNand, 11);
        Faults faults(model);
        c.bend(model, faults);
        Snapshot before = Take(model);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, size) != 0, c.result != 0) << c.name;
        std::string records = testing::internal::GetCapturedStdout();
        Snapshot after = Take(model);
        EXPECT_EQ(ValidAt(after.primary, size), c.primaryNew) << c.name << "\n" << records;
        EXPECT_EQ(ValidAt(after.backup, size), c.backupNew) << c.name << "\n" << records;
        // Byte for byte equality, which is stricter than validity: an erase and a faithful rewrite
        // with a new seal would count as touched.
        EXPECT_EQ(after.backup == before.backup, c.backupOld) << c.name << "\n" << records;
        // The old size counts too, because a copy the run never reached is still sealed over it.
        EXPECT_TRUE(ValidAt(after.primary, size) || ValidAt(after.backup, size) ||
                    ValidAt(after.backup, kOldSize) || ValidAt(after.primary, kOldSize))
            << c.name;
        // Whatever failed, what was read stays in place behind the CRC.
        if (c.primaryNew) {
            ExpectResealed(before.primary, after.primary, size, c.name);
        }
        if (!c.primaryNew && c.result != 0 && !c.backupOld) {
            ADD_FAILURE() << c.name << ": the backup was touched while the primary failed";
        }
    }
}

TEST(EnvRewrite, EraseFailureRecordsKeepTheirText)
{
    MtdModel model;
    Fill(model, kNand, 3);
    model.Get(kBackup).eraseErrno[0] = EIO;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, 0x20000), -1);
    std::string records = testing::internal::GetCapturedStdout();
    // The range is the start and length of the block that failed; at this size the environment is
    // the single block at 0.
    EXPECT_NE(records.find("BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1"),
              std::string::npos)
        << records;
    // The record carries no line end of its own.
    EXPECT_EQ(records.find("lRet=-1\n"), std::string::npos) << records;
}

TEST(EnvRewrite, PowerCutAtAnyStepLeavesOneValidCopy)
{
    for (uint32_t size : {0x20000u, 0x80000u}) {
        // Count the steps of an undisturbed run first.
        long total = 0;
        {
            MtdModel model;
            Fill(model, kNand, 5);
            Faults faults(model);
            // Splits the writing into at least 8 steps per copy at 0x20000 and 32 at 0x80000, so
            // cuts fall in the middle of a program and not just between erases.
            faults.writeChunk = 16384;
            ASSERT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, size), 0);
            total = faults.steps;
        }
        // Guards the loop below: with hardly any steps counted it would pass without having cut
        // anything of interest.
        ASSERT_GT(total, 4);
        // Both ends are included: 0 refuses the very first step, and total lets the whole run
        // through.
        for (long cut = 0; cut <= total; ++cut) {
            MtdModel model;
            Fill(model, kNand, 5);
            Faults faults(model);
            faults.writeChunk = 16384;
            faults.powerAfter = cut;
            testing::internal::CaptureStdout();
            (void)UPDATE_RewriteEnvs(kPrimary, kBackup, size);
            (void)testing::internal::GetCapturedStdout();
            // Reads the model's memory directly and not through Faults, so it still works after
            // the cut has made reads fail.
            Snapshot after = Take(model);
            bool primaryOk = ValidAt(after.primary, size) || ValidAt(after.primary, kOldSize);
            bool backupOk = ValidAt(after.backup, size) || ValidAt(after.backup, kOldSize);
            EXPECT_TRUE(primaryOk || backupOk) << "size " << size << " cut after step " << cut;
        }
    }
}

// From every starting state, the copy the boot loader can least rely on is rewritten first,
// and a power cut after any step leaves a valid copy whenever one was valid before.
TEST(EnvRewrite, PowerCutFromEveryStartingStateKeepsAValidCopy)
{
    struct State {
        const char *name;
        bool primaryValid;
        bool backupValid;
        uint32_t primarySeal; // size the copy was sealed over (when valid)
        uint32_t backupSeal;
        const char *first; // device erased first
    };
    for (uint32_t size : {0x20000u, 0x80000u}) {
        // The seal size the run is not asked for. A copy sealed over it is still intact, but is
        // the weaker one beside a copy sealed over the requested size.
        const uint32_t other = size == 0x20000u ? 0x80000u : 0x20000u;
        // The primary goes first unless it is the better copy, meaning valid beside an invalid
        // backup, or sealed over the requested size while the backup is not. When the two are
        // equal, also when neither is valid, the primary is first. The second row shows that
        // copies already sealed correctly are still rewritten.
        const State states[] = {
            {"both valid", true, true, other, other, kPrimary},
            {"both valid, already sealed over the size", true, true, size, size, kPrimary},
            {"only the primary valid", true, false, other, other, kBackup},
            {"only the backup valid", false, true, other, other, kPrimary},
            {"neither valid", false, false, other, other, kPrimary},
            {"the backup sealed over the other size", true, true, size, other, kBackup},
            {"the primary sealed over the other size", true, true, other, size, kPrimary},
        };
        for (const State &st : states) {
            // the starting flash, made once per state and copied into every run
            Snapshot start;
            {
                MtdModel model;
                Fill(model, kNand, 5, kOldSize, st.primaryValid, st.backupValid);
                // reseal each valid copy over its own size
                for (auto [path, seal, valid] :
                     {std::tuple{kPrimary, st.primarySeal, st.primaryValid},
                      std::tuple{kBackup, st.backupSeal, st.backupValid}}) {
                    auto &data = model.Get(path).data;
                    // For a copy meant to be invalid, the low byte of the correct CRC is inverted.
                    // All four bytes are then stored, replacing whatever seal Fill left.
                    uint32_t crc = crc32(0, data.data() + 4, seal - 4) ^ (valid ? 0u : 0xFFu);
                    memcpy(data.data(), &crc, 4);
                }
                start = Take(model);
            }
            auto fill = [&](MtdModel &model) {
                model.Add(kPrimary, kNand.type, kNand.primarySize, kNand.erasesize, kNand.writesize)
                    .data = start.primary;
                model.Add(kBackup, kNand.type, kNand.backupSize, kNand.erasesize, kNand.writesize)
                    .data = start.backup;
            };
            auto usable = [&](const std::vector<uint8_t> &data) {
                return ValidAt(data, size) || ValidAt(data, other);
            };
            long total = 0;
            {
                MtdModel model;
                fill(model);
                Faults faults(model);
                // Scales with the size, 16384 or 65536 bytes, so both sizes need at least eight
                // writes per copy while the number of runs stays similar.
                faults.writeChunk = size / 8;
                testing::internal::CaptureStdout();
                EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, size), 0);
                (void)testing::internal::GetCapturedStdout();
                total = faults.steps;
                // Must stop the test here, since front() on an empty vector is undefined.
                ASSERT_FALSE(faults.eraseOrder.empty());
                EXPECT_EQ(faults.eraseOrder.front(), st.first) << st.name << " size " << size;
                Snapshot after = Take(model);
                EXPECT_TRUE(ValidAt(after.primary, size) && ValidAt(after.backup, size)) << st.name;
            }
            for (long cut = 0; cut <= total; ++cut) {
                MtdModel model;
                fill(model);
                Snapshot before = Take(model);
                // False only for the state where neither copy starts valid. Its cuts are still
                // run, but there is no valid copy whose survival could be demanded.
                const bool anyBefore = usable(before.primary) || usable(before.backup);
                Faults faults(model);
                faults.writeChunk = size / 8;
                faults.powerAfter = cut;
                testing::internal::CaptureStdout();
                (void)UPDATE_RewriteEnvs(kPrimary, kBackup, size);
                (void)testing::internal::GetCapturedStdout();
                Snapshot after = Take(model);
                if (anyBefore) {
                    EXPECT_TRUE(usable(after.primary) || usable(after.backup))
                        << st.name << ", size " << size << ", cut after step " << cut << " of "
                        << total;
                }
            }
        }
    }
}

// The two devices come from the layout's environment slots; a layout without both has no
// environments to re-seal, and nothing is touched.
TEST(EnvRewrite, DevicesComeFromTheLayoutsEnvironmentSlots)
{
    struct Case {
        int key;
        std::vector<std::string> rewritten;
    };
    const Case cases[] = {
        {0, {"/dev/mtd2", "/dev/mtd7"}},
        {1, {"/dev/mtd2", "/dev/mtd6"}},
        {3, {"/dev/mtd2", "/dev/mtd8"}},
        {4, {"/dev/mtd2", "/dev/mtd8"}},
        {5, {}},
        {6, {}},
        {7, {"/dev/mtd2", "/dev/mtd8"}},
        {8, {"/dev/mtd2", "/dev/mtd7"}},
    };
    // The layout pointer is shared by the whole process, so it is kept here and put back at the
    // end for the tests that follow.
    const FLASH_LAYOUT_S *saved = FlashLayout;
    FUNC_CopyText(VersionInfo.szImagePubVersion, "AAB23"); // the small area
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        MtdModel model;
        std::mt19937 rng(static_cast<unsigned>(c.key));
        // Every device gets random content, not just the expected two, so a rewrite of a wrong one
        // shows up in its erase record.
        for (int i = 0; i <= 11; ++i) {
            auto &dev =
                model.Add("/dev/mtd" + std::to_string(i), MTD_TYPE_NAND, 0x40000, 0x20000, 2048);
            for (auto &b : dev.data) {
                b = static_cast<uint8_t>(rng());
            }
        }
        ASSERT_EQ(UPDATE_SelectFlashLayout(c.key), 0);
        testing::internal::CaptureStdout();
        // A layout without environments is a success with nothing to do, not an error.
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> rewritten;
        for (int i = 0; i <= 11; ++i) {
            std::string path = "/dev/mtd" + std::to_string(i);
            if (!model.Get(path).erased.empty()) {
                // Collected by rising device number, not in the order of erasing, so the expected
                // lists are written in that order too.
                rewritten.push_back(path);
                EXPECT_TRUE(ValidAt(model.Get(path).data, 0x20000)) << path;
            }
        }
        EXPECT_EQ(rewritten, c.rewritten);
        // Checked in both directions: the message must appear when no device is expected, and must
        // be absent when two are.
        EXPECT_EQ(out.find("No boot environment partitions in this flash layout, environments not "
                           "re-sealed\n") != std::string::npos,
                  c.rewritten.empty())
            << out;
    }
    FlashLayout = saved;
}

// What an interrupted rewrite or a lost write leaves in one copy while the other is valid:
// the rewrite gives that copy the valid copy's variables instead of sealing the leftovers
// (an empty or cut environment the boot loader could read first); a power cut at any step of
// it never leaves a valid copy without those variables. With neither copy valid there is
// nothing better: each is sealed over what it holds, and the log says so.
TEST(EnvRewrite, InvalidCopyTakesTheVariablesOfTheValidOne)
{
    constexpr uint32_t kSize = 0x20000;
    // a valid environment: its variable list, then the erased rest, sealed over kSize
    std::vector<uint8_t> good(kNand.backupSize, 0xFF);
    const std::string vars = std::string("bootcmd=run boot_nand\0bootdelay=1\0ipaddr=10.0.0.9") +
                             std::string(2, '\0');
    // The sealed area is zeroed before the variables go in, so the list is followed by zeros up to
    // 0x20000 and by 0xFF beyond.
    std::fill(good.begin() + 4, good.begin() + kSize, 0);
    std::copy(vars.begin(), vars.end(), good.begin() + 4);
    const uint32_t crc = crc32(0, good.data() + 4, kSize - 4);
    memcpy(good.data(), &crc, 4);
    const std::vector<uint8_t> erased(kNand.backupSize, 0xFF);
    std::vector<uint8_t> half = good; // the rewrite cut half way through its program
    // From 0x10000 on the bytes are erased again. The old CRC and the variables at the front are
    // still there, so only checking the CRC over the full size shows that this copy is broken.
    std::fill(half.begin() + kSize / 2, half.end(), 0xFF);
    std::vector<uint8_t> cut(kNand.backupSize, 0xFF); // a list cut at its start
    const std::string tail = "cmd=run backup_boot";
    // The CRC field stays at FF FF FF FF, and the text begins in the middle of a variable name.
    std::copy(tail.begin(), tail.end(), cut.begin() + 4);

    struct Case {
        const char *name;
        const std::vector<uint8_t> *primary;
        const std::vector<uint8_t> *backup;
        const char *first; // the copy rewritten first: the invalid one
    } cases[] = {
        {"primary valid, backup erased", &good, &erased, kBackup},
        {"primary valid, backup half written", &good, &half, kBackup},
        {"primary valid, backup a cut variable list", &good, &cut, kBackup},
        {"primary erased, backup valid", &erased, &good, kPrimary},
        {"primary a cut variable list, backup valid", &cut, &good, kPrimary},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fill = [&](MtdModel &model) {
            model.Add(kPrimary, kNand.type, kNand.primarySize, kNand.erasesize, kNand.writesize)
                .data.assign(c.primary->begin(), c.primary->end());
            // The images are as long as the backup, 0x80000; the primary is twice that, so its
            // second half is padded as erased flash.
            model.Get(kPrimary).data.resize(kNand.primarySize, 0xFF);
            model.Add(kBackup, kNand.type, kNand.backupSize, kNand.erasesize, kNand.writesize)
                .data = *c.backup;
        };
        // Includes the four CRC bytes, so a copy passes only if it equals the good environment in
        // seal and content.
        auto holdsGood = [&](const std::vector<uint8_t> &data) {
            return std::equal(good.begin(), good.begin() + kSize, data.begin());
        };
        long total = 0;
        {
            MtdModel model;
            fill(model);
            Faults faults(model);
            faults.writeChunk = kSize / 8;
            testing::internal::CaptureStdout();
            EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, kSize), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            total = faults.steps;
            ASSERT_FALSE(faults.eraseOrder.empty());
            // The valid copy must not be erased until the other one has been repaired, since until
            // then it is the only place that holds the variables.
            EXPECT_EQ(faults.eraseOrder.front(), c.first);
            EXPECT_NE(out.find("holds no valid environment: it takes the variables of"),
                      std::string::npos)
                << out;
            EXPECT_TRUE(holdsGood(model.Get(kPrimary).data));
            EXPECT_TRUE(holdsGood(model.Get(kBackup).data));
        }
        // whatever step a cut ends, every copy the boot loader takes holds the variables
        for (long step = 0; step <= total; ++step) {
            MtdModel model;
            fill(model);
            Faults faults(model);
            faults.writeChunk = kSize / 8;
            faults.powerAfter = step;
            testing::internal::CaptureStdout();
            (void)UPDATE_RewriteEnvs(kPrimary, kBackup, kSize);
            (void)testing::internal::GetCapturedStdout();
            const Snapshot after = Take(model);
            EXPECT_TRUE(holdsGood(after.primary) || holdsGood(after.backup)) << "cut " << step;
            for (const auto *copy : {&after.primary, &after.backup}) {
                // A copy that was cut short may be invalid, but one that passes the CRC must hold
                // the good variables. This catches leftovers that were given a correct seal.
                if (ValidAt(*copy, kSize)) {
                    EXPECT_TRUE(holdsGood(*copy)) << "cut " << step;
                }
            }
        }
    }

    // neither valid: sealed as found, and said
    MtdModel model;
    // The primary is plain erased flash, so a successful run leaves a correctly sealed environment
    // made of 0xFF bytes.
    model.Add(kPrimary, kNand.type, kNand.primarySize, kNand.erasesize, kNand.writesize, 0xFF);
    model.Add(kBackup, kNand.type, kNand.backupSize, kNand.erasesize, kNand.writesize).data = cut;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RewriteEnvs(kPrimary, kBackup, kSize), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Neither Env /dev/mtd2 nor BakEnv /dev/mtd7 holds a valid environment"),
              std::string::npos)
        << out;
    EXPECT_TRUE(ValidAt(model.Get(kPrimary).data, kSize));
    // The leftovers have to be kept as they are, and only the four CRC bytes in front of them may
    // change.
    EXPECT_TRUE(std::equal(cut.begin() + 4, cut.begin() + kSize, model.Get(kBackup).data.begin() + 4));
    EXPECT_TRUE(ValidAt(model.Get(kBackup).data, kSize));
}

} // namespace
