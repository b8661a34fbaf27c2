/*
 * Copies the status records of the account service and the feedback board into the desktop's view
 * records. It also builds both over an outbound HTTP client to the maker's service.
 * newFeedbackBoard ties the board to the account: each request reads the account's current token,
 * and an unauthorized answer asks the account to expire. The copy functions keep no state and do
 * no I/O, and both builders start their objects on the background context.
 */
#include "cmd/quenlith-voice/startup/startup_account.h"

#include <chrono>
#include <utility>

#include "internal/core/platform.h"
#include "internal/llm/catalog.h"
#include "internal/net/http.h"
#include "internal/security/outbound.h"
#include "internal/settings/keystore.h"

namespace qv::cmd {

desktop::AccountView accountView(const account::Status& st) {
  desktop::AccountView v;
  v.BalanceMicroUSD = st.Balance.MicroUSD;
  v.BalanceKnown = st.Balance.Known;
  v.BalanceLoading = st.Balance.Loading;
  v.BalanceStale = st.Balance.Stale;
  v.BalanceErr = st.Balance.Err;
  v.State = st.State;
  v.Email = st.Email;
  v.Err = st.Err;
  // A positive wait rounds up to whole seconds, so a remaining wait never shows as 0. For example
  // 1.2 s gives 2, 59.1 s gives 60 and exactly 3 s gives 3, while zero or a negative wait gives 0.
  v.ResendIn = st.ResendIn > Duration::zero()
                   ? static_cast<int>(std::chrono::ceil<std::chrono::seconds>(st.ResendIn).count())
                   : 0;
  return v;
}

desktop::TopUpView topUpView(const account::TopUpStatus& t) {
  desktop::TopUpView v;
  v.Open = t.Open;
  v.State = t.State;
  v.ID = t.Order.ID;
  v.Chain = t.Order.Chain;
  v.Address = t.Order.Address;
  v.AmountCents = t.Order.AmountCents;
  v.ExpiresAt = t.Order.ExpiresAt;
  v.CreditedMicroUSD = t.CreditedMicroUSD;
  v.CreditedKnown = t.CreditedKnown;
  v.Err = t.Err;
  return v;
}

namespace {

// Shared by the list rows and by the open issue's detail, which extends a row with body and
// replies; the author record is flattened into Handle, IsAdmin and IsMe.
void copyRow(const feedback::IssueSummary& s, desktop::FeedbackRow* r) {
  r->ID = s.ID;
  r->Type = s.Type;
  r->Title = s.Title;
  r->Status = s.Status;
  r->Handle = s.Author.Handle;
  r->IsAdmin = s.Author.IsAdmin;
  r->IsMe = s.Author.IsMe;
  r->AppVersion = s.AppVersion;
  r->Platform = s.Platform;
  r->ReplyCount = s.ReplyCount;
  r->CreatedAt = s.CreatedAt;
}

}  // namespace

desktop::FeedbackView feedbackView(const feedback::View& v) {
  desktop::FeedbackView out;
  out.Filter = v.Filter;
  out.OpenID = v.OpenID;
  // Rows are built in place by emplace_back, and the reserve keeps the vector from reallocating
  // while they are added.
  out.Issues.reserve(v.Issues.size());
  for (const feedback::IssueSummary& s : v.Issues) copyRow(s, &out.Issues.emplace_back());
  out.Total = v.Total;
  out.ViewerIsAdmin = v.Viewer.IsAdmin;
  out.Loading = v.Loading;
  out.LoadingMore = v.LoadingMore;
  out.ListErr = v.ListErr;
  // Detail stays empty when the board has no issue open. Otherwise it gets the row fields, then
  // the body, then each reply with its author flattened the same way.
  if (v.Detail) {
    desktop::FeedbackIssue& d = out.Detail.emplace();
    copyRow(*v.Detail, &d);
    d.Body = v.Detail->Body;
    for (const feedback::Reply& r : v.Detail->Replies) {
      d.Replies.push_back(desktop::FeedbackReply{r.ID, r.Body, r.Author.Handle, r.Author.IsAdmin,
                                                 r.Author.IsMe, r.CreatedAt});
    }
  }
  out.DetailLoading = v.DetailLoading;
  out.DetailErr = v.DetailErr;
  out.Busy = v.Busy;
  out.ActionErr = v.ActionErr;
  out.Notice = v.Notice;
  out.ReplySent = v.ReplySent;
  return out;
}

std::shared_ptr<net::Client> makerClient() {
  net::ClientOptions o;
  o.Transport = security::NewGuardedTransport();
  o.Timeout = std::chrono::seconds(10);  // no CheckRedirect: a 3xx is the answer
  return std::make_shared<net::Client>(std::move(o));
}

std::shared_ptr<account::Service> newAccount(const i18n::Current& messages,
                                             const std::shared_ptr<settings::Vault>& vault,
                                             std::function<void()> onSession,
                                             std::function<std::string()> deviceID,
                                             std::string baseURL,
                                             std::shared_ptr<net::Client> client) {
  account::Options o;
  o.BaseURL = std::move(baseURL);
  // Without a vault, Store is left unset.
  if (vault) o.Store = vault->Blob("account");
  // A caller may pass its own client, as the tests pass a plain loopback one; otherwise the
  // guarded maker client is built here.
  o.Client = client ? std::move(client) : makerClient();
  // Read when the page is shown, so that a language switch since start is followed.
  o.GoogleDone = [messages] { return std::string(messages.Get().Feedback.GoogleDone); };
  o.DeviceID = std::move(deviceID);
  o.OnSession = std::move(onSession);
  return account::New(Background(), std::move(o));
}

void loadAccountAtStartup(account::Service& svc, const settings::Config& cfg) {
  // Load runs only when the catalog finds the provider and marks it with AccountKey. An unknown or
  // mis-cased name skips Load and leaves the service signed out.
  auto [provider, found] = llm::LookupProvider(cfg.Provider);
  if (found && provider.AccountKey) svc.Load();
}

std::shared_ptr<feedback::Board> newFeedbackBoard(const std::shared_ptr<account::Service>& svc,
                                                  std::string version, std::string baseURL,
                                                  std::shared_ptr<net::Client> client) {
  feedback::ClientOptions c;
  c.BaseURL = std::move(baseURL);
  // The token is read on each request rather than copied now, so a later sign-in or expiry is
  // followed.
  c.Token = [svc] { return svc->Token(); };
  c.Version = std::move(version);
  c.Platform = std::string(core::Platform);
  c.Client = client ? std::move(client) : makerClient();
  feedback::BoardOptions b;
  b.Client = feedback::NewClient(std::move(c));
  // Both lambdas hold copies of the shared pointer, so the board keeps the account service alive
  // while it holds these hooks.
  b.OnUnauthorized = [svc] { svc->ExpireLater(); };
  return feedback::NewBoard(Background(), std::move(b));
}

}  // namespace qv::cmd
