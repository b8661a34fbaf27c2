// Task card, consent and snapshot tests of State.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/state.h"

namespace qv::core {
namespace {

// Converts whole seconds to a Time through nanoseconds, so 10 becomes 10'000'000'000.
Time timeAt(int64_t seconds) { return FromUnixNano(seconds * 1'000'000'000); }

// Steps are numbered from 1, so taskWith(s, 2) holds "step 1" and "step 2" under ID t1.
Task taskWith(TaskStatus status, int steps = 0) {
  Task t;
  t.ID = "t1";
  t.Title = "tidy downloads";
  t.Status = status;
  for (int i = 1; i <= steps; ++i) t.Steps.push_back("step " + std::to_string(i));
  return t;
}

Operation writeOp() {
  Operation op;
  op.ID = "call_1";
  op.Name = "files_write";
  op.Args = R"({"path":"notes.txt","content":"hi"})";
  op.Workdir = "/tmp/work";
  op.Targets = {"/tmp/work/notes.txt"};
  return op;
}

// Opened at 10 s and expiring at 40 s, with ID 3 and a non-empty digest, so only the session and
// generation decide whether SetConfirmation accepts it.
Confirmation confirmationFor(uint64_t generation) {
  Confirmation c;
  c.ID = 3;
  c.Generation = generation;
  c.OperationDigest = "d1g3st";
  c.OpenedAt = timeAt(10);
  c.ExpiresAt = timeAt(40);
  c.Kind = "click";
  return c;
}

TEST(TaskCard, SetTaskRequiresIDAndStoresStepsAsGiven) {
  auto st = NewState();
  Error err = st->SetTask(Task{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "task ID is required");
  EXPECT_FALSE(st->Snapshot().Task.has_value());

  // Twenty steps, more than taskStepLimit, are kept as given because only AppendTaskStep trims.
  ASSERT_FALSE(st->SetTask(taskWith(TaskStatus::Running, 20)));
  EXPECT_EQ(st->Snapshot().Task->Steps.size(), 20u) << "SetTask applies no limit";

  ASSERT_FALSE(st->AppendTaskStep("t1", "step 21"));
  std::vector<std::string> steps = st->Snapshot().Task->Steps;
  ASSERT_EQ(steps.size(), taskStepLimit);
  // 21 steps trimmed to the newest 8 leave step 14 as the oldest (21 - 8 + 1).
  EXPECT_EQ(steps.front(), "step 14");
  EXPECT_EQ(steps.back(), "step 21");

  // An empty ID refused later leaves the stored card alone.
  EXPECT_TRUE(st->SetTask(Task{}));
  EXPECT_EQ(st->Snapshot().Task->ID, "t1");
}

// Cases cover each active status, final statuses, a foreign ID, no card, and empty steps in
// several situations.
TEST(TaskCard, AppendTaskStep) {
  struct Case {
    std::string name;
    bool haveCard;
    TaskStatus status;
    std::string taskID;
    std::string step;
    std::string wantErr;  // empty: success
    size_t wantSteps;
  };
  // Empty steps succeed whatever the card, even a final card with another ID, because
  // AppendTaskStep returns before looking at it. A wantSteps of 3 means the two seeded steps plus
  // the new one.
  const std::vector<Case> cases = {
      {"running card", true, TaskStatus::Running, "t1", "s", "", 3},
      {"pending card", true, TaskStatus::Pending, "t1", "s", "", 3},
      {"cancelling card", true, TaskStatus::Cancelling, "t1", "s", "", 3},
      {"done card", true, TaskStatus::Done, "t1", "s", "step does not belong to an active task", 2},
      {"unknown card", true, TaskStatus::Unknown, "t1", "s",
       "step does not belong to an active task", 2},
      {"other task", true, TaskStatus::Running, "t2", "s", "step does not belong to an active task",
       2},
      {"no card", false, TaskStatus::Running, "t1", "s", "step does not belong to an active task",
       0},
      {"empty step without a card", false, TaskStatus::Running, "t1", "", "", 0},
      {"empty step on a final card", true, TaskStatus::Failed, "t9", "", "", 2},
      {"empty step on an active card", true, TaskStatus::Running, "t1", "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewState();
    if (c.haveCard) {
      ASSERT_FALSE(st->SetTask(taskWith(c.status, 2)));
    }
    Error err = st->AppendTaskStep(c.taskID, c.step);
    EXPECT_EQ(err.Text(), c.wantErr);
    Snapshot s = st->Snapshot();
    EXPECT_EQ(s.Task.has_value(), c.haveCard);
    if (s.Task) {
      EXPECT_EQ(s.Task->Steps.size(), c.wantSteps);
      // A refused or empty step must not change the card's status either.
      EXPECT_EQ(s.Task->Status, c.status);
    }
  }
}

TEST(TaskCard, SetTaskOperation) {
  struct Case {
    std::string name;
    bool haveCard;
    TaskStatus status;
    std::string taskID;
    bool wantOK;
  };
  // Stopped is final, so like a missing card or another ID it is refused; Cancelling still counts
  // as active.
  const std::vector<Case> cases = {
      {"running card", true, TaskStatus::Running, "t1", true},
      {"cancelling card", true, TaskStatus::Cancelling, "t1", true},
      {"stopped card", true, TaskStatus::Stopped, "t1", false},
      {"other task", true, TaskStatus::Running, "t2", false},
      {"no card", false, TaskStatus::Running, "t1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewState();
    if (c.haveCard) {
      ASSERT_FALSE(st->SetTask(taskWith(c.status)));
    }
    // Kept in a local so it can be edited after the call, showing that the stored copy is
    // independent.
    Operation op = writeOp();
    Error err = st->SetTaskOperation(c.taskID, op);
    Snapshot s = st->Snapshot();
    if (c.wantOK) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(s.Task->Operation.has_value());
      EXPECT_EQ(*s.Task->Operation, writeOp());
      // The stored operation is a copy of the caller's.
      op.Args[2] = 'X';
      op.Targets.push_back("/etc/passwd");
      EXPECT_EQ(*st->Snapshot().Task->Operation, writeOp());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "operation does not belong to an active task");
      if (s.Task) {
        // A refused operation leaves the card without one, since taskWith sets none.
        EXPECT_FALSE(s.Task->Operation.has_value());
      }
    }
  }
}

// Walks one card through a consent, a finish with an unknown ID, a finish with its own ID, and two
// clears.
TEST(TaskCard, FinishAndClear) {
  auto st = NewState();
  st->OpenSession();
  // One OpenSession on a new state raises Generation from 0 to 1.
  uint64_t gen = st->Snapshot().Generation;
  ASSERT_FALSE(st->SetTask(taskWith(TaskStatus::Running, 1)));

  // An unknown id leaves the card but still drops the consent.
  ASSERT_FALSE(st->SetConfirmation(confirmationFor(gen)));
  st->FinishTask("nope", TaskStatus::Done);
  Snapshot s = st->Snapshot();
  EXPECT_EQ(*s.Task, taskWith(TaskStatus::Running, 1));
  EXPECT_FALSE(s.Pending.has_value());

  // A running card is not cleared.
  st->ClearFinishedTask();
  EXPECT_TRUE(st->Snapshot().Task.has_value());

  // A fresh consent is needed because the previous FinishTask removed the first one.
  ASSERT_FALSE(st->SetConfirmation(confirmationFor(gen)));
  st->FinishTask("t1", TaskStatus::Failed);
  s = st->Snapshot();
  EXPECT_EQ(s.Task->Status, TaskStatus::Failed);
  EXPECT_FALSE(s.Pending.has_value());
  // The returned Error tests true when the step is refused; Failed is a final status.
  EXPECT_TRUE(st->AppendTaskStep("t1", "late step")) << "a finished task takes no steps";
  st->ClearFinishedTask();
  EXPECT_FALSE(st->Snapshot().Task.has_value());
  st->ClearFinishedTask();  // nothing to clear
  EXPECT_FALSE(st->Snapshot().Task.has_value());
}

TEST(TaskCard, ClearFinishedTaskKeepsBlockingCards) {
  struct Case {
    TaskStatus status;
    bool kept;
  };
  // Unknown counts as final and is cleared, like Done, Failed and Stopped.
  const std::vector<Case> cases = {
      {TaskStatus::Running, true},  {TaskStatus::Pending, true}, {TaskStatus::Cancelling, true},
      {TaskStatus::Done, false},    {TaskStatus::Failed, false}, {TaskStatus::Stopped, false},
      {TaskStatus::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TaskStatusText(c.status)));
    auto st = NewState();
    ASSERT_FALSE(st->SetTask(taskWith(c.status)));
    st->ClearFinishedTask();
    EXPECT_EQ(st->Snapshot().Task.has_value(), c.kept);
  }
}

TEST(Consent, SetConfirmationChecks) {
  struct Case {
    std::string name;
    bool open;
    // Each case edits a valid consent and is given the current generation, so it can step one
    // below or above it.
    std::function<void(Confirmation&, uint64_t gen)> edit;
    bool wantOK;
  };
  const std::vector<Case> cases = {
      {"valid", true, [](Confirmation&, uint64_t) {}, true},
      {"kind and phrase are not checked", true,
       [](Confirmation& c, uint64_t) {
         c.Kind = "smoke signal";
         c.Phrase = "";
       },
       true},
      {"expires when opened", true, [](Confirmation& c, uint64_t) { c.ExpiresAt = c.OpenedAt; },
       false},
      {"expires before opened", true,
       [](Confirmation& c, uint64_t) { c.ExpiresAt = c.OpenedAt - seconds(1); }, false},
      {"id 0", true, [](Confirmation& c, uint64_t) { c.ID = 0; }, false},
      {"empty digest", true, [](Confirmation& c, uint64_t) { c.OperationDigest.clear(); }, false},
      {"older generation", true, [](Confirmation& c, uint64_t gen) { c.Generation = gen - 1; },
       false},
      {"newer generation", true, [](Confirmation& c, uint64_t gen) { c.Generation = gen + 1; },
       false},
      {"no session", false, [](Confirmation&, uint64_t) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewState();
    st->OpenSession();
    // OpenSession and EndSession raise Generation to 2, and an open case opens again for 3. So gen
    // is 3 when open and 2 when closed.
    st->EndSession();
    if (c.open) st->OpenSession();
    uint64_t gen = st->Snapshot().Generation;
    // A consent already waiting shows that a refusal changes nothing.
    Confirmation earlier = confirmationFor(gen);
    // ID 1 tells the waiting consent apart from the one under test, which carries ID 3.
    earlier.ID = 1;
    if (c.open) {
      ASSERT_FALSE(st->SetConfirmation(earlier));
    }

    Confirmation conf = confirmationFor(gen);
    c.edit(conf, gen);
    Error err = st->SetConfirmation(conf);
    Snapshot s = st->Snapshot();
    if (c.wantOK) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(s.Pending.has_value());
      EXPECT_EQ(*s.Pending, conf);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "invalid confirmation");
      // With the session open the earlier consent must survive the refusal; with it closed, none
      // was ever stored.
      if (c.open) {
        ASSERT_TRUE(s.Pending.has_value());
        EXPECT_EQ(*s.Pending, earlier);
      } else {
        EXPECT_FALSE(s.Pending.has_value());
      }
    }
  }
}

TEST(Consent, ClearedByClearAndEndSession) {
  auto st = NewState();
  st->OpenSession();
  // Generation 1 is current after the first OpenSession on a new state.
  ASSERT_FALSE(st->SetConfirmation(confirmationFor(1)));
  st->ClearConfirmation();
  EXPECT_FALSE(st->Snapshot().Pending.has_value());
  ASSERT_FALSE(st->SetConfirmation(confirmationFor(1)));
  // EndSession removes the consent as well as raising the generation.
  st->EndSession();
  EXPECT_FALSE(st->Snapshot().Pending.has_value());
}

TEST(Snapshot, InputCapturing) {
  struct Case {
    std::string name;
    bool open;
    bool muted;
    VoiceMode mode;
    ConversationInput input;
    ConversationTurn turn;
    std::string dictation;
    bool hearing;
    bool want;
  };
  using CI = ConversationInput;
  using CT = ConversationTurn;
  const VoiceMode conv = VoiceMode::VoiceConversation;
  const VoiceMode dict = VoiceMode::VoiceDictation;
  // Hearing varies apart from want, showing it has no effect. A dictation phase of listening under
  // VoiceNone or under an out-of-range mode still gives false.
  const std::vector<Case> cases = {
      {"automatic conversation", true, false, conv, CI::ConversationAutomatic, CT::ConversationIdle,
       "", false, true},
      {"automatic conversation while muted", true, true, conv, CI::ConversationAutomatic,
       CT::ConversationIdle, "", false, false},
      {"automatic conversation without session", false, false, conv, CI::ConversationAutomatic,
       CT::ConversationIdle, "", true, false},
      {"manual turn recording", true, false, conv, CI::ConversationManual,
       CT::ConversationRecording, "", false, true},
      {"manual turn idle", true, false, conv, CI::ConversationManual, CT::ConversationIdle, "",
       true, false},
      {"manual turn starting", true, false, conv, CI::ConversationManual, CT::ConversationStarting,
       "", false, false},
      {"manual turn finishing", true, false, conv, CI::ConversationManual,
       CT::ConversationFinishing, "", false, false},
      {"dictation listening", true, false, dict, CI::ConversationAutomatic, CT::ConversationIdle,
       "listening", false, true},
      {"dictation polishing", true, false, dict, CI::ConversationAutomatic, CT::ConversationIdle,
       "polishing", false, false},
      {"dictation listening while muted", true, true, dict, CI::ConversationAutomatic,
       CT::ConversationIdle, "listening", false, false},
      {"no mode", true, false, VoiceMode::VoiceNone, CI::ConversationAutomatic,
       CT::ConversationIdle, "listening", true, false},
      {"unexpected mode value", true, false, static_cast<VoiceMode>(7), CI::ConversationAutomatic,
       CT::ConversationRecording, "listening", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Snapshot is built directly, so InputCapturing is tested without any State.
    Snapshot s;
    s.SessionOpen = c.open;
    s.Muted = c.muted;
    s.Hearing = c.hearing;
    s.Voice.Mode = c.mode;
    s.Voice.ConversationInput = c.input;
    s.Voice.ConversationTurn = c.turn;
    s.Dictation = c.dictation;
    EXPECT_EQ(s.InputCapturing(), c.want);
  }
}

TEST(Snapshot, VoicePhaseChangesTogether) {
  auto st = NewState();
  VoiceState v;
  v.ID = 2;
  v.Revision = 11;
  v.Mode = VoiceMode::VoiceDictation;
  v.Busy = true;
  v.Since = timeAt(5);
  v.TargetLanguage = "en";
  v.CanCancelProcessing = true;
  v.ConversationInput = ConversationInput::ConversationManual;
  v.ConversationTurn = ConversationTurn::ConversationFinishing;
  v.InputID = 4;
  v.ConversationFailure = ConversationInputFailure::ConversationInputLimit;
  // Every VoiceState field is set away from its default, so the equality check shows the whole
  // struct is stored together with the phase.
  st->SetVoicePhase(v, "polishing");
  Snapshot s = st->Snapshot();
  EXPECT_EQ(s.Voice, v);
  EXPECT_EQ(s.Dictation, "polishing");

  // SetVoice and SetDictation each replace their own field alone, here back to the defaults.
  st->SetVoice(VoiceState{});
  st->SetDictation("");
  s = st->Snapshot();
  EXPECT_EQ(s.Voice, VoiceState{});
  EXPECT_EQ(s.Dictation, "");
}

// A full state, as the benchmark also builds it.
std::unique_ptr<State> fullState() {
  auto st = NewState();
  st->OpenSession();
  // 40 lines and 8 steps match transcriptLimit and taskStepLimit, so nothing is trimmed and every
  // part is full.
  for (int i = 0; i < 40; ++i)
    st->AppendTranscript("user", "a long enough line of speech " + std::to_string(i));
  Task t = taskWith(TaskStatus::Running, 8);
  t.Operation = writeOp();
  EXPECT_FALSE(st->SetTask(t));
  // Uses the generation of the open session so the consent is stored.
  EXPECT_FALSE(st->SetConfirmation(confirmationFor(st->Snapshot().Generation)));
  return st;
}

TEST(Snapshot, IsDeepCopy) {
  auto st = fullState();
  const Snapshot original = st->Snapshot();

  // Edits reach every nested container of the copy: transcript lines, steps, operation arguments
  // and targets, title, consent and voice.
  Snapshot s = st->Snapshot();
  s.Transcript[0].Text = "rewritten";
  s.Transcript.push_back({"user", "extra"});
  s.Task->Steps[0] = "rewritten";
  s.Task->Steps.clear();
  s.Task->Operation->Args[0] = '[';
  s.Task->Operation->Targets[0] = "/etc/shadow";
  s.Task->Operation->Targets.push_back("/root");
  s.Task->Title = "rewritten";
  s.Pending->OperationDigest = "forged";
  s.Pending->ExpiresAt += hours(1);
  s.Voice.TargetLanguage = "fr";

  // A later snapshot must match the first field by field, so none of those edits reached the
  // state.
  Snapshot later = st->Snapshot();
  EXPECT_EQ(later.Transcript, original.Transcript);
  EXPECT_EQ(*later.Task, *original.Task);
  EXPECT_EQ(*later.Pending, *original.Pending);
  EXPECT_EQ(later.Voice, original.Voice);

  // Nor does changing the task given to SetTask after the call.
  Task t = *original.Task;
  ASSERT_FALSE(st->SetTask(t));
  // Changing the argument after SetTask returns must not reach the stored card, which holds its
  // own copy.
  t.Steps.push_back("after");
  t.Operation->Targets.clear();
  EXPECT_EQ(*st->Snapshot().Task, *original.Task);
}

}  // namespace
}  // namespace qv::core
