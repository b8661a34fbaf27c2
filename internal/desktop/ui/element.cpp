/*
 * Builds one frame's element tree in `frame_->nodes`. Each `Ctx` call appends a node through
 * `add`, which parents it to the innermost container on `open_` and derives its identity hash and
 * id, then sets that kind's role, padding, look and bindings and returns an `El` holding the
 * node's index. Containers keep their node on `open_` while their builder function runs, so nested
 * calls become their children. Kept values and animations go to the `Stage` under the element id
 * mixed with a hashed name. `List` uses the heights stored in `ListState` to choose which rows to
 * build.
 */
#include "internal/desktop/ui/element.h"

#include <algorithm>
#include <climits>

#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

namespace {

// Folds the bytes of `s` into `h` by xor-then-multiply, so `hashText(b, hashText(a))` continues a
// hash over `a` then `b`.
uint64_t hashText(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Combines two hashes into one. The result is forced to 1 when it would be 0, so every ident and
// id built with it is nonzero.
uint64_t mix(uint64_t a, uint64_t b) {
  a ^= b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2);
  a ^= a >> 31;
  a *= 0xbf58476d1ce4e5b9ull;
  a ^= a >> 29;
  return a == 0 ? 1 : a;
}

}  // namespace

// --- Ctx: building.

int Ctx::add(int kind, std::string_view identityText) {
  // `nodes` may reallocate in `emplace_back` below, so the parent is reached by index. Any `Node&`
  // a caller took before calling `add` is invalid afterwards.
  auto& nodes = frame_->nodes;
  // With nothing open the parent is node 0, the root, which must already exist in the frame.
  int parent = open_.empty() ? 0 : open_.back();
  uint64_t ident;
  if (hasKey_) {
    // An explicit key names the element among its siblings by itself.
    ident = mix(hashText(pendingKey_), 0x6b6579);
    hasKey_ = false;
    pendingKey_.clear();
  } else {
    // Otherwise the kind, the text it was made with and how many earlier siblings share both.
    uint64_t base = mix(static_cast<uint64_t>(kind) + 1, hashText(identityText));
    uint64_t occurrence = 0;
    // Only earlier siblings count. For example, two `Button("OK")` under one row get occurrence 0
    // and 1 and so different ids, but removing the first one moves the second onto the first's id.
    for (int k : nodes[parent].kids) {
      if (nodes[k].ident == base) ++occurrence;
    }
    ident = base;
    uint64_t parentID = nodes[parent].id;
    nodes.emplace_back();
    Node& n = nodes.back();
    n.kind = static_cast<NodeKind>(kind);
    n.ident = ident;
    n.id = mix(parentID, mix(ident, occurrence));
    n.parent = parent;
    int idx = static_cast<int>(nodes.size()) - 1;
    nodes[parent].kids.push_back(idx);
    return idx;
  }
  // The parent's id is read before `emplace_back`, because the push may reallocate `nodes`.
  uint64_t parentID = nodes[parent].id;
  nodes.emplace_back();
  Node& n = nodes.back();
  n.kind = static_cast<NodeKind>(kind);
  n.ident = ident;
  n.id = mix(parentID, ident);
  n.parent = parent;
  int idx = static_cast<int>(nodes.size()) - 1;
  nodes[parent].kids.push_back(idx);
  return idx;
}

// An empty builder opens nothing. Otherwise every node added while `fn` runs is parented to
// `node`, and `open_` is restored in nesting order.
void Ctx::children(int node, const Fn& fn) {
  if (!fn) return;
  open_.push_back(node);
  fn();
  open_.pop_back();
}

El Ctx::Row(const Fn& fn) {
  int n = add(static_cast<int>(NodeKind::Row), "");
  children(n, fn);
  return El(this, n);
}

El Ctx::Column(const Fn& fn) {
  int n = add(static_cast<int>(NodeKind::Column), "");
  children(n, fn);
  return El(this, n);
}

El Ctx::Stack(const Fn& fn) {
  int n = add(static_cast<int>(NodeKind::Stack), "");
  children(n, fn);
  return El(this, n);
}

El Ctx::Root() { return El(this, 0); }

El Ctx::Text(std::string_view text) {
  // The identity text is empty, so texts under one parent are told apart only by how many texts
  // came before them, not by what they say.
  int n = add(static_cast<int>(NodeKind::Text), "");
  Node& node = frame_->nodes[n];
  node.text = std::string(text);
  node.role = Role::Text;
  return El(this, n);
}

