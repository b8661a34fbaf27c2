/*
 * Drives the widgets through the Recorder, which runs a view function once per Frame() and replays
 * clicks, key presses, pointer moves and clipboard use against the elements of the last frame.
 * Each test's view captures local variables by reference, so a binding that an event writes is
 * visible to the test at once. What an element reports back (Clicked, Changed, Chosen, Submitted,
 * Hovered) shows only when the view runs again. Find, Has and Texts read the last built frame, so
 * a test calls Frame() after an event before checking what is drawn.
 */
#include <gtest/gtest.h>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {
namespace {

// The view pushes b.Clicked() on every run, so seen gets one entry per frame: false before the
// click, true in the first frame after it, and false again in the frame after that.
TEST(Widgets, ClickRunsTheCallbackAndReportsOnceInTheNextFrame) {
  int calls = 0;
  std::vector<bool> seen;
  bool disabled = false;
  Recorder r([&](Ctx& c) {
    El b = c.Button("Save").Primary().Disabled(disabled).OnClick([&calls] { ++calls; });
    seen.push_back(b.Clicked());
  });
  r.Frame();
  // Click finds the button by its label in the last frame and fires it at once, between frames, so
  // the callback has already run before the next Frame().
  ASSERT_TRUE(r.Click("Save"));
  EXPECT_EQ(calls, 1) << "the callback runs at the click";
  r.Frame();
  r.Frame();
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false})) << "Clicked() in the next frame only";

  // Disabled(true) reaches the element only when a frame rebuilds the button, hence the Frame()
  // before the checks.
  disabled = true;
  r.Frame();
  EXPECT_FALSE(r.Find("Save").enabled);
  EXPECT_FALSE(r.Click("Save"));
  // A click through the pointer path is refused as well as the named click.
  r.ClickAt({5, 5});
  EXPECT_EQ(calls, 1) << "a disabled button takes no click";
}

// Each button has a fixed width of 50 in a Row, so their bounds do not overlap and a point 5 in
// from each top-left corner falls inside only that button.
TEST(Widgets, PointerClickNeedsPressAndReleaseOnTheSameElement) {
  int a = 0, b = 0;
  Recorder r([&](Ctx& c) {
    c.Row([&] {
      c.Button("A").Width(50).OnClick([&a] { ++a; });
      c.Button("B").Width(50).OnClick([&b] { ++b; });
    });
  });
  r.Frame();
  RectF ra = r.Find("A").bounds, rb = r.Find("B").bounds;
  // ClickAt is a press and a release at the same point, which counts as a click on A.
  r.ClickAt({ra.X + 5, ra.Y + 5});
  EXPECT_EQ(a, 1);
  // The press lands on A and the release on B, so neither callback runs: a click needs both ends
  // on one element.
  r.PressAt({ra.X + 5, ra.Y + 5});
  r.ReleaseAt({rb.X + 5, rb.Y + 5});
  EXPECT_EQ(a, 1) << "released over another button";
  EXPECT_EQ(b, 0);
}

