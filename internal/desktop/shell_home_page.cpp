/*
 * Draws the settings home page: a card of key rows, then what is still missing before the app is
 * ready, then today's usage. The key caps show the drafted accelerator, or the one in effect, and
 * a click on them arms capture. Every capture step goes through the home hooks (draftHotkey,
 * armedField, arm, disarm, captureKey), and each hook is checked before the call, so an unset hook
 * falls back to the key in effect or to no capture at all. Hover and focus flags live in two-slot
 * arrays on the shell (slot 1 for dictation, 0 otherwise) and persist between passes.
 */
#include <algorithm>

#include "internal/desktop/pages/home_page.h"
#include "internal/desktop/settings/hotkey_capture.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/sidebar.h"
#include "internal/settings/hotkey.h"

namespace qv::desktop {

// One cap of a combination; every cap of a field gets the same hovered flag, so the whole
// combination lights up together.
void shell::homeKeyCap(ui::Ctx& c, const instrumentPalette& p, std::string_view text,
                       bool hovered) {
  float scale = c.TextScale();
  c.Row([&] { c.Text(text).FontSize(12 * scale).Color(p.text).SingleLine(); })
      .Height(22)
      .Width(measureW(c, 12, 14, {std::string(text)}))
      .Radius(5)
      .Background(hovered ? p.surfacePressed : p.surfaceHover)
      .Border(p.surfacePressed)
      .Center();
}

void shell::hotkeyCaps(ui::Ctx& c, const instrumentPalette& p, int field) {
  i18n::Messages m = messages();
  // An empty draft, or no hook, falls back to the accelerator the app has in effect, so a field
  // cleared with Backspace still shows the current key.
  std::string accel = home.draftHotkey ? home.draftHotkey(field) : "";
  if (accel.empty())
    accel = field == desktop::dictationHotkey ? app->DictationKey() : app->Hotkey();
  int armedNow = home.armedField ? home.armedField() : desktop::noHotkey;
  std::string label = settings::AcceleratorLabel(accel);
  std::vector<std::string> caps;
  // While this field is armed, its caps are replaced by the single record prompt; otherwise
  // keyCaps splits the label into one cap per key.
  if (armedNow == field) {
    caps.emplace_back(m.Settings.KeyRecord);
  } else {
    caps = keyCaps(label);
  }
  // A reference into the shell's array, so the hover seen in this pass is still known in the next
  // one.
  bool& hovered = capsHovered[field == desktop::dictationHotkey ? 1 : 0];
  // A key per field keeps the two caps buttons apart from one pass to the next.
  c.Key("caps" + std::to_string(field));
  ui::El b = c.Button(label,
                      [&] {
                        c.Row([&] {
                           for (const std::string& cap : caps) homeKeyCap(c, p, cap, hovered);
                         })
                            .Align(ui::Align::Center)
                            .Gap(4);
                      })
                 .Plain()
                 .Height(22)
                 .Padding(0)
                 .Label(label)
                 .Focusable();
  // Without the hook, key events on the caps are not routed to capture.
  if (home.captureKey) b.OnKey(home.captureKey);
  // A hover change is only visible after a repaint, so one more frame is requested instead of
  // waiting for the next tick.
  if (b.Hovered() != hovered) {
    hovered = b.Hovered();
    c.RequestFrame();
  }
  // Capture ends when the keyboard focus leaves the caps it was armed on (a click does not
  // always move the focus, so only a focus the caps had and lost counts).
  bool& held = capsFocused[field == desktop::dictationHotkey ? 1 : 0];
  // The click clears held, so only a focus gained after arming can end the capture; armHotkey
  // ignores the call while another field is already armed.
  if (b.Clicked()) {
    held = false;
    if (home.arm) home.arm(field);
    c.RequestFrame();  // the caps show the prompt from the next pass
  } else if (armedNow == field) {
    // Focus while armed is recorded; the pass that finds it lost, after it was held, disarms.
    if (b.Focused()) {
      held = true;
    } else if (held) {
      held = false;
      if (home.disarm) home.disarm();
    }
  }
}

// One row of the keys card; a row passed noHotkey shows only its title and help, with no caps,
// status or shortcut note.
void shell::homeKeyRow(ui::Ctx& c, const instrumentPalette& p, std::string_view title,
                       std::string_view help, int field) {
  float scale = c.TextScale();
  c.Column([&] {
     c.Row([&] {
        c.Text(title).Bold().FontSize(14 * scale).Color(p.text).Grow().Shrink();
        if (field != desktop::noHotkey) hotkeyCaps(c, p, field);
      })
         .FillWidth()
         .Align(ui::Align::Center)
         .Gap(10);
     c.Text(help).FontSize(14 * scale).Color(p.muted);
     if (field != desktop::noHotkey) {
       // Any field other than the toggle key reads the dictation status; an empty status adds no
       // line.
       std::string problem =
           field == desktop::toggleHotkey ? app->HotkeyStatus() : app->DictationKeyStatus();
       if (!problem.empty()) c.Text(problem).FontSize(12 * scale).Color(p.danger);
       // Where the desktop binds the keys, what it made of them.
       std::string registered = field == desktop::toggleHotkey ? hotkey : dictationHotkey;
       // Skipped while any field is armed: capture unregisters both keys and clears these strings,
       // so there would be nothing bound to describe.
       if (shortcuts != nullptr && !registered.empty() && hotkeyArmed == desktop::noHotkey) {
         ui::ShortcutState st = shortcuts->State(registered);
         std::string note = shortcutNote(messages(), st);
         if (!note.empty()) {
           // Only Refused and Unsupported notes use the danger colour; every other kind is muted.
           bool bad = st.How == ui::ShortcutState::Kind::Refused ||
                      st.How == ui::ShortcutState::Kind::Unsupported;
           c.Text(note).FontSize(12 * scale).Color(bad ? p.danger : p.muted);
         }
       }
     }
   })
      .FillWidth()
      .Padding(8, 14)
      .Gap(3);
}

// Lays out the page top to bottom: the title, the keys card, the missing-parts status, the usage
// row and two footnotes.
void shell::settingsHomePage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  float scale = c.TextScale();
  c.Scroll(
       nullptr,
       [&] {
         c.Column([&] {
            settingsPageTitle(c, m.Home.SectionHowTo);
            // The keys card.
            c.Column([&] {
               homeKeyRow(c, p, m.Home.HowTalk, m.Home.HowTalkHelp, desktop::toggleHotkey);
               c.Divider().Background(p.divider);
               homeKeyRow(c, p, m.Home.HowDictate, m.Home.HowDictateHelp, desktop::dictationHotkey);
               c.Divider().Background(p.divider);
               // The task row has no hotkey, so it shows only its title and help.
               homeKeyRow(c, p, m.Home.HowTask, m.Home.HowTaskHelp, desktop::noHotkey);
               c.Divider().Background(p.divider);
               c.Column([&] { c.Text(m.Home.ShortcutHint).FontSize(12 * scale).Color(p.faint); })
                   .FillWidth()
                   .Padding(9, 14);
             })
                .FillWidth()
                .Radius(10)
                .Background(p.surface)
                .Border(p.divider)
                .Padding(10, 0, 0, 0);
            homeStatus(c, p, m);
            homeUsage(c, p, m);
            c.Column([&] {
               c.Text(m.Home.HowRecordsHelp).FontSize(12 * scale).Color(p.faint);
               c.Text(m.Home.HowBackgroundHelp).FontSize(12 * scale).Color(p.faint);
             })
                .FillWidth()
                .Gap(3)
                .Padding(4, 0, 0, 0);
          })
             .FillWidth()
             .Gap(8);
       })
      .FillWidth()
      .Grow();
}

