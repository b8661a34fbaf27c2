/*
 * Tests the host's dictation path against the voiceTest fixture's fake lane, speaker and
 * microphone probe. They cover starting through the voice command or StartDictation and ending the
 * capture for delivery. They also cover phase reports and the single delivery mark, cancelling
 * during capture or processing, translation retries, and what ending the session or closing the
 * host does to a dictation in flight. Each test calls the host, then reads the state snapshot, the
 * lane's and speaker's recorded calls, the cues and the timing lines.
 */
#include <gtest/gtest.h>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/errors.h"
#include "internal/dictation/lane.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/voice_testing.h"

namespace qv::runtimehost {
namespace {

using core::VoiceAction;
using core::VoiceMode;

// Adds helpers that chain: deliver builds on start, which leaves the lane active and the new voice
// id in the snapshot.
class dictationTest : public voiceTest {
 protected:
  // Starts a dictation through the voice command and returns its voice id.
  uint64_t start() {
    // apply returns an Error, and a false one means the toggle succeeded.
    EXPECT_FALSE(apply(VoiceAction::VoiceToggleDictation));
    EXPECT_TRUE(lane->active);
    return state->Snapshot().Voice.ID;
  }
  // Starts a dictation and ends its capture for delivery.
  uint64_t deliver() {
    const uint64_t id = start();
    // Ending the capture hands it to the microphone for delivery, and the probe records the id it
    // delivered, which must be the one just started.
    EXPECT_FALSE(host->EndDictation());
    EXPECT_EQ(probe->mic().deliverID, id);
    return id;
  }
  // Filters the fake lane's recorded calls by prefix, so "end" matches both "end" and
  // "end:awaiting".
  std::vector<std::string> laneCalls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : lane->copy()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
};

TEST_F(dictationTest, LaunchFromAClosedSessionTracesEveryStageAndLetsTheLaneReenter) {
  // The real lane reports "listening" from inside Begin; the host must hold none of its locks.
  std::vector<bool> reentered;
  // The three values read from inside Begin are whether the listening report was taken, whether
  // speech is suppressed, and whether the voice is busy.
  lane->onBegin = [&](uint64_t id) {
    reentered.push_back(host->DictationPhase(id, "listening", "", false));
    reentered.push_back(host->SpeechSuppressed());
    reentered.push_back(state->Snapshot().Voice.Busy);
  };
  // The start reserves the revision one past the current one, and the ready stage must leave that
  // reservation's revision in place.
  const uint64_t reserved = revision() + 1;
  ASSERT_FALSE(host->StartDictation());
  const core::Snapshot snap = state->Snapshot();
  const uint64_t id = snap.Voice.ID;
  EXPECT_EQ(reentered, (std::vector<bool>{false, true, true}))
      << "the listening report comes before any delivery and is not taken";
  EXPECT_EQ(lane->copy(), std::vector<std::string>{"begin:" + std::to_string(id)});
  EXPECT_TRUE(snap.SessionOpen);
  EXPECT_FALSE(snap.Muted);
  // The speaker is muted, started on the session's generation, unmuted, and then told to stop
  // speaking.
  EXPECT_EQ(speaker->callsCopy(),
            (std::vector<std::string>{"set_muted:true", "start:" + std::to_string(snap.Generation),
                                      "set_muted:false", "stop_speaking"}));
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceDictation);
  EXPECT_TRUE(snap.Voice.Busy);
  EXPECT_EQ(snap.Voice.Revision, reserved) << "ready keeps the reservation's revision";
  // The fake clock never advances here, so Since is now and every timing line below has
  // elapsed_ms=0.
  EXPECT_EQ(snap.Voice.Since, clock.Now());
  EXPECT_EQ(snap.Dictation, "listening");
  EXPECT_TRUE(played(earcon::Kind::Dictate));

  std::vector<std::string> want;
  // at_ms is the clock in Unix milliseconds: nanoseconds divided by 1,000,000.
  const int64_t at = UnixNano(clock.Now()) / 1000000;
  for (const char* stage :
       {"accepted", "launch", "session_open", "input_open", "lane_begin", "ready"}) {
    want.push_back(
        Sprintf("timing: dictation id=%d stage=%s at_ms=%d elapsed_ms=0 ok=true", id, stage, at));
  }
  EXPECT_EQ(timingLines(), want);
}

TEST_F(dictationTest, RefusedLaneBeginAbandonsTheStartAndClosesTheMicrophone) {
  // The fake lane's Begin fails with this error, and the host returns it unchanged.
  lane->setBeginErr(qv::New("dictation: the lane is closed"));
  Error err = host->StartDictation();
  EXPECT_EQ(err.Text(), "dictation: the lane is closed");
  const core::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_FALSE(snap.Voice.Busy);
  // The microphone opened for the start is muted again, and no start cue is asked for.
  EXPECT_TRUE(snap.Muted);
  EXPECT_FALSE(probe->startCueRequested());
  const std::vector<std::string> got = timingLines();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("stage=lane_begin"), std::string::npos);
  EXPECT_NE(got.back().find("ok=false"), std::string::npos);
}

