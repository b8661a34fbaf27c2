// Hotkey capture on the shell: a click on a hotkey field arms it, both global shortcuts are
// unregistered while it listens (so the old combination reaches the field instead of starting
// a conversation or a dictation), the next valid press is written into the settings draft, and
// every way back to idle registers the accelerators in effect again. UI thread.

#include "internal/base/gofmt.h"
#include "internal/desktop/settings/hotkey_capture.h"
#include "internal/desktop/shell.h"
#include "internal/settings/hotkey.h"

namespace qv::desktop {

// --- The shell's part.

std::string shell::hotkeyStatus(int field) const {
  return field == desktop::dictationHotkey ? app->DictationKeyStatus() : app->HotkeyStatus();
}

std::string shell::hotkeyInEffect(int field) const {
  return field == desktop::dictationHotkey ? app->DictationKey() : app->Hotkey();
}

tipKeys shell::keysForTips(const std::string& registered, std::string accelerator) const {
  if (shortcuts == nullptr || registered.empty()) return {std::move(accelerator), ""};
  ui::ShortcutState st = shortcuts->State(registered);
  switch (st.How) {
    case ui::ShortcutState::Kind::Bound:
      return {st.Trigger, ""};
    case ui::ShortcutState::Kind::Refused:
    case ui::ShortcutState::Kind::Unsupported:
      return {"", st.Command};
    default:
      return {std::move(accelerator), ""};
  }
}

void shell::armHotkey(int field) {
  if (hotkeyArmed != noHotkey) return;
  hotkeyArmed = field;
  // Both shortcuts go, whichever field listens: either combination may be the one pressed.
  if (!hotkey.empty()) {
    if (shortcuts != nullptr) shortcuts->Unregister(hotkey);
    hotkey.clear();
  }
  if (!dictationHotkey.empty()) {
    if (shortcuts != nullptr) shortcuts->Unregister(dictationHotkey);
    dictationHotkey.clear();
  }
  refresh();
}

void shell::endHotkeyCapture() {
  if (hotkeyArmed == noHotkey) return;
  hotkeyArmed = noHotkey;
  // The accelerators in effect, not the draft's: a captured one takes effect with Save.
  registerHotkey();
  registerDictationHotkey();
  refresh();
}

bool shell::hotkeyPress(const ui::KeyEvent& e) {
  if (hotkeyArmed == noHotkey) return false;
  if (e.Kind == ui::KeyKind::Up) return true;
  if (e.Kind != ui::KeyKind::Down) return false;
  if (e.Repeat) return true;
  std::string& target =
      hotkeyArmed == desktop::dictationHotkey ? draft.DictationHotkey : draft.Hotkey;
  switch (e.Code) {
    case ui::Key::Escape:
      endHotkeyCapture();
      return true;
    case ui::Key::Backspace:
    case ui::Key::Delete:
      target.clear();
      endHotkeyCapture();
      return true;
    default:
      break;
  }
  std::string accel = shortcutFromPress(e.Mods, e.Code, e.Physical);
  if (accel.empty()) return true;  // swallowed; the field keeps listening
  target = accel;
  endHotkeyCapture();
  return true;
}

void shell::installHotkeyCapture() {
  disarmHotkey = [this] { endHotkeyCapture(); };
  home.armedField = [this] { return hotkeyArmed; };
  home.arm = [this](int field) { armHotkey(field); };
  home.disarm = [this] { endHotkeyCapture(); };
  home.captureKey = [this](const ui::KeyEvent& e) { return hotkeyPress(e); };
  home.draftHotkey = [this](int field) {
    return field == desktop::dictationHotkey ? draft.DictationHotkey : draft.Hotkey;
  };
}

}  // namespace qv::desktop
