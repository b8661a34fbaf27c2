/*
 * Runs a view headless on a Stage whose host, RecorderHost, records menus, the cursor, tooltips,
 * the clipboard and frame requests instead of acting on them, and keeps a clock that moves only
 * when the test moves it. Frame() builds through Stage::Build at the stored size. The finders read
 * Stage::Accessible() of the frame built last and turn its entries into Found values. The actions
 * look an element up by name and pass its id to the stage. Paint() sends the stage's paint pass
 * through RecordingPainter, which turns each drawing call into a PaintOp, and text is measured by
 * one shared Fixed.
 */
#include "internal/desktop/ui/recorder.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/desktop/ui/icon.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

namespace {

// True for the code point ranges that Fixed measures as one full font size wide; any other rune
// counts as narrow.
bool wide(char32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x20000 && r <= 0x3FFFD);
}

// Text metrics that need no fonts: a text's width is the sum of a per-rune factor times the font
// size, and ascent and descent are fixed fractions of the size.
class Fixed final : public TextMetrics {
 public:
  float Advance(std::string_view text, const Font& f) override {
    float w = 0;
    size_t i = 0;
    while (i < text.size()) {
      DecodedRune d = DecodeRune(text.substr(i));
      // At size 10, "ab" measures 2 × 0.55 × 10 = 11 points, or 12 when bold; each wide rune adds
      // 10.
      w += wide(d.rune) ? 1.0f : (f.Bold ? 0.6f : 0.55f);
      // Moves on by at least one byte, so a decode that reports a size of zero cannot stall the
      // loop.
      i += std::max<size_t>(d.size, 1);
    }
    return w * f.Size;
  }
  float Ascent(const Font& f) override { return 0.95f * f.Size; }
  float Descent(const Font& f) override { return 0.25f * f.Size; }
};

// Painter that draws nothing and appends each call as a PaintOp to the caller's vector, in call
// order. Only translation is tracked: Save and Restore push and pop the offset, while scale,
// opacity and clip corners are ignored.
class RecordingPainter final : public Painter {
 public:
  RecordingPainter(std::vector<PaintOp>* ops, float scale) : ops_(ops), scale_(scale) {}
  float DeviceScale() const override { return scale_; }
  void Save() override { stack_.push_back(offset_); }
  void Restore() override {
    // A Restore without a matching Save leaves the offset as it is.
    if (!stack_.empty()) {
      offset_ = stack_.back();
      stack_.pop_back();
    }
  }
  void Translate(float dx, float dy) override {
    offset_.X += dx;
    offset_.Y += dy;
  }
  void Scale(float, float) override {}
  void SetOpacity(float) override {}
  void ClipRect(RectF r, Corners) override { add("clip", r, {}, ""); }
  void FillPath(const Path& p, const Brush& b) override {
    // A gradient brush is recorded with its solid colour and the gradient flag set; the op is
    // built here rather than through add.
    PaintOp op{"fill", bounds(p), b.Solid, "", b.IsGradient()};
    ops_->push_back(op);
  }
  void StrokePath(const Path& p, Color c, float) override { add("stroke", bounds(p), c, ""); }
  void DrawShadow(const Path& p, const Shadow& s) override { add("shadow", bounds(p), s.Tint, ""); }
  void DrawBitmap(const Bitmap&, RectF dst) override { add("bitmap", dst, {}, ""); }
  void DrawIcon(const Icon&, RectF dst, Color tint) override { add("icon", dst, tint, ""); }
  void DrawText(PointF baseline, std::string_view text, const Font& font, Color c) override {
    // The box starts at the baseline point, reaches 0.95 × size up to the ascent, is 1.2 × size
    // high and has zero width, since nothing is measured here.
    add("text", {baseline.X, baseline.Y - 0.95f * font.Size, 0, 1.2f * font.Size}, c,
        std::string(text));
    // add has just appended the op, so back() is the text op that receives the font size.
    ops_->back().size = font.Size;
  }

 private:
  // Moves the rect by the current translation before storing it.
  void add(const char* kind, RectF r, Color c, std::string text) {
    r.X += offset_.X;
    r.Y += offset_.Y;
    ops_->push_back({kind, r, c, std::move(text), false});
  }
  // Box around a path's points, moved by the current offset; a path with no points gives an empty
  // rect.
  RectF bounds(const Path& p) const {
    float x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
    for (const Path::Element& e : p.Elements()) {
      // Points each verb carries: none for a close, three for a cubic, two for a quad and one
      // otherwise. Control points count too, so a curve's box can be larger than the curve.
      int count = e.verb == Path::Verb::Close   ? 0
                  : e.verb == Path::Verb::Cubic ? 3
                  : e.verb == Path::Verb::Quad  ? 2
                                                : 1;
      for (int k = 0; k < count; ++k) {
        x0 = std::min(x0, e.p[k].X);
        y0 = std::min(y0, e.p[k].Y);
        x1 = std::max(x1, e.p[k].X);
        y1 = std::max(y1, e.p[k].Y);
      }
    }
    // No point was seen, so the minimum and maximum are still at ±kInf.
    if (x0 > x1) return {};
    return {x0 + offset_.X, y0 + offset_.Y, x1 - x0, y1 - y0};
  }

