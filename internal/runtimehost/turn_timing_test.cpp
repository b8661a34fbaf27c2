// Turn timing lines: on only for VOICE_TIMING exactly "1"; the turn line at the first sentence,
// the task-announcement line, the interruption line, and the duration notation.

#include "internal/runtimehost/speaker/turn_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Sets VOICE_TIMING (or unsets it) for the life of the guard.
class timingEnv {
 public:
  // The previous value is kept so the destructor can put it back; setenv and unsetenv are the
  // POSIX calls.
  explicit timingEnv(std::optional<std::string> v) {
    if (const char* old = std::getenv("VOICE_TIMING")) saved = old;
    if (v) {
      setenv("VOICE_TIMING", v->c_str(), 1);
    } else {
      unsetenv("VOICE_TIMING");
    }
  }
  ~timingEnv() {
    if (saved) {
      setenv("VOICE_TIMING", saved->c_str(), 1);
    } else {
      unsetenv("VOICE_TIMING");
    }
  }

 private:
  std::optional<std::string> saved;
};

// Only the exact string "1" turns timing on; "11", " 1" and "true" do not. An interruption heard
// one second after it started then writes one line when timing is on and none when it is off.
TEST(TurnTiming, OnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},  {"true", false}, {"11", false},
      {" 1", false},         {"0", false}, {"1", true}};
  testing::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    timingEnv env(c.value);
    int written = 0;
    std::shared_ptr<turnTiming> t = newTurnTiming(clock, [&](const std::string&) { ++written; });
    EXPECT_EQ(t->on(), c.on);
    t->interrupted(clock.Now() - seconds(1), clock.Now(), clock.Now());
    EXPECT_EQ(written, c.on ? 1 : 0);
  }
}

// Below a millisecond the result is "0s", but 1500 µs rounds to "2ms". Seconds keep three decimals
// (1234.499 ms gives "1.234s"), and larger values are split into m and h parts.
TEST(TurnTiming, DurationNotation) {
  struct Case {
    Duration d;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Duration(0), "0s"},
      {microseconds(400), "0s"},
      {microseconds(1500), "2ms"},
      {milliseconds(350), "350ms"},
      {milliseconds(1234) + microseconds(499), "1.234s"},
      {seconds(62) + milliseconds(500), "1m2.5s"},
      {hours(1) + seconds(1), "1h0m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(timingDuration(c.d), c.text) << c.text;
}

class timingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built directly rather than with newTurnTiming, so these tests get lines no matter how
    // VOICE_TIMING is set.
    timing = std::make_shared<turnTiming>(
        clock, [this](const std::string& line) { lines.push_back(line); });
  }
  testing::FakeClock clock;
  std::vector<std::string> lines;
  std::shared_ptr<turnTiming> timing;
};

TEST_F(timingTest, TurnLineAtTheFirstSentenceOnly) {
  // Traced: speech ended 300 ms before the final; the first token comes 200 ms later and the first
  // sentence 100 ms after that, so the total from end of speech is 300+200+100 = 600 ms. Wait
  // defaults to 0s and merge to 1.
  timing->final(clock.Now() - milliseconds(300));
  clock.Advance(milliseconds(200));
  timing->token();
  clock.Advance(milliseconds(50));
  timing->token();  // only the first text counts
  clock.Advance(milliseconds(50));
  timing->sentence();
  timing->sentence();  // a second sentence of the same answer
  EXPECT_EQ(lines, std::vector<std::string>{"timing: 端点判定=300ms 模型首字=200ms 首句成句=100ms "
                                            "到交合成=600ms 等待=0s 合并=1"});
}

TEST_F(timingTest, HeldTurnCarriesItsWait) {
  // The held wait (1.45 s) and merge count (3) go into the next turn line. With no clock advance,
  // every other figure is 0s.
  timing->held(milliseconds(1450), 3);
  timing->final(clock.Now());
  timing->token();
  timing->sentence();
  EXPECT_EQ(lines, std::vector<std::string>{"timing: 端点判定=0s 模型首字=0s 首句成句=0s "
                                            "到交合成=0s 等待=1.45s 合并=3"});
}

