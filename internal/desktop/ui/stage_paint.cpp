// Painting of a laid-out frame: backgrounds, borders and shadows, texts, icons and bitmaps,
// the look of the controls, the page's own paint callbacks, and the layers on top.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

namespace {

// Paints one frame's node tree depth-first. Each node draws itself first, then its kids, so later
// siblings and descendants land on top. Stage::Paint builds one pass per paint and calls Tree,
// then Layer once per overlay. All state is held by reference, so a pass must not outlive the
// objects it was built from.
class PaintPass {
 public:
  PaintPass(Stage& st, const Frame& f, Painter& p, TextMetrics& m, uint64_t focus, bool ring,
            const std::vector<uint64_t>& hover, uint64_t pressed, Time now, bool reduced)
      : st_(st),
        f_(f),
        p_(p),
        m_(m),
        focus_(focus),
        ring_(ring),
        hover_(hover),
        pressed_(pressed),
        now_(now),
        reduced_(reduced) {}

 private:
  const Theme& t() const { return f_.theme; }
  bool hovered(uint64_t id) const {
    return std::find(hover_.begin(), hover_.end(), id) != hover_.end();
  }
  Font font(const Node& n) const {
    // A NaN font size means the node sets none, so the theme's FontSize applies.
    return {std::isnan(n.fontSize) ? t().FontSize : n.fontSize, n.bold};
  }
  Color foreground(int i) const {
    // Walks up through parents until the index goes negative. The first node with its own colour
    // wins, and a Button ancestor ends the walk with its style's colour, so a label inside a
    // Primary button gets AccentText.
    for (int k = i; k >= 0; k = f_.nodes[static_cast<size_t>(k)].parent) {
      const Node& n = f_.nodes[static_cast<size_t>(k)];
      if (n.hasFg) return n.fg;
      if (n.kind == NodeKind::Button) return buttonFg(n);
    }
    return t().Text;
  }
  Color buttonFg(const Node& n) const {
    if (n.hasFg) return n.fg;
    switch (n.buttonStyle) {
      case ButtonStyle::Primary:
        return t().AccentText;
      case ButtonStyle::Danger:
        return t().Danger;
      default:
        return t().Text;
    }
  }
  // True when the node or any ancestor is disabled.
  bool disabledChain(int i) const {
    for (int k = i; k >= 0; k = f_.nodes[static_cast<size_t>(k)].parent) {
      if (f_.nodes[static_cast<size_t>(k)].disabled) return true;
    }
    return false;
  }

  void drawLines(const Node& n, RectF inner, Color c) {
    Font fo = font(n);
    float asc = m_.Ascent(fo), desc = m_.Descent(fo);
    float lh = n.lineH > 0 ? n.lineH : asc + desc;
    float total = lh * static_cast<float>(n.lines.size());
    // Centres the block of lines vertically and clamps at the top when it is taller than the box.
    // For example, a 40-high box with two 16-high lines starts 4 below inner.Y.
    float y = inner.Y + std::max(0.0f, (inner.H - total) / 2);
    for (const TextLine& l : n.lines) {
      std::string_view run = std::string_view(n.shown).substr(l.start, l.end - l.start);
      while (!run.empty() && run.back() == ' ') run.remove_suffix(1);
      float x = inner.X;
      if (n.textAlign == TextAlign::Center) x += (inner.W - l.width) / 2;
      if (n.textAlign == TextAlign::End) x += inner.W - l.width;
      // The baseline sits in the middle of the line box: half the spare leading above the ascent.
      float base = y + (lh - (asc + desc)) / 2 + asc;
      if (!run.empty()) p_.DrawText({x, base}, run, fo, c);
      y += lh;
    }
  }

  void chevron(RectF r, Color c) {
    // A small downward V, 8 wide and 4 high, centred 14 in from the right edge.
    float cx = r.Right() - 14, cy = r.Y + r.H / 2;
    Path path;
    path.MoveTo({cx - 4, cy - 2}).LineTo({cx, cy + 2}).LineTo({cx + 4, cy - 2});
    p_.StrokePath(path, c, 1.4f);
  }

