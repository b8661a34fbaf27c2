// The onboarding guide: its packs, seeding, the automatic download, holding the panel, the
// provider picker, the model list and Verify and continue, on the shell without a loop; the
// drawn guide through the recording backend.

#include "internal/desktop/pages/guide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/guide_fixture_test.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/sidebar.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/render.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using ids = std::vector<std::string>;

TEST(GuidePackages, ReadAloudAddsTheVoice) {
  settings::Config c;
  EXPECT_EQ(GuidePackages(c), (ids{"asr", "guard", "tts"}));
  c.ReadAloudOff = true;
  EXPECT_EQ(GuidePackages(c), (ids{"asr", "guard"}));
}

class GuideTest : public GuideShellTest {
 protected:
  void SetUp() override {
    GuideShellTest::SetUp();
    ASSERT_FALSE(loadIcons());
  }
  // Draws the guide in a panel-sized recorder.
  ui::Recorder& Draw() {
    if (!rec) {
      rec = std::make_unique<ui::Recorder>([this](ui::Ctx& c) { sh->guideView(c, pal, m); }, 380,
                                           640);
    }
    rec->Frame();
    return *rec;
  }
  bool Shows(std::string_view text) {
    for (const std::string& t : rec->Texts()) {
      if (t == text) return true;
    }
    return false;
  }
  std::string Label(std::string_view id) { return providerLabel(id, m); }
  // The hooks of the key form: probe and save recorded.
  void KeyFormHooks(Error probeErr, Error saveErr = nullptr) {
    GuideDeps g = Deps();
    g.ProbeLLM = [this, probeErr](const Context&, std::string provider, std::string endpoint,
                                  std::string model, std::string key) -> Error {
      probes.push_back({provider, endpoint, model, key});
      return probeErr;
    };
    g.SaveLLM = [this, saveErr](settings::Config, std::string provider, std::string endpoint,
                                std::string model, std::string key) -> Error {
      saves.push_back({provider, endpoint, model, key});
      return saveErr;
    };
    app->SetGuide(g);
  }

  i18n::Messages m = i18n::En();
  instrumentPalette pal = palette(true, "blue");
  std::unique_ptr<ui::Recorder> rec;
  std::vector<ids> probes, saves;
};

TEST_F(GuideTest, SeedsOnceFromTheCommittedConfiguration) {
  Commit([](settings::Config& c) {
    c.Provider = "openai";
    c.Endpoint = "https://api.openai.com/v1";
    c.Model = "gpt-6-luna";
  });
  Draw();
  EXPECT_TRUE(sh->tipsArmed);
  EXPECT_EQ(sh->guideProvider, Label("openai"));
  EXPECT_EQ(sh->guideEp, "https://api.openai.com/v1");
  EXPECT_EQ(sh->guideModel, "gpt-6-luna");
  EXPECT_EQ(sh->guideModelOptions, (ids{"gpt-6.1-sol", "gpt-6-luna"}));
  EXPECT_EQ(sh->guideKey, "") << "a key is never seeded";

  Commit([](settings::Config& c) {
    c.Provider = "my-own";
    c.Endpoint = "https://llm.example";
  });
  sh->guideModel = "typed";
  Draw();
  EXPECT_EQ(sh->guideProvider, Label("openai")) << "seeded once per run";
  EXPECT_EQ(sh->guideEp, "https://api.openai.com/v1");
  EXPECT_EQ(sh->guideModel, "typed");

  // An id unknown to the catalog is shown as it is.
  sh->guideSeeded = false;
  Draw();
  EXPECT_EQ(sh->guideProvider, "my-own");
  EXPECT_TRUE(sh->guideModelOptions.empty());
}

