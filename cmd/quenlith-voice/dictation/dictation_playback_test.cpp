// The Dictation tab's play and stop buttons driving the program's own player: a real player
// process per recording (a stand-in program that plays until it is killed, or ends at once), its
// completion arriving on the player's thread and posted to the UI thread. A completion of a
// playback that was stopped or replaced must never end the one that plays now.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "cmd/quenlith-voice/testing/player_scripts_testing.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using dictation::hangLimit;

// The UI thread as the test plays it: what the player's thread posts waits here.
struct uiQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> fns;
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    fns.push_back(std::move(fn));
    cv.notify_all();
  }
  // Runs the next posted function; false when none came in time.
  bool runNext() {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, hangLimit, [&] { return !fns.empty(); })) return false;
      fn = std::move(fns.front());
      fns.pop_front();
    }
    fn();
    return true;
  }
};

TEST(DictationPlayback, PlayAndStopBySequenceThroughTheRealPlayer) {
  qv::testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WritePlayers(dir));

  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<desktop::App> app = desktop::EnglishApp(nullptr, state.get());
  app->SetDictationAudio(
      std::make_shared<dictationPlayer>(dir.Join("rec"), dir.Join("long-player")));
  uiQueue ui;
  std::string errText;
  desktop::dictationHost h;
  h.app = app.get();
  h.post = [&](std::function<void()> fn) { ui.post(std::move(fn)); };
  h.errText = &errText;
  desktop::dictationPages pages(std::move(h));
  desktop::dictationRecord a, b;
  a.ID = "a";
  a.Recording = "a.wav";
  b.ID = "b";
  b.Recording = "b.wav";

  // Play a, then b: a's player is killed and its completion arrives late; b goes on playing.
  pages.playDictation(a);
  ASSERT_EQ(pages.dictationPlaying, "a");
  pages.playDictation(b);
  ASSERT_EQ(pages.dictationPlaying, "b");
  ASSERT_TRUE(ui.runNext()) << "the stopped player never reported its end";
  EXPECT_EQ(pages.dictationPlaying, "b") << "a stale completion ended the current playback";

  // Play on the playing record stops it; its completion changes nothing afterwards.
  pages.playDictation(b);
  EXPECT_EQ(pages.dictationPlaying, "");
  ASSERT_TRUE(ui.runNext());
  EXPECT_EQ(pages.dictationPlaying, "");

  // A player that ends by itself clears the playing record.
  app->SetDictationAudio(
      std::make_shared<dictationPlayer>(dir.Join("rec"), dir.Join("short-player")));
  pages.playDictation(a);
  EXPECT_EQ(pages.dictationPlaying, "a");
  ASSERT_TRUE(ui.runNext());
  EXPECT_EQ(pages.dictationPlaying, "");
  EXPECT_EQ(errText, "");

  // A recording that is gone, and a player that is missing: nothing plays, the error line says so.
  desktop::dictationRecord gone = a;
  gone.ID = "gone";
  gone.Recording = "none.wav";
  pages.playDictation(gone);
  EXPECT_EQ(pages.dictationPlaying, "");
  EXPECT_EQ(errText, "That recording would not play");
  errText.clear();
  app->SetDictationAudio(
      std::make_shared<dictationPlayer>(dir.Join("rec"), dir.Join("no-such-player")));
  pages.playDictation(a);
  EXPECT_EQ(pages.dictationPlaying, "");
  EXPECT_EQ(errText, "That recording would not play");
  app->SetDictationAudio(nullptr);
}

}  // namespace
}  // namespace qv::cmd