TEST_F(dictationTest, DeliveryIsMarkedOnceAndClosesTheInput) {
  const uint64_t id = start();
  // With hearing set, End is called with awaiting true and recorded as "end:awaiting". Without it
  // the call is plain "end", as in the teardown and session tests.
  state->SetHearing(true);  // a final is still expected
  ASSERT_FALSE(host->EndDictation());
  EXPECT_EQ(laneCalls("end"), std::vector<std::string>{"end:awaiting"});
  core::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.Dictation, "polishing");
  EXPECT_TRUE(snap.Voice.Busy);
  EXPECT_TRUE(probe->endCueRequested());
  EXPECT_TRUE(played(earcon::Kind::DictateDone));
  // While the delivery is under way, both a new start and a mute change are refused with
  // ErrVoiceBusy.
  EXPECT_TRUE(Is(host->StartDictation(), core::ErrVoiceBusy)) << "a delivery is under way";
  EXPECT_TRUE(Is(host->SetMuted(true), core::ErrVoiceBusy));

  // Phase reports: the current delivery only.
  EXPECT_FALSE(host->DictationPhase(id - 1, "delivering", "", false));
  // A report for the current id is taken and updates the target language and the cancel-processing
  // flag.
  EXPECT_TRUE(host->DictationPhase(id, "polishing", "ja", true));
  snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.TargetLanguage, "ja");
  EXPECT_TRUE(snap.Voice.CanCancelProcessing);

  // The delivery mark is taken once: a second mark for the same id returns false.
  EXPECT_TRUE(host->DictationDelivered(id));
  EXPECT_FALSE(host->DictationDelivered(id));
  snap = state->Snapshot();
  // The mode stays dictation while busy, phase and target language are cleared, and the microphone
  // is muted with the session still open.
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceDictation);
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Voice.TargetLanguage, "");
  EXPECT_EQ(snap.Dictation, "");
  EXPECT_TRUE(snap.Muted);
  EXPECT_TRUE(snap.SessionOpen);
  // Once delivered, further phase reports for that id are refused.
  EXPECT_FALSE(host->DictationPhase(id, "delivering", "", false));
}

// The lane's finishing thread reports from the moment End starts it, and may be through before
// the host goes on: the phase "polishing" the host sets when it ends the capture never replaces
// a phase the lane reported or the end of a delivered dictation.
TEST_F(dictationTest, ReportsThatComeBeforeEndReturnsKeepTheirPhase) {
  struct Case {
    const char* name;
    std::function<void(uint64_t id)> finish;  // what the finishing thread does inside End
    std::string phase;                        // the dictation phase once EndDictation returned
    bool busy;
  };
  // Three expectations follow. Delivered inside End leaves no phase and not busy. A lane-reported
  // phase keeps its last value, "delivering", and stays busy. No report leaves the host's
  // "polishing" and busy.
  const Case cases[] = {
      {"delivered", [&](uint64_t id) { EXPECT_TRUE(host->DictationDelivered(id)); }, "", false},
      {"a translation being delivered",
       [&](uint64_t id) {
         EXPECT_TRUE(host->DictationPhase(id, "polishing", "ja", true));
         EXPECT_TRUE(host->DictationPhase(id, "delivering", "ja", false));
       },
       "delivering", true},
      {"still processing", [](uint64_t) {}, "polishing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = start();
    // The hook captures this iteration's id by reference, so it is cleared right after End to keep
    // it from running once id is gone.
    lane->onEnd = [&] { c.finish(id); };
    ASSERT_FALSE(host->EndDictation());
    lane->onEnd = nullptr;
    const core::Snapshot snap = state->Snapshot();
    EXPECT_EQ(snap.Dictation, c.phase);
    EXPECT_EQ(snap.Voice.Busy, c.busy);
    // A still-busy dictation needs its delivery mark before the next case can start, and the mark
    // clears the phase either way.
    if (c.busy) {
      EXPECT_TRUE(host->DictationDelivered(id));
    }
    EXPECT_EQ(state->Snapshot().Dictation, "");
  }
}

TEST_F(dictationTest, EndWithoutADictationOnlyClearsThePhase) {
  state->SetDictation("polishing");
  const core::VoiceState before = state->Snapshot().Voice;
  ASSERT_FALSE(host->EndDictation());
  EXPECT_EQ(state->Snapshot().Dictation, "");
  // The whole VoiceState is compared, so any field EndDictation touched would fail here.
  EXPECT_EQ(state->Snapshot().Voice, before);
  EXPECT_TRUE(lane->copy().empty());
  EXPECT_FALSE(probe->endCueRequested());
}

TEST_F(dictationTest, CancelDuringCaptureAbortsWithTheEndCueAndNoOutcome) {
  const uint64_t id = start();
  ASSERT_FALSE(apply(VoiceAction::VoiceCancelDictation));
  // A cancel during capture aborts the lane rather than ending it, so there is no delivery id and
  // no outcome to mark.
  EXPECT_EQ(laneCalls("abort"), std::vector<std::string>{"abort"});
  EXPECT_TRUE(laneCalls("end").empty());
  EXPECT_FALSE(host->DictationDelivered(id));
  const core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Dictation, "");
  EXPECT_TRUE(snap.Muted);
  EXPECT_TRUE(played(earcon::Kind::DictateDone));
  EXPECT_EQ(probe->mic().deliverID, 0u);
}

