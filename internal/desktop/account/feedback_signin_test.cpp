// The sign-in surfaces: settling and dismissing as tables, the code step, and the modal over a
// scripted account source through the recording backend.

#include <gtest/gtest.h>

#include "internal/desktop/account/feedback.h"
#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

// Builds a view with only the state, e-mail and error set.
AccountView State(std::string state, std::string email = {}, std::string err = {}) {
  AccountView v;
  v.State = std::move(state);
  v.Email = std::move(email);
  v.Err = std::move(err);
  return v;
}

TEST(SignIn, SettleAndDismiss) {
  struct Case {
    const char* name;
    std::string state;
    loginState before;
    bool pending, topUpOpen;
    int surface;
    bool open;
    // Expected outcome: whether the sign-in is open, which surface owns it and which note it
    // carries.
    int owner, note;
  };
  loginState closed;
  loginState openWindow;
  // Already open on the window surface, for the rows where an existing sign-in must keep its
  // owner.
  openSignInWindow(openWindow, loginAboutFeedback);
  loginState topUpNote;
  topUpNote.loginNote = loginAboutTopUp;
  // Expiry opens on the surface given unless the top-up is open or the note is top-up, both of
  // which give the window; a pending confirmation keeps it closed; an open sign-in keeps its
  // window owner over the panel surface given.
  const Case cases[] = {
      {"expired opens on the given surface", "expired", closed, false, false, loginPanel, true,
       loginPanel, loginAboutConversation},
      {"expired while the top-up is open", "expired", closed, false, true, loginWindow, true,
       loginWindow, loginAboutTopUp},
      {"expired keeps a top-up note", "expired", topUpNote, false, false, loginWindow, true,
       loginWindow, loginAboutTopUp},
      {"expired with a pending confirmation", "expired", closed, true, false, loginWindow, false,
       loginNone, loginAboutFeedback},
      {"expired with a sign-in open", "expired", openWindow, false, false, loginPanel, true,
       loginWindow, loginAboutFeedback},
      {"signed in closes", "signed_in", openWindow, false, false, loginWindow, false, loginNone,
       loginAboutFeedback},
      {"unverified closes nothing", "unverified", openWindow, false, false, loginWindow, true,
       loginWindow, loginAboutFeedback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccount a;
    a.view = State(c.state);
    loginState s = c.before;
    // Padded on purpose: signing in clears the field and keeps the trimmed address as the last
    // e-mail.
    s.loginEmail = " me@example.com ";
    settleLogin(s, &a, c.surface, c.pending, c.topUpOpen);
    EXPECT_EQ(s.loginOpen, c.open);
    EXPECT_EQ(s.loginOwner, c.owner);
    EXPECT_EQ(s.loginNote, c.note);
    if (c.state == "signed_in") {
      EXPECT_EQ(s.loginEmail, "");
      EXPECT_EQ(s.loginLastEmail, "me@example.com");
    }
  }
  loginState none;
  // With no account, settling opens nothing.
  settleLogin(none, nullptr, loginWindow, false, false);
  EXPECT_FALSE(none.loginOpen);

  struct Dismiss {
    std::string state;
    std::vector<std::string> calls;
  };
  // The waiting and code states cancel, expiry is acknowledged, and signed_out and error call
  // nothing; in every case the owner, the note, connectOnSignIn and the pending flag are reset.
  const Dismiss dismissals[] = {
      {"google_waiting", {"Cancel"}},
      {"verifying", {"Cancel"}},
      {"verifying_code", {"Cancel"}},
      {"code_sent", {"Cancel"}},
      {"expired", {"AcknowledgeExpired"}},
      {"signed_out", {}},
      {"error", {}},
  };
  for (const Dismiss& d : dismissals) {
    SCOPED_TRACE(d.state);
    FakeAccount a;
    loginState s;
    s.connectOnSignIn = true;
    // Asked with the top-up note on the panel, so the reset to the feedback note and to no owner
    // can be seen.
    askForSignIn(s, loginPanel, loginAboutTopUp);
    s.loginCodePending = true;
    dismissLogin(s, a, State(d.state));
    EXPECT_EQ(a.calls, d.calls);
    EXPECT_FALSE(s.loginOpen);
    EXPECT_EQ(s.loginOwner, loginNone);
    EXPECT_EQ(s.loginNote, loginAboutFeedback);
    EXPECT_FALSE(s.connectOnSignIn);
    EXPECT_FALSE(s.loginCodePending);
  }
}

TEST(SignIn, TheCodeStepFollowsTheServiceAndTheField) {
  loginState s;
  s.loginEmail = "me@example.com";
  AccountView before = State("signed_out");
  syncLoginCode(s, before);
  s.loginRequestEmail = "me@example.com";
  s.loginRequestView = before;
  s.loginCodePending = true;

  // The view equals the snapshot taken at the send, so the wait goes on.
  syncLoginCode(s, before);
  EXPECT_TRUE(s.loginCodePending) << "the service has not moved";
  // Verifying is progress but not yet a sent code, so the code step stays hidden.
  syncLoginCode(s, State("verifying", "me@example.com"));
  EXPECT_TRUE(s.loginCodePending);
  EXPECT_EQ(s.loginCodeEmail, "");
  // The service's e-mail matches after trimming; the wait ends and the code e-mail is stored
  // trimmed.
  syncLoginCode(s, State("code_sent", " me@example.com"));
  EXPECT_FALSE(s.loginCodePending);
  EXPECT_EQ(s.loginCodeEmail, "me@example.com");

  // Another e-mail forgets the code step; the first one back does not bring it back.
  s.loginEmail = "you@example.com";
  // The field no longer matches, so the code step is forgotten.
  syncLoginCode(s, State("code_sent", "me@example.com"));
  EXPECT_EQ(s.loginCodeEmail, "");
  s.loginEmail = "me@example.com";
  // Only a new send sets the code e-mail again, so matching again later does not restore it.
  syncLoginCode(s, State("code_sent", "me@example.com"));
  EXPECT_EQ(s.loginCodeEmail, "");

  // An error ends the wait without the code field.
  s.loginRequestEmail = "me@example.com";
  s.loginRequestView = State("signed_out");
  s.loginCodePending = true;
  // An error ends the wait without showing the code field.
  syncLoginCode(s, State("error", "me", "email_invalid"));
  EXPECT_FALSE(s.loginCodePending);
  EXPECT_EQ(s.loginCodeEmail, "");
}

class SignInModalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadIcons());
    account.view = State("signed_out");
  }
  // Draws loginControls directly in guide mode, otherwise the full modal; openURL records each URL
  // and reports an error when browserFails is set.
  ui::Recorder& Modal() {
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) {
          loginInputs in;
          in.account = &account;
          in.m = &m;
          in.pal = &pal;
          in.guide = guide;
          in.openURL = [this](std::string url, std::function<void(Error)> done) {
            opened.push_back(url);
            done(browserFails ? qv::New("no browser") : nullptr);
          };
          in.dismissed = [this] { ++dismissed; };
          if (guide) {
            loginControls(c, login, in, account.Status());
          } else {
            accountLoginModal(c, login, in);
          }
        },
        760, 740);
    rec->Frame();
    return *rec;
  }
  bool Shows(std::string_view text) const {
    for (const std::string& t : rec->Texts()) {
      if (t == text) return true;
    }
    return false;
  }

  FakeAccount account;
  loginState login;
  bool guide = false;
  bool browserFails = false;
  std::vector<std::string> opened;
  int dismissed = 0;
  i18n::Messages m = i18n::En();
  instrumentPalette pal = palette(true, "blue");
  std::unique_ptr<ui::Recorder> rec;
};

