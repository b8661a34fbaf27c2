/*
 * Table tests of the visual decisions: the orb plan for each mode, phase and snapshot; the phase
 * words written into a conversation plan; the row budgets and the dictation level slot under fixed
 * or unmeasurable text; and the placement of the orb window above the strip. Each case is named in
 * its trace.
 */
#include "internal/desktop/voice/voice_visual.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/desktop/app/english_app_test.h"

namespace qv::desktop {
namespace {

using orb::Phase;
using ui::Rect;

// A measure that reports the same width for any text and size.
measureFunc Fixed(float w) {
  return [w](std::string_view, float) -> std::optional<float> { return w; };
}
// A measure that never answers, to reach the branches for unmeasured text.
measureFunc Unknown() {
  return [](std::string_view, float) -> std::optional<float> { return std::nullopt; };
}

// A visible, labelled conversation plate with the talk control, which both withPhaseWords and the
// conversation budget branch accept.
stripPlan conversationPlan() {
  stripPlan p;
  p.Visible = true;
  p.Mode = core::VoiceMode::VoiceConversation;
  p.Label = "Talk";
  p.Text = "Talk";
  p.CanTalk = true;
  p.Subtitle = "Listening";
  return p;
}
// A labelled dictation plate without the talk control, which the budgets below treat as a running
// dictation.
stripPlan runningPlan() {
  stripPlan p;
  p.Visible = true;
  p.Mode = core::VoiceMode::VoiceDictation;
  p.Label = "Dictation";
  p.Text = "Recording";
  return p;
}
// The session is open by default, so conversation cases pass the SessionOpen check; the phase goes
// into Dictation, where the tests use listening, polishing and delivering.
core::Snapshot snap(core::VoiceMode mode, bool busy = false, std::string phase = "") {
  core::Snapshot s;
  s.SessionOpen = true;
  s.Voice.Mode = mode;
  s.Voice.Busy = busy;
  s.Dictation = std::move(phase);
  return s;
}

TEST(VoiceVisualTest, Plans) {
  using core::VoiceMode;
  struct Case {
    const char* name;
    stripPlan plan;
    core::Snapshot s;
    Phase phase;
    bool joined, reduced;
    voiceVisualPlan want;
  };
  stripPlan trouble = conversationPlan();
  trouble.Trouble = true;
  stripPlan complete = runningPlan();
  complete.Complete = true;
  // Muted in a conversation: the orb may still show, but the level is not sampled.
  core::Snapshot muted = snap(VoiceMode::VoiceConversation);
  muted.Muted = true;
  core::Snapshot closed = snap(VoiceMode::VoiceConversation);
  closed.SessionOpen = false;
  // Busy and listening but muted: dictation samples anyway.
  core::Snapshot mutedDictation = snap(VoiceMode::VoiceDictation, true, "listening");
  mutedDictation.Muted = true;
  // Each want lists Phase, LargeOrb, Wave, Scan and Capture in the struct's order; a want with
  // only a phase is the bare plan.
  Case cases[] = {
      {"listening",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Listen,
       false,
       false,
       {Phase::Listen, true, true, false, true}},
      {"joined: wave without orb",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Hear,
       true,
       false,
       {Phase::Hear, false, true, false, true}},
      {"muted in Listen does not capture",
       conversationPlan(),
       muted,
       Phase::Listen,
       false,
       false,
       {Phase::Listen, true, true, false, false}},
      {"muted phase never wants the orb",
       conversationPlan(),
       muted,
       Phase::Muted,
       false,
       false,
       {Phase::Muted, false, true, false, false}},
      {"off never wants the orb",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Off,
       false,
       false,
       {Phase::Off, false, true, false, false}},
      {"work scans",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Work,
       false,
       false,
       {Phase::Work, true, true, true, false}},
      {"reduced motion: no scan",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Work,
       false,
       true,
       {Phase::Work, true, true, false, false}},
      {"reduced motion: no capture",
       conversationPlan(),
       snap(VoiceMode::VoiceConversation),
       Phase::Hear,
       false,
       true,
       {Phase::Hear, true, true, false, false}},
      {"closed session: bare",
       conversationPlan(),
       closed,
       Phase::Speak,
       false,
       false,
       {Phase::Speak}},
      {"trouble: bare",
       trouble,
       snap(VoiceMode::VoiceConversation),
       Phase::Listen,
       false,
       false,
       {Phase::Listen}},
      {"hidden: bare",
       stripPlan{},
       snap(VoiceMode::VoiceConversation),
       Phase::Listen,
       false,
       false,
       {Phase::Listen}},
      {"complete plate",
       complete,
       snap(VoiceMode::VoiceNone),
       Phase::Off,
       false,
       false,
       {Phase::Polishing, false, true, false, false}},
      {"no voice mode: bare",
       runningPlan(),
       snap(VoiceMode::VoiceNone),
       Phase::Hold,
       false,
       false,
       {Phase::Hold}},
      {"muted dictation still captures",
       runningPlan(),
       mutedDictation,
       Phase::Off,
       false,
       false,
       {Phase::Dictating, false, true, false, true}},
      {"polishing scans",
       runningPlan(),
       snap(VoiceMode::VoiceDictation, true, "polishing"),
       Phase::Off,
       false,
       false,
       {Phase::Polishing, false, true, true, false}},
      {"delivering: a flat wave",
       runningPlan(),
       snap(VoiceMode::VoiceDictation, true, "delivering"),
       Phase::Listen,
       false,
       false,
       {Phase::Off, false, true, false, false}},
      {"an idle dictation: bare",
       runningPlan(),
       snap(VoiceMode::VoiceDictation),
       Phase::Listen,
       false,
       false,
       {Phase::Listen}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voiceVisualPlan got = planVoiceVisual(c.plan, c.s, c.phase, c.joined, c.reduced);
    // Compared field by field, so a failure names the flag that differs.
    EXPECT_EQ(got.Phase, c.want.Phase);
    EXPECT_EQ(got.LargeOrb, c.want.LargeOrb);
    EXPECT_EQ(got.Wave, c.want.Wave);
    EXPECT_EQ(got.Scan, c.want.Scan);
    EXPECT_EQ(got.Capture, c.want.Capture);
  }
}

TEST(VoiceVisualTest, PhaseWords) {
  // The English texts; the expectations are written against them, not against literal words.
  const i18n::VoiceStripText& t = M().VoiceStrip;
  core::Confirmation voice;
  // With the snapshot's defaults this kind passes the voice check, since the voice confirmation
  // case expects Confirm.
  voice.Kind = "voice";
  struct Case {
    const char* name;
    Phase phase;
    std::function<void(core::Snapshot&, stripPlan&)> set;
    std::string_view text, subtitle;
    bool canTalk;
  };
  std::vector<Case> cases = {
      {"hear", Phase::Hear, [](core::Snapshot&, stripPlan&) {}, t.TalkShort, t.Hear, true},
      {"speak", Phase::Speak, [](core::Snapshot&, stripPlan&) {}, t.TalkShort, t.Speak, true},
      {"work", Phase::Work, [](core::Snapshot&, stripPlan&) {}, t.TalkShort, t.Work, true},
      {"hold by click", Phase::Hold, [](core::Snapshot&, stripPlan&) {}, t.Hold, "", false},
      {"voice confirmation", Phase::Hold, [&](core::Snapshot& s, stripPlan&) { s.Pending = voice; },
       t.Confirm, "", false},
      {"voice confirmation while muted needs a click", Phase::Hold,
       [&](core::Snapshot& s, stripPlan&) {
         // Muting alone turns the confirm word back into Hold.
         s.Pending = voice;
         s.Muted = true;
       },
       t.Hold, "", false},
      {"voice confirmation with manual input", Phase::Hold,
       [&](core::Snapshot& s, stripPlan&) {
         // Manual input alone also gives Hold.
         s.Pending = voice;
         s.Voice.ConversationInput = core::ConversationInput::ConversationManual;
       },
       t.Hold, "", false},
      {"listen has no word", Phase::Listen, [](core::Snapshot&, stripPlan&) {}, t.TalkShort,
       t.Listening, true},
      {"no talk control: unchanged", Phase::Hold,
       [](core::Snapshot&, stripPlan& p) {
         // Without the talk control the plan is returned before any word is applied, so Done and
         // the subtitle stay.
         p.CanTalk = false;
         p.Text = "Done";
       },
       "Done", t.Listening, false},
      {"trouble: unchanged", Phase::Hear, [](core::Snapshot&, stripPlan& p) { p.Trouble = true; },
       t.TalkShort, t.Listening, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an open conversation and a plate reading TalkShort over Listening,
    // then applies its own change.
    core::Snapshot s = snap(core::VoiceMode::VoiceConversation);
    stripPlan p = conversationPlan();
    p.Text = std::string(t.TalkShort);
    p.Subtitle = std::string(t.Listening);
    c.set(s, p);
    // Only the phase of the visual plan is read.
    voiceVisualPlan v;
    v.Phase = c.phase;
    stripPlan got = withPhaseWords(p, s, v, M());
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.Subtitle, c.subtitle);
    EXPECT_EQ(got.CanTalk, c.canTalk);
  }
}

TEST(VoiceVisualTest, BudgetsAndLevelSlot) {
  // A 340 plate takes the slot for a text up to 121.5 points.
  EXPECT_EQ(dictationLevelSlot(runningPlan(), 340, Fixed(121.5f)), 56);
  // Half a point more and the text no longer leaves room.
  EXPECT_EQ(dictationLevelSlot(runningPlan(), 340, Fixed(122)), 0);
  EXPECT_EQ(dictationLevelSlot(runningPlan(), 340, Unknown()), 0);
  stripPlan line = runningPlan();
  line.Label.clear();
  EXPECT_EQ(dictationLevelSlot(line, 340, Fixed(10)), 0) << "a result line has no meter";

  // The dictation plate is capped at 340 under a 420 limit, and a 50-point text leaves room for
  // the 56 slot.
  EXPECT_EQ(stripRowBudget(runningPlan(), 420, Fixed(50)), (voiceRowBudget{340, 56, true}));
  // A negative limit becomes 0, and a 0 plate has no room for the slot; it still counts as
  // measured.
  EXPECT_EQ(stripRowBudget(runningPlan(), -5, Fixed(50)), (voiceRowBudget{0, 0, true}));
  // A conversation plate is not measured, so Unknown still reports Measured.
  EXPECT_EQ(stripRowBudget(conversationPlan(), 359, Unknown()), (voiceRowBudget{359, 0, true}));
  EXPECT_EQ(stripRowBudget(conversationPlan(), 360, Unknown()), (voiceRowBudget{360, 72, true}));
  // Visible with no mode and no label, it is neither a running dictation nor a labelled plate, so
  // its row width is measured.
  stripPlan notice;
  notice.Visible = true;
  notice.Text = "Waiting";
  EXPECT_EQ(stripRowBudget(notice, 360, Fixed(40)), (voiceRowBudget{58, 0, true}));
  // The measured width is capped at the limit.
  EXPECT_EQ(stripRowBudget(notice, 50, Fixed(40)), (voiceRowBudget{50, 0, true}));
  // Unmeasurable: the plate takes the whole limit and is flagged as not measured.
  EXPECT_EQ(stripRowBudget(notice, 360, Unknown()), (voiceRowBudget{360, 0, false}));
}

TEST(VoiceVisualTest, OrbAboveTheStrip) {
  // A 1280 by 776 work area whose top is at y 24.
  Rect work{0, 24, 1280, 776};
  struct Case {
    const char* name;
    Rect strip, work;
    bool show;
    Rect plate, ball;
    bool visible;
  };
  // Traced: the joint box starts 148 + 8 = 156 above the strip, so a strip at y 660 puts the orb
  // at 504. Near the top the box is clamped to y 24 and the plate lands at 24 + 156 = 180. A
  // 120-wide strip at x 500 widens the box to 148 at x 486, and the orb sits there. A 199-high
  // work area is below the pair's height.
  Case cases[] = {
      {"room above",
       {460, 660, 360, 44},
       work,
       true,
       {460, 660, 360, 44},
       {566, 504, 148, 148},
       true},
      {"too near the top: pushed down",
       {460, 30, 360, 44},
       work,
       true,
       {460, 180, 360, 44},
       {566, 24, 148, 148},
       true},
      {"a narrow strip centred under the orb",
       {500, 660, 120, 44},
       work,
       true,
       {500, 660, 120, 44},
       {486, 504, 148, 148},
       true},
      {"a work area 199 high",
       {0, 100, 360, 44},
       {0, 0, 800, 199},
       true,
       {0, 100, 360, 44},
       {},
       false},
      {"not shown", {460, 660, 360, 44}, work, false, {460, 660, 360, 44}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visualRects r = voiceVisualRects(c.strip, c.work, c.show);
    EXPECT_EQ(r.plate, c.plate);
    EXPECT_EQ(r.ball, c.ball);
    EXPECT_EQ(r.visible, c.visible);
  }
}

}  // namespace
}  // namespace qv::desktop
