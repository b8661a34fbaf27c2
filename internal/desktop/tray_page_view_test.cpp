// The tray page's content drawn by the recording backend of the page window on the fake
// platform: the cards' words and buttons, the start block, and where each click leads.

#include <gtest/gtest.h>

#include "internal/desktop/shell_fixture_test.h"

namespace qv::desktop {
namespace {

// Fixture for the page's content. It routes panel and main-window openings into counters the tests
// can check instead of real windows.
class TrayPageViewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    platform.openedAtLogin = true;
    state->SetCapabilities(true, true, true);
    // The click watcher is replaced by one that watches nothing and returns an empty stop. In
    // these tests the page closes only through its own controls.
    sh->trayOps.watchClicks = [](std::function<void()>) { return std::function<void()>([] {}); };
    sh->openPanelHook = [this] { panels++; };
    sh->openSettingsHook = [this](int t) { tabs.push_back(t); };
  }
  // Finds the page as the first fake window created with AnchorToTray, the option newTrayPage
  // sets. Returns null before the page exists.
  ui::FakeWindow* page() {
    for (ui::FakeWindow* w : platform.Windows()) {
      if (w->opts.AnchorToTray) return w;
    }
    return nullptr;
  }
  // Opens the page and builds its frame at the page's height.
  ui::Recorder& openPage() {
    ui::Recorder* r = nullptr;
    ui([&] {
      // The icon click toggles the page, so clicking an already open page would close it; the
      // click happens only when the page is closed.
      if (!sh->trayPageOpen) platform.Tray()->Click();
      r = &page()->rec;
      // The recorder is sized to the page's width and the height the shell computed, so the
      // laid-out bounds match a real opening.
      r->Resize(320, static_cast<float>(sh->trayPageH));
      r->Frame();
    });
    return *r;
  }
  bool open() {
    bool o = false;
    ui([&] { o = sh->trayPageOpen; });
    return o;
  }
  // Text such as a card title can also match the name, so only an element with the button role is
  // returned. An empty Found tests false.
  ui::Recorder::Found button(ui::Recorder& r, std::string_view name) {
    for (const ui::Recorder::Found& f : r.FindAll(name)) {
      if (f.role == ui::Role::Button) return f;
    }
    return {};
  }

  int panels = 0;
  std::vector<int> tabs;
};

TEST_F(TrayPageViewTest, IdlePageOffersBothStartsAndTheRecordLinks) {
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    EXPECT_TRUE(r.Has("Quenlith Voice"));
    EXPECT_TRUE(r.Has(En().Panel.State.Off));
    ui::Recorder::Found conv = button(r, "Start conversation");
    ui::Recorder::Found dict = button(r, "Start dictation");
    ASSERT_TRUE(conv && dict);
    // Both starts are offered and nothing runs, so the conversation start is the tall primary.
    EXPECT_EQ(conv.bounds.H, 44) << "the conversation start is the primary one";
    EXPECT_EQ(dict.bounds.H, 32);
    EXPECT_LT(conv.bounds.Y, dict.bounds.Y);
    EXPECT_EQ(conv.bounds.W, 288);
    // Record links close the page and open the main window on their tab.
    ASSERT_TRUE(r.Click("Dictations"));
  });
  EXPECT_FALSE(open());
  EXPECT_EQ(tabs, std::vector<int>{tabDictation});
  // The page reopens here because the link closed it.
  openPage();
  ui([&] { ASSERT_TRUE(page()->rec.Click("Settings…")); });
  EXPECT_EQ(tabs, (std::vector<int>{tabDictation, tabHome}));
}

TEST_F(TrayPageViewTest, OnlyDictationOfferedIsPrimary) {
  // Turning off the second capability leaves only dictation, which then becomes primary.
  state->SetCapabilities(true, false, true);
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    EXPECT_FALSE(button(r, "Start conversation"));
    ui::Recorder::Found dict = button(r, "Start dictation");
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict.bounds.H, 44);
    EXPECT_TRUE(r.Has(En().Tray.ConversationUnready));
  });
}

