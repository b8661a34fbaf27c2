/*
 * Converts between Key values and the short names used for shortcuts. Letters and digits are
 * computed as offsets from Key::A and Key::Digit0, which assumes those enum ranges are contiguous.
 * Every other key is found by a linear scan of a fixed table. The reverse lookup ignores case and
 * accepts a few extra spellings.
 */
#include "internal/desktop/ui/input.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace qv::desktop::ui {

namespace {

struct Named {
  Key key;
  std::string_view name;
};

// Two keys share "Enter". The scan takes the first match, so a name lookup of "Enter" always
// resolves to Key::Return.
constexpr std::array<Named, 35> named = {{
    {Key::Return, "Enter"},   {Key::KeypadEnter, "Enter"},
    {Key::Tab, "Tab"},        {Key::Space, "Space"},
    {Key::F1, "F1"},          {Key::F2, "F2"},
    {Key::F3, "F3"},          {Key::F4, "F4"},
    {Key::F5, "F5"},          {Key::F6, "F6"},
    {Key::F7, "F7"},          {Key::F8, "F8"},
    {Key::F9, "F9"},          {Key::F10, "F10"},
    {Key::F11, "F11"},        {Key::F12, "F12"},
    {Key::Left, "Left"},      {Key::Right, "Right"},
    {Key::Up, "Up"},          {Key::Down, "Down"},
    {Key::Home, "Home"},      {Key::End, "End"},
    {Key::PageUp, "PageUp"},  {Key::PageDown, "PageDown"},
    {Key::Minus, "-"},        {Key::Equal, "="},
    {Key::Comma, ","},        {Key::Period, "."},
    {Key::Slash, "/"},        {Key::Semicolon, ";"},
    {Key::Apostrophe, "'"},   {Key::BracketLeft, "["},
    {Key::BracketRight, "]"}, {Key::Backslash, "\\"},
    {Key::Grave, "`"},
}};

constexpr std::string_view letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                        "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                        "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::string_view digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

}  // namespace

// Keys outside the letter and digit ranges and missing from the table get an empty view.
std::string_view KeyName(Key k) {
  if (k >= Key::A && k <= Key::Z) return letters[static_cast<int>(k) - static_cast<int>(Key::A)];
  if (k >= Key::Digit0 && k <= Key::Digit9) {
    return digits[static_cast<int>(k) - static_cast<int>(Key::Digit0)];
  }
  for (const Named& n : named) {
    if (n.key == k) return n.name;
  }
  return {};
}

// Matching is case-insensitive because both the input and each table name are upper-cased. For
// example, "pageup" becomes "PAGEUP" and matches Key::PageUp, and "enter" matches Key::Return. An
// empty or unmatched name gives Key::Unknown.
Key KeyFromName(std::string_view name) {
  std::string upper = UpperASCII(name);
  if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') {
    return static_cast<Key>(static_cast<int>(Key::A) + (upper[0] - 'A'));
  }
  if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') {
    return static_cast<Key>(static_cast<int>(Key::Digit0) + (upper[0] - '0'));
  }
  if (upper == "RETURN") return Key::Return;
  // "ESC" and "ESCAPE" are accepted only here; the table holds no name for Escape.
  if (upper == "ESC" || upper == "ESCAPE") return Key::Escape;
  for (const Named& n : named) {
    if (UpperASCII(n.name) == upper) return n.key;
  }
  return Key::Unknown;
}

}  // namespace qv::desktop::ui
