// The waiting cue: which states ask for which cue, the status lines (each written once while it
// stays the same), a refused cue, and the loop's 4 s ticks on a fake clock with Start and Stop.

#include "internal/runtimehost/speaker/pulser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// A cue speaker where every cue succeeds and the echo setting is fixed at construction. The
// pulser's choice of cue depends on EchoEnabled.
class echoSpeaker final : public CueSpeaker {
 public:
  explicit echoSpeaker(bool on) : on(on) {}
  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  bool EchoEnabled() override { return on; }
  const bool on;
};

// Builds a Pulser over real notifications bound to a recording session, a fresh state and a line
// collector, all on one fake clock. Tests read the cues back with session.kinds() and the lines
// with logged().
struct pulserRig {
  testing::FakeClock clock;
  recordingCues session;
  std::unique_ptr<speech::Notifications> cues;
  std::shared_ptr<core::State> state{core::NewState()};
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::unique_ptr<Pulser> pulser;

  // By default the ticker is a real ticker driven by the fake clock, so clock.Advance fires ticks.
  // A test can pass its own ticker instead.
  explicit pulserRig(bool echo = true, TickerFunc ticker = nullptr) {
    speech::Notifications::Options opts;
    opts.log = [](const std::string&) {};
    opts.clock = &clock;
    cues = std::make_unique<speech::Notifications>(nullptr, testCues(), opts);
    Result<std::unique_ptr<Pulser>> p = NewPulser(PulserConfig{
        .Notifications = std::make_shared<speech::CueBinding>(cues->BindSession(&session)),
        .State = state,
        .Speaker = std::make_shared<echoSpeaker>(echo),
        .NewTicker = ticker ? ticker : [this](Duration d) { return realTicker(clock, d); },
        .Log =
            [this](const std::string& line) {
              // Lines come from the pulser's loop thread as well as from the test, hence the lock.
              std::lock_guard<std::mutex> lock(mu);
              lines.push_back(line);
            },
        .Now = &clock,
    });
    EXPECT_TRUE(p.has_value());
    pulser = std::move(*p);
  }
  ~pulserRig() {
    // The pulser is destroyed first so that its loop ends before the notifications it cues through
    // are closed.
    pulser.reset();
    EXPECT_FALSE(cues->Close(Background()));
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // Opens a voice confirmation in the current generation that expires 30 s from now. A pending
  // confirmation is what asks for NeedsYou.
  void pend() {
    const uint64_t gen = state->Snapshot().Generation;
    ASSERT_FALSE(state->SetConfirmation({.ID = 1,
                                         .Generation = gen,
                                         .OperationDigest = "d",
                                         .OpenedAt = clock.Now(),
                                         .ExpiresAt = clock.Now() + seconds(30),
                                         .Kind = std::string(core::ConfirmationVoice),
                                         .Phrase = "delete notes"}));
  }
  void card(core::TaskStatus status) {
    core::Task t;
    t.ID = "t1";
    t.Title = "tidy";
    t.Status = status;
    ASSERT_FALSE(state->SetTask(t));
  }
};

// A missing state or speaker is reported first. With both present, the absent notifications are
// named.
TEST(Pulser, NeedsEveryPart) {
  auto state = std::shared_ptr<core::State>(core::NewState());
  auto speaker = std::make_shared<echoSpeaker>(true);
  auto config = [](std::shared_ptr<core::State> st, std::shared_ptr<CueSpeaker> sp) {
    PulserConfig cfg;
    cfg.State = std::move(st);
    cfg.Speaker = std::move(sp);
    return cfg;
  };
  EXPECT_EQ(NewPulser(config(nullptr, speaker)).error().Text(),
            "runtimehost: pulser needs a state and a speaker");
  EXPECT_EQ(NewPulser(config(state, nullptr)).error().Text(),
            "runtimehost: pulser needs a state and a speaker");
  EXPECT_EQ(NewPulser(config(state, speaker)).error().Text(),
            "runtimehost: pulser needs notifications");
}

// A pending confirmation wins over running tasks. A card counts as working only while running or
// cancelling. Assistant speech suppresses the cue. With echo off, a cue plays only while the
// microphone is muted.
TEST(Pulser, WhichStatesPulse) {
  using core::TaskStatus;
  const int none = 0, needsYou = static_cast<int>(earcon::Kind::NeedsYou),
            working = static_cast<int>(earcon::Kind::Working);
  struct Case {
    std::string name;
    bool echo = true;
    std::function<void(pulserRig&)> setup;
    int cue;
  };
  const std::vector<Case> cases = {
      {"no session", true, [](pulserRig& r) { r.state->EndSession(); }, none},
      {"nothing waits", true, [](pulserRig&) {}, none},
      {"confirmation and tasks", true,
       [](pulserRig& r) {
         r.pend();
         r.state->SetRunningTasks(2);
       },
       needsYou},
      {"tasks running", true, [](pulserRig& r) { r.state->SetRunningTasks(1); }, working},
      {"card running", true, [](pulserRig& r) { r.card(TaskStatus::Running); }, working},
      {"card cancelling", true, [](pulserRig& r) { r.card(TaskStatus::Cancelling); }, working},
      {"card pending", true, [](pulserRig& r) { r.card(TaskStatus::Pending); }, none},
      {"card done", true, [](pulserRig& r) { r.card(TaskStatus::Done); }, none},
      {"assistant speaking", true,
       [](pulserRig& r) {
         r.pend();
         r.state->BeginSpeech();
       },
       none},
      {"echo off, microphone open", false, [](pulserRig& r) { r.pend(); }, none},
      {"echo off, microphone muted", false,
       [](pulserRig& r) {
         r.pend();
         r.state->SetMuted(true);
       },
       needsYou},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pulserRig rig(c.echo);
    rig.state->OpenSession();
    c.setup(rig);
    // The snapshot is taken before the tick, so the expected skip line is built from the same
    // state the tick reads.
    const core::Snapshot snap = rig.state->Snapshot();
    rig.pulser->Tick(Background());
    const std::vector<std::string> lines = rig.logged();
    // Every case writes exactly one line: a skip naming the state, or a cue stamped with the
    // clock's time.
    ASSERT_EQ(lines.size(), 1u);
    if (c.cue == none) {
      EXPECT_EQ(lines[0], "cue-skip " + describe(c.echo, snap));
      EXPECT_TRUE(rig.session.kinds().empty());
    } else {
      EXPECT_EQ(lines[0], "cue " + FormatRFC3339NanoLocal(rig.clock.Now()));
      EXPECT_EQ(rig.session.kinds(), std::vector<int>{c.cue});
    }
  }
}

TEST(Pulser, StatusLinesOnceEach) {
  pulserRig rig;
  rig.state->OpenSession();
  rig.pend();
  rig.state->BeginSpeech();
  // Three ticks on an unchanged state write a single skip line.
  for (int i = 0; i < 3; ++i) rig.pulser->Tick(Background());
  EXPECT_EQ(rig.logged(), std::vector<std::string>{"cue-skip echo=true session=true speaking=true "
                                                   "hearing=false pending=true running=0 "
                                                   "task=none"});

  // A refused cue is reported as dropped, once.
  rig.state->StopSpeech();
  rig.state->SetRunningTasks(3);
  rig.card(core::TaskStatus::Running);
  // Muting the notifications makes them refuse the cue. The two ticks give one cue-dropped line
  // carrying the new state, and nothing reaches the session.
  rig.cues->SetMuted(true);
  rig.pulser->Tick(Background());
  rig.pulser->Tick(Background());
  std::vector<std::string> lines = rig.logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "cue-dropped echo=true session=true speaking=false hearing=false pending=true "
            "running=3 task=running");
  EXPECT_TRUE(rig.session.kinds().empty());
}

