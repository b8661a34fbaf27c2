// What the voice strip draws: the plate with its outline and working sweep, and the row of each
// kind of plan (a conversation with its talk control and wave, a running dictation, a dictation
// result line with its repairs, a notice). Every control turns into a voice request, a repair of
// the dictation record, or the panel opening or closing. UI thread, inside a paint.

#include <cmath>

#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

namespace {

// Draws the voice strip and the panel's joined row inside a paint. voiceStripContent paints the
// strip window and joinedStripRow paints the panel's row. Both first refresh the strip's cache of
// measured words, then hand the plan to a short-lived rowPainter that picks a layout by the plan's
// mode. Each button's handler captures only the shell pointer and a copy of the plan, so it still
// works when clicked after the paint. A handler either sends a voice action through requestVoice,
// repairs the dictation record, or opens or closes the panel and then refreshes. Tidying plans get
// a working sweep painted over the plate.
enum class stripButtonStyle : uint8_t { stripButtonNeutral, stripButtonPrimary, stripButtonDanger };

constexpr Duration workingSweepFor = std::chrono::milliseconds(1600);
constexpr float plateRadius = 11;

struct voiceStripSlots {
  float Text = 0, Wave = 0, Tail = 0;
};

// Splits a plate w wide into slots. Tail holds the controls and is at most 102. A plate narrower
// than stripW gets no wave, and its text gets what is left after 18 of padding, the tail and a 9
// gap. For example, w = 80 gives Tail 62 and Text max(80-18-62-9, 0) = 0. A wider plate gives the
// text half the width less 52 and the wave stripMeterW; at w = 400 that is Text 148 and Tail 102.
voiceStripSlots slotsFor(int w) {
  voiceStripSlots s;
  s.Tail = static_cast<float>(std::min(std::max(w - 18, 0), 102));
  if (w < stripW) {
    s.Text = std::max(static_cast<float>(w) - 18 - s.Tail - 9, 0.0f);
  } else {
    s.Text = std::max(static_cast<float>(w) / 2 - 10 - 6 - 36, 0.0f);
    s.Wave = stripMeterW;
  }
  return s;
}

// Draws the rows of one paint of the strip or of the panel's joined row.
class rowPainter {
 public:
  rowPainter(shell& sh, ui::Ctx& c, const stripPlan& plan, const instrumentPalette& pal,
             ui::Rect origin)
      : sh(sh), c(c), plan(plan), pal(pal), m(sh.messages()), origin(origin) {}

  // Dictation plans are laid out absolutely by their own painters and skip the three-slot row. An
  // inactive plan shows only its words and controls. The strip passes drag = true so the plate can
  // be dragged; the panel's joined row passes false.
  void row(bool drag, float plateW) {
    int w = static_cast<int>(plateW);
    voiceStripSlots slots = slotsFor(w);
    if (plan.Mode == core::VoiceMode::VoiceDictation) {
      if (runningDictation(plan)) {
        dictationRunning(plateW);
      } else {
        dictationFeedback(plateW);
      }
      return;
    }
    ui::El r = c.Row([&] {
      if (!stripActive(plan)) {
        words().Shrink();
        controls();
        return;
      }
      // The state word takes the room it needs from the wave's slot, down to the wave itself,
      // before it is cut with "…".
      c.Row([&] {
         talkControl();
         if (!plan.Subtitle.empty()) {
           c.Text(plan.Subtitle).FontSize(stripFontSize).Ellipsis().Shrink().Color(pal.muted);
         }
       })
          .MinWidth(std::min(slots.Text, static_cast<float>(w)))
          .Shrink()
          .Gap(6)
          .Align(ui::Align::Center);
      // The wave grows into spare room and gives it back to the state word, but never shrinks
      // below its own slot width.
      ui::El wave = c.Row([&] {
                       if (slots.Wave > 0) waveImage(slots.Wave);
                     })
                        .Grow()
                        .Shrink()
                        .MinWidth(slots.Wave)
                        .FillHeight()
                        .Justify(ui::Justify::Center)
                        .Align(ui::Align::Center);
      // While a plan is active only the wave area starts a drag, so the talk control and the
      // buttons keep their clicks; an inactive row is draggable as a whole, as below.
      if (drag) dragHandle(wave);
      c.Row([&] { controls(); })
          .Width(slots.Tail)
          .NoShrink()
          .Gap(stripRowGap)
          .Justify(ui::Justify::End)
          .Align(ui::Align::Center);
    });
    r.Grow().Shrink().MinWidth(0).FillHeight().Align(ui::Align::Center).Gap(6);
    if (drag && !stripActive(plan)) dragHandle(r);
  }