  // Draws an editable text inside its padding clip: placeholder, then per line the selection, text
  // and caret. It reads the Stage's edit state for the node without checking it, so that state
  // must exist.
  void field(const Node& n, RectF inner) {
    bool focused = n.id == focus_;
    Stage::EditState* e = st_.Edit(n.id);
    Font fo = font(n);
    float asc = m_.Ascent(fo), desc = m_.Descent(fo);
    float lh = n.lineH > 0 ? n.lineH : asc + desc;
    const std::string& shown = n.shown;
    p_.Save();
    p_.ClipRect(inner);
    if (shown.empty()) {
      if (!n.placeholder.empty()) {
        float base = inner.Y + (std::min(inner.H, lh) - (asc + desc)) / 2 + asc;
        // Only a TextArea puts the placeholder in its first line. Other fields centre it in the
        // whole box, replacing the value computed above.
        if (n.kind != NodeKind::TextArea) base = inner.Y + (inner.H - (asc + desc)) / 2 + asc;
        p_.DrawText({inner.X, base}, n.placeholder, fo, t().MutedText);
      }
    }
    // Caret and anchor count code points. For example, "héllo" has offsets {0,1,3,4,5,6} and count
    // 5. Clamping keeps stale indices inside the current text.
    std::vector<size_t> offs = RuneOffsets(shown);
    int count = static_cast<int>(offs.size()) - 1;
    int lo = std::clamp(std::min(e->caret, e->anchor), 0, count);
    int hi = std::clamp(std::max(e->caret, e->anchor), 0, count);
    int caret = std::clamp(e->caret, 0, count);
    // The x of a byte offset is the advance of the text from the line's start up to it.
    auto xAt = [&](size_t lineStart, size_t byte) {
      return m_.Advance(std::string_view(shown).substr(lineStart, byte - lineStart), fo);
    };
    // Single-line kinds treat the whole text as one line. An empty TextArea gets one empty line so
    // the caret still has somewhere to go.
    std::vector<TextLine> lines =
        n.kind == NodeKind::TextArea ? n.lines : std::vector<TextLine>{{0, shown.size(), 0}};
    if (lines.empty()) lines.push_back({0, 0, 0});
    // A TextArea scrolls vertically from its top, while single-line fields are centred vertically
    // and scroll horizontally.
    float y = n.kind == NodeKind::TextArea ? inner.Y - e->scrollY : inner.Y + (inner.H - lh) / 2;
    float x0 = inner.X - (n.kind == NodeKind::TextArea ? 0 : e->scrollX);
    size_t loB = offs[static_cast<size_t>(lo)], hiB = offs[static_cast<size_t>(hi)];
    size_t caretB = offs[static_cast<size_t>(caret)];
    // The node's index is recovered from its address, which is valid because n is an element of
    // f_.nodes.
    Color fg = foreground(static_cast<int>(&n - f_.nodes.data()));
    for (size_t li = 0; li < lines.size(); ++li) {
      const TextLine& l = lines[li];
      size_t end = l.end;
      bool last = li + 1 == lines.size();
      // Selection is drawn only on lines that overlap it, clipped to each line's byte range.
      if (focused && lo != hi && hiB > l.start && loB < end) {
        float a = xAt(l.start, std::max(loB, l.start)), b = xAt(l.start, std::min(hiB, end));
        p_.FillRect({x0 + a, y, b - a, lh}, Brush(t().Selection));
      }
      std::string_view run = std::string_view(shown).substr(l.start, end - l.start);
      float base = y + (lh - (asc + desc)) / 2 + asc;
      if (!run.empty()) p_.DrawText({x0, base}, run, fo, fg);
      // A caret at a line break belongs to the line it ends; at a wrap, to the next line.
      bool caretHere = caretB >= l.start && (last || caretB < lines[li + 1].start);
      if (focused && caretHere) {
        float cx = x0 + xAt(l.start, caretB);
        // The caret is 1.2 wide and inset by 1 at top and bottom, in the body text colour.
        p_.FillRect({cx, y + 1, 1.2f, lh - 2}, Brush(t().Text));
      }
      y += lh;
    }
    p_.Restore();
  }

