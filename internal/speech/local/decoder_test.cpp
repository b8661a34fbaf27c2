// The local decoder over a scripted detector, recogniser and guard: cutting, completeness,
// pre-roll, emotion, queue limits, rounds and manual input windows.

#include "internal/speech/local/decoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "internal/speech/contract/errors.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

// What the test scripts and reads of the detector; the decoder owns the detector itself.
struct vadScript {
  // Runs after the window that ends at this position (samples fed since the last reset).
  std::map<int64_t, std::function<void()>> at;
  std::function<void()> onFlush;
  std::vector<std::vector<float>> windows;  // every window fed, in order
  int resets = 0;
  int flushes = 0;

  // State the script changes.
  bool speaking = false;
  std::vector<float> line;  // every sample fed since the last reset
  std::deque<SpeechSegment> segments;

  // The detector finishes the segment [start, end) of its line; speech goes on or not.
  void cut(int64_t start, int64_t end, bool stillSpeaking = false) {
    SpeechSegment s;
    s.Start = start;
    s.Samples.assign(line.begin() + start, line.begin() + end);
    segments.push_back(std::move(s));
    speaking = stillSpeaking;
  }
};

class scriptedVAD final : public vadEngine {
 public:
  explicit scriptedVAD(std::shared_ptr<vadScript> s) : s_(std::move(s)) {}
  Error accept(std::span<const float> w) override {
    s_->windows.emplace_back(w.begin(), w.end());
    s_->line.insert(s_->line.end(), w.begin(), w.end());
    auto it = s_->at.find(static_cast<int64_t>(s_->line.size()));
    if (it != s_->at.end()) it->second();
    return nullptr;
  }
  bool detected() override { return s_->speaking; }
  bool empty() override { return s_->segments.empty(); }
  std::optional<SpeechSegment> front() override {
    if (s_->segments.empty()) return std::nullopt;
    return s_->segments.front();
  }
  void pop() override {
    if (!s_->segments.empty()) s_->segments.pop_front();
  }
  void flush() override {
    ++s_->flushes;
    if (s_->onFlush) s_->onFlush();
  }
  void reset() override {
    ++s_->resets;
    s_->speaking = false;
    s_->line.clear();
    s_->segments.clear();
  }

 private:
  std::shared_ptr<vadScript> s_;
};

// Shared between the test and the worker thread.
struct engineLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> recognized;  // sample counts given to the recogniser
  std::vector<size_t> scored;      // sample counts given to the guard
  bool hold = false;               // the recogniser waits while set
  int waiting = 0;                 // recognitions waiting now

  void setHold(bool h) {
    {
      std::lock_guard lock(mu);
      hold = h;
    }
    cv.notify_all();
  }
  bool waitForWaiting() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
};

class scriptedRecognizer final : public asrEngine {
 public:
  explicit scriptedRecognizer(std::shared_ptr<engineLog> l) : l_(std::move(l)) {}
  Result<Recognition> recognize(int rate, std::span<const float> samples) override {
    EXPECT_EQ(rate, 16000);
    std::unique_lock lock(l_->mu);
    l_->recognized.push_back(samples.size());
    ++l_->waiting;
    l_->cv.notify_all();
    l_->cv.wait(lock, [&] { return !l_->hold; });
    --l_->waiting;
    Recognition r;
    r.Text = "  hi there \n";
    r.Emotion = "<|HAPPY|>";
    return r;
  }

 private:
  std::shared_ptr<engineLog> l_;
};

class scriptedGuard final : public voiceGuard {
 public:
  explicit scriptedGuard(std::shared_ptr<engineLog> l) : l_(std::move(l)) {}
  void close() override {}
  std::pair<float, bool> score(std::span<const float> samples) override {
    std::lock_guard lock(l_->mu);
    l_->scored.push_back(samples.size());
    return {0.7f, true};
  }

 private:
  std::shared_ptr<engineLog> l_;
};

const Time t0 = FromUnixNano(1'700'000'000'000'000'000);