  ui::El words() {
    return c.Text(plan.Text)
        .FontSize(stripFontSize)
        .Ellipsis()
        .Color(plan.Trouble ? pal.warning : pal.text);
  }

  // The plan is copied into p because rowPainter and the plan it refers to live only for this
  // paint, while the click handlers run later.
  void controls(bool repairsOnly = false) {
    const i18n::VoiceStripText& t = m.VoiceStrip;
    const iconSet& ic = icons();
    shell* s = &sh;
    stripPlan p = plan;
    using enum stripButtonStyle;
    if (p.CanUseOriginal) {
      iconButton(ic.stripOriginal, t.UseOriginal, stripButtonNeutral,
                 [s, p] { repair(s, p, true); });
    }
    if (p.CanRetry) {
      iconButton(ic.iconAgain, t.Retry, stripButtonNeutral, [s, p] { repair(s, p, false); });
    }
    if (p.CanDismiss) {
      iconButton(ic.panelCancel, t.Dismiss, stripButtonNeutral, [s, p] {
        s->app->SetDictationLineFor(p.ID, "", false, {});
        s->refresh();
      });
    }
    // dictationFeedback stops here, so a finished dictation line shows only its repairs and
    // dismissal.
    if (repairsOnly) return;
    if (p.CanCancel) {
      iconButton(ic.panelCancel, t.CancelDictation, stripButtonDanger,
                 [s] { s->requestVoice(core::VoiceAction::VoiceCancelDictation); });
    }
    if (p.CanFinish) {
      iconButton(ic.stripCheck, t.FinishDictation, stripButtonPrimary,
                 [s] { s->requestVoice(core::VoiceAction::VoiceToggleDictation); });
    }
    if (p.CanToggleConversation) {
      // Without a strip the button shows the unmuted icon and the Mute label.
      bool muted = sh.strip && sh.strip->snapshot.Muted;
      iconButton(muted ? ic.panelMicOff : ic.iconMic, muted ? m.Panel.Unmute : m.Panel.Mute,
                 stripButtonNeutral, [s] { s->requestVoice(core::VoiceAction::VoiceToggleMute); });
    }
    if (p.CanEndConversation) {
      iconButton(ic.panelCancel, t.EndConversation, stripButtonDanger,
                 [s] { s->requestVoice(core::VoiceAction::VoiceEndConversation); });
    }
    if (p.CanExpand) {
      iconButton(p.ExpandDown ? ic.stripChevronDown : ic.stripChevronUp,
                 p.PanelOpen ? t.CollapsePanel : t.ExpandPanel, stripButtonNeutral, [s] {
                   // Toggles the panel by its current state at click time, not the PanelOpen the
                   // plan was built with.
                   if (s->panelOpen) {
                     s->closePanel();
                   } else {
                     s->openPanel();
                   }
                   s->refresh();
                 });
    }
  }

  // The repairs of a dictation record: deliver the heard text as it is, or recognise the
  // recording again. The strip hides both while one runs.
  static void repair(shell* s, const stripPlan& p, bool original) {
    if (original) {
      s->dictation->stripUseOriginal(p.ID, p.Record);
    } else {
      s->dictation->stripRetry(p.ID, p.Record);
    }
    s->refresh();
  }

  void chip() {
    sh.dictation->languageChip(c, dictationLanguageSlot, plan, pal,
                               [this](const ui::El& e) { return hovered(e); });
  }

