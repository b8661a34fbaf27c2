#pragma once
// The turn hold: keeps the recognised text of a conversation turn for a short time after each
// final utterance, so that a following utterance of the same session joins it into one turn
// instead of starting a second agent run.
//
// How long it waits depends on how the text ends: briefly after a finished sentence, longer
// after a comma or a connective word. When the time runs out, or the turn has grown too long,
// the held turn goes to the commit function. The final gate adds utterances and pauses and
// resumes the hold while the user speaks; a retracted run is put back with `seed`; session,
// mute, cancel and dictation operations clear it.
//
// Threads: every operation may be called from any thread, also while the caller holds the host's
// locks; `mu` is taken last and, while it is held, nothing but the clock and the timers is
// called. The commit runs on the clock's timer thread after `mu` is released, so it must be
// short (the host posts it to a worker of its own). Stopping a timer may not prevent a run that
// has already begun; the arming counter makes such a late run harmless.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/core/speech.h"

namespace qv::runtimehost {

// One held conversation turn.
struct heldTurn {
  uint64_t Generation = 0;
  std::string Text;  // the utterances joined in order, nothing put between them
  int Shown = 0;     // bytes at the start of Text that are already in the transcript
  core::Recognition First;
  core::Recognition Last;
  int Segments = 0;
  Time Since;  // when the turn began to be held
};

enum class turnEnd : uint8_t {
  turnEndNeutral = 0,
  turnEndComplete = 1,
  turnEndIncomplete = 2,
};

inline constexpr Duration holdComplete = milliseconds(200);
inline constexpr Duration holdIncomplete = milliseconds(1100);
inline constexpr Duration holdNeutral = milliseconds(500);
inline constexpr int holdMaxSegments = 4;
inline constexpr Duration holdMaxSpan = seconds(10);
inline constexpr Duration holdPausedFallback = seconds(32);

// How a text ends: complete after a sentence mark or a sentence-final particle, incomplete after
// a comma or a connective word, neutral otherwise (trailing white space ignored).
turnEnd classifyTurnEnd(std::string_view text);
// The hold time of an ending.
Duration holdDelay(turnEnd e);

// Always owned by a shared_ptr (newTurnHold): a timer that fires while the hold is being
// destroyed holds it alive for its run.
class turnHold : public std::enable_shared_from_this<turnHold> {
 public:
  // `clock` gives the time and the one-shot timers; `commit` receives each due turn.
  turnHold(Clock& clock, std::function<void(heldTurn)> commit);
  ~turnHold();
  turnHold(const turnHold&) = delete;
  turnHold& operator=(const turnHold&) = delete;

  // Joins the utterance to the held turn of its generation, or starts a new turn (a turn of
  // another generation is dropped); re-arms, at once when the turn is capped.
  void add(const core::Recognition& rec, std::string_view text);
  // Holds the given turn (a retracted run's words), re-armed for its text; no cap test.
  void seed(heldTurn turn);
  // Suspends the countdown while the user speaks (a 32 s fallback), unless capped.
  void pause(uint64_t generation);
  // Re-arms a paused turn of the generation for its text.
  void resume(uint64_t generation);
  // Forgets the held turn; whether one was held.
  bool clear();
  // Whether a turn of the generation is held.
  bool pending(uint64_t generation);

 private:
  // The timer's run: commits the turn only for the arming it was made for.
  void fire(uint64_t armed);
  // mu held.
  void bumpLocked();
  void armLocked(Duration d);
  bool cappedLocked() const;

  Clock& clock;
  const std::function<void(heldTurn)> commit;

  std::mutex mu;
  heldTurn turn;                 // guarded by mu
  bool has = false;              // guarded by mu
  bool paused = false;           // guarded by mu
  uint64_t seq = 0;              // guarded by mu: every change increments it
  std::unique_ptr<Timer> timer;  // guarded by mu
};

std::shared_ptr<turnHold> newTurnHold(Clock& clock, std::function<void(heldTurn)> commit);

}  // namespace qv::runtimehost
