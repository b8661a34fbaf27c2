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

// The role texts are the same in every window: they go to the model as the persona, which the
// model reads whatever language the window speaks.
constexpr std::string_view presetGentle =
    "说话轻、慢，先接住情绪再给办法；关心但不黏人，不追问隐私；不说教。";
constexpr std::string_view presetCrisp =
    "措辞克制，句子短而完整；先报结果，再补一句必要的提醒；不寒暄，不邀功。";
constexpr std::string_view presetRoaster =
    "说话松弛，偶尔损一句但不刻薄；结论先给，再用一句大白话解释；用户着急时收起玩笑。";
constexpr std::string_view presetExplainer =
    "先给一句结论，再拆成两三点，每点一句；需要时举生活里的例子；清楚了就停。";
constexpr std::string_view presetButler =
    "扮成一位老派管家：措辞有礼，称呼用户「您」；办事先报结果；做不到就直说哪一步没成。";
constexpr std::string_view presetCat =
    "扮成一只住在屏幕里的猫：懒散、好奇，句子短，偶尔句尾带一声「喵」；"
    "正事照办，不耽误也不隐瞒。";

// Counts code points after trimming. Over the limit, overFmt receives the excess and the limit: a
// 30-character name with limit 24 gives 6 and 24. Otherwise PersonaCountFmt receives the count and
// the limit. Both values are cast to int for the printf-style format.
std::string lengthHelp(std::string_view text, size_t limit, std::string_view overFmt,
                       const i18n::Messages& m) {
  size_t n = RuneCount(TrimSpace(text));
  if (n > limit) return Sprintf(overFmt, static_cast<int>(n - limit), static_cast<int>(limit));
  return Sprintf(m.Settings.PersonaCountFmt, static_cast<int>(n), static_cast<int>(limit));
}

}  // namespace

// The "none" preset has an empty role text, so an empty Persona maps back to PresetNone through
// personaLabelFor. Each Text views one of the constants above, so it stays valid after the
// returned vector is gone.
std::vector<personaPreset> personaPresets(const i18n::Messages& m) {
  const auto& t = m.Settings;
  return {
      {std::string(t.PresetNone), ""},
      {std::string(t.PresetGentle), presetGentle},
      {std::string(t.PresetCrisp), presetCrisp},
      {std::string(t.PresetRoaster), presetRoaster},
      {std::string(t.PresetExplainer), presetExplainer},
      {std::string(t.PresetButler), presetButler},
      {std::string(t.PresetCat), presetCat},
  };
}

// The comparison is byte-exact and the first match wins. An empty role matches the "none" preset.
std::string personaLabelFor(std::string_view role, const i18n::Messages& m) {
  for (const personaPreset& p : personaPresets(m)) {
    if (p.Text == role) return p.Label;
  }
  return std::string(m.Settings.PresetCustom);
}

// Labels are compared in the current language only, so a label from the other language's table
// matches nothing and leaves the config unchanged.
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

// Lines are joined with "\n" and there is no trailing newline. The count line replaces the empty
// line as soon as either Active or Events is nonzero. Each non-empty failure text adds its own
// line.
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
  // A zero Time means maintenance never ran. Otherwise the date is taken in the local zone and
  // formatted as YYYY-MM-DD.
  if (v.Maintained != Time{}) {
    CivilTime d = InLocalZone(v.Maintained);
    lines.push_back(
        Sprintf(t.MemoryLastMaintainedFmt, Sprintf("%04d-%02d-%02d", d.year, d.month, d.day)));
  } else {
    lines.emplace_back(t.MemoryNeverMaintained);
  }
  // The pending-retire line appears only for a positive count.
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
