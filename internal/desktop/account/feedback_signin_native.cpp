// The sign-in surfaces' drawing: the controls (browser, e-mail code, errors, Cancel), the body
// with its title, and the modal over the main window.

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

// Picks the subtitle by note; any other note value, loginAboutFeedback included, gets the feedback
// subtitle.
std::string loginSubtitle(int note, const i18n::Messages& m) {
  if (note == loginAboutConversation) return std::string(m.Feedback.LoginSubtitleTalk);
  if (note == loginAboutTopUp) return std::string(m.TopUp.LoginSubtitle);
  return std::string(m.Feedback.LoginSubtitle);
}

void loginControls(ui::Ctx& c, loginState& s, const loginInputs& in, const AccountView& v) {
  const i18n::Messages& m = *in.m;
  const i18n::FeedbackText& t = m.Feedback;
  const instrumentPalette& pal = *in.pal;
  AccountSource* account = in.account;
  const float scale = c.TextScale();
  // All text here scales its point size by the context's text scale.
  auto text = [&](std::string_view str, float pt, ui::Color colour) {
    return c.Text(str).FontSize(pt * scale).Color(colour);
  };
  // Synced first, so the pending flag and the confirmed code e-mail match the view before any
  // control is drawn.
  syncLoginCode(s, v);
  if (v.State == "expired") text(t.LoginExpired, 11, pal.warning);
  // While the browser flow waits, only the prompt is drawn: no Google button, e-mail field or code
  // field.
  if (v.State == "google_waiting") {
    c.Column([&] {
       c.Stack([&] { c.Icon(icons().iconLoginBrowser).Size(19, 19).Color(pal.accent); })
           .Size(40, 40)
           .Radius(20)
           .Background(pal.surface)
           .Center();
       text(t.LoginGoogleWaiting, 13, pal.text).TextAlign(ui::TextAlign::Center);
       text(t.LoginBrowserReturn, 11, pal.muted).TextAlign(ui::TextAlign::Center);
     })
        .FillWidth()
        .Align(ui::Align::Center)
        .Gap(9)
        .Padding(12, 0, 0, 0);
  } else {
    auto openURL = in.openURL;
    c.Row([&] {
       c.Button(t.LoginGoogle).Height(36).OnClick([account, openURL] {
         Result<std::string> url = account->BeginGoogle();
         if (!url) return;  // the view reports a failed listener
         // Without a way to open the URL the wait is cancelled at once, so the account does not
         // stay waiting.
         if (!openURL) {
           account->Cancel();
           return;
         }
         // A browser that fails to open also cancels the wait.
         openURL(*url, [account](Error err) {
           if (err) account->Cancel();
         });
       });
     })
        .FillWidth()
        .Justify(ui::Justify::Center);
    text(t.LoginOr, 11, pal.faint);
    loginState* st = &s;
    c.Row([&] {
       ui::El field =
           c.TextField(&s.loginEmail, t.LoginEmail).Placeholder(t.LoginEmail).FillWidth().Shrink();
       // An edited address is synced in the same frame, so a different e-mail drops the code step
       // at once.
       if (field.Changed()) syncLoginCode(s, v);
       // With a countdown the label shows it, for example ResendIn 59 gives "Resend 59s"; the
       // button is off during the countdown or while a send is awaited.
       std::string label =
           v.ResendIn > 0 ? Sprintf(t.LoginResendButtonFmt, v.ResendIn) : std::string(t.LoginSend);
       c.Button(label)
           .FontSize(11 * scale)
           .Height(34)
           .Disabled(v.ResendIn > 0 || s.loginCodePending)
           .OnClick([st, account, v] {
             // Stores the trimmed e-mail and the view as they stood at the send, so syncLoginCode
             // can tell when the service has moved on; SendCode itself gets the field text
             // untrimmed.
             st->loginRequestEmail = std::string(TrimSpace(st->loginEmail));
             st->loginRequestView = v;
             st->loginCodePending = true;
             account->SendCode(st->loginEmail);
           });
     })
        .FillWidth()
        .Align(ui::Align::Center)
        .Gap(8);
    // A code confirmed in this repaint shows at once.
    syncLoginCode(s, account->Status());
    // The code field appears only when the confirmed code e-mail equals the field's current
    // trimmed text.
    if (!s.loginCodeEmail.empty() && s.loginCodeEmail == TrimSpace(s.loginEmail)) {
      c.TextField(&s.loginCode, t.LoginCode).Placeholder(t.LoginCode).FillWidth();
      text(t.LoginCodeValidity, 10, pal.faint);
      c.Row([&] {
         // Inside the guide the drawn text differs, but Label keeps the accessible name as the
         // submit label.
         c.Button(in.guide ? m.Guide.SignIn : t.LoginSubmit)
             .Label(t.LoginSubmit)
             .Primary()
             .Height(36)
             .Disabled(TrimSpace(s.loginCode).empty())
             .OnClick([st, account] { account->LoginWithCode(st->loginEmail, st->loginCode); });
       })
          .FillWidth()
          .Justify(ui::Justify::Center);
    }
  }
  if (!v.Err.empty()) text(feedbackErrorText(v.Err, t), 11, pal.danger);
  loginState* st = &s;
  auto dismissed = in.dismissed;
  c.Row([&] {
     c.Button(t.Cancel)
         .Plain()
         .FontSize(11 * scale)
         .Color(pal.muted)
         .Padding(3, 6)
         .OnClick([st, account, v, dismissed] {
           // Cancel goes through the same dismissal as closing the modal, then tells the caller.
           dismissLogin(*st, *account, v);
           if (dismissed) dismissed();
         });
   })
      .FillWidth()
      .Justify(ui::Justify::Center);
}

void loginBody(ui::Ctx& c, loginState& s, const loginInputs& in, std::string_view subtitle,
               const AccountView& v) {
  c.Text(in.m->Feedback.LoginTitle).Bold().FontSize(20 * c.TextScale());
  c.Text(subtitle).FontSize(14 * c.TextScale()).Color(in.pal->muted);
  loginInputs plain = in;
  // The body always draws the plain submit label, whatever the caller set.
  plain.guide = false;
  loginControls(c, s, plain, v);
}

void accountLoginModal(ui::Ctx& c, loginState& s, const loginInputs& in) {
  if (in.account == nullptr) return;
  // Settled on every frame, before the ownership check, so an expired session can take the window
  // over by itself.
  settleLogin(s, in.account, in.expiredSurface, in.confirmationPending, in.topUpOpen);
  // Drawn only when the window surface owns the sign-in; otherwise it is disarmed, so a later
  // opening is not mistaken for a dismissal.
  if (!loginOwned(s, loginWindow)) {
    s.modalArmed = false;
    return;
  }
  AccountView v = in.account->Status();
  if (s.modalArmed && !s.modalShown) {
    // The user dismissed the modal since the last repaint.
    s.modalArmed = false;
    dismissLogin(s, *in.account, v);
    if (in.dismissed) in.dismissed();
    return;
  }
  // Set on every drawn frame; the Modal call clears modalShown when the user dismisses it, which
  // the check above picks up on the next frame.
  s.modalArmed = s.modalShown = true;
  c.Modal(&s.modalShown, [&] {
    c.Column([&] { loginBody(c, s, in, loginSubtitle(s.loginNote, *in.m), v); })
        .Width(420)
        .Gap(10)
        .Padding(18)
        .Radius(12)
        .Background(in.pal->bg)
        .Border(in.pal->divider, 1);
  });
}

}  // namespace qv::desktop
