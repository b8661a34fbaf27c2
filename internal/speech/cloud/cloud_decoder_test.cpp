#include "internal/speech/cloud/cloud_decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/asr/openai/openai.h"
#include "internal/base/gofmt.h"
#include "internal/i18n/messages.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/contract/session_fakes.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;
using sessiontest::fakeDecoder;
using sessiontest::fakeFullDecoder;

const Time cloudT0 = FromUnixNano(1'700'000'000'000'000'000);
constexpr int samplesPerFrame = 160;  // 10 ms at 16 kHz
constexpr int framesPerSegment = 10;

// Captured frame i: 10 ms from cloudT0 + 10i ms, every sample equal to i, so the cloud can tell
// from the audio which segment it was sent.
audio::Frame frameAt(int i) {
  audio::Frame f;
  f.Sequence = static_cast<uint64_t>(i) + 1;
  f.SegmentID = 1;
  f.StartedAt = cloudT0 + milliseconds(10 * i);
  f.EndedAt = f.StartedAt + milliseconds(10);
  f.PCM.Rate = 16000;
  f.PCM.Samples.assign(samplesPerFrame, static_cast<float>(i));
  f.Complete = true;
  return f;
}

// The local decoder's final of segment k (from 1), which covers frames 10k to 10k + 9.
SpeechEvent segment(uint64_t k, std::string text, uint64_t generation = 0, uint64_t inputID = 0,
                    bool complete = true) {
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::Final;
  ev.Generation = generation;
  ev.InputID = inputID;
  core::Recognition& r = ev.Recognition;
  r.Generation = generation;
  r.SegmentID = k;
  r.Text = std::move(text);
  r.StartedAt = cloudT0 + milliseconds(100 * k);
  r.EndedAt = cloudT0 + milliseconds(100 * (k + 1));
  r.Complete = complete;
  r.Confidence = 0.5;
  r.Evidence = {true, 0.9f};
  r.Emotion = {"sad", 0.3, "local"};
  return ev;
}

SpeechEvent eventOf(SpeechEventKind kind, uint64_t generation = 0, uint64_t inputID = 0,
                    std::string text = "") {
  SpeechEvent ev;
  ev.Kind = kind;
  ev.Generation = generation;
  ev.InputID = inputID;
  ev.Notice = std::move(text);
  return ev;
}

// One line per event, for comparing whole deliveries.
std::string describe(const SpeechEvent& ev) {
  switch (ev.Kind) {
    case SpeechEventKind::Final:
      return Cat("final ", ev.Recognition.SegmentID, " '", ev.Recognition.Text, "'",
                 ev.Recognition.Complete ? "" : " hollow");
    case SpeechEventKind::Notice:
      return "notice: " + ev.Notice;
    case SpeechEventKind::InputFinished:
      return Cat("input_finished", ev.Err ? " lost" : "");
    default:
      return std::string(core::SpeechEventKindText(ev.Kind));
  }
}

// The failure of a fake cloud call.
class cloudFailure final : public core::CloudError {
 public:
  cloudFailure(bool retryable, std::string why) : retryable_(retryable), why_(std::move(why)) {}
  std::string Text() const override { return "asr: the test service failed"; }
  bool Retryable() const override { return retryable_; }
  std::string Explain(const i18n::Messages&) const override { return why_; }

 private:
  bool retryable_;
  std::string why_;
};

Error cloudErr(bool retryable = false, std::string why = "") {
  return Error(std::make_shared<cloudFailure>(retryable, std::move(why)));
}

