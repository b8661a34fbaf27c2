// The paint cycle's pace: the full rate while something on screen moves, a rest while nothing
// does, and a wake-up the moment the shared state changes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/desktop/shell_fixture_test.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {
namespace {

using std::chrono::milliseconds;

TEST(TickWake, AQuietWaitEndsAtAPokeAFullRateWaitDoesNot) {
  tickWake w;
  // A poke made while the tick thread waits at the full rate does not cut that wait short: a
  // change costs no extra cycle there.
  auto full = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const bool running = w.Wait(milliseconds(200), false);
    return std::make_pair(running, std::chrono::steady_clock::now() - t0);
  });
  std::this_thread::sleep_for(milliseconds(20));
  w.Poke();
  auto [running, took] = full.get();
  EXPECT_TRUE(running);
  EXPECT_GE(took, milliseconds(200));
  // The poke is kept for the next quiet wait, which therefore ends at once; the one after that
  // rests until poked.
  EXPECT_TRUE(w.Wait(std::chrono::hours(1), true));
  auto quiet = std::async(std::launch::async, [&] { return w.Wait(std::chrono::hours(1), true); });
  EXPECT_EQ(quiet.wait_for(milliseconds(50)), std::future_status::timeout);
  w.Poke();
  EXPECT_TRUE(quiet.get());
  // Stopping ends a wait of either kind, now and later.
  auto stopped =
      std::async(std::launch::async, [&] { return w.Wait(std::chrono::hours(1), false); });
  w.Stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(w.Wait(std::chrono::hours(1), true));
}

// The shell whose quiet period never ends: once at rest, a cycle can only come from a wake-up.
TEST_F(ShellTest, ThePaintCycleRestsWhileNothingMovesAndAStateChangeWakesIt) {
  platform.openedAtLogin = true;  // no window opens by itself
  sh->quietEvery = std::chrono::hours(1);
  Start();
  auto tip = [&] {
    std::string t;
    ui([&] { t = platform.Tray()->tooltip; });
    return t;
  };
  auto quiet = [&] { return sh->paintQuiet.load(); };
  ASSERT_TRUE(Eventually(quiet)) << "nothing moves: the cycle rests";

  // A change of the shared state wakes it at once.
  state->SetCapabilities(true, true, true);
  EXPECT_TRUE(Eventually([&] { return tip() == "Quenlith Voice · Microphone is off"; }));
  ASSERT_TRUE(Eventually(quiet));

  // At rest, with the panel and the tray page open and nothing moving in them, no cycle runs:
  // neither window repaints, and what only a cycle would notice (an error line set without a
  // repaint) waits.
  auto paints = [&](const std::unique_ptr<ui::Window>& w) {
    int n = 0;
    ui([&] { n = static_cast<ui::FakeWindow*>(w.get())->invalidations; });
    return n;
  };
  ui([&] {
    ASSERT_TRUE(sh->openPanel());
    sh->openTrayPage();
    sh->refresh();
    EXPECT_TRUE(quiet()) << "an open window alone does not move";
    sh->errText = "resting";
  });
  const int panelPaints = paints(sh->panel), pagePaints = paints(sh->trayPage);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(paints(sh->panel), panelPaints);
  EXPECT_EQ(paints(sh->trayPage), pagePaints);
  EXPECT_EQ(tip(), "Quenlith Voice · Microphone is off") << "no cycle ran while nothing moved";

  // A change of the appearance repaints at once, without waiting for the rest to end.
  ui([&] {
    platform.dark = false;
    platform.ChangeTheme();
  });
  EXPECT_TRUE(Eventually([&] { return paints(sh->panel) > panelPaints; }));
  EXPECT_TRUE(Eventually([&] { return tip() == "resting"; }));
  ASSERT_TRUE(Eventually(quiet));
  ui([&] {
    sh->closeTrayPage();
    sh->closePanel();
    sh->errText = "stale";
  });

  // An open session moves: the cycle runs at the full rate, without any further change.
  state->OpenSession();
  EXPECT_TRUE(Eventually([&] { return tip() == "stale"; }));
  EXPECT_TRUE(Eventually([&] { return !quiet(); }));
  ui([&] { sh->errText = "moving"; });
  EXPECT_TRUE(Eventually([&] { return tip() == "moving"; })) << "the full rate picks it up";

  // The session ends: at rest again.
  state->EndSession();
  EXPECT_TRUE(Eventually(quiet));
  Stop();
  EXPECT_FALSE(runErr);
  // The state outlives the shell; its changes reach nothing any more.
  state->OpenSession();
}

