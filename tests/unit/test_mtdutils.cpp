// The flashcp and flash_eraseall applets against the in-memory flash model.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "mtd_model.h"
#include "mtdutils/mtdutils.h"

namespace {

// Runs the two applet entry points inside the test process against MtdModel and compares exit
// status, captured output and the blocks the model recorded as erased. A test adds a device under
// kDev, may plant a fault through the reference it gets back, and then passes a full argument
// vector to RunApplet. MakeFile supplies sources with a known byte pattern, and Line rebuilds the
// progress text. Each case builds its own model, so erase records and planted faults do not carry
// over. The last test calls the operations from MTD_Ops directly to check the refusals that the
// applet tests count on.
constexpr uint32_t KiB = 1024;
constexpr const char kDev[] = "/dev/mtd3";

struct AppletRun {
    int status;
    std::string out;
    std::string err;
};

// Calls the applet's main directly, so an applet that called exit() would end the whole test
// binary. The arguments are taken by value because argv needs writable strings that stay alive
// during the call; args[0] is the applet name.
AppletRun RunApplet(int (*main)(int, char **), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    // C programs expect argv[argc] to be null; the count passed below is args.size(), which leaves
    // this entry out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = main(static_cast<int>(args.size()), argv.data());
    // Text still held in stdio buffers has to reach the captured descriptors before they are read
    // back.
    fflush(nullptr);
    AppletRun r{status, testing::internal::GetCapturedStdout(),
                testing::internal::GetCapturedStderr()};
    return r;
}

// A source file whose bytes are never 0x00 or 0xFF, so a missed erase or write shows.
std::string MakeFile(const std::string &name, size_t size, std::vector<uint8_t> *content = nullptr)
{
    // The same name gives the same path, so a later call replaces the earlier content.
    std::string path = testing::TempDir() + "flash_" + name;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The remainder is 0 to 252, so the values run from 1 to 253: i = 36 gives 253 and i = 37
        // gives 7. The i / 251 term shifts the sequence as it goes on; without it the pattern
        // would repeat every 253 bytes and data copied from a wrong offset could still match.
        bytes[i] = static_cast<uint8_t>(1 + (i * 7 + i / 251) % 253);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an applet opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
    if (content != nullptr) {
        *content = bytes;
    }
    return path;
}

// Each piece starts with a carriage return and ends with one space and no newline, so the tests
// add "\n" themselves where a phase ends.
std::string Line(const char *phase, unsigned cur, unsigned total, unsigned pct)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "\r%s: %u/%u (%u%%) ", phase, cur, total, pct);
    return buf;
}

} // namespace

TEST(Flashcp, CopiesWholeFileWithItsProgressLines)
{
    MtdModel model;
    auto &dev = model.Add(kDev, MTD_TYPE_NOR, 1024 * KiB, 128 * KiB);
    std::vector<uint8_t> bytes;
    std::string file = MakeFile("20000", 20000, &bytes);

    AppletRun r =
        RunApplet(MTD_FlashcpMain, {"flashcp", "-g", "0", "-l", "0", "-o", "0", file, kDev});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string pass[2];
    for (int i = 0; i < 2; ++i) {
        const char *phase = i == 0 ? "Writing kb" : "Verifying kb";
        // Progress counts whole KiB and is shown before each 8 KiB chunk. For 20000 bytes the
        // total is 20000 / 1024 = 19, the chunks start at 0, 8 and 16, and the percentages are cut
        // down: 800 / 19 = 42 and 1600 / 19 = 84. No 100% line is expected in these two phases.
        pass[i] = Line(phase, 0, 19, 0) + Line(phase, 8, 19, 42) + Line(phase, 16, 19, 84) + "\n";
    }
    EXPECT_EQ(r.out, Line("Erasing block", 1, 1, 100) + "\n" + pass[0] + pass[1]);
    EXPECT_EQ(dev.erased, std::vector<uint32_t>{0});
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dev.data.begin()));
    // The first byte after the file lies in the erased block but must not be programmed.
    EXPECT_EQ(dev.data[20000], 0xFF);
    // Zero here means no byte was written over bits that were already cleared, so the erase came
    // before the write.
    EXPECT_EQ(dev.programmedOverZero, 0u);
}

