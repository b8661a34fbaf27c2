// Memory housekeeping and the host's memory and voice tools; remembering on request.

#include "internal/runtimehost/housekeeping.h"

#include <gtest/gtest.h>

#include "internal/base/chan.h"
#include "internal/i18n/messages.h"
#include "internal/memory/memory.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_fixture_test.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::runtimehost {
namespace {

using Strings = std::vector<std::string>;

// A memory whose maintenance passes wait until let go, and whose answers the test sets.
class passMemory final : public Memory {
 public:
  // Does nothing and hands out an empty block, so only the maintenance and remember answers below
  // matter to these tests.
  void AfterRun(std::vector<core::Message>) override {}
  std::string Block() override { return ""; }
  // Counts the pass and wakes waiters before blocking, so a test can see that a pass has begun
  // while it is still held. The pass then waits on `gate` until it is set or `ctx` ends, and
  // returns what that wait returned.
  Error Maintain(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++passes;
      cv.notify_all();
    }
    Error err = gate.Wait(ctx);
    return err;
  }
  // Records every text, even one that then fails. `rememberErr` takes precedence; otherwise the
  // result is true for a new fact and false when `known` says it was already noted.
  Result<bool> Remember(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    remembered.emplace_back(text);
    if (rememberErr) return rememberErr;
    return !known;
  }
  // Only the query "cat" finds something. Every other query gets an empty text, which the search
  // tool reports as nothing found.
  std::string Search(std::string_view query) override {
    return query == "cat" ? "2026-12-01: the cat is called Tofu" : "";
  }
  // Waits up to ten seconds for the pass count to reach `n`. False means it timed out, so a hang
  // fails the test instead of blocking it.
  bool waitPasses(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return passes >= n; });
  }
  int passCount() {
    std::lock_guard<std::mutex> lock(mu);
    return passes;
  }

  // Unset at first, so every pass blocks until the test sets it or the pass's context is
  // cancelled.
  qv::Event gate;
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;      // guarded by mu
  Strings remembered;  // guarded by mu
  bool known = false;  // guarded by mu
  Error rememberErr;   // guarded by mu
};

// Ticks only when the test sends one.
class manualTicker final : public Ticker {
 public:
  Chan<Time>& C() override { return c; }
  void Stop() override {}
  // Room for one tick, so TrySend from the test never blocks.
  Chan<Time> c{1};
};

TEST(Housekeeper, OneLoopOnePassAtATimeAndTriggersCollapse) {
  auto mem = std::make_shared<passMemory>();
  manualTicker* ticks = nullptr;
  std::mutex tickMu;
  // The factory stores the ticker it made under `tickMu`, because it runs on the housekeeper's
  // thread while the test reads `ticks`.
  auto keeper = NewHousekeeper(mem, [&](Duration d) {
    EXPECT_EQ(d, hours(1));
    auto t = std::make_unique<manualTicker>();
    std::lock_guard<std::mutex> lock(tickMu);
    ticks = t.get();
    return t;
  });
  keeper->Start(Background());
  // A second Start on a running housekeeper must not begin another loop or another initial pass.
  keeper->Start(Background());
  ASSERT_TRUE(mem->waitPasses(1));
  // All ten arrive while the first pass is held at the gate. The one-slot trigger channel keeps at
  // most one pending request.
  for (int i = 0; i < 10; ++i) keeper->Trigger();
  mem->gate.Set();  // every later pass returns at once
  ASSERT_TRUE(mem->waitPasses(2));
  {
    std::lock_guard<std::mutex> lock(tickMu);
    ASSERT_NE(ticks, nullptr);
    // Sends one tick by hand; the loop must answer it with a pass, just as it answers a trigger.
    ticks->c.TrySend(Time{});
  }
  ASSERT_TRUE(mem->waitPasses(3)) << "an hourly tick runs a pass";
  keeper->Stop();
  // The three passes are the initial one, one for all ten triggers, and one for the tick.
  EXPECT_EQ(mem->passCount(), 3) << "two starts and ten triggers during a pass give one more";
  // A trigger after Stop finds no loop, so the count stays at three, and a second Stop must not
  // run a pass either.
  keeper->Trigger();
  keeper->Stop();
  EXPECT_EQ(mem->passCount(), 3);

  // Stop cancels a pass in progress; the housekeeper starts again afterwards.
  auto slow = std::make_shared<passMemory>();
  // `slow`'s gate is never set, so its first pass stays blocked until Stop cancels the loop's
  // context.
  auto again = NewHousekeeper(slow, [](Duration) { return std::make_unique<manualTicker>(); });
  again->Start(Background());
  ASSERT_TRUE(slow->waitPasses(1));
  again->Stop();
  // Restarting after Stop begins a fresh loop, whose initial pass brings the count to two.
  again->Start(Background());
  ASSERT_TRUE(slow->waitPasses(2));
  again->Stop();

  NewHousekeeper(nullptr)->Start(Background());  // no memory: never starts
}

