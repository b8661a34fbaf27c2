#pragma once
// The cloud account and the feedback board as the desktop sees them: the view records it
// displays and the sources the account and feedback pages act through. Start-up's adapters over
// the account service and the feedback board implement the sources; the App only holds them
// (app.h). Plain values; the sources' own locking is the services'.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One issue of the feedback board's list.
struct FeedbackRow {
  std::string ID;
  std::string Type;  // "bug", "feature" or "other"
  std::string Title;
  std::string Status;                     // "open" or "resolved"
  std::string Handle;                     // the author's public handle; may be empty
  bool IsAdmin = false;                   // the author is a maintainer
  bool IsMe = false;                      // the author is the signed-in viewer
  std::optional<std::string> AppVersion;  // absent when the author sent none
  std::optional<std::string> Platform;
  int64_t ReplyCount = 0;
  Time CreatedAt{};  // the zero time when unknown
};

struct FeedbackReply {
  std::string ID, Body, Handle;
  bool IsAdmin = false;
  bool IsMe = false;
  Time CreatedAt{};
};

// The open issue with its replies, oldest first.
struct FeedbackIssue : FeedbackRow {
  std::string Body;
  std::vector<FeedbackReply> Replies;
};

struct FeedbackView {
  std::string Filter;  // empty for all, "open" or "resolved"
  std::string OpenID;  // the issue being opened or shown
  std::vector<FeedbackRow> Issues;
  int64_t Total = 0;
  bool ViewerIsAdmin = false;
  bool Loading = false;
  bool LoadingMore = false;
  std::string ListErr;
  std::optional<FeedbackIssue> Detail;
  bool DetailLoading = false;
  std::string DetailErr;
  bool Busy = false;  // a write action is running
  std::string ActionErr;
  std::string Notice;      // e.g. "deleted"
  uint64_t ReplySent = 0;  // grows with every reply posted
};

// A new issue being written.
struct FeedbackDraft {
  std::string Type, Title, Body;
};

// Every operation returns at once and reports only through later views.
class FeedbackSource {
 public:
  virtual ~FeedbackSource() = default;
  virtual void ClearAction() = 0;
  virtual void CloseDetail() = 0;
  virtual void Create(FeedbackDraft draft) = 0;
  virtual void DeleteIssue(std::string id) = 0;
  virtual void DeleteReply(std::string issueID, std::string replyID) = 0;
  virtual void LoadMore() = 0;
  virtual void Open(std::string id) = 0;
  virtual void Refresh() = 0;
  virtual void Reply(std::string issueID, std::string body) = 0;
  virtual void SetFilter(std::string filter) = 0;
  virtual void SetStatus(std::string id, std::string status) = 0;
  virtual FeedbackView Status() = 0;
};

}  // namespace qv::desktop
