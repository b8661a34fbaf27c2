/*
 * Tests for the dictation recovery helpers, each built on small fakes that record what reaches
 * them. The retranscriber tests cut a real recorder file into pieces and check the limit, the
 * joining, the first failure and the timing lines. hearRecording and deliverHeard are checked for
 * path confinement, trimming and their error texts. Metered streams are checked for recording
 * usage once, from the session's written audio, both over a fake session and over a real streaming
 * client whose server never answers. The player tests drive scripts that either play until killed
 * or end at once.
 */
#include "cmd/quenlith-voice/dictation/dictation_recovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>

#include "cmd/quenlith-voice/testing/player_scripts_testing.h"
#include "internal/asr/doubao/doubao.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/dictation/recorder.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/local_voice.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace history = dictation::history;
using dictation::errService;
using dictation::hangLimit;

// Answers each piece with "piece<n>" (or by script) and keeps the pieces' lengths.
class fakeSpans final : public spanRecognizer {
 public:
  std::function<qv::Result<std::string>(size_t n)> script = [](size_t n) {
    return qv::Result<std::string>(Cat("piece", n));
  };
  qv::Result<std::string> Recognize(const Context&, const core::PCM& pcm) override {
    std::lock_guard<std::mutex> lock(mu);
    lengths.push_back(pcm.Samples.size());
    // The length is pushed before the script runs, so `n` counts from 1: the first piece answers
    // "piece1".
    return script(lengths.size());
  }
  std::mutex mu;
  std::vector<size_t> lengths;  // guarded by mu
};

// A recording of `secs` seconds made by the dictation recorder in `dir`: a tone with a pause of
// a second after every 50.
std::string recording(const std::string& dir, double secs) {
  dictation::Recorder rec(dir);
  core::PCM pcm;
  pcm.Rate = 16000;
  pcm.Samples.resize(16000);
  for (size_t i = 0; i < pcm.Samples.size(); ++i) {
    // A nonzero tone, so only the all-zero seconds written below are silence the retranscriber can
    // cut at.
    pcm.Samples[i] = 0.2f * static_cast<float>(std::sin(i * 0.05));
  }
  core::PCM pause;
  pause.Rate = 16000;
  pause.Samples.assign(16000, 0.0f);
  // Each pass writes one second (16000 samples at 16 kHz); for 130 s the pause falls on seconds 50
  // and 101, since `s % 51 == 50` only there.
  for (int s = 0; s < static_cast<int>(secs); ++s) {
    EXPECT_FALSE(rec.Write(s % 51 == 50 ? pause : pcm));
  }
  qv::Result<std::string> path = rec.Close();
  EXPECT_TRUE(path) << path.error().Text();
  // An empty path after a failed close makes later assertions fail instead of reading a bad
  // result.
  return path ? *path : "";
}

