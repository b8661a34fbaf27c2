#pragma once
// An account source for the desktop tests: the test writes its views (`view`, `topUp`) and reads
// the calls it received. It does what the account service does to its own state for the calls
// the pages make (an acknowledged expiry signs out, opening the top-up panel opens it with the
// amount form, closing forgets it); everything else is only recorded. Safe from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "internal/desktop/app/sources.h"

namespace qv::desktop {

class FakeAccount : public AccountSource {
 public:
  void AcknowledgeExpired() override {
    std::lock_guard lock(mu);
    calls.push_back("AcknowledgeExpired");
    view.State = "signed_out";
  }
  Result<std::string> BeginGoogle() override {
    std::lock_guard lock(mu);
    calls.push_back("BeginGoogle");
    return google;
  }
  void Cancel() override { record("Cancel"); }
  void CloseTopUp() override {
    std::lock_guard lock(mu);
    calls.push_back("CloseTopUp");
    topUp = {};
  }
  void CreateTopUp(int64_t cents, std::string chain) override {
    record("CreateTopUp " + std::to_string(cents) + " " + chain);
  }
  void EnsureVerified() override { record("EnsureVerified"); }
  void Load() override { record("Load"); }
  void LoginWithCode(std::string email, std::string code) override {
    record("LoginWithCode " + email + " " + code);
  }
  void OpenTopUp() override {
    std::lock_guard lock(mu);
    calls.push_back("OpenTopUp");
    topUp = {};
    topUp.Open = true;
    topUp.State = "amount";
  }
  void RefreshBalance() override { record("RefreshBalance"); }
  void RefreshTopUpBalance() override { record("RefreshTopUpBalance"); }
  void RetryTopUp() override { record("RetryTopUp"); }
  void SendCode(std::string email) override { record("SendCode " + email); }
  void SignOut() override { record("SignOut"); }
  AccountView Status() override {
    std::lock_guard lock(mu);
    return view;
  }
  TopUpView TopUpStatus() override {
    std::lock_guard lock(mu);
    return topUp;
  }

  void Set(AccountView v) {
    std::lock_guard lock(mu);
    view = std::move(v);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The calls other than Status reads and EnsureVerified.
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  std::mutex mu;
  AccountView view;  // guarded by mu when other threads call in
  TopUpView topUp;   // guarded by mu likewise
  Result<std::string> google = std::string("https://accounts.example/auth?state=1");
  std::vector<std::string> calls;  // guarded by mu likewise
};

}  // namespace qv::desktop
