// The Voice tab's small rules: the recognition language's labels and ids and the speech model
// line. Pure functions; any thread.

#include "internal/desktop/settings/settings_voice.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/theme/icons.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

namespace catalog = speech::catalog;

// An empty model gives an empty string, not the caption on its own.
std::string speechModelLine(std::string_view caption, std::string_view model) {
  if (model.empty()) return "";
  return std::string(caption) + " " + std::string(model);
}

// Any id other than zh or en, including an empty one, gets the Auto label.
std::string asrLanguageLabel(std::string_view id, const i18n::Messages& m) {
  if (id == "zh") return std::string(m.Settings.VoiceLangZh);
  if (id == "en") return std::string(m.Settings.VoiceLangEn);
  return std::string(m.Settings.VoiceLangAuto);
}

// Compares against the same messages the labels come from, so a label maps back to its id; any
// unknown label becomes auto.
std::string asrLanguageID(std::string_view label, const i18n::Messages& m) {
  if (label == m.Settings.VoiceLangZh) return "zh";
  if (label == m.Settings.VoiceLangEn) return "en";
  return "auto";
}

// The options are in the order Auto, Chinese, English.
std::vector<std::string> asrLanguageOptions(const i18n::Messages& m) {
  return {std::string(m.Settings.VoiceLangAuto), std::string(m.Settings.VoiceLangZh),
          std::string(m.Settings.VoiceLangEn)};
}

// An empty id counts as not from the network, the same as local.
bool cloudVoice(std::string_view id) { return !id.empty() && id != "local"; }

}  // namespace qv::desktop
