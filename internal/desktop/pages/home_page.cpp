/*
 * Two helpers of the home page. One asks the guide's report hook whether any listed pack lacks an
 * installed report; the other splits a shortcut label into key caps.
 */
#include "internal/desktop/pages/home_page.h"

#include <algorithm>

#include "internal/desktop/settings/hotkey_capture.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/settings/hotkey.h"

namespace qv::desktop {

bool missingPackages(const homeHooks& h, const std::vector<std::string>& ids) {
  // Without both hooks, nothing is reported missing.
  if (!h.Reports || !h.DownloadFeature) return false;
  std::vector<packReport> reports = h.Reports();
  for (const std::string& id : ids) {
    bool installed = false;
    for (const packReport& r : reports) {
      // An id outside these four never counts as installed, so listing one makes the result true.
      bool known = r.ID == "asr" || r.ID == "tts" || r.ID == "guard" || r.ID == "cleanup";
      if (known && r.ID == id && r.Installed) installed = true;
    }
    if (!installed) return true;
  }
  return false;
}

std::vector<std::string> keyCaps(std::string_view label) {
  std::vector<std::string> caps;
  size_t start = 0;
  for (;;) {
    // For example, "Ctrl+Shift+K" gives Ctrl, Shift and K; empty parts are dropped.
    size_t plus = label.find('+', start);
    std::string_view part =
        label.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (!part.empty()) caps.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return caps;
}

}  // namespace qv::desktop
