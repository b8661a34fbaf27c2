// The floating orb above the voice strip: its window pair, the sampling of the microphone level
// that animates both the orb and the strip's wave, and the 200 ms shrink when the orb is no
// longer wanted. Everything runs on the UI thread; only the level meter is read across threads.

#include <algorithm>

#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

// The buffer is orb::Size pixels square and is reused by every drawInput call.
orbView::orbView(core::Meter* m) : buf(orb::NewRGBA(orb::Size, orb::Size)), meter(m) {}

// Renders the frame into the reused RGBA buffer, then copies it row by row into a new shared
// bitmap and keeps that as bmp; a row of width 100 copies 400 bytes.
ui::BitmapRef orbView::drawInput(const orb::Input& in) {
  renderer.Frame(&buf, in);
  // A painted frame may still hold the previous bitmap, which is never changed.
  auto next = std::make_shared<ui::Bitmap>(buf.Width, buf.Height);
  for (int y = 0; y < buf.Height; ++y) {
    std::copy_n(buf.At(0, y), static_cast<size_t>(buf.Width) * 4, next->Row(y));
  }
  bmp = std::move(next);
  return bmp;
}

namespace {

constexpr std::string_view visualTitle = "Quenlith Voice visual";

}  // namespace

// Creates the orb's two windows: a carrier anchor and a floating flyout hung off the anchor,
// placed above it with a gap. Creating and configuring them go through ops hooks, which fall back
// to the platform when unset. On any failure the half-built surface is destroyed and the error
// returned; with no strip there is nothing to create and no error.
Error shell::newVoiceVisual() {
  if (!strip) return nullptr;
  strip->visual = std::make_unique<voiceOrbSurface>();
  voiceOrbSurface* v = strip->visual.get();
  if (!ops.newVisualCarrier) {
    ops.newVisualCarrier = [this](ui::WindowOptions o) -> Result<std::unique_ptr<ui::Window>> {
      return platform->NewWindow(std::move(o));
    };
  }
  // The flyout uses the carrier's factory unless it has its own.
  if (!ops.newVisualFlyout) ops.newVisualFlyout = ops.newVisualCarrier;
  if (!ops.configureVisual) {
    ops.configureVisual = [this](ui::Window* w) {
      // The orb never takes the focus and every click passes through it.
      if (strip && strip->visual && w == strip->visual->anchor.get() && makeNonKeyWindow) {
        makeNonKeyWindow(w->NativeHandle());
      }
      w->SetIgnoreMouse(true);
    };
  }

  Result<std::unique_ptr<ui::Window>> anchor =
      ops.newVisualCarrier(carrierWindow(std::string(visualTitle)));
  if (!anchor) {
    destroyVoiceVisual();
    return anchor.error();
  }
  v->anchor = std::move(*anchor);
  ops.configureVisual(v->anchor.get());

  ui::WindowOptions f = floatingWindow(std::string(visualTitle), voiceOrbExtent, voiceOrbExtent);
  f.Shadow = false;
  f.Parent = v->anchor.get();
  f.Anchor = {0, 0, 1, 1};
  f.Placement = ui::FlyoutPlacement::Top;
  f.Gap = voiceFlyoutGap;
  f.View = [this](ui::Ctx& ctx) { voiceVisualContent(ctx); };
  Result<std::unique_ptr<ui::Window>> win = ops.newVisualFlyout(std::move(f));
  if (!win) {
    destroyVoiceVisual();
    return win.error();
  }
  v->win = std::move(*win);
  ops.configureVisual(v->win.get());
  v->view = std::make_unique<orbView>(nullptr);
  // The theme hook hops to the main thread and checks there that the strip still holds this same
  // surface, since v may have been destroyed and replaced by then; only windows that are shown are
  // repainted.
  v->offTheme = platform->OnThemeChanged([this, v] {
    onMain([this, v] {
      if (windowsDestroyed || !strip || strip->visual.get() != v) return;
      strip->reduced = platform->ReducedMotion();
      bool ink = !dark();
      strip->frame.Ink = ink;
      v->frame.Ink = ink;
      if (v->shown) ops.invalidate(v->win.get());
      if (strip->shown) ops.invalidate(strip->win.get());
    });
  });
  return nullptr;
}

