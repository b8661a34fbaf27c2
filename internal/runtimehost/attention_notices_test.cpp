/*
 * Host-level tests of attention notices: automatic offers and their cooldown, what blocks them,
 * reading and continuing a page, the text fallback, the context note, a failed announcement, and
 * concurrent use. The AttentionHostTest fixture supplies the host, a fake clock, speaker, storage
 * and state, plus a probe that calls the host's play, read, note and cancel paths directly. Timers
 * move only when the test advances the clock, so plays that reach the settle pause are pushed
 * through by hand.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/base/json.h"
#include "internal/runtimehost/attention_testing.h"

namespace qv::runtimehost {
namespace {

using Notices = AttentionHostTest;

// The English wording of one fresh notice.
std::string fresh(std::string_view summary) {
  return "A plugin reports: " + std::string(summary) + ".";
}

// One play of the announcement loop on another thread, through its settle pause.
std::pair<std::vector<attentionTicket>, bool> playThrough(AttentionHostTest& t,
                                                          attentionRequest request) {
  // Polls for about two seconds, in 400 steps of 5 ms. Once the fake clock holds three pending
  // timers, it advances by attentionSettle so the play's settle pause can end.
  auto play = std::async(std::launch::async, [&t, request] { return t.probe.play(request); });
  for (int i = 0; i < 400; ++i) {
    if (play.wait_for(milliseconds(5)) == std::future_status::ready) break;
    if (t.clock.PendingTimers() >= 3) t.clock.Advance(attentionSettle);
  }
  return play.get();
}

// An automatic request for the generation, carrying the probe's current serial.
attentionRequest automatic(AttentionHostTest& t, uint64_t gen) {
  attentionRequest r;
  r.turn = t.probe.turn(gen);
  r.automatic = true;
  return r;
}

TEST_F(Notices, AutomaticNoticeAfterATurnAndItsCooldown) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  // The critical finding is posted second but expected first in the spoken notice.
  host->PostObservation(obs("calm", "info"));
  host->PostObservation(obs("urgent", "critical"));
  ASSERT_TRUE(eventually([&] { return inBook("calm") && inBook("urgent"); }));

  // The notice begins to sound after the settle pause.
  const Time started = clock.Now() + attentionSettle;
  probe.offerAfterRun(gen);
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(1));
  EXPECT_EQ(speaker->announcedCopy()[0],
            fresh("summary of urgent") + " " + fresh("summary of calm"));
  ASSERT_TRUE(eventually([&] {
    return probe.withBook([&](perceptionLoop& l) {
      return l.book->records.at({"machine/disk", "calm"})->AnnouncedAt != Time{};
    });
  }));
  probe.withBook([&](perceptionLoop& l) {
    EXPECT_EQ(l.book->lastAttempt, started);
    EXPECT_EQ(l.nextAutomatic, started + attentionCooldown);
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return storage->last().LastAttempt == started; }));
  EXPECT_TRUE(eventually([&] { return probe.attentionID() == 0; }));
  EXPECT_FALSE(state->Snapshot().Speaking);

  // A second turn within 10 minutes offers nothing; 10 minutes after the start it plays.
  host->PostObservation(obs("later", "warn"));
  ASSERT_TRUE(eventually([&] { return inBook("later"); }));
  // At nine minutes the notice is still cooling, so the play fails before any wait. One more
  // minute reaches nextAutomatic and it plays.
  clock.Advance(minutes(9));
  EXPECT_FALSE(probe.play(automatic(*this, gen)).second);
  clock.Advance(minutes(1));
  auto [spoken, delivered] = playThrough(*this, automatic(*this, gen));
  EXPECT_TRUE(delivered);
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(speaker->announcedCopy().back(), fresh("summary of later"));
}

TEST_F(Notices, NothingToSayStartsNoCooldown) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  EXPECT_FALSE(probe.play(automatic(*this, gen)).second);
  // Nothing was said, so the cooldown is never set: lastAttempt stays zero and nextAutomatic has
  // not moved past now.
  probe.withBook([&](perceptionLoop& l) {
    EXPECT_EQ(l.book->lastAttempt, Time{});
    EXPECT_EQ(l.nextAutomatic, clock.Now());
    return 0;
  });
  EXPECT_TRUE(speaker->announcedCopy().empty());
}

TEST_F(Notices, SpeechDuringTheSettlePauseCancels) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  auto play = std::async(std::launch::async, [&] { return probe.play(automatic(*this, gen)); });
  // Three pending timers show the play has reached its settle pause before the user starts
  // speaking.
  ASSERT_TRUE(clock.WaitForTimers(3));
  core::SpeechEvent start;
  start.Kind = core::SpeechEventKind::SpeechStart;
  start.Generation = gen;
  ASSERT_FALSE(host->HandleSpeechEvent(start));
  EXPECT_FALSE(play.get().second);
  EXPECT_TRUE(speaker->announcedCopy().empty());
  EXPECT_FALSE(state->Snapshot().Speaking);
  // The finding stays open: a read speaks it.
  state->SetHearing(false);
  ASSERT_FALSE(probe.read(gen, false));
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(1));
  EXPECT_EQ(speaker->announcedCopy()[0], fresh("summary of a"));
}

// Each condition alone must stop an automatic notice and is undone before the next case. The last
// line shows the finding was still open afterwards.
TEST_F(Notices, AutomaticNoticesOnlyWhileListeningQuietly) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  struct Case {
    const char* name;
    std::function<void()> set, undo;
  };
  const std::vector<Case> cases = {
      {"muted", [&] { state->SetMuted(true); }, [&] { state->SetMuted(false); }},
      {"push-to-talk input",
       [&] {
         core::VoiceState v = state->Snapshot().Voice;
         v.ConversationInput = core::ConversationInput::ConversationManual;
         state->SetVoice(v);
       },
       [&] {
         core::VoiceState v = state->Snapshot().Voice;
         v.ConversationInput = core::ConversationInput::ConversationAutomatic;
         state->SetVoice(v);
       }},
      {"a run in flight", [&] { probe.setRunning(true); }, [&] { probe.setRunning(false); }},
      {"the user is heard", [&] { state->SetHearing(true); }, [&] { state->SetHearing(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_FALSE(playThrough(*this, automatic(*this, gen)).second);
    c.undo();
  }
  // Muted, not even a read is spoken.
  state->SetMuted(true);
  attentionRequest read;
  read.turn = probe.turn(gen);
  read.keys = {{"machine/disk", "a"}};
  EXPECT_FALSE(playThrough(*this, read).second);
  state->SetMuted(false);
  EXPECT_TRUE(speaker->announcedCopy().empty());
  EXPECT_TRUE(playThrough(*this, automatic(*this, gen)).second);
}

// Once "machine" is deactivated, an automatic notice skips the finding, but a read still speaks it
// in the historical wording.
TEST_F(Notices, InactiveSenseIsReadOnlyInTheHistoricalForm) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  deactivate("machine");
  EXPECT_FALSE(playThrough(*this, automatic(*this, gen)).second);
  ASSERT_FALSE(probe.read(gen, false));
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(1));
  EXPECT_EQ(speaker->announcedCopy()[0],
            "A plugin previously reported: summary of a. Its status is unknown.");
}

TEST_F(Notices, ReadAndContinueThroughThePage) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  for (const char* id : {"one", "two", "three"}) {
    host->PostObservation(obs(id));
    // Merged before the clock moves on, so each is first seen a second after the one before.
    ASSERT_TRUE(eventually([&] { return inBook(id); }));
    clock.Advance(seconds(1));
  }
  const i18n::Messages& en = i18n::En();
  struct Step {
    bool next;
    std::string want;
  };
  // Three findings, two per notice: a read gives one and two, a continue gives three, then NoMore,
  // and a fresh read finds nothing left and says Empty.
  const std::vector<Step> steps = {
      {false, fresh("summary of one") + " " + fresh("summary of two")},
      {true, fresh("summary of three")},
      {true, std::string(en.Attention.NoMore)},
      {false, std::string(en.Attention.Empty)},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].want);
    ASSERT_FALSE(probe.read(gen, steps[i].next));
    settle();
    ASSERT_TRUE(speaker->waitAnnounced(i + 1));
    EXPECT_EQ(speaker->announcedCopy()[i], steps[i].want);
    ASSERT_TRUE(eventually([&] { return probe.attentionID() == 0; }));
  }
  // A continue as the first request of a new session starts a page of its own; with nothing
  // left it answers NoMore, not Empty.
  state->EndSession();
  ASSERT_FALSE(host->OpenSession());
  const uint64_t next = state->Snapshot().Generation;
  ASSERT_NE(next, gen);
  ASSERT_FALSE(probe.read(next, true));
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(steps.size() + 1));
  EXPECT_EQ(speaker->announcedCopy().back(), en.Attention.NoMore);
}

TEST_F(Notices, ReadWhileAnsweringAndWithReadAloudOff) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  for (const char* id : {"one", "two", "three"}) {
    host->PostObservation(obs(id));
    // Merged before the clock moves on, so each is first seen a second after the one before.
    ASSERT_TRUE(eventually([&] { return inBook(id); }));
    clock.Advance(seconds(1));
  }
  const i18n::Messages& en = i18n::En();
  // While a run is in flight the read writes the Busy line. With announcing turned off, the later
  // reads take the text path.
  probe.setRunning(true);
  ASSERT_FALSE(probe.read(gen, false));
  probe.setRunning(false);
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->canAnnounce = false;
  }
  probe.withBook([](perceptionLoop& l) {
    l.book->loss.Evicted = 1;
    return 0;
  });
  ASSERT_FALSE(probe.read(gen, false));
  ASSERT_FALSE(probe.read(gen, true));
  // The loss line is told once, on the first written page; the continue does not repeat it.
  EXPECT_EQ(transcriptLines(*state),
            (std::vector<std::string>{
                "assistant: " + std::string(en.Attention.Busy),
                "assistant: " + fresh("summary of one") + " " + fresh("summary of two") +
                    " Another 1 perception notices were not retained.",
                "assistant: " + fresh("summary of three"),
            }));
  EXPECT_TRUE(speaker->announcedCopy().empty());
  probe.withBook([](perceptionLoop& l) {
    EXPECT_EQ(l.book->loss.Evicted, 0u) << "the loss line was told";
    EXPECT_EQ(l.book->pending(l.now.Now(), true).size(), 3u) << "written findings stay open";
    return 0;
  });
}

// "private" is refused by AllowContext, so it is counted as withheld. The heard finding is then
// re-reported with a new sample and finally resolved.
TEST_F(Notices, ContextNoteListsWhatWasHeard) {
  const uint64_t gen = openListening();
  AttentionOptions o = options();
  o.AllowContext = [](const perception::Observation& ob) { return ob.ID != "private"; };
  ASSERT_FALSE(probe.start(o, storage, clock));
  perception::Observation a = obs("a");
  a.Summary = "<script>alert(1)</script> & more";
  host->PostObservation(a);
  host->PostObservation(obs("private"));
  ASSERT_TRUE(eventually([&] { return inBook("a") && inBook("private"); }));
  ASSERT_FALSE(probe.read(gen, false));
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(1));
  ASSERT_TRUE(eventually([&] { return probe.attentionID() == 0; }));

  std::string note = probe.note(gen);
  // The HTML-like summary must reach the note only in escaped form, never as a raw '<'.
  EXPECT_EQ(note.find('<'), std::string::npos) << note;
  EXPECT_NE(note.find(R"(\u003cscript\u003ealert(1)\u003c/script\u003e \u0026 more)"),
            std::string::npos)
      << note;
  Result<json::Value> v = json::Parse(note);
  ASSERT_TRUE(v) << note;
  EXPECT_EQ((*v)["generation"], gen);
  EXPECT_EQ((*v)["remaining"], 0);
  EXPECT_EQ((*v)["withheld"], 1);
  ASSERT_EQ((*v)["items"].size(), 1u);
  EXPECT_EQ((*v)["items"][0]["id"], "a");
  EXPECT_EQ((*v)["items"][0]["state"], "fresh");
  EXPECT_EQ((*v)["read_command"], "read perception notices");
  // The note keeps its field order, starting with generation.
  EXPECT_TRUE(note.starts_with(R"({"generation":)")) << note;

  // The sense reports it again, then resolves it.
  clock.Advance(seconds(5));
  perception::Observation again = a;
  again.ObservedAt = clock.Now();
  host->PostObservation(again);
  ASSERT_TRUE(eventually([&] {
    return json::Parse(probe.note(gen)).value()["items"][0]["current_sample"] !=
           (*v)["items"][0]["sampled_at"];
  }));
  perception::Observation resolved;
  resolved.Status = "resolved";
  resolved.ID = "a";
  resolved.Source = "machine/disk";
  host->PostObservation(resolved);
  ASSERT_TRUE(eventually(
      [&] { return json::Parse(probe.note(gen)).value()["items"][0]["state"] == "resolved"; }));

  // Another generation hears nothing of it.
  const std::string other = probe.note(gen + 1);
  // Another generation's note clears the recent list, so nothing is withheld or listed.
  EXPECT_NE(other.find(R"("withheld":0,"items":[])"), std::string::npos) << other;
}

TEST_F(Notices, WithoutContextPermissionEverythingIsWithheld) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  ASSERT_FALSE(probe.read(gen, false));
  settle();
  ASSERT_TRUE(speaker->waitAnnounced(1));
  ASSERT_TRUE(eventually([&] { return probe.attentionID() == 0; }));
  // The default options give no AllowContext callback, so the heard finding is withheld.
  EXPECT_NE(probe.note(gen).find(R"("withheld":1,"items":[])"), std::string::npos);
}

TEST_F(Notices, FailedAnnouncementFinishesItsSpeechAndKeepsTheFinding) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  host->PostObservation(obs("a"));
  ASSERT_TRUE(eventually([&] { return inBook("a"); }));
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->announceErr = qv::New("speech: synthesis is unavailable");
  }
  // With synthesis failing, the play is not delivered. The reservation cleanup still clears
  // attentionID and ends speaking, and neither AnnouncedAt nor lastAttempt is set.
  EXPECT_FALSE(playThrough(*this, automatic(*this, gen)).second);
  EXPECT_EQ(probe.attentionID(), 0u);
  EXPECT_FALSE(state->Snapshot().Speaking);
  probe.withBook([](perceptionLoop& l) {
    EXPECT_EQ(l.book->records.at({"machine/disk", "a"})->AnnouncedAt, Time{});
    EXPECT_EQ(l.book->lastAttempt, Time{}) << "the cool-down starts only with sound";
    return 0;
  });
}

// Posts, reads, cancels, pauses and offers from several threads while notices play; the
// sanitizers check the lock order (lifeMu, then mu, then the loop's lock) and the data.
TEST_F(Notices, EverythingAtOnce) {
  const uint64_t gen = openListening();
  ASSERT_FALSE(probe.start(options(), storage, clock));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        perception::Observation o = obs("t" + std::to_string(t) + "-" + std::to_string(i % 20));
        host->PostObservation(o);
        if (i % 7 == 0) (void)probe.read(gen, i % 2 == 0);
        if (i % 11 == 0) probe.cancel();
        if (i % 13 == 0) probe.offerAfterRun(gen);
        (void)probe.note(gen);
      }
    });
  }
  threads.emplace_back([&] {
    // Alternates pausing the "machine" source with another source while notices play.
    for (int i = 0; i < 30; ++i) host->PauseAttentionSource(i % 2 ? "machine" : "other");
  });
  threads.emplace_back([&] {
    // Keeps advancing the clock so settle pauses keep ending while the other threads run.
    while (!stop) {
      clock.Advance(attentionSettle);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Joins every worker except the last clock thread, then stops it; clear() joins that thread.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.clear();
  EXPECT_FALSE(host->StopPerception());
  EXPECT_FALSE(state->Snapshot().Speaking);
}

}  // namespace
}  // namespace qv::runtimehost
