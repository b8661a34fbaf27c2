#pragma once
// The Feedback tab of the main window (the public board: list, issue detail with replies, the
// compose form and the delete confirmation) and what the sign-in surfaces share with it: the
// texts of the error codes of the feedback and account views, and where a sign-in is open.
//
// The page is rebuilt on every repaint from the `FeedbackView` its source reports and the
// `AccountView` of the account source; it never waits and never talks to the network. Its state
// (`feedbackPageState`) lives in the shell and is touched only on the UI thread. The pure
// functions here (texts, limits, rights) may run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/desktop/app/sources.h"
#include "internal/desktop/theme/theme.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// --- Where the sign-in shows and why it was asked for.
inline constexpr int loginNone = 0;
inline constexpr int loginPanel = 1;   // the floating panel
inline constexpr int loginWindow = 2;  // the modal over the main window
inline constexpr int loginAboutFeedback = 0;
inline constexpr int loginAboutConversation = 1;
inline constexpr int loginAboutTopUp = 2;

// The shell's sign-in: where it is open and why, and the e-mail code step of its controls.
struct loginState {
  bool loginOpen = false;
  int loginOwner = loginNone;
  int loginNote = loginAboutFeedback;
  bool connectOnSignIn = false;   // signing in also makes the account the chat-model service
  std::string loginEmail;         // the e-mail field
  std::string loginCode;          // the code field
  std::string loginCodeEmail;     // the trimmed e-mail the service confirmed a code for
  std::string loginLastEmail;     // the trimmed e-mail field as last seen
  std::string loginRequestEmail;  // the trimmed e-mail Send was pressed for
  bool loginCodePending = false;  // Send was pressed and its outcome is awaited
  AccountView loginRequestView;   // the view when Send was pressed
  // The modal's flag: the toolkit clears it when the user dismisses the modal; `modalArmed`
  // says it was shown in the last repaint.
  bool modalShown = false;
  bool modalArmed = false;
};

// Opens the sign-in over the main window for `note`; signing in from there never switches the
// chat-model service.
void openSignInWindow(loginState& s, int note);
void askForSignIn(loginState& s, int surface, int note);
bool loginOwned(const loginState& s, int surface);
void clearLoginCode(loginState& s);
// Follows the e-mail field and the view: editing the e-mail forgets the code step; the code
// field appears once the service confirmed a code for the e-mail in the field.
void syncLoginCode(loginState& s, const AccountView& v);
// Follows the account between repaints: an expired session opens the sign-in on `expiredSurface`
// (unless one is open or a confirmation is pending); a completed sign-in closes it.
void settleLogin(loginState& s, AccountSource* account, int expiredSurface,
                 bool confirmationPending, bool topUpOpen);
// Closes the sign-in: a pending step is cancelled and an expiry acknowledged.
void dismissLogin(loginState& s, AccountSource& account, const AccountView& v);

// The controls of a sign-in surface (browser, e-mail and code steps, error line, Cancel).
struct loginInputs {
  AccountSource* account = nullptr;
  const i18n::Messages* m = nullptr;
  const instrumentPalette* pal = nullptr;
  bool guide = false;  // drawn inside the onboarding guide
  // Opens an address in the browser; `done` reports a failure.
  std::function<void(std::string, std::function<void(Error)>)> openURL;
  // Runs after the sign-in was dismissed (the top-up dialog forgets its wait).
  std::function<void()> dismissed;
  // What settling the sign-in needs of the shell (accountLoginModal).
  int expiredSurface = loginWindow;
  bool confirmationPending = false;
  bool topUpOpen = false;
};
void loginControls(ui::Ctx& c, loginState& s, const loginInputs& in, const AccountView& v);
// Title, subtitle and controls.
void loginBody(ui::Ctx& c, loginState& s, const loginInputs& in, std::string_view subtitle,
               const AccountView& v);
// The subtitle of the modal for a note.
std::string loginSubtitle(int note, const i18n::Messages& m);
// The modal over the main window while the sign-in is open there.
void accountLoginModal(ui::Ctx& c, loginState& s, const loginInputs& in);

// --- The reaction to a change of the account session.
inline constexpr int sessionChangeNothing = 0;
inline constexpr int sessionChangeConnect = 1;  // make the account the chat-model service
inline constexpr int sessionChangeRebuild = 2;  // rebuild the live runtime