// A decoder over the scripted engines, fed with 10 ms frames from t0 on.
struct harness {
  std::shared_ptr<vadScript> vad = std::make_shared<vadScript>();
  std::shared_ptr<engineLog> log = std::make_shared<engineLog>();
  std::unique_ptr<nativeDecoder> d;
  int64_t fed = 0;  // samples fed, the decoder's position
  uint64_t sequence = 0;
  Time next = t0;
  uint64_t generation = 1;

  explicit harness(bool withRecognizer = true, bool withGuard = true) {
    d = std::make_unique<nativeDecoder>(
        std::make_unique<scriptedVAD>(vad),
        withRecognizer ? std::make_unique<scriptedRecognizer>(log) : nullptr,
        withGuard ? std::make_unique<scriptedGuard>(log) : nullptr);
  }
  ~harness() { EXPECT_FALSE(d->Close()); }

  audio::Frame frame(size_t n = 160) {
    audio::Frame f;
    f.Generation = generation;
    f.Sequence = ++sequence;
    f.SegmentID = 1;
    f.Complete = true;
    f.StartedAt = next;
    f.EndedAt = next + Duration(static_cast<int64_t>(n) * 62500);
    f.PCM.Rate = 16000;
    f.PCM.Samples.assign(n, 0.1f);
    return f;
  }
  // Accepts one frame; returns what Accept returned.
  std::vector<SpeechEvent> accept(audio::Frame f) {
    next = f.EndedAt;
    fed += static_cast<int64_t>(f.PCM.Samples.size());
    Result<std::vector<SpeechEvent>> out = d->Accept(f);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : std::vector<SpeechEvent>{};
  }
  // Feeds 10 ms frames until the position reaches `until`; returns Accept's events.
  std::vector<SpeechEvent> feedTo(int64_t until) {
    std::vector<SpeechEvent> all;
    while (fed < until) {
      for (SpeechEvent& ev : accept(frame())) all.push_back(std::move(ev));
    }
    return all;
  }
  SpeechEvent deliver() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    Result<SpeechEvent> ev = d->Deliveries().Recv(ctx);
    cancel();
    EXPECT_TRUE(ev) << ev.error().Text();
    return ev ? *ev : SpeechEvent{};
  }
  // Nothing more is delivered: Close ends the worker, which closes the queue.
  void expectNoMore() {
    EXPECT_FALSE(d->Close());
    std::optional<SpeechEvent> ev = d->Deliveries().TryRecv();
    EXPECT_FALSE(ev) << "unexpected " << core::SpeechEventKindText(ev->Kind) << " of segment "
                     << ev->Recognition.SegmentID;
  }
  // One short clean segment ends in each window from the second to the `last`: segment n in
  // window n + 1.
  void segmentPerWindow(int64_t last) {
    for (int64_t j = 2; j <= last; ++j) {
      vad->at[512 * j] = [this, j] { vad->cut(512 * (j - 1), 512 * j - 100); };
    }
  }
  // The capture time of a position.
  static Time at(int64_t position) { return t0 + Duration(position * 62500); }
};

std::string kind(const SpeechEvent& ev) { return std::string(core::SpeechEventKindText(ev.Kind)); }

TEST(DecoderTest, CutsRecognisesAndScoresASegment) {
  harness h;
  h.vad->at[2048] = [&] { h.vad->speaking = true; };
  h.vad->at[20480] = [&] { h.vad->cut(1024, 14336); };
  EXPECT_TRUE(h.feedTo(20480).empty());

  SpeechEvent start = h.deliver();
  EXPECT_EQ(kind(start), "speech_start");
  EXPECT_EQ(start.Recognition.SegmentID, 1u);
  EXPECT_EQ(start.Generation, 1u);

  SpeechEvent fin = h.deliver();
  EXPECT_EQ(kind(fin), "final");
  const core::Recognition& r = fin.Recognition;
  EXPECT_EQ(r.SegmentID, 1u);
  EXPECT_EQ(r.Generation, 1u);
  EXPECT_EQ(fin.InputID, 0u);
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Text, "hi there");
  EXPECT_EQ(r.Emotion.Label, "happy");
  EXPECT_EQ(r.Emotion.Source, "local");
  EXPECT_EQ(r.Emotion.Score, 0);
  EXPECT_TRUE(r.Evidence.Available);
  EXPECT_FLOAT_EQ(r.Evidence.Speech, 0.7f);
  EXPECT_FALSE(r.Confidence.has_value());
  EXPECT_EQ(r.StartedAt, harness::at(1024));
  EXPECT_EQ(r.EndedAt, harness::at(14336));

  std::lock_guard lock(h.log->mu);
  // The onset copy taken when speech began ([0, 2048)) gives the 1,024 samples before the
  // segment as pre-roll; the guard also hears the 4,000 samples after it.
  EXPECT_EQ(h.log->recognized, (std::vector<size_t>{1024 + 13312}));
  EXPECT_EQ(h.log->scored, (std::vector<size_t>{1024 + 13312 + 4000}));
}