  std::vector<PaintOp>* ops_;
  float scale_;
  PointF offset_;
  std::vector<PointF> stack_;
};

}  // namespace

// One function-local Fixed shared by every caller; it holds no state between calls.
TextMetrics& FixedMetrics() {
  static Fixed m;
  return m;
}

// StageHost for the Recorder. It answers settings from the Options and stores what the stage asks
// to show in public fields that the Recorder reads back.
class RecorderHost final : public StageHost {
 public:
  explicit RecorderHost(const Recorder::Options& o) : opts(o) {}
  TextMetrics& Metrics() override { return FixedMetrics(); }
  Time Now() override { return now; }
  float DeviceScale() override { return opts.DeviceScale; }
  float TextScale() override { return opts.TextScale; }
  bool ReducedMotion() override { return opts.ReducedMotion; }
  Point ScreenOrigin() override { return opts.Origin; }
  // The delay is ignored: the flag only says that another frame was asked for, and Frame() clears
  // it.
  void RequestFrame(Duration) override { frameRequested = true; }
  void ShowMenu(std::shared_ptr<const std::vector<MenuItem>> items, Point) override {
    // A null list records an empty menu; otherwise the entries are copied into the host's own
    // vector.
    menu = items ? *items : std::vector<MenuItem>{};
  }
  void SetCursor(CursorShape s) override { cursor = s; }
  void ShowTooltip(std::string_view text, Point) override { tooltip = std::string(text); }
  void SetClipboardText(const std::string& text) override { clipboard = text; }
  std::string ClipboardText() override { return clipboard; }

  Recorder::Options opts;
  // The clock starts at a fixed instant, so time-dependent output is the same on every run. It
  // moves only through SetNow and Advance.
  Time now = FromUnixNano(1'700'000'000'000'000'000);
  bool frameRequested = false;
  std::vector<MenuItem> menu;
  CursorShape cursor = CursorShape::Default;
  std::string tooltip;
  std::string clipboard;
};

Recorder::Recorder(std::function<void(Ctx&)> view) : Recorder(std::move(view), Options{}) {}

Recorder::Recorder(std::function<void(Ctx&)> view, float width, float height)
    : Recorder(std::move(view), [&] {
        Options o;
        o.Width = width;
        o.Height = height;
        return o;
      }()) {}

// host_ is built before stage_, which keeps a pointer to it. The members are declared in that
// order, so the stage is also destroyed first.
Recorder::Recorder(std::function<void(Ctx&)> view, Options opts)
    : host_(std::make_unique<RecorderHost>(opts)),
      stage_(std::make_unique<Stage>(host_.get())),
      view_(std::move(view)),
      opts_(opts) {}

Recorder::~Recorder() = default;

void Recorder::Frame() {
  // Cleared before the build, so afterwards the flag tells only whether this build asked for
  // another frame.
  host_->frameRequested = false;
  stage_->Build(view_, {opts_.Width, opts_.Height});
}

// With the defaults this builds one frame, then up to 120 more while frames are requested, moving
// the clock 16 ms before each: at most 121 frames and 1.92 s of clock.
void Recorder::Settle(Duration step, int limit) {
  Frame();
  for (int i = 0; i < limit && host_->frameRequested; ++i) {
    Advance(step);
    Frame();
  }
}

// Only stores the size; the layout changes with the next Frame().
void Recorder::Resize(float width, float height) {
  opts_.Width = width;
  opts_.Height = height;
}

Time Recorder::Now() const { return host_->now; }
void Recorder::SetNow(Time t) { host_->now = t; }
void Recorder::Advance(Duration d) { host_->now += d; }

namespace {

// A default Found has ok false, so setting it here marks the result as found.
Recorder::Found toFound(const AccessibleNode& a) {
  Recorder::Found f;
  f.ok = true;
  f.id = a.id;
  f.role = a.role;
  f.name = a.name;
  f.value = a.value;
  f.description = a.description;
  f.error = a.error;
  f.enabled = a.enabled;
  f.checked = a.checked;
  f.focused = a.focused;
  f.bounds = a.rect;
  return f;
}

const char* roleName(Role r) {
  switch (r) {
    case Role::None:
      return "None";
    case Role::Group:
      return "Group";
    case Role::Text:
      return "Text";
    case Role::Button:
      return "Button";
    case Role::Switch:
      return "Switch";
    case Role::RadioButton:
      return "RadioButton";
    case Role::ComboBox:
      return "ComboBox";
    case Role::TextField:
      return "TextField";
    case Role::TextArea:
      return "TextArea";
    case Role::List:
      return "List";
    case Role::ListItem:
      return "ListItem";
    case Role::ProgressBar:
      return "ProgressBar";
    case Role::Image:
      return "Image";
    case Role::Dialog:
      return "Dialog";
    case Role::ScrollArea:
      return "ScrollArea";
  }
  // Roles outside the listed ones print as "?".
  return "?";
}

}  // namespace

