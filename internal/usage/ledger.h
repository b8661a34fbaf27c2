#pragma once
// The records of the usage ledger (`usage.json`): one `Day` per local calendar day with its
// model rows, speech rows and output tokens per hour, and the codec of the file's compact JSON
// form. Plain values; the codec is pure and safe on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::usage {

inline constexpr int64_t ledgerVersion = 1;

// Spending on one provider's model during one day.
struct ModelRow {
  std::string Provider;
  std::string Model;
  int64_t Input = 0;  // the cached part included
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Calls = 0;
  double CostUSD = 0;     // of the calls that could be priced
  bool Unpriced = false;  // at least one call could not be priced
};

// Use of one cloud speech service during one day.
struct SpeechRow {
  std::string Kind;  // "asr" or "tts"
  std::string Provider;
  std::string Model;
  double Quantity = 0;  // seconds of audio ("asr") or characters ("tts")
  int64_t Calls = 0;
  double CostCNY = 0;
  bool Unpriced = false;
};

struct Day {
  std::string Date;  // the day key, "2026-03-14"; never written inside the day object
  std::vector<ModelRow> Models;
  std::vector<SpeechRow> Speech;
  std::vector<int64_t> Hours;  // output tokens by local hour; only as long as the last busy hour
};

struct Ledger {
  int64_t Version = ledgerVersion;
  std::map<std::string, Day> Days;  // by day key
};

// The file's compact form: no indentation, no final line feed, days in ascending key order.
Result<std::string> EncodeLedger(const Ledger& l);

// Reads the file's bytes with lenient member names; unknown members are ignored and a missing or
// null "days" means none. Broken JSON, trailing data or a wrongly typed member is an error; the
// version is the caller's to check.
Result<Ledger> DecodeLedger(std::string_view data);

}  // namespace qv::usage
