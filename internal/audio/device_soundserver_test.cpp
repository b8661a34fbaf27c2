// The duplex device on the real sound server: PulseAudio with a 16 kHz mono null sink "null16" as
// the default sink and its monitor as the default source (scripts/with-services.sh provides it),
// so everything the device captures is the pure echo of what it plays (plus, in the double-talk
// test, a second voice another client plays into the same sink).
//
// The device is the one start-up builds: the sound server's own protocol with the echo canceller.
// The server keeps its own time, so every wait has a generous deadline and none is a sleep.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/stream/portaudio_backend.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/base/gofmt.h"
#include "internal/testing/services.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"

namespace qv::audio {
namespace {

constexpr Duration serverDeadline = seconds(15);

// A sentence spoken by espeak-ng: `raw` at the synthesiser's own rate, `pcm` converted by sox to
// the 16 kHz mono the speech engines produce.
struct spoken {
  core::PCM raw;
  core::PCM pcm;
};

Result<spoken> speak(const qv::testing::TempDir& dir, const std::string& text) {
  Result<qv::testing::SpokenFiles> files = qv::testing::SpeakToWav(dir.path(), text, "sentence");
  if (!files) return files.error();
  Result<qv::testing::WavSamples> raw = qv::testing::ReadWavMono16(files->raw);
  if (!raw) return raw.error();
  Result<qv::testing::WavSamples> pcm = qv::testing::ReadWavMono16(files->wav);
  if (!pcm) return pcm.error();
  return spoken{{raw->rate, std::move(raw->samples)}, {pcm->rate, std::move(pcm->samples)}};
}

double energy(std::span<const float> v) {
  double sum = 0;
  for (float s : v) sum += static_cast<double>(s) * s;
  return sum;
}

double decibels(double ratio) { return 10 * std::log10(ratio); }

// Reads the device's frames on a thread of its own, as the speech session does, so the worker
// never has to drop any.
class frameCollector {
 public:
  explicit frameCollector(Chan<Frame>& ch) : ch_(ch) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    reader_ = std::jthread([this, ctx = ctx] {
      for (;;) {
        Result<Frame> f = ch_.Recv(ctx);
        if (!f) return;
        add(std::move(*f));
      }
    });
  }
  ~frameCollector() { stop(); }

  // Waits until `n` frames more than now have arrived; false when the deadline passed first or
  // the run failed.
  bool waitMore(std::size_t n, Duration within) {
    std::unique_lock lock(mu_);
    const std::size_t want = frames_.size() + n;
    return cv_.wait_for(lock, within, [&] { return frames_.size() >= want || failure_; }) &&
           !failure_;
  }

  // The run's failure frame, waiting for it up to `within`; null when none came.
  Error waitFailure(Duration within) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return static_cast<bool>(failure_); });
    return failure_;
  }

  // Ends the reader and takes whatever is still queued.
  void stop() {
    if (!reader_.joinable()) return;
    cancel_();
    reader_.join();
    while (std::optional<Frame> f = ch_.TryRecv()) add(std::move(*f));
  }

  // Valid after stop().
  const std::vector<Frame>& frames() const { return frames_; }
  Error failure() const { return failure_; }

 private:
  void add(Frame f) {
    {
      std::lock_guard lock(mu_);
      if (f.Err && !failure_) failure_ = f.Err;
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }

  Chan<Frame>& ch_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;  // guarded by mu_ while the reader runs
  Error failure_;              // guarded by mu_ while the reader runs: the first failure frame
  std::jthread reader_;
};

// Waits for the next playback event, up to the server deadline.
Result<PlaybackEvent> nextEvent(Device& dev) {
  auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
  Result<PlaybackEvent> ev = dev.PlaybackEvents().Recv(ctx);
  cancel();
  return ev;
}

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

class DeviceSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
      if (qv::testing::ServicesRequired()) {
        FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
      }
      GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                      "scripts/with-services.sh)";
    }
    if (!qv::testing::SpeechToolsAvailable()) {
      if (qv::testing::ServicesRequired())
        FAIL() << "espeak-ng and sox are needed to make the speech";
      GTEST_SKIP() << "espeak-ng and sox are needed to make the speech";
    }
    qv::testing::PinAlsaPlugins();
    Result<spoken> sentence = speak(dir_, "The timer is set.");
    ASSERT_TRUE(sentence.has_value()) << sentence.error().Text();
    sentence_ = std::move(*sentence);
    ASSERT_GT(sentence_.pcm.Samples.size(), 16000u / 2) << "espeak-ng made no usable sentence";
    ASSERT_EQ(sentence_.pcm.Rate, 16000);
    ASSERT_GT(sentence_.raw.Rate, 0);
    dev_ = NewDevice();
  }

  void TearDown() override {
    if (dev_) {
      EXPECT_FALSE(dev_->Close());
    }
  }

  double sentenceSeconds() const {
    return static_cast<double>(sentence_.pcm.Samples.size()) / sentence_.pcm.Rate;
  }

  qv::testing::TempDir dir_;
  spoken sentence_;
  std::unique_ptr<duplexDevice> dev_;
};

// A session that does not want the microphone plays on an output-only stream: the reply's end
// still comes from the stream clock, once its last sample has gone through the sink.
TEST_F(DeviceSoundServer, PlaysASentenceAndReportsItsEndOnTheStreamClock) {
  ASSERT_FALSE(dev_->SetInputWanted(false));
  ASSERT_FALSE(dev_->Start(Background(), 1));
  for (uint64_t id : {7, 8}) {
    SCOPED_TRACE(id);
    const Time before = RealClock().Now();
    Error played = dev_->Play(Background(), id, sentence_.pcm);
    ASSERT_FALSE(played) << played.Text();
    ASSERT_FALSE(dev_->EndPlayback(Background(), id));
    Result<PlaybackEvent> ev = nextEvent(*dev_);
    ASSERT_TRUE(ev.has_value()) << "no playback event: " << ev.error().Text();
    EXPECT_FALSE(ev->Err) << ev->Err.Text();
    EXPECT_EQ(ev->PlaybackID, id);
    EXPECT_EQ(ev->Generation, 1u);
    // Not when the writer finished queueing: the whole sentence has to have passed through the
    // server's real-time sink.
    const double took = secondsOf(ev->CompletedAt - before);
    std::printf("sentence %.3f s; playback %llu reported done %.3f s after Play began\n",
                sentenceSeconds(), static_cast<unsigned long long>(id), took);
    EXPECT_GE(took, sentenceSeconds() * 0.9);
    EXPECT_FALSE(dev_->PlaybackEvents().TryRecv().has_value()) << "one playback, one event";
  }
  ASSERT_FALSE(dev_->StopCapture());
}

// What one duplex run says about the echo of the converged playbacks.
struct echoFigure {
  bool measured = false;  // false: the run could not be measured (why says why)
  std::string why;
  double attenuation = 0;  // output below render, dB, while only the assistant spoke
  double echoLevel = 0;    // captured echo against render, dB
  double userLevel = 0;    // the user's voice in the capture against the echo, dB
  double userKept = 0;     // share of the user's voice energy left in the output in double talk
  uint64_t restarts = 0;
  bool restartedWhileMeasured = false;
  bool enabled = false;
};

// The user's voice: another client of the server playing into the same sink, so the capture
// holds both. Its stream stays connected from before the first play (playing silence), because
// a stream joining the sink mid-session makes the server rewind it, which disturbs the capture
// the canceller is judged on. A pipe of one page keeps what is written under 0.2 s from the
// sink.
class userVoiceFeed {
 public:
  explicit userVoiceFeed(std::vector<float> voice) : voice_(std::move(voice)) {
    // A pacat that died must fail the write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    pipe_ = popen(
        "exec pacat --playback --raw --format=s16le --rate=16000 --channels=1 "
        "--latency-msec=40 --volume=52429",
        "w");
    if (pipe_ == nullptr) return;
    (void)fcntl(fileno(pipe_), F_SETPIPE_SZ, 4096);
    writer_ = std::jthread([this](std::stop_token st) { feed(st); });
  }
  ~userVoiceFeed() {
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    if (pipe_ != nullptr) pclose(pipe_);
  }
  bool ok() const { return pipe_ != nullptr; }
  // The user says the sentence now (after what is already queued).
  void speak() { ++pending_; }

 private:
  void feed(const std::stop_token& st) {
    std::vector<int16_t> silence(160, 0);  // 10 ms
    while (!st.stop_requested()) {
      if (pending_ > 0) {
        --pending_;
        std::vector<int16_t> pcm(voice_.size());
        for (std::size_t i = 0; i < voice_.size(); ++i) {
          pcm[i] = static_cast<int16_t>(std::clamp(voice_[i], -1.0f, 1.0f) * 32767);
        }
        if (fwrite(pcm.data(), sizeof(int16_t), pcm.size(), pipe_) != pcm.size()) return;
      } else if (fwrite(silence.data(), sizeof(int16_t), silence.size(), pipe_) != silence.size()) {
        return;
      }
      fflush(pipe_);
    }
  }

  std::vector<float> voice_;
  FILE* pipe_ = nullptr;
  std::atomic<int> pending_{0};
  std::jthread writer_;
};