// Switch and Segmented write their bound variable as soon as they are clicked, while Changed()
// reports it on the next run of the view; Select is bound here once to an index and once to a
// string.
TEST(Widgets, SwitchSegmentedAndSelectWriteTheirBindings) {
  bool on = false;
  int seg = 0, idx = -1;
  std::string lang = "en";
  std::vector<std::string> changes;
  Recorder r([&](Ctx& c) {
    if (c.Switch(&on, "Read aloud").Changed()) changes.push_back("switch");
    if (c.Segmented(&seg, {"Small", "Large"}, "Size").Changed()) changes.push_back("segmented");
    El s = c.Select(&idx, {"USD", "CNY"}, "Currency");
    if (s.Chosen() >= 0) changes.push_back("chose " + std::to_string(s.Chosen()));
    c.Select(&lang, {"en", "zh"}, "Language");
  });
  r.Frame();
  EXPECT_FALSE(r.Find("Read aloud").checked);
  // Click by label works for the switch's own label and for a segment's text; Large is the second
  // segment, so seg becomes 1.
  ASSERT_TRUE(r.Click("Read aloud"));
  EXPECT_TRUE(on);
  ASSERT_TRUE(r.Click("Large"));
  EXPECT_EQ(seg, 1);
  r.Frame();
  EXPECT_TRUE(r.Find("Read aloud").checked);
  EXPECT_TRUE(r.Find("Large").checked);
  EXPECT_FALSE(r.Find("Small").checked);
  // Both Changed() results arrive together in the one frame after the two clicks, in the order the
  // view asks for them.
  EXPECT_EQ(changes, (std::vector<std::string>{"switch", "segmented"}));

  // Choose picks an option of the select named Currency by its text; CNY is the second option, so
  // the index binding gets 1.
  ASSERT_TRUE(r.Choose("Currency", "CNY"));
  EXPECT_EQ(idx, 1);
  ASSERT_TRUE(r.Choose("Language", "zh"));
  EXPECT_EQ(lang, "zh");
  // An option that is not in the list makes Choose fail.
  EXPECT_FALSE(r.Choose("Language", "fr"));
  r.Frame();
  // After a frame the select's value reports the chosen text, and its options are no longer drawn.
  EXPECT_EQ(r.Find("Currency").value, "CNY");
  EXPECT_FALSE(r.Has("USD")) << "the list closed after the choice";
}

TEST(Widgets, TextFieldEditsSubmitsAndMasks) {
  std::string email, secret;
  int submits = 0;
  bool submitted = false;
  Recorder r([&](Ctx& c) {
    El e = c.TextField(&email, "Email").Placeholder("you@example.com").OnSubmit([&submits] {
      ++submits;
    });
    submitted = submitted || e.Submitted();
    c.TextField(&secret, "Key").Masked();
  });
  r.Frame();
  // Type focuses the field by name and inserts the text; later PressKey calls go to the focused
  // field, with the third argument as the text the key produces.
  ASSERT_TRUE(r.Type("Email", "ab"));
  EXPECT_EQ(email, "ab");
  r.PressKey(Key::C, 0, "c");
  EXPECT_EQ(email, "abc");
  // Left moves the caret back one place, between b and c, so Backspace deletes b and abc becomes
  // ac.
  r.PressKey(Key::Left);
  r.PressKey(Key::Backspace);
  EXPECT_EQ(email, "ac");
  // Ctrl+A selects the whole text and Ctrl+X cuts it into the recorder's clipboard, which leaves
  // the field empty.
  r.PressKey(Key::A, ModCtrl);
  r.PressKey(Key::X, ModCtrl);
  EXPECT_EQ(email, "");
  EXPECT_EQ(r.Clipboard(), "ac");
  // Pasting two lines into a one-line field joins them with a space where the newline was.
  r.SetClipboard("line one\nline two");
  r.PressKey(Key::V, ModCtrl);
  EXPECT_EQ(email, "line one line two") << "a one-line field takes no line breaks";
  // Return runs OnSubmit at once, but Submitted() is true only in the next frame; the view ORs it
  // into submitted so the flag is not lost on later runs.
  r.PressKey(Key::Return);
  EXPECT_EQ(submits, 1);
  r.Frame();
  EXPECT_TRUE(submitted);

  ASSERT_TRUE(r.Type("Key", "sk-123"));
  r.Frame();
  EXPECT_EQ(secret, "sk-123");
  // The binding holds the real text while Find reports only the masked value.
  EXPECT_EQ(r.Find("Key").value,
            "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2")
      << "a masked field never shows its text";
  // Select all and copy on the masked field leave the cleared clipboard empty.
  r.PressKey(Key::A, ModCtrl);
  r.SetClipboard("");
  r.PressKey(Key::C, ModCtrl);
  EXPECT_EQ(r.Clipboard(), "") << "a masked field is not copied";
}

