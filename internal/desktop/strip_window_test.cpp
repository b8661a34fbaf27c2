// The strip and the orb with the window seams replaced: where they go, when they show and hide,
// what takes the mouse, dragging and display changes, and the orb's animation state. The shell
// is not started: the test is the UI thread and drives the refresh itself on a fake clock.

#include <gtest/gtest.h>

#include "internal/desktop/theme/icons.h"
#include "internal/desktop/voice_windows_fixture_test.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using ui::Rect;

// Drives the voice strip against the fixture's fake platform and fake clock. SetUp builds the
// shell with the state ready and keeps a raw pointer to its strip. name turns each fake window
// into the label the fixture logs on show and hide. Tick advances the clock before calling tick,
// so each refresh sees the new time. Press moves the fake cursor to the event point, then records
// whether dragVoiceStrip took the event. The two posting tests skip the fixture and build a shell
// by hand to watch what gets posted to the platform.
class StripTest : public VoiceWindowsTest {
 protected:
  void SetUp() override {
    state->SetReady(true);
    ASSERT_NO_FATAL_FAILURE(BuildShell());
    s = sh->strip.get();
  }

  // Labels match the fixture log, as in "show strip". The orb entries exist only once a visual is
  // made, and any other window reads "?".
  std::string name(ui::Window* w) const override {
    if (w == s->win.get()) return "strip";
    if (w == s->anchor.get()) return "carrier";
    if (s->visual && w == s->visual->win.get()) return "orb";
    if (s->visual && w == s->visual->anchor.get()) return "orb-carrier";
    if (w == sh->panel.get()) return "panel";
    return "?";
  }
  ui::FakeWindow* stripWin() { return static_cast<ui::FakeWindow*>(s->win.get()); }
  ui::FakeWindow* orbWin() { return static_cast<ui::FakeWindow*>(s->visual->win.get()); }
  // One tick of the paint cycle.
  void Tick(Duration step = 33ms) {
    clock.Advance(step);
    sh->tick();
  }
  void EndVoice() {
    core::VoiceState v = state->Snapshot().Voice;
    v.Mode = core::VoiceMode::VoiceNone;
    v.Revision++;
    state->SetVoice(v);
  }
  void Press(ui::PointerKind kind, ui::Point at) {
    cursor = at;
    ui::PointerEvent ev;
    ev.Kind = kind;
    // A move carries no button; every other kind uses button 1.
    ev.Button = kind == ui::PointerKind::Move ? 0 : 1;
    moved.push_back(sh->dragVoiceStrip(ev));
  }

  // Non-owning; valid while sh owns the strip.
  voiceStrip* s = nullptr;
  // One entry per Press: whether the shell took the event.
  std::vector<bool> moved;
};

// Every window except the panel starts hidden, unfocusable and on top. The flyout's Top placement
// and gap of -1 are what placeVoiceWindow's arithmetic relies on.
TEST_F(StripTest, WindowsNeverTakeTheFocus) {
  for (ui::FakeWindow* w : platform.Windows()) {
    if (w == sh->panel.get()) continue;  // the panel is the one window that takes the focus
    SCOPED_TRACE(w->opts.Title);
    EXPECT_FALSE(w->opts.Focusable);
    EXPECT_TRUE(w->opts.AlwaysOnTop);
    EXPECT_FALSE(w->visible);
  }
  EXPECT_EQ(stripWin()->opts.Placement, ui::FlyoutPlacement::Top);
  EXPECT_EQ(stripWin()->opts.Gap, -1);
  EXPECT_TRUE(orbWin()->ignoresMouse) << "every click passes through the orb";
}

