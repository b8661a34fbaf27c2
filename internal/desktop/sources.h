#pragma once
// The cloud account as the desktop sees it: the view records it displays and the source the
// account pages act through. The account service implements the source; the App only holds it
// (app.h). Plain values; the source's own locking is the account service's.

#include <cstdint>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::desktop {

struct AccountView {
  int64_t BalanceMicroUSD = 0;  // millionths of a US dollar
  bool BalanceKnown = false;
  bool BalanceLoading = false;
  bool BalanceStale = false;
  std::string BalanceErr;
  std::string State;  // e.g. "signed_in", "unverified"
  std::string Email;
  std::string Err;
  int ResendIn = 0;  // seconds until another code may be sent
  bool operator==(const AccountView&) const = default;
};

struct TopUpView {
  bool Open = false;
  std::string State, ID, Chain, Address;
  int64_t AmountCents = 0;
  Time ExpiresAt;
  int64_t CreditedMicroUSD = 0;
  bool CreditedKnown = false;
  std::string Err;
  bool operator==(const TopUpView&) const = default;
};

class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual void AcknowledgeExpired() = 0;
  // The sign-in address to open in the browser.
  virtual Result<std::string> BeginGoogle() = 0;
  virtual void Cancel() = 0;
  virtual void CloseTopUp() = 0;
  virtual void CreateTopUp(int64_t amountCents, std::string chain) = 0;
  virtual void EnsureVerified() = 0;
  virtual void Load() = 0;
  virtual void LoginWithCode(std::string email, std::string code) = 0;
  virtual void OpenTopUp() = 0;
  virtual void RefreshBalance() = 0;
  virtual void RefreshTopUpBalance() = 0;
  virtual void RetryTopUp() = 0;
  virtual void SendCode(std::string email) = 0;
  virtual void SignOut() = 0;
  virtual AccountView Status() = 0;
  virtual TopUpView TopUpStatus() = 0;
};

}  // namespace qv::desktop
