// The stream backends against the real sound server (PulseAudio with a 16 kHz mono null sink
// "null16" as the default sink and its monitor as the default source; scripts/with-services.sh
// provides it): how steady the echo's delay is on each, and what the server's own protocol
// backend does when writes are refused or the server goes away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/stream/portaudio_backend.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/audio/stream/route_listener.h"
#include "internal/audio/stream/soundserver_testing.h"
#include "internal/testing/command.h"
#include "internal/testing/temp_dir.h"

namespace qv::audio {
namespace {

using PulseBackendSoundServer = soundServerTest;

// Where one click was, in device frames and in stream time by the packet's stamps.
struct click {
  uint64_t frame = 0;
  double at = 0;
};

// How the echo of a click train lines up on one backend.
struct clickRun {
  std::vector<click> played, heard;
  int flagged = 0;                  // packets with a loss flag on either side
  std::vector<uint64_t> flaggedAt;  // their first capture frames
};

// Plays 1 ms clicks every 200 ms for `seconds` and finds them again in the render and capture
// of the packets.
clickRun runClicks(streamBackend& b, const streamFormat& f, double seconds) {
  const int ch = f.OutputChannels;
  const auto rate = static_cast<size_t>(f.Rate);
  const size_t total = static_cast<size_t>(seconds * f.Rate);
  std::vector<float> clicks(total * ch, 0.0f);
  for (size_t i = rate / 10; i + rate / 1000 < total; i += rate / 5) {
    for (size_t j = i; j < i + rate / 1000; ++j) {
      for (int c = 0; c < ch; ++c) clicks[j * ch + c] = 0.9f;
    }
  }
  clickRun run;
  auto found = [](std::vector<click>& list, uint64_t frame, double at) {
    if (list.empty() || frame > list.back().frame + 1000) list.push_back({frame, at});
  };
  size_t written = 0;
  duplexPacket p;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 500);
  while (std::chrono::steady_clock::now() < end) {
    if (written < total) {
      Result<int> n =
          b.Write(playToken{1, 1, 1}, std::span<const float>(clicks).subspan(written * ch));
      if (!n.has_value()) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      written += static_cast<size_t>(*n);
    }
    Result<bool> got = b.Read(p);
    if (!got.has_value()) {
      ADD_FAILURE() << got.error().Text();
      break;
    }
    if (!*got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker's wake period
      continue;
    }
    if (p.LostCapture || p.LostRender) {
      ++run.flagged;
      run.flaggedAt.push_back(p.Capture.FirstSample);
    }
    const int rch = p.Render.Channels;
    for (size_t i = 0; rch > 0 && i < p.Render.Samples.size() / rch; ++i) {
      if (p.Render.Samples[i * rch] > 0.5f) {
        found(run.played, p.Render.FirstSample + i, p.Render.At + i / p.Render.Rate);
      }
    }
    const int cch = p.Capture.Channels;
    for (size_t i = 0; cch > 0 && i < p.Capture.Samples.size() / cch; ++i) {
      if (p.Capture.Samples[i * cch] > 0.3f) {
        found(run.heard, p.Capture.FirstSample + i, p.Capture.At + i / p.Capture.Rate);
      }
    }
  }
  return run;
}

// The echo of every click, measured by the stamps (capture time minus playout time), within
// each stretch of clicks between flagged packets: the spread (largest minus smallest) is the
// jitter the canceller sees. Where the frames between a click and its echo moved (the server
// dropped or repeated audio on the way), a packet must have been flagged.
struct clickStats {
  size_t clicks = 0;
  int stretches = 1, unflaggedMoves = 0;
  size_t longest = 0;        // clicks in the longest stretch: the steady state a converged
  double longestSpread = 0;  // canceller works in, and the spread there
  double worst = 0;          // the largest spread within any stretch
};

clickStats measureClicks(const clickRun& run) {
  clickStats st;
  st.clicks = std::min(run.played.size(), run.heard.size());
  double lo = 1e9, hi = -1e9;
  int64_t distance = 0;
  size_t length = 0;
  auto endStretch = [&] {
    st.worst = std::max(st.worst, hi - lo);
    if (length > st.longest) {
      st.longest = length;
      st.longestSpread = hi - lo;
    }
    lo = 1e9;
    hi = -1e9;
    length = 0;
  };
  for (size_t k = 0; k < st.clicks; ++k) {
    const int64_t d =
        static_cast<int64_t>(run.heard[k].frame) - static_cast<int64_t>(run.played[k].frame);
    const double delay = run.heard[k].at - run.played[k].at;
    const bool flagged =
        k > 0 && std::any_of(run.flaggedAt.begin(), run.flaggedAt.end(), [&](uint64_t at) {
          return at + 8192 >= run.heard[k - 1].frame && at <= run.heard[k].frame;
        });
    if (k > 0 && (d != distance || flagged)) {
      // A flag restarts the alignment (the stamps may re-anchor there); frames that moved must
      // have been flagged.
      ++st.stretches;
      if (!flagged) ++st.unflaggedMoves;
      endStretch();
    }
    ++length;
    distance = d;
    lo = std::min(lo, delay);
    hi = std::max(hi, delay);
  }
  endStretch();
  return st;
}

TEST_F(PulseBackendSoundServer, EchoDelayHoldsStillOnTheStreamClock) {
  struct Case {
    const char* name;
    std::unique_ptr<streamBackend> (*make)();
    double maxSpread;  // < 0: measured and reported only
  };
  const Case cases[] = {{"portaudio", newPaBackend, -1}, {"pulse", newPulseBackend, 0.005}};
  // More flagged packets than this in one run means the machine kept starving the stream: the
  // stamps re-anchor after each disturbance and settle over the following second, so such a run
  // says nothing about the steady delay and is played again.
  constexpr int disturbedRun = 8;
  constexpr int attempts = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      std::unique_ptr<streamBackend> b = c.make();
      Result<streamFormat> f = b->Open(Background(), streamDuplex);
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      ASSERT_FALSE(b->Start(1));
      const clickRun run = runClicks(*b, *f, 6);
      EXPECT_FALSE(b->Stop());
      EXPECT_FALSE(b->Close());

      const clickStats st = measureClicks(run);
      std::printf(
          "%s: %zu clicks, %d stretches, %d flagged packets; echo delay by the stamps spreads "
          "%.2f ms over the longest stretch (%zu clicks), %.2f ms at most within one\n",
          c.name, st.clicks, st.stretches, run.flagged, st.longestSpread * 1000, st.longest,
          st.worst * 1000);
      if (c.maxSpread < 0) break;
      // Frames that moved without a flag are wrong however loaded the machine is.
      EXPECT_EQ(st.unflaggedMoves, 0) << "the echo's frame distance moved without a flag";
      const bool steady = st.clicks >= 20 && st.longest >= 3 && st.longestSpread <= c.maxSpread;
      if (steady) break;
      if (run.flagged <= disturbedRun) {
        // An undisturbed stream must hold its delay and bring every click back.
        EXPECT_GE(st.clicks, 20u) << "the clicks were not heard back";
        EXPECT_GE(st.longest, 3u);
        EXPECT_LE(st.longestSpread, c.maxSpread);
        break;
      }
      if (attempt == attempts) {
        GTEST_SKIP() << "the machine disturbed the stream in every run (" << run.flagged
                     << " flagged packets in the last); the steady delay could not be measured";
      }
    }
  }
}

