/*
 * Tests the shared conversation State only through its public calls, each test on a fresh NewState
 * and each check through Snapshot. The expectations fix the contract other code relies on. The
 * session generation and the playback id are the two counters that make work from an ended session
 * or a finished utterance stale. The transcript is bounded and filtered on append but not on seed.
 * The change hook fires once per change and never for reads. The helpers at the top build times,
 * numbered lines, a running task and a confirmation.
 */
#include "internal/core/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::core {
namespace {

// Seconds are scaled to nanoseconds, so at(100) passes 100'000'000'000 to FromUnixNano.
Time at(int64_t seconds) { return FromUnixNano(seconds * 1'000'000'000); }

std::vector<TranscriptEntry> numbered(int n, std::string who = "user") {
  std::vector<TranscriptEntry> out;
  for (int i = 1; i <= n; ++i) out.push_back({who, "line " + std::to_string(i)});
  return out;
}

Task runningTask(std::string id = "t1") {
  Task t;
  t.ID = std::move(id);
  t.Title = "organise photos";
  t.Status = TaskStatus::Running;
  return t;
}

// The confirmation is open from 100 to 130 seconds and carries whichever generation the caller
// passes, so a test can aim it at the open session.
Confirmation validConfirmation(uint64_t generation) {
  Confirmation c;
  c.ID = 7;
  c.Generation = generation;
  c.OperationDigest = "abc123";
  c.OpenedAt = at(100);
  c.ExpiresAt = at(130);
  c.Kind = "voice";
  c.Phrase = "delete notes";
  return c;
}

TEST(State, NewStateIsEmptyWithVisibleWindow) {
  auto st = NewState();
  Snapshot s = st->Snapshot();
  EXPECT_TRUE(s.WindowVisible);
  EXPECT_FALSE(s.SessionOpen);
  EXPECT_EQ(s.Generation, 0u);
  EXPECT_EQ(s.PlaybackID, 0u);
  EXPECT_FALSE(s.Task.has_value());
  EXPECT_FALSE(s.Pending.has_value());
  EXPECT_TRUE(s.Transcript.empty());
  EXPECT_EQ(s.Dictation, "");
  EXPECT_EQ(s.Voice, VoiceState{});
}

TEST(State, SessionGeneration) {
  auto st = NewState();
  st->OpenSession();
  st->OpenSession();
  EXPECT_EQ(st->Snapshot().Generation, 1u) << "a second open of an open session is a no-op";

  st->SetHearing(true);
  uint64_t id = st->BeginSpeech();
  // SetConfirmation and SetTask give a false result when they accept, which is what the
  // ASSERT_FALSE calls here and below rely on.
  ASSERT_FALSE(st->SetConfirmation(validConfirmation(1)));
  // One EndSession moves the generation from 1 to 2, moves the playback id past the one
  // BeginSpeech gave, and clears hearing, speaking and the pending confirmation.
  st->EndSession();
  Snapshot s = st->Snapshot();
  EXPECT_FALSE(s.SessionOpen);
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_EQ(s.PlaybackID, id + 1);
  EXPECT_FALSE(s.Hearing);
  EXPECT_FALSE(s.Speaking);
  EXPECT_FALSE(s.Pending.has_value());

  // Ending a closed session still moves both counters, so anything of the old session is stale.
  st->EndSession();
  s = st->Snapshot();
  EXPECT_EQ(s.Generation, 3u);
  EXPECT_EQ(s.PlaybackID, id + 2);

  // Generations never restart, so the open after two ends gives 4 and anything saved under 1 to 3
  // stays stale.
  st->OpenSession();
  EXPECT_EQ(st->Snapshot().Generation, 4u);
}

TEST(State, EndSessionKeepsTaskTranscriptMuteDictationAndVoice) {
  auto st = NewState();
  st->OpenSession();
  ASSERT_FALSE(st->SetTask(runningTask()));
  st->AppendTranscript("user", "hello");
  st->SetMuted(true);
  VoiceState v;
  v.ID = 5;
  v.Revision = 9;
  v.Mode = VoiceMode::VoiceDictation;
  // SetVoicePhase stores both the voice state and the dictation text, and the following EndSession
  // must leave both, as well as the task, transcript and mute flag.
  st->SetVoicePhase(v, "listening");
  st->EndSession();
  Snapshot s = st->Snapshot();
  ASSERT_TRUE(s.Task.has_value());
  EXPECT_EQ(s.Task->ID, "t1");
  EXPECT_EQ(s.Transcript.size(), 1u);
  EXPECT_TRUE(s.Muted);
  EXPECT_EQ(s.Dictation, "listening");
  EXPECT_EQ(s.Voice, v);
}

TEST(State, PlaybackIDs) {
  auto st = NewState();

  // A closed session still takes an id, but nothing plays.
  uint64_t closedID = st->BeginSpeech();
  EXPECT_EQ(closedID, 1u);
  EXPECT_FALSE(st->Snapshot().Speaking);
  // Even the id just handed out is refused while no session is open.
  EXPECT_FALSE(st->AcceptSpeech(closedID));

  st->OpenSession();
  uint64_t gen = st->Snapshot().Generation;
  // Only the newest id is accepted; id - 1 is already stale.
  uint64_t id = st->BeginSpeech();
  EXPECT_TRUE(st->Snapshot().Speaking);
  EXPECT_TRUE(st->AcceptSpeech(id));
  EXPECT_FALSE(st->AcceptSpeech(id - 1));

  // A stale finish changes nothing.
  Snapshot before = st->Snapshot();
  st->FinishSpeech(id - 1);
  Snapshot after = st->Snapshot();
  EXPECT_EQ(after.PlaybackID, before.PlaybackID);
  EXPECT_TRUE(after.Speaking);

  // The matching finish ends it; finishing the same id again is stale.
  st->FinishSpeech(id);
  // The finish moves PlaybackID from id to id + 1, which is what makes the second finish below a
  // no-op.
  EXPECT_EQ(st->Snapshot().PlaybackID, id + 1);
  EXPECT_FALSE(st->Snapshot().Speaking);
  EXPECT_FALSE(st->AcceptSpeech(id));
  st->FinishSpeech(id);
  EXPECT_EQ(st->Snapshot().PlaybackID, id + 1);

  // BeginSpeechFor only for the open session's generation.
  std::optional<uint64_t> forID = st->BeginSpeechFor(gen);
  ASSERT_TRUE(forID.has_value());
  // PlaybackID sat at id + 1 after the finish, so the next begin hands out id + 2.
  EXPECT_EQ(*forID, id + 2);
  EXPECT_TRUE(st->AcceptSpeech(*forID));

  // StopSpeech takes no id: it moves past whatever is current, so the id just accepted is refused
  // afterwards.
  st->StopSpeech();
  EXPECT_FALSE(st->AcceptSpeech(*forID));
  EXPECT_EQ(st->Snapshot().PlaybackID, *forID + 1);

  st->EndSession();
  st->OpenSession();
  uint64_t pid = st->Snapshot().PlaybackID;
  // The end and reopen moved the generation by two, so gen is refused and no playback id is used
  // up.
  EXPECT_FALSE(st->BeginSpeechFor(gen).has_value()) << "previous generation";
  EXPECT_EQ(st->Snapshot().PlaybackID, pid);
  EXPECT_FALSE(st->Snapshot().Speaking);

  uint64_t cur = st->Snapshot().Generation;
  st->EndSession();
  pid = st->Snapshot().PlaybackID;
  EXPECT_FALSE(st->BeginSpeechFor(cur).has_value()) << "session closed";
  EXPECT_EQ(st->Snapshot().PlaybackID, pid);
}

TEST(State, AcceptSpeechNeedsOpenSession) {
  auto st = NewState();
  st->OpenSession();
  uint64_t id = st->BeginSpeech();
  ASSERT_TRUE(st->AcceptSpeech(id));
  st->EndSession();
  // After the end, PlaybackID already points past the last utterance, and even that value is
  // refused because the session is closed.
  EXPECT_FALSE(st->AcceptSpeech(st->Snapshot().PlaybackID));
}

TEST(State, MuteAndHearing) {
  auto st = NewState();
  st->SetHearing(true);
  // Muting drops hearing at once; the unmute below leaves hearing as it was set, not restored.
  st->SetMuted(true);
  EXPECT_FALSE(st->Snapshot().Hearing);
  st->SetHearing(true);
  st->SetMuted(false);
  EXPECT_TRUE(st->Snapshot().Hearing) << "unmuting leaves hearing alone";
  EXPECT_FALSE(st->Snapshot().Muted);
}

TEST(State, CapabilitiesClearCreditExhausted) {
  auto st = NewState();
  st->SetCreditExhausted(true);
  EXPECT_TRUE(st->Snapshot().CreditExhausted);
  // As the checks show, the flags map in order to DictationReady, Ready and ReadAloudReady, and
  // any call clears CreditExhausted.
  st->SetCapabilities(true, false, true);
  Snapshot s = st->Snapshot();
  EXPECT_FALSE(s.CreditExhausted);
  EXPECT_TRUE(s.DictationReady);
  EXPECT_FALSE(s.Ready);
  EXPECT_TRUE(s.ReadAloudReady);
  st->SetReady(true);
  EXPECT_TRUE(st->Snapshot().Ready);
}

TEST(State, RunningTasksNeverNegative) {
  auto st = NewState();
  st->SetRunningTasks(3);
  EXPECT_EQ(st->Snapshot().RunningTasks, 3);
  // A negative count is clamped to zero rather than stored.
  st->SetRunningTasks(-3);
  EXPECT_EQ(st->Snapshot().RunningTasks, 0);
}

TEST(State, WindowVisibility) {
  auto st = NewState();
  st->HideWindow();
  EXPECT_FALSE(st->Snapshot().WindowVisible);
  st->ShowWindow();
  EXPECT_TRUE(st->Snapshot().WindowVisible);
}

TEST(Transcript, AppendKeepsLastForty) {
  auto st = NewState();
  for (const TranscriptEntry& e : numbered(41)) st->AppendTranscript(e.Who, e.Text);
  std::vector<TranscriptEntry> got = st->Snapshot().Transcript;
  ASSERT_EQ(got.size(), transcriptLimit);
  EXPECT_EQ(got.front().Text, "line 2");
  EXPECT_EQ(got.back().Text, "line 41");

  // An empty text is dropped, but an empty speaker is kept, and that line pushes out another
  // oldest entry so the size stays at the limit.
  st->AppendTranscript("user", "");
  EXPECT_EQ(st->Snapshot().Transcript.back().Text, "line 41") << "empty text is dropped";
  st->AppendTranscript("", "anonymous");
  EXPECT_EQ(st->Snapshot().Transcript.back(), (TranscriptEntry{"", "anonymous"}));
  EXPECT_EQ(st->Snapshot().Transcript.size(), transcriptLimit);
}

TEST(Transcript, AppendForChecksSessionAndGeneration) {
  auto st = NewState();
  // Appending for a generation succeeds only with a session open, the generation equal to the open
  // one and a non-empty text; with no session even 0 fails.
  EXPECT_FALSE(st->AppendTranscriptFor(0, "user", "no session"));
  st->OpenSession();
  uint64_t gen = st->Snapshot().Generation;
  EXPECT_FALSE(st->AppendTranscriptFor(gen + 1, "user", "other generation"));
  EXPECT_FALSE(st->AppendTranscriptFor(gen, "user", ""));
  EXPECT_TRUE(st->Snapshot().Transcript.empty());

  EXPECT_TRUE(st->AppendTranscriptFor(gen, "user", "hi"));
  st->EndSession();
  EXPECT_FALSE(st->AppendTranscriptFor(gen, "assistant", "late line"));
  EXPECT_EQ(st->Snapshot().Transcript.size(), 1u);
}

TEST(Transcript, SystemLinesAreNotRepeated) {
  struct Case {
    std::string name;
    std::vector<TranscriptEntry> lines;
    size_t want;
  };
  // A system line is dropped only when it equals the last entry in both speaker and text; user
  // lines repeat freely. The append still reports true for a dropped repeat, as the loop below
  // checks on every line.
  const std::vector<Case> cases = {
      {"two equal system lines", {{"system", "offline"}, {"system", "offline"}}, 1},
      {"two equal user lines", {{"user", "yes"}, {"user", "yes"}}, 2},
      {"different system lines", {{"system", "offline"}, {"system", "online"}}, 2},
      {"system after an equal user line", {{"user", "offline"}, {"system", "offline"}}, 2},
      {"repeat only against the last line",
       {{"system", "offline"}, {"user", "hi"}, {"system", "offline"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewState();
    st->OpenSession();
    uint64_t gen = st->Snapshot().Generation;
    for (const TranscriptEntry& e : c.lines) {
      EXPECT_TRUE(st->AppendTranscriptFor(gen, e.Who, e.Text));
    }
    EXPECT_EQ(st->Snapshot().Transcript.size(), c.want);
  }
}

TEST(Transcript, SeedKeepsLastFortyUnfiltered) {
  struct Case {
    std::string name;
    int given;
    size_t want;
    std::string first;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"fewer than the limit", 3, 3, "line 1", "line 3"},
      {"exactly the limit", 40, 40, "line 1", "line 40"},
      {"more than the limit", 100, 40, "line 61", "line 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewState();
    st->AppendTranscript("user", "replaced by the seed");
    std::vector<TranscriptEntry> entries = numbered(c.given);
    st->SeedTranscript(entries);
    std::vector<TranscriptEntry> got = st->Snapshot().Transcript;
    ASSERT_EQ(got.size(), c.want);
    EXPECT_EQ(got.front().Text, c.first);
    EXPECT_EQ(got.back().Text, c.last);
    // Changing the caller's vector after seeding must not reach the state's copy.
    entries.back().Text = "changed after seeding";
    EXPECT_EQ(st->Snapshot().Transcript.back().Text, c.last) << "the seed is a copy";
  }

  auto st = NewState();
  // Seeding skips the append filters: the empty system text is kept as given.
  st->SeedTranscript({{"system", ""}, {"", "x"}});
  EXPECT_EQ(st->Snapshot().Transcript, (std::vector<TranscriptEntry>{{"system", ""}, {"", "x"}}));
  st->ClearTranscript();
  EXPECT_TRUE(st->Snapshot().Transcript.empty());
  st->AppendTranscript("user", "after clear");
  EXPECT_EQ(st->Snapshot().Transcript.size(), 1u);
}

// The change hook hears every change after the state's lock is released (so it may read the
// state), and nothing once removed.
TEST(State, ChangeHookRunsAfterEveryChangeWithTheLockReleased) {
  std::unique_ptr<State> s = NewState();
  std::vector<bool> seen;  // the session flag each call read
  // seen gets one SessionOpen value per change: true after the open and each later change, false
  // after the end.
  s->SetChangeHook([&] { seen.push_back(s->Snapshot().SessionOpen); });
  s->OpenSession();
  s->SetHearing(true);
  Task t;
  t.ID = "t";
  t.Status = TaskStatus::Running;
  (void)s->SetTask(t);
  (void)s->AppendTaskStep("t", "step");
  s->EndSession();
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true, false}));
  // Reads are not changes.
  (void)s->Snapshot();
  (void)s->AcceptSpeech(1);
  EXPECT_EQ(seen.size(), 5u);
  // Passing nullptr removes the hook, so the open that follows adds no entry.
  s->SetChangeHook(nullptr);
  s->OpenSession();
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace qv::core