// The orb {566, 504, 148, 148} shares the strip's centre, since 566 + 74 = 640. Its bottom at 652
// sits 8 points above the strip's top at 660, and the carrier sits at (640, 703).
TEST_F(StripTest, AConversationShowsAboveTheBottomWithRoomForTheOrb) {
  Conversation();
  Tick();
  EXPECT_TRUE(s->visible);
  EXPECT_EQ(log, (std::vector<std::string>{"show carrier", "show strip", "show orb-carrier",
                                           "show orb"}));
  // Centred, 96 points above the work area's bottom; the orb's room is above it.
  EXPECT_EQ(s->rect, (Rect{460, 660, 360, 44}));
  EXPECT_FALSE(s->mouseThrough) << "a conversation has controls";
  EXPECT_FALSE(stripWin()->ignoresMouse);
  EXPECT_TRUE(s->visual->shown);
  EXPECT_EQ(s->visual->rect, (Rect{566, 504, 148, 148}));
  // The flyout is sized to the strip and its carrier sits on the strip's bottom edge.
  EXPECT_EQ(stripWin()->frame.Width, 360);
  EXPECT_EQ(s->anchor->Frame().X, 460 + 180);
  EXPECT_EQ(s->anchor->Frame().Y, 660 + 44 - 1);
}

// Ending the voice takes two ticks: one empty paint with leaving set, then the hides, flyout
// before carrier.
TEST_F(StripTest, AGonePlanEmptiesForOneTickThenHides) {
  Conversation();
  Tick();
  log.clear();
  EndVoice();
  int before = stripWin()->invalidations;
  Tick();
  EXPECT_TRUE(s->shown) << "still shown, painting nothing";
  EXPECT_TRUE(s->leaving);
  EXPECT_GT(stripWin()->invalidations, before);
  Tick();
  EXPECT_FALSE(s->shown);
  EXPECT_EQ(log, (std::vector<std::string>{"hide strip", "hide carrier"}));

  // A plan that comes back in between cancels the hiding.
  Conversation();
  Tick();
  EndVoice();
  Tick();
  ASSERT_TRUE(s->leaving);
  Conversation();
  Tick();
  EXPECT_FALSE(s->leaving);
  EXPECT_TRUE(s->shown);
  Tick();
  EXPECT_TRUE(s->shown);
}

// Covers both sides of the pass-through rule: the permission notice keeps taking clicks, while a
// trouble-free dictation result lets them all through.
TEST_F(StripTest, ANoticeLetsClicksThrough) {
  sh->permissionPending = true;
  Tick();
  ASSERT_TRUE(s->plan.Visible);
  EXPECT_EQ(s->plan.Text, "Waiting for permission");
  // The notice's only control is the panel's; without it nothing would take a click.
  EXPECT_FALSE(s->mouseThrough);
  sh->permissionPending = false;
  core::VoiceState v;
  v.Mode = core::VoiceMode::VoiceDictation;
  v.ID = 4;
  state->SetVoice(v);
  app->SetDictationLineFor(4, "Inserted", false, {});
  Tick();
  ASSERT_TRUE(s->plan.Visible);
  EXPECT_EQ(s->plan.Text, "Inserted");
  EXPECT_TRUE(s->mouseThrough) << "a result line without trouble has no controls";
  EXPECT_TRUE(stripWin()->ignoresMouse);
}

