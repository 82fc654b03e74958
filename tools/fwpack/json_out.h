// The machine-readable reports of info, verify and check: one document shape for the three
// verbs (docs/fwpack-json.schema.json), versioned so that a CI job can tell what it reads.
#pragma once

#include "flash/flash.h"
#include "reader.h"
#include "sign.h"

#include <nlohmann/json.hpp>
#include <string>

namespace fwpack {

// Fields keep the order they are written in, for people reading the document too.
using Json = nlohmann::ordered_json;

// Raised whenever a field changes meaning or goes away; new fields leave it as it is.
inline constexpr int kJsonSchemaVersion = 1;

// The fields every verb's document starts with: schema version, verb, file and its SHA-256.
Json JsonHeader(const char *verb, const std::string &path);

// The package's header, table and problems.
Json PackageJson(const Package &pkg, const FLASH_LAYOUT_S *layout, int key);

// The signature beside a package as it reads (null when there is none).
Json SignatureJson(const SignatureFile &sig);

// The document on standard output, indented, with invalid text never reaching it.
void PrintJson(const Json &doc);

} // namespace fwpack
