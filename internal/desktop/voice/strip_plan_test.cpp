/*
 * Checks the strip plan with the English message table, comparing each plan as one line built by
 * Describe. This covers every conversation turn and dictation phase, result-line timing and
 * repairs, the dictation clock, and composeStripPlan's notice priority, repair gating and panel
 * direction. The completion plate and the panel row fallback are checked last.
 */
#include "internal/desktop/voice/strip_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/desktop/app/english_app_test.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using core::VoiceMode;

// Voice ID 9 matches the feedback ID the result tests use, and the session is open, so permission
// notices stay off unless a case closes it.
core::Snapshot withVoice(VoiceMode mode, bool busy = false, std::string phase = "") {
  core::Snapshot s;
  s.SessionOpen = true;
  s.Voice.ID = 9;
  s.Voice.Mode = mode;
  s.Voice.Busy = busy;
  s.Dictation = std::move(phase);
  return s;
}

// The plan's controls and words as one comparable line.
std::string Describe(const stripPlan& p) {
  // Expected strings depend on this format and on the flag order below. Flag names are test
  // labels; for example "mute" stands for CanToggleConversation.
  std::string out = p.Visible ? "visible" : "hidden";
  out += " [" + p.Label + "] " + p.Text;
  if (!p.Subtitle.empty()) out += " (" + p.Subtitle + ")";
  struct Flag {
    bool on;
    const char* name;
  };
  for (Flag f :
       {Flag{p.Trouble, "trouble"}, Flag{p.Tidying, "tidying"}, Flag{p.Complete, "complete"},
        Flag{p.CanFinish, "finish"}, Flag{p.CanCancel, "cancel"},
        Flag{p.CanToggleConversation, "mute"}, Flag{p.CanEndConversation, "end"},
        Flag{p.CanExpand, "expand"}, Flag{p.CanTalk, "talk"}, Flag{p.CanSend, "send"},
        Flag{p.CanCancelRound, "cancelRound"}, Flag{p.CanRestoreAutomatic, "automatic"},
        Flag{p.CanUseOriginal, "original"}, Flag{p.CanRetry, "retry"},
        Flag{p.CanDismiss, "dismiss"}, Flag{p.CanChooseLanguage, "language"},
        Flag{p.CanCopyOriginal, "copy"}, Flag{p.CanRetryTranslation, "retranslate"},
        Flag{p.NeedsTranslationConsent, "consent"}}) {
    if (f.on) out += std::string(" ") + f.name;
  }
  return out;
}

TEST(PlanStripTest, VoiceStates) {
  struct Case {
    const char* name;
    std::function<core::Snapshot()> snap;
    std::string want;
  };
  std::vector<Case> cases = {
      {"muted conversation",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceConversation);
         s.Muted = true;
         return s;
       },
       "visible [Talk] Muted mute end expand"},
      {"idle automatic conversation", [] { return withVoice(VoiceMode::VoiceConversation); },
       "visible [Talk] Talk (Listening) mute end expand talk"},
      {"idle manual conversation with a failed turn",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceConversation);
         s.Voice.ConversationInput = core::ConversationInput::ConversationManual;
         s.Voice.ConversationFailure = core::ConversationInputFailure::ConversationInputLimit;
         return s;
       },
       "visible [Talk] Talk trouble mute end expand talk automatic"},
      {"turn starting",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceConversation);
         s.Voice.ConversationTurn = core::ConversationTurn::ConversationStarting;
         return s;
       },
       "visible [Talk] Starting mute end expand cancelRound"},
      {"turn recording",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceConversation);
         s.Voice.ConversationTurn = core::ConversationTurn::ConversationRecording;
         return s;
       },
       "visible [Talk] Done mute end expand send cancelRound"},
      {"turn finishing",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceConversation);
         s.Voice.ConversationTurn = core::ConversationTurn::ConversationFinishing;
         return s;
       },
       "visible [Talk] Finishing mute end expand cancelRound"},
      {"dictation starting", [] { return withVoice(VoiceMode::VoiceDictation, true); },
       "visible [Dictation] Starting"},
      {"dictation listening",
       [] { return withVoice(VoiceMode::VoiceDictation, true, "listening"); },
       "visible [Dictation] Recording finish cancel language"},
      {"translating while the microphone starts",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceDictation, true);
         s.Voice.TargetLanguage = "en";
         return s;
       },
       "visible [Dictation] Translating"},
      {"translated dictation listening",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceDictation, true, "listening");
         s.Voice.TargetLanguage = "en";
         return s;
       },
       "visible [Dictation] Recording finish cancel language"},
      {"polishing without cancel",
       [] { return withVoice(VoiceMode::VoiceDictation, true, "polishing"); },
       "visible [Dictation] Thinking tidying"},
      {"polishing that can be cancelled",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceDictation, true, "polishing");
         s.Voice.CanCancelProcessing = true;
         return s;
       },
       "visible [Dictation] Thinking tidying cancel"},
      {"translating while polishing",
       [] {
         core::Snapshot s = withVoice(VoiceMode::VoiceDictation, true, "polishing");
         s.Voice.TargetLanguage = "ja";
         return s;
       },
       "visible [Dictation] Translating tidying language"},
      {"delivering", [] { return withVoice(VoiceMode::VoiceDictation, true, "delivering"); },
       "visible [Dictation] Recording"},
      {"no voice", [] { return withVoice(VoiceMode::VoiceNone); }, "hidden [] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty feedback, so a hidden dictation can only come from the snapshot.
    stripPlan p = planStrip(c.snap(), {}, M(), t0);
    EXPECT_EQ(Describe(p), c.want);
  }
}