TEST(Flashcp, RangesErasesAndCopies)
{
    // The strings go to the applet and the numbers beside them are what they must be read as:
    // decimal, 0x hexadecimal, or octal after a leading 0, so "0400000" is 131072, the start of
    // the second block. Lengths sit on and just past a block: 0x20000 bytes need one erase, 131073
    // need two. The fourth row writes 131073 bytes from 128 KiB, so its last byte falls in the
    // block at 256 KiB.
    struct Case {
        const char *g, *l, *o;
        uint32_t fileOffset, length, flashOffset;
        std::vector<uint32_t> erased;
    } cases[] = {
        {"0", "1000", "0", 0, 1000, 0, {0}},
        {"0", "0x20000", "0", 0, 128 * KiB, 0, {0}},
        {"0", "131073", "0", 0, 128 * KiB + 1, 0, {0, 128 * KiB}},
        {"5", "0x20001", "0400000", 5, 128 * KiB + 1, 128 * KiB, {128 * KiB, 256 * KiB}},
        {"0x3000", "8193", "0x60000", 0x3000, 8193, 0x60000, {0x60000}},
    };
    std::vector<uint8_t> bytes;
    // Larger than any range in the table; the furthest one ends at 5 + 131073 bytes.
    std::string file = MakeFile("range", 300 * KiB, &bytes);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.g) + " " + c.l + " " + c.o);
        MtdModel model;
        // The device starts filled with 0x00, so a block that was not erased can be told from an
        // erased one, which reads 0xFF.
        auto &dev = model.Add(kDev, MTD_TYPE_NOR, 1024 * KiB, 128 * KiB, 1, 0x00);
        AppletRun r =
            RunApplet(MTD_FlashcpMain, {"flashcp", "-g", c.g, "-l", c.l, "-o", c.o, file, kDev});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dev.erased, c.erased);
        EXPECT_TRUE(std::equal(bytes.begin() + c.fileOffset,
                               bytes.begin() + c.fileOffset + c.length,
                               dev.data.begin() + c.flashOffset));
        // Outside the range: erased blocks read 0xFF, every other block is untouched.
        for (uint32_t at : {c.flashOffset - 1, c.flashOffset + c.length}) {
            // With flashOffset 0 the subtraction wraps to 0xFFFFFFFF, which lands here and is
            // skipped like an address past the end.
            if (at >= dev.size) {
                continue;
            }
            // The division rounds the address down to its block start. In the first row address
            // 1000 gives 0, an erased block, so 0xFF is expected; in the second row address 131072
            // stays 131072, which is not in the list, so 0x00 is.
            bool inErased =
                std::count(c.erased.begin(), c.erased.end(), at / (128 * KiB) * 128 * KiB);
            EXPECT_EQ(dev.data[at], inErased ? 0xFF : 0x00) << at;
        }
        // Below 1 KiB the total is 0, and the percentage must come out as 0 instead of dividing by
        // it. The second check wants a line end between the erase progress and the first write
        // line.
        if (c.length < 1024) {
            EXPECT_NE(r.out.find(Line("Writing kb", 0, 0, 0)), std::string::npos);
            EXPECT_EQ(r.out.find("(100%) \rWriting"), std::string::npos);
        }
    }
}

// With no -l the length comes from the file, here 0. Each of the three phases then prints its
// closing line end and nothing else, and the fill byte 0x5A shows that no erase took place.
TEST(Flashcp, EmptyFileTouchesNothing)
{
    MtdModel model;
    auto &dev = model.Add(kDev, MTD_TYPE_NOR, 256 * KiB, 128 * KiB, 1, 0x5A);
    AppletRun r = RunApplet(MTD_FlashcpMain, {"flashcp", MakeFile("empty", 0), kDev});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n\n\n");
    EXPECT_TRUE(dev.erased.empty());
    EXPECT_EQ(dev.data[0], 0x5A);
}

TEST(Flashcp, UsageLineLeavesTheDeviceAlone)
{
    // Besides the option letters that lead to the usage line, these are bad values: -g stands
    // last, so the word after it is the source path, "12k" has trailing text, -1 is negative and
    // 0x100000000 is one more than 32 bits can hold.
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"-h"}, {"-x"}, {"-g"}, {"-l", "12k"}, {"-o", "-1"}, {"-l", "0x100000000"},
    };
    // The source exists, so an open error cannot be the cause of the exit status.
    std::string file = MakeFile("usage", 100);
    for (const auto &opts : cases) {
        SCOPED_TRACE(opts[0]);
        MtdModel model;
        auto &dev = model.Add(kDev, MTD_TYPE_NOR, 256 * KiB, 128 * KiB);
        std::vector<std::string> args{"flashcp"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {file, kDev});
        AppletRun r = RunApplet(MTD_FlashcpMain, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(dev.erased.empty());
    }
}

