/*
 * Places the voice strip and its joined panel and sizes the strip. stripWorkArea picks one work
 * area from the display list; stripRect positions a rectangle of a given size above or below the
 * field, or near the bottom of that area; clampStripRect keeps every result inside it, and
 * panelJoinedRect and settleStripFit derive later rectangles from the strip's current one. Widths
 * come from stripRowW and the dictation helpers, which read word widths through measureFunc and
 * signal an unmeasured word with a false flag or a zero width.
 */
#include "internal/desktop/voice/strip_geometry.h"

#include <algorithm>
#include <cmath>

#include "internal/desktop/voice/voice_visual.h"

namespace qv::desktop {

namespace {

// When hi is below lo the result is lo.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Where a span of `size` starts inside [lo, lo+room): `v` clamped; `lo` when it does not fit.
int clampStart(int v, int lo, int room, int size) {
  // Example: lo 0, room 100, size 40 gives hi 60, so v 80 becomes 60 and v −5 becomes 0; size 120
  // gives hi −20 and the span starts at lo.
  int hi = lo + room - size;
  if (v < lo || hi < lo) return lo;
  return std::min(v, hi);
}

}  // namespace

ui::Rect clampStripRect(ui::Rect r, ui::Rect work) {
  // The size is cut to the work area first, so the start clamps below only fail for a
  // negative-sized area.
  int w = clampInt(r.Width, 0, std::max(work.Width, 0));
  int h = clampInt(r.Height, 0, std::max(work.Height, 0));
  return {clampStart(r.X, work.X, work.Width, w), clampStart(r.Y, work.Y, work.Height, h), w, h};
}

ui::Rect stripRect(ui::Rect field, bool hasField, ui::Rect work, int width, int height) {
  width = clampInt(width, 0, std::max(work.Width, 0));
  height = clampInt(height, 0, std::max(work.Height, 0));
  ui::Rect r{0, 0, width, height};
  if (hasField && field.Width > 0 && field.Height > 0) {
    // Example: a field at x 100, 200 wide, and a width of 360 gives x 100 + 100 − 180 = 20, then
    // the strip sits 12 points above the field, or 12 below it when that would cross the work
    // area's top.
    r.X = field.X + field.Width / 2 - width / 2;
    r.Y = field.Y - height - dictBarGap;
    if (r.Y < work.Y) r.Y = field.Y + field.Height + dictBarGap;
  } else {
    r.X = work.X + work.Width / 2 - width / 2;
    r.Y = work.Y + work.Height - height - dictBarLift;
  }
  // The final clamp can still shift the strip, for instance next to a field at the screen's left
  // edge.
  return clampStripRect(r, work);
}

std::pair<ui::Rect, bool> panelJoinedRect(ui::Rect strip, ui::Rect work, int width, int height) {
  width = clampInt(width, 0, std::max(work.Width, 0));
  // Right-aligned with the strip: the panel's right edge meets the strip's, then is clamped into
  // the work area.
  int x = clampStart(strip.X + strip.Width - width, work.X, work.Width, width);
  int above = std::max(strip.Y - work.Y, 0);
  int below = std::max(work.Y + work.Height - (strip.Y + strip.Height), 0);
  int bottom = strip.Y + strip.Height;
  // The upward panel ends at the strip's bottom, so it covers the strip; upward is tried before
  // downward.
  if (above >= height) return {{x, bottom - height, width, height}, false};
  if (below >= height) return {{x, strip.Y, width, height}, true};
  // Neither side fits: the larger side wins, ties going up, and the height is at least the
  // strip's. Example: work.Y 0, strip at y 300 and 44 high gives above 300, bottom 344, and a
  // panel from y 44 to 344.
  if (above >= below) {
    int h = std::max(above, strip.Height);
    return {{x, bottom - h, width, h}, false};
  }
  int h = std::max(below, strip.Height);
  return {{x, strip.Y, width, h}, true};
}

// Edges count as inside, so a point on the right edge has distance 0; 64-bit products keep large
// offsets from overflowing.
int64_t squaredDistance(ui::Rect a, ui::Point p) {
  int64_t dx = 0, dy = 0;
  if (p.X < a.X) {
    dx = a.X - p.X;
  } else if (p.X > a.X + a.Width) {
    dx = p.X - (a.X + a.Width);
  }
  if (p.Y < a.Y) {
    dy = a.Y - p.Y;
  } else if (p.Y > a.Y + a.Height) {
    dy = p.Y - (a.Y + a.Height);
  }
  return dx * dx + dy * dy;
}

ui::Rect stripWorkArea(ui::Rect field, bool hasField, ui::Point pointer,
                       const std::vector<ui::Rect>& areas) {
  if (areas.empty()) return {};
  if (hasField && field.Width > 0 && field.Height > 0) {
    // Strict > keeps the earliest area on ties; a field overlapping no area falls through to the
    // pointer tests.
    int best = -1, bestArea = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
      int a = areas[i].Intersect(field).Area();
      if (a > bestArea) {
        best = static_cast<int>(i);
        bestArea = a;
      }
    }
    if (best >= 0) return areas[static_cast<size_t>(best)];
  }
  for (const ui::Rect& a : areas) {
    if (a.Contains(pointer)) return a;
  }
  // Nearest by squared distance, the earliest winning ties.
  size_t best = 0;
  for (size_t i = 1; i < areas.size(); ++i) {
    if (squaredDistance(areas[i], pointer) < squaredDistance(areas[best], pointer)) best = i;
  }
  return areas[best];
}

