// The voice strip's windows and refresh cycle: an invisible always-on-top carrier and the flyout
// hanging from it that draws the strip. The flyout never takes the keyboard focus, so the user
// keeps typing into the application in front while the strip shows a dictation; a strip that
// only shows a notice lets every click through.

#include <cmath>

#include "internal/desktop/dictation/dictation_attachment.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

// Creates and drives the voice strip as two frameless, always-on-top windows. The first is a 1×1
// carrier that is only ever moved; the second is a flyout parented to it that draws the strip and
// is sized to cover the target rectangle. newVoiceStrip fills every unset op with a default,
// creates the carrier before the flyout and subscribes to display changes; stopStrip and
// teardownStrip undo that. refreshVoiceStrip runs on each tick: it composes the plan from a state
// snapshot, holds a completion plate, repaints only on change, re-places the windows through
// placeVoiceStrip, picks mouse pass-through, and then shows, joins or leaves.
ui::WindowOptions floatingWindow(std::string title, int width, int height) {
  ui::WindowOptions o;
  o.Title = std::move(title);
  o.Width = width;
  o.Height = height;
  o.Frameless = true;
  o.Resizable = false;
  o.AlwaysOnTop = true;
  o.Transparent = true;
  o.Focusable = false;
  o.AllWorkspaces = true;
  return o;
}

ui::WindowOptions carrierWindow(std::string title) {
  ui::WindowOptions o = floatingWindow(std::move(title), 1, 1);
  o.Shadow = false;
  o.Carrier = true;
  o.View = [](ui::Ctx& c) { c.Root().Background(ui::Color{}); };
  return o;
}

voiceVisualIdentity identityOf(const core::Snapshot& s) {
  return {s.Generation, s.Voice.ID, s.PlaybackID};
}

// A null window is ignored. When ops.destroy is set, the window is handed to it; with the default
// from newVoiceStrip, that posts its destruction to the main thread. Without ops.destroy, the
// window is destroyed here at once.
void shell::destroyWindow(std::unique_ptr<ui::Window> w) {
  if (!w) return;
  if (ops.destroy) {
    ops.destroy(std::move(w));
    return;
  }
  w.reset();
}

Error shell::newVoiceStrip() {
  // Each default fills only an empty op, so ops set beforehand take precedence. Show and hide are
  // posted through onMain even when called on the UI thread, so the shown flag can run ahead of
  // the windows' real visibility.
  if (!ops.show) ops.show = [this](ui::Window* w) { onMain([w] { w->Show(false); }); };
  if (!ops.hide) ops.hide = [this](ui::Window* w) { onMain([w] { w->Hide(); }); };
  if (!ops.invalidate) ops.invalidate = [](ui::Window* w) { w->Invalidate(); };
  if (!ops.destroy) {
    ops.destroy = [this](std::unique_ptr<ui::Window> w) {
      // After any show or hide already posted for it.
      auto held = std::make_shared<std::unique_ptr<ui::Window>>(std::move(w));
      onMain([held] { held->reset(); });
    };
  }
  if (!ops.focused) {
    ops.focused = [this]() -> std::pair<ui::Rect, bool> {
      if (!focusedFrame) return {{}, false};
      std::optional<ui::Rect> r = focusedFrame();
      if (!r) return {{}, false};
      return {*r, true};
    };
  }
  if (!ops.screens) {
    ops.screens = [this] {
      std::vector<ui::Rect> areas;
      for (const ui::Screen& s : platform->Screens()) {
        areas.push_back(s.WorkArea.Empty() ? s.Bounds : s.WorkArea);
      }
      return std::make_pair(std::move(areas), platform->Cursor());
    };
  }
  if (!ops.pointer) ops.pointer = [this] { return platform->Cursor(); };
  if (!ops.ensureMic) {
    ops.ensureMic = [this]() -> Error {
      return microphonePermission ? microphonePermission() : nullptr;
    };
  }
  if (!ops.makeNonKey) {
    ops.makeNonKey = [this] {
      if (makeNonKeyWindow && strip && strip->anchor) {
        makeNonKeyWindow(strip->anchor->NativeHandle());
      }
    };
  }

  auto s = std::make_unique<voiceStrip>();
  s->anchor = platform->NewWindow(carrierWindow(std::string(appName)));
  // The carrier is never drawn; it only holds the position the flyout hangs from.
  s->anchor->SetIgnoreMouse(true);

  ui::WindowOptions o = floatingWindow(std::string(appName), stripW, stripH);
  o.Parent = s->anchor.get();
  o.Anchor = {0, 0, 1, 1};
  o.Placement = ui::FlyoutPlacement::Top;
  o.Gap = voiceFlyoutGap;
  o.View = [this](ui::Ctx& c) { voiceStripContent(c); };
  s->win = platform->NewWindow(std::move(o));
  // strip must be assigned before ops.makeNonKey runs below, because the default makeNonKey reads
  // strip->anchor and does nothing while strip is null.
  strip = std::move(s);
  strip->offDisplays = platform->OnDisplaysChanged([this] { voiceDisplaysChanged(); });
  ops.makeNonKey();
  return nullptr;
}