TEST_F(TrayPageViewTest, CreditCardShowsTheBalanceSentenceAndThreeEqualButtons) {
  state->SetCreditExhausted(true);
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    EXPECT_TRUE(r.Has(En().TopUp.PreviousInsufficient));
    ui::Recorder::Found a = button(r, "Top up"), b = button(r, "Use my own key"),
                        c = button(r, "Contact us");
    ASSERT_TRUE(a && b && c);
    // The three credit buttons get equal widths from their zero basis, whatever the length of
    // their words.
    EXPECT_EQ(a.bounds.W, b.bounds.W);
    EXPECT_EQ(b.bounds.W, c.bounds.W);
    ASSERT_TRUE(r.Click("Contact us"));
  });
  EXPECT_FALSE(open());
  EXPECT_EQ(tabs, std::vector<int>{tabFeedback});
}

TEST_F(TrayPageViewTest, ConversationCardButtonsKeepThePageOpen) {
  state->OpenSession();
  state->SetVoice(voiceState(core::VoiceMode::VoiceConversation, 3));
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    ui::Recorder::Found dict = button(r, "Start dictation");
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict.bounds.H, 32) << "compact: one secondary line";
    EXPECT_EQ(dict.bounds.W, 288);
    // Mute and end must not close the page; only the panel button closes it.
    ASSERT_TRUE(r.Click("Mute"));
  });
  EXPECT_TRUE(open()) << "mute leaves the page open";
  ui([&] { ASSERT_TRUE(page()->rec.Click("End conversation")); });
  EXPECT_TRUE(open());
  ui([&] { ASSERT_TRUE(page()->rec.Click("Open panel")); });
  EXPECT_FALSE(open());
  EXPECT_EQ(panels, 1);
}

TEST_F(TrayPageViewTest, TaskCardCountsOtherTasksAndQuittingHidesTheCancel) {
  core::Task t;
  t.ID = "t1";
  t.Title = "Rename the photos";
  t.Status = core::TaskStatus::Running;
  state->SetTask(t);
  // With three tasks running, the card counts the other two in its detail.
  state->SetRunningTasks(3);
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    std::vector<ui::Recorder::Found> detail = r.FindContaining("2 more");
    ASSERT_FALSE(detail.empty());
    EXPECT_NE(detail[0].name.find(" · 2 more"), std::string::npos) << detail[0].name;
    EXPECT_TRUE(button(r, "Cancel task"));
    // Quitting is toggled and the frame rebuilt inside the same UI call. It is reset before the
    // click so the rest of the test runs as normal.
    sh->quitting = true;
    r.Frame();
    EXPECT_FALSE(button(r, "Cancel task"));
    ui::Recorder::Found start = button(r, "Start conversation");
    ASSERT_TRUE(start);
    EXPECT_FALSE(start.enabled);
    sh->quitting = false;
    ASSERT_TRUE(r.Click("View task"));
  });
  EXPECT_FALSE(open());
  ui([&] { EXPECT_TRUE(sh->detailOpen); });
}

TEST_F(TrayPageViewTest, PermissionFixTellsTheWayOnThePanelAndOpensNoAddress) {
  Start();
  ui([&] {
    // Setting the denied flag and refreshing before opening makes the plan carry the permission
    // fix.
    sh->permissionDenied = true;
    sh->refresh();
  });
  ui::Recorder& r = openPage();
  ui([&] { ASSERT_TRUE(r.Click("How to allow")); });
  EXPECT_FALSE(open());
  EXPECT_EQ(ErrText(), En().Panel.ErrorOpenSettings);
  EXPECT_EQ(panels, 1);
  Stop();
  EXPECT_TRUE(platform.openedURLs.empty()) << platform.openedURLs.front();
}

TEST_F(TrayPageViewTest, MoreMenuClearsAndQuits) {
  Start();
  ui::Recorder& r = openPage();
  ui([&] {
    ASSERT_TRUE(r.Click("More"));
    std::vector<std::string> labels;
    for (const ui::MenuItem& m : r.Menu()) labels.push_back(m.Label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Clear conversation…", "Quit"}));
    // Quit closes the page within the same menu call, before the quit request is handled.
    ASSERT_TRUE(r.ChooseMenuItem("Quit"));
    EXPECT_FALSE(sh->trayPageOpen);
  });
}

}  // namespace
}  // namespace qv::desktop
