// Session cues: the speaking turn shared with Say, input changes that hold cues back, and what a
// cue reports, over a fake device.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/speech/contract/errors.h"
#include "internal/speech/session_testing.h"

namespace qv::speech {
namespace {

using sessiontest::fakeFullDecoder;
using sessiontest::fakeVoice;
using sessiontest::session;

using sessiontest::bg;
// One short voice piece, reused by every cue in these tests.
const core::PCM chime = fakeVoice::piece(441);

// Ids of the playbacks the fake device saw end, read under its lock.
std::vector<uint64_t> ended(session<>& h) {
  std::lock_guard lock(h.dev.mu);
  return h.dev.ended;
}

TEST(SessionCues, CuesPlayUnderTheirOwnIds) {
  session h;
  EXPECT_FALSE(h.w->CueSessionOpen());
  // Before Start no session is open, so a cue fails with the closed error rather than busy.
  EXPECT_EQ(h.w->Cue(bg, chime).Text(), "speech session is closed");
  ASSERT_FALSE(h.s->Start(bg, 1));
  EXPECT_TRUE(h.w->CueSessionOpen());
  EXPECT_EQ(h.w->Cue(bg, core::PCM{16000, {}}).Text(), "speech: cue has no samples");
  auto [over, cancel] = WithCancel(bg);
  cancel();
  // Already cancelled, so the cue returns at its first check, before it counts a speaker or takes
  // an id.
  EXPECT_TRUE(Is(h.w->CueAfterStop(over, chime), ErrCanceled));

  ASSERT_FALSE(h.w->Cue(bg, chime));
  ASSERT_FALSE(h.w->CueAfterStop(bg, chime));
  // Only the two cues that played appear here. The cancelled call took no id, so the second cue
  // played gets cueIDBase + 2.
  EXPECT_EQ(ended(h), (std::vector<uint64_t>{4'611'686'018'427'387'905u, cueIDBase + 2}));
  // A cue is no spoken answer: nothing is published for it.
  EXPECT_FALSE(h.s->Events().TryRecv().has_value());
}

TEST(SessionCues, CueDuringSayIsBusyWhileCueAfterStopWaits) {
  session h;
  Event generating, release;
  h.voice->set([&] {
    // Emits one piece, then keeps Say's turn until release is set.
    h.voice->onGenerate = [&](const Context& ctx, std::string_view, const EmitFunc& emit) {
      if (Error err = emit(fakeVoice::piece())) return err;
      generating.Set();
      return release.Wait(ctx);
    };
  });
  ASSERT_FALSE(h.s->Start(bg, 1));
  Error said, after;
  std::jthread speaker([&] { said = h.s->Say(bg, 5, "An answer."); });
  ASSERT_TRUE(generating.WaitFor(seconds(10)));
  // Say holds the turn, so the cue that does not wait is refused at once.
  EXPECT_EQ(h.w->Cue(bg, chime).Text(), "speech: playback is busy");
  // This cue queues behind Say and plays once the turn is handed back.
  std::jthread waiter([&] { after = h.w->CueAfterStop(bg, chime); });
  release.Set();
  speaker.join();
  waiter.join();
  EXPECT_FALSE(said) << said.Text();
  EXPECT_FALSE(after) << after.Text();
  EXPECT_EQ(ended(h), (std::vector<uint64_t>{5, cueIDBase + 2})) << "the cue plays after the text";
}

TEST(SessionCues, InputChangesHoldCuesBack) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  fakeFullDecoder::beginGate gate;
  h.dec->holdBegins(gate);
  // The decoder's begin is held at the gate, so the input change stays in progress and holds cues
  // back.
  std::jthread opener([&] { EXPECT_FALSE(h.w->BeginInputWindow(bg, 1, 1)); });
  ASSERT_TRUE(gate.entered.WaitFor(seconds(10)));
  EXPECT_EQ(h.w->Cue(bg, chime).Text(), "speech: playback is busy");
  Error after;
  std::jthread waiter([&] { after = h.w->CueAfterStop(bg, chime); });
  gate.release.Set();
  opener.join();
  waiter.join();
  EXPECT_FALSE(after) << after.Text();
  // Only the waiting cue played. The refused cue had already taken cueIDBase + 1 before it found
  // cues held back.
  EXPECT_EQ(ended(h), std::vector<uint64_t>{cueIDBase + 2});
}

// A session whose device never reports a playback's end, with a cue playing in it.
struct playingCue {
  session<> h;
  Error played;
  std::jthread t;
  playingCue() {
    // Playbacks never complete, so the cue stays waiting for its end until something cancels it.
    h.dev.set([&] { h.dev.autoComplete = false; });
    EXPECT_FALSE(h.s->Start(bg, 1));
    t = std::jthread([&] { played = h.w->Cue(bg, chime); });
    // Returns once the cue's playback has been ended on the device.
    EXPECT_TRUE(h.dev.waitUntil([&] { return !h.dev.ended.empty(); }));
  }
};

TEST(SessionCues, StoppingAndFailingCues) {
  // StopSpeech ends a playing cue with the cancellation alone.
  {
    playingCue c;
    ASSERT_FALSE(c.h.s->StopSpeech());
    c.t.join();
    EXPECT_TRUE(Is(c.played, ErrCanceled)) << c.played.Text();
    // Cancellation is returned as it is, not wrapped as a playback failure.
    EXPECT_FALSE(Is(c.played, errCuePlayback));
  }
  // Muting waits for the playing cue to end before it returns.
  {
    playingCue c;
    int stops = 0;
    c.h.dev.set([&] { stops = c.h.dev.stopPlaybacks; });
    // SetMuted returns only after the cue's own clean-up has stopped the device, as the larger
    // stop count shows.
    ASSERT_FALSE(c.h.s->SetMuted(true));
    {
      std::lock_guard lock(c.h.dev.mu);
      EXPECT_GT(c.h.dev.stopPlaybacks, stops)
          << "the cue's own clean-up ran before the mute went on";
    }
    c.t.join();
    EXPECT_TRUE(Is(c.played, ErrCanceled)) << c.played.Text();
  }
  // Device failures.
  const Error playErr = New("fake: play"), stopErr = New("fake: stop");
  {
    session h;
    ASSERT_FALSE(h.s->Start(bg, 1));
    h.dev.set([&] { h.dev.playErr = playErr; });
    Error played = h.w->Cue(bg, chime);
    // A device play error comes back wrapped with the cue-playback sentinel and carrying its own
    // text.
    EXPECT_TRUE(Is(played, errCuePlayback));
    EXPECT_EQ(played.Text(), "speech: cue playback failed: fake: play");
  }
  {
    session h;
    ASSERT_FALSE(h.s->Start(bg, 1));
    h.dev.set([&] { h.dev.stopPlaybackErr = stopErr; });
    Error played = h.w->Cue(bg, chime);
    EXPECT_TRUE(Is(played, errCueCleanup));
    EXPECT_EQ(played.Text(), "speech: cue cleanup failed: fake: stop");
    h.dev.set([&] { h.dev.stopPlaybackErr = nullptr; });
  }
}

}  // namespace
}  // namespace qv::speech