TEST_F(PulseBackendSoundServer, OutputOnlyStreamPlaysWithoutCapture) {
  std::unique_ptr<pulseBackend> b = newPulseBackend(pulseBackendOptions{});
  Result<streamFormat> f = b->Open(Background(), streamOutput);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->InputChannels, 0);
  EXPECT_GT(f->OutputChannels, 0);
  ASSERT_FALSE(b->Start(1));
  std::vector<float> tone(4800 * f->OutputChannels, 0.25f);
  ASSERT_TRUE(b->Write(playToken{1, 1, 1}, tone).has_value());
  ASSERT_FALSE(b->Seal(playToken{1, 1, 1}));
  bool sealed = false;
  const auto deadline = std::chrono::steady_clock::now() + serverWait;
  duplexPacket p;
  while (!sealed && std::chrono::steady_clock::now() < deadline) {
    Result<bool> got = b->Read(p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (!*got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    EXPECT_TRUE(p.Capture.Samples.empty());
    EXPECT_FALSE(p.LostCapture);
    for (const playSpan& s : p.Spans) sealed = sealed || s.Sealed;
  }
  EXPECT_TRUE(sealed) << "the sealed playback never came out of the stream";

  // A payload that is not whole frames is refused; after Stop every writer call is.
  Result<int> odd = b->Write(playToken{1, 2, 2}, std::vector<float>(3, 0.0f));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "audio: playback payload is not 2-channel interleaved");
  ASSERT_FALSE(b->Stop());
  EXPECT_TRUE(Is(b->Write(playToken{1, 2, 2}, tone).error(), errBackendStopped));
  EXPECT_TRUE(Is(b->Seal(playToken{1, 2, 2}), errBackendStopped));
  EXPECT_TRUE(Is(b->Cancel(playToken{1, 2, 2}), errBackendStopped));
  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(b->Time().has_value());
}

