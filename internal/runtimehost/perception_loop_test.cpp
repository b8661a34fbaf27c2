/*
 * Tests the attention host end to end on a fake clock with a recording storage. The tests cover
 * option checks and the start and stop cycle, the snapshot file written at start and read back, an
 * unreadable file left as it is, and records and the automatic cooldown restored from storage.
 * They also cover refused posts counted as loss, the save back-off after a failure, pausing a
 * source, and a stop that gives up while a play is stuck. probe.start starts the loop with a given
 * storage, and probe.withBook lets a test inspect the running perceptionLoop. storage->setHold
 * keeps the inbox loop inside a save so that posts pile up in the inbox, and setFail makes saves
 * fail.
 */
#include "internal/runtimehost/perception_loop.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/atomic_file.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/attention_testing.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::runtimehost {
namespace {

// Each case breaks one required option. The test then checks a good start, a second start refused
// while running, two stops, and a start again after the stop.
TEST_F(AttentionHostTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(AttentionOptions&)> change;
  };
  const std::vector<Case> cases = {
      {"relative path", [](AttentionOptions& o) { o.Path = "state/sense-attention.json"; }},
      {"no redactor", [](AttentionOptions& o) { o.Redact = nullptr; }},
      {"no source test", [](AttentionOptions& o) { o.SourceActive = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionOptions o = options();
    c.change(o);
    Error err = probe.start(o, storage, clock);
    EXPECT_EQ(err.Text(), "invalid attention options");
  }
  // A null storage is refused with the same text as a bad option.
  EXPECT_EQ(probe.start(options(), nullptr, clock).Text(), "invalid attention options");
  // AllowContext is optional.
  ASSERT_FALSE(probe.start(options(), storage, clock));
  EXPECT_EQ(probe.start(options(), storage, clock).Text(),
            "attention already running or host closed");
  EXPECT_FALSE(host->StopPerception());
  EXPECT_FALSE(host->StopPerception()) << "a second stop has nothing to do";
  ASSERT_FALSE(probe.start(options(), storage, clock)) << "a stopped attention starts again";
}

TEST_F(AttentionHostTest, FirstStartWritesTheFileAndAStopSavesOnceMore) {
  testing::TempDir dir;
  AttentionOptions o = options();
  o.Path = dir.Join("state/sense-attention.json");
  ASSERT_FALSE(host->StartPerception(o));
  // The first save runs on the inbox loop's thread, so the file is polled for rather than read at
  // once.
  ASSERT_TRUE(eventually([&] { return ReadFile(o.Path, attentionMaxBytes).has_value(); }));
  Result<std::string> first = ReadFile(o.Path, attentionMaxBytes);
  ASSERT_TRUE(first);
  // A fresh book saves as version 1 with no records. Only this prefix is checked.
  EXPECT_TRUE(first->starts_with(R"({"version":1,"records":[],)")) << *first;

  // A post returns the inbox result and whether attention took it. After the stop, posts are
  // refused as Invalid with false.
  EXPECT_EQ(host->PostObservation(obs("a")), std::pair(perception::Result::Accepted, true));
  ASSERT_FALSE(host->StopPerception());
  EXPECT_EQ(host->PostObservation(obs("b")), std::pair(perception::Result::Invalid, false));
  // The next start reads the finding back.
  ASSERT_FALSE(host->StartPerception(o));
  EXPECT_TRUE(inBook("a"));
}

TEST_F(AttentionHostTest, UnreadableFileIsToldOnceAndNeverOverwritten) {
  testing::TempDir dir;
  AttentionOptions o = options();
  o.Path = dir.Join("sense-attention.json");
  // The version differs from the 1 the loop writes, so the load fails and the loop runs with
  // writable false.
  const std::string damaged = R"({"version":2,"records":[]})";
  ASSERT_FALSE(WriteFileAtomic(o.Path, damaged));
  ASSERT_FALSE(host->StartPerception(o));
  EXPECT_EQ(host->PostObservation(obs("a")).first, perception::Result::Accepted);
  ASSERT_TRUE(eventually([&] { return inBook("a"); })) << "the book lives in memory";
  ASSERT_TRUE(eventually([&] { return !systemLines().empty(); }));
  Error err = host->StopPerception();
  // The stop reports the failed load as errAttentionSnapshot. The system line was said exactly
  // once, and the file on disk is byte for byte what was written.
  EXPECT_TRUE(Is(err, errAttentionSnapshot)) << err.Text();
  EXPECT_EQ(systemLines(),
            std::vector<std::string>{std::string(i18n::En().Attention.SnapshotInvalid)});
  Result<std::string> kept = ReadFile(o.Path, attentionMaxBytes);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, damaged);
}

TEST_F(AttentionHostTest, LoadedRecordsAndTheCooldownAcrossRestarts) {
  auto record = [&](std::string id, std::string primitive) {
    attentionRecord r;
    r.Observation = obs(std::move(id));
    r.Observation.Origin.Primitive = std::move(primitive);
    r.FirstSeen = clock.Now();
    return r;
  };
  // There are three stored records: one from an active source, one from a source that is
  // deactivated next, and one whose identity holds a token-like secret.
  storage->initial.Records = {record("kept", "machine"), record("paused", "gone"),
                              record("token-secret-token-123456", "machine")};
  deactivate("gone");
  struct Case {
    Duration lastAttemptAgo;  // negative: in the future
    Duration wait;
  };
  // Each case traces the cooldown of 10 min. A last attempt 3 min ago leaves 10 − 3 = 7 min. One
  // 20 min ago is past the cooldown, so there is no wait. One 5 min in the future still waits only
  // the full 10 min, not 15.
  for (const Case& c : {Case{minutes(3), minutes(7)}, Case{minutes(20), Duration::zero()},
                        Case{-minutes(5), minutes(10)}}) {
    storage->initial.LastAttempt = clock.Now() - c.lastAttemptAgo;
    ASSERT_FALSE(probe.start(options(), storage, clock));
    probe.withBook([&](perceptionLoop& l) {
      EXPECT_EQ(l.nextAutomatic - clock.Now(), c.wait);
      // The record with the secret is dropped and counted in loss.Invalid. The record from the
      // deactivated source is kept but suspended.
      EXPECT_EQ(l.book->records.size(), 2u);
      EXPECT_TRUE(l.book->records.at({"machine/disk", "paused"})->Suspended);
      EXPECT_FALSE(l.book->records.at({"machine/disk", "kept"})->Suspended);
      EXPECT_EQ(l.book->loss.Invalid, 1u) << "the record whose identity holds a secret";
      return 0;
    });
    ASSERT_FALSE(host->StopPerception());
  }
}

TEST_F(AttentionHostTest, RefusedPostsBecomeLoss) {
  // Before any start, a post is refused as Invalid, and false says attention did not take it.
  EXPECT_EQ(host->PostObservation(obs("early")), std::pair(perception::Result::Invalid, false));
  ASSERT_FALSE(probe.start(options(), storage, clock));
  ASSERT_TRUE(storage->waitFor([&] { return storage->saves.size() >= 1; }));
  // The loop is held in a save while the inbox fills: 16 wait, 5 are refused as full.
  storage->setHold(true);
  host->PostObservation(obs("first"));
  // entered counts save entries. Two means the loop is now held inside the save that follows
  // "first", with the inbox left to fill.
  ASSERT_TRUE(storage->waitFor([&] { return storage->entered >= 2; }));
  // While the loop is held, the inbox takes 16 posts, and the next 5 are refused as Full.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(host->PostObservation(obs("w" + std::to_string(i))).first,
              perception::Result::Accepted);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(host->PostObservation(obs("x" + std::to_string(i))).first, perception::Result::Full);
  }
  // An observation with an empty Kind is refused as Invalid rather than Full.
  perception::Observation bad = obs("bad");
  bad.Kind.clear();
  EXPECT_EQ(host->PostObservation(bad).first, perception::Result::Invalid);
  storage->setHold(false);
  // Once released, the loop drains the 16 waiting posts plus "first" into 17 records and carries
  // the 5 Full refusals into IngressFull.
  ASSERT_TRUE(storage->waitFor([&] {
    if (storage->saves.empty()) return false;
    auto s = decodeAttentionSnapshot(storage->saves.back());
    return s && s->Loss.IngressFull == 5 && s->Records.size() == 17;
  }));
  EXPECT_EQ(storage->last().Loss.Invalid, 1u);
}