// A change of generation or voice stops the orb keeping its position; any change of identity
// resets the renderer.
void shell::updateVoiceVisualIdentity(const core::Snapshot& snap) {
  if (!strip || !strip->visual) return;
  voiceOrbSurface& v = *strip->visual;
  voiceVisualIdentity id = identityOf(snap);
  if (id.generation != v.identity.generation || id.voice != v.identity.voice) {
    v.preservePosition = false;
  }
  if (id == v.identity) return;
  v.identity = id;
  // A new session, voice or playback starts its animation afresh.
  if (v.view) v.view->renderer.Reset();
}

// Hides both windows if they are shown and clears the shrink state, so the next showing starts at
// full size with no close in progress.
void shell::hideVoiceVisual() {
  if (!strip || !strip->visual) return;
  voiceOrbSurface& v = *strip->visual;
  if (v.shown) {
    ops.hide(v.win.get());
    ops.hide(v.anchor.get());
    v.shown = false;
  }
  v.closingAt = Time{};
  v.scale = 1;
}

// Hides the orb, moves the surface out of the strip so later calls see no visual, removes the
// theme hook, then destroys the flyout before its parent anchor.
void shell::destroyVoiceVisual() {
  if (!strip || !strip->visual) return;
  hideVoiceVisual();
  std::unique_ptr<voiceOrbSurface> v = std::move(strip->visual);
  if (v->offTheme) v->offTheme();
  destroyWindow(std::move(v->win));
  destroyWindow(std::move(v->anchor));
}

// Updates the strip's orb frame and returns whether anything needs repainting. The level follows
// the meter only while capturing, and a change of identity, phase or stillness sets the level
// straight to the target with no smoothing. A new generation or voice also restarts the clock.
bool shell::sampleVoiceVisual(Time now, const stripPlan& p, const core::Snapshot& snap,
                              const voiceVisualPlan& visual) {
  voiceStrip& s = *strip;
  core::Meter* meter = app->meter;
  bool capturing = visual.Capture;
  // The frame moves only while capturing with a meter, or scanning.
  bool still = s.reduced || p.Complete || (capturing ? meter == nullptr : !visual.Scan);
  voiceVisualIdentity id = identityOf(snap);
  bool changed =
      !(id == s.frameIdentity) || visual.Phase != s.frame.Phase || still != s.frame.Static;
  if (id.generation != s.frameIdentity.generation || id.voice != s.frameIdentity.voice) {
    s.clock = frameClock{};
  }
  if (changed) {
    s.frameIdentity = id;
    s.frame.Level = 0;
  }
  Duration dt = s.clock.delta(now);
  float target = capturing && meter != nullptr ? meter->Get() : 0;
  float level = changed ? target : smoothLevel(s.frame.Level, target, dt);
  // A level under 0.001, such as a smoothed tail of 0.0004, snaps to 0, so a falling level ends in
  // an unchanging frame.
  if (level < 0.001f || still) level = 0;
  bool ink = !dark();
  bool inkChanged = s.frame.Ink != ink;
  s.frame.Floating = true;
  s.frame.Static = still;
  s.frame.Phase = visual.Phase;
  s.frame.Level = level;
  s.frame.Elapsed = s.clock.elapsed;
  s.frame.Delta = dt;
  s.frame.RingWeight = 0;
  s.frame.Ink = ink;
  // While the frame is moving, a large orb, a scan or a nonzero level returns true on every tick,
  // which keeps the animation painting.
  return changed || inkChanged || level != s.lastLevel ||
         (!still && (visual.LargeOrb || visual.Scan || level > 0));
}

