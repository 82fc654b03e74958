// fwpack create, the plan: which image sits at which table position for the layout, with its
// FileName and FlashOffset, the table size, and the head text and board list checked before
// a byte is written, and every image against the partition the board writes it into.
#include "create.h"

#include "args.h"

#include "install/plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace fwpack {

namespace {

// Turns parsed options into a CreatePlan, stopping at the first conflict with a message on
// standard error. PlanPackage runs the steps in a fixed order: images are placed into the slot
// array, then given their names and flash offsets, then counted, and last the header texts are
// checked. The steps share only the plan, so the later ones depend on the slots filled by the
// earlier ones. Image files are not opened at this stage; the plan holds their paths, and the last
// component of a path serves as the default name.
std::string BaseName(const std::string &f)
{
    size_t s = f.rfind('/');
    return s == std::string::npos ? f : f.substr(s + 1);
}

// Moves the image into slot p or refuses it. p is 64 bits wide so that a signed kind position and
// an unsigned --image position both arrive unchanged and one range test covers them.
int Place(CreatePlan *plan, int key, int64_t p, PlannedImage img)
{
    if (p < 0 || p >= static_cast<int64_t>(PKG_MAX_ENTRIES)) {
        (void)fprintf(stderr, "fwpack: %s would sit at position %lld, outside the table\n",
                      img.what.c_str(), static_cast<long long>(p));
        return kExitUsage;
    }
    std::optional<PlannedImage> &slot = plan->images[static_cast<size_t>(p)];
    // A filled slot is not overwritten. When --image names the position a kind already took, the
    // message gives both options.
    if (slot) {
        (void)fprintf(stderr, "fwpack: %s and %s both sit at position %lld for layout key %d\n",
                      slot->what.c_str(), img.what.c_str(), static_cast<long long>(p), key);
        return kExitUsage;
    }
    slot = std::move(img);
    return kExitOk;
}

// Every image option at its position: the kinds where the layout puts them, then --image.
int PlaceImages(const CreateOptions &opt, const FLASH_LAYOUT_S &layout,
                const PARTITION_INFO_S *parts, CreatePlan *plan)
{
    for (const auto &[kind, file] : opt.kindFiles) {
        std::string why;
        auto p = KindPosition(layout, *kind, &why);
        if (!p) {
            (void)fprintf(stderr, "fwpack: --%s: layout key %d: %s\n", kind->word, opt.key,
                          why.c_str());
            return kExitUsage;
        }
        PlannedImage img{file, BaseName(file), std::nullopt, std::string("--") + kind->word};
        // Only a kind tied to a partition gets a default flash offset, and only if the key has a
        // partition table. Otherwise flash stays unset and is written as 0 unless --flash-offset
        // supplies it.
        if (kind->partPos >= 0 && parts != nullptr) {
            img.flash = parts[kind->partPos].Offset;
        }
        int rc = Place(plan, opt.key, *p, std::move(img));
        if (rc != kExitOk) {
            return rc;
        }
    }
    for (const auto &[p, file] : opt.posFiles) {
        int rc =
            Place(plan, opt.key, p,
                  PlannedImage{file, BaseName(file), std::nullopt, "--image " + std::to_string(p)});
        if (rc != kExitOk) {
            return rc;
        }
    }
    return kExitOk;
}

// The position --name and --flash-offset address: a kind word or a raw position.
bool Resolve(const FLASH_LAYOUT_S &layout, const std::string &what, int32_t *pos)
{
    uint32_t p = 0;
    // Numbers are tried first. A number beyond the table falls through to the kind lookup instead
    // of failing here.
    if (ParseU32(what, &p) && p < PKG_MAX_ENTRIES) {
        *pos = static_cast<int32_t>(p);
        return true;
    }
    const KindDef *k = FindKind(what);
    std::string why;
    // An unknown word leaves kp empty too, so the next test rejects it together with kinds the
    // layout lacks or puts outside the table. Its range check is what lets callers index images
    // directly.
    auto kp = k ? KindPosition(layout, *k, &why) : std::nullopt;
    if (!kp || *kp < 0 || *kp >= static_cast<int32_t>(PKG_MAX_ENTRIES)) {
        return false;
    }
    *pos = *kp;
    return true;
}

// Applies overrides to images already placed, so it has to run after PlaceImages; an option for an
// empty slot is an error. Repeated options for one position are applied in order and the last
// wins, even when one gives the kind word and the other the number.
int NameImages(const CreateOptions &opt, const FLASH_LAYOUT_S &layout, CreatePlan *plan)
{
    for (const auto &[what, name] : opt.names) {
        int32_t p = 0;
        if (!Resolve(layout, what, &p) || !plan->images[static_cast<size_t>(p)]) {
            return Usage("--name: no image given for '%s'", what);
        }
        // A name may fill the field exactly. AppendImage copies by length, so a name of 128
        // characters has no terminating zero.
        if (name.size() > sizeof(FILE_STRUCT_S::FileName)) {
            return Usage("--name: '%s' is longer than 128 characters", name);
        }
        plan->images[static_cast<size_t>(p)]->name = name;
    }
    for (const auto &[what, value] : opt.flashOffsets) {
        int32_t p = 0;
        uint32_t off = 0;
        if (!Resolve(layout, what, &p) || !plan->images[static_cast<size_t>(p)]) {
            return Usage("--flash-offset: no image given for '%s'", what);
        }
        if (!ParseU32(value, &off)) {
            return Usage("--flash-offset: bad offset '%s'", value);
        }
        plan->images[static_cast<size_t>(p)]->flash = off;
    }
    return kExitOk;
}

// Sets the table size to the highest used position plus one, gaps included: images at 0 and 5 give
// used = 6. --count may enlarge that but not cut it, since WritePackage indexes its entry array by
// these positions.
int CountTable(const CreateOptions &opt, CreatePlan *plan)
{
    uint32_t used = 0;
    for (uint32_t p = 0; p < PKG_MAX_ENTRIES; ++p) {
        if (plan->images[p]) {
            used = p + 1;
        }
    }
    // Raw entries take up positions too, although they have no slot in images.
    for (const auto &raw : opt.rawEntries) {
        used = std::max(used, raw.pos + 1);
    }
    // Without --count the table gets at least one entry, even when nothing was placed.
    plan->tableCount = opt.count.value_or(std::max<uint32_t>(used, 1));
    if (plan->tableCount < used) {
        (void)fprintf(stderr,
                      "fwpack: --count %" PRIu32 " leaves out the image at position %" PRIu32 "\n",
                      plan->tableCount, used - 1);
        return kExitUsage;
    }
    return kExitOk;
}

// The board list into its field, and the head text tried with a CRC of 0: what cannot be
// written is refused before the images are read.
// A control byte in a text field reads back as something else on a device (a tab or a line
// end ends a field of the device's readers): refused, as verify would refuse the package.
int RefuseControlBytes(const CreateOptions &opt, const CreatePlan &plan)
{
    auto bad = [](const std::string &t) {
        return std::any_of(t.begin(), t.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        });
    };
    std::vector<std::pair<const char *, std::string>> fields = {
        {"--inner", opt.inner}, {"--text", opt.text}, {"--pub", opt.pub}};
    for (const auto &b : opt.boards) {
        fields.emplace_back("--board", b);
    }
    for (const auto &img : plan.images) {
        if (img) {
            fields.emplace_back("the image name", img->name);
        }
    }
    for (const auto &[what, text] : fields) {
        if (bad(text)) {
            (void)fprintf(stderr, "fwpack: %s: '%s' holds a control character\n", what,
                          Printable(text).c_str());
            return kExitUsage;
        }
    }
    return kExitOk;
}

