#pragma once
// The collaborators the conversation host is wired with, as the host declares them. The runtime
// assembly implements each over the real subsystem and hands it to the host through a setter;
// every one may be absent, and each operation that needs one checks for it first.
//
// Threads: the host calls these from any of its threads, never while holding its lock `mu` (it
// copies the collaborator out and calls after releasing), and expects quick returns unless a
// line below says otherwise. None of them may call back into the host while it is being called.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/model.h"
#include "internal/core/speech.h"
#include "internal/core/tool.h"

namespace qv::dictation {
struct TranslationRetry;
}

namespace qv::runtimehost {

// What a turn of the agent reports to the host, in order; "run_end" comes last.
enum class AgentEventKind : uint8_t {
  MessageStart,  // "message_start": the model begins a new message
  Text,          // "text": a streamed piece of the answer
  ToolStart,     // "tool_start"
  ToolEnd,       // "tool_end"
  RunEnd,        // "run_end": Err is the outcome of the turn
};

struct AgentEvent {
  AgentEventKind Kind = AgentEventKind::MessageStart;
  std::string Text;                          // "text"
  std::string Tool;                          // "tool_start", "tool_end": the tool's name
  std::optional<core::Operation> Operation;  // "tool_start": the call
  bool Unknown = false;                      // whether a tool's effect could not be told
  qv::Error Err;                             // "tool_end": the tool failed; "run_end": the outcome
};

// Called for each event of a turn, possibly from the runtime's own threads.
using AgentSink = std::function<qv::Error(const AgentEvent&)>;

// The agent that runs turns. The runtime assembly adapts the agent runtime to it.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs one turn with `input` as the user's message, calling `sink` for each event in order;
  // returns when the turn has ended: none on success, the cancellation error when `ctx` was
  // cancelled, else the failure (a model refusal wraps llm::StatusError).
  virtual qv::Error Run(const Context& ctx, std::string_view input, const core::Emotion& emotion,
                        const core::CutShort& cut, const AgentSink& sink) = 0;
  // Runs the queued follow-up messages as a turn; success at once with nothing queued.
  virtual qv::Error RunPending(const Context& ctx, const AgentSink& sink) = 0;
  // Adds the user's words to the turn in flight and returns at once.
  virtual void Steer(std::string_view text, const core::CutShort& cut) = 0;
  // Stops the turn in flight.
  virtual void Cancel() = 0;
  // Forgets the conversation; the agent's busy refusal while a turn runs.
  virtual qv::Error ClearHistory() = 0;
  // Compacts the history when it has grown too long; errors are only logged.
  virtual qv::Error CompactIfNeeded(const Context& ctx) = 0;
  // While frozen the turn may call no further tools.
  virtual void FreezeTools(bool frozen) = 0;
  // The memory text for the prompts of the next turn.
  virtual void SetMemoryBlock(std::string_view text) = 0;
  // The messages of the turn that just ended, handed over once.
  virtual std::vector<core::Message> TakeRunMessages() = 0;
};

// Optional capability of a Runtime: runs and steering that carry the attention context note
// (a JSON text of the findings the user has just heard) for the model.
class attentionRunner {
 public:
  virtual ~attentionRunner() = default;
  virtual qv::Error RunWithAttention(const Context& ctx, std::string_view input,
                                     const core::Emotion& emotion, const core::CutShort& cut,
                                     std::string_view note, const AgentSink& sink) = 0;
  virtual void SteerWithAttention(std::string_view text, const core::CutShort& cut,
                                  std::string_view note) = 0;
};

// The long-term memory as the host uses it. Called from run, request and tool threads at once.
class Memory {
 public:
  virtual ~Memory() = default;
  // The messages of one agent run, on a thread of its own after the run.
  virtual void AfterRun(std::vector<core::Message> messages) = 0;
  // The memory text for the next run's prompts.
  virtual std::string Block() = 0;
  // One maintenance pass; a cancellation is expected when `ctx` ends.
  virtual qv::Error Maintain(const Context& ctx) = 0;
  // Notes `text`; false without error when it was already noted.
  virtual Result<bool> Remember(std::string_view text) = 0;
  // What was found for `query`; empty when nothing was.
  virtual std::string Search(std::string_view query) = 0;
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
  // Translates a history record again under operation `id`; an error when refused.
  virtual qv::Error RetryTranslation(const Context& ctx, uint64_t id,
                                     const dictation::TranslationRetry& retry) = 0;
};

// Offered by a runtime that holds resources of its own; the host's Close calls it last.
class runtimeCloser {
 public:
  virtual ~runtimeCloser() = default;
  virtual qv::Error Close() = 0;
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
class VoiceControl;
class TaskCommand;
class perceptionLoop;
struct attentionTicket;

}  // namespace qv::runtimehost