// After a long silence the onset ring has rolled past the stretch before the speech: what it
// still holds becomes the onset, and the pre-roll is its last quarter second.
TEST(DecoderTest, PreRollAfterALongSilence) {
  harness h;
  h.vad->at[16384] = [&] { h.vad->speaking = true; };
  h.vad->at[24576] = [&] { h.vad->cut(14336, 20480); };
  h.feedTo(24576);
  EXPECT_EQ(kind(h.deliver()), "speech_start");
  EXPECT_TRUE(h.deliver().Recognition.Complete);
  std::lock_guard lock(h.log->mu);
  EXPECT_EQ(h.log->recognized, (std::vector<size_t>{4000 + 6144}));
}

// A disturbance (a gap in capture or a frame after lost audio) makes the segments that start
// within 0.4 s after it incomplete, and unrecognised.
TEST(DecoderTest, DisturbancesMakeNearbySegmentsIncomplete) {
  struct Case {
    const char* name;
    std::function<void(audio::Frame&)> disturb;  // applied to the frame at [8000, 8160)
    int64_t segmentStart;
    bool complete;
  } cases[] = {
      {"3 ms late", [](audio::Frame& f) { f.StartedAt += std::chrono::milliseconds(3); }, 14336,
       false},
      {"3 ms early", [](audio::Frame& f) { f.StartedAt -= std::chrono::milliseconds(3); }, 14336,
       false},
      {"2 ms late is no gap", [](audio::Frame& f) { f.StartedAt += std::chrono::milliseconds(2); },
       14336, true},
      {"sequence skips", [](audio::Frame& f) { f.Sequence += 1; }, 14336, false},
      {"incomplete frame", [](audio::Frame& f) { f.Complete = false; }, 14336, false},
      {"6,400 samples after the gap",
       [](audio::Frame& f) { f.StartedAt += std::chrono::milliseconds(3); }, 14848, true},
      {"6,400 samples after the incomplete frame", [](audio::Frame& f) { f.Complete = false; },
       14848, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.vad->at[21504] = [&] { h.vad->cut(c.segmentStart, c.segmentStart + 6000); };
    h.feedTo(8000);
    audio::Frame f = h.frame();
    c.disturb(f);
    h.accept(f);
    h.feedTo(21504);
    SpeechEvent fin = h.deliver();
    EXPECT_EQ(kind(fin), "final");
    EXPECT_EQ(fin.Recognition.Complete, c.complete);
    EXPECT_EQ(fin.Recognition.Text, c.complete ? "hi there" : "");
    EXPECT_EQ(fin.Recognition.Evidence.Available, c.complete);
    std::lock_guard lock(h.log->mu);
    EXPECT_EQ(h.log->recognized.size(), c.complete ? 1u : 0u);
  }
}

TEST(DecoderTest, AnIncompleteFrameGivesNoPreRollOrTrailingAudio) {
  harness h;
  h.vad->at[10240] = [&] { h.vad->speaking = true; };
  h.vad->at[24576] = [&] { h.vad->cut(9216, 15360); };
  h.feedTo(1600);
  audio::Frame f = h.frame();
  f.Complete = false;  // [1600, 1760)
  h.accept(f);
  h.feedTo(24576);
  EXPECT_EQ(kind(h.deliver()), "speech_start");
  EXPECT_TRUE(h.deliver().Recognition.Complete);  // starts 7,456 samples after the frame
  std::lock_guard lock(h.log->mu);
  // The onset starts after the incomplete frame ([1760, 10240)); 7,456 of it lie before the
  // segment, cut to the last 4,000.
  EXPECT_EQ(h.log->recognized, (std::vector<size_t>{4000 + 6144}));
}

TEST(DecoderTest, EmotionOnlyForSegmentsOfEightTenthsOfASecond) {
  for (int64_t length : {12799, 12800}) {
    SCOPED_TRACE(length);
    harness h;
    // Speech is noticed in the first window and the segment starts at 0: no pre-roll.
    h.vad->at[512] = [&] { h.vad->speaking = true; };
    h.vad->at[13312] = [&, length] { h.vad->cut(0, length); };
    h.feedTo(13312);
    EXPECT_EQ(kind(h.deliver()), "speech_start");
    SpeechEvent fin = h.deliver();
    EXPECT_EQ(fin.Recognition.Text, "hi there");
    EXPECT_EQ(fin.Recognition.Emotion.Label, length >= 12800 ? "happy" : "");
    std::lock_guard lock(h.log->mu);
    EXPECT_EQ(h.log->recognized, (std::vector<size_t>{static_cast<size_t>(length)}));
  }
}

// The detector cuts a segment while speech goes on (its 30 s limit): that segment and the next
// one, which starts less than 0.4 s later, are incomplete; speech starts again in between.
TEST(DecoderTest, ACutWhileSpeakingIsIncompleteAndStartsTheNextSegment) {
  harness h;
  h.vad->at[1024] = [&] { h.vad->speaking = true; };
  h.vad->at[20480] = [&] { h.vad->cut(512, 20480, /*stillSpeaking=*/true); };
  h.vad->at[24576] = [&] { h.vad->cut(20480, 24064); };
  h.vad->at[36352] = [&] { h.vad->speaking = true; };
  h.vad->at[45056] = [&] { h.vad->cut(35840, 40448); };
  h.feedTo(45056);
  struct Want {
    const char* kind;
    uint64_t segment;
    bool complete;
  } want[] = {
      {"speech_start", 1, false}, {"final", 1, false},        {"speech_start", 2, false},
      {"final", 2, false},        {"speech_start", 3, false}, {"final", 3, true},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(std::string(w.kind) + " " + std::to_string(w.segment));
    SpeechEvent ev = h.deliver();
    EXPECT_EQ(kind(ev), w.kind);
    EXPECT_EQ(ev.Recognition.SegmentID, w.segment);
    EXPECT_EQ(ev.Recognition.Complete, w.complete);
    if (kind(ev) == "final") {
      EXPECT_EQ(ev.Recognition.Text, w.complete ? "hi there" : "");
    }
  }
  h.expectNoMore();
}

// The capture thread never waits for recognition: with the worker busy, 16 jobs wait in the
// queue and the next one becomes an "overflow" returned by Accept.
TEST(DecoderTest, AFullQueueOverflowsWithoutWaiting) {
  harness h;
  h.log->setHold(true);
  h.segmentPerWindow(19);
  std::vector<SpeechEvent> out = h.feedTo(512 * 2);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(h.log->waitForWaiting());  // the worker holds segment 1
  out = h.feedTo(512 * 18);              // segments 2 to 17 fill the queue
  EXPECT_TRUE(out.empty());
  out = h.feedTo(512 * 19);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0]), "overflow");
  EXPECT_EQ(out[0].Recognition.SegmentID, 18u);
  EXPECT_EQ(out[0].Generation, 1u);
  EXPECT_EQ(out[0].InputID, 0u);

  h.log->setHold(false);
  for (uint64_t id = 1; id <= 17; ++id) {
    SpeechEvent ev = h.deliver();
    EXPECT_EQ(ev.Recognition.SegmentID, id);
    EXPECT_EQ(ev.Recognition.Text, "hi there");
  }
  h.expectNoMore();
}

