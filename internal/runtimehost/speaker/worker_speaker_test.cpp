// Speech output over a scripted worker: batching, silent consumption, the give-up rule, the
// heard anchor from the (learned) speaking rate, read-aloud off, the usage report, idleness,
// and the text-only speaker.

#include "internal/runtimehost/speaker/worker_speaker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/runtimehost/speaker/errors.h"
#include "internal/speech/contract/errors.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Records every Say; calls the first-audio hook when a Say begins; a held Say waits for
// release (or its context); scripted results, one per Say, then success.
class fakeWorker final : public SpeechWorker, public speech::FirstAudioHookSetter {
 public:
  explicit fakeWorker(testing::FakeClock* clock = nullptr) : clock(clock) {}
  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  bool EchoEnabled() override { return true; }
  Error EndSession() override { return nullptr; }
  Error SetMuted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopSpeech() override {
    std::lock_guard<std::mutex> lock(mu);
    ++stops;
    return nullptr;
  }
  void SetFirstAudioHook(std::function<void()> h) override {
    std::lock_guard<std::mutex> lock(mu);
    hook = std::move(h);
  }
  Error Say(const Context& ctx, uint64_t, std::string_view text) override {
    std::function<void()> first;
    bool wait;
    Duration lasts;
    Error result;
    {
      std::lock_guard<std::mutex> lock(mu);
      first = hook;
      wait = hold;
      lasts = playFor;
      if (!results.empty()) {
        result = results.front();
        results.erase(results.begin());
      }
    }
    if (first) first();
    {
      // Counted once its first audio was reported, so a test that waits for it sees the start.
      std::lock_guard<std::mutex> lock(mu);
      said.emplace_back(text);
      cv.notify_all();
    }
    if (clock && lasts > Duration(0)) clock->Advance(lasts);
    if (wait) {
      auto reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return released || ctx.Done(); });
      released = false;
    }
    if (Error err = ctx.Err()) return err;
    return result;
  }

  bool waitSaid(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return said.size() >= n; });
  }
  std::vector<std::string> saidCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return said;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  void setHold(bool h) {
    std::lock_guard<std::mutex> lock(mu);
    hold = h;
  }

  testing::FakeClock* const clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> said;  // guarded by mu
  std::vector<Error> results;     // guarded by mu
  std::function<void()> hook;     // guarded by mu
  bool hold = false;              // guarded by mu
  bool released = false;          // guarded by mu
  Duration playFor{0};            // guarded by mu: how long each Say plays on the fake clock
  int stops = 0;                  // guarded by mu
};

class speakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    state->OpenSession();
    gen = state->Snapshot().Generation;
    worker = std::make_shared<fakeWorker>(&clock);
    speaker = NewWorkerSpeaker(worker, state, clock);
  }
  void TearDown() override {
    worker->release();
    speaker->Close();
  }
  // Waits until the output has spoken everything it was given.
  void settle() {
    auto [ctx, stop] = WithTimeout(Background(), seconds(10));
    (void)speaker->WaitIdle(ctx, gen);
    stop();
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  uint64_t gen = 0;
  std::shared_ptr<fakeWorker> worker;
  std::shared_ptr<WorkerSpeaker> speaker;
};

TEST_F(speakerTest, FirstSentenceAloneThenBatches) {
  worker->setHold(true);
  speaker->OnText("First one. Second");
  ASSERT_TRUE(worker->waitSaid(1));
  speaker->OnText(" one. Third one.");
  speaker->Flush();
  worker->setHold(false);
  worker->release();
  ASSERT_TRUE(worker->waitSaid(2));
  settle();
  EXPECT_EQ(worker->saidCopy(),
            (std::vector<std::string>{"First one.", "Second one.\nThird one."}));
  EXPECT_FALSE(state->Snapshot().Speaking);  // each batch finished its playback id
}