// Runs on each tick: it samples the frame and repaints the strip, then handles the orb. The orb is
// hidden while the panel is open, and is placed above the strip when a large orb is planned and
// the strip is visible. Otherwise a shown orb shrinks out if the voice state lets it linger.
void shell::syncVoiceVisual(Time now) {
  if (!strip || !strip->visual || windowsDestroyed) return;
  voiceStrip& s = *strip;
  voiceOrbSurface& v = *s.visual;
  updateVoiceVisualIdentity(s.snapshot);
  voiceVisualPlan visual =
      planVoiceVisual(s.plan, s.snapshot, s.visualPlan.Phase, panelOpen, s.reduced);
  bool dirty = sampleVoiceVisual(now, s.plan, s.snapshot, visual);
  s.lastLevel = s.frame.Level;
  if (s.shown && dirty) ops.invalidate(s.win.get());
  if (panelOpen) {
    v.identity = identityOf(s.snapshot);
    hideVoiceVisual();
    if (dirty && panel) panel->Invalidate();
    return;
  }
  if (visual.LargeOrb && s.visible) {
    v.closingAt = Time{};
    v.scale = 1;
    visualRects rr = voiceVisualRects(s.rect, s.targetWork, true);
    // No room above the strip, or none without moving a strip that must stay: no orb.
    if (!rr.visible || (v.preservePosition && !(rr.plate == s.rect))) {
      hideVoiceVisual();
      return;
    }
    // The strip moves to the plate rect when that differs from where it is, which makes room for
    // the orb above it.
    if (!(rr.plate == s.rect)) placeVoiceStrip(rr.plate, s.targetWork);
    bool moved = !(rr.ball == v.rect);
    if (moved) {
      v.rect = rr.ball;
      placeVoiceWindow(v.win.get(), v.anchor.get(), rr.ball);
    }
    // The orb copies the strip's frame, so both animate from the same level.
    v.frame = s.frame;
    if (!v.shown) {
      v.shown = true;
      // On first showing the flyout is invalidated before the windows are shown, the anchor first.
      ops.invalidate(v.win.get());
      ops.show(v.anchor.get());
      ops.show(v.win.get());
    } else if (dirty || moved) {
      ops.invalidate(v.win.get());
    }
    return;
  }
  if (!v.shown) return;
  const core::VoiceState& voice = s.snapshot.Voice;
  // The orb may shrink out only when there is no voice mode or dictation is idle; any other mode,
  // reduced motion, trouble or quitting hides it at once.
  bool mayLinger = voice.Mode == core::VoiceMode::VoiceNone ||
                   (voice.Mode == core::VoiceMode::VoiceDictation && !voice.Busy);
  if (s.reduced || s.plan.Trouble || !mayLinger || quitting) {
    hideVoiceVisual();
    return;
  }
  // The shrink starts on the first tick after the orb stops being wanted, and its animation
  // freezes from then on.
  if (v.closingAt == Time{}) {
    v.closingAt = now;
    v.frame.Static = true;
  }
  // progress runs from 0 to 1 over the shrink; at 0.25 the scale is 0.75, and at 1 the orb is
  // hidden and hideVoiceVisual resets the scale to 1.
  float progress = static_cast<float>((now - v.closingAt).count()) / 2e8f;
  if (progress >= 1) {
    hideVoiceVisual();
    return;
  }
  v.scale = std::max(0.0f, 1 - progress);
  ops.invalidate(v.win.get());
}

// Draws the current frame as a bitmap on a transparent root, centred and scaled by v->scale: at
// scale 0.5 in a rect 100 wide, it is drawn 50 wide and inset 25. Reduced motion skips the shrink
// and keeps the frame still.
void shell::voiceVisualContent(ui::Ctx& c) {
  c.Root().Background(ui::Color{});
  if (!strip || !strip->visual) return;
  voiceStrip& s = *strip;
  s.reduced = c.ReducedMotion();
  voiceOrbSurface* v = s.visual.get();
  if (!v->shown || !v->view) return;
  orb::Input in = v->frame;
  in.Static = in.Static || s.reduced;
  in.Ink = !dark();
  float scale = s.reduced ? 1 : v->scale;
  ui::BitmapRef bmp = v->view->drawInput(in);
  c.Canvas([bmp, scale](ui::Painter& p, ui::RectF r) {
     // At zero scale nothing is drawn.
     if (r.W * scale <= 0) return;
     p.DrawBitmap(*bmp, {r.X + r.W * (1 - scale) / 2, r.Y + r.H * (1 - scale) / 2, r.W * scale,
                         r.H * scale});
   })
      .FillWidth()
      .FillHeight();
}

}  // namespace qv::desktop
