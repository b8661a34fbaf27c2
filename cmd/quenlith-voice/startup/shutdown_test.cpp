/*
 * Tests the order and result handling of the shutdown steps, the runtime step's farewell rule, and
 * the farewell's deadline and its effect on later cues. A fake cue player either returns at once
 * or blocks until its context ends. It counts its plays under a mutex, because the cue service
 * calls it on its own loop while the test reads the count.
 */
#include "cmd/quenlith-voice/startup/shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/audio/device.h"
#include "internal/speech/notifications.h"

namespace qv::cmd {
namespace {

// A cue player that plays nothing until the request's context ends (a stuck device), or that
// returns at once.
class stuckPlayer final : public audio::OutputCuePlayer {
 public:
  explicit stuckPlayer(bool stuck) : stuck(stuck) {}
  // The call is counted before the stuck check, so a play cut short by the deadline still counts.
  Error PlayOutputCue(const Context& ctx, const core::PCM&) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++plays;
    }
    if (!stuck) return nullptr;
    // A stuck player can only return when its context ends, through cancellation or the deadline,
    // and it then returns the context's error.
    ctx.Wait();
    return ctx.Err();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return plays;
  }

 private:
  const bool stuck;
  std::mutex mu;
  int plays = 0;  // guarded by mu
};

TEST(Shutdown, StepsRunOnceLastRegisteredFirstAndAmendTheResult) {
  shutdownSteps down;
  std::vector<std::string> ran;
  down.Add("ledger", [&](Error& r) {
    ran.push_back("ledger saw " + (r ? r.Text() : std::string("nothing")));
  });
  down.Add("audio", [&](Error& r) {
    ran.push_back("audio");
    // Join puts the errors on separate lines, as the expected text shows. The ledger step,
    // registered first, runs last and sees both lines.
    r = Join({r, New("audio resource shutdown could not be confirmed")});
  });
  down.Add("runtime", [&](Error&) { ran.push_back("runtime"); });
  std::vector<std::string> traced;
  // Registered as ledger, audio, runtime; traced and run as runtime, audio, ledger.
  Error got = down.Run(New("loop failed"), [&](std::string_view n) { traced.emplace_back(n); });
  EXPECT_EQ(traced, (std::vector<std::string>{"runtime", "audio", "ledger"}));
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "runtime", "audio",
                     "ledger saw loop failed\naudio resource shutdown could not be confirmed"}));
  EXPECT_EQ(got.Text(), "loop failed\naudio resource shutdown could not be confirmed");
  // The second run has no steps, so it returns the null it was given and ran keeps its three
  // entries.
  EXPECT_FALSE(down.Run(nullptr));  // nothing runs twice
  EXPECT_EQ(ran.size(), 3u);
}

TEST(Shutdown, TheRuntimeStepDecidesTheFarewell) {
  struct Case {
    std::string name;
    Error loop, stop;
    std::string want;
    bool goodbye;
  };
  const std::vector<Case> cases = {
      {"clean quit", nullptr, nullptr, "", true},
      {"loop error", New("ui: broken"), nullptr, "ui: broken", false},
      {"runtime stop fails", nullptr, New("host: close"),
       "application resource shutdown could not be confirmed", false},
      {"both", New("ui: broken"), New("host: close"),
       "application resource shutdown could not be confirmed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool said = false;
    // sayGoodbye is !c.loop, as after a clean loop. In the "runtime stop fails" row it is true,
    // yet the stop error still suppresses the farewell.
    Error got = finishRuntime(c.loop, c.stop, !c.loop, [&] { said = true; });
    EXPECT_EQ(got ? got.Text() : std::string(), c.want);
    EXPECT_EQ(said, c.goodbye);
  }
}

TEST(Shutdown, TheFarewellIsBoundedAndEndsAllCues) {
  {
    SCOPED_TRACE("no farewell after a failure or without a cue service");
    EXPECT_FALSE(playGoodbye(Background(), nullptr, true));
    stuckPlayer p(true);
    Result<std::unique_ptr<speech::Notifications>> cues = speech::NewNotifications(&p);
    ASSERT_TRUE(cues);
    // With normal false the player is never reached, so its count stays 0 and the service still
    // closes cleanly.
    EXPECT_FALSE(playGoodbye(Background(), cues->get(), false));
    EXPECT_EQ(p.count(), 0);
    EXPECT_FALSE((*cues)->Close(Background()));
  }
  {
    SCOPED_TRACE("a stuck device: the wait ends at the deadline");
    stuckPlayer p(true);
    Result<std::unique_ptr<speech::Notifications>> cues = speech::NewNotifications(&p);
    ASSERT_TRUE(cues);
    const auto begin = std::chrono::steady_clock::now();
    // A 50 ms deadline instead of the two-second default keeps the test short; the 30 s bound
    // below only guards against a hang.
    Error err = playGoodbye(Background(), cues->get(), true, std::chrono::milliseconds(50));
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << (err ? err.Text() : "no error");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));  // no hang
    (void)(*cues)->Close(Background());
  }
  {
    SCOPED_TRACE("a played farewell; nothing plays after it");
    stuckPlayer p(false);
    Result<std::unique_ptr<speech::Notifications>> cues = speech::NewNotifications(&p);
    ASSERT_TRUE(cues);
    Error err = playGoodbye(Background(), cues->get(), true);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(p.count(), 1);
    // After the farewell the service refuses later cues, so neither the start cue nor the close
    // plays anything and the count stays at 1.
    playStartCue(cues->get());
    EXPECT_FALSE(playGoodbye(Background(), cues->get(), false));
    (void)(*cues)->Close(Background());
    EXPECT_EQ(p.count(), 1);
  }
  {
    SCOPED_TRACE("muted: refused at once");
    stuckPlayer p(true);
    Result<std::unique_ptr<speech::Notifications>> cues = speech::NewNotifications(&p);
    ASSERT_TRUE(cues);
    (*cues)->SetMuted(true);
    Error err = playGoodbye(Background(), cues->get(), true);
    EXPECT_TRUE(err);
    EXPECT_EQ(p.count(), 0);
    (void)(*cues)->Close(Background());
  }
}

}  // namespace
}  // namespace qv::cmd
