// The top-up dialog's drawing: the balance row, the amount form, the payment view with the QR
// code of the deposit address, and the modal around them.

#include <memory>

#include "internal/base/gofmt.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/account/topup.h"
#include "internal/desktop/theme/theme.h"

namespace qv::desktop {
namespace {

// The form's starting state on each opening: ten dollars and the first network. The network is
// held as its selector label and turned into an id with topUpChainForLabel.
topUpUI opening() {
  topUpUI u;
  u.amount = "10.00";
  u.chain = "BSC";
  return u;
}

// Draws one paint's contents. It holds references to the shell's state, the inputs and the order
// view, and is built inside the modal's scroll column, so it must not outlive that paint.
class topUpDrawer {
 public:
  topUpDrawer(ui::Ctx& c, topUpUI& u, const topUpInputs& in, const TopUpView& view)
      : c_(c), u_(u), in_(in), t_(in.m->TopUp), pal_(*in.pal), view_(view), scale_(c.TextScale()) {}

  void amountForm();
  void payment();

 private:
  ui::El text(std::string_view s, float pt, ui::Color colour) {
    return c_.Text(s).FontSize(pt * scale_).Color(colour);
  }
  void supported(std::string_view chain, float pt, ui::Color colour) {
    text(Sprintf(t_.Supported, topUpNetworkLabel(chain), topUpTokens(chain)), pt, colour);
  }
  void qrCode();