TEST_F(GuideTest, DownloadsByItselfOncePerRun) {
  Commit([](settings::Config& c) { c.ReadAloudOff = true; });
  Draw();
  ASSERT_TRUE(sh->guideCancel);
  EXPECT_TRUE(sh->guideJobFromPage);
  EXPECT_EQ(sh->guideRow, (ids{"asr", "guard"})) << "no voice pack while read aloud is off";
  EXPECT_EQ(sh->guideSet, (ids{"asr", "guard"}));
  sh->pauseGuideDownload();
  RunJobs();
  Draw();
  EXPECT_FALSE(sh->guideCancel) << "a pause is not undone by a repaint";

  // A failure leaves it to the card's Retry, even in a run that had not started it yet.
  sh->guideAutoStarted = false;
  sh->guidePaused = false;
  sh->guideFailed = true;
  Draw();
  EXPECT_FALSE(sh->guideCancel);

  // Every pack installed: nothing to start, and nothing marked.
  sh->guideFailed = false;
  for (ModelReport& r : reports) r.State = "installed";
  Draw();
  EXPECT_FALSE(sh->guideCancel);
  EXPECT_FALSE(sh->guideAutoStarted);

  // Without the hooks there is no automatic download.
  reports[1].State = "missing";
  GuideDeps g = Deps();
  g.DownloadFeature = nullptr;
  app->SetGuide(g);
  Draw();
  EXPECT_FALSE(sh->guideCancel);
  app->SetGuide(Deps());
  Draw();
  EXPECT_TRUE(sh->guideCancel);
  RunJobs();
  Draw();
  EXPECT_EQ(fetched.size(), 2u) << "a finished job is not started again";
}