// Editing counts code points, not bytes: the selection 1 to 2 covers é, which takes two bytes, and
// one Backspace removes it whole; at the end, one Backspace removes the last CJK character, which
// takes three bytes.
TEST(Widgets, TextEditingCountsCodePoints) {
  std::string text = "héllo 世界";
  Recorder r([&](Ctx& c) { c.TextField(&text, "Name").SetSelection(1, 2); });
  r.Frame();  // the selection request applies to this frame
  ASSERT_TRUE(r.Focus("Name"));
  r.PressKey(Key::Backspace);
  EXPECT_EQ(text, "hllo 世界");
  r.PressKey(Key::End);
  r.PressKey(Key::Backspace);
  EXPECT_EQ(text, "hllo 世");
  // Inserted text is filtered: the leading control character is dropped and only ! lands.
  r.PressKey(Key::Unknown, 0, "\x07!");
  EXPECT_EQ(text, "hllo 世!") << "control characters are dropped";
}

// The view builds the item list itself and filters it by the typed text only while Filtering() is
// true, which the box reports after typing but not after it is opened by a click.
TEST(Widgets, ComboBoxFiltersChoosesAndMovesTheCaret) {
  std::string model = "gpt";
  std::vector<std::string> options = {"gpt-4o", "claude", "gpt-mini"};
  bool filtering = false;
  std::vector<int> chosen;
  Recorder r([&](Ctx& c) {
    El box = c.ComboBox(&model, "Model");
    filtering = box.Filtering();
    std::vector<std::string> items;
    for (const std::string& o : options) {
      if (!filtering || o.find(model) != std::string::npos) items.push_back(o);
    }
    box.Items(items);
    if (box.Chosen() >= 0) chosen.push_back(box.Chosen());
  });
  r.Frame();
  ASSERT_TRUE(r.Click("Model"));
  r.Frame();
  EXPECT_FALSE(filtering);
  EXPECT_TRUE(r.Has("claude")) << "opened by a click, every option shows";
  r.PressKey(Key::Unknown, 0, "-m");
  EXPECT_EQ(model, "gpt-m");
  r.Frame();
  EXPECT_TRUE(filtering);
  EXPECT_FALSE(r.Has("claude"));
  EXPECT_TRUE(r.Has("gpt-mini"));
  // With the text gpt-m only gpt-mini is left, so Down highlights item 0 and Return writes its
  // text into the binding; Chosen() reports 0, an index into the filtered list, in the next frame.
  r.PressKey(Key::Down);
  r.PressKey(Key::Return);
  EXPECT_EQ(model, "gpt-mini");
  r.Frame();
  EXPECT_EQ(chosen, (std::vector<int>{0}));
  EXPECT_FALSE(r.Has("gpt-mini")) << "choosing closes the list";
  r.PressKey(Key::Unknown, 0, "!");
  EXPECT_EQ(model, "gpt-mini!") << "the caret sits after the chosen text";
}