// A single Ready line only when the model, dictation and read aloud are all ready (read aloud
// counts as ready when switched off); otherwise a group lists each missing part with a way to fix
// it.
void shell::homeStatus(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  core::Snapshot snap = app->state->Snapshot();
  // Without the hook a default homeConfig is used.
  homeConfig cfg = home.config ? home.config() : homeConfig{};
  bool readAloud = cfg.ReadAloudOff || snap.ReadAloudReady;
  if (snap.Ready && snap.DictationReady && readAloud) {
    c.Text(m.Home.Ready).FontSize(14 * c.TextScale()).Color(p.accent);
    return;
  }
  // An empty provider counts as local: both "" and "local" let the in-place download row appear.
  auto local = [](const std::string& provider) { return provider.empty() || provider == "local"; };
  settingsGroup(
      c, m.Home.MissingTitle,
      [&](settingsCard& card) {
        auto go = [&](std::string_view label, int t) {
          // The returned lambda draws a button whose click switches to the given tab.
          return [this, &c, label, t] { c.Button(label).OnClick([this, t] { goToTab(t); }); };
        };
        if (!snap.Ready) card.status(m.Home.ModelLabel, go(m.Home.GoModel, tabModel), p.text);
        if (!snap.DictationReady) {
          // The in-place download row needs the packages to be missing, a local provider and the
          // hook; any other case, such as a non-local ASR provider, gets a link to the voice tab
          // instead.
          if (missingPackages(home, {"asr", "guard"}) && local(cfg.ASRProvider) &&
              home.downloadRow) {
            card.raw([&] {
              home.downloadRow(c, m.Settings.DictationDownloadLabel, {"asr", "guard"},
                               m.Settings.DictationDownloadHint);
            });
          } else {
            card.status(m.Settings.DictationDownloadLabel, go(m.Home.GoVoice, tabVoice), p.text);
          }
        }
        // With read aloud switched off it never appears as missing.
        if (!cfg.ReadAloudOff && !snap.ReadAloudReady) {
          if (missingPackages(home, {"tts"}) && local(cfg.TTSProvider) && home.downloadRow) {
            card.raw([&] {
              home.downloadRow(c, m.Settings.ReadAloudDownloadLabel, {"tts"},
                               m.Settings.ReadAloudDownload);
            });
          } else {
            card.status(m.Settings.ReadAloudDownloadLabel, go(m.Home.GoVoice, tabVoice), p.text);
          }
        }
      },
      p);
}

