/*
 * Tests the main window frame drawn through a ui::Recorder from a shell that is never started,
 * with fake account and update sources that count the calls the sidebar makes. Each test draws
 * frames, clicks by visible text and searches the recorded text. A click takes effect on the next
 * frame, which is why most clicks are followed by one. The cases cover the tab–nav mapping, the
 * page table and its placeholder, the signed-out and signed-in avatar, the exclusive menu and
 * panel, the failed-update panel, and the pure text and width helpers checked against the English
 * messages.
 */
#include "internal/desktop/sidebar.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

// An account source that records what the sidebar asks of it.
class fakeAccount : public AccountSource {
 public:
  AccountView view;
  // Counters for the calls the tests check; every other method does nothing.
  int loads = 0, verifies = 0, signOuts = 0, topUps = 0;
  void AcknowledgeExpired() override {}
  Result<std::string> BeginGoogle() override { return std::string(); }
  void Cancel() override {}
  void CloseTopUp() override {}
  void CreateTopUp(int64_t, std::string) override {}
  void EnsureVerified() override { verifies++; }
  void Load() override { loads++; }
  void LoginWithCode(std::string, std::string) override {}
  void OpenTopUp() override { topUps++; }
  void RefreshBalance() override {}
  void RefreshTopUpBalance() override {}
  void RetryTopUp() override {}
  void SendCode(std::string) override {}
  void SignOut() override { signOuts++; }
  AccountView Status() override { return view; }
  TopUpView TopUpStatus() override { return {}; }
};

class fakeUpdates : public UpdateSource {
 public:
  UpdateView view;
  int checks = 0, downloads = 0;
  void Check() override { checks++; }
  void Close() override {}
  void Download() override { downloads++; }
  Result<std::function<Error()>> Install() override { return std::function<Error()>(); }
  UpdateView Status() override { return view; }
};

// The main window's frame drawn from a shell that is not running.
class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // loadIcons must report no error before the frame can draw its glyphs.
    ASSERT_FALSE(loadIcons());
    state = core::NewState();
    app = EnglishApp(std::make_shared<FakeRunner>(), state.get());
    sh = std::make_unique<shell>(app.get(), &platform);
    // Draws the frame with the light palette and the blue accent on a 760 by 740 surface.
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) { mainWindowFrame(*sh, c, palette(false, "blue")); }, 760, 740);
  }
  void withAccount(AccountView v) {
    // A fresh fake on each call, so its counters start at zero and it replaces the app's current
    // source.
    account = std::make_shared<fakeAccount>();
    account->view = std::move(v);
    app->SetAccount(account);
  }
  void withUpdates(UpdateView v) {
    updates = std::make_shared<fakeUpdates>();
    updates->view = std::move(v);
    app->SetUpdates(updates);
  }

  ui::FakePlatform platform;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  std::unique_ptr<ui::Recorder> rec;
  std::shared_ptr<fakeAccount> account;
  std::shared_ptr<fakeUpdates> updates;
};

TEST_F(SidebarTest, TabAndNavFollowEachOther) {
  struct Case {
    int tab;
    const char* click;  // an entry clicked, or null
    std::string wantNav;
    int wantTab;
  };
  // Tabs 11 and -1 lie outside the table and come back as home; "Plugins" is the extensions
  // entry's English label.
  for (const Case& k : {Case{11, nullptr, "home", 0}, Case{-1, nullptr, "home", 0},
                        Case{tabVoice, nullptr, "voice", tabVoice},
                        Case{tabHome, "Plugins", "extensions", tabExtensions},
                        Case{tabUsage, "Feedback", "feedback", tabFeedback}}) {
    SCOPED_TRACE(k.tab);
    sh->tab = k.tab;
    // A first frame draws the entries so there is one to click.
    rec->Frame();
    if (k.click != nullptr) {
      ASSERT_TRUE(rec->Click(k.click));
      rec->Frame();
    }
    EXPECT_EQ(sh->nav, k.wantNav);
    EXPECT_EQ(sh->tab, k.wantTab);
  }
}

