#pragma once
// Accelerators of the two global hotkeys and the list of sensitive paths: the checks that run
// where these values are registered or saved, outside the configuration file's reader and
// writer. An accelerator is one or two modifier words and a key joined by "+", e.g.
// "Ctrl+Alt+D"; parts may carry white space and modifiers any letter case. Pure functions over
// fixed tables (plus link resolution on disk for sensitive paths); any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::settings {

inline constexpr std::string_view defaultDictationHotkey = "Ctrl+Alt+D";
inline constexpr std::string_view defaultConversationHotkey = "Alt+V";

// Whether `acc` is two or three "+"-separated parts: distinct known modifier words, then a
// non-empty key of at most 20 characters.
bool ValidHotkey(std::string_view acc);

// The display text of an accelerator: "cmdorctrl+shift+pagedown" shows as
// "Cmd+Shift+PageDown". An unknown modifier word leaves the trimmed input as it is. Never fails.
std::string AcceleratorLabel(std::string_view acc);

// The display name of one key: a named key's label, a single character in upper case, a
// function key ("f5") in upper case, anything else trimmed as written.
std::string acceleratorKeyLabel(std::string_view key);

// Normalises the sensitive-path list of a workspace: every entry becomes a cleaned absolute path
// inside the workspace (relative entries are taken from it); an existing path adds the target
// of its symbolic links too. Duplicates are refused, the result is sorted by bytes. The first
// bad entry ends the call with its refusal.
Result<std::vector<std::string>> NormalizeSensitivePaths(std::string_view workspace,
                                                         const std::vector<std::string>& paths);

}  // namespace qv::settings
