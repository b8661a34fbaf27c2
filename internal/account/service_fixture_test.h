#pragma once
// What the account service's tests share: a key store that records and can fail, a runner that
// queues tasks for the test to run in any order, a wait for a condition on real threads, and a
// fixture that plays the maker's service on a loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/account/service.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"

namespace qv::account {

// A wallet address as the service sends it (mixed case).
inline constexpr char kAddress[] = "0x1234567890abcdef1234567890ABCDEF12345678";

// A key store in memory that counts calls and fails on request.
class fakeStore final : public settings::KeyStore {
 public:
  Result<std::string> Get() override {
    std::lock_guard lock(mu);
    ++gets;
    if (failGet) return failGet;
    if (!value) return Error(settings::ErrKeyNotFound);
    return *value;
  }
  Error Set(const std::string& v) override {
    std::lock_guard lock(mu);
    ++sets;
    if (failSet) return failSet;
    value = v;
    return nullptr;
  }
  Error Delete() override {
    std::lock_guard lock(mu);
    ++deletes;
    if (!value) return Error(settings::ErrKeyNotFound);
    value.reset();
    return nullptr;
  }
  std::optional<std::string> Value() {
    std::lock_guard lock(mu);
    return value;
  }
  void Put(std::optional<std::string> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }

  std::mutex mu;
  std::optional<std::string> value;     // guarded by mu
  Error failGet, failSet;               // guarded by mu
  int gets = 0, sets = 0, deletes = 0;  // guarded by mu
};

// Queues tasks; the test runs them on its own thread in the order it chooses.
class manualRunner {
 public:
  Runner Func() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(f));
    };
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // Runs the task at `index` (0 oldest, -1 newest).
  void RunOne(int index = 0) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      ASSERT_FALSE(tasks_.empty());
      size_t i = index < 0 ? tasks_.size() - 1 : static_cast<size_t>(index);
      f = std::move(tasks_[i]);
      tasks_.erase(tasks_.begin() + static_cast<long>(i));
    }
    f();
  }
  void RunAll() {
    while (Pending() > 0) RunOne();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// Waits (in real time, long enough only to catch a hang) until `cond` holds.
inline bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string storedSession(const std::string& token, const std::string& email) {
  return R"({"email":")" + email + R"(","token":")" + token + R"("})";
}

class serviceTest : public ::testing::Test {
 protected:
  // A service over the loopback server; `manual` queues its tasks in `runner`.
  std::unique_ptr<Service> Make(bool manual, std::function<void(Options&)> tweak = nullptr) {
    Options o;
    o.BaseURL = server.URL("");
    o.Store = store;
    o.clock = &clock;
    if (manual) o.Run = runner.Func();
    o.OnSession = [this] {
      std::lock_guard lock(sessionMu);
      ++sessionCalls;
      if (svc) svc->Status();  // would never return if a service lock were held
    };
    if (tweak) tweak(o);
    return New(Background(), std::move(o));
  }
  int SessionCalls() {
    std::lock_guard lock(sessionMu);
    return sessionCalls;
  }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // Signs in through an e-mail code answered with `token`; the tasks run at once.
  void SignIn(const std::string& token = "tok-1", const std::string& email = "a@b.c") {
    server.Reply(
        "POST", "/api/auth/login",
        testing::JSONReply(R"({"token":")" + token + R"(","user":{"email":")" + email + R"("}})"));
    svc->LoginWithCode(email, "123456");
    runner.RunAll();
    ASSERT_EQ(svc->Status().State, StateSignedIn);
  }
  void TearDown() override {
    if (svc) {
      runner.RunAll();
      svc->Close();
      runner.RunAll();
    }
  }

  testing::HTTPServer server;
  testing::FakeClock clock;
  std::shared_ptr<fakeStore> store = std::make_shared<fakeStore>();
  manualRunner runner;
  std::unique_ptr<Service> svc;
  std::mutex sessionMu;
  int sessionCalls = 0;  // guarded by sessionMu
};

}  // namespace qv::account