  // Bounds are window-local while the pointer is in screen coordinates, so the pointer is shifted
  // by origin, the window's frame, before the test. An empty box is never hovered.
  bool hovered(const ui::El& btn) {
    if (!btn.Hovered()) return false;
    // The strip never takes the focus, so the toolkit's hover is checked against the cursor.
    if (!sh.strip || !sh.ops.pointer) return true;
    ui::RectF b = btn.Bounds();
    if (b.Empty()) return false;
    ui::Point p = sh.ops.pointer();
    return b.Contains({static_cast<float>(p.X - origin.X), static_cast<float>(p.Y - origin.Y)});
  }

  // Every control is a 28×28 round plain button with its label as tooltip. At rest, primary
  // buttons use the text colour and the others the muted one; on hover, danger buttons turn to the
  // danger colour.
  void iconButton(const ui::Icon& glyph, std::string_view label, stripButtonStyle style,
                  std::function<void()> press) {
    ui::El b = c.Button(label, [&] { c.Icon(glyph).Size(15, 15); });
    b.Size(28, 28).Radius(14).NoFocusRing().Plain().Tooltip(label).OnClick(std::move(press));
    ui::Color base = style == stripButtonStyle::stripButtonPrimary ? pal.text : pal.muted;
    if (hovered(b)) {
      b.Background(pal.surfacePressed);
      b.Color(style == stripButtonStyle::stripButtonDanger ? pal.danger : pal.text);
    } else {
      b.Background(ui::Color{});
      b.Color(base);
    }
  }

  // The context menu is attached only when it has an entry. A plan that can neither talk nor send
  // shows its state text in a fixed 128 width instead of a button, so the wave beside it does not
  // shift.
  void talkControl() {
    const i18n::VoiceStripText& t = m.VoiceStrip;
    shell* s = &sh;
    std::vector<ui::MenuItem> menu;
    if (plan.CanCancelRound) {
      menu.emplace_back(std::string(t.CancelInput),
                        [s] { s->requestVoice(core::VoiceAction::VoiceCancelConversationInput); });
    }
    if (plan.CanRestoreAutomatic) {
      menu.emplace_back(std::string(t.AutomaticInput),
                        [s] { s->requestVoice(core::VoiceAction::VoiceToggleConversationInput); });
    }
    ui::El e;
    // CanSend takes precedence: the same 60-wide button finishes the input when sending is
    // possible and begins it otherwise.
    if (plan.CanTalk || plan.CanSend) {
      bool sending = plan.CanSend;
      std::string_view word = sending ? t.SendShort : t.TalkShort;
      e = c.Button(sending ? t.FinishInput : t.BeginInput, [&] {
        c.Row([&] {
           if (sending) c.Icon(icons().stripSend).Size(13, 13);
           c.Text(word).FontSize(stripFontSize).SingleLine();
         })
            .Width(60)
            .Gap(3)
            .Center();
      });
      e.Size(60, 28).Padding(0).Radius(8).NoFocusRing().Plain().OnClick([s, sending] {
        s->requestVoice(sending ? core::VoiceAction::VoiceFinishConversationInput
                                : core::VoiceAction::VoiceBeginConversationInput);
      });
      bool hover = hovered(e);
      e.Background(hover ? ui::Brush(pal.surfacePressed) : ui::Brush(ui::Color{}));
      e.Color(sending ? (hover ? pal.accentHover : pal.accent) : pal.text);
    } else {
      e = c.Row([&] {
        c.Text(plan.Text)
            .FontSize(stripFontSize)
            .Ellipsis()
            .Color(plan.Trouble ? pal.warning : pal.text);
      });
      e.Width(128).NoShrink().Align(ui::Align::Center);
    }
    if (!menu.empty()) e.ContextMenu(std::move(menu));
  }

