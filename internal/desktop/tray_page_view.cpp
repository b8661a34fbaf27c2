// The tray page's content: a rounded card with the title line, the state line, the planned
// cards with their buttons, the start buttons and two links into the main window's records.
// Rebuilt on every repaint of the page; the page's text sizes are fixed (not scaled).

#include "internal/base/gofmt.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

namespace {

// Picks the card's dot colour from the row kind: problems use danger, confirmations use warning,
// dictation and conversation cards use the accent, and every other kind falls back to muted.
Color dotColor(trayRowKind k, const instrumentPalette& p) {
  switch (k) {
    case trayRowKind::trayRowProblem:
      return p.danger;
    case trayRowKind::trayRowConfirm:
      return p.warning;
    case trayRowKind::trayRowDictation:
    case trayRowKind::trayRowConversation:
      return p.accent;
    default:
      return p.muted;
  }
}

// Draws a circle, because the radius is half the side (side 8 gives radius 4). NoShrink keeps the
// dot from being squeezed when the ellipsized text beside it runs out of room.
ui::El dot(ui::Ctx& c, float side, Color color) {
  return c.Row().Size(side, side).Radius(side / 2).Background(color).NoShrink();
}

// The card's second line: the balance sentence on a credit card, and the count of the other
// running tasks after the card's own detail.
std::string rowDetail(const trayRow& r, const i18n::Messages& m) {
  // On a credit card the row's own detail is dropped and the top-up sentence is shown in its
  // place.
  std::string detail =
      r.Fix == trayFix::trayFixCredit ? std::string(m.TopUp.PreviousInsufficient) : r.Detail;
  // With no others the detail is returned unchanged, possibly empty, and the caller then draws no
  // second line.
  if (r.Others > 0) {
    std::string others = Sprintf(m.Tray.TaskOthersFmt, r.Others);
    // Joins the two parts with a middle dot. For example, detail "Renaming" with Others 2 gives
    // "Renaming · 2 more". An empty detail leaves only the count.
    detail = detail.empty() ? others : detail + " · " + others;
  }
  return detail;
}

}  // namespace

// Builds a 28×28 button that shows only a glyph. The label is still given as the accessible label
// and the tooltip, since no text is drawn.
ui::El trayIconButton(ui::Ctx& c, const ui::Icon& glyph, std::string_view label,
                      const instrumentPalette& p) {
  ui::El b = c.Button(label, [&] { c.Icon(glyph).Size(16, 16).Color(p.faint); })
                 .Plain()
                 .Size(28, 28)
                 .Radius(6)
                 .Padding(0)
                 .Center()
                 .Label(label)
                 .Tooltip(label);
  // Hover is read back from the built element, so the hover background is added only on a pass
  // where the pointer is over it. Otherwise the plain button has no fill.
  if (b.Hovered()) b.Background(p.surfaceHover);
  return b;
}

// Builds a full-width link row: glyph, label scaled by `scale`, then a spacer that pushes the
// chevron to the right edge.
ui::El tabLink(ui::Ctx& c, const ui::Icon& glyph, std::string_view label,
               const instrumentPalette& p, float scale) {
  ui::El b =
      c.Button(label,
               [&] {
                 c.Icon(glyph).Size(15, 15).Color(p.faint);
                 c.Text(label).FontSize(12 * scale).Color(p.muted);
                 c.Spacer();
                 // The back chevron turned half round points forward.
                 c.Canvas([back = icons().panelBack, tint = p.faint](ui::Painter& g, ui::RectF r) {
                    // Save and Restore keep the mirror transform from leaking into whatever is
                    // painted after this canvas.
                    g.Save();
                    // Moving the origin to the right edge and then negating x mirrors the icon
                    // inside its own box. With r.X 100 and W 12, icon x 0 lands at 112 and x 12 at
                    // 100.
                    g.Translate(r.X + r.W, r.Y);
                    g.Scale(-1, 1);
                    g.DrawIcon(back, {0, 0, r.W, r.H}, tint);
                    g.Restore();
                  }).Size(12, 12);
               })
          .Plain()
          .FillWidth()
          .Height(36)
          .Padding(0, 8)
          .Radius(7)
          .Gap(10)
          .Justify(ui::Justify::Start)
          .Align(ui::Align::Center);
  if (b.Hovered()) b.Background(p.surfaceHover);
  return b;
}