TEST(PlanStripTest, ResultLines) {
  dictation::history::Record rec;
  rec.ID = "r1";
  // Padded with spaces, but still not blank, so repairs are offered.
  rec.Heard = " heard words ";
  rec.Recording = "r1.wav";
  struct Case {
    const char* name;
    std::function<void(core::Snapshot&, stripFeedback&)> set;
    Duration age;
    std::string want;
  };
  std::vector<Case> cases = {
      {"fresh line", [](core::Snapshot&, stripFeedback&) {}, 3999ms, "visible [] Inserted"},
      {"a line fades after 4 s", [](core::Snapshot&, stripFeedback&) {}, 4s, "hidden [] "},
      {"another voice id", [](core::Snapshot& s, stripFeedback&) { s.Voice.ID = 10; }, 1s,
       "hidden [] "},
      {"a new dictation is busy", [](core::Snapshot& s, stripFeedback&) { s.Voice.Busy = true; },
       1s, "visible [Dictation] Starting"},
      {"trouble stays", [](core::Snapshot&, stripFeedback& f) { f.Trouble = true; }, 1h,
       "visible [] Inserted trouble original retry dismiss"},
      {"trouble without heard text or recording",
       [](core::Snapshot&, stripFeedback& f) {
         f.Trouble = true;
         f.Record.Heard = "  ";
         f.Record.Recording.clear();
       },
       1s, "visible [] Inserted trouble dismiss"},
      {"failed translation",
       [](core::Snapshot&, stripFeedback& f) {
         f.Trouble = true;
         f.Record.TargetLanguage = "en";
       },
       1s, "visible [] Inserted trouble dismiss copy retranslate"},
      {"translation needs consent",
       [](core::Snapshot&, stripFeedback& f) {
         f.Trouble = true;
         f.Record.TargetLanguage = "en";
         f.Record.Outcome = "translation-unavailable";
       },
       1s, "visible [] Inserted trouble dismiss copy retranslate consent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s = withVoice(VoiceMode::VoiceDictation);
    // Matches withVoice's ID, and the line was made at t0, so each case's age decides its
    // freshness.
    stripFeedback f{9, "Inserted", false, t0, rec};
    c.set(s, f);
    stripPlan p = planStrip(s, f, M(), t0 + c.age);
    EXPECT_EQ(Describe(p), c.want);
    // A trouble plan must carry the feedback's ID and record for the repairs to act on.
    if (p.Trouble) {
      EXPECT_EQ(p.ID, 9u);
      EXPECT_EQ(p.Record, f.Record);
    }
  }
  EXPECT_EQ(dictBarResult("x", Time{}, t0), "") << "a line without a time never shows";
}

TEST(PlanStripTest, DictationClock) {
  struct Case {
    Time since, now;
    std::string want;
  };
  // Truncation, minutes past 59, and the zero and future starts that give no clock.
  Case cases[] = {
      {t0, t0 + 61s, "1:01"}, {t0, t0 + 1h, "60:00"}, {t0, t0 + 999ms, "0:00"},
      {Time{}, t0, ""},       {t0 + 1s, t0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dictationClock(c.since, c.now), c.want);
}

TEST(ComposeStripPlanTest, OverridesAndRepairs) {
  dictation::history::Record rec;
  rec.ID = "r1";
  rec.Heard = "words";
  rec.Recording = "r1.wav";
  core::Confirmation voiceConfirm;
  // The expected text shows this Kind chooses the Confirm message rather than Hold.
  voiceConfirm.Kind = "voice";
  struct Case {
    const char* name;
    std::function<void(core::Snapshot&, stripInputs&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"repairs need their hooks", [](core::Snapshot&, stripInputs& in) { in.canRetry = false; },
       "visible [] Failed trouble original dismiss"},
      {"a repair under way hides both",
       [](core::Snapshot&, stripInputs& in) { in.retrying = {"r1"}; },
       "visible [] Failed trouble dismiss"},
      {"a fresh voice error wins over the permission notice",
       [](core::Snapshot& s, stripInputs& in) {
         s.SessionOpen = false;
         in.permissionDenied = true;
         in.voiceErr = "Try again.";
         // Three seconds old is inside the 4-second window; the next case sits exactly on its edge
         // and is dropped.
         in.voiceErrAt = t0 - 3s;
       },
       "visible [] Try again. trouble expand"},
      {"an old voice error shows nothing",
       [](core::Snapshot&, stripInputs& in) {
         in.voiceErr = "Try again.";
         in.voiceErrAt = t0 - 4s;
       },
       "visible [] Failed trouble original retry dismiss"},
      {"denied",
       [](core::Snapshot& s, stripInputs& in) {
         s.SessionOpen = false;
         in.permissionDenied = true;
       },
       "visible [] Microphone access denied trouble expand"},
      {"pending",
       [](core::Snapshot& s, stripInputs& in) {
         s.SessionOpen = false;
         in.permissionPending = true;
       },
       "visible [] Waiting for permission expand"},
      {"permission notices never show in a session",
       [](core::Snapshot& s, stripInputs& in) {
         // The session stays open, so the pending flag is ignored and the empty plan stays hidden.
         s.Voice.Mode = VoiceMode::VoiceNone;
         in.permissionPending = true;
       },
       "hidden [] "},
      {"a confirmation fills an empty strip",
       [&](core::Snapshot& s, stripInputs&) {
         s.Voice.Mode = VoiceMode::VoiceNone;
         s.Pending = voiceConfirm;
       },
       "visible [] Listening for your answer expand"},
      {"but never replaces a visible plan",
       [&](core::Snapshot& s, stripInputs&) { s.Pending = voiceConfirm; },
       "visible [] Failed trouble original retry dismiss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s = withVoice(VoiceMode::VoiceDictation);
    stripInputs in;
    // The base for every case: a trouble line with heard text, a recording and both hooks present.
    in.feedback = {9, "Failed", true, t0, rec};
    in.canDeliver = in.canRetry = true;
    c.set(s, in);
    EXPECT_EQ(Describe(composeStripPlan(s, in, M(), t0)), c.want);
  }
  // The panel control's direction.
  stripInputs in;
  // All four combinations check that ExpandDown is open XOR top, even for a conversation plan.
  for (bool open : {false, true}) {
    for (bool top : {false, true}) {
      in.panelOpen = open;
      in.rowOnTop = top;
      stripPlan p = composeStripPlan(withVoice(VoiceMode::VoiceConversation), in, M(), t0);
      EXPECT_EQ(p.PanelOpen, open);
      EXPECT_EQ(p.ExpandDown, open != top);
    }
  }
}

TEST(ComposeStripPlanTest, CompletionPlateAndPanelRow) {
  stripPlan hidden;
  stripPlan plate = stripPlanWithCompletion(hidden, true, M());
  // A hidden plan while finishing becomes the plate. A hidden plan that is not finishing, and any
  // visible plan, pass through unchanged.
  EXPECT_EQ(Describe(plate), "visible [Dictation] Thinking tidying complete");
  EXPECT_EQ(stripPlanWithCompletion(hidden, false, M()), hidden);
  stripPlan shown = planStrip(withVoice(VoiceMode::VoiceConversation), {}, M(), t0);
  EXPECT_EQ(stripPlanWithCompletion(shown, true, M()), shown);

  stripInputs in;
  in.panelOpen = true;
  stripPlan off = panelRowFallback(hidden, in, M());
  EXPECT_EQ(Describe(off), "hidden [] Microphone is off expand");
  EXPECT_TRUE(off.PanelOpen);
  // Open panel with the row not on top, so the control points down.
  EXPECT_TRUE(off.ExpandDown);
  EXPECT_EQ(panelRowFallback(shown, in, M()), shown);
}

}  // namespace
}  // namespace qv::desktop