  // Feeds the strip's current animation frame to the wave view. The wave is drawn still when the
  // frame is static or the visual plan has no wave. The bitmap is drawn 16 high only if the view
  // returned one.
  void waveImage(float width) {
    voiceStrip& s = *sh.strip;
    orb::AuroraInput in;
    in.Phase = s.frame.Phase;
    in.Level = s.frame.Level;
    in.Elapsed = s.frame.Elapsed;
    in.Ink = s.frame.Ink;
    in.Scan = s.visualPlan.Scan;
    in.Static = s.frame.Static || !s.visualPlan.Wave;
    ui::BitmapRef bmp = s.waveView.draw(in, width, c.DeviceScale());
    if (bmp) c.Image(bmp).Size(width, 16);
  }

  // The open or closed hand follows the strip's dragging flag. The result of dragVoiceStrip tells
  // the toolkit whether the pointer event was consumed.
  void dragHandle(ui::El& e) {
    shell* s = &sh;
    bool dragging = sh.strip && sh.strip->dragging;
    e.Cursor(dragging ? ui::CursorShape::ClosedHand : ui::CursorShape::OpenHand)
        .OnPointer([s](const ui::PointerEvent& ev) { return s->dragVoiceStrip(ev); });
  }

  // The state word sits in a fixed width from dictationStateWordW when that is positive, and the
  // level wave takes the slot dictationLevelSlot leaves. That centred group fills the whole plate,
  // while cancel and finish are laid over it absolutely, 10 in from the left and right edges.
  void dictationRunning(float plateW) {
    measureFunc measure = sh.stripMeasure();
    float word = dictationStateWordW(m, measure);
    float slot = dictationLevelSlot(plan, plateW, measure);
    c.Row([&] {
       c.Row([&] {
          if (word > 0) {
            c.Row([&] { c.Text(plan.Text).FontSize(stripFontSize).SingleLine().Color(pal.text); })
                .Width(word)
                .NoShrink()
                .Justify(ui::Justify::Center);
          } else {
            c.Text(plan.Text).FontSize(stripFontSize).SingleLine().Color(pal.text);
          }
          if (slot > 0 && sh.strip) waveImage(slot);
        })
           .Gap(6)
           .Align(ui::Align::Center);
       chip();
     })
        .Absolute(0, 0)
        .Size(plateW, stripH)
        .Center()
        .Gap(stripRowGap);
    const iconSet& ic = icons();
    shell* s = &sh;
    if (plan.CanCancel) {
      c.Row([&] {
         iconButton(ic.panelCancel, m.VoiceStrip.CancelDictation,
                    stripButtonStyle::stripButtonDanger,
                    [s] { s->requestVoice(core::VoiceAction::VoiceCancelDictation); });
       })
          .Absolute(10, 0)
          .Height(stripH)
          .Align(ui::Align::Center);
    }
    if (plan.CanFinish) {
      c.Row([&] {
         iconButton(ic.stripCheck, m.VoiceStrip.FinishDictation,
                    stripButtonStyle::stripButtonPrimary,
                    [s] { s->requestVoice(core::VoiceAction::VoiceToggleDictation); });
       })
          .Absolute(plateW - 10 - stripButtonW, 0)
          .Height(stripH)
          .Align(ui::Align::Center);
    }
  }

  // The language chip appears only when a language can be chosen or a target language is already
  // set.
  void dictationFeedback(float plateW) {
    c.Row([&] {
       words().Shrink();
       if (plan.CanChooseLanguage || !plan.TargetLanguage.empty()) chip();
       controls(true);
     })
        .Absolute(0, 0)
        .Size(plateW, stripH)
        .Center()
        .Gap(stripRowGap);
  }

  shell& sh;
  ui::Ctx& c;
  const stripPlan& plan;
  const instrumentPalette& pal;
  i18n::Messages m;
  ui::Rect origin;
};

}  // namespace

