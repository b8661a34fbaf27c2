/*
 * Tests Lane as a whole. The tests cover how Buffer joins text, a table of every public operation
 * applied in every lane state, and several contracts between threads. Those contracts are: Begin
 * waits for a running retry, Close ends a waiting Begin, a slow stream opener blocks no other
 * call, a claimed operation survives Close, and an outcome hook may overlap the next dictation.
 * Each table cell builds a fresh tableRig, enters a state with held gates, applies the operation
 * on its own thread and then releases and settles the lane. It judges the result from log counts
 * taken before and during the call and from the reported Results.
 */
#include "internal/dictation/lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "internal/dictation/lane_testing.h"
#include "internal/dictation/recorder.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

using qv::testing::FakeClock;

bool has(const std::vector<std::string>& list, const std::string& want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// Counts exact log entries; the table uses it for the "begin" and "end" entries written around an
// operation.
size_t count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
}

// A blank segment is dropped and the others are trimmed, so the segments indexed 0 to 3 are
// "hello", "world", "你好" and "2". TextFrom(2) then gives "你好2", and a negative start reads from
// the beginning. A start at or past Len gives "".
TEST(BufferTest, JoinsTextsAcrossScripts) {
  Buffer b;
  for (const char* s : {" hello", "world ", "  \t", "你好", "2"}) b.Append(Segment{s});
  EXPECT_EQ(b.Len(), 4) << "a blank segment is not kept";
  EXPECT_EQ(b.Text(), "hello world你好2");
  EXPECT_EQ(b.TextFrom(-3), b.Text());
  EXPECT_EQ(b.TextFrom(2), "你好2");
  EXPECT_EQ(b.TextFrom(b.Len()), "");
  EXPECT_EQ(b.TextFrom(b.Len() + 5), "");
  b.Reset();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Text(), "");

  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // Both sides are trimmed. A space joins two Latin pieces, as in "A b" and "7 8", but none is
  // added next to CJK text or in the "end.Next" case. An empty side yields the other side trimmed.
  const Case cases[] = {
      {"A", "b", "A b"}, {"好", "b", "好b"}, {" 7 ", " 8", "7 8"}, {"end.", "Next", "end.Next"},
      {"", " b ", "b"},  {"a", "", "a"},     {"hé", "x", "héx"},   {"x", "。好", "x。好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.a, "|", c.b));
    EXPECT_EQ(JoinText(c.a, c.b), c.want);
  }
}

// ---- the state × operation table ----

enum class laneState { idle, capturing, settling, processing, delivering, retrying, closed };
// The order must match laneState and the columns of `want`, which are indexed by the enum's value.
constexpr laneState allStates[] = {
    laneState::idle,       laneState::capturing, laneState::settling, laneState::processing,
    laneState::delivering, laneState::retrying,  laneState::closed};
// Indexed by the enum's value, so the names must stay in enum order.
const char* stateName(laneState s) {
  static const char* names[] = {"idle",       "capturing", "settling", "processing",
                                "delivering", "retrying",  "closed"};
  return names[static_cast<int>(s)];
}

// A translating lane (into "ja", cloud on) whose cloud polisher and inserter can be held.
class tableRig : public laneRig {
 public:
  // The polisher translates into "ja" and waits on polishGate only while holdPolish is set. The
  // inserter likewise waits on insertGate while holdInsert is set. Operation id 1 goes to the
  // dictation that Enter starts, so CancelProcessingFor(1) names it.
  tableRig() {
    opts.Polish.CloudEnhance = true;
    opts.Polish.Cloud = std::make_shared<fakePolisher>(
        clock, [this](const Context& ctx, const std::string& passage) -> qv::Result<std::string> {
          if (holdPolish.load()) {
            if (Error err = polishGate.Pass(ctx)) return err;
          }
          return "[ja]" + passage;
        });
    inserter->onInsert = [this](const Context& ctx) {
      // The gate's error is ignored, so a held insert simply goes on once the gate opens.
      if (holdInsert.load()) (void)insertGate.Pass(ctx);
    };
    Start();
    lane->SetNextPreferences("ja", true);
    lane->SetOperationID(1);
  }

