#pragma once
// The top-up dialog of the main window: the account balance, the amount form of a stablecoin
// deposit order and the payment view that follows the order (address, QR code, expiry, tokens),
// and the balance line and row that other surfaces show.
//
// The order logic lives in the account service; the dialog only reads `AccountView` and
// `TopUpView` from the account source on every paint and calls its operations. The functions
// below the page are pure and run on any thread; the dialog and `topUpUI` belong to the UI
// thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/app/sources.h"
#include "internal/desktop/ui/bitmap.h"
#include "internal/desktop/ui/element.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// The networks an order may use: ids and the selector's labels, in the same order.
const std::vector<std::string>& topUpChains();
const std::vector<std::string>& topUpChainLabels();
// The id of a label ("bsc" for a label of none) and the label of an id (the id itself for none).
std::string topUpChainForLabel(std::string_view label);
std::string topUpNetworkLabel(std::string_view chain);

struct topUpToken {
  std::string_view Symbol;
  std::string_view Contract;  // "0x" and 40 hexadecimal digits, as published
};
// The tokens accepted on a network, in order; none for an unknown id.
std::vector<topUpToken> topUpTokenContracts(std::string_view chain);
// Their symbols joined by " / ".
std::string topUpTokens(std::string_view chain);

// "$12.34", "-$0.50", "<$0.01" (more than nothing, less than a cent) or empty when unknown.
std::string formatTopUpBalance(int64_t microUSD, bool known);
// "Account balance: …" or "Balance unavailable".
std::string accountBalanceLine(int64_t microUSD, bool known, const i18n::Messages& m);

// The cents of an amount text ("10", "$ 10.5", "10.05"); valid only from 200 to 20000.
struct topUpCents {
  int64_t cents = 0;
  bool valid = false;
};
topUpCents topUpInputCents(std::string_view text);

// The text of an order error code of the view.
std::string topUpError(std::string_view code, const i18n::Messages& m);

// The local date and time of an order's expiry: "2026-03-14 09:05:00".
std::string topUpExpiry(Time t);

// The QR code of a deposit address as an image: "invalid deposit address" unless the address is
// "0x" and 40 hexadecimal digits.
Result<ui::Bitmap> topUpQRCode(std::string_view address);

// A PNG picture of the QR code (error correction M) of a UTF-8 text: 6 pixels per module and a
// white margin of 24 pixels on every side, black on opaque white. Returns 1 with a buffer from
// malloc (the caller frees it) and its length, or 0 with both outputs zero.
extern "C" int ql_topup_qr_png(const char* text, unsigned char** out, size_t* outLen);

// The dialog's state in the shell (UI thread).
struct topUpUI {
  bool open = false;
  bool waitSignIn = false;
  bool contracts = false;
  std::string amount;
  std::string email;
  std::string imageAddress;
  std::string copyState;  // "", "copied" or "failed"
  std::string chain;
  ui::BitmapRef qr;
  bool qrFailed = false;
  std::function<Error(std::string)> copyText;  // absent: the toolkit's clipboard
  // The modal's flag: the toolkit clears it when the user dismisses the dialog (as does Close);
  // `armed` says it was shown in the last paint.
  bool shown = false;
  bool armed = false;
};

}  // namespace qv::desktop

namespace qv::desktop {

struct loginState;
struct instrumentPalette;

// What the dialog needs of the shell.
struct topUpInputs {
  AccountSource* account = nullptr;  // null: no dialog
  const i18n::Messages* m = nullptr;
  const instrumentPalette* pal = nullptr;
  loginState* login = nullptr;
  // The sign-in surfaces' settling (settleLogin with the shell's surroundings).
  std::function<void()> settleLogin;
  // The toolkit's clipboard text write, used without `topUpUI::copyText`.
  std::function<Error(std::string)> clipboard;
};

// Opens the dialog, or the sign-in first when signed out.
void openTopUp(topUpUI& ui, loginState& login, AccountSource* account);
// Closes the dialog, a sign-in it opened, and the service's panel.
void closeTopUp(topUpUI& ui, loginState& login, AccountSource* account);
void copyTopUpAddress(topUpUI& ui, const std::string& address,
                      const std::function<Error(std::string)>& clipboard);
// The modal, on every paint of the main window.
void topUpModal(ui::Ctx& c, topUpUI& ui, const topUpInputs& in);
// The balance row; `topUp` chooses the dialog's balance refresh over the main one.
void topUpBalance(ui::Ctx& c, const AccountView& a, bool topUp, AccountSource* account,
                  const i18n::Messages& m, const instrumentPalette& pal);

}  // namespace qv::desktop
