// The local model rows: the capability rows of the features that need on-device packs, their
// download controls, the onboarding guide's download card, the local polish row with its repair
// controls, and the pack rows of the Models tab. They keep no state of their own beyond the
// drafted `localPolishOn`; every paint reads the download job's state from the shell (`guide*`
// fields) and the pack reports from the guide hooks.
//
// UI thread only. The downloads themselves run as the shell's one download job
// (shell_pack_job.cpp).

#include "internal/desktop/local_model_rows.h"

#include <algorithm>
#include <cmath>

#include "internal/base/gofmt.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

namespace {

// Two to the twentieth bytes. mebibytesUp rounds up by it, but modelRow's status line divides by
// it and truncates. So 150.5 MiB reads as 151 on a download button but 150 on a Models tab row.
constexpr int64_t mebibyte = 1048576;

// A reply read aloud by a cloud voice needs no local pack.
bool cloudVoice(std::string_view provider) { return !provider.empty() && provider != "local"; }

// The reports of the downloadable packs; none without the hook.
std::vector<ModelReport> packReports(const GuideDeps& deps) {
  // The hook is called afresh on every paint, so each frame shows the packs' current states. Its
  // result passes through settingsModelReports before any row sees it.
  return deps.Reports ? settingsModelReports(deps.Reports()) : std::vector<ModelReport>{};
}

// A × B ÷ C without overflow for any pack size (C above 0).
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
  // The product is formed in 128 bits, so a size near INT64_MAX / 2 times a share near INT64_MAX /
  // 4 does not wrap before the division. The quotient truncates toward zero; in runningProgress
  // the clamped share b never exceeds c, so the result never exceeds a.
  return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

}  // namespace

// --- Pure helpers.

int64_t mebibytesUp(int64_t bytes) {
  // Zero and negative sizes both count as nothing to fetch.
  if (bytes <= 0) return 0;
  // Ceiling division as the quotient plus one for any remainder, rather than (bytes + mebibyte -
  // 1) / mebibyte, which would overflow near INT64_MAX. For example, 1,048,577 bytes give 1 + 1 =
  // 2.
  return bytes / mebibyte + (bytes % mebibyte != 0 ? 1 : 0);
}

