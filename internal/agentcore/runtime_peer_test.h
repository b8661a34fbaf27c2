/*
 * Gives tests a peer that reaches the runtime's private members, a sink that records the events it
 * is handed, and a fixture that configures a runtime over a scripted provider, an in-memory
 * thread, a usage log, a fake clock and two fake tools. A test builds a Fixture, edits cfg, then
 * calls Make; Turn and agent both dereference rt, so they need Make first. Sink::Fn and
 * cfg.OnThreadError capture `this`, so each Sink and Fixture must outlive every runtime call that
 * uses its callbacks.
 */
#pragma once
// Test access to the runtime's internals, and a fixture that builds a runtime over a scripted
// model with an in-memory conversation record.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentcore/runtime.h"
#include "internal/agentcore/scripted_test.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"

namespace qv::agentcore {

// Each static member forwards to one private member or method of Runtime; the ones that need a
// context pass Background().
struct runtimeTestPeer {
  static Agent& agent(Runtime& rt) { return *rt.agent_; }
  static void taskEnded(Runtime& rt, const TaskInfo& t, const AgentMessage& m, bool silent) {
    rt.taskEnded(t, m, silent);
  }
  static Result<workerConfig> worker(Runtime& rt, std::function<void(const ToolProgress&)> p,
                                     const std::string& skills) {
    // Builds the same worker configuration the task lane would get, without going through the
    // lane.
    return rt.buildWorkerConfig(Background(), std::move(p), skills);
  }
  static void countTool(Runtime& rt, const std::string& name) { rt.countTool(name); }
  static std::shared_ptr<taskLane> lane(Runtime& rt) { return rt.lane(); }
  static std::string toolSummary(Runtime& rt) { return rt.toolSummary(); }
  // These read the runtime's atomics with their default ordering, so tests can poll them while
  // runs go on in other threads.
  static bool frozen(Runtime& rt) { return rt.frozen_.load(); }
  static bool steerQueued(Runtime& rt) { return rt.steerQueued_.load(); }
  static void setSteerQueued(Runtime& rt, bool v) { rt.steerQueued_.store(v); }
  static int64_t toolCalls(Runtime& rt) { return rt.toolCalls_->load(); }
  static Error continueLateSteering(Runtime& rt, const std::function<Error()>& next) {
    return rt.continueLateSteering(Background(), next);
  }
  // Waits until the sweeper has answered every sweep asked of it so far.
  static void waitSweeps(Runtime& rt) { rt.waitForSweeps(); }
  // Runs `hook` at the start of each sweep.
  static void setSweepHook(Runtime& rt, std::function<void()> hook) {
    // The hook is swapped under sweepMu_, the mutex this peer takes around sweepHook_.
    std::lock_guard<std::mutex> lock(rt.sweepMu_);
    rt.sweepHook_ = std::move(hook);
  }
  // Makes the runtime believe a recovery of interrupted runs is under way.
  static void setRecovery(Runtime& rt, CancelFunc cancel, std::shared_ptr<qv::Event> done,
                          bool restoring) {
    // All three recovery fields are set under one hold of mu_, so no reader of mu_ sees them half
    // changed.
    std::lock_guard<std::mutex> lock(rt.mu_);
    rt.restoreCancel_ = std::move(cancel);
    rt.restoreDone_ = std::move(done);
    rt.restoring_ = restoring;
  }
};

namespace fakes {

// The events a sink received, as short words: "text:Hi", "tool_end:x:unknown:<err>", …
struct Sink {
  std::mutex mu;
  std::vector<Event> events;
  // Optional; whatever it returns becomes the sink's return value, so a test can make event
  // delivery fail.
  std::function<Error(const Event&)> hook;

  EventSink Fn() {
    // The event is stored under the lock, but the hook runs after the lock is released, so a hook
    // may call Events or Words without deadlocking.
    return [this](const Event& e) -> Error {
      {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
      }
      return hook ? hook(e) : nullptr;
    };
  }
  // Returns a copy taken under the lock, safe to read while more events arrive.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  // Fields are appended in a fixed order (text, tool, unknown flag, error), and empty or unset
  // ones are skipped, so a bare event gives just its kind word.
  std::vector<std::string> Words() {
    std::vector<std::string> out;
    for (const Event& e : Events()) {
      std::string w(EventKindText(e.Kind));
      if (!e.Text.empty()) w += ":" + e.Text;
      if (!e.Tool.empty()) w += ":" + e.Tool;
      if (e.Unknown) w += ":unknown";
      if (e.Err) w += ":<" + e.Err.Text() + ">";
      out.push_back(w);
    }
    return out;
  }
};

struct Fixture {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<MemoryThread> thread = std::make_shared<MemoryThread>();
  std::shared_ptr<UsageLog> usage = std::make_shared<UsageLog>();
  qv::testing::FakeClock clock;
  std::shared_ptr<FakeTool> memory = std::make_shared<FakeTool>("memory_search");
  std::shared_ptr<FakeTool> tasks = std::make_shared<FakeTool>("task_start");
  Config cfg;
  std::unique_ptr<Runtime> rt;
  Sink sink;
  std::vector<Error> threadErrors;

  Fixture() {
    // Construction refuses an empty endpoint or model; Make hands the scripted provider to
    // newRuntime, and that provider supplies the answers.
    cfg.Profile.Provider = "deepseek";
    cfg.Profile.Endpoint = "http://127.0.0.1:9";
    cfg.Profile.Model = "m-1";
    cfg.Keys = std::shared_ptr<settings::KeyStore>(settings::NewMemoryKeyStore());
    cfg.Tools = {memory, tasks};
    cfg.Thread = thread;
    cfg.OnThreadError = [this](const Error& err) { threadErrors.push_back(err); };
    cfg.Usage = usage;
    // The runtime keeps a pointer to this clock, so it must not outlive the fixture.
    cfg.Clock = &clock;
  }

  Runtime& Make() {
    // On failure the error text is added to the test's report.
    Result<std::unique_ptr<Runtime>> r = newRuntime(cfg, provider);
    EXPECT_TRUE(r) << r.error().Text();
    rt = std::move(*r);
    return *rt;
  }

  // Runs one turn with empty extra arguments, recording every event into sink.
  Error Turn(std::string input, const Context& ctx = Background()) {
    return rt->Run(ctx, input, {}, {}, sink.Fn());
  }
  Agent& agent() { return runtimeTestPeer::agent(*rt); }
};

}  // namespace fakes
}  // namespace qv::agentcore