// The server ends the connection mid-stream (as when it crashes or restarts): capture fails with
// a clear error instead of waiting for packets that never come, and closing does not hang.
TEST_F(PulseBackendSoundServer, ServerGoneMidStreamFailsCapture) {
  // The backend reaches the server through a socket of its own, which the test then removes:
  // the server drops every connection made through it.
  qv::testing::TempDir dir;
  const std::string socket = dir.path() + "/native";
  const qv::testing::CommandResult module = qv::testing::RunCommand(
      "pactl load-module module-native-protocol-unix auth-anonymous=1 socket=" +
          qv::testing::ShellQuote(socket),
      {.trimEnd = true});
  ASSERT_EQ(module.status, 0) << module.output;
  pulseBackendOptions opts;
  opts.Server = "unix:" + socket;
  std::unique_ptr<pulseBackend> b = newPulseBackend(opts);
  Result<streamFormat> f = b->Open(Background(), streamDuplex);
  if (!f.has_value()) qv::testing::RunCommand("pactl unload-module " + module.output);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_FALSE(b->Start(1));
  duplexPacket p;
  const auto deadline = std::chrono::steady_clock::now() + serverWait;
  int packets = 0;
  while (packets < 10 && std::chrono::steady_clock::now() < deadline) {
    Result<bool> got = b->Read(p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (*got) ++packets;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(packets, 10) << "no capture before the server went away";

  const qv::testing::CommandResult gone =
      qv::testing::RunCommand("pactl unload-module " + module.output);
  ASSERT_EQ(gone.status, 0) << gone.output;
  Error failure;
  while (!failure && std::chrono::steady_clock::now() < deadline) {
    Result<bool> got = b->Read(p);
    if (!got.has_value()) failure = got.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(failure) << "capture went on after the server dropped the connection";
  EXPECT_EQ(failure.Text().rfind("audio: sound server connection lost: ", 0), 0u) << failure.Text();
  const auto closeStarted = std::chrono::steady_clock::now();
  (void)b->Stop();
  (void)b->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closeStarted, serverWait);
}

// The server stops answering (stopped, as a hung process would be): a route read through the
// listener's connection gives up after its deadline instead of holding the worker that asked,
// and removing the listener does not wait for the server either.
TEST_F(PulseBackendSoundServer, RouteReadsGiveUpOnAHungServer) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  std::ifstream pidFile(std::string(runtime) + "/pulse/pid");
  pid_t server = 0;
  ASSERT_TRUE(pidFile >> server) << "the sound server's pid file is missing";
  ASSERT_GT(server, 0);

  const uint32_t in = vapa_default_device_id(vapaRealQueryOps(), false);
  const uint32_t out = vapa_default_device_id(vapaRealQueryOps(), true);
  ASSERT_NE(out, 0u);
  vapa_route_listener* listener = nullptr;
  char msg[vapaMessageSize] = {};
  ASSERT_EQ(vapa_route_install(vapaRealRouteOps(), in, out, &listener, msg, sizeof(msg)), 0) << msg;

  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  struct resume {
    pid_t pid;
    ~resume() { ::kill(pid, SIGCONT); }
  } resumeServer{server};
  const auto began = std::chrono::steady_clock::now();
  vapa_route_snapshot snap{};
  EXPECT_EQ(vapa_route_read_snapshot(vapaRealQueryOps(), &snap), -1);
  const auto readTook = std::chrono::steady_clock::now() - began;
  const auto removing = std::chrono::steady_clock::now();
  EXPECT_EQ(vapa_route_uninstall(listener, msg, sizeof(msg)), 0) << msg;
  const auto removeTook = std::chrono::steady_clock::now() - removing;
  std::printf("route read on a hung server gave up after %.2f s; the listener went in %.2f s\n",
              std::chrono::duration<double>(readTook).count(),
              std::chrono::duration<double>(removeTook).count());
  // Bounds that only catch a hang: the read's own deadline is 2 s.
  EXPECT_LT(readTook, serverWait);
  EXPECT_LT(removeTook, serverWait);
}

}  // namespace
}  // namespace qv::audio
