#pragma once
// Cutting a streamed answer into speakable pieces and speaking them in order.
//
//   - speechBoundary: where a piece ends in a buffer of code points (a sentence end, or a cut
//     of a long run at 60 code points that splits no word and no address).
//   - DeltaSpeaker: buffers streamed deltas and hands every complete piece, cleaned of markdown
//     (stripSpoken), to a speak callback.
//   - SentenceQueue: a bounded queue with one speaking thread; everything waiting is spoken as
//     one text through a say function; waiting texts can be dropped; drops, refusals and
//     failures are counted and reported; callers can wait until it is idle.
//   - splitSpeech: the same cutting and cleaning of a whole text at once.
//
// The conversation host installs one queue and one speaker per speaking output: the speaker's
// callback queues each piece with Speak, and the queue's say function speaks through the speech
// session. On a stop of speech the host calls Stop on the speaker and Drop on the queue; when it
// retires an output, Drop, Stop and then Close.
//
// Threads: every operation of both may come from any thread.
//   DeltaSpeaker: one lock; the speak callback runs under it and must not call back into the
//   same speaker.
//   SentenceQueue: one lock, never held while `say` runs; `say` runs only on the queue's own
//   speaking thread, one call at a time; Close joins that thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/speech/text/shaping.h"

namespace qv::speech {

// A piece without a sentence end is cut once it holds this many code points.
inline constexpr std::size_t speechChunkRunes = 60;
// The most the texts waiting in a queue may hold (their bytes plus one each).
inline constexpr std::size_t sentenceQueueMaxBytes = 4'194'304;

// How many leading code points of `buffer` form a complete piece; 0 when none is complete yet.
std::size_t speechBoundary(std::span<const char32_t> buffer);
// Whether the run of address characters that ends just before `pos` contains "://".
bool speechURLAt(std::span<const char32_t> buffer, std::size_t pos);

class DeltaSpeaker {
 public:
  using SpeakFunc = std::function<void(const std::string&)>;

  // A speaker without a callback ignores its input.
  DeltaSpeaker() = default;
  explicit DeltaSpeaker(SpeakFunc speak) : speak_(std::move(speak)) {}
  DeltaSpeaker(const DeltaSpeaker&) = delete;
  DeltaSpeaker& operator=(const DeltaSpeaker&) = delete;

  // Adds streamed text (UTF-8; an invalid byte reads as U+FFFD, a character cut between two
  // deltas is joined) and speaks every piece that becomes complete.
  void Append(std::string_view delta);
  // Speaks whatever remains and starts the next answer afresh.
  void Flush();
  // Ignores all input from now on and forgets what is buffered.
  void Stop();
  // Accepts input again, from an empty buffer.
  void Resume();

 private:
  void resetLocked();

  std::mutex mu_;
  std::vector<char32_t> buffer_;  // guarded by mu_: received, not yet cut
  std::string partial_;           // guarded by mu_: the start of a character cut by a delta
  SpeakFunc speak_;               // set once at construction
  bool stopped_ = false;          // guarded by mu_
  stripSpoken strip_;             // guarded by mu_
};

// The cleaned pieces of `text`, exactly as a fresh DeltaSpeaker speaks them for Append(text)
// then Flush(); empty when nothing speakable remains.
std::vector<std::string> splitSpeech(std::string_view text);

class SentenceQueue {
 public:
  // Speaks one text; returns when it was spoken or its context was cancelled.
  using SayFunc = std::function<Error(const Context& ctx, const std::string& text)>;

  // Starts the speaking thread; `ctx` is the parent of every say call's context.
  SentenceQueue(Context ctx, SayFunc say);
  ~SentenceQueue();
  SentenceQueue(const SentenceQueue&) = delete;
  SentenceQueue& operator=(const SentenceQueue&) = delete;

  // Queues one text; a blank one is ignored, one past the bound is refused and counted.
  void Speak(std::string_view text);
  // Cancels the batch being spoken and discards every waiting text.
  void Drop();
  // Texts discarded by Drop over the queue's life.
  uint64_t Dropped();
  // Texts refused by the bound since the last call.
  uint64_t TakeOverflowed();
  // The first say failure other than a cancellation since the last call, or none.
  Error TakeFailure();
  // Stops accepting texts; returns once everything queued has been spoken and the thread ended.
  void Close();
  // Nothing waits and nothing is being spoken (false once closed).
  bool Idle();
  // Waits until the queue is idle: none, or the first failure (cancellation included) of any say
  // call in the queue's life; the cancellation error for a closed queue, ctx's error when it ends.
  Error WaitIdle(const Context& ctx);

 private:
  void run();
  void notifyIdleLocked();

  const Context ctx_;
  const SayFunc say_;
  Chan<bool> wake_{1};

  std::mutex mu_;
  std::deque<std::string> pending_;  // guarded by mu_
  std::size_t bytes_ = 0;            // guarded by mu_: pending texts' bytes plus one each
  bool closed_ = false;              // guarded by mu_
  uint64_t dropped_ = 0;             // guarded by mu_
  uint64_t overflow_ = 0;            // guarded by mu_
  std::size_t inFlight_ = 0;         // guarded by mu_: texts in the batch being spoken
  CancelFunc activeCancel_;          // guarded by mu_
  Error failure_;                    // guarded by mu_
  Error idleFailure_;                // guarded by mu_
  std::shared_ptr<Event> changed_ = std::make_shared<Event>();  // guarded by mu_

  std::mutex joinMu_;    // lets Close come from several threads
  std::jthread thread_;  // last: starts once everything above is ready
};

// A queue over `say` with its speaking thread running.
std::unique_ptr<SentenceQueue> NewSentenceQueue(Context ctx, SentenceQueue::SayFunc say);

}  // namespace qv::speech