El Ctx::Spacer() {
  int n = add(static_cast<int>(NodeKind::Spacer), "");
  frame_->nodes[n].grow = 1;
  return El(this, n);
}

El Ctx::Spacer(float size) {
  int n = add(static_cast<int>(NodeKind::Spacer), "");
  Node& node = frame_->nodes[n];
  NodeKind pk = frame_->nodes[node.parent].kind;
  // A fixed spacer takes its size along the parent's main axis: width inside horizontal containers
  // (row, button, segmented), height anywhere else.
  bool row = pk == NodeKind::Row || pk == NodeKind::Button || pk == NodeKind::Segmented;
  if (row) {
    node.width = size;
  } else {
    node.height = size;
  }
  return El(this, n);
}

El Ctx::Divider() {
  int n = add(static_cast<int>(NodeKind::Divider), "");
  Node& node = frame_->nodes[n];
  NodeKind pk = frame_->nodes[node.parent].kind;
  // A divider inside a row or button is a vertical line that stretches to full height; anywhere
  // else it is a horizontal line that stretches to full width.
  if (pk == NodeKind::Row || pk == NodeKind::Button) {
    node.width = 1;
    node.fillH = true;
  } else {
    node.height = 1;
    node.fillW = true;
  }
  return El(this, n);
}

El Ctx::Icon(const ui::Icon& icon) {
  int n = add(static_cast<int>(NodeKind::IconView), "");
  Node& node = frame_->nodes[n];
  node.icon = icon;
  node.width = 16;
  node.height = 16;
  return El(this, n);
}

El Ctx::Image(BitmapRef bmp) {
  int n = add(static_cast<int>(NodeKind::Image), "");
  Node& node = frame_->nodes[n];
  // A null bitmap leaves the node without a fixed size.
  if (bmp) {
    node.width = static_cast<float>(bmp->Width);
    node.height = static_cast<float>(bmp->Height);
  }
  node.bitmap = std::move(bmp);
  node.role = Role::Image;
  return El(this, n);
}

El Ctx::Canvas(std::function<void(Painter&, RectF)> fn) {
  int n = add(static_cast<int>(NodeKind::Canvas), "");
  frame_->nodes[n].paint = std::move(fn);
  return El(this, n);
}

El Ctx::Button(std::string_view label, const Fn& content) {
  int n = add(static_cast<int>(NodeKind::Button), label);
  {
    Node& node = frame_->nodes[n];
    node.text = std::string(label);
    node.label = std::string(label);
    node.role = Role::Button;
    node.pad = {6, 12, 6, 12};
    node.gap = 6;
    node.align = Align::Center;
    node.justify = Justify::Center;
    node.radius = Corners::All(frame_->theme.Radius);
    node.wrap = TextWrap::Single;
  }
  children(n, content);
  return El(this, n);
}

El Ctx::Switch(bool* value, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Switch), label);
  Node& node = frame_->nodes[n];
  node.boundBool = value;
  node.label = std::string(label);
  node.role = Role::Switch;
  node.width = 36;
  node.height = 20;
  node.radius = Corners::All(10);
  return El(this, n);
}

El Ctx::Segmented(int* index, const std::vector<std::string>& options, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Segmented), label);
  {
    Node& node = frame_->nodes[n];
    node.boundInt = index;
    node.label = std::string(label);
    node.role = Role::Group;
    node.radius = Corners::All(frame_->theme.Radius);
    node.pad = {2, 2, 2, 2};
    node.gap = 2;
    node.align = Align::Stretch;
    node.hasBg = true;
    node.bg = Brush(frame_->theme.Surface);
    node.borderColor = frame_->theme.Border;
    node.borderW = 1;
  }
  // The segments are added straight under `n` rather than through `children`. Each segment's
  // identity text is its option, so repeated options are separated by their occurrence count.
  open_.push_back(n);
  for (size_t i = 0; i < options.size(); ++i) {
    int s = add(static_cast<int>(NodeKind::Segment), options[i]);
    Node& seg = frame_->nodes[s];
    seg.text = options[i];
    seg.label = options[i];
    seg.index = static_cast<int>(i);
    seg.role = Role::RadioButton;
    seg.pad = {4, 10, 4, 10};
    seg.wrap = TextWrap::Single;
    // Squeezed, the segments give way evenly (each cut with "…") rather than run past the
    // control's edge.
    seg.shrink = 1;
    // The inner radius is 2 less than the control's, so segments sit inside the 2-point padding.
    // It is clamped at 0 for small theme radii.
    seg.radius = Corners::All(std::max(0.0f, frame_->theme.Radius - 2));
  }
  open_.pop_back();
  return El(this, n);
}

