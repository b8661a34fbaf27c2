// The Feedback tab through the recording backend, over a scripted feedback source and account.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/desktop/account/feedback.h"
#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop {
namespace {

// A board whose view the test writes; every call is recorded. Filter changes take effect at
// once, as the board's do.
class FakeBoard : public FeedbackSource {
 public:
  // Status() returns a copy of this view on every frame, so a test changes it between frames to
  // script what the page sees next.
  FeedbackView view;
  // Each override appends its name and arguments as one entry, so tests can compare exact call
  // sequences or count one entry with Count.
  std::vector<std::string> calls;
  // Holds the last draft passed to Create exactly as the page sent it, so tests can check that the
  // text was trimmed before sending.
  FeedbackDraft created;
  // Body of the last Reply as sent, kept to check trimming.
  std::string replied;

  void ClearAction() override { calls.push_back("ClearAction"); }
  // Unlike Open, this changes the view: it drops Detail and OpenID so the next frame draws the
  // list again, as the back button expects.
  void CloseDetail() override {
    calls.push_back("CloseDetail");
    view.Detail.reset();
    view.OpenID.clear();
  }
  void Create(FeedbackDraft d) override {
    calls.push_back("Create");
    created = d;
  }
  void DeleteIssue(std::string id) override { calls.push_back("DeleteIssue " + id); }
  void DeleteReply(std::string issue, std::string reply) override {
    calls.push_back("DeleteReply " + issue + " " + reply);
  }
  void LoadMore() override { calls.push_back("LoadMore"); }
  // Only recorded; view.Detail stays whatever the test set, so an Open call never loads anything
  // by itself.
  void Open(std::string id) override { calls.push_back("Open " + id); }
  void Refresh() override { calls.push_back("Refresh"); }
  void Reply(std::string issue, std::string body) override {
    calls.push_back("Reply " + issue);
    replied = body;
  }
  // The filter lands in the view at once, so the next Status() already reports it and the page has
  // no reason to send SetFilter for it again.
  void SetFilter(std::string f) override {
    calls.push_back("SetFilter " + f);
    view.Filter = f;
  }
  void SetStatus(std::string id, std::string status) override {
    calls.push_back("SetStatus " + id + " " + status);
  }
  // Returned by value: a change the test makes after this call does not reach the frame that
  // already read the view.
  FeedbackView Status() override { return view; }
  // Counts entries equal to the whole string, so "Open abc" matches only that issue and "Refresh"
  // matches only bare refreshes.
  int Count(std::string_view call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

// Every row is an open bug; only the ID and the title vary between rows.
FeedbackRow Row(std::string id, std::string title) {
  FeedbackRow r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Type = "bug";
  r.Status = "open";
  return r;
}

// Assigns a Row to the FeedbackRow base, so the title reads "Issue <id>"; mine sets IsMe, which
// grants the author's rights in the detail view.
FeedbackIssue Issue(std::string id, bool mine = false) {
  FeedbackIssue i;
  static_cast<FeedbackRow&>(i) = Row(id, "Issue " + id);
  i.IsMe = mine;
  i.Body = "Body of " + id;
  return i;
}

class FeedbackPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test stops here unless loadIcons returns a false result; the page draws icons.
    ASSERT_FALSE(loadIcons());
    board = std::make_shared<FakeBoard>();
    account = std::make_shared<FakeAccount>();
    // Each test starts signed out; SignIn switches the scripted account on.
    account->view.State = "signed_out";
  }
  void SignIn(std::string email = "me@example.com") {
    account->view.State = "signed_in";
    account->view.Email = std::move(email);
  }
  // Builds a fresh Recorder whose frame closure rereads wired, board, account and st on every
  // frame, draws one frame and returns it. Tests call Frame again after changing the scripted
  // state, while st keeps the page's own state across frames.
  ui::Recorder& Page() {
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) {
          feedbackPageInputs in;
          // With wired false the page gets a null source, which the NotWired test covers.
          in.feedback = wired ? board : nullptr;
          in.account = account;
          in.m = &m;
          in.pal = &pal;
          // Sign-in requests only bump a counter, so a test can check that the page asked for one
          // without drawing any sign-in UI.
          in.signIn = [this] { ++signIns; };
          c.Root().Padding(16);
          feedbackPage(c, st, in);
        },
        760, 740);
    rec->Frame();
    return *rec;
  }
  // Types into the field of the form whose visible label (the first element of that name) stands
  // above it.
  bool TypeInto(std::string_view label, std::string_view text) {
    // Index 1 takes the second element with this text: the first is the visible label, the second
    // the field under it.
    ui::Recorder::Found f = rec->Find(label, 1);
    // False when no such element exists or when the stage does not accept the text.
    return f && rec->stage().SetText(f.id, text);
  }
  // Matches whole drawn strings only; tests pair it with Has for strings that are control labels.
  bool Shows(std::string_view text) const {
    std::vector<std::string> texts = rec->Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::shared_ptr<FakeBoard> board;
  std::shared_ptr<FakeAccount> account;
  bool wired = true;
  // Lives outside the frames, so tests read it directly: whether the form is open, the draft and
  // the delete confirmation.
  feedbackPageState st;
  i18n::Messages m = i18n::En();
  instrumentPalette pal = palette(true, "blue");
  int signIns = 0;
  std::unique_ptr<ui::Recorder> rec;
};