// With the field at {300, 500, 400, 30}, the 44-point strip goes to y = 444 with its centre at x =
// 500. The press at (500, 470) lands inside it, and the drag sets manualPosition, which wins over
// the new field {800, 700, 100, 20} at the next dictation.
TEST_F(StripTest, ADictationShowsAboveTheFocusedFieldUnlessMovedByHand) {
  field = {300, 500, 400, 30};
  hasField = true;
  state->OpenSession();
  sh->panelOpen = true;
  sh->requestVoice(core::VoiceAction::VoiceToggleDictation);
  core::VoiceState v;
  v.ID = 2;
  v.Revision = 2;
  v.Mode = core::VoiceMode::VoiceDictation;
  v.Busy = true;
  state->SetVoicePhase(v, "listening");
  Tick();
  ASSERT_TRUE(s->visible);
  EXPECT_FALSE(sh->panelOpen) << "starting a dictation closes the panel";
  EXPECT_EQ(s->rect.Y, 500 - 44 - 12) << "12 points above the field";
  EXPECT_EQ(s->rect.X + s->rect.Width / 2, 500) << "centred on the field";
  EXPECT_TRUE(s->mouseThrough == false);

  // Dragged away, it keeps its place for the next dictation.
  Press(ui::PointerKind::Press, {500, 470});
  Press(ui::PointerKind::Move, {400, 300});
  Press(ui::PointerKind::Release, {400, 300});
  Rect placed = s->rect;
  v.Busy = false;
  v.Revision = 3;
  state->SetVoicePhase(v, "");
  Tick();
  Tick();
  ASSERT_FALSE(s->visible);
  field = {800, 700, 100, 20};
  sh->requestVoice(core::VoiceAction::VoiceToggleDictation);
  v.Busy = true;
  v.Revision = 4;
  state->SetVoicePhase(v, "listening");
  Tick();
  EXPECT_EQ(s->rect.Y, placed.Y);
  EXPECT_TRUE(s->manualPosition);
}

// preservePosition keeps the orb reservation out, so the strip moves exactly with the pointer.
TEST_F(StripTest, DragThresholdAndDisplays) {
  Conversation();
  sh->panelOpen = false;
  s->visual->preservePosition = true;  // keep the orb out of the arithmetic
  Tick();
  Rect start = s->rect;

  // A press and release without movement: both consumed, nothing moves.
  Press(ui::PointerKind::Press, {600, 680});
  Press(ui::PointerKind::Release, {600, 680});
  EXPECT_EQ(moved, (std::vector<bool>{true, true}));
  EXPECT_FALSE(s->manualPosition);
  EXPECT_EQ(s->rect, start);

  Press(ui::PointerKind::Press, {600, 680});
  // A move of (3, -3) from the press stays under the drag threshold; a move of (4, 0) crosses it.
  Press(ui::PointerKind::Move, {603, 677});
  EXPECT_EQ(s->rect, start) << "three points is no drag";
  EXPECT_FALSE(s->manualPosition);
  Press(ui::PointerKind::Move, {604, 680});
  EXPECT_TRUE(s->manualPosition);
  EXPECT_EQ(s->rect.X, start.X + 4);
  // From the press at (600, 680) to (500, 600) is (-100, -80), applied to the starting rect.
  Press(ui::PointerKind::Move, {500, 600});
  EXPECT_EQ(s->rect.X, start.X - 100);
  EXPECT_EQ(s->rect.Y, start.Y - 80) << "after that it follows the pointer exactly";
  Press(ui::PointerKind::Release, {500, 600});
  EXPECT_FALSE(s->dragging);
  moved.clear();
  Press(ui::PointerKind::Move, {10, 10});
  EXPECT_EQ(moved, std::vector<bool>{false}) << "moves without a press are not taken";

  // Across to a second display: clamped into its work area.
  areas.push_back({1280, 0, 800, 600});
  Press(ui::PointerKind::Press, {500, 600});
  Press(ui::PointerKind::Move, {2100, 900});
  Press(ui::PointerKind::Release, {2100, 900});
  EXPECT_EQ(s->rect.X + s->rect.Width, 1280 + 800);
  EXPECT_EQ(s->rect.Y + s->rect.Height, 600);

  // The second display is unplugged: back to the default place on the one left.
  areas.pop_back();
  cursor = {100, 100};
  platform.ChangeDisplays();
  EXPECT_FALSE(s->manualPosition);
  EXPECT_EQ(s->rect.Y, 24 + 776 - 44 - 96);
  EXPECT_EQ(s->rect.X + s->rect.Width / 2, 640);

  // Nothing is dragged while the strip is joined to the panel.
  sh->panelOpen = true;
  Tick();
  moved.clear();
  Press(ui::PointerKind::Press, {600, 680});
  EXPECT_EQ(moved, std::vector<bool>{false});
}