TEST(Flashcp, FailuresStopWithOneLine)
{
    // 200 KiB is 204800 bytes: a length of 300000 runs past it and an offset of 204800 starts
    // exactly at its end. Copied to 0x20000 it ends at 328 KiB, so it needs the blocks at 128 KiB
    // and 256 KiB.
    std::string file = MakeFile("fail", 200 * KiB);
    struct Case {
        const char *name;
        std::vector<std::string> opts;
        std::string source; // empty: the 200 KiB file
        // Plants the fault after the device is added and before the applet runs. The lambdas
        // capture nothing, which lets them convert to a plain function pointer.
        void (*setup)(ModelDevice &);
        // The whole of stderr. Write and verification errors give the offset within the copied
        // range, erase errors the address on the device. The write fault at 0x20000 + 8192 + 100
        // is thus reported at 0x2000, the start of the second 8 KiB chunk, with 100 bytes
        // accepted.
        std::string err;
        // Successful erases in order; a refused block is not listed. For the range past the device
        // end the list is empty although its first block, 0xE0000, lies inside the device.
        std::vector<uint32_t> erased;
    } cases[] = {
        // Found before the erase: the device keeps its content.
        {"file shorter than the range",
         {"-l", "300000"},
         "",
         [](ModelDevice &) {},
         "update: short read\n",
         {}},
        {"range starting past the end of the file",
         {"-g", "204800", "-l", "1"},
         "",
         [](ModelDevice &) {},
         "update: short read\n",
         {}},
        {"bad erase found by verification",
         {"-o", "0x20000"},
         "",
         [](ModelDevice &d) { d.corruptErase = true; },
         "update: verification mismatch at 0x10000\n",
         {128 * KiB, 256 * KiB}},
        {"partial write is an error",
         {"-o", "0x20000"},
         "",
         [](ModelDevice &d) { d.writeFailAt = 0x20000 + 8192 + 100; },
         std::string("update: write error at 0x2000 on ") + kDev +
             ", write returned 100 (error Input/output error)\n",
         {128 * KiB, 256 * KiB}},
        {"erase error",
         {},
         "",
         [](ModelDevice &d) { d.eraseErrno[128 * KiB] = EIO; },
         std::string("update: erase error at 0x20000 on ") + kDev + " (error Input/output error)\n",
         {0}},
        {"range past the device end",
         {"-o", "0xE0000"},
         "",
         [](ModelDevice &) {},
         std::string("update: erase error at 0xe0000 on ") + kDev + " (error Invalid argument)\n",
         {}},
        {"not an MTD device",
         {},
         "",
         [](ModelDevice &d) { d.infoErrno = ENOTTY; },
         std::string("update: ") + kDev + " is not a MTD flash device\n",
         {}},
        {"missing source",
         {},
         "/nonexistent/image",
         [](ModelDevice &) {},
         "update: can't open '/nonexistent/image' (error No such file or directory)\n",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MtdModel model;
        auto &dev = model.Add(kDev, MTD_TYPE_NOR, 1024 * KiB, 128 * KiB);
        c.setup(dev);
        std::vector<std::string> args{"flashcp"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {c.source.empty() ? file : c.source, kDev});
        AppletRun r = RunApplet(MTD_FlashcpMain, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dev.erased, c.erased);
    }
}

// The kernel programs NAND in whole pages: a range of whole pages is copied, a tail of part
// of a page is refused by the driver and reported (flashcp is the NOR boards' tool).
TEST(Flashcp, NandTakesWholePagesOnly)
{
    // The first size fills ten pages. The second leaves 20000 - 16384 = 3616 bytes for the third
    // chunk, which is no multiple of 2048, so that write is refused as a whole at 0x4000.
    struct Case {
        size_t size;
        int status;
        std::string err;
    } cases[] = {
        {10 * 2048, 0, ""},
        {20000, 1,
         std::string("update: write error at 0x4000 on ") + kDev +
             ", write returned -1 (error Invalid argument)\n"},
    };
    for (const auto &c : cases) {
        MtdModel model;
        auto &dev = model.Add(kDev, MTD_TYPE_NAND, 1024 * KiB, 128 * KiB, 2048);
        std::vector<uint8_t> bytes;
        std::string file = MakeFile("nand", c.size, &bytes);
        AppletRun r = RunApplet(MTD_FlashcpMain, {"flashcp", "-o", "0x40000", file, kDev});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dev.data.begin() + 0x40000));
        }
    }
}

