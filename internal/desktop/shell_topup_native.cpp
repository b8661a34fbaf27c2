// The top-up dialog on the shell: opening it from the main window or the tray, closing it, and
// its modal over the main window. UI thread.

#include <memory>

#include "internal/base/gofmt.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/account/topup.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/theme.h"

namespace qv::desktop {

void shell::openTopUpDialog() {
  std::shared_ptr<AccountSource> account = app->Account();
  desktop::openTopUp(topUp, login, account.get());
}

void shell::openTopUpFromTray() {
  openMainWindow(tabModel);
  openTopUpDialog();
}

void shell::closeTopUpDialog() {
  std::shared_ptr<AccountSource> account = app->Account();
  desktop::closeTopUp(topUp, login, account.get());
}

void shell::topUpModal(ui::Ctx& c) {
  std::shared_ptr<AccountSource> account = app->Account();
  if (!account) return;
  i18n::Messages m = messages();
  instrumentPalette pal = palette();
  topUpInputs in;
  in.account = account.get();
  in.m = &m;
  in.pal = &pal;
  in.login = &login;
  in.settleLogin = [this] { settleSignIn(); };
  in.clipboard = [this](std::string text) { return platform->SetClipboardText(text); };
  desktop::topUpModal(c, topUp, in);
}

}  // namespace qv::desktop
