#pragma once
// The tray page: the small page that drops down from the tray icon.
//
// What it shows is decided by one pure function, `planTrayPage`, from the tray state, a snapshot
// of the shared state, the view model of that snapshot, the message table and the time; the page
// window (tray_page_window.cpp) keeps the last plan, repaints only when a new plan differs, and
// sizes itself with `trayPageHeight`; the page view (tray_page_view.cpp) draws the plan.
//
// The plan functions are pure (any thread). The window, its watcher of presses elsewhere on the
// screen and the view run on the UI thread only.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/core/state.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/tray/tray_page_watch.h"
#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/voice/paint.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

class shell;

// What a card is about (it chooses the colour of the card's dot).
enum class trayRowKind : uint8_t {
  trayRowProblem = 1,
  trayRowConfirm = 2,
  trayRowDictation = 3,
  trayRowConversation = 4,
  trayRowTask = 5,
};

// The repair buttons of a problem card (0: none).
enum class trayFix : uint8_t {
  trayFixNone = 0,
  trayFixPermission = 1,  // the microphone permission was denied
  trayFixGuide = 2,       // the voice models or the sign-in are not set up
  trayFixModel = 3,       // conversation has no model
  trayFixCredit = 4,      // the trial credit is used up
};

// One card of the page.
struct trayRow {
  trayRowKind Kind = trayRowKind::trayRowProblem;
  std::string Title;
  std::string Detail;
  trayFix Fix = trayFix::trayFixNone;
  bool OpensPanel = false;
  bool CanReview = false;
  bool CanFinish = false;
  bool CanCancelDictation = false;
  std::string MuteLabel;  // empty: no mute button
  bool CanEnd = false;
  bool CanOpenTask = false;
  bool CanCancelTask = false;
  int Others = 0;  // further running background tasks

  bool operator==(const trayRow&) const = default;
};

// The plan of the page.
struct trayPage {
  std::string Summary;
  std::vector<trayRow> Rows;  // problem, confirmation, conversation or dictation, task
  bool Compact = false;       // a voice session is active: the starts shrink to one line
  bool CanStartConversation = false;
  bool CanStartDictation = false;

  bool operator==(const trayPage&) const = default;
};

// Layout (points).
inline constexpr int trayPageW = 320;
inline constexpr int trayPagePad = 16;
inline constexpr int trayHeaderH = 28;
inline constexpr int trayStatusH = 24;
inline constexpr int trayRowH = 100;
inline constexpr int trayRowGap = 6;
inline constexpr int trayStartsH = 44;
inline constexpr int trayCompactH = 32;
inline constexpr int trayStartGap = 8;
inline constexpr int traySection = 12;
inline constexpr int trayDividerH = 1;
inline constexpr int trayNavGap = 8;
inline constexpr int trayFooterH = 72;

trayPage planTrayPage(State st, const core::Snapshot& snap, const ViewModel& vm,
                      const i18n::Messages& m, Time now);
// The height of the start-button block: 32 compact, 84 with both starts, else 44.
int trayStartsHeight(const trayPage& p);
// The height of the page window.
int trayPageHeight(const trayPage& p);

// The window and screen operations of the page, replaceable so that the page logic runs
// without a screen. Unset ones get their defaults from `newTrayPage`.
struct trayOps {
  std::function<void(ui::Window*)> show;
  std::function<void(ui::Window*)> hide;
  std::function<void(ui::Window*, int, int)> resize;
  std::function<ui::Rect(ui::Window*)> bounds;
  // The tray icon's rectangle on the screen; all zero without a tray icon.
  std::function<ui::Rect()> iconBounds;
  std::function<ui::Point()> pointer;
  // Calls the callback on every mouse press anywhere on the screen until the answered
  // function is called.
  std::function<std::function<void()>(std::function<void()>)> watchClicks;
};

// A square icon button of the page (28 points, the glyph at 16 in faint).
ui::El trayIconButton(ui::Ctx& c, const ui::Icon& glyph, std::string_view label,
                      const instrumentPalette& p);

// A link that opens the main window on a tab, as the tray page links to the records: a full-width
// row of the tab's glyph (faint), the link's words (12 points times `scale`, muted) and a forward
// chevron, with the hover fill. The caller adds what a click does.
ui::El tabLink(ui::Ctx& c, const ui::Icon& glyph, std::string_view label,
               const instrumentPalette& p, float scale = 1);

}  // namespace qv::desktop