namespace {
void initChoice(Node& node, const Theme& t, std::vector<std::string> options,
                std::string_view label) {
  // Takes ownership of the options; both `Select` overloads move their vector in.
  node.items = std::move(options);
  node.label = std::string(label);
  node.role = Role::ComboBox;
  node.pad = {5, 28, 5, 10};
  node.radius = Corners::All(t.Radius);
  node.borderColor = t.Border;
  node.borderW = 1;
  node.wrap = TextWrap::Ellipsis;
}
}  // namespace

El Ctx::Select(int* index, std::vector<std::string> options, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Select), label);
  Node& node = frame_->nodes[n];
  initChoice(node, frame_->theme, std::move(options), label);
  node.boundInt = index;
  return El(this, n);
}

El Ctx::Select(std::string* value, std::vector<std::string> options, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Select), label);
  Node& node = frame_->nodes[n];
  initChoice(node, frame_->theme, std::move(options), label);
  node.boundText = value;
  return El(this, n);
}

namespace {
void initField(Node& node, const Theme& t, std::string* text, std::string_view label, Role role) {
  node.boundText = text;
  node.label = std::string(label);
  node.role = role;
  node.focusable = true;
  node.pad = {5, 8, 5, 8};
  node.radius = Corners::All(t.Radius);
  node.borderColor = t.Border;
  node.borderW = 1;
  node.clip = true;
  node.hasCursor = true;
  node.cursor = CursorShape::Text;
}
}  // namespace

El Ctx::ComboBox(std::string* text, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Combo), label);
  Node& node = frame_->nodes[n];
  initField(node, frame_->theme, text, label, Role::ComboBox);
  // Overrides the 8-point right padding set by `initField`, to leave room beside the text.
  node.pad.Right = 24;
  node.wrap = TextWrap::Single;
  return El(this, n);
}

El Ctx::TextField(std::string* text, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::TextField), label);
  Node& node = frame_->nodes[n];
  initField(node, frame_->theme, text, label, Role::TextField);
  node.wrap = TextWrap::Single;
  return El(this, n);
}

El Ctx::TextArea(std::string* text, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::TextArea), label);
  Node& node = frame_->nodes[n];
  initField(node, frame_->theme, text, label, Role::TextArea);
  node.wrap = TextWrap::Wrap;
  node.maxLines = 3;  // the natural height, in lines, before the text grows it
  return El(this, n);
}

El Ctx::Progress(std::optional<float> fraction, std::string_view label) {
  int n = add(static_cast<int>(NodeKind::Progress), label);
  Node& node = frame_->nodes[n];
  node.hasProgress = fraction.has_value();
  // Values outside 0..1 are clamped; with no fraction, `progress` stays 0 and `hasProgress` is
  // false.
  node.progress = fraction ? std::clamp(*fraction, 0.0f, 1.0f) : 0;
  node.label = std::string(label);
  node.role = Role::ProgressBar;
  node.height = 4;
  node.radius = Corners::All(2);
  // An indeterminate bar asks for another frame on every build, so its band keeps moving while it
  // is shown.
  if (!fraction) stage_->WantFrame();
  return El(this, n);
}

El Ctx::Spinner(float size) {
  int n = add(static_cast<int>(NodeKind::Spinner), "");
  Node& node = frame_->nodes[n];
  node.width = size;
  node.height = size;
  node.role = Role::ProgressBar;
  // Under reduced motion no frame is requested, so the spinner repaints only when something else
  // causes a frame.
  if (!stage_->Host().ReducedMotion()) stage_->WantFrame();
  return El(this, n);
}

El Ctx::Scroll(ScrollState* state, const Fn& fn, bool horizontal) {
  int n = add(static_cast<int>(NodeKind::Scroll), "");
  {
    Node& node = frame_->nodes[n];
    node.horizontal = horizontal;
    node.clip = true;
    node.role = Role::ScrollArea;
  }
  // Without caller state, the position lives in a local kept under this scroll node's id, so it
  // persists while the node keeps its id.
  if (state == nullptr) state = &Local<ScrollState>(El(this, n), "\x01scroll");
  frame_->nodes[n].scroll = state;
  children(n, fn);
  return El(this, n);
}