  // Brings the lane into state s with a dictation of the segment "one" (or a retry of "old").
  void Enter(laneState s) {
    switch (s) {
      case laneState::idle:
        Dictate({"one"});
        lane->Wait();
        break;
      case laneState::capturing:
        ASSERT_FALSE(lane->Begin(Background(), frontApp));
        lane->Append(Segment{"one"});
        break;
      case laneState::settling:
        ASSERT_FALSE(lane->Begin(Background(), frontApp));
        lane->Append(Segment{"one"});
        lane->End(Background(), true);
        // End with true keeps the lane waiting for late text, and this waits until the timer for
        // that wait is armed.
        ASSERT_TRUE(clock.WaitForTimers(1, hangLimit));
        break;
      case laneState::processing:
        holdPolish = true;
        ASSERT_FALSE(lane->Begin(Background(), frontApp));
        lane->Append(Segment{"one"});
        lane->End(Background(), false);
        // Processing holds the first polishing call, so the operation is running but not claimed.
        ASSERT_TRUE(polishGate.entered.WaitFor(hangLimit));
        break;
      case laneState::delivering:
        holdInsert = true;
        ASSERT_FALSE(lane->Begin(Background(), frontApp));
        lane->Append(Segment{"one"});
        lane->End(Background(), false);
        // Delivering holds the insert, which comes after process has claimed the operation.
        ASSERT_TRUE(insertGate.entered.WaitFor(hangLimit));
        break;
      case laneState::retrying:
        holdPolish = true;
        ASSERT_FALSE(lane->RetryTranslation(Background(), {"rec-1", "old", "ja", frontApp}));
        ASSERT_TRUE(polishGate.entered.WaitFor(hangLimit));
        break;
      case laneState::closed:
        Dictate({"one"});
        lane->Close();
        break;
    }
    // Anything started from here on carries id 2, so it cannot match CancelProcessingFor(1).
    lane->SetOperationID(2);
  }

  // Lets a held state go on.
  void Release(laneState s) {
    // Settling advances the clock past the late-text wait. The hold flags are cleared before the
    // gates open, so later calls pass straight through.
    if (s == laneState::settling) clock.Advance(dictationAwaitFor);
    holdPolish = false;
    holdInsert = false;
    polishGate.open.Set();
    insertGate.open.Set();
  }

  // Ends what is still captured, waits for every thread, then runs one more dictation ("next").
  void Settle() {
    // Ends a capture that is still active and waits for every thread. It then runs one more
    // dictation with id 9; when Begin fails, as on a closed lane, that dictation is skipped.
    if (lane->Active()) lane->End(Background(), false);
    lane->Wait();
    lane->SetOperationID(9);
    if (!lane->Begin(Background(), frontApp)) {
      lane->Append(Segment{"next"});
      lane->End(Background(), false);
      lane->Wait();
    }
  }

  bool anyResult(const std::function<bool(const Result&)>& pred) {
    std::vector<Result> all = Outcomes();
    return std::any_of(all.begin(), all.end(), pred);
  }

  std::atomic<bool> holdPolish{false};
  std::atomic<bool> holdInsert{false};
  testGate polishGate;
  testGate insertGate;
};

// One operation applied in some state: it runs on a thread of its own and returns what the test
// should see, given the rig before (`begins`, `ends`, `outcomes`: the log's counts when it was
// applied) and after everything has settled.
struct tableOp {
  const char* name;
  // Applied on its own thread; its answer (an error text, "true", "false" or "").
  std::function<std::string(tableRig&)> apply;
  // What happened, judged once the lane has settled.
  std::function<std::string(tableRig&, const std::string& answer, size_t beginsBefore,
                            size_t beginsAfter, size_t endsBefore, size_t endsAfter,
                            size_t outcomesBefore, bool waited)>
      observe;
};

