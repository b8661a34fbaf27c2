/*
 * Draws the main window's frame on each pass: mainWindowFrame lays the sidebar from mainSidebar
 * beside the current tab's page, then the top-up and sign-in modals. The sidebar first derives
 * `nav` from `tab`. It then draws the navigation entries, whose clicks set both fields, and the
 * foot with the account avatar and the version line. Last it derives `tab` back from `nav`, which
 * turns any out-of-range tab into home. The account menu and the update panel live in the shell's
 * `accountOpen` and `updateOpen`, and opening one clears the other; the account source is loaded
 * once per shell through `accountLoaded`.
 */
#include "internal/desktop/sidebar.h"

#include <algorithm>
#include <ctime>

#include "internal/base/gofmt.h"
#include "internal/desktop/account/topup.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

namespace {

// "unverified" counts as signed in; any other state, including the "signed_out" default, does not.
bool signedIn(const AccountView& a) { return a.State == "signed_in" || a.State == "unverified"; }

// The offered version, with its release day when the release time is known.
std::string offeredLine(const UpdateView& u) {
  std::string line = u.Version;
  // A default Time means the release time is unknown; an empty version stays empty even when a
  // time is known.
  if (u.Released == Time{} || line.empty()) return line;
  // Converted to system_clock's own duration first, because to_time_t takes only that time point
  // type.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(u.Released));
  std::tm tm{};
  // The day is in local time; tm_year counts from 1900 and tm_mon from 0, hence the offsets below.
  localtime_r(&secs, &tm);
  return line + " · " + Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// "en" when the table in use is the English one, else "zh".
std::string_view interfaceLanguage(const i18n::Messages& m) {
  // Decided by comparing a single label with the English table's.
  return m.Home.Tab == i18n::En().Home.Tab ? i18n::LangEn : i18n::LangZh;
}

void navEntry(shell& s, ui::Ctx& c, const instrumentPalette& p, int t, std::string_view label,
              const ui::Icon& glyph) {
  float scale = c.TextScale();
  // The highlight follows `nav`, which mainSidebar has just set from `tab`.
  bool current = s.nav == navIDs[t];
  c.Key(navIDs[t]);
  ui::El b = c.Button(label,
                      [&] {
                        c.Icon(glyph).Size(15, 15).Color(current ? p.accent : p.muted);
                        c.Text(label).FontSize(13 * scale).Color(p.text).Ellipsis().Shrink();
                      })
                 .Plain()
                 .FillWidth()
                 .Height(30)
                 .Padding(0, 10)
                 .Radius(7)
                 .Gap(9)
                 .Justify(ui::Justify::Start)
                 .Align(ui::Align::Center)
                 .Role(ui::Role::ListItem);
  // The current entry gets the pressed colour, another entry under the pointer gets the hover
  // colour, and the rest get none.
  if (current) {
    b.Background(p.surfacePressed);
  } else if (b.Hovered()) {
    b.Background(p.surfaceHover);
  }
  // The click lands between two passes, so it moves the tab too: the next pass starts by
  // deriving `nav` from `tab`.
  std::string id(navIDs[t]);
  // The handler runs after this function returns, so the id and tab are captured by value and only
  // the shell by reference.
  b.OnClick([&s, id, t] {
    s.nav = id;
    s.tab = t;
  });
}

void navSection(ui::Ctx& c, const instrumentPalette& p, std::string_view title) {
  c.Text(title).FontSize(11 * c.TextScale()).Color(p.faint).Bold().Padding(10, 10, 4, 10);
}

void accountPopover(shell& s, ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                    AccountSource* src, const AccountView& a) {
  float scale = c.TextScale();
  // The email, the balance and an optional stale-balance warning sit above a divider, followed by
  // the two action rows; accountMenuWidth sizes the menu so the rows fit.
  c.Column([&] {
     c.Column([&] {
        c.Text(a.Email).FontSize(12 * scale).Color(p.muted).SingleLine();
        c.Text(accountBalanceLine(a.BalanceMicroUSD, a.BalanceKnown, m))
            .FontSize(12 * scale)
            .Color(p.muted)
            .SingleLine();
        if (a.BalanceStale) {
          c.Text(m.TopUp.BalanceStale).FontSize(12 * scale).Color(p.warning).SingleLine();
        }
      })
         .FillWidth()
         .Gap(2)
         .Padding(2, 4, 2, 4);
     c.Divider().Background(p.divider);
     // Each action closes the menu before acting. The shell's own openTopUp hook, when set, takes
     // precedence over the source; if the source is null and no hook is set, nothing more happens.
     if (accountMenuActionRow(c, p, m.TopUp.Title, icons().iconWallet)) {
       s.accountOpen = false;
       if (s.openTopUp) {
         s.openTopUp();
       } else if (src != nullptr) {
         src->OpenTopUp();
       }
     }
     if (accountMenuActionRow(c, p, m.Feedback.LoginSignOut, icons().iconSignOut)) {
       s.accountOpen = false;
       if (src != nullptr) src->SignOut();
     }
   })
      .Width(accountMenuWidth(c, m, a))
      .Gap(8)
      .Padding(accountMenuPad);
}

void accountAvatar(shell& s, ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                   AccountSource* src, const AccountView& a) {
  bool in = signedIn(a);
  std::string label = in ? a.Email : std::string(m.Feedback.Login);
  std::string initial;
  if (in && !a.Email.empty()) {
    // The first character, upper-cased when it is a plain letter.
    size_t n = 1;
    auto lead = static_cast<unsigned char>(a.Email[0]);
    if (lead >= 0xF0) {
      n = 4;
    } else if (lead >= 0xE0) {
      n = 3;
    } else if (lead >= 0xC0) {
      n = 2;
    }
    // The min keeps a sequence cut short at the end of the string within bounds.
    initial = a.Email.substr(0, std::min(n, a.Email.size()));
    if (n == 1 && initial[0] >= 'a' && initial[0] <= 'z') initial[0] = initial[0] - 'a' + 'A';
  }
  ui::El avatar = c.Button(label,
                           [&] {
                             if (in) {
                               c.Text(initial).FontSize(11).Bold().Color(p.accentText);
                             } else {
                               c.Icon(icons().iconPerson).Size(14, 14).Color(p.muted);
                             }
                           })
                      .Plain()
                      .Size(24, 24)
                      .Radius(12)
                      .Padding(0)
                      .Center()
                      .Tooltip(label)
                      .Label(label)
                      .Background(in ? p.accent : p.surfaceHover);
  // When signed out, a click opens the sign-in window about conversations and returns before any
  // popover is drawn. When signed in, it toggles the menu, closes the update panel, and asks the
  // source to verify the account when the menu opens.
  if (avatar.Clicked()) {
    if (!in) {
      s.accountOpen = false;
      openSignInWindow(s.login, loginAboutConversation);
      return;
    }
    s.accountOpen = !s.accountOpen;
    s.updateOpen = false;
    if (s.accountOpen && src != nullptr) src->EnsureVerified();
  }
  // Only the signed-in avatar anchors the menu.
  if (!in) return;
  c.Popover(&s.accountOpen, avatar, [&] { accountPopover(s, c, p, m, src, a); });
}

void versionFoot(shell& s, ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  std::shared_ptr<UpdateSource> src = s.app->Updates();
  // With no update source there is no version line.
  if (!src) return;
  UpdateView u = src->Status();
  // Not a structured binding: the button's content captures the line.
  const std::pair<std::string, bool> foot = versionFootLine(m, u);
  const std::string& line = foot.first;
  const bool asking = foot.second;
  if (line.empty()) return;
  float scale = c.TextScale();
  // A line that does not ask for attention is shown as plain text and closes any open update
  // panel, so a state that stops asking closes the panel on the next pass.
  if (!asking) {
    s.updateOpen = false;
    // Wrapped within the sidebar rather than across its edge.
    c.Text(line).FontSize(12 * scale).Color(p.faint).TextAlign(ui::TextAlign::End).Shrink();
    return;
  }
  ui::El b = c.Button(line,
                      [&] {
                        c.Text(line)
                            .FontSize(12 * scale)
                            .Color(p.warning)
                            .TextAlign(ui::TextAlign::End)
                            .Shrink();
                      })
                 .Plain()
                 .Padding(0)
                 .Shrink()
                 .Tooltip(m.Settings.UpdateCheck);
  // Toggles the update panel and closes the account menu, keeping the two exclusive.
  if (b.Clicked()) {
    s.updateOpen = !s.updateOpen;
    s.accountOpen = false;
  }
  c.Popover(&s.updateOpen, b, [&] { updatePanel(s, c, m, u, p); });
}

void sidebarFoot(shell& s, ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  std::shared_ptr<AccountSource> src = s.app->Account();
  // accountLoaded makes the load happen once per shell rather than once per pass.
  if (src && !s.accountLoaded) {
    s.accountLoaded = true;
    src->Load();
  }
  // Without a source the view reads signed_out and no avatar is drawn.
  AccountView a;
  a.State = "signed_out";
  if (src) a = src->Status();
  // A sign-out noticed mid-run closes a menu left open.
  if (!signedIn(a)) s.accountOpen = false;
  c.Row([&] {
     if (src) accountAvatar(s, c, p, m, src.get(), a);
     c.Spacer();
     versionFoot(s, c, p, m);
   })
      .FillWidth()
      .Align(ui::Align::Center)
      .Gap(8)
      .Padding(4, 9, 10, 9);
}

}  // namespace

std::string_view navLabel(const i18n::Messages& m, int tab) {
  // Ordered as navIDs, with one label per tab, so the tab constants index both.
  const std::string_view labels[] = {m.Home.Tab,
                                     m.History.TabConversation,
                                     m.History.TabDictation,
                                     m.Vocabulary.Tab,
                                     m.Settings.TabGeneral,
                                     m.Settings.TabVoice,
                                     m.Settings.TabModels,
                                     m.Settings.TabAssistant,
                                     m.Settings.TabExtensions,
                                     m.Settings.TabUsage,
                                     m.Feedback.Tab};
  // Outside 0 to 10, for example 11 or -1, the home label is returned.
  if (tab < 0 || tab >= static_cast<int>(navIDs.size())) return labels[tabHome];
  return labels[tab];
}

std::string_view navOf(int tab) {
  if (tab < 0 || tab >= static_cast<int>(navIDs.size())) return navIDs[tabHome];
  return navIDs[tab];
}

int tabOf(std::string_view nav) {
  // A linear search over the eleven ids; any other text, including the empty string, gives -1.
  for (size_t i = 0; i < navIDs.size(); i++) {
    if (navIDs[i] == nav) return static_cast<int>(i);
  }
  return -1;
}

std::pair<std::string, bool> versionFootLine(const i18n::Messages& m, const UpdateView& u) {
  // The checks run in this order; a missing current version hides the line whatever the state.
  if (u.Current.empty()) return {"", false};
  if (u.State == "failed") return {std::string(m.Home.UpdateFailed), true};
  if (u.State == "staged") return {Sprintf(m.Home.UpdateStagedFmt, u.Version), true};
  if (u.State == "available") return {Sprintf(m.Home.VersionNextFmt, u.Current, u.Version), true};
  if (u.State == "downloading") {
    // Gives a whole percent, truncated and clamped: 50 of 200 gives 25, 1 of 3 gives 33, 300 of
    // 200 gives 150 and then 100, and a zero total gives 0.
    int64_t pct = u.Total > 0 ? std::clamp<int64_t>(u.Done * 100 / u.Total, 0, 100) : 0;
    return {Sprintf(m.Home.UpdateDownloadingFmt, pct), true};
  }
  // Any other state, such as "current" or "idle", shows the plain version, with the development
  // note added when Dev is set.
  std::string line = Sprintf(m.Home.VersionFmt, u.Current);
  if (u.Dev) line += " · " + std::string(m.Settings.UpdateDevBuild);
  return {line, false};
}

std::string_view updateFailureText(const i18n::Messages& m, std::string_view err) {
  const i18n::SettingsText& t = m.Settings;
  if (err == "space") return t.UpdateSpaceFailed;
  if (err == "stage") return t.UpdateStageFailed;
  if (err == "checksum") return t.UpdateChecksumFailed;
  if (err == "manifest") return t.UpdateManifestFailed;
  if (err == "platform") return t.UpdatePlatformFailed;
  if (err == "signature") return t.UpdateSignatureFailed;
  // Any other word, including the empty string, reads as a network failure.
  return t.UpdateNetworkFailed;
}

std::string_view updateNotes(const UpdateView& u, std::string_view lang) {
  // Each language falls back to the other's notes; when both are empty the result is empty.
  if (lang == i18n::LangEn) return u.NotesEn.empty() ? u.NotesZh : u.NotesEn;
  return u.NotesZh.empty() ? u.NotesEn : u.NotesZh;
}

float accountMenuWidth(const ui::Ctx& c, const i18n::Messages& m, const AccountView& a) {
  float scale = c.TextScale();
  auto w = [&](std::string_view s, float n) { return c.MeasureText(s, n * scale).W; };
  // Each text is measured at the size the popover draws it, scaled by the text scale.
  float content =
      std::max(w(a.Email, 12), w(accountBalanceLine(a.BalanceMicroUSD, a.BalanceKnown, m), 12));
  if (a.BalanceStale) content = std::max(content, w(m.TopUp.BalanceStale, 12));
  // Adds the info column's 4-point padding on each side.
  content += 8;
  // An action row needs its wider label at 14 points plus row padding on both sides, the icon and
  // the gap: the label plus 2·8 + 14 + 8 = 38 points.
  float actions = std::max(w(m.TopUp.Title, 14), w(m.Feedback.LoginSignOut, 14)) +
                  2 * accountRowPad + accountRowIcon + accountRowGap;
  // Theme spacing is added twice more, falling back to 4 when unset; with that fallback the result
  // is the wider part plus 2·10 + 2·4 = 28, capped at 240.
  float u = c.Theme().Spacing > 0 ? c.Theme().Spacing : 4;
  return std::min(accountMenuMaxW, std::max(content, actions) + 2 * accountMenuPad + 2 * u);
}

bool accountMenuActionRow(ui::Ctx& c, const instrumentPalette& p, std::string_view label,
                          const ui::Icon& glyph) {
  float scale = c.TextScale();
  ui::El b = c.Button(label,
                      [&] {
                        c.Row([&] {
                           c.Icon(glyph).Size(accountRowIcon, accountRowIcon).Color(p.text);
                           c.Text(label).FontSize(14 * scale).Color(p.text);
                         })
                            .FillWidth()
                            .Align(ui::Align::Center)
                            .Gap(accountRowGap);
                      })
                 .Plain()
                 .FillWidth()
                 .Height(30)
                 .Radius(6)
                 .Padding(0, accountRowPad);
  if (b.Hovered()) b.Background(p.surfaceHover);
  // True only on the pass that reports the click.
  return b.Clicked();
}

void updatePanel(shell& s, ui::Ctx& c, const i18n::Messages& m, const UpdateView& u,
                 const instrumentPalette& p) {
  float scale = c.TextScale();
  std::shared_ptr<UpdateSource> src = s.app->Updates();
  c.Column([&] {
     std::string offered = offeredLine(u);
     if (!offered.empty()) c.Text(offered).FontSize(12 * scale).Color(p.faint);
     // A failed update shows its failure sentence and only the check button; the early return
     // leaves out the notes and the other buttons.
     if (u.State == "failed") {
       c.Text(updateFailureText(m, u.Err)).FontSize(12 * scale).Color(p.warning);
       if (c.Button(m.Settings.UpdateCheck).Clicked()) {
         s.updateOpen = false;
         if (src) src->Check();
       }
       return;
     }
     std::string_view notes = updateNotes(u, interfaceLanguage(m));
     if (!notes.empty()) {
       // Notes scroll within 60 spacing units, which is 240 points at the fallback unit of 4.
       float unit = c.Theme().Spacing > 0 ? c.Theme().Spacing : 4;
       c.Scroll(nullptr, [&] { c.Text(notes).FontSize(12 * scale).Color(p.muted); })
           .FillWidth()
           .MaxHeight(60 * unit);
     }
     // A staged update installs through the shell's requestInstall and an available one downloads
     // through the source; each click closes the panel first.
     if (u.State == "staged" && c.Button(m.Settings.UpdateInstallNow).Clicked()) {
       s.updateOpen = false;
       s.requestInstall();
     }
     if (u.State == "available" && c.Button(m.Settings.UpdateDownload).Clicked()) {
       s.updateOpen = false;
       if (src) src->Download();
     }
   })
      .Width(updatePanelW)
      .Gap(8);
}

void mainSidebar(shell& s, ui::Ctx& c, const instrumentPalette& p) {
  // A copy, taken once per pass.
  i18n::Messages m = s.messages();
  // Out-of-range tabs map to "home" here, so the list always has a current entry.
  s.nav = std::string(navOf(s.tab));
  std::array<ui::Icon, 6> settingsGlyphs = settingsIcons();
  const iconSet& ic = icons();
  c.Column([&] {
     c.Row().FillWidth().MinHeight(titleBand);
     c.Scroll(nullptr,
              [&] {
                c.Column([&] {
                   navEntry(s, c, p, tabHome, navLabel(m, tabHome), ic.iconHome);
                   navSection(c, p, m.History.Title);
                   navEntry(s, c, p, tabConversation, navLabel(m, tabConversation), ic.iconChat);
                   navEntry(s, c, p, tabDictation, navLabel(m, tabDictation), ic.iconMic);
                   navEntry(s, c, p, tabVocabulary, navLabel(m, tabVocabulary), ic.iconBook);
                   navSection(c, p, m.Settings.Title);
                   // The six settings tabs run consecutively from tabGeneral and pair in order
                   // with the six glyphs of settingsIcons.
                   for (int i = 0; i < 6; i++) {
                     navEntry(s, c, p, tabGeneral + i, navLabel(m, tabGeneral + i),
                              settingsGlyphs[i]);
                   }
                   c.Spacer(8);
                   navEntry(s, c, p, tabFeedback, navLabel(m, tabFeedback), ic.iconFeedback);
                 })
                    .FillWidth()
                    .Gap(1)
                    .Padding(0, 8)
                    .Role(ui::Role::List);
              })
         .FillWidth()
         .Grow();
     sidebarFoot(s, c, p, m);
   })
      .Width(sidebarW)
      .FillHeight()
      .Background(p.surface)
      .Padding(0, 1, 0, 0)
      .PaintOver([color = p.divider](ui::Painter& g, ui::RectF r) {
        g.FillRect({r.X + r.W - 1, r.Y, 1, r.H}, ui::Brush(color));
      });
  // Picks up a click's nav and normalises the tab: a tab of 11 became "home" above and now becomes
  // 0.
  int t = tabOf(s.nav);
  if (t >= 0) s.tab = t;
}

void mainWindowFrame(shell& s, ui::Ctx& c, const instrumentPalette& p) {
  c.Root().Background(p.bg);
  c.Row([&] {
     mainSidebar(s, c, p);
     c.Column([&] {
        int t = s.tab;
        // The tab must index the page table and its entry must be set; otherwise the placeholder
        // is drawn.
        if (t >= 0 && t < static_cast<int>(s.pages.size()) && s.pages[t]) {
          s.pages[t](c, p);
        } else {
          // A page this build does not have: its name and nothing that pretends to work.
          c.Text(navLabel(s.messages(), t)).FontSize(20 * c.TextScale()).Bold().Color(p.text);
        }
        // The shell's error text, when set, appears under whichever page is drawn.
        if (!s.errText.empty()) {
          c.Text(s.errText).FontSize(12 * c.TextScale()).Color(p.danger);
        }
      })
         .Width(0)  // the page takes the width left beside the sidebar, whatever its text
         .Grow()
         .FillHeight()
         .Clip()
         .Padding(titleBand, 24, 24, 24)
         .Gap(8);
   })
      .FillWidth()
      .FillHeight();
  // Over every page: the top-up dialog, then the sign-in it may have opened.
  s.topUpModal(c);
  s.accountLoginModal(c);
}

void shell::goToTab(int t) {
  // Sets both fields so the sidebar's first derivation agrees with the request, then invalidates
  // the view.
  tab = t;
  nav = std::string(navOf(t));
  invalidate();
}

}  // namespace qv::desktop