// The working sweep: a soft band that travels across the plate every 1.6 s, standing still in
// the middle under reduced motion.
void stripWorkingSweep(ui::Painter& p, ui::RectF r, const instrumentPalette& pal, bool still,
                       Duration elapsed) {
  // Under reduced motion or a static frame the phase stays at 0.5. Otherwise it runs from 0 to 1
  // every 1.6 s of elapsed time.
  float phase = 0.5f;
  if (!still) {
    phase = static_cast<float>(elapsed.count() % workingSweepFor.count()) /
            static_cast<float>(workingSweepFor.count());
  }
  // The band is 0.55 of the width, and its left edge moves from -0.55·W to +1.0·W, so it enters
  // and leaves fully off the plate. For W = 200 at phase 0.5, offset = round(155 - 110) = 45, so
  // the band covers 45 to 155. At phase 0 it ends exactly at the left edge and nothing is drawn.
  float band = std::round(0.55f * r.W);
  float offset = std::round(phase * 1.55f * r.W - 0.55f * r.W);
  float x = r.X + offset;
  float right = std::min(x + band, r.X + r.W);
  float left = std::max(x, r.X);
  if (right <= left) return;
  p.Save();
  p.ClipRect(r, ui::Corners::All(plateRadius));
  // Clipped to the plate's rounded corners; the band fades from clear on its left to alpha 31 of
  // the text colour on its right.
  p.FillRoundedRect({left, r.Y, right - left, r.H}, ui::Corners::All(plateRadius),
                    ui::Brush::Linear({x, r.Y}, {x + band, r.Y},
                                      {{0, pal.text.WithAlpha(0)}, {1, pal.text.WithAlpha(31)}}));
  p.Restore();
}

// A result of 0 means the plate fills the whole window. A measured plate is used only when the
// budget was measured and it is narrower than the window.
int shell::stripPlateW(const stripPlan& p, int window) const {
  if (window <= 0) return 0;
  voiceRowBudget b = stripBudget(p, window);
  return b.Measured && b.Plate < window ? b.Plate : 0;
}

// The joined row rounds only its outer corners and draws the divider on the side facing the
// panel's content. Hover tests use the panel's frame as origin; without a panel the origin is
// zero.
void shell::joinedStripRow(ui::Ctx& c, const stripPlan& plan, const instrumentPalette& pal,
                           bool rowOnTop) {
  if (strip) {
    strip->reduced = c.ReducedMotion();
    measureStripWords(c, plan);
  }
  float width = c.WindowSize().W;
  bool sweep = plan.Tidying && !plan.Complete;
  // Without a strip there is no animation frame, so the sweep stands still and elapsed is zero.
  bool still = !strip || strip->frame.Static || strip->reduced;
  Duration elapsed = strip ? strip->frame.Elapsed : Duration{};
  ui::Rect origin = panel ? panel->Frame() : ui::Rect{};
  ui::El row = c.Row([&] { rowPainter(*this, c, plan, pal, origin).row(false, width); });
  row.FillWidth()
      .Height(stripH)
      .Background(pal.surface)
      .Align(ui::Align::Center)
      .Padding(0, stripPadR, 0, stripPadL)
      .Gap(stripRowGap)
      .Radius(rowOnTop ? ui::Corners{plateRadius, plateRadius, 0, 0}
                       : ui::Corners{0, 0, plateRadius, plateRadius});
  if (rowOnTop) {
    row.BorderBottom(pal.divider, 1);
  } else {
    row.BorderTop(pal.divider, 1);
  }
  if (sweep) {
    row.Paint([pal, still, elapsed](ui::Painter& p, ui::RectF r) {
      stripWorkingSweep(p, r, pal, still, elapsed);
    });
  }
}

// Keeps a cache of text widths keyed by the strings themselves. Entries that the current plan no
// longer uses are erased, and only new non-empty strings are measured, so each word is measured
// once while it stays in use. For dictation the four state words are kept measured as well,
// whatever the current text is.
void shell::measureStripWords(ui::Ctx& c, const stripPlan& plan) {
  voiceStrip& s = *strip;
  i18n::Messages m = messages();
  std::vector<std::string> words = {plan.Label, "\xC2\xB7", plan.Text, plan.Subtitle};
  if (plan.Mode == core::VoiceMode::VoiceDictation) {
    for (std::string_view w : {m.VoiceStrip.MicStarting, m.VoiceStrip.Recording,
                               m.VoiceStrip.Tidying, m.VoiceStrip.Translating}) {
      words.emplace_back(w);
    }
  }
  for (auto it = s.words.begin(); it != s.words.end();) {
    it = std::find(words.begin(), words.end(), it->first) == words.end() ? s.words.erase(it)
                                                                         : std::next(it);
  }
  for (const std::string& w : words) {
    if (!w.empty() && s.words.count(w) == 0) s.words[w] = c.MeasureText(w, stripFontSize).W;
  }
}

