// The local model rows through the recording backend, on a shell that is built but not running:
// download jobs stay in the queue until the test runs them, and what they post to the UI thread
// runs at once on the test's thread.

#include "internal/desktop/local_model_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
// The same 2^20 bytes as the rows' mebibyte.
constexpr int64_t MiB = 1048576;

TEST(LocalModelRows, SizesRoundUpToWholeMebibytes) {
  struct Case {
    int64_t bytes, want;
  };
  for (const Case& c : {Case{0, 0}, Case{-5, 0}, Case{1, 1}, Case{MiB, 1}, Case{MiB + 1, 2},
                        Case{150 * MiB, 150}, Case{INT64_MAX, INT64_MAX / MiB + 1}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(mebibytesUp(c.bytes), c.want);
  }
}

TEST(LocalModelRows, RunningProgressIsCappedAndCountsOnlyTheJobsPacks) {
  struct Case {
    const char* name;
    // Each report lists its ID, its state, its size in Bytes, then Done and Total as reported by
    // the transfer.
    std::vector<ModelReport> reports;
    Names set;
    int64_t done, total;
    int percent;
  };
  // First case: 100 bytes with 150 of 100 arrived. The share is clamped to 100 of 100, so the pack
  // counts whole.
  std::vector<Case> cases = {
      {"more arrived than expected counts the whole pack",
       {{"asr", "missing", 100, 150, 100}},
       {"asr"},
       100,
       100,
       100},
      {"no known length counts nothing until installed",
       {{"asr", "missing", 100, 40, 0}, {"tts", "installed", 300, 0, 0}},
       {"asr", "tts"},
       300,
       400,
       75},
      {"packs of unknown size are left out; all of them: zero of one",
       {{"asr", "missing", 0, 10, 20}, {"guard", "missing", -1, 10, 20}},
       {"asr", "guard"},
       0,
       1,
       0},
      {"packs outside the job's set do not count",
       {{"asr", "missing", 200, 50, 100}, {"tts", "installed", 500, 0, 0}},
       {"asr"},
       100,
       200,
       50},
      {"a negative arrival counts nothing", {{"asr", "missing", 100, -7, 100}}, {"asr"}, 0, 100, 0},
      {"sizes near the limit do not overflow",
       {{"asr", "missing", INT64_MAX / 2, INT64_MAX / 4, INT64_MAX / 2}},
       {"asr"},
       INT64_MAX / 4,
       INT64_MAX / 2,
       49},
  };
  // Traces: a Total of 0 counts nothing, while tts's 300 installed bytes give 300 of 400, or 75%.
  // Sizes of 0 and -1 are skipped, leaving a total of 1. 200 × 50 / 100 gives 100 of 200, with tts
  // outside the set. A Done of -7 clamps to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packProgress p = runningProgress(c.reports, c.set);
    EXPECT_EQ(p.done, c.done);
    EXPECT_EQ(p.total, c.total);
    // The last case's 49 comes from 2^61 - 1 done of an odd total, 2^62 - 1, which is just under
    // half.
    EXPECT_EQ(p.percent(), c.percent);
    // Every case keeps the fraction within [0, 1].
    EXPECT_GE(p.fraction(), 0.0);
    EXPECT_LE(p.fraction(), 1.0);
  }
}

