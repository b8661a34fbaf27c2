#pragma once
// Layout audit: the faults of a laid-out frame that a user sees as a broken window, found without
// looking at pixels. For the tests that walk every page and window of the desktop.
//
//   - a text cut without the "…" its element asks for: a one-line text wider than its box, a
//     wrapped text taller than its box, or lines dropped by a line limit;
//   - a text cut with "…" although its row had the room to show more of it;
//   - an element outside its parent's box (except in scroll areas and lists, whose content
//     scrolls, and elements placed with `Absolute`);
//   - two siblings of a row or column that overlap (stacks lay children on each other by design);
//   - a text that hardly stands out from what is painted under it (AuditContrast, over the
//     drawing calls of a painted frame).
//
// Each fault is one line naming the element by its kind and text or label and the nearest named
// container around it. Any thread, on a frame no one is laying out.

#include <string>
#include <vector>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

struct LayoutFault {
  std::string kind;  // "cut", "cut with room", "outside", "overlap", "faint"
  std::string what;  // the element (and, for "overlap", the sibling)
  std::string Text() const { return kind + ": " + what; }
};

// `m` measures text as the frame's layout did.
std::vector<LayoutFault> AuditLayout(const Frame& f, TextMetrics& m);

// The texts of a painted frame (a Recorder's `ops`) whose colour differs from the colour under
// them by a contrast ratio below `minContrast`, or below `smallContrast` for a text of less
// than `smallText` points (relative luminances as the web's accessibility guidelines define
// them: 1 is none, 21 black on white; they allow 3 for large text and ask 4.5 of the rest).
// What lies under a text is every fill painted before it that covers the middle of its first
// character, blended in paint order; a text over a gradient, a picture or nothing opaque is not
// judged.
inline constexpr float smallText = 14;
std::vector<LayoutFault> AuditContrast(const std::vector<PaintOp>& ops, double minContrast = 3,
                                       double smallContrast = 4.5);

}  // namespace qv::desktop::ui
