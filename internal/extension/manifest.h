#pragma once
// An extension's manifest (`extension.json`) and the subset of JSON Schema in which it declares
// its parameters: validation, the canonical parameters text that the settings window, the
// describe tool and the approval fingerprint share, the settings window's parameter rows, and
// the check of one call's arguments, whose result is the argument object the script receives.
//
// The manifest is read with the lenient key matching of a standard JSON decoder (a key matches
// its field without regard to letter case, a repeated key keeps its last value) but refuses
// unknown keys and anything after the object. Call arguments are read strictly: exact keys, no
// duplicates, no trailing data. Pure functions over bytes, safe from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::extension {

inline constexpr size_t maxManifest = 65536;
inline constexpr size_t maxID = 32;
inline constexpr size_t maxName = 80;          // characters
inline constexpr size_t maxDescription = 500;  // characters
inline constexpr Duration defaultTimeout = seconds(5);
inline constexpr Duration maxTimeout = seconds(30);
inline constexpr size_t maxNetworkHosts = 8;
inline constexpr size_t maxHostLength = 253;
inline constexpr size_t maxSchema = 8192;
inline constexpr size_t maxProperties = 20;
inline constexpr size_t maxEnum = 50;
inline constexpr size_t maxEnumValue = 100;  // characters

// One declared parameter (or the element of an array parameter).
struct Property {
  std::string Type;
  std::string Description;
  std::vector<std::string> Enum;
  std::shared_ptr<const Property> Items;  // null when absent
};

struct Schema {
  std::string Type;
  std::string Description;
  std::map<std::string, Property> Properties;
  std::vector<std::string> Required;
  std::optional<bool> AdditionalProperties;  // absent differs from false
};

// One row of the settings window's parameter list.
struct Param {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  std::vector<std::string> Enum;
};

struct Manifest {
  std::string ID;           // as written
  std::string Name;         // trimmed
  std::string Description;  // trimmed
  std::string Parameters;   // canonical parameters text
  extension::Schema Schema;
  Duration Timeout{0};
  std::vector<std::string> Network;  // declared hosts, in order
};

// Validates one `extension.json`; the first error met.
Result<Manifest> ParseManifest(std::string_view data);

// Validates a parameter schema (the raw `parameters` value).
Result<Schema> ParseSchema(std::string_view raw);

// The schema as compact JSON with a fixed key order and sorted parameter names, so that two
// manifests that differ only in layout or key case give the same text.
std::string CanonicalParameters(const Schema& s);

// One row per parameter, in ascending order of name.
std::vector<Param> Params(const Schema& s);

// Checks one call's arguments (a JSON object text) against the schema; the result maps each
// given name to its checked value.
Result<jsruntime::Record> Validate(const Schema& s, std::string_view raw);

}  // namespace qv::extension