TEST_F(SignInModalTest, CodeSignIn) {
  openSignInWindow(login, loginAboutFeedback);
  ui::Recorder& r = Modal();
  EXPECT_TRUE(Shows("Sign in to Quenlith"));
  EXPECT_TRUE(Shows("Sign in to submit feedback and reply."));
  ASSERT_TRUE(r.Type("Email", " me@example.com "));
  r.Frame();
  ASSERT_TRUE(r.Click("Send code"));
  // SendCode gets the raw field text, spaces included.
  EXPECT_EQ(account.calls.back(), "SendCode  me@example.com ");
  r.Frame();
  // The awaited send keeps the button off and the code field hidden.
  EXPECT_FALSE(r.Find("Send code").enabled) << "while the send is awaited";
  EXPECT_FALSE(r.Has("Code"));
  account.view = State("code_sent", "me@example.com");
  // A 59-second countdown turns the button into a disabled "Resend 59s".
  account.view.ResendIn = 59;
  r.Frame();
  EXPECT_TRUE(r.Has("Code"));
  EXPECT_TRUE(Shows("Valid for 5 minutes"));
  EXPECT_TRUE(r.Has("Resend 59s"));
  EXPECT_FALSE(r.Find("Resend 59s").enabled);
  ASSERT_TRUE(r.Type("Code", "   "));
  r.Frame();
  EXPECT_FALSE(r.Find("Sign in with code").enabled);
  ASSERT_TRUE(r.Type("Code", "123456"));
  r.Frame();
  ASSERT_TRUE(r.Click("Sign in with code"));
  // LoginWithCode gets the raw e-mail field and the code as typed.
  EXPECT_EQ(account.calls.back(), "LoginWithCode  me@example.com  123456");

  // A different e-mail hides the code field at once.
  ASSERT_TRUE(r.Type("Email", "you@example.com"));
  r.Frame();
  EXPECT_FALSE(r.Has("Code"));
  account.view.ResendIn = 0;
  r.Frame();
  // With the countdown at 0 and no send awaited, the button is enabled again.
  EXPECT_TRUE(r.Find("Send code").enabled);

  // A failed step shows its text; success closes the modal.
  account.view = State("error", "", "invalid_code");
  r.Frame();
  EXPECT_TRUE(Shows("That code is wrong or expired"));
  account.view = State("signed_in", "you@example.com");
  r.Frame();
  // Signing in closes the sign-in while this frame settles; the next frame draws no modal.
  EXPECT_FALSE(login.loginOpen);
  r.Frame();
  EXPECT_FALSE(Shows("Sign in to Quenlith"));
}

