// The account on the shell: whether it counts as signed in, the reaction to every change of its
// session, connecting it as the chat-model service, and where a sign-in settles and is drawn (the
// panel or the modal over the main window). UI thread; saveAccountIfUnconfigured runs on the
// worker.

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

bool shell::signedIn() const {
  std::shared_ptr<AccountSource> account = app->Account();
  return account && accountCanWrite(account->Status());
}

void shell::signInToConnect(int surface) {
  if (signedIn()) {
    login.connectOnSignIn = false;
    if (saveAccount) enqueue([this] { return saveAccountIfUnconfigured(); });
    return;
  }
  login.connectOnSignIn = true;
  askForSignIn(login, surface, loginAboutConversation);
}

void shell::onAccountChanged() {
  accountConfig cfg = committedAccountConfig ? committedAccountConfig() : accountConfig{};
  core::Snapshot snap = app->state != nullptr ? app->state->Snapshot() : core::Snapshot{};
  bool asked = askedToConnect(login, snap.Ready, snap.DictationReady);
  bool in = signedIn();
  if (in) login.connectOnSignIn = false;
  switch (jobOnSessionChange(in, cfg, asked)) {
    case sessionChangeConnect:
      if (saveAccount) enqueue([this] { return saveAccountIfUnconfigured(); });
      break;
    case sessionChangeRebuild:
      if (refreshRuntime) enqueue(refreshRuntime);
      break;
    default:
      break;
  }
}

void shell::watchAccount() {
  app->setAccountChanged([this] { postToMain([this] { onAccountChanged(); }); });
  accountWatched = true;
  if (!closeTopUp) closeTopUp = [this] { closeTopUpDialog(); };
  if (!openTopUp) openTopUp = [this] { openTopUpDialog(); };
}

Error shell::saveAccountIfUnconfigured() {
  // Read on the UI thread when the job runs, not when it was queued: a second account change
  // finds the endpoint the first one saved.
  bool connect = false;
  postToMain([this, &connect] {
    accountConfig cfg = committedAccountConfig ? committedAccountConfig() : accountConfig{};
    connect = signedIn() && cfg.endpoint.empty();
  });
  if (!connect || !saveAccount) return nullptr;
  return saveAccount();
}

int shell::expiredLoginSurface() const { return panelOpen ? loginPanel : loginWindow; }

void shell::settleSignIn() {
  std::shared_ptr<AccountSource> account = app->Account();
  desktop::settleLogin(login, account.get(), expiredLoginSurface(),
                       app->state != nullptr && app->state->Snapshot().Pending.has_value(),
                       topUp.open);
}

void shell::dismissSignIn(AccountSource& account, const AccountView& v) {
  desktop::dismissLogin(login, account, v);
  topUp.waitSignIn = false;
}

loginInputs shell::signInInputs(AccountSource* account, const i18n::Messages& m,
                                const instrumentPalette& pal) {
  loginInputs in;
  in.account = account;
  in.m = &m;
  in.pal = &pal;
  in.openURL = [this](std::string url, std::function<void(Error)> done) {
    openInBrowser(url, std::move(done));
  };
  in.dismissed = [this] { topUp.waitSignIn = false; };
  in.expiredSurface = expiredLoginSurface();
  in.confirmationPending = app->state != nullptr && app->state->Snapshot().Pending.has_value();
  in.topUpOpen = topUp.open;
  return in;
}

void shell::installSignIn() {
  if (!settleLogin) settleLogin = [this] { settleSignIn(); };
  if (!loginBody) {
    loginBody = [this](ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m,
                       AccountSource& account, const AccountView& v, std::string_view subtitle) {
      desktop::loginBody(c, login, signInInputs(&account, m, pal), subtitle, v);
    };
  }
}

void shell::accountLoginModal(ui::Ctx& c) {
  std::shared_ptr<AccountSource> account = app->Account();
  if (!account) return;
  i18n::Messages m = messages();
  instrumentPalette pal = palette();
  desktop::accountLoginModal(c, login, signInInputs(account.get(), m, pal));
}

}  // namespace qv::desktop