// Builds the whole page on every repaint and is driven by the window's View callback.
void shell::trayPageView(ui::Ctx& c) {
  bool isDark = dark();
  instrumentPalette p = palette();
  c.SetTheme(instrumentTheme(isDark, p));
  i18n::Messages m = messages();
  const iconSet& ic = icons();
  // While the page is open it draws the stored plan. openTrayPage and refreshTrayPageAt size the
  // window from that same plan, so the content and the height agree. When the page is closed a
  // fresh plan is computed.
  desktop::trayPage plan = trayPageOpen ? trayPagePlan : currentTrayPage();

  // Each record link goes through trayOpenWindow, which closes the page before opening the main
  // window on tab `t`.
  auto recordLink = [&](const ui::Icon& glyph, std::string_view label, int t) {
    tabLink(c, glyph, label, p).OnClick([this, t] { trayOpenWindow(t); });
  };

  // The root stays transparent so the rounded corners of the card show the desktop through the
  // window.
  c.Root().Background(Color{});
  c.Column([&] {
     c.Row([&] {
        c.Text(m.Tray.Title).Bold().FontSize(13).Color(p.text).Ellipsis().Shrink();
        c.Spacer();
        // The settings glyph leads to the main window's home tab.
        trayIconButton(c, ic.panelSettings, m.Tray.Settings, p).OnClick([this] {
          trayOpenWindow(tabHome);
        });
        trayMoreMenu(c, p, m);
      })
         .FillWidth()
         .Height(trayHeaderH)
         .Align(ui::Align::Center)
         .Gap(4);
     c.Row([&] {
        dot(c, 6, plan.Compact ? p.accent : p.faint);
        c.Text(plan.Summary).FontSize(12).Color(p.faint).Ellipsis().Shrink();
      })
         .FillWidth()
         .Height(trayStatusH)
         .Align(ui::Align::Center)
         .Gap(7);
     c.Spacer(traySection);
     // The cards are keyed by their kind's number, so a card keeps the same key across rebuilds
     // whatever its position.
     for (size_t i = 0; i < plan.Rows.size(); i++) {
       c.Key("card" + std::to_string(static_cast<int>(plan.Rows[i].Kind)));
       c.Column([&] { trayRowView(c, plan.Rows[i], p, m); }).FillWidth();
       c.Spacer(trayRowGap);
     }
     // The start block and its trailing section space appear only when at least one start is
     // offered.
     if (plan.CanStartConversation || plan.CanStartDictation) {
       trayStartsView(c, plan, p, m);
       c.Spacer(traySection);
     }
     c.Divider().Background(p.divider);
     c.Spacer(trayNavGap);
     recordLink(ic.iconChat, m.Tray.ConversationRecords, tabConversation);
     recordLink(ic.iconMic, m.Tray.DictationRecords, tabDictation);
   })
      .FillWidth()
      .FillHeight()
      .Background(p.bg)
      .Radius(16)
      .Padding(trayPagePad);
}

// Builds one card of fixed height trayRowH. The first line holds the dot, the title and the
// detail; the second holds the action buttons.
void shell::trayRowView(ui::Ctx& c, const trayRow& r, const instrumentPalette& p,
                        const i18n::Messages& m) {
  std::string detail = rowDetail(r, m);
  c.Column([&] {
     c.Row([&] {
        dot(c, 8, dotColor(r.Kind, p));
        auto texts = [&] {
          c.Column([&] {
             c.Text(r.Title).Bold().FontSize(13).Color(p.text).Ellipsis();
             if (!detail.empty()) c.Text(detail).FontSize(11.5f).Color(p.muted).Ellipsis();
           })
              .Gap(2)
              .Grow()
              .Shrink();
        };
        // A card that leads to the panel wraps its texts in a plain button. Clicking it closes the
        // page and shows the panel through trayGoPanel(false).
        if (r.OpensPanel) {
          c.Button(m.VoiceStrip.ExpandPanel, texts)
              .Plain()
              .Padding(0)
              .Grow()
              .Shrink()
              .Justify(ui::Justify::Start)
              .Tooltip(m.VoiceStrip.ExpandPanel)
              .OnClick([this] { trayGoPanel(false); });
        } else {
          texts();
        }
      })
         .FillWidth()
         .Height(34)
         .Align(ui::Align::Center)
         .Gap(8);
     c.Row([&] {
        // Every action button is made the same way, so a new action only needs a label and a
        // callback.
        auto button = [&](std::string_view label, std::function<void()> fn) {
          // A basis of nothing: the buttons share the line equally, whatever their words.
          c.Button(label).Width(0).Grow().FillHeight().Padding(4, 8).OnClick(std::move(fn));
        };
        // The fix buttons come first. The state buttons follow in a fixed order: review, finish,
        // cancel dictation, mute, end, open task and cancel task.
        switch (r.Fix) {
          // Sets the denied state's primary action, then shows the panel. The tests expect an
          // error text, one panel opening and no opened address.
          case trayFix::trayFixPermission:
            button(m.Panel.Action.PermissionDenied, [this] {
              // The way to allow the microphone is told on the panel.
              primaryAction(State::StatePermissionDenied);
              trayGoPanel(false);
            });
            break;
          case trayFix::trayFixGuide:
            button(m.Tray.Setup, [this] { trayGoPanel(false); });
            break;
          case trayFix::trayFixModel:
            button(m.Tray.Setup, [this] {
              // A sign-in hook, when one is set, replaces the panel. The page is closed before the
              // hook runs.
              if (openPanelSignIn) {
                closeTrayPage();
                openPanelSignIn();
              } else {
                trayGoPanel(false);
              }
            });
            break;
          case trayFix::trayFixCredit:
            button(m.TopUp.Title, [this] {
              // The main window opens on the model tab first. The top-up then goes through the
              // hook, or else through the account source; with neither, only the window opens.
              trayOpenWindow(tabModel);
              if (openTopUp) {
                openTopUp();
              } else if (std::shared_ptr<AccountSource> a = app->Account()) {
                a->OpenTopUp();
              }
            });
            button(m.Tray.UseOwnKey, [this] { trayOpenWindow(tabModel); });
            button(m.Tray.ContactUs, [this] { trayOpenWindow(tabFeedback); });
            break;
          default:
            break;
        }
        if (r.CanReview) button(m.Panel.Action.Hold, [this] { trayGoPanel(false); });
        if (r.CanFinish) {
          // Finish and cancel close the page before acting.
          button(m.VoiceStrip.FinishDictation, [this] {
            closeTrayPage();
            requestVoice(core::VoiceAction::VoiceToggleDictation);
          });
        }
        if (r.CanCancelDictation) {
          button(m.VoiceStrip.CancelDictation, [this] {
            closeTrayPage();
            requestVoice(core::VoiceAction::VoiceCancelDictation);
          });
        }
        if (!r.MuteLabel.empty()) {
          // Mute and end leave the page open, so the next refresh shows the changed card.
          button(r.MuteLabel, [this] { requestVoice(core::VoiceAction::VoiceToggleMute); });
        }
        if (r.CanEnd) {
          button(m.VoiceStrip.EndConversation,
                 [this] { requestVoice(core::VoiceAction::VoiceEndConversation); });
        }
        if (r.CanOpenTask) button(m.Panel.Action.Work, [this] { trayGoPanel(true); });
        // Cancelling a task is not offered while the app is quitting.
        if (r.CanCancelTask && !quitting) {
          button(m.Panel.CancelTask, [this] { send({actionKind::cancelTask, {}, false, {}}); });
        }
      })
         .FillWidth()
         .Height(30)
         .Gap(8);
   })
      .FillWidth()
      .Height(trayRowH)
      .Background(p.surface)
      .Border(p.divider)
      .Radius(9)
      .Padding(10)
      .Gap(10);
}

