// The shell's single download job of model packs. All of it runs on the UI thread; the job
// function runs on the shell's worker and its completion comes back to the UI thread, matched by
// job number.

#include <algorithm>
#include <map>

#include "internal/desktop/pages/pack_job.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

// --- The download job (shell operations).

void shell::downloadPackages(const std::vector<std::string>& ids, bool fromGuide) {
  GuideDeps g = app->Guide();
  if (!g.DownloadFeature || !g.Reports) return;
  ResourceRow row = ResourceRowFor(ids, settingsModelReports(g.Reports()));
  std::vector<std::string> missing = row.Missing;
  startGuideJob(row.Missing, ids, fromGuide,
                [download = g.DownloadFeature, missing](const Context& ctx) {
                  return download(ctx, missing);
                });
}

void shell::startGuideJob(const std::vector<std::string>& jobSet,
                          const std::vector<std::string>& rowList, bool fromPage,
                          std::function<Error(const Context&)> fn) {
  if (guideCancel) return;
  guideJobFromPage = fromPage;
  auto [ctx, cancel] = WithCancel(Background());
  uint64_t n = ++guideJob;
  guideCancel = cancel;
  guideSet = jobSet;
  guideRow = rowList;
  guideBusy = true;
  guidePaused = false;
  guideFailed = false;
  guideDownloadErr.clear();
  if (fromPage) {
    GuideDeps g = app->Guide();
    std::vector<ModelReport> reports = g.Reports ? g.Reports() : std::vector<ModelReport>{};
    guideMeter.start(n, rowList, reports, clock());
  }
  bool queued = enqueue([this, ctx, cancel, n, fn = std::move(fn)]() -> Error {
    Error err = fn ? fn(ctx) : nullptr;
    postToMain([this, cancel, n, err] { guideJobDone(n, cancel, err); });
    // The job's own outcome is shown on its row, not on the shell's error line.
    return nullptr;
  });
  if (!queued) {
    // The queue is full (its busy notice is shown): every row falls back to its previous look.
    if (guideMeter.job == n) guideMeter.stop();
    cancel();
    guideCancel = nullptr;
    guideSet.clear();
    guideRow.clear();
    guideBusy = false;
  }
}

void shell::guideJobDone(uint64_t n, const CancelFunc& cancel, const Error& err) {
  cancel();
  if (n != guideJob) return;  // a newer job has been started since
  if (guideMeter.job == n) guideMeter.stop();
  guideCancel = nullptr;
  guideSet.clear();
  guideRow.clear();
  guideBusy = false;
  if (!Is(err, ErrCanceled)) {
    guidePaused = false;
    guideFailed = static_cast<bool>(err);
  }
  guideDownloadErr = explain(err);
  invalidate();
}

void shell::pauseGuideDownload() {
  if (guideCancel) {
    if (guideJobFromPage) {
      GuideDeps g = app->Guide();
      std::vector<ModelReport> reports = g.Reports ? g.Reports() : std::vector<ModelReport>{};
      guideMeter.sample(guideJob, reports, clock());
      if (guideMeter.job == guideJob) guideMeter.stop();
    }
    CancelFunc cancel = std::move(guideCancel);
    guideCancel = nullptr;
    cancel();
    guideSet.clear();
    guideRow.clear();
    guidePaused = true;
  }
  guideBusy = false;
}

void shell::downloadModel(const std::string& id) {
  GuideDeps g = app->Guide();
  if (!g.Download) return;
  startGuideJob({id}, {id}, false,
                [download = g.Download, refresh = g.Refresh, id](const Context& ctx) -> Error {
                  Error err = download(ctx, id);
                  if (!err && id == packCleanup && refresh) return refresh();
                  return err;
                });
}

std::string shell::explain(const Error& err) const {
  // A cancellation is the user's own pause: nothing to explain, with or without the hook.
  if (!err || Is(err, ErrCanceled)) return "";
  GuideDeps g = app->Guide();
  if (!g.Explain) return err.Text();
  return g.Explain(err);
}

void shell::startLocalPolishDownload() {
  if (!app->Settings().DictationLocalPolish) {
    localPolishAuto = false;
    return;
  }
  if (localPolishAuto || guideCancel || guidePaused || guideFailed) return;
  GuideDeps g = app->Guide();
  if (!g.Reports || !g.DownloadFeature) return;
  if (ResourceRowFor(LocalPolishPackages, settingsModelReports(g.Reports())).AllInstalled) return;
  localPolishAuto = true;
  downloadPackages(LocalPolishPackages, false);
}

}  // namespace qv::desktop
