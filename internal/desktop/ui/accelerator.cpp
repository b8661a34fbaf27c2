// Accelerator texts taken apart: modifier words and key names to X keysym names.

#include "internal/desktop/ui/accelerator.h"

#include <map>
#include <vector>

#include "internal/base/strings.h"
#include "internal/desktop/ui/input.h"

namespace qv::desktop::ui {

namespace {

// The X keysym name of a key of accelerator texts that is neither a letter, a digit nor F1-F12.
const char* keysymName(Key k) {
  // The function-local static map is built once on first use. A key it lacks gives nullptr, and
  // ParseAccelerator turns that into ErrNotShortcut.
  static const std::map<Key, const char*> names = {
      {Key::Return, "Return"},
      {Key::KeypadEnter, "KP_Enter"},
      {Key::Tab, "Tab"},
      {Key::Space, "space"},
      {Key::Left, "Left"},
      {Key::Right, "Right"},
      {Key::Up, "Up"},
      {Key::Down, "Down"},
      {Key::Home, "Home"},
      {Key::End, "End"},
      {Key::PageUp, "Prior"},
      {Key::PageDown, "Next"},
      {Key::Minus, "minus"},
      {Key::Equal, "equal"},
      {Key::Comma, "comma"},
      {Key::Period, "period"},
      {Key::Slash, "slash"},
      {Key::Semicolon, "semicolon"},
      {Key::Apostrophe, "apostrophe"},
      {Key::BracketLeft, "bracketleft"},
      {Key::BracketRight, "bracketright"},
      {Key::Backslash, "backslash"},
      {Key::Grave, "grave"},
  };
  auto it = names.find(k);
  return it == names.end() ? nullptr : it->second;
}

}  // namespace

Result<Accelerator> ParseAccelerator(std::string_view accelerator) {
  // Every failure returns the same error, naming the whole input text and wrapping ErrNotShortcut.
  auto bad = [&] {
    return WrapText("desktop: \"" + std::string(accelerator) + "\" is not a shortcut",
                    ErrNotShortcut);
  };
  std::vector<std::string_view> parts = Split(accelerator, "+");
  // A single part has no modifier, so "V" is rejected while "Alt+V" splits into "Alt" and "V".
  if (parts.size() < 2) return bad();
  Accelerator a;
  // Every part but the last is a modifier word. Each is trimmed and lowercased first, so " Ctrl "
  // and "CTRL" both match.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = LowerASCII(TrimSpace(parts[i]));
    bool* bit = m == "cmd" || m == "command" || m == "super" || m == "meta" ? &a.Super
                : m == "ctrl" || m == "control"                             ? &a.Ctrl
                : m == "alt" || m == "option" || m == "opt"                 ? &a.Alt
                : m == "shift"                                              ? &a.Shift
                                                                            : nullptr;
    // An unknown word fails, and so does a modifier given twice, even under two synonyms:
    // "Cmd+Super+D" sets Super twice.
    if (bit == nullptr || *bit) return bad();
    *bit = true;
  }
  Key k = KeyFromName(TrimSpace(parts.back()));
  // These ranges rely on A–Z, 0–9 and F1–F12 being contiguous in Key. For example, D gives 'a'+3 =
  // "d" and F5 gives "F"+(1+4) = "F5".
  if (k >= Key::A && k <= Key::Z) {
    a.Keysym =
        std::string(1, static_cast<char>('a' + (static_cast<int>(k) - static_cast<int>(Key::A))));
  } else if (k >= Key::Digit0 && k <= Key::Digit9) {
    a.Keysym = std::string(
        1, static_cast<char>('0' + (static_cast<int>(k) - static_cast<int>(Key::Digit0))));
  } else if (k >= Key::F1 && k <= Key::F12) {
    a.Keysym = "F" + std::to_string(1 + static_cast<int>(k) - static_cast<int>(Key::F1));
  } else if (const char* n = keysymName(k)) {
    a.Keysym = n;
  } else {
    return bad();
  }
  return a;
}

// The modifiers come out in a fixed order whatever order they were typed in, with Super named
// LOGO. "Alt+Ctrl+D" and "Ctrl+Alt+D" both give "CTRL+ALT+d".
std::string PortalTrigger(const Accelerator& a) {
  std::string out;
  if (a.Ctrl) out += "CTRL+";
  if (a.Alt) out += "ALT+";
  if (a.Shift) out += "SHIFT+";
  if (a.Super) out += "LOGO+";
  return out + a.Keysym;
}

}  // namespace qv::desktop::ui