TEST_F(FeedbackPageTest, NotWired) {
  wired = false;
  ui::Recorder& r = Page();
  // With no source the notice is the only text, and the account is never asked for anything.
  EXPECT_EQ(r.Texts(), (std::vector<std::string>{"Feedback is not wired into this build"}));
  EXPECT_TRUE(account->Calls().empty());
}

TEST_F(FeedbackPageTest, VerifiesOnceLoadsOnceAndReloadsOnAnIdentityChange) {
  // The page verifies the account once and refreshes once; the two further frames, with the
  // identity unchanged, add no calls.
  ui::Recorder& r = Page();
  r.Frame();
  r.Frame();
  EXPECT_EQ(account->Calls(), (std::vector<std::string>{"EnsureVerified"}));
  EXPECT_EQ(board->calls, (std::vector<std::string>{"Refresh"}));

  // Signing in while an issue is open reloads the list and the issue for the new viewer.
  board->view.Detail = Issue("abc");
  // Detail is set before the identity changes, so the reload also has to reopen issue abc.
  SignIn();
  r.Frame();
  // One Refresh from the first frame, then one Refresh plus "Open abc" for the new identity; the
  // Open takes the ID from Detail.
  EXPECT_EQ(board->calls, (std::vector<std::string>{"Refresh", "Refresh", "Open abc"}));
  r.Frame();
  // Another frame with the same identity refreshes nothing.
  EXPECT_EQ(board->Count("Refresh"), 2);
  // Another account, then signed out again.
  SignIn("other@example.com");
  r.Frame();
  account->view.State = "expired";
  r.Frame();
  // Both changes count as identity changes, the expired state included: 2 more refreshes make 4,
  // and 2 more reopenings of abc make 3.
  EXPECT_EQ(board->Count("Refresh"), 4);
  EXPECT_EQ(board->Count("Open abc"), 3);
}

