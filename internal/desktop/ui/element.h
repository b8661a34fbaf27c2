#pragma once
// The element tree: how every desktop window draws itself.
//
// Views are immediate. A window calls its view function on every repaint; the view builds a
// fresh tree of elements from the state of the moment through a `Ctx`, the toolkit lays the tree
// out (flex rows and columns) and paints it, all in one pass on the UI thread. Nothing of a
// frame survives into the next except what the page keeps itself (in fields of the UI-thread
// shell) and what the toolkit keeps per element identity (below).
//
//   void View(ui::Ctx& c) {
//     c.Root().Background(theme.Background).Padding(16).Gap(8);
//     c.Text("Settings").FontSize(20).Bold();
//     c.Row([&] {
//       c.Spacer();
//       if (c.Button("Save").Primary().Disabled(saving_).Clicked()) Save();
//     }).FillWidth();
//   }
//
// Identity. Each element gets an id when it is created: a hash of its parent's id and of its
// key, which is the key given with `Ctx::Key` just before, or else its kind, the text or label it
// was created with, and how many siblings of that kind and text came before it. Ids stay the
// same from frame to frame while the tree keeps its shape, so hover, focus, the caret of a text
// field, scroll positions the toolkit keeps, animated values and `Ctx::Local` values follow
// their element. Give rows of lists and repeated controls a key.
//
// Input. A press, click, key or scroll is matched against the layout of the frame on screen
// (the previous frame, from the point of view of the next build) and handled at once: a click
// runs the `OnClick` function the element was built with, a switch flips its bound bool, a text
// field edits its bound string, a select writes its bound value. The window then builds the next
// frame, in which the element with the same id answers `Clicked()`, `Changed()`, `Submitted()`,
// `Chosen()` once; immediate-mode code can use these instead of callbacks. Hence the rule for
// callbacks and bindings: they outlive the frame that made them, so capture by value, `this`, or
// pointers to long-lived state (the shell's fields); never capture a view's locals by reference,
// and bind controls to fields, not to locals.
//
// Layout. Rows and columns place their children along their main axis with `Gap` between them
// and `Padding` inside; `Align` places children across (start, centre, end, stretch); `Justify`
// distributes free space along. A child's basis is its fixed size, else its natural size; free
// space goes to children with `Grow`, missing space is taken from children with `Shrink`
// (proportionally to their basis, never below their minimum, which is 0 unless set). `FillWidth`
// and `FillHeight` take the parent's whole content size across, or grow along the main axis.
// `Absolute` takes a child out of the flow and places it at an offset from its parent's
// top-left corner. Sizes are in points; text sizes are points too (pages multiply by
// `TextScale()` where the design says so).
//
// Threads: UI thread only. A Ctx exists only during one build; an El is valid until the build
// ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/desktop/ui/bitmap.h"
#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/ui/icon.h"
#include "internal/desktop/ui/input.h"
#include "internal/desktop/ui/painter.h"
#include "internal/desktop/ui/theme.h"

namespace qv::desktop::ui {

class Ctx;
class Stage;
struct Frame;

enum class Align : uint8_t { Start, Center, End, Stretch };
enum class Justify : uint8_t { Start, Center, End, SpaceBetween };
enum class TextAlign : uint8_t { Start, Center, End };
enum class CursorShape : uint8_t { Default, Pointer, OpenHand, ClosedHand, Text };
enum class ButtonStyle : uint8_t { Standard, Primary, Plain, Danger };
enum class Placement : uint8_t { Below, Above };

// What an element is to assistive technology. Elements created by the widget calls get theirs;
// `Group` marks a container as a labelled group.
enum class Role : uint8_t {
  None,
  Group,
  Text,
  Button,
  Switch,
  RadioButton,  // one segment of a segmented control
  ComboBox,     // selects and editable combo boxes
  TextField,
  TextArea,
  List,
  ListItem,
  ProgressBar,
  Image,
  Dialog,
  ScrollArea,
};

// One entry of a pop-up or context menu. An entry with `Separator` set is a line; one with
// `Submenu` opens those entries.
struct MenuItem {
  std::string Label;
  std::function<void()> Action;
  bool Enabled = true;
  bool Checkable = false;
  bool Checked = false;
  bool Separator = false;
  std::vector<MenuItem> Submenu;