// Each cell gets a fresh rig: the operation named by `op` is applied once the rig is in state `s`,
// and its observed answer must equal want[op][s].
TEST(LaneTest, StateOperationTable) {
  auto reported = [](bool yes) { return std::string(yes ? "reported" : "unreported"); };
  const std::vector<tableOp> ops = {
      {"Begin", [](tableRig& r) { return r.lane->Begin(Background(), frontApp).Text(); },
       [](tableRig&, const std::string& answer, size_t b0, size_t b1, size_t, size_t, size_t,
          bool waited) -> std::string {
         // Begin on a lane with an operation still pending reports "waits" through
         // beginWaitsForTesting instead of returning.
         if (waited) return "waits";
         if (!answer.empty()) return answer;
         return b1 > b0 ? "starts" : "no change";
       }},
      {"WriteAudio",
       [](tableRig& r) {
         r.lane->WriteAudio(tone(0.5));
         return std::string();
       },
       [](tableRig& r, auto&&...) -> std::string {
         // Audio is kept only while capturing, which is the one state that yields a recording.
         return r.Recordings().empty() ? "ignored" : "recorded";
       }},
      {"Append",
       [](tableRig& r) {
         r.lane->Append(Segment{"late"});
         return std::string();
       },
       [](tableRig& r, auto&&...) -> std::string {
         // A late segment counts as used only if some reported Heard contains it. That happens
         // while capturing, settling or processing, but not after the tail has been read.
         return r.anyResult(
                    [](const Result& x) { return x.Heard.find("late") != std::string::npos; })
                    ? "used"
                    : "ignored";
       }},
      {"MarkGap",
       [](tableRig& r) {
         r.lane->MarkGap();
         return std::string();
       },
       [&](tableRig& r, auto&&...) {
         return reported(r.anyResult([](const Result& x) { return x.Gap; }));
       }},
      {"MarkLost",
       [](tableRig& r) {
         r.lane->MarkLost();
         return std::string();
       },
       [&](tableRig& r, auto&&...) {
         return reported(r.anyResult([](const Result& x) { return x.RecognitionLost; }));
       }},
      {"MarkDropped",
       [](tableRig& r) {
         r.lane->MarkDropped("gate");
         return std::string();
       },
       [&](tableRig& r, auto&&...) {
         return reported(r.anyResult([](const Result& x) { return has(x.Dropped, "gate"); }));
       }},
      {"End",
       [](tableRig& r) {
         r.lane->End(Background(), false);
         return std::string();
       },
       [](tableRig&, const std::string&, size_t, size_t, size_t e0, size_t e1, size_t,
          bool) -> std::string { return e1 > e0 ? "ends" : "ignored"; }},
      {"Abort",
       [](tableRig& r) {
         r.lane->Abort();
         return std::string();
       },
       [](tableRig& r, const std::string&, size_t, size_t, size_t e0, size_t e1, size_t,
          bool) -> std::string {
         // No new "end" entry means Abort did nothing. Otherwise it reports whether the dictation
         // of "one" still produced a result or left a recording.
         if (e1 == e0) return "ignored";
         const bool reportedOne = r.anyResult([](const Result& x) { return x.Heard == "one"; });
         return reportedOne || !r.Recordings().empty() ? "aborted, but reported" : "aborted";
       }},
      {"CancelProcessingFor",
       [](tableRig& r) { return std::string(r.lane->CancelProcessingFor(1) ? "true" : "false"); },
       [](tableRig& r, const std::string& answer, auto&&...) -> std::string {
         // A "true" answer counts only if a ProcessingCancelled result with empty text was
         // actually reported.
         if (answer != "true") return answer;
         return r.anyResult([](const Result& x) {
           return x.Outcome == Outcome::ProcessingCancelled && x.Text.empty();
         })
                    ? "cancels"
                    : "true, but not cancelled";
       }},
      {"RetryTranslation",
       [](tableRig& r) {
         return r.lane->RetryTranslation(Background(), {"rec-2", "again", "ja", frontApp}).Text();
       },
       [](tableRig& r, const std::string& answer, auto&&...) -> std::string {
         if (!answer.empty()) return answer;
         return r.anyResult([](const Result& x) { return x.RetryOf == "rec-2"; })
                    ? "retries"
                    : "accepted, no outcome";
       }},
      {"Close", [](tableRig& r) { return r.lane->Close().Text(); },
       [](tableRig& r, const std::string&, size_t, size_t, size_t, size_t, size_t o0, bool)
           -> std::string { return r.Outcomes().size() > o0 ? "closes, reported" : "closes"; }},
  };

  const std::string closedErr = errLaneClosed.text();
  const std::string busyErr = errRetryBusy.text();
  // Columns: idle, capturing, settling, processing, delivering, retrying, closed.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Begin", {"starts", "no change", "waits", "waits", "waits", "waits", closedErr}},
      {"WriteAudio",
       {"ignored", "recorded", "ignored", "ignored", "ignored", "ignored", "ignored"}},
      {"Append", {"ignored", "used", "used", "used", "ignored", "ignored", "ignored"}},
      {"MarkGap",
       {"unreported", "reported", "reported", "unreported", "unreported", "unreported",
        "unreported"}},
      {"MarkLost",
       {"unreported", "reported", "reported", "unreported", "unreported", "unreported",
        "unreported"}},
      {"MarkDropped",
       {"unreported", "reported", "reported", "unreported", "unreported", "unreported",
        "unreported"}},
      {"End", {"ignored", "ends", "ignored", "ignored", "ignored", "ignored", "ignored"}},
      {"Abort", {"ignored", "aborted", "ignored", "ignored", "ignored", "ignored", "ignored"}},
      {"CancelProcessingFor",
       {"false", "false", "cancels", "cancels", "false", "cancels", "false"}},
      {"RetryTranslation", {"retries", busyErr, busyErr, busyErr, busyErr, busyErr, closedErr}},
      {"Close", {"closes", "closes", "closes", "closes", "closes, reported", "closes", "closes"}},
  };

  for (const tableOp& op : ops) {
    for (laneState s : allStates) {
      SCOPED_TRACE(Cat(op.name, " while ", stateName(s)));
      tableRig r;
      r.Enter(s);
      // ASSERT failures inside Enter only leave Enter, so the loop must stop here itself.
      if (::testing::Test::HasFatalFailure()) return;

      const std::vector<std::string> before = r.Log();
      const size_t outcomesBefore = r.Outcomes().size();
      Event progressed;
      std::atomic<bool> waited{false};
      // Begin may block behind a held operation, so this hook signals progress when Begin starts
      // to wait; otherwise the wait below would hang.
      r.lane->beginWaitsForTesting = [&] {
        waited = true;
        progressed.Set();
      };
      std::string answer;
      std::jthread applied([&] {
        answer = op.apply(r);
        progressed.Set();
      });
      // Either apply returned or Begin started waiting; the "during" snapshot is taken before any
      // gate is released.
      ASSERT_TRUE(progressed.WaitFor(hangLimit));
      const std::vector<std::string> during = r.Log();
      // Releasing before join lets a blocked Begin finish, and Settle then runs everything to an
      // end before judging.
      r.Release(s);
      applied.join();
      r.Settle();

      const std::string got =
          op.observe(r, answer, count(before, "begin"), count(during, "begin"),
                     count(before, "end"), count(during, "end"), outcomesBefore, waited.load());
      EXPECT_EQ(got, want.at(op.name)[static_cast<size_t>(s)]);
    }
  }
}

