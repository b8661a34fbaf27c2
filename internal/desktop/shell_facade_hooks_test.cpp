// The shell's neighbour hooks answered from the façade: the committed configuration the account
// reaction and the panel read, the tips switch, and the guide's account save and rebuild as the
// sign-in's jobs run them.

#include <gtest/gtest.h>

#include "internal/desktop/app/app.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {
namespace {

class FacadeHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    state = core::NewState();
    app = New(nullptr, state.get());
  }

  // The shell over the App as start-up left it; posted functions run at once while `uiRuns`.
  void Build() {
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->postMain = [this](std::function<void()> fn) {
      if (uiRuns) fn();
    };
  }

  void Configure() {
    settings::Config c;
    c.Provider = "quenlith";
    c.Endpoint = "";
    c.ASRProvider = "doubao";
    c.TTSProvider = "minimax";
    c.DictationHotkey = "Ctrl+Alt+J";
    c.ReadAloudOff = true;
    app->ConfigureSettings({}, nullptr, c);
    app->Preferences()->tipsSeen = [this](bool seen) {
      tipsWritten.push_back(seen);
      return Error();
    };
  }

  void Guide() {
    GuideDeps g;
    g.SaveAccount = [this](settings::Config base) {
      saved.push_back(base);
      return Error();
    };
    g.Refresh = [this] {
      ++refreshed;
      return qv::New("refresh: test");
    };
    app->SetGuide(g);
  }

  ui::FakePlatform platform;
  qv::testing::FakeClock clock;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  bool uiRuns = true;
  std::vector<bool> tipsWritten;
  std::vector<settings::Config> saved;
  int refreshed = 0;
};

TEST_F(FacadeHooks, TheCommittedConfigurationAnswersTheNeighbours) {
  Configure();
  Guide();
  Build();
  ASSERT_TRUE(sh->committedAccountConfig && sh->panelPrefs && sh->setTipsSeen && sh->home.config);
  accountConfig acc = sh->committedAccountConfig();
  EXPECT_EQ(acc.endpoint, "");
  EXPECT_TRUE(acc.providerUsesAccount);
  EXPECT_EQ(acc.asrProvider, "doubao");
  EXPECT_EQ(acc.ttsProvider, "minimax");
  std::optional<panelPreferences> p = sh->panelPrefs();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->TipsSeen);
  EXPECT_EQ(p->DictationHotkey, "Ctrl+Alt+J");
  EXPECT_TRUE(sh->home.config().ReadAloudOff);

  // The tips switch goes through the App: written, then committed, then seen by the panel.
  EXPECT_FALSE(sh->setTipsSeen(true));
  EXPECT_EQ(tipsWritten, std::vector<bool>{true});
  EXPECT_TRUE(sh->panelPrefs()->TipsSeen);

  // A commit made later is what the hooks read next.
  settings::Config next = app->Settings();
  next.Endpoint = "https://api.example.test/v1";
  next.Provider = "openai";
  app->CommitSettings({}, next);
  acc = sh->committedAccountConfig();
  EXPECT_EQ(acc.endpoint, "https://api.example.test/v1");
  EXPECT_FALSE(acc.providerUsesAccount);
}

TEST_F(FacadeHooks, TheGuidesAccountSaveAndRebuildRunAsJobs) {
  Configure();
  Guide();
  Build();
  ASSERT_TRUE(sh->saveAccount && sh->refreshRuntime);
  EXPECT_FALSE(sh->saveAccount());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ASRProvider, "doubao") << "the committed configuration is the base";
  Error err = sh->refreshRuntime();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "refresh: test");
  EXPECT_EQ(refreshed, 1);

  // Once the UI has ended nothing is connected.
  uiRuns = false;
  EXPECT_FALSE(sh->saveAccount());
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(FacadeHooks, WithoutTheirSourcesTheHooksLeaveTheirPartOut) {
  Build();
  EXPECT_FALSE(sh->saveAccount) << "no guide services: nothing to connect";
  EXPECT_FALSE(sh->refreshRuntime);
  ASSERT_TRUE(sh->panelPrefs);
  EXPECT_FALSE(sh->panelPrefs()) << "no settings record: the tips card is left out";
  ASSERT_TRUE(sh->setTipsSeen);
  EXPECT_TRUE(sh->setTipsSeen(true)) << "no settings record: the write is refused";
}

}  // namespace
}  // namespace qv::desktop
