#pragma once
// The attention book: the host's memory of what the senses reported, one record per finding,
// with the loss counters of findings dropped untold; and its file, `sense-attention.json`, which
// keeps it across restarts (at most 1 MiB, 128 records, nothing 7 days old; read strictly and
// written atomically, mode 0600 in a 0700 folder).
//
// Threads: the book has no lock; the perception loop's lock guards it and the tickets' owners.
// `attentionFile::save` runs with no lock held, on bytes `fit` produced under it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/runtimehost/attention/attention.h"

namespace qv::runtimehost {

inline constexpr size_t attentionMaxRecords = 128;
inline constexpr Duration attentionRetention = hours(24 * 7);
inline constexpr size_t attentionMaxBytes = 1048576;

// The content of the attention file.
struct attentionSnapshot {
  int64_t Version = 1;
  std::vector<attentionRecord> Records;  // sorted by Source, then ID
  attentionLoss Loss;
  Time LastAttempt;
};

class attentionBook {
 public:
  // Merges one sanitised observation at `now`.
  perception::Result apply(const perception::Observation& o, Time now);
  // The keys of the findings that may be offered, in offer order: open, younger than 7 days,
  // and for an automatic offer not suspended.
  std::vector<attentionKey> pending(Time now, bool automatic) const;
  // At most `limit` tickets for the keys still offerable, in the order given.
  std::vector<attentionTicket> take(const std::vector<attentionKey>& keys, size_t limit,
                                    Time now) const;
  // Removes records 7 days old or older.
  void prune(Time now);
  // Removes the least valuable record and tells which; nothing in an empty book.
  std::optional<attentionKey> evictOne();
  attentionSnapshot snapshot() const;
  // The snapshot and its encoding within both limits, evicting as needed.
  Result<std::pair<attentionSnapshot, std::string>> fit(Time now);
  // Subtracts a loss that was told to the user (never below zero).
  void consumeLoss(const attentionLoss& shown);
  // Marks every record of the sense `primitive` as suspended.
  void suspend(std::string_view primitive);

  std::map<attentionKey, std::shared_ptr<attentionRecord>> records;
  attentionLoss loss;
  Time lastAttempt;  // when the last automatic notice began to sound
};

// The book of a snapshot, with every record checked: "invalid attention snapshot", "invalid
// attention record", "missing attention location", "invalid attention sample", "invalid
// attention terminal state", "inconsistent attention state", "duplicate attention identity".
Result<std::unique_ptr<attentionBook>> newAttentionBook(const attentionSnapshot& s);

// The compact JSON of the file (keys in their fixed order, times as RFC 3339 in UTC, a zero
// time as the year-1 midnight).
Result<std::string> encodeAttentionSnapshot(const attentionSnapshot& s);
// The strict reading of that JSON: unknown keys, wrong types and trailing data are refused.
Result<attentionSnapshot> decodeAttentionSnapshot(std::string_view text);

// "invalid attention snapshot" (errAttentionSnapshot) that keeps `cause` reachable with Is/As.
Error snapshotError(const Error& cause);

// The book's persistence as the perception loop sees it.
class attentionStorage {
 public:
  virtual ~attentionStorage() = default;
  // The snapshot, or an empty one and the reason it could not be read.
  virtual std::pair<attentionSnapshot, Error> load() = 0;
  virtual Error save(std::string_view bytes) = 0;
};

// The attention file at `path` (absolute).
std::shared_ptr<attentionStorage> newAttentionFile(std::string path);

// Severity rank: critical 2, warn 1, anything else 0.
int severityRank(std::string_view severity);

}  // namespace qv::runtimehost
