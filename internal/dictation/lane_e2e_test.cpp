// One dictation end to end with real parts: a sentence spoken by espeak-ng, cut into the 10 ms
// frames the speech session captures and fed both to the lane (its recording) and to the speech
// engine's local decoder (the real Silero detector and the stand-in recogniser); the decoder's
// final handed to the lane as the host's final gate does; the real recorder and history in a
// temporary data folder; a fake inserter in front.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/dictation/history/store.h"
#include "internal/dictation/lane.h"
#include "internal/dictation/lane_testing.h"
#include "internal/dictation/recorder.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"

namespace qv::dictation {
namespace {

// What the runtime assembly keeps of a dictation's outcome.
history::Record recordOf(const Result& r, Time at) {
  history::Record rec;
  rec.Time = at;
  rec.Text = r.Text;
  rec.Heard = r.Heard;
  rec.App = r.App;
  rec.Outcome = OutcomeText(r.Outcome);
  rec.Method = MethodText(r.Method);
  rec.Polished = r.Polished;
  rec.Gap = r.Gap;
  rec.Recovered = r.Recovered;
  rec.Recording = std::filesystem::path(r.Recording).filename().string();
  rec.Focus = r.Focus;
  rec.ValueReported = r.ValueReported;
  rec.TargetLanguage = r.TargetLanguage;
  for (const std::string& reason : r.Dropped) {
    rec.Dropped += (rec.Dropped.empty() ? "" : ",") + reason;
  }
  return rec;
}

TEST(LaneEndToEnd, SpokenDictationIsDeliveredRecordedAndKept) {
  qv::Result<std::string> spoken =
      speech::testing::SpokenWav("lane-dictation", "please write this down for me", 0.5, 1.0);
  ASSERT_TRUE(spoken) << "espeak-ng and sox make the test audio: " << spoken.error().Text();
  qv::Result<std::vector<float>> audio = qv::testing::ReadWav16kMono(*spoken);
  ASSERT_TRUE(audio) << audio.error().Text();
  qv::Result<speech::Config> cfg = speech::testing::StandInConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  qv::Result<std::unique_ptr<speech::nativeDecoder>> decoder = speech::NewDecoder(*cfg);
  ASSERT_TRUE(decoder) << decoder.error().Text();

  // The data folder as start-up lays it out.
  qv::testing::TempDir data;
  const std::string recordings = data.Join("dictation");
  ASSERT_EQ(::mkdir(recordings.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data.Join("state").c_str(), 0700), 0);
  const std::string historyPath = data.Join("state/dictation-history.jsonl");
  qv::Result<std::unique_ptr<history::Store>> store = history::Open(historyPath, recordings);
  ASSERT_TRUE(store) << store.error().Text();

  auto inserter = std::make_shared<FakeInserter>();
  inserter->front = frontApp;
  inserter->insertion.Method = Method::Paste;
  inserter->insertion.Receipt = {"AXTextArea", true};
  LaneOptions opts;
  opts.Inserter = inserter;
  opts.RecordDir = recordings;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result> outcomes;  // guarded by mu
  std::vector<std::string> ids;  // guarded by mu
  // The outcome goes into the history first, as the runtime assembly does.
  opts.OnOutcome = [&](const Result& r) {
    history::Record rec = recordOf(r, RealClock().Now());
    rec.ID = history::NewID(rec.Time);
    Error err = (*store)->Append(rec);
    EXPECT_FALSE(err) << err.Text();
    std::lock_guard<std::mutex> lock(mu);
    outcomes.push_back(r);
    ids.push_back(rec.ID);
    cv.notify_all();
  };
  std::unique_ptr<Lane> lane = NewLane(opts);

  ASSERT_FALSE(lane->Begin(Background(), frontApp));
  EXPECT_FALSE(lane->TakesWholeUtterance())
      << "no recogniser of its own: segments come from the host";
  const Time t0 = RealClock().Now();
  uint64_t sequence = 0;
  for (size_t at = 0; at < audio->size(); at += 160) {
    audio::Frame f = speech::testing::CapturedFrame(
        *audio, at, std::min<size_t>(160, audio->size() - at), ++sequence, t0);
    lane->WriteAudio(f.PCM);
    qv::Result<std::vector<core::SpeechEvent>> out = (*decoder)->Accept(f);
    ASSERT_TRUE(out) << out.error().Text();
  }
  // The final gate hands each recognised final to the lane while it captures.
  std::string heard;
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Background(), hangLimit);
    qv::Result<core::SpeechEvent> ev = (*decoder)->Deliveries().Recv(ctx);
    cancel();
    ASSERT_TRUE(ev) << "no final from the decoder: " << ev.error().Text();
    if (ev->Kind != core::SpeechEventKind::Final) continue;
    heard = ev->Recognition.Text;
    lane->Append(Segment{heard});
    break;
  }
  ASSERT_EQ(heard, "hello world, fake model");
  lane->End(Background(), false);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, hangLimit, [&] { return !outcomes.empty(); }));
  }
  lane->Wait();
  EXPECT_FALSE(lane->Close());
  EXPECT_FALSE((*decoder)->Close());

  // The outcome.
  const Result got = outcomes.at(0);
  EXPECT_EQ(got.Outcome, Outcome::Inserted);
  EXPECT_EQ(got.Method, Method::Paste);
  EXPECT_EQ(got.Heard, heard);
  EXPECT_EQ(got.Text, heard);
  EXPECT_TRUE(got.Polished) << "nothing to polish with counts as complete";
  EXPECT_FALSE(got.RecognitionLost) << "a spoken sentence of this length is not implausibly short";
  EXPECT_TRUE(got.Dropped.empty());
  EXPECT_EQ(got.App, frontApp);
  EXPECT_EQ(got.Focus, "AXTextArea");
  EXPECT_EQ(inserter->Calls(), (std::vector<std::string>{"permitted", "front", "insert:" + heard}));

  // The recording holds every captured sample, in the recorder's format.
  ASSERT_FALSE(got.Recording.empty());
  EXPECT_EQ(std::filesystem::path(got.Recording).parent_path(), recordings);
  EXPECT_EQ(qv::testing::ListDir(recordings),
            std::vector<std::string>{std::filesystem::path(got.Recording).filename().string()});
  qv::Result<core::PCM> wav = ReadWAV(got.Recording);
  ASSERT_TRUE(wav) << wav.error().Text();
  ASSERT_EQ(wav->Samples.size(), audio->size());
  for (size_t i = 0; i < audio->size(); i += 997) {
    ASSERT_NEAR(wav->Samples[i], (*audio)[i], 1.0 / 32768) << "sample " << i;
  }

  // The history, read back from disk, names the same recording and says the same.
  store->reset();
  qv::Result<std::unique_ptr<history::Store>> reopened = history::Open(historyPath, recordings);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_TRUE((*reopened)->Problems().empty());
  std::optional<history::Record> rec = (*reopened)->Find(ids.at(0));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Text, heard);
  EXPECT_EQ(rec->Heard, heard);
  EXPECT_EQ(rec->App, frontApp);
  EXPECT_EQ(rec->Outcome, "inserted");
  EXPECT_EQ(rec->Method, "paste");
  EXPECT_EQ(rec->Recording, std::filesystem::path(got.Recording).filename().string());
  EXPECT_EQ(rec->Focus, "AXTextArea");
  EXPECT_TRUE(rec->ValueReported);
  EXPECT_EQ((*reopened)->Usage().files, 1);
  EXPECT_EQ((*reopened)->SweepOrphans(), 0) << "the recording belongs to its record";
}

}  // namespace
}  // namespace qv::dictation