TEST(LocalModelRows, DownloadButtonLabels) {
  // Labels are checked against the English catalog, where the size reads as about N MB total.
  const i18n::Messages& m = i18n::En();
  auto row = [](int64_t bytes, bool known) {
    ResourceRow r;
    r.MissingBytes = bytes;
    r.SizeKnown = known;
    r.AllInstalled = false;
    return r;
  };
  struct Case {
    const char* name;
    ResourceRow row;
    bool paused, failed;
    std::string failureLabel, want;
  };
  // Paused wins even over a failure with its label, and a failure without a label keeps the sized
  // label. Unknown size and 0 missing bytes give plain Download.
  std::vector<Case> cases = {
      {"one byte is about 1MB", row(1, true), false, false, "", "Download · about 1MB total"},
      {"exactly one mebibyte", row(MiB, true), false, false, "", "Download · about 1MB total"},
      {"one byte more", row(MiB + 1, true), false, false, "", "Download · about 2MB total"},
      {"size unknown", row(5 * MiB, false), false, false, "", "Download"},
      {"nothing to fetch", row(0, true), false, false, "", "Download"},
      {"paused wins", row(MiB, true), true, true, "Download", "Resume"},
      {"failed with a failure label", row(MiB, true), false, true, "Download", "Download"},
      {"failed without one keeps the size", row(MiB, true), false, true, "",
       "Download · about 1MB total"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(downloadButtonLabel(c.row, c.paused, c.failed, c.failureLabel, m), c.want);
  }
}

TEST(LocalModelRows, RemainingTimeRoundsUp) {
  const i18n::Messages& m = i18n::En();
  struct Case {
    Duration left;
    std::string want;
  };
  // 59.2 s rounds up to 60 s and so to 1 min; 61 s is 2 min; 3600 s is exactly 60.
  for (const Case& c : {Case{1s, "About 1s left"}, Case{59s, "About 59s left"},
                        Case{59200ms, "About 1 min left"}, Case{60s, "About 1 min left"},
                        Case{61s, "About 2 min left"}, Case{3600s, "About 60 min left"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(remainingText(c.left, m), c.want);
  }
}

TEST(LocalModelRows, LocalPolishLine) {
  const i18n::SettingsText& s = i18n::En().Settings;
  struct Case {
    const char* name;
    localPolishFacts f;
    std::string_view want;
  };
  // The facts in order are on, saved, warming, broken, installed and reports. Each case clears the
  // fact that decided the case above it, walking down the priority.
  std::vector<Case> cases = {
      {"off", {false, true, true, true, true, true}, s.LocalPolishHint},
      {"on, not saved", {true, false, true, true, true, true}, s.LocalPolishSaveFirst},
      {"warming wins over broken", {true, true, true, true, true, true}, s.VoiceModelPreparing},
      {"broken", {true, true, false, true, true, true}, s.VoiceModelOutdated},
      {"installed", {true, true, false, false, true, true}, s.LocalPolishReady},
      {"missing", {true, true, false, false, false, true}, s.LocalPolishMissing},
      {"missing, no reports", {true, true, false, false, false, false}, s.LocalPolishHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localPolishLine(c.f, i18n::En()), c.want);
  }
}

// --- The rows on a shell.

class RowsTest : public SettingsPageTest, protected guideStandIn {
 protected:
  void SetUp() override {
    MakeApp(OpenAI());
    // The fixture's packs: vad and guard installed, asr missing at 150 MiB, tts outdated at 80
    // MiB, and cleanup missing at 400 MiB. Both guide hooks are installed before the shell is
    // made.
    reports = {{"vad", "installed", 10, 0, 0},
               {"asr", "missing", 150 * MiB, 0, 0},
               {"tts", "outdated", 80 * MiB, 0, 0},
               {"guard", "installed", 5 * MiB, 0, 0},
               {"cleanup", "missing", 400 * MiB, 0, 0}};
    Install(true, true);
    MakeShell();
  }

  void Install(bool withReports, bool withFeature) {
    // Reinstalls the guide hooks, with or without Reports and DownloadFeature, on a live shell;
    // the next frame reads the new set.
    app->SetGuide(Deps(withReports, withFeature, true));
  }
  void SetReport(const std::string& id, std::string st, int64_t done, int64_t total) {
    // The reports are changed under the fixture's mutex, the same one the test holds when it reads
    // the recorded downloads.
    std::lock_guard lock(mu);
    for (ModelReport& r : reports) {
      if (r.ID == id) {
        r.State = std::move(st);
        r.Done = done;
        r.Total = total;
      }
    }
  }
  // Clicks the switch named `name` (its field's label text carries the same name).
  bool ClickSwitch(ui::Recorder& r, std::string_view name) {
    // The name also matches the field's label text, so only the element with the switch role is
    // activated.
    for (const ui::Recorder::Found& f : r.FindAll(name)) {
      if (f.role == ui::Role::Switch) return r.stage().Activate(f.id);
    }
    // False when no switch carries that name.
    return false;
  }
};

TEST_F(RowsTest, CapabilityRowStartsTheDownloadAndShowsItsProgress) {
  const i18n::SettingsText& s = En().Settings;
  ui::Recorder r = Page([this](ui::Ctx& c) {
    // The dictation row needs asr and guard. Guard is installed, so its button offers only asr's
    // 150 MiB.
    sh->capabilityRow(c, En().Settings.DictationDownloadLabel, {"asr", "guard"},
                      En().Settings.DictationDownloadHint);
    sh->capabilityRow(c, En().Settings.ReadAloudDownloadLabel, {"tts"},
                      En().Settings.ReadAloudDownload);
  });
  r.Frame();
  ASSERT_TRUE(r.Has("Download · about 150MB total"));
  ASSERT_TRUE(r.Has("Download · about 80MB total")) << "an outdated pack is fetched whole";
  EXPECT_TRUE(r.Has(std::string(s.DictationDownloadHint)));
  ASSERT_TRUE(r.Click("Download · about 150MB total"));
  r.Frame();
  EXPECT_TRUE(sh->guideBusy);
  // The first click makes the shell busy, which disables every other row's button.
  EXPECT_FALSE(r.Find("Download · about 80MB total").enabled) << "one download at a time";
  SetReport("asr", "missing", 150, 100);  // more than expected: capped
  r.Frame();
  ui::Recorder::Found bar = r.Find(std::string(En().Guide.DownloadProgressLabel));
  ASSERT_TRUE(bar);
  // asr, the job's only pack, counts its whole size once the share is capped, so the bar's value
  // reads 100.
  EXPECT_EQ(bar.value, "100");
  EXPECT_TRUE(r.Has("100%"));
  ASSERT_TRUE(r.Click(std::string(s.VoiceModelPause)));
  r.Frame();
  EXPECT_TRUE(sh->guidePaused);
  EXPECT_TRUE(r.Has("Resume"));
  // Both rows show Resume because the capability rows read the shared job's pause, not a state of
  // their own.
  EXPECT_EQ(r.FindAll("Resume").size(), 2u) << "every row offers Resume while paused";
  // Runs the queued job now that it is paused; its call records which packs were asked for.
  ASSERT_TRUE(RunJob());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0], (Names{"asr"})) << "only the missing packs of the row";
  }
  r.Frame();
  EXPECT_TRUE(sh->guidePaused) << "the cancelled completion leaves the pause";
}

