/*
 * Tests the scheduler against real sense folders written to a temporary directory. They cover
 * loading and listing, the plugin limit, the failure and re-enable cycle, staleness, overlapping
 * runs, and how Stop and per-run limits behave with scripts that never return. Time-driven tests
 * give the scheduler a fake clock that both tickers and LastRun read, advance it, and then poll
 * Status in real time, since runs happen on the scheduler's own threads.
 */
#include "internal/sense/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::sense {
namespace {

// An empty manifest or script leaves that file out, which is how a test makes a folder fail to
// load at a chosen step.
void writeSense(const std::string& dir, const std::string& folder, const std::string& manifest,
                const std::string& script) {
  ASSERT_FALSE(EnsureDir(dir + "/" + folder));
  if (!manifest.empty()) {
    ASSERT_FALSE(WriteFileAtomic(dir + "/" + folder + "/sense.json", manifest));
  }
  if (!script.empty()) {
    ASSERT_FALSE(WriteFileAtomic(dir + "/" + folder + "/sense.js", script));
  }
}

// Id and name are the same string; the interval defaults to 10 s.
std::string senseManifest(const std::string& id, int interval = 10) {
  return Sprintf(R"({"id":%q,"name":%q,"intervalSeconds":%d})", id, id, interval);
}

// Goes through Status, so it sees the same copies a caller would. For duplicate ids it returns the
// first entry, which comes from the earlier folder.
std::optional<Status> statusOf(Scheduler& s, std::string_view id) {
  for (Status& st : s.Status()) {
    if (st.ID == id) return st;
  }
  return std::nullopt;
}

// A started scheduler whose loops tick on `clock`, once their tickers are armed.
std::unique_ptr<Scheduler> startOnClock(const std::string& dir, qv::testing::FakeClock& clock) {
  // Waiting for one armed timer ensures the loop's ticker exists before the test advances the
  // clock.
  Deps deps;
  deps.clock = &clock;
  Result<std::unique_ptr<Scheduler>> s = NewScheduler(dir, deps);
  if (!s) return nullptr;
  (*s)->Start(Background());
  if (!clock.WaitForTimers(1)) return nullptr;
  return std::move(*s);
}

// Waits in real time (up to 10 s) until the sense has run `n` times in all.
bool waitForRuns(Scheduler& s, std::string_view id,
                 const std::function<bool(const Status&)>& done) {
  // 1000 polls of 10 ms each make the 10 s bound.
  for (int i = 0; i < 1000; i++) {
    if (std::optional<Status> st = statusOf(s, id); st && done(*st)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// An absent folder and an existing empty one both give a scheduler with an empty status list.
TEST(Scheduler, MissingOrEmptyFolder) {
  qv::testing::TempDir tmp;
  for (const std::string& dir : {tmp.Join("absent"), tmp.path()}) {
    Result<std::unique_ptr<Scheduler>> s = NewScheduler(dir, {});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE((*s)->Status().empty());
  }
}

// Twenty empty subfolders all load as invalid and a plain file is not counted; a twenty-first
// folder makes NewScheduler fail.
TEST(Scheduler, AtMostTwentyFolders) {
  qv::testing::TempDir tmp;
  for (int i = 0; i < 20; i++) writeSense(tmp.path(), Sprintf("s%02d", i), "", "");
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("notes.txt"), "files do not count"));
  ASSERT_TRUE(NewScheduler(tmp.path(), {}));
  writeSense(tmp.path(), "s20", "", "");
  Result<std::unique_ptr<Scheduler>> s = NewScheduler(tmp.path(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "sense: at most 20 plugins may be loaded");
}

// The folder names sort into the expected order; each folder fails a different step of load, and
// the pair of dup folders shows the first one winning.
TEST(Scheduler, LoadingProblemsAreListedInvalid) {
  qv::testing::TempDir tmp;
  const std::string ok = "function tick(ctx) {}";
  writeSense(tmp.path(), "a-dup", senseManifest("dup"), ok);
  writeSense(tmp.path(), "b-dup", senseManifest("dup"), ok);
  writeSense(tmp.path(), "c-empty", "", ok);
  writeSense(tmp.path(), "d-bad", R"({"id":"Bad","name":"x"})", ok);
  writeSense(tmp.path(), "e-noscript", senseManifest("noscript"), "");
  writeSense(tmp.path(), "f-refused", senseManifest("refused"), "function tick() { eval(1); }");
  Result<std::unique_ptr<Scheduler>> s = NewScheduler(tmp.path(), {});
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<Status> list = (*s)->Status();
  ASSERT_EQ(list.size(), 6u);
  struct Want {
    std::string id, state, error;
  };
  // c-empty has no manifest and d-bad's manifest does not parse, so both are listed under their
  // folder names; the rest parsed and show their manifest ids.
  const Want wants[] = {
      {"dup", "ok", ""},
      {"dup", "invalid", "another plugin already declares the id dup"},
      {"c-empty", "invalid",
       "open " + tmp.Join("c-empty/sense.json") + ": no such file or directory"},
      {"d-bad", "invalid", R"(sense: "Bad" is not a plugin id)"},
      {"noscript", "invalid",
       "open " + tmp.Join("e-noscript/sense.js") + ": no such file or directory"},
      {"refused", "invalid", "sense: eval is not available"},
  };
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(list[i].ID, wants[i].id);
    EXPECT_EQ(list[i].State, wants[i].state);
    EXPECT_EQ(list[i].LastError, wants[i].error);
  }
  // Invalid plugins have no sandbox, so find does not see them and both calls report no plugin.
  EXPECT_EQ((*s)->SetEnabled("noscript", true).Text(), R"(sense: no plugin "noscript")");
  EXPECT_EQ((*s)->RunOnce("refused").Text(), R"(sense: no plugin "refused")");
}

// With a 10 s interval, nothing has run 9 s after start, and the short real sleep gives a
// too-early run the chance to show. The tenth second fires the tick, and LastRun equals the fake
// clock's time.
TEST(Scheduler, FirstRunOneIntervalAfterStart) {
  qv::testing::TempDir tmp;
  qv::testing::FakeClock clock;
  writeSense(tmp.path(), "a", senseManifest("a", 10), "var n = 0; function tick(ctx) { n++; }");
  std::unique_ptr<Scheduler> s = startOnClock(tmp.path(), clock);
  ASSERT_NE(s, nullptr);
  clock.Advance(seconds(9));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(statusOf(*s, "a")->LastRun, Time{});
  clock.Advance(seconds(1));
  ASSERT_TRUE(waitForRuns(*s, "a", [](const Status& st) { return st.LastRun != Time{}; }));
  EXPECT_EQ(statusOf(*s, "a")->LastRun, clock.Now());
  s->Stop();
  s->Stop();  // harmless the second time
}

// The script fails on every call except the third. The steps follow the counter up to three
// failures and "disabled"; after that, switching on alone keeps it disabled, switching off gives
// "off", and switching on again gives "ok" with the counter reset.
TEST(Scheduler, ThreeFailuresInARowDisable) {
  qv::testing::TempDir tmp;
  writeSense(tmp.path(), "a", senseManifest("a"),
             "var n = 0; function tick(ctx) { n++; if (n !== 3) throw new Error('fail ' + n); }");
  auto s = NewScheduler(tmp.path(), {});
  ASSERT_TRUE(s);
  Scheduler& sched = **s;
  struct Step {
    bool fails;
    int failures;
    const char* state;
  };
  const Step steps[] = {{true, 1, "ok"}, {true, 2, "ok"}, {false, 0, "ok"},
                        {true, 1, "ok"}, {true, 2, "ok"}, {true, 3, "disabled"}};
  for (const Step& st : steps) {
    Error err = sched.RunOnce("a");
    EXPECT_EQ(static_cast<bool>(err), st.fails);
    std::optional<Status> now = statusOf(sched, "a");
    EXPECT_EQ(now->ConsecutiveFailures, st.failures);
    EXPECT_EQ(now->State, st.state);
    EXPECT_EQ(now->LastError.empty(), !st.fails);
  }
  EXPECT_TRUE(Is(sched.RunOnce("a"), errDisabled));
  ASSERT_FALSE(sched.SetEnabled("a", true));
  EXPECT_EQ(statusOf(sched, "a")->State, "disabled");  // switching on alone does not revive it
  ASSERT_FALSE(sched.SetEnabled("a", false));
  EXPECT_EQ(statusOf(sched, "a")->State, "off");
  EXPECT_TRUE(Is(sched.RunOnce("a"), errDisabled));
  ASSERT_FALSE(sched.SetEnabled("a", true));
  std::optional<Status> back = statusOf(sched, "a");
  EXPECT_EQ(back->State, "ok");
  EXPECT_EQ(back->ConsecutiveFailures, 0);
}

// No Start here: RunOnce is called directly, and the fake clock moves only LastRun and the time
// Status compares it with.
TEST(Scheduler, StaleAfterThreeIntervals) {
  qv::testing::TempDir tmp;
  qv::testing::FakeClock clock;
  writeSense(tmp.path(), "a", senseManifest("a", 10), "function tick() {}");
  writeSense(tmp.path(), "b", senseManifest("b", 10), "function tick() {}");
  Deps deps;
  deps.clock = &clock;
  auto s = NewScheduler(tmp.path(), deps);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->RunOnce("a"));
  clock.Advance(seconds(30));
  EXPECT_FALSE(statusOf(**s, "a")->Stale);  // exactly three intervals is not more
  clock.Advance(seconds(1));
  EXPECT_TRUE(statusOf(**s, "a")->Stale);
  EXPECT_FALSE(statusOf(**s, "b")->Stale);  // never ran
  ASSERT_FALSE((*s)->SetEnabled("a", false));
  EXPECT_FALSE(statusOf(**s, "a")->Stale);  // switched off
}

// The sink blocks the first run inside emit, holding it in progress while two more calls are
// refused and counted as skips.
TEST(Scheduler, ARunInProgressRefusesTheNext) {
  qv::testing::TempDir tmp;
  Event entered, release;
  Deps deps;
  deps.Sink = [&](const Observation&) {
    entered.Set();
    release.Wait();
  };
  writeSense(tmp.path(), "a", senseManifest("a"),
             "function tick(ctx) { ctx.emit({id: 'x', source: 's', summary: 'hold'}); }");
  auto s = NewScheduler(tmp.path(), deps);
  ASSERT_TRUE(s);
  std::thread first([&] { EXPECT_FALSE((*s)->RunOnce("a")); });
  entered.Wait();
  EXPECT_TRUE(statusOf(**s, "a")->Running);
  EXPECT_TRUE(Is((*s)->RunOnce("a"), errBusy));
  EXPECT_TRUE(Is((*s)->RunOnce("a"), errBusy));
  EXPECT_EQ(statusOf(**s, "a")->Skipped, 2);
  release.Set();
  first.join();
  EXPECT_FALSE(statusOf(**s, "a")->Running);
}

// hog has a 0.2 s timeout. Each round advances 5 s so both senses tick, then waits until hog has
// failed once more and calm has run at the new time. hog stays "ok" after two failures because the
// limit is three.
void stoppedHogLeavesTheOthersRunning(const std::string& hog) {
  qv::testing::TempDir tmp;
  qv::testing::FakeClock clock;
  writeSense(tmp.path(), "hog",
             R"({"id":"hog","name":"hog","intervalSeconds":5,"timeoutSeconds":0.2})",
             "function tick() { " + hog + " }");
  writeSense(tmp.path(), "calm", senseManifest("calm", 5), "var n = 0; function tick() { n++; }");
  Deps deps;
  deps.clock = &clock;
  Result<std::unique_ptr<Scheduler>> s = NewScheduler(tmp.path(), deps);
  ASSERT_TRUE(s);
  (*s)->Start(Background());
  ASSERT_TRUE(clock.WaitForTimers(2));
  for (int round = 1; round <= 2; round++) {
    clock.Advance(seconds(5));
    ASSERT_TRUE(waitForRuns(**s, "hog", [&](const Status& st) {
      return st.ConsecutiveFailures == round && !st.Running;
    }));
    ASSERT_TRUE(waitForRuns(
        **s, "calm", [&](const Status& st) { return st.LastRun == clock.Now() && !st.Running; }));
    std::optional<Status> hog = statusOf(**s, "hog");
    EXPECT_EQ(hog->LastError, "sense: hog did not finish within 200ms");
    EXPECT_EQ(hog->State, "ok");
    EXPECT_EQ(statusOf(**s, "calm")->LastError, "");
  }
  (*s)->Stop();
}

// One long text search: the engine never polls inside it. It ends, so it is repeated for ever.
constexpr const char* endlessSearch =
    "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; for (;;) t.indexOf(n);";

// A sense stopped at its limit inside native work reports the limit, and the other senses keep
// their schedule meanwhile and afterwards: one whose engine polls is interrupted, one whose
// engine never polls (a text search) has its worker killed, and its next run loads it again.
TEST(Scheduler, ASenseStoppedAtItsLimitLeavesTheOthersRunning) {
  // Runs the same helper once for each of the two cases named above.
  for (const char* hog : {"[].lastIndexOf.call({length: 2 ** 53 - 1}, 1);", endlessSearch}) {
    SCOPED_TRACE(hog);
    stoppedHogLeavesTheOthersRunning(hog);
  }
}

// A script stuck in a loop, or in native work that never polls (its worker is killed), never
// holds up Stop.
TEST(Scheduler, StopInterruptsARunningScriptWithoutHoldingTheLock) {
  for (const char* tick : {"for (;;) {}", endlessSearch}) {
    SCOPED_TRACE(tick);
    qv::testing::TempDir tmp;
    qv::testing::FakeClock clock;
    writeSense(tmp.path(), "a", R"({"id":"a","name":"a","intervalSeconds":5,"timeoutSeconds":30})",
               std::string("function tick() { ") + tick + " }");
    // The 30 s timeout is far beyond the 5 s bound checked below, so the run can end only through
    // Stop.
    std::unique_ptr<Scheduler> s = startOnClock(tmp.path(), clock);
    ASSERT_NE(s, nullptr);
    clock.Advance(seconds(5));
    ASSERT_TRUE(waitForRuns(*s, "a", [](const Status& st) { return st.Running; }));
    // Status and switching stay answerable while the loop runs.
    EXPECT_TRUE(statusOf(*s, "a")->Running);
    const auto start = std::chrono::steady_clock::now();
    s->Stop();
    // Measured in real time: Stop must cancel the run rather than wait for its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    std::optional<Status> st = statusOf(*s, "a");
    EXPECT_FALSE(st->Running);
    // The cancelled run is recorded as a failure whose text begins with "context canceled".
    EXPECT_EQ(st->LastError.rfind("context canceled", 0), 0u) << st->LastError;
  }
}

}  // namespace
}  // namespace qv::sense
