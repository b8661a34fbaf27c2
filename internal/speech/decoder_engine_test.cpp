// The local decoder on the engine: the real Silero detector, the stand-in recogniser and tagger,
// and speech spoken by espeak-ng, fed frame by frame as the session does.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/speech/contract/errors.h"
#include "internal/speech/contract/session_fakes.h"
#include "internal/speech/engine/engine.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/meter_decoder.h"
#include "internal/speech/worker.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;

const Time engineT0 = FromUnixNano(1'700'000'000'000'000'000);

// Two sentences with a second of silence around each: "hello world, this is a test of the fake
// model" (2.7 s) and "good morning to you" (1.2 s).
struct spokenAudio {
  std::vector<float> samples;
  int64_t firstLength = 0;  // samples of the first sentence with its silence
};

const spokenAudio& twoSentences() {
  static spokenAudio made = [] {
    spokenAudio out;
    Result<std::string> first = testing::SpokenWav(
        "decoder-first", "hello world, this is a test of the fake model", 1.0, 1.0);
    Result<std::string> second =
        testing::SpokenWav("decoder-second", "good morning to you", 0, 1.0);
    if (!first || !second) return out;
    Result<std::string> joined = testing::JoinWavs("decoder-pauses", {*first, *second});
    Result<Wave> w = joined ? ReadWave(*joined) : Result<Wave>(joined.error());
    Result<Wave> f = ReadWave(*first);
    if (!w || !f) return out;
    out.samples = std::move(w->Samples);
    out.firstLength = static_cast<int64_t>(f->Samples.size());
    return out;
  }();
  return made;
}

// Feeds samples [from, to) as 10 ms frames of generation 1, timed from engineT0 by position.
void feed(nativeDecoder& d, const std::vector<float>& audio, size_t from, size_t to,
          uint64_t* sequence) {
  for (size_t at = from; at < to; at += 160) {
    audio::Frame f =
        testing::CapturedFrame(audio, at, std::min<size_t>(160, to - at), ++*sequence, engineT0);
    Result<std::vector<SpeechEvent>> out = d.Accept(f);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->empty());  // no overflow
  }
}

// Reads deliveries until the queue closes (after Close).
std::vector<SpeechEvent> drained(nativeDecoder& d, size_t want) {
  std::vector<SpeechEvent> out;
  while (out.size() < want) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
    Result<SpeechEvent> ev = d.Deliveries().Recv(ctx);
    cancel();
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  return out;
}

double seconds(Time t) { return std::chrono::duration<double>(t - engineT0).count(); }

class DecoderEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(audio.samples.empty()) << "espeak-ng and sox make the test audio";
    Result<Config> made = testing::StandInConfig();
    ASSERT_TRUE(made) << made.error().Text();
    cfg = *made;
  }
  const spokenAudio& audio = twoSentences();
  Config cfg;
};

TEST_F(DecoderEngineTest, RecognisesSpokenSentences) {
  struct Case {
    const char* name;
    bool vadOnly;
  } cases[] = {{"with the recogniser", false}, {"detector only", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<nativeDecoder>> d = c.vadOnly ? NewVADOnlyDecoder(cfg) : NewDecoder(cfg);
    ASSERT_TRUE(d) << d.error().Text();
    uint64_t sequence = 0;
    feed(**d, audio.samples, 0, audio.samples.size(), &sequence);
    std::vector<SpeechEvent> events = drained(**d, 4);
    ASSERT_EQ(events.size(), 4u);
    const double firstEnd = static_cast<double>(audio.firstLength) / 16000.0;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const SpeechEvent& start = events[2 * i];
      const SpeechEvent& fin = events[2 * i + 1];
      EXPECT_EQ(core::SpeechEventKindText(start.Kind), "speech_start");
      EXPECT_EQ(core::SpeechEventKindText(fin.Kind), "final");
      const core::Recognition& r = fin.Recognition;
      EXPECT_EQ(start.Recognition.SegmentID, r.SegmentID);
      EXPECT_EQ(r.SegmentID, static_cast<uint64_t>(i + 1));
      EXPECT_TRUE(r.Complete);
      EXPECT_EQ(r.Text, c.vadOnly ? "" : "hello world, fake model");
      EXPECT_EQ(r.Emotion.Label, c.vadOnly ? "" : "happy");
      EXPECT_TRUE(r.Evidence.Available);
      EXPECT_FLOAT_EQ(r.Evidence.Speech, 0.9f);
      // Each segment lies inside its sentence: after its leading second of silence, before the
      // next one.
      const double from = i == 0 ? 0.7 : firstEnd - 1.2;
      const double to = i == 0 ? firstEnd : static_cast<double>(audio.samples.size()) / 16000.0;
      EXPECT_GT(seconds(r.StartedAt), from);
      EXPECT_LT(seconds(r.EndedAt), to);
      EXPECT_GT(seconds(r.EndedAt) - seconds(r.StartedAt), 0.9);
    }
    EXPECT_FALSE((*d)->Close());
  }
}