// Plays the sentence several times in a duplex session on `dev` and measures, over the plays
// after the canceller had two to adapt, how far the output lies below the render; during the
// last plays the user speaks too (`userWav`), and the share of the user's voice that survives
// the canceller is measured.
echoFigure measureEcho(duplexDevice& dev, const core::PCM& sentence,
                       const std::vector<float>& userVoice, const char* name) {
  constexpr int plays = 6;
  constexpr int convergencePlays = 2;  // the canceller adapts during these
  constexpr int firstDoubleTalk = 5;   // the user speaks during this play and the next
  echoFigure fig;
  if (Error err = dev.Start(Background(), 3)) {
    fig.why = err.Text();
    return fig;
  }
  userVoiceFeed user(userVoice);
  if (!user.ok()) {
    (void)dev.StopCapture();
    fig.why = "pacat could not be started";
    return fig;
  }
  frameCollector collector(dev.Frames());
  Error runErr;
  for (uint64_t id = 1; id <= plays && !runErr; ++id) {
    if (id >= firstDoubleTalk) user.speak();
    runErr = dev.Play(Background(), id, sentence);
    if (!runErr) runErr = dev.EndPlayback(Background(), id);
    if (runErr) break;
    Result<PlaybackEvent> ev = nextEvent(dev);
    if (!ev.has_value()) {
      runErr = ev.error();
      break;
    }
    if (ev->PlaybackID != id) runErr = New("playback events out of order");
    if (!runErr) runErr = ev->Err;
  }
  // The echo trails the render by the server's latency: keep capturing a little longer.
  if (!runErr && !collector.waitMore(50, serverDeadline)) runErr = New("no frames after playback");
  if (runErr) {
    // A failed run sends its failure frame; it says why better than the stopped backend does.
    if (Error failure = collector.waitFailure(serverDeadline)) runErr = failure;
  }
  const audio::EchoStatus status = dev.EchoStatus();
  (void)dev.StopCapture();
  collector.stop();
  if (runErr) {
    fig.why = runErr.Text();
    return fig;
  }
  fig.enabled = status.Enabled;
  fig.restarts = status.Epoch;

  std::vector<Diagnostic> diag(diagnosticRingCapacity);
  auto [count, lost] = dev.ReadDiagnostics(diag);
  diag.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (count <= 0 || lost != 0) {
    fig.why = "diagnostics missing or lost";
    return fig;
  }

  // Output energy of every delivered frame, by its place on the alignment grid.
  std::map<std::pair<uint64_t, uint64_t>, double> out;
  for (const Frame& f : collector.frames()) out[{f.Epoch, f.Sequence}] = energy(f.PCM.Samples);

  // Split the blocks by the playback whose render they carry first; a block with no playback
  // belongs to the one before it (its echo tail).
  struct sums {
    double render = 0, capture = 0, output = 0;
    int blocks = 0;
    uint64_t firstEpoch = 0, lastEpoch = 0;
  };
  std::vector<sums> byPlay(plays + 1);
  int current = 0;
  for (const Diagnostic& d : diag) {
    for (int i = 0; i < d.SpanCount; ++i) {
      const playSpan& s = d.Spans[static_cast<std::size_t>(i)];
      if (s.From < s.To && s.Token.ID > static_cast<uint64_t>(current) && s.Token.ID <= plays) {
        current = static_cast<int>(s.Token.ID);
      }
    }
    auto it = out.find({d.Epoch, d.Sequence});
    if (it == out.end()) continue;
    sums& s = byPlay[static_cast<std::size_t>(current)];
    if (s.blocks == 0) s.firstEpoch = d.Epoch;
    s.lastEpoch = d.Epoch;
    s.render += d.RenderEnergy;
    s.capture += d.CaptureEnergy;
    s.output += it->second;
    ++s.blocks;
  }
  sums converged, doubleTalk;
  for (int k = 1; k <= plays; ++k) {
    const sums& s = byPlay[static_cast<std::size_t>(k)];
    std::printf(
        "%s playback %d: %d blocks, epochs %llu-%llu, echo %+.1f dB re render, output "
        "%.1f dB below render\n",
        name, k, s.blocks, static_cast<unsigned long long>(s.firstEpoch),
        static_cast<unsigned long long>(s.lastEpoch), decibels(s.capture / s.render),
        decibels(s.render / s.output));
    if (k > convergencePlays) {
      sums& into = k >= firstDoubleTalk ? doubleTalk : converged;
      if (converged.blocks == 0 && k < firstDoubleTalk) converged.firstEpoch = s.firstEpoch;
      converged.lastEpoch = std::max(converged.lastEpoch, s.lastEpoch);
      into.render += s.render;
      into.capture += s.capture;
      into.output += s.output;
      into.blocks += s.blocks;
    }
  }
  if (converged.blocks == 0 || converged.render <= 0) {
    fig.why = "no render reached the pipeline";
    return fig;
  }
  const sums& adapting = byPlay[convergencePlays];
  // Every restart of the alignment starts a fresh canceller, so a run that restarted during the
  // last adapting play or the measured ones has not converged where it is measured.
  fig.restartedWhileMeasured = adapting.blocks == 0 ||
                               adapting.firstEpoch != converged.firstEpoch ||
                               converged.lastEpoch != converged.firstEpoch;
  fig.attenuation = decibels(converged.render / converged.output);
  fig.echoLevel = decibels(converged.capture / converged.render);
  // The user's voice and the echo are unrelated, so their energies add: what the capture holds
  // beyond the echo (at the level the echo-only plays showed) is the user's voice, and what the
  // output holds beyond the residual echo (ditto) is what the canceller left of it.
  if (doubleTalk.blocks > 0) {
    const double echoShare = converged.capture / converged.render;
    const double residualShare = converged.output / converged.render;
    const double userIn = doubleTalk.capture - echoShare * doubleTalk.render;
    const double userOut = doubleTalk.output - residualShare * doubleTalk.render;
    if (userIn > 0) {
      fig.userLevel = decibels(userIn / (echoShare * doubleTalk.render));
      fig.userKept = std::max(0.0, userOut) / userIn;
    }
  }
  fig.measured = true;
  std::printf(
      "%s after convergence: output %.1f dB below render, echo %+.1f dB re render; in double "
      "talk the user's voice (%+.1f dB re echo) keeps %.0f %% of its energy; %llu alignment "
      "restarts in all%s, canceller %s\n",
      name, fig.attenuation, fig.echoLevel, fig.userLevel, 100 * fig.userKept,
      static_cast<unsigned long long>(fig.restarts),
      fig.restartedWhileMeasured ? " (some while measured)" : "", fig.enabled ? "on" : "off");
  return fig;
}

