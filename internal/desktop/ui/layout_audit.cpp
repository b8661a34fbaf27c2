/*
 * Checks a laid-out frame for visible layout faults and a painted frame for text with too little
 * contrast, and returns one LayoutFault line per finding. AuditLayout hands the frame and the text
 * metrics to an auditor, whose Run visits every node in index order. For each node, check skips
 * near-empty rectangles, runs the text checks, then compares the node with its parent's box and
 * with the siblings after it. The text checks measure one-line text with the metrics, compare
 * wrapped lines against the box, and treat ellipsized text as a fault only when its row still has
 * free width. AuditContrast replays earlier paint operations to rebuild the colour under each
 * text, then applies the luminance contrast ratio.
 */
#include "internal/desktop/ui/layout_audit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace qv::desktop::ui {

namespace {

// Less than this is rounding, not a fault.
constexpr float slop = 0.5f;

// The kinds' names, in the order of NodeKind.
constexpr std::string_view kindNames[] = {
    "Root",   "Row",      "Column",    "Stack",    "Text",     "Spacer",    "Divider",
    "Icon",   "Image",    "Canvas",    "Button",   "Switch",   "Segmented", "Segment",
    "Select", "ComboBox", "TextField", "TextArea", "Progress", "Spinner",   "Scroll",
    "List",   "ListRow",  "Popover",   "Modal",    "Field",    "PopupItem"};
// Ties the table's length to PopupItem's value, because kindName indexes the table by the enum's
// numeric value and needs one name for each value up to PopupItem.
static_assert(std::size(kindNames) == static_cast<size_t>(NodeKind::PopupItem) + 1);

std::string_view kindName(NodeKind k) { return kindNames[static_cast<size_t>(k)]; }

// Popovers, modals and popup items float above the flow, so the bounds and overlap checks leave
// them out, both as the checked node and as a sibling.
bool layer(const Node& n) {
  return n.kind == NodeKind::Popover || n.kind == NodeKind::Modal || n.kind == NodeKind::PopupItem;
}

// A rectangle at most half a point wide or high counts as empty. check skips such nodes entirely,
// and the overlap test ignores such siblings. For example, W = 0.4 is empty and W = 0.6 is not.
bool empty(const RectF& r) { return r.W <= slop || r.H <= slop; }

// At most 40 bytes of a name, cut on a character boundary.
std::string shortName(std::string_view s) {
  // Sizes are in bytes, so a name of exactly 40 bytes comes back whole, however many characters it
  // holds.
  if (s.size() <= 40) return std::string(s);
  // From byte 40, the cut backs off over UTF-8 continuation bytes (top bits 10) until it reaches
  // the start of a character. For example, a three-byte character starting at byte 39 moves end to
  // 39 and is dropped whole.
  size_t end = 40;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // The appended ellipsis adds its own bytes, so a shortened name is longer than 40 bytes.
  return std::string(s.substr(0, end)) + "…";
}

// A label wins over the text. A node with neither has no name, and describe passes over it when it
// looks for a container.
std::string_view nameOf(const Node& n) {
  if (!n.label.empty()) return n.label;
  return n.text;
}

// Holds the frame, the metrics and the growing fault list for one audit. Run moves the list out,
// so each auditor serves a single audit, as AuditLayout uses it.
class auditor {
 public:
  auditor(const Frame& f, TextMetrics& m) : f_(f), m_(m) {}

  std::vector<LayoutFault> Run() {
    // Faults come out in node index order. An overlap is reported once, by whichever sibling comes
    // first in the parent's kid list.
    for (size_t i = 0; i < f_.nodes.size(); ++i) check(static_cast<int>(i));
    return std::move(out_);
  }