TEST(FlashEraseall, NorWithoutBadBlockSupportErasesEveryBlock)
{
    MtdModel model;
    auto &dev = model.Add(kDev, MTD_TYPE_NOR, 1024 * KiB, 64 * KiB, 1, 0x00);
    // On NOR this errno means the query is unsupported, and the applet carries on without it; the
    // failure table below has NAND stopping on the same errno.
    dev.badBlockErrno = EOPNOTSUPP;
    AppletRun r = RunApplet(MTD_FlashEraseallMain, {"flash_eraseall", kDev});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    char buf[96];
    // Sixteen blocks give seventeen lines: one ahead of each erase and a last one at 100000 with
    // 100%. The percentage is cut down, so block 15 shows 1500 / 16 = 93.
    for (unsigned i = 0; i <= 16; ++i) {
        snprintf(buf, sizeof(buf), "\rErasing 64 Kibyte @ %x - %2u%% complete.", i * 64 * KiB,
                 i * 100 / 16);
        expected += buf;
    }
    EXPECT_EQ(r.out, expected + "\n");
    EXPECT_NE(r.out.find("@ f0000 - 93%"), std::string::npos);
    EXPECT_EQ(dev.badQueries, std::vector<uint32_t>{0}); // checking is off after the first
    EXPECT_EQ(dev.erased.size(), 16u);
    EXPECT_EQ(std::count(dev.data.begin(), dev.data.end(), 0xFF), 1024 * KiB);
}

