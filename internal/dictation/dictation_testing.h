#pragma once
// Test doubles of the dictation package: a polisher and an inserter that answer by script and
// record their calls, and a gate that holds a call until the test opens it. Calls are recorded
// under a mutex, so the fakes may be called from the lane's threads while the test reads them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/polish.h"
#include "internal/testing/fake_clock.h"

namespace qv::dictation {

// Long enough only to catch a hang.
inline constexpr Duration hangLimit = std::chrono::seconds(20);
// A recognition service's refusal.
inline const Sentinel errService{"asr: the service refused"};

// The passage of a message: what follows its heading, or the whole message.
inline std::string passageOf(const std::string& user) {
  for (const char* heading : {"Rewrite this passage:\n", "Translate this passage:\n"}) {
    size_t at = user.find(heading);
    if (at != std::string::npos) return user.substr(at + std::string(heading).size());
  }
  return user;
}

// A polisher that records each request (with the time it was given) and answers by script.
class fakePolisher final : public Polisher {
 public:
  using Script =
      std::function<qv::Result<std::string>(const Context& ctx, const std::string& passage)>;
  struct Call {
    std::string system;
    std::string user;
    Duration limit;  // the request's deadline less the time it was asked
  };

  fakePolisher(qv::testing::FakeClock& clock, Script script, bool passageOnly = false,
               bool prune = false)
      : clock_(clock), script_(std::move(script)), passageOnly_(passageOnly), prune_(prune) {}

  qv::Result<std::string> Polish(const Context& ctx, const std::string& system,
                                 const std::string& user) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(
          {system, user, ctx.Deadline() ? *ctx.Deadline() - clock_.Now() : Duration::max()});
    }
    return script_(ctx, passageOf(user));
  }
  bool PassageOnly() const override { return passageOnly_; }
  bool PruneEmpty() const override { return prune_; }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  qv::testing::FakeClock& clock_;
  Script script_;
  bool passageOnly_;
  bool prune_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// An inserter that answers from a script and records every call in order. Set the public
// fields before the inserter is first used.
class FakeInserter : public Inserter {
 public:
  bool permitted = true;
  std::string front = "org.example.Editor";
  Insertion insertion;
  Error copyErr;
  // Runs inside Insert before it answers (a gate, for instance).
  std::function<void(const Context&)> onInsert;

  bool Permitted(const Context&) override {
    note("permitted");
    return permitted;
  }
  std::string FrontApp(const Context&) override {
    note("front");
    return front;
  }
  Insertion Insert(const Context& ctx, std::string_view text) override {
    note("insert:" + std::string(text));
    if (onInsert) onInsert(ctx);
    return insertion;
  }
  Error Copy(const Context&, std::string_view text) override {
    note("copy:" + std::string(text));
    return copyErr;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Holds the calls that pass through it until opened: `entered` is set by the first call that
// arrives, `Pass` returns once the gate is open (null) or the caller's context ends (its error).
struct testGate {
  Event entered;
  Event open;
  Error Pass(const Context& ctx) {
    entered.Set();
    return open.Wait(ctx);
  }
};

}  // namespace qv::dictation
