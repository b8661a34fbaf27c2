// The feedback board's texts, limits and rights, and the sign-in request.

#include "internal/desktop/account/feedback.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"

namespace qv::desktop {

// Holds the shell's sign-in steps and the feedback board's pure rules. The sign-in functions edit
// a caller-owned loginState: settleLogin, run between repaints, opens the sign-in on expiry and
// closes it on success; syncLoginCode follows the e-mail field and the outcome of a code request;
// and dismissLogin cancels a running step before closing. The rest map codes to localized texts,
// check trimmed drafts against code-point limits and derive what a viewer may do.
void openSignInWindow(loginState& s, int note) {
  s.connectOnSignIn = false;
  s.loginOpen = true;
  s.loginOwner = loginWindow;
  s.loginNote = note;
}

// Unlike openSignInWindow, this leaves connectOnSignIn as it was, so askedToConnect still reports
// true if it was set.
void askForSignIn(loginState& s, int surface, int note) {
  s.loginOpen = true;
  s.loginOwner = surface;
  s.loginNote = note;
}

bool loginOwned(const loginState& s, int surface) { return s.loginOpen && s.loginOwner == surface; }

void clearLoginCode(loginState& s) {
  s.loginCode.clear();
  s.loginCodeEmail.clear();
  s.loginRequestEmail.clear();
  s.loginCodePending = false;
}

void syncLoginCode(loginState& s, const AccountView& v) {
  const std::string email(TrimSpace(s.loginEmail));
  if (email != s.loginLastEmail) {
    clearLoginCode(s);
    s.loginLastEmail = email;
  }
  if (!s.loginCodePending) return;
  if (v.Err.empty()) {
    if (v == s.loginRequestView) return;  // the service has not moved yet
    // Without an error, the wait ends only on a code_sent view for the address Send was pressed
    // for, with that address still in the field; other states keep waiting.
    if (v.State != "code_sent" || TrimSpace(v.Email) != s.loginRequestEmail ||
        email != s.loginRequestEmail) {
      return;
    }
    s.loginCodeEmail = email;
  }
  // An error ends the wait without the code field.
  s.loginCodePending = false;
}

namespace {
void closeLogin(loginState& s) {
  s.loginOpen = false;
  s.loginOwner = loginNone;
  clearLoginCode(s);
  s.loginLastEmail = std::string(TrimSpace(s.loginEmail));
  s.loginEmail.clear();
}
}  // namespace

// An expired session asks for sign-in only when none is open and no confirmation is pending. The
// note stays about the top-up if the last one was, or if the top-up dialog is open; otherwise it
// concerns the conversation. A signed_in view closes the sign-in on any surface.
void settleLogin(loginState& s, AccountSource* account, int expiredSurface,
                 bool confirmationPending, bool topUpOpen) {
  if (account == nullptr) return;
  AccountView v = account->Status();
  if (v.State == "expired" && !s.loginOpen && !confirmationPending) {
    int note =
        s.loginNote == loginAboutTopUp || topUpOpen ? loginAboutTopUp : loginAboutConversation;
    askForSignIn(s, expiredSurface, note);
  }
  if (v.State == "signed_in" && s.loginOpen) closeLogin(s);
}

// Resetting the note to feedback means a later expiry prompt concerns the conversation unless the
// top-up dialog is open.
void dismissLogin(loginState& s, AccountSource& account, const AccountView& v) {
  if (v.State == "google_waiting" || v.State == "verifying" || v.State == "verifying_code" ||
      v.State == "code_sent") {
    account.Cancel();
  }
  if (v.State == "expired") account.AcknowledgeExpired();
  closeLogin(s);
  s.loginNote = loginAboutFeedback;
  s.connectOnSignIn = false;
}

bool askedToConnect(const loginState& s, bool conversationReady, bool dictationReady) {
  if (s.connectOnSignIn) return true;
  if (s.loginNote == loginAboutTopUp || conversationReady) return false;
  return !dictationReady;
}

// Connecting wins only for a signed-in session with no endpoint set that asked to connect.
// Otherwise a rebuild is needed when the chat provider or either speech provider depends on the
// account.
int jobOnSessionChange(bool signedIn, const accountConfig& cfg, bool asked) {
  if (signedIn && cfg.endpoint.empty() && asked) return sessionChangeConnect;
  if (cfg.providerUsesAccount || cfg.asrProvider == "quenlith" || cfg.ttsProvider == "quenlith") {
    return sessionChangeRebuild;
  }
  return sessionChangeNothing;
}

// A linear lookup in a table of pointers to FeedbackText members; an empty or unknown code falls
// back to ErrGeneric.
std::string feedbackErrorText(std::string_view code, const i18n::FeedbackText& t) {
  struct entry {
    std::string_view code;
    std::string_view i18n::FeedbackText::*text;
  };
  static constexpr entry table[] = {
      {"server", &i18n::FeedbackText::ErrNetwork},
      {"network", &i18n::FeedbackText::ErrNetwork},
      {"unauthorized", &i18n::FeedbackText::ErrUnauthorized},
      {"forbidden", &i18n::FeedbackText::ErrForbidden},
      {"not_found", &i18n::FeedbackText::ErrNotFound},
      {"rate_limited", &i18n::FeedbackText::ErrRateLimited},
      {"invalid_code", &i18n::FeedbackText::ErrCodeInvalid},
      {"email_invalid", &i18n::FeedbackText::ErrEmailInvalid},
      {"keychain", &i18n::FeedbackText::ErrKeychain},
      {"google_state", &i18n::FeedbackText::ErrGoogleState},
      {"google_timeout", &i18n::FeedbackText::ErrGoogleTimeout},
      {"google_cancelled", &i18n::FeedbackText::ErrGoogleCancelled},
      {"google_listen", &i18n::FeedbackText::ErrGoogleListen},
  };
  for (const entry& e : table) {
    if (e.code == code) return std::string(t.*e.text);
  }
  return std::string(t.ErrGeneric);
}

std::string feedbackNoticeText(std::string_view code, const i18n::FeedbackText& t) {
  if (code == "deleted") return std::string(t.DetailDeleted);
  return feedbackErrorText(code, t);
}

int codePoints(std::string_view s) { return static_cast<int>(RuneCount(s)); }

namespace {
// Counted after trimming, so whitespace-only text fails and outer spaces never use up the limit; a
// 121-code-point title fails the limit of 120.
bool withinLimit(std::string_view text, int limit) {
  std::string_view trimmed = TrimSpace(text);
  return !trimmed.empty() && codePoints(trimmed) <= limit;
}
}  // namespace

bool feedbackDraftValid(const FeedbackDraft& d) {
  return withinLimit(d.Title, feedbackTitleLimit) && withinLimit(d.Body, feedbackBodyLimit);
}

bool feedbackReplyValid(std::string_view text) { return withinLimit(text, feedbackReplyLimit); }

bool accountCanWrite(const AccountView& a) {
  return a.State == "signed_in" || a.State == "unverified";
}

std::string feedbackIdentity(const AccountView& a) {
  return accountCanWrite(a) ? a.Email : std::string();
}

// An unknown status maps to 0, which feedbackStatusForIndex turns back into an empty filter.
int feedbackStatusIndex(std::string_view status) {
  if (status == "open") return 1;
  if (status == "resolved") return 2;
  return 0;
}

std::string feedbackStatusForIndex(int index) {
  if (index == 1) return "open";
  if (index == 2) return "resolved";
  return {};
}

std::string feedbackLocalTime(Time t) {
  CivilTime c = InLocalZone(t);
  return Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

// Only present parts are joined: an empty handle, a zero time or no replies is left out.
std::string feedbackRowMeta(const FeedbackRow& row, const i18n::FeedbackText& t) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += " · ";
    out += part;
  };
  if (!row.Handle.empty()) add(Sprintf(t.HandleFmt, row.Handle));
  if (row.CreatedAt != Time{}) add(feedbackLocalTime(row.CreatedAt));
  if (row.ReplyCount > 0) add(Sprintf(t.RowRepliesFmt, row.ReplyCount));
  return out;
}