void shell::stopStrip() {
  if (!strip) return;
  strip->dragging = false;
  hideVoiceStripWindow();
  if (strip->offDisplays) {
    // The function is moved out and cleared before it is called, so a second stopStrip, or one
    // reached from inside the call, finds nothing to run.
    std::function<void()> off = std::move(strip->offDisplays);
    strip->offDisplays = nullptr;
    off();
  }
}

void shell::teardownStrip() {
  // stopStrip hides and unsubscribes first. The strip is then moved out, so strip is already null
  // while its windows are destroyed, and the flyout goes before the carrier it is parented to.
  // With the default destroy, both resets are posted after the hides that stopStrip posted.
  if (!strip) return;
  stopStrip();
  std::unique_ptr<voiceStrip> s = std::move(strip);
  destroyWindow(std::move(s->win));
  destroyWindow(std::move(s->anchor));
}

bool shell::refreshStripForPaint(Time now) {
  if (!strip) return false;
  stripPlan before = strip->plan;
  refreshVoiceStrip(now);
  return strip && !(strip->plan == before);
}

void shell::invalidateVoiceVisual() {
  if (strip && strip->visual && strip->visual->win) ops.invalidate(strip->visual->win.get());
}

measureFunc shell::stripMeasure() const {
  // Looks the word up in the widths cached in strip->words and ignores the size argument. An
  // unknown word, or no strip, yields nullopt, so the width helpers see the word as unmeasured.
  return [this](std::string_view word, float) -> std::optional<float> {
    if (!strip) return std::nullopt;
    auto it = strip->words.find(word);
    if (it == strip->words.end()) return std::nullopt;
    return it->second;
  };
}

voiceVisualPlan shell::stripVisual(const stripPlan& p, const core::Snapshot& snap, Time now) {
  bool reduced = strip && strip->reduced;
  State st = phaser.State(snap, permission(snap), now);
  return planVoiceVisual(p, snap, orbPhase(snap, st), panelOpen, reduced);
}

namespace {

stripInputs inputsOf(const shell& sh, const App& app) {
  stripInputs in;
  DictationFeedbackLine f = app.DictationFeedback();
  in.feedback = {f.ID, f.Line, f.Trouble, f.At, f.Repair};
  in.retrying = sh.retrying;
  in.canDeliver = app.deliverAvailable();
  in.canRetry = app.retryAvailable();
  in.voiceErr = sh.voiceErr;
  in.voiceErrAt = sh.voiceErrAt;
  in.permissionDenied = sh.permissionDenied;
  in.permissionPending = sh.permissionPending;
  in.panelOpen = sh.panelOpen;
  in.rowOnTop = sh.panelRowOnTop;
  return in;
}

}  // namespace

std::pair<stripPlan, voiceVisualPlan> shell::voiceStripPlanVisual(const core::Snapshot& snap,
                                                                  Time now) {
  // Order matters here: the visual is planned from the plan before phase words are added, and
  // withPhaseWords then needs that visual. The visual returned is that same one.
  i18n::Messages m = messages();
  stripPlan plan = composeStripPlan(snap, inputsOf(*this, *app), m, now);
  voiceVisualPlan visual = stripVisual(plan, snap, now);
  return {withPhaseWords(std::move(plan), snap, visual, m), visual};
}

