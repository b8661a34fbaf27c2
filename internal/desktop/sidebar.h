#pragma once
// The main window's frame: the sidebar on its leading side (the navigation between the eleven
// pages, the account avatar with its menu, the version line and the update panel it opens) and
// the page area beside it, which draws the page of the current tab from the shell's page table.
//
// The current page is the shell's `tab`; the sidebar's list selects by the shell's `nav` (the
// page's navigation id) and the two are mapped onto each other on every pass. The account menu
// and the update panel exclude each other. UI thread only; the account and update sources are
// reached through the façade's accessors and answer at once.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/desktop/account/feedback.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/sources.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/ui/element.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

class shell;

// Points.
inline constexpr float sidebarW = 200;
inline constexpr float titleBand = 44;
inline constexpr float accountMenuPad = 10;
inline constexpr float accountRowPad = 8;
inline constexpr float accountRowIcon = 14;
inline constexpr float accountRowGap = 8;
inline constexpr float accountMenuMaxW = 240;
inline constexpr float updatePanelW = 280;

// The navigation ids of the eleven pages in tab order.
inline constexpr std::array<std::string_view, 11> navIDs = {
    "home",  "conversation", "dictation",  "vocabulary", "general", "voice",
    "model", "assistant",    "extensions", "usage",      "feedback"};

// The id of `tab`; "home" outside 0 to 10.
std::string_view navOf(int tab);
// The sidebar entry's text of `tab` ("Home" outside 0 to 10).
std::string_view navLabel(const i18n::Messages& m, int tab);
// The tab of a navigation id; -1 for any other text.
int tabOf(std::string_view nav);

// The version line under the sidebar and whether it asks for attention (an update failed, is
// available, downloading or staged). Empty without a current version.
std::pair<std::string, bool> versionFootLine(const i18n::Messages& m, const UpdateView& u);

// The failure sentence of an update's failure word (the network one for words not known).
std::string_view updateFailureText(const i18n::Messages& m, std::string_view err);

// The release notes in the interface language `lang` ("en" or "zh"), falling back to the other
// language's notes when those are empty.
std::string_view updateNotes(const UpdateView& u, std::string_view lang);

// The account menu's width: its widest line or action, the paddings, at most 240.
float accountMenuWidth(const ui::Ctx& c, const i18n::Messages& m, const AccountView& a);

// The sidebar column; maps `tab` to `nav` before and `nav` back to `tab` after.
void mainSidebar(shell& s, ui::Ctx& c, const instrumentPalette& p);
// The sidebar beside the page area with the current tab's page (or a placeholder).
void mainWindowFrame(shell& s, ui::Ctx& c, const instrumentPalette& p);
// One row of the account menu; answers whether it was clicked.
bool accountMenuActionRow(ui::Ctx& c, const instrumentPalette& p, std::string_view label,
                          const ui::Icon& glyph);
// The update panel for `u`; its buttons act on the shell's update source.
void updatePanel(shell& s, ui::Ctx& c, const i18n::Messages& m, const UpdateView& u,
                 const instrumentPalette& p);

}  // namespace qv::desktop