El Ctx::List(ListState* st, int count, const std::function<uint64_t(int)>& key,
             const std::function<void(int)>& row) {
  int n = add(static_cast<int>(NodeKind::List), "");
  if (st == nullptr) st = &Local<ListState>(El(this, n), "\x01list");
  // A negative count builds an empty list.
  count = std::max(count, 0);
  {
    Node& node = frame_->nodes[n];
    node.list = st;
    node.clip = true;
    node.role = Role::List;
    node.listCount = count;
  }
  // Heights of the rows: measured ones by key, the rest estimated from their average.
  std::vector<uint64_t> keys(static_cast<size_t>(count));
  // Without a key function, a row's key is its index, so stored heights follow positions rather
  // than rows.
  for (int i = 0; i < count; ++i) keys[i] = key ? key(i) : static_cast<uint64_t>(i);
  float known = 0;
  int knownCount = 0;
  for (const auto& [k, h] : st->heights) {
    known += h;
    ++knownCount;
  }
  // Unmeasured rows count as the mean of the stored heights, or 28 points when none are stored.
  // For example, stored heights of 20 and 40 give an estimate of 30.
  float estimate = knownCount > 0 ? known / static_cast<float>(knownCount) : 28;
  auto heightOf = [&](int i) {
    auto it = st->heights.find(keys[i]);
    return it == st->heights.end() ? estimate : it->second;
  };
  float total = 0;
  for (int i = 0; i < count; ++i) total += heightOf(i);
  float viewport = st->viewport > 0 ? st->viewport : frame_->size.H;
  // A pending `ScrollToRow` puts that row's top at the offset; an index past the end puts the
  // offset at `total`. It is consumed once, and it leaves the follow-end state.
  if (st->scrollTo >= 0) {
    float y = 0;
    for (int i = 0; i < std::min(st->scrollTo, count); ++i) y += heightOf(i);
    st->Offset = y;
    st->atEnd = false;
    st->scrollTo = -1;
  } else if (st->FollowEnd && (st->atEnd || !st->laidOut)) {
    st->Offset = total - viewport;
  }
  // The offset is kept in 0..total-viewport; if the content is shorter than the viewport it is 0.
  st->Offset = std::clamp(st->Offset, 0.0f, std::max(0.0f, total - viewport));

  constexpr int overscan = 2;
  int first = 0;
  float before = 0;
  while (first < count && before + heightOf(first) <= st->Offset) before += heightOf(first++);
  // Then steps back over up to `overscan` rows. In the example, `first` becomes 1 and `before`
  // becomes 30.
  for (int k = 0; k < overscan && first > 0; ++k) before -= heightOf(--first);
  before = std::max(before, 0.0f);
  // The height to fill from `first`. With a 200-point viewport the example needs 100-30+200 = 270,
  // so rows 1-9 are built, and then rows 10 and 11 as overscan.
  float need = st->Offset - before + viewport;
  float built = 0;
  int i = first;
  std::vector<uint64_t> builtKeys;
  int extra = 0;
  open_.push_back(n);
  while (i < count && (built < need || extra < overscan)) {
    if (built >= need) ++extra;
    // The key set before `add` gives each row an id from its own key, so hover, locals and
    // measured heights stay with the row while rows above it come and go.
    Key(keys[i]);
    int r = add(static_cast<int>(NodeKind::ListRow), "");
    frame_->nodes[r].index = i;
    frame_->nodes[r].role = Role::ListItem;
    children(r, [&] { row(i); });
    builtKeys.push_back(keys[i]);
    built += heightOf(i);
    ++i;
  }
  open_.pop_back();
  float after = 0;
  for (int j = i; j < count; ++j) after += heightOf(j);
  // The reference is taken again here because building the rows added nodes and may have moved
  // `nodes`.
  Node& node = frame_->nodes[n];
  node.listFirst = first;
  node.listBefore = before;
  node.listEstimate = after;  // the estimated height of the rows after the last built one
  node.rowKeys = std::move(builtKeys);
  return El(this, n);
}