// A cloud recogniser that tells segments apart by their audio. By default it answers
// "cloud <k>" at once; `answer` scripts each attempt.
class fakeCloud final : public core::CloudASR,
                        public core::SpeechIdentity,
                        public sessiontest::recorder {
 public:
  struct call {
    uint64_t segment;
    std::optional<Time> deadline;
  };
  // Set before use: the outcome of attempt `attempt` (from 1) at segment `k`.
  std::function<Result<core::Transcript>(const Context&, uint64_t k, int attempt)> answer;
  std::vector<call> calls;                       // guarded by mu
  std::vector<uint64_t> returned;                // guarded by mu
  int running = 0, mostRunning = 0;              // guarded by mu
  Error closeErr;                                // set before use
  std::vector<std::string>* closeLog = nullptr;  // set before use; guarded by its owner

  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override {
    const uint64_t k =
        pcm.Samples.empty() ? 0 : static_cast<uint64_t>(pcm.Samples.front()) / framesPerSegment;
    int attempt = 0;
    set([&] {
      calls.push_back({k, ctx.Deadline()});
      attempt = static_cast<int>(
          std::count_if(calls.begin(), calls.end(), [&](const call& c) { return c.segment == k; }));
      mostRunning = std::max(mostRunning, ++running);
    });
    Result<core::Transcript> out =
        answer ? answer(ctx, k, attempt)
               : core::Transcript{Cat("cloud ", k), {"happy", 0.8, "cloud"}};
    set([&] {
      --running;
      returned.push_back(k);
    });
    return out;
  }
  Error Close() override {
    if (closeLog != nullptr) closeLog->push_back("cloud");
    return closeErr;
  }
  std::string SpeechModel() const override { return "test-model"; }
  std::string SpeechProvider() const override { return "test-provider"; }

  size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  bool hasReturned(uint64_t k) {
    return std::find(returned.begin(), returned.end(), k) != returned.end();
  }
};

// Blocks a fake cloud call until `release` is set or the call's scope ends.
Result<core::Transcript> hold(const Context& ctx, const Event& release, uint64_t k) {
  while (!release.IsSet()) {
    if (ctx.WaitFor(milliseconds(1))) return ctx.Err();
  }
  return core::Transcript{Cat("cloud ", k), {}};
}

class fakeUsage final : public core::UsageRecorder {
 public:
  void RecordModel(const core::ModelUsage&) override {}
  void RecordSpeech(const core::SpeechUsage& u) override {
    std::lock_guard lock(mu);
    speech.push_back(u);
  }
  std::vector<core::SpeechUsage> all() {
    std::lock_guard lock(mu);
    return speech;
  }

 private:
  std::mutex mu;
  std::vector<core::SpeechUsage> speech;
};

// A cloud decoder over a local decoder whose events the test scripts, with 3 s of audio in its
// window. `feed` hands events to it as the local decoder's Accept returns them (dispatched on
// the calling thread before it returns); `push` sends them through the local decoder's own
// queue, which the decoder's pump reads.
struct rig {
  explicit rig(bool hasLocal = true, std::shared_ptr<Decoder> l = nullptr,
               std::shared_ptr<core::CloudASR> asr = nullptr) {
    if (!l) {
      local->onAccept = [this](const audio::Frame&) { return std::exchange(scripted, {}); };
      l = local;
    }
    if (!asr) asr = cloud;
    dec = NewCloudDecoder(l, asr, &cur, &usage, hasLocal, clock);
    fill();
  }
  ~rig() { (void)dec->Close(); }

  // A new session starts with an empty window: 3 s of audio from cloudT0 again.
  void fill() {
    nextFrame = 0;
    for (int i = 0; i < 300; ++i) accept();
  }
  void accept() {
    Result<std::vector<SpeechEvent>> out = dec->Accept(frameAt(nextFrame++));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->empty());
  }
  void feed(std::vector<SpeechEvent> evs) {
    {
      std::lock_guard lock(local->mu);
      scripted = std::move(evs);
    }
    accept();
  }
  void push(SpeechEvent ev) { ASSERT_TRUE(local->deliveries.TrySend(std::move(ev))); }

  // The next delivered event; waits (real time) only to catch a hang.
  SpeechEvent next() {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
    Result<SpeechEvent> ev = dec->Deliveries().Recv(ctx);
    cancel();
    EXPECT_TRUE(ev) << "no event delivered";
    return ev.value_or(SpeechEvent{});
  }
  std::vector<std::string> next(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(describe(next()));
    return out;
  }
  // What is delivered by now, without waiting.
  std::vector<std::string> ready() {
    std::vector<std::string> out;
    while (std::optional<SpeechEvent> ev = dec->Deliveries().TryRecv())
      out.push_back(describe(*ev));
    return out;
  }
  // Nothing more comes out within a short while (a fault can only make this fail, never a slow
  // machine).
  void expectQuiet() {
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
    Result<SpeechEvent> ev = dec->Deliveries().Recv(ctx);
    cancel();
    EXPECT_FALSE(ev) << "unexpected " << describe(*ev);
  }
  // One segment at a time: feeds it and returns everything up to and including its final.
  std::vector<std::string> through(SpeechEvent ev) {
    const uint64_t k = ev.Recognition.SegmentID;
    feed({std::move(ev)});
    std::vector<std::string> out;
    for (;;) {
      SpeechEvent got = next();
      out.push_back(describe(got));
      if (got.Kind == SpeechEventKind::None ||
          (got.Kind == SpeechEventKind::Final && got.Recognition.SegmentID == k)) {
        return out;
      }
    }
  }

  i18n::Current cur = i18n::NewCurrent("en");
  const i18n::SpeechText m = cur.Get().Speech;
  testing::FakeClock clock{cloudT0};
  fakeUsage usage;
  std::shared_ptr<fakeFullDecoder> local = std::make_shared<fakeFullDecoder>();
  std::vector<SpeechEvent> scripted;  // guarded by local->mu
  std::shared_ptr<fakeCloud> cloud = std::make_shared<fakeCloud>();
  std::unique_ptr<cloudDecoder> dec;
  int nextFrame = 0;
};