// After Reset, an automatic final still queued (or being recognised) arrives incomplete and
// without text; a queued speech_start never arrives.
TEST(DecoderTest, ResetRetiresQueuedJobs) {
  harness h;
  h.log->setHold(true);
  h.vad->at[1024] = [&] { h.vad->speaking = true; };
  h.vad->at[8192] = [&] { h.vad->cut(512, 7680); };
  h.vad->at[9216] = [&] { h.vad->speaking = true; };
  h.vad->at[16384] = [&] { h.vad->cut(8704, 15872); };
  h.feedTo(16384);
  EXPECT_EQ(kind(h.deliver()), "speech_start");
  ASSERT_TRUE(h.log->waitForWaiting());  // final 1 is being recognised; ss 2 and final 2 wait
  ASSERT_FALSE(h.d->Reset());
  h.log->setHold(false);
  for (uint64_t id : {1u, 2u}) {
    SpeechEvent fin = h.deliver();
    EXPECT_EQ(kind(fin), "final");
    EXPECT_EQ(fin.Recognition.SegmentID, id);
    EXPECT_FALSE(fin.Recognition.Complete);
    EXPECT_EQ(fin.Recognition.Text, "");
    EXPECT_EQ(fin.Recognition.Emotion.Label, "");
    EXPECT_FALSE(fin.Recognition.Evidence.Available);
    EXPECT_NE(fin.Recognition.StartedAt, Time{});  // the times stay
  }
  EXPECT_EQ(h.vad->resets, 1);
  // Segment ids keep growing across the reset; positions start again at 0.
  h.next = t0 + std::chrono::seconds(5);
  h.fed = 0;
  h.vad->at.clear();
  h.vad->at[1024] = [&] { h.vad->speaking = true; };
  h.feedTo(1024);
  SpeechEvent start = h.deliver();
  EXPECT_EQ(kind(start), "speech_start");
  EXPECT_EQ(start.Recognition.SegmentID, 3u);
  h.expectNoMore();
}

