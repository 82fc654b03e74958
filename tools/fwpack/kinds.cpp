// The image kinds a package carries and where each board layout puts them.
#include "args.h"
#include "fwpack.h"

#include "package/package.h"

namespace fwpack {

namespace {

// Each row joins the word used for a kind with its flash slot, its position delta and its image
// type. A slot of -1 marks a kind with no partition of its own, whose position KindPosition
// derives from the activex slot. Row order matters to KindAt, which returns the first match.
constexpr KindDef kKinds[] = {
    {"kernel", MTD_KERNEL, 0, 4, IMAGE_UIMAGE, "kernel (uImage)"},
    {"program", MTD_PROGRAM, 0, 5, IMAGE_PROGRAM, "application file system"},
    {"activex", MTD_ACTIVEX, 0, 6, IMAGE_ACTIVEX, "web-client resources"},
    {"uboot", MTD_BOOTLOAD, 0, 1, IMAGE_UBOOT, "boot loader"},
    {"config", MTD_CONFIG, 0, 3, IMAGE_CONFIG, "configuration file system"},
    {"updater", -1, PKG_UPDATER_INDEX_DELTA, -1, IMAGE_UPDATE,
     "new update tool (web-client position + 3)"},
    {"custom", -1, PKG_CUSTOM_INDEX_DELTA, 8, IMAGE_OEM,
     "customization archive (web-client position + 5)"},
    {"slave-uboot", MTD_SLAVE_BOOTLOAD, 0, 9, IMAGE_SLAVE_UBOOT, "slave board boot loader"},
    {"slave-kernel", MTD_SLAVE_KERNEL, 0, 10, IMAGE_SLAVE_KERNEL, "slave board kernel"},
    {"slave-program", MTD_SLAVE_PROGRAM, 0, 11, IMAGE_SLAVE_PROGRAM, "slave board application"},
    {"tvconfig", MTD_TVCONFIG, 0, 16, IMAGE_TVCONFIG, "TV configuration"},
};

} // namespace

std::span<const KindDef> Kinds()
{
    return kKinds;
}

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid for the whole run and must not be freed.
const KindDef *FindKind(std::string_view word)
{
    for (const auto &k : kKinds) {
        if (word == k.word) {
            return &k;
        }
    }
    return nullptr;
}

// Writes *why only when it returns no position. With the web-client image at position 2, the
// deltas of 3 and 5 named in the table put the updater at 5 and the custom archive at 7.
std::optional<int32_t> KindPosition(const FLASH_LAYOUT_S &layout, const KindDef &kind,
                                    std::string *why)
{
    if (kind.slot < 0) {
        // Counted from the web-client image; a layout without that partition has no position
        // to count from, and the device takes no updater and no archive from its packages.
        if (layout.Slot[MTD_ACTIVEX].MtdDev == nullptr) {
            *why = "the layout has no activex partition to count its position from";
            return std::nullopt;
        }
        return layout.Slot[MTD_ACTIVEX].ImageIndex + kind.delta;
    }
    const MTD_SLOT_S &slot = layout.Slot[kind.slot];
    if (slot.MtdDev == nullptr) {
        *why = std::string("the layout has no ") + kind.word + " partition";
        return std::nullopt;
    }
    return slot.ImageIndex;
}

std::string KindAt(const FLASH_LAYOUT_S *layout, uint32_t pos)
{
    if (layout == nullptr) {
        return "";
    }
    // The reverse of KindPosition, found by trying it on each row; rows the layout cannot place
    // are skipped and their reason dropped.
    for (const auto &k : kKinds) {
        std::string why;
        auto p = KindPosition(*layout, k, &why);
        if (p && *p == static_cast<int32_t>(pos)) {
            return k.word;
        }
    }
    return "";
}

bool ParseKey(const std::string &v, int *key)
{
    uint32_t k = 0;
    // A number alone is not enough: it must also select a known flash layout. *key is left
    // untouched on failure.
    if (!ParseU32(v, &k) || UPDATE_FindFlashLayout(static_cast<int>(k)) == nullptr) {
        return false;
    }
    *key = static_cast<int>(k);
    return true;
}

} // namespace fwpack
