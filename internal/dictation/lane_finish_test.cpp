/*
 * Tests the finishing of a dictation against a fake clock, fake streams and fake retranscribers.
 * The cases cover the short-text rule, the wait for late segments, the choice among the sources of
 * the heard text, the refusal to recover from a capped recording, and cancellation while
 * recognition is under way. Each case builds a laneRig and sets its options before Start. It then
 * dictates and checks the Result that the outcome hook reports.
 */
#include <gtest/gtest.h>

#include "internal/dictation/lane.h"
#include "internal/dictation/lane_testing.h"
#include "internal/dictation/recorder.h"

namespace qv::dictation {
namespace {

using qv::testing::FakeClock;

// Every failing fake in these tests answers with this error.
const Sentinel errRecognizer{"asr: the service failed"};

// Returns a stream whose Finish gives the same answer, value or error, every time.
std::shared_ptr<fakeStream> streamAnswering(qv::Result<std::string> answer) {
  return std::make_shared<fakeStream>(
      [answer](const Context&) -> qv::Result<std::string> { return answer; });
}

// Returns a retranscriber on the rig's clock that answers the same for any recording. Its calls
// are kept for the checks on path and time limit.
std::shared_ptr<fakeRetranscriber> retranscriberAnswering(FakeClock& clock,
                                                          qv::Result<std::string> answer) {
  return std::make_shared<fakeRetranscriber>(
      clock,
      [answer](const Context&, const std::string&) -> qv::Result<std::string> { return answer; });
}

// Writes `secs` of audio in blocks of at most 60 s.
void writeAudio(Lane& lane, double secs, float amp = 0.3f) {
  // One full-minute tone is built once and reused; only the last, partial block is made to size.
  // For 601 s, that is ten 60 s blocks and one block of 1 s.
  const core::PCM minute = tone(std::min(secs, 60.0), amp);
  for (double left = secs; left > 0; left -= 60) {
    lane.WriteAudio(left >= 60 ? minute : tone(left, amp));
  }
}

TEST(FinishTest, TextFallsShort) {
  struct Case {
    std::string heard;
    double voiced;
    bool want;
  };
  // Under 2 s the text is never short, even when empty. At 2 s the bar is 5 visible characters; at
  // 10 s it is 25.
  const Case cases[] = {
      {"", 1.9, false},
      {"", 2.0, true},
      {"abcd", 2.0, true},
      {"abcde", 2.0, false},
      {"abcdefghij klmnopqrst", 10, true},  // 20 visible characters, fewer than 25
      {"abcdefghij klmnopqrstuvwxy", 10, false},
      {"。，！ a b c", 2.0, true},  // punctuation and spaces are not visible
      {"你好世界再见", 2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.heard, " / ", c.voiced));
    EXPECT_EQ(textFallsShort(c.heard, c.voiced), c.want);
  }
}

TEST(FinishTest, WaitForLateText) {
  // Not awaiting: no wait at all.
  {
    laneRig r;
    r.Start();
    EXPECT_EQ(r.Dictate({"one"}).Heard, "one");
  }
  // Awaiting: a blank segment changes nothing, the first real one ends the wait at once.
  {
    laneRig r;
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    lane.Append(Segment{"one"});
    lane.End(Background(), true);
    // One pending timer means the finishing thread has set its deadline, so the segments below
    // arrive during the grace.
    ASSERT_TRUE(r.clock.WaitForTimers(1, hangLimit));
    lane.Append(Segment{" \t "});
    // A blank segment leaves the lane finishing. The real one then settles it and is joined to the
    // earlier text with a space.
    EXPECT_TRUE(lane.Finishing());
    lane.Append(Segment{"late"});
    EXPECT_EQ(r.Next().Heard, "one late");
  }
  // Awaiting and nothing comes: the wait ends after 5 s.
  {
    laneRig r;
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    lane.Append(Segment{"one"});
    lane.End(Background(), true);
    ASSERT_TRUE(r.clock.WaitForTimers(1, hangLimit));
    // One millisecond short of dictationAwaitFor, nothing has been reported and the lane is still
    // finishing; the last millisecond ends the wait.
    r.clock.Advance(dictationAwaitFor - milliseconds(1));
    EXPECT_TRUE(r.Outcomes().empty());
    EXPECT_TRUE(lane.Finishing());
    r.clock.Advance(milliseconds(1));
    EXPECT_EQ(r.Next().Heard, "one");
  }
  // With a stream there is no wait, and segments after End change nothing.
  {
    laneRig r;
    testGate gate;
    auto stream = std::make_shared<fakeStream>([&](const Context& ctx) -> qv::Result<std::string> {
      if (Error err = gate.Pass(ctx)) return err;
      return std::string("streamed");
    });
    auto opener = std::make_shared<fakeOpener>();
    opener->Add(stream);
    r.opts.Stream = opener;
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    lane.Append(Segment{"during"});
    lane.End(Background(), true);
    // The gate holds the stream's Finish, so by now the finish has refused late segments and the
    // lane is no longer finishing. "after" is therefore dropped.
    ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
    EXPECT_FALSE(lane.Finishing());
    lane.Append(Segment{"after"});
    gate.open.Set();
    EXPECT_EQ(r.Next().Heard, "streamed");
  }
}

// 10 s of voiced audio with 20 visible characters of text is implausibly short: the recording is
// recognised again and its text is taken only when it has more visible characters.
TEST(FinishTest, ImplausiblyShortTextIsRecognisedAgain) {
  struct Case {
    const char* name;
    double voiced;
    std::string again;
    bool isShort;
    std::string wantHeard;
  };
  // The two segments join as "abcdefghij klmnopqrst", 20 visible characters, while 10 voiced
  // seconds need 25. The text is short, so the recording is recognised again. The new text must
  // have more visible characters than the old one: 20 is kept and 21 is taken.
  const Case cases[] = {
      {"20 visible characters again: kept", 10, std::string(20, 'b'), true,
       "abcdefghij klmnopqrst"},
      {"21 visible characters: taken", 10, std::string(21, 'b'), true, std::string(21, 'b')},
      {"1.9 s is never short", 1.9, std::string(30, 'b'), false, "abcdefghij klmnopqrst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    auto again = retranscriberAnswering(r.clock, c.again);
    r.opts.Retranscriber = again;
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    writeAudio(lane, c.voiced);
    lane.Append(Segment{"abcdefghij"});
    lane.Append(Segment{"klmnopqrst"});
    lane.End(Background(), false);
    Result got = r.Next();
    EXPECT_EQ(got.Heard, c.wantHeard);
    // Short text is marked lost and noted "short" whether or not the new recognition is taken.
    EXPECT_EQ(got.RecognitionLost, c.isShort);
    EXPECT_EQ(got.Dropped,
              c.isShort ? std::vector<std::string>{"short"} : std::vector<std::string>{});
    EXPECT_EQ(got.Recovered, c.isShort && c.wantHeard == c.again);
    std::vector<fakeRetranscriber::Call> calls = again->Calls();
    ASSERT_EQ(calls.size(), c.isShort ? 1u : 0u);
    if (c.isShort) {
      // The recognition gets the closed recording, with the retranscribe budget as its time limit.
      EXPECT_EQ(calls[0].path, got.Recording);
      EXPECT_EQ(calls[0].limit, retranscribeBudget);
    }
  }
}

// The four sources of the heard text and what each notes.
TEST(FinishTest, TextSources) {
  struct Case {
    const char* name;
    std::optional<qv::Result<std::string>> stream = {};         // a capture stream's answer
    std::optional<qv::Result<std::string>> retranscriber = {};  // the recording's recognition
    bool whole = false;
    // The recordings folder: "ok", "missing" (the recording cannot be made), "none" (not set).
    std::string folder = "ok";
    bool markGap = false;
    bool markLost = false;
    std::string wantHeard = {};
    bool wantRecovered = false;
    bool wantLost = false;
    std::vector<std::string> wantDropped = {};
    // This counts calls to the retranscriber, so a retranscriber that goes unused must stay at
    // zero.
    size_t wantRecognitions = 0;
  };
  // This one value fails whichever source it is given to, the stream or the retranscriber.
  const qv::Result<std::string> failed = Error(errRecognizer);
  const Case cases[] = {
      {.name = "segments", .retranscriber = std::string("unused"), .wantHeard = "one two"},
      {.name = "gap recovered from the recording",
       .retranscriber = std::string("recovered"),
       .markGap = true,
       .wantHeard = "recovered",
       .wantRecovered = true,
       .wantRecognitions = 1},
      {.name = "gap, recording fails: the segments stay",
       .retranscriber = failed,
       .markGap = true,
       .wantHeard = "one two",
       .wantRecognitions = 1},
      {.name = "lost result recovered",
       .retranscriber = std::string("recovered"),
       .markLost = true,
       .wantHeard = "recovered",
       .wantRecovered = true,
       .wantLost = true,
       .wantRecognitions = 1},
      {.name = "gap without a recording: nothing to recover from",
       .retranscriber = std::string("unused"),
       .folder = "missing",
       .markGap = true,
       .wantHeard = "one two"},
      {.name = "stream text", .stream = std::string(" streamed "), .wantHeard = "streamed"},
      {.name = "stream error, recording recognised",
       .stream = failed,
       .retranscriber = std::string("from the recording"),
       .wantHeard = "from the recording",
       .wantRecovered = true,
       .wantLost = true,
       .wantDropped = {"stream"},
       .wantRecognitions = 1},
      {.name = "stream empty, recording recognised",
       .stream = std::string(""),
       .retranscriber = std::string("from the recording"),
       .wantHeard = "from the recording",
       .wantRecovered = true,
       .wantLost = true,
       .wantDropped = {"stream"},
       .wantRecognitions = 1},
      {.name = "stream empty, no retranscriber: nothing noted", .stream = std::string("")},
      {.name = "stream error, recording fails",
       .stream = failed,
       .retranscriber = failed,
       .wantLost = true,
       .wantDropped = {"stream"},
       .wantRecognitions = 1},
      {.name = "stream error without a recording",
       .stream = failed,
       .retranscriber = std::string("unused"),
       .folder = "missing",
       .wantLost = true,
       .wantDropped = {"stream"}},
      {.name = "whole recording",
       .retranscriber = std::string("the whole"),
       .whole = true,
       .wantHeard = "the whole",
       .wantRecognitions = 1},
      {.name = "whole recording, empty text",
       .retranscriber = std::string(""),
       .whole = true,
       .wantRecognitions = 1},
      {.name = "whole recording fails",
       .retranscriber = failed,
       .whole = true,
       .wantLost = true,
       .wantDropped = {"stream"},
       .wantRecognitions = 1},
      {.name = "whole recording that could not be made",
       .retranscriber = std::string("unused"),
       .whole = true,
       .folder = "missing",
       .wantLost = true,
       .wantDropped = {"stream"}},
      {.name = "whole recording without a recordings folder uses the segments",
       .retranscriber = std::string("unused"),
       .whole = true,
       .folder = "none",
       .wantHeard = "one two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    std::shared_ptr<fakeRetranscriber> again;
    if (c.retranscriber) {
      again = retranscriberAnswering(r.clock, *c.retranscriber);
      r.opts.Retranscriber = again;
    }
    if (c.stream) {
      auto opener = std::make_shared<fakeOpener>();
      opener->Add(streamAnswering(*c.stream));
      r.opts.Stream = opener;
    }
    r.opts.WholeRecording = c.whole;
    if (c.folder == "missing") r.opts.RecordDir = r.dir.Join("missing");
    if (c.folder == "none") r.opts.RecordDir = "";
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    // A stream makes the lane take the whole utterance. So does WholeRecording, but only when a
    // recordings folder is set, even a folder that does not exist.
    EXPECT_EQ(lane.TakesWholeUtterance(), c.stream.has_value() || (c.whole && c.folder != "none"));
    // Half a second gives the 8000 samples checked in the recording below.
    lane.WriteAudio(tone(0.5));
    lane.Append(Segment{"one"});
    lane.Append(Segment{"two"});
    if (c.markGap) lane.MarkGap();
    if (c.markLost) lane.MarkLost();
    lane.End(Background(), false);
    Result got = r.Next();
    EXPECT_EQ(got.Heard, c.wantHeard);
    EXPECT_EQ(got.Recovered, c.wantRecovered);
    EXPECT_EQ(got.RecognitionLost, c.wantLost);
    EXPECT_EQ(got.Gap, c.markGap);
    EXPECT_EQ(got.Dropped, c.wantDropped);
    // Empty heard text from any source ends as an Empty outcome rather than an insertion.
    EXPECT_EQ(got.Outcome, c.wantHeard.empty() ? Outcome::Empty : Outcome::Inserted);
    // A missing folder, or none at all, leaves no recording path.
    EXPECT_EQ(got.Recording.empty(), c.folder != "ok");
    if (!got.Recording.empty()) {
      qv::Result<core::PCM> wav = ReadWAV(got.Recording);
      ASSERT_TRUE(wav.has_value()) << wav.error().Text();
      EXPECT_EQ(wav->Samples.size(), 8000u);
    }
    // Calls are counted only when a retranscriber was set; the "segments" case sets one but never
    // calls it.
    EXPECT_EQ(again ? again->Calls().size() : 0u, c.wantRecognitions);
  }
}

// A recording cut at its cap holds only part of the dictation: it never replaces lost text,
// though a whole-recording dictation still recognises what was recorded.
TEST(FinishTest, CappedRecordingIsNeverRecovered) {
  struct Case {
    const char* name;
    bool stream;
    bool whole;
    std::string wantHeard;
    std::vector<std::string> wantDropped;
    size_t wantRecognitions;
  };
  // Only the whole-recording case still asks the retranscriber. The stream fallback and the gap
  // recovery both refuse a truncated recording.
  const Case cases[] = {
      {"failing stream: no fallback", true, false, "", {"stream"}, 0},
      {"gap: the segments stay", false, false, "segments", {}, 0},
      {"whole recording: recognised", false, true, "recorded", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    laneRig r;
    auto again = retranscriberAnswering(r.clock, std::string("recorded"));
    r.opts.Retranscriber = again;
    r.opts.WholeRecording = c.whole;
    if (c.stream) {
      auto opener = std::make_shared<fakeOpener>();
      opener->Add(streamAnswering(Error(errRecognizer)));
      r.opts.Stream = opener;
    }
    Lane& lane = r.Start();
    ASSERT_FALSE(lane.Begin(Background(), frontApp));
    // The 601 s of silence fill the recording to its cap. Silence also keeps the short-text check
    // from running, since no voiced time is recorded.
    writeAudio(lane, 601, 0);
    lane.Append(Segment{"segments"});
    lane.MarkGap();
    lane.End(Background(), false);
    Result got = r.Next();
    EXPECT_EQ(got.Heard, c.wantHeard);
    EXPECT_EQ(got.Dropped, c.wantDropped);
    EXPECT_FALSE(got.Recovered);
    EXPECT_EQ(again->Calls().size(), c.wantRecognitions);
  }
}

// Cancelling the operation or closing the lane ends a stream finish or a recognition of the
// recording at once.
TEST(FinishTest, CancelEndsRecognitionUnderWay) {
  // Each pairing of Close or CancelProcessingFor with a stream finish or a whole-recording
  // recognition. Both recognitions are held at the gate until their context ends.
  for (bool close : {false, true}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(
          Cat(close ? "Close" : "CancelProcessingFor", stream ? ", stream" : ", recording"));
      laneRig r;
      testGate gate;
      auto blocked = [&](const Context& ctx) -> qv::Result<std::string> {
        if (Error err = gate.Pass(ctx)) return err;
        return std::string("too late");
      };
      std::shared_ptr<fakeStream> st;
      if (stream) {
        st = std::make_shared<fakeStream>(blocked);
        auto opener = std::make_shared<fakeOpener>();
        opener->Add(st);
        r.opts.Stream = opener;
      } else {
        r.opts.WholeRecording = true;
        r.opts.Retranscriber = std::make_shared<fakeRetranscriber>(
            r.clock, [&](const Context& ctx, const std::string&) { return blocked(ctx); });
      }
      r.opts.Polish.CloudEnhance = true;
      r.opts.Polish.Cloud = translator(r.clock);
      Lane& lane = r.Start();
      lane.SetNextPreferences("ja", true);
      // Operation 7 is the ID that CancelProcessingFor names below.
      lane.SetOperationID(7);
      ASSERT_FALSE(lane.Begin(Background(), frontApp));
      lane.WriteAudio(tone(0.5));
      lane.End(Background(), false);
      ASSERT_TRUE(gate.entered.WaitFor(hangLimit));
      if (close) {
        EXPECT_FALSE(lane.Close());
        // Closing the lane reports no outcome at all.
        EXPECT_TRUE(r.Outcomes().empty());
      } else {
        EXPECT_TRUE(lane.CancelProcessingFor(7));
        Result got = r.Next();
        // Cancelling reports the dictation as cancelled, with no text.
        EXPECT_EQ(got.Outcome, Outcome::ProcessingCancelled);
        EXPECT_EQ(got.Text, "");
      }
      if (st) {
        // The stream is finished only once, with no retry after the cancellation.
        EXPECT_EQ(st->Finishes(), 1);
      }
    }
  }
}

}  // namespace
}  // namespace qv::dictation