TEST_F(speakerTest, GivesUpOnlyAfterThreeConsecutiveFailures) {
  const Error broken = qv::New("speech: synthesis produced no audio");
  {
    std::lock_guard<std::mutex> lock(worker->mu);
    worker->results = {broken, broken, nullptr, broken, broken, broken};
  }
  std::mutex hookMu;
  std::vector<uint64_t> failedFor;  // guarded by hookMu
  auto failures = [&] {
    std::lock_guard<std::mutex> lock(hookMu);
    return failedFor;
  };
  speaker->SetSpeechFailureHook([&](uint64_t g, Error) {
    std::lock_guard<std::mutex> lock(hookMu);
    failedFor.push_back(g);
  });
  const std::vector<std::string> sentences = {"One.", "Two.", "Three.", "Four.", "Five."};
  for (size_t i = 0; i < sentences.size(); ++i) {
    speaker->OnText(sentences[i] + " ");
    ASSERT_TRUE(worker->waitSaid(i + 1));
    settle();
  }
  EXPECT_TRUE(failures().empty());  // the success in the middle reset the count
  speaker->OnText("Six. ");
  ASSERT_TRUE(worker->waitSaid(6));
  // The queue remembers its first failure, so waiting for it to go idle returns at once.
  for (int i = 0; i < 2000 && failures().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(failures(), std::vector<uint64_t>{gen});
  // The rest of this answer is dropped; a resumed output speaks again.
  speaker->OnText("Seven. ");
  speaker->Flush();
  settle();
  EXPECT_EQ(worker->saidCopy().size(), 6u);
  speaker->ResumeSpeaking();
  speaker->OnText("Eight.");
  speaker->Flush();
  ASSERT_TRUE(worker->waitSaid(7));
  EXPECT_EQ(worker->saidCopy().back(), "Eight.");
}

TEST_F(speakerTest, SuppressedAnswersAreConsumedButAnnouncementsSpeak) {
  speaker->SetSpeechSuppressed([] { return true; });
  speaker->OnText("Nobody hears this.");
  speaker->Flush();
  settle();
  EXPECT_TRUE(worker->saidCopy().empty());
  const uint64_t id = speaker->Reserve();
  EXPECT_FALSE(speaker->Announce(Background(), id, "Do you want to delete notes?"));
  EXPECT_EQ(worker->saidCopy(), std::vector<std::string>{"Do you want to delete notes?"});
}

// An announcement held in the worker on another thread, so the test can interrupt it.
struct heldAnnouncement {
  Error err;
  std::jthread thread;  // last: joined before err goes
  heldAnnouncement(WorkerSpeaker& sp, uint64_t id, std::string text, bool attention) {
    thread = std::jthread([&sp, id, text, attention, this] {
      err = attention ? sp.AnnounceAttention(Background(), id, text, nullptr)
                      : sp.Announce(Background(), id, text);
    });
  }
};

TEST_F(speakerTest, InterruptionAnchorsWhereTheListenerWas) {
  worker->setHold(true);
  const std::string batch =
      std::string(10, 'a') + "\n" + std::string(12, 'b') + "\n" + std::string(30, 'c');
  {
    heldAnnouncement a(*speaker, speaker->Reserve(), batch, false);
    ASSERT_TRUE(worker->waitSaid(1));
    clock.Advance(seconds(6));  // 27 characters at 4.5 a second: into the third line
    ASSERT_FALSE(speaker->StopSpeaking());
    clock.Advance(seconds(10));
    ASSERT_FALSE(speaker->StopSpeaking());  // a second stop keeps the first capture
    worker->release();
  }
  core::CutShort cut = speaker->TakeCut();
  EXPECT_TRUE(cut.Stopped);
  EXPECT_EQ(cut.Heard, std::string(30, 'c'));
  EXPECT_FALSE(speaker->TakeCut().Stopped);  // handed over once

  // An attention notice, and a batch whose audio had not started, capture nothing.
  {
    heldAnnouncement a(*speaker, speaker->Reserve(), batch, true);
    ASSERT_TRUE(worker->waitSaid(2));
    clock.Advance(seconds(3));
    ASSERT_FALSE(speaker->StopSpeaking());
    worker->release();
  }
  EXPECT_FALSE(speaker->TakeCut().Stopped);

  // Three characters heard: stopped, but no anchor.
  {
    heldAnnouncement a(*speaker, speaker->Reserve(), batch, false);
    ASSERT_TRUE(worker->waitSaid(3));
    ASSERT_FALSE(speaker->StopSpeaking());
    worker->release();
  }
  cut = speaker->TakeCut();
  EXPECT_TRUE(cut.Stopped);
  EXPECT_EQ(cut.Heard, "");
}

TEST_F(speakerTest, LearnsTheRateFromAFinishedBatch) {
  {
    std::lock_guard<std::mutex> lock(worker->mu);
    worker->playFor = seconds(2);
  }
  // 20 characters in 2 s: 10 a second.
  ASSERT_FALSE(speaker->Announce(Background(), speaker->Reserve(), std::string(20, 'x')));
  {
    std::lock_guard<std::mutex> lock(worker->mu);
    worker->playFor = Duration(0);
  }
  worker->setHold(true);
  const std::string batch = std::string(8, 'a') + "\n" + std::string(30, 'b');
  {
    heldAnnouncement a(*speaker, speaker->Reserve(), batch, false);
    ASSERT_TRUE(worker->waitSaid(2));
    clock.Advance(seconds(1));  // 10 characters at the learned rate: into the second line
    ASSERT_FALSE(speaker->StopSpeaking());
    worker->release();
  }
  EXPECT_EQ(speaker->TakeCut().Heard, std::string(30, 'b'));

  // A new session forgets the rate: 1 s at 4.5 a second stays in the first line.
  ASSERT_FALSE(speaker->EndSession());
  ASSERT_FALSE(speaker->Start(Background(), gen));
  {
    heldAnnouncement a(*speaker, speaker->Reserve(), batch, false);
    ASSERT_TRUE(worker->waitSaid(3));
    clock.Advance(seconds(1));
    ASSERT_FALSE(speaker->StopSpeaking());
    worker->release();
  }
  EXPECT_EQ(speaker->TakeCut().Heard, std::string(8, 'a'));
}

TEST_F(speakerTest, ReadAloudOff) {
  speaker->SetReadAloud(false);
  speaker->OnText("Lost text.");
  speaker->Flush();
  EXPECT_FALSE(speaker->CanAnnounce());
  EXPECT_TRUE(Is(speaker->Announce(Background(), speaker->Reserve(), "hello"),
                 speech::ErrSynthesisUnavailable));
  EXPECT_TRUE(Is(speaker->WaitIdle(Background(), gen), ErrCanceled));
  {
    std::lock_guard<std::mutex> lock(worker->mu);
    EXPECT_EQ(worker->stops, 1);
  }
  state->StopSpeech();
  speaker->SetReadAloud(true);
  speaker->Flush();
  settle();
  EXPECT_TRUE(worker->saidCopy().empty());  // switching on does not speak what was lost
  EXPECT_TRUE(speaker->CanAnnounce());
  EXPECT_TRUE(speaker->Idle(gen));
}

TEST_F(speakerTest, ReportsReadAloudOncePerOutput) {
  int reports = 0;
  speaker->SetReporter([&](std::string_view f) {
    EXPECT_EQ(f, "read_aloud");
    ++reports;
  });
  speaker->OnText("One. ");
  ASSERT_TRUE(worker->waitSaid(1));
  settle();
  speaker->OnText("Two. ");
  ASSERT_TRUE(worker->waitSaid(2));
  settle();
  EXPECT_EQ(reports, 1);
  speaker->ResumeSpeaking();
  EXPECT_EQ(reports, 1);  // no batch yet on the new output
  speaker->OnText("Three. ");
  ASSERT_TRUE(worker->waitSaid(3));
  settle();
  EXPECT_EQ(reports, 2);
}

TEST_F(speakerTest, ReplacingTheOutputCancelsTheBatchInFlight) {
  worker->setHold(true);  // the batch plays until its context is cancelled
  speaker->OnText("A long first sentence. ");
  ASSERT_TRUE(worker->waitSaid(1));
  EXPECT_TRUE(state->Snapshot().Speaking);
  EXPECT_FALSE(speaker->Idle(gen));
  // Retiring the output cancels the Say in flight and waits for the queue's loop to end.
  speaker->ResumeSpeaking();
  EXPECT_FALSE(state->Snapshot().Speaking);  // the cancelled batch finished its playback id
  worker->setHold(false);
  speaker->OnText("Again. ");
  ASSERT_TRUE(worker->waitSaid(2));
  settle();
  EXPECT_TRUE(speaker->Idle(gen));
}

TEST_F(speakerTest, StaleIdsAndClosing) {
  const uint64_t old = speaker->Reserve();
  speaker->Reserve();
  EXPECT_EQ(speaker->Announce(Background(), old, "x").Text(),
            "runtimehost: the session is not open");
  EXPECT_TRUE(Is(speaker->AnnounceAttention(Background(), old, "x", nullptr), ErrCanceled));
  EXPECT_TRUE(Is(speaker->BeginInputWindow(Background(), gen, 1), errInputWindowUnsupported));
  speaker->Close();
  speaker->Close();
  EXPECT_EQ(speaker->Start(Background(), gen).Text(), "runtimehost: speaker is closed");
  EXPECT_FALSE(speaker->CanAnnounce());
}

TEST(TextSpeaker, SilentEverywhere) {
  std::shared_ptr<core::State> state(core::NewState());
  std::shared_ptr<Speaker> sp = TextSpeaker(state);
  EXPECT_FALSE(sp->Start(Background(), 1));
  EXPECT_FALSE(sp->StopSpeaking());
  EXPECT_EQ(dynamic_cast<attentionOutput*>(sp.get()), nullptr);
  EXPECT_EQ(sp->Announce(Background(), sp->Reserve(), "x").Text(),
            "runtimehost: the session is not open");
  state->OpenSession();
  const uint64_t id = sp->Reserve();
  EXPECT_TRUE(state->Snapshot().Speaking);
  EXPECT_TRUE(Is(sp->Announce(Background(), id, "x"), speech::ErrSynthesisUnavailable));
  EXPECT_FALSE(state->Snapshot().Speaking);
}

}  // namespace
}  // namespace qv::runtimehost
