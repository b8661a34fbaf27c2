// The element handle: the styles that write the node of the frame being built, and the queries
// that answer what the user did to the element in the frame on screen. UI thread.

#include <climits>

#include "internal/desktop/ui/element.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

// --- El: styles.

#define QV_NODE (c_->frame_->nodes[n_])

// ID answers 0 for an invalid handle. None of the style setters below check Valid: QV_NODE indexes
// the frame's node list with n_ directly, so each setter needs a valid handle.
uint64_t El::ID() const { return Valid() ? QV_NODE.id : 0; }

El& El::Width(float w) {
  QV_NODE.width = w;
  return *this;
}
El& El::Height(float h) {
  QV_NODE.height = h;
  return *this;
}
El& El::MinWidth(float w) {
  QV_NODE.minW = w;
  return *this;
}
El& El::MaxWidth(float w) {
  QV_NODE.maxW = w;
  return *this;
}
El& El::MinHeight(float h) {
  QV_NODE.minH = h;
  return *this;
}
El& El::MaxHeight(float h) {
  QV_NODE.maxH = h;
  return *this;
}
El& El::WidthFraction(float f) {
  QV_NODE.widthFrac = f;
  return *this;
}
El& El::MaxWidthFraction(float f) {
  QV_NODE.maxWidthFrac = f;
  return *this;
}
El& El::FillWidth() {
  QV_NODE.fillW = true;
  return *this;
}
El& El::FillHeight() {
  QV_NODE.fillH = true;
  return *this;
}
El& El::Grow(float g) {
  QV_NODE.grow = g;
  return *this;
}
El& El::Shrink(float s) {
  QV_NODE.shrink = s;
  return *this;
}
El& El::Absolute(float x, float y) {
  QV_NODE.absolute = true;
  QV_NODE.absX = x;
  QV_NODE.absY = y;
  return *this;
}
El& El::AlignSelf(ui::Align a) {
  QV_NODE.alignSelf = static_cast<int8_t>(a);
  return *this;
}
El& El::Gap(float g) {
  QV_NODE.gap = g;
  return *this;
}
// The shorter overloads expand in the order top, right, bottom, left. For example, Padding(4, 8)
// stores {4, 8, 4, 8}.
El& El::Padding(float all) { return Padding(all, all, all, all); }
El& El::Padding(float v, float h) { return Padding(v, h, v, h); }
El& El::Padding(float top, float right, float bottom, float left) {
  QV_NODE.pad = {top, right, bottom, left};
  return *this;
}
El& El::Align(ui::Align a) {
  QV_NODE.align = a;
  return *this;
}
El& El::Justify(ui::Justify j) {
  QV_NODE.justify = j;
  return *this;
}
El& El::Clip() {
  QV_NODE.clip = true;
  return *this;
}
El& El::Background(ui::Color c) { return Background(ui::Brush(c)); }
El& El::Background(const ui::Brush& b) {
  QV_NODE.hasBg = true;
  QV_NODE.bg = b;
  return *this;
}
// Sets all four corners to the same radius through Corners::All.
El& El::Radius(float r) { return Radius(Corners::All(r)); }
El& El::Radius(ui::Corners r) {
  QV_NODE.radius = r;
  return *this;
}
// Border resets borderSides to 0. BorderTop and BorderBottom call it first and then overwrite the
// sides, so calling Border after either of them sets borderSides back to 0.
El& El::Border(ui::Color c, float width) {
  QV_NODE.borderColor = c;
  QV_NODE.borderW = width;
  QV_NODE.borderSides = 0;
  return *this;
}
El& El::BorderTop(ui::Color c, float width) {
  Border(c, width);
  QV_NODE.borderSides = 1;
  return *this;
}
El& El::BorderBottom(ui::Color c, float width) {
  Border(c, width);
  QV_NODE.borderSides = 2;
  return *this;
}
El& El::Shadow(const ui::Shadow& s) {
  QV_NODE.shadow = s;
  return *this;
}
// Out-of-range values are pinned rather than refused: 1.5 stores 1 and -0.2 stores 0.
El& El::Opacity(float o) {
  QV_NODE.opacity = std::clamp(o, 0.0f, 1.0f);
  return *this;
}
El& El::Color(ui::Color c) {
  QV_NODE.hasFg = true;
  QV_NODE.fg = c;
  return *this;
}
El& El::Paint(std::function<void(ui::Painter&, ui::RectF)> fn) {
  QV_NODE.paint = std::move(fn);
  return *this;
}
El& El::PaintOver(std::function<void(ui::Painter&, ui::RectF)> fn) {
  QV_NODE.paintOver = std::move(fn);
  return *this;
}
El& El::FontSize(float pt) {
  QV_NODE.fontSize = pt;
  return *this;
}
El& El::Bold(bool b) {
  QV_NODE.bold = b;
  return *this;
}
El& El::LineHeight(float multiple) {
  QV_NODE.lineHeight = multiple;
  return *this;
}
El& El::TextAlign(ui::TextAlign a) {
  QV_NODE.textAlign = a;
  return *this;
}
El& El::Ellipsis() {
  QV_NODE.wrap = TextWrap::Ellipsis;
  return *this;
}
El& El::SingleLine() {
  QV_NODE.wrap = TextWrap::Single;
  return *this;
}
El& El::MaxLines(int n) {
  QV_NODE.maxLines = n;
  return *this;
}
El& El::OnClick(std::function<void()> fn) {
  QV_NODE.onClick = std::move(fn);
  // The Default cursor is set only when Cursor has not already set one. Cursor sets hasCursor, so
  // an explicit cursor wins whether it is set before or after OnClick.
  if (!QV_NODE.hasCursor) QV_NODE.cursor = CursorShape::Default;
  return *this;
}
El& El::Disabled(bool d) {
  QV_NODE.disabled = d;
  return *this;
}
El& El::Tooltip(std::string_view text) {
  QV_NODE.tooltip = std::string(text);
  return *this;
}
El& El::Cursor(ui::CursorShape s) {
  QV_NODE.cursor = s;
  QV_NODE.hasCursor = true;
  return *this;
}
// An empty list clears the menu pointer instead of storing an empty list. MenuOnClick below has no
// such check and stores whatever it gets.
El& El::ContextMenu(std::vector<ui::MenuItem> items) {
  if (items.empty()) {
    QV_NODE.contextMenu.reset();
  } else {
    QV_NODE.contextMenu = std::make_shared<const std::vector<MenuItem>>(std::move(items));
  }
  return *this;
}
El& El::MenuOnClick(std::vector<ui::MenuItem> items) {
  QV_NODE.clickMenu = std::make_shared<const std::vector<MenuItem>>(std::move(items));
  return *this;
}
El& El::OnPointer(std::function<bool(const ui::PointerEvent&)> fn) {
  QV_NODE.onPointer = std::move(fn);
  return *this;
}
El& El::OnKey(std::function<bool(const ui::KeyEvent&)> fn) {
  QV_NODE.onKey = std::move(fn);
  return *this;
}
El& El::Focusable(bool f) {
  QV_NODE.focusable = f;
  return *this;
}
El& El::NoFocusRing() {
  QV_NODE.noFocusRing = true;
  return *this;
}
El& El::Style(ui::ButtonStyle s) {
  QV_NODE.buttonStyle = s;
  return *this;
}
El& El::Placeholder(std::string_view text) {
  QV_NODE.placeholder = std::string(text);
  return *this;
}
El& El::Masked(bool m) {
  QV_NODE.masked = m;
  return *this;
}
El& El::OnSubmit(std::function<void()> fn) {
  QV_NODE.onSubmit = std::move(fn);
  return *this;
}
// Negative positions become 0, and there is no upper bound here. SelectAll stores 0 to INT_MAX and
// CaretToEnd stores INT_MAX for both ends, past the end of any text.
El& El::SetSelection(int start, int end) {
  QV_NODE.selStart = std::max(start, 0);
  QV_NODE.selEnd = std::max(end, 0);
  return *this;
}
El& El::SelectAll() { return SetSelection(0, INT_MAX); }
El& El::CaretToEnd() { return SetSelection(INT_MAX, INT_MAX); }
El& El::Items(std::vector<std::string> items) {
  QV_NODE.items = std::move(items);
  return *this;
}
El& El::Label(std::string_view text) {
  QV_NODE.label = std::string(text);
  return *this;
}
El& El::Description(std::string_view text) {
  QV_NODE.description = std::string(text);
  return *this;
}
El& El::ErrorText(std::string_view text) {
  QV_NODE.errorText = std::string(text);
  return *this;
}
El& El::Role(ui::Role r) {
  QV_NODE.role = r;
  return *this;
}