std::vector<Recorder::Found> Recorder::FindAll(std::string_view name) const {
  std::vector<Found> out;
  for (const AccessibleNode& a : stage_->Accessible()) {
    if (a.name == name) out.push_back(toFound(a));
  }
  return out;
}

// Substring match; an empty part matches every element.
std::vector<Recorder::Found> Recorder::FindContaining(std::string_view part) const {
  std::vector<Found> out;
  for (const AccessibleNode& a : stage_->Accessible()) {
    if (a.name.find(part) != std::string::npos) out.push_back(toFound(a));
  }
  return out;
}

// A negative or too large nth answers an empty Found that tests false.
Recorder::Found Recorder::Find(std::string_view name, int nth) const {
  std::vector<Found> all = FindAll(name);
  if (nth < 0 || nth >= static_cast<int>(all.size())) return {};
  return all[static_cast<size_t>(nth)];
}

std::vector<std::string> Recorder::Texts() const {
  std::vector<std::string> out;
  for (const AccessibleNode& a : stage_->Accessible()) {
    if (a.role == Role::Text) out.push_back(a.name);
  }
  return out;
}

// Walks the flat list as a tree: each entry without a parent starts a root and children follow by
// index, indented two spaces per depth. A disabled button one level below a root prints as two
// spaces, then Button "Save" [disabled].
std::string Recorder::Dump() const {
  std::vector<AccessibleNode> all = stage_->Accessible();
  std::string out;
  auto line = [&](auto&& self, int i, int depth) -> void {
    const AccessibleNode& a = all[static_cast<size_t>(i)];
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += roleName(a.role);
    out += " \"" + a.name + "\"";
    if (!a.value.empty()) out += " = \"" + a.value + "\"";
    if (!a.enabled) out += " [disabled]";
    if (a.checked) out += " [checked]";
    if (a.focused) out += " [focused]";
    out += "\n";
    for (int k : a.children) self(self, k, depth + 1);
  };
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].parent < 0) line(line, static_cast<int>(i), 0);
  }
  return out;
}

// Disabled elements count as missing, so no activation reaches them.
bool Recorder::Click(std::string_view name, int nth) {
  Found f = Find(name, nth);
  if (!f || !f.enabled) return false;
  return stage_->Activate(f.id);
}

bool Recorder::Type(std::string_view name, std::string_view text) {
  Found f = Find(name);
  if (!f || !f.enabled) return false;
  return stage_->SetText(f.id, text);
}

bool Recorder::Focus(std::string_view name) {
  Found f = Find(name);
  // Unlike Click and Type, the enabled flag is not checked here; the stage's answer decides.
  return f && stage_->Focus(f.id);
}

bool Recorder::PressKey(ui::Key key, uint32_t mods, std::string_view text) {
  KeyEvent down;
  down.Kind = KeyKind::Down;
  down.Code = key;
  down.Physical = key;
  down.Mods = mods;
  down.Text = std::string(text);
  bool handled = stage_->Key(down);
  // The key up repeats the key down without its text; only the key down's handling is returned.
  KeyEvent up = down;
  up.Kind = KeyKind::Up;
  up.Text.clear();
  stage_->Key(up);
  return handled;
}

bool Recorder::Choose(std::string_view name, std::string_view item) {
  // A labelled form field shows its label as a text of the same name before the select: the
  // first enabled element of that name that offers the entry is the one chosen from.
  const ui::Frame& fr = stage_->Current();
  Found f;
  int index = -1;
  // Candidates are tried in tree order. One that is disabled, absent from the current frame's
  // index or lacking the entry is skipped; the entry's position becomes the item index looked for
  // below.
  for (const Found& c : FindAll(name)) {
    auto it = fr.byID.find(c.id);
    if (!c.enabled || it == fr.byID.end()) continue;
    const Node& n = fr.nodes[static_cast<size_t>(it->second)];
    auto pos = std::find(n.items.begin(), n.items.end(), item);
    if (pos == n.items.end()) continue;
    f = c;
    index = static_cast<int>(pos - n.items.begin());
    break;
  }
  if (!f) return false;
  // As the user does it: open the list, then pick the entry from it.
  if (!stage_->Popup(f.id)->open) stage_->Activate(f.id);
  // Whether or not the activation above opened the list, the flag is forced open so that the next
  // frame builds its items.
  stage_->Popup(f.id)->open = true;
  // The items exist only in a new frame. fr is not used past this point, because Build swaps in
  // the new frame and frees the one it referred to.
  Frame();
  const ui::Frame& after = stage_->Current();
  // Items are matched by owner id and index rather than text, so with duplicate texts the first
  // matching entry is the one picked.
  for (const Node& p : after.nodes) {
    if (p.kind == NodeKind::PopupItem && p.owner >= 0 &&
        after.nodes[static_cast<size_t>(p.owner)].id == f.id && p.index == index) {
      return stage_->Activate(p.id);
    }
  }
  return false;
}

