/*
 * Holds back recognised text briefly so that later segments of the same generation can join it
 * before one commit. classifyTurnEnd reads the trailing mark or particle and holdDelay maps it to
 * a wait. Every state change under the mutex bumps seq and re-arms the single timer, and a
 * callback carrying an older seq does nothing. The timer keeps only a weak reference, and fire
 * calls commit after releasing the lock, so commit may call back into the hold without deadlocking
 * on the non-recursive mutex.
 */
#include "internal/runtimehost/utterances/turn_hold.h"

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/runtimehost/utterances/intents.h"

namespace qv::runtimehost {

turnEnd classifyTurnEnd(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return turnEnd::turnEndNeutral;
  char32_t last = DecodeLastRune(text).rune;
  // Full-width and ASCII question marks, full stops and exclamation marks end a complete turn.
  // Commas, checked next, mark it incomplete.
  if (std::u32string_view(U"？。！?.!").find(last) != std::u32string_view::npos) {
    return turnEnd::turnEndComplete;
  }
  if (std::u32string_view(U"，、,").find(last) != std::u32string_view::npos) {
    return turnEnd::turnEndIncomplete;
  }
  for (std::string_view s : incompleteSuffixes()) {
    if (text.ends_with(s)) return turnEnd::turnEndIncomplete;
  }
  for (std::string_view s : completeSuffixes()) {
    if (text.ends_with(s)) return turnEnd::turnEndComplete;
  }
  return turnEnd::turnEndNeutral;
}

Duration holdDelay(turnEnd e) {
  switch (e) {
    case turnEnd::turnEndComplete:
      return holdComplete;
    case turnEnd::turnEndIncomplete:
      return holdIncomplete;
    default:
      return holdNeutral;
  }
}

turnHold::turnHold(Clock& c, std::function<void(heldTurn)> commitFn)
    : clock(c), commit(std::move(commitFn)) {}

turnHold::~turnHold() {
  std::lock_guard<std::mutex> lock(mu);
  if (timer) timer->Stop();
}

std::shared_ptr<turnHold> newTurnHold(Clock& clock, std::function<void(heldTurn)> commit) {
  return std::make_shared<turnHold>(clock, std::move(commit));
}

void turnHold::bumpLocked() {
  ++seq;
  if (timer) {
    timer->Stop();
    timer.reset();
  }
}

// A turn is capped once it has holdMaxSegments segments or has been held for holdMaxSpan since it
// began.
bool turnHold::cappedLocked() const {
  return turn.Segments >= holdMaxSegments || clock.Now() - turn.Since >= holdMaxSpan;
}

void turnHold::armLocked(Duration d) {
  uint64_t armed = seq;
  std::weak_ptr<turnHold> weak = weak_from_this();
  // The callback holds a weak reference, so a hold already destroyed is simply skipped. armed ties
  // the callback to the seq current when the timer was armed.
  timer = clock.AfterFunc(d, [weak, armed] {
    if (std::shared_ptr<turnHold> h = weak.lock()) h->fire(armed);
  });
}

void turnHold::add(const core::Recognition& rec, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu);
  bumpLocked();
  paused = false;
  // A segment of the same generation is appended to the held text; any other generation replaces
  // the held turn, whose text is then lost unless it was already committed.
  if (has && turn.Generation == rec.Generation) {
    turn.Text += text;
    turn.Last = rec;
    ++turn.Segments;
  } else {
    turn = heldTurn{.Generation = rec.Generation,
                    .Text = std::string(text),
                    .Shown = 0,
                    .First = rec,
                    .Last = rec,
                    .Segments = 1,
                    .Since = clock.Now()};
    has = true;
  }
  // A capped turn is armed with zero delay so it commits at once instead of waiting again.
  armLocked(cappedLocked() ? Duration(0) : holdDelay(classifyTurnEnd(turn.Text)));
}

void turnHold::seed(heldTurn t) {
  std::lock_guard<std::mutex> lock(mu);
  bumpLocked();
  paused = false;
  // A zero Since is replaced with now, so the cap is measured from seeding.
  if (t.Since == Time{}) t.Since = clock.Now();
  turn = std::move(t);
  has = true;
  armLocked(holdDelay(classifyTurnEnd(turn.Text)));
}

void turnHold::pause(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu);
  // Pausing is refused for a capped turn, so a pause cannot extend it beyond the caps.
  if (!has || turn.Generation != generation || paused || cappedLocked()) return;
  bumpLocked();
  paused = true;
  armLocked(holdPausedFallback);
}

void turnHold::resume(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu);
  if (!has || turn.Generation != generation || !paused) return;
  bumpLocked();
  paused = false;
  armLocked(holdDelay(classifyTurnEnd(turn.Text)));
}

bool turnHold::clear() {
  std::lock_guard<std::mutex> lock(mu);
  bumpLocked();
  bool was = has;
  turn = heldTurn{};
  has = false;
  paused = false;
  return was;
}

bool turnHold::pending(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu);
  return has && turn.Generation == generation;
}

void turnHold::fire(uint64_t armed) {
  heldTurn taken;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A timer armed before the latest bump, or one firing after clear, finds seq moved on and
    // returns.
    if (armed != seq || !has) return;
    ++seq;
    timer.reset();
    taken = std::move(turn);
    turn = heldTurn{};
    has = false;
    paused = false;
  }
  commit(std::move(taken));
}

}  // namespace qv::runtimehost
