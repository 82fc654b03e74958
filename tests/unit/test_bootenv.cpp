// Boot environment: the CRC against zlib, the rewrite decision and its environment size.
#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <zlib.h>

#include <fstream>
#include <string>

#include "bootenv/bootenv.h"
#include "flash/flash.h"
#include "runtime/text.h"
#include "sandbox_only.h"
#include "version/compat.h"

namespace {

// Each result is compared with zlib's crc32 for the same bytes, over 16 start offsets and 14
// lengths, so changes in pointer alignment and leftover tail bytes are both exercised.
TEST(EnvCrc32, MatchesZlib)
{
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits. With no input the start
    // value 0 comes back unchanged.
    EXPECT_EQ(FUNC_EnvCrc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(FUNC_EnvCrc32(0, "", 0), 0u);

    std::mt19937 rng(20261220);
    // The 16 spare bytes keep the last combination in range: offset 15 plus length 4096 ends at
    // 4111, below the buffer's 4112.
    std::vector<unsigned char> data(4096 + 16);
    for (auto &b : data) {
        b = static_cast<unsigned char>(rng());
    }
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t len : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 255, 1000, 4096}) {
            const unsigned char *p = data.data() + offset;
            uLong expected = crc32(0, p, static_cast<uInt>(len));
            EXPECT_EQ(FUNC_EnvCrc32(0, p, len), expected) << offset << "+" << len;
            // Continued in two calls split at an odd point.
            size_t cut = len / 3;
            // Passing the first result in as the start value must equal one pass over the whole.
            // For length 4096 the cut is 1365; for length 1 it is 0, so the first call is empty
            // and must change nothing.
            EXPECT_EQ(FUNC_EnvCrc32(FUNC_EnvCrc32(0, p, cut), p + cut, len - cut), expected);
        }
    }
}

// The rows fix the precedence of the rules: an excluded board or a different inner version gives
// no update, then an old image wins over an old boot loader. With an empty image version and V157,
// both of the last two could apply, and the image rule is reported.
TEST(EnvUpdateDecision, QualifyingDevicesAndSizes)
{
    struct Case {
        const char *name;
        const char *inner;
        const char *imagePub;
        const char *board;
        const char *ubootRev;
        ENV_UPDATE_E decision;
        // Expected even when the decision is no update: the first row still reports 0x80000,
        // because the size follows from the image version alone.
        uint32_t size;
    };
    const Case cases[] = {
        {"excluded board", "PLTMK520S112D13", "AAB21", "QRT-K310-M08@64-A", "V157", ENV_UPDATE_NONE,
         0x80000},
        {"other excluded board", "PLTMK520S114D07xyz", "AAB22P15", "QRT-K310-M08@32-A", "V157",
         ENV_UPDATE_NONE, 0x20000},
        {"board that only begins like an excluded one", "PLTMK520S114D07", "AAB21",
         "QRT-K310-M08@64-AB", "V158", ENV_UPDATE_IMAGE, 0x80000},
        {"old image", "PLTMK520S114D07-any", "AAB21P20", "NVR-1", "V158", ENV_UPDATE_IMAGE,
         0x80000},
        {"major 22 below P 15", "PLTMK520S114D07", "AAB22P14", "NVR-1", "V158", ENV_UPDATE_IMAGE,
         0x80000},
        {"major 22 without P", "PLTMK520S112D13", "AAB22", "NVR-1", "V158", ENV_UPDATE_IMAGE,
         0x80000},
        {"characters 6-7 of another segment", "PLTMK520S112D13", "AAB22L01", "NVR-1", "V158",
         ENV_UPDATE_IMAGE, 0x80000},
        {"major 22 P 15 and more", "PLTMK520S112D13", "AAB22P15C12301", "NVR-1", "V158",
         ENV_UPDATE_NONE, 0x20000},
        {"old boot loader", "PLTMK520S114D07", "AAB22P15", "NVR-1", "V157", ENV_UPDATE_LOCAL,
         0x20000},
        {"new boot loader", "PLTMK520S114D07", "AAB23", "NVR-1", "V158", ENV_UPDATE_NONE, 0x20000},
        {"newer boot loader", "PLTMK520S114D07", "AAB23", "NVR-1", "V199", ENV_UPDATE_NONE,
         0x20000},
        {"unknown boot loader", "PLTMK520S114D07", "AAB23", "NVR-1", "Unknown", ENV_UPDATE_NONE,
         0x20000},
        {"short revision", "PLTMK520S114D07", "AAB23", "NVR-1", "V1", ENV_UPDATE_LOCAL, 0x20000},
        {"other inner version", "PLTMK520S114D08", "AAB21", "NVR-1", "V157", ENV_UPDATE_NONE,
         0x80000},
        {"inner version too short", "PLTMK520S114D0", "AAB21", "NVR-1", "V157", ENV_UPDATE_NONE,
         0x80000},
        {"unknown inner version", "Unknown", "AAB21", "NVR-1", "V157", ENV_UPDATE_NONE, 0x80000},
        {"empty image version", "PLTMK520S114D07", "", "NVR-1", "V157", ENV_UPDATE_IMAGE, 0x80000},
        {"image version of three characters", "PLTMK520S114D07", "AAB", "NVR-1", "V158",
         ENV_UPDATE_IMAGE, 0x80000},
        {"image major of one digit", "PLTMK520S114D07", "AAB3", "NVR-1", "V158", ENV_UPDATE_NONE,
         0x20000},
    };
    for (const auto &c : cases) {
        // No row expects 0, so a call that left the size unset would show up here.
        uint32_t size = 0;
        EXPECT_EQ(UPDATE_DecideEnvUpdate(c.inner, c.imagePub, c.board, c.ubootRev, &size),
                  c.decision)
            << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        // The stand-alone size function is held to the same column, so it cannot drift from the
        // size the decision reports.
        EXPECT_EQ(UPDATE_EnvSizeFor(c.imagePub), c.size) << c.name;
    }
}

