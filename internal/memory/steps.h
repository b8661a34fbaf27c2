#pragma once
// The model steps that change the memory files: extraction of a run's events and candidate facts
// from its digest, judging candidates against the profile and applying the verdicts, merging a
// profile over its cap, and the daily review. Each step is one bare completion under its own
// 60-second limit with a fixed prompt that demands a JSON object; what the model may do is
// bounded here: facts of other kinds and out-of-range decisions are dropped, only dated lines
// change, additions stop at the cap (measured once per batch) and a merge that does not shrink
// the profile is refused.
//
// The steps keep no state and hold no lock; they may run at once on several threads and meet
// only at the profile's content check. Messages go to `log`, one line each without the
// "memory: " prefix (the caller adds it).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/memory/completer.h"
#include "internal/memory/store.h"

namespace qv::memory {

inline constexpr Duration callTimeout = std::chrono::seconds(60);
inline constexpr size_t partLimit = 300;
inline constexpr size_t eventByteLimit = 800;

// Receives one message line (without "memory: " and the line feed).
using LogFunc = std::function<void(std::string_view line)>;

struct Event {
  std::string what, result;
};
struct Fact {
  std::string kind, statement;
};
struct Extraction {
  std::vector<Event> events;
  std::vector<Fact> facts;
};
struct Decision {
  int64_t index = 0;
  std::string action, old_line, reason;
};
struct Verdict {
  int64_t index = 0;
  std::string action, reason;
};

// The JSON object between the answer's first "{" and last "}", members matched without regard
// to case, unknown ones ignored.
Result<Extraction> DecodeExtraction(std::string_view answer);
Result<std::vector<Decision>> DecodeDecisions(std::string_view answer);
Result<std::vector<Verdict>> DecodeVerdicts(std::string_view answer);

// Events and candidate facts of a run; no call for an empty digest.
Result<Extraction> Extract(const Context& ctx, Completer& c, std::string_view digest,
                           const std::vector<std::string>& known, Clock& clock = RealClock());
// Appends the events at `now`, one minute apart by their number.
Error WriteEvents(const Store& s, const std::vector<Event>& events, Time now);
// One decision per candidate; no call without candidates.
Result<std::vector<Decision>> Judge(const Context& ctx, Completer& c,
                                    const std::vector<std::string>& active,
                                    const std::vector<Fact>& facts, Clock& clock = RealClock());
// Judges the candidates and applies the decisions to the profile.
Error ApplyFacts(const Context& ctx, Completer& c, const Store& s, const std::vector<Fact>& facts,
                 Time now, const LogFunc& log, Clock& clock = RealClock());
// Merges the assistant's lines of the profile into fewer, shorter ones.
Error Consolidate(const Context& ctx, Completer& c, const Store& s, Time now,
                  Clock& clock = RealClock());
// One verdict per entry; no call without entries.
Result<std::vector<Verdict>> Review(const Context& ctx, Completer& c, Day today,
                                    const std::vector<std::string>& entries,
                                    const std::vector<std::string>& events,
                                    Clock& clock = RealClock());

}  // namespace qv::memory