int CheckTexts(const CreateOptions &opt, CreatePlan *plan)
{
    if (int rc = RefuseControlBytes(opt, *plan); rc != kExitOk) {
        return rc;
    }
    if (opt.compatRaw) {
        if (opt.compatRaw->size() > PKG_COMPAT_LIST_LEN) {
            return Usage("--compat-raw: the list is longer than %s bytes", "1792");
        }
        memcpy(plan->compat.data(), opt.compatRaw->data(), opt.compatRaw->size());
    } else {
        std::vector<const char *> ptrs;
        ptrs.reserve(opt.boards.size());
        for (const auto &b : opt.boards) {
            ptrs.push_back(b.c_str());
        }
        if (UPDATE_FormatCompatList(plan->compat.data(), ptrs.data(), ptrs.size()) != 0) {
            return Usage("%sthe board names hold a '$' or do not fit 1792 bytes", "");
        }
    }
    std::array<char, PKG_HEAD_TEXT_LEN> head{};
    if (opt.headRaw) {
        if (opt.headRaw->size() > PKG_HEAD_TEXT_LEN) {
            return Usage("--head-text: the text is longer than %s bytes", "256");
        }
    } else if (UPDATE_FormatHeadText(head.data(), opt.inner.c_str(), opt.text.c_str(),
                                     opt.pub.c_str(), 0, 1) != 0) {
        return Usage("%sthe head text fields are too long, hold a '$' or do not fit 256 bytes "
                     "(inner and public version 128 characters at most, text 32)",
                     "");
    }
    return kExitOk;
}

