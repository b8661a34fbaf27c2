// Hotkey capture's texts: the modifier words of a press, the accelerator text it makes and the
// note on a registered shortcut. Pure functions; any thread.

#include "internal/desktop/settings/hotkey_capture.h"

#include "internal/base/gofmt.h"
#include "internal/settings/hotkey.h"

namespace qv::desktop {

// The order of these tests fixes the word order. For example, Shift|Ctrl|Super gives
// {"Cmd","Ctrl","Shift"}.
std::vector<std::string> modifierWords(uint32_t mods) {
  std::vector<std::string> words;
  if (mods & ui::ModSuper) words.emplace_back("Cmd");
  if (mods & ui::ModCtrl) words.emplace_back("Ctrl");
  if (mods & ui::ModAlt) words.emplace_back("Alt");
  if (mods & ui::ModShift) words.emplace_back("Shift");
  return words;
}

std::string shortcutFromPress(uint32_t mods, ui::Key key, ui::Key physical) {
  std::string_view name = ui::KeyName(key);
  // When the logical key has no name, for example under a non-Latin layout, the name of the
  // physical key is used instead.
  if (name.empty()) name = ui::KeyName(physical);
  return shortcutAccelerator(modifierWords(mods), name);
}

std::string shortcutAccelerator(const std::vector<std::string>& words, std::string_view key) {
  // With no modifier or no key name there is no accelerator, so validation is skipped.
  if (key.empty() || words.empty()) return "";
  std::string out;
  // For example, {"Cmd","Shift"} with "K" gives "Cmd+Shift+K", which is then kept only if
  // ValidHotkey accepts it.
  for (const std::string& w : words) out += w + "+";
  out += key;
  return settings::ValidHotkey(out) ? out : "";
}

std::string shortcutNote(const i18n::Messages& m, const ui::ShortcutState& st) {
  using Kind = ui::ShortcutState::Kind;
  std::string out;
  // Grabbed, Pending and Bound return at once with no command hint. Refused and Unsupported break
  // out of the switch so the hint can be added after.
  switch (st.How) {
    case Kind::Grabbed:
      return "";
    case Kind::Pending:
      return std::string(m.Home.ShortcutPending);
    case Kind::Bound:
      return Sprintf(m.Home.ShortcutBoundFmt, st.Trigger);
    case Kind::Refused:
      out = m.Home.ShortcutRefused;
      break;
    case Kind::Unsupported:
      out = m.Home.ShortcutNoGlobal;
      break;
  }
  // The command hint is added after a space, and only when the state names a command.
  if (!st.Command.empty()) out += " " + Sprintf(m.Home.ShortcutCommandFmt, st.Command);
  return out;
}

}  // namespace qv::desktop