TEST_F(SidebarTest, PagesComeFromTheTableAndMissingOnesShowTheirName) {
  sh->pages[tabDictation] = [](ui::Ctx& c, const instrumentPalette&) {
    c.Text("the dictation list");
  };
  sh->goToTab(tabDictation);
  rec->Frame();
  EXPECT_TRUE(rec->Has("the dictation list"));
  // Before the vocabulary page is shown, the only "Vocabulary" text is the sidebar entry.
  size_t entryOnly = rec->FindAll("Vocabulary").size();
  sh->goToTab(tabVocabulary);
  rec->Frame();
  EXPECT_FALSE(rec->Has("the dictation list"));
  // No page is registered for vocabulary, so the placeholder adds its name once.
  EXPECT_EQ(rec->FindAll("Vocabulary").size(), entryOnly + 1) << "the placeholder's title";
}

TEST_F(SidebarTest, SignedOutAvatarOpensTheSignInDialogNeverTheMenu) {
  // An empty view has an empty state, which counts as signed out.
  withAccount({});
  rec->Frame();
  EXPECT_EQ(account->loads, 1);
  ASSERT_TRUE(rec->Click("Sign in"));
  rec->Frame();
  EXPECT_TRUE(sh->login.loginOpen);
  EXPECT_EQ(sh->login.loginOwner, loginWindow);
  EXPECT_EQ(sh->login.loginNote, loginAboutConversation);
  // A window-owned sign-in about conversations, not one that connects afterwards.
  EXPECT_FALSE(sh->login.connectOnSignIn);
  EXPECT_FALSE(sh->accountOpen);
  EXPECT_FALSE(rec->Has("Sign out"));
  EXPECT_EQ(account->loads, 1) << "the source is loaded once per run";
}

TEST_F(SidebarTest, SignedInAvatarShowsTheInitialAndTheMenu) {
  struct Case {
    const char* state;
    std::string email, initial;
  };
  // A lower-case ASCII initial is upper-cased, a two-byte initial is kept whole, and an empty
  // email draws no letter and is not clicked.
  for (const Case& k : {Case{"signed_in", "zoe@example.com", "Z"},
                        Case{"unverified", "Émile@example.com", "É"}, Case{"signed_in", "", ""}}) {
    SCOPED_TRACE(k.email);
    AccountView v;
    v.State = k.state;
    v.Email = k.email;
    v.BalanceKnown = true;
    // 12,345,678 micro-dollars are $12.345678, shown rounded to $12.35.
    v.BalanceMicroUSD = 12'345'678;
    withAccount(v);
    // The shell persists across cases, so the menu is closed again before each one.
    sh->accountOpen = false;
    rec->Frame();
    std::string label = k.email.empty() ? "" : k.email;
    if (!k.initial.empty()) {
      EXPECT_TRUE(rec->Has(k.initial));
    }
    if (k.email.empty()) continue;
    ASSERT_TRUE(rec->Click(k.email));
    rec->Frame();
    EXPECT_TRUE(sh->accountOpen);
    // One verify per case, because withAccount installed a fresh fake.
    EXPECT_EQ(account->verifies, 1);
    EXPECT_TRUE(rec->Has("Account balance: $12.35"));  // the top-up dialog's rounding
    ASSERT_TRUE(rec->Click("Sign out"));
    rec->Frame();
    EXPECT_EQ(account->signOuts, 1);
    EXPECT_FALSE(sh->accountOpen);
  }
}

TEST_F(SidebarTest, AccountMenuAndUpdatePanelExcludeEachOther) {
  AccountView a;
  a.State = "signed_in";
  a.Email = "a@b.c";
  withAccount(a);
  UpdateView u;
  u.Current = "1.2.0";
  u.Version = "1.3.0";
  u.State = "available";
  u.NotesEn = "Faster start";
  withUpdates(u);
  rec->Frame();
  ASSERT_TRUE(rec->Click("a@b.c"));
  rec->Frame();
  ASSERT_TRUE(sh->accountOpen);
  // Opening the update panel closes the account menu.
  ASSERT_TRUE(rec->Click("Version 1.2.0 → 1.3.0"));
  rec->Frame();
  EXPECT_TRUE(sh->updateOpen);
  EXPECT_FALSE(sh->accountOpen);
  EXPECT_TRUE(rec->Has("Faster start"));
  ASSERT_TRUE(rec->Click("Download and install"));
  rec->Frame();
  EXPECT_EQ(updates->downloads, 1);
  // The download click closes the panel.
  EXPECT_FALSE(sh->updateOpen);

  // A line that stops asking closes the panel.
  sh->updateOpen = true;
  // "current" does not ask for attention, so the foot turns plain and closes the panel.
  updates->view.State = "current";
  rec->Frame();
  rec->Frame();
  EXPECT_FALSE(sh->updateOpen);
  EXPECT_TRUE(rec->Has("Version 1.2.0"));
}