// Refusal of one image that does not fit: the device's reason, the option that gave it. With
// --force a warning, since every device of the board refuses such a package.
bool ReportMisfit(const CreateOptions &opt, const PlannedImage &img, const char *reason)
{
    if (opt.force) {
        (void)fprintf(stderr,
                      "fwpack: warning: %s: %s: written anyway (--force); every device of layout "
                      "key %d refuses this package\n",
                      img.what.c_str(), reason, opt.key);
        return true;
    }
    (void)fprintf(stderr, "fwpack: %s: %s on layout key %d (--force writes it anyway)\n",
                  img.what.c_str(), reason, opt.key);
    return false;
}

// Every image the board's install writes, proven against its partition as the device's plan
// proves it (the board's partition table, no bad blocks, the root file system unknown). An
// image file that cannot be read is left to the writing step, which names it.
int CheckFit(const CreateOptions &opt, const CreatePlan &plan)
{
    FLASH_LAYOUT_S layout{};
    if (UPDATE_BoardLayout(opt.key, &layout) != 0) {
        return kExitOk;
    }
    PLAN_FACTS_S facts{};
    UPDATE_NominalPlanFacts(&layout, 0, &facts);
    const PLAN_INPUT_S input{0, &layout, nullptr, 0, &facts, PKG_TMP_PATH};
    std::vector<const PLAN_IMAGE_STEP_S *> rows;
    for (const PLAN_IMAGE_STEP_S &row : PlanImageSteps) {
        rows.push_back(&row);
    }
    for (const PLAN_IMAGE_STEP_S &row : PlanSlaveSteps) {
        if (layout.PartTable[row.iPartition].Size != 0) {
            rows.push_back(&row);
        }
    }
    bool fits = true;
    for (const PLAN_IMAGE_STEP_S *row : rows) {
        const MTD_SLOT_S &slot = layout.Slot[row->enSlot];
        struct stat st {};
        if (slot.MtdDev == nullptr || slot.ImageIndex < 0 ||
            slot.ImageIndex >= static_cast<int32_t>(PKG_MAX_ENTRIES)) {
            continue;
        }
        const std::optional<PlannedImage> &img = plan.images[static_cast<size_t>(slot.ImageIndex)];
        if (!img || stat(img->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        PLAN_WRITE_S write{row->enSlot, slot.MtdDev, {}};
        memcpy(write.stEntry.FileName, img->name.data(),
               std::min(img->name.size(), sizeof(write.stEntry.FileName)));
        // A length beyond the table's field fits no partition of any board.
        write.stEntry.FileLength = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX));
        write.stEntry.FlashOffset = img->flash.value_or(0);
        char reason[PLAN_REASON_LEN] = {};
        const NAND_IMAGE_FORM_E form =
            UPDATE_NandWriteForm(&layout, slot.MtdDev, FLASH_WRITER_INSTALL, 0);
        if (UPDATE_ProveWriteFits(&input, &write, form, reason, sizeof(reason)) != 0 &&
            !ReportMisfit(opt, *img, reason)) {
            fits = false;
        }
    }
    return fits ? kExitOk : kExitBad;
}

} // namespace

int PlanPackage(const CreateOptions &opt, CreatePlan *plan)
{
    const FLASH_LAYOUT_S *layout = UPDATE_FindFlashLayout(opt.key);
    const PARTITION_INFO_S *parts = UPDATE_FindPartTable(opt.key);
    plan->images.assign(PKG_MAX_ENTRIES, std::nullopt);
    int rc = PlaceImages(opt, *layout, parts, plan);
    if (rc == kExitOk) {
        rc = NameImages(opt, *layout, plan);
    }
    if (rc == kExitOk) {
        rc = CountTable(opt, plan);
    }
    if (rc == kExitOk) {
        rc = CheckTexts(opt, plan);
    }
    if (rc == kExitOk && opt.kindFiles.empty() && opt.posFiles.empty() && opt.rawEntries.empty()) {
        return Usage("%sno image given: a package carries at least one (--kernel, --program, "
                     "... or --image POS=FILE)",
                     "");
    }
    if (rc == kExitOk) {
        rc = CheckFit(opt, *plan);
    }
    return rc;
}

} // namespace fwpack