// OpenContextMenu opens the menu of the element with that text, Menu() lists its three top entries
// (item, line and submenu), and ChooseMenuItem takes a slash path to reach an item in a submenu.
TEST(Widgets, MenusPopoversAndModalsOpenAndClose) {
  std::vector<std::string> ran;
  bool pop = false, modal = false;
  Recorder r([&](Ctx& c) {
    c.Text("Talk").ContextMenu(
        {{"Cancel recording", [&ran] { ran.push_back("cancel"); }},
         MenuItem::Line(),
         MenuItem::Sub("More", {{"Deep", [&ran] { ran.push_back("deep"); }}})});
    El badge = c.Button("Notices").OnClick([&pop] { pop = !pop; });
    c.Popover(&pop, badge, [&] { c.Text("First notice"); });
    c.Button("Open dialog").OnClick([&modal] { modal = true; });
    c.Modal(&modal, [&] { c.Text("Sure?"); });
  });
  r.Frame();
  ASSERT_TRUE(r.OpenContextMenu("Talk"));
  ASSERT_EQ(r.Menu().size(), 3u);
  EXPECT_TRUE(r.ChooseMenuItem("Cancel recording"));
  EXPECT_TRUE(r.ChooseMenuItem("More/Deep"));
  EXPECT_FALSE(r.ChooseMenuItem("Missing"));
  EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "deep"}));

  // Notices toggles pop, and the Popover draws its content beside the button while pop is true.
  r.Click("Notices");
  r.Frame();
  EXPECT_TRUE(r.Has("First notice"));
  r.ClickAt({700, 500});  // a press outside the popover closes it
  EXPECT_FALSE(pop);
  r.Frame();
  EXPECT_FALSE(r.Has("First notice"));

  // Escape and a click on the backdrop both write false into the modal's flag, and neither runs a
  // menu action.
  r.Click("Open dialog");
  r.Frame();
  EXPECT_TRUE(r.Has("Sure?"));
  int before = static_cast<int>(ran.size());
  r.PressKey(Key::Escape);
  EXPECT_FALSE(modal) << "Escape dismisses the modal";
  // The modal is reopened by hand, and a frame draws it again before the backdrop click.
  modal = true;
  r.Frame();
  r.ClickAt({2, 2});  // on the backdrop
  EXPECT_FALSE(modal);
  EXPECT_EQ(static_cast<int>(ran.size()), before);
}

// Local<int> keeps one value per element and name, starting at 10; the view increments it on every
// run, so two frames give 11 and then 12.
TEST(Widgets, KeptStateFollowsTheElementAndIsDroppedWithIt) {
  bool show = true;
  int value = 0;
  Recorder r([&](Ctx& c) {
    if (show) {
      c.Key("counter");
      El e = c.Button("Count");
      int& n = c.Local<int>(e, "n", 10);
      value = ++n;
    }
  });
  r.Frame();
  r.Frame();
  EXPECT_EQ(value, 12);
  // A frame without the element drops its state, so when the element returns the value restarts at
  // 10 and the first increment gives 11.
  show = false;
  r.Frame();
  show = true;
  r.Frame();
  EXPECT_EQ(value, 11) << "the value was dropped while the element was gone";
}

// The error text shifts the field one place down among its siblings, yet the field keeps its focus
// and its text, so its identity does not depend on position alone.
TEST(Widgets, IdentitySurvivesSiblingsAppearingBeforeIt) {
  bool error = false;
  std::string text;
  Recorder r([&](Ctx& c) {
    if (error) c.Text("Something went wrong");
    c.TextField(&text, "Email");
    c.Button("Save");
  });
  r.Frame();
  ASSERT_TRUE(r.Focus("Email"));
  r.PressKey(Key::A, 0, "a");
  error = true;
  r.Frame();
  EXPECT_TRUE(r.Find("Email").focused) << "a text appearing above keeps the field's focus";
  r.PressKey(Key::B, 0, "b");
  EXPECT_EQ(text, "ab");
}

// Animate stays at 0 in the frame where the target changes, is about halfway after 70 ms on the
// recorder's clock and reaches 1 after 170 ms in all; a frame is requested only while the value is
// moving.
TEST(Widgets, AnimatedValuesMoveOverTheirDuration) {
  bool on = false;
  float t = -1;
  Recorder r([&](Ctx& c) {
    El s = c.Switch(&on, "Switch");
    t = c.Animate(s, "knob", on ? 1.0f : 0.0f);
  });
  r.Frame();
  EXPECT_EQ(t, 0);
  EXPECT_FALSE(r.FrameRequested());
  r.Click("Switch");
  r.Frame();
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(r.FrameRequested()) << "an animation keeps the window painting";
  // Advance moves the recorder's own clock, so the timing does not depend on real time.
  r.Advance(std::chrono::milliseconds(70));
  r.Frame();
  EXPECT_NEAR(t, 0.5f, 1e-4);
  r.Advance(std::chrono::milliseconds(100));
  r.Frame();
  EXPECT_EQ(t, 1);
  EXPECT_FALSE(r.FrameRequested());
}

