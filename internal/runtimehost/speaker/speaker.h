#pragma once
// Speech output as the conversation host sees it: `Speaker`, and the optional capabilities the
// host asks of its speaker by checking whether it also offers them (dynamic_cast). The runtime
// assembly gives the host either a speaker over the speech session's worker or, without a speech
// session, a text-only one on which every spoken path is silent.
//
// Threads: the host calls every operation from any of its threads (turn runs, commands, the
// attention and reminder loops, the speech event pump), sometimes while it holds its session lock
// `lifeMu`. An implementation must not call back into the host from these calls except through
// the hooks it was given, and it calls those hooks outside its own locks.

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"

namespace qv::runtimehost {

class Speaker {
 public:
  virtual ~Speaker() = default;
  // Speaks one whole text under a playback id obtained from Reserve just before; returns when
  // it has been spoken or failed; "runtimehost: the session is not open" when the id is no
  // longer the state's current speech.
  virtual Error Announce(const Context& ctx, uint64_t id, std::string_view text) = 0;
  // Ends speech output for the session (called when capture stops).
  virtual Error EndSession() = 0;
  // The answer is complete: speak whatever is still buffered.
  virtual void Flush() = 0;
  // One streamed piece of the agent's answer, in order.
  virtual void OnText(std::string_view text) = 0;
  // Starts a new speech in the shared state and returns its playback id.
  virtual uint64_t Reserve() = 0;
  // After a stop, later answer text is spoken again.
  virtual void ResumeSpeaking() = 0;
  virtual Error SetMuted(bool muted) = 0;
  // Starts speech output for a newly opened session.
  virtual Error Start(const Context& ctx, uint64_t generation) = 0;
  // Stops speaking now and forgets what was queued.
  virtual Error StopSpeaking() = 0;
};

// What was heard of an answer the user interrupted, handed over once.
class cutSpeaker {
 public:
  virtual ~cutSpeaker() = default;
  virtual core::CutShort TakeCut() = 0;
};

// How many sentences of a long reply could not be queued, handed over once.
class overflowed {
 public:
  virtual ~overflowed() = default;
  virtual int TakeOverflowed() = 0;
};

// Attention notices and reminders.
class attentionOutput {
 public:
  virtual ~attentionOutput() = default;
  // Speaks a notice under a reserved playback id; `started` (may be empty) is told when its
  // first audio was scheduled. A stale id gives the cancellation error.
  virtual Error AnnounceAttention(const Context& ctx, uint64_t id, std::string_view text,
                                  std::function<void(Time)> started) = 0;
  // Whether notices can be spoken at all now (read aloud on, an output installed).
  virtual bool CanAnnounce() = 0;
  // Nothing is being or waiting to be spoken in the open session of `generation`.
  virtual bool Idle(uint64_t generation) = 0;
  // Waits until the output is idle for `generation`; the cancellation error when it is not.
  virtual Error WaitIdle(const Context& ctx, uint64_t generation) = 0;
};

// The short sound cues played inside the session, and whether echo cancellation works.
class CueSpeaker {
 public:
  virtual ~CueSpeaker() = default;
  virtual Error Cue(const Context& ctx, const core::PCM& pcm) = 0;
  virtual bool EchoEnabled() = 0;
};

// Drops whatever of the answer is queued, unspoken, without capturing what was heard.
class answerDiscarder {
 public:
  virtual ~answerDiscarder() = default;
  virtual void DiscardAnswer() = 0;
};

// Called (outside the speaker's locks) each time a sentence is handed to synthesis.
class sentenceHooked {
 public:
  virtual ~sentenceHooked() = default;
  virtual void SetSentenceHook(std::function<void()> hook) = 0;
};

// Called with the generation and the error when the speaker gives up on an answer.
class failureHooked {
 public:
  virtual ~failureHooked() = default;
  virtual void SetSpeechFailureHook(std::function<void(uint64_t generation, Error err)> hook) = 0;
};

// Final: the speaker retires its output.
class speakerCloser {
 public:
  virtual ~speakerCloser() = default;
  virtual void Close() = 0;
};

}  // namespace qv::runtimehost