TEST_F(FeedbackPageTest, ListBodyStates) {
  struct Case {
    const char* name;
    std::function<void(FeedbackView&)> set;
    std::vector<std::string> shown, hidden;
  };
  auto rows = [](int n) {
    std::vector<FeedbackRow> out;
    for (int i = 0; i < n; ++i)
      out.push_back(Row("id" + std::to_string(i), "Row " + std::to_string(i)));
    return out;
  };
  // Each case starts from an empty view; every string in shown must appear as text or as a
  // control, and none in hidden may appear.
  const Case cases[] = {
      {"first load failed",
       [](FeedbackView& v) { v.ListErr = "network"; },
       {"The network is unavailable. Try again later.", "Retry"},
       {"Nothing in this filter yet"}},
      {"loading without rows",
       [](FeedbackView& v) { v.Loading = true; },
       {"Loading"},
       {"Nothing in this filter yet"}},
      {"empty", [](FeedbackView&) {}, {"Nothing in this filter yet"}, {"Loading", "Retry"}},
      {"rows with more to load and a failed page",
       [&](FeedbackView& v) {
         v.Issues = rows(20);
         // 20 rows held out of 45 give "Showing 20 of 45" and a Load more button; the page error
         // and the notice are drawn next to the rows.
         v.Total = 45;
         v.ListErr = "rate_limited";
         v.Notice = "deleted";
       },
       {"Row 0", "Row 19", "Load more", "Showing 20 of 45",
        "Too many submissions. Try again later.", "Retry", "This feedback was deleted"},
       {"Nothing in this filter yet"}},
      {"all rows held",
       [&](FeedbackView& v) {
         v.Issues = rows(3);
         // Total equal to the rows held hides Load more.
         v.Total = 3;
       },
       {"Showing 3 of 3"},
       {"Load more"}},
  };
  ui::Recorder& r = Page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->view = {};
    c.set(board->view);
    r.Frame();
    // Some strings are drawn text and some are button labels, hence Shows or Has.
    for (const std::string& s : c.shown) EXPECT_TRUE(Shows(s) || r.Has(s)) << s;
    for (const std::string& s : c.hidden) EXPECT_FALSE(Shows(s) || r.Has(s)) << s;
  }
  // Retry and Load more reach the source; Load more is disabled while a page loads.
  board->view = {};
  board->view.ListErr = "server";
  r.Frame();
  // Cleared so that the sequence checked below holds only what the clicks cause.
  board->calls.clear();
  ASSERT_TRUE(r.Click("Retry"));
  // Both Retry and the Refresh button reach the source as Refresh.
  ASSERT_TRUE(r.Click("Refresh"));
  board->view.Issues = rows(20);
  board->view.Total = 45;
  r.Frame();
  ASSERT_TRUE(r.Click("Load more"));
  // Set after the click, so only the next frame draws Load more disabled.
  board->view.LoadingMore = true;
  r.Frame();
  EXPECT_FALSE(r.Find("Load more").enabled);
  EXPECT_EQ(board->calls, (std::vector<std::string>{"Refresh", "Refresh", "LoadMore"}));
  // Opening a row.
  ASSERT_TRUE(r.Click("Row 3"));
  EXPECT_EQ(board->calls.back(), "Open id3");
}

TEST_F(FeedbackPageTest, TheFilterFollowsTheSource) {
  ui::Recorder& r = Page();
  ASSERT_TRUE(r.Click("Resolved"));
  // The FakeBoard stored the filter, so this frame draws Resolved as checked.
  r.Frame();
  EXPECT_TRUE(r.Find("Resolved").checked);
  EXPECT_EQ(board->Count("SetFilter resolved"), 1);
  r.Frame();
  EXPECT_EQ(board->Count("SetFilter resolved"), 1) << "no second call for the same filter";
  board->view.Filter = "";  // the source went back to all (after a new issue)
  r.Frame();
  EXPECT_TRUE(r.Find("All").checked);
  // Only Refresh and the one SetFilter were sent: the page took the source's return to All without
  // calling SetFilter.
  EXPECT_EQ(board->calls.size(), 2u);
}

TEST_F(FeedbackPageTest, NewFeedbackSignsInOrOpensTheForm) {
  ui::Recorder& r = Page();
  // Signed out, New feedback calls the signIn callback and leaves the form closed.
  ASSERT_TRUE(r.Click("New feedback"));
  r.Frame();
  EXPECT_EQ(signIns, 1);
  EXPECT_FALSE(st.feedbackComposeOpen);

  SignIn();
  // A draft that holds nothing but a type counts as empty; opening the form turns it back into a
  // bug, as checked below.
  st.feedbackDraft = {"feature", "", ""};
  r.Frame();
  ASSERT_TRUE(r.Click("New feedback"));
  r.Frame();
  r.Frame();
  EXPECT_TRUE(st.feedbackComposeOpen);
  EXPECT_TRUE(Shows("It appears in the public list; maintainers reply here."));
  EXPECT_TRUE(r.Find("Bug").checked) << "an empty draft opens as a bug";
  // Opening the form clears the source's last action outcome exactly once.
  EXPECT_EQ(board->Count("ClearAction"), 1);
}