// Builds the start buttons. When not compact, conversation is the tall primary and dictation is
// primary only when it is the sole start. Anything compact, or secondary beside a conversation
// start, gets the short height. The tests expect 44 for tall and 32 for short.
void shell::trayStartsView(ui::Ctx& c, const desktop::trayPage& plan, const instrumentPalette& p,
                           const i18n::Messages& m) {
  // While quitting, the starts stay visible but are disabled.
  bool stopping = quitting;
  auto start = [&](std::string_view label, bool primary, core::VoiceAction which) {
    bool small = plan.Compact || (!primary && plan.CanStartConversation);
    Color ink = primary ? p.accentText : p.text;
    ui::El b = c.Button(label,
                        [&] {
                          c.Icon(icons().iconMic).Size(16, 16).Color(ink);
                          c.Text(label).FontSize(13).Color(ink);
                        })
                   .Plain()
                   .Radius(9)
                   .Gap(8)
                   .Center()
                   .Height(small ? trayCompactH : trayStartsH)
                   .Disabled(stopping)
                   .Background(primary ? p.accent : p.surface);
    if (!primary) b.Border(p.divider);
    // In compact mode the starts share one row equally because each has a basis of nothing.
    // Otherwise each start fills the column's width.
    if (plan.Compact) {
      b.Width(0).Grow();
    } else {
      b.FillWidth();
    }
    // The hover fill is skipped while stopping, so disabled buttons don't look clickable.
    if (b.Hovered() && !stopping) b.Background(primary ? p.accentHover : p.surfaceHover);
    b.OnClick([this, which] {
      closeTrayPage();
      requestVoice(which);
    });
  };
  auto block = [&] {
    if (plan.CanStartConversation) {
      start(m.VoiceStrip.StartConversation, !plan.Compact,
            core::VoiceAction::VoiceToggleConversation);
    }
    if (plan.CanStartDictation) {
      start(m.Dictation.Start, !plan.Compact && !plan.CanStartConversation,
            core::VoiceAction::VoiceToggleDictation);
    }
  };
  // The block is a row in compact mode and a column otherwise. Its height comes from
  // trayStartsHeight, which is given the same plan.
  ui::El e = plan.Compact ? c.Row(block) : c.Column(block);
  e.FillWidth().Height(trayStartsHeight(plan)).Gap(trayStartGap);
}

// The menu holds clear-thread and quit only once the page window exists; before that the menu is
// empty. Both items close the page before acting.
void shell::trayMoreMenu(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m) {
  std::vector<ui::MenuItem> items;
  if (trayPage) {
    items.emplace_back(std::string(m.Tray.ClearThread), [this] {
      closeTrayPage();
      requestClearThread();
    });
    items.emplace_back(std::string(m.Tray.Quit), [this] {
      closeTrayPage();
      requestQuitWithCommit(nullptr);
    });
  }
  // The toolkit pops the menu up under the button's lower-left corner once this pass is over.
  trayIconButton(c, icons().stripMore, m.Tray.More, p).MenuOnClick(std::move(items));
}

}  // namespace qv::desktop
