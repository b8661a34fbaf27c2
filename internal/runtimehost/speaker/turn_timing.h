#pragma once
// Turn timing lines: when VOICE_TIMING is exactly "1", the host writes latency lines beginning
// "timing: " to the standard error stream: how long one spoken turn took from the end of the
// user's speech to the first sentence of the answer reaching speech synthesis, how long a
// finished-task announcement took to reach synthesis, and how quickly a spoken interruption
// stopped playback. With any other value every operation does nothing.
//
// The record collects the moments of one turn from where they happen (the held-turn commit, the
// run, the agent's events, the speaker's sentence hook, the task announcer, the final gate) and
// writes the line when the first sentence of the answer is handed to synthesis.
//
// Threads: any. `mu` guards the moments; the line is written after it is released.
// `interrupted` takes no lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace qv::runtimehost {

// Writes one diagnostic line (without its line break).
using lineWriter = std::function<void(const std::string& line)>;

// Writes to the standard error stream with the date and time in front ("2006/01/02 15:04:05 "),
// as the process's standard logger does.
void stderrLog(const std::string& line);

// Whether VOICE_TIMING is exactly "1".
bool timingEnabled();

// A duration rounded to the millisecond in duration notation: "1.234s", "1m2.5s", "350ms", "0s".
std::string timingDuration(Duration d);

class turnTiming {
 public:
  // `log` is empty when the lines are off.
  turnTiming(Clock& clock, lineWriter log);
  turnTiming(const turnTiming&) = delete;
  turnTiming& operator=(const turnTiming&) = delete;

  bool on() const { return static_cast<bool>(log); }
  // Writes a line of another part (the conversation-ready and dictation start lines).
  void logf(const std::string& line) const;

  // A held turn is about to go to turn input: how long it was held and how many segments.
  void held(Duration wait, int segments);
  // A run for the user's words became active; `voicedAt` is when their speech ended.
  void final(Time voicedAt);
  // A "text" event of the run.
  void token();
  // A sentence was handed to synthesis: the first of a timed turn or task announcement writes.
  void sentence();
  // The run's speech was flushed: whatever is left is forgotten.
  void abandon();
  // A finished task is to be spoken about.
  void taskEnded();
  // The task announcement's run started.
  void announcing();
  // An utterance over the assistant stopped speech.
  void interrupted(Time startedAt, Time heardAt, Time stoppedAt) const;

 private:
  Clock& clock;
  const lineWriter log;

  std::mutex mu;
  Time voicedAt;               // guarded by mu
  Time heardAt;                // guarded by mu
  Time modelAt;                // guarded by mu
  Time endedAt;                // guarded by mu
  bool announcingNow = false;  // guarded by mu
  Duration pendWait{0};        // guarded by mu
  int pendSegs = 0;            // guarded by mu
  Duration wait{0};            // guarded by mu
  int segs = 0;                // guarded by mu
};

// The host's record: lines on when VOICE_TIMING is "1", written with `log` (stderrLog when
// empty).
std::shared_ptr<turnTiming> newTurnTiming(Clock& clock, lineWriter log = nullptr);

}  // namespace qv::runtimehost