// Finishing a window while the speaker has barely stopped: the detector still hears speech, and
// the flush cuts the segment at the last accepted sample.
TEST_F(DecoderEngineTest, FinishingAWindowFlushesTheDetector) {
  Result<std::unique_ptr<nativeDecoder>> d = NewDecoder(cfg);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_FALSE((*d)->BeginInputWindow(Background(), 1, 9));
  // The first sentence and 0.15 s after it, in frames of 160 (the last one shorter).
  const size_t stop = static_cast<size_t>(audio.firstLength - 16000 + 2400 + 37);
  uint64_t sequence = 0;
  feed(**d, audio.samples, 0, stop, &sequence);
  ASSERT_FALSE((*d)->FinishInputWindow(Background(), 1, 9));
  std::vector<SpeechEvent> events = drained(**d, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(core::SpeechEventKindText(events[0].Kind), "speech_start");
  EXPECT_EQ(core::SpeechEventKindText(events[1].Kind), "final");
  EXPECT_EQ(core::SpeechEventKindText(events[2].Kind), "input_finished");
  for (const SpeechEvent& ev : events) EXPECT_EQ(ev.InputID, 9u);
  EXPECT_TRUE(events[1].Recognition.Complete);
  EXPECT_EQ(events[1].Recognition.Text, "hello world, fake model");
  EXPECT_LE(events[1].Recognition.EndedAt, engineT0 + Duration(static_cast<int64_t>(stop) * 62500));
  EXPECT_FALSE(events[2].Err);
  EXPECT_FALSE((*d)->Close());
}

// "stop, stop, wait a moment please": the detector is sure of the first two short words only at
// some positions of its window grid, and otherwise starts at "wait", a second late. The segment
// still starts where the speech does, so the first words are heard, at every position.
TEST_F(DecoderEngineTest, ShortFirstWordsStartTheSegment) {
  Result<std::string> spoken =
      testing::SpokenWav("decoder-short-words", "stop, stop, wait a moment please", 0, 0.5);
  ASSERT_TRUE(spoken) << spoken.error().Text();
  Result<Wave> words = ReadWave(*spoken);
  ASSERT_TRUE(words) << words.error().Text();
  // The first block of the words that is louder than -50 dBFS: where they really begin.
  size_t onset = 0;
  for (; onset + 160 <= words->Samples.size(); onset += 160) {
    double sum = 0;
    for (size_t i = onset; i < onset + 160; ++i)
      sum += double(words->Samples[i]) * words->Samples[i];
    if (sum / 160 > 1e-5) break;
  }
  const double length = static_cast<double>(words->Samples.size() - onset) / 16000.0 - 0.5;
  // Before the fix the detector started 0.5 to 1.2 s late at the first two of these positions.
  for (size_t shift : {256, 384, 0}) {
    SCOPED_TRACE(shift);
    Result<std::unique_ptr<nativeDecoder>> d = NewVADOnlyDecoder(cfg);
    ASSERT_TRUE(d) << d.error().Text();
    std::vector<float> input(16000 + shift, 0.0f);
    input.insert(input.end(), words->Samples.begin(), words->Samples.end());
    uint64_t sequence = 0;
    feed(**d, input, 0, input.size(), &sequence);
    std::vector<SpeechEvent> events = drained(**d, 2);
    ASSERT_EQ(events.size(), 2u);
    const core::Recognition& r = events[1].Recognition;
    const double at = static_cast<double>(16000 + shift + onset) / 16000.0;
    EXPECT_NEAR(seconds(r.StartedAt), at, 0.15);
    EXPECT_GT(seconds(r.EndedAt) - seconds(r.StartedAt), 0.9 * length);
    EXPECT_FALSE((*d)->Close());
  }
}

TEST_F(DecoderEngineTest, ConstructionChecksThePacks) {
  Result<std::string> models = testing::StandInModels();
  ASSERT_TRUE(models) << models.error().Text();
  {  // Refused before any file is read.
    Config gpu = cfg;
    gpu.Provider = "gpu";
    Result<std::unique_ptr<nativeDecoder>> d = NewDecoder(gpu);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), errProviderNotCPU));
  }

  qv::testing::TempDir dir;
  // Without a guard pack the decoder still builds; its finals carry no speech score.
  Result<Config> noGuard = testing::MakeModelRoot(
      dir.Join("no-guard"),
      {{"vad", testing::SileroFolder(), {"silero_vad.onnx"}}, {"asr", *models + "/asr"}});
  ASSERT_TRUE(noGuard) << noGuard.error().Text();
  Result<std::unique_ptr<nativeDecoder>> d = NewDecoder(*noGuard);
  ASSERT_TRUE(d) << d.error().Text();
  uint64_t sequence = 0;
  feed(**d, audio.samples, 0, static_cast<size_t>(audio.firstLength), &sequence);
  std::vector<SpeechEvent> events = drained(**d, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Recognition.Text, "hello world, fake model");
  EXPECT_FALSE(events[1].Recognition.Evidence.Available);
  EXPECT_FALSE((*d)->Close());

  // Only the detector is needed without a recogniser.
  Result<Config> vadOnly = testing::MakeModelRoot(
      dir.Join("vad-only"), {{"vad", testing::SileroFolder(), {"silero_vad.onnx"}}});
  ASSERT_TRUE(vadOnly);
  EXPECT_TRUE(NewVADOnlyDecoder(*vadOnly));
  Result<std::unique_ptr<nativeDecoder>> noASR = NewDecoder(*vadOnly);
  ASSERT_FALSE(noASR);
  EXPECT_EQ(noASR.error().Text(), "manifest has no asr package");
  ASSERT_TRUE(std::filesystem::remove(dir.Join("vad-only/vad/silero_vad.onnx")));
  Result<std::unique_ptr<nativeDecoder>> noVAD = NewVADOnlyDecoder(*vadOnly);
  ASSERT_FALSE(noVAD);
  EXPECT_EQ(noVAD.error().Text(), "model package vad is not installed");
}