TEST(Pulser, TicksEveryFourSeconds) {
  pulserRig rig;
  rig.state->OpenSession();
  rig.state->SetRunningTasks(1);
  rig.pulser->Start(Background());
  rig.pulser->Start(Background());  // already running: nothing more
  // Waits until the ticker's timer exists, since an earlier Advance would pass with nothing to
  // fire.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  // 1 ms short of pulseInterval nothing is cued. The last millisecond fires the tick.
  rig.clock.Advance(pulseInterval - milliseconds(1));
  EXPECT_TRUE(rig.session.kinds().empty());
  rig.clock.Advance(milliseconds(1));
  // The tick is taken by the loop's thread.
  for (int i = 0; i < 2000 && rig.session.kinds().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rig.session.kinds(), std::vector<int>{static_cast<int>(earcon::Kind::Working)});
  rig.pulser->Stop();
  rig.pulser->Stop();                        // returns at once
  // No pending timers left on the clock shows that Stop stopped the ticker.
  EXPECT_EQ(rig.clock.PendingTimers(), 0u);  // the ticker was stopped
  const std::vector<std::string> lines = rig.logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "cue-pulse started interval=4s");
  // The start line appears once although Start was called twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.front()), 1);
}

TEST(Pulser, EndsWithItsContextAndStartsAgain) {
  int made = 0;
  // This ticker never ticks. Counting how many are made shows that each Start that launches a loop
  // makes a fresh ticker, after cancel ended the first loop.
  pulserRig rig(true, [&made](Duration) -> std::unique_ptr<Ticker> {
    struct idleTicker final : Ticker {
      Chan<Time> ticks{1};
      Chan<Time>& C() override { return ticks; }
      void Stop() override {}
    };
    ++made;
    return std::make_unique<idleTicker>();
  });
  auto [ctx, cancel] = WithCancel(Background());
  rig.pulser->Start(ctx);
  cancel();
  rig.pulser->Stop();  // the loop has left already, or leaves now
  rig.pulser->Start(Background());
  rig.pulser->Stop();
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace qv::runtimehost
