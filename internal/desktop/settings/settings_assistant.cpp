// The Assistant tab's texts and rules: the persona presets, the length hints of the name and the
// role, the memory status lines and the memory folder's address. Pure functions; any thread.

#include "internal/desktop/settings/settings_assistant.h"

#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/net/url.h"

namespace qv::desktop {

namespace {

std::string lengthHelp(std::string_view text, size_t limit, std::string_view overFmt,
                       const i18n::Messages& m) {
  size_t n = RuneCount(TrimSpace(text));
  if (n > limit) return Sprintf(overFmt, static_cast<int>(n - limit), static_cast<int>(limit));
  return Sprintf(m.Settings.PersonaCountFmt, static_cast<int>(n), static_cast<int>(limit));
}

}  // namespace

std::vector<personaPreset> personaPresets(const i18n::Messages& m) {
  const auto& t = m.Settings;
  return {
      {std::string(t.PresetNone), ""},
      {std::string(t.PresetGentle), t.PresetGentleRole},
      {std::string(t.PresetCrisp), t.PresetCrispRole},
      {std::string(t.PresetRoaster), t.PresetRoasterRole},
      {std::string(t.PresetExplainer), t.PresetExplainerRole},
      {std::string(t.PresetButler), t.PresetButlerRole},
      {std::string(t.PresetCat), t.PresetCatRole},
  };
}

std::string personaLabelFor(std::string_view role, const i18n::Messages& m) {
  // A preset chosen while the window spoke the other language is still that preset.
  const std::vector<personaPreset> shown = personaPresets(m);
  for (const i18n::Messages* table : {&m, &i18n::En(), &i18n::Zh()}) {
    const std::vector<personaPreset> presets = personaPresets(*table);
    for (size_t i = 0; i < presets.size(); ++i) {
      if (presets[i].Text == role) return shown[i].Label;
    }
  }
  return std::string(m.Settings.PresetCustom);
}

void applyPersonaPreset(settings::Config& config, std::string_view label, const i18n::Messages& m) {
  for (const personaPreset& p : personaPresets(m)) {
    if (p.Label == label) {
      config.Persona = std::string(p.Text);
      return;
    }
  }
}

std::string personaNameHelp(std::string_view name, const i18n::Messages& m) {
  return lengthHelp(name, settings::MaxPersonaNameRunes, m.Settings.PersonaNameTooLongFmt, m);
}

std::string personaTextHelp(std::string_view role, const i18n::Messages& m) {
  return lengthHelp(role, settings::MaxPersonaTextRunes, m.Settings.PersonaTextTooLongFmt, m);
}

std::string memoryStatusLine(const MemoryView& v, const i18n::Messages& m) {
  if (!v.Configured) return "";
  const auto& t = m.Settings;
  std::vector<std::string> lines;
  if (v.Active != 0 || v.Events != 0) {
    // Each language's text places the numbers itself (numbered where its order differs).
    lines.push_back(Sprintf(t.MemoryStatusCountFmt, v.Active, v.Days, v.Events));
  } else {
    lines.emplace_back(t.MemoryStatusEmpty);
  }
  if (!v.WriteFailure.empty()) lines.push_back(Sprintf(t.MemoryStatusFailedFmt, v.WriteFailure));
  if (!v.MaintenanceFailure.empty()) {
    lines.push_back(Sprintf(t.MemoryMaintenanceFailedFmt, v.MaintenanceFailure));
  }
  if (v.Maintained != Time{}) {
    CivilTime d = InLocalZone(v.Maintained);
    lines.push_back(
        Sprintf(t.MemoryLastMaintainedFmt, Sprintf("%04d-%02d-%02d", d.year, d.month, d.day)));
  } else {
    lines.emplace_back(t.MemoryNeverMaintained);
  }
  if (v.PendingRetire > 0) lines.push_back(Sprintf(t.MemoryRetirePendingFmt, v.PendingRetire));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string folderURL(std::string_view path) {
  std::string out = "file://";
  bool first = true;
  for (std::string_view seg : Split(path, "/")) {
    if (!first) out += "/";
    first = false;
    out += net::PathEscape(seg);
  }
  return out;
}

}  // namespace qv::desktop