// The decoder behind the meter wrapper in a speech session: captured frames go in through the
// device's queue, and the session publishes the decoder's deliveries.
TEST_F(DecoderEngineTest, InASession) {
  Result<std::unique_ptr<nativeDecoder>> d = NewDecoder(cfg);
  ASSERT_TRUE(d) << d.error().Text();
  core::Meter meter;
  auto metered = std::make_shared<meterDecoder>(std::shared_ptr<Decoder>(std::move(*d)), &meter);
  sessiontest::fakeEchoDevice dev;
  Result<std::unique_ptr<Speech>> s = NewWithBorrowedDevice(dev, metered, nullptr);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE((*s)->Start(Background(), 1));

  // The reader keeps up with the session's queue while frames go in.
  std::vector<SpeechEvent> got;
  std::jthread reader([&] {
    while (got.size() < 2) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
      Result<SpeechEvent> ev = (*s)->Events().Recv(ctx);
      cancel();
      if (!ev) return;
      if (ev->Kind == core::SpeechEventKind::SpeechStart ||
          ev->Kind == core::SpeechEventKind::Final) {
        got.push_back(std::move(*ev));
      }
    }
  });
  // Each frame is through the decoder (its level metered) before the next goes in: the capture
  // thread starts a frame by reading the echo status, and runs a command sent after that only
  // once the frame is done.
  auto* w = dynamic_cast<worker*>(s->get());
  ASSERT_NE(w, nullptr);
  float loudest = 0;
  const size_t end = static_cast<size_t>(audio.firstLength);
  uint64_t sequence = 0;
  for (size_t at = 0; at + 160 <= end; at += 160) {
    audio::Frame f = testing::CapturedFrame(audio.samples, at, 160, ++sequence, engineT0);
    int reads = 0;
    dev.set([&] { reads = dev.echoReads; });
    dev.push(std::move(f));
    ASSERT_TRUE(dev.waitUntil([&] { return dev.echoReads > reads; }));
    ASSERT_FALSE(w->CancelInputWindow(Background(), 0, 0));
    loudest = std::max(loudest, meter.Get());
  }
  reader.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(core::SpeechEventKindText(got[0].Kind), "speech_start");
  EXPECT_EQ(got[1].Recognition.Text, "hello world, fake model");
  EXPECT_TRUE(got[1].Recognition.Complete);
  EXPECT_EQ(got[1].Generation, 1u);
  EXPECT_GT(loudest, 0.3f);  // the meter heard the speech
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace qv::speech
