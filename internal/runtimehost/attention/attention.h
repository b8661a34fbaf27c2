#pragma once
// The attention records the conversation host shares between its parts: the identity of a
// finding, the options that start attention, the book's loss counters and the ticket of a finding
// taken out of the book to be spoken. The book, its file and the loop are in attention_book.h and
// perception_loop.h; the host holds only pointers to them.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/perception/inbox.h"

namespace qv::runtimehost {

// The identity of a finding: the inbox's (Source, ID).
struct attentionKey {
  std::string Source;
  std::string ID;
  auto operator<=>(const attentionKey&) const = default;
  bool operator==(const attentionKey&) const = default;
};

// A redactor: the text with every secret replaced, and whether anything was replaced or repaired.
// Called from the perception loop's thread; must be safe from any thread.
using attentionRedactor = std::function<std::pair<std::string, bool>(std::string_view)>;

// What starts attention (Host::StartPerception).
struct AttentionOptions {
  std::string Path;                                                  // the attention file; absolute
  attentionRedactor Redact;                                          // required
  std::function<bool(const perception::Origin&)> SourceActive;       // required
  std::function<bool(const perception::Observation&)> AllowContext;  // optional
};

// Findings dropped or refused without being told to the user.
struct attentionLoss {
  uint64_t IngressFull = 0;
  uint64_t Evicted = 0;
  uint64_t UnannouncedExpired = 0;
  uint64_t Invalid = 0;
  uint64_t UnknownResolve = 0;
  uint64_t sum() const {
    return IngressFull + Evicted + UnannouncedExpired + Invalid + UnknownResolve;
  }
  bool operator==(const attentionLoss&) const = default;
};

// One finding of the book.
struct attentionRecord {
  perception::Observation Observation;  // the latest accepted report, sanitised
  Time FirstSeen;
  Time AnnouncedAt;       // zero while not spoken
  std::string EndReason;  // "", "resolved" or "superseded"
  bool Suspended = false;
  bool operator==(const attentionRecord&) const = default;
};

// A finding taken out of the book to be spoken.
struct attentionTicket {
  attentionKey key;
  std::shared_ptr<attentionRecord> owner;  // the record it was taken from (compared by identity)
  perception::Observation observation;     // a copy
  bool suspended = false;
  std::string spoken;  // filled by formatAttention
};

}  // namespace qv::runtimehost