// Runs `f` on a thread of its own and reports whether it returned within the hang limit, so that
// a call that blocks fails the test instead of hanging it.
bool returns(std::function<void()> f) {
  // The thread is detached and shares the Event, so a call that never returns leaves the test
  // failing rather than stuck. The Event outlives this function.
  auto finished = std::make_shared<Event>();
  std::thread([f = std::move(f), finished] {
    f();
    finished->Set();
  }).detach();
  return finished->WaitFor(hangLimit);
}

TEST(LaneTest, BeginWhileCapturingKeepsTheFirstDictation) {
  laneRig r;
  Lane& lane = r.Start();
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.Append(Segment{"first"});
  lane.WriteAudio(tone(0.5));
  // A second Begin while capturing returns no error but starts nothing: the app stays frontApp and
  // only one "begin" is logged.
  ASSERT_FALSE(lane.Begin(Background(), "app.other"));
  lane.Append(Segment{"second"});
  lane.WriteAudio(tone(0.5));
  lane.End(Background(), false);
  Result got = r.Next();
  EXPECT_EQ(got.Heard, "first second");
  EXPECT_EQ(got.App, frontApp);
  EXPECT_EQ(got.Outcome, Outcome::Inserted);
  ASSERT_EQ(r.Recordings().size(), 1u);
  qv::Result<core::PCM> wav = ReadWAV(got.Recording);
  ASSERT_TRUE(wav.has_value()) << wav.error().Text();
  // Both writes go into one recording, and the two half-second tones are expected to total 16000
  // samples.
  EXPECT_EQ(wav->Samples.size(), 16000u);
  EXPECT_EQ(count(r.Log(), "begin"), 1u);
}

