// The main window's content frame and its state file.

#include <algorithm>
#include <climits>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/sidebar.h"

namespace qv::desktop {

windowState loadWindowState(const std::string& path) {
  windowState s;
  if (path.empty()) return s;
  // Reads at most 1 << 16 (65536) bytes. An unreadable file, bad JSON, a non-object, or a missing
  // or non-numeric "dictation" all leave the default state.
  Result<std::string> text = ReadFile(path, 1 << 16);
  if (!text) return s;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return s;
  auto it = doc->find("dictation");
  if (it == doc->end() || !it->is_number()) return s;
  // A row number: whole, and not below the first row (a hand-edited file may say anything).
  double v = it->get<double>();
  // The cast cuts fractions and the min clamps huge values: 12.7 gives 12 and 1e12 gives INT_MAX.
  // 0, -3 and NaN fail the test and keep the default.
  if (v > 0) s.Dictation = static_cast<int>(std::min(v, static_cast<double>(INT_MAX)));
  return s;
}

void saveWindowState(const std::string& path, const windowState& s) {
  if (path.empty()) return;
  json::OrderedValue doc = {{"dictation", s.Dictation}};
  Result<std::string> text = json::Marshal(doc);
  if (!text) return;
  // Mode 0600 keeps the file to its owner; a failed write is ignored.
  WriteFileAtomic(path, *text, 0600);  // a lost position costs nothing
}

void shell::rememberScroll() {
  if (markDictationRead) markDictationRead();
  // A negative first row, such as -1, is stored as 0.
  windowState.Dictation = std::max(dictationList.First, 0);
  saveWindowState(app->windowStatePath, windowState);
}

void shell::mainWindowView(ui::Ctx& c) {
  // Loaded on the first pass only, then kept in memory; later changes are saved through
  // rememberScroll.
  if (!windowStateLoaded) {
    windowStateLoaded = true;
    windowState = loadWindowState(app->windowStatePath);
  }
  bool isDark = dark();
  instrumentPalette p = desktop::palette(isDark, accent);
  c.SetTheme(mainWindowTheme(c.TextScale(), isDark, p));
  // A set mainWindowContent replaces the frame; the theme set above applies either way.
  if (mainWindowContent) {
    mainWindowContent(c, p);
  } else {
    defaultMainWindowContent(c, p);
  }
}

void shell::defaultMainWindowContent(ui::Ctx& c, const instrumentPalette& p) {
  mainWindowFrame(*this, c, p);
}

}  // namespace qv::desktop
