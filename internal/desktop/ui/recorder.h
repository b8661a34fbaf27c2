#pragma once
// Recorder: the element tree without a window, for tests of views and pages.
//
// A Recorder runs a view exactly as a window does (build, layout, input, and on request paint),
// but headless: text is measured with fixed metrics (so layouts are the same on every machine),
// time stands still until the test moves it, menus, the clipboard, the cursor and tooltips are
// recorded instead of shown. Tests find elements the way assistive technology does, by their
// accessible name (an element's label, or the text of a text or button), read what they show,
// act on them, and build the next frame:
//
//   ui::Recorder r([&](ui::Ctx& c) { page.View(c); });
//   r.Frame();
//   EXPECT_TRUE(r.Find("Save").enabled);
//   r.Type("Email", "a@b.c");
//   r.Click("Save");
//   r.Frame();                        // the frame after the click
//   EXPECT_EQ(r.Find("Status").name, "Saved");
//
// Actions act on the frame built last (as a user acts on the frame on screen); call Frame() to
// see their effect. A test owns its Recorder and uses it from one thread.
//
// Fixed metrics: a character is 0.55 × the font size wide (0.6 when bold), an East Asian wide
// character 1.0 ×; a line is 1.2 × the size high (ascent 0.95, descent 0.25).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/ui/element.h"

namespace qv::desktop::ui {

class Stage;
class RecorderHost;

// One drawing call of a painted frame.
struct PaintOp {
  std::string kind;  // "fill", "stroke", "shadow", "bitmap", "icon", "text", "clip"
  RectF bounds;      // the shape's bounds (for text: from the baseline's start, one line high)
  Color color;       // fill, stroke, tint or text colour (a gradient's first stop)
  std::string text;  // text: the run drawn
  bool gradient = false;
  float size = 0;  // text: the font's size in points
};

class Recorder {
 public:
  struct Options {
    float Width = 800;
    float Height = 600;
    float TextScale = 1;
    bool ReducedMotion = false;
    float DeviceScale = 1;
    Point Origin;  // the window's top-left corner on the screen
  };

  // One element as found: what assistive technology sees of it.
  struct Found {
    bool ok = false;
    uint64_t id = 0;
    Role role = Role::None;
    std::string name;
    std::string value;  // fields: the text; selects: the shown entry; progress: percent
    std::string description;
    std::string error;
    bool enabled = false;
    bool checked = false;  // switches and segments
    bool focused = false;
    RectF bounds;
    explicit operator bool() const { return ok; }
  };

  explicit Recorder(std::function<void(Ctx&)> view);
  Recorder(std::function<void(Ctx&)> view, Options opts);
  // A window of width × height points.
  Recorder(std::function<void(Ctx&)> view, float width, float height);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Builds and lays out the next frame.
  void Frame();
  // Frames until nothing asks for another one (animations ended), at most `limit`, moving the
  // clock by `step` between them.
  void Settle(Duration step = std::chrono::milliseconds(16), int limit = 120);
  void Resize(float width, float height);

  // The toolkit's clock for this view.
  Time Now() const;
  void SetNow(Time t);
  void Advance(Duration d);

  // --- Finding (in the frame built last).
  Found Find(std::string_view name, int nth = 0) const;
  std::vector<Found> FindAll(std::string_view name) const;
  // Every element whose name contains `part`.
  std::vector<Found> FindContaining(std::string_view part) const;
  bool Has(std::string_view name) const { return Find(name).ok; }
  // The texts shown, in tree order (layers last).
  std::vector<std::string> Texts() const;
  // The accessible tree, one element per line, indented by depth: "Button \"Save\" [disabled]".
  std::string Dump() const;

  // --- Acting. Each answers false when no enabled element of that name exists.
  bool Click(std::string_view name, int nth = 0);
  // Puts the keyboard focus on a field and replaces its whole text, as typing over a selection.
  bool Type(std::string_view name, std::string_view text);
  // Key presses go to the element with the keyboard focus (a key down, then a key up).
  bool PressKey(ui::Key key, uint32_t mods = 0, std::string_view text = {});
  bool Focus(std::string_view name);
  // Chooses an entry of a select or combo box by its text (the first element of that name that
  // offers it, so a field's label of the same name does not stand in the way).
  bool Choose(std::string_view name, std::string_view item);
  // Opens the context menu of an element (its entries become Menu()).
  bool OpenContextMenu(std::string_view name);
  // The last menu shown, by a context menu or a menu button; empty when none.
  const std::vector<MenuItem>& Menu() const;
  // Runs the entry of the last menu with this label ("Parent/Child" reaches into submenus).
  bool ChooseMenuItem(std::string_view label);
  // Pointer input in window points.
  void MoveTo(PointF p);
  void PressAt(PointF p, int button = 1);
  void ReleaseAt(PointF p, int button = 1);
  void ClickAt(PointF p, int button = 1);
  // Scrolls the scroll area or list under the element's centre by `dy` points.
  bool ScrollBy(std::string_view name, float dy);
  bool Hover(std::string_view name);

  // --- What the view did to its surroundings.
  // Paints the frame built last and returns the drawing calls.
  std::vector<PaintOp> Paint();
  const std::string& Clipboard() const;
  void SetClipboard(std::string text);
  CursorShape Cursor() const;
  const std::string& Tooltip() const;
  // The view (or an animation) asked for another frame since the last Frame().
  bool FrameRequested() const;

  Stage& stage();

 private:
  std::unique_ptr<RecorderHost> host_;
  std::unique_ptr<Stage> stage_;
  std::function<void(Ctx&)> view_;
  Options opts_;
};

// The fixed text metrics of the Recorder (also for other headless uses).
class TextMetrics;
TextMetrics& FixedMetrics();

}  // namespace qv::desktop::ui