stripPlan shell::panelRowPlan(const core::Snapshot& snap, Time now) {
  i18n::Messages m = messages();
  bool holding = strip && strip->finishing && now < strip->finishAt;
  stripPlan plan = stripPlanWithCompletion(voiceStripPlanVisual(snap, now).first, holding, m);
  return panelRowFallback(plan, inputsOf(*this, *app), m);
}

voiceRowBudget shell::stripBudget(const stripPlan& p, int limit) const {
  measureFunc measure = stripMeasure();
  voiceRowBudget b = stripRowBudget(p, limit, measure);
  // A visible dictation with no label, or with trouble, takes its plate width from the feedback
  // line instead, rounded up so 212.3 becomes 213. The wave width still comes from the general
  // budget.
  if (p.Visible && p.Mode == core::VoiceMode::VoiceDictation && (p.Label.empty() || p.Trouble)) {
    float word = dictationStateWordW(messages(), measure);
    auto [w, measured] = dictationFeedbackW(p, static_cast<float>(limit), word, measure);
    return {static_cast<int>(std::ceil(w)), b.Wave, measured};
  }
  return b;
}

int shell::stripWantWidth(const stripPlan& p) const {
  // The usable width comes from the strip's own work area when one is known, else from the area
  // under the cursor via ops.screens, else it stays stripWJoined. Each source is capped at
  // stripWJoined.
  int work = stripWJoined;
  if (strip && strip->hasTargetWork && strip->targetWork.Width > 0) {
    work = std::min(strip->targetWork.Width, stripWJoined);
  } else if (ops.screens) {
    auto [areas, cursor] = ops.screens();
    if (!areas.empty()) {
      work = std::min(stripWorkArea({}, false, cursor, areas).Width, stripWJoined);
    }
  }
  measureFunc measure = stripMeasure();
  float word = dictationStateWordW(messages(), measure);
  // Cases are tried in order. A running dictation with the panel closed uses the plate at the
  // narrower of work and dictationStripW. An open panel always wants the joined width. Any other
  // dictation sizes to its feedback line, and everything else uses the budgeted plate within
  // stripW.
  if (runningDictation(p) && !panelOpen) {
    return static_cast<int>(
        std::ceil(dictationPlateW(word, static_cast<float>(std::min(work, dictationStripW)))));
  }
  if (panelOpen) return stripWJoined;
  if (p.Mode == core::VoiceMode::VoiceDictation) {
    return static_cast<int>(
        std::ceil(dictationFeedbackW(p, static_cast<float>(work), word, measure).first));
  }
  return stripBudget(p, std::min(work, stripW)).Plate;
}

int shell::stripAttachHeight(const stripPlan& p) const {
  return dictationAttachmentHeight(p, languageListOpen);
}

void shell::placeVoiceWindow(ui::Window* win, ui::Window* anchor, ui::Rect r) {
  if (ops.place) {
    ops.place(win, anchor, r);
    return;
  }
  if (win == nullptr || anchor == nullptr) return;
  // For r = {460, 660, 360, 44}, the flyout becomes 360×44 and the carrier moves to (640, 703).
  win->SetSize(r.Width, r.Height);
  // With the "top" placement and a gap of −1 the flyout then covers `r` exactly.
  anchor->Move(r.X + r.Width / 2, r.Y + r.Height - 1);
}