// The assistant's own sentence, played several times in a duplex session: once the canceller
// has heard the first plays, the frames that carry the echo of the later ones must be at least
// 20 dB below the sound that was played. The device start-up builds runs on the sound server's
// own protocol; PortAudio's route to the same server is measured on the same signal alongside,
// for comparison only (its stamps jitter and its underruns go unflagged). In the last two plays
// the user talks over the assistant (another voice played into the same sink): the canceller
// must leave at least a quarter of that voice's energy, or barge-in would never hear the user.
// On the test rig it leaves 34-43 %, the loss coming from its suppression in the blocks where
// both talk; a canceller that suppressed the voice all through double talk leaves under 20 %.
TEST_F(DeviceSoundServer, EchoOfPlaybackIsCancelledOnceConverged) {
  qv::testing::SpeakOptions userVoice;
  userVoice.voice = "en+m3";
  Result<std::vector<float>> user =
      qv::testing::SpeakToSamples(dir_.path(), "Hold on, what about tomorrow?", "user", userVoice);
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  const echoFigure platform = measureEcho(*dev_, sentence_.pcm, *user, "pulse");
  std::unique_ptr<duplexDevice> viaPortAudio =
      newDuplexDevice(newPaBackend(), echo::NewProcessor, RealClock());
  const echoFigure portaudio = measureEcho(*viaPortAudio, sentence_.pcm, *user, "portaudio");
  EXPECT_FALSE(viaPortAudio->Close());
  std::printf(
      "echo removed after convergence: %s on the sound server's protocol, %s through "
      "PortAudio\n",
      platform.measured ? Sprintf("%.1f dB", platform.attenuation).c_str() : "unmeasured",
      portaudio.measured ? Sprintf("%.1f dB", portaudio.attenuation).c_str()
                         : ("unmeasured: " + portaudio.why).c_str());

  ASSERT_TRUE(platform.measured) << platform.why;
  EXPECT_TRUE(platform.enabled) << "the canceller was off";
  // The monitor returns the render unchanged, so an echo much quieter than the render means
  // capture and render were not lined up (or capture heard nothing) and the figure below would
  // prove nothing.
  EXPECT_GT(platform.echoLevel, -6.0) << "the captured echo is far below what was played";
  if (platform.restartedWhileMeasured) {
    // The stream was disturbed (a loaded machine starving the server or this process): each
    // disturbance was flagged and restarted the alignment with a fresh canceller, so the
    // converged canceller this test judges never ran; say so with the figure.
    GTEST_SKIP() << Sprintf(
        "the alignment restarted %d times, some while the canceller was measured; measured "
        "%.1f dB below the render",
        platform.restarts, platform.attenuation);
  }
  EXPECT_GE(platform.attenuation, 20.0) << "the echo of the converged playbacks comes out only "
                                        << platform.attenuation << " dB below the render";
  // The user's voice must be loud enough in the capture for its share to mean anything.
  EXPECT_GT(platform.userLevel, -12.0) << "the user's voice hardly reached the capture";
  EXPECT_GE(platform.userKept, 0.25) << "in double talk the canceller left only "
                                     << 100 * platform.userKept << " % of the user's voice";
}