TEST(WavRetranscriber, PiecesWithinTheLimitJoined) {
  qv::testing::TempDir dir;
  const std::string path = recording(dir.path(), 130);
  struct Case {
    const char* name;
    Duration limit;
    size_t wantPieces;
    std::string want;
  };
  // A provider outside the limited ones gets a zero limit, so the whole recording goes as one
  // piece.
  const Case cases[] = {
      {"55 s pieces", cloudPieceLimit("xfyun"), 3, "piece1 piece2 piece3"},
      {"the whole recording", cloudPieceLimit("openai"), 1, "piece1"},
      {"on the device", onDevicePieceLimit, 3, "piece1 piece2 piece3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spans = std::make_shared<fakeSpans>();
    wavRetranscriber r(spans, c.limit);
    qv::Result<std::string> text = r.Retranscribe(Background(), path);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.want);
    ASSERT_EQ(spans->lengths.size(), c.wantPieces);
    size_t total = 0;
    for (size_t n : spans->lengths) {
      if (c.limit > Duration::zero()) {
        // Converts the limit to samples at 16 kHz: 55 s is 55,000,000 µs, ×16/1000 = 880,000
        // samples at most per piece.
        EXPECT_LE(static_cast<int64_t>(n), c.limit / std::chrono::microseconds(1) * 16 / 1000);
      }
      total += n;
    }
    // 130 × 16000 = 2,080,000 samples: the pieces cover the recording with nothing lost or sent
    // twice.
    EXPECT_EQ(total, 130u * 16000);
  }
  EXPECT_EQ(cloudPieceLimit("quenlith"), std::chrono::seconds(55));

  // The first failing piece ends it with no text; Chinese pieces join without spaces.
  auto failing = std::make_shared<fakeSpans>();
  failing->script = [](size_t n) -> qv::Result<std::string> {
    if (n == 2) return Error(errService);
    return std::string("你好");
  };
  qv::Result<std::string> failed =
      wavRetranscriber(failing, cloudPieceLimit("xfyun")).Retranscribe(Background(), path);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), errService));
  // Two calls only: the second piece failed and the third was never sent.
  EXPECT_EQ(failing->lengths.size(), 2u);
  auto chinese = std::make_shared<fakeSpans>();
  // The padded answer shows that each piece's text is trimmed before joining; three pieces give
  // the text three times.
  chinese->script = [](size_t) { return qv::Result<std::string>(std::string(" 你好 ")); };
  EXPECT_EQ(*wavRetranscriber(chinese, onDevicePieceLimit).Retranscribe(Background(), path),
            "你好你好你好");
  // A recording that does not exist fails rather than giving empty text.
  EXPECT_FALSE(wavRetranscriber(chinese, onDevicePieceLimit)
                   .Retranscribe(Background(), dir.Join("missing.wav")));

  // With VOICE_TIMING=1 each recognition writes how long it took, over how much audio.
  ::setenv("VOICE_TIMING", "1", 1);
  ::testing::internal::CaptureStderr();
  (void)wavRetranscriber(chinese, onDevicePieceLimit).Retranscribe(Background(), path);
  // A fresh fake: the one above has counted its pieces past the failing one.
  auto failingAgain = std::make_shared<fakeSpans>();
  // The same script, so the second piece fails again and the second timing line reads ok=false.
  failingAgain->script = failing->script;
  (void)wavRetranscriber(failingAgain, cloudPieceLimit("xfyun")).Retranscribe(Background(), path);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VOICE_TIMING");
  // Both lines carry audio_ms=130000: the recording's length is reported even when recognition
  // failed.
  EXPECT_TRUE(std::regex_match(
      lines, std::regex(R"(\S+ \S+ timing: dictation stage=recognised took_ms=\d+ audio_ms=130000 )"
                        R"(ok=true at_ms=\d+\n)"
                        R"(\S+ \S+ timing: dictation stage=recognised took_ms=\d+ audio_ms=130000 )"
                        R"(ok=false at_ms=\d+\n)")))
      << lines;
}

// Records the paths it is asked for and answers by script.
class fakeRetranscriber final : public dictation::Retranscriber {
 public:
  qv::Result<std::string> answer = std::string(" heard again ");
  std::vector<std::string> paths;
  // The answer is returned untrimmed, so the trimming seen in the test is hearRecording's own.
  qv::Result<std::string> Retranscribe(const Context&, const std::string& path) override {
    paths.push_back(path);
    return answer;
  }
};

