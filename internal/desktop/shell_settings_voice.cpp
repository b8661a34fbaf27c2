// The Voice tab: which recogniser transcribes and in which language, online editing and the app
// style of dictated text, which service speaks and with which Chinese and English voice, read
// aloud and sound cues; below them the speech credential blocks. Every control writes the
// settings draft or a switch mirror of the shell, so nothing takes effect before Save. Drawn
// again on every repaint, on the UI thread.

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/desktop/local_model_rows.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/settings/settings_voice.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

namespace catalog = speech::catalog;

namespace {

// Whether the guide reports any of `ids` not installed; false without its hooks.
bool packsMissing(const App& app, const std::vector<std::string>& ids) {
  GuideDeps deps = app.Guide();
  if (!deps.Reports || !deps.DownloadFeature) return false;
  return !ResourceRowFor(ids, settingsModelReports(deps.Reports())).AllInstalled;
}

}  // namespace

// --- The page.

void shell::refetchVoices() {
  if (draft.TTSProvider == "local") return;
  app->RefetchVoices(draft.TTSProvider);
}

void shell::cloudEnhanceField(settingsCard& card, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  ui::Ctx& c = *card.c;
  // Connected means the saved configuration has a service, not the draft: online editing uses
  // what is in effect.
  settings::Config committed = app->Settings();
  bool connected = !committed.Endpoint.empty() && !committed.Model.empty();
  if (connected) {
    GuideDeps guide = app->Guide();
    if (guide.LLMKeySet) connected = guide.LLMKeySet();
  }
  if (!connected) {
    card.inline_(s.CloudEnhance, s.ConnectAIServiceHint, "", [&] {
      return c.Text(s.ConnectAIService).FontSize(14 * c.TextScale()).Color(card.p.muted);
    });
    return;
  }
  std::string err = cloudEnhanceOn ? app->DictationPolishStatus() : "";
  card.inline_(s.CloudEnhance, s.CloudEnhanceHint, err,
               [&] { return settingsSwitch(c, &cloudEnhanceOn, card.p).Label(s.CloudEnhance); });
}

void shell::voiceSlot(settingsCard& card, const std::string& lang, std::string_view label,
                      bool primary, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  ui::Ctx& c = *card.c;
  std::string* shown = lang == "en" ? &voiceChoiceEn : &voiceChoiceZh;
  std::vector<catalog::Voice> voices = toCatalog(app->VoiceOptions(draft.TTSProvider));
  std::string hint = previewStatusLine(lang, primary);
  card.inline_(label, hint, "", [&] {
    ui::El row = c.Row([&] {
      ui::El pick =
          c.Select(shown, voiceLabelsFor(draft.TTSProvider, lang, voices, m), label).Width(200);
      pick.Shrink();
      if (!hint.empty()) pick.Description(hint);
      if (pick.Changed() && !shown->empty()) {
        if (std::optional<catalog::Voice> v =
                voiceFromLabel(draft.TTSProvider, *shown, voices, m)) {
          applyVoiceChoice(draft, *v);
          invalidate();
        }
      }
      c.Button(s.ModelRefresh, [&] { c.Icon(icons().iconAgain).Size(14, 14).Color(card.p.text); })
          .Height(28)
          .Padding(0, 8)
          .Label(s.ModelRefresh)
          .Tooltip(s.ModelRefresh)
          .OnClick([this] { refetchVoices(); });
      c.Button(previewButtonLabel(lang)).Disabled(previewDisabled()).OnClick([this, lang] {
        startVoicePreview(lang);
        invalidate();
      });
    });
    return row.Gap(8).Align(ui::Align::Center);
  });
}

void shell::settingsVoicePage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const i18n::SettingsText& s = m.Settings;

  settingsGroup(
      c, s.SectionRecognition,
      [&](settingsCard& card) {
        std::vector<std::string> ids = asrProviderIDs();
        if (asrChoice.empty()) asrChoice = speechProviderLabel(draft.ASRProvider, m);
        std::string hint;
        if (std::optional<catalog::ASRProvider> r = catalog::LookupASR(draft.ASRProvider)) {
          hint = speechModelLine(s.VoiceModelASRName, r->Model);
        }
        card.inline_(s.VoiceASRSource, hint, "", [&] {
          ui::El e = c.Select(&asrChoice, speechProviderOptions(ids, m), s.VoiceASRSource);
          if (e.Changed()) {
            draft.ASRProvider = speechProviderID(asrChoice, ids, m);
            invalidate();
          }
          return e;
        });
        if (draft.ASRProvider == "local" && packsMissing(*app, RecognizerPackages)) {
          card.raw([&] {
            capabilityRow(c, s.LocalASRDownloadLabel, RecognizerPackages, s.LocalASRDownload);
          });
        }
        if (draft.ASRProvider != "local") {
          if (asrLanguageChoice.empty()) {
            asrLanguageChoice = asrLanguageLabel(draft.ASRLanguage, m);
          }
          card.inline_(s.VoiceASRLanguage, "", "", [&] {
            ui::El e = c.Select(&asrLanguageChoice, asrLanguageOptions(m), s.VoiceASRLanguage);
            if (e.Changed()) draft.ASRLanguage = asrLanguageID(asrLanguageChoice, m);
            return e;
          });
        }
        cloudEnhanceField(card, m);
        card.inline_(s.AppStyle, s.AppStyleHint, "",
                     [&] { return settingsSwitch(c, &appStyleOn, p).Label(s.AppStyle); });
        card.raw([&] { localPolishRow(c); });
      },
      p);

  settingsGroup(
      c, s.SectionVoiceOut,
      [&](settingsCard& card) {
        std::vector<std::string> ids = ttsProviderIDs();
        if (ttsChoice.empty()) {
          ttsChoice = speechProviderLabel(draft.TTSProvider, m);
          syncVoicePickers(m);
        }
        std::string hint;
        if (std::optional<catalog::TTSProvider> t = catalog::LookupTTS(draft.TTSProvider)) {
          hint = speechModelLine(s.VoiceModelTTSName, t->Model);
        }
        card.inline_(s.VoiceTTSSource, hint, "", [&] {
          ui::El e = c.Select(&ttsChoice, speechProviderOptions(ids, m), s.VoiceTTSSource);
          if (e.Changed()) {
            // The voice list is read again on every draw; it is not fetched anew here.
            draft.TTSProvider = speechProviderID(ttsChoice, ids, m);
            syncVoicePickers(m);
            invalidate();
          }
          return e;
        });
        if (draft.TTSProvider != "local") {
          voiceSlot(card, "zh", s.VoiceVoiceZh, true, m);
          voiceSlot(card, "en", s.VoiceVoiceEn, false, m);
        }
        card.inline_(s.ReadAloud, s.ReadAloudHint, "",
                     [&] { return settingsSwitch(c, &readAloudOn, p).Label(s.ReadAloud); });
        // The row checks the committed side itself (read aloud on, not a cloud voice, not ready).
        if (readAloudOn && packsMissing(*app, ReadAloudPackages)) {
          settings::Config committed = app->Settings();
          if (committed.ReadAloudEnabled() && !cloudVoice(committed.TTSProvider) &&
              !app->state->Snapshot().ReadAloudReady) {
            card.raw([&] { readAloudDownloadRow(c); });
          }
        }
        card.inline_(s.VoiceCue, "", "",
                     [&] { return settingsSwitch(c, &cueOn, p).Label(s.VoiceCue); });
      },
      p);

  credentialBlocks(c, p, m);
}

}  // namespace qv::desktop