  MenuItem() = default;
  MenuItem(std::string label, std::function<void()> action, bool enabled = true)
      : Label(std::move(label)), Action(std::move(action)), Enabled(enabled) {}
  static MenuItem Line() {
    MenuItem m;
    m.Separator = true;
    return m;
  }
  static MenuItem Check(std::string label, bool checked, std::function<void()> action) {
    MenuItem m(std::move(label), std::move(action));
    m.Checkable = true;
    m.Checked = checked;
    return m;
  }
  static MenuItem Sub(std::string label, std::vector<MenuItem> items) {
    MenuItem m;
    m.Label = std::move(label);
    m.Submenu = std::move(items);
    return m;
  }
};

// Scroll position of a scroll area, kept by the caller when the position must survive or be set
// (otherwise the toolkit keeps one per element). X and Y are the offsets; MaxX and MaxY are
// written by each layout.
struct ScrollState {
  float X = 0;
  float Y = 0;
  float MaxX = 0;
  float MaxY = 0;
  // Asks the next layout to scroll to the end once.
  void ScrollToEnd() { toEnd = true; }
  bool AtEnd() const { return Y >= MaxY - 0.5f; }

  bool toEnd = false;
};

// State of a virtual list, kept by the caller between frames. The list builds only the rows
// near the visible part, so it measures rows as they come into view and remembers their heights
// by key.
struct ListState {
  float Offset = 0;        // scroll offset in points
  bool FollowEnd = false;  // stay at the end while the user is there
  // Written by each layout: the first and last row (index) that are at least partly visible, or
  // -1 when nothing is.
  int First = -1;
  int Last = -1;
  // Scrolls row `index` to the top of the list on the next frame (once).
  void ScrollToRow(int index) { scrollTo = index; }

  int scrollTo = -1;
  bool atEnd = true;
  bool laidOut = false;
  float viewport = 0;
  float contentHeight = 0;
  std::unordered_map<uint64_t, float> heights;
};

// A handle to one element of the frame being built. Style calls return the handle, so they
// chain; queries read what the toolkit knows about the element's id from the frame on screen.
class El {
 public:
  El() = default;
  El(Ctx* c, int node) : c_(c), n_(node) {}
  bool Valid() const { return c_ != nullptr && n_ >= 0; }
  uint64_t ID() const;

  // --- Size and placement.
  El& Width(float w);
  El& Height(float h);
  El& Size(float w, float h) { return Width(w).Height(h); }
  El& MinWidth(float w);
  El& MaxWidth(float w);
  El& MinHeight(float h);
  El& MaxHeight(float h);
  // Width as a fraction (0..1) of the parent's content width; the maximum likewise.
  El& WidthFraction(float f);
  El& MaxWidthFraction(float f);
  El& FillWidth();
  El& FillHeight();
  El& Grow(float g = 1);
  El& Shrink(float s = 1);
  El& NoShrink() { return Shrink(0); }
  // Takes the element out of the flow at (x, y) from the parent's top-left corner.
  El& Absolute(float x, float y);
  El& AlignSelf(ui::Align a);

  // --- Container layout (rows, columns, stacks, buttons).
  El& Gap(float g);
  El& Padding(float all);
  El& Padding(float vertical, float horizontal);
  El& Padding(float top, float right, float bottom, float left);
  El& Align(ui::Align a);
  El& Justify(ui::Justify j);
  El& Center() { return Align(ui::Align::Center).Justify(ui::Justify::Center); }
  El& Clip();

  // --- Look.
  El& Background(ui::Color c);
  El& Background(const ui::Brush& b);
  El& Radius(float r);
  El& Radius(ui::Corners r);
  El& Border(ui::Color c, float width = 1);
  // A border only along one edge (a line under or over a row).
  El& BorderTop(ui::Color c, float width = 1);
  El& BorderBottom(ui::Color c, float width = 1);
  El& Shadow(const ui::Shadow& s);
  El& Opacity(float o);
  // Foreground colour: the text colour of a text, the currentColor of an icon, and the colour
  // that texts and icons inside a container or button inherit.
  El& Color(ui::Color c);
  // Painting below the children (after the background) and above them (before the border).
  El& Paint(std::function<void(ui::Painter&, ui::RectF)> fn);
  El& PaintOver(std::function<void(ui::Painter&, ui::RectF)> fn);