bool Recorder::OpenContextMenu(std::string_view name) {
  Found f = Find(name);
  return f && stage_->OpenContextMenu(f.id);
}

const std::vector<MenuItem>& Recorder::Menu() const { return host_->menu; }

// For "File/Open", File is looked up in the menu, then Open in File's submenu. Separators never
// match, and a missing or disabled entry at any step answers false.
bool Recorder::ChooseMenuItem(std::string_view label) {
  const std::vector<MenuItem>* items = &host_->menu;
  std::string_view rest = label;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view head = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    auto it = std::find_if(items->begin(), items->end(),
                           [&](const MenuItem& m) { return !m.Separator && m.Label == head; });
    if (it == items->end() || !it->Enabled) return false;
    if (slash == std::string_view::npos) {
      if (!it->Action) return false;
      // Called through a local copy, so the action stays alive even if running it shows a new menu
      // and so replaces the list that holds it.
      auto fn = it->Action;
      fn();
      return true;
    }
    items = &it->Submenu;
    rest = rest.substr(slash + 1);
  }
}

void Recorder::MoveTo(PointF p) {
  PointerEvent ev;
  ev.Kind = PointerKind::Move;
  ev.Pos = p;
  // The screen position is the window origin plus the truncated point: origin (100, 50) and point
  // (10.7, 3.2) give (110, 53).
  ev.Screen = {opts_.Origin.X + static_cast<int>(p.X), opts_.Origin.Y + static_cast<int>(p.Y)};
  stage_->Pointer(ev);
}

void Recorder::PressAt(PointF p, int button) {
  PointerEvent ev;
  ev.Kind = PointerKind::Press;
  ev.Button = button;
  ev.Pos = p;
  ev.Screen = {opts_.Origin.X + static_cast<int>(p.X), opts_.Origin.Y + static_cast<int>(p.Y)};
  stage_->Pointer(ev);
}

void Recorder::ReleaseAt(PointF p, int button) {
  PointerEvent ev;
  ev.Kind = PointerKind::Release;
  ev.Button = button;
  ev.Pos = p;
  ev.Screen = {opts_.Origin.X + static_cast<int>(p.X), opts_.Origin.Y + static_cast<int>(p.Y)};
  stage_->Pointer(ev);
}

void Recorder::ClickAt(PointF p, int button) {
  // Moving first lets the stage see the pointer over the target before the press, as with a real
  // pointer.
  MoveTo(p);
  PressAt(p, button);
  ReleaseAt(p, button);
}

bool Recorder::ScrollBy(std::string_view name, float dy) {
  Found f = Find(name);
  if (!f) return false;
  PointerEvent ev;
  ev.Kind = PointerKind::Scroll;
  // The scroll goes to the centre of the element's accessible bounds; the pointer is not moved
  // there first.
  ev.Pos = {f.bounds.X + f.bounds.W / 2, f.bounds.Y + f.bounds.H / 2};
  ev.ScrollY = dy;
  return stage_->Pointer(ev);
}

bool Recorder::Hover(std::string_view name) {
  Found f = Find(name);
  if (!f) return false;
  // Answers true once the element is found, whatever the stage does with the move.
  MoveTo({f.bounds.X + f.bounds.W / 2, f.bounds.Y + f.bounds.H / 2});
  return true;
}

std::vector<PaintOp> Recorder::Paint() {
  std::vector<PaintOp> ops;
  // Records at the Options' device scale; the ops come back in the order the stage drew them.
  RecordingPainter p(&ops, opts_.DeviceScale);
  stage_->Paint(p);
  return ops;
}

const std::string& Recorder::Clipboard() const { return host_->clipboard; }
void Recorder::SetClipboard(std::string text) { host_->clipboard = std::move(text); }
CursorShape Recorder::Cursor() const { return host_->cursor; }
const std::string& Recorder::Tooltip() const { return host_->tooltip; }
bool Recorder::FrameRequested() const { return host_->frameRequested; }
Stage& Recorder::stage() { return *stage_; }

}  // namespace qv::desktop::ui