// Hovered(), the tooltip and the cursor shape all follow the pointer, and each shows the change
// only after a frame.
TEST(Widgets, HoverTooltipAndCursorFollowThePointer) {
  bool hovered = false;
  Recorder r([&](Ctx& c) {
    hovered = c.Button("Help").Tooltip("Opens the help").Cursor(CursorShape::Pointer).Hovered();
    c.Spacer(100);
  });
  r.Frame();
  ASSERT_TRUE(r.Hover("Help"));
  r.Frame();
  EXPECT_TRUE(hovered);
  EXPECT_EQ(r.Tooltip(), "Opens the help");
  EXPECT_EQ(r.Cursor(), CursorShape::Pointer);
  r.MoveTo({300, 300});
  r.Frame();
  EXPECT_FALSE(hovered);
  EXPECT_EQ(r.Tooltip(), "");
}

// With nothing focused, the first Tab focuses the first button and Space clicks it; the second Tab
// moves to the switch, and Return toggles it.
TEST(Widgets, TabMovesTheFocusAndSpaceActivates) {
  int clicks = 0;
  bool flag = false;
  Recorder r([&](Ctx& c) {
    c.Button("First").OnClick([&clicks] { ++clicks; });
    c.Switch(&flag, "Second");
  });
  r.Frame();
  r.PressKey(Key::Tab);
  r.PressKey(Key::Space);
  EXPECT_EQ(clicks, 1);
  r.PressKey(Key::Tab);
  r.PressKey(Key::Return);
  EXPECT_TRUE(flag);
  r.Frame();
  EXPECT_TRUE(r.Find("Second").focused);
}

// Field gives its label to the control as a name, so the label text and the control both match
// that name; the control carries the Description or ErrorText set on it.
TEST(Widgets, FieldsNameTheirControlsAndCarryDescriptions) {
  std::string v;
  bool b = false;
  Recorder r([&](Ctx& c) {
    c.Field("Workspace", [&] { c.TextField(&v).Description("Where files go"); });
    c.Field(
        "Launch at login", [&] { c.Switch(&b).ErrorText("Could not register"); }, true);
  });
  r.Frame();
  Recorder::Found ws = r.Find("Workspace", 1);  // the label text is the first
  ASSERT_TRUE(ws) << r.Dump();
  EXPECT_EQ(ws.role, Role::TextField);
  EXPECT_EQ(ws.description, "Where files go");
  Recorder::Found sw = r.Find("Launch at login", 1);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw.role, Role::Switch);
  EXPECT_EQ(sw.error, "Could not register");
}

// Expected order: the column's background fill, then the fill from its Paint callback, then the
// child text, and the border stroke last; clip operations are left out of the comparison.
TEST(Widgets, PaintDrawsBackgroundsTextsAndCallbacksInOrder) {
  Recorder r([&](Ctx& c) {
    c.SetTheme(DefaultTheme(false));
    c.Column([&] { c.Text("Hello").Color(Color::RGB(1, 2, 3)); })
        .Background(Color::RGB(9, 9, 9))
        .Border(Color::RGB(7, 7, 7))
        .Paint([](Painter& p, RectF r) {
          p.FillRect({r.X, r.Y, 2, 2}, Brush(Color::RGB(5, 5, 5)));
        })
        .Padding(4);
  });
  r.Frame();
  std::vector<PaintOp> ops = r.Paint();
  std::vector<std::string> kinds;
  for (const PaintOp& op : ops) {
    if (op.kind != "clip") kinds.push_back(op.kind + (op.text.empty() ? "" : ":" + op.text));
  }
  // ops[0] holding the background colour shows that the background is filled before the callback's
  // own fill.
  EXPECT_EQ(kinds, (std::vector<std::string>{"fill", "fill", "text:Hello", "stroke"}));
  EXPECT_EQ(ops[0].color, Color::RGB(9, 9, 9));
}

}  // namespace
}  // namespace qv::desktop::ui