TEST_F(SidebarTest, FailedUpdateOffersOnlyTheCheck) {
  UpdateView u;
  u.Current = "1.2.0";
  u.Version = "1.3.0";
  u.State = "failed";
  // A failure word with no sentence of its own falls back to the network sentence.
  u.Err = "disk_on_fire";
  u.NotesEn = "never shown";
  withUpdates(u);
  sh->updateOpen = true;
  rec->Frame();
  rec->Frame();
  EXPECT_TRUE(rec->Has(M().Settings.UpdateNetworkFailed));
  EXPECT_FALSE(rec->Has("never shown"));
  // The foot button carries the same text as its tooltip, so the panel's button may be the second
  // match.
  ASSERT_TRUE(rec->Click("Check for updates", 1) || rec->Click("Check for updates"));
  rec->Frame();
  EXPECT_EQ(updates->checks, 1);
  EXPECT_FALSE(sh->updateOpen);
}

TEST(VersionFootLine, Table) {
  struct Case {
    const char* name;
    UpdateView u;
    std::string line;
    bool asking;
  };
  // By default the view offers 1.3.0 over 1.2.0, with no progress and no development build.
  auto view = [](std::string state, int64_t done = 0, int64_t total = 0, bool dev = false) {
    UpdateView u;
    u.Current = "1.2.0";
    u.Version = "1.3.0";
    u.State = std::move(state);
    u.Done = done;
    u.Total = total;
    u.Dev = dev;
    return u;
  };
  UpdateView none = view("available");
  // Without a current version, even an available update shows nothing.
  none.Current.clear();
  std::vector<Case> cases = {
      {"no current version", none, "", false},
      {"failed", view("failed"), "Update failed", true},
      {"staged", view("staged"), "Restart and install 1.3.0", true},
      {"available", view("available"), "Version 1.2.0 → 1.3.0", true},
      {"downloading", view("downloading", 50, 200), "Downloading 25%", true},
      {"downloading without a total", view("downloading", 50, 0), "Downloading 0%", true},
      {"downloading past the total", view("downloading", 300, 200), "Downloading 100%", true},
      {"current", view("current"), "Version 1.2.0", false},
      {"development build", view("idle", 0, 0, true), "Version 1.2.0 · development build", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [line, asking] = versionFootLine(M(), k.u);
    EXPECT_EQ(line, k.line);
    EXPECT_EQ(asking, k.asking);
  }
}

TEST(UpdateTexts, FailuresAndNotes) {
  EXPECT_EQ(updateFailureText(M(), "space"), M().Settings.UpdateSpaceFailed);
  EXPECT_EQ(updateFailureText(M(), "signature"), M().Settings.UpdateSignatureFailed);
  EXPECT_EQ(updateFailureText(M(), "network_or_io"), M().Settings.UpdateNetworkFailed);
  EXPECT_EQ(updateFailureText(M(), "what"), M().Settings.UpdateNetworkFailed);
  struct Case {
    std::string zh, en, lang, want;
  };
  // The requested language wins when it has notes; otherwise the other language's notes are used.
  for (const Case& k :
       {Case{"中文", "", "en", "中文"}, Case{"中文", "English", "en", "English"},
        Case{"", "English", "zh", "English"}, Case{"中文", "English", "zh", "中文"}}) {
    UpdateView u;
    u.NotesZh = k.zh;
    u.NotesEn = k.en;
    EXPECT_EQ(updateNotes(u, k.lang), k.want) << k.lang;
  }
}

TEST(AccountMenuWidth, IsCappedAt240) {
  AccountView a;
  a.State = "signed_in";
  float narrow = 0, wide = 0;
  // Text can only be measured inside a frame, so both widths are taken in one recorded pass.
  ui::Recorder r([&](ui::Ctx& c) {
    a.Email = "a@b.c";
    narrow = accountMenuWidth(c, M(), a);
    a.Email = std::string(200, 'x') + "@example.com";
    wide = accountMenuWidth(c, M(), a);
  });
  r.Frame();
  EXPECT_LT(narrow, 240);
  EXPECT_GT(narrow, 100);
  // The 200-character email goes past the cap, so the width is exactly 240; the short one stays
  // below it.
  EXPECT_EQ(wide, 240);
}

}  // namespace
}  // namespace qv::desktop