 private:
  // "Text \"Answer…\" in Row \"Voice strip\"": the element and the nearest named container.
  std::string describe(int i) const {
    const Node& n = f_.nodes[i];
    std::string s(kindName(n.kind));
    if (!nameOf(n).empty()) s += " \"" + shortName(nameOf(n)) + "\"";
    // Climbs through the parents (parent < 0 ends at the root) to the first one with a label or
    // text. Unnamed containers in between are skipped; if none is named, only the element itself
    // is described.
    for (int p = n.parent; p >= 0; p = f_.nodes[p].parent) {
      const Node& a = f_.nodes[p];
      if (nameOf(a).empty()) continue;
      s +=
          std::string(" in ") + std::string(kindName(a.kind)) + " \"" + shortName(nameOf(a)) + "\"";
      break;
    }
    return s;
  }

  static std::string box(const RectF& r) {
    char out[96];
    // Coordinates are rounded to whole points. For example, {10.4, 5, 50.6, 10} prints as 10,5
    // 51x10.
    std::snprintf(out, sizeof out, "%.0f,%.0f %.0fx%.0f", r.X, r.Y, r.W, r.H);
    return out;
  }

  Font font(const Node& n) const {
    // A NaN font size stands for "not set" and falls back to the theme's FontSize.
    return {std::isnan(n.fontSize) ? f_.theme.FontSize : n.fontSize, n.bold};
  }

  // The content box is the rectangle minus its padding, with width and height floored at zero when
  // the padding exceeds the size. For example, W 100 with 8 padding on each side gives 84.
  RectF inner(const Node& n) const {
    return {n.rect.X + n.pad.Left, n.rect.Y + n.pad.Top,
            std::max(0.0f, n.rect.W - n.pad.Left - n.pad.Right),
            std::max(0.0f, n.rect.H - n.pad.Top - n.pad.Bottom)};
  }

  void fault(std::string kind, std::string what) {
    out_.push_back({std::move(kind), std::move(what)});
  }

  void check(int i) {
    const Node& n = f_.nodes[i];
    // Empty nodes are skipped before any check, so a collapsed element reports neither cut text
    // nor position faults.
    if (empty(n.rect)) return;
    checkText(i);
    // The root has no parent box to compare against.
    if (n.parent < 0) return;
    const Node& p = f_.nodes[n.parent];
    // Absolute and floating nodes, and the content of scroll areas and lists, may lie outside the
    // parent and overlap their siblings, so both checks end here for them.
    if (n.absolute || layer(n) || p.kind == NodeKind::Scroll || p.kind == NodeKind::List) return;
    // Each edge gets half a point of slop. A child ending at 100.4 inside a parent ending at 100
    // passes; at 100.6 it is outside.
    const RectF& r = n.rect;
    const RectF& b = p.rect;
    if (r.X < b.X - slop || r.Y < b.Y - slop || r.X + r.W > b.X + b.W + slop ||
        r.Y + r.H > b.Y + b.H + slop) {
      fault("outside", describe(i) + " (" + box(r) + " beyond " + box(b) + ")");
    }
    // Stacks layer their children on purpose, so only the bounds check applies inside them.
    if (p.kind == NodeKind::Stack) return;
    // Each pair once: against the siblings after this one.
    bool after = false;
    for (int k : p.kids) {
      if (k == i) {
        after = true;
        continue;
      }
      const Node& s = f_.nodes[k];
      // Siblings before this node were already compared when they were checked themselves.
      // Absolute, floating and empty siblings are never compared.
      if (!after || s.absolute || layer(s) || empty(s.rect)) continue;
      // w and h are the overlap's extent on each axis and go negative when the boxes are apart;
      // both must exceed the slop. For example, X spans 0..50 and 48..80 give w = 2, which is an
      // overlap if the heights also cross by more than half a point.
      float w = std::min(r.X + r.W, s.rect.X + s.rect.W) - std::max(r.X, s.rect.X);
      float h = std::min(r.Y + r.H, s.rect.Y + s.rect.H) - std::max(r.Y, s.rect.Y);
      if (w > slop && h > slop) fault("overlap", describe(i) + " and " + describe(k));
    }
  }

