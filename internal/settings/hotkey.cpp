/*
 * Checks and labels accelerators with two fixed tables looked up by exact word: modifier words,
 * several of which share one label, and named keys with their display labels. ValidHotkey
 * lower-cases modifiers in ASCII only and compares the words themselves, so two different words
 * for one modifier both pass. AcceleratorLabel maps each modifier through the same table and the
 * last part through acceleratorKeyLabel. On any unknown modifier it falls back to the trimmed
 * input.
 */
#include "internal/settings/hotkey.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/unicode_case.h"
#include "internal/base/utf8.h"

namespace qv::settings {
namespace {

struct Label {
  std::string_view word;
  std::string_view label;
};

constexpr std::array<Label, 10> hotkeyModifiers = {{
    {"alt", "Alt"},
    {"option", "Alt"},
    {"altgr", "Alt"},
    {"cmd", "Cmd"},
    {"command", "Cmd"},
    {"cmdorctrl", "Cmd"},
    {"ctrl", "Ctrl"},
    {"control", "Ctrl"},
    {"shift", "Shift"},
    {"super", "Cmd"},
}};

constexpr std::array<Label, 14> acceleratorKeyNames = {{
    {"space", "Space"},
    {"enter", "Enter"},
    {"tab", "Tab"},
    {"left", "Left"},
    {"right", "Right"},
    {"up", "Up"},
    {"down", "Down"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"escape", "Esc"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
}};

// Linear search; the tables hold at most 14 entries.
template <size_t N>
const Label* find(const std::array<Label, N>& table, std::string_view word) {
  for (const Label& l : table) {
    if (l.word == word) return &l;
  }
  return nullptr;
}

}  // namespace

bool ValidHotkey(std::string_view acc) {
  std::vector<std::string_view> parts = Split(acc, "+");
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::vector<std::string> seen;
  // Every part but the last must be a modifier; with 2 or 3 parts that means one or two modifiers.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string word = LowerASCII(TrimSpace(parts[i]));
    if (find(hotkeyModifiers, word) == nullptr) return false;
    if (std::find(seen.begin(), seen.end(), word) != seen.end()) return false;
    seen.push_back(std::move(word));
  }
  std::string_view key = TrimSpace(parts.back());
  // RuneCount counts code points, so 20 characters pass even when some take two bytes.
  return !key.empty() && RuneCount(key) <= 20;
}

std::string acceleratorKeyLabel(std::string_view key) {
  key = TrimSpace(key);
  // Named keys match after LowerText, e.g. " PageDown " trims to PageDown, lowers to pagedown and
  // gives PageDown.
  if (const Label* l = find(acceleratorKeyNames, LowerText(key))) {
    return std::string(l->label);
  }
  // A single character is upper-cased with full case mapping, which may give more than one letter.
  if (RuneCount(key) == 1) return UpperText(key);
  std::string upper = UpperASCII(key);
  // Function keys are F followed only by digits, e.g. f12 gives F12; fn and Home2 fail this and
  // stay as written.
  if (upper.size() >= 2 && upper[0] == 'F' &&
      std::all_of(upper.begin() + 1, upper.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return upper;
  }
  return std::string(key);
}

std::string AcceleratorLabel(std::string_view acc) {
  std::string_view trimmed = TrimSpace(acc);
  std::vector<std::string_view> parts = Split(trimmed, "+");
  // A single part, e.g. "  k  ", comes back trimmed and unlabelled.
  if (parts.size() < 2) return std::string(trimmed);
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const Label* l = find(hotkeyModifiers, LowerASCII(TrimSpace(parts[i])));
    if (l == nullptr) return std::string(trimmed);
    out += l->label;
    out += '+';
  }
  out += acceleratorKeyLabel(parts.back());
  return out;
}

}  // namespace qv::settings