// With motion, the orb holds still while shrinking, is near half size 110 ms after the end, and is
// hidden with its scale back at 1 after 210 ms. Reduced motion hides it on the first tick.
TEST_F(StripTest, TheOrbShrinksAwayOrVanishesWithReducedMotion) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "motion");
    Conversation();
    Tick();
    Tick();
    s->reduced = reduced;
    ASSERT_TRUE(s->visual->shown);
    EndVoice();
    Tick(10ms);
    if (reduced) {
      EXPECT_FALSE(s->visual->shown) << "at once";
      continue;
    }
    EXPECT_TRUE(s->visual->shown);
    EXPECT_TRUE(s->visual->frame.Static) << "the closing orb stands still";
    Tick(100ms);
    EXPECT_NEAR(s->visual->scale, 0.5f, 0.01f);
    Tick(100ms);
    EXPECT_FALSE(s->visual->shown);
    EXPECT_EQ(s->visual->scale, 1);
  }
}

// A new playback updates only the orb's playback identity, keeping its position and frame clock; a
// new session resets both.
TEST_F(StripTest, ANewPlaybackResetsOnlyTheRenderer) {
  Conversation();
  Tick();
  Tick();
  s->visual->preservePosition = true;
  Duration elapsed = s->clock.elapsed;
  ASSERT_GT(elapsed, 0ns);
  uint64_t playback = state->BeginSpeech();
  Tick();
  EXPECT_EQ(s->visual->identity.playback, playback);
  EXPECT_TRUE(s->visual->preservePosition) << "a new playback keeps the strip's place";
  EXPECT_GT(s->clock.elapsed, elapsed) << "and the frame clock runs on";
  state->EndSession();
  Conversation();
  Tick();
  EXPECT_FALSE(s->visual->preservePosition);
  EXPECT_LE(s->clock.elapsed, 33ms) << "a new session restarts the clock";
}

// Trace: the second tick, at t = 33 ms, sees tidying end and holds until 233 ms. The tick at 183
// ms is still complete, and the one at 243 ms is past the hold.
TEST_F(StripTest, TheCompletionPlateHoldsFor200ms) {
  state->OpenSession();
  core::VoiceState v;
  v.ID = 3;
  v.Mode = core::VoiceMode::VoiceDictation;
  v.Busy = true;
  state->SetVoicePhase(v, "polishing");
  Tick();
  ASSERT_TRUE(s->plan.Tidying);
  v.Busy = false;
  state->SetVoicePhase(v, "");
  Tick();
  EXPECT_TRUE(s->plan.Complete);
  EXPECT_TRUE(s->plan.Visible);
  Tick(150ms);
  EXPECT_TRUE(s->plan.Complete);
  Tick(60ms);
  EXPECT_FALSE(s->plan.Visible);
}

// Paints each state through the flyout's recorder: muted conversation, listening conversation,
// recording dictation, then the empty leaving paint. Once the dictation paint has cached the state
// words, the next tick narrows the wanted width below 340.
TEST_F(StripTest, RowsOfEachPlan) {
  ASSERT_FALSE(loadIcons());
  Conversation();
  state->SetMuted(true);
  Tick();
  ui::Recorder& rec = stripWin()->rec;
  rec.Frame();
  EXPECT_TRUE(rec.Has("Muted"));
  EXPECT_TRUE(rec.Has("Unmute")) << "the muted microphone offers to unmute";
  EXPECT_TRUE(rec.Has("End conversation"));
  EXPECT_TRUE(rec.Has("Open panel"));
  EXPECT_FALSE(rec.Has("Tap to talk; tap again when you're done"));
  ASSERT_TRUE(rec.Click("Unmute"));
  Tick();

  state->SetMuted(false);
  Tick();
  rec.Frame();
  EXPECT_TRUE(rec.Has("Tap to talk; tap again when you're done"));
  EXPECT_TRUE(rec.Has("Listening"));
  EXPECT_FALSE(rec.OpenContextMenu("Tap to talk; tap again when you're done") &&
               !rec.Menu().empty())
      << "no menu while listening automatically";

  core::VoiceState v = state->Snapshot().Voice;
  v.Mode = core::VoiceMode::VoiceDictation;
  v.Busy = true;
  v.Revision = 9;
  state->SetVoicePhase(v, "listening");
  Tick();
  rec.Frame();
  EXPECT_TRUE(rec.Has("Recording"));
  EXPECT_TRUE(rec.Has("Finish and insert"));
  EXPECT_TRUE(rec.Has("Cancel dictation"));
  // The state words were measured in that paint: the plate now has its measured width.
  EXPECT_EQ(s->words.count("Translating"), 1u);
  Tick();
  EXPECT_LT(s->want, 340);

  EndVoice();
  Tick();
  rec.Frame();
  EXPECT_TRUE(rec.Texts().empty()) << "the leaving strip paints nothing";
}

