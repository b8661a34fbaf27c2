#pragma once
// What senses hand to the conversation host: one finding (`Observation`) and the host's
// attention inbox that takes it (`PerceptionInbox`). The host implements the inbox; senses reach
// it only through the two functions of their `Deps` (sink and source-inactive), which
// `InboxDeps` fills from an inbox.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"

namespace qv::sense {

struct Evidence {
  std::string Kind;  // at most 32 bytes
  std::string Ref;   // at most 512 bytes
};

struct Origin {
  std::string Primitive;  // the sense's id
  std::string Platform;
  std::string Permission;
};

struct Observation {
  std::string Status;  // "active" or "resolved"
  std::string ID;
  std::string Source;
  std::string Kind;
  std::string Scope;
  Time ObservedAt;
  Time ExpiresAt;
  std::string Summary;
  std::string Severity;  // "info", "warn" or "critical"
  std::vector<sense::Evidence> Evidence;
  sense::Origin Origin;
};

// The conversation host's attention inbox. Both operations are safe to call from any thread.
class PerceptionInbox {
 public:
  virtual ~PerceptionInbox() = default;
  // Takes the observation; the inbox's result ("accepted", "duplicate", "expired", "invalid",
  // "full" or "updated") and whether it was accepted. Senses ignore the answer.
  virtual std::pair<std::string, bool> PostObservation(const Observation& o) = 0;
  // Stops announcing what the source with this primitive (a sense id) reported.
  virtual void PauseAttentionSource(std::string_view primitive) = 0;
};

}  // namespace qv::sense