std::string notice(std::string_view text) { return Cat("notice: ", text); }
std::string reasoned(const i18n::ReasonedText& t, std::string_view why = "") {
  return notice(why.empty() ? std::string(t.Bare) : Sprintf(t.With, why));
}

TEST(CloudDecoderTest, DeliversFinalsInSegmentOrder) {
  rig r;
  Event gates[4];
  r.cloud->answer = [&](const Context& ctx, uint64_t k, int) {
    Result<core::Transcript> out = hold(ctx, gates[k], k);
    if (out) out->Emotion = {"happy", 0.8, "cloud"};
    return out;
  };
  for (uint64_t k = 1; k <= 3; ++k) r.push(segment(k, Cat("local ", k), 7));
  ASSERT_TRUE(r.cloud->waitUntil([&] { return r.cloud->calls.size() == 3; }));

  gates[3].Set();
  ASSERT_TRUE(r.cloud->waitUntil([&] { return r.cloud->hasReturned(3); }));
  r.expectQuiet();
  gates[1].Set();
  SpeechEvent first = r.next();
  EXPECT_EQ(describe(first), "final 1 'cloud 1'");
  r.expectQuiet();
  gates[2].Set();
  EXPECT_EQ(r.next(2), (std::vector<std::string>{"final 2 'cloud 2'", "final 3 'cloud 3'"}));

  // The cloud's text and emotion on the local segment; everything else is the local decoder's.
  EXPECT_EQ(first.Generation, 7u);
  EXPECT_EQ(first.Recognition.Generation, 7u);
  EXPECT_TRUE(first.Recognition.Complete);
  EXPECT_EQ(first.Recognition.StartedAt, cloudT0 + milliseconds(100));
  EXPECT_EQ(first.Recognition.EndedAt, cloudT0 + milliseconds(200));
  EXPECT_EQ(first.Recognition.Confidence, 0.5);
  EXPECT_TRUE(first.Recognition.Evidence.Available);
  EXPECT_EQ(first.Recognition.Emotion.Label, "happy");
  EXPECT_EQ(first.Recognition.Emotion.Source, "cloud");

  // One usage record of 0.1 s per attempt, under the recogniser's names.
  std::vector<core::SpeechUsage> used = r.usage.all();
  ASSERT_EQ(used.size(), 3u);
  for (const core::SpeechUsage& u : used) {
    EXPECT_EQ(u.Kind, "asr");
    EXPECT_EQ(u.Provider, "test-provider");
    EXPECT_EQ(u.Model, "test-model");
    EXPECT_DOUBLE_EQ(u.Quantity, 0.1);
  }
}

