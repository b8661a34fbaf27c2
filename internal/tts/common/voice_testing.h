#pragma once
// Test doubles shared by the cloud voice tests: an `emit` that keeps what it was handed, and a
// usage ledger that keeps what was recorded. Both are safe from any thread.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/core/speech.h"
#include "internal/core/usage.h"
#include "internal/speech/contract/session.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fake_clock.h"

namespace qv::tts::testing {

// Keeps every piece handed to `emit`; `onPiece` (set before use) runs after each one and its
// error is what `emit` returns.
struct Heard {
  std::function<Error(const core::PCM&)> onPiece;

  speech::EmitFunc emit() {
    return [this](const core::PCM& p) -> Error {
      {
        std::lock_guard lock(mu);
        pieces.push_back(p);
      }
      return onPiece ? onPiece(p) : nullptr;
    };
  }
  std::vector<core::PCM> Pieces() const {
    std::lock_guard lock(mu);
    return pieces;
  }
  std::vector<float> Samples() const {
    std::lock_guard lock(mu);
    std::vector<float> all;
    for (const core::PCM& p : pieces) all.insert(all.end(), p.Samples.begin(), p.Samples.end());
    return all;
  }

  mutable std::mutex mu;
  std::vector<core::PCM> pieces;  // guarded by mu
};

// Polls a condition until it holds or a limit (real time, only to catch a hang) has passed.
using qv::testing::Eventually;

// Moves `clock` to one second before `budget` ends (the call must still be running), then past
// it, and returns the call's result; `release` then lets the held server go.
inline Error RunPastBudget(qv::testing::FakeClock& clock, std::future<Error>& call, Duration budget,
                           Event& release) {
  clock.Advance(budget - seconds(1));
  EXPECT_EQ(call.wait_for(milliseconds(50)), std::future_status::timeout) << "within budget";
  clock.Advance(seconds(2));
  Error err = call.get();
  release.Set();
  return err;
}

// Runs `stream` (which speaks into the emit function it is given) on another thread and lets
// `clock` run past the stall budget: 3 s while no audio came, or 5 s between pieces once audio came
// (`afterFirstAudio`). Returns the stream's error; `release` then lets the held server go.
inline Error StreamUntilStalled(qv::testing::FakeClock& clock, bool afterFirstAudio, Event& release,
                                const std::function<Error(speech::EmitFunc)>& stream) {
  Heard heard;
  auto done = std::async(std::launch::async, [&] { return stream(heard.emit()); });
  Duration budget = seconds(3);
  if (afterFirstAudio) {
    budget = seconds(5);
    // The budget between pieces, not the start-up one it replaces, must be the one running.
    EXPECT_TRUE(Eventually(
        [&] { return !heard.Pieces().empty() && clock.PendingDelays() == std::vector{budget}; }));
  } else {
    EXPECT_TRUE(clock.WaitForTimers(1));
  }
  return RunPastBudget(clock, done, budget, release);
}

class Ledger final : public core::UsageRecorder {
 public:
  void RecordModel(const core::ModelUsage&) override {}
  void RecordSpeech(const core::SpeechUsage& u) override {
    std::lock_guard lock(mu_);
    speech_.push_back(u);
  }
  std::vector<core::SpeechUsage> Speech() const {
    std::lock_guard lock(mu_);
    return speech_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::SpeechUsage> speech_;  // guarded by mu_
};

}  // namespace qv::tts::testing