TEST_F(FeedbackPageTest, ComposeSendsTrimmedTextAndSettlesOnTheOutcome) {
  SignIn();
  ui::Recorder& r = Page();
  ASSERT_TRUE(r.Click("New feedback"));
  r.Frame();
  r.Frame();
  ASSERT_TRUE(r.Click("Feature"));
  r.Frame();
  EXPECT_EQ(st.feedbackDraft.Type, "feature");
  // The draft keeps the padding typed here; only the copy sent to Create is trimmed.
  ASSERT_TRUE(TypeInto("Title", "  Crash on start  "));
  r.Frame();
  // Submit stays off until the description has text as well.
  EXPECT_FALSE(r.Find("Submit").enabled) << "no description yet";
  ASSERT_TRUE(TypeInto("Description", "\nsteps\n"));
  r.Frame();
  // The counter uses the trimmed title: "Crash on start" has 14 characters, out of 120.
  EXPECT_TRUE(Shows("14 / 120"));
  ASSERT_TRUE(r.Click("Submit"));
  // Create gets the chosen type and trimmed text: "\nsteps\n" arrives as "steps".
  EXPECT_EQ(board->created.Type, "feature");
  EXPECT_EQ(board->created.Title, "Crash on start");
  EXPECT_EQ(board->created.Body, "steps");

  // While it runs the form cannot be dismissed; the failure keeps the draft and shows why.
  board->view.Busy = true;
  r.Frame();
  // Escape is ignored while the source is busy.
  r.PressKey(ui::Key::Escape);
  r.Frame();
  r.Frame();
  EXPECT_TRUE(st.feedbackComposeOpen);
  board->view.Busy = false;
  board->view.ActionErr = "rate_limited";
  r.Frame();
  EXPECT_TRUE(st.feedbackComposeOpen);
  EXPECT_TRUE(Shows("Too many submissions. Try again later."));
  // The failed attempt leaves the draft untouched, padding included.
  EXPECT_EQ(st.feedbackDraft.Title, "  Crash on start  ");

  // Again, and this time it succeeds: the form closes and forgets the draft.
  ASSERT_TRUE(r.Click("Submit"));
  // Not busy and with no error after this submit, the page takes the outcome as success.
  board->view.ActionErr.clear();
  r.Frame();
  EXPECT_FALSE(st.feedbackComposeOpen);
  EXPECT_EQ(st.feedbackDraft.Title, "");
}

TEST_F(FeedbackPageTest, DismissingOrExpiringTheForm) {
  SignIn();
  ui::Recorder& r = Page();
  ASSERT_TRUE(r.Click("New feedback"));
  r.Frame();
  r.Frame();
  ASSERT_TRUE(TypeInto("Title", "kept"));
  // The session expires: the form closes, the text stays for the next opening.
  account->view.State = "expired";
  r.Frame();
  EXPECT_FALSE(st.feedbackComposeOpen);
  // Expiry closes the form without clearing the draft.
  EXPECT_EQ(st.feedbackDraft.Title, "kept");
  SignIn();
  r.Frame();
  ASSERT_TRUE(r.Click("New feedback"));
  r.Frame();
  r.Frame();
  // Reopening shows the kept title in the field.
  EXPECT_EQ(r.Find("Title", 1).value, "kept");
  // Dismissed while idle: closed and reset.
  r.PressKey(ui::Key::Escape);
  r.Frame();
  EXPECT_FALSE(st.feedbackComposeOpen);
  // Escape while idle closes the form and empties the draft.
  EXPECT_EQ(st.feedbackDraft.Title, "");
}

