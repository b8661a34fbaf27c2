// The General tab: the interface language, appearance and theme colour (applied at once through
// the App's setters and rolled back on failure), opening at login and the Dock icon (applied at
// once by a job on the shell's worker, one job for both rows), and usage counting (drafted).
// UI thread, except the body of the login and Dock job.

#include <utility>

#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

void shell::settingsGeneralPage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  preferences* prefs = app->Preferences();
  if (prefs == nullptr) {
    c.Text(t.WindowNotWired).FontSize(14 * c.TextScale()).Color(p.muted);
    return;
  }
  settingsGroup(
      c, t.SectionInterface,
      [&](settingsCard& card) {
        card.inline_(t.Language, "", "", [&] {
          ui::El e = c.Segmented(
              &languageIdx,
              {std::string(t.LanguageAuto), std::string(t.LanguageZh), std::string(t.LanguageEn)});
          if (e.Changed()) chooseLanguage();
          return e;
        });
        card.inline_(t.LookMode, "", "", [&] {
          ui::El e = c.Segmented(
              &appearanceIdx,
              {std::string(t.LookSystem), std::string(t.LookLight), std::string(t.LookDark)});
          if (e.Changed()) chooseAppearance();
          return e;
        });
        card.inline_(t.AccentColor, "", "", [&] {
          ui::El e =
              c.Segmented(&accentIdx, {std::string(t.AccentBlue), std::string(t.AccentIndigo),
                                       std::string(t.AccentViolet), std::string(t.AccentTeal),
                                       std::string(t.AccentOrange), std::string(t.AccentMono)});
          if (e.Changed()) chooseAccent();
          return e;
        });
      },
      p);

  // The two startup switches show the committed state, not a draft: a click asks for the other
  // state and the switch follows only once the job reports what is in effect.
  auto startupSwitch = [&](bool* shown, bool committedOn, bool login) {
    bool wanted = *shown;  // flipped by a click since the last frame
    *shown = committedOn;
    ui::El e = settingsSwitch(c, shown, p).Disabled(startupPreferenceBusy);
    if (e.Changed() && wanted != committedOn) chooseStartupPreference(login, wanted);
    return e;
  };
  settingsGroup(
      c, t.SectionStartup,
      [&](settingsCard& card) {
        card.inline_(t.LaunchAtLogin, t.LaunchAtLoginHint, prefs->launchAtLoginProblem, [&] {
          return startupSwitch(&loginSwitch, !prefs->config.LaunchAtLoginOff, true);
        });
        if (dockIconRow) {
          card.inline_(t.ShowDockIcon, t.ShowDockIconHint, startupDockError, [&] {
            return startupSwitch(&dockSwitch, !prefs->config.HideDockIcon, false);
          });
        }
      },
      p);

  settingsGroup(
      c, t.SectionPrivacy,
      [&](settingsCard& card) {
        card.inline_(t.Telemetry, t.TelemetryHint, "",
                     [&] { return settingsSwitch(c, &telemetryOn, p); });
      },
      p);
}

void shell::chooseLanguage() {
  std::string value = languageValue(languageIdx);
  if (Error err = app->SetLanguage(value)) {
    errText = err.Text();
    languageIdx = languageIndex(app->Settings().Language);
    invalidate();
    return;
  }
  errText.clear();
  draft.Language = value;
  // Every open surface rebuilds in the new language.
  invalidate();
}

void shell::chooseAppearance() {
  std::string value = appearanceValue(appearanceIdx);
  if (Error err = app->SetAppearance(value)) {
    errText = err.Text();
    appearanceIdx = appearanceIndex(app->Settings().Appearance);
    invalidate();
    return;
  }
  errText.clear();
  draft.Appearance = value;
  if (setSource) setSource(value);
  refresh();
}

void shell::chooseAccent() {
  std::string value = accentValue(accentIdx);
  if (Error err = app->SetAccent(value)) {
    // Whatever the hook says, the user learns only that the colour was not kept.
    errText = std::string(messages().Settings.WindowAccentWriteFailed);
    accentIdx = accentIndex(app->Settings().Accent);
    invalidate();
    return;
  }
  errText.clear();
  draft.Accent = value;
  accent = value;
  refresh();
}

void shell::chooseStartupPreference(bool login, bool on) {
  preferences* prefs = app->Preferences();
  if (startupPreferenceBusy || quitting || prefs == nullptr) return;
  std::function<FlagResult(bool)> hook = login ? prefs->launchAtLogin : prefs->dockVisibility;
  bool before = login ? !prefs->config.LaunchAtLoginOff : !prefs->config.HideDockIcon;
  if (!hook) {
    finishStartupPreference(login, before,
                            qv::New(std::string(messages().Notice.StartupUnavailable)));
    return;
  }
  startupPreferenceBusy = true;
  bool queued = enqueue([this, hook, login, on, before]() -> Error {
    FlagResult r{before, nullptr};
    if (!quitting) r = hook(on);
    postToMain([this, login, r] { finishStartupPreference(login, r.Value, r.Err); });
    // The outcome is shown under its own row, never in the window's error line.
    return nullptr;
  });
  if (!queued) {
    finishStartupPreference(login, before, qv::New(std::string(messages().Notice.SettingsBusy)));
  }
}

void shell::finishStartupPreference(bool login, bool actual, const Error& err) {
  startupPreferenceBusy = false;
  preferences* prefs = app->Preferences();
  if (quitting || prefs == nullptr) return;
  std::string text = err ? err.Text() : "";
  // The draft follows, so the change never shows as an unsaved edit.
  if (login) {
    prefs->config.LaunchAtLoginOff = draft.LaunchAtLoginOff = !actual;
    prefs->launchAtLoginProblem = text;
  } else {
    prefs->config.HideDockIcon = draft.HideDockIcon = !actual;
    startupDockError = text;
  }
  invalidate();
}

}  // namespace qv::desktop