// Whole characters are taken while they fit in 8 bytes, so seven ASCII bytes followed by a
// two-byte character stop at 7. A zero width counts as one byte, so the loop always advances.
std::string shortID(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // Eight bytes, less the tail of a character that would be cut in two.
  size_t end = 0;
  while (end < id.size()) {
    DecodedRune r = DecodeRune(id.substr(end));
    size_t width = r.size == 0 ? 1 : r.size;
    if (end + width > 8) break;
    end += width;
  }
  return std::string(id.substr(0, end));
}

std::string feedbackVersionMeta(const FeedbackRow& row) {
  auto orDash = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? *v : std::string("—");
  };
  return orDash(row.AppVersion) + " · " + orDash(row.Platform);
}

std::string feedbackStatusText(std::string_view status, const i18n::FeedbackText& t) {
  return std::string(status == "resolved" ? t.StatusResolved : t.StatusOpen);
}

std::string feedbackTypeText(std::string_view type, const i18n::FeedbackText& t) {
  if (type == "bug") return std::string(t.TypeBug);
  if (type == "feature") return std::string(t.TypeFeature);
  return std::string(t.TypeOther);
}

ui::Color feedbackStatusColour(std::string_view status, const instrumentPalette& pal) {
  return status == "resolved" ? pal.success : pal.warning;
}

// A viewer who cannot write gets no rights. A writer may reply, only an admin sets the status, and
// an admin or the author may delete.
feedbackRights feedbackRightsFor(const AccountView& a, bool viewerIsAdmin,
                                 const FeedbackIssue& issue) {
  feedbackRights r;
  if (!accountCanWrite(a)) return r;
  r.reply = true;
  r.setStatus = viewerIsAdmin;
  r.deleteIssue = viewerIsAdmin || issue.IsMe;
  return r;
}

bool feedbackCanDeleteReply(const AccountView& a, bool viewerIsAdmin, const FeedbackReply& r) {
  return accountCanWrite(a) && (viewerIsAdmin || r.IsMe);
}

}  // namespace qv::desktop