// Each case leaves no line: an end of speech 6 s old, a zero time, a time in the future, an
// abandoned turn, or no model text at all. The abandon before each case clears any timing left
// from the one before.
TEST_F(timingTest, TurnsThatAreNotTimed) {
  struct Case {
    std::string name;
    std::function<void(turnTiming&, Time)> steps;
  };
  const std::vector<Case> cases = {
      {"ended 6 s before the run",
       [](turnTiming& t, Time now) {
         t.final(now - seconds(6));
         t.token();
       }},
      {"no end of speech",
       [](turnTiming& t, Time) {
         t.final(Time{});
         t.token();
       }},
      {"end of speech in the future",
       [](turnTiming& t, Time now) {
         t.final(now + seconds(2));
         t.token();
       }},
      {"abandoned before its first sentence",
       [](turnTiming& t, Time now) {
         t.final(now);
         t.token();
         t.abandon();
       }},
      {"no model text", [](turnTiming& t, Time now) { t.final(now); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    timing->abandon();
    c.steps(*timing, clock.Now());
    timing->sentence();
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(timingTest, TaskAnnouncement) {
  // One second from the task's end to announcing plus half a second to the first sentence gives
  // 1.5 s; the second sentence writes nothing more.
  timing->taskEnded();
  clock.Advance(seconds(1));
  timing->announcing();
  clock.Advance(milliseconds(500));
  timing->sentence();
  timing->sentence();
  EXPECT_EQ(lines, std::vector<std::string>{"timing: 任务结束到首句交合成=1.5s"});

  // A task ending while a turn is timed is ignored; a new turn cancels an announcement.
  lines.clear();
  timing->final(clock.Now());
  timing->taskEnded();
  timing->abandon();
  timing->taskEnded();
  timing->final(clock.Now() - seconds(10));  // not timed, but still cancels the announcement
  // Because the announcement was cancelled, announcing and a sentence afterwards produce no line.
  timing->announcing();
  timing->sentence();
  EXPECT_TRUE(lines.empty());
}

TEST_F(timingTest, Interruptions) {
  const Time heard = clock.Now();
  struct Case {
    std::string name;
    Time started, stopped;
    std::string line;  // empty: none
  };
  // The total is the sum of the two parts: 1.2 s + 80 ms = 1.28 s. A start after the final is
  // clamped to 0s. A start more than 60 s before, more than 1 s after, or unknown gives no line,
  // and so does a stop before the final was heard.
  const std::vector<Case> cases = {
      {"ordinary", heard - milliseconds(1200), heard + milliseconds(80),
       "timing: 打断 开口到识别=1.2s 识别到停播=80ms 合计=1.28s"},
      {"started 61 s before", heard - seconds(61), heard, ""},
      {"started after the final", heard + milliseconds(500), heard + milliseconds(10),
       "timing: 打断 开口到识别=0s 识别到停播=10ms 合计=10ms"},
      {"started over 1 s after", heard + milliseconds(1001), heard, ""},
      {"stopped before heard", heard - seconds(1), heard - milliseconds(1), ""},
      {"start unknown", Time{}, heard, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    timing->interrupted(c.started, heard, c.stopped);
    EXPECT_EQ(lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST(TurnTiming, HostHooksItsSentenceMark) {
  std::shared_ptr<core::State> state(core::NewState());
  auto speaker = std::make_shared<fakeSpeaker>(state);
  // New installs a sentence hook on the speaker; it is read under the speaker's own lock.
  std::unique_ptr<Host> h = New(nullptr, state, speaker, RealClock());
  std::lock_guard<std::mutex> lock(speaker->mu);
  EXPECT_TRUE(speaker->sentenceHook);
}

}  // namespace
}  // namespace qv::runtimehost
