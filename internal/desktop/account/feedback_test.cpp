// The feedback board's texts, limits, small formats and rights.

#include "internal/desktop/account/feedback.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/testing/local_zone.h"

namespace qv::desktop {
namespace {

// Every expected string below is the English feedback text, so these tests fail whenever that
// catalogue's wording changes.
const i18n::FeedbackText& T() { return i18n::En().Feedback; }

// Each code is checked against both the error and the notice mapping. Codes match exactly and
// case-sensitively, so "SERVER" and the empty code fall to the generic text. "server" shares the
// network text, and "deleted" is the one code the two mappings treat differently.
TEST(FeedbackTexts, ErrorAndNoticeCodes) {
  struct Case {
    const char* code;
    const char* error;
    const char* notice;
  };
  const char* generic = "Something went wrong. Try again.";
  const char* network = "The network is unavailable. Try again later.";
  const Case cases[] = {
      {"server", network, network},
      {"network", network, network},
      {"unauthorized", "Sign in first", "Sign in first"},
      {"forbidden", "You are not allowed to do that", "You are not allowed to do that"},
      {"not_found", "This feedback was deleted", "This feedback was deleted"},
      {"rate_limited", "Too many submissions. Try again later.",
       "Too many submissions. Try again later."},
      {"invalid_code", "That code is wrong or expired", "That code is wrong or expired"},
      {"email_invalid", "That email address is not valid", "That email address is not valid"},
      {"keychain", "Could not save the sign-in; check keyring access",
       "Could not save the sign-in; check keyring access"},
      {"google_state", "The sign-in request expired. Try again.",
       "The sign-in request expired. Try again."},
      {"google_timeout", "Timed out waiting for approval", "Timed out waiting for approval"},
      {"google_cancelled", "Authorization was cancelled", "Authorization was cancelled"},
      {"google_listen", "Could not open the local sign-in callback port. Try again.",
       "Could not open the local sign-in callback port. Try again."},
      {"bad_request", generic, generic},
      {"bad_response", generic, generic},
      {"", generic, generic},
      {"SERVER", generic, generic},
      {"deleted", generic, "This feedback was deleted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feedbackErrorText(c.code, T()), c.error) << c.code;
    EXPECT_EQ(feedbackNoticeText(c.code, T()), c.notice) << c.code;
  }
}

// Title and body are trimmed of surrounding white space, including U+3000, before their code
// points are counted. The title may hold 1 to 120 and the body 1 to 4000, whatever their byte
// length, and the type is not checked.
TEST(FeedbackLimits, CodePointsOfTheTrimmedText) {
  auto repeat = [](std::string_view s, size_t n) { return Repeat(s, n); };
  struct Case {
    const char* name;
    FeedbackDraft draft;
    bool valid;
  };
  const std::string body = "steps";
  const Case cases[] = {
      {"120 code points", {"bug", repeat("a", 120), body}, true},
      {"121 code points", {"bug", repeat("a", 121), body}, false},
      {"spaces around do not count", {"bug", "  " + repeat("a", 120) + "\n\t ", body}, true},
      {"title of spaces only", {"bug", " \u3000 ", body}, false},
      {"ideographic spaces trimmed", {"bug", "\u3000" + repeat("题", 120) + "\u3000", body}, true},
      {"4000 multi-byte code points", {"bug", "t", repeat("字", 4000)}, true},
      {"4001 code points", {"bug", "t", repeat("字", 4001)}, false},
      {"empty body", {"bug", "t", "  "}, false},
      {"type is not examined", {"", "t", "b"}, true},
      {"an invalid byte counts as one", {"bug", repeat("a", 119) + "\xff", body}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedbackDraftValid(c.draft), c.valid);
  }
  // Replies have their own limit of 2000 code points. "é" is two bytes, so 2000 of them are 4000
  // bytes and still pass, while a reply of white space only fails.
  EXPECT_TRUE(feedbackReplyValid(repeat("é", 2000)));
  EXPECT_FALSE(feedbackReplyValid(repeat("é", 2001)));
  EXPECT_FALSE(feedbackReplyValid("   \n"));
  // Each byte that does not start a valid UTF-8 sequence counts as one code point: "a", two stray
  // bytes and one three-byte character give 4.
  EXPECT_EQ(codePoints("a\xff\xfe"
                       "字"),
            4);
}

TEST(FeedbackFormats, MetaLinesAndIdentifiers) {
  // Dates in the meta line are formatted in the local zone, so the guard pins the zone to UTC to
  // make the expected text fixed.
  qv::testing::ZoneGuard utc("UTC");
  FeedbackRow none;
  EXPECT_EQ(feedbackRowMeta(none, T()), "");
  FeedbackRow all;
  all.Handle = "42";
  all.CreatedAt = Time(std::chrono::seconds(1741338300));  // 2025-03-07 09:05 UTC
  all.ReplyCount = 3;
  // Present parts are joined by " · ", and the handle is shown as "User #" followed by the handle.
  EXPECT_EQ(feedbackRowMeta(all, T()), "User #42 · 2025-03-07 09:05 · 3 replies");
  FeedbackRow repliesOnly;
  repliesOnly.ReplyCount = 1;
  // A row with only replies gets no separator, and the count keeps the plural word even for 1.
  EXPECT_EQ(feedbackRowMeta(repliesOnly, T()), "1 replies");

  struct Case {
    std::string id, want;
  };
  // shortID keeps at most 8 bytes without splitting a UTF-8 character. "字字字" is 9 bytes and its
  // third character would straddle the limit, so 6 bytes remain.
  const Case ids[] = {
      {"", ""},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghij", "abcdefgh"},
      {"abcdef字x", "abcdef"},  // the character would be cut in two: it is left out whole
      {"字字字", "字字"},
  };
  for (const Case& c : ids) EXPECT_EQ(shortID(c.id), c.want) << c.id;

  FeedbackRow v;
  // A missing version or platform, including an empty one, is shown as a dash.
  EXPECT_EQ(feedbackVersionMeta(v), "— · —");
  v.AppVersion = "1.4.0";
  EXPECT_EQ(feedbackVersionMeta(v), "1.4.0 · —");
  v.Platform = "";
  EXPECT_EQ(feedbackVersionMeta(v), "1.4.0 · —");
  v.Platform = "linux";
  EXPECT_EQ(feedbackVersionMeta(v), "1.4.0 · linux");

  // The status selector's index is 1 for "open", 2 for "resolved" and 0 for "closed". Index 0 maps
  // back to the empty status, so "closed" does not survive the round trip.
  EXPECT_EQ(feedbackStatusIndex("open"), 1);
  EXPECT_EQ(feedbackStatusIndex("resolved"), 2);
  EXPECT_EQ(feedbackStatusIndex("closed"), 0);
  EXPECT_EQ(feedbackStatusForIndex(0), "");
  EXPECT_EQ(feedbackStatusForIndex(2), "resolved");
  // Types and statuses outside the known set fall back: "question" reads as "Other", and an empty
  // status reads as "Open".
  EXPECT_EQ(feedbackTypeText("feature", T()), "Feature");
  EXPECT_EQ(feedbackTypeText("question", T()), "Other");
  EXPECT_EQ(feedbackStatusText("resolved", T()), "Resolved");
  EXPECT_EQ(feedbackStatusText("", T()), "Open");
}

// The account state decides first. Signed-out and expired viewers get nothing even as maintainers,
// and unverified counts as signed in. Owning the issue grants its deletion, and maintainers get
// every right.
TEST(FeedbackRights, ByViewer) {
  struct Case {
    const char* name;
    const char* state;
    bool admin, ownIssue, ownReply;
    feedbackRights want;
    bool deleteReply;
  };
  const Case cases[] = {
      {"signed out", "signed_out", false, true, true, {false, false, false}, false},
      {"expired", "expired", true, true, true, {false, false, false}, false},
      {"signed in, others' posts", "signed_in", false, false, false, {true, false, false}, false},
      {"signed in, own posts", "signed_in", false, true, true, {true, false, true}, true},
      {"unverified counts as signed in",
       "unverified",
       false,
       true,
       false,
       {true, false, true},
       false},
      {"maintainer", "signed_in", true, false, false, {true, true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountView a;
    a.State = c.state;
    FeedbackIssue issue;
    issue.IsMe = c.ownIssue;
    FeedbackReply reply;
    reply.IsMe = c.ownReply;
    feedbackRights got = feedbackRightsFor(a, c.admin, issue);
    EXPECT_EQ(got.reply, c.want.reply);
    EXPECT_EQ(got.setStatus, c.want.setStatus);
    EXPECT_EQ(got.deleteIssue, c.want.deleteIssue);
    EXPECT_EQ(feedbackCanDeleteReply(a, c.admin, reply), c.deleteReply);
  }
  AccountView a;
  a.State = "unverified";
  a.Email = "me@example.com";
  // The identity is the email for unverified accounts, while an account still at "code_sent" has
  // none.
  EXPECT_EQ(feedbackIdentity(a), "me@example.com");
  a.State = "code_sent";
  EXPECT_EQ(feedbackIdentity(a), "");
}

}  // namespace
}  // namespace qv::desktop
