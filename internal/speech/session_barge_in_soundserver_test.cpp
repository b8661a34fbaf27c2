// Talking over the assistant on the real sound server (scripts/with-services.sh): the session
// runs over the real duplex device with the local decoder (the real Silero detector, the stand-in
// recogniser) and the stand-in voice. Its microphone is the monitor of the sink "mic16", its
// speaker the default sink. While a long answer is spoken, a sentence is played into "mic16";
// the answer is stopped on the final recognition of that sentence, as the host stops it.
//
// The truth comes from outside the detector: the sentence's onset and end are read from the
// device's own record of the raw capture (before echo cancellation), placed in time by the
// frames' capture stamps; the speaker's end is read from a recording of the speaker sink's
// monitor, stamped as it arrives. Every run prints its figures (run it with --gtest_repeat).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/audio/stream/thread_priority_testing.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/engine/tts.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/child_process.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

double msBetween(Time from, Time to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The local decoder, noting the capture stamp of every frame by its sequence number, so the
// device's diagnostics (which carry the same numbers) can be placed in time.
class stampingDecoder final : public Decoder, public DecoderDeliveries {
 public:
  explicit stampingDecoder(std::unique_ptr<nativeDecoder> inner) : inner_(std::move(inner)) {}
  Result<std::vector<SpeechEvent>> Accept(const audio::Frame& f) override {
    {
      std::lock_guard lock(mu_);
      stamps_[{f.Epoch, f.Sequence}] = f.StartedAt;
    }
    return inner_->Accept(f);
  }
  Error Reset() override { return inner_->Reset(); }
  Error Close() override { return inner_->Close(); }
  Chan<SpeechEvent>& Deliveries() override { return inner_->Deliveries(); }

  std::optional<Time> stampOf(uint64_t epoch, uint64_t sequence) {
    std::lock_guard lock(mu_);
    auto it = stamps_.find({epoch, sequence});
    if (it == stamps_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unique_ptr<nativeDecoder> inner_;
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, Time> stamps_;  // guarded by mu_
};

// A recording of a source's monitor by parec: 10 ms blocks of 16 kHz mono, each with its peak
// and the moment it arrived here (a block arrives after it sounded, never before).
class monitorRecorder {
 public:
  struct block {
    Time at;
    double peak = 0;
  };

  explicit monitorRecorder(const std::string& source) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Spawned, not forked: a child forked from this process, whose session threads allocate all
    // the time, could wait for ever on an allocator lock one of them held at the fork, and the
    // speaker would seem silent.
    std::string args[] = {"parec",        "--device=" + source, "--latency-msec=10",
                          "--rate=16000", "--channels=1",       "--format=s16le",
                          "--raw"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (::posix_spawn(&pid_, "/usr/bin/parec", &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~monitorRecorder() { stop(); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The blocks, each placed at the earliest moment a later arrival allows: block k arrived
  // after it sounded, and (k - b) blocks of 10 ms sounded between b and k (more time, never
  // less, if the server dropped some), so b sounded by arrival k - (k - b) x 10 ms. A reader
  // held back by a loaded machine stamps a whole burst late; the blocks after it put it back.
  std::vector<block> blocks() {
    std::vector<block> out;
    {
      std::lock_guard lock(mu_);
      out = blocks_;
    }
    for (size_t b = out.size(); b-- > 1;) {
      out[b - 1].at = std::min(out[b - 1].at, out[b].at - milliseconds(10));
    }
    return out;
  }

 private:
  void read() {
    std::vector<int16_t> buf(1600);
    std::vector<int16_t> partial;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size() * sizeof(int16_t));
      if (n <= 0) return;
      const Time now = RealClock().Now();
      partial.insert(partial.end(), buf.begin(), buf.begin() + n / 2);
      const size_t whole = partial.size() / 160;
      std::lock_guard lock(mu_);
      for (size_t b = 0; b < whole; ++b) {
        double peak = 0;
        for (size_t i = b * 160; i < (b + 1) * 160; ++i) {
          peak = std::max(peak, std::fabs(partial[i] / 32768.0));
        }
        blocks_.push_back({now, peak});
      }
      partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(whole * 160));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<block> blocks_;  // guarded by mu_
};

// A sentence of a long answer, in the only words the stand-in voice can say.
constexpr std::string_view answerSentence = "Hello world, fake model two.";

// What one interruption gave.
struct bargeInFigures {
  double startError = 0;  // detected start minus true onset, ms
  double coverage = 0;    // share of the sentence inside the recognised segment
  double stopToQuiet = 0;
  double onsetToQuiet = 0;
  double endToQuiet = 0;
  std::string suppression;  // the canceller's output against its input, per 100 ms
};

// Threads that keep every processor this process may use busy, at the test's own priority, the
// way other programs' work does, until destroyed.
class busyLoops {
 public:
  busyLoops() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    for (int i = 0; i < n; ++i) {
      loops_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~busyLoops() {
    stop_.store(true);
    loops_.clear();
  }
  int count() const { return static_cast<int>(loops_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> loops_;
};

// How the audio path's threads of this process are scheduled now, as "name policy/nice" words
// (RR: the real-time round robin, TS: the ordinary policy).
std::string audioScheduling() {
  std::string out;
  for (const char* name : {audio::streamThreadName, audio::workerThreadName, frameReaderThreadName,
                           captureThreadName}) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string c;
      if (!std::getline(comm, c) || c != name) continue;
      const audio::threadScheduling s =
          audio::schedulingOf(static_cast<pid_t>(std::stol(task.path().filename().string())));
      out += std::string(" ") + name + " " + (s.policy == SCHED_RR ? "RR" : "TS") + "/" +
             std::to_string(s.nice);
      break;
    }
  }
  return out;
}

class BargeInSoundServer : public sessiontest::soundServerTest {
 protected:
  // The user talks over a long answer, beside busy loops when `busy`; up to `attempts` tries
  // when captured audio is reported lost. Prints the figures and checks them.
  void talkOver(bool busy, int attempts);
};

void BargeInSoundServer::talkOver(bool busy, int attempts) {
  Result<Config> cfg = testing::StandInConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Result<std::string> sentence =
      testing::SpokenWav("interruption", "stop, stop, wait a moment please", 0.3, 0.3);
  ASSERT_TRUE(sentence) << sentence.error().Text();
  Result<std::string> models = testing::StandInModels();
  ASSERT_TRUE(models) << models.error().Text();
  TTSConfig voiceCfg;
  voiceCfg.Model = *models + "/tts/model.onnx";
  voiceCfg.Lexicon = *models + "/tts/lexicon.txt";
  voiceCfg.Tokens = *models + "/tts/tokens.txt";
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(voiceCfg);
  ASSERT_TRUE(tts) << tts.error().Text();
  Result<std::unique_ptr<nativeDecoder>> local = NewDecoder(*cfg);
  ASSERT_TRUE(local) << local.error().Text();
  auto decoder = std::make_shared<stampingDecoder>(std::move(*local));

  // From here on the machine is busy, if it is to be: the session runs at its own priority.
  std::optional<busyLoops> loops;
  if (busy) loops.emplace();
  const int busyCount = loops ? loops->count() : 0;

  // The device reads the microphone sink's monitor; the speaker stays the default sink.
  const char* oldSource = std::getenv("PULSE_SOURCE");
  const std::string savedSource = oldSource != nullptr ? oldSource : "";
  ::setenv("PULSE_SOURCE", "mic16.monitor", 1);
  std::unique_ptr<audio::duplexDevice> dev = audio::NewDevice();
  Result<std::unique_ptr<Speech>> made = NewWithBorrowedDevice(
      *dev, decoder, std::make_shared<sessiontest::offlineVoice>(std::move(*tts)));
  ASSERT_TRUE(made) << made.error().Text();
  Speech& s = **made;
  ASSERT_FALSE(s.Start(Background(), 1));
  if (savedSource.empty()) {
    ::unsetenv("PULSE_SOURCE");
  } else {
    ::setenv("PULSE_SOURCE", savedSource.c_str(), 1);
  }

  monitorRecorder speaker("null16.monitor");
  auto [ctx, cancel] = WithTimeout(Background(), seconds(120));
  // The host's part, on the event pump's own thread from the start of the session, so the
  // session's queue never holds its publishers back.
  struct heard {
    std::mutex mu;
    Time talkFrom{};                    // zero until the user talks
    std::optional<Time> speechStartAt;  // arrival of the first "speech_start" since then
    std::optional<SpeechEvent> final;
    Time stoppedAt{};
    std::string lost;   // how the interruption's audio was reported lost, if it was
    int overflows = 0;  // losses of captured audio reported since the user began
    std::string failure;
  } h;
  std::jthread pump([&, ctx = ctx] {
    for (;;) {
      Result<SpeechEvent> ev = s.Events().Recv(ctx);
      if (!ev) return;
      std::lock_guard lock(h.mu);
      if (h.talkFrom == Time{} || h.final || !h.lost.empty()) continue;
      if (ev->Kind == SpeechEventKind::SpeechStart && !h.speechStartAt) {
        h.speechStartAt = RealClock().Now();
      } else if (ev->Kind == SpeechEventKind::Final &&
                 ev->Recognition.StartedAt > h.talkFrom - seconds(1)) {
        if (!ev->Recognition.Complete) {
          h.lost = "its final came incomplete";
          continue;
        }
        if (h.overflows > 0) {
          // The segment may start after the loss, or end before it: whole, but not the
          // sentence the user said.
          h.lost = "audio was lost while the user talked";
          continue;
        }
        if (Error err = s.StopSpeech()) h.failure = "stopping failed: " + err.Text();
        h.stoppedAt = RealClock().Now();
        h.final = *ev;
      } else if (ev->Kind == SpeechEventKind::Overflow) {
        // Audio lost around the sentence: its final comes incomplete, or not at all when the
        // loss fell on the very frame that ended it.
        ++h.overflows;
      } else if (ev->Kind == SpeechEventKind::Error) {
        h.failure = "the session failed: " + ev->Err.Text();
      }
    }
  });
  Error said;
  // The answer is spoken sentence by sentence, as the host's speech output hands it over.
  std::jthread talker([&, ctx = ctx] {
    for (uint64_t id = 1; id <= 60 && !said; ++id) said = s.Say(ctx, id, answerSentence);
  });
  // However the test ends, the pump and the voice stop before the session goes.
  struct cancelOnExit {
    CancelFunc c;
    ~cancelOnExit() { c(); }
  } stopAll{cancel};

  // The answer has been sounding for two seconds: the canceller has converged on it.
  auto soundingSince = [&]() -> std::optional<Time> {
    for (const monitorRecorder::block& b : speaker.blocks()) {
      if (b.peak >= 0.01) return b.at;
    }
    return std::nullopt;
  };
  Time playedFrom{};
  for (int i = 0; i < 1000 && playedFrom == Time{}; ++i) {
    if (std::optional<Time> t = soundingSince()) playedFrom = *t;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(playedFrom, Time{}) << "the answer was never heard on the speaker";
  while (RealClock().Now() - playedFrom < seconds(2)) std::this_thread::sleep_for(milliseconds(10));

  // The user talks over it; the answer stops on the final of what the user said, as the host
  // stops it. An interruption whose capture the device reports lost in part (the machine fell
  // behind the stream: frames dropped before the reader, or a realignment) is refused by the
  // decoder as it should be, and says nothing about the detector: the user says it again, over
  // the same answer, once the canceller has settled again.
  Time talkFrom{};
  std::unique_ptr<qv::testing::ChildProcess> player;
  std::vector<std::string> lostAttempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    talkFrom = RealClock().Now();
    {
      std::lock_guard lock(h.mu);
      h.talkFrom = talkFrom;
      h.speechStartAt.reset();
      h.lost.clear();
      h.overflows = 0;
    }
    // The player keeps a generous lead in the server, so that a player held back by a loaded
    // machine does not break the sentence up with gaps (the onset is read from the capture).
    Result<std::unique_ptr<qv::testing::ChildProcess>> started = qv::testing::ChildProcess::Start(
        {"/usr/bin/paplay", "--device=mic16", "--latency-msec=200", *sentence});
    ASSERT_TRUE(started) << started.error().Text();
    player = std::move(*started);
    // The sentence's final comes within seconds of its end; a capture that delivers nothing for
    // that long is a failure of its own.
    const Time giveUpAt = talkFrom + seconds(20);
    const Time droppedAt = talkFrom + seconds(8);
    auto settled = [&] {
      std::lock_guard lock(h.mu);
      if (h.lost.empty() && h.overflows > 0 && RealClock().Now() > droppedAt) {
        h.lost = "its final was dropped with the lost audio";
      }
      return h.final || !h.lost.empty() || !h.failure.empty();
    };
    while (!settled() && !ctx.Done() && RealClock().Now() < giveUpAt) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::string lost;
    {
      std::lock_guard lock(h.mu);
      if (h.lost.empty()) break;
      lost = h.lost + ", " + std::to_string(h.overflows) + " losses reported";
      h.talkFrom = Time{};
    }
    lostAttempts.push_back(lost);
    if (attempt == attempts) break;
    ASSERT_EQ(player->Stop(seconds(30)), 0);
    std::this_thread::sleep_for(seconds(2));
  }
  for (size_t i = 0; i < lostAttempts.size(); ++i) {
    std::printf("barge-in: attempt %zu lost captured audio (%s)\n", i + 1, lostAttempts[i].c_str());
  }
  const std::string scheduling = audioScheduling();  // while the session's threads run
  std::string load;  // the machine's load average over the last minute, as the kernel says
  std::ifstream("/proc/loadavg") >> load;
  std::optional<Time> speechStartAt;
  std::optional<SpeechEvent> final;
  Time stoppedAt{};
  {
    std::lock_guard lock(h.mu);
    ASSERT_TRUE(h.failure.empty()) << h.failure;
    ASSERT_LT(lostAttempts.size(), static_cast<size_t>(attempts))
        << "captured audio was lost in every one of " << attempts
        << " interruptions: the machine could not keep up with the stream";
    ASSERT_TRUE(h.final) << "no final for the interruption";
    speechStartAt = h.speechStartAt;
    final = h.final;
    stoppedAt = h.stoppedAt;
  }
  ASSERT_EQ(player->Stop(seconds(30)), 0);
  talker.join();
  // The speaker's recording runs on for a while after the stop.
  std::this_thread::sleep_for(milliseconds(600));
  speaker.stop();
  cancel();
  // The interruption is over: the session's end and the reading of the figures need no busy
  // machine, and take seconds beside one.
  loops.reset();

  std::vector<audio::Diagnostic> diags(audio::diagnosticRingCapacity);
  const int taken = dev->ReadDiagnostics(diags).first;
  diags.resize(static_cast<size_t>(taken));
  EXPECT_FALSE(s.EndSession());
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(dev->Close());
  EXPECT_TRUE(Is(said, ErrCanceled))
      << "the answer was not still being spoken when stopped: " << said.Text();

  // The sentence as captured: the blocks of the raw capture (the microphone hears nothing else)
  // that are louder than -50 dBFS, from the one before the player started on.
  struct captured {
    Time at;
    double in = 0;   // the capture's energy
    double out = 0;  // the canceller's output energy
  };
  std::vector<captured> blocks;
  for (const audio::Diagnostic& d : diags) {
    std::optional<Time> at = decoder->stampOf(d.Epoch, d.Sequence);
    if (!at || *at < talkFrom - milliseconds(100) || d.Count == 0) continue;
    blocks.push_back({*at, d.CaptureEnergy / d.Count, d.ResidualEnergy / d.Count});
  }
  const double loud = 1e-5;  // -50 dBFS as a mean square
  auto first = std::find_if(blocks.begin(), blocks.end(), [&](auto& b) { return b.in > loud; });
  ASSERT_NE(first, blocks.end()) << "the sentence never reached the capture (" << blocks.size()
                                 << " blocks, " << taken << " diagnostics)";
  auto last = std::find_if(blocks.rbegin(), blocks.rend(), [&](auto& b) { return b.in > loud; });
  const Time onset = first->at;
  const Time end = last->at + milliseconds(10);

  bargeInFigures fig;
  const core::Recognition& r = final->Recognition;
  fig.startError = msBetween(onset, r.StartedAt);
  const Time coverFrom = std::max(onset, r.StartedAt);
  const Time coverTo = std::min(end, r.EndedAt);
  fig.coverage = coverTo > coverFrom ? msBetween(coverFrom, coverTo) / msBetween(onset, end) : 0;
  // What the canceller let through in the first 1.5 s of the sentence, per 100 ms.
  for (size_t at = static_cast<size_t>(first - blocks.begin()), n = 0;
       n < 15 && at + 10 <= blocks.size(); at += 10, ++n) {
    double in = 0, out = 0;
    for (size_t i = at; i < at + 10; ++i) {
      in += blocks[i].in;
      out += blocks[i].out;
    }
    char db[16];
    std::snprintf(db, sizeof db, " %.0f", 10 * std::log10((out + 1e-12) / (in + 1e-12)));
    fig.suppression += db;
  }
  std::vector<monitorRecorder::block> out = speaker.blocks();
  auto lastLoud = std::find_if(out.rbegin(), out.rend(), [](auto& b) { return b.peak >= 0.01; });
  ASSERT_NE(lastLoud, out.rend());
  const Time quiet = lastLoud->at + milliseconds(10);
  fig.stopToQuiet = msBetween(stoppedAt, quiet);
  fig.onsetToQuiet = msBetween(onset, quiet);
  fig.endToQuiet = msBetween(end, quiet);

  std::printf(
      "barge-in%s: sentence %.0f ms; detected start %+.0f ms from the onset; segment covers "
      "%.0f %%; onset to quiet %.0f ms, end of speech to quiet %.0f ms, stop to quiet %.0f ms; "
      "speech_start reached the test %.0f ms after the onset; canceller output against input "
      "per 100 ms (dB):%s; threads:%s; load average %s\n",
      busy ? (" beside " + std::to_string(busyCount) + " busy loops").c_str() : "",
      msBetween(onset, end), fig.startError, 100 * fig.coverage, fig.onsetToQuiet, fig.endToQuiet,
      fig.stopToQuiet, speechStartAt ? msBetween(onset, *speechStartAt) : -1.0,
      fig.suppression.c_str(), scheduling.c_str(), load.c_str());

  EXPECT_LE(std::abs(fig.startError), 300) << "the detector started the sentence late";
  EXPECT_GE(fig.coverage, 0.9) << "the recognised segment misses part of the sentence";
  EXPECT_LE(fig.stopToQuiet, 150) << "the speaker kept sounding after the stop";
}

TEST_F(BargeInSoundServer, TalkingOverALongAnswerIsHeardFromItsFirstWordAndStopsIt) {
  talkOver(false, 3);
}

// As many busy loops as processors beside the session: its audio threads keep up (they ask for
// a raised priority, the detector works from a queue of its own), so nothing the user says is
// lost and the answer still stops on what the user said. Two tries, in case the machine's own
// load beyond the loops takes the sound server's time.
TEST_F(BargeInSoundServer, TalkingOverALongAnswerStopsItOnABusyMachine) { talkOver(true, 2); }

}  // namespace
}  // namespace qv::speech