// The root is transparent so only the plate and any attachment show. Without a visual, the plan is
// rebuilt from the current app state. While finishing is still before finishAt, the completion
// form of the plan is drawn. An invisible or leaving plan paints nothing.
void shell::voiceStripContent(ui::Ctx& c) {
  bool dk = dark();
  instrumentPalette pal = desktop::palette(dk, accent);
  c.SetTheme(instrumentTheme(dk, pal));
  c.Root().Background(ui::Color{});
  if (!strip) return;
  voiceStrip& s = *strip;
  s.reduced = c.ReducedMotion();
  i18n::Messages m = messages();
  stripPlan plan = s.plan;
  if (!s.visual) plan = voiceStripPlanVisual(app->state->Snapshot(), clock()).first;
  plan = stripPlanWithCompletion(plan, s.finishing && clock() < s.finishAt, m);
  if (!plan.Visible || s.leaving) return;

  measureStripWords(c, plan);

  int attach = stripAttachHeight(plan);
  ui::SizeF size = c.WindowSize();
  ui::RectF row{0, 0, size.W, stripH};
  // With a known window rect, the plate goes where the strip rect sits inside the window; for
  // example, rect.X 500 and windowRect.X 480 give row.X 20. Otherwise a plan with an attachment
  // puts the plate at the bottom, but only when the window is taller than 50.
  if (!s.windowRect.Empty()) {
    row = {static_cast<float>(s.rect.X - s.windowRect.X),
           static_cast<float>(s.rect.Y - s.windowRect.Y), static_cast<float>(s.rect.Width), stripH};
  } else if (attach > 0 && size.H > 50) {
    row.Y = size.H - stripH;
  }
  float window = row.W;
  int measured = stripPlateW(plan, static_cast<int>(window));
  float plateW = measured > 0 ? static_cast<float>(measured) : window;
  bool sweep = plan.Tidying && !plan.Complete;
  bool still = s.frame.Static || s.reduced;
  Duration elapsed = s.frame.Elapsed;
  ui::Rect origin = s.windowRect;
  // A plate narrower than the row is pushed to the row's end by Justify::End.
  c.Row([&] {
     ui::El plate = c.Row([&] { rowPainter(*this, c, plan, pal, origin).row(true, plateW); });
     plate.Width(plateW)
         .FillHeight()
         .Radius(plateRadius)
         .Background(pal.surface)
         .Align(ui::Align::Center)
         .Padding(0, stripPadR, 0, stripPadL)
         .Gap(stripRowGap)
         .Border(pal.divider, 1);
     if (sweep) {
       plate.Paint([pal, still, elapsed](ui::Painter& p, ui::RectF r) {
         stripWorkingSweep(p, r, pal, still, elapsed);
       });
     }
   })
      .Absolute(row.X, row.Y)
      .Size(row.W, stripH)
      .Justify(ui::Justify::End);
  // The attachment is drawn only when the plan wants one and both its rect and the window rect are
  // known, converted to window-local coordinates like the plate.
  if (attach > 0 && !s.attachmentRect.Empty() && !s.windowRect.Empty()) {
    ui::RectF a{static_cast<float>(s.attachmentRect.X - s.windowRect.X),
                static_cast<float>(s.attachmentRect.Y - s.windowRect.Y),
                static_cast<float>(s.attachmentRect.Width),
                static_cast<float>(s.attachmentRect.Height)};
    c.Column([&] { dictation->attachmentContent(c, a.H, plan, pal); })
        .Absolute(a.X, a.Y)
        .Size(a.W, a.H);
  }
}

}  // namespace qv::desktop