TEST_F(FeedbackPageTest, DetailMetaRightsAndBack) {
  struct Case {
    const char* name;
    bool signedIn, admin, mine;
    bool resolve, del, signInOffer;
  };
  // Columns: signed in, maintainer, author; then whether Mark resolved, Delete and the sign-in
  // offer appear. A signed-out author gets no Delete, while a maintainer gets both actions on
  // someone else's issue.
  const Case cases[] = {
      {"reader", false, false, true, false, false, true},
      {"signed in, someone else's", true, false, false, false, false, false},
      {"signed in, own", true, false, true, false, true, false},
      {"maintainer", true, true, false, true, true, false},
  };
  ui::Recorder& r = Page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets the account and the open issue again before drawing.
    account->view.State = c.signedIn ? "signed_in" : "signed_out";
    FeedbackIssue issue = Issue("0123456789", c.mine);
    issue.AppVersion = "1.4.0";
    issue.Handle = "7";
    board->view.Detail = issue;
    board->view.ViewerIsAdmin = c.admin;
    r.Frame();
    r.Frame();
    // The ID is drawn as # plus its first 8 characters: "0123456789" becomes "#01234567".
    EXPECT_TRUE(Shows("#01234567"));
    EXPECT_TRUE(Shows("· 1.4.0 · —"));
    // Handle "7" is drawn as "User #7".
    EXPECT_TRUE(Shows("User #7"));
    EXPECT_EQ(r.Has("Mark resolved"), c.resolve);
    EXPECT_EQ(r.Has("Delete"), c.del);
    EXPECT_EQ(Shows("Sign in to reply"), c.signInOffer);
    // The reply box shows exactly when the sign-in offer does not.
    EXPECT_EQ(r.Has("Write a reply…"), !c.signInOffer);
  }
  board->calls.clear();
  // The back button only closes the detail, with no other call.
  ASSERT_TRUE(r.Click("‹ Feedback"));
  r.Frame();
  EXPECT_EQ(board->calls, (std::vector<std::string>{"CloseDetail"}));
}

TEST_F(FeedbackPageTest, PendingPageRetriesTheOpenIssue) {
  ui::Recorder& r = Page();
  // Detail is empty here: the page draws the detail error and remembers which issue to retry
  // through OpenID.
  board->view.DetailErr = "not_found";
  board->view.OpenID = "x1";
  r.Frame();
  EXPECT_TRUE(Shows("This feedback was deleted"));
  // Retry reopens the issue named by OpenID.
  ASSERT_TRUE(r.Click("Retry"));
  EXPECT_EQ(board->calls.back(), "Open x1");
  // An empty view with only DetailLoading set draws Loading.
  board->view = {};
  board->view.DetailLoading = true;
  r.Frame();
  EXPECT_TRUE(Shows("Loading"));
}

TEST_F(FeedbackPageTest, TheReplyBoxBelongsToOneIssue) {
  SignIn();
  ui::Recorder& r = Page();
  board->view.Detail = Issue("A");
  r.Frame();
  ASSERT_TRUE(r.Type("Write a reply…", "  for A  "));
  r.Frame();
  // The counter uses the trimmed text: "for A" is 5 characters, out of 2000.
  EXPECT_TRUE(Shows("5 / 2000"));
  // Back and straight into the same issue keeps the text.
  board->view.Detail.reset();
  r.Frame();
  board->view.Detail = Issue("A");
  r.Frame();
  EXPECT_EQ(r.Find("Write a reply…").value, "  for A  ");
  // Another issue shows an empty box, and so does the first one afterwards.
  board->view.Detail = Issue("B");
  r.Frame();
  EXPECT_EQ(r.Find("Write a reply…").value, "");
  board->view.Detail = Issue("A");
  r.Frame();
  EXPECT_EQ(r.Find("Write a reply…").value, "");

  // A failed reply keeps the text; a posted one empties the box.
  ASSERT_TRUE(r.Type("Write a reply…", " thanks "));
  r.Frame();
  ASSERT_TRUE(r.Click("Reply"));
  // Reply gets the trimmed body.
  EXPECT_EQ(board->replied, "thanks");
  board->view.Busy = true;
  r.Frame();
  // Reply is disabled while the source is busy.
  EXPECT_FALSE(r.Find("Reply").enabled);
  board->view.Busy = false;
  board->view.ActionErr = "forbidden";
  r.Frame();
  EXPECT_TRUE(Shows("You are not allowed to do that"));
  // The failure keeps the untrimmed text in the box.
  EXPECT_EQ(r.Find("Write a reply…").value, " thanks ");
  board->view.ActionErr.clear();
  // ReplySent moving off its earlier value marks a posted reply, which empties the box.
  board->view.ReplySent = 1;
  r.Frame();
  EXPECT_EQ(r.Find("Write a reply…").value, "");

  // 2001 characters is one over the limit of 2000, so Reply is disabled.
  ASSERT_TRUE(r.Type("Write a reply…", std::string(2001, 'x')));
  r.Frame();
  EXPECT_FALSE(r.Find("Reply").enabled);
  // Text made only of spaces trims to empty and also disables Reply.
  ASSERT_TRUE(r.Type("Write a reply…", "   "));
  r.Frame();
  EXPECT_FALSE(r.Find("Reply").enabled);
}