// --- El: queries.

bool El::Clicked() const {
  // These four queries read the events the stage keeps for this element's ID. When there is no
  // entry, or the handle is invalid, they answer false, or -1 for Chosen.
  const Stage::Events* e = Valid() ? c_->stage_->EventsFor(ID()) : nullptr;
  return e != nullptr && e->clicked;
}
bool El::Changed() const {
  const Stage::Events* e = Valid() ? c_->stage_->EventsFor(ID()) : nullptr;
  return e != nullptr && e->changed;
}
bool El::Submitted() const {
  const Stage::Events* e = Valid() ? c_->stage_->EventsFor(ID()) : nullptr;
  return e != nullptr && e->submitted;
}
int El::Chosen() const {
  const Stage::Events* e = Valid() ? c_->stage_->EventsFor(ID()) : nullptr;
  return e != nullptr ? e->chosen : -1;
}
bool El::Hovered() const { return Valid() && c_->stage_->IsHovered(ID()); }
bool El::Pressed() const { return Valid() && c_->stage_->IsPressed(ID()); }
bool El::Focused() const { return Valid() && c_->stage_->IsFocused(ID()); }
// Open, Filtering and Highlighted read the popup state the stage keeps under this element's ID. An
// invalid handle answers false, or -1 for Highlighted.
bool El::Open() const { return Valid() && c_->stage_->Popup(ID())->open; }
bool El::Filtering() const { return Valid() && c_->stage_->Popup(ID())->filtering; }
int El::Highlighted() const { return Valid() ? c_->stage_->Popup(ID())->highlighted : -1; }
// An invalid handle answers a default-constructed RectF.
RectF El::Bounds() const { return Valid() ? c_->stage_->BoundsOf(ID()) : RectF{}; }
// Bound text takes precedence over the node's own text. The view points into that string, so it is
// usable only while that string lives unchanged.
std::string_view El::TextValue() const {
  if (!Valid()) return {};
  const Node& n = QV_NODE;
  if (n.boundText != nullptr) return *n.boundText;
  return n.text;
}

#undef QV_NODE

}  // namespace qv::desktop::ui
