// Speaking in the session: Say, StopSpeech, the first-audio hook and the voice's notice, over a
// fake device and voice.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/speech/contract/errors.h"
#include "internal/speech/session_testing.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using sessiontest::fakeVoice;
using sessiontest::kindOf;
using sessiontest::session;

using sessiontest::bg;

// The events published so far, without waiting.
std::vector<SpeechEvent> drain(Speech& s) {
  // Collects with TryRecv until the channel is empty, so it only sees events published before the
  // call returns; tests use it after Say has returned or to clear the Start events.
  std::vector<SpeechEvent> out;
  while (std::optional<SpeechEvent> ev = s.Events().TryRecv()) out.push_back(std::move(*ev));
  return out;
}

// Both fake device reports queued before Say must be skipped by waitPlayed: generation 1 belongs
// to another session, and id 8 is another playback of generation 2, so its error must not become
// Say's result.
TEST(SessionSpeaking, SayPlaysPiecesAndReportsTheDeviceEnd) {
  session h;
  h.voice->set([&] {
    h.voice->pieces = 3;
    h.voice->notice = "switched to the local voice";
  });
  std::atomic<int> firstAudio{0};
  h.w->SetFirstAudioHook([&] { ++firstAudio; });
  // Generation 2 is the value that playback_done must carry and that the device report must match.
  ASSERT_FALSE(h.s->Start(bg, 2));
  (void)drain(*h.s);
  // Ends of other sessions and playbacks are passed over.
  ASSERT_TRUE(h.dev.events.TrySend({1, 7, {}, nullptr}));
  ASSERT_TRUE(h.dev.events.TrySend({2, 8, {}, New("fake: old failure")}));

  ASSERT_FALSE(h.s->Say(bg, 7, "Hello there."));
  std::vector<SpeechEvent> evs = drain(*h.s);
  ASSERT_EQ(evs.size(), 2u);
  // playback_done comes before the notice because Say emits it before publishSynthesizerNotice
  // runs.
  EXPECT_EQ(kindOf(evs[0]), "playback_done");
  EXPECT_EQ(evs[0].Generation, 2u);
  EXPECT_EQ(evs[0].PlaybackID, 7u);
  // The completion time is the one the fake device reports for playback 7, passed on unchanged
  // through waitPlayed.
  EXPECT_EQ(evs[0].CompletedAt, FromUnixNano(7'000'000'000));
  EXPECT_EQ(kindOf(evs[1]), "notice");
  EXPECT_EQ(evs[1].Notice, "switched to the local voice");
  // markFirstPiece fires the hook only while firstAudioFired is false, and Say clears that flag
  // once it holds the turn, so three pieces give one call.
  EXPECT_EQ(firstAudio.load(), 1) << "once per Say, not per piece";

  ASSERT_FALSE(h.s->Say(bg, 9, "Again."));
  evs = drain(*h.s);
  ASSERT_EQ(evs.size(), 1u) << "no second notice";
  EXPECT_EQ(evs[0].PlaybackID, 9u);
  EXPECT_EQ(firstAudio.load(), 2);

  // Cues never fire the hook.
  ASSERT_FALSE(h.w->Cue(bg, fakeVoice::piece()));
  EXPECT_EQ(firstAudio.load(), 2);

  std::lock_guard lock(h.dev.mu);
  // Three pieces of 160 samples each, all under playback id 7.
  EXPECT_EQ(h.dev.played[7], (std::vector<std::size_t>{160, 160, 160}));
  EXPECT_EQ(h.dev.ended, (std::vector<uint64_t>{7, 9, cueIDBase + 1}));
}

// A voice that blocks on "first" after its first piece until released (or stopped).
struct blockingVoice {
  Event generating, release;
  // Only the text "first" blocks, after one piece; any other text gives a single piece and
  // returns, so the second Say can finish once it gets the turn.
  void install(fakeVoice& v) {
    v.set([&] {
      v.onGenerate = [this](const Context& ctx, std::string_view text,
                            const EmitFunc& emit) -> Error {
        if (Error err = emit(fakeVoice::piece())) return err;
        if (text != "first") return nullptr;
        generating.Set();
        (void)release.Wait(ctx);
        // When StopSpeech cancels the context instead of release being set, the voice returns the
        // context's error, which Say passes back.
        if (Error err = ctx.Err()) return err;
        return emit(fakeVoice::piece());
      };
    });
  }
};

// Say "first" on one thread and, once it generates, "second" on another; returns when the second
// is about to wait for the turn.
struct twoSays {
  Error first, second;
  std::jthread a, b;
  void start(session<>& h, blockingVoice& v) {
    // The hook outlives start, so its state is held by shared pointers; the second call is the
    // second Say, which is about to wait on sayGate.
    auto atTurn = std::make_shared<Event>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    h.w->beforeTurnForTesting = [atTurn, calls] {
      if (++*calls == 2) atTurn->Set();
    };
    a = std::jthread([&] { first = h.s->Say(bg, 1, "first"); });
    ASSERT_TRUE(v.generating.WaitFor(seconds(10)));
    b = std::jthread([&] { second = h.s->Say(bg, 2, "second"); });
    ASSERT_TRUE(atTurn->WaitFor(seconds(10)));
  }
  void join() {
    a.join();
    b.join();
  }
};

TEST(SessionSpeaking, TwoSaysAreSerialisedByTheTurn) {
  session h;
  blockingVoice v;
  v.install(*h.voice);
  ASSERT_FALSE(h.s->Start(bg, 1));
  twoSays says;
  says.start(h, v);
  {
    std::lock_guard lock(h.voice->mu);
    // Only "first" reached the voice, so the second Say is still blocked on the turn and has not
    // started generating.
    EXPECT_EQ(h.voice->texts, std::vector<std::string>{"first"}) << "the second waits its turn";
  }
  v.release.Set();
  says.join();
  EXPECT_FALSE(says.first) << says.first.Text();
  EXPECT_FALSE(says.second) << says.second.Text();
  std::vector<SpeechEvent> evs = drain(*h.s);
  std::vector<uint64_t> done;
  for (const SpeechEvent& ev : evs) {
    if (kindOf(ev) == "playback_done") done.push_back(ev.PlaybackID);
  }
  // Ids 1 then 2: the second playback_done comes only after the first Say has given the turn back.
  EXPECT_EQ(done, (std::vector<uint64_t>{1, 2}));
}

TEST(SessionSpeaking, StopSpeechWhileWaitingForTheTurnCancelsWithoutTheVoice) {
  session h;
  blockingVoice v;
  v.install(*h.voice);
  ASSERT_FALSE(h.s->Start(bg, 1));
  (void)drain(*h.s);
  twoSays says;
  says.start(h, v);
  // StopSpeech moves the epoch and cancels the first Say's context. The second Say then gets the
  // turn, sees that the epoch no longer matches, and returns ErrCanceled before calling the voice.
  ASSERT_FALSE(h.s->StopSpeech());
  says.join();
  EXPECT_TRUE(Is(says.first, ErrCanceled)) << says.first.Text();
  EXPECT_TRUE(Is(says.second, ErrCanceled)) << says.second.Text();
  EXPECT_TRUE(drain(*h.s).empty()) << "no playback_done";
  std::lock_guard lock(h.voice->mu);
  EXPECT_EQ(h.voice->texts, std::vector<std::string>{"first"});
}

TEST(SessionSpeaking, StopMidGenerationPlaysNothingMore) {
  session h;
  Event emitted;
  Error second;
  h.voice->set([&] {
    h.voice->onGenerate = [&](const Context& ctx, std::string_view, const EmitFunc& emit) {
      if (Error err = emit(fakeVoice::piece())) return err;
      emitted.Set();
      ctx.Wait();
      // A voice that goes on after the stop: the session refuses the piece.
      second = emit(fakeVoice::piece());
      return second;
    };
  });
  ASSERT_FALSE(h.s->Start(bg, 1));
  (void)drain(*h.s);
  Error said;
  std::jthread t([&] { said = h.s->Say(bg, 4, "a long answer"); });
  ASSERT_TRUE(emitted.WaitFor(seconds(10)));
  ASSERT_FALSE(h.s->StopSpeech());
  t.join();
  EXPECT_TRUE(Is(said, ErrCanceled)) << said.Text();
  EXPECT_NE(As<SinkError>(second), nullptr) << "the refusal is the playing side's";
  EXPECT_TRUE(drain(*h.s).empty()) << "no playback_done";
  std::lock_guard lock(h.dev.mu);
  EXPECT_EQ(h.dev.played[4].size(), 1u);
  // EndPlayback is never reached, so only the single piece from before the stop was played and no
  // playback was ended.
  EXPECT_TRUE(h.dev.ended.empty());
}

TEST(SessionSpeaking, SayFailures) {
  const Error playErr = New("fake: play"), voiceErr = New("fake: voice"), endErr = New("fake: end"),
              failed = New("fake: playback failed");
  struct Case {
    std::string name;
    bool voice = true;
    bool open = true;
    std::function<void(session<>&)> setup;
    std::string text = "Hello.";
    std::function<void(const Error&)> check;
    // Only the failed device report gets past EndPlayback; every other case stops before it.
    bool sealed = false;  // EndPlayback was reached
  };
  auto is = [](const Error& want) {
    return [want](const Error& err) { EXPECT_TRUE(Is(err, want)) << err.Text(); };
  };
  auto text = [](const std::string& want) {
    return [want](const Error& err) { EXPECT_EQ(err.Text(), want); };
  };
  const std::vector<Case> cases = {
      {"no session", true, false, nullptr, "Hello.", text("speech session is closed")},
      {"no voice", false, true, nullptr, "Hello.", text("speech: synthesis is unavailable")},
      {"blank text", true, true, nullptr, " \n\t", text("speech text is empty")},
      {"no pieces", true, true, [](session<>& h) { h.voice->set([&] { h.voice->pieces = 0; }); },
       "Hello.", text("synthesis produced no audio")},
      {"device refuses a piece", true, true,
       [&](session<>& h) { h.dev.set([&] { h.dev.playErr = playErr; }); }, "Hello.",
       [&](const Error& err) {
         // WrapSinkError keeps the device's error reachable through Is while marking it as a
         // SinkError.
         EXPECT_TRUE(Is(err, playErr));
         EXPECT_NE(As<SinkError>(err), nullptr);
       }},
      {"voice fails", true, true,
       [&](session<>& h) {
         h.voice->set([&] {
           h.voice->onGenerate = [&](const Context&, std::string_view, const EmitFunc&) {
             return voiceErr;
           };
         });
       },
       "Hello.", is(voiceErr)},
      {"end of playback refused", true, true,
       [&](session<>& h) { h.dev.set([&] { h.dev.endErr = endErr; }); }, "Hello.", is(endErr)},
      {"device reports a failed playback", true, true,
       [&](session<>& h) { h.dev.set([&] { h.dev.completionErr = failed; }); }, "Hello.",
       is(failed), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session h(c.voice);
    if (c.open) {
      ASSERT_FALSE(h.s->Start(bg, 1));
    }
    (void)drain(*h.s);
    if (c.setup) c.setup(h);
    c.check(h.s->Say(bg, 3, c.text));
    EXPECT_TRUE(drain(*h.s).empty()) << "a failed Say publishes nothing";
    std::lock_guard lock(h.dev.mu);
    EXPECT_EQ(h.dev.ended.size(), c.sealed ? 1u : 0u);
  }

  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  auto [ended, cancel] = WithCancel(bg);
  cancel();
  // An already-cancelled parent makes Say return right after it registers as a speaker, before the
  // turn, so the voice is never called.
  EXPECT_TRUE(Is(h.s->Say(ended, 1, "Hello."), ErrCanceled));
  std::lock_guard lock(h.voice->mu);
  EXPECT_TRUE(h.voice->texts.empty());
}

TEST(SessionSpeaking, SessionEndedBeforeTheDeviceReportGivesNoPlaybackDone) {
  session h;
  // With autoComplete off the fake device never reports the end, so Say stays in waitPlayed after
  // EndPlayback; the ended list not being empty shows it got that far.
  h.dev.set([&] { h.dev.autoComplete = false; });
  ASSERT_FALSE(h.s->Start(bg, 1));
  (void)drain(*h.s);
  Error said;
  std::jthread t([&] { said = h.s->Say(bg, 5, "Hello."); });
  ASSERT_TRUE(h.dev.waitUntil([&] { return !h.dev.ended.empty(); }));
  // EndSession must end that wait. Say then returns ErrCanceled and emits no playback_done for the
  // ended session.
  ASSERT_FALSE(h.s->EndSession());
  t.join();
  EXPECT_TRUE(Is(said, ErrCanceled)) << said.Text();
  EXPECT_TRUE(drain(*h.s).empty());
}

}  // namespace
}  // namespace qv::speech
