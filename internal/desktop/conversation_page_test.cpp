// The conversation page: the window over the record (its first bounds, growth towards the
// beginning, a record that shrinks), when entries are fetched, day separators and clock labels,
// cut bubbles that open and close, and the notes of tasks and summaries. Drawn through the
// recording backend; the shell is not started.

#include "internal/desktop/pages/conversation_page.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_dialogue_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/local_zone.h"

namespace qv::desktop {
namespace {

using qv::testing::LocalTime;

// Days are named relative to now: the same day is Today, the one before it Yesterday, other days
// of the same year by month and day, and other years with the year added. A zero time has the day
// "Earlier" and no clock, and English clocks are 12-hour.
TEST(ConversationLabels, DaysAndClocks) {
  i18n::Messages m = i18n::En();
  Time now = LocalTime(2026, 3, 10, 14, 0);
  struct Case {
    const char* name;
    Time t;
    std::string day, clock;
  };
  const Case cases[] = {
      {"zero", Time{}, "Earlier", ""},
      {"today", LocalTime(2026, 3, 10, 0, 5), "Today", "12:05 AM"},
      {"yesterday late", LocalTime(2026, 3, 9, 23, 59), "Yesterday", "11:59 PM"},
      {"this year", LocalTime(2026, 1, 2, 21, 5), "Jan 2", "9:05 PM"},
      {"last year", LocalTime(2025, 12, 31, 9, 0), "Dec 31, 2025", "9:00 AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dayLabel(c.t, now, m), c.day);
    EXPECT_EQ(clockLabel(c.t, now, m), c.clock);
  }
  // Yesterday goes by calendar day, so Dec 31 is still Yesterday on Jan 1 of the next year.
  EXPECT_EQ(dayLabel(LocalTime(2026, 12, 31, 9, 0), LocalTime(2027, 1, 1, 9, 0), m), "Yesterday")
      << "across the turn of the year";
  // The Chinese table uses a 24-hour clock, so 9:05 PM reads 21:05.
  i18n::Messages zh = i18n::Zh();
  EXPECT_EQ(clockLabel(LocalTime(2026, 1, 2, 21, 5), now, zh), "21:05");
}

TEST(ConversationLabels, CutBubblesAndTaskNotes) {
  // Unexpanded, a text longer than 160 characters is cut to 160 plus an ellipsis; expanded, it is
  // whole; one of exactly 160 is not cut.
  std::string long161(161, 'a');
  EXPECT_EQ(bubbleText(long161, false), std::string(160, 'a') + "…");
  EXPECT_EQ(bubbleText(long161, true), long161);
  EXPECT_EQ(bubbleText(std::string(160, 'a'), false), std::string(160, 'a'));
  // Characters, not bytes: 161 two-byte letters are cut after the 160th letter.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "é";
  EXPECT_EQ(bubbleText(wide, false), wide.substr(0, 320) + "…");

  // The task end line puts the status word in parentheses, and the status None reads as the
  // table's Unknown.
  i18n::Messages m = i18n::En();
  core::DialogueEntry task;
  task.Who = "task";
  task.Text = "Sort the photos";
  task.Status = core::TaskStatus::Failed;
  EXPECT_EQ(taskEndLine(m, task), "Background task finished: Sort the photos (Failed)");
  task.Status = core::TaskStatus::None;
  EXPECT_EQ(taskEndLine(m, task), "Background task finished: Sort the photos (" +
                                      std::string(m.TaskStatus.Unknown) + ")");
}

TEST(ConversationWindow, StartsWithTheLast200AndGrowsTowardsTheBeginning) {
  conversationPageState s;
  // A record of 150 fits in one window, so it starts at 0 and extending has nothing to add.
  conversationBounds(s, 150);
  EXPECT_EQ(s.rows.start, 0);
  s.list.First = 0;
  s.list.Last = 10;
  EXPECT_FALSE(conversationExtend(s)) << "the whole record is loaded already";

  conversationPageState big;
  conversationBounds(big, 450);
  // With 450 entries the window is the last page: start 450 − 200 = 250.
  EXPECT_EQ(big.rows.start, 250);
  EXPECT_EQ(big.rows.page, 200);
  big.list.First = 4;
  big.list.Last = 12;
  // Extending needs the first visible row within the top few rows: First 4 is not enough, First 3
  // is.
  EXPECT_FALSE(conversationExtend(big)) << "four rows from the top is not near it";
  big.list.First = 3;
  EXPECT_TRUE(conversationExtend(big));
  // Each extend moves start back by a page: 250 − 200 = 50, which bounds keeps for the same size,
  // and then 50 − 200 clamps to 0.
  conversationBounds(big, 450);
  EXPECT_EQ(big.rows.start, 50);
  EXPECT_TRUE(conversationExtend(big));
  EXPECT_EQ(big.rows.start, 0);
  // With First at −1, nothing laid out, there is no extending.
  big.list.First = -1;
  big.list.Last = -1;
  EXPECT_FALSE(conversationExtend(big));

  // Cleared: the record shrinks below the window, which resets to its last page.
  conversationBounds(big, 0);
  EXPECT_EQ(big.rows.start, 0);
  conversationPageState shrunk;
  conversationBounds(shrunk, 450);
  // Shrinking from 450 to 240 leaves start 250 past the end, so it resets to the last page: 240 −
  // 200 = 40.
  conversationBounds(shrunk, 240);
  EXPECT_EQ(shrunk.rows.start, 40);
  conversationBounds(shrunk, 300);
  EXPECT_EQ(shrunk.rows.start, 40) << "a growing record keeps the window's start";
}

class ConversationPageTest : public ::testing::Test {
 protected:
  // Each test gets a fresh core state, an English App with a fake runner and a fake dialogue, a
  // shell on the fake platform and clock, and a recorder that draws only the conversation page in
  // a 760 by 600 frame.
  void SetUp() override {
    state = core::NewState();
    app = EnglishApp(std::make_shared<FakeRunner>(), state.get());
    dialogue = std::make_shared<FakeDialogue>();
    app->SetDialogue(dialogue);
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) {
          c.Root().Padding(16).Gap(8);
          sh->conversationPage(c, sh->palette());
        },
        760, 600);
  }
  // The dialogue's fetch count is read under its mutex, as the page and the test both reach the
  // dialogue's fields.
  int Windows() {
    std::lock_guard<std::mutex> lock(dialogue->mu);
    return dialogue->windows;
  }
  // The (start, end) of the last fetch, or (−1, −1) before any.
  std::pair<int, int> LastAsked() {
    std::lock_guard<std::mutex> lock(dialogue->mu);
    return dialogue->asked.empty() ? std::make_pair(-1, -1) : dialogue->asked.back();
  }
  int Count(std::string_view text) { return static_cast<int>(rec->FindAll(text).size()); }

