// Building the JSON reports of fwpack's verbs with Json.
#include "json_out.h"

#include "fwpack.h"
#include "runtime/fs.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace fwpack {

namespace {

std::string WholeFileSha256(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return "";
    }
    return FileSha256(fd.get(), 0, static_cast<uint64_t>(st.st_size));
}

Json OrNull(const std::string &s)
{
    return s.empty() ? Json(nullptr) : Json(JsonText(s));
}

} // namespace

Json JsonHeader(const char *verb, const std::string &path)
{
    return {{"schema_version", kJsonSchemaVersion},
            {"verb", verb},
            {"file", JsonText(path)},
            {"sha256", OrNull(WholeFileSha256(path))}};
}

Json PackageJson(const Package &pkg, const FLASH_LAYOUT_S *layout, int key)
{
    Json doc;
    doc["size"] = pkg.size;
    doc["head_text"] = JsonText(pkg.headText);
    doc["inner_version"] = JsonText(pkg.head.szInnerVersion);
    doc["text"] = JsonText(pkg.head.szField1);
    doc["pub_version"] = JsonText(pkg.head.szPubVersion);
    doc["crc_sum"] = JsonText(pkg.head.szCrcSum);
    doc["has_crc"] = pkg.head.iHasCrc != 0;
    doc["stored_crc"] = pkg.head.ulCrc;
    doc["computed_crc"] = pkg.computedCrc;
    doc["crc_ok"] = pkg.computedCrc == pkg.head.ulCrc;
    doc["boards"] = Json::array();
    for (const auto &b : pkg.boards) {
        doc["boards"].push_back(JsonText(b));
    }
    doc["key"] = key;
    doc["count"] = pkg.hasCount ? Json(pkg.count) : Json(nullptr);
    doc["entries"] = Json::array();
    for (size_t i = 0; i < pkg.entries.size(); ++i) {
        const FILE_STRUCT_S &e = pkg.entries[i];
        doc["entries"].push_back({{"position", i},
                                  {"name", JsonText(EntryName(e))},
                                  {"length", e.FileLength},
                                  {"offset", e.FileOffset},
                                  {"flash_offset", e.FlashOffset},
                                  {"reserved", e.Reserved},
                                  {"kind", OrNull(KindAt(layout, static_cast<uint32_t>(i)))},
                                  {"sha256", OrNull(pkg.digests[i])}});
    }
    doc["problems"] = Json::array();
    for (const auto &p : pkg.problems) {
        doc["problems"].push_back(JsonText(p));
    }
    doc["ok"] = pkg.problems.empty();
    return doc;
}

Json SignatureJson(const SignatureFile &sig)
{
    if (!sig.present) {
        return nullptr;
    }
    return {{"file", JsonText(sig.path)},
            {"malformed", sig.malformed},
            {"key_id", OrNull(sig.keyId)},
            {"form", sig.malformed ? Json(nullptr) : Json(sig.prehashed ? "prehashed" : "legacy")},
            {"trusted_comment", sig.malformed ? Json(nullptr) : Json(JsonText(sig.trusted))}};
}

void PrintJson(const Json &doc)
{
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    printf("%s\n", text.c_str());
}

} // namespace fwpack
