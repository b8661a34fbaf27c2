#pragma once
// The middle of the voice panel: the body (the click and voice confirmation cards, the tips card
// and the last lines of the conversation as bubbles, in a scroll area) or, while the user reviews
// a task, the task detail card. Only the panel's frame (shell_panel_frame.cpp) draws them.
//
// The views run on the UI thread inside a paint; the row and tip functions are pure.

#include <string>
#include <vector>

#include "internal/core/state.h"
#include "internal/desktop/voice/panel_frame.h"

namespace qv::desktop {

class shell;

inline constexpr int transcriptShown = 8;
inline constexpr float bubbleMaxPercent = 72;
inline constexpr float bubbleGap = 6;
inline constexpr float bubbleTextSize = 14;
inline constexpr int argHintRunes = 60;
inline constexpr float bodyPadBottom = 12;
// The body column's least height: the content less the top row, the caption and the padding.
inline constexpr float bodyMinH = panelH - topRowH - captionH - bodyPadBottom;

// What one paint of the panel works from.
struct panelPaint {
  shell& sh;
  ui::Ctx& c;
  const instrumentPalette& pal;
  const i18n::Messages& m;
  const core::Snapshot& snap;
  const ViewModel& vm;
  State st;
};

void bodyView(const panelPaint& p);
void detailCard(const panelPaint& p);

// The size note of an argument: " (N lines · N characters)" for a value of more than one line or
// more than 60 characters; empty otherwise.
std::string argSizeNote(const i18n::Messages& m, const ArgView& a);

// One shown transcript line.
struct transcriptRow {
  int index = 0;              // in the snapshot's transcript
  bool spacerBefore = false;  // the speaker changed from the line above
  bool operator==(const transcriptRow&) const = default;
};
// The last `transcriptShown` lines, each with whether a speaker spacer comes before it.
std::vector<transcriptRow> transcriptRows(const std::vector<core::TranscriptEntry>& lines);

// A shortcut as the tips tell it: the keys to press (what the desktop bound where it binds them
// itself, else the accelerator), or none where the desktop binds no keys for the program, with
// the command a shortcut of the desktop's own can run instead (empty when there is none).
struct tipKeys {
  std::string keys;
  std::string command;
};

// The text lines of the tips card (the conversation, dictation and billing tips). A conversation
// hotkey that is not set gives no conversation line.
std::vector<std::string> tipLines(const i18n::Messages& m, const panelPreferences& prefs,
                                  bool conversationReady, std::string_view conversationHotkey,
                                  const tipKeys& conversation, const tipKeys& dictation);

}  // namespace qv::desktop
