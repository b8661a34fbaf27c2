#pragma once
// The maker's cloud account and feedback board as start-up builds them, and the adapters that
// present them to the desktop: accountSource and feedbackSource forward every action to the
// service or board and turn their status records into the desktop's plain view records. The
// adapters keep no state; the service and the board guard their own, so any thread may call
// them.

#include <functional>
#include <memory>
#include <string>

#include "internal/account/service.h"
#include "internal/desktop/app/sources.h"
#include "internal/feedback/board.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/vault.h"

namespace qv::cmd {

// The account view: balance, state, e-mail and error copied; the resend wait in whole seconds,
// rounded up.
desktop::AccountView accountView(const account::Status& st);
desktop::TopUpView topUpView(const account::TopUpStatus& t);
// The board's view field by field, each author flattened into its handle and marks.
desktop::FeedbackView feedbackView(const feedback::View& v);

class accountSource final : public desktop::AccountSource {
 public:
  explicit accountSource(std::shared_ptr<account::Service> svc) : svc(std::move(svc)) {}
  void AcknowledgeExpired() override { svc->AcknowledgeExpired(); }
  Result<std::string> BeginGoogle() override { return svc->BeginGoogle(); }
  void Cancel() override { svc->Cancel(); }
  void CloseTopUp() override { svc->CloseTopUp(); }
  void CreateTopUp(int64_t amountCents, std::string chain) override {
    svc->CreateTopUp(amountCents, chain);
  }
  void EnsureVerified() override { svc->EnsureVerified(); }
  void Load() override { svc->Load(); }
  void LoginWithCode(std::string email, std::string code) override {
    svc->LoginWithCode(email, code);
  }
  void OpenTopUp() override { svc->OpenTopUp(); }
  void RefreshBalance() override { svc->RefreshBalance(); }
  void RefreshTopUpBalance() override { svc->RefreshTopUpBalance(); }
  void RetryTopUp() override { svc->RetryTopUp(); }
  void SendCode(std::string email) override { svc->SendCode(email); }
  void SignOut() override { svc->SignOut(); }
  desktop::AccountView Status() override { return accountView(svc->Status()); }
  desktop::TopUpView TopUpStatus() override { return topUpView(svc->TopUpStatus()); }

  std::shared_ptr<account::Service> svc;
};

class feedbackSource final : public desktop::FeedbackSource {
 public:
  explicit feedbackSource(std::shared_ptr<feedback::Board> board) : board(std::move(board)) {}
  void ClearAction() override { board->ClearAction(); }
  void CloseDetail() override { board->CloseDetail(); }
  void Create(desktop::FeedbackDraft d) override {
    board->Create(feedback::Draft{d.Type, d.Title, d.Body});
  }
  void DeleteIssue(std::string id) override { board->DeleteIssue(id); }
  void DeleteReply(std::string issueID, std::string replyID) override {
    board->DeleteReply(issueID, replyID);
  }
  void LoadMore() override { board->LoadMore(); }
  void Open(std::string id) override { board->Open(id); }
  void Refresh() override { board->Refresh(); }
  void Reply(std::string issueID, std::string body) override { board->Reply(issueID, body); }
  void SetFilter(std::string filter) override { board->SetFilter(filter); }
  void SetStatus(std::string id, std::string status) override { board->SetStatus(id, status); }
  desktop::FeedbackView Status() override { return feedbackView(board->Status()); }

  std::shared_ptr<feedback::Board> board;
};

// The outbound client of every request to the maker's service: public addresses only, no
// redirect followed, 10 s per request.
std::shared_ptr<net::Client> makerClient();

// The account service: the maker's address, the session in the vault's "account" entry (memory
// when there is no vault), the outbound client, the browser page's text from the current
// catalog at the moment it is shown, the installation's identifier, and `onSession`. `client`
// null: makerClient().
std::shared_ptr<account::Service> newAccount(const i18n::Current& messages,
                                             const std::shared_ptr<settings::Vault>& vault,
                                             std::function<void()> onSession,
                                             std::function<std::string()> deviceID,
                                             std::string baseURL,
                                             std::shared_ptr<net::Client> client = nullptr);

// Loads the stored session when the configured model provider is reached with it.
void loadAccountAtStartup(account::Service& svc, const settings::Config& cfg);

// The feedback board over the maker's service with the account's token. An answer
// "unauthorized" ends the account's session as expired; the board calls its hook under its own
// lock, so the expiry is posted to the account's own tasks rather than run there.
std::shared_ptr<feedback::Board> newFeedbackBoard(const std::shared_ptr<account::Service>& svc,
                                                  std::string version, std::string baseURL,
                                                  std::shared_ptr<net::Client> client = nullptr);

}  // namespace qv::cmd