// Inside the device sandbox: the decision reads the kept versions and the device's own
// entries, and the records name the rule that applied.
TEST(SandboxEnvDecision, ReadsTheDeviceIdentity)
{
    // Has to come first, because the loop below deletes and writes files under /proc.
    SANDBOX_ONLY();
    struct Case {
        const char *board;    // null: no /proc/board_type
        const char *ubootRev; // null: no /proc/uboot_rev
        const char *imagePub;
        int result;
        const char *record;
        // Rows that leave this out use layout 0; only the last row names another one.
        int layoutKey = 0;
    };
    // The last row repeats the versions of the first and changes only the layout, which turns the
    // result from 1 to 0. Its two records run together because the first has no line end.
    const Case cases[] = {
        {"NVR-1", "V157", "AAB21", 1, "Image need to update env"},
        {"NVR-1", "V157", "AAB22P15", 1, "Local need to update env"},
        {"NVR-1", "V158", "AAB22P15", 0, ""},
        {"NVR-1", nullptr, "AAB23", 0, ""},
        {"QRT-K310-M08@32-A", "V100", "AAB21", 0, ""},
        {nullptr, "V100", "AAB21", 1, "Image need to update env"},
        // a layout without environment partitions (key 6 has no MTD_ENV slot)
        {"NVR-1", "V157", "AAB21", 0,
         "Image need to update env"
         "No boot environment partitions in this flash layout, environments not re-sealed\n",
         6},
    };
    const FLASH_LAYOUT_S *saved = FlashLayout;
    FUNC_CopyText(VersionInfo.szLocalInnerVersion, "PLTMK520S114D07-R2");
    for (const auto &c : cases) {
        for (auto [path, value] :
             {std::pair{"/proc/board_type", c.board}, std::pair{"/proc/uboot_rev", c.ubootRev}}) {
            // Removing the file first makes a null entry mean absent, not left over from the row
            // before.
            std::remove(path);
            if (value != nullptr) {
                // The temporary stream closes at the end of this statement, so the text is on disk
                // before the decision reads it.
                std::ofstream(path) << value << "\n";
            }
        }
        FUNC_CopyText(VersionInfo.szImagePubVersion, c.imagePub);
        ASSERT_EQ(UPDATE_SelectFlashLayout(c.layoutKey), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_NeedUpdateEnv(), c.result) << c.imagePub;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.record) << c.imagePub;
    }
    FlashLayout = saved;
}

// No MTD in the sandbox: the rewrite stops at the first device it cannot open.
TEST(SandboxEnvRewrite, MissingPrimaryDevice)
{
    FUNC_CopyText(VersionInfo.szImagePubVersion, "AAB23");
    const FLASH_LAYOUT_S *saved = FlashLayout;
    ASSERT_EQ(UPDATE_SelectFlashLayout(0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), -1);
    // Comparing the whole output, not searching it, also proves that nothing is reported after the
    // first device fails.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open /dev/mtd2");
    FlashLayout = saved;
}

} // namespace