std::pair<int, bool> stripRowW(const stripPlan& p, float waveWidth, const measureFunc& measure) {
  // A hidden plan reports false just like an unmeasured word.
  if (!p.Visible) return {0, false};
  auto w = [&](std::string_view word) { return measure(word, stripFontSize); };
  std::vector<float> items;
  if (!p.Label.empty()) {
    std::optional<float> label = w(p.Label), dot = w("\xC2\xB7"), text = w(p.Text);
    if (!label || !dot || !text) return {0, false};
    // A labelled row counts label, separator word and text as one item with 8 extra points.
    items.push_back(8 + *label + *dot + *text);
  } else if (!p.Text.empty()) {
    std::optional<float> text = w(p.Text);
    if (!text) return {0, false};
    items.push_back(*text);
  }
  if (waveWidth > 0) items.push_back(waveWidth);
  if (p.Mode == core::VoiceMode::VoiceDictation &&
      (p.CanChooseLanguage || !p.TargetLanguage.empty())) {
    items.push_back(dictationLanguageSlot);
  }
  int controls = stripControls(p);
  // Gaps fall between all items and controls. Example: two items and two controls give 2×28 + 3×9
  // + 10 + 8 = 101 plus the items; ceil rounds the sum up.
  float width =
      static_cast<float>(controls) * stripButtonW +
      static_cast<float>(std::max(static_cast<int>(items.size()) + controls - 1, 0)) * stripRowGap +
      stripPadL + stripPadR;
  for (float i : items) width += i;
  return {static_cast<int>(std::ceil(width)), true};
}

float dictationStateWordW(const i18n::Messages& m, const measureFunc& measure) {
  float widest = 0;
  for (std::string_view word : {m.VoiceStrip.MicStarting, m.VoiceStrip.Recording,
                                m.VoiceStrip.Tidying, m.VoiceStrip.Translating}) {
    std::optional<float> w = measure(word, stripFontSize);
    // Any unmeasured word gives 0 rather than a partial maximum.
    if (!w) return 0;
    widest = std::max(widest, *w);
  }
  return widest;
}

float dictationContentW(float word, float level) {
  // An unknown word falls back to the fixed 340.
  if (word <= 0) return dictationStripW;
  float group = stripRowGap + word + dictationLanguageSlot;
  // Example: word 60 with level 56 gives 9 + 60 + 54 + 6 + 56 = 185, plus 94 = 279.
  if (level > 0) group += stripWaveGap + level;
  // The side buttons of the running row: 10 + 28 + 9 on each side.
  return group + 94;
}

float dictationPlateW(float word, float cap) {
  float with = dictationContentW(word, dictationLevelW);
  // Example: word 150 under cap 340 gives 369 with the level slot, too wide, so 307 without it.
  if (with <= cap) return with;
  return std::min(dictationContentW(word, 0), cap);
}

std::pair<float, bool> dictationFeedbackW(const stripPlan& p, float limit, float word,
                                          const measureFunc& measure) {
  if (word <= 0) return {limit, false};
  float pill = dictationPlateW(word, std::min(static_cast<float>(dictationStripW), limit));
  auto [row, ok] = stripRowW(p, 0, measure);
  // An unmeasured row still reports true, taking the whole limit.
  if (!ok) return {limit, true};
  // At least the pill and the row, at most limit.
  return {std::min(std::max(pill, static_cast<float>(row)), limit), true};
}

int dictationTagRight(const stripPlan& p, float plateW, float word, const measureFunc& measure) {
  float group = stripRowGap + word + dictationLanguageSlot;
  float slot = dictationLevelSlot(p, plateW, measure);
  if (slot > 0) group += stripWaveGap + slot;
  // The group is centred on the plate, so its right edge is half the plate plus half the group:
  // plate 300, group 120 gives 210.
  return static_cast<int>(std::round(plateW / 2 + group / 2));
}

ui::Rect settleStripFit(ui::Rect r, ui::Rect work, int want, const stripPlan& p, bool panelOpen) {
  // Example: x 100, width 360, want 300 keeps the centre at x 130 or the right edge at x 160; a
  // zero-width r takes the right-edge branch, giving x − want.
  bool keepCentre = (runningDictation(p) && !panelOpen) || stripControls(p) == 0;
  int x = keepCentre && r.Width > 0 ? r.X + r.Width / 2 - want / 2 : r.X + r.Width - want;
  return clampStripRect({x, r.Y, want, r.Height}, work);
}

}  // namespace qv::desktop
