#pragma once
// The desktop's small vector icons, parsed once at start and shared by every surface. All but
// one are drawn on a 16 × 16 view box in the colour of the element that shows them.
//
// `loadIcons` parses them (the shell calls it while it builds the UI; a failure stops start-up);
// `icons()` answers the parsed set afterwards (empty icons before). UI thread.

#include <array>

#include "internal/base/error.h"
#include "internal/desktop/ui/icon.h"

namespace qv::desktop {

struct iconSet {
  ui::Icon iconCopy, iconPlay, iconStop, iconAgain, iconCheck, iconLoginBrowser;
  ui::Icon iconFeedbackBug, iconFeedbackIdea, iconFeedbackNote;
  ui::Icon iconHome, iconChat, iconMic, iconSliders, iconSpeaker, iconChip, iconPerson;
  ui::Icon iconSignOut, iconPlug, iconChart, iconWallet, iconBook, iconFeedback;
  ui::Icon panelMicOff, panelStop, panelCancel, panelTasks, panelSettings, panelBack;
  ui::Icon stripOriginal, stripCheck, stripChevronUp, stripChevronDown, stripMore, stripSend;
};

// Parses every icon; "desktop: icon NAME: …" for one that does not parse.
Error loadIcons();
const iconSet& icons();

// The icons of the six settings groups of the main window's sidebar, in order: General, Voice,
// Models, Assistant, Extensions, Usage.
std::array<ui::Icon, 6> settingsIcons();

}  // namespace qv::desktop
