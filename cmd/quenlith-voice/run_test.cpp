// The whole start-up over fake seams: a fake UI toolkit, a simulated sound device, a recording
// cue player, a temporary home with the stand-in model packs. Each start-up step is made to
// fail in turn; the shutdown must then close exactly what was made, in the reverse order, and
// leave no thread behind. A clean quit plays the farewell and exits without error.

#include "cmd/quenlith-voice/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/command_line.h"
#include "cmd/quenlith-voice/run_testing.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device.h"
#include "internal/audio/device_testing.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/earcon/earcon.h"
#include "internal/settings/config.h"
#include "internal/speech/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The device's cue player, recording the length of every cue it is asked to play.
class recordingPlayer final : public audio::OutputCuePlayer {
 public:
  explicit recordingPlayer(audio::OutputCuePlayer* out) : out(out) {}
  Error PlayOutputCue(const Context& ctx, const core::PCM& pcm) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      played.push_back(pcm.Samples.size());
    }
    return out->PlayOutputCue(ctx, pcm);
  }
  std::vector<size_t> got() {
    std::lock_guard<std::mutex> lock(mu);
    return played;
  }

 private:
  audio::OutputCuePlayer* const out;
  std::mutex mu;
  std::vector<size_t> played;  // guarded by mu
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h != nullptr) oldHome = h;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VOICE_SKIP_UPDATE_CHECK", "1", 1);
    Result<speech::Config> standIn = speech::testing::StandInConfig();
    ASSERT_TRUE(standIn) << standIn.error().Text();
    models = standIn->ModelRoot;
    Error cfg = writeTestConfig(home.Join("work"));
    ASSERT_FALSE(cfg) << cfg.Text();

    seams.platform =
        [this](const desktop::ui::QtOptions&) -> Result<std::unique_ptr<desktop::ui::Platform>> {
      auto p = std::make_unique<desktop::ui::FakePlatform>();
      platform = p.get();
      return std::unique_ptr<desktop::ui::Platform>(std::move(p));
    };
    seams.audioBackend = [] { return std::make_unique<audio::devicetest::fakeBackend>(); };
    seams.cues = [this](audio::OutputCuePlayer* out) {
      player = std::make_unique<recordingPlayer>(out);
      return speech::NewNotifications(player.get());
    };
    seams.newInserter = [] { return std::make_shared<dictation::FakeInserter>(); };
    seams.step = [this](std::string_view name) -> Error {
      steps.emplace_back(name);
      return name == failAt ? qv::New("test: step failed") : nullptr;
    };
    seams.shutdown = [this](std::string_view name) { closed.emplace_back(name); };
    seams.ready = [](desktop::ui::Platform& p) { p.Quit(); };
    seams.log = &log;
    // Threads that live from their first use to the end of the process (the real timers'
    // thread, the script checker's worker) are there before the count starts.
    (void)RealClock().AfterFunc(hours(1), [] {});
    Error first = start();
    ASSERT_FALSE(first) << first.Text() << "\n" << log.str();
    closed.clear();
    steps.clear();
    baseline = threadCount();
  }

  void TearDown() override {
    ::unsetenv("VOICE_SKIP_UPDATE_CHECK");
    if (oldHome.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome.c_str(), 1);
    }
  }

  Error start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--models", models};
    return runWith(args, QV_PROGRAM, seams);
  }

  qv::testing::TempDir home;
  std::string oldHome;
  std::string models;
  runSeams seams;
  desktop::ui::FakePlatform* platform = nullptr;
  std::unique_ptr<recordingPlayer> player;
  std::string failAt;
  std::vector<std::string> steps;
  std::vector<std::string> closed;
  std::ostringstream log;
  int baseline = 0;
};

TEST_F(Run, AFailingStepClosesWhatWasMadeInReverse) {
  // The shutdown steps that exist once each step has passed, newest first.
  const std::vector<std::string> all = {"runtime",     "feedback",  "account",
                                        "updater",     "telemetry", "reminders",
                                        "local model", "audio",     "usage ledger"};
  auto tail = [&all](size_t n) { return std::vector<std::string>(all.end() - n, all.end()); };
  struct Case {
    std::string step;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"command line", {}},
      {"executable", {}},
      {"model folders", {}},
      {"data folders", {}},
      {"toolkit", {}},
      {"usage ledger", {}},
      {"thread line", tail(1)},
      {"dictation history", tail(1)},
      {"window table", tail(1)},
      {"configuration", tail(1)},
      {"appearance", tail(1)},
      {"language", tail(1)},
      {"workspace", tail(1)},
      {"audio device", tail(1)},
      {"cue service", tail(1)},
      {"model packs", tail(2)},
      {"local model", tail(2)},
      {"ui runner", tail(3)},
      {"shared state", tail(3)},
      {"desktop", tail(4)},
      {"telemetry", tail(4)},
      {"updates", tail(5)},
      {"vault", tail(6)},
      {"account", tail(6)},
      {"feedback", tail(7)},
      {"credentials", tail(8)},
      {"first runtime", tail(9)},
      {"install", tail(9)},
      {"loop", tail(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    failAt = c.step;
    closed.clear();
    steps.clear();
    Error err = start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "test: step failed");
    EXPECT_EQ(steps.back(), c.step);  // nothing after the failing step began
    EXPECT_EQ(closed, c.closed);
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  }
  // The table names every step the sequence has.
  failAt.clear();
  steps.clear();
  ASSERT_FALSE(start());
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.step);
  EXPECT_EQ(steps, names);
}

TEST_F(Run, ACleanQuitSaysGoodbyeAndClosesEverything) {
  seams.ready = [this](desktop::ui::Platform& p) {
    // The start cue is asked for as the loop starts; quit once it has begun to play.
    for (int i = 0; i < 400 && player->got().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    p.Quit();
  };
  Error err = start();
  ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
  EXPECT_EQ(closed,
            (std::vector<std::string>{"runtime", "feedback", "account", "updater", "telemetry",
                                      "reminders", "local model", "audio", "usage ledger"}));
  Result<core::PCM> hello = earcon::Render(earcon::Kind::Start, 48000);
  Result<core::PCM> bye = earcon::Render(earcon::Kind::Quit, 48000);
  ASSERT_TRUE(hello && bye);
  std::vector<size_t> played = player->got();
  ASSERT_EQ(played.size(), 2u) << log.str();
  // The device plays at its own rate: the farewell is told by its length against the start's.
  EXPECT_NEAR(double(played[1]) / double(played[0]),
              double(bye->Samples.size()) / double(hello->Samples.size()), 0.01);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

TEST_F(Run, FatalStartUpErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<Result<std::unique_ptr<speech::Notifications>>(audio::OutputCuePlayer*)> cues;
    std::string want;
    std::vector<std::string> closed;
  };
  auto broken = [](audio::OutputCuePlayer*) -> Result<std::unique_ptr<speech::Notifications>> {
    return qv::New("notification: cues unavailable");
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--bogus"}, nullptr, std::string(usageText), {}},
      {"extra argument", {"--models", "/m", "extra"}, nullptr, std::string(usageText), {}},
      {"cue service", {}, broken, "notification: cues unavailable", {"usage ledger"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed.clear();
    if (c.cues) seams.cues = c.cues;
    Error err = start(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(closed, c.closed);
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  }
}

}  // namespace
}  // namespace qv::cmd