  // Per-kind drawing on top of the background and before the kids.
  void controlLook(int i, const Node& n, RectF r, RectF inner) {
    switch (n.kind) {
      case NodeKind::Text:
        drawLines(n, inner, foreground(i));
        break;
      case NodeKind::Button:
        // A button with kids shows them instead of its own text.
        if (n.kids.empty()) drawLines(n, inner, foreground(i));
        break;
      case NodeKind::Segment: {
        const Node& p = f_.nodes[static_cast<size_t>(n.parent)];
        // A segment is on when its parent's bound integer equals the segment's index.
        bool on = p.boundInt != nullptr && *p.boundInt == n.index;
        if (on) {
          p_.FillRoundedRect(r, n.radius, Brush(t().Accent));
        } else if (hovered(n.id)) {
          p_.FillRoundedRect(r, n.radius, Brush(t().SurfaceHover));
        }
        // Copied so the text can be centred without touching the frame's node.
        Node copy = n;
        copy.textAlign = TextAlign::Center;
        drawLines(copy, inner, on ? t().AccentText : foreground(i));
        break;
      }
      case NodeKind::PopupItem: {
        const Node& o = f_.nodes[static_cast<size_t>(n.owner)];
        int hl = st_.Popup(o.id)->highlighted;
        // The popup's keyboard highlight takes priority, and hover counts only while nothing is
        // highlighted.
        bool on = hl == n.index || (hl < 0 && hovered(n.id));
        if (on) p_.FillRoundedRect(r, n.radius, Brush(t().Accent));
        drawLines(n, inner, on ? t().AccentText : t().Text);
        break;
      }
      case NodeKind::IconView:
        if (n.icon.Valid()) p_.DrawIcon(n.icon, r, foreground(i));
        break;
      case NodeKind::Image:
        if (n.bitmap && n.bitmap->Valid()) p_.DrawBitmap(*n.bitmap, r);
        break;
      case NodeKind::Divider:
        // A divider with its own background was already filled by node().
        if (!n.hasBg) p_.FillRect(r, Brush(t().Border));
        break;
      case NodeKind::Switch: {
        if (n.paint) break;  // drawn by the page
        bool on = n.boundBool != nullptr && *n.boundBool;
        float knob = on ? 1.0f : 0.0f;
        p_.FillRoundedRect(r, Corners::All(r.H / 2), Brush(on ? t().Accent : t().Border));
        float d = r.H - 4;
        // The knob slides across r.W − r.H. In a 36×20 switch, d is 16 and the knob sits at x+2
        // when off and x+18 when on.
        RectF k{r.X + 2 + knob * (r.W - r.H), r.Y + 2, d, d};
        Path kp;
        kp.AddEllipse(k);
        p_.DrawShadow(kp, {0, 1, 3, 0, Color{0, 0, 0, 64}});
        p_.FillPath(kp, Brush(Color::RGB(255, 255, 255)));
        break;
      }
      case NodeKind::Select: {
        Node copy = n;
        // A select always shows its text on one line, whatever layout produced.
        copy.lines = {{0, n.shown.size(), 0}};
        drawLines(copy, inner, foreground(i));
        chevron(r, t().MutedText);
        break;
      }
      case NodeKind::Combo:
        field(n, inner);
        chevron(r, t().MutedText);
        break;
      case NodeKind::TextField:
      case NodeKind::TextArea:
        field(n, inner);
        break;
      case NodeKind::Progress: {
        p_.FillRoundedRect(r, n.radius, Brush(t().Border));
        if (n.hasProgress) {
          if (n.progress > 0) {
            // The filled width is r.W × progress.
            p_.FillRoundedRect({r.X, r.Y, r.W * n.progress, r.H}, n.radius, Brush(t().Accent));
          }
        } else {
          // With no value, a band 30% as wide sweeps from fully left of the track to fully right
          // and is clipped to it. With width 100 at phase 0.5, x is r.X+35. Reduced motion freezes
          // the band at 0.35.
          float phase = reduced_ ? 0.35f : phaseOf(1.2f);
          float band = r.W * 0.3f;
          float x = r.X - band + phase * (r.W + band);
          RectF b = RectF{x, r.Y, band, r.H}.Intersect(r);
          if (!b.Empty()) p_.FillRoundedRect(b, n.radius, Brush(t().Accent));
        }
        break;
      }
      case NodeKind::Spinner: {
        // A 1.8-radian arc in 12 segments turns a full circle every 0.9 s. With reduced motion it
        // stays still.
        float phase = reduced_ ? 0 : phaseOf(0.9f);
        float cx = r.X + r.W / 2, cy = r.Y + r.H / 2, rad = std::min(r.W, r.H) / 2 - 1.5f;
        Path ring;
        ring.AddEllipse({cx - rad, cy - rad, rad * 2, rad * 2});
        p_.StrokePath(ring, t().Border, 2);
        Path arc;
        constexpr int steps = 12;
        float start = phase * 6.2831853f;
        for (int s = 0; s <= steps; ++s) {
          float a = start + 1.8f * static_cast<float>(s) / steps;
          PointF pt{cx + rad * std::cos(a), cy + rad * std::sin(a)};
          if (s == 0) {
            arc.MoveTo(pt);
          } else {
            arc.LineTo(pt);
          }
        }
        p_.StrokePath(arc, t().Accent, 2);
        break;
      }
      default:
        break;
    }
  }