El Ctx::Popover(bool* open, El anchor, const Fn& fn, Placement place) {
  int n = add(static_cast<int>(NodeKind::Popover), "");
  {
    const ui::Theme& t = frame_->theme;
    Node& node = frame_->nodes[n];
    node.open = open;
    node.anchor = anchor.n_;
    node.placement = place;
    node.pad = {8, 8, 8, 8};
    node.gap = 4;
    node.hasBg = true;
    node.bg = Brush(t.Surface);
    node.radius = Corners::All(t.Radius + 2);
    node.borderColor = t.Border;
    node.borderW = 1;
    node.shadow = {0, 6, 20, 0, Color{0, 0, 0, 46}};
  }
  // The node is added even while closed, so its id stays stable. Its content is built, and it is
  // listed as an overlay, only while `*open` is true.
  if (open != nullptr && *open) {
    frame_->overlays.push_back(n);
    children(n, fn);
  }
  return El(this, n);
}

El Ctx::Modal(bool* open, const Fn& fn) {
  int n = add(static_cast<int>(NodeKind::Modal), "");
  {
    const ui::Theme& t = frame_->theme;
    Node& node = frame_->nodes[n];
    node.open = open;
    node.pad = {20, 20, 20, 20};
    node.gap = 10;
    node.hasBg = true;
    node.bg = Brush(t.Background);
    node.radius = Corners::All(12);
    node.borderColor = t.Border;
    node.borderW = 1;
    node.shadow = {0, 10, 30, 0, Color{0, 0, 0, 80}};
    node.role = Role::Dialog;
  }
  // Same rule as `Popover`: a null pointer or false value builds the node alone.
  if (open != nullptr && *open) {
    frame_->overlays.push_back(n);
    children(n, fn);
  }
  return El(this, n);
}

El Ctx::Field(std::string_view label, const Fn& content, bool inline_) {
  int n = add(static_cast<int>(NodeKind::Field), label);
  {
    Node& node = frame_->nodes[n];
    node.text = std::string(label);
    node.horizontal = inline_;
    node.gap = inline_ ? 8 : 4;
    if (inline_) node.align = Align::Center;
  }
  // The label text is added first, directly under the field, so it comes before everything
  // `content` adds.
  open_.push_back(n);
  El l = Text(label);
  if (inline_) {
    // Inline, the label takes the free space and gives way first, which leaves the content at the
    // trailing end.
    l.Grow().Shrink();
  } else {
    l.FontSize(frame_->theme.FontSize * 0.92f).Color(frame_->theme.MutedText);
  }
  open_.pop_back();
  children(n, content);
  return El(this, n);
}

Ctx& Ctx::Key(std::string_view key) {
  pendingKey_ = std::string(key);
  hasKey_ = true;
  return *this;
}

Ctx& Ctx::Key(uint64_t key) {
  // Numeric keys become "#" followed by the decimal number, so `Key(7)` and `Key("#7")` give the
  // same identity.
  pendingKey_ = "#" + std::to_string(key);
  hasKey_ = true;
  return *this;
}

void* Ctx::localSlot(uint64_t id, std::string_view name, const std::type_info& type,
                     std::shared_ptr<void> (*make)(void*), void* init) {
  // The slot id mixes the element id with the hashed name, so one element can keep several named
  // values.
  return stage_->LocalSlot(id, mix(id, hashText(name)), type, make, init);
}

float Ctx::Animate(const El& e, std::string_view name, float target, Duration d) {
  // Animations are keyed the same way as locals: element id mixed with the hashed name.
  return stage_->Animate(e.ID(), mix(e.ID(), hashText(name)), target, d);
}

void Ctx::SetTheme(const ui::Theme& t) { frame_->theme = t; }
const ui::Theme& Ctx::Theme() const { return frame_->theme; }
float Ctx::TextScale() const { return stage_->Host().TextScale(); }
bool Ctx::ReducedMotion() const { return stage_->Host().ReducedMotion(); }
SizeF Ctx::WindowSize() const { return frame_->size; }
float Ctx::DeviceScale() const { return stage_->Host().DeviceScale(); }
Time Ctx::Now() const { return stage_->Host().Now(); }
void Ctx::RequestFrame() { stage_->WantFrame(); }

SizeF Ctx::MeasureText(std::string_view text, float size, bool bold) const {
  Font f{size, bold};
  TextMetrics& m = stage_->Host().Metrics();
  // The height is ascent plus descent for the font, without any extra line spacing.
  return {m.Advance(text, f), m.Ascent(f) + m.Descent(f)};
}

}  // namespace qv::desktop::ui