// What the reaction reads of the committed configuration.
struct accountConfig {
  std::string endpoint;
  bool providerUsesAccount = false;  // the chat-model provider is the account-backed one
  std::string asrProvider, ttsProvider;
};
// Whether a sign-in should make the account the chat-model service: when it was asked to; never
// for a top-up or with a conversation ready; otherwise while dictation is not ready either.
bool askedToConnect(const loginState& s, bool conversationReady, bool dictationReady);
int jobOnSessionChange(bool signedIn, const accountConfig& cfg, bool asked);

// --- Texts of error and notice codes (the board's and the account service's).
std::string feedbackErrorText(std::string_view code, const i18n::FeedbackText& t);
std::string feedbackNoticeText(std::string_view code, const i18n::FeedbackText& t);

// --- Limits of a new issue and a reply, in code points of the trimmed text.
inline constexpr int feedbackTitleLimit = 120;
inline constexpr int feedbackBodyLimit = 4000;
inline constexpr int feedbackReplyLimit = 2000;
// Code points of `s`; an invalid byte counts as one.
int codePoints(std::string_view s);
bool feedbackDraftValid(const FeedbackDraft& d);
bool feedbackReplyValid(std::string_view text);

// --- The list and the detail's small texts.
// The e-mail of a signed-in account ("signed_in" or "unverified"), else empty.
std::string feedbackIdentity(const AccountView& a);
bool accountCanWrite(const AccountView& a);
int feedbackStatusIndex(std::string_view status);
std::string feedbackStatusForIndex(int index);
// "2025-03-07 09:05" in local time.
std::string feedbackLocalTime(Time t);
std::string feedbackRowMeta(const FeedbackRow& row, const i18n::FeedbackText& t);
// The first 8 bytes of an identifier, never cutting a character in two.
std::string shortID(std::string_view id);
std::string feedbackVersionMeta(const FeedbackRow& row);
std::string feedbackStatusText(std::string_view status, const i18n::FeedbackText& t);
std::string feedbackTypeText(std::string_view type, const i18n::FeedbackText& t);
ui::Color feedbackStatusColour(std::string_view status, const instrumentPalette& pal);

// What the viewer may do with the open issue and one of its replies.
struct feedbackRights {
  bool reply = false;
  bool setStatus = false;
  bool deleteIssue = false;
};
feedbackRights feedbackRightsFor(const AccountView& a, bool viewerIsAdmin,
                                 const FeedbackIssue& issue);
bool feedbackCanDeleteReply(const AccountView& a, bool viewerIsAdmin, const FeedbackReply& r);

// --- The page.
inline constexpr int confirmNone = 0;
inline constexpr int confirmIssue = 1;
inline constexpr int confirmReply = 2;

struct feedbackPageState {
  int feedbackFilter = 0;
  bool feedbackVerified = false;
  bool feedbackLoaded = false;
  std::string feedbackIdentity;
  FeedbackDraft feedbackDraft;
  bool feedbackComposeOpen = false;
  bool feedbackComposeSent = false;
  std::string feedbackReply;
  std::string feedbackReplyIssue;
  uint64_t feedbackReplySent = 0;
  int feedbackConfirm = confirmNone;
  bool feedbackConfirmOpen = false;
  std::string feedbackConfirmID;
  // The confirmation's answer while its dialog is shown: the pressed button, -1 for none yet.
  int confirmAnswer = -1;
  // The controls' bindings as last drawn: the toolkit writes a segment or clears a modal's flag
  // between repaints, so a difference is the user's doing.
  int filterShown = 0;
  bool composeShown = false;
  int composeType = 0;
  int composeTypeShown = 0;
};

struct feedbackPageInputs {
  std::shared_ptr<FeedbackSource> feedback;  // null: not wired
  std::shared_ptr<AccountSource> account;    // may be null
  const i18n::Messages* m = nullptr;
  const instrumentPalette* pal = nullptr;
  // Opens the sign-in over the main window about feedback.
  std::function<void()> signIn;
};

// Draws the tab into the current column (and its modal and dialog above it).
void feedbackPage(ui::Ctx& c, feedbackPageState& st, const feedbackPageInputs& in);

}  // namespace qv::desktop