TEST(LaneTest, BeginWaitsForARetryUntilItsOutcomeIsReported) {
  tableRig r;
  r.Enter(laneState::retrying);
  Event waiting;
  // Begin waits while the retry runs, and the log order shows the retry's outcome was reported
  // before Begin returned.
  r.lane->beginWaitsForTesting = [&] { waiting.Set(); };
  std::jthread begin([&] {
    EXPECT_FALSE(r.lane->Begin(Background(), frontApp));
    r.note("begun");
  });
  ASSERT_TRUE(waiting.WaitFor(hangLimit));
  r.Release(laneState::retrying);
  begin.join();
  const std::vector<std::string> log = r.Log();
  auto at = [&](const std::string& e) {
    return std::find(log.begin(), log.end(), e) - log.begin();
  };
  EXPECT_LT(at("outcome:inserted"), at("begun"));

  // Close ends a Begin that waits.
  tableRig c;
  c.Enter(laneState::retrying);
  Event closeWaiting;
  c.lane->beginWaitsForTesting = [&] { closeWaiting.Set(); };
  Error err;
  std::jthread waiter([&] { err = c.lane->Begin(Background(), frontApp); });
  ASSERT_TRUE(closeWaiting.WaitFor(hangLimit));
  // Close wakes the waiting Begin with errLaneClosed, and the retry, not yet claimed, is released
  // unreported.
  EXPECT_FALSE(c.lane->Close());
  waiter.join();
  EXPECT_TRUE(Is(err, errLaneClosed));
  EXPECT_TRUE(c.Outcomes().empty()) << "an unclaimed retry is not reported after Close";
}

TEST(LaneTest, FlagsAndReasonsBelongToTheirDictation) {
  laneRig r;
  Lane& lane = r.Start();
  // Marks made before Begin belong to no dictation and are discarded.
  lane.MarkGap();
  lane.MarkLost();
  lane.MarkDropped("gate");
  Result first = r.Dictate({"one"});
  EXPECT_FALSE(first.Gap);
  EXPECT_FALSE(first.RecognitionLost);
  EXPECT_TRUE(first.Dropped.empty());

  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.Append(Segment{"two"});
  lane.MarkGap();
  lane.MarkDropped("gate");
  lane.MarkDropped("window");
  // A repeated reason is kept once, in first-seen order: gate, window.
  lane.MarkDropped("gate");
  lane.End(Background(), false);
  Result second = r.Next();
  EXPECT_TRUE(second.Gap);
  EXPECT_EQ(second.Dropped, (std::vector<std::string>{"gate", "window"}));
}

TEST(LaneTest, AbortDiscardsTheDictation) {
  laneRig r;
  Lane& lane = r.Start();
  lane.SetOperationID(4);
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.Append(Segment{"gone"});
  lane.WriteAudio(tone(0.5));
  ASSERT_EQ(r.Recordings().size(), 1u);
  lane.Abort();
  // The second Abort logs no further "end", the recording is discarded, and the aborted dictation
  // cannot be cancelled.
  lane.Abort();
  EXPECT_EQ(count(r.Log(), "end"), 1u);
  EXPECT_TRUE(r.Recordings().empty());
  EXPECT_FALSE(lane.Active());
  EXPECT_FALSE(lane.CancelProcessingFor(4));
  // End after Abort is ignored, and no outcome is reported.
  lane.End(Background(), false);
  lane.Wait();
  EXPECT_TRUE(r.Outcomes().empty());

  // Nothing of the abandoned dictation stands in the way of a retry or the next dictation.
  EXPECT_FALSE(lane.RetryTranslation(Background(), {"rec-1", "hello", "ja", frontApp}));
  EXPECT_EQ(r.Next().RetryOf, "rec-1");
  lane.Wait();
  EXPECT_EQ(r.Dictate({"next"}).Heard, "next");
}

