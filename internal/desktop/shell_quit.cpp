// The end of the UI: the quit sequence (it asks when a task runs, closes the runtime, runs an
// installer's commit and stops), installing an update, clearing the conversation, and tearing
// the windows down.

#include <utility>

#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

namespace {

bool taskActive(const core::Snapshot& s) {
  if (!s.Task) return false;
  core::TaskStatus st = s.Task->Status;
  return st == core::TaskStatus::Pending || st == core::TaskStatus::Running ||
         st == core::TaskStatus::Cancelling;
}

}  // namespace

void shell::requestQuitWithCommit(std::function<Error()> commit) {
  if (cancelVoicePreview) cancelVoicePreview();
  app->StopDictationAudio();
  i18n::Messages m = messages();
  if (saving || permissionPending) {
    errText = std::string(m.Panel.ErrorQuitBusy);
    refresh();
    return;
  }
  if (quitting || (!tray && !stopApp)) return;
  quitting = true;
  closePanel();
  refresh();
  spawn([this, commit = std::move(commit), m] {
    if (taskActive(app->state->Snapshot()) && !confirmQuit(m)) {
      postToMain([this] {
        quitting = false;
        refresh();
      });
      return;
    }
    Error err = app->closeRunner();
    if (!err) app->closeUpdates();
    postToMain([this, err, commit, m] {
      if (err) {
        errText = std::string(m.Panel.ErrorClose) + err.Text();
      } else {
        Error cerr = commit ? commit() : nullptr;
        if (!cerr) {
          stop();
          return;
        }
        errText = std::string(m.Settings.UpdateInstallFailed);
      }
      quitting = false;
      refresh();
    });
  });
}

bool shell::confirmQuit(const i18n::Messages& m) {
  if (askQuit) return askQuit();
  ui::MessageDialogOptions o;
  o.Type = "warning";
  o.Title = std::string(m.Dialogs.QuitTitle);
  o.Message = std::string(m.Dialogs.QuitMessage);
  o.Detail = std::string(m.Dialogs.QuitDetail);
  o.Buttons = {std::string(m.Dialogs.Keep), std::string(m.Dialogs.Quit)};
  o.Default = 0;
  o.Cancel = 0;
  Result<int> answer = platform->MessageDialog(o);
  return answer && *answer == 1;
}

void shell::requestInstall() {
  std::shared_ptr<UpdateSource> u = app->Updates();
  Result<std::function<Error()>> commit =
      u ? u->Install() : Result<std::function<Error()>>(qv::New("desktop: no updater is wired"));
  if (!commit) {
    errText = std::string(messages().Settings.UpdateInstallFailed);
    refresh();
    return;
  }
  // The staged installer starts only after the runtime has closed, just before the UI ends.
  requestQuitWithCommit(std::move(*commit));
}

void shell::requestClearThread() {
  if (clearing.exchange(true)) return;
  closePanel();
  refresh();
  i18n::Messages m = messages();
  spawn([this, m] {
    ui::MessageDialogOptions o;
    o.Type = "warning";
    o.Title = std::string(m.Dialogs.ClearTitle);
    o.Message = std::string(m.Dialogs.ClearMessage);
    o.Buttons = {std::string(m.Dialogs.ClearCancel), std::string(m.Dialogs.ClearConfirm)};
    o.Default = 0;
    o.Cancel = 0;
    Result<int> answer = platform->MessageDialog(o);
    bool clear = answer && *answer == 1;
    postToMain([this, clear] {
      clearing = false;
      if (clear) send({actionKind::clearThread, {}, false, {}});
      refresh();
    });
  });
}

void shell::stop() {
  if (stopApp) {
    stopApp();
    return;
  }
  allowQuit = true;
  tray.reset();
  destroyWindows();
  platform->Quit();
}

void shell::destroyWindows() {
  if (windowsDestroyed) return;
  windowsDestroyed = true;
  destroyVoiceVisual();
  stopStrip();
  closeTrayPage();
  // Every window goes the same way, after whatever was posted for it, so they go in this
  // order: each flyout before the carrier it hangs from, the main window last.
  destroyWindow(std::move(trayPage));
  destroyWindow(std::move(panel));
  if (strip) {
    std::unique_ptr<voiceStrip> s = std::move(strip);
    destroyWindow(std::move(s->win));
    destroyWindow(std::move(s->anchor));
  }
  destroyWindow(std::move(panelAnchor));
  destroyWindow(std::move(settings));
}

}  // namespace qv::desktop