TEST(FlashEraseall, NandSkipsBadBlock)
{
    MtdModel model;
    auto &dev = model.Add(kDev, MTD_TYPE_NAND, 1024 * KiB, 128 * KiB, 2048, 0x00);
    // 0x60000 is the fourth block of 128 KiB. It gets the skip message in place of a progress
    // line, it is not erased, and the percentage still counts it: the next line is 50% at 80000.
    dev.badBlocks = {0x60000};
    AppletRun r = RunApplet(MTD_FlashEraseallMain, {"flash_eraseall", kDev, "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\rErasing 128 Kibyte @ 40000 - 25% complete.update: \n"
                         "Skipping bad block at 0x00060000\n"
                         "\rErasing 128 Kibyte @ 80000 - 50% complete."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("@ 60000"), std::string::npos);
    EXPECT_EQ(dev.erased,
              (std::vector<uint32_t>{0, 0x20000, 0x40000, 0x80000, 0xA0000, 0xC0000, 0xE0000}));
    EXPECT_EQ(dev.data[0x60000], 0x00);
}

TEST(FlashEraseall, FailuresStopWithOneLine)
{
    std::string regular = MakeFile("regular", 10);
    struct Case {
        const char *name;
        uint8_t type;
        std::vector<std::string> args;
        void (*setup)(ModelDevice &);
        std::string err;
        // Blocks erased before the stop. The fault at 0x40000 hits the third block of 128 KiB, so
        // two are done by then.
        size_t erased;
    } cases[] = {
        {"NAND without bad-block query",
         MTD_TYPE_NAND,
         {kDev},
         [](ModelDevice &d) { d.badBlockErrno = EOPNOTSUPP; },
         "update: bad block check not available\n",
         0},
        {"bad-block query error",
         MTD_TYPE_NOR,
         {kDev},
         [](ModelDevice &d) { d.badBlockErrno = EIO; },
         "update: MEMGETBADBLOCK error (error Input/output error)\n",
         0},
        {"geometry refused",
         MTD_TYPE_NOR,
         {kDev},
         [](ModelDevice &d) { d.infoErrno = ENOTTY; },
         "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n",
         0},
        {"erase refused",
         MTD_TYPE_NAND,
         {kDev},
         [](ModelDevice &d) { d.eraseErrno[0x40000] = EIO; },
         "update: ioctl 0x40084d02 failed (error Input/output error)\n",
         2},
        {"regular file",
         MTD_TYPE_NOR,
         {regular},
         [](ModelDevice &) {},
         "update: " + regular + ": not a char device\n",
         0},
        {"no device",
         MTD_TYPE_NOR,
         {},
         [](ModelDevice &) {},
         "update: can't open '' (error No such file or directory)\n",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MtdModel model;
        auto &dev = model.Add(kDev, c.type, 512 * KiB, 128 * KiB, 2048);
        c.setup(dev);
        std::vector<std::string> args{"flash_eraseall"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        AppletRun r = RunApplet(MTD_FlashEraseallMain, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dev.erased.size(), c.erased);
    }
}

// The applet tests rely on the model refusing what real flash refuses.
TEST(MtdModel, ProgramsLikeFlash)
{
    MtdModel model;
    model.Add("/dev/nor", MTD_TYPE_NOR, 128 * KiB, 64 * KiB);
    model.Add("/dev/nand", MTD_TYPE_NAND, 256 * KiB, 128 * KiB, 2048).badBlocks = {128 * KiB};
    MtdOps &ops = MTD_Ops();
    int nor = ops.Open("/dev/nor", O_RDWR);
    int nand = ops.Open("/dev/nand", O_RDWR);
    // Programming can only turn ones into zeros, so each result is the AND of both writes: 0xF0 &
    // 0x0F = 0x00 and 0x3C & 0xFF = 0x3C.
    const uint8_t a[2] = {0xF0, 0x3C};
    const uint8_t b[2] = {0x0F, 0xFF};
    uint8_t got[2] = {};

    // NOR: a second program without erase only clears bits.
    EXPECT_EQ(ops.Write(nor, a, 2), 2);
    EXPECT_EQ(ops.Seek(nor, 0, SEEK_SET), 0);
    EXPECT_EQ(ops.Write(nor, b, 2), 2);
    EXPECT_EQ(ops.Seek(nor, 0, SEEK_SET), 0);
    EXPECT_EQ(ops.Read(nor, got, 2), 2);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0x3C);
    // Both bytes count, since each second value asks for a one where the first write had left a
    // zero.
    EXPECT_EQ(model.Get("/dev/nor").programmedOverZero, 2u);
    EXPECT_EQ(ops.Erase(nor, 0, 64 * KiB), 0);
    EXPECT_EQ(ops.Seek(nor, 0, SEEK_SET), 0);
    EXPECT_EQ(ops.Read(nor, got, 2), 2);
    EXPECT_EQ(got[0], 0xFF);

    const std::vector<uint8_t> page(2048, 0x55);
    // errno has a meaning only after a return of -1, so it is read at once, before another call
    // can change it. A call that unexpectedly succeeds gives 0 and fails the comparison.
    auto errnoOf = [](long ret) { return ret == -1 ? errno : 0; };
    // The operations run while this table is being filled, from top to bottom, and the loop after
    // it merely compares. The comma expressions place the Seek before the Write that depends on
    // its position.
    struct Refusal {
        const char *what;
        int err;
        int expected;
    } refusals[] = {
        {"unaligned erase", errnoOf(ops.Erase(nor, 512, 64 * KiB)), EINVAL},
        {"erase past the end", errnoOf(ops.Erase(nor, 64 * KiB, 128 * KiB)), EINVAL},
        {"part of a NAND page", (ops.Seek(nand, 2048, SEEK_SET), errnoOf(ops.Write(nand, a, 2))),
         EINVAL},
        {"NAND page from its middle",
         (ops.Seek(nand, 100, SEEK_SET), errnoOf(ops.Write(nand, page.data(), page.size()))),
         EINVAL},
        {"NAND bad block erase", errnoOf(ops.Erase(nand, 128 * KiB, 128 * KiB)), EIO},
        {"NAND bad block write",
         (ops.Seek(nand, 128 * KiB, SEEK_SET), errnoOf(ops.Write(nand, page.data(), page.size()))),
         EIO},
        {"MTD request on a plain descriptor", errnoOf(ops.GetBadBlock(0, 0)), ENOTTY},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(r.err, r.expected) << r.what;
    }
    EXPECT_EQ(ops.GetBadBlock(nand, 128 * KiB), 1);
    EXPECT_EQ(ops.GetBadBlock(nand, 0), 0);
    ops.Close(nor);
    ops.Close(nand);
}