void shell::placeVoiceStrip(ui::Rect r, ui::Rect work) {
  if (!strip) return;
  voiceStrip& s = *strip;
  ui::Rect placed = r;
  // The reservation is recomputed on every placement. It is kept only for a conversation with an
  // orb, the panel closed and the orb's position not preserved; reserveOffset records how far that
  // moved the strip.
  s.reserved = false;
  s.reserveOffset = 0;
  bool conversation = s.plan.Visible && s.plan.Mode == core::VoiceMode::VoiceConversation;
  if (s.visual && conversation && !panelOpen && !s.visual->preservePosition) {
    // Room for the orb window above the strip.
    placed = voiceVisualRects(r, work, true).plate;
    s.reserved = true;
    s.reserveOffset = placed.Y - r.Y;
  }
  s.rect = placed;
  s.targetWork = work;
  s.hasTargetWork = work.Width > 0 && work.Height > 0;
  if (!panelOpen) {
    // While the panel is closed, this records which row position a joined panel would use and
    // copies it into ExpandDown, repainting only if that value flips.
    bool rowOnTop = panelJoinedRect(s.rect, work, panelW, panelJoinedH).second;
    panelRowOnTop = rowOnTop;
    if (s.plan.ExpandDown != rowOnTop) {
      s.plan.ExpandDown = rowOnTop;
      if (s.win) ops.invalidate(s.win.get());
    }
  }
  s.attachHeight = stripAttachHeight(s.plan);
  s.attachmentRect = {};
  if (s.attachHeight > 0) {
    bool list = languageListOpen && s.plan.CanChooseLanguage;
    measureFunc measure = stripMeasure();
    int anchorRight = list ? dictationTagRight(s.plan, static_cast<float>(s.rect.Width),
                                               dictationStateWordW(messages(), measure), measure)
                           : 0;
    int width = list ? std::min(s.rect.Width, dictationMenuW) : s.rect.Width;
    s.attachmentRect = dictationAttachmentRect(s.rect, work, width, s.attachHeight, anchorRight);
    s.attachBelow = s.attachmentRect.Y > s.rect.Y;
    s.windowRect = s.rect.Union(s.attachmentRect);
  } else {
    s.attachBelow = false;
    s.windowRect = s.rect;
  }
  placeVoiceWindow(s.win.get(), s.anchor.get(), s.windowRect);
  if (panelOpen) placeVoicePanel();
}

bool shell::stripDropsReservation(const stripPlan& p) const {
  if (!strip || !strip->visual) return false;
  // True only when a positive reservation exists, the orb's position is not preserved, and either
  // the plan has stopped being a conversation or the panel has opened. refreshVoiceStrip then
  // subtracts reserveOffset to undo the shift.
  if (!strip->reserved || strip->reserveOffset <= 0 || strip->visual->preservePosition) {
    return false;
  }
  bool conversation = p.Visible && p.Mode == core::VoiceMode::VoiceConversation;
  return !conversation || panelOpen;
}

void shell::showVoiceStripWindow() {
  if (!strip || strip->shown) return;
  ops.makeNonKey();
  ops.show(strip->anchor.get());
  ops.show(strip->win.get());
  strip->shown = true;
}

void shell::hideVoiceStripWindow() {
  if (!strip || !strip->shown) return;
  ops.hide(strip->win.get());
  ops.hide(strip->anchor.get());
  strip->shown = false;
}

void shell::leaveVoiceStripWindow() {
  if (!strip || !strip->shown) return;
  // Hiding takes two calls: the first marks leaving and repaints, the next one hides.
  // refreshVoiceStrip clears leaving if a plan comes back in between.
  if (!strip->leaving) {
    // One empty paint first, so the strip does not vanish with its last words on screen.
    strip->leaving = true;
    ops.invalidate(strip->win.get());
    return;
  }
  strip->leaving = false;
  hideVoiceStripWindow();
}