TEST(DecoderTest, TheGuardCanBeSwitchedOff) {
  harness h;
  h.d->SetAcousticGuard(false);
  h.vad->at[8192] = [&] { h.vad->cut(512, 7680); };
  h.feedTo(8192);
  SpeechEvent fin = h.deliver();
  EXPECT_TRUE(fin.Recognition.Complete);
  EXPECT_FALSE(fin.Recognition.Evidence.Available);
  std::lock_guard lock(h.log->mu);
  EXPECT_TRUE(h.log->scored.empty());
}

TEST(DecoderTest, WithoutRecognizerFinalsCarryNoText) {
  harness h(/*withRecognizer=*/false);
  h.vad->at[8192] = [&] { h.vad->cut(512, 7680); };
  h.feedTo(8192);
  SpeechEvent fin = h.deliver();
  EXPECT_TRUE(fin.Recognition.Complete);
  EXPECT_EQ(fin.Recognition.Text, "");
  EXPECT_TRUE(fin.Recognition.Evidence.Available);
}

TEST(DecoderTest, RefusesBadFrames) {
  struct Case {
    const char* name;
    std::function<void(audio::Frame&)> edit;
    const Sentinel& want;
  } cases[] = {
      {"8 kHz", [](audio::Frame& f) { f.PCM.Rate = 8000; }, errBadFrame},
      {"no samples", [](audio::Frame& f) { f.PCM.Samples.clear(); }, errBadFrame},
      {"untimed", [](audio::Frame& f) { f.StartedAt = Time{}; }, errBadFrame},
      {"ends at its start", [](audio::Frame& f) { f.EndedAt = f.StartedAt; }, errBadFrame},
      {"another generation", [](audio::Frame& f) { f.Generation = 2; }, errStaleGeneration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.accept(h.frame());
    audio::Frame f = h.frame();
    c.edit(f);
    Result<std::vector<SpeechEvent>> out = h.d->Accept(f);
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), c.want)) << out.error().Text();
  }
}

