#pragma once
// The voice panel's frame: the plan of the controls in its top row, the lines of the notification
// badge and the privacy sentence under them, the one-line caption, and the two control shapes the
// panel (and the tray page) draw with. The panel view itself is a method of the shell
// (shell_panel_frame.cpp); the body and cards are panel_body.cpp; the two windows panel_window.cpp.
//
// The plan functions are pure: no lock, no clock, no I/O, any thread. The control shapes build
// elements and so run on the UI thread inside a paint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/ui/element.h"
#include "internal/desktop/voice/paint.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// The panel's content height (the strip row adds 44).
inline constexpr int panelH = 480;
inline constexpr int topRowH = 36;
inline constexpr int captionH = 24;
inline constexpr float panelCircle = 28;  // round control diameter
inline constexpr float panelGlyph = 16;   // icon size in a round control
inline constexpr float chipPad = 6;       // text chip padding, vertical
inline constexpr float chipPadX = 10;     // text chip padding, horizontal
inline constexpr float primaryPadX = 12;  // horizontal padding of a text primary

enum class slotIcon : uint8_t {
  slotIconNone = 0,
  slotIconMic = 1,
  slotIconMicOff = 2,
  slotIconStop = 3,
  slotIconTasks = 4,
  slotIconSettings = 5,
  slotIconCancel = 6,
};

// The top row's control plan.
struct slotPlan {
  std::string Primary;  // the primary control's label; empty for none
  slotIcon PrimaryIcon = slotIcon::slotIconNone;
  std::string Stop;  // the cancel control's label; empty for none
  slotIcon StopIcon = slotIcon::slotIconNone;
  bool StopDanger = false;  // the cancel control in the danger colour
  bool operator==(const slotPlan&) const = default;
};

slotPlan panelSlots(State st, const ViewModel& vm, bool detailOpen, const i18n::Messages& m);

// The icon of a slot; null for slotIconNone.
const ui::Icon* slotGlyph(slotIcon icon);

// One line of the notification popover.
struct noticeLine {
  std::string Text;
  bool Danger = false;
  bool operator==(const noticeLine&) const = default;
};

// The shell's error line first (danger), then the façade's notices (warnings).
std::vector<noticeLine> noticeLines(std::string_view errText,
                                    const std::vector<std::string>& notices);

// Who shows the sign-in surface.
enum class loginSurface : uint8_t { loginNone = 0, loginPanel = 1, loginWindow = 2 };

// What the privacy sentences depend on.
struct privacyInputs {
  bool sessionOpen = false;
  bool muted = false;
  ASRRoute route = ASRRoute::ASRRouteUnknown;
  std::string ttsProvider;  // the configured speech synthesis provider
};

// The popover's privacy sentence.
std::string privacyDetail(const i18n::Messages& m, const privacyInputs& in);

// The caption under the panel's content.
struct captionLine {
  enum class tone : uint8_t { muted, warning, faint };
  std::string Text;  // empty: nothing is drawn
  tone Tone = tone::faint;
  bool operator==(const captionLine&) const = default;
};
captionLine panelCaption(const i18n::Messages& m, const DictationFeedbackLine& dictation,
                         const privacyInputs& in);

// The corners of the panel's background: the row's side is the square-ish one.
ui::Corners panelCorners(bool rowOnTop);

// The configuration the panel reads (the settings window keeps the persisted one).
struct panelPreferences {
  bool TipsSeen = false;        // "guide_tips_seen"
  std::string DictationHotkey;  // "dictation_hotkey"
  std::string ASRProvider;      // "asr_provider"
  std::string TTSProvider;      // "tts_provider"
};

// The two control shapes. `slotChip` without an icon is a plain text button (padding 6 by 10)
// in `tint`; with one, a 28-point round plain button with the icon. `slotPrimary` with an icon
// is a 28-point round primary button with the icon in the accent-text colour; without one a
// primary text button (padding 6 by 12). Both answer whether they were clicked.
bool slotChip(ui::Ctx& c, const ui::Icon* icon, std::string_view label, ui::Color tint);
bool slotPrimary(ui::Ctx& c, const ui::Icon* icon, std::string_view label, bool disabled,
                 const instrumentPalette& pal);

}  // namespace qv::desktop