// Nothing at all, not even the heading, is drawn when there are no cards or no hook.
void shell::homeUsage(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  std::vector<homeCard> cards = home.todayUsage ? home.todayUsage() : std::vector<homeCard>{};
  if (cards.empty()) return;
  float scale = c.TextScale();
  c.Text(m.Settings.UsageToday).FontSize(12 * scale).Color(p.faint).Padding(10, 0, 6, 0);
  c.Row([&] {
     for (size_t i = 0; i < cards.size(); i++) {
       // A one-wide divider goes before every card but the first, so three cards get two dividers.
       if (i > 0) c.Row().Width(1).Height(46).Background(p.divider);
       const homeCard& k = cards[i];
       c.Column([&] {
          c.Text(k.Label).FontSize(12 * scale).Color(p.faint);
          // A card flagged Warn shows its value in the warning colour.
          c.Text(k.Value).Bold().FontSize(16 * scale).Color(k.Warn ? p.warning : p.text);
          c.Text(k.Note).FontSize(12 * scale).Color(p.faint).SingleLine();
        })
           .Grow()
           .Padding(0, 13)
           .Gap(1);
     }
   })
      .FillWidth()
      .Radius(10)
      .Background(p.surface)
      .Border(p.divider)
      .Padding(8, 0, 9, 0)
      .Align(ui::Align::Center);
}

}  // namespace qv::desktop
