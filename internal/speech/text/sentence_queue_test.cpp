// The sentence queue: batching, dropping, the byte bound, failures, closing and waiting for
// idle, with a say function the test holds and releases.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/speech/contract/session_fakes.h"
#include "internal/speech/text/sentences.h"

namespace qv::speech {
namespace {

using sessiontest::recorder;

// Records what it is asked to say; while `hold` is set each call waits to be released (or for
// its context to end).
class sayer : public recorder {
 public:
  bool hold = false;              // guarded by mu
  bool released = false;          // guarded by mu
  Error err;                      // guarded by mu: what a finished call returns
  std::vector<std::string> said;  // guarded by mu
  int speaking = 0;               // guarded by mu

  SentenceQueue::SayFunc func() {
    return [this](const Context& ctx, const std::string& text) -> Error {
      auto reg = ctx.OnDone([this] { set([] {}); });
      std::unique_lock lock(mu);
      said.push_back(text);
      ++speaking;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold || released || ctx.Done(); });
      released = false;
      --speaking;
      cv.notify_all();
      if (Error e = ctx.Err()) return e;
      return err;
    };
  }
  void release() {
    set([&] { released = true; });
  }
  std::vector<std::string> saidSoFar() {
    std::lock_guard lock(mu);
    return said;
  }
};

Error waitIdle(SentenceQueue& q) {
  auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
  Error err = q.WaitIdle(ctx);
  cancel();
  return err;
}

TEST(SentenceQueue, TextsWaitingAreSpokenTogether) {
  sayer s;
  s.hold = true;
  SentenceQueue q(Background(), s.func());
  q.Speak("one");
  q.Speak("  \n");  // blank: ignored
  ASSERT_TRUE(s.waitUntil([&] { return s.speaking == 1; }));
  EXPECT_FALSE(q.Idle());
  for (const char* t : {"two", "three", "four"}) q.Speak(t);
  s.set([&] { s.hold = false; });
  EXPECT_FALSE(waitIdle(q));
  EXPECT_TRUE(q.Idle());
  EXPECT_EQ(s.saidSoFar(), (std::vector<std::string>{"one", "two\nthree\nfour"}));
  EXPECT_EQ(q.Dropped(), 0u);
  EXPECT_FALSE(q.TakeFailure());
}

TEST(SentenceQueue, DropCancelsTheBatchAndDiscardsWhatWaits) {
  sayer s;
  s.hold = true;
  SentenceQueue q(Background(), s.func());
  q.Speak("a");
  ASSERT_TRUE(s.waitUntil([&] { return s.speaking == 1; }));
  for (const char* t : {"b", "c", "d"}) q.Speak(t);
  s.release();  // "a" ends; "b\nc\nd" is spoken next
  ASSERT_TRUE(s.waitUntil([&] { return s.said.size() == 2 && s.speaking == 1; }));
  q.Speak("e");
  q.Speak("f");
  q.Drop();
  EXPECT_EQ(q.Dropped(), 4u) << "two of the batch after its first, and the two waiting";
  // The queue goes on after a drop (once the cancelled call has returned), and the
  // cancellation stays its idle failure.
  s.set([&] { s.hold = false; });
  q.Speak("g");
  EXPECT_TRUE(Is(waitIdle(q), ErrCanceled));
  EXPECT_TRUE(Is(waitIdle(q), ErrCanceled));
  EXPECT_FALSE(q.TakeFailure()) << "a cancellation is no failure to report";
  EXPECT_EQ(s.saidSoFar(), (std::vector<std::string>{"a", "b\nc\nd", "g"}));
}

TEST(SentenceQueue, TheByteBoundRefusesAndCounts) {
  sayer s;
  s.hold = true;
  SentenceQueue q(Background(), s.func());
  q.Speak("first");
  ASSERT_TRUE(s.waitUntil([&] { return s.speaking == 1; }));
  q.Speak(std::string(sentenceQueueMaxBytes - 4, 'x'));  // its bytes plus one: the bound - 3
  q.Speak("abc");                                        // would pass the bound by one
  q.Speak("ab");                                         // meets it exactly
  EXPECT_EQ(q.TakeOverflowed(), 1u);
  EXPECT_EQ(q.TakeOverflowed(), 0u);
  s.set([&] { s.hold = false; });
  EXPECT_FALSE(waitIdle(q));
  std::vector<std::string> said = s.saidSoFar();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].size(), sentenceQueueMaxBytes - 4 + 3) << "the big text and \"ab\"";
}

TEST(SentenceQueue, FailuresAreKeptOnce) {
  sayer s;
  const Error down = New("voice: down");
  s.err = down;
  SentenceQueue q(Background(), s.func());
  q.Speak("hello");
  EXPECT_TRUE(Is(waitIdle(q), down));
  EXPECT_TRUE(Is(q.TakeFailure(), down));
  EXPECT_FALSE(q.TakeFailure());
  s.set([&] { s.err = nullptr; });
  q.Speak("again");
  EXPECT_TRUE(Is(waitIdle(q), down)) << "the first failure of the queue's life stays";
}

TEST(SentenceQueue, CloseSpeaksWhatWaitsFirst) {
  sayer s;
  s.hold = true;
  SentenceQueue q(Background(), s.func());
  q.Speak("a");
  ASSERT_TRUE(s.waitUntil([&] { return s.speaking == 1; }));
  q.Speak("b");
  q.Speak("c");
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    q.Close();
    closed = true;
  });
  s.release();
  ASSERT_TRUE(s.waitUntil([&] { return s.said.size() == 2 && s.speaking == 1; }));
  EXPECT_FALSE(closed) << "Close waits for what was queued";
  s.release();
  closer.join();
  EXPECT_EQ(s.saidSoFar(), (std::vector<std::string>{"a", "b\nc"}));
  q.Speak("late");
  EXPECT_FALSE(q.Idle());
  EXPECT_TRUE(Is(waitIdle(q), ErrCanceled));
  q.Close();
  EXPECT_EQ(s.saidSoFar().size(), 2u);
}

// The host's wiring: the speaker's callback queues each piece; a stop of speech comes from
// another thread at any moment. Nothing deadlocks and ThreadSanitizer checks the rest.
TEST(SentenceQueue, SpeakerIntoQueueUnderStops) {
  sayer s;
  auto q = NewSentenceQueue(Background(), s.func());
  DeltaSpeaker speaker([&](const std::string& piece) { q->Speak(piece); });
  std::atomic<bool> done{false};
  std::jthread stopper([&] {
    while (!done) {
      speaker.Stop();
      q->Drop();
      speaker.Resume();
      auto [ctx, cancel] = WithTimeout(Background(), milliseconds(5));
      (void)q->WaitIdle(ctx);
      cancel();
    }
  });
  for (int i = 0; i < 500; ++i) speaker.Append("Sentence number " + std::to_string(i) + ". ");
  speaker.Flush();
  done = true;
  stopper.join();
  speaker.Resume();
  speaker.Append("Last one. ");
  (void)waitIdle(*q);  // earlier drops leave their cancellation as the idle failure
  ASSERT_FALSE(s.saidSoFar().empty());
  const std::string last = s.saidSoFar().back();
  EXPECT_TRUE(last.ends_with("Last one.")) << "the last batch ends with the last piece";
  q->Drop();
  speaker.Stop();
  q->Close();
}

}  // namespace
}  // namespace qv::speech