TEST_F(RowsTest, CapabilityRowDrawsNothingWhenInstalledOrUnwired) {
  ui::Recorder r = Page([this](ui::Ctx& c) {
    // Guard is installed and asr is missing.
    sh->capabilityRow(c, "Label", {"guard"}, "Description");
    sh->capabilityRow(c, "Label 2", {"asr"}, "Description 2");
  });
  r.Frame();
  EXPECT_FALSE(r.Has("Label")) << "guard is installed";
  EXPECT_TRUE(r.Has("Label 2"));
  // Each hook is removed in turn, and the same recorder is drawn again with the new hooks.
  Install(true, false);
  r.Frame();
  EXPECT_FALSE(r.Has("Label 2")) << "without DownloadFeature";
  Install(false, true);
  r.Frame();
  EXPECT_FALSE(r.Has("Label 2")) << "without Reports";
}

TEST_F(RowsTest, ReadAloudRowOnlyForTheLocalVoice) {
  struct Case {
    const char* name;
    bool off;
    std::string provider;
    bool ready, shown;
  };
  // An empty provider counts as local. A cloud provider or a ready state hides the row even with
  // the pack missing.
  std::vector<Case> cases = {
      {"local voice, pack missing", false, "local", false, true},
      {"empty provider is the local voice", false, "", false, true},
      {"read aloud off", true, "local", false, false},
      {"cloud voice", false, "minimax", false, false},
      {"already ready", false, "local", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg = app->Settings();
    cfg.ReadAloudOff = c.off;
    cfg.TTSProvider = c.provider;
    app->CommitSettings({}, cfg);
    // The third flag is the read-aloud readiness the row checks in the state snapshot.
    state->SetCapabilities(false, false, c.ready);
    ui::Recorder r = Page([this](ui::Ctx& ctx) { sh->readAloudDownloadRow(ctx); });
    r.Frame();
    EXPECT_EQ(r.Has(std::string(En().Settings.ReadAloudDownloadLabel)), c.shown);
  }
}

TEST_F(RowsTest, LocalPolishSwitchOffPausesOnlyTheCleanupDownload) {
  settings::Config cfg = app->Settings();
  cfg.DictationLocalPolish = true;
  app->CommitSettings({}, cfg);
  sh->localPolishOn = true;
  const i18n::SettingsText& s = En().Settings;
  ui::Recorder r = Page([this](ui::Ctx& c) { sh->localPolishRow(c); });
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(s.LocalPolishMissing)));
  // Cleanup is missing at 400 MiB, so the row's controls offer its size.
  ASSERT_TRUE(r.Click("Download · about 400MB total"));
  r.Frame();
  ASSERT_TRUE(sh->guideCancel);
  // Turns the drafted switch off while the cleanup job runs.
  ASSERT_TRUE(ClickSwitch(r, s.LocalPolish));
  r.Frame();
  EXPECT_FALSE(sh->localPolishOn);
  EXPECT_TRUE(sh->guidePaused) << "turning it off pauses the cleanup download";
  EXPECT_TRUE(r.Has(std::string(s.LocalPolishHint)));
  // Drains the paused job so the next part starts with no job queued.
  RunJob();

  // A job for other packs is left alone.
  sh->localPolishOn = true;
  // A job for asr only, started the way a settings row would start it.
  sh->downloadPackages({"asr"}, false);
  ASSERT_TRUE(sh->guideCancel);
  r.Frame();
  ASSERT_TRUE(ClickSwitch(r, s.LocalPolish));
  r.Frame();
  EXPECT_TRUE(sh->guideCancel) << "the asr download goes on";
  EXPECT_FALSE(sh->guidePaused);
}