TEST(DecoderTest, ClosedDecoderRefusesEverything) {
  harness h;
  EXPECT_FALSE(h.d->Close());
  EXPECT_FALSE(h.d->Close());
  Result<std::vector<SpeechEvent>> out = h.d->Accept(h.frame());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "decoder is closed");
  EXPECT_TRUE(Is(h.d->Reset(), errDecoderClosed));
  EXPECT_TRUE(Is(h.d->BeginInputWindow(Background(), 1, 1), errDecoderClosed));
  EXPECT_TRUE(Is(h.d->FinishInputWindow(Background(), 1, 1), errDecoderClosed));
  EXPECT_TRUE(Is(h.d->CancelInputWindow(Background(), 1, 1), errDecoderClosed));
  EXPECT_TRUE(h.d->Deliveries().Closed());
}

// Finishing a window with 100 samples pending feeds one window of those samples and 412 zeros,
// flushes the detector and queues "input_finished" behind the window's final. Times never pass
// the last accepted sample, and later frames are ignored until Reset.
TEST(DecoderTest, FinishingAWindowFlushesAndQueuesTheBarrier) {
  harness h;
  ASSERT_FALSE(h.d->BeginInputWindow(Background(), 1, 5));
  h.vad->at[1024] = [&] { h.vad->speaking = true; };
  h.vad->onFlush = [&] { h.vad->cut(1024, 5632); };  // reaches into the zeros
  h.feedTo(5120);
  h.accept(h.frame(100));
  const Time lastEnd = h.next;
  ASSERT_FALSE(h.d->FinishInputWindow(Background(), 1, 5));

  ASSERT_FALSE(h.vad->windows.empty());
  const std::vector<float>& last = h.vad->windows.back();
  ASSERT_EQ(last.size(), 512u);
  EXPECT_EQ(std::count(last.begin(), last.begin() + 100, 0.1f), 100);
  EXPECT_EQ(std::count(last.begin() + 100, last.end(), 0.0f), 412);
  EXPECT_EQ(h.vad->flushes, 1);

  SpeechEvent start = h.deliver();
  EXPECT_EQ(kind(start), "speech_start");
  EXPECT_EQ(start.InputID, 5u);
  SpeechEvent fin = h.deliver();
  EXPECT_EQ(kind(fin), "final");
  EXPECT_EQ(fin.InputID, 5u);
  EXPECT_TRUE(fin.Recognition.Complete);
  EXPECT_EQ(fin.Recognition.EndedAt, lastEnd);
  SpeechEvent done = h.deliver();
  EXPECT_EQ(kind(done), "input_finished");
  EXPECT_EQ(done.InputID, 5u);
  EXPECT_EQ(done.Generation, 1u);
  EXPECT_FALSE(done.Err);
  {
    std::lock_guard lock(h.log->mu);
    // Pre-roll [0, 1024) and the segment cut back to the last real sample.
    EXPECT_EQ(h.log->recognized, (std::vector<size_t>{1024 + (5220 - 1024)}));
  }

  const size_t fedWindows = h.vad->windows.size();
  EXPECT_TRUE(h.feedTo(h.fed + 2048).empty());
  EXPECT_EQ(h.vad->windows.size(), fedWindows);  // ignored
  EXPECT_TRUE(Is(h.d->FinishInputWindow(Background(), 1, 5), errInputWindowStale));
  ASSERT_FALSE(h.d->Reset());
  h.fed = 0;
  h.vad->at.clear();
  h.feedTo(1024);
  EXPECT_EQ(h.vad->windows.size(), fedWindows + 2);
  h.expectNoMore();
}

