/*
 * Tests the Manager with fake engines, through Options.Open and a fake clock, so no model is
 * loaded. engineLog is the shared script and record: tests set how engines answer, hold or fail,
 * and read back opens, closes, requests and running generations. fakeEngine follows that script,
 * and rig wires one Manager to the log, the clock and a counter of error-handler calls. Concurrent
 * cases run generations on std::async threads, block them with Events, wait on the log's condition
 * variable and advance the clock to fire the idle unload or end Close's wait. The last tests cover
 * Model streaming and cleanupRequest's budgets and prompt.
 */
#include "internal/localmodel/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>

#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/localmodel/errors.h"
#include "internal/localmodel/model.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::localmodel {
namespace {

core::Message msg(std::string role, std::string content) {
  core::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The system argument lets a case send an empty raw prompt with a blank system text, to reach
// "nothing to answer".
Request rawRequest(std::string prompt, int maxTokens, std::string system = "") {
  Request r;
  r.Raw = std::move(prompt);
  r.MaxTokens = maxTokens;
  r.System = std::move(system);
  return r;
}

// What the fake engines of one test did, and how they behave.
struct engineLog {
  std::mutex mu;
  std::condition_variable cv;
  // opening rises before the holdOpen wait and opens after it, so a test can see a load in
  // progress.
  int opening = 0, opens = 0, closes = 0;        // guarded by mu
  // Rises and falls around run(), so tests can wait until a generation is inside the engine and
  // holds the slot.
  int running = 0;                               // guarded by mu: generations inside an engine
  std::vector<Request> requests;                 // guarded by mu
  // Joined, these pieces give the "clean" the tests expect.
  std::vector<std::string> pieces{"cl", "ean"};  // set before use: the answer
  Error answer;                                  // set before use: the engine's result
  Error openErr;                                 // set before use
  Error closeErr;                                // set before use
  // The fake engine reads these without the lock, so tests change them only while no generation
  // runs.
  Event* hold = nullptr;      // set before use: generations wait for it (or cancel)
  bool ignoreCancel = false;  // set before use: a held generation waits for `hold` only
  Event* holdOpen = nullptr;  // set before use: opening waits for it

  template <class P>
  bool waitUntil(P pred) {
    std::unique_lock lock(mu);
    // Waits at most 10 s and returns false on timeout, so a broken test fails its ASSERT instead
    // of hanging.
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
  // The change is made under the lock; waiters are woken after it is released, so they see the new
  // value.
  void note(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

class fakeEngine final : public Engine {
 public:
  explicit fakeEngine(engineLog& log) : log(log) {}
  Error Close() override {
    log.note([&] { ++log.closes; });
    return log.closeErr;
  }
  // The request is recorded before the engine runs, so a held or cancelled generation still counts
  // as having reached the engine.
  Error Generate(const Context& ctx, const Request& req, const TextFunc& emit) override {
    log.note([&] {
      log.requests.push_back(req);
      ++log.running;
    });
    Error err = run(ctx, emit);
    log.note([&] { --log.running; });
    return err;
  }

 private:
  Error run(const Context& ctx, const TextFunc& emit) {
    if (log.hold != nullptr) {
      while (!log.hold->IsSet()) {
        // Polls every millisecond. When the context has ended, WaitFor returns true and the
        // generation ends with the context's error, which is how Close's cancel arrives.
        if (!log.ignoreCancel && ctx.WaitFor(milliseconds(1))) return ctx.Err();
        // With ignoreCancel set, only hold releases the generation, like an engine that never
        // looks at its context.
        if (log.ignoreCancel) std::this_thread::sleep_for(milliseconds(1));
      }
    }
    for (const std::string& p : log.pieces) {
      // The receiver's error ends the answer at once and is returned unchanged.
      if (Error err = emit(p)) return err;
    }
    return log.answer;
  }
  engineLog& log;
};

struct rig {
  rig() {
    Manager::Options o;
    // Never opened: Open below replaces the llama.cpp engine.
    o.ModelPath = "unused.gguf";
    o.clock = &clock;
    // Each opening returns either openErr or a new fakeEngine sharing this log.
    o.Open = [this]() -> Result<std::unique_ptr<Engine>> {
      log.note([&] { ++log.opening; });
      if (log.holdOpen != nullptr) log.holdOpen->Wait();
      log.note([&] { ++log.opens; });
      if (log.openErr) return log.openErr;
      return std::unique_ptr<Engine>(std::make_unique<fakeEngine>(log));
    };
    m = std::make_unique<Manager>(std::move(o));
    m->SetErrorHandler([this] { ++reported; });
  }
  Error generate(const Context& ctx = Background()) {
    Request req;
    req.Raw = "tone: casual\ntext: x\nout:\n";
    req.MaxTokens = 8;
    // Appends under textMu because the receiver may run on an async thread.
    return m->Generate(ctx, req, [this](std::string_view t) -> Error {
      std::lock_guard lock(textMu);
      text += t;
      return nullptr;
    });
  }
  std::string got() {
    std::lock_guard lock(textMu);
    // Returns the text gathered so far and clears it for the next check.
    return std::exchange(text, {});
  }
  int opens() {
    std::lock_guard lock(log.mu);
    return log.opens;
  }
  int closes() {
    std::lock_guard lock(log.mu);
    return log.closes;
  }

  qv::testing::FakeClock clock;
  engineLog log;
  std::atomic<int> reported{0};
  std::mutex textMu;
  std::string text;  // guarded by textMu
  std::unique_ptr<Manager> m;
};

TEST(ManagerTest, RefusesBadRequestsWithoutOpening) {
  rig r;
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  const TextFunc emit = [](std::string_view) -> Error { return nullptr; };
  struct Case {
    const char* name;
    Request req;
    TextFunc emit;
    Context ctx;
    std::string want;
  } cases[] = {
      {"no emit", rawRequest("x", 1), nullptr, Background(),
       "localmodel: an emit callback is required"},
      {"no budget", rawRequest("x", 0), emit, Background(), "localmodel: max tokens is required"},
      {"nothing to answer", rawRequest("", 1, " "), emit, Background(),
       "localmodel: nothing to answer"},
      {"an ended context", rawRequest("x", 1), emit, ended, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = r.m->Generate(c.ctx, c.req, c.emit);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Every refusal comes before the slot and the engine: nothing was opened or reported.
  EXPECT_EQ(r.opens(), 0);
  EXPECT_EQ(r.reported, 0);
}

TEST(ManagerTest, OpensOnceReportsFailuresAndTriesAgain) {
  rig r;
  ASSERT_FALSE(r.generate());
  EXPECT_EQ(r.got(), "clean");
  ASSERT_FALSE(r.generate());
  // The second generation reuses the open engine.
  EXPECT_EQ(r.opens(), 1);

  // A failing engine is reported; cancellation and deadlines are not.
  r.log.answer = New("localmodel: decode: broken");
  // Only errors that are neither cancellation nor a deadline reach the handler.
  EXPECT_EQ(r.generate().Text(), "localmodel: decode: broken");
  EXPECT_EQ(r.reported, 1);
  r.log.answer = ErrDeadlineExceeded;
  EXPECT_TRUE(Is(r.generate(), ErrDeadlineExceeded));
  EXPECT_EQ(r.reported, 1);
  r.log.answer = nullptr;

  // A failed opening keeps nothing: the next generation opens again.
  rig f;
  f.log.openErr = New("localmodel: load model: no such file");
  EXPECT_EQ(f.generate().Text(), "localmodel: load model: no such file");
  EXPECT_EQ(f.reported, 1);
  // The idle unload is scheduled only after an engine was acquired, so a failed opening leaves no
  // timer.
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "no unload after a failed opening";
  f.log.openErr = nullptr;
  ASSERT_FALSE(f.generate());
  // Nothing was kept from the failure, so the next generation opens again.
  EXPECT_EQ(f.opens(), 2);
}

TEST(ManagerTest, OneGenerationAtATime) {
  rig r;
  Event release;
  r.log.hold = &release;
  auto first = std::async(std::launch::async, [&] { return r.generate(); });
  ASSERT_TRUE(r.log.waitUntil([&] { return r.log.running == 1; }));

  // A second one waits; cancelling it returns at once without touching the engine.
  auto [ctx, cancel] = WithCancel(Background());
  // This one waits for the slot. Cancelling makes it return the context's error, whether it was
  // still checking the context or already waiting.
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return r.generate(ctx); });
  cancel();
  EXPECT_TRUE(Is(second.get(), ErrCanceled));
  // Queues behind the first and runs once the first gives the slot back.
  auto third = std::async(std::launch::async, [&] { return r.generate(); });
  release.Set();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(third.get());
  std::lock_guard lock(r.log.mu);
  // Only the first and third generations reached the engine.
  EXPECT_EQ(r.log.requests.size(), 2u);
  EXPECT_EQ(r.log.opens, 1);
}

TEST(ManagerTest, UnloadsAfterFiveIdleMinutes) {
  rig r;
  ASSERT_FALSE(r.generate());
  // 299 s after the first generation, the engine is still open.
  r.clock.Advance(idleUnload - seconds(1));
  EXPECT_EQ(r.closes(), 0);
  // Stops the earlier timer and starts a new one 300 s from now.
  ASSERT_FALSE(r.generate());  // restarts the idle time
  r.clock.Advance(idleUnload - seconds(1));
  EXPECT_EQ(r.closes(), 0);
  // At exactly 300 s after the second generation, the engine closes.
  r.clock.Advance(seconds(1));
  EXPECT_EQ(r.closes(), 1);
  ASSERT_FALSE(r.generate());
  EXPECT_EQ(r.opens(), 2);

  // A generation running when the time is up keeps the engine; its end starts the time again.
  Event release;
  r.log.hold = &release;
  auto running = std::async(std::launch::async, [&] { return r.generate(); });
  ASSERT_TRUE(r.log.waitUntil([&] { return r.log.running == 1; }));
  // The timer fires while the generation holds the slot; unload cannot take the slot and leaves
  // the engine open.
  r.clock.Advance(idleUnload);
  EXPECT_EQ(r.closes(), 1);
  release.Set();
  EXPECT_FALSE(running.get());
  // The generation's end scheduled a new unload, which now closes the engine.
  r.clock.Advance(idleUnload);
  EXPECT_EQ(r.closes(), 2);
}

TEST(ManagerTest, CloseCancelsAndClosesOnce) {
  rig r;
  r.log.closeErr = New("localmodel: close failed");
  Event release;
  r.log.hold = &release;
  auto running = std::async(std::launch::async, [&] { return r.generate(); });
  ASSERT_TRUE(r.log.waitUntil([&] { return r.log.running == 1; }));
  // Close cancels the held generation, takes the slot once the generation gives it back, closes
  // the engine and returns the engine's close error.
  EXPECT_EQ(r.m->Close().Text(), "localmodel: close failed");
  EXPECT_TRUE(Is(running.get(), ErrCanceled));
  // A cancellation caused by Close is not reported.
  EXPECT_EQ(r.reported, 0);
  EXPECT_TRUE(Is(r.generate(), errManagerClosed));
  // A second Close does nothing and returns null; the engine was closed only once.
  EXPECT_FALSE(r.m->Close());
  EXPECT_EQ(r.closes(), 1);
  // Close stopped the idle timer, so no later unload closes the engine again.
  r.clock.Advance(idleUnload);
  EXPECT_EQ(r.closes(), 1);
}

TEST(ManagerTest, NeverFreesTheEngineUnderARunningGeneration) {
  rig r;
  Event release;
  r.log.hold = &release;
  // The generation ignores the cancel, so Close's wait can only end by timing out.
  r.log.ignoreCancel = true;
  auto running = std::async(std::launch::async, [&] { return r.generate(); });
  ASSERT_TRUE(r.log.waitUntil([&] { return r.log.running == 1; }));
  auto closing = std::async(std::launch::async, [&] { return r.m->Close(); });
  // Waits until Close has started its 5 s timeout before the clock moves past it.
  ASSERT_TRUE(r.clock.WaitForTimers(1));  // Close's 5 s
  r.clock.Advance(closeWait);
  // Close gives up, marks the engine orphaned and returns null without closing it.
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(r.closes(), 0) << "freed under a running generation";
  // The generation ends, and release() closes the orphaned engine.
  release.Set();
  EXPECT_FALSE(running.get());
  EXPECT_EQ(r.closes(), 1);
}

TEST(ManagerTest, LoadingHoldsNoLockCloseNeeds) {
  rig r;
  Event loaded;
  r.log.holdOpen = &loaded;
  auto running = std::async(std::launch::async, [&] { return r.generate(); });
  ASSERT_TRUE(r.log.waitUntil([&] { return r.log.opening == 1; }));
  // While the model loads, setting the handler and closing go ahead.
  r.m->SetErrorHandler([&] { ++r.reported; });
  auto closing = std::async(std::launch::async, [&] { return r.m->Close(); });
  ASSERT_TRUE(r.clock.WaitForTimers(1));  // Close's 5 s
  r.clock.Advance(closeWait);
  // The loader holds the slot, so Close times out and returns without an engine to close.
  EXPECT_FALSE(closing.get());
  loaded.Set();
  // The engine that finishes loading after Close is closed at once, and the generation gets
  // errManagerClosed, which is not reported.
  EXPECT_TRUE(Is(running.get(), errManagerClosed));
  EXPECT_EQ(r.opens(), 1);
  EXPECT_EQ(r.closes(), 1) << "the engine that finished loading after Close is closed";
  EXPECT_EQ(r.reported, 0);
}

TEST(ManagerTest, WarmUpStoppingAtItsTokenIsNotAFailure) {
  rig r;
  r.log.answer = errTokenCap;
  // For a warm-up, errTokenCap is turned into success and not reported.
  EXPECT_FALSE(r.m->Warm(Background()));
  EXPECT_EQ(r.reported, 0);
  EXPECT_EQ(r.opens(), 1);
  {
    std::lock_guard lock(r.log.mu);
    ASSERT_EQ(r.log.requests.size(), 1u);
    EXPECT_EQ(r.log.requests[0].System, "warm");
    EXPECT_EQ(r.log.requests[0].MaxTokens, 1);
    EXPECT_EQ(r.log.requests[0].Temperature, 0);
    EXPECT_EQ(r.log.requests[0].TopP, 0);
  }
  // The same cap in a real clean-up is a failure.
  EXPECT_TRUE(Is(r.generate(), errTokenCap));
  // The same cap in an ordinary generation counts as a failure and is reported.
  EXPECT_EQ(r.reported, 1);
}

TEST(ManagerTest, Available) {
  qv::testing::TempDir dir;
  std::ofstream(dir.Join("model.gguf")) << "GGUF";
  std::ofstream(dir.Join("empty.gguf"));
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {dir.Join("model.gguf"), true},
      {dir.Join("empty.gguf"), false},
      {dir.Join("missing.gguf"), false},
      {dir.path(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Available only inspects the file, so an empty libraries folder does not matter. A file with
    // content counts; an empty file, a missing file, a folder or an empty path does not.
    EXPECT_EQ(NewManager("", c.path)->Available(), c.want);
  }
}

TEST(ModelTest, StreamsTheCleanedText) {
  rig r;
  Model model(*r.m);
  std::vector<std::string> events;
  auto record = [&](const core::ModelEvent& ev) -> Error {
    events.push_back(Cat(core::ModelEventKindText(ev.Kind), ":", ev.Text, ev.Err.Text()));
    return nullptr;
  };
  ASSERT_FALSE(model.Stream(Background(), {msg("user", "hello")}, record));
  // Each engine piece becomes a text event, followed by one done event.
  EXPECT_EQ(events, (std::vector<std::string>{"text:cl", "text:ean", "done:"}));
  {
    std::lock_guard lock(r.log.mu);
    // The user's text goes into the raw prompt template with the 512-token budget.
    EXPECT_EQ(r.log.requests.back().Raw, "tone: casual\ntext: hello\nout:\n");
    EXPECT_EQ(r.log.requests.back().MaxTokens, 512);
  }

  struct Case {
    const char* name;
    std::vector<core::Message> msgs;
    Error engine;
    std::string want;
  } cases[] = {
      {"blank", {msg("user", "  ")}, nullptr, "localmodel: nothing to clean"},
      {"no user message", {msg("system", "x")}, nullptr, "localmodel: nothing to clean"},
      {"the engine fails",
       {msg("user", "x")},
       New("localmodel: decode: -1"),
       "localmodel: decode: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // With no pieces, the only event is the error, whether it comes from the request check or from
    // the engine.
    r.log.pieces.clear();
    r.log.answer = c.engine;
    EXPECT_EQ(model.Stream(Background(), c.msgs, record).Text(), c.want);
    EXPECT_EQ(events, std::vector<std::string>{"error:" + c.want});
  }
  // A null event callback is refused before anything else.
  EXPECT_TRUE(Is(model.Stream(Background(), {}, nullptr), errEventCallback));

  // What the receiver refuses ends the stream with its error.
  r.log.answer = nullptr;
  r.log.pieces = {"a", "b"};
  Error stop = New("stop");
  EXPECT_TRUE(Is(model.Stream(Background(), {msg("user", "x")},
                              [&](const core::ModelEvent& ev) -> Error {
                                return ev.Kind == core::ModelEventKind::Text ? stop : nullptr;
                              }),
                 stop));
  // The only report is from the "engine fails" case; the blank cases never reached the engine.
  EXPECT_EQ(r.reported, 1) << "a receiver's refusal is not a failure of the model";
}

TEST(CleanupRequestTest, BudgetsAndPrompt) {
  struct Case {
    size_t runes;
    int budget;
  } cases[] = {{100, 512}, {256, 512}, {600, 1200}, {768, 1536}, {1000, 1536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runes);
    std::string text;
    for (size_t i = 0; i < c.runes; ++i) text += "字";
    EXPECT_EQ(polishTokenBudget("  " + text + "\n"), c.budget);
  }
  Result<Request> got =
      cleanupRequest({msg("user", "first"), msg("user", "hello"), msg("assistant", "ignored")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Raw, "tone: casual\ntext: hello\nout:\n");
  EXPECT_EQ(got->MaxTokens, 512);
  EXPECT_EQ(got->Temperature, 0);
  EXPECT_EQ(got->TopP, 0);
  EXPECT_TRUE(got->System.empty());
  EXPECT_TRUE(got->Messages.empty());

  // A blank last user message, only an assistant message, and no messages all give "nothing to
  // clean", even when an earlier user message has text.
  for (const std::vector<core::Message>& msgs :
       {std::vector<core::Message>{msg("user", "x"), msg("user", " \n")},
        std::vector<core::Message>{msg("assistant", "x")}, std::vector<core::Message>{}}) {
    EXPECT_TRUE(Is(cleanupRequest(msgs).error(), errNothingToClean));
  }
}

}  // namespace
}  // namespace qv::localmodel