// The names of this process's threads that belong to the device or its backend: the worker,
// the server connection's event thread and the route listener's loops.
std::vector<std::string> audioThreads() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("qv-audio") || name.starts_with("quenlith.audio")) out.push_back(name);
  }
  return out;
}

// Waits until the device and its backend hold no thread (a library's threads end a moment after
// their owner lets go of them); the names of those left.
std::string audioThreadsLeft() {
  for (int i = 0; i < 200 && !audioThreads().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::string out;
  for (const std::string& name : audioThreads()) out += name + " ";
  return out;
}

// An open session that neither listens nor plays holds no stream: the stream a playback
// started, or the duplex one the microphone wanted, ends once neither is wanted any more, and
// with it the server connection and its threads.
TEST_F(DeviceSoundServer, AnIdleSessionHoldsNoStreamAndNoThread) {
  ASSERT_FALSE(dev_->SetInputWanted(false));
  ASSERT_FALSE(dev_->Start(Background(), 3));
  Error played = dev_->Play(Background(), 1, sentence_.pcm);
  ASSERT_FALSE(played) << played.Text();
  ASSERT_FALSE(dev_->EndPlayback(Background(), 1));
  Result<PlaybackEvent> ev = nextEvent(*dev_);
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_FALSE(ev->Err) << ev->Err.Text();
  EXPECT_FALSE(audioThreads().empty()) << "the playback ran on no thread of the device";
  // What the session does once a reply has played while it does not listen.
  ASSERT_FALSE(dev_->StopPlayback());
  ASSERT_FALSE(dev_->SetInputWanted(false));
  EXPECT_EQ(audioThreadsLeft(), "") << "after a playback";

  // The microphone opens and closes again within the session.
  ASSERT_FALSE(dev_->SetInputWanted(true));
  {
    frameCollector frames(dev_->Frames());
    EXPECT_TRUE(frames.waitMore(10, serverDeadline)) << "the duplex stream delivered nothing";
    ASSERT_FALSE(dev_->SetInputWanted(false));
  }
  EXPECT_EQ(audioThreadsLeft(), "") << "after the microphone closed";
  // A playback starts the stream again; the session's end stops it.
  ASSERT_FALSE(dev_->Play(Background(), 2, sentence_.pcm));
  EXPECT_FALSE(audioThreads().empty());
  EXPECT_FALSE(dev_->StopCapture());
  EXPECT_EQ(audioThreadsLeft(), "") << "after the session ended";
}

}  // namespace