TEST(LaneTest, NextPreferences) {
  struct Case {
    const char* name;
    std::string target;
    bool duringCapture;
    std::string wantTarget;
    std::vector<std::string> wantPhases;
  };
  // "pt" is no translation target, so the dictation is plain. Preferences set after Begin still
  // apply to the current dictation, but its listening phase has already passed without them.
  const Case cases[] = {
      {"pt is no translation target", "pt", false, "", {}},
      {"empty means no translation", "", false, "", {}},
      {"ja before Begin",
       "ja",
       false,
       "ja",
       {"phase:listening:ja:0", "phase:polishing:ja:1", "phase:delivering:ja:0"}},
      {"ja during capture applies to this dictation",
       "ja",
       true,
       "ja",
       {"phase:polishing:ja:1", "phase:delivering:ja:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    FakeClock& clock = r.clock;
    r.opts.Polish.Cloud = std::make_shared<fakePolisher>(
        clock,
        [](const Context&, const std::string& p) -> qv::Result<std::string> { return "[t]" + p; });
    Lane& lane = r.Start();
    if (!c.duringCapture) lane.SetNextPreferences(c.target, true);
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    if (c.duringCapture) lane.SetNextPreferences(c.target, true);
    lane.Append(Segment{"hello"});
    lane.End(Background(), false);
    Result got = r.Next();
    EXPECT_EQ(got.TargetLanguage, c.wantTarget);
    EXPECT_EQ(got.Outcome, Outcome::Inserted);
    std::vector<std::string> phases;
    for (const std::string& e : r.Log()) {
      if (e.rfind("phase:", 0) == 0) phases.push_back(e);
    }
    EXPECT_EQ(phases, c.wantPhases);
  }
}

TEST(LaneTest, CloseIsIdempotent) {
  laneRig r;
  Lane& lane = r.Start();
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.WriteAudio(tone(0.5));
  // Close returns no error both times, and afterwards Begin and RetryTranslation return
  // errLaneClosed.
  EXPECT_FALSE(lane.Close());
  EXPECT_FALSE(lane.Close());
  EXPECT_TRUE(Is(lane.Begin(Background(), frontApp), errLaneClosed));
  EXPECT_TRUE(Is(lane.RetryTranslation(Background(), {"r", "x", "ja", ""}), errLaneClosed));
  lane.End(Background(), false);
  lane.Wait();
  EXPECT_TRUE(r.Outcomes().empty());
  EXPECT_EQ(r.Recordings().size(), 1u) << "the recording of a dictation cut off by Close stays";
}

// A stream opener that takes its time holds up neither capture nor the host's calls.
TEST(LaneTest, SlowStreamOpenerNeverHoldsUpCapture) {
  laneRig r;
  auto opener = std::make_shared<fakeOpener>();
  testGate gate;
  opener->before = [&](const Context& ctx) { (void)gate.Pass(ctx); };
  auto stream = std::make_shared<fakeStream>(
      [](const Context&) -> qv::Result<std::string> { return std::string("streamed"); });
  opener->Add(stream);
  r.opts.Stream = opener;
  Lane& lane = r.Start();

  // Begin blocks inside the opener while the other calls below must each return within the hang
  // limit.
  std::jthread begin([&] { EXPECT_FALSE(lane.Begin(Background(), frontApp)); });
  ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
  EXPECT_TRUE(returns([&] {
    lane.WriteAudio(tone(0.1));
    lane.MarkGap();
    lane.Append(Segment{"x"});
    (void)lane.Active();
    (void)lane.Finishing();
    (void)lane.TakesWholeUtterance();
  }));
  gate.open.Set();
  begin.join();
  EXPECT_TRUE(lane.TakesWholeUtterance());
  lane.WriteAudio(tone(0.1));
  // Only the tone written after Begin returned is expected at the stream: 1600 samples.
  EXPECT_EQ(stream->Samples(), 1600u);
  lane.End(Background(), true);
  EXPECT_EQ(r.Next().Heard, "streamed");

  // Closing while the opener is stuck ends that Begin; the stream it opens is given back.
  laneRig c;
  auto late = std::make_shared<fakeOpener>();
  testGate lateGate;
  // The comma operator sets entered and then waits on open, ignoring the context, so Close cannot
  // unblock the opener itself.
  late->before = [&](const Context&) { lateGate.entered.Set(), lateGate.open.Wait(); };
  auto unused = std::make_shared<fakeStream>(
      [](const Context&) -> qv::Result<std::string> { return std::string(); });
  late->Add(unused);
  c.opts.Stream = late;
  Lane& closing = c.Start();
  Error err;
  std::jthread stuck([&] { err = closing.Begin(Background(), frontApp); });
  ASSERT_TRUE(lateGate.entered.WaitFor(hangLimit));
  EXPECT_FALSE(closing.Close());
  lateGate.open.Set();
  stuck.join();
  EXPECT_TRUE(Is(err, errLaneClosed));
  // The stream opened after Close is aborted exactly once.
  EXPECT_EQ(unused->Aborts(), 1);
}

// An operation claimed before Close is still delivered, and reported, before Close returns.
TEST(LaneTest, ClaimedOperationDeliversAfterClose) {
  laneRig r;
  testGate gate;
  // Holds the insert of a claimed operation so that Close is called mid-delivery.
  r.inserter->onInsert = [&](const Context&) { gate.entered.Set(), gate.open.Wait(); };
  Lane& lane = r.Start();
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.Append(Segment{"keep me"});
  lane.End(Background(), false);
  ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
  Event closed;
  std::jthread closer([&] {
    EXPECT_FALSE(lane.Close());
    closed.Set();
  });
  // A 50 ms window that Close must not finish within while the insert is held.
  EXPECT_FALSE(closed.WaitFor(std::chrono::milliseconds(50))) << "Close waits for the delivery";
  gate.open.Set();
  closer.join();
  std::vector<Result> all = r.Outcomes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Outcome, Outcome::Inserted);
  EXPECT_EQ(all[0].Text, "keep me");
}

// The outcome hook runs after the operation is released: the next dictation may begin, capture,
// end and report while the previous hook is still running.
TEST(LaneTest, OutcomeHookMayRunWhileTheNextDictationBegins) {
  laneRig r;
  testGate hook;
  std::atomic<int> calls{0};
  r.outcomeHook = [&](const Result&) {
    // Only the first hook call is held; the second dictation's hook runs through.
    if (calls.fetch_add(1) == 0) (void)hook.Pass(Background());
  };
  Lane& lane = r.Start();
  lane.beginWaitsForTesting = [&] { r.note("begin waited"); };
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.Append(Segment{"one"});
  lane.End(Background(), false);
  ASSERT_TRUE(hook.entered.WaitFor(hangLimit));

  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  EXPECT_TRUE(lane.Active());
  lane.WriteAudio(tone(0.2));
  lane.Append(Segment{"two"});
  lane.End(Background(), false);
  // The second dictation's result arrives while the first hook is still held.
  std::vector<Result> early = r.WaitOutcomes(1);
  EXPECT_EQ(early[0].Heard, "two") << "the second dictation reports while the first hook runs";

  hook.open.Set();
  std::vector<Result> all = r.WaitOutcomes(2);
  EXPECT_EQ(all[1].Heard, "one");
  // No "begin waited" entry shows that Begin did not wait for the held hook.
  EXPECT_EQ(count(r.Log(), "begin waited"), 0u);
}

}  // namespace
}  // namespace qv::dictation