TEST_F(AttentionHostTest, SaveFailureBackoffAndItsTwoLines) {
  // The save at start fails, which writes the NotSaved line once.
  storage->setFail(true);
  ASSERT_FALSE(probe.start(options(), storage, clock));
  ASSERT_TRUE(eventually([&] { return systemLines().size() == 1; }));
  EXPECT_EQ(systemLines()[0], i18n::En().Attention.NotSaved);
  storage->setFail(false);

  // A change 10 s later is not saved yet.
  clock.Advance(seconds(10));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  // No save yet, because the back-off counts attentionSaveBackoff from the failed save, and only
  // 10 s have passed.
  EXPECT_EQ(storage->saveCount(), 0u);
  // The tick 60 s after the start comes 60 s after the failure: the book is saved.
  clock.Advance(seconds(50));
  ASSERT_TRUE(storage->waitFor([&] { return storage->saves.size() >= 1; }));
  ASSERT_TRUE(eventually([&] { return systemLines().size() == 2; }));
  // The first success after a failure writes SaveRecovered, so there are exactly two lines.
  EXPECT_EQ(systemLines()[1], i18n::En().Attention.SaveRecovered);
  EXPECT_EQ(storage->last().Records.size(), 1u);

  // The final save at stop is tried at once, whatever the back-off.
  storage->setFail(true);
  // "b" reaches the book while saves fail, which starts a new back-off. "c" is posted after saves
  // work again, and the stop's final save still writes all three of a, b and c.
  host->PostObservation(obs("b"));
  ASSERT_TRUE(eventually([&] { return inBook("b"); }));
  storage->setFail(false);
  host->PostObservation(obs("c"));
  EXPECT_FALSE(host->StopPerception());
  EXPECT_EQ(storage->last().Records.size(), 3u);
}