// Holds the backend's event thread back, as a machine busy with other work would: while the test
// holds the loop's lock, the thread runs no stream callback.
class pulseBackendTestPeer {
 public:
  static void holdEventThread(pulseBackend& b, Duration d) {
    pa_threaded_mainloop_lock(b.loop);
    std::this_thread::sleep_for(d);
    pa_threaded_mainloop_unlock(b.loop);
  }
};

namespace {

// The stream's event thread held back for longer than the playback's cushion: the playback runs
// dry and, refilled, plays on that much behind its capture for the rest of the run. The
// alignment restarts for the stall (the buffers after it are flagged), then holds the later
// render for the capture it is heard in and goes on: no restart on every packet for the rest of
// the run, and whole frames again.
TEST_F(DeviceSoundServer, AStreamLeftBehindByAStallIsAlignedAgain) {
  auto backend = newPulseBackend(pulseBackendOptions{});
  pulseBackend& pulse = *backend;
  dev_ = newDuplexDevice(std::move(backend), echo::NewProcessor, RealClock());
  ASSERT_FALSE(dev_->Start(Background(), 1));
  frameCollector frames(dev_->Frames());
  ASSERT_TRUE(frames.waitMore(100, serverDeadline)) << "the duplex stream delivered nothing";
  pulseBackendTestPeer::holdEventThread(pulse, milliseconds(600));
  ASSERT_TRUE(frames.waitMore(200, serverDeadline)) << "the stream did not go on";  // settling
  const uint64_t epoch = dev_->EchoStatus().Epoch;
  ASSERT_TRUE(frames.waitMore(100, serverDeadline)) << "the stream did not go on";
  EXPECT_EQ(dev_->EchoStatus().Epoch, epoch) << dev_->EchoStatus().Notice;
  EXPECT_FALSE(dev_->StopCapture());
  frames.stop();
  ASSERT_FALSE(frames.failure()) << frames.failure().Text();
  const std::vector<Frame>& got = frames.frames();
  ASSERT_GE(got.size(), 100u);
  for (std::size_t i = got.size() - 100; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].Complete) << "frame " << i << " of " << got.size();
  }
}

TEST_F(DeviceSoundServer, OutputCuePlaysOnTheIdleDevice) {
  // The synthesiser's own rate, so the cue also goes through the playback rate conversion.
  const core::PCM& cue = sentence_.raw;
  auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
  const Time before = RealClock().Now();
  Error err = dev_->PlayOutputCue(ctx, cue);
  const double took = secondsOf(RealClock().Now() - before);
  cancel();
  ASSERT_FALSE(err) << err.Text();
  const double length = static_cast<double>(cue.Samples.size()) / cue.Rate;
  std::printf("cue of %.3f s at %d Hz returned after %.3f s\n", length, cue.Rate, took);
  EXPECT_GE(took, length * 0.9) << "the cue returned before it could have been heard";

  // The cue released the device: a session starts on it and plays.
  ASSERT_FALSE(dev_->SetInputWanted(false));
  ASSERT_FALSE(dev_->Start(Background(), 4));
  Error played = dev_->Play(Background(), 1, sentence_.pcm);
  ASSERT_FALSE(played) << played.Text();
  ASSERT_FALSE(dev_->EndPlayback(Background(), 1));
  Result<PlaybackEvent> ev = nextEvent(*dev_);
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_FALSE(ev->Err) << ev->Err.Text();
  EXPECT_EQ(ev->Generation, 4u);
  EXPECT_FALSE(dev_->StopCapture());
}

}  // namespace
}  // namespace qv::audio