  // --- Text (texts, buttons, fields).
  El& FontSize(float pt);
  El& Bold(bool b = true);
  El& LineHeight(float multiple);
  El& TextAlign(ui::TextAlign a);
  // One line, cut with "…" when it does not fit.
  El& Ellipsis();
  // One line, never cut (the element is as wide as the text).
  El& SingleLine();
  El& MaxLines(int n);

  // --- Behaviour.
  El& OnClick(std::function<void()> fn);
  El& Disabled(bool d = true);
  El& Tooltip(std::string_view text);
  El& Cursor(ui::CursorShape s);
  // Shown by a secondary click; an empty list shows nothing.
  El& ContextMenu(std::vector<ui::MenuItem> items);
  // Shown below the element by a primary click (instead of OnClick).
  El& MenuOnClick(std::vector<ui::MenuItem> items);
  // Raw pointer input (presses, moves while pressed, releases); return true to consume.
  El& OnPointer(std::function<bool(const ui::PointerEvent&)> fn);
  // Key input while the element has the keyboard focus; return true when handled.
  El& OnKey(std::function<bool(const ui::KeyEvent&)> fn);
  El& Focusable(bool f = true);
  El& NoFocusRing();
  // Buttons: the look of the button.
  El& Style(ui::ButtonStyle s);
  El& Primary() { return Style(ButtonStyle::Primary); }
  El& Plain() { return Style(ButtonStyle::Plain); }
  El& Danger() { return Style(ButtonStyle::Danger); }

  // --- Text fields, areas and combo boxes.
  El& Placeholder(std::string_view text);
  El& Masked(bool m = true);
  El& OnSubmit(std::function<void()> fn);
  // Sets the selection (code point offsets, caret at `end`) once, when this frame is laid out.
  El& SetSelection(int start, int end);
  El& SelectAll();
  El& CaretToEnd();
  // Combo boxes and selects: the entries of the pop-up list for this frame.
  El& Items(std::vector<std::string> items);

  // --- Accessibility.
  El& Label(std::string_view text);
  El& Description(std::string_view text);
  El& ErrorText(std::string_view text);
  El& Role(ui::Role r);

  // --- What the toolkit knows about this element's id. Events are those of input handled
  // since the last frame, each reported in one frame only.
  bool Clicked() const;
  bool Changed() const;
  bool Submitted() const;
  // The item chosen in a select or combo box, or -1.
  int Chosen() const;
  // Hovered: the pointer is over the element's rectangle of the frame on screen.
  bool Hovered() const;
  // Pressed: the primary button went down on it and is still down.
  bool Pressed() const;
  bool Focused() const;
  // Combo boxes: the pop-up is open; the user has typed since it opened; the highlighted item.
  bool Open() const;
  bool Filtering() const;
  int Highlighted() const;
  // The element's rectangle in window points in the frame on screen; empty when it had none.
  ui::RectF Bounds() const;
  // The element's text: the text of a text or button, the value of a field.
  std::string_view TextValue() const;

 private:
  friend class Ctx;
  Ctx* c_ = nullptr;
  int n_ = -1;
};

// The builder of one frame.
class Ctx {
 public:
  using Fn = std::function<void()>;

  // --- Containers. `fn` adds the children.
  El Row(const Fn& fn = {});
  El Column(const Fn& fn = {});
  // Children on top of each other, each placed by the stack's Align (across) and Justify
  // (down), in order (the last on top).
  El Stack(const Fn& fn = {});
  // The window's root: a column that fills the window. Style it like any element.
  El Root();

  // --- Leaves.
  El Text(std::string_view text);
  // Fills the free space along its parent's main axis; with a size, a fixed gap.
  El Spacer();
  El Spacer(float size);
  // A one-point line across the parent in the theme's border colour.
  El Divider();
  El Icon(const ui::Icon& icon);
  El Image(BitmapRef bmp);
  // An element drawn only by `fn`.
  El Canvas(std::function<void(Painter&, RectF)> fn);

