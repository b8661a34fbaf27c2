// The top-up dialog: amounts and balances as tables, networks, error texts, the QR picture
// through libqrencode and libpng, and the dialog over a scripted account source.

#include "internal/desktop/account/topup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "internal/base/timefmt.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/render.h"
#include "internal/desktop/ui/stage.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using i18n::En;

// Valid amounts run from $2 to $200 with at most two decimals. A leading "$", surrounding spaces
// and leading zeros are allowed. A number that parses but falls outside the range keeps its cents
// with valid false ("1.99" gives 199). Malformed or overflowing text gives 0 cents.
TEST(TopUpFigures, AmountTexts) {
  struct Case {
    const char* text;
    int64_t cents;
    bool valid;
  };
  const Case cases[] = {
      {"10", 1000, true},       {"$ 10.5", 1050, true},
      {" 10.05 ", 1005, true},  {"1.99", 199, false},
      {"200.01", 20001, false}, {"201", 0, false},
      {"2", 200, true},         {"200", 20000, true},
      {"$200.00", 20000, true}, {"10.123", 0, false},
      {"1,5", 0, false},        {"1e2", 0, false},
      {"5.", 0, false},         {".5", 0, false},
      {"", 0, false},           {"$", 0, false},
      {"1.2.3", 0, false},      {"-5", 0, false},
      {"１０", 0, false},       {"$$10", 0, false},
      {"0010.00", 1000, true},  {"99999999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    topUpCents got = topUpInputCents(c.text);
    EXPECT_EQ(got.cents, c.cents) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
  }
}

// Balances are micro-dollars, and 10,000 of them make one cent. Anything under a cent shows as
// "<$0.01". Halves round away from zero, so 1,234,999 gives $1.23 and 1,235,000 gives $1.24. The
// int64 extremes must format without overflow.
TEST(TopUpFigures, BalanceTexts) {
  struct Case {
    int64_t micro;
    bool known;
    const char* dollars;
    const char* line;
  };
  const Case cases[] = {
      {0, false, "", "Balance unavailable"},
      {0, true, "$0.00", "Account balance: $0.00"},
      {1, true, "<$0.01", "Account balance: <$0.01"},
      {9'999, true, "<$0.01", "Account balance: <$0.01"},
      {10'000, true, "$0.01", "Account balance: $0.01"},
      {1'234'999, true, "$1.23", "Account balance: $1.23"},
      {1'235'000, true, "$1.24", "Account balance: $1.24"},
      {-1, true, "-<$0.01", "Account balance: -<$0.01"},
      {-1'235'000, true, "-$1.24", "Account balance: -$1.24"},
      {123'456'789'000, true, "$123456.79", "Account balance: $123456.79"},
      {std::numeric_limits<int64_t>::max(), true, "$9223372036854.78",
       "Account balance: $9223372036854.78"},
      {std::numeric_limits<int64_t>::min(), true, "-$9223372036854.78",
       "Account balance: -$9223372036854.78"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTopUpBalance(c.micro, c.known), c.dollars) << c.micro;
    EXPECT_EQ(accountBalanceLine(c.micro, c.known, En()), c.line) << c.micro;
  }
}

// An unknown label maps to "bsc", an unknown chain code keeps its code as its label, and an
// unknown chain has no tokens. Each listed contract is 42 characters long.
TEST(TopUpFigures, NetworksTokensAndErrors) {
  EXPECT_EQ(topUpChainForLabel("Arbitrum"), "arb");
  EXPECT_EQ(topUpChainForLabel("Solana"), "bsc");
  EXPECT_EQ(topUpNetworkLabel("base"), "Base");
  EXPECT_EQ(topUpNetworkLabel("tron"), "tron");
  EXPECT_EQ(topUpTokens("bsc"), "USDT / USDC");
  EXPECT_EQ(topUpTokens("base"), "USDC");
  EXPECT_EQ(topUpTokens("tron"), "");
  for (const char* chain : {"bsc", "arb", "base"}) {
    for (const topUpToken& t : topUpTokenContracts(chain)) {
      EXPECT_EQ(t.Contract.size(), 42u) << chain << " " << t.Symbol;
    }
  }
  struct Case {
    const char* code;
    const char* text;
  };
  // "invalid_chain" shares the bad-response text, and every unknown or empty code falls back to
  // the connection-failure text.
  const Case cases[] = {
      {"bad_response", "Invalid payment details. Do not transfer."},
      {"invalid_chain", "Invalid payment details. Do not transfer."},
      {"invalid_amount", "$2–$200, up to two decimal places"},
      {"upstream_error", "This network is unavailable. Try again later."},
      {"order_not_found", "Order not found. Refresh your balance or contact support."},
      {"too_many_pending", "Too many pending orders. Try again later."},
      {"network", "Connection failed. Try checking again."},
      {"rate_limited", "Connection failed. Try checking again."},
      {"", "Connection failed. Try checking again."},
  };
  for (const Case& c : cases) EXPECT_EQ(topUpError(c.code, En()), c.text) << c.code;
}

TEST(TopUpQR, PictureOfAnAddress) {
  const std::string address = "0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580d";
  unsigned char* png = nullptr;
  size_t len = 0;
  ASSERT_EQ(ql_topup_qr_png(address.c_str(), &png, &len), 1);
  ASSERT_NE(png, nullptr);
  std::string bytes(reinterpret_cast<char*>(png), len);
  std::free(png);
  // Bytes 1 to 3 of the PNG signature spell "PNG"; byte 0 is not a letter.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");

  Result<ui::Bitmap> bmp = topUpQRCode(address);
  ASSERT_TRUE(bmp) << bmp.error().Text();
  // 42 bytes at level M need version 3: 29 modules, so 29 × 6 + 48 pixels a side.
  EXPECT_EQ(bmp->Width, 29 * 6 + 48);
  EXPECT_EQ(bmp->Height, bmp->Width);
  // The margin is white, the finder pattern's corner black, and both colours are opaque.
  const uint8_t* corner = bmp->Row(0);
  EXPECT_EQ(corner[0], 255);
  EXPECT_EQ(corner[3], 255);
  // Row 24, column 24 is the first pixel inside the margin, the outer corner of the top-left
  // finder pattern.
  const uint8_t* finder = bmp->Row(24) + 24 * 4;
  EXPECT_EQ(finder[0], 0);
  EXPECT_EQ(finder[3], 255);
  // The round trip through PNG is exact.
  Result<ui::Bitmap> again = ui::DecodePNG(bytes);
  ASSERT_TRUE(again);
  // Comparing the decoded pixels with the bitmap checks that the bytes from the C entry point and
  // topUpQRCode describe the same picture.
  EXPECT_EQ(again->Pixels, bmp->Pixels);

  struct Case {
    std::string address, error;
  };
  // Each address is rejected for one reason: empty, an uppercase "0X", 41 or 43 characters, a
  // non-hex character, or an embedded NUL at the right length of 42.
  const Case bad[] = {
      {"", "invalid deposit address"},
      {"0X8AC76a51cc950d9822D68b83fE1Ad97B32Cd580d", "invalid deposit address"},
      {"0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580", "invalid deposit address"},
      {"0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580dd", "invalid deposit address"},
      {"0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580g", "invalid deposit address"},
      {std::string("0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd58\0d", 42), "invalid deposit address"},
  };
  for (const Case& c : bad) {
    Result<ui::Bitmap> r = topUpQRCode(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A null text still resets both outputs before the function returns 0.
  EXPECT_EQ(ql_topup_qr_png(nullptr, &png, &len), 0);
  EXPECT_EQ(png, nullptr);
  EXPECT_EQ(len, 0u);
}

// Starts every test signed in with a $4.50 balance, held as 4,500,000 micro-dollars, on a scripted
// account that records each call by name in `calls`.
class TopUpDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account.view.State = "signed_in";
    account.view.Email = "me@example.com";
    account.view.BalanceKnown = true;
    account.view.BalanceMicroUSD = 4'500'000;
  }
  // The recorder rebuilds the modal from the fixture's fields on every frame, so a test changes
  // `account`, `u` or `login` and then calls Frame to see the effect. The recorder is kept in
  // `rec` so that Shows reads its latest texts.
  ui::Recorder& Dialog(float w = 760, float h = 740) {
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) {
          topUpInputs in;
          in.account = &account;
          in.m = &m;
          in.pal = &pal;
          in.login = &login;
          in.settleLogin = [this] { settleLogin(login, &account, loginWindow, false, u.open); };
          // The clipboard hook fails while `clipboardFails` is set; otherwise it keeps the text
          // for the test to compare.
          in.clipboard = [this](std::string s) -> Error {
            if (clipboardFails) return qv::New("clipboard: busy");
            clipboard = std::move(s);
            return nullptr;
          };
          topUpModal(c, u, in);
        },
        w, h);
    rec->Frame();
    return *rec;
  }
  // Only an exact match with a recorded text counts; a text that merely contains `text` does not.
  bool Shows(std::string_view text) const {
    for (const std::string& t : rec->Texts()) {
      if (t == text) return true;
    }
    return false;
  }
  // An order for 1050 cents, which shows as $10.50, on the "arb" chain with a fixed expiry.
  void Order(std::string state) {
    account.topUp.ID = "ord-1";
    account.topUp.State = std::move(state);
    account.topUp.Chain = "arb";
    account.topUp.Address = "0xaf88d065e77c8cC2239327C5EDb3A432268e5831";
    account.topUp.AmountCents = 1050;
    account.topUp.ExpiresAt = Time(std::chrono::seconds(1773450000));
  }

  FakeAccount account;
  topUpUI u;
  loginState login;
  i18n::Messages m = i18n::En();
  instrumentPalette pal = palette(false, "blue");
  std::string clipboard;
  bool clipboardFails = false;
  std::unique_ptr<ui::Recorder> rec;
};

// Opening the dialog calls OpenTopUp once. The form starts at 10.00, a preset fills in its amount,
// and creating sends the cents and the chain code: "$25" on the network labelled Base gives
// "CreateTopUp 2500 base".
TEST_F(TopUpDialogTest, AmountFormCreatesAnOrder) {
  openTopUp(u, login, &account);
  EXPECT_EQ(account.calls, (std::vector<std::string>{"OpenTopUp"}));
  ui::Recorder& r = Dialog();
  EXPECT_TRUE(Shows("Account balance: $4.50"));
  EXPECT_EQ(r.Find("Amount (USD)", 1).value, "10.00");
  ASSERT_TRUE(r.Click("$25"));
  r.Frame();
  EXPECT_EQ(u.amount, "25.00");
  u.chain = "Base";  // the network selector's binding
  r.Frame();
  EXPECT_EQ(r.Find("Network", 1).value, "Base");
  EXPECT_TRUE(Shows("Only tokens on the Base network: USDC"));
  ASSERT_TRUE(r.Click("Get deposit address"));
  EXPECT_EQ(account.calls.back(), "CreateTopUp 2500 base");

  // Invalid amounts leave the button disabled.
  ASSERT_TRUE(r.stage().SetText(r.Find("Amount (USD)", 1).id, "1.99"));
  r.Frame();
  EXPECT_FALSE(r.Find("Get deposit address").enabled);
  // While creating, the form is disabled and says so.
  ASSERT_TRUE(r.stage().SetText(r.Find("Amount (USD)", 1).id, "10"));
  account.topUp.State = "creating";
  r.Frame();
  EXPECT_FALSE(r.Find("Get deposit address").enabled);
  bool creating = false;
  // The creating notice is looked for among the paint operations rather than in Texts.
  for (const ui::PaintOp& op : r.Paint()) creating = creating || op.text == "Creating order…";
  EXPECT_TRUE(creating);
  EXPECT_FALSE(r.Find("$5").enabled);
  // A failed creation shows why and warns against another order at once.
  account.topUp.State = "error";
  account.topUp.Err = "too_many_pending";
  r.Frame();
  EXPECT_TRUE(Shows("Too many pending orders. Try again later."));
  EXPECT_TRUE(
      Shows("Could not retrieve the order result. Do not immediately create another order."));
  ASSERT_TRUE(r.Click("Refresh balance"));
  EXPECT_EQ(account.calls.back(), "RefreshTopUpBalance");
}

// The tall window keeps the whole payment view in frame. The order shows its amount, address and
// QR picture, and each later state changes what is shown.
TEST_F(TopUpDialogTest, PaymentViewByState) {
  openTopUp(u, login, &account);
  Order("waiting");
  ui::Recorder& r = Dialog(760, 1400);
  EXPECT_TRUE(Shows("Waiting for on-chain confirmation"));
  EXPECT_TRUE(Shows("$10.50"));
  EXPECT_TRUE(Shows("0xaf88d065e77c8cC2239327C5EDb3A432268e5831"));
  ASSERT_TRUE(u.qr);
  EXPECT_FALSE(r.Has("QR code unavailable. Copy the address to transfer."));
  // The picture is cached by address, so a second frame with the same address keeps the same
  // bitmap.
  ui::BitmapRef first = u.qr;
  r.Frame();
  EXPECT_EQ(u.qr, first) << "the same address makes the picture once";
  // The token contracts stay hidden until the link is clicked.
  EXPECT_FALSE(r.Has("USDT: 0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9"));
  ASSERT_TRUE(r.Click("View supported token contracts"));
  r.Frame();
  EXPECT_TRUE(Shows("USDT: 0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9"));

  // A failed copy shows an error; a later successful copy stores the address, shows "Copied" and
  // clears the error.
  clipboardFails = true;
  ASSERT_TRUE(r.Click("Copy address"));
  r.Frame();
  EXPECT_TRUE(Shows("Could not copy. Try again."));
  clipboardFails = false;
  ASSERT_TRUE(r.Click("Copy address"));
  r.Frame();
  EXPECT_EQ(clipboard, account.topUp.Address);
  EXPECT_TRUE(r.Has("Copied"));
  EXPECT_FALSE(Shows("Could not copy. Try again."));

  // On timeout the retry button resumes checking through RetryTopUp.
  account.topUp.State = "timeout";
  r.Frame();
  EXPECT_TRUE(Shows("Stopped waiting. Payment is not yet confirmed."));
  ASSERT_TRUE(r.Click("Continue checking this order"));
  EXPECT_EQ(account.calls.back(), "RetryTopUp");

  // A bad address from the service: no picture, the warning line, the address still copyable.
  account.topUp.State = "waiting";
  account.topUp.Address = "0xnot-an-address";
  r.Frame();
  EXPECT_FALSE(u.qr);
  EXPECT_TRUE(Shows("QR code unavailable. Copy the address to transfer."));

  struct Case {
    const char* name;
    int64_t credited;
    bool known;
    std::vector<std::string> shown;
    bool difference;
  };
  // The credited micro-dollars are compared with the order's cents. 10,500,000 equals 1050 cents,
  // so no difference line appears. 10,000,000 adds the line saying the credited amount applies. An
  // unknown credit leaves the amount after "Credited: " empty.
  const Case confirmed[] = {
      {"as ordered", 10'500'000, true, {"Order confirmed. Credited: $10.50"}, false},
      {"different",
       10'000'000,
       true,
       {"Order confirmed. Credited: $10.00",
        "Order amount: $10.50. Credited: $10.00. The credited amount applies."},
       true},
      {"unknown", 0, false, {"Order confirmed. Credited: "}, false},
  };
  for (const Case& c : confirmed) {
    SCOPED_TRACE(c.name);
    account.topUp.State = "confirmed";
    account.topUp.CreditedMicroUSD = c.credited;
    account.topUp.CreditedKnown = c.known;
    r.Frame();
    for (const std::string& s : c.shown) EXPECT_TRUE(Shows(s)) << s;
    EXPECT_FALSE(r.Has("Copy address"));
    EXPECT_EQ(r.FindContaining("Order amount:").size(), c.difference ? 1u : 0u);
  }

  // An expired order hides the payment details; Back opens a fresh form.
  account.topUp.State = "expired";
  r.Frame();
  EXPECT_TRUE(Shows("Order expired. Do not send payment for this order."));
  EXPECT_FALSE(r.Has("Copy address"));
  ASSERT_TRUE(r.Click("Back to amount"));
  // Going back to the amount form closes the service's order with CloseTopUp and then opens a
  // fresh one with OpenTopUp.
  EXPECT_EQ(account.calls,
            (std::vector<std::string>{"OpenTopUp", "RetryTopUp", "CloseTopUp", "OpenTopUp"}));
  r.Frame();
  EXPECT_TRUE(r.Has("Get deposit address"));
}

// While signed out, opening waits for sign-in instead of opening. It takes the login window with a
// note about the top-up and does not connect on sign-in.
TEST_F(TopUpDialogTest, SignInFirstAndWhatClosesTheDialog) {
  account.view.State = "signed_out";
  account.view.Email.clear();
  openTopUp(u, login, &account);
  EXPECT_TRUE(u.waitSignIn);
  EXPECT_FALSE(u.open);
  EXPECT_TRUE(loginOwned(login, loginWindow));
  EXPECT_EQ(login.loginNote, loginAboutTopUp);
  EXPECT_FALSE(login.connectOnSignIn);
  ui::Recorder& r = Dialog();
  EXPECT_FALSE(r.Has("Top up"));

  // Signing in opens the dialog with the default amount and closes the sign-in.
  account.view.State = "signed_in";
  account.view.Email = "me@example.com";
  // The first frame after sign-in opens the dialog and closes the login; the dialog appears only
  // on the next frame.
  r.Frame();
  EXPECT_TRUE(u.open);
  EXPECT_FALSE(login.loginOpen);
  r.Frame();
  EXPECT_TRUE(r.Has("Top up"));
  EXPECT_EQ(u.amount, "10.00");

  // Another account: the dialog closes.
  account.view.Email = "other@example.com";
  r.Frame();
  EXPECT_FALSE(u.open);
  EXPECT_EQ(account.calls.back(), "CloseTopUp");

  // Expiry: the dialog closes and the sign-in opens about the top-up.
  account.view.Email = "me@example.com";
  openTopUp(u, login, &account);
  r.Frame();
  // An expired session closes the dialog and reopens the sign-in with the top-up note.
  account.view.State = "expired";
  r.Frame();
  EXPECT_FALSE(u.open);
  EXPECT_TRUE(loginOwned(login, loginWindow));
  EXPECT_EQ(login.loginNote, loginAboutTopUp);

  // The Close button closes the dialog and the service's panel.
  login = {};
  account.view.State = "signed_in";
  openTopUp(u, login, &account);
  r.Frame();
  ASSERT_TRUE(r.Click("Close"));
  r.Frame();
  EXPECT_FALSE(u.open);
  EXPECT_EQ(account.calls.back(), "CloseTopUp");
  r.Frame();
  EXPECT_FALSE(r.Has("Top up"));
}

// Closing while a sign-in code is pending cancels the sign-in first and then closes the top-up.
TEST_F(TopUpDialogTest, ClosingWhileWaitingForSignInDismissesIt) {
  account.view.State = "code_sent";
  openTopUp(u, login, &account);
  closeTopUp(u, login, &account);
  EXPECT_FALSE(login.loginOpen);
  EXPECT_FALSE(u.waitSignIn);
  EXPECT_EQ(account.calls, (std::vector<std::string>{"Cancel", "CloseTopUp"}));
}

// Draws the waiting state through the offscreen Qt platform and saves the picture as a test
// artifact. The test is skipped under the thread sanitizer.
TEST_F(TopUpDialogTest, PictureWaitingForPayment) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Result<std::unique_ptr<ui::Platform>> platform = ui::NewQtPlatform({});
  ASSERT_TRUE(platform) << platform.error().Text();
  openTopUp(u, login, &account);
  Order("waiting");
  topUpInputs in;
  in.account = &account;
  in.m = &m;
  in.pal = &pal;
  in.login = &login;
  ui::Theme theme = mainWindowTheme(1, false, pal);
  Result<std::string> png = DrawPicture(
      [&](ui::Ctx& c) {
        c.SetTheme(theme);
        c.Root().Background(pal.bg);
        topUpModal(c, u, in);
      },
      760, 740, qv::testing::ArtifactPath("topup-waiting.png"));
  ASSERT_TRUE(png) << png.error().Text();
  EXPECT_TRUE(u.qr) << "the QR picture was drawn";
}

}  // namespace
}  // namespace qv::desktop