  // The clock stands at 14:00 on the day of most entries, so they fall under Today.
  qv::testing::FakeClock clock{LocalTime(2026, 3, 10, 14, 0)};
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::shared_ptr<FakeDialogue> dialogue;
  std::unique_ptr<shell> sh;
  std::unique_ptr<ui::Recorder> rec;
};

TEST_F(ConversationPageTest, FetchesOnlyWhenTheRecordOrTheWindowChanges) {
  Time t = LocalTime(2026, 3, 10, 9, 0);
  for (int i = 0; i < 450; ++i)
    dialogue->Add(i % 2 ? "assistant" : "user", "line " + std::to_string(i), t);
  rec->Frame();
  // The first frame fetches the last 200 of 450 entries, rows 250 to 450.
  EXPECT_EQ(LastAsked(), std::make_pair(250, 450));
  EXPECT_EQ(sh->conversation.entries.size(), 200u);
  EXPECT_TRUE(rec->Has("line 449")) << "the list follows its end";
  // Frames with neither a new version of the record nor a new window fetch nothing.
  rec->Frame();
  rec->Frame();
  EXPECT_EQ(Windows(), 1) << "nothing changed, nothing fetched";

  dialogue->Add("assistant", "a new answer", t);
  rec->Frame();
  // A new entry moves the end to 451 but keeps start at 250.
  EXPECT_EQ(LastAsked(), std::make_pair(250, 451));
  rec->Frame();
  EXPECT_TRUE(rec->Has("a new answer")) << "still following the end";

  // Near the top, the window grows by a page; the row the user was reading stays in view, so
  // it does not grow again by itself.
  sh->conversation.list.ScrollToRow(0);
  rec->Frame();
  rec->Frame();
  EXPECT_EQ(LastAsked(), std::make_pair(50, 451));
  rec->Frame();
  rec->Frame();
  EXPECT_EQ(LastAsked(), std::make_pair(50, 451));
  // The 200 new rows above push the row that was first below the top rows, which is why the window
  // does not grow again.
  EXPECT_GT(sh->conversation.list.First, conversationTopRows);
  EXPECT_TRUE(rec->Has("line 250"));

  // Clearing the record resets start to 0, and the page shows its empty-state texts.
  dialogue->Clear();
  rec->Frame();
  EXPECT_EQ(sh->conversation.rows.start, 0);
  EXPECT_TRUE(rec->Has("Nothing on this line yet"));
  EXPECT_TRUE(rec->Has("Turn the microphone on and say something; the first line lands here"));
}

TEST_F(ConversationPageTest, DaySeparatorsClockLabelsAndNotes) {
  dialogue->Add("user", "what is on today", LocalTime(2026, 3, 9, 21, 5));
  dialogue->Add("assistant", "two meetings", LocalTime(2026, 3, 9, 21, 6));
  dialogue->Add("assistant", "good morning", LocalTime(2026, 3, 10, 8, 0));
  dialogue->Add("assistant", "from an older record", Time{});
  {
    std::lock_guard<std::mutex> lock(dialogue->mu);
    core::DialogueEntry task;
    task.Who = "task";
    task.Text = "Sort the photos";
    task.Status = core::TaskStatus::Failed;
    task.Time = LocalTime(2026, 3, 10, 9, 0);
    dialogue->lines.push_back(task);
    core::DialogueEntry summary;
    summary.Who = "assistant";
    summary.Summary = true;
    summary.Text = "the model's summary is not shown";
    summary.Time = LocalTime(2026, 3, 10, 9, 1);
    dialogue->lines.push_back(summary);
    ++dialogue->version;
  }
  rec->Frame();
  EXPECT_EQ(Count("Yesterday"), 1) << "two entries on one day share one separator";
  // Today shows twice because the entry of unknown time, under Earlier, lies between the 8:00
  // entry and the 9:00 task, so the task starts a new Today run; the summary shows the notice in
  // place of its text.
  EXPECT_EQ(Count("Today"), 2) << "today again after the entry of unknown time";
  EXPECT_EQ(Count("Earlier"), 1);
  EXPECT_TRUE(rec->Has("9:05 PM"));
  EXPECT_TRUE(rec->Has("8:00 AM"));
  EXPECT_TRUE(rec->Has("Background task finished: Sort the photos (Failed)"));
  EXPECT_TRUE(rec->Has(i18n::En().History.SummaryNotice));
  EXPECT_FALSE(rec->Has("the model's summary is not shown"));
  EXPECT_TRUE(rec->Has("What was said, in order"));
}

TEST_F(ConversationPageTest, TheFirstEntryOfAWindowGetsASeparatorOnlyOnANewDay) {
  Time day = LocalTime(2026, 3, 10, 9, 0);
  for (int i = 0; i < 201; ++i) dialogue->Add("user", "same day " + std::to_string(i), day);
  rec->Frame();
  // 201 entries of one day put the window at start 1, so entry 0 lies outside it.
  ASSERT_EQ(sh->conversation.rows.start, 1);
  sh->conversation.list.ScrollToRow(1);
  rec->Frame();
  EXPECT_TRUE(rec->Has("same day 2"));
  // The window's first entry gets no separator because entry 0, just before the window, is of the
  // same day.
  EXPECT_EQ(Count("Today"), 0) << "the line before the window is of the same day";

  // The page starts over from a fresh state; entry 0 is then moved to the day before and version
  // bumped so the record is fetched again.
  conversationPageState fresh;
  sh->conversation = fresh;
  {
    std::lock_guard<std::mutex> lock(dialogue->mu);
    dialogue->lines[0].Time = LocalTime(2026, 3, 9, 9, 0);
    ++dialogue->version;
  }
  // The window's first entry now follows an entry of another day, so it gets one Today.
  rec->Frame();
  sh->conversation.list.ScrollToRow(0);
  rec->Frame();
  EXPECT_EQ(Count("Today"), 1) << "the line before the window is of another day";
}

TEST_F(ConversationPageTest, ALongBubbleOpensAndClosesOnAClick) {
  std::string text(161, 'x');
  dialogue->Add("assistant", text, LocalTime(2026, 3, 10, 9, 0));
  // A click where the pointer is, as the user clicks the bubble.
  auto clickOn = [&](std::string_view name) {
    ui::Recorder::Found f = rec->Find(name);
    if (!f) return false;
    rec->ClickAt({f.bounds.X + f.bounds.W / 2, f.bounds.Y + f.bounds.H / 2});
    return true;
  };
  rec->Frame();
  std::string cut = std::string(160, 'x') + "…";
  ASSERT_TRUE(rec->Has(cut));
  // Clicking the cut bubble shows the whole text on the next frame, and clicking the whole text
  // cuts it back.
  ASSERT_TRUE(clickOn(cut));
  rec->Frame();
  EXPECT_TRUE(rec->Has(text));
  ASSERT_TRUE(clickOn(text));
  rec->Frame();
  EXPECT_TRUE(rec->Has(cut));
}

TEST_F(ConversationPageTest, TheMainWindowsConversationTabDrawsThePage) {
  dialogue->Add("user", "hello there", LocalTime(2026, 3, 10, 9, 0));
  // Opening the main window on the conversation tab makes a window titled with the Settings title,
  // whose own recorder draws the same page.
  sh->openSettings(tabConversation);
  ui::FakeWindow* w = platform.WindowTitled(std::string(i18n::En().Settings.Title));
  ASSERT_NE(w, nullptr);
  w->rec.Frame();
  EXPECT_TRUE(w->rec.Has("What was said, in order"));
  EXPECT_TRUE(w->rec.Has("hello there"));
}

}  // namespace
}  // namespace qv::desktop