TEST(DecoderTest, WindowRequestsMustMatch) {
  harness h;
  EXPECT_TRUE(Is(h.d->FinishInputWindow(Background(), 1, 5), errInputWindowStale));
  EXPECT_FALSE(h.d->CancelInputWindow(Background(), 1, 5));  // nothing to cancel
  ASSERT_FALSE(h.d->BeginInputWindow(Background(), 1, 5));
  struct Case {
    const char* name;
    uint64_t generation, input;
  } cases[] = {{"other input", 1, 6}, {"other generation", 2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = h.d->FinishInputWindow(Background(), c.generation, c.input);
    EXPECT_TRUE(Is(err, errInputWindowStale));
    EXPECT_EQ(err.Text(), "speech: no open input window matches that generation and input");
    EXPECT_FALSE(h.d->CancelInputWindow(Background(), c.generation, c.input));
  }
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(h.d->FinishInputWindow(cancelled, 1, 5), ErrCanceled));
  // A frame of another generation than the window's.
  h.generation = 2;
  Result<std::vector<SpeechEvent>> out = h.d->Accept(h.frame());
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), errStaleGeneration));
  // The window is still open.
  EXPECT_FALSE(h.d->FinishInputWindow(Background(), 1, 5));
}

// Cancelling a window retires its round: its results still queued or being recognised are
// never delivered, not even as hollow finals.
TEST(DecoderTest, ACancelledWindowDeliversNothing) {
  harness h;
  h.log->setHold(true);
  ASSERT_FALSE(h.d->BeginInputWindow(Background(), 1, 5));
  h.vad->at[4096] = [&] { h.vad->cut(512, 3584); };
  h.vad->at[8192] = [&] { h.vad->cut(4608, 7680); };
  h.feedTo(8192);
  ASSERT_TRUE(h.log->waitForWaiting());
  ASSERT_FALSE(h.d->CancelInputWindow(Background(), 1, 5));
  EXPECT_TRUE(h.feedTo(h.fed + 1024).empty());  // settled: frames are ignored
  h.log->setHold(false);
  h.expectNoMore();
}

// A result of the window that found the queue full makes the window lost: finishing reports it
// and "input_finished" carries it, behind every final of the window that did fit.
TEST(DecoderTest, AnOverflowInAWindowLosesIt) {
  harness h;
  h.log->setHold(true);
  ASSERT_FALSE(h.d->BeginInputWindow(Background(), 1, 5));
  h.segmentPerWindow(19);
  h.feedTo(512 * 2);
  ASSERT_TRUE(h.log->waitForWaiting());
  h.feedTo(512 * 18);
  // While the queue is full the barrier cannot be queued either.
  std::vector<SpeechEvent> out = h.feedTo(512 * 19);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0]), "overflow");
  EXPECT_EQ(out[0].InputID, 5u);

  // Once the worker has taken the next job there is room for the barrier.
  h.log->setHold(false);
  {
    std::unique_lock lock(h.log->mu);
    ASSERT_TRUE(h.log->cv.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return h.log->recognized.size() >= 2; }));
  }
  Error err = h.d->FinishInputWindow(Background(), 1, 5);
  EXPECT_TRUE(Is(err, errInputWindowLost)) << err.Text();
  EXPECT_EQ(err.Text(), "speech: a result of the input window was dropped");
  for (uint64_t id = 1; id <= 17; ++id) {
    SpeechEvent ev = h.deliver();
    EXPECT_EQ(kind(ev), "final");
    EXPECT_EQ(ev.Recognition.SegmentID, id);
    EXPECT_EQ(ev.InputID, 5u);
  }
  SpeechEvent done = h.deliver();
  EXPECT_EQ(kind(done), "input_finished");
  EXPECT_TRUE(Is(done.Err, errInputWindowLost));
  h.expectNoMore();
}

TEST(DecoderTest, TheBarrierNeedsRoomInTheQueue) {
  harness h;
  h.log->setHold(true);
  ASSERT_FALSE(h.d->BeginInputWindow(Background(), 1, 5));
  h.segmentPerWindow(18);
  h.feedTo(512 * 2);
  ASSERT_TRUE(h.log->waitForWaiting());
  EXPECT_TRUE(h.feedTo(512 * 18).empty());  // exactly full
  Error err = h.d->FinishInputWindow(Background(), 1, 5);
  EXPECT_TRUE(Is(err, errRecognizerQueueFull)) << err.Text();
  EXPECT_EQ(err.Text(), "speech: the recogniser queue is full; the input window cannot finish");
  h.log->setHold(false);
}

}  // namespace
}  // namespace qv::speech