// With the panel open, the strip's windows hide and the panel draws the row. Once the conversation
// and session end, the panel closes and the row plan is invisible but still offers to expand.
TEST_F(StripTest, TheJoinedRowInsideThePanel) {
  ASSERT_FALSE(loadIcons());
  Conversation();
  sh->panelOpen = true;
  Tick();
  EXPECT_FALSE(s->shown) << "the panel draws the row; the strip's windows hide";
  stripPlan row = sh->panelRowPlan(state->Snapshot(), clock.Now());
  EXPECT_TRUE(row.PanelOpen);
  ui::Recorder rec([&](ui::Ctx& c) { sh->joinedStripRow(c, row, palette(true, ""), true); }, 420,
                   44);
  rec.Frame();
  EXPECT_TRUE(rec.Has("Close panel"));
  EXPECT_TRUE(rec.Has("End conversation"));

  EndVoice();
  state->EndSession();
  Tick();
  Tick();
  EXPECT_FALSE(sh->panelOpen) << "the end of the conversation closes the panel";
  row = sh->panelRowPlan(state->Snapshot(), clock.Now());
  EXPECT_FALSE(row.Visible);
  EXPECT_EQ(row.Text, "Microphone is off");
  EXPECT_TRUE(row.CanExpand);
}

// A bare shell on the fake platform: show and hide take effect only when pending tasks run, and
// the strip is shown without activation.
TEST(StripPostingTest, ShowAndHideArePostedEvenFromTheUIThread) {
  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = New(std::make_shared<FakeRunner>(), state.get());
  shell sh(app.get(), &platform, clock);
  ASSERT_FALSE(sh.newVoiceStrip());
  platform.RunPending();
  state->OpenSession();
  core::VoiceState v;
  v.Mode = core::VoiceMode::VoiceConversation;
  state->SetVoice(v);
  sh.refreshVoiceStrip(clock.Now());
  auto* w = static_cast<ui::FakeWindow*>(sh.strip->win.get());
  EXPECT_TRUE(sh.strip->shown);
  EXPECT_FALSE(w->visible) << "posted, not done at once";
  platform.RunPending();
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->activated) << "shown without taking the focus";
  sh.teardownStrip();
  EXPECT_TRUE(w->visible) << "hiding is posted too";
  platform.RunPending();
}

// After the shell is destroyed, display and theme changes leave no pending tasks, so both
// subscriptions are gone.
TEST(StripPostingTest, AShellThatIsGoneHearsNoMoreDisplayChanges) {
  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = New(std::make_shared<FakeRunner>(), state.get());
  {
    shell sh(app.get(), &platform, clock);
    ASSERT_FALSE(sh.newVoiceStrip());
    ASSERT_FALSE(sh.newVoiceVisual());
  }
  platform.ChangeDisplays();
  platform.ChangeTheme();
  EXPECT_EQ(platform.RunPending(), 0);
}

}  // namespace
}  // namespace qv::desktop