TEST(CloudDecoderTest, ShedsResultsHeldBehindAHungSegment) {
  rig r;
  Event release;
  r.cloud->answer = [&](const Context& ctx, uint64_t k, int) -> Result<core::Transcript> {
    if (k == 1) return hold(ctx, release, k);
    return core::Transcript{Cat("cloud ", k), {}};
  };
  std::vector<SpeechEvent> cuts;
  for (uint64_t k = 1; k <= 6; ++k) cuts.push_back(segment(k, ""));
  r.feed(cuts);
  ASSERT_TRUE(r.cloud->waitUntil([&] { return r.cloud->returned.size() == 5; }));
  // The fifth held result sheds the oldest held one; the next accepted delivery reports it.
  // Settling runs on the recognition threads, so pass events until the report shows.
  std::vector<std::string> seen;
  for (int tries = 0; tries < 1000; ++tries) {
    r.feed({eventOf(SpeechEventKind::Notice, 0, 0, "mark")});
    seen = r.ready();
    if (seen.size() > 1) break;
    ASSERT_EQ(seen, std::vector<std::string>{"notice: mark"});
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"notice: mark", notice(Sprintf(r.m.CloudDroppedFmt, 1))}));
  release.Set();
  EXPECT_EQ(r.next(6), (std::vector<std::string>{"final 1 'cloud 1'", "final 2 '' hollow",
                                                 "final 3 'cloud 3'", "final 4 'cloud 4'",
                                                 "final 5 'cloud 5'", "final 6 'cloud 6'"}));
}

TEST(CloudDecoderTest, TripsAfterThreeFailedSegmentsInARow) {
  struct Case {
    const char* name;
    std::string outcomes;  // per segment: f fails, o answers
    bool hasLocal;
    ASRRoute route;  // after the last segment
  } cases[] = {
      {"an answer between failures resets the count", "ffof", true, ASRRoute::ASRRouteOnline},
      {"three failures with an on-device model", "fff", true, ASRRoute::ASRRouteLocal},
      {"three failures without one", "fff", false, ASRRoute::ASRRouteUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(c.hasLocal);
    r.cloud->answer = [&](const Context&, uint64_t k, int) -> Result<core::Transcript> {
      if (c.outcomes[k - 1] == 'f') return cloudErr();
      return core::Transcript{Cat("cloud ", k), {}};
    };
    int failed = 0;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const uint64_t k = i + 1;
      r.clock.Advance(seconds(10));  // out of the loss notices' quiet time
      std::vector<std::string> got = r.through(segment(k, Cat("local ", k)));
      if (c.outcomes[i] == 'o') {
        failed = 0;
        EXPECT_EQ(got, std::vector<std::string>{Cat("final ", k, " 'cloud ", k, "'")});
        continue;
      }
      ++failed;
      EXPECT_EQ(got,
                (std::vector<std::string>{
                    failed < cloudTrip
                        ? reasoned(r.m.CloudFailedLocal)
                        : notice("Online recognition stopped; on-device until the next session."),
                    Cat("final ", k, " 'local ", k, "'")}));
    }
    EXPECT_EQ(r.dec->ASRRoute(), c.route);
    if (c.route == ASRRoute::ASRRouteOnline) continue;

    // Tripped: the rest of the session keeps the on-device text and never asks the cloud.
    const size_t calls = r.cloud->callCount();
    EXPECT_EQ(r.through(segment(8, "local 8")), std::vector<std::string>{"final 8 'local 8'"});
    EXPECT_EQ(r.cloud->callCount(), calls);

    // A new trial, a new input window or a new session each ask the cloud again.
    r.dec->ResetCloudTrial();
    EXPECT_EQ(r.dec->ASRRoute(), ASRRoute::ASRRouteOnline);
    r.cloud->answer = nullptr;
    EXPECT_EQ(r.through(segment(9, "local 9")), std::vector<std::string>{"final 9 'cloud 9'"});
    ASSERT_FALSE(r.dec->BeginInputWindow(Background(), 3, 4));
    EXPECT_EQ(r.dec->ASRRoute(), ASRRoute::ASRRouteOnline);
    ASSERT_FALSE(r.dec->Reset());
    EXPECT_EQ(r.dec->ASRRoute(), ASRRoute::ASRRouteOnline);
  }
}