TEST_F(dictationTest, ProcessingCancelBeforeAndAfterTheLaneClaimedIt) {
  const uint64_t id = deliver();
  // Marking the lane inactive makes the dictation look past capture and in processing.
  lane->active = false;
  ASSERT_TRUE(host->DictationPhase(id, "polishing", "ja", true));

  // The lane already claimed the operation: too late.
  lane->cancelProcessing = false;
  // The lane refuses the cancel, so the host answers ErrVoiceBusy and clears CanCancelProcessing.
  Error err = apply(VoiceAction::VoiceCancelDictation);
  EXPECT_TRUE(Is(err, core::ErrVoiceBusy)) << err.Text();
  EXPECT_FALSE(state->Snapshot().Voice.CanCancelProcessing);
  EXPECT_TRUE(Is(apply(VoiceAction::VoiceCancelDictation), core::ErrVoiceBusy))
      << "nothing left to cancel while the delivery runs";

  // Still cancellable: the lane takes it and reports the outcome later.
  ASSERT_TRUE(host->DictationPhase(id, "polishing", "ja", true));
  // Two cancel_processing calls are expected: the refused one and this accepted one. The second
  // refusal before it never reached the lane because the flag was already cleared.
  lane->cancelProcessing = true;
  EXPECT_FALSE(apply(VoiceAction::VoiceCancelDictation));
  EXPECT_EQ(laneCalls("cancel_processing"),
            (std::vector<std::string>{"cancel_processing:" + std::to_string(id),
                                      "cancel_processing:" + std::to_string(id)}));
  // An accepted cancel leaves the delivery pending until the lane reports, so the mark is still
  // taken.
  EXPECT_TRUE(host->DictationDelivered(id));
}

TEST_F(dictationTest, TranslationRetry) {
  dictation::TranslationRetry retry{
      .RecordID = "r1", .Heard = "hello", .TargetLanguage = "ja", .App = "app.one"};
  // An expected revision one ahead of the current one is refused as stale.
  EXPECT_TRUE(Is(host->RetryDictationTranslation(Background(), revision() + 1, retry),
                 core::ErrVoiceStale));

  // A lane that answers busy: the error as it is, the voice not busy with an empty phase.
  lane->setRetryErr(qv::New("dictation: the lane is busy"));
  // The lane's error comes back unchanged, leaving no busy voice, no phase and no microphone
  // delivery.
  Error err = host->RetryDictationTranslation(Background(), revision(), retry);
  EXPECT_EQ(err.Text(), "dictation: the lane is busy");
  core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Dictation, "");
  EXPECT_EQ(probe->mic().deliverID, 0u);

  lane->setRetryErr(nullptr);
  // A successful retry gets a fresh voice id, which is passed to the lane. It puts the voice into
  // busy dictation with the retry's target language and the phase "polishing".
  ASSERT_FALSE(host->RetryDictationTranslation(Background(), revision(), retry));
  snap = state->Snapshot();
  const uint64_t id = snap.Voice.ID;
  EXPECT_EQ(laneCalls("retry").back(), "retry:" + std::to_string(id));
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceDictation);
  EXPECT_TRUE(snap.Voice.Busy);
  EXPECT_EQ(snap.Voice.TargetLanguage, "ja");
  EXPECT_EQ(snap.Dictation, "polishing");
  EXPECT_TRUE(host->DictationDelivered(id));
  EXPECT_FALSE(state->Snapshot().Voice.Busy);

  (void)start();
  // A retry is refused as busy while a dictation is being captured.
  EXPECT_TRUE(
      Is(host->RetryDictationTranslation(Background(), revision(), retry), core::ErrVoiceBusy))
      << "a dictation is being captured";
}