TEST_F(GuideTest, HoldsThePanel) {
  struct Case {
    std::string name;
    std::function<void(core::Snapshot&)> arrange;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"a guide download runs", [](core::Snapshot&) {}, true},
      {"even with the conversation ready", [](core::Snapshot& s) { s.Ready = true; }, true},
      {"a session is open", [](core::Snapshot& s) { s.SessionOpen = true; }, false},
      {"dictation is ready", [](core::Snapshot& s) { s.DictationReady = true; }, false},
      {"a confirmation is pending", [](core::Snapshot& s) { s.Pending = core::Confirmation{}; },
       false},
      {"paused", [this](core::Snapshot&) { sh->pauseGuideDownload(); }, true},
      {"failed",
       [this](core::Snapshot&) {
         downloadErr = qv::New("download: reset");
         RunJobs();
       },
       true},
      {"finished without error", [this](core::Snapshot&) { RunJobs(); }, false},
      {"every guide pack installed",
       [this](core::Snapshot&) {
         reports[1].State = reports[2].State = reports[3].State = "installed";
       },
       false},
      {"only the cleanup pack missing (not a guide pack)",
       [this](core::Snapshot&) {
         reports[1].State = reports[2].State = reports[3].State = "installed";
         reports[4].State = "missing";
       },
       false},
      {"no reports hook",
       [this](core::Snapshot&) {
         GuideDeps g = Deps();
         g.Reports = nullptr;
         app->SetGuide(g);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->postMain = [](std::function<void()> fn) { fn(); };
    app->SetGuide(Deps());
    reports[1].State = reports[2].State = reports[3].State = "missing";
    downloadErr = nullptr;
    sh->downloadPackages(GuidePackages(app->Settings()), true);
    core::Snapshot snap;
    c.arrange(snap);
    EXPECT_EQ(sh->guideHoldsPage(snap), c.holds);
    RunJobs();
  }
  // A download started from a settings row never holds the panel.
  sh = std::make_unique<shell>(app.get(), &platform, clock);
  sh->postMain = [](std::function<void()> fn) { fn(); };
  app->SetGuide(Deps());
  reports[1].State = "missing";
  sh->downloadPackages({"asr"}, false);
  EXPECT_FALSE(sh->guideHoldsPage(core::Snapshot{}));
}

TEST_F(GuideTest, PickingAProvider) {
  Commit([](settings::Config& c) {
    c.Provider = "custom";
    c.Endpoint = "https://my.example/v1";
    c.Model = "mine";
  });
  Draw();
  sh->openGuideKeyForm();
  sh->guideKey = "sk-typed";
  sh->guideKeyVisible = true;
  ui::Recorder& r = Draw();
  ASSERT_TRUE(r.Find(m.Guide.EndpointInput)) << "custom has no default endpoint: always shown";

  struct Case {
    std::string provider;
    std::string endpoint;  // after the pick
  };
  const std::vector<Case> cases = {
      {"ollama", "http://localhost:11434/v1"},
      {"custom", "http://localhost:11434/v1"},  // no default: the endpoint stays
      {"deepseek", "https://api.deepseek.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    sh->guideKeyVisible = true;
    Draw();
    ASSERT_TRUE(r.Click(sh->guideProvider)) << "the picker shows the label";
    Draw();
    ASSERT_TRUE(r.Click(Label(c.provider)));
    Draw();
    EXPECT_EQ(sh->guideProvider, Label(c.provider));
    EXPECT_EQ(sh->guideProviderID(), c.provider);
    EXPECT_EQ(sh->guideEp, c.endpoint);
    EXPECT_FALSE(sh->guideKeyVisible);
    EXPECT_EQ(sh->guideModel, "mine");
    EXPECT_EQ(sh->guideKey, "sk-typed");
    EXPECT_EQ(sh->guideModelOptions, llm::ProviderModels(c.provider));
  }
  // A provider with a default endpoint folds the input behind a link.
  EXPECT_FALSE(r.Find(m.Guide.EndpointInput));
  ASSERT_TRUE(r.Click(m.Guide.Endpoint));
  Draw();
  EXPECT_TRUE(r.Find(m.Guide.EndpointInput));
  // A keyless provider shows no key field.
  sh->guideProvider = Label("ollama");
  Draw();
  EXPECT_FALSE(r.Find(m.Guide.APIKey));
  // A label of no provider counts as "custom".
  sh->guideProvider = "Not a provider";
  EXPECT_EQ(sh->guideProviderID(), "custom");
}

TEST_F(GuideTest, TheModelList) {
  std::vector<ids> asked;
  ModelList answer{{"m1", "m2"}, nullptr};
  app->Preferences()->models = [&](const Context& ctx, std::string provider, std::string endpoint,
                                   std::string key) -> ModelList {
    EXPECT_FALSE(ctx.CanBeDone());
    asked.push_back({provider, endpoint, key});
    return answer;
  };
  sh->guideProvider = Label("openai");
  sh->guideKey = " sk-1 ";

  // Nothing is fetched while the endpoint is empty.
  sh->guideEp = "  ";
  sh->refreshGuideModels();
  EXPECT_FALSE(sh->guideModelBusy);
  EXPECT_FALSE(RunJob());
  EXPECT_EQ(sh->guideModelOptions, llm::ProviderModels("openai"));

  sh->guideEp = " https://api.openai.com/v1 ";
  sh->guideModel = "typed";
  sh->refreshGuideModels();
  EXPECT_TRUE(sh->guideModelBusy);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(asked.back(), (ids{"openai", "https://api.openai.com/v1", "sk-1"}));
  EXPECT_EQ(sh->guideModelOptions, (ids{"m1", "m2"}));
  EXPECT_FALSE(sh->guideModelBusy);
  EXPECT_EQ(sh->guideModel, "typed") << "the answer never changes the model";

  // An answer that a later request superseded is dropped.
  sh->refreshGuideModels();
  sh->guideProvider = Label("ollama");
  sh->refreshGuideModels();
  answer = ModelList{{"stale"}, nullptr};
  ASSERT_TRUE(RunJob());
  EXPECT_NE(sh->guideModelOptions, (ids{"stale"}));
  EXPECT_TRUE(sh->guideModelBusy);
  answer = ModelList{{"fresh"}, nullptr};
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(sh->guideModelOptions, (ids{"fresh"}));
  EXPECT_EQ(asked.back()[2], "") << "a keyless provider never receives the typed key";

  // Failures: the catalog's names, and a line unless the key is what is missing.
  sh->guideProvider = Label("openai");
  struct Case {
    std::string name;
    Error err;
    bool line;
  };
  const std::vector<Case> cases = {
      {"unreachable", qv::New("llm: connection refused"), true},
      {"no key", Wrap(llm::ErrKeyUnavailable, "models"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = ModelList{{}, c.err};
    sh->refreshGuideModels();
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(sh->guideModelOptions, llm::ProviderModels("openai"));
    EXPECT_EQ(sh->guideModelErr.empty(), !c.line);
    if (c.line) {
      EXPECT_EQ(sh->guideModelErr, describeModelListError(c.err, m));
    }
  }

  // Names that come back with an error are still offered.
  answer = ModelList{{"remembered"}, qv::New("llm: connection refused")};
  sh->refreshGuideModels();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(sh->guideModelOptions, (ids{"remembered"}));
  EXPECT_NE(sh->guideModelErr, "");

  // A full queue clears the busy flag.
  while (sh->jobs.TrySend([] { return Error(); })) {
  }
  sh->refreshGuideModels();
  EXPECT_FALSE(sh->guideModelBusy);
  RunJobs();
}

TEST_F(GuideTest, VerifyAndContinue) {
  sh->submitGuideLLM(app->Guide());
  EXPECT_EQ(sh->guideErr, m.Guide.NotWired) << "without the probe and save hooks";

  const std::string key = "sk-secret-123";
  KeyFormHooks(qv::New("llm: 401 from https://api.openai.com/v1 with key " + key));
  sh->guideKeyForm = true;
  sh->guideProvider = Label("openai");
  sh->guideEp = " https://api.openai.com/v1 ";
  sh->guideModel = " gpt-6-luna ";
  sh->guideKey = " " + key + " ";
  sh->submitGuideLLM(app->Guide());
  EXPECT_TRUE(sh->guideVerifying);
  EXPECT_EQ(sh->guideErr, "");
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(probes, (std::vector<ids>{{"openai", "https://api.openai.com/v1", "gpt-6-luna", key}}));
  EXPECT_TRUE(saves.empty()) << "a failed probe never saves";
  EXPECT_FALSE(sh->guideVerifying);
  EXPECT_TRUE(sh->guideKeyForm) << "the form stays with the typed values";
  EXPECT_NE(sh->guideErr, "");
  EXPECT_EQ(sh->guideErr.find(key), std::string::npos) << sh->guideErr;
  EXPECT_EQ(sh->guideKey, " " + key + " ");

  // The save's own failure shows the same way.
  KeyFormHooks(nullptr, qv::New("settings: disk full"));
  sh->submitGuideLLM(app->Guide());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(saves.size(), 1u);
  EXPECT_EQ(sh->guideErr, "settings: disk full");
  EXPECT_TRUE(sh->guideKeyForm);

  // Success: the form closes, the line clears and the shell forgets the key.
  KeyFormHooks(nullptr);
  sh->guideKeyVisible = true;
  sh->submitGuideLLM(app->Guide());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(saves.back(), (ids{"openai", "https://api.openai.com/v1", "gpt-6-luna", key}));
  EXPECT_FALSE(sh->guideKeyForm);
  EXPECT_EQ(sh->guideErr, "");
  EXPECT_EQ(sh->guideKey, "");
  EXPECT_FALSE(sh->guideKeyVisible);

  // A keyless provider: the typed key reaches neither the probe nor the save.
  sh->guideProvider = Label("ollama");
  sh->guideKey = "sk-typed";
  sh->submitGuideLLM(app->Guide());
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(probes.back()[3], "");
  EXPECT_EQ(saves.back()[3], "");

  // A full queue clears the verifying flag.
  while (sh->jobs.TrySend([] { return Error(); })) {
  }
  sh->submitGuideLLM(app->Guide());
  EXPECT_FALSE(sh->guideVerifying);
  RunJobs();
}

// Offline, or in a build without the packs, the on-device block is no dead end: its link opens
// the main window on the Voice tab, where a cloud recogniser's key goes. With the packs in place
// it offers none.
TEST_F(GuideTest, TheOnDeviceBlockLeadsToTheSpeechKeys) {
  std::vector<int> opened;
  sh->openSettingsHook = [&opened](int tab) { opened.push_back(tab); };
  sh->guideAutoStarted = true;
  sh->guideFailed = true;
  sh->guideDownloadErr = std::string(m.Guide.ErrorNoPack);
  ui::Recorder& r = Draw();
  EXPECT_TRUE(Shows(m.Guide.ErrorNoPack));
  // It reads as a link the way the tray page's links to the main window do: a row across the
  // card with the Voice tab's glyph, the words in the muted colour and a forward chevron (both
  // glyphs faint), filled under the pointer.
  const instrumentPalette p = sh->palette();
  const ui::Recorder::Found link = r.Find(m.Guide.SpeechKeyLink);
  ASSERT_TRUE(link);
  EXPECT_EQ(link.bounds.H, 36);
  // What starts inside the link (the recorder keeps no mirroring, so the turned chevron is
  // recorded a width to the right of where it shows).
  auto within = [&link](const ui::RectF& b) {
    return b.X >= link.bounds.X && b.X < link.bounds.X + link.bounds.W && b.Y >= link.bounds.Y &&
           b.Y + b.H <= link.bounds.Y + link.bounds.H;
  };
  std::vector<float> glyphs;
  bool words = false;
  for (const ui::PaintOp& op : r.Paint()) {
    if (!within(op.bounds)) continue;
    if (op.kind == "icon") {
      glyphs.push_back(op.bounds.X);
      EXPECT_EQ(op.color, p.faint);
    } else if (op.kind == "text" && op.text == m.Guide.SpeechKeyLink) {
      words = true;
      EXPECT_EQ(op.color, p.muted);
      EXPECT_EQ(op.size, 12);
      EXPECT_GT(op.bounds.X, glyphs.empty() ? link.bounds.X + link.bounds.W : glyphs[0]);
    }
  }
  EXPECT_TRUE(words);
  ASSERT_EQ(glyphs.size(), 2u) << "the tab's glyph and the chevron";
  EXPECT_GT(glyphs[1], link.bounds.X + link.bounds.W / 2) << "the chevron ends the row";
  ASSERT_TRUE(r.Hover(m.Guide.SpeechKeyLink));
  r.Frame();
  const std::vector<ui::PaintOp> hovered = r.Paint();
  EXPECT_TRUE(std::any_of(hovered.begin(), hovered.end(), [&](const ui::PaintOp& op) {
    return op.kind == "fill" && op.bounds == link.bounds && op.color == p.surfaceHover;
  }));
  ASSERT_TRUE(r.Click(m.Guide.SpeechKeyLink));
  EXPECT_EQ(opened, std::vector<int>{tabVoice});

  for (ModelReport& rep : reports) rep.State = "installed";
  sh->guideFailed = false;
  sh->guideDownloadErr.clear();
  Draw();
  EXPECT_FALSE(r.Has(m.Guide.SpeechKeyLink));
}

TEST_F(GuideTest, TheAccountBlockModes) {
  auto account = std::make_shared<FakeAccount>();
  account->view.State = "signed_out";
  app->SetAccount(account);
  ui::Recorder& r = Draw();
  EXPECT_TRUE(Shows(m.Guide.Title));
  EXPECT_TRUE(Shows(m.Guide.Lead));
  ASSERT_TRUE(r.Click(m.Feedback.LoginTitle)) << "the Sign in button's accessible label";
  Draw();
  EXPECT_TRUE(loginOwned(sh->login, loginPanel));
  EXPECT_TRUE(sh->login.connectOnSignIn);
  EXPECT_TRUE(r.Has(m.Guide.UseKey));

  // "Use a key" closes the sign-in (cancelling its step) and opens the key form.
  account->view.State = "code_sent";
  Draw();
  ASSERT_TRUE(r.Click(m.Guide.UseKey));
  Draw();
  EXPECT_TRUE(sh->guideKeyForm);
  EXPECT_FALSE(sh->login.loginOpen);
  EXPECT_EQ(account->calls.back(), "Cancel");
  EXPECT_TRUE(Shows(m.Guide.KeyTitle));

  // "Back to sign-in" returns to the sign-in in the panel.
  sh->guideKeyVisible = true;
  ASSERT_TRUE(r.Click(m.Guide.BackToLogin));
  Draw();
  EXPECT_FALSE(sh->guideKeyForm);
  EXPECT_FALSE(sh->guideKeyVisible);
  EXPECT_TRUE(loginOwned(sh->login, loginPanel));

  // Signed in: the e-mail, and the way to a key of one's own.
  sh->login.loginOpen = false;
  sh->login.loginOwner = loginNone;
  account->view.State = "signed_in";
  account->view.Email = "me@example.com";
  Draw();
  EXPECT_TRUE(Shows("Signed in · me@example.com"));
  EXPECT_TRUE(r.Find(m.Guide.HaveKey));

  // The sign-in open in the panel without an account source closes itself.
  app->SetAccount(nullptr);
  askForSignIn(sh->login, loginPanel, loginAboutConversation);
  Draw();
  EXPECT_FALSE(sh->login.loginOpen);
  EXPECT_TRUE(Shows(m.Guide.Lead));
}

// A top-up that waited for a sign-in the user then left through the guide does not open by
// itself at a later sign-in.
TEST_F(GuideTest, LeavingTheGuidesSignInForgetsAWaitingTopUp) {
  auto account = std::make_shared<FakeAccount>();
  account->view.State = "signed_out";
  app->SetAccount(account);
  struct Case {
    const char* name;
    std::string click;
  };
  const Case cases[] = {
      {"the key form", std::string(m.Guide.UseKey)},
      {"Cancel", "Cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh->guideKeyForm = false;
    sh->topUp = topUpUI{};
    sh->openTopUpDialog();  // signed out: it asks for the sign-in first
    ASSERT_TRUE(sh->topUp.waitSignIn);
    sh->signInToConnect(loginPanel);  // the guide's Sign in
    ui::Recorder& r = Draw();
    ASSERT_TRUE(loginOwned(sh->login, loginPanel));
    ASSERT_TRUE(r.Click(c.click)) << r.Dump();
    Draw();
    EXPECT_FALSE(sh->login.loginOpen);
    EXPECT_FALSE(sh->topUp.waitSignIn);

    // A later sign-in: the top-up dialog stays closed.
    account->view.State = "signed_in";
    ui::Recorder main([this](ui::Ctx& ctx) { mainWindowFrame(*sh, ctx, pal); }, 760, 740);
    main.Frame();
    EXPECT_FALSE(sh->topUp.open);
    for (const std::string& call : account->calls) EXPECT_NE(call, "OpenTopUp");
    account->view.State = "signed_out";
    account->calls.clear();
  }
}

TEST_F(GuideTest, PictureOfTheKeyForm) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Result<std::unique_ptr<ui::Platform>> platform = ui::NewQtPlatform({});
  ASSERT_TRUE(platform) << platform.error().Text();
  Commit([](settings::Config& c) { c.Provider = "deepseek"; });
  sh->guideCard = [](ui::Ctx& c, const std::vector<std::string>&) {
    c.Progress(0.4f, "download").FillWidth();
  };
  KeyFormHooks(qv::New("llm: 401"));
  sh->guideKeyForm = true;
  sh->guideEndpointOpen = true;
  sh->guideErr = "The key was rejected.";
  Result<std::string> png = DrawPicture(
      [&](ui::Ctx& c) {
        c.SetTheme(instrumentTheme(true, pal));
        c.Root().Background(pal.bg);
        sh->guideView(c, pal, m);
      },
      380, 640, qv::testing::ArtifactPath("guide-key-form.png"));
  ASSERT_TRUE(png) << png.error().Text();
  RunJobs();
}

}  // namespace
}  // namespace qv::desktop