  ui::Ctx& c_;
  topUpUI& u_;
  const topUpInputs& in_;
  const i18n::TopUpText& t_;
  const instrumentPalette& pal_;
  const TopUpView& view_;
  float scale_;
};

void topUpDrawer::amountForm() {
  // While the service is creating the order, the presets, fields and create button are all
  // disabled.
  const bool busy = view_.State == "creating";
  AccountSource* account = in_.account;
  // Click handlers capture these pointers rather than the drawer, which is gone once the paint
  // returns.
  topUpUI* u = &u_;
  text(t_.Amount, 13, pal_.text);
  c_.Row([&] {
      for (int dollars : {5, 10, 25, 50}) {
        c_.Button(Sprintf("$%d", dollars)).Width(0).Grow().Disabled(busy).OnClick([u, dollars] {
          u->amount = Sprintf("%d.00", dollars);
        });
      }
    })
      .FillWidth()
      .Gap(6);
  c_.TextField(&u_.amount, t_.Amount).FillWidth().Disabled(busy);
  text(t_.AmountHint, 11, pal_.muted);
  text(t_.Network, 13, pal_.text);
  c_.Select(&u_.chain, topUpChainLabels(), t_.Network).FillWidth().Disabled(busy);
  supported(topUpChainForLabel(u_.chain), 12, pal_.text);
  text(t_.TokenWarning, 11, pal_.warning);
  if (!view_.Err.empty()) text(topUpError(view_.Err, *in_.m), 12, pal_.danger);
  topUpCents amount = topUpInputCents(u_.amount);
  c_.Button(busy ? t_.Creating : t_.Create)
      .Label(t_.Create)
      .Primary()
      .Disabled(busy || !amount.valid)
      .OnClick([account, u] {
        // The text is parsed again at click time, so the order uses what the field holds when it
        // is clicked rather than what it held at paint.
        topUpCents a = topUpInputCents(u->amount);
        if (a.valid) account->CreateTopUp(a.cents, topUpChainForLabel(u->chain));
      });
  if (!view_.Err.empty()) text(t_.RequestUnknown, 11, pal_.warning);
}

// The image is cached in the shell's state per address. An empty address equals the cleared
// imageAddress, so nothing is generated or drawn until the order has an address.
void topUpDrawer::qrCode() {
  if (view_.Address != u_.imageAddress) {
    // Made once per address: the same address on later paints reuses the image or the failure.
    u_.imageAddress = view_.Address;
    u_.qr.reset();
    u_.qrFailed = false;
    Result<ui::Bitmap> bmp = topUpQRCode(view_.Address);
    if (bmp) {
      u_.qr = std::make_shared<const ui::Bitmap>(std::move(*bmp));
    } else {
      u_.qrFailed = true;
    }
  }
  if (u_.qr) {
    c_.Image(u_.qr).Size(128, 128).Label(t_.Address);
  } else if (u_.qrFailed) {
    text(t_.QRFailed, 11, pal_.warning);
  }
}

void topUpDrawer::payment() {
  const i18n::Messages& m = *in_.m;
  AccountSource* account = in_.account;
  topUpUI* u = &u_;
  // A confirmed order shows the credited sum. When the credit differs from the order, both are
  // shown, with the order converted from cents to micro-dollars by 10,000. For example, 1000 cents
  // is 10,000,000, and a credit of 9,990,000 reads "$10.00" against "$9.99".
  if (view_.State == "confirmed") {
    std::string credited = formatTopUpBalance(view_.CreditedMicroUSD, view_.CreditedKnown);
    text(Sprintf(t_.Confirmed, credited), 15, pal_.success);
    if (view_.CreditedKnown && view_.CreditedMicroUSD != view_.AmountCents * 10'000) {
      text(Sprintf(t_.AmountDifference, formatTopUpBalance(view_.AmountCents * 10'000, true),
                   credited),
           12, pal_.text);
    }
    return;
  }
  if (view_.State == "expired") {
    text(t_.Expired, 13, pal_.warning);
    loginState* login = in_.login;
    // Back closes and then reopens, which resets the form to its opening values. It opens the
    // service's panel again if the account can still write, and the sign-in otherwise.
    c_.Button(t_.Back).OnClick([u, login, account] {
      closeTopUp(*u, *login, account);
      openTopUp(*u, *login, account);
    });
    return;
  }
  if (view_.State == "error") {
    text(topUpError(view_.Err, m), 12, pal_.danger);
  } else if (view_.State == "timeout") {
    text(t_.Timeout, 12, pal_.warning);
  } else if (view_.State == "waiting") {
    text(t_.Waiting, 13, pal_.text);
    text(t_.OrderPending, 11, pal_.text);
  }
  // Only a timeout or an error offers another query of the same order.
  if (view_.State == "timeout" || view_.State == "error") {
    c_.Button(t_.ContinueQuery).OnClick([account] { account->RetryTopUp(); });
  }
  text(formatTopUpBalance(view_.AmountCents * 10'000, true), 21, pal_.text).Bold();
  supported(view_.Chain, 12, pal_.warning);
  qrCode();
  text(t_.Address, 11, pal_.muted);
  text(view_.Address, 11, pal_.text);
  std::string address = view_.Address;
  auto clipboard = in_.clipboard;
  // The button reads as copied from a successful copy until the state is reset by closing or
  // reopening, since only copyTopUpAddress and those resets change copyState.
  c_.Button(u_.copyState == "copied" ? t_.Copied : t_.Copy).OnClick([u, address, clipboard] {
    copyTopUpAddress(*u, address, clipboard);
  });
  if (u_.copyState == "failed") text(t_.CopyFailed, 11, pal_.danger);
  supported(view_.Chain, 11, pal_.text);
  text(Sprintf(t_.Expiry, topUpExpiry(view_.ExpiresAt)), 10, pal_.muted);
  c_.Button(t_.Contracts).FontSize(11 * scale_).OnClick([u] { u->contracts = !u->contracts; });
  if (u_.contracts) {
    for (const topUpToken& tok : topUpTokenContracts(view_.Chain)) {
      text(Cat(tok.Symbol, ": ", tok.Contract), 10, pal_.text);
    }
  }
  text(t_.TokenWarning, 11, pal_.warning);
  text(t_.AllocationHint, 11, pal_.muted);
}

}  // namespace

// A null account does nothing. Otherwise the state is reset. A writable account opens the dialog
// and the service's panel and records the email, so the modal can close if the account changes.
// Any other account opens the sign-in, and waitSignIn lets a later paint open the dialog.
void openTopUp(topUpUI& u, loginState& login, AccountSource* account) {
  if (account == nullptr) return;
  auto copyText = u.copyText;  // the copy function belongs to the shell, not to one opening
  u = opening();
  u.copyText = std::move(copyText);
  AccountView a = account->Status();
  if (accountCanWrite(a)) {
    u.open = true;
    u.email = a.Email;
    account->OpenTopUp();
    return;
  }
  u.waitSignIn = true;
  openSignInWindow(login, loginAboutTopUp);
}

void closeTopUp(topUpUI& u, loginState& login, AccountSource* account) {
  // Only a sign-in that this dialog started and that is still open gets dismissed. The service is
  // told to close only when the dialog or its sign-in was opened.
  if (u.waitSignIn && login.loginOpen && account != nullptr) {
    dismissLogin(login, *account, account->Status());
  }
  if (account != nullptr && (u.open || u.waitSignIn)) account->CloseTopUp();
  auto copyText = u.copyText;
  // Every field except the shell's copy function returns to its default, which also clears armed
  // and shown.
  u = topUpUI{};
  u.copyText = std::move(copyText);
}

void copyTopUpAddress(topUpUI& u, const std::string& address,
                      const std::function<Error(std::string)>& clipboard) {
  // An injected copyText wins over the toolkit clipboard. With neither, the copy fails, and any
  // error sets copyState to "failed".
  Error err;
  if (u.copyText) {
    err = u.copyText(address);
  } else if (clipboard) {
    err = clipboard(address);
  } else {
    err = qv::New("desktop: no clipboard");
  }
  u.copyState = err ? "failed" : "copied";
}

// The refresh button is disabled while a balance load runs, and a stale balance or a balance error
// adds a warning under the row.
void topUpBalance(ui::Ctx& c, const AccountView& a, bool topUp, AccountSource* account,
                  const i18n::Messages& m, const instrumentPalette& pal) {
  const float scale = c.TextScale();
  c.Row([&] {
     c.Text(accountBalanceLine(a.BalanceMicroUSD, a.BalanceKnown, m)).FontSize(12 * scale).Grow();
     c.Button(m.TopUp.RefreshBalance)
         .FontSize(11 * scale)
         .Disabled(a.BalanceLoading)
         .OnClick([account, topUp] {
           if (account == nullptr) return;
           if (topUp) {
             account->RefreshTopUpBalance();
           } else {
             account->RefreshBalance();
           }
         });
   })
      .FillWidth()
      .Gap(8)
      .Align(ui::Align::Center);
  if (a.BalanceStale || !a.BalanceErr.empty()) {
    c.Text(m.TopUp.BalanceStale).FontSize(11 * scale).Color(pal.warning);
  }
}

// Runs on each paint and settles the dialog in order. First, a finished pending sign-in opens the
// dialog. The dialog then closes unless the account can write, keeps the recorded email and the
// service's view is still open. An open sign-in window or a dismissal since the last paint also
// closes it.
void topUpModal(ui::Ctx& c, topUpUI& u, const topUpInputs& in) {
  AccountSource* account = in.account;
  if (account == nullptr) return;
  loginState& login = *in.login;
  AccountView a = account->Status();
  if (u.waitSignIn && a.State == "signed_in") {
    if (in.settleLogin) in.settleLogin();
    openTopUp(u, login, account);
  }
  if (!u.open) return;
  TopUpView view = account->TopUpStatus();
  bool stays = accountCanWrite(a) && a.Email == u.email && view.Open;
  if (!stays) {
    // An expired session sets the top-up note on the login state before the dialog closes.
    if (a.State == "expired") login.loginNote = loginAboutTopUp;
    closeTopUp(u, login, account);
    if (in.settleLogin) in.settleLogin();
    return;
  }
  if (login.loginOpen) {
    closeTopUp(u, login, account);
    return;
  }
  if (u.armed && !u.shown) {
    // Dismissed, or Close, since the last paint.
    closeTopUp(u, login, account);
    return;
  }
  // armed lets the next paint tell a dismissal, which clears shown, apart from a dialog that was
  // never shown.
  u.armed = u.shown = true;
  const i18n::TopUpText& t = in.m->TopUp;
  const instrumentPalette& pal = *in.pal;
  const float scale = c.TextScale();
  topUpUI* up = &u;
  c.Modal(&u.shown, [&] {
    c.Column([&] {
       c.Text(t.Title).FontSize(19 * scale).Bold();
       c.Text(t.SharedBalance).FontSize(11 * scale).Color(pal.muted);
       c.Scroll(nullptr,
                [&] {
                  c.Column([&] {
                     topUpBalance(c, a, true, account, *in.m, pal);
                     topUpDrawer d(c, u, in, view);
                     // Without an order id the amount form is drawn; once the service has an
                     // order, the payment view replaces it.
                     if (view.ID.empty()) {
                       d.amountForm();
                     } else {
                       d.payment();
                     }
                   })
                      .FillWidth()
                      .Gap(9);
                })
           .Height(0)
           .Grow()  // the free height, whatever the content
           .Clip();
       c.Text(t.CloseHint).FontSize(10 * scale).Color(pal.muted);
       // Close only clears shown; the next paint finds armed without shown and closes through
       // closeTopUp.
       c.Button(t.Close).OnClick([up] { up->shown = false; });
     })
        .Width(440)
        .Height(510)
        .Padding(18)
        .Gap(8)
        .Radius(12)
        .Background(pal.bg)
        .Border(pal.divider, 1);
  });
}

}  // namespace qv::desktop