TEST(HearRecording, InsideTheFolderOnlyAndWithWords) {
  fakeRetranscriber r;
  history::Record rec;
  rec.Recording = "../../etc/dictation-1.wav";
  // The `..` elements are dropped: only the name's last element is joined to the folder.
  qv::Result<std::string> text = hearRecording(Background(), &r, "/data/dictation", rec);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "heard again");
  EXPECT_EQ(r.paths, std::vector<std::string>{"/data/dictation/dictation-1.wav"});

  struct Case {
    const char* name;
    std::string recording;
    bool withRetranscriber;
    std::string folder;
    qv::Result<std::string> answer;
    std::string want;
  };
  // Four different missing inputs share this one message, so a caller cannot tell them apart by
  // text.
  const std::string noAudio = "dictation: this record has no audio to recognise";
  const Case cases[] = {
      {"no recording", "", true, "/d", std::string("x"), noAudio},
      {"a name that is only a folder", "..", true, "/d", std::string("x"), noAudio},
      {"no retranscriber", "a.wav", false, "/d", std::string("x"), noAudio},
      {"no folder", "a.wav", true, "", std::string("x"), noAudio},
      {"only spaces", "a.wav", true, "/d", std::string(" \n "),
       "dictation: recognising the recording again found no words"},
      {"the recogniser fails", "a.wav", true, "/d", Error(errService),
       "dictation: recognise the recording again: asr: the service refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRetranscriber f;
    f.answer = c.answer;
    history::Record bad;
    bad.Recording = c.recording;
    qv::Result<std::string> got =
        hearRecording(Background(), c.withRetranscriber ? &f : nullptr, c.folder, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DeliverHeard, TheHeardTextIntoItsApplication) {
  dictation::FakeInserter inserter;
  inserter.front = "app.one";
  inserter.insertion.Method = dictation::Method::Accessibility;
  history::Record rec;
  rec.Heard = "  words  ";
  rec.App = "app.one";
  // The front application matches the record's, so the text goes in and the outcome is "inserted".
  qv::Result<RetryResult> got = deliverHeard(inserter, rec);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text, "words");
  EXPECT_EQ(got->Outcome, "inserted");
  EXPECT_EQ(got->Method, "accessibility");
  // deliverHeard leaves the note empty; dictationRepairs fills it from the message catalog.
  EXPECT_EQ(got->Note, "");
  EXPECT_EQ(inserter.Calls().back(), "insert:words");

  rec.App = "app.other";
  // With another application in front the text is not inserted and the outcome says so.
  EXPECT_EQ(deliverHeard(inserter, rec)->Outcome, "target-changed");
  rec.Heard = " ";
  // Heard text of only spaces counts as none.
  EXPECT_EQ(deliverHeard(inserter, rec).error().Text(), "dictation: this record has no heard text");
}

// ---- metered streams ----

class fakeSession final : public doubaoStream {
 public:
  Duration written{};
  void Abort() override {}
  Duration Written() override { return written; }
  qv::Result<streamAnswer> Finish(const Context&) override { return answer; }
  void Write(const core::PCM& pcm) override {
    // Converts samples to time at 16 kHz: 24000 samples × 1,000,000 / 16000 = 1,500,000 µs.
    written +=
        std::chrono::microseconds(static_cast<int64_t>(pcm.Samples.size()) * 1000000 / 16000);
  }
  qv::Result<streamAnswer> answer = streamAnswer{"streamed", "happy", 0.9};
};

class fakeLedger final : public core::UsageRecorder {
 public:
  void RecordModel(const core::ModelUsage&) override {}
  void RecordSpeech(const core::SpeechUsage& u) override { speech.push_back(u); }
  std::vector<core::SpeechUsage> speech;
};

class fakeIdent final : public core::SpeechIdentity {
 public:
  std::string SpeechProvider() const override { return "doubao"; }
  std::string SpeechModel() const override { return "volc.bigasr.sauc"; }
};

TEST(MeteredStream, UsageRecordedOnceWhenAudioWasWritten) {
  auto ledger = std::make_shared<fakeLedger>();
  auto session = std::make_shared<fakeSession>();
  dictationStreams streams([&](const Context&) { return session; }, std::make_shared<fakeIdent>(),
                           ledger);
  std::shared_ptr<dictation::UtteranceStream> s = streams.OpenStream(Background());
  ASSERT_TRUE(s);
  core::PCM pcm;
  pcm.Rate = 16000;
  pcm.Samples.resize(24000);
  s->Write(pcm);
  EXPECT_EQ(*s->Finish(Background()), "streamed");
  // Abort after Finish adds nothing: usage is recorded once per stream.
  s->Abort();
  ASSERT_EQ(ledger->speech.size(), 1u);
  EXPECT_EQ(ledger->speech[0].Kind, "asr");
  EXPECT_EQ(ledger->speech[0].Provider, "doubao");
  EXPECT_EQ(ledger->speech[0].Model, "volc.bigasr.sauc");
  // The quantity is the seconds written: 24000 samples at 16 kHz.
  EXPECT_DOUBLE_EQ(ledger->speech[0].Quantity, 1.5);

  // A failed session still records what was written; one that heard nothing records nothing.
  auto failing = std::make_shared<fakeSession>();
  failing->answer = Error(errService);
  // Written straight to the session, past the metered stream: the usage comes from the session's
  // own count.
  failing->Write(pcm);
  meteredStream m(failing, nullptr, ledger);
  EXPECT_TRUE(Is(m.Finish(Background()).error(), errService));
  EXPECT_EQ(ledger->speech.size(), 2u);
  // With no identity the usage carries an empty provider.
  EXPECT_EQ(ledger->speech[1].Provider, "");
  meteredStream silent(std::make_shared<fakeSession>(), nullptr, ledger);
  silent.Abort();
  EXPECT_EQ(ledger->speech.size(), 2u);
  // An opener that yields no session makes OpenStream yield none too.
  dictationStreams none([](const Context&) { return nullptr; }, nullptr, ledger);
  EXPECT_FALSE(none.OpenStream(Background()));
}

class fakeCloud final : public core::CloudASR {
 public:
  qv::Result<core::Transcript> answer = core::Transcript{"cloud words", {}};
  qv::Result<core::Transcript> Recognize(const Context&, const core::PCM&) override {
    return answer;
  }
  Error Close() override { return nullptr; }
};

// The recognisers the assembly puts behind the retranscriber: a cloud recogniser (its text only)
// and the real on-device recogniser (the stand-in model).
TEST(SpanRecognizers, CloudAndOnDevice) {
  qv::testing::TempDir dir;
  const std::string path = recording(dir.path(), 3);
  auto cloud = std::make_shared<fakeCloud>();
  EXPECT_EQ(*wavRetranscriber(cloudSpan(cloud), cloudPieceLimit("openai"))
                 .Retranscribe(Background(), path),
            "cloud words");
  cloud->answer = Error(errService);
  EXPECT_TRUE(Is(
      wavRetranscriber(cloudSpan(cloud), Duration::zero()).Retranscribe(Background(), path).error(),
      errService));

  qv::Result<speech::Config> cfg = speech::testing::StandInConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto file = std::make_shared<speech::FileRecognizer>(*cfg);
  qv::Result<std::string> heard =
      wavRetranscriber(fileSpan(file), onDevicePieceLimit).Retranscribe(Background(), path);
  ASSERT_TRUE(heard) << heard.error().Text();
  EXPECT_EQ(*heard, "hello world, fake model");
  EXPECT_FALSE(file->Close());
}

// The doubao recogniser's streaming sessions behind the metered stream: a service that takes
// the connection and never answers; the dictation is abandoned and its audio still counted.
TEST(MeteredStream, DoubaoSessionsCountTheirAudio) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port; getsockname below reads which one.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections complete into the backlog without any accept, so the client connects but never
  // gets an answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  asr::doubao::Config cfg;
  cfg.APIKey = "stream-key";
  cfg.Endpoint = Cat("ws://127.0.0.1:", ntohs(addr.sin_port), "/api/v3/sauc/bigmodel_async");
  qv::Result<std::unique_ptr<asr::doubao::Recognizer>> rec = asr::doubao::NewRecognizer(cfg);
  ASSERT_TRUE(rec) << rec.error().Text();
  std::shared_ptr<asr::doubao::Recognizer> shared = std::move(*rec);
  auto ledger = std::make_shared<fakeLedger>();
  // The recogniser both opens the sessions and names the provider and model for the usage.
  dictationStreams streams(doubaoSessions(shared), shared, ledger);
  std::shared_ptr<dictation::UtteranceStream> s = streams.OpenStream(Background());
  ASSERT_TRUE(s);
  core::PCM pcm;
  pcm.Rate = 16000;
  pcm.Samples.resize(8000);
  // 4 × 8000 samples = 32000 samples, 2.0 s at 16 kHz, the quantity checked below.
  for (int i = 0; i < 4; ++i) s->Write(pcm);
  s->Abort();
  // A second Abort must not record usage again.
  s->Abort();
  ::close(listener);
  ASSERT_EQ(ledger->speech.size(), 1u);
  EXPECT_EQ(ledger->speech[0].Provider, "doubao");
  EXPECT_EQ(ledger->speech[0].Model, shared->SpeechModel());
  EXPECT_DOUBLE_EQ(ledger->speech[0].Quantity, 2.0);
}

