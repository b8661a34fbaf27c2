#pragma once
// Stage: the backend-neutral engine under every window of the element tree.
//
// It builds a frame from a view (element.h), lays it out, paints it on a Painter, keeps what
// survives between frames (per-id locals, hover, focus, the pressed element, text editing, the
// events to report in the next frame) and handles input against the frame on screen. A Qt window
// and the recording backend of the tests each own one Stage and give it a `StageHost` for what
// only they know: text metrics, the clock, menus, the cursor, the clipboard.
//
// Not for pages: they see only element.h. UI thread only; no locks.

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/desktop/ui/element.h"

namespace qv::desktop::ui {

// Measures single lines of text.
class TextMetrics {
 public:
  virtual ~TextMetrics() = default;
  virtual float Advance(std::string_view text, const Font& f) = 0;
  virtual float Ascent(const Font& f) = 0;
  virtual float Descent(const Font& f) = 0;
};

// What a Stage needs of the window that owns it.
class StageHost {
 public:
  virtual ~StageHost() = default;
  virtual TextMetrics& Metrics() = 0;
  virtual Time Now() = 0;
  virtual float DeviceScale() = 0;
  virtual float TextScale() = 0;
  virtual bool ReducedMotion() = 0;
  // The window's top-left corner on the screen.
  virtual Point ScreenOrigin() = 0;
  // Repaint after `after` (0: as soon as possible).
  virtual void RequestFrame(Duration after) = 0;
  // Shows a pop-up menu at a screen point; an entry's Action runs when it is chosen.
  virtual void ShowMenu(std::shared_ptr<const std::vector<MenuItem>> items, Point screen) = 0;
  virtual void SetCursor(CursorShape s) = 0;
  // Shows a tooltip at a screen point; empty text hides it.
  virtual void ShowTooltip(std::string_view text, Point screen) = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
  virtual std::string ClipboardText() = 0;
};

enum class NodeKind : uint8_t {
  Root,
  Row,
  Column,
  Stack,
  Text,
  Spacer,
  Divider,
  IconView,
  Image,
  Canvas,
  Button,
  Switch,
  Segmented,
  Segment,
  Select,
  Combo,
  TextField,
  TextArea,
  Progress,
  Spinner,
  Scroll,
  List,
  ListRow,
  Popover,
  Modal,
  Field,
  PopupItem,  // an entry of a select's or combo box's pop-up list
};

enum class TextWrap : uint8_t { Wrap, Ellipsis, Single };

// One laid-out line: [start, end) in bytes of its text, its width without trailing spaces.
struct TextLine {
  size_t start = 0, end = 0;
  float width = 0;
};

inline constexpr float kAuto = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

struct Node {
  NodeKind kind = NodeKind::Column;
  uint64_t id = 0;
  uint64_t ident = 0;  // what names it among its siblings (build only)
  int parent = -1;
  std::vector<int> kids;

  // Size and placement.
  float width = kAuto, height = kAuto;
  float minW = 0, maxW = kInf, minH = 0, maxH = kInf;
  float widthFrac = kAuto, maxWidthFrac = kAuto;
  float grow = 0, shrink = 0;
  bool fillW = false, fillH = false;
  bool absolute = false;
  float absX = 0, absY = 0;
  int8_t alignSelf = -1;  // -1: the parent's Align

  // Container layout.
  float gap = 0;
  Insets pad;
  Align align = Align::Start;
  Justify justify = Justify::Start;
  bool clip = false;

  // Look.
  bool hasBg = false;
  Brush bg;
  Corners radius;
  Color borderColor;
  float borderW = 0;
  uint8_t borderSides = 0;  // 0 all, 1 top, 2 bottom
  ui::Shadow shadow;
  float opacity = 1;
  bool hasFg = false;
  Color fg;
  std::function<void(Painter&, RectF)> paint, paintOver;