TEST_F(RowsTest, LocalPolishRepairFetchesThePackAgain) {
  settings::Config cfg = app->Settings();
  cfg.DictationLocalPolish = true;
  app->CommitSettings({}, cfg);
  sh->localPolishOn = true;
  // With cleanup installed, the row reads Ready and shows no download control.
  SetReport("cleanup", "installed", 0, 0);
  const i18n::SettingsText& s = En().Settings;
  ui::Recorder r = Page([this](ui::Ctx& c) { sh->localPolishRow(c); });
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(s.LocalPolishReady)));
  EXPECT_FALSE(r.Has(std::string(s.VoiceModelDownload)));
  // A model that fails to load reads outdated and gets the repair button.
  app->SetLocalBroken(true);
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(s.VoiceModelOutdated)));
  ASSERT_TRUE(r.Click(std::string(s.VoiceModelDownload)));
  ASSERT_TRUE(RunJob());
  std::lock_guard lock(mu);
  // The repair goes through the single-pack path, recorded in singles rather than in features.
  EXPECT_EQ(singles, (Names{"cleanup"}));
}

TEST_F(RowsTest, GuideCardIgnoresASettingsRowsJob) {
  const i18n::Messages& m = En();
  ui::Recorder r = Page([this](ui::Ctx& c) { sh->guideDownloadRow(c, {"asr", "guard"}); });
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(m.Guide.OfflineHelp)));
  sh->downloadPackages({"asr", "guard"}, false);  // the same packs, from a settings row
  SetReport("asr", "missing", 50 * MiB, 150 * MiB);
  r.Frame();
  EXPECT_FALSE(r.Has(std::string(m.Settings.VoiceModelPause))) << "not the guide's job";
  ui::Recorder::Found dl = r.Find(std::string(m.Settings.Download));
  ASSERT_TRUE(dl);
  EXPECT_FALSE(dl.enabled) << "disabled while another download runs";
  // The card is not idle while any job runs, and with no reading of its own it reads Estimating.
  // 50 of 150 MiB would be 33%, but the meter's row does not cover this card.
  EXPECT_TRUE(r.Has(std::string(m.Guide.Estimating)));
  EXPECT_FALSE(r.Has("33%")) << "the meter's reading is zero for another row";
}

