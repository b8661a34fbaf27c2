#pragma once
// The perception inbox: the bounded, de-duplicating queue between the senses and the
// conversation host. A sense turns each finding into an `Observation`; the host puts it into the
// inbox, whose owner (the host's perception loop) drains it into the attention book.
//
// The inbox checks every observation against fixed byte limits, refuses stale and malformed
// ones, recognises repeated reports of one finding (same Source and ID), lets a newer report
// replace the copy still waiting, bounds the queue (16) and the findings it remembers (128), and
// counts every outcome. It never blocks a caller and never grows without bound.
//
// Threads: Put, Next and Counts may be called from any thread; one mutex serialises them. The
// ready signal is a non-blocking send on a channel of capacity 1, so a burst of Puts leaves one
// pending signal; Next signals again while observations remain. No hook is called under the
// lock. Nothing here is saved.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"

namespace qv::perception {

// Status of an observation; an empty status is read as active.
inline constexpr std::string_view StatusActive = "active";
inline constexpr std::string_view StatusResolved = "resolved";

// Severity as the senses give it; the inbox stores it unchecked.
inline constexpr std::string_view SeverityInfo = "info";
inline constexpr std::string_view SeverityWarn = "warn";
inline constexpr std::string_view SeverityCritical = "critical";

// Byte limits of the fields, and the inbox's bounds.
inline constexpr size_t MaxID = 128;
inline constexpr size_t MaxSource = 64;
inline constexpr size_t MaxKind = 64;
inline constexpr size_t MaxScope = 256;
inline constexpr size_t MaxSummary = 2048;
inline constexpr size_t MaxWaiting = 16;
inline constexpr size_t MaxSeen = 128;
inline constexpr size_t MaxEvidence = 4;
inline constexpr size_t MaxEvidenceKind = 32;
inline constexpr size_t MaxEvidenceRef = 512;
inline constexpr size_t MaxOriginField = 64;
inline constexpr Duration MaxTTL = hours(1);

// A supporting reference.
struct Evidence {
  std::string Kind;
  std::string Ref;
  bool operator==(const Evidence&) const = default;
};

// Where a finding came from; Primitive is the id of the sense that produced it.
struct Origin {
  std::string Primitive;
  std::string Platform;
  std::string Permission;
  bool operator==(const Origin&) const = default;
};

// One finding of a sense. Its identity is (Source, ID).
struct Observation {
  std::string Status;  // "active" or "resolved"
  std::string ID;
  std::string Source;
  std::string Kind;
  std::string Scope;
  Time ObservedAt;
  Time ExpiresAt;
  std::string Summary;  // the text that may be spoken; untrusted
  std::string Severity;
  std::vector<perception::Evidence> Evidence;
  perception::Origin Origin;
  bool operator==(const Observation&) const = default;
};

// What Put did.
enum class Result : int {
  Accepted = 0,
  Duplicate = 1,
  Expired = 2,
  Invalid = 3,
  Full = 4,
  Updated = 5,
};
// "accepted", "duplicate", ...; "result(%d)" for a value outside the table.
std::string String(Result r);

// Outcomes since the inbox was made; each Put adds one to exactly one counter.
struct Counts {
  uint64_t Updated = 0;
  uint64_t Accepted = 0;
  uint64_t Duplicate = 0;
  uint64_t Expired = 0;
  uint64_t Invalid = 0;
  uint64_t Full = 0;
};

class Inbox {
 public:
  // `now` is read once per Put.
  explicit Inbox(std::function<Time()> now) : now_(std::move(now)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Takes a copy of `o`; never blocks.
  Result Put(const Observation& o);
  // The oldest waiting observation; false when none waits.
  std::pair<Observation, bool> Next();
  perception::Counts Counts();
  // A value here means observations may be waiting.
  Chan<bool>& Ready() { return ready_; }

 private:
  using seenKey = std::pair<std::string, std::string>;  // Source, ID
  Result validate(const Observation& o, Time now) const;
  void forgetExpired(Time now);
  void signal();
  Result count(Result r);

  const std::function<Time()> now_;
  std::mutex mu_;
  std::vector<Observation> waiting_;     // guarded by mu_: oldest first
  std::map<seenKey, Observation> seen_;  // guarded by mu_
  perception::Counts counts_;            // guarded by mu_
  Chan<bool> ready_{1};
};

}  // namespace qv::perception