  // The entry a select shows in full.
  static std::string selected(const Node& n) {
    // A bound string wins. Otherwise a bound index inside items picks the entry, and an absent or
    // out-of-range index falls back to the placeholder.
    if (n.boundText != nullptr) return *n.boundText;
    if (n.boundInt != nullptr && *n.boundInt >= 0 &&
        *n.boundInt < static_cast<int>(n.items.size())) {
      return n.items[static_cast<size_t>(*n.boundInt)];
    }
    return n.placeholder;
  }

  // A text cut with "…" is a fault only while its row leaves free room beside it.
  void cutWithRoom(int i) {
    const Node& n = f_.nodes[i];
    if (n.parent < 0) return;
    const Node& p = f_.nodes[n.parent];
    // Only rows and segmented controls lay their children side by side, so only there can free
    // width beside a cut text be measured.
    if (p.kind != NodeKind::Row && p.kind != NodeKind::Segmented) return;
    float used = 0;
    int count = 0;
    for (int k : p.kids) {
      const Node& s = f_.nodes[k];
      // A spacer that grows marks room, not use.
      if (s.absolute || layer(s) || (s.kind == NodeKind::Spacer && std::isnan(s.width))) continue;
      // Absolute and floating kids take no row width. A spacer with a set width counts as used
      // like any other child.
      used += s.rect.W;
      ++count;
    }
    // Gaps sit only between counted children: three counted kids with gap 8 add 16.
    used += p.gap * static_cast<float>(std::max(0, count - 1));
    // More than one point of unused inner width means the row could have shown more of the text.
    // For example, inner 200 with kids 60 and 80 and one gap of 8 leaves 52 free, which is a
    // fault.
    if (inner(p).W - used > 1) fault("cut with room", describe(i));
  }

  void checkText(int i) {
    const Node& n = f_.nodes[i];
    if (n.kind == NodeKind::Select) {
      // A select is judged by its full selected entry against what it shows. Any difference counts
      // as a cut, but it is reported only when the row has room to spare.
      if (n.shown != selected(n)) cutWithRoom(i);
      return;
    }
    // Buttons are checked as text only when they have no child nodes.
    bool textual = n.kind == NodeKind::Text || n.kind == NodeKind::Segment ||
                   (n.kind == NodeKind::Button && n.kids.empty());
    if (!textual || n.text.empty()) return;
    RectF in = inner(n);
    switch (n.wrap) {
      case TextWrap::Single:
        // One-line text is cut when its measured advance exceeds the content width by more than
        // the slop.
        if (m_.Advance(n.text, font(n)) > in.W + slop) fault("cut", describe(i));
        return;
      case TextWrap::Wrap: {
        // Wrapped text needs one line height per laid-out line, and at least one. For example, 3
        // lines at 15 need 45 against the inner height.
        float need = n.lineH * static_cast<float>(std::max<size_t>(n.lines.size(), 1));
        size_t end = n.lines.empty() ? 0 : n.lines.back().end;
        size_t last = n.text.find_last_not_of(" \n\t");
        // Lines were dropped when the last line ends at or before the last non-blank byte, so
        // trailing spaces and newlines never count. Text made only of blanks is never counted as
        // dropped.
        bool dropped = last != std::string::npos && end <= last;
        if (need > in.H + slop || dropped) fault("cut", describe(i));
        return;
      }
      case TextWrap::Ellipsis:
        // Ellipsized text counts as cut whenever the shown string differs from the full text.
        if (n.shown != n.text) cutWithRoom(i);
        return;
    }
  }

  const Frame& f_;
  TextMetrics& m_;
  std::vector<LayoutFault> out_;
};

}  // namespace

// Each call builds a fresh auditor, so calls share no state.
std::vector<LayoutFault> AuditLayout(const Frame& f, TextMetrics& m) { return auditor(f, m).Run(); }