TEST_F(dictationTest, RetryDuringAConversationMutesItsMicrophoneWhenDelivered) {
  // A conversation leaves the microphone unmuted. The retry switches the mode to dictation, and
  // its delivery mutes the microphone while the session stays open.
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  ASSERT_FALSE(state->Snapshot().Muted);
  dictation::TranslationRetry retry{
      .RecordID = "r1", .Heard = "hello", .TargetLanguage = "ja", .App = "app.one"};
  ASSERT_FALSE(host->RetryDictationTranslation(Background(), revision(), retry));
  EXPECT_EQ(state->Snapshot().Voice.Mode, VoiceMode::VoiceDictation);
  EXPECT_TRUE(host->DictationDelivered(state->Snapshot().Voice.ID));
  EXPECT_TRUE(state->Snapshot().Muted);
  EXPECT_TRUE(state->Snapshot().SessionOpen);
}

TEST_F(dictationTest, ToggleWhileRecordingFinishesEvenDuringTeardown) {
  const uint64_t id = start();
  // During voice teardown a conversation toggle is refused, but the dictation toggle still ends
  // the capture and delivers it, without a cue.
  probe->beginVoiceTeardown();
  EXPECT_TRUE(Is(apply(VoiceAction::VoiceToggleConversation), core::ErrVoiceBusy));
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleDictation));
  EXPECT_EQ(laneCalls("end"), std::vector<std::string>{"end"});
  EXPECT_EQ(probe->mic().deliverID, id);
  EXPECT_FALSE(probe->endCueRequested()) << "no cue while the voice is torn down";
}

TEST_F(dictationTest, EndingTheSessionDeliversACapturedDictation) {
  const uint64_t id = start();
  // Ending the session ends the lane instead of aborting it. The voice mode goes to none but stays
  // busy until the delivery mark.
  ASSERT_FALSE(host->EndSession());
  EXPECT_EQ(laneCalls("end"), std::vector<std::string>{"end"});
  EXPECT_TRUE(laneCalls("abort").empty());
  EXPECT_FALSE(state->Snapshot().SessionOpen);
  EXPECT_EQ(state->Snapshot().Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_TRUE(state->Snapshot().Voice.Busy) << "its delivery is still awaited";
  EXPECT_TRUE(host->DictationDelivered(id));
  EXPECT_FALSE(state->Snapshot().Voice.Busy);
}

TEST_F(dictationTest, ACancelInProgressWinsOverTheSessionEnd) {
  start();
  // prepare builds the cancel's plan without running it, so EndSession runs between prepare and
  // runPlan. The session end leaves the lane unended, and the plan then aborts it.
  Result<voicePlan> cancel =
      probe->prepare({.Action = VoiceAction::VoiceCancelDictation, .ExpectedRevision = revision()});
  ASSERT_TRUE(cancel) << cancel.error().Text();
  ASSERT_FALSE(host->EndSession());
  EXPECT_TRUE(laneCalls("end").empty());
  ASSERT_FALSE(probe->runPlan(*cancel));
  EXPECT_EQ(laneCalls("abort"), std::vector<std::string>{"abort"});
  EXPECT_EQ(probe->mic().deliverID, 0u);
}

TEST_F(dictationTest, AClosedHostRefusesLateReports) {
  const uint64_t id = deliver();
  // After Close, late reports are refused and voice actions or starts fail with ErrVoiceStale.
  ASSERT_FALSE(host->Close());
  EXPECT_FALSE(host->DictationPhase(id, "delivering", "", false));
  EXPECT_FALSE(host->DictationDelivered(id));
  EXPECT_TRUE(Is(apply(VoiceAction::VoiceToggleConversation), core::ErrVoiceStale));
  EXPECT_TRUE(Is(host->StartDictation(), core::ErrVoiceStale));
}

}  // namespace
}  // namespace qv::runtimehost
