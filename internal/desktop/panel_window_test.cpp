// The voice panel's windows: how they are made, where the panel goes against the strip's row,
// opening, closing by every route, and the side the row takes.

#include "internal/desktop/panel_fixture_test.h"

namespace qv::desktop {
namespace {

using ui::Rect;

// The fixture builds the shell before each test, so both windows already exist here, both still
// hidden, and their options can be read straight from the fakes.
TEST_F(PanelTest, APanelHangsFocusableFromAnInvisibleCarrier) {
  ui::FakeWindow* a = anchorWin();
  EXPECT_EQ(a->opts.Title, "Quenlith Voice panel");
  EXPECT_EQ(a->opts.Width, 1);
  EXPECT_EQ(a->opts.Height, 1);
  EXPECT_TRUE(a->opts.Carrier);
  EXPECT_TRUE(a->opts.AlwaysOnTop);
  EXPECT_TRUE(a->opts.AllWorkspaces);
  EXPECT_FALSE(a->opts.Shadow);
  EXPECT_TRUE(a->ignoresMouse) << "clicks pass through the carrier";

  ui::FakeWindow* p = panelWin();
  EXPECT_EQ(p->opts.Parent, sh->panelAnchor.get());
  EXPECT_EQ(p->opts.Width, 420);
  EXPECT_EQ(p->opts.Height, 524);
  EXPECT_EQ(p->opts.Placement, ui::FlyoutPlacement::Top);
  EXPECT_EQ(p->opts.Gap, -1);
  EXPECT_EQ(p->opts.Anchor, (Rect{0, 0, 1, 1}));
  EXPECT_TRUE(p->opts.Focusable) << "the panel takes typing, unlike the strip";
  EXPECT_TRUE(p->opts.Shadow);
  EXPECT_FALSE(p->visible);
  EXPECT_FALSE(a->visible);
}

// A hidden strip has no usable rect, so the join falls back to the row the strip would first take
// in the cursor's work area.
TEST_F(PanelTest, WithTheStripHiddenThePanelOpensWhereTheStripWouldFirstAppear) {
  ASSERT_FALSE(sh->strip->visible);
  ASSERT_TRUE(sh->openPanel());
  EXPECT_TRUE(sh->panelOpen);
  // The row: 420 × 44, centred, 96 above the bottom of the work area (24 + 776); the panel grows
  // upward from it, its bottom edge on the row's.
  EXPECT_EQ(sh->panelRect, (Rect{430, 180, 420, 524}));
  EXPECT_FALSE(sh->panelRowOnTop);
  // openPanel only queues the show on the UI thread; RunPending runs that queued callback.
  EXPECT_FALSE(panelWin()->visible) << "shown on a later turn of the UI thread";
  platform.RunPending();
  EXPECT_TRUE(anchorWin()->visible);
  // openPanel calls Show(false) on the carrier and Show(true) on the panel, so only the panel is
  // activated and focused.
  EXPECT_FALSE(anchorWin()->activated) << "the carrier shows without activating";
  EXPECT_TRUE(panelWin()->visible);
  EXPECT_TRUE(panelWin()->focused);
  // The carrier sits on the panel's bottom edge, in its middle; the flyout has the panel's size.
  EXPECT_EQ(anchorWin()->frame.X, 430 + 210);
  EXPECT_EQ(anchorWin()->frame.Y, 180 + 524 - 1);
  EXPECT_EQ(panelWin()->frame.Width, 420);
  EXPECT_EQ(panelWin()->frame.Height, 524);
}

// With no work areas the join is not ok, placeVoicePanel fails, and openPanel sets panelOpen back
// to false and repaints the strip before returning false.
TEST_F(PanelTest, WithoutAnyDisplayOpeningFailsQuietly) {
  areas.clear();
  EXPECT_FALSE(sh->openPanel());
  EXPECT_FALSE(sh->panelOpen);
  platform.RunPending();
  EXPECT_FALSE(panelWin()->visible);
  EXPECT_FALSE(anchorWin()->visible);
  // stripRowOnTop returns false whenever the join is not ok.
  EXPECT_FALSE(sh->stripRowOnTop()) << "an unknown join answers the bottom side";
}

// A row at Y 40 leaves no room for 524 above it, so the panel hangs below and the row becomes its
// top edge.
TEST_F(PanelTest, ARowNearTheTopTurnsThePanelDownwardAndRepaintsOncePerFlip) {
  Conversation();
  ASSERT_TRUE(sh->strip->visible);
  Rect work = areas[0];
  sh->placeVoiceStrip({430, 40, 420, 44}, work);
  EXPECT_TRUE(sh->stripRowOnTop()) << "asked before opening: the side placing would give";

  ASSERT_TRUE(sh->openPanel());
  EXPECT_TRUE(sh->panelRowOnTop);
  EXPECT_EQ(sh->panelRect.Y, sh->strip->rect.Y) << "the row is the panel's top edge";

  // Dragged to the bottom: the side flips and the panel repaints once.
  int before = panelWin()->invalidations;
  // Moving the strip while the panel is open places the panel again; the row's bottom is 700 + 44
  // = 744, which becomes the panel's bottom edge.
  sh->placeVoiceStrip({430, 700, 420, 44}, work);
  EXPECT_FALSE(sh->panelRowOnTop);
  EXPECT_EQ(sh->panelRect.Y + sh->panelRect.Height, 744);
  // placeVoicePanel invalidates only when panelRowOnTop changes, so a flip costs exactly one
  // repaint.
  EXPECT_EQ(panelWin()->invalidations, before + 1);
  // Same side, new X: the rect follows the row but no invalidation is counted.
  sh->placeVoiceStrip({400, 700, 420, 44}, work);
  EXPECT_EQ(panelWin()->invalidations, before + 1) << "the same side repaints nothing";
  EXPECT_EQ(sh->panelRect.X, 400);
}

TEST_F(PanelTest, TheWindowSystemsCloseHidesAndTheSameWindowComesBack) {
  ASSERT_TRUE(sh->openPanel());
  platform.RunPending();
  ui::FakeWindow* w = panelWin();
  size_t windows = platform.Windows().size();
  // The close handler hides both windows, runs panelClosed and returns false, which keeps the
  // window from being destroyed.
  w->RequestClose();
  platform.RunPending();
  EXPECT_EQ(platform.Windows().size(), windows) << "nothing is destroyed";
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(anchorWin()->visible);
  EXPECT_FALSE(sh->panelOpen);
  EXPECT_TRUE(sh->strip->visual->preservePosition) << "the orb comes back where it was";

  ASSERT_TRUE(sh->openPanel());
  platform.RunPending();
  EXPECT_EQ(sh->panel.get(), w);
  EXPECT_TRUE(w->visible);
  // Two shows of one window object: reopening reuses the window instead of building a new one.
  EXPECT_EQ(w->shows, 2);
}

TEST_F(PanelTest, ClosingAClosedPanelOnlyHidesAgain) {
  ASSERT_TRUE(sh->openPanel());
  platform.RunPending();
  sh->closePanel();
  platform.RunPending();
  EXPECT_FALSE(sh->panelOpen);
  Rect placed = sh->panelRect;
  bool onTop = sh->panelRowOnTop;
  log.clear();
  // hidePanelWindows still runs, but panelClosed returns early because panelOpen is already false,
  // so the log holds only the hide.
  sh->closePanel();
  platform.RunPending();
  EXPECT_EQ(log, (std::vector<std::string>{"hide panel"}));
  EXPECT_FALSE(sh->panelOpen);
  EXPECT_FALSE(panelWin()->visible);
  EXPECT_EQ(sh->panelRect, placed) << "the last place is kept while closed";
  EXPECT_EQ(sh->panelRowOnTop, onTop);
}

// A finished session seen by tick closes the panel like any other close route.
TEST_F(PanelTest, TheEndOfAConversationClosesThePanelAndAClosedPanelIsNotPlaced) {
  Conversation();
  ASSERT_TRUE(sh->openPanel());
  platform.RunPending();
  EXPECT_FALSE(sh->strip->shown) << "the panel draws the row; the strip's windows hide";
  core::VoiceState v = state->Snapshot().Voice;
  v.Mode = core::VoiceMode::VoiceNone;
  v.Revision = 2;
  state->SetVoice(v);
  state->EndSession();
  sh->tick();
  platform.RunPending();
  EXPECT_FALSE(sh->panelOpen);
  EXPECT_FALSE(panelWin()->visible);
  Rect placed = sh->panelRect;
  // Only an open panel follows the strip, so panelRect keeps its last value.
  sh->placeVoiceStrip({10, 100, 420, 44}, areas[0]);
  EXPECT_EQ(sh->panelRect, placed) << "moving the strip leaves a closed panel alone";
}

}  // namespace
}  // namespace qv::desktop
