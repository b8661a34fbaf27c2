#pragma once
// The main window's conversation page: the whole recorded conversation as a scrolling list of
// bubbles, day separators and notes. The record can hold far more lines than a list should build
// at once, so the page keeps a window over its newest lines (the last 200 at first, 200 more
// each time the user scrolls near its top) and asks the dialogue source for entries only when
// the record or the window's bounds change. The view is a method of the shell
// (shell_conversation_page.cpp); the window's state lives in the shell's `conversation` field.
//
// The label and bound functions are pure; the state belongs to the UI thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/core/dialogue.h"
#include "internal/desktop/ui/element.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

inline constexpr int conversationPageRows = 200;
inline constexpr int conversationTopRows = 3;
// Bubble text beyond this many characters is cut until the bubble is opened.
inline constexpr int conversationCutRunes = 160;
inline constexpr float conversationBubbleMaxW = 403.2f;
inline constexpr float conversationNoteMaxW = 347.2f;

// The window over the record.
struct conversationRowsState {
  int start = 0;  // first record index of the window
  int total = 0;  // record length at the last paint
  int page = 0;   // rows added per extension
};

// Everything the page keeps between paints.
struct conversationPageState {
  conversationRowsState rows;
  bool loaded = false;   // the window has been set up once
  uint64_t version = 0;  // the source version the loaded entries belong to
  Time prev;             // the loaded window's Prev
  int from = 0, to = 0;  // the bounds the loaded entries belong to
  std::vector<core::DialogueEntry> entries;
  std::map<int, bool> open;  // bubbles the user expanded, by position in `entries`
  ui::ListState list;
};

// One paint's window bounds for a record of `total` lines.
void conversationBounds(conversationPageState& s, int total);
// Whether the loaded entries must be fetched again for `version`.
bool conversationStale(const conversationPageState& s, uint64_t version);
// After layout: grows the window towards the beginning when the first visible row is near the
// top. Answers whether it grew.
bool conversationExtend(conversationPageState& s);

// The time of day in `now`'s location; empty for a zero time. (The day labels are the dictation
// history's `dayLabel`, dictation_native.h.)
std::string clockLabel(Time t, Time now, const i18n::Messages& m);
// The note of a task that ended.
std::string taskEndLine(const i18n::Messages& m, const core::DialogueEntry& e);
// The bubble's text: cut to its first 160 characters and "…" unless opened.
std::string bubbleText(std::string_view text, bool opened);

}  // namespace qv::desktop