TEST_F(FeedbackPageTest, DeleteConfirmation) {
  SignIn();
  FeedbackIssue issue = Issue("I1", true);
  // Only the reply with IsMe gets a Delete button.
  FeedbackReply mine;
  mine.ID = "R1";
  mine.Body = "my reply";
  mine.IsMe = true;
  FeedbackReply theirs;
  theirs.ID = "R2";
  theirs.Body = "their reply";
  issue.Replies = {mine, theirs};
  board->view.Detail = issue;
  ui::Recorder& r = Page();
  EXPECT_TRUE(Shows("Replies (2)"));
  // The issue is the author's own too, so its Delete is first, and the author's own reply adds the
  // second.
  EXPECT_EQ(r.FindAll("Delete").size(), 2u) << "the issue and the own reply";

  // Delete for good on a reply.
  ASSERT_TRUE(r.Click("Delete", 1));
  r.Frame();
  EXPECT_TRUE(Shows("Delete this reply?"));
  ASSERT_TRUE(r.Click("Delete for good"));
  r.Frame();
  EXPECT_EQ(board->calls.back(), "DeleteReply I1 R1");
  // After the delete the confirmation state goes back to none, with no ID kept.
  EXPECT_EQ(st.feedbackConfirm, confirmNone);
  EXPECT_EQ(st.feedbackConfirmID, "");

  // Cancel and dismissal delete nothing.
  size_t before = board->calls.size();
  ASSERT_TRUE(r.Click("Delete", 0));
  r.Frame();
  EXPECT_TRUE(Shows("Delete this feedback?"));
  ASSERT_TRUE(r.Click("Cancel"));
  r.Frame();
  ASSERT_TRUE(r.Click("Delete", 0));
  r.Frame();
  r.PressKey(ui::Key::Escape);
  r.Frame();
  EXPECT_EQ(board->calls.size(), before);
  EXPECT_EQ(st.feedbackConfirm, confirmNone);

  // The issue closed while the dialog was open: nothing is deleted.
  ASSERT_TRUE(r.Click("Delete", 0));
  r.Frame();
  // The issue is gone before the confirming click, so the dialog deletes nothing and resets
  // itself.
  board->view.Detail.reset();
  ASSERT_TRUE(r.Click("Delete for good"));
  r.Frame();
  EXPECT_EQ(board->calls.size(), before);
  EXPECT_EQ(st.feedbackConfirm, confirmNone);

  // The issue itself.
  board->view.Detail = issue;
  r.Frame();
  ASSERT_TRUE(r.Click("Delete", 0));
  r.Frame();
  ASSERT_TRUE(r.Click("Delete for good"));
  r.Frame();
  EXPECT_EQ(board->calls.back(), "DeleteIssue I1");
}

}  // namespace
}  // namespace qv::desktop
