#pragma once
// Consent windows: the one place where a tool call that needs the user's consent is confirmed,
// by exactly one matching click or exactly one matching spoken reply inside a time window.
//
// The conversation host drives a window in this order: `Reserve` before it announces the call
// (the ID is the announcement's playback reservation, strictly increasing; the generation is the
// conversation's current one), the announcement, `Issue` with the same ID and generation, then
// `AcceptClick` or `AcceptVoice` as input arrives, and `Invalidate` when it stops speaking or
// abandons the window. `Consents` holds one reserved or one open window, never both, and
// remembers per generation the last speech segment that confirmed a window, so one utterance
// never confirms twice and speech that began before the window opened never confirms at all.
// Generic acknowledgements ("ok", "yes", "好的" …) are never a spoken confirmation.
//
// `Render` makes the phrase the user says back for a destructive file operation: the verb in the
// user's language, a space, and the file's name reduced to letters and digits.
//
// Threads: every method may be called from any thread; all but `Render` take `mu_` and call
// nothing outside while holding it. A click and a spoken reply may race: the first to match
// closes the window and the other finds none.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"
#include "internal/core/state.h"
#include "internal/core/tool.h"

namespace qv::security {

// The window length when `Issue` gets no expiry.
inline constexpr Duration defaultConfirmationWait = std::chrono::seconds(30);
// The longest phrase, in characters, that `Render` gives.
inline constexpr size_t maxSpokenRunes = 60;

class Consents {
 public:
  explicit Consents(Clock& clock);
  Consents(const Consents&) = delete;
  Consents& operator=(const Consents&) = delete;

  // Reserves the window of the call about to be announced; drops an open window.
  Error Reserve(uint64_t id, uint64_t generation);
  // Opens the reserved window. An unset OpenedAt is now; an unset ExpiresAt is OpenedAt plus
  // `defaultConfirmationWait`.
  Error Issue(const core::Confirmation& c);
  // True when the click confirms the open window (which then closes).
  bool AcceptClick(uint64_t id, uint64_t generation, std::string_view digest, Time now);
  // True when the recognised segment says the open window's phrase (which then closes).
  bool AcceptVoice(const core::Recognition& segment, std::string_view digest, Time now);
  // Drops the reserved and the open window.
  void Invalidate();

 private:
  Clock& clock_;

  std::mutex mu_;
  std::optional<core::Confirmation> reserved_;  // guarded by mu_; only ID and Generation set
  std::optional<core::Confirmation> window_;    // guarded by mu_; the open window
  uint64_t lastID_ = 0;                         // guarded by mu_; highest ID ever reserved
  uint64_t generation_ = 0;                     // guarded by mu_; of the last reservation
  // Guarded by mu_: per generation, the highest segment ID that confirmed a window.
  std::map<uint64_t, uint64_t> consumedSegments_;
};

std::unique_ptr<Consents> NewConsents(Clock& clock = RealClock());

// The three verbs in the user's language (the voice section of the message catalog).
struct Words {
  std::string Write;
  std::string Overwrite;
  std::string Delete;
};

enum class Verb : int { VerbWrite = 1, VerbOverwrite = 2, VerbDelete = 3 };

struct Rendered {
  security::Verb Verb = security::Verb::VerbWrite;
  std::string Target;   // the spoken name of the file
  std::string Subject;  // the path as the call gives it
  bool Tree = false;    // a recursive delete
  std::string Phrase;   // verb, a space, spoken name
};

// The phrase to say back for the call, or nullopt when none can be made (the host then asks for
// a click instead).
std::optional<Rendered> Render(const core::Operation& op, const Words& words);

// The phrase as it is compared: lower case, without punctuation marks, quotes, brackets and
// spaces of either script.
std::string normalizePhrase(std::string_view phrase);
// Whether the normalised phrase is empty or a generic acknowledgement.
bool genericPhrase(std::string_view normalized);

}  // namespace qv::security
