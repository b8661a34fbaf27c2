// The onboarding guide on a first run whose manifest lists no recogniser: the guide's own
// download, through the real installer and the guide's services, ends in a sentence that says
// what this build lacks and the two ways on, in English and in Chinese, with one Retry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cmd/quenlith-voice/settings/guide_services.h"
#include "internal/base/atomic_file.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/modelpack/installer.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The desktop's hooks over the guide's services, as start-up hands them over.
desktop::GuideDeps desktopDeps(const GuideHooks& h) {
  // Copies each hook across; Reports converts the guide's reports to the desktop's type field by
  // field.
  desktop::GuideDeps d;
  d.Reports = [reports = h.Reports] {
    std::vector<desktop::ModelReport> out;
    for (const ModelReport& r : reports()) {
      out.push_back(desktop::ModelReport{r.ID, r.State, r.Bytes, r.Done, r.Total});
    }
    return out;
  };
  d.DownloadFeature = h.DownloadFeature;
  // Adapts the by-value id that the desktop passes to the hook's signature.
  d.Download = [download = h.Download](const Context& ctx, std::string id) {
    return download(ctx, id);
  };
  d.Explain = h.Explain;
  d.Refresh = h.Refresh;
  return d;
}

TEST(GuideMissingPack, SaysWhatThisBuildLacksWithOneRetry) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  // An offscreen Qt platform lets the guide render without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Result<std::unique_ptr<desktop::ui::Platform>> qt = desktop::ui::NewQtPlatform({});
  ASSERT_TRUE(qt) << qt.error().Text();
  // loadIcons returns an error on failure, so false means the icons loaded.
  ASSERT_FALSE(desktop::loadIcons());

  qv::testing::TempDir dir;
  const std::string models = dir.Join("models");
  std::filesystem::create_directories(models);
  // The manifest lists only a "vad" pack, so the recogniser the guide downloads has no entry.
  ASSERT_FALSE(WriteFileAtomic(models + "/manifest.json", R"({"models": [{"id": "vad",
    "source": "https://packs.example/vad.tar.bz2", "license": "MIT", "bytes": 6,
    "sample_rate": 16000, "files": [{"path": "vad/silero_vad.onnx", "sha256": ")" +
                                                              std::string(64, 'a') + R"("}]}]})"));
  Result<std::unique_ptr<modelpack::Installer>> made = modelpack::New(models, dir.Join("root"));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // One installer serves both language passes.
  std::shared_ptr<modelpack::Installer> installer = std::move(*made);
  auto creds = startupCredentials(
      std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore()));

  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    guideOptions o;
    o.cur = i18n::NewCurrent(lang);
    // onMain runs its function inline, so hooks that read the committed configuration do so on the
    // test's thread.
    o.onMain = [](std::function<void()> fn) {
      fn();
      return Error();
    };
    o.credentials = creds.get();
    o.installer = installer;
    const i18n::Messages m = o.cur.Get();

    std::unique_ptr<core::State> state = core::NewState();
    std::unique_ptr<desktop::App> app =
        desktop::New(std::make_shared<desktop::FakeRunner>(), state.get());
    auto loc = std::make_shared<desktop::localization>();
    loc->current = o.cur;
    app->localization = loc;
    app->ConfigureSettings({}, nullptr, settings::Config{});
    // The guide gets the real hooks from newGuideHooks, converted by desktopDeps.
    app->SetGuide(desktopDeps(newGuideHooks(o)));
    qv::testing::FakeClock clock;
    desktop::ui::FakePlatform platform;
    desktop::shell sh(app.get(), &platform, clock);
    // Work posted to the main thread also runs inline.
    sh.postMain = [](std::function<void()> fn) { fn(); };

    const desktop::instrumentPalette pal = desktop::palette(true, "blue");
    auto view = [&](desktop::ui::Ctx& c) {
      c.SetTheme(desktop::instrumentTheme(true, pal));
      c.Root().Background(pal.bg);
      sh.guideView(c, pal, m);
    };
    desktop::ui::Recorder r(view, 380, 640);
    r.Frame();  // the first draw starts the guide's download by itself
    // Runs the queued jobs on this thread, at most 8 so that a job which keeps requeueing cannot
    // hang the test; each must return no error.
    for (int i = 0; i < 8; ++i) {
      std::optional<desktop::job> j = sh.jobs.TryRecv();
      if (!j) break;
      EXPECT_FALSE((*j)());
    }
    // A second frame draws the state the jobs left behind.
    r.Frame();

    EXPECT_TRUE(sh.guideFailed);
    // The installer's refusal must reach the guide as the no-pack sentence, not as raw installer
    // text.
    EXPECT_EQ(sh.guideDownloadErr, m.Guide.ErrorNoPack);
    EXPECT_TRUE(r.Has(m.Guide.ErrorNoPack)) << r.Dump();
    // Exactly one Retry is offered.
    EXPECT_EQ(r.FindAll(m.Guide.Retry).size(), 1u) << r.Dump();
    // Neither the installer's wording nor the pack's id may appear on screen.
    EXPECT_TRUE(r.FindContaining("unknown model package").empty()) << r.Dump();
    EXPECT_TRUE(r.FindContaining("asr").empty()) << r.Dump();
    // Nothing promises a download that cannot happen, and no empty progress bar stays.
    EXPECT_TRUE(r.Has(m.Guide.LeadNoVoice)) << r.Dump();
    EXPECT_FALSE(r.Has(m.Guide.Lead)) << r.Dump();
    EXPECT_TRUE(r.FindAll(m.Guide.DownloadProgressLabel).empty()) << r.Dump();

    // A picture of the failed guide is saved for each language as a test artifact.
    Result<std::string> png = desktop::DrawPicture(
        view, 380, 640,
        qv::testing::ArtifactPath(std::string("guide-missing-pack-") + lang + ".png"));
    ASSERT_TRUE(png) << png.error().Text();
  }
}

}  // namespace
}  // namespace qv::cmd