TEST_F(RowsTest, GuideCardFollowsItsOwnJob) {
  const i18n::Messages& m = En();
  ui::Recorder r = Page([this](ui::Ctx& c) { sh->guideDownloadRow(c, {"asr", "guard"}); });
  r.Frame();
  // The card starts its own job, so Pause replaces Download.
  ASSERT_TRUE(r.Click(std::string(m.Settings.Download)));
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(m.Settings.VoiceModelPause)));
  SetReport("asr", "missing", 75 * MiB, 150 * MiB);
  // The clock moves a second between frames, so each meter sample is taken at a later time.
  clock.Advance(1s);
  r.Frame();
  // With asr half arrived, the card reads 50%.
  EXPECT_TRUE(r.Has("50%"));
  SetReport("asr", "missing", 150 * MiB, 150 * MiB);
  clock.Advance(1s);
  r.Frame();
  // All bytes arrived but the pack not yet installed reads Preparing.
  EXPECT_TRUE(r.Has(std::string(m.Guide.Preparing)));
  ASSERT_TRUE(r.Click(std::string(m.Settings.VoiceModelPause)));
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(m.Guide.Paused)));
  EXPECT_TRUE(r.Has("100%")) << "a paused card keeps its last reading";
  EXPECT_TRUE(r.Has(std::string(m.Settings.VoiceModelResume)));
}

TEST_F(RowsTest, ModelsTabPackRows) {
  const i18n::SettingsText& s = En().Settings;
  instrumentPalette p = sh->palette();
  ui::Recorder r = Page([this, p](ui::Ctx& c) { sh->settingsLocalModels(c, sh->messages(), p); });
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(s.SectionLocalModels)));
  // asr shows its size in whole mebibytes.
  EXPECT_TRUE(r.Has("Not downloaded · about 150MB"));
  EXPECT_TRUE(r.Has(std::string(s.VoiceModelOutdated)));
  EXPECT_FALSE(r.Has(std::string(s.VoiceModelGuardName))) << "installed packs are not listed";
  EXPECT_EQ(r.FindContaining("400MB").size(), 0u) << "the cleanup pack is not listed here";

  ASSERT_TRUE(r.Click(std::string(s.VoiceModelDownload)));  // asr, the first row
  // 300 of 150 MiB: Done is capped at Total, so the row reads 100%.
  SetReport("asr", "missing", 300 * MiB, 150 * MiB);
  r.Frame();
  ui::Recorder::Found bar = r.Find(std::string(s.VoiceModelASRName), 1);
  EXPECT_TRUE(r.Has("100%")) << "progress never passes the whole";
  ASSERT_TRUE(r.Click(std::string(s.VoiceModelPause)));
  r.Frame();
  // While paused, both listed rows, asr and tts, read Paused and offer Resume.
  EXPECT_EQ(r.FindAll(std::string(s.VoiceModelPaused)).size(), 2u);
  EXPECT_EQ(r.FindAll(std::string(s.VoiceModelResume)).size(), 2u);
  (void)bar;

  // With asr and tts installed, nothing is left to list, so the group disappears.
  SetReport("asr", "installed", 0, 0);
  SetReport("tts", "installed", 0, 0);
  r.Frame();
  EXPECT_FALSE(r.Has(std::string(s.SectionLocalModels))) << "all installed: no group";
  // Without the Reports hook no group is drawn, even with asr missing again.
  Install(false, true);
  SetReport("asr", "missing", 0, 0);
  r.Frame();
  EXPECT_FALSE(r.Has(std::string(s.SectionLocalModels))) << "no Reports hook: no group";
}

}  // namespace
}  // namespace qv::desktop
