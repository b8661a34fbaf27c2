/*
 * Tests the settings home page by drawing it through a ui::Recorder over a shell built on a fake
 * platform and runner, then checking which texts, clicks and paint colours come out. The fixture
 * gives the app fixed hotkeys ("Alt+V", "Ctrl+Alt+D") and an English localization before the shell
 * and recorder exist, and the recorder's view always calls settingsHomePage with the light blue
 * palette. Each test replaces hooks in sh->home with lambdas that record what the page asked for,
 * and the page reads those hooks during Recorder::Frame. missingPackages is also checked on its
 * own against hand-made hooks.
 */
#include "internal/desktop/pages/home_page.h"

#include <gtest/gtest.h>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

class HomePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A truthy result is a failure; icons load before anything is built.
    ASSERT_FALSE(loadIcons());
    state = core::NewState();
    // state is declared before app, so it is destroyed after the app that holds its raw pointer.
    app = New(std::make_shared<FakeRunner>(), state.get());
    app->SetHotkey("Alt+V");
    app->SetDictationKey("Ctrl+Alt+D");
    auto loc = std::make_shared<localization>();
    loc->current = i18n::NewCurrent("en");
    app->localization = loc;
    // The shell keeps raw pointers to app and platform; both are declared before sh and so outlive
    // it.
    sh = std::make_unique<shell>(app.get(), &platform);
    rec = std::make_unique<ui::Recorder>(
        [this](ui::Ctx& c) { sh->settingsHomePage(c, palette(false, "blue")); }, 560, 900);
  }
  // The guide's hooks with the given packs installed.
  void wireGuide(std::vector<std::string> installed) {
    // installed is captured by value so the hook stays valid after wireGuide returns. The hook
    // reports exactly four packs, each marked installed only if its id is in the list:
    // wireGuide({"asr"}) gives asr true and tts, guard and cleanup false.
    sh->home.Reports = [installed] {
      std::vector<packReport> r;
      for (const char* id : {"asr", "tts", "guard", "cleanup"}) {
        r.push_back({id, std::find(installed.begin(), installed.end(), id) != installed.end()});
      }
      return r;
    };
    sh->home.DownloadFeature = [](std::string_view) {};
    // Records "label:pack count", so a Dictation row asking for two packs becomes "Dictation:2",
    // the form wantDownloads uses.
    sh->home.downloadRow = [this](ui::Ctx&, std::string_view label,
                                  const std::vector<std::string>& packs, std::string_view) {
      downloads.push_back(std::string(label) + ":" + std::to_string(packs.size()));
    };
  }

  ui::FakePlatform platform;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  std::unique_ptr<ui::Recorder> rec;
  std::vector<std::string> downloads;
};

