#pragma once
// A sense on disk: its manifest `sense.json` with the capabilities it declares, and the
// fingerprint that the user's approval is bound to. The fingerprint covers the capabilities (in
// their order), the interval and the timeout; the id, the name, the TTL and the script are not
// part of it, so editing `sense.js` or renaming the sense keeps its approval.
//
// The manifest is read with a standard decoder's lenient key matching; members it does not name
// are ignored, while `capabilities` accepts only the capabilities this host has. Pure functions,
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace qv::sense {

inline constexpr size_t maxPluginID = 32;
inline constexpr Duration minInterval = seconds(5);
inline constexpr Duration maxTimeout = seconds(30);
inline constexpr Duration minTTL = seconds(120);

struct Capabilities {
  // Hosts `http.get` may reach, lower-cased, in manifest order, duplicates kept. Absent when the
  // manifest has no `http`; an explicit null counts as an empty list.
  std::optional<std::vector<std::string>> HTTP;
  std::optional<std::vector<std::string>> Sys;  // "cpu", "memory", "disk"
  bool State = false;
  std::optional<std::vector<std::string>> Secrets;  // names of readable secrets
};

struct Manifest {
  std::string ID;
  std::string Name;
  Duration Interval{0};
  Duration Timeout{0};
  Duration TTL{0};
  sense::Capabilities Capabilities;

  const std::vector<std::string>& Hosts() const;
  const std::vector<std::string>& Metrics() const;
  const std::vector<std::string>& SecretNames() const;
};

// Decodes and validates one `sense.json`.
Result<Manifest> ParseManifest(std::string_view data);

// 16 lower-case hexadecimal digits over the capabilities, the interval and the timeout.
std::string Fingerprint(const Manifest& m);

}  // namespace qv::sense