double packProgress::fraction() const {
  // A total of zero or less would divide by zero. runningProgress keeps the total at 1 or more;
  // this guards values built elsewhere.
  if (total <= 0) return 0;
  // Clamped because done can pass total: 150 arrived of 100 expected reads 1.0, and a negative
  // done reads 0.
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

int packProgress::percent() const {
  // A zero or negative done is 0% at once, and mulDiv never sees a zero divisor.
  if (total <= 0 || done <= 0) return 0;
  // Whole percent, truncated, through mulDiv so done × 100 cannot wrap: 1 of 3 is 33. INT64_MAX /
  // 4 of INT64_MAX / 2 is 49, because the total is odd and the share falls just short of half.
  // Anything past the whole is held at 100.
  return static_cast<int>(std::min<int64_t>(mulDiv(done, 100, total), 100));
}

packProgress runningProgress(const std::vector<ModelReport>& reports,
                             const std::vector<std::string>& set) {
  packProgress p;
  // Starts from 0, not the struct's default of 1, so the sum covers only the counted packs; the
  // floor of 1 is restored after the loop.
  p.total = 0;
  for (const ModelReport& r : reports) {
    // Unknown sizes (0 or below) and packs outside the job's set are skipped; the set is searched
    // linearly for each report.
    if (r.Bytes <= 0 || std::find(set.begin(), set.end(), r.ID) == set.end()) continue;
    p.total += r.Bytes;
    // An installed pack counts whole, whatever its Done and Total say.
    if (r.State == "installed") {
      p.done += r.Bytes;
    } else if (r.Total > 0) {
      // A download may report more than it expected; it never counts beyond the whole pack.
      p.done += mulDiv(r.Bytes, std::clamp<int64_t>(r.Done, 0, r.Total), r.Total);
    }
  }
  // With nothing counted, the total becomes 1 and done stays 0, so fraction and percent read 0
  // rather than dividing by zero.
  if (p.total <= 0) p.total = 1;
  return p;
}

std::string downloadButtonLabel(const ResourceRow& row, bool paused, bool failed,
                                std::string_view failureLabel, const i18n::Messages& m) {
  // Priority: paused, then failed with a label, then the sized label, then the plain one. A paused
  // job that also failed therefore still reads Resume.
  if (paused) return std::string(m.Settings.VoiceModelResume);
  // An empty failure label falls through, so a failed row keeps its sized label.
  if (failed && !failureLabel.empty()) return std::string(failureLabel);
  // The size shows only when the row knows it and something is still missing. Five MiB of unknown
  // size, or 0 missing bytes, give the plain label.
  if (row.SizeKnown && row.MissingBytes > 0) {
    // The rounded size is formatted first and then placed into the button text, so 1 byte shows as
    // 1 and MiB + 1 bytes as 2.
    std::string size = Sprintf(m.Settings.LocalSizeFmt, mebibytesUp(row.MissingBytes));
    return Sprintf(m.Settings.DownloadFmt, size);
  }
  return std::string(m.Settings.Download);
}

std::string remainingText(Duration remaining, const i18n::Messages& m) {
  using Sec = std::chrono::seconds;
  // The cast truncates toward zero; the next step rounds any leftover fraction up, so 59.2 s
  // becomes 60 s.
  int64_t s = std::chrono::duration_cast<Sec>(remaining).count();
  if (std::chrono::duration_cast<Duration>(Sec(s)) < remaining) s++;
  // Under a minute reads in seconds: 59 s stays 59.
  if (s < 60) return Sprintf(m.Guide.RemainingSeconds, s);
  // Minutes are rounded up: 60 s is 1 and 61 s is 2.
  return Sprintf(m.Guide.RemainingMinutes, (s + 59) / 60);
}

std::string localPolishLine(const localPolishFacts& f, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  // The checks run in priority order: off, unsaved, warming, broken, installed, then missing.
  // Warming comes before broken, so a model still warming never reads outdated. Missing needs the
  // Reports hook; without it a missing pack falls back to the hint.
  if (!f.on) return std::string(s.LocalPolishHint);
  if (!f.saved) return std::string(s.LocalPolishSaveFirst);
  if (f.warming) return std::string(s.VoiceModelPreparing);
  if (f.broken) return std::string(s.VoiceModelOutdated);
  if (f.installed) return std::string(s.LocalPolishReady);
  if (f.reports) return std::string(s.LocalPolishMissing);
  return std::string(s.LocalPolishHint);
}

// --- The rows.

bool shell::downloadRunning(const std::vector<std::string>& needed) const {
  // Running means a job exists (its cancel handle is set), it is not paused, and downloadCovers
  // finds the needed packs in the job's row. A paused job therefore draws the button, not the
  // progress.
  return guideCancel && !guidePaused && downloadCovers(guideRow, needed);
}

void shell::downloadProgress(ui::Ctx& c, const GuideDeps& deps) {
  i18n::Messages m = messages();
  // Progress is measured over guideSet, the running job's own packs, so the bar follows the whole
  // job rather than only this row's packs.
  packProgress pr = runningProgress(packReports(deps), guideSet);
  c.Progress(static_cast<float>(pr.fraction()), m.Guide.DownloadProgressLabel).Grow().Shrink();
  c.Text(Sprintf("%d%%", pr.percent())).FontSize(12 * c.TextScale()).SingleLine();
  // Pausing and then invalidating repaints the row, so Resume replaces the bar on the next frame.
  c.Button(m.Settings.VoiceModelPause).OnClick([this] {
    pauseGuideDownload();
    invalidate();
  });
}

void shell::downloadControls(ui::Ctx& c, const GuideDeps& deps, const ResourceRow& row,
                             const std::vector<std::string>& ids, std::string_view failureLabel,
                             bool fromGuide) {
  i18n::Messages m = messages();
  c.Row([&] {
     // A running job that covers this row replaces the button with its progress and Pause.
     if (downloadRunning(row.Needed)) {
       downloadProgress(c, deps);
       return;
     }
     // The caller's failure label applies only after a failed job; the capability rows pass none.
     std::string label = downloadButtonLabel(row, guidePaused, guideFailed, failureLabel, m);
     // Disabled while any job is busy, so only one download runs at a time. ids and fromGuide are
     // captured by value because the click runs after this paint's references are gone.
     c.Button(label).Disabled(guideBusy).OnClick([this, ids, fromGuide] {
       downloadPackages(ids, fromGuide);
       invalidate();
     });
   })
      .FillWidth()
      .Gap(9)
      .Align(ui::Align::Center);
}

void shell::capabilityRow(ui::Ctx& c, std::string_view label, const std::vector<std::string>& ids,
                          std::string_view description) {
  GuideDeps deps = app->Guide();
  // Either hook missing draws nothing: without Reports there is nothing to measure, and without
  // DownloadFeature nothing to start.
  if (!deps.Reports || !deps.DownloadFeature) return;
  ResourceRow row = ResourceRowFor(ids, settingsModelReports(deps.Reports()));
  // A capability whose packs are all installed needs no row.
  if (row.AllInstalled) return;
  instrumentPalette p = palette();
  c.Column([&] {
     ui::El field =
         c.Field(label, [&] { downloadControls(c, deps, row, ids, "", false); }).FillWidth();
     // The description is attached to the field through describe and also drawn as muted text
     // beneath it.
     describe(field, description, "");
     c.Text(description).FontSize(12 * c.TextScale()).Color(p.muted);
   })
      .FillWidth()
      .Gap(3);
}

void shell::readAloudDownloadRow(ui::Ctx& c) {
  settings::Config cfg = app->Settings();
  // Read aloud off, or read by a cloud voice, needs no pack; an empty provider counts as the local
  // voice.
  if (!cfg.ReadAloudEnabled() || cloudVoice(cfg.TTSProvider)) return;
  // A snapshot that already reports read aloud as ready hides the row; with no state, the pack
  // reports decide.
  if (app->state != nullptr && app->state->Snapshot().ReadAloudReady) return;
  i18n::Messages m = messages();
  capabilityRow(c, m.Settings.ReadAloudDownloadLabel, ReadAloudPackages,
                m.Settings.ReadAloudDownload);
}

void shell::guideDownloadRow(ui::Ctx& c, const std::vector<std::string>& ids) {
  i18n::Messages m = messages();
  instrumentPalette p = palette();
  GuideDeps deps = app->Guide();
  std::vector<ModelReport> reports = packReports(deps);
  ResourceRow row = ResourceRowFor(ids, reports);
  // Only a job started from this card counts as running here. A settings row's job for the same
  // packs leaves the card showing its disabled Download.
  bool running = downloadRunning(row.Needed) && guideJobFromPage;
  downloadReading reading =
      running ? guideMeter.sample(guideJob, reports, clock()) : guideMeter.last;
  // A reading taken for another set of packs is dropped, so the card never shows a percentage from
  // another row's job.
  if (!downloadCovers(guideMeter.row, ids)) reading = downloadReading{};
  // Idle means no job, no pause and no failure; only then is the help line shown.
  bool idle = !guideCancel && !guidePaused && !guideFailed;
  // A download that failed before its first byte has no progress to show: no empty bar.
  const bool progress = !idle && !(guideFailed && !(reading.Known && reading.Fraction > 0));
  float scale = c.TextScale();

  c.Column([&] {
     c.Row([&] {
        c.Text(m.Guide.OfflineTitle).FontSize(12 * scale).Bold().Color(p.text);
        if (row.AllInstalled) {
          c.Text(m.Guide.Installed).FontSize(11 * scale).Color(p.muted);
        } else if (running) {
          c.Button(m.Settings.VoiceModelPause).FontSize(11 * scale).Padding(4, 10).OnClick([this] {
            pauseGuideDownload();
            invalidate();
          });
        } else {
          // Paused offers Resume, a failure offers Retry, and otherwise Download; each is disabled
          // while any job is busy.
          std::string_view label = guidePaused   ? m.Settings.VoiceModelResume
                                   : guideFailed ? m.Guide.Retry
                                                 : m.Settings.Download;
          c.Button(label)
              .FontSize(11 * scale)
              .Padding(4, 10)
              .Disabled(guideBusy)
              .OnClick([this, ids] {
                // Started with fromGuide true, unlike the settings rows, which pass false.
                downloadPackages(ids, true);
                invalidate();
              });
        }
      })
         .FillWidth()
         .Justify(ui::Justify::SpaceBetween)
         .Align(ui::Align::Center);
     if (!row.AllInstalled && idle) {
       c.Text(m.Guide.OfflineHelp).FontSize(11 * scale).Color(p.muted);
     }
     if (!row.AllInstalled && progress) {
       std::optional<float> fraction;
       // The bar gets a value only from a known reading, or when the job is paused or failed.
       // While a running job has no reading yet, the value stays empty.
       if (reading.Known || guidePaused || guideFailed) {
         fraction = static_cast<float>(reading.Fraction);
       }
       c.Progress(fraction, m.Guide.DownloadProgressLabel).FillWidth().Height(6);
       c.Row([&] {
          c.Row([&] {
             if (reading.Known) {
               // Truncated, so 0.999 shows 99% and only a full reading shows 100%.
               int pct = static_cast<int>(std::clamp(reading.Fraction, 0.0, 1.0) * 100);
               c.Text(Sprintf("%d%%", pct)).FontSize(11 * scale).Color(p.text);
             }
             if (running && reading.BytesPerSecond > 0) {
               // Bytes per second divided by a million for the rate format.
               c.Text(Sprintf(m.Guide.TransferRate, reading.BytesPerSecond / 1e6))
                   .FontSize(11 * scale)
                   .Color(p.muted);
             }
           }).Gap(6);
          std::string status;
          // Status priority: paused, failed (no text), preparing, an estimate while running, and
          // otherwise Estimating, which also covers a job from another row.
          if (guidePaused) {
            status = m.Guide.Paused;
          } else if (guideFailed) {
            // The card's button already offers Retry; the error line below says why.
          } else if (reading.Preparing) {
            status = m.Guide.Preparing;
          } else if (running && reading.Estimated) {
            status = remainingText(reading.Remaining, m);
          } else {
            status = m.Guide.Estimating;
          }
          if (!status.empty()) c.Text(status).FontSize(11 * scale).Color(p.muted);
        })
           .FillWidth()
           .Justify(ui::Justify::SpaceBetween)
           .Align(ui::Align::Center);
     }
     // The last download error shows whatever state the card is in.
     if (!guideDownloadErr.empty()) {
       c.Text(guideDownloadErr).FontSize(11 * scale).Color(p.danger);
     }
     // Without the packs (offline, or a build that has none), a cloud recogniser does instead:
     // its key goes on the Voice tab of the main window, which the panel (kept above every
     // window) would otherwise cover. Until speech is set up the tray icon shows the guide again.
     if (!row.AllInstalled) {
       // Drawn as the tray page's links to the main window are: the Voice tab's glyph, the
       // words and a forward chevron.
       tabLink(c, icons().iconSpeaker, m.Guide.SpeechKeyLink, p, scale).OnClick([this] {
         closePanel();
         openMainWindow(tabVoice);
       });
     }
   })
      .FillWidth()
      .Gap(9)
      .Padding(13)
      .Radius(10)
      .Background(p.surface);
}

void shell::localPolishRow(ui::Ctx& c) {
  i18n::Messages m = messages();
  instrumentPalette p = palette();
  GuideDeps deps = app->Guide();
  std::vector<ModelReport> reports = packReports(deps);
  ResourceRow row = ResourceRowFor(LocalPolishPackages, reports);
  localPolishFacts f;
  // The drafted switch, which can differ from the saved setting until the settings are committed.
  f.on = localPolishOn;
  f.saved = app->Settings().DictationLocalPolish;
  f.warming = app->LocalWarming();
  f.installed = row.AllInstalled;
  // Broken counts only for an installed pack; a missing one reads as missing instead.
  f.broken = row.AllInstalled && app->LocalBroken();
  // Whether the Reports hook exists, which decides between the missing line and the hint.
  f.reports = static_cast<bool>(deps.Reports);
  std::string line = localPolishLine(f, m);

  c.Column([&] {
     c.Field(
          m.Settings.LocalPolish,
          [&] {
            c.Row([&] {
               ui::El sw = settingsSwitch(c, &localPolishOn, p).Label(m.Settings.LocalPolish);
               describe(sw, line, "");
               // Acts only on the frame the switch turns off: a running cleanup download is
               // paused, and any other job is left alone.
               if (sw.Changed() && !localPolishOn) stopLocalPolishDownload();
             })
                .FillWidth()
                .Justify(ui::Justify::End)
                .Align(ui::Align::Center)
                .Gap(8);
          },
          true)
         .FillWidth();
     // Controls appear only when the switch is on and saved, the pack is broken or missing, and
     // both hooks exist.
     if (f.on && f.saved && (f.broken || !f.installed) && deps.Reports && deps.DownloadFeature) {
       if (f.broken) {
         // A broken model is fetched again as the single cleanup pack.
         repairLocalPolish(c, deps);
       } else {
         // A missing pack gets the shared controls, with the plain download label after a failure
         // instead of the sized one.
         downloadControls(c, deps, row, LocalPolishPackages, m.Settings.VoiceModelDownload, false);
       }
     }
     c.Text(line).FontSize(12 * c.TextScale()).Color(p.muted);
   })
      .FillWidth()
      .Gap(3);
}

void shell::repairLocalPolish(ui::Ctx& c, const GuideDeps& deps) {
  i18n::Messages m = messages();
  c.Row([&] {
     // Progress shows whenever a job covering the cleanup packs exists.
     if (guideCancel && downloadCovers(guideRow, LocalPolishPackages)) {
       downloadProgress(c, deps);
       return;
     }
     std::string_view label =
         guidePaused ? m.Settings.VoiceModelResume : m.Settings.VoiceModelDownload;
     c.Button(label).Disabled(guideBusy).OnClick([this] {
       // Fetches only the cleanup pack, through the single-pack path rather than downloadPackages.
       downloadModel(std::string(packCleanup));
       invalidate();
     });
   })
      .FillWidth()
      .Gap(9)
      .Align(ui::Align::Center);
}

void shell::stopLocalPolishDownload() {
  // Pauses only a job that covers the cleanup packs; a job for other packs goes on.
  if (guideCancel && downloadCovers(guideRow, LocalPolishPackages)) pauseGuideDownload();
}

// --- The Models tab's pack rows.

void shell::settingsLocalModels(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& p) {
  GuideDeps deps = app->Guide();
  if (!deps.Reports) return;
  std::vector<ModelReport> shown;
  for (const ModelReport& r : settingsModelReports(deps.Reports())) {
    // The cleanup pack belongs to the local polish row, and installed packs need nothing, so
    // neither is listed.
    if (r.ID == packCleanup || r.State == "installed") continue;
    shown.push_back(r);
  }
  // There is no group at all when every pack is installed or only cleanup remains.
  if (shown.empty()) return;
  settingsGroup(
      c, m.Settings.SectionLocalModels,
      [&](settingsCard& card) {
        for (const ModelReport& r : shown) {
          card.raw([&] { modelRow(c, r, m, p); });
        }
      },
      p);
}

void shell::modelRow(ui::Ctx& c, const ModelReport& r, const i18n::Messages& m,
                     const instrumentPalette& p) {
  const i18n::SettingsText& s = m.Settings;
  // Any ID other than the speech and voice packs is named as the guard pack.
  std::string_view name = r.ID == packASR   ? s.VoiceModelASRName
                          : r.ID == packTTS ? s.VoiceModelTTSName
                                            : s.VoiceModelGuardName;
  float scale = c.TextScale();
  c.Key(r.ID);
  c.Field(name, [&] {
     c.Row([&] {
        // Any job with a cancel handle shows this row's own bar once the pack has reported arrived
        // bytes of a known length.
        if (guideCancel && r.Done > 0 && r.Total > 0) {
          // Done is capped at Total, so 300 MiB of 150 reads 100%.
          packProgress pr{std::min(r.Done, r.Total), r.Total};
          c.Progress(static_cast<float>(pr.fraction()), name).Grow().Shrink();
          c.Text(Sprintf("%d%%", pr.percent())).FontSize(12 * scale).Color(p.text).SingleLine();
          c.Button(s.VoiceModelPause).OnClick([this] {
            pauseGuideDownload();
            invalidate();
          });
          return;
        }
        // While paused, every row reads Paused. Otherwise an outdated pack says so, and a missing
        // one gives its size in whole mebibytes, truncated, with negative sizes as 0.
        std::string status =
            guidePaused ? std::string(s.VoiceModelPaused)
            : r.State == "outdated"
                ? std::string(s.VoiceModelOutdated)
                : Sprintf(s.VoiceModelNotDownloaded, std::max<int64_t>(r.Bytes, 0) / mebibyte);
        c.Text(status).FontSize(14 * scale).Color(p.text).Grow().Shrink();
        // Disabled during any busy job; the pack's ID is copied into the handler so the click
        // fetches that pack.
        c.Button(guidePaused ? s.VoiceModelResume : s.VoiceModelDownload)
            .Disabled(guideBusy)
            .OnClick([this, id = r.ID] {
              downloadModel(id);
              invalidate();
            });
      })
         .FillWidth()
         .Gap(8)
         .Align(ui::Align::Center);
   }).FillWidth();
  // The shared download error appears under every pack row.
  if (!guideDownloadErr.empty()) {
    c.Text(guideDownloadErr).FontSize(14 * scale).Color(p.danger);
  }
}

}  // namespace qv::desktop
