/*
 * Runs whole dictations and retries through a test rig and checks what Lane::process produces: the
 * order of phase hooks, the insertion and the outcome, the translation decisions, cancellation,
 * the late tail and remembered context. Each case builds a fresh laneRig, configures its cloud
 * polisher and inserter before Start, and reads back the rig's log and reported Results. Gated
 * polishers hold a polishing call at a known point. While the call is held, a test can cancel,
 * append a late segment or try a second retry before process reaches its decision.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "internal/dictation/lane.h"
#include "internal/dictation/lane_testing.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

// Returned by the fake polisher in RememberedContext to make only the first polishing pass fail,
// so that report.Complete ends up false for that dictation.
const Sentinel errModel{"model: unavailable"};

// Keeps phase, outcome and insert entries in log order and drops everything else, such as "begin"
// and "end". The last field of a phase entry mirrors the bool process passes to phaseHook:
// "phase:polishing:ja:1" comes from the call with true, and "phase:delivering:ja:0" from the call
// with false. rfind(prefix, 0) == 0 is a prefix test.
std::vector<std::string> phasesAndOutcomes(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& e : log) {
    if (e.rfind("phase:", 0) == 0 || e.rfind("outcome:", 0) == 0 || e == "insert") {
      out.push_back(e);
    }
  }
  return out;
}

TEST(ProcessTest, StepsInOrderWithTheirPhases) {
  laneRig r;
  r.opts.Polish.CloudEnhance = true;
  r.opts.Polish.Cloud = translator(r.clock);
  r.inserter->onInsert = [&](const Context&) { r.note("insert"); };
  Lane& lane = r.Start();
  // A translation happens only when the plan has both CloudEnhance and Cloud, so this case sets
  // both before asking for "ja".
  lane.SetNextPreferences("ja", true);
  Result got = r.Dictate({"hello", "world"});
  EXPECT_EQ(phasesAndOutcomes(r.Log()),
            (std::vector<std::string>{"phase:listening:ja:0", "phase:polishing:ja:1",
                                      "phase:delivering:ja:0", "insert", "outcome:inserted"}));
  Result want;
  want.Outcome = Outcome::Inserted;
  want.Method = Method::Accessibility;
  want.Polished = true;
  want.Text = "[ja]hello world";
  want.Heard = "hello world";
  want.App = frontApp;
  want.TargetLanguage = "ja";
  EXPECT_EQ(got, want);

  // Without a target language: no phases, and the outcome is delivery's.
  laneRig plain;
  // The front application differs from frontApp, where the dictation started, so the test expects
  // delivery through the clipboard with TargetChanged.
  plain.inserter->front = "app.other";
  plain.Start();
  Result copied = plain.Dictate({"hello"});
  EXPECT_EQ(copied.Outcome, Outcome::TargetChanged);
  EXPECT_EQ(copied.Method, Method::Clipboard);
  EXPECT_EQ(copied.Text, "hello");
  // process emits phases only when translating, so a plain dictation logs nothing but its outcome.
  EXPECT_TRUE(phasesAndOutcomes(plain.Log()) == std::vector<std::string>{"outcome:target-changed"});
}

TEST(ProcessTest, TranslationDecisions) {
  struct Case {
    const char* name;
    bool cloudEnhance;
    bool cloud;
    bool fails;
    std::vector<std::string> segments;
    Outcome want;
    std::string wantText;
  };
  // The outcomes follow process's order of checks. A plan without CloudEnhance and Cloud gives
  // TranslationUnavailable, and an incomplete report gives TranslationFailed; both clear the text.
  // A case with nothing heard reaches delivery and comes back Empty.
  const Case cases[] = {
      {"cloud enhancement off", false, true, false, {"hello"}, Outcome::TranslationUnavailable, ""},
      {"no cloud polisher", true, false, false, {"hello"}, Outcome::TranslationUnavailable, ""},
      {"the translation fails", true, true, true, {"hello"}, Outcome::TranslationFailed, ""},
      {"translated", true, true, false, {"hello"}, Outcome::Inserted, "[ja]hello"},
      {"nothing heard", true, true, false, {}, Outcome::Empty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    // Without a cloud polisher, plan.Cloud stays unset and the first decision branch applies.
    if (c.cloud) r.opts.Polish.Cloud = translator(r.clock, c.fails);
    Lane& lane = r.Start();
    lane.SetNextPreferences("ja", c.cloudEnhance);
    Result got = r.Dictate(c.segments);
    EXPECT_EQ(got.Outcome, c.want);
    EXPECT_EQ(got.Text, c.wantText);
    // Heard is built with JoinText, so the segment joined with "" gives "hello", and no segments
    // give "".
    EXPECT_EQ(got.Heard, JoinText(c.segments.empty() ? "" : c.segments[0], ""));
    EXPECT_EQ(got.TargetLanguage, "ja");
    EXPECT_EQ(got.Method, c.want == Outcome::Inserted ? Method::Accessibility : Method::None);
    EXPECT_EQ(r.inserter->Calls().empty(), c.want != Outcome::Inserted);
    // The delivering phase is emitted after the decision, so even an undelivered translation logs
    // all three phases.
    EXPECT_EQ(phasesAndOutcomes(r.Log()),
              (std::vector<std::string>{"phase:listening:ja:0", "phase:polishing:ja:1",
                                        "phase:delivering:ja:0",
                                        "outcome:" + std::string(OutcomeText(c.want))}));
  }
}

// cancelProcessing refuses when there is no operation, when capture is active, when the lane is
// closed, when the id differs, when the operation does not translate, or when it is already
// claimed or cancelled.
TEST(ProcessTest, CancelProcessing) {
  laneRig r;
  testGate gate;
  r.opts.Polish.CloudEnhance = true;
  r.opts.Polish.Cloud = gatedTranslator(r.clock, gate);
  Lane& lane = r.Start();
  lane.SetOperationID(5);

  // Nothing to cancel while capturing, nor for a dictation that does not translate.
  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  lane.SetNextPreferences("ja", true);
  EXPECT_FALSE(lane.CancelProcessing());
  EXPECT_FALSE(lane.CancelProcessingFor(5));
  // Preferences set during capture apply to the current dictation, so this one no longer
  // translates and cannot be cancelled.
  lane.SetNextPreferences("", true);
  lane.Append(Segment{"plain"});
  lane.End(Background(), false);
  // Waits until the polisher is inside its held call, so the operation is in process but not yet
  // claimed.
  ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
  EXPECT_FALSE(lane.CancelProcessing());
  gate.open.Set();
  EXPECT_EQ(r.Next().Outcome, Outcome::Inserted);
  lane.Wait();

  // A translating dictation: another id is refused, its own cancels once.
  testGate held;
  laneRig t;
  t.opts.Polish.CloudEnhance = true;
  t.opts.Polish.Cloud = gatedTranslator(t.clock, held);
  Lane& tl = t.Start();
  tl.SetNextPreferences("ja", true);
  tl.SetOperationID(6);
  ASSERT_FALSE(tl.Begin(Background(), frontApp));
  tl.Append(Segment{"hello"});
  tl.End(Background(), false);
  ASSERT_TRUE(held.entered.WaitFor(hangLimit));
  // Id 5 belongs to the earlier rig's dictation, so the check against op->id refuses it.
  EXPECT_FALSE(tl.CancelProcessingFor(5));
  EXPECT_TRUE(tl.CancelProcessingFor(6));
  // The first cancel set op->cancelled, so a second cancel by id or without one is refused.
  EXPECT_FALSE(tl.CancelProcessingFor(6));
  EXPECT_FALSE(tl.CancelProcessing());
  // Once the gate gives way, process sees o->cancelled under the lock and decides
  // ProcessingCancelled with its text cleared. Heard still carries what was recognised.
  Result got = t.Next();
  EXPECT_EQ(got.Outcome, Outcome::ProcessingCancelled);
  EXPECT_EQ(got.Text, "");
  EXPECT_EQ(got.Heard, "hello");
  EXPECT_TRUE(t.inserter->Calls().empty());
  EXPECT_EQ(phasesAndOutcomes(t.Log()),
            (std::vector<std::string>{"phase:listening:ja:0", "phase:polishing:ja:1",
                                      "phase:delivering:ja:0", "outcome:processing-cancelled"}));
}

// A segment that arrives while the first polishing pass runs is polished on its own and joined.
TEST(ProcessTest, LateSegmentJoinsAsATail) {
  // The same tail path is checked for plain polishing, where tail reports merge, and for
  // translating, where an incomplete tail would drop the whole text.
  for (bool translating : {false, true}) {
    SCOPED_TRACE(translating ? "translating" : "polishing");
    laneRig r;
    testGate first;
    std::atomic<int> calls{0};
    r.opts.Polish.CloudEnhance = true;
    r.opts.Polish.Cloud = std::make_shared<fakePolisher>(
        r.clock, [&](const Context& ctx, const std::string& p) -> qv::Result<std::string> {
          // Only the first call is held, so the tail's polishing pass runs straight through.
          if (calls.fetch_add(1) == 0) {
            if (Error err = first.Pass(ctx)) return err;
          }
          return translating ? "[ja]" + p : p + ".";
        });
    Lane& lane = r.Start();
    if (translating) lane.SetNextPreferences("ja", true);
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    lane.Append(Segment{"first words"});
    lane.End(Background(), false);
    ASSERT_TRUE(first.entered.WaitFor(hangLimit));
    // The lane is still finishing while the first pass runs, so the segment appended next lands in
    // the buffer as a tail.
    EXPECT_TRUE(lane.Finishing());
    lane.Append(Segment{"tail words"});
    first.open.Set();
    Result got = r.Next();
    EXPECT_EQ(got.Heard, "first words tail words");
    // The tail is polished separately and joined: "first words." and "tail words." join as "first
    // words.tail words.", and calls ends at 2, one per pass.
    EXPECT_EQ(got.Text, translating ? "[ja]first words[ja]tail words" : "first words.tail words.");
    EXPECT_TRUE(got.Polished);
    EXPECT_EQ(calls.load(), 2);
    // Finishing is cleared when process reads the tail, so further late segments are refused.
    EXPECT_FALSE(lane.Finishing());
  }
}

// RetryTranslation checks, in this order, for blank text, an unsupported target, a closed lane,
// and any operation that is capturing, finishing, pending or still running.
TEST(ProcessTest, RetryTranslationRefusals) {
  laneRig r;
  r.opts.Polish.CloudEnhance = true;
  r.opts.Polish.Cloud = translator(r.clock);
  Lane& lane = r.Start();
  const std::string busy = errRetryBusy.text();
  auto retry = [&](std::string heard, std::string target) {
    return lane.RetryTranslation(Background(), {"rec-1", heard, target, frontApp}).Text();
  };
  EXPECT_EQ(retry(" \n ", "ja"), "dictation: a retry needs the recognised text");
  EXPECT_EQ(retry("hello", "pt"), "dictation: a retry needs a supported target language");
  EXPECT_EQ(retry("hello", ""), "dictation: a retry needs a supported target language");

  ASSERT_FALSE(lane.Begin(Background(), frontApp));
  EXPECT_EQ(retry("hello", "ja"), busy);
  lane.Append(Segment{"one"});
  lane.End(Background(), true);  // finishing: waits for late text on the fake clock
  // Waits until the timer for late text is armed, so the busy check below runs while the lane is
  // still finishing.
  ASSERT_TRUE(r.clock.WaitForTimers(1, hangLimit));
  EXPECT_EQ(retry("hello", "ja"), busy);
  r.clock.Advance(dictationAwaitFor);
  r.Next();
  lane.Wait();

  // One retry at a time.
  testGate gate;
  laneRig g;
  g.opts.Polish.CloudEnhance = true;
  g.opts.Polish.Cloud = gatedTranslator(g.clock, gate);
  Lane& gl = g.Start();
  // The retry sets finishing and op under the lock before its thread starts, so Finishing is
  // already true and a second retry is refused.
  ASSERT_FALSE(gl.RetryTranslation(Background(), {"rec-1", "hello", "ja", frontApp}));
  EXPECT_TRUE(gl.Finishing());
  EXPECT_EQ(gl.RetryTranslation(Background(), {"rec-2", "again", "ja", frontApp}).Text(), busy);
  gate.open.Set();
  EXPECT_EQ(g.Next().RetryOf, "rec-1");
  gl.Wait();
  // The retry thread clears finishing only after process returns.
  EXPECT_FALSE(gl.Finishing());
}

TEST(ProcessTest, RetryResult) {
  struct Case {
    const char* name;
    std::string front;
    Outcome want;
  };
  const Case cases[] = {
      {"its application is still in front", frontApp, Outcome::Inserted},
      {"another application is in front", "app.other", Outcome::TargetChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    r.inserter->front = c.front;
    r.opts.Polish.Cloud = translator(r.clock);
    Lane& lane = r.Start();
    // Cloud enhancement comes from the preferences when they were set.
    lane.SetNextPreferences("", true);
    lane.SetOperationID(3);
    // The heard text is trimmed before use, and a retry skips the listening phase because it goes
    // straight to process.
    ASSERT_FALSE(lane.RetryTranslation(Background(), {"rec-9", "  hello  ", "ja", frontApp}));
    Result got = r.Next();
    Result want;
    want.Outcome = c.want;
    want.Method = c.want == Outcome::Inserted ? Method::Accessibility : Method::Clipboard;
    want.Polished = true;
    want.Text = "[ja]hello";
    want.Heard = "hello";
    want.App = frontApp;
    want.TargetLanguage = "ja";
    want.RetryOf = "rec-9";
    EXPECT_EQ(got, want);
    EXPECT_EQ(phasesAndOutcomes(r.Log()),
              (std::vector<std::string>{"phase:polishing:ja:1", "phase:delivering:ja:0",
                                        "outcome:" + std::string(OutcomeText(c.want))}));
  }
}

// An inserted dictation whose polishing was complete is context for the next one in the same
// application; nothing else is.
TEST(ProcessTest, RememberedContext) {
  // process remembers text only when it was inserted, the report is complete, the operation is not
  // a retry and the lane is not closed. The next dictation in the same application gets that text
  // as context for its polishing.
  struct Case {
    const char* name;
    bool retry;
    bool firstPolishFails;
    std::string front;
    bool remembered;
  };
  const Case cases[] = {
      {"inserted and polished", false, false, frontApp, true},
      {"polishing incomplete", false, true, frontApp, false},
      {"a retry", true, false, frontApp, false},
      {"copied, not inserted", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    r.inserter->front = c.front;
    // exchange(false) fails only the first polishing call, so only the first dictation's report is
    // incomplete.
    std::atomic<bool> fail{c.firstPolishFails};
    auto cloud = std::make_shared<fakePolisher>(
        r.clock, [&](const Context&, const std::string& p) -> qv::Result<std::string> {
          if (fail.exchange(false)) return Error(errModel);
          return p.find("Mountain") == 0 ? "[ja]" + p : p;
        });
    r.opts.Polish.CloudEnhance = true;
    r.opts.Polish.Cloud = cloud;
    Lane& lane = r.Start();
    if (c.retry) {
      ASSERT_FALSE(lane.RetryTranslation(Background(), {"rec-1", "Mountain pass", "ja", frontApp}));
      r.Next();
      lane.Wait();
      // A later dictation translating into the same language in the same application.
      lane.SetNextPreferences("ja", true);
      // Restores the front application after the retry, so the second dictation is inserted like
      // the first case.
      r.inserter->front = frontApp;
      r.Dictate({"Second part"});
    } else {
      r.Dictate({"Mountain pass"});
      lane.Wait();
      r.Dictate({"Second part"});
    }
    std::vector<fakePolisher::Call> calls = cloud->Calls();
    ASSERT_FALSE(calls.empty());
    const std::string& last = calls.back().user;
    // Checks the last polisher call for the earlier text, which appears there only when it was
    // passed as context.
    EXPECT_EQ(last.find("Mountain pass") != std::string::npos, c.remembered) << last;
  }
}

}  // namespace
}  // namespace qv::dictation
