// The speech credential blocks under the Voice tab's groups: the account row when the maker's
// own speech service is chosen, and one block of key inputs per outside vendor the chosen
// recogniser and voice service need. Typed keys stay in the shell (never in the draft) until
// Save hands them to the credential vault or Cancel drops them; stored keys are never read back
// into an input. Only the region of a vendor is drafted, and only once the user picks one.
// UI thread.

#include <optional>

#include "internal/base/strings.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/settings/settings_voice.h"
#include "internal/desktop/shell.h"
#include "internal/settings/credentials.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

namespace catalog = speech::catalog;

bool speechUsesAccount(std::string_view asr, std::string_view tts) {
  return asr == "quenlith" || tts == "quenlith";
}

std::vector<std::string> regionOptions(const i18n::Messages& m) {
  return {std::string(m.Settings.RegionCN), std::string(m.Settings.RegionIntl)};
}

std::string regionID(std::string_view label, const i18n::Messages& m) {
  return label == m.Settings.RegionIntl ? "intl" : "cn";
}

std::string speechFieldName(std::string_view key, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  if (key == "api_key") return std::string(s.SpeechFieldAPIKey);
  if (key == "group_id") return std::string(s.SpeechFieldGroupID);
  if (key == "app_id") return std::string(s.SpeechFieldAppID);
  if (key == "api_secret") return std::string(s.SpeechFieldAPISecret);
  return std::string(key);
}

std::string speechFieldPlaceholder(std::string_view key, const i18n::Messages& m) {
  return speechFieldName(key, m) + " · " + std::string(m.Settings.VoiceLeaveBlank);
}

keyField& shell::speechKeyInput(const std::string& id) {
  auto [it, made] = speechKeyFields.try_emplace(id, keyField{id, ""});
  return it->second;
}

keyField& shell::regionInput(const std::string& vendor) {
  auto [it, made] = regionFields.try_emplace(vendor, keyField{vendor, ""});
  return it->second;
}

bool shell::hasSpeechDraft() const {
  for (const auto& [id, f] : speechKeyFields) {
    if (!TrimSpace(f.value).empty()) return true;
  }
  return false;
}

void shell::signInForSpeech() { openSignInWindow(loginAboutConversation); }

void shell::credentialBlocks(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  if (speechUsesAccount(draft.ASRProvider, draft.TTSProvider)) {
    settingsGroup(
        c, s.SectionSpeechCredentials,
        [&](settingsCard& card) {
          if (signedIn()) {
            card.status(s.VoiceAccountHint, nullptr, p.muted);
            return;
          }
          card.status(
              s.VoiceSignInNeeded,
              [&] {
                c.Button(s.ModelAccountSignIn).OnClick([this] {
                  signInForSpeech();
                  invalidate();
                });
              },
              p.text);
        },
        p);
  }
  std::vector<std::string> vendors = speechKeyVendors(draft.ASRProvider, draft.TTSProvider);
  if (vendors.empty()) return;
  settingsGroup(
      c, s.SectionSpeechCredentials,
      [&](settingsCard& card) {
        for (const std::string& id : vendors) {
          std::optional<catalog::Vendor> v = catalog::LookupVendor(id);
          if (!v) continue;
          std::string title = speechProviderLabel(id, m);
          card.stacked(title, v->KeyURL, "", [&] {
            return c
                .Row([&] {
                  bool first = true;
                  for (const catalog::CredentialField& f : v->Fields) {
                    keyField& in = speechKeyInput(settings::SpeechKeyID(id, f.Key));
                    std::string placeholder = speechFieldPlaceholder(f.Key, m);
                    ui::El e = c.TextField(&in.value, title + " · " + speechFieldName(f.Key, m))
                                   .Placeholder(placeholder)
                                   .Masked(f.Secret)
                                   .Grow();
                    if (first && !v->KeyURL.empty()) e.Description(v->KeyURL);
                    first = false;
                  }
                  if (v->Regions.size() < 2) return;
                  keyField& region = regionInput(id);
                  if (region.value.empty()) {
                    // Shown from the draft; the draft is written only when the user picks.
                    auto it = draft.SpeechRegions.find(id);
                    bool intl = it != draft.SpeechRegions.end() && it->second == "intl";
                    region.value = std::string(intl ? s.RegionIntl : s.RegionCN);
                  }
                  ui::El pick = c.Select(&region.value, regionOptions(m), title);
                  if (pick.Changed()) draft.SpeechRegions[id] = regionID(region.value, m);
                })
                .Gap(8)
                .Align(ui::Align::Center);
          });
        }
      },
      p);
}

}  // namespace qv::desktop
