/*
 * Tests the history's repair actions in dictationRepairs, using a scripted retranscriber and a
 * fake inserter. Retry hears the recording again and falls back to the stored text when that
 * fails. Retranscribe only hears again, and Deliver only re-sends the heard text. Close ends a
 * recognition under way and refuses every later action. A repairsRig builds one dictationRepairs
 * over a fake clock, and the retranscriber records the deadline it is handed, so the tests can
 * check the retry budget. The close test parks a recognition at a gate on another thread and then
 * closes.
 */
#include "cmd/quenlith-voice/dictation/dictation_repairs.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/gofmt.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"

namespace qv::cmd {
namespace {

namespace history = dictation::history;
using dictation::errService;
using dictation::hangLimit;

// Recognises by script; `gate`, when given, holds each call until opened or cancelled.
class scriptedRetranscriber final : public dictation::Retranscriber {
 public:
  // Each call that gets past the gate returns this; a case sets an Error here to make recognition
  // fail.
  qv::Result<std::string> answer = std::string("heard again");
  dictation::testGate* gate = nullptr;
  qv::testing::FakeClock* clock = nullptr;
  // The time left before the context's deadline, read on the same fake clock; since nothing
  // advances that clock, it equals the budget the caller set.
  Duration limit{};
  qv::Result<std::string> Retranscribe(const Context& ctx, const std::string&) override {
    // Only a context that carries a deadline is measured, so `limit` stays zero for calls without
    // one.
    if (clock != nullptr && ctx.Deadline()) limit = *ctx.Deadline() - clock->Now();
    if (gate != nullptr) {
      // The gate returns an error when the context is cancelled while the call waits, and that
      // error becomes the call's result.
      if (Error err = gate->Pass(ctx)) return err;
    }
    return answer;
  }
};

// One dictationRepairs wired to the scripted retranscriber, a fake inserter and an English message
// catalogue, all sharing one fake clock.
struct repairsRig {
  explicit repairsRig(bool withRetranscriber = true) {
    // The front application matches the default record's app, so delivery goes straight in; a
    // record from "app.two" finds another app in front.
    inserter->front = "app.one";
    // The insertion method shows up as "accessibility" in the expected outcome strings.
    inserter->insertion.Method = dictation::Method::Accessibility;
    dictationRepairs::Options o;
    // Without a retranscriber, Retry can only deliver the stored text and Retranscribe reports
    // that there is no audio to recognise.
    if (withRetranscriber) o.Retranscriber = again;
    o.RecordDir = "/data/dictation";
    o.Inserter = inserter;
    // Notes come from the English catalogue, so the expected notes are English sentences.
    o.Messages = [] { return std::cref(i18n::En()); };
    o.Clock = &clock;
    // The retranscriber reads the same clock the repairs use to set deadlines, so the measured
    // limit equals the budget exactly.
    again->clock = &clock;
    repairs = std::make_unique<dictationRepairs>(o);
  }
  qv::testing::FakeClock clock;
  std::shared_ptr<scriptedRetranscriber> again = std::make_shared<scriptedRetranscriber>();
  std::shared_ptr<dictation::FakeInserter> inserter = std::make_shared<dictation::FakeInserter>();
  std::unique_ptr<dictationRepairs> repairs;
};

// A complete record whose stored Text differs from its Heard text, so each expectation shows which
// of the two was delivered.
history::Record record(std::string app = "app.one") {
  history::Record rec;
  rec.ID = "20250314-093005.012300";
  rec.Text = "Stored text.";
  rec.Heard = "stored text";
  rec.App = std::move(app);
  // A named recording gives Retranscribe audio to hear again.
  rec.Recording = "dictation-1.wav";
  return rec;
}

// Retry prefers a fresh recognition and falls back to the stored text whenever recognition fails
// or cannot run.
TEST(DictationRepairs, RetryHearsAgainOrFallsBackToTheStoredText) {
  struct Case {
    const char* name;
    bool withRetranscriber;
    qv::Result<std::string> answer;
    history::Record rec;
    std::string want;                  // "text outcome method | note", or the error's text
    const Sentinel* reason = nullptr;  // the failure the desktop tells apart
  };
  history::Record noText = record();
  // Whitespace-only text counts as no text, as the last case's "no text to deliver" shows.
  noText.Text = " ";
  // The first case's answer " heard again " is expected back as "heard again", so the new
  // recognition is trimmed before delivery; a record from app.two is copied to the clipboard
  // instead of inserted.
  const Case cases[] = {
      {"heard again", true, std::string(" heard again "), record(),
       "heard again inserted accessibility | Kept the original text without editing"},
      {"recognition fails: the stored text", true, Error(errService), record(),
       "Stored text. inserted accessibility | Kept the original text without editing"},
      {"no recovery recogniser: the stored text", false, std::string("unused"), record(),
       "Stored text. inserted accessibility | Kept the original text without editing"},
      {"another application in front", true, std::string("heard again"), record("app.two"),
       "heard again target-changed clipboard | Switched apps. Copied."},
      {"nothing stored and nothing heard", true, Error(errService), noText,
       "dictation: this record has no text to deliver", &desktop::ErrNothingToDeliver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no inserter calls or retranscriber state leak between cases.
    repairsRig r(c.withRetranscriber);
    r.again->answer = c.answer;
    qv::Result<RetryResult> got = r.repairs->Retry(c.rec);
    // A success is flattened to one comparable string; a failure compares by its error text.
    EXPECT_EQ(got ? Cat(got->Text, " ", got->Outcome, " ", got->Method, " | ", got->Note)
                  : got.error().Text(),
              c.want);
    if (c.reason != nullptr) {
      // Besides its text, the error must match the sentinel the desktop tells apart.
      EXPECT_TRUE(!got && Is(got.error(), *c.reason));
    }
    if (c.withRetranscriber) {
      // Every Retry that reaches the recogniser gives it exactly retranscribeRetryBudget, whether
      // it then succeeds or fails.
      EXPECT_EQ(r.again->limit, retranscribeRetryBudget);
    }
  }
}

// Covers the two single-step actions: hearing again, and delivering the heard text again.
TEST(DictationRepairs, HearAndDeliverAgain) {
  repairsRig r;
  EXPECT_EQ(*r.repairs->Retranscribe(record()), "heard again");
  // A recognition failure comes back wrapped under the "recognise the recording again" prefix.
  r.again->answer = Error(errService);
  EXPECT_EQ(r.repairs->Retranscribe(record()).error().Text(),
            "dictation: recognise the recording again: asr: the service refused");

  // Deliver sends the record's Heard text, not its Text; with app.two not in front, the outcome is
  // target-changed.
  qv::Result<RetryResult> delivered = r.repairs->Deliver(record("app.two"));
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(delivered->Text, "stored text");
  EXPECT_EQ(delivered->Outcome, "target-changed");
  EXPECT_EQ(delivered->Note, "Switched apps. Copied.");
  history::Record blank = record();
  // An empty Heard leaves Deliver nothing to send, which it reports as ErrNoHeardText.
  blank.Heard = "";
  EXPECT_EQ(r.repairs->Deliver(blank).error().Text(), "dictation: this record has no heard text");
  EXPECT_TRUE(Is(r.repairs->Deliver(blank).error(), desktop::ErrNoHeardText));

  // A runtime whose recovery recogniser could not be built.
  repairsRig none(false);
  // With no recovery recogniser, hearing again is refused as if the record had no audio.
  EXPECT_EQ(none.repairs->Retranscribe(record()).error().Text(),
            "dictation: this record has no audio to recognise");
  EXPECT_TRUE(Is(none.repairs->Retranscribe(record()).error(), desktop::ErrNoAudioToRecognise));
}

// Closing never waits out a recognition: it ends it, and the action that waited on it answers
// that the runtime cannot retry; so does every later one.
TEST(DictationRepairs, CloseEndsARecognitionUnderWayAndRefusesLaterActions) {
  // Runs the same scenario once with a parked Retry and once with a parked Retranscribe.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "hear again");
    repairsRig r;
    dictation::testGate gate;
    // The gate never opens in this test, so only the close can release the parked call.
    r.again->gate = &gate;
    std::string answer;
    std::thread action([&] {
      if (retry) {
        qv::Result<RetryResult> got = r.repairs->Retry(record());
        answer = got ? "delivered" : got.error().Text();
      } else {
        qv::Result<std::string> got = r.repairs->Retranscribe(record());
        answer = got ? *got : got.error().Text();
      }
    });
    // Waits until the recognition is actually inside the retranscriber; bounded by hangLimit, so a
    // hang fails the test instead of blocking it.
    ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
    r.repairs->Close();  // returns without opening the gate
    action.join();
    // The action that was waiting does not report the gate's cancellation; it reports the
    // runtime's refusal.
    EXPECT_EQ(answer, errCannotRetry);
    // Even a Retry, which would otherwise fall back to the stored text, must not deliver after the
    // close.
    EXPECT_TRUE(r.inserter->Calls().empty()) << "nothing is delivered after a close";
    // Each action is refused after close, including Deliver, which needs no recogniser at all.
    EXPECT_EQ(r.repairs->Retry(record()).error().Text(), errCannotRetry);
    EXPECT_TRUE(Is(r.repairs->Retry(record()).error(), desktop::ErrCannotRetry));
    EXPECT_EQ(r.repairs->Deliver(record()).error().Text(), errCannotRetry);
    EXPECT_EQ(r.repairs->Retranscribe(record()).error().Text(), errCannotRetry);
  }
}

}  // namespace
}  // namespace qv::cmd