TEST_F(SignInModalTest, BrowserSignInAndDismissal) {
  openSignInWindow(login, loginAboutConversation);
  ui::Recorder& r = Modal();
  EXPECT_TRUE(Shows("Sign in to start talking."));
  ASSERT_TRUE(r.Click("Continue with Google"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://accounts.example/auth?state=1"}));
  EXPECT_EQ(account.calls, (std::vector<std::string>{"BeginGoogle"}));
  browserFails = true;
  ASSERT_TRUE(r.Click("Continue with Google"));
  // A browser that fails to open cancels the wait right after BeginGoogle.
  EXPECT_EQ(account.calls.back(), "Cancel") << "a browser that does not open ends the wait";
  // With this error BeginGoogle fails, so no URL is opened and the count stays at 2.
  account.google = qv::New("account: a browser sign-in is already waiting");
  ASSERT_TRUE(r.Click("Continue with Google"));
  EXPECT_EQ(opened.size(), 2u);

  account.view = State("google_waiting");
  r.Frame();
  EXPECT_TRUE(Shows("Complete sign-in in your browser"));
  EXPECT_FALSE(r.Has("Email"));
  // Dismissing the modal cancels the waiting browser sign-in.
  account.calls.clear();
  // Escape clears modalShown; on the next frame the armed modal sees that and dismisses, which
  // cancels the browser wait and calls dismissed once.
  r.PressKey(ui::Key::Escape);
  r.Frame();
  EXPECT_EQ(account.calls, (std::vector<std::string>{"Cancel"}));
  EXPECT_FALSE(login.loginOpen);
  EXPECT_EQ(dismissed, 1);

  // An expired session opens the sign-in by itself; Cancel acknowledges the expiry.
  account.view = State("expired");
  r.Frame();
  r.Frame();
  // Expiry gives the sign-in to the window surface with no call from the test.
  EXPECT_TRUE(loginOwned(login, loginWindow));
  EXPECT_TRUE(Shows("Your session expired. Sign in again."));
  ASSERT_TRUE(r.Click("Cancel"));
  EXPECT_EQ(account.calls.back(), "AcknowledgeExpired");
  EXPECT_FALSE(login.loginOpen);
}

TEST_F(SignInModalTest, TheGuideLabelsTheCodeButtonSignIn) {
  guide = true;
  // Preset so the code field is drawn without a send.
  login.loginEmail = "me@example.com";
  login.loginCodeEmail = "me@example.com";
  login.loginLastEmail = "me@example.com";
  ui::Recorder& r = Modal();
  ASSERT_TRUE(r.Find("Sign in with code")) << "the accessible name stays";
  bool drawn = false;
  // Find matches by accessible name, so the paint ops are searched for the text actually drawn.
  for (const ui::PaintOp& op : r.Paint())
    drawn = drawn || (op.kind == "text" && op.text == "Sign in");
  EXPECT_TRUE(drawn) << "the button reads Sign in inside the guide";
}

}  // namespace
}  // namespace qv::desktop