  // Text.
  std::string text;
  float fontSize = kAuto;
  bool bold = false;
  float lineHeight = 0;  // multiple of the font size; 0: the font's own line spacing
  TextAlign textAlign = TextAlign::Start;
  TextWrap wrap = TextWrap::Wrap;
  int maxLines = 0;

  // Behaviour.
  std::function<void()> onClick;
  bool disabled = false;
  std::string tooltip;
  CursorShape cursor = CursorShape::Default;
  bool hasCursor = false;
  std::shared_ptr<const std::vector<MenuItem>> contextMenu, clickMenu;
  std::function<bool(const PointerEvent&)> onPointer;
  std::function<bool(const KeyEvent&)> onKey;
  bool focusable = false, noFocusRing = false;
  ButtonStyle buttonStyle = ButtonStyle::Standard;

  // Fields and lists of choices.
  std::string placeholder;
  bool masked = false;
  std::function<void()> onSubmit;
  int selStart = -1, selEnd = -1;  // selection requested by the page this frame
  std::vector<std::string> items;
  int index = 0;  // segments and pop-up entries: their position

  // Bindings.
  bool* boundBool = nullptr;
  int* boundInt = nullptr;
  std::string* boundText = nullptr;
  bool hasProgress = false;
  float progress = 0;

  ui::Icon icon;
  BitmapRef bitmap;

  // Accessibility.
  std::string label, description, errorText;
  Role role = Role::None;

  // Scroll areas and lists.
  ScrollState* scroll = nullptr;
  bool horizontal = false;
  ListState* list = nullptr;
  int listCount = 0, listFirst = 0;
  float listBefore = 0;    // estimated height of the rows above the first built one
  float listEstimate = 0;  // estimated height of a row not measured yet
  std::vector<uint64_t> rowKeys;

  // Layers.
  bool* open = nullptr;
  int anchor = -1;
  Placement placement = Placement::Below;
  int owner = -1;  // pop-up lists: the select or combo box they belong to

  // Layout results, window points.
  RectF rect;
  RectF clipRect;               // the visible part (after every enclosing clip)
  std::vector<TextLine> lines;  // texts: the lines of `shown`
  std::string shown;            // texts: what is drawn (cut with "…", or masked)
  float lineH = 0;              // texts: height of one line
  float cacheW = -1, cacheH = -1;
  SizeF cacheSize;
};

struct Frame {
  std::vector<Node> nodes;
  std::vector<int> overlays;  // popovers, modals and pop-up lists, bottom to top
  Theme theme = DefaultTheme(true);
  SizeF size;
  std::unordered_map<uint64_t, int> byID;

  const Node* Find(uint64_t id) const {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : &nodes[it->second];
  }
};

// One element as assistive technology and the recorder see it.
struct AccessibleNode {
  int node = -1;  // index in the frame
  uint64_t id = 0;
  Role role = Role::None;
  std::string name, description, error, value;
  bool enabled = true;
  bool checked = false;
  bool focused = false;
  bool focusable = false;
  bool editable = false;
  RectF rect;
  int parent = -1;  // index in the accessible list; -1: the window
  std::vector<int> children;
};

class Stage {
 public:
  using View = std::function<void(Ctx&)>;

  explicit Stage(StageHost* host);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Builds a frame from `view` for a window of `size` points and lays it out. The frame it
  // replaces is dropped after the new one is built, so El queries answer from it.
  void Build(const View& view, SizeF size);
  // Paints the current frame.
  void Paint(Painter& p);

  // Input against the current frame. Each answers whether the window must repaint.
  bool Pointer(const PointerEvent& ev);
  bool Key(const KeyEvent& ev);
  bool TextInput(std::string_view text);
  bool PointerLeft();
  bool FocusLost();

  // Actions on an element by id, as assistive technology and the tests perform them.
  bool Activate(uint64_t id);
  bool OpenContextMenu(uint64_t id);
  bool SetText(uint64_t id, std::string_view text);
  bool Focus(uint64_t id);

