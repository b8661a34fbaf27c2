/*
 * Tests the host's push-to-talk turns: word joining between recognised segments, a whole turn from
 * reservation to the run, which finals are kept, the limits and failures that end a turn,
 * withdrawal of a waiting submission when the session reopens, speakers without input windows, and
 * muting around a turn. The fixture builds a host on a shared state, a `windowSpeaker` that
 * records every input-window call, a fake runtime and a fake clock. `SetUp` switches the voice
 * into conversation and records the state's generation. The helpers forge speech events carrying
 * that generation and the turn's input id, then feed them straight to `HandleSpeechEvent`.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/gofmt.h"
#include "internal/core/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/voice_modes.h"
#include "internal/speech/contract/session.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

using core::ConversationInput;
using core::ConversationInputFailure;
using core::ConversationTurn;
using core::VoiceAction;

// The table expects a space only between two ASCII words or digits: "room 12" + "b" gets one,
// while CJK text, a leading or trailing punctuation mark, a word ending in a non-ASCII letter like
// "café", and an empty previous text get none.
TEST(NeedsWordSpace, OnlyBetweenLatinWords) {
  struct Case {
    const char* prev;
    const char* next;
    bool space;
  };
  const std::vector<Case> cases = {
      {"hello", "world", true},      {"你好", "世界", false}, {"word", "。next", false},
      {"room 12", "b", true},        {"it.", "then", false},  {"café", "au", false},
      {"ok", "\xE2\x80\x8B", false}, {"", "x", false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the pair, so the failing row can be told apart.
    SCOPED_TRACE(std::string(c.prev) + "|" + c.next);
    EXPECT_EQ(needsWordSpace(c.prev, c.next), c.space);
  }
}

// A speaker that can drive input windows; each call is recorded as "begin:<gen>:<id>" and so on.
class windowSpeaker final : public fakeSpeaker, public speech::InputWindowController {
 public:
  using fakeSpeaker::fakeSpeaker;
  // The hook is copied under `mu` and run only after the lock is released. A hook that calls back
  // into the host can lead to `CancelInputWindow`, which takes `mu` again, and that would deadlock
  // on this non-recursive mutex.
  Error BeginInputWindow(const Context&, uint64_t generation, uint64_t id) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(Sprintf("begin:%d:%d", generation, id));
      hook = onBegin;
    }
    if (hook) hook();
    return nullptr;
  }
  Error FinishInputWindow(const Context&, uint64_t generation, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Sprintf("finish:%d:%d", generation, id));
    return nullptr;
  }
  Error CancelInputWindow(const Context&, uint64_t generation, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Sprintf("cancel:%d:%d", generation, id));
    return nullptr;
  }
  std::function<void()> onBegin;  // guarded by mu; called outside it
};

class pushToTalkTest : public ::testing::Test {
 public:
  // Each piece is rebuilt here, so the table test can call `TearDown` and then `SetUp` to get a
  // fresh host, state and speaker for each case.
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<windowSpeaker>(state);
    runtime = std::make_shared<fakeRuntime>();
    host = New(runtime, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    probe = std::make_unique<hostProbe>(*host);
    // The toggle must succeed before `generation` is read, because every event forged by `event()`
    // is stamped with that value.
    ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
    generation = state->Snapshot().Generation;
  }

  // The expected revision is read fresh from the snapshot on every call, so each action names the
  // voice revision current at that moment.
  Error apply(VoiceAction a) {
    return host->ApplyVoice({.Action = a, .ExpectedRevision = state->Snapshot().Voice.Revision});
  }
  // Begins a turn (switching to push-to-talk first when needed) and returns its input id.
  uint64_t begin() {
    EXPECT_FALSE(apply(VoiceAction::VoiceBeginConversationInput));
    const core::VoiceState v = state->Snapshot().Voice;
    EXPECT_EQ(v.ConversationTurn, ConversationTurn::ConversationRecording);
    // After reservation at T the clock stands at T+100 ms, so a `final` with the default 50 ms
    // `ago` started at T+50 ms, inside the turn window.
    clock.Advance(milliseconds(100));
    return v.InputID;
  }
  core::SpeechEvent event(core::SpeechEventKind kind, uint64_t input) {
    core::SpeechEvent ev;
    ev.Kind = kind;
    ev.Generation = generation;
    ev.InputID = input;
    // Both the event and its recognition result carry the generation.
    ev.Recognition.Generation = generation;
    return ev;
  }
  // A complete final of segment `segment` that began `ago` before now.
  Error final(uint64_t input, uint64_t segment, std::string text, Duration ago = milliseconds(50),
              bool complete = true) {
    core::SpeechEvent ev = event(core::SpeechEventKind::Final, input);
    ev.Recognition.SegmentID = segment;
    ev.Recognition.Text = std::move(text);
    ev.Recognition.StartedAt = clock.Now() - ago;
    ev.Recognition.EndedAt = clock.Now();
    ev.Recognition.Complete = complete;
    return host->HandleSpeechEvent(ev);
  }
  Error finished(uint64_t input, Error err = nullptr) {
    core::SpeechEvent ev = event(core::SpeechEventKind::InputFinished, input);
    ev.Err = std::move(err);
    return host->HandleSpeechEvent(ev);
  }
  // Keeps only the begin, finish and cancel entries and drops other speaker calls, such as
  // `set_muted`, so the checks stay on window operations.
  std::vector<std::string> windowCalls() {
    std::vector<std::string> out;
    for (const std::string& c : speaker->callsCopy()) {
      if (c.starts_with("begin:") || c.starts_with("finish:") || c.starts_with("cancel:")) {
        out.push_back(c);
      }
    }
    return out;
  }
  core::VoiceState voice() { return state->Snapshot().Voice; }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<windowSpeaker> speaker;
  std::shared_ptr<fakeRuntime> runtime;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
  uint64_t generation = 0;
};

TEST_F(pushToTalkTest, ATurnFromBeginToTheRun) {
  const uint64_t id = begin();
  EXPECT_EQ(voice().ConversationInput, ConversationInput::ConversationManual);
  EXPECT_FALSE(voice().Busy);
  EXPECT_TRUE(host->SpeechSuppressed()) << "no speech over a turn";
  // Segments 1 and 2 join as "turn the lights off", with the padding trimmed and a space between
  // the Latin words. A repeat of segment 2 is dropped, and the "。" of segment 3 attaches with no
  // space.
  ASSERT_FALSE(final(id, 1, "turn the"));
  ASSERT_FALSE(final(id, 2, " lights off "));
  ASSERT_FALSE(final(id, 2, "twice")) << "a settled segment is not joined again";
  ASSERT_FALSE(final(id, 3, "。"));
  ASSERT_FALSE(apply(VoiceAction::VoiceFinishConversationInput));
  EXPECT_EQ(voice().ConversationTurn, ConversationTurn::ConversationFinishing);
  EXPECT_TRUE(voice().Busy);
  clock.Advance(milliseconds(10));
  // The finish happened at F, and the clock now stands at F+10 ms, so this final started at F+5
  // ms. That is after the finish, so it is not part of the text.
  ASSERT_FALSE(final(id, 4, "late words", milliseconds(5))) << "began after the finish";
  ASSERT_FALSE(finished(id));
  ASSERT_TRUE(runtime->waitRuns(1));
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs), std::vector<std::string>{"turn the lights off。"});
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{Sprintf("begin:%d:%d", generation, id),
                                                     Sprintf("finish:%d:%d", generation, id)}));
  const core::VoiceState v = voice();
  EXPECT_EQ(v.ConversationTurn, ConversationTurn::ConversationIdle);
  EXPECT_EQ(v.ConversationFailure, ConversationInputFailure::ConversationInputOK);
  EXPECT_FALSE(probe->submissionPending());
  EXPECT_TRUE(probe->waitRunDone());
}

TEST_F(pushToTalkTest, FinalsOutsideTheTurnWindowAreIgnored) {
  const uint64_t id = begin();
  // Started 5 s before now, which is 4.9 s before the reservation, so it is dropped.
  ASSERT_FALSE(final(id, 1, "before the window", seconds(5)));
  {
    // `StartedAt` is left at its default, so this final has no usable start time and is ignored.
    core::SpeechEvent ev = event(core::SpeechEventKind::Final, id);
    ev.Recognition.SegmentID = 2;
    ev.Recognition.Text = "no start time";
    ev.Recognition.Complete = true;
    ASSERT_FALSE(host->HandleSpeechEvent(ev));
  }
  // A final for another input id does not join this turn.
  ASSERT_FALSE(final(id + 7, 3, "another turn"));
  ASSERT_FALSE(final(id, 4, "kept"));
  ASSERT_FALSE(apply(VoiceAction::VoiceFinishConversationInput));
  ASSERT_FALSE(finished(id));
  ASSERT_TRUE(runtime->waitRuns(1));
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs), std::vector<std::string>{"kept"});
  EXPECT_TRUE(probe->waitRunDone());
}

// Every case must end idle with the expected failure, a cleared input id, hearing off and nothing
// submitted. `cancelled` says whether the input window was cancelled rather than finished.
TEST_F(pushToTalkTest, LimitsAndFailuresEndTheTurnWithoutARun) {
  struct Case {
    std::string name;
    std::function<void(pushToTalkTest&, uint64_t id)> act;
    ConversationInputFailure want;
    bool cancelled;  // the window was cancelled
  };
  const std::vector<Case> cases = {
      {"the 129th segment",
       [](pushToTalkTest& t, uint64_t id) {
         // Segments 1 to 128 are accepted. The 129th ends the turn with the limit failure.
         for (uint64_t s = 1; s <= 129; ++s) ASSERT_FALSE(t.final(id, s, "w"));
       },
       ConversationInputFailure::ConversationInputLimit, true},
      {"past 65536 bytes",
       [](pushToTalkTest& t, uint64_t id) {
         // 30000 bytes plus "。" (3 bytes in UTF-8) and another 30000 gives 60003 bytes, still
         // under 65536. The 5600 more bytes push the text past the limit whether or not a joining
         // space is counted.
         const std::string chunk(30000, 'a');
         ASSERT_FALSE(t.final(id, 1, chunk));
         ASSERT_FALSE(t.final(id, 2, "。" + chunk));
         EXPECT_EQ(t.voice().ConversationTurn, ConversationTurn::ConversationRecording);
         ASSERT_FALSE(t.final(id, 3, std::string(5600, 'b')));
       },
       ConversationInputFailure::ConversationInputLimit, true},
      {"an incomplete final",
       [](pushToTalkTest& t, uint64_t id) {
         ASSERT_FALSE(t.final(id, 1, "cut off", milliseconds(50), false));
       },
       ConversationInputFailure::ConversationInputFailed, true},
      {"120 s from the reservation",
       [](pushToTalkTest& t, uint64_t) {
         // `begin()` already advanced the clock 100 ms, so this reaches 119.1 s after the
         // reservation, which is still recording. The next second reaches 120.1 s, past the 120 s
         // limit.
         t.clock.Advance(seconds(119));
         EXPECT_EQ(t.voice().ConversationTurn, ConversationTurn::ConversationRecording);
         t.clock.Advance(seconds(1));
       },
       ConversationInputFailure::ConversationInputLimit, true},
      {"no end of recognition within 5 s of the finish",
       [](pushToTalkTest& t, uint64_t id) {
         ASSERT_FALSE(t.final(id, 1, "words"));
         ASSERT_FALSE(t.apply(VoiceAction::VoiceFinishConversationInput));
         // Five seconds pass after the finish with no `InputFinished`, so the host gives up on the
         // recognition.
         t.clock.Advance(seconds(5));
       },
       ConversationInputFailure::ConversationInputFailed, true},
      {"recognition failed",
       [](pushToTalkTest& t, uint64_t id) {
         ASSERT_FALSE(t.final(id, 1, "words"));
         ASSERT_FALSE(t.apply(VoiceAction::VoiceFinishConversationInput));
         // The error arrives with `InputFinished`, so the window has already ended and is not
         // cancelled.
         ASSERT_FALSE(t.finished(id, qv::New("speech: recogniser failed")));
       },
       ConversationInputFailure::ConversationInputFailed, false},
      {"the capture overflowed",
       [](pushToTalkTest& t, uint64_t id) {
         ASSERT_FALSE(t.host->HandleSpeechEvent(t.event(core::SpeechEventKind::Overflow, id)));
       },
       ConversationInputFailure::ConversationInputFailed, true},
      {"the device changed",
       [](pushToTalkTest& t, uint64_t) {
         // `DeviceChanged` carries input id 0, yet it still ends the turn.
         ASSERT_FALSE(t.host->HandleSpeechEvent(t.event(core::SpeechEventKind::DeviceChanged, 0)));
       },
       ConversationInputFailure::ConversationInputFailed, true},
      {"an empty turn",
       [](pushToTalkTest& t, uint64_t id) {
         // A turn finished with no finals ends OK, but without a run.
         ASSERT_FALSE(t.apply(VoiceAction::VoiceFinishConversationInput));
         ASSERT_FALSE(t.finished(id));
       },
       ConversationInputFailure::ConversationInputOK, false},
      {"cancelled",
       [](pushToTalkTest& t, uint64_t) {
         ASSERT_FALSE(t.apply(VoiceAction::VoiceCancelConversationInput));
       },
       ConversationInputFailure::ConversationInputOK, true},
  };
  // Each case rebuilds the state, speaker, runtime and host through `TearDown`/`SetUp`. The fake
  // clock is a plain member and keeps its time, which matters only relatively.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint64_t id = begin();
    c.act(*this, id);
    const core::VoiceState v = voice();
    EXPECT_EQ(v.ConversationTurn, ConversationTurn::ConversationIdle);
    EXPECT_EQ(v.ConversationFailure, c.want);
    EXPECT_EQ(v.InputID, 0u);
    EXPECT_FALSE(state->Snapshot().Hearing);
    const std::vector<std::string> calls = windowCalls();
    const std::string cancel = Sprintf("cancel:%d:%d", generation, id);
    // Looks for this turn's cancel among the window calls and compares its presence with the
    // case's expectation.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), cancel) != calls.end(), c.cancelled);
    EXPECT_TRUE(runtime->read(&fakeRuntime::inputs).empty()) << "nothing is submitted";
    EXPECT_FALSE(probe->submissionPending());
  }
}

// While the probe's commit lock is held, the submission started by `finished()` blocks.
// `OpenSession` runs while that submission is pending. Once the lock is released, the test expects
// `finished` to return no error, no run, and no transcript line.
TEST_F(pushToTalkTest, ReopeningTheSessionWithdrawsTheSubmissionSilently) {
  const uint64_t id = begin();
  ASSERT_FALSE(final(id, 1, "send this"));
  ASSERT_FALSE(apply(VoiceAction::VoiceFinishConversationInput));
  // A non-null sentinel, so the check below fails if the thread never stored a result.
  Error err = qv::New("not returned");
  std::thread event;
  {
    // The submission waits for the commit lock, as behind a held turn's commit.
    std::lock_guard<std::mutex> commit(probe->commitLock());
    event = std::thread([&] { err = finished(id); });
    // Real time is used because the fake clock only moves when the test advances it. The poll
    // gives the event thread up to 10 s to reach the pending state.
    const Time until = RealClock().Now() + seconds(10);
    while (!probe->submissionPending() && RealClock().Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(probe->submissionPending());
    ASSERT_FALSE(host->OpenSession());
  }
  event.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(runtime->read(&fakeRuntime::inputs).empty());
  EXPECT_EQ(state->Snapshot().Transcript.size(), 0u) << "not even the user's line";
}

TEST_F(pushToTalkTest, NoInputWindowsIsUnsupported) {
  // A host whose speaker cannot drive input windows.
  auto plain = std::make_shared<fakeSpeaker>(state);
  // The new host shares the fixture's state, runtime and clock, but its speaker has no
  // input-window interface.
  host = New(runtime, state, plain, clock);
  probe = std::make_unique<hostProbe>(*host);
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  Error err = apply(VoiceAction::VoiceBeginConversationInput);
  EXPECT_EQ(err.Text(), "runtimehost: the speech worker cannot drive a manual input window");
  const core::VoiceState v = voice();
  EXPECT_EQ(v.ConversationFailure, ConversationInputFailure::ConversationInputUnsupported);
  EXPECT_EQ(v.ConversationTurn, ConversationTurn::ConversationIdle);
  EXPECT_FALSE(v.Busy);
}

TEST_F(pushToTalkTest, TheTurnIsCheckedAgainAfterTheWindowOpened) {
  // The user mutes while the window opens: the turn is retired, and the window is cancelled.
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // `onBegin` mutes from inside `BeginInputWindow`, which cancels the window once. The begin
    // then finds its turn gone and cancels again, giving three window calls in all.
    speaker->onBegin = [this] { EXPECT_FALSE(host->SetMuted(true)); };
  }
  Error err = apply(VoiceAction::VoiceBeginConversationInput);
  EXPECT_TRUE(Is(err, core::ErrVoiceStale)) << err.Text();
  const std::vector<std::string> calls = windowCalls();
  ASSERT_EQ(calls.size(), 3u) << "begin, the mute's cancel, and the stale begin's cancel";
  EXPECT_TRUE(calls[2].starts_with("cancel:"));
  EXPECT_EQ(voice().ConversationTurn, ConversationTurn::ConversationIdle);
  EXPECT_FALSE(probe->startCueRequested());
  // The mute is still in force, so a fresh begin is refused with the muted error.
  EXPECT_TRUE(Is(apply(VoiceAction::VoiceBeginConversationInput), errConversationInputMuted));
}

TEST_F(pushToTalkTest, FailedStyleSwitchAbandonsTheReservedTurn) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // The mute that switching to push-to-talk performs fails, so the error surfaces from the begin
    // before any window is opened.
    speaker->setMutedErr = qv::New("audio: device gone");
  }
  Error err = apply(VoiceAction::VoiceBeginConversationInput);
  EXPECT_EQ(err.Text(), "audio: device gone");
  const core::VoiceState v = voice();
  EXPECT_EQ(v.ConversationTurn, ConversationTurn::ConversationIdle);
  EXPECT_EQ(v.ConversationFailure, ConversationInputFailure::ConversationInputFailed);
  EXPECT_TRUE(windowCalls().empty()) << "no window was opened";
}

TEST_F(pushToTalkTest, MuteUnmuteKeepsTheDeviceClosedBetweenTurns) {
  (void)begin();
  ASSERT_FALSE(host->SetMuted(true));
  EXPECT_EQ(voice().ConversationTurn, ConversationTurn::ConversationIdle);
  ASSERT_FALSE(host->SetMuted(false));
  EXPECT_FALSE(state->Snapshot().Muted);
  // After unmuting, the last speaker call is still `set_muted:true`, which is what keeps the
  // device closed between turns.
  EXPECT_EQ(speaker->callsCopy().back(), "set_muted:true");
}

}  // namespace
}  // namespace qv::runtimehost