  // Fraction of the current period from the clock's milliseconds. For a 1.2 s period, 3,600,600 ms
  // gives 600/1200 = 0.5.
  float phaseOf(float periodSeconds) const {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
    auto period = static_cast<int64_t>(periodSeconds * 1000);
    return static_cast<float>(ms % period) / static_cast<float>(period);
  }

  // The background a control shows for its state, or transparent.
  Color controlBackground(const Node& n, bool& has) const {
    // The caller reads has to tell a real colour from "none".
    has = true;
    // Hover is ignored under any disabled ancestor.
    bool hov = hovered(n.id) && !disabledChain(static_cast<int>(&n - f_.nodes.data()));
    bool down = pressed_ == n.id;
    switch (n.kind) {
      case NodeKind::Button:
        switch (n.buttonStyle) {
          case ButtonStyle::Primary:
            return down ? t().AccentPressed : hov ? t().AccentHover : t().Accent;
          // Plain buttons stay transparent until hovered or pressed.
          case ButtonStyle::Plain:
            if (down) return t().SurfacePressed;
            if (hov) return t().SurfaceHover;
            has = false;
            return {};
          default:
            return down ? t().SurfacePressed : hov ? t().SurfaceHover : t().Surface;
        }
      case NodeKind::TextField:
      case NodeKind::TextArea:
      case NodeKind::Combo:
        return t().Surface;
      case NodeKind::Select:
        return down ? t().SurfacePressed : hov ? t().SurfaceHover : t().Surface;
      default:
        has = false;
        return {};
    }
  }

  // Draw order: shadow, background, paint callback, control look, kids (clipped), scroll bar,
  // paintOver, border, focus ring. Popovers and modals draw only while open and only as the layer
  // being drawn, so the tree pass skips them.
  void node(int i) {
    const Node& n = f_.nodes[static_cast<size_t>(i)];
    if ((n.kind == NodeKind::Popover || n.kind == NodeKind::Modal) &&
        !(n.open != nullptr && *n.open && isLayerRoot(i))) {
      return;
    }
    RectF r = n.rect;
    // Disabled nodes draw at 45% of their opacity. The setting is inside Save, so Restore undoes
    // it.
    float opacity = n.opacity * (n.disabled ? 0.45f : 1.0f);
    if (opacity <= 0) return;
    p_.Save();
    if (opacity < 1) p_.SetOpacity(opacity);
    if (n.shadow.Visible() && !r.Empty()) {
      Path sp;
      sp.AddRoundedRect(r, n.radius);
      p_.DrawShadow(sp, n.shadow);
    }
    bool hasControlBg = false;
    Color controlBg = controlBackground(n, hasControlBg);
    // An explicit background overrides the state colour.
    if (n.hasBg) {
      p_.FillRoundedRect(r, n.radius, n.bg);
    } else if (hasControlBg) {
      p_.FillRoundedRect(r, n.radius, Brush(controlBg));
    }
    if (n.paint) {
      // Each callback runs inside its own Save/Restore so its clips and state stay contained.
      auto fn = n.paint;
      p_.Save();
      fn(p_, r);
      p_.Restore();
    }
    // Padding-shrunk box, with width and height never below zero.
    RectF inner{r.X + n.pad.Left, r.Y + n.pad.Top, std::max(0.0f, r.W - n.pad.Left - n.pad.Right),
                std::max(0.0f, r.H - n.pad.Top - n.pad.Bottom)};
    controlLook(i, n, r, inner);
    if (!n.kids.empty()) {
      p_.Save();
      if (n.clip) p_.ClipRect(r, n.radius);
      for (int k : n.kids) {
        NodeKind kk = f_.nodes[static_cast<size_t>(k)].kind;
        // Overlay children are left to their layer.
        if (kk == NodeKind::Popover || kk == NodeKind::Modal) continue;
        const Node& c = f_.nodes[static_cast<size_t>(k)];
        // Under a clipping parent, kids entirely outside it are skipped, except a Root.
        if (n.clip && c.rect.Intersect(r).Empty() && c.kind != NodeKind::Root) continue;
        node(k);
      }
      p_.Restore();
      // Drawn after the kids' Restore, so the bar sits above the content.
      if (n.kind == NodeKind::Scroll && n.scroll != nullptr) scrollBar(n);
    }
    if (n.paintOver) {
      auto fn = n.paintOver;
      p_.Save();
      fn(p_, r);
      p_.Restore();
    }
    // A focus id of 0 means nothing is focused.
    bool focused = n.id == focus_ && focus_ != 0;
    bool fieldKind =
        n.kind == NodeKind::TextField || n.kind == NodeKind::TextArea || n.kind == NodeKind::Combo;
    if (n.borderW > 0) {
      // Text fields show focus with an accent border instead of the ring.
      Color bc = focused && fieldKind ? t().Accent : n.borderColor;
      // borderSides 0 outlines the whole shape, 1 draws only the top edge, and any other value
      // only the bottom edge.
      if (n.borderSides == 0) {
        p_.StrokeRoundedRect(r, n.radius, bc, n.borderW);
      } else if (n.borderSides == 1) {
        p_.FillRect({r.X, r.Y, r.W, n.borderW}, Brush(bc));
      } else {
        p_.FillRect({r.X, r.Bottom() - n.borderW, r.W, n.borderW}, Brush(bc));
      }
    }
    // The ring appears only when ring_ is set and lies 2 outside the node with each radius grown
    // by 2.
    if (focused && ring_ && !n.noFocusRing && !fieldKind) {
      RectF fr{r.X - 2, r.Y - 2, r.W + 4, r.H + 4};
      Corners fc{n.radius.TopLeft + 2, n.radius.TopRight + 2, n.radius.BottomRight + 2,
                 n.radius.BottomLeft + 2};
      p_.StrokeRoundedRect(fr, fc, t().FocusRing, 2);
    }
    p_.Restore();
  }

