#pragma once
// The collaborators the conversation host is wired with, as the host declares them. The runtime
// assembly implements each over the real subsystem and hands it to the host through a setter;
// every one may be absent, and each operation that needs one checks for it first.
//
// Threads: the host calls these from any of its threads, never while holding its lock `mu` (it
// copies the collaborator out and calls after releasing), and expects quick returns unless a
// line below says otherwise. None of them may call back into the host while it is being called.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"

namespace qv::runtimehost {

// The agent that runs turns, as far as the host's commands need it; the turn itself (`Run`,
// `RunPending`, the run's messages) joins here with the agent runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Adds the user's words to the turn in flight and returns at once.
  virtual void Steer(std::string_view text, const core::CutShort& cut) = 0;
  // Stops the turn in flight.
  virtual void Cancel() = 0;
  // Forgets the conversation; the agent's busy refusal while a turn runs.
  virtual Error ClearHistory() = 0;
  // Compacts the history when it has grown too long; errors are only logged.
  virtual Error CompactIfNeeded(const Context& ctx) = 0;
  // While frozen the turn may call no further tools.
  virtual void FreezeTools(bool frozen) = 0;
  // The memory text for the prompts of the next turn.
  virtual void SetMemoryBlock(std::string_view text) = 0;
};

// Usage facts: fixed names and codes, never text of the conversation.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void Event(std::string_view name) = 0;
  virtual void Error(std::string_view code) = 0;
  virtual void Feature(std::string_view name) = 0;
};

// The dictation lane as the host drives it.
class DictationLane {
 public:
  virtual ~DictationLane() = default;
  // Abandons the dictation being captured; no outcome follows.
  virtual void Abort() = 0;
  // A dictation is being captured.
  virtual bool Active() = 0;
  // One recognised segment (trimmed, never empty).
  virtual void Append(std::string text) = 0;
  // Begins capturing a dictation whose reports carry operation id `id`.
  virtual qv::Error Begin(const Context& ctx, uint64_t id) = 0;
  // Cancels the processing of operation `id` while it may still be cancelled.
  virtual bool CancelProcessing(uint64_t id) = 0;
  // Ends capture and finishes, processes and delivers; `awaiting`: a recognition result of the
  // dictation's speech is still on its way.
  virtual void End(const Context& ctx, bool awaiting) = 0;
  // Capture has ended and late segments are still accepted.
  virtual bool Finishing() = 0;
  // A final result was refused for the dictation: "after_end", "gate" or "window".
  virtual void MarkDropped(std::string_view reason) = 0;
  // A recognition result of the dictation was lost.
  virtual void MarkLost() = 0;
};

// The sense registry as the host's Close sees it.
class SenseHost {
 public:
  virtual ~SenseHost() = default;
  virtual void Stop() = 0;
};

// The memory housekeeping loop: one more pass is wanted.
class housekeeper {
 public:
  virtual ~housekeeper() = default;
  virtual void Trigger() = 0;
};

// Declared with the parts of the host that use them.
class Memory;
class VoiceControl;
class TaskCommand;
class perceptionLoop;
struct attentionTicket;

}  // namespace qv::runtimehost