namespace {

// `top` painted over `under`, which is opaque.
Color over(Color top, Color under) {
  // Blends with straight alpha, channel by channel, rounding to the nearest byte; the result is
  // opaque. For example, white at A 0x80 over black gives a ≈ 0.502 and 128 per channel, which is
  // #808080.
  float a = static_cast<float>(top.A) / 255;
  auto ch = [a](uint8_t t, uint8_t u) {
    return static_cast<uint8_t>(
        std::lround(a * static_cast<float>(t) + (1 - a) * static_cast<float>(u)));
  };
  return Color::RGB(ch(top.R, under.R), ch(top.G, under.G), ch(top.B, under.B));
}

double luminance(Color c) {
  auto linear = [](uint8_t v) {
    double s = static_cast<double>(v) / 255;
    // Converts an sRGB channel to linear light, using the curve's linear segment at or below
    // 0.04045.
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  // Relative luminance with the Rec. 709 channel weights, from 0 for black to 1 for white.
  return 0.2126 * linear(c.R) + 0.7152 * linear(c.G) + 0.0722 * linear(c.B);
}

std::string hex(Color c) {
  char out[8];
  // Seven characters plus the terminator fill the 8-byte buffer exactly.
  std::snprintf(out, sizeof out, "#%02X%02X%02X", c.R, c.G, c.B);
  return out;
}

bool covers(const RectF& r, PointF p) {
  // Points on the edges count as inside.
  return p.X >= r.X && p.X <= r.X + r.W && p.Y >= r.Y && p.Y <= r.Y + r.H;
}

}  // namespace

std::vector<LayoutFault> AuditContrast(const std::vector<PaintOp>& ops, double minContrast,
                                       double smallContrast) {
  std::vector<LayoutFault> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    const PaintOp& t = ops[i];
    // Only text ops with some text and a visible colour are judged.
    if (t.kind != "text" || t.text.empty() || t.color.Transparent()) continue;
    // Samples a point a quarter of the line height in from the left edge, at half the height,
    // roughly inside the first character.
    const PointF at{t.bounds.X + t.bounds.H / 4, t.bounds.Y + t.bounds.H / 2};
    // What lies under the text so far; unknown until an opaque fill covers it.
    bool known = false;
    Color under = Color::RGB(0, 0, 0);
    // Replays the earlier ops at the sample point in paint order. A bitmap or gradient makes the
    // colour unknown, an opaque fill sets it, and a translucent fill blends over it only once it
    // is known.
    for (size_t k = 0; k < i; ++k) {
      const PaintOp& o = ops[k];
      if ((o.kind != "fill" && o.kind != "bitmap") || !covers(o.bounds, at)) continue;
      if (o.kind == "bitmap" || o.gradient) {
        known = false;
      } else if (o.color.A == 255) {
        known = true;
        under = o.color;
      } else if (known && !o.color.Transparent()) {
        under = over(o.color, under);
      }
    }
    // Text over nothing opaque, a gradient or a bitmap is skipped rather than guessed.
    if (!known) continue;
    // The text's own alpha is blended too, so translucent ink is judged by the colour it actually
    // produces.
    const Color ink = over(t.color, under);
    double a = luminance(ink), b = luminance(under);
    // The ratio runs from 1 to 21. For example, #808080 on white gives about 3.9.
    double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    // A size of 0 or below takes the general threshold. Small text needs the higher of the two
    // limits, so a smallContrast below minContrast has no effect.
    const bool small = t.size > 0 && t.size < smallText;
    if (ratio >= (small ? std::max(minContrast, smallContrast) : minContrast)) continue;
    char figure[16];
    // The ratio is printed with one decimal, so a value just under a limit can print as the limit
    // itself, for example 2.96 as 3.0.
    std::snprintf(figure, sizeof figure, "%.1f:1", ratio);
    out.push_back({"faint", "Text \"" + shortName(t.text) + "\" " + hex(ink) + " on " + hex(under) +
                                " (" + figure + ")"});
  }
  return out;
}

}  // namespace qv::desktop::ui