class toolTest : public hostTest {};

TEST_F(toolTest, MemorySearch) {
  // The search tool comes first in the memory tool list.
  EXPECT_EQ(host->MemoryTools().at(0)->Name(), "memory_search");
  struct Case {
    std::string name;
    bool memory;
    std::string args, text, err;
  } cases[] = {
      {"no arguments", true, "", "", "memory_search: could not parse the arguments: "},
      {"blank query", true, R"({"query": "  "})", "", "memory_search: query is required"},
      {"memory off", false, R"({"query": "cat"})", "Memory is off.", ""},
      {"found", true, R"({"Query": " cat ", "other": 2})", "2026-12-01: the cat is called Tofu",
       ""},
      {"nothing found", true, R"({"query": "dog"})", "Nothing found in the last 90 days.", ""},
  };
  // The "found" case uses a capitalised key, surrounding spaces and an extra field. So the tool
  // must match keys without regard to case, trim the query and ignore unknown fields. A blank
  // query is refused rather than searched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh memory, or none for "memory off", which answers with a text and no
    // error.
    host->SetMemory(c.memory ? std::make_shared<passMemory>() : nullptr);
    core::ToolResult r = call(host->MemoryTools(), "memory_search", c.args);
    EXPECT_EQ(r.Text, c.text);
    // Only the start of an error is compared, since the parse error carries the parser's own
    // detail after the prefix. No error must pair with an empty expectation.
    EXPECT_EQ(r.Err ? r.Err.Text().substr(0, c.err.size()) : "", c.err);
  }
  // Of the five cases only "found" reports the feature. An empty result, an error or a missing
  // memory report nothing.
  EXPECT_EQ(tracker->copy(), Strings{"feature:memory"}) << "only a search that found something";
}

class fakeVoice final : public VoiceControl {
 public:
  std::pair<std::string, Error> Describe() override { return {"speaking as Amy", nullptr}; }
  std::pair<std::string, Error> Switch(std::string_view voice) override {
    // Only this name fails, and it returns both a text for the model and an error.
    if (voice == "Zed") return {"no such voice", qv::New("voice: unknown")};
    return {"now speaking as " + std::string(voice), nullptr};
  }
};

TEST_F(toolTest, VoiceSet) {
  // Before SetVoice there is no voice control, so the tool answers with a fixed text and an error.
  core::ToolResult r = call(host->VoiceTools(), "voice_set", "{}");
  EXPECT_EQ(r.Text, "现在换不了播报音色。");
  EXPECT_EQ(r.Err.Text(), "voice_set: 没有可换的音色");
  host->SetVoice(std::make_shared<fakeVoice>());
  struct Case {
    std::string args, text, err;
  } cases[] = {
      {"", "speaking as Amy", ""},
      {"{}", "speaking as Amy", ""},
      {R"({"voice": "  "})", "speaking as Amy", ""},
      {R"({"VOICE": " Bo "})", "now speaking as Bo", ""},
      {R"({"voice": "Zed"})", "no such voice", "voice: unknown"},
      {"[1]", "voice_set: 参数无法解析。", "voice_set: json: cannot unmarshal"},
  };
  // Empty arguments, an empty object or a blank voice only describe the current voice. A trimmed
  // name under any key case switches the voice. A failed switch passes on both its text and its
  // error, and arguments that are not an object fail to parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = call(host->VoiceTools(), "voice_set", c.args);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Err ? r.Err.Text().substr(0, c.err.size()) : "", c.err);
  }
}