  const Frame& Current() const { return *cur_; }
  // Counts the frames built.
  uint64_t FrameNumber() const { return frameNo_; }
  // The accessible elements of the current frame in tree order.
  std::vector<AccessibleNode> Accessible() const;
  // Whether an animation asked for another frame.
  bool Animating() const { return animating_; }

  // Used by the builder (element.cpp).
  struct Events {
    bool clicked = false, changed = false, submitted = false;
    int chosen = -1;
  };
  const Events* EventsFor(uint64_t id) const;
  bool IsHovered(uint64_t id) const;
  bool IsPressed(uint64_t id) const { return id != 0 && id == pressed_; }
  bool IsFocused(uint64_t id) const { return id != 0 && id == focus_; }
  RectF BoundsOf(uint64_t id) const;
  StageHost& Host() { return *host_; }
  void* LocalSlot(uint64_t owner, uint64_t key, const std::type_info& type,
                  std::shared_ptr<void> (*make)(void*), void* init);
  void WantFrame() { wantFrame_ = true; }
  float Animate(uint64_t owner, uint64_t key, float target, Duration d);

  // Per-id state of the controls, kept in the locals.
  struct EditState {
    int caret = 0;   // code points
    int anchor = 0;  // the other end of the selection
    float scrollX = 0;
    float scrollY = 0;
  };
  struct PopupState {
    bool open = false;
    bool filtering = false;
    int highlighted = -1;
    ScrollState scroll;
  };
  EditState* Edit(uint64_t id);
  PopupState* Popup(uint64_t id);

 private:
  friend class Ctx;
  struct Local {
    uint64_t owner;  // the element id the value belongs to
    const std::type_info* type;
    std::shared_ptr<void> value;
  };

  void finishBuild(Ctx& c);
  void layout();
  bool dispatchPress(const PointerEvent& ev);
  bool dispatchRelease(const PointerEvent& ev);
  bool dispatchMove(const PointerEvent& ev);
  bool dispatchScroll(const PointerEvent& ev);
  bool activate(int n);
  bool editKey(int n, const KeyEvent& ev);
  void insertText(int n, std::string_view text);
  void choose(int popupOwner, int item);
  bool closeOverlays(PointF at);
  int hit(PointF p, std::vector<int>* path) const;
  bool interactive(int n) const;
  bool enabled(int n) const;
  void updateHover(PointF p);
  void focusNext(bool backwards);
  void setFocus(uint64_t id);
  void focusField(const Node& n);
  Events& eventsFor(uint64_t id) { return pending_[id]; }
  int caretAt(int n, PointF p);
  void keepCaretVisible(int n);

  StageHost* host_;
  std::unique_ptr<Frame> cur_, next_;
  uint64_t frameNo_ = 0;
  std::unordered_map<uint64_t, Local> locals_;
  std::unordered_map<uint64_t, Events> pending_;  // since the last build
  std::unordered_map<uint64_t, Events> shown_;    // reported by the build in progress
  std::vector<uint64_t> hoverPath_;               // ids under the pointer, deepest first
  PointF pointer_{-1, -1};
  bool pointerInside_ = false;
  uint64_t pressed_ = 0, capture_ = 0, focus_ = 0, tooltipFor_ = 0;
  bool keyboardFocus_ = false;  // focus came from the keyboard (draw the ring)
  bool animating_ = false, wantFrame_ = false;
};

// Code-point offsets and the byte positions of a UTF-8 text.
std::vector<size_t> RuneOffsets(std::string_view s);

// Greedy line breaking at spaces (and between any two CJK characters); a word wider than the
// line is broken between characters.
std::vector<TextLine> WrapText(TextMetrics& m, std::string_view text, const Font& f, float width);
// The text cut to fit `width` with "…" appended (the text itself when it fits).
std::string ElideText(TextMetrics& m, std::string_view text, const Font& f, float width);

}  // namespace qv::desktop::ui