TEST_F(AttentionHostTest, PauseSuspendsFindingsStillWaiting) {
  ASSERT_FALSE(probe.start(options(), storage, clock));
  ASSERT_TRUE(storage->waitFor([&] { return storage->saves.size() >= 1; }));
  // The loop is held in a save after "first", so "waiting" can reach the book only through the
  // pause. The pause then marks both records suspended.
  storage->setHold(true);
  host->PostObservation(obs("first"));
  ASSERT_TRUE(storage->waitFor([&] { return storage->entered >= 2; }));
  host->PostObservation(obs("waiting"));
  host->PauseAttentionSource("machine");
  probe.withBook([&](perceptionLoop& l) {
    EXPECT_TRUE(l.book->records.at({"machine/disk", "waiting"})->Suspended);
    EXPECT_TRUE(l.book->records.at({"machine/disk", "first"})->Suspended);
    return 0;
  });
  // Releases the held save so the loop can finish.
  storage->setHold(false);
}

TEST_F(AttentionHostTest, StopThatCannotFinishIsTriedAgain) {
  // Opens listening and keeps its generation for the read request below.
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  {
    // A deaf speaker never finishes a play, so the read queued next stays playing.
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->deaf = true;
  }
  ASSERT_FALSE(probe.read(gen, false));
  ASSERT_TRUE(speaker->waitWaiting());
  // The stop blocks, so it runs on another thread. The loop keeps advancing the fake clock by the
  // stop wait, up to 500 times, because the stop's timer may be armed only after an earlier
  // advance.
  std::future<Error> stop = std::async(std::launch::async, [&] { return host->StopPerception(); });
  // The stop's 3 s pass on the test's clock; its timer is armed on the stopping thread.
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    clock.Advance(attentionStopWait);
    ready = stop.wait_for(milliseconds(10)) == std::future_status::ready;
  }
  // If the stop never returned, the speaker is released so the stuck thread can end before the
  // assertion leaves the test.
  if (!ready) speaker->release();
  ASSERT_TRUE(ready);
  Error err = stop.get();
  // The stop gave up after its wait with ErrAttentionStopping. Until it really ends, a start and
  // any post are still refused.
  EXPECT_TRUE(Is(err, ErrAttentionStopping)) << err.Text();
  EXPECT_EQ(err.Text(), "attention is still stopping");
  EXPECT_EQ(probe.start(options(), storage, clock).Text(),
            "attention already running or host closed");
  EXPECT_EQ(host->PostObservation(obs("late")), std::pair(perception::Result::Invalid, false));
  // Once the play is released, a second stop finishes: the loop is gone, nothing was announced,
  // and the state is not speaking.
  speaker->release();
  EXPECT_FALSE(host->StopPerception());
  EXPECT_EQ(probe.loop(), nullptr);
  EXPECT_TRUE(speaker->announcedCopy().empty()) << "a stopped play says nothing";
  EXPECT_FALSE(state->Snapshot().Speaking);
}

}  // namespace
}  // namespace qv::runtimehost
