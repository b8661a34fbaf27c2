#pragma once
// Hotkey capture: turning one key press into an accelerator text for the conversation or the
// dictation hotkey ("Cmd+Shift+K": modifier words in a fixed order, then the key's name). The
// shell's part (arming a field, suspending the global shortcuts while it listens, writing the
// draft) is in shell_hotkey_capture.cpp with the shell's other members. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/ui/input.h"
#include "internal/desktop/ui/platform.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// The modifier words held down in `mods`, in the fixed order "Cmd" (the logo key), "Ctrl",
// "Alt", "Shift".
std::vector<std::string> modifierWords(uint32_t mods);

// The accelerator for a press: the modifier words and the name of `key` (a letter, a digit or a
// named key), or of `physical` (the key at that place on a US layout) when `key` has none.
// Empty when the press makes no valid accelerator (no modifier, no nameable key, more than two
// modifiers).
std::string shortcutFromPress(uint32_t mods, ui::Key key, ui::Key physical);

// The words and the key name joined with "+", kept only when it is a valid hotkey; empty
// otherwise.
std::string shortcutAccelerator(const std::vector<std::string>& words, std::string_view key);

// The line under a shortcut about the desktop's part in it: the keys the desktop bound, that it
// has not answered yet, or that it binds none and which command a shortcut of its own can run
// instead. Empty where the program holds the keys itself.
std::string shortcutNote(const i18n::Messages& m, const ui::ShortcutState& st);

}  // namespace qv::desktop