  // --- Controls. `label` is the accessible name (and the visible text of buttons).
  // A button showing `label`; with `content`, a button with that content and `label` as its
  // accessible name and tooltip fallback.
  El Button(std::string_view label, const Fn& content = {});
  El Switch(bool* value, std::string_view label = {});
  El Segmented(int* index, const std::vector<std::string>& options, std::string_view label = {});
  // A drop-down: bound to an index or to the chosen entry's text.
  El Select(int* index, std::vector<std::string> options, std::string_view label = {});
  El Select(std::string* value, std::vector<std::string> options, std::string_view label = {});
  // An editable field bound to `text` with a pop-up of `Items` (set after creation, so the
  // page can filter while `Filtering()`).
  El ComboBox(std::string* text, std::string_view label = {});
  El TextField(std::string* text, std::string_view label = {});
  El TextArea(std::string* text, std::string_view label = {});
  // A bar: `fraction` 0..1, or indeterminate (an animated band) without one.
  El Progress(std::optional<float> fraction, std::string_view label = {});
  El Spinner(float size = 16);

  // --- Scrolling and lists.
  // A scroll area (vertical unless `horizontal`); with no state, the toolkit keeps the position.
  El Scroll(ScrollState* state, const Fn& fn, bool horizontal = false);
  // A virtual list of `count` rows: `key(i)` names row i (stable across frames), `row(i)` builds
  // it. Only rows near the visible part are built.
  El List(ListState* state, int count, const std::function<uint64_t(int)>& key,
          const std::function<void(int)>& row);

  // --- Layers above the tree.
  // Content shown next to `anchor` (below it unless there is no room) while `*open`; a press
  // outside it sets `*open` to false.
  El Popover(bool* open, El anchor, const Fn& fn, Placement place = Placement::Below);
  // A card centred over the window on a dimmed backdrop while `*open`; Escape or a press on the
  // backdrop sets `*open` to false.
  El Modal(bool* open, const Fn& fn);
  // A labelled form field: the label above the content (stacked) or beside it (inline, the
  // content at the trailing end). The content's first control takes the label as its accessible
  // name when it has none.
  El Field(std::string_view label, const Fn& content, bool inline_ = false);

  // --- Identity and kept state.
  // The key of the next element created.
  Ctx& Key(std::string_view key);
  Ctx& Key(uint64_t key);
  // A value kept for the element's id between frames (created with `init` the first time);
  // dropped when a frame no longer builds the element.
  template <class T>
  T& Local(const El& e, std::string_view name, T init = T{});
  // A value moving towards `target` over `d` (linear), kept per element and name; the first
  // call answers the target at once. While it moves, the window keeps repainting.
  float Animate(const El& e, std::string_view name, float target,
                Duration d = std::chrono::milliseconds(140));

  // --- The frame's surroundings.
  void SetTheme(const ui::Theme& t);
  const ui::Theme& Theme() const;
  float TextScale() const;
  bool ReducedMotion() const;
  SizeF WindowSize() const;
  float DeviceScale() const;
  Time Now() const;
  // The width and height of one line of text.
  SizeF MeasureText(std::string_view text, float size, bool bold = false) const;
  // Asks for another frame soon (for animations drawn by paint callbacks).
  void RequestFrame();

  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

 private:
  friend class El;
  friend class Stage;
  Ctx(Stage* stage, Frame* frame) : stage_(stage), frame_(frame) {}
  int add(int kind, std::string_view identityText);
  void children(int node, const Fn& fn);
  void* localSlot(uint64_t id, std::string_view name, const std::type_info& type,
                  std::shared_ptr<void> (*make)(void*), void* init);

  Stage* stage_;
  Frame* frame_;
  std::vector<int> open_;  // containers being filled, innermost last
  std::string pendingKey_;
  bool hasKey_ = false;
};

template <class T>
T& Ctx::Local(const El& e, std::string_view name, T init) {
  auto make = [](void* v) -> std::shared_ptr<void> {
    return std::make_shared<T>(std::move(*static_cast<T*>(v)));
  };
  return *static_cast<T*>(localSlot(e.ID(), name, typeid(T), make, &init));
}

}  // namespace qv::desktop::ui