TEST(CloudDecoderTest, RetriesOnlyAQuickRetryableFailureWithoutLocalText) {
  struct Case {
    const char* name;
    std::string localText;
    bool retryable;
    Duration took;  // of the first attempt
    bool retried;
  } cases[] = {
      {"retryable after 1 s", "", true, seconds(1), true},
      {"retryable after 2.5 s", "", true, milliseconds(2500), true},
      {"retryable after 3 s", "", true, seconds(3), false},
      {"not retryable", "", false, seconds(1), false},
      {"with an on-device text", "local 1", true, seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    Time retryAt;
    r.cloud->answer = [&](const Context&, uint64_t k, int attempt) -> Result<core::Transcript> {
      if (attempt == 1) {
        r.clock.Advance(c.took);
        return cloudErr(c.retryable, "busy");
      }
      retryAt = r.clock.Now();
      return core::Transcript{Cat("cloud ", k), {}};
    };
    std::vector<std::string> got = r.through(segment(1, c.localText));
    std::vector<fakeCloud::call> calls;
    {
      std::lock_guard lock(r.cloud->mu);
      calls = r.cloud->calls;
    }
    ASSERT_EQ(calls.size(), c.retried ? 2u : 1u);
    EXPECT_FALSE(calls[0].deadline) << "the first attempt is bounded by the recogniser";
    EXPECT_EQ(r.usage.all().size(), calls.size());
    if (c.retried) {
      EXPECT_EQ(calls[1].deadline, retryAt + cloudAttemptBudget);
      EXPECT_EQ(got, std::vector<std::string>{"final 1 'cloud 1'"});
    } else if (c.localText.empty()) {
      EXPECT_EQ(got, (std::vector<std::string>{reasoned(r.m.CloudFailedNoLocal, "busy"),
                                               "final 1 '' hollow"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{reasoned(r.m.CloudFailedLocal, "busy"),
                                               "final 1 'local 1'"}));
    }
  }
}

TEST(CloudDecoderTest, QuietsARepeatedLossNotice) {
  rig r;
  r.cloud->answer = [&](const Context&, uint64_t k, int) -> Result<core::Transcript> {
    if (k % 2 == 0) return core::Transcript{Cat("cloud ", k), {}};  // keeps the count low
    return cloudErr(false, k == 7 ? "other" : "busy");
  };
  const std::string busy = reasoned(r.m.CloudFailedLocal, "busy");
  struct Step {
    Duration wait;  // before the segment
    bool shown;
  } steps[] = {
      {seconds(0), true},        // 1
      {seconds(0), false},       // 2: answered
      {seconds(4), false},       // 3: 4 s after the last shown
      {seconds(0), false},       // 4: answered
      {seconds(2), true},        // 5: 6 s after the last shown, though 2 s after a quiet one
      {seconds(0), false},       // 6: answered
      {milliseconds(10), true},  // 7: another text
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const uint64_t k = i + 1;
    SCOPED_TRACE(k);
    r.clock.Advance(steps[i].wait);
    std::vector<std::string> got = r.through(segment(k, Cat("local ", k)));
    EXPECT_EQ(got.size() == 2, steps[i].shown);
    if (steps[i].shown) {
      EXPECT_EQ(got[0], k == 7 ? reasoned(r.m.CloudFailedLocal, "other") : busy);
    }
  }
  // A new trial forgets the last notice.
  r.dec->ResetCloudTrial();
  r.cloud->answer = [](const Context&, uint64_t, int) { return cloudErr(false, "other"); };
  EXPECT_EQ(
      r.through(segment(8, "local 8")),
      (std::vector<std::string>{reasoned(r.m.CloudFailedLocal, "other"), "final 8 'local 8'"}));
}

TEST(CloudDecoderTest, AnEmptyAnswerIsACompleteEmptyFinal) {
  rig r;
  r.cloud->answer = [](const Context&, uint64_t, int) {
    return core::Transcript{"", {"happy", 0.9, "cloud"}};
  };
  r.feed({segment(1, "local 1")});
  SpeechEvent warned = r.next();
  EXPECT_EQ(describe(warned), notice("Online recognition found nothing here; ignored."));
  SpeechEvent first = r.next();
  EXPECT_EQ(describe(first), "final 1 ''");
  EXPECT_TRUE(first.Recognition.Emotion.Label.empty());
  EXPECT_EQ(r.through(segment(2, "local 2")), std::vector<std::string>{"final 2 ''"});
  // Once per session.
  ASSERT_FALSE(r.dec->Reset());
  r.fill();
  EXPECT_EQ(r.through(segment(3, "local 3")),
            (std::vector<std::string>{notice("Online recognition found nothing here; ignored."),
                                      "final 3 ''"}));
}

TEST(CloudDecoderTest, AudioOutsideTheWindowKeepsTheLocalText) {
  rig r;
  // 10 ms missing after frame 349, then audio up to 36.5 s: the first 1.49 s are forgotten.
  while (r.nextFrame < 350) r.accept();
  r.nextFrame = 351;
  while (r.nextFrame < 3650) r.accept();
  SpeechEvent acrossGap = segment(34, "local 34");
  acrossGap.Recognition.StartedAt = cloudT0 + milliseconds(3450);
  acrossGap.Recognition.EndedAt = cloudT0 + milliseconds(3550);
  struct Case {
    const char* name;
    SpeechEvent ev;
  } cases[] = {
      {"older than 35 s", segment(1, "local 1")},
      {"across a gap", acrossGap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t k = c.ev.Recognition.SegmentID;
    EXPECT_EQ(r.through(c.ev),
              (std::vector<std::string>{
                  notice("No audio in this sentence; using the on-device transcript."),
                  Cat("final ", k, " 'local ", k, "'")}));
  }
  EXPECT_EQ(r.through(segment(300, "local 300")),
            std::vector<std::string>{"final 300 'cloud 300'"});
  EXPECT_EQ(r.cloud->callCount(), 1u);
}

TEST(CloudDecoderTest, KeepsAudioNobodyTranscribed) {
  qv::testing::TempDir dir;
  rig r(false);
  // An old recording goes as soon as the folder is set.
  const std::string old = dir.Join(Cat("lost-", UnixNano(cloudT0 - hours(200)), ".wav"));
  std::ofstream(old) << "x";
  r.dec->SetLostAudioDir(dir.path());
  EXPECT_FALSE(std::filesystem::exists(old));

  r.cloud->answer = [](const Context&, uint64_t, int) { return cloudErr(false, "offline"); };
  EXPECT_EQ(
      r.through(segment(1, "")),
      (std::vector<std::string>{reasoned(r.m.CloudLostKept, "offline"), "final 1 '' hollow"}));
  const std::string kept = dir.Join(Cat("lost-", UnixNano(cloudT0), ".wav"));
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::file_size(kept), 44u + 2u * samplesPerFrame * framesPerSegment);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a folder the sentence is only reported lost; once tripped, kept again without asking.
  r.dec->SetLostAudioDir("");
  r.clock.Advance(seconds(1));
  EXPECT_EQ(
      r.through(segment(2, "")),
      (std::vector<std::string>{reasoned(r.m.CloudFailedNoLocal, "offline"), "final 2 '' hollow"}));
  EXPECT_EQ(r.through(segment(3, "")),
            (std::vector<std::string>{
                notice("Online recognition stopped; there is no on-device model, so "
                       "the rest is not heard."),
                "final 3 '' hollow"}));
  r.dec->SetLostAudioDir(dir.path());
  r.clock.Advance(seconds(1));
  EXPECT_EQ(r.through(segment(4, "")), std::vector<std::string>{"final 4 '' hollow"})
      << "the same notice within its quiet time";
  EXPECT_EQ(r.cloud->callCount(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir.Join(Cat("lost-", UnixNano(r.clock.Now()), ".wav"))));
}

TEST(CloudDecoderTest, ManualWindowFinishesAfterItsFinals) {
  rig r;
  Event release;
  r.cloud->answer = [&](const Context& ctx, uint64_t k, int) { return hold(ctx, release, k); };
  ASSERT_FALSE(r.dec->BeginInputWindow(Background(), 5, 9));
  r.fill();
  EXPECT_EQ(r.local->callsSoFar(), std::vector<std::string>{"begin 5/9"});
  r.feed({segment(1, "", 5, 8), segment(2, "", 4, 9), segment(3, "", 0, 0), segment(4, "", 5, 9),
          eventOf(SpeechEventKind::InputFinished, 5, 9)});
  ASSERT_TRUE(r.cloud->waitUntil([&] { return !r.cloud->calls.empty(); }));
  r.expectQuiet();
  release.Set();
  EXPECT_EQ(r.next(2), (std::vector<std::string>{"final 4 'cloud 4'", "input_finished"}));
  EXPECT_EQ(r.cloud->callCount(), 1u) << "events of other windows are ignored";

  // Finishing or cancelling another window does nothing; this one is passed on.
  EXPECT_TRUE(Is(r.dec->FinishInputWindow(Background(), 5, 8), errCloudWindowStale));
  EXPECT_FALSE(r.dec->FinishInputWindow(Background(), 5, 9));
  EXPECT_FALSE(r.dec->CancelInputWindow(Background(), 4, 9));
  EXPECT_FALSE(r.dec->CancelInputWindow(Background(), 5, 9));
  EXPECT_EQ(r.local->callsSoFar(),
            (std::vector<std::string>{"begin 5/9", "finish 5/9", "cancel 5/9"}));
  EXPECT_TRUE(Is(r.dec->FinishInputWindow(Background(), 5, 9), errCloudWindowStale));
}

TEST(CloudDecoderTest, ALostResultMarksTheWindowsEnd) {
  struct Case {
    const char* name;
    std::vector<SpeechEvent> events;  // of the window, before its end
    int fill;                         // events of each kind to pass with a full queue
    SpeechEventKind filler;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing lost", {segment(1, "")}, 0, {}, {"final 1 'cloud 1'", "input_finished"}},
      {"an overflow",
       {eventOf(SpeechEventKind::Overflow, 5, 9)},
       0,
       {},
       {"overflow", "input_finished lost"}},
      {"an incomplete final",
       {segment(1, "local 1", 5, 9, false)},
       0,
       {},
       {"final 1 'local 1' hollow", "input_finished lost"}},
      {"a dropped notice", {}, 9, SpeechEventKind::Notice, {}},
      {"a dropped speech start", {}, 9, SpeechEventKind::SpeechStart, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    ASSERT_FALSE(r.dec->BeginInputWindow(Background(), 5, 9));
    r.fill();
    for (SpeechEvent& ev : c.events) {
      ev.Generation = 5;
      ev.InputID = 9;
    }
    r.feed(c.events);
    if (c.fill > 0) {
      r.feed(std::vector<SpeechEvent>(c.fill, eventOf(c.filler, 5, 9)));
      EXPECT_EQ(r.ready().size(), cloudDeliveries);
    }
    if (!c.events.empty()) {
      EXPECT_EQ(r.next(1)[0], c.want[0]);
    }
    r.feed({eventOf(SpeechEventKind::InputFinished, 5, 9)});
    if (c.fill == 0) {
      EXPECT_EQ(r.next(1)[0], c.want[1]);
      continue;
    }
    // The event dropped on the full queue is reported after the window's end, and only a
    // dropped notice leaves the window whole.
    const bool lost = c.filler != SpeechEventKind::Notice;
    EXPECT_EQ(r.next(2), (std::vector<std::string>{lost ? "input_finished lost" : "input_finished",
                                                   notice(Sprintf(r.m.CloudDroppedFmt, 1))}));
  }
}

TEST(CloudDecoderTest, WindowCallsNeedTheLocalRole) {
  rig r(true, std::make_shared<fakeDecoder>());
  EXPECT_TRUE(Is(r.dec->BeginInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  EXPECT_TRUE(Is(r.dec->FinishInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  EXPECT_TRUE(Is(r.dec->CancelInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  r.dec->SetAcousticGuard(true);  // nothing to forward to
  r.dec->Measure(frameAt(0));

  // A window the local decoder refuses retires input until a new session.
  rig f;
  f.local->beginErr = New("speech: refused");
  EXPECT_EQ(f.dec->BeginInputWindow(Background(), 2, 3).Text(), "speech: refused");
  EXPECT_EQ(f.dec->ASRRoute(), ASRRoute::ASRRouteUnknown);
  const size_t accepted = f.local->accepted.size();
  f.accept();
  EXPECT_EQ(f.local->accepted.size(), accepted) << "frames are ignored while retired";
  ASSERT_FALSE(f.dec->Reset());
  EXPECT_EQ(f.dec->ASRRoute(), ASRRoute::ASRRouteOnline);
  f.dec->SetAcousticGuard(false);
  f.dec->Measure(frameAt(0));
  EXPECT_EQ(f.local->callsSoFar(), (std::vector<std::string>{"begin 2/3", "guard off"}));
  EXPECT_EQ(f.local->measured, 1);

  ASSERT_FALSE(f.dec->Close());
  EXPECT_TRUE(Is(f.dec->BeginInputWindow(Background(), 2, 4), errSpeechClosed));
  EXPECT_EQ(f.dec->ASRRoute(), ASRRoute::ASRRouteUnknown);
}

TEST(CloudDecoderTest, AHangingCloudHoldsFewThreadsAndCloseEndsThem) {
  rig r;
  std::vector<std::string> closeLog;
  r.cloud->closeLog = &closeLog;
  r.cloud->closeErr = New("asr: close failed");
  r.cloud->answer = [](const Context& ctx, uint64_t, int) -> Result<core::Transcript> {
    ctx.Wait();
    return ctx.Err();
  };
  std::vector<SpeechEvent> cuts;
  for (uint64_t k = 1; k <= 25; ++k) cuts.push_back(segment(k, Cat("local ", k)));
  r.feed(cuts);
  ASSERT_TRUE(r.cloud->waitUntil([&] { return r.cloud->running == int(cloudWorkers); }));
  // Segments that find every recogniser busy and the backlog full count as failures at once.
  EXPECT_EQ(r.next(1)[0], reasoned(r.m.CloudFailedLocal));
  EXPECT_EQ(r.dec->ASRRoute(), ASRRoute::ASRRouteLocal);

  Error err = r.dec->Close();
  EXPECT_EQ(err.Text(), "asr: close failed");
  {
    std::lock_guard lock(r.cloud->mu);
    EXPECT_EQ(r.cloud->running, 0);
    EXPECT_LE(r.cloud->mostRunning, int(cloudWorkers));
    EXPECT_LE(r.cloud->calls.size(), cloudWorkers);
  }
  EXPECT_EQ(closeLog, std::vector<std::string>{"cloud"});
  EXPECT_EQ(r.local->closes, 1);
  EXPECT_FALSE(r.dec->Close());
  EXPECT_EQ(r.local->closes, 1);
  EXPECT_EQ(r.dec->ASRRoute(), ASRRoute::ASRRouteUnknown);
}

// The decoder in front of a real cloud client whose service a loopback server plays.
TEST(CloudDecoderTest, WorksWithARecogniserOverHTTP) {
  std::mutex mu;
  const int statuses[] = {200, 401, 503};
  size_t requests = 0;  // guarded by mu
  qv::testing::HTTPServer srv;
  srv.Handle("POST", "/v1/audio/transcriptions", [&](const qv::testing::HTTPRequest&) {
    std::lock_guard lock(mu);
    qv::testing::HTTPReply reply;
    reply.status = statuses[std::min(requests++, std::size(statuses) - 1)];
    reply.content_type = "application/json";
    reply.body = reply.status == 200 ? R"({"text":" hello there "})" : "{}";
    return reply;
  });
  asr::openai::Config cfg;
  cfg.APIKey = "sk-test";
  cfg.Endpoint = srv.URL("/v1/");
  cfg.Language = "en";
  Result<std::unique_ptr<asr::openai::Client>> client = asr::openai::New(std::move(cfg));
  ASSERT_TRUE(client) << client.error().Text();
  rig r(true, nullptr, std::shared_ptr<core::CloudASR>(std::move(*client)));

  EXPECT_EQ(r.through(segment(1, "")), std::vector<std::string>{"final 1 'hello there'"});
  // A refused key explains itself with the service's own Chinese reason, in the English window
  // too; a busy service with an on-device text is not asked again.
  EXPECT_EQ(r.through(segment(2, "local 2")),
            (std::vector<std::string>{
                notice("Online recognition failed (该账户不接受这把 Key。); using the on-device "
                       "transcript."),
                "final 2 'local 2'"}));
  EXPECT_EQ(r.through(segment(3, "local 3")),
            (std::vector<std::string>{reasoned(r.m.CloudFailedLocal), "final 3 'local 3'"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, 3u);
  }
  std::vector<core::SpeechUsage> used = r.usage.all();
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0].Provider, "openai");
  EXPECT_EQ(used[0].Model, "gpt-4o-transcribe");
  EXPECT_DOUBLE_EQ(used[0].Quantity, 0.1);
}

}  // namespace
}  // namespace qv::speech