  // True only for an overlay index that is the layer currently being drawn.
  bool isLayerRoot(int i) const {
    return std::find(f_.overlays.begin(), f_.overlays.end(), i) != f_.overlays.end() &&
           drawingLayer_ == i;
  }

  // The thumb length is the visible share of the content, at least 18. With height 200 and MaxY
  // 200, it is 100 long. At Y 100 it starts 50 down.
  void scrollBar(const Node& n) {
    const ScrollState* st = n.scroll;
    if (n.horizontal || st->MaxY <= 0) return;
    RectF r = n.rect;
    float content = r.H + st->MaxY;
    float h = std::max(18.0f, r.H * r.H / content);
    float y = r.Y + (r.H - h) * (st->Y / st->MaxY);
    p_.FillRoundedRect({r.Right() - 5, y + 2, 3, h - 4}, Corners::All(1.5f), Brush(t().ScrollBar));
  }

 public:
  // drawingLayer_ is set only for this call, so node() draws this overlay root and then stops
  // accepting it again.
  void Layer(int o) {
    drawingLayer_ = o;
    node(o);
    drawingLayer_ = -1;
  }
  // The tree is rooted at index 0.
  void Tree() { node(0); }

 private:
  Stage& st_;
  const Frame& f_;
  Painter& p_;
  TextMetrics& m_;
  uint64_t focus_;
  bool ring_;
  const std::vector<uint64_t>& hover_;
  uint64_t pressed_;
  Time now_;
  bool reduced_;
  int drawingLayer_ = -1;
};

}  // namespace

// Paints the tree, then each overlay in order. Before each modal, the whole frame beneath it is
// dimmed with translucent black.
void Stage::Paint(Painter& p) {
  // Hover from the pointer over the frame being painted (it may be newer than the last move).
  PaintPass pass(*this, *cur_, p, host_->Metrics(), focus_, keyboardFocus_, hoverPath_, pressed_,
                 host_->Now(), host_->ReducedMotion());
  pass.Tree();
  for (int o : cur_->overlays) {
    if (cur_->nodes[static_cast<size_t>(o)].kind == NodeKind::Modal) {
      p.FillRect({0, 0, cur_->size.W, cur_->size.H}, Brush(Color{0, 0, 0, 90}));
    }
    pass.Layer(o);
  }
}

}  // namespace qv::desktop::ui
