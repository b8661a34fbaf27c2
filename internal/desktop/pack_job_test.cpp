/*
 * Tests the pack download plumbing: the pure helpers that sum a row's packs, filter model reports
 * and compare id lists, then the shell's single download job driven through the guide fixture.
 * Each fixture test starts downloads, drains the job queue with RunJob or RunJobs, and checks the
 * shell's guide fields, the id lists the fake download received in fetched, and the meter.
 * Together they pin that only one job runs at a time, that each start takes a new job number, and
 * that a completion whose number is no longer current changes nothing.
 */
#include "internal/desktop/pages/pack_job.h"

#include <gtest/gtest.h>

#include "internal/desktop/guide_fixture_test.h"

namespace qv::desktop {
namespace {

using ids = std::vector<std::string>;

// Each expected row holds the wanted ids, those still to fetch, their byte sum and two flags; as
// the cases show, the first flag turns false when a wanted id has no report or a zero size, and
// the second when any wanted pack is not installed.
TEST(PackReports, ResourceRowFor) {
  struct Case {
    std::string name;
    ids want;
    std::vector<ModelReport> reports;
    ResourceRow row;
  };
  const std::vector<ModelReport> some = {packReport("asr", "installed", 100),
                                         packReport("guard", "missing", 30),
                                         packReport("tts", "outdated", 500, 250, 500)};
  // Worked sum: asr, guard and tts give 30 for the missing guard plus the whole 500 of the
  // outdated tts, whatever its other two figures, so 530; in the saturating case two INT64_MAX
  // sizes stay INT64_MAX instead of wrapping negative.
  const std::vector<Case> cases = {
      {"no ids", {}, some, ResourceRow{{}, {}, 0, true, true}},
      {"all installed", {"asr"}, some, ResourceRow{{"asr"}, {}, 0, true, true}},
      {"missing and outdated count whole",
       {"asr", "guard", "tts"},
       some,
       ResourceRow{{"asr", "guard", "tts"}, {"guard", "tts"}, 530, true, false}},
      {"no report adds nothing and the size is unknown",
       {"cleanup", "guard"},
       some,
       ResourceRow{{"cleanup", "guard"}, {"cleanup", "guard"}, 30, false, false}},
      {"a size of 0 is unknown",
       {"guard"},
       {packReport("guard", "missing", 0)},
       ResourceRow{{"guard"}, {"guard"}, 0, false, false}},
      {"duplicates are kept",
       {"guard", "guard"},
       some,
       ResourceRow{{"guard", "guard"}, {"guard", "guard"}, 60, true, false}},
      {"a later report replaces an earlier one",
       {"asr"},
       {packReport("asr", "installed", 100), packReport("asr", "missing", 7)},
       ResourceRow{{"asr"}, {"asr"}, 7, true, false}},
      {"the state must be exactly installed",
       {"asr"},
       {packReport("asr", "Installed", 100)},
       ResourceRow{{"asr"}, {"asr"}, 100, true, false}},
      {"sizes that would wrap saturate",
       {"asr", "guard"},
       {packReport("asr", "missing", INT64_MAX), packReport("guard", "missing", INT64_MAX)},
       ResourceRow{{"asr", "guard"}, {"asr", "guard"}, INT64_MAX, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResourceRowFor(c.want, c.reports), c.row);
  }
}

// The kept reports come out in the input list's order, minus the ids outside the four packs.
TEST(PackReports, OnlyTheFourDownloadablePacksInTheHooksOrder) {
  std::vector<ModelReport> all = {
      packReport("vad", "installed", 1),   packReport("tts", "missing", 2),
      packReport("cleanup", "missing", 3), packReport("asr", "missing", 4),
      packReport("extra", "missing", 5),   packReport("guard", "missing", 6)};
  std::vector<ModelReport> kept = settingsModelReports(all);
  ids got;
  for (const ModelReport& r : kept) got.push_back(r.ID);
  EXPECT_EQ(got, (ids{"tts", "cleanup", "asr", "guard"}));
}

// Covering needs the same ids in the same order, and an empty list covers nothing.
TEST(PackReports, DownloadCovers) {
  EXPECT_TRUE(downloadCovers({"asr", "guard"}, {"asr", "guard"}));
  EXPECT_FALSE(downloadCovers({"guard", "asr"}, {"asr", "guard"}));
  EXPECT_FALSE(downloadCovers({"asr"}, {"asr", "guard"}));
  EXPECT_FALSE(downloadCovers({}, {}));
}

class PackJobTest : public GuideShellTest {
 protected:
  void SetLocalPolish(bool on) {
    Commit([on](settings::Config& c) { c.DictationLocalPolish = on; });
  }
};

TEST_F(PackJobTest, OneDownloadInFlight) {
  // Marking the second fixture report installed leaves guard as the only pack in the set, while
  // the row keeps both ids.
  reports[1].State = "installed";
  sh->downloadPackages({"asr", "guard"}, true);
  ASSERT_TRUE(sh->guideCancel);
  EXPECT_TRUE(sh->guideBusy);
  EXPECT_EQ(sh->guideSet, (ids{"guard"}));
  EXPECT_EQ(sh->guideRow, (ids{"asr", "guard"}));
  // A true second argument marks the job as started from the page, and the guide's meter then runs
  // under the same job number.
  EXPECT_TRUE(sh->guideJobFromPage);
  EXPECT_EQ(sh->guideJob, 1u);
  EXPECT_EQ(sh->guideMeter.job, 1u);
  EXPECT_EQ(sh->guideMeter.set, (ids{"guard"}));

  // Every other start while it runs is ignored.
  sh->downloadPackages({"tts"}, false);
  sh->downloadModel("cleanup");
  EXPECT_EQ(sh->guideJob, 1u);
  EXPECT_EQ(sh->guideRow, (ids{"asr", "guard"}));

  // One job was queued: the first RunJob runs it and the second finds the queue empty, so the
  // ignored starts queued nothing.
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(RunJob());
  EXPECT_EQ(fetched, (std::vector<ids>{{"guard"}}));
  EXPECT_FALSE(sh->guideCancel);
  EXPECT_FALSE(sh->guideBusy);
  EXPECT_FALSE(sh->guideFailed);
  EXPECT_FALSE(sh->guidePaused);
  EXPECT_TRUE(sh->guideSet.empty());
  EXPECT_TRUE(sh->guideRow.empty());
  EXPECT_TRUE(sh->guideMeter.stopped);
}

TEST_F(PackJobTest, AJobForPacksAllInstalledStillRuns) {
  for (ModelReport& r : reports) r.State = "installed";
  // Even with nothing to fetch the job is queued and the fake download gets an empty list; a false
  // second argument leaves the meter's job at 0.
  sh->downloadPackages({"asr", "guard"}, false);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(fetched, (std::vector<ids>{ids{}})) << "an empty list only refreshes the runtime";
  EXPECT_EQ(sh->guideMeter.job, 0u) << "a settings row does not start the guide's meter";
}

TEST_F(PackJobTest, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    bool explainHook;
    Error err;
    bool failed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"success", true, nullptr, false, ""},
      {"own text without the hook", false, qv::New("download: connection reset"), true,
       "download: connection reset"},
      {"the hook explains", true, qv::New("download: connection reset"), true,
       "explained: download: connection reset"},
      {"a cancellation from elsewhere", false, Wrap(ErrCanceled, "download"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuideDeps g = Deps();
    // When set, the Explain hook rewrites the failure text; without it the error's own text is
    // shown.
    if (c.explainHook) g.Explain = [](const Error& e) { return "explained: " + e.Text(); };
    app->SetGuide(g);
    downloadErr = c.err;
    sh->guideFailed = !c.failed;  // the flag the outcome must replace
    sh->guidePaused = false;
    sh->downloadPackages({"asr"}, true);
    ASSERT_TRUE(RunJob());
    // A cancellation that no pause caused leaves the failed flag unchecked, but its text must
    // still be empty.
    if (!Is(c.err, ErrCanceled)) {
      EXPECT_EQ(sh->guideFailed, c.failed);
    }
    EXPECT_EQ(sh->guideDownloadErr, c.text);
    EXPECT_FALSE(sh->guideCancel);
    // Download failures go to guideDownloadErr, not to the shell's general error text.
    EXPECT_TRUE(sh->errText.empty());
  }
}

TEST_F(PackJobTest, AFullQueueUndoesTheStart) {
  struct Case {
    std::string name;
    bool paused, failed;
  };
  const std::vector<Case> cases = {
      {"idle", false, false}, {"paused", true, false}, {"failed", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh->guidePaused = c.paused;
    sh->guideFailed = c.failed;
    sh->guideDownloadErr = c.failed ? "earlier failure" : "";
    sh->errText.clear();
    // Fills the job queue until TrySend refuses, so the next start cannot be queued.
    while (sh->jobs.TrySend([] { return Error(); })) {
    }
    uint64_t before = sh->guideJob;
    sh->downloadPackages({"asr", "guard"}, true);
    // The refused start still takes a job number; everything else returns to idle and the busy
    // message goes to errText.
    EXPECT_EQ(sh->guideJob, before + 1) << "the number is used up";
    EXPECT_FALSE(sh->guideCancel);
    EXPECT_FALSE(sh->guideBusy);
    EXPECT_TRUE(sh->guideSet.empty());
    EXPECT_TRUE(sh->guideRow.empty());
    EXPECT_TRUE(sh->guideMeter.stopped);
    EXPECT_EQ(sh->errText, std::string(i18n::En().Panel.ErrorBusy));
    // The flags are cleared on the start; the row shows idle, the user starts again.
    RunJobs();
    // Draining runs only the filler jobs, so nothing was fetched for the refused start.
    EXPECT_TRUE(fetched.empty());
    sh->downloadPackages({"asr", "guard"}, true);
    EXPECT_TRUE(sh->guideCancel) << "the next start is accepted";
    ASSERT_TRUE(RunJob());
    fetched.clear();
  }
}

TEST_F(PackJobTest, APauseSurvivesTheCancelledCompletion) {
  sh->downloadPackages({"asr", "guard"}, true);
  {
    std::lock_guard<std::mutex> lock(mu);
    reports[1] = packReport("asr", "missing", 100, 500, 1000);  // half of the first pack arrived
  }
  clock.Advance(std::chrono::seconds(1));
  // Pausing cancels the running job and stops the meter at once, before the job itself completes;
  // the cancelled completion then keeps the pause and records no failure.
  sh->pauseGuideDownload();
  EXPECT_TRUE(sh->guidePaused);
  EXPECT_FALSE(sh->guideBusy);
  EXPECT_FALSE(sh->guideCancel);
  EXPECT_TRUE(sh->guideRow.empty());
  EXPECT_TRUE(sh->guideMeter.stopped);
  EXPECT_DOUBLE_EQ(sh->guideMeter.last.Fraction, 0.25) << "the last reading is kept";

  ASSERT_TRUE(RunJob());  // the job sees its cancelled context
  EXPECT_TRUE(sh->guidePaused);
  EXPECT_FALSE(sh->guideFailed);
  EXPECT_EQ(sh->guideDownloadErr, "");
  EXPECT_DOUBLE_EQ(sh->guideMeter.last.Fraction, 0.25);

  // Resume: a new job over the packs still missing, and the meter goes on from where it was.
  sh->downloadPackages({"asr", "guard"}, true);
  EXPECT_FALSE(sh->guidePaused);
  // Resuming is a new start with job number 2; the meter resumes because the row matches and it
  // stopped short of installed, so its 0.25 stays.
  EXPECT_EQ(sh->guideJob, 2u);
  EXPECT_DOUBLE_EQ(sh->guideMeter.last.Fraction, 0.25);
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(sh->guidePaused);
}

TEST_F(PackJobTest, AStaleCompletionIsIgnored) {
  // The first job ignores its cancellation and fails anyway: its completion is stale.
  GuideDeps late = Deps();
  // This hook ignores the cancellation it is given and always fails.
  late.DownloadFeature = [](const Context&, ids) { return qv::New("download: too late"); };
  app->SetGuide(late);
  sh->downloadPackages({"asr"}, true);
  sh->pauseGuideDownload();
  app->SetGuide(Deps());
  downloadErr = qv::New("download: connection reset");
  sh->downloadPackages({"guard"}, false);  // a new job, queued behind the cancelled one
  ASSERT_EQ(sh->guideJob, 2u);
  // Job 1 delivers its failure, but job 2 is current, so the shell still shows job 2 running with
  // no error.
  ASSERT_TRUE(RunJob());
  EXPECT_TRUE(sh->guideCancel) << "job 2 still runs";
  EXPECT_TRUE(sh->guideBusy);
  EXPECT_FALSE(sh->guideFailed);
  EXPECT_EQ(sh->guideRow, (ids{"guard"}));
  EXPECT_EQ(sh->guideDownloadErr, "");
  // Job 2's own failure is the one that lands.
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(sh->guideCancel);
  EXPECT_TRUE(sh->guideFailed) << "job 2's own failure counts";
  EXPECT_EQ(sh->guideDownloadErr, "download: connection reset");
}

TEST_F(PackJobTest, DownloadModelRefreshesAfterTheCleanupPack) {
  struct Case {
    std::string id;
    Error download, refresh;
    int refreshes;
    bool failed;
  };
  // Only the cleanup pack triggers a runtime refresh, and only after its download succeeded; a
  // failed download or a failed refresh each mark the job failed.
  const std::vector<Case> cases = {
      {"asr", nullptr, nullptr, 0, false},
      {"cleanup", nullptr, nullptr, 1, false},
      {"cleanup", nullptr, qv::New("runtime: rebuild failed"), 1, true},
      {"cleanup", qv::New("download: checksum"), nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    downloadErr = c.download;
    refreshErr = c.refresh;
    refreshes = 0;
    fetched.clear();
    sh->downloadModel(c.id);
    EXPECT_EQ(sh->guideRow, ids{c.id});
    EXPECT_FALSE(sh->guideJobFromPage);
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(fetched, std::vector<ids>{{c.id}});
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(sh->guideFailed, c.failed);
  }
  GuideDeps g = Deps();
  g.Download = nullptr;
  app->SetGuide(g);
  sh->downloadModel("asr");
  EXPECT_FALSE(sh->guideCancel);
}

TEST_F(PackJobTest, LocalPolishStartsOncePerPeriod) {
  sh->autoStartLocalPolish();
  EXPECT_FALSE(sh->guideCancel) << "local polish is off";

  SetLocalPolish(true);
  // With the setting on and nothing blocking, the call starts a download of LocalPolishPackages
  // and sets localPolishAuto.
  sh->autoStartLocalPolish();
  ASSERT_TRUE(sh->guideCancel);
  EXPECT_EQ(sh->guideRow, LocalPolishPackages);
  EXPECT_TRUE(sh->localPolishAuto);
  ASSERT_TRUE(RunJob());
  // localPolishAuto stays set, so a second call in the same period starts nothing.
  sh->autoStartLocalPolish();
  EXPECT_FALSE(sh->guideCancel) << "once per period";

  SetLocalPolish(false);
  // A call with the setting off clears localPolishAuto, which arms the next start.
  sh->autoStartLocalPolish();
  EXPECT_FALSE(sh->localPolishAuto) << "saving it off re-arms";
  SetLocalPolish(true);
  sh->autoStartLocalPolish();
  EXPECT_TRUE(sh->guideCancel);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(fetched.size(), 2u);

  // What keeps it from starting, and leaves it armed for the next save.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"another download runs", [&] { sh->downloadPackages({"asr"}, false); }},
      {"a download is paused",
       [&] {
         sh->downloadPackages({"asr"}, false);
         sh->pauseGuideDownload();
       }},
      {"the last download failed", [&] { sh->guideFailed = true; }},
      {"the pack is installed", [&] { reports[4].State = "installed"; }},
      {"no reports hook",
       [&] {
         GuideDeps g = Deps();
         g.Reports = nullptr;
         app->SetGuide(g);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Off then on re-arms the automatic start before each case arranges its obstacle.
    SetLocalPolish(false);
    sh->autoStartLocalPolish();
    SetLocalPolish(true);
    c.arrange();
    ids rowBefore = sh->guideRow;
    sh->autoStartLocalPolish();
    // A blocked attempt does not set localPolishAuto, so the next call with the setting on tries
    // again.
    EXPECT_FALSE(sh->localPolishAuto);
    EXPECT_EQ(sh->guideRow, rowBefore);
    // Back to idle for the next case.
    if (sh->guideCancel) sh->pauseGuideDownload();
    RunJobs();
    sh->guidePaused = sh->guideFailed = false;
    reports[4].State = "missing";
    app->SetGuide(Deps());
  }
  sh->autoStartLocalPolish();
  EXPECT_TRUE(sh->localPolishAuto) << "the next save tries again";
}

}  // namespace
}  // namespace qv::desktop