class rememberTest : public toolTest {
 protected:
  // Every remember test runs in an open session with a passMemory installed, so `mem` answers the
  // remember requests.
  void SetUp() override {
    toolTest::SetUp();
    openSession();
    mem = std::make_shared<passMemory>();
    host->SetMemory(mem);
  }
  // Until the transcript has `n` lines (a hang fails after a generous bound).
  Strings waitLines(size_t n) {
    // Polls every 2 ms for up to 5000 rounds, about ten seconds, because the write and its reply
    // line land on another thread.
    for (int i = 0; i < 5000 && transcriptLines(*state).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return transcriptLines(*state);
  }
  // Copies under the memory's own lock, since Remember appends from the host's thread.
  Strings remembered() {
    std::lock_guard<std::mutex> lock(mem->mu);
    return mem->remembered;
  }

  std::shared_ptr<passMemory> mem;
};

TEST_F(rememberTest, AskedThenAnsweredInTimeOrLate) {
  // Saying only "remember" asks what to remember and writes both the user line and the question.
  ASSERT_FALSE(host->Input(Background(), said("remember")));
  EXPECT_EQ(transcriptLines(*state),
            (Strings{"user: remember", "system: What should I remember?"}));
  EXPECT_EQ(speaker->spokenCopy(), Strings{"What should I remember?"});

  // Five seconds later the answer still counts as the reply to the question: it is saved and never
  // reaches the runtime.
  clock.Advance(seconds(5));
  ASSERT_FALSE(host->Input(Background(), said("my locker is 42")));
  EXPECT_EQ(waitLines(4).back(), "system: Noted.");
  EXPECT_EQ(remembered(), Strings{"my locker is 42"});
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs).size(), 0u);

  // Late: the answer goes to the agent.
  ASSERT_FALSE(host->Input(Background(), said("remember")));
  // After twenty-five seconds the question has lapsed, so the answer starts an agent run and
  // nothing more is saved.
  clock.Advance(seconds(25));
  ASSERT_FALSE(host->Input(Background(), said("my bike is blue")));
  ASSERT_TRUE(runtime->waitRuns(1));
  EXPECT_EQ(remembered(), Strings{"my locker is 42"});
  ASSERT_TRUE(probe->waitRunDone());
}

TEST_F(rememberTest, Outcomes) {
  struct Case {
    std::string name;
    bool known;
    Error err;
    std::string line;
  } cases[] = {
      {"saved", false, nullptr, "system: Noted."},
      {"already known", true, nullptr, "system: That is already noted."},
      {"failed", false, qv::New("memory: disk full"),
       "system: I could not save that; try again later."},
  };
  // Each request adds the user line and then the outcome line, so the outcome is at index `lines -
  // 1`.
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mem->mu);
      // Set under the lock that Remember reads them under.
      mem->known = c.known;
      mem->rememberErr = c.err;
    }
    ASSERT_FALSE(host->Input(Background(), said("remember that: the key is under the pot")));
    lines += 2;
    EXPECT_EQ(waitLines(lines).at(lines - 1), c.line);
  }

  // The real long-term memory without a model cannot write: the failure is told.
  testing::TempDir tmp;
  // A store in a temporary directory with a silent log and no model configured.
  memory::Options o;
  o.Store = memory::NewStore(tmp.Join("memory"));
  o.Log = [](std::string_view) {};
  host->SetMemory(MemoryOf(memory::New(std::move(o))));
  ASSERT_FALSE(host->Input(Background(), said("remember: x")));
  lines += 2;
  EXPECT_EQ(waitLines(lines).at(lines - 1), "system: I could not save that; try again later.");

  // Memory off: a line in the transcript, nothing said (the four outcomes above were said, the
  // last one perhaps just after its line was written).
  host->SetMemory(nullptr);
  // Waits for the four earlier outcomes to be spoken before counting, since speech may trail the
  // transcript.
  for (int i = 0; i < 5000 && speaker->spokenCopy().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  size_t spoken = speaker->spokenCopy().size();
  EXPECT_EQ(spoken, 4u);
  ASSERT_FALSE(host->Input(Background(), said("remember: x")));
  EXPECT_EQ(transcriptLines(*state).back(), "system: Memory is off.");
  // With memory off the reply is written but not spoken.
  EXPECT_EQ(speaker->spokenCopy().size(), spoken);
}

TEST_F(rememberTest, AWriteThatEndsAfterTheSessionAddsNoLine) {
  // Holds the write until the session has ended.
  class heldMemory final : public Memory {
   public:
    void AfterRun(std::vector<core::Message>) override {}
    std::string Block() override { return ""; }
    Error Maintain(const Context&) override { return nullptr; }
    Result<bool> Remember(std::string_view) override {
      // Signals that the write has begun, then holds it until the test lets it go.
      entered.Set();
      go.Wait();
      return true;
    }
    std::string Search(std::string_view) override { return ""; }
    qv::Event entered, go;
  };
  auto held = std::make_shared<heldMemory>();
  host->SetMemory(held);
  ASSERT_FALSE(host->Input(Background(), said("remember: the tap drips")));
  // The session ends while the write is still held, so the count taken next must stay final even
  // though the write then succeeds.
  held->entered.Wait();
  state->EndSession();
  size_t lines = transcriptLines(*state).size();
  held->go.Set();
  host.reset();  // joins the write's thread
  EXPECT_EQ(transcriptLines(*state).size(), lines) << "no line lands after the session";
}

}  // namespace
}  // namespace qv::runtimehost