void shell::refreshVoiceStrip(Time now) {
  if (!strip) return;
  voiceStrip& s = *strip;
  core::Snapshot snap = app->state->Snapshot();
  auto [next, visual] = voiceStripPlanVisual(snap, now);

  // Finishing starts when the last rendered plan was tidying and the new one is neither tidying
  // nor visible. With the 200 ms hold the completion test expects, a switch seen at t = 33 ms
  // keeps the plate until t = 233 ms.
  if (!s.finishing && s.rendered.Tidying && !next.Tidying && !next.Visible) {
    s.finishing = true;
    s.finishAt = now + stripFinishFor;
  }
  stripPlan plan = stripPlanWithCompletion(next, s.finishing && now < s.finishAt, messages());
  // Once the plan is no longer complete, the flag clears, so a later tidy can start a new hold.
  if (!plan.Complete) s.finishing = false;

  bool ended = s.mode != core::VoiceMode::VoiceNone && plan.Mode == core::VoiceMode::VoiceNone;
  s.mode = plan.Mode;
  s.plan = plan;
  s.snapshot = snap;
  s.visualPlan = planVoiceVisual(plan, snap, visual.Phase, panelOpen, s.reduced);
  updateVoiceVisualIdentity(snap);
  if (!(plan == s.rendered)) {
    s.rendered = plan;
    if (s.win) ops.invalidate(s.win.get());
  }
  if (!plan.CanChooseLanguage) languageListOpen = false;

  if (s.visible) {
    // An already visible strip is re-fitted from its current rect rather than from the target
    // field, so a dragged position survives. It moves only when the wanted width or attachment
    // height changed, or the reservation drops.
    int want = stripWantWidth(plan);
    int attach = stripAttachHeight(plan);
    bool drops = stripDropsReservation(plan);
    if (want != s.want || attach != s.attachHeight || drops) {
      s.want = want;
      ui::Rect work = s.targetWork.Width > 0 ? s.targetWork : currentWorkArea().first;
      ui::Rect r = settleStripFit(s.rect, work, s.want, plan, panelOpen);
      if (drops) r.Y -= s.reserveOffset;
      placeVoiceStrip(r, work);
    }
  }

  bool interactive = stripControls(plan) > 0 || plan.CanChooseLanguage || plan.CanCopyOriginal ||
                     plan.CanRetryTranslation;
  bool through = !interactive;
  // With an attachment showing and no drag, clicks are taken only while the pointer is over the
  // strip or the attachment, since the window spans their whole union.
  if (interactive && s.attachHeight > 0 && !s.dragging) {
    ui::Point p = ops.pointer();
    through = !s.rect.Contains(p) && !s.attachmentRect.Contains(p);
  }
  if (through) s.dragging = false;
  if (through != s.mouseThrough) {
    s.mouseThrough = through;
    if (s.win) s.win->SetIgnoreMouse(through);
  }

  s.joined = panelOpen;
  // There are three cases. An already visible plan shows or hides with the panel. A newly visible
  // plan is placed from the target field, or from the manual placement, and then shown unless
  // joined. No plan starts leaving, and closes the panel only when the voice mode just ended.
  if (plan.Visible && s.visible) {
    s.leaving = false;
    if (s.joined) {
      hideVoiceStripWindow();
    } else {
      showVoiceStripWindow();
    }
  } else if (plan.Visible) {
    s.leaving = false;
    ui::Rect work = s.hasTargetWork ? s.targetWork : currentWorkArea().first;
    s.want = stripWantWidth(plan);
    ui::Rect r = stripRect(s.targetField, s.hasTarget, work, s.want, stripH);
    if (s.manualPosition) std::tie(r, work) = manualStripPlacement();
    s.visible = true;
    placeVoiceStrip(settleStripFit(r, work, s.want, plan, panelOpen), work);
    if (!s.joined) showVoiceStripWindow();
  } else {
    s.visible = false;
    s.dragging = false;
    if (panelOpen && ended) closePanel();
    leaveVoiceStripWindow();
    if (panelOpen) placeVoicePanel();
  }
}

void shell::prepareStripForDictation() {
  closePanel();
  if (!strip) return;
  voiceStrip& s = *strip;
  // The focused field is captured even while the strip is visible, but the work area and default
  // rect change only before the strip appears.
  std::tie(s.targetField, s.hasTarget) = ops.focused();
  if (s.visible) return;
  auto [work, known] = currentWorkArea();
  s.targetWork = work;
  s.hasTargetWork = known;
  // Shown above the field the text will go to, unless the user put the strip somewhere.
  if (!s.manualPosition) s.rect = stripRect(s.targetField, s.hasTarget, work, stripW, stripH);
}

void shell::prepareStripForConversation() {
  if (!strip) return;
  voiceStrip& s = *strip;
  if (!panelOpen) std::tie(s.targetField, s.hasTarget) = ops.focused();
  if (s.visible) return;
  auto [work, known] = currentWorkArea();
  s.targetWork = work;
  s.hasTargetWork = known;
}

}  // namespace qv::desktop