TEST_F(HomePageTest, StatusRows) {
  struct Case {
    const char* name;
    bool conversation, dictation, readAloud, readAloudOff;
    std::string asr;
    bool guideWired;
    // The single entry "ready" is a sentinel for the all-ready screen, not a row text.
    std::vector<std::string> want;  // the rows' texts, or "ready"
    std::vector<std::string> wantDownloads;
  };
  std::vector<Case> cases = {
      {"read aloud off and not installed", true, true, false, true, "", true, {"ready"}, {}},
      {"conversation only", false, true, true, false, "", true, {"Chat model"}, {}},
      {"dictation with a cloud recogniser",
       true,
       false,
       true,
       false,
       "cloud-asr",
       true,
       {"Dictation"},
       {}},
      {"dictation, local, packs missing, guide not wired",
       true,
       false,
       true,
       false,
       "local",
       false,
       {"Dictation"},
       {}},
      {"dictation, local, packs missing, guide wired",
       true,
       false,
       true,
       false,
       "",
       true,
       {},
       {"Dictation:2"}},
      {"reading missing, local voice", true, true, false, false, "", true, {}, {"Reading:1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    downloads.clear();
    // Clears every hook, so a case never sees the previous case's guide or config.
    sh->home = {};
    if (k.guideWired) wireGuide({});
    // k is copied into the lambda, so the hook does not depend on the loop variable's lifetime.
    sh->home.config = [k] {
      homeConfig c;
      c.ReadAloudOff = k.readAloudOff;
      c.ASRProvider = k.asr;
      return c;
    };
    // The argument order is dictation, conversation, readAloud, unlike the Case field order.
    state->SetCapabilities(k.dictation, k.conversation, k.readAloud);
    rec->Frame();
    if (k.want == std::vector<std::string>{"ready"}) {
      EXPECT_TRUE(rec->Has("Everything is ready"));
      EXPECT_FALSE(rec->Has("Still missing"));
      continue;
    }
    EXPECT_FALSE(rec->Has("Everything is ready"));
    EXPECT_TRUE(rec->Has("Still missing"));
    for (const std::string& row : k.want) EXPECT_TRUE(rec->Has(row)) << row;
    // In every case that is not ready, the Chat model row shows exactly when conversation is off.
    EXPECT_EQ(rec->Has("Chat model"), !k.conversation);
    EXPECT_EQ(downloads, k.wantDownloads);
  }
}

TEST_F(HomePageTest, MissingRowButtonsGoToTheirTab) {
  // Dictation and conversation are missing, so the page shows a row with a button for each.
  state->SetCapabilities(false, false, true);
  rec->Frame();
  ASSERT_TRUE(rec->Click("Set it up"));
  EXPECT_EQ(sh->tab, tabModel);
  ASSERT_TRUE(rec->Click("Open voice"));
  EXPECT_EQ(sh->tab, tabVoice);
}

TEST(MissingPackages, Table) {
  auto hooks = [](std::vector<packReport> reports) {
    homeHooks h;
    h.Reports = [reports] { return reports; };
    h.DownloadFeature = [](std::string_view) {};
    return h;
  };
  // Only hooks with both Reports and DownloadFeature set can report a missing pack.
  EXPECT_FALSE(missingPackages(homeHooks{}, {"asr"})) << "not wired";
  homeHooks noDownload = hooks({});
  noDownload.DownloadFeature = nullptr;
  EXPECT_FALSE(missingPackages(noDownload, {"asr"}));
  // An empty report list counts the asked-for pack as missing.
  EXPECT_TRUE(missingPackages(hooks({}), {"asr"})) << "no report is missing";
  EXPECT_FALSE(missingPackages(hooks({{"asr", true}, {"guard", true}}), {"asr", "guard"}));
  EXPECT_TRUE(missingPackages(hooks({{"asr", true}, {"guard", false}}), {"asr", "guard"}));
  // A report for vad, installed, still leaves vad counted as missing.
  EXPECT_TRUE(missingPackages(hooks({{"vad", true}}), {"vad"})) << "only the four packs count";
}

TEST_F(HomePageTest, ShortcutCaps) {
  int armed = noHotkey;
  std::vector<int> arms;
  int disarms = 0;
  std::string draft;
  // Only the conversation field has a draft; for the others the page falls back to the app's
  // accelerator.
  sh->home.draftHotkey = [&](int field) { return field == toggleHotkey ? draft : ""; };
  sh->home.armedField = [&] { return armed; };
  sh->home.arm = [&](int f) {
    arms.push_back(f);
    armed = f;
  };
  sh->home.disarm = [&] {
    disarms++;
    armed = noHotkey;
  };
  rec->Frame();
  EXPECT_TRUE(rec->Has("Alt")) << "the shortcut in effect while the draft is empty";
  EXPECT_TRUE(rec->Has("V"));
  EXPECT_TRUE(rec->Has("Ctrl"));
  EXPECT_TRUE(rec->Has("D"));
  draft = "Ctrl+Shift+K";
  rec->Frame();
  EXPECT_TRUE(rec->Has("Shift"));
  EXPECT_TRUE(rec->Has("K"));
  // Clicking the caps labelled with the draft arms the conversation field through the arm hook.
  ASSERT_TRUE(rec->Click("Ctrl+Shift+K"));
  rec->Frame();
  EXPECT_EQ(arms, std::vector<int>{toggleHotkey});
  rec->Frame();
  EXPECT_EQ(disarms, 0) << "the clicked caps keep the focus";
  EXPECT_TRUE(rec->Has(M().Settings.KeyRecord)) << "the armed field shows the prompt";
  // While armed, the prompt replaces the draft's caps, so Shift is no longer drawn.
  EXPECT_FALSE(rec->Has("Shift"));
  // Refocusing the armed field's own caps must not disarm; moving the focus to the dictation caps
  // must, exactly once.
  ASSERT_TRUE(rec->Focus("Ctrl+Shift+K"));
  rec->Frame();
  ASSERT_TRUE(rec->Focus("Ctrl+Alt+D"));
  rec->Frame();
  EXPECT_EQ(disarms, 1) << "the focus moved away: capture ends";
}

TEST_F(HomePageTest, TodaysUsage) {
  rec->Frame();
  EXPECT_FALSE(rec->Has("Today")) << "nothing used today: no block";
  sh->home.todayUsage = [] {
    // The fourth field marks a card as a warning; only the Cost card sets it.
    return std::vector<homeCard>{{"Cost", "$0.42", "3 requests", true},
                                 {"Speech", "12 min", "recognised", false},
                                 {"Calls", "31", "model calls", false}};
  };
  rec->Frame();
  EXPECT_TRUE(rec->Has("Today"));
  for (const char* v : {"$0.42", "12 min", "31"}) EXPECT_TRUE(rec->Has(v)) << v;
  instrumentPalette p = palette(false, "blue");
  bool warned = false;
  for (const ui::PaintOp& op : rec->Paint()) {
    // If several text ops draw "$0.42", the last one decides.
    if (op.kind == "text" && op.text == "$0.42") warned = op.color == p.warning;
  }
  EXPECT_TRUE(warned) << "a card marked Warn shows its value in the warning colour";
}

}  // namespace
}  // namespace qv::desktop
