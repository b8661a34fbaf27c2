#pragma once
// A stand-in for the conversation host's attention inbox: it checks each observation the way
// the host's inbox does (field lengths, evidence count, the active observation's times) and
// keeps what it accepted, and records which sources were paused. Safe from any thread.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/sense/observation.h"

namespace qv::sense::testutil {

class FakeInbox final : public PerceptionInbox {
 public:
  explicit FakeInbox(Clock& clock = RealClock()) : clock_(clock) {}

  std::pair<std::string, bool> PostObservation(const Observation& o) override {
    const std::string result = check(o);
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(result);
    if (result == "accepted") accepted_.push_back(o);
    cv_.notify_all();
    return {result, result == "accepted"};
  }

  void PauseAttentionSource(std::string_view primitive) override {
    std::lock_guard<std::mutex> lock(mu_);
    paused_.emplace_back(primitive);
  }

  std::vector<Observation> Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }
  std::vector<std::string> Paused() {
    std::lock_guard<std::mutex> lock(mu_);
    return paused_;
  }
  // Waits (in real time, up to `limit`) until `n` observations were posted.
  bool WaitForPosts(size_t n, Duration limit = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }

 private:
  std::string check(const Observation& o) {
    const bool active = o.Status == "active";
    if (o.ID.empty() || o.ID.size() > 128 || o.Source.empty() || o.Source.size() > 64) {
      return "invalid";
    }
    if (active && (o.Kind.empty() || o.Scope.empty())) return "invalid";
    if (o.Kind.size() > 64 || o.Scope.size() > 256 || o.Summary.size() > 2048) return "invalid";
    if (o.ObservedAt == Time{} || o.Evidence.size() > 4) return "invalid";
    for (const Evidence& e : o.Evidence) {
      if (e.Kind.size() > 32 || e.Ref.size() > 512) return "invalid";
    }
    if (o.Origin.Primitive.size() > 64 || o.Origin.Platform.size() > 64 ||
        o.Origin.Permission.size() > 64) {
      return "invalid";
    }
    if (active) {
      const Time now = clock_.Now();
      if (o.ObservedAt > now || o.ExpiresAt <= o.ObservedAt ||
          o.ExpiresAt - o.ObservedAt > hours(1)) {
        return "invalid";
      }
      if (o.ExpiresAt <= now) return "expired";
    }
    return "accepted";
  }

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Observation> accepted_;  // guarded by mu_
  std::vector<std::string> results_;   // guarded by mu_
  std::vector<std::string> paused_;    // guarded by mu_
};

}  // namespace qv::sense::testutil