TEST_F(ShellTest, WhatKeepsThePaintCycleAtTheFullRate) {
  platform.openedAtLogin = true;
  Start();
  struct Case {
    const char* name;
    std::function<void(core::Snapshot&)> snap;
    std::function<void()> shellSide;  // on the UI thread
    bool moves;
  };
  const Case cases[] = {
      {"nothing", nullptr, nullptr, false},
      {"a session", [](core::Snapshot& s) { s.SessionOpen = true; }, nullptr, true},
      // What a conversation leaves when it ends: its session open with the microphone off.
      {"a muted session",
       [](core::Snapshot& s) {
         s.SessionOpen = true;
         s.Muted = true;
       },
       nullptr, false},
      {"speaking", [](core::Snapshot& s) { s.Speaking = true; }, nullptr, true},
      {"hearing", [](core::Snapshot& s) { s.Hearing = true; }, nullptr, true},
      {"a dictation", [](core::Snapshot& s) { s.Dictation = core::DictationPolishing; }, nullptr,
       true},
      // Open windows alone rest: they repaint when what they show changes.
      {"the panel with a still orb", nullptr, [&] { sh->panelOpen = true; }, false},
      {"the tray page", nullptr, [&] { sh->trayPageOpen = true; }, false},
      {"the panel and the tray page", nullptr,
       [&] {
         sh->panelOpen = true;
         sh->trayPageOpen = true;
       },
       false},
      {"the panel whose orb moves", nullptr,
       [&] {
         sh->panelOpen = true;
         sh->strip->frame.Static = false;
       },
       true},
      {"a moving orb frame with the panel closed", nullptr,
       [&] { sh->strip->frame.Static = false; }, false},
      {"a download", nullptr, [&] { sh->guideCancel = [] {}; }, true},
      {"a permission request", nullptr, [&] { sh->permissionPending = true; }, true},
      {"the orb's phase", nullptr, [&] { sh->phase = orb::Phase::Listen; }, true},
      {"the strip", nullptr, [&] { sh->strip->shown = true; }, true},
      {"the strip leaving", nullptr, [&] { sh->strip->leaving = true; }, true},
      {"the orb closing", nullptr, [&] { sh->strip->visual->closingAt = clock.Now(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui([&] {
      core::Snapshot s;
      if (c.snap) c.snap(s);
      // Saved and put back, so that the cases do not add up.
      const bool panel = sh->panelOpen, page = sh->trayPageOpen;
      const orb::Phase phase = sh->phase;
      const bool shown = sh->strip->shown, leaving = sh->strip->leaving;
      const bool still = sh->strip->frame.Static;
      const Time closing = sh->strip->visual->closingAt;
      if (c.shellSide) c.shellSide();
      EXPECT_EQ(sh->nothingMoves(s), !c.moves);
      sh->panelOpen = panel;
      sh->trayPageOpen = page;
      sh->guideCancel = nullptr;
      sh->permissionPending = false;
      sh->phase = phase;
      sh->strip->shown = shown;
      sh->strip->leaving = leaving;
      sh->strip->frame.Static = still;
      sh->strip->visual->closingAt = closing;
    });
  }
}

}  // namespace
}  // namespace qv::desktop
