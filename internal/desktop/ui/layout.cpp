// Layout of a built frame: natural sizes, flex rows and columns, stacks, absolute children,
// scroll areas, virtual lists and the layers above the tree.

#include <algorithm>
#include <cmath>

#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

namespace {

// Popovers and modals are placed from f_.overlays by placeOverlay, so in-flow and absolute
// placement both skip them.
bool isOverlay(const Node& n) { return n.kind == NodeKind::Popover || n.kind == NodeKind::Modal; }

// Decides whether children run along X. Field and Scroll follow their horizontal flag, and every
// kind not listed stacks vertically.
bool rowLike(const Node& n) {
  switch (n.kind) {
    case NodeKind::Row:
    case NodeKind::Button:
    case NodeKind::Segmented:
      return true;
    case NodeKind::Field:
    case NodeKind::Scroll:
      return n.horizontal;
    default:
      return false;
  }
}

// If lo exceeds hi, lo wins because max is applied last.
float clampSize(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

// Does one layout pass over a frame. The measuring paths (measure, heightAt, content, and flex
// without commit) return sizes. place then commits rects, clip rects and text lines onto the
// nodes. Nodes are addressed by index into f_.nodes, with the root at 0.
class Layouter {
 public:
  Layouter(Frame& f, TextMetrics& m, Stage& st) : f_(f), m_(m), st_(st) {}

  // Overlays go after the tree so that a popover's anchor node already has its rect.
  void Run() {
    RectF win{0, 0, f_.size.W, f_.size.H};
    place(0, win, win);
    for (int o : f_.overlays) placeOverlay(o, win);
  }

 private:
  Font font(const Node& n) const {
    // A NaN fontSize means the node takes the theme's size.
    return {std::isnan(n.fontSize) ? f_.theme.FontSize : n.fontSize, n.bold};
  }
  float lineHeight(const Node& n, const Font& fo) {
    // A positive lineHeight is a multiplier, so 14 × 1.5 gives 21. Otherwise the font's ascent
    // plus descent is used.
    return n.lineHeight > 0 ? fo.Size * n.lineHeight : m_.Ascent(fo) + m_.Descent(fo);
  }
  // A fixed width beats a fraction, and a fraction applies only against a finite parent width.
  // Callers test the result with isnan to mean "no fixed width".
  static float fixedW(const Node& n, float parentInner) {
    if (!std::isnan(n.width)) return n.width;
    if (!std::isnan(n.widthFrac) && std::isfinite(parentInner)) return n.widthFrac * parentInner;
    return kAuto;
  }
  // The tighter of the two caps wins. For example, maxW 500 with a fraction of 0.5 against 800
  // gives 400.
  static float maxWOf(const Node& n, float parentInner) {
    float mw = n.maxW;
    if (!std::isnan(n.maxWidthFrac) && std::isfinite(parentInner)) {
      mw = std::min(mw, n.maxWidthFrac * parentInner);
    }
    return mw;
  }

  // The natural border-box size of node i with `availW` × `availH` available (`availW` is also
  // the width fractions refer to).
  SizeF measure(int i, float availW, float availH) {
    Node& n = f_.nodes[i];
    // The result is cached on the node, keyed by the exact available pair. Any other pair
    // recomputes and replaces the cache.
    if (n.cacheW == availW && n.cacheH == availH) return n.cacheSize;
    float fw = fixedW(n, availW);
    float mw = maxWOf(n, availW);
    float padW = n.pad.Left + n.pad.Right, padH = n.pad.Top + n.pad.Bottom;
    // Without a fixed width, content is measured against the smaller of the available width and
    // the max width.
    float boxW = !std::isnan(fw) ? fw : std::min(availW, mw);
    float innerW = std::max(0.0f, boxW - padW);
    // A fixed height bounds the content. Otherwise a finite available height capped by maxH does,
    // and otherwise the content height is unbounded.
    float innerH = !std::isnan(n.height)   ? std::max(0.0f, n.height - padH)
                   : std::isfinite(availH) ? std::max(0.0f, std::min(availH, n.maxH) - padH)
                                           : kInf;
    SizeF c = content(i, innerW, innerH);
    Node& nn = f_.nodes[i];
    // Width is the fixed width or content plus padding, then clamped. For example, content 100
    // with padding 8 + 8 gives 116, and mw 80 clamps it to 80.
    float w = !std::isnan(fw) ? fw : c.W + padW;
    float h = !std::isnan(nn.height) ? nn.height : c.H + padH;
    SizeF out{clampSize(w, nn.minW, mw), clampSize(h, nn.minH, nn.maxH)};
    nn.cacheW = availW;
    nn.cacheH = availH;
    nn.cacheSize = out;
    return out;
  }

  // The border-box height of node i when its width is `w`.
  float heightAt(int i, float w, float availH) {
    Node& n = f_.nodes[i];
    // A fixed height ignores the width entirely.
    if (!std::isnan(n.height)) return clampSize(n.height, n.minH, n.maxH);
    float padW = n.pad.Left + n.pad.Right, padH = n.pad.Top + n.pad.Bottom;
    float innerH = std::isfinite(availH) ? std::max(0.0f, std::min(availH, n.maxH) - padH) : kInf;
    // The width is the one the node will have: its children are measured against it as they
    // will be placed (a child that fills it is as wide, and fractions refer to it), so the height
    // found here is the height it takes.
    SizeF c = content(i, std::max(0.0f, w - padW), innerH, true);
    return clampSize(c.H + padH, f_.nodes[i].minH, f_.nodes[i].maxH);
  }

  // With commit set, the computed lineH, the shown text and the lines are stored for drawing;
  // without it, only the size is returned.
  SizeF textSize(Node& n, float innerW, bool commit) {
    Font fo = font(n);
    float lh = lineHeight(n, fo);
    if (commit) n.lineH = lh;
    if (n.wrap == TextWrap::Wrap && std::isfinite(innerW)) {
      std::vector<TextLine> lines = WrapText(m_, n.text, fo, innerW);
      // The maxLines cut applies only to Text nodes.
      if (n.maxLines > 0 && n.kind == NodeKind::Text &&
          static_cast<int>(lines.size()) > n.maxLines) {
        lines.resize(static_cast<size_t>(n.maxLines));
      }
      float w = 0;
      for (const TextLine& l : lines) w = std::max(w, l.width);
      // Height counts at least one line, so empty text is still one line tall.
      SizeF s{w, lh * static_cast<float>(std::max<size_t>(lines.size(), 1))};
      if (commit) {
        n.shown = n.text;
        n.lines = std::move(lines);
      }
      return s;
    }
    // The natural width is always the full advance, even when the shown text is elided to fit.
    float w = m_.Advance(n.text, fo);
    if (commit) {
      n.shown = n.wrap == TextWrap::Ellipsis && std::isfinite(innerW)
                    ? ElideText(m_, n.text, fo, innerW + 0.01f)
                    : n.text;
      // The single stored line spans all of the shown text, with width no larger than the full
      // advance.
      n.lines = {{0, n.shown.size(), std::min(w, m_.Advance(n.shown, fo))}};
    }
    return {w, lh};
  }

  // Bound text takes precedence over the node's own text. A masked field shows one fixed character
  // sequence per rune, with the rune count being the offset list's size minus one.
  std::string fieldText(const Node& n) {
    std::string_view v = n.boundText != nullptr ? std::string_view(*n.boundText) : n.text;
    if (!n.masked) return std::string(v);
    std::string out;
    size_t count = RuneOffsets(v).size() - 1;
    for (size_t k = 0; k < count; ++k) out += "\xE2\x80\xA2";
    return out;
  }

  // Bound text comes first, then the item at the bound index if it is in range, then the
  // placeholder. For example, index 2 of three items gives items[2], while -1 gives the
  // placeholder.
  std::string selectText(const Node& n) {
    if (n.boundText != nullptr) return *n.boundText;
    if (n.boundInt != nullptr && *n.boundInt >= 0 &&
        *n.boundInt < static_cast<int>(n.items.size())) {
      return n.items[static_cast<size_t>(*n.boundInt)];
    }
    return n.placeholder;
  }

  // The natural content size (inside the padding); `defW` when `innerW` is the width the content
  // gets rather than the most it may take.
  SizeF content(int i, float innerW, float innerH, bool defW = false) {
    Node& n = f_.nodes[i];
    switch (n.kind) {
      case NodeKind::Text:
        return textSize(n, innerW, false);
      case NodeKind::Button:
        if (n.kids.empty()) {
          Font fo = font(n);
          return {m_.Advance(n.text, fo), lineHeight(n, fo)};
        }
        return flex(i, innerW, innerH, defW, false, false, {}, {});
      case NodeKind::Segment:
      case NodeKind::PopupItem: {
        Font fo = font(n);
        return {m_.Advance(n.text, fo), lineHeight(n, fo)};
      }
      case NodeKind::TextField:
      case NodeKind::Combo:
        // Single-line inputs have a fixed natural width of 160 whatever their text.
        return {160, lineHeight(n, font(n))};
      case NodeKind::Select: {
        Font fo = font(n);
        float w = m_.Advance(selectText(n), fo);
        for (const std::string& it : n.items) w = std::max(w, m_.Advance(it, fo));
        return {w, lineHeight(n, fo)};
      }
      // Height is the larger of the wrapped line count and maxLines, times the line height. For
      // example, 3 lines, maxLines 5 and lh 20 give 100. Width is at most 240.
      case NodeKind::TextArea: {
        Font fo = font(n);
        float lh = lineHeight(n, fo);
        float w = std::isfinite(innerW) ? innerW : 240;
        size_t lines = WrapText(m_, fieldText(n), fo, w).size();
        return {std::isfinite(innerW) ? std::min(innerW, 240.0f) : 240.0f,
                lh * static_cast<float>(std::max<size_t>(lines, static_cast<size_t>(n.maxLines)))};
      }
      case NodeKind::Progress:
        return {120, 0};
      case NodeKind::List:
        // List height comes from the state left by the previous placeList, not from its rows.
        return {std::isfinite(innerW) ? innerW : 200,
                n.list != nullptr ? n.list->contentHeight : 0};
      case NodeKind::Root:
      case NodeKind::Row:
      case NodeKind::Column:
      case NodeKind::Stack:
      case NodeKind::Segmented:
      case NodeKind::Field:
      case NodeKind::ListRow:
      case NodeKind::Popover:
      case NodeKind::Modal:
      case NodeKind::Scroll:
        return flex(i, innerW, innerH, defW, false, false, {}, {});
      default:
        return {0, 0};
    }
  }

  // main and cross are the sizes along and across the parent's axis (a Stack uses them for width
  // and height). basis is the main size before free space is shared out.
  struct Item {
    int node;
    float main, cross;
    float grow, shrink, basis;
    bool stretch;
  };

  // Lays out (commit) or measures the in-flow children of node i in an inner box; answers the
  // natural content size.
  SizeF flex(int i, float innerW, float innerH, bool defW, bool defH, bool commit, PointF origin,
             RectF clip) {
    Node& n = f_.nodes[i];
    // An infinite inner size cannot be definite, so growing and stretching are turned off along
    // that axis.
    if (!std::isfinite(innerW)) defW = false;
    if (!std::isfinite(innerH)) defH = false;
    std::vector<Item> items;
    items.reserve(n.kids.size());
    for (int k : n.kids) {
      const Node& c = f_.nodes[k];
      // Absolute and overlay children take no part in the flow.
      if (c.absolute || isOverlay(c)) continue;
      items.push_back({k, 0, 0, 0, 0, 0, false});
    }
    if (n.kind == NodeKind::Stack)
      return stack(i, items, innerW, innerH, defW, defH, commit, origin, clip);
    if (items.empty()) return {0, 0};
    bool row = rowLike(n);
    float innerMain = row ? innerW : innerH;
    bool defMain = row ? defW : defH;
    // Gaps fall only between items: three items with gap 8 give 16.
    float gaps = n.gap * static_cast<float>(items.size() - 1);

    for (Item& it : items) {
      const Node& c = f_.nodes[it.node];
      // A negative alignSelf means the child uses the parent's align.
      Align a = c.alignSelf >= 0 ? static_cast<Align>(c.alignSelf) : n.align;
      bool crossFill = row ? c.fillH : c.fillW;
      it.stretch = crossFill || a == Align::Stretch;
      it.grow = c.grow;
      it.shrink = c.shrink;
      bool mainFill = row ? c.fillW : c.fillH;
      float mainFixed = row ? fixedW(c, innerW) : c.height;
      if (row) {
        if (!std::isnan(mainFixed)) {
          it.basis = mainFixed;
        } else if (mainFill || c.kind == NodeKind::Spacer) {
          it.basis = 0;
          if (mainFill) it.grow = std::max(it.grow, 1.0f);
        } else {
          it.basis = measure(it.node, innerW, innerH).W;
        }
        it.basis = clampSize(it.basis, c.minW, maxWOf(c, innerW));
      } else {
        // Width across first, then the height at that width.
        float crossFixed = fixedW(c, innerW);
        float w;
        if (!std::isnan(crossFixed)) {
          w = crossFixed;
        } else if (it.stretch && defW) {
          w = innerW;
        } else {
          w = measure(it.node, innerW, innerH).W;
        }
        it.cross = clampSize(w, c.minW, maxWOf(c, innerW));
        if (!std::isnan(mainFixed)) {
          it.basis = mainFixed;
        } else if (mainFill || c.kind == NodeKind::Spacer) {
          it.basis = 0;
          if (mainFill) it.grow = std::max(it.grow, 1.0f);
        } else {
          // The height at the child's width is measured unbounded, so the column sees its full
          // natural height.
          it.basis = heightAt(it.node, it.cross, kInf);
        }
        it.basis = clampSize(it.basis, c.minH, c.maxH);
      }
      it.main = it.basis;
    }

    // Free space along the main axis goes to growing children; missing space is taken from
    // shrinking ones in proportion to their basis.
    float used = gaps;
    for (const Item& it : items) used += it.main;
    // Space is shared only when the main size is definite. Growing example: free 100 with grow 1
    // and 3 adds 25 and 75. Shrinking example: free -40 with shrink 1 and bases 100 and 300
    // removes 10 and 30. Shrunk items are floored only at their minimum.
    if (defMain) {
      float free = innerMain - used;
      if (free > 0) {
        float total = 0;
        for (const Item& it : items) total += it.grow;
        if (total > 0) {
          for (Item& it : items) {
            const Node& c = f_.nodes[it.node];
            it.main = clampSize(it.main + free * it.grow / total, row ? c.minW : c.minH,
                                row ? maxWOf(c, innerW) : c.maxH);
          }
        }
      } else if (free < 0) {
        float total = 0;
        for (const Item& it : items) total += it.shrink * it.basis;
        if (total > 0) {
          for (Item& it : items) {
            const Node& c = f_.nodes[it.node];
            it.main =
                std::max(it.main + free * it.shrink * it.basis / total, row ? c.minW : c.minH);
          }
        }
      }
      // used is recomputed because clamping may have left some space unshared.
      used = gaps;
      for (const Item& it : items) used += it.main;
    }

    // Sizes across.
    float line = 0;
    for (Item& it : items) {
      const Node& c = f_.nodes[it.node];
      if (row) {
        if (!std::isnan(c.height)) {
          it.cross = c.height;
        } else if (it.stretch && defH) {
          it.cross = innerH;
        } else {
          // A row child's height is found at its final main width, after growing and shrinking.
          it.cross = heightAt(it.node, it.main, innerH);
        }
        it.cross = clampSize(it.cross, c.minH, c.maxH);
      }
      line = std::max(line, it.cross);
    }
    // The cross space is the definite inner size, or else the tallest (or widest) item.
    float crossSpace = row ? (defH ? innerH : line) : (defW ? innerW : line);
    for (Item& it : items) {
      const Node& c = f_.nodes[it.node];
      bool fixedCross = row ? !std::isnan(c.height) : !std::isnan(fixedW(c, innerW));
      // Stretched items only grow to the cross space, never below their own size. Items with a
      // fixed cross size are left alone.
      if (it.stretch && !fixedCross) {
        it.cross = row ? clampSize(std::max(it.cross, crossSpace), c.minH, c.maxH)
                       : clampSize(std::max(it.cross, crossSpace), c.minW, maxWOf(c, innerW));
      }
    }
    SizeF natural = row ? SizeF{used, line} : SizeF{line, used};
    // Measuring passes stop here without placing children.
    if (!commit) return natural;

    // Leftover space exists only along a definite main axis. SpaceBetween with remaining 60 and
    // four items adds 20 to each spacing; a single item stays at the start.
    float remaining = defMain ? innerMain - used : 0;
    float pos = 0, spacing = n.gap;
    if (remaining > 0) {
      switch (n.justify) {
        case Justify::Center:
          pos = remaining / 2;
          break;
        case Justify::End:
          pos = remaining;
          break;
        case Justify::SpaceBetween:
          if (items.size() > 1) spacing += remaining / static_cast<float>(items.size() - 1);
          break;
        case Justify::Start:
          break;
      }
    }
    for (const Item& it : items) {
      const Node& c = f_.nodes[it.node];
      Align a = c.alignSelf >= 0 ? static_cast<Align>(c.alignSelf) : n.align;
      float cp = 0;
      // Start and Stretch keep an offset of 0.
      if (a == Align::Center) cp = (crossSpace - it.cross) / 2;
      if (a == Align::End) cp = crossSpace - it.cross;
      RectF r = row ? RectF{origin.X + pos, origin.Y + cp, it.main, it.cross}
                    : RectF{origin.X + cp, origin.Y + pos, it.cross, it.main};
      place(it.node, r, clip);
      pos += it.main + spacing;
    }
    return natural;
  }

  // Children all start at the same origin and overlap. main holds width and cross holds height.
  // align positions children horizontally and justify positions them vertically. The stack's size
  // is that of its largest child.
  SizeF stack(int i, std::vector<Item>& items, float innerW, float innerH, bool defW, bool defH,
              bool commit, PointF origin, RectF clip) {
    const Node& n = f_.nodes[i];
    float mw = 0, mh = 0;
    for (Item& it : items) {
      const Node& c = f_.nodes[it.node];
      float w = fixedW(c, innerW);
      if (std::isnan(w)) {
        w = (c.fillW || n.align == Align::Stretch) && defW ? innerW
                                                           : measure(it.node, innerW, innerH).W;
      }
      w = clampSize(w, c.minW, maxWOf(c, innerW));
      float h = !std::isnan(c.height) ? c.height
                : (c.fillH || n.justify == Justify::SpaceBetween) && defH
                    ? innerH
                    : heightAt(it.node, w, innerH);
      h = clampSize(h, c.minH, c.maxH);
      it.main = w;
      it.cross = h;
      mw = std::max(mw, w);
      mh = std::max(mh, h);
    }
    if (!commit) return {mw, mh};
    float spaceW = defW ? innerW : mw, spaceH = defH ? innerH : mh;
    for (const Item& it : items) {
      float x = n.align == Align::Center ? (spaceW - it.main) / 2
                : n.align == Align::End  ? spaceW - it.main
                                         : 0;
      float y = n.justify == Justify::Center ? (spaceH - it.cross) / 2
                : n.justify == Justify::End  ? spaceH - it.cross
                                             : 0;
      place(it.node, {origin.X + x, origin.Y + y, it.main, it.cross}, clip);
    }
    return {mw, mh};
  }

  // Commits node i: it gets its rect and the visible part of that rect within clip. Its children
  // are clipped by its own box only when n.clip is set. Then kind-specific text or child layout
  // runs inside the padding, which is never allowed to go negative.
  void place(int i, RectF r, RectF clip) {
    Node& n = f_.nodes[i];
    n.rect = r;
    n.clipRect = r.Intersect(clip);
    RectF childClip = n.clip ? n.clipRect : clip;
    RectF inner{r.X + n.pad.Left, r.Y + n.pad.Top, std::max(0.0f, r.W - n.pad.Left - n.pad.Right),
                std::max(0.0f, r.H - n.pad.Top - n.pad.Bottom)};
    switch (n.kind) {
      case NodeKind::Text:
        textSize(n, inner.W, true);
        break;
      case NodeKind::Button:
        if (n.kids.empty()) {
          textSize(n, inner.W, true);
        } else {
          flex(i, inner.W, inner.H, true, true, true, {inner.X, inner.Y}, childClip);
        }
        break;
      case NodeKind::Segment:
      case NodeKind::PopupItem:
        // Segments and popup items are always elided to one line; the wrap mode is written back
        // onto the node.
        n.wrap = TextWrap::Ellipsis;
        textSize(n, inner.W, true);
        break;
      case NodeKind::Select: {
        Font fo = font(n);
        n.lineH = lineHeight(n, fo);
        n.shown = ElideText(m_, selectText(n), fo, inner.W + 0.01f);
        break;
      }
      case NodeKind::TextField:
      case NodeKind::Combo: {
        n.lineH = lineHeight(n, font(n));
        n.shown = fieldText(n);
        break;
      }
      case NodeKind::TextArea: {
        Font fo = font(n);
        n.lineH = lineHeight(n, fo);
        n.shown = fieldText(n);
        n.lines = WrapText(m_, n.shown, fo, inner.W);
        break;
      }
      case NodeKind::Scroll:
        placeScroll(i, inner, childClip);
        break;
      case NodeKind::List:
        placeList(i, inner, childClip);
        break;
      case NodeKind::Root:
      case NodeKind::Row:
      case NodeKind::Column:
      case NodeKind::Stack:
      case NodeKind::Segmented:
      case NodeKind::Field:
      case NodeKind::ListRow:
      case NodeKind::Popover:
      case NodeKind::Modal:
        flex(i, inner.W, inner.H, true, true, true, {inner.X, inner.Y}, childClip);
        break;
      default:
        break;
    }
    // Children out of the flow, from the padding box's corner.
    const Node& nn = f_.nodes[i];
    // Absolute children are sized against the node's full rect, and fill takes the whole box. They
    // are offset by absX and absY from the rect's corner.
    for (int k : nn.kids) {
      const Node& c = f_.nodes[k];
      if (!c.absolute || isOverlay(c)) continue;
      RectF box = f_.nodes[i].rect;
      float w = fixedW(c, box.W);
      if (std::isnan(w)) w = c.fillW ? box.W : measure(k, box.W, box.H).W;
      w = clampSize(w, c.minW, maxWOf(c, box.W));
      float h = !std::isnan(c.height) ? c.height : c.fillH ? box.H : heightAt(k, w, box.H);
      h = clampSize(h, c.minH, c.maxH);
      place(k, {box.X + c.absX, box.Y + c.absY, w, h}, childClip);
    }
  }

  // First measures the content unmeasured along the scrolled axis, then lays it out at the larger
  // of that size and the viewport, shifted by the offset. For example, content 900 in a 300 view
  // gives MaxY 600, and an offset of 700 clamps to 600. toEnd jumps to the end once and is then
  // cleared.
  void placeScroll(int i, RectF inner, RectF clip) {
    Node& n = f_.nodes[i];
    ScrollState* st = n.scroll;
    // The content's natural size along the scrolled axis, then the content laid out at it.
    if (n.horizontal) {
      SizeF cs = flex(i, kInf, inner.H, false, true, false, {}, {});
      float contentW = std::max(cs.W, inner.W);
      st->MaxX = std::max(0.0f, cs.W - inner.W);
      st->MaxY = 0;
      if (st->toEnd) st->X = st->MaxX;
      st->toEnd = false;
      st->X = std::clamp(st->X, 0.0f, st->MaxX);
      flex(i, contentW, inner.H, true, true, true, {inner.X - st->X, inner.Y}, clip);
    } else {
      SizeF cs = flex(i, inner.W, kInf, true, false, false, {}, {});
      float contentH = std::max(cs.H, inner.H);
      st->MaxY = std::max(0.0f, cs.H - inner.H);
      st->MaxX = 0;
      if (st->toEnd) st->Y = st->MaxY;
      st->toEnd = false;
      st->Y = std::clamp(st->Y, 0.0f, st->MaxY);
      flex(i, inner.W, contentH, true, true, true, {inner.X, inner.Y - st->Y}, clip);
    }
  }

  // Built rows are measured at the list's width and their heights are recorded by row key. The
  // total adds listBefore for rows above and listEstimate for rows below. For example, 400 + 300 +
  // 200 = 900 in a 250 view gives maxOff 650. First and Last are the node indexes of the rows that
  // overlap the view.
  void placeList(int i, RectF inner, RectF clip) {
    Node& n = f_.nodes[i];
    ListState* st = n.list;
    std::vector<float> heights;
    float built = 0;
    for (size_t k = 0; k < n.kids.size(); ++k) {
      float h = heightAt(n.kids[k], inner.W, kInf);
      heights.push_back(h);
      built += h;
      if (k < n.rowKeys.size()) st->heights[n.rowKeys[k]] = h;
    }
    Node& nn = f_.nodes[i];
    float total = nn.listBefore + built + nn.listEstimate;
    float maxOff = std::max(0.0f, total - inner.H);
    // FollowEnd keeps the list pinned to the end if it was at the end, or on its first layout.
    if (st->FollowEnd && (st->atEnd || !st->laidOut)) st->Offset = maxOff;
    st->Offset = std::clamp(st->Offset, 0.0f, maxOff);
    float y = inner.Y + nn.listBefore - st->Offset;
    st->First = st->Last = -1;
    for (size_t k = 0; k < nn.kids.size(); ++k) {
      int kid = nn.kids[k];
      place(kid, {inner.X, y, inner.W, heights[k]}, clip);
      float top = y - inner.Y, bottom = top + heights[k];
      if (bottom > 0 && top < inner.H) {
        int idx = f_.nodes[kid].index;
        if (st->First < 0) st->First = idx;
        st->Last = idx;
      }
      y += heights[k];
    }
    // Rows built from estimates may leave part of the view empty: build again with what is known.
    float coveredTop = nn.listBefore, coveredBottom = nn.listBefore + built;
    // A gap of more than half a point between the built rows and the view asks the stage for
    // another frame, so those rows can be built from the now known heights.
    bool gapAbove = coveredTop > st->Offset + 0.5f;
    bool gapBelow = coveredBottom < st->Offset + inner.H - 0.5f && nn.listEstimate > 0;
    if (gapAbove || gapBelow) st_.WantFrame();
    st->viewport = inner.H;
    st->contentHeight = total;
    st->laidOut = true;
    st->atEnd = st->Offset >= maxOff - 0.5f;
  }

  // A modal is measured with a margin of 48, capped at the window minus 16, and centred. A popover
  // is at least as wide as its anchor when it has an owner. It sits 4 points below or above the
  // anchor and flips to the other side when its preferred side lacks 8 points of margin and the
  // other side has it. Finally it is clamped inside the window.
  void placeOverlay(int o, RectF win) {
    Node& n = f_.nodes[o];
    if (n.kind == NodeKind::Modal) {
      SizeF s = measure(o, std::max(0.0f, win.W - 48), std::max(0.0f, win.H - 48));
      float w = std::min(s.W, win.W - 16), h = std::min(s.H, win.H - 16);
      place(o, {(win.W - w) / 2, (win.H - h) / 2, w, h}, win);
      return;
    }
    // With no anchor, the popover centres on a zero-size point in the middle of the window.
    RectF a = n.anchor >= 0 ? f_.nodes[n.anchor].rect : RectF{win.W / 2, win.H / 2, 0, 0};
    SizeF s = measure(o, std::max(0.0f, win.W - 16), std::max(0.0f, win.H - 16));
    float w = std::min(std::max(s.W, n.owner >= 0 ? a.W : 0.0f), std::max(0.0f, win.W - 16));
    float h = std::min(s.H, std::max(0.0f, win.H - 16));
    float below = a.Bottom() + 4, above = a.Y - 4 - h;
    bool fitsBelow = below + h <= win.H - 8, fitsAbove = above >= 8;
    float y = n.placement == Placement::Above ? (fitsAbove || !fitsBelow ? above : below)
                                              : (fitsBelow || !fitsAbove ? below : above);
    y = std::clamp(y, 8.0f, std::max(8.0f, win.H - h - 8));
    float x = std::clamp(a.X, 8.0f, std::max(8.0f, win.W - w - 8));
    place(o, {x, y, w, h}, win);
  }

  Frame& f_;
  TextMetrics& m_;
  Stage& st_;
};

}  // namespace

// Lays out the current frame with the host's text metrics.
void Stage::layout() {
  Layouter l(*cur_, host_->Metrics(), *this);
  l.Run();
}

}  // namespace qv::desktop::ui