// ---- the player ----

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A player that plays until it is killed, and one that ends at once.
    ASSERT_NO_FATAL_FAILURE(WritePlayers(dir));
  }
  qv::testing::TempDir dir;
};

TEST_F(PlayerTest, OneAtATimeAndEveryDoneCalled) {
  dictationPlayer player(dir.Join("rec"), dir.Join("long-player"));
  Event aDone, bDone;
  // A false Error means success; the long player keeps playing, so done has not run.
  ASSERT_FALSE(player.Play("a.wav", [&] { aDone.Set(); }));
  EXPECT_FALSE(aDone.IsSet());

  // A missing file is reported and what plays goes on.
  Error missing = player.Play("../rec/none.wav", [] {});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find(dir.Join("rec/none.wav")), std::string::npos) << missing.Text();
  EXPECT_FALSE(aDone.IsSet());

  // A second recording ends the first, whose done is still called.
  ASSERT_FALSE(player.Play("b.wav", [&] { bDone.Set(); }));
  EXPECT_TRUE(aDone.WaitFor(hangLimit));
  EXPECT_FALSE(bDone.IsSet());
  // Stop ends the playing recording and its done runs.
  player.Stop();
  EXPECT_TRUE(bDone.WaitFor(hangLimit));
  // A Stop with nothing playing must be harmless.
  player.Stop();

  // A player that ends by itself.
  dictationPlayer quick(dir.Join("rec"), dir.Join("short-player"));
  Event ended;
  // The folder part is ignored; a.wav is taken from the recordings folder.
  ASSERT_FALSE(quick.Play("/elsewhere/a.wav", [&] { ended.Set(); }));
  EXPECT_TRUE(ended.WaitFor(hangLimit));

  dictationPlayer none(dir.Join("rec"), dir.Join("no-such-player"));
  // A given player that does not exist is reported by its path.
  EXPECT_EQ(none.Play("a.wav", [] {}).Text(), "no system player at " + dir.Join("no-such-player"));
}

}  // namespace
}  // namespace qv::cmd
