#pragma once
// Test-only: a stream backend over the real native ring, driven by a simulated driver thread.
//
// The driver runs one 10 ms callback (480 frames at 48 kHz) whenever the last packet has been
// read (or a scripted backlog at once), so the stream runs exactly as fast as the device worker
// drains it, with no real-time pacing; it can post each packet to the worker as the real backends
// do. Its capture is the echo of the previous callback's output. Tests script failures (opens, the
// stream clock, route changes, lost spans), halt the driver (the speaker stops consuming and no
// capture arrives) and wait for what the device did with waitUntil.
//
// Threads: one mutex guards everything, the ring included; the device calls from its callers'
// threads and its worker, the driver from its own thread.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/pipeline/packet.h"
#include "internal/audio/stream/packet_wake.h"
#include "internal/audio/stream/ring.h"
#include "internal/testing/fake_clock.h"

namespace qv::audio::devicetest {

inline const Context bg = Background();

class fakeBackend final : public streamBackend {
 public:
  struct tokenLog {
    std::vector<int> calls;      // frames taken by each Write that took any
    std::vector<float> samples;  // every interleaved sample taken
    int seals = 0;
    int cancels = 0;
  };
  // Everything below is guarded by mu; change it through set() so waiters wake.
  std::deque<Error> openErrors;  // each Open takes the front one (null: success)
  Error startErr;
  double rate = 48000;
  int outputChannels = 2;
  std::vector<streamMode> opens;
  int closes = 0;
  int stops = 0;
  bool isOpen = false;
  bool running = false;
  bool halted = false;  // the driver runs no callbacks
  // Callbacks the driver runs at once, without waiting for the worker to read them: a worker
  // that fell behind the stream finds them in the ring.
  uint64_t backlog = 0;
  bool lostSpansNext = false;
  double timeOffset = 0;   // added to every Time answer
  double drift = 0.00001;  // Time moves by this much per call even with the driver halted
  Error timeErr;
  bool routeChanged = false;
  Error routeErr;
  Error readErr;
  bool invalidated = false;
  float echoGain = 0.5f;
  uint64_t produced = 0;  // callbacks run in this stream
  uint64_t reads = 0;     // packets read in this stream
  uint64_t timeCalls = 0;
  uint64_t fullWrites = 0;                             // writes that found the ring full
  std::chrono::steady_clock::time_point firstWrite{};  // of the current stream
  std::map<uint64_t, tokenLog> tokens;                 // by serial, for the current stream

  // `postsPackets`: the driver posts the device's wake after every callback, as the real
  // backends do, so the worker sleeps between packets instead of polling.
  explicit fakeBackend(bool postsPackets = false)
      : posts_(postsPackets), driver_([this](std::stop_token st) { drive(st); }) {}
  ~fakeBackend() override {
    driver_.request_stop();
    { std::lock_guard lock(mu); }
    cv.notify_all();
    driver_.join();
    va_duplex_destroy(ring_);
  }

  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  // Waits (in real time, at most `limit`) until pred holds under the lock.
  template <class P>
  bool waitUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  Error Cancel(const playToken& token) override {
    std::lock_guard lock(mu);
    if (ring_ == nullptr || !running) return errBackendStopped;
    tokens[token.Serial].cancels++;
    const int rc = va_cancel(ring_, native(token));
    return rc == VA_ERR_STATE ? Error(errStaleToken) : rc < 0 ? New("fake: cancel") : nullptr;
  }
  Error Close() override {
    set([&] {
      closes++;
      isOpen = running = false;
      va_duplex_destroy(ring_);
      ring_ = nullptr;
    });
    return nullptr;
  }
  Result<streamFormat> Open(const Context&, streamMode mode) override {
    std::unique_lock lock(mu);
    opens.push_back(mode);
    Error err;
    if (!openErrors.empty()) {
      err = openErrors.front();
      openErrors.pop_front();
    }
    if (err) {
      lock.unlock();
      cv.notify_all();
      return err;
    }
    va_duplex_destroy(ring_);
    ring_ = va_duplex_create(rate, 1, static_cast<uint32_t>(outputChannels));
    mode_ = mode;
    isOpen = true;
    lock.unlock();
    cv.notify_all();
    return streamFormat{rate, mode == streamDuplex ? 1 : 0, outputChannels};
  }
  Result<bool> Read(duplexPacket& p) override {
    std::unique_lock lock(mu);
    if (ring_ == nullptr) return Error(errBackendStopped);
    if (readErr) return readErr;
    va_packet h{};
    uint32_t count = 0;
    int n = va_read(ring_, &h, cap_.data(), ren_.data(), VA_MAX_CALLBACK_FRAMES, spanC_.data(),
                    VA_MAX_SPANS, &count);
    if (n <= 0) return n == 0 ? Result<bool>(false) : Result<bool>(New("fake: read"));
    const auto frames = static_cast<std::size_t>(n);
    const int inCh = mode_ == streamDuplex ? 1 : 0;
    p.Generation = gen_;
    p.CallbackSequence = h.sequence;
    p.CurrentTime = h.current;
    p.Capture = timedChunk{h.input_first, h.adc, rate, inCh,
                           std::span<const float>(cap_.data(), inCh == 0 ? 0 : frames)};
    p.Render = timedChunk{h.output_first, h.dac, rate, outputChannels,
                          std::span<const float>(ren_.data(), frames * outputChannels)};
    spans_.clear();
    for (uint32_t i = 0; i < count; i++) {
      const va_span& s = spanC_[i];
      spans_.push_back(playSpan{playToken{s.token.generation, s.token.id, s.token.serial},
                                static_cast<int>(s.from), static_cast<int>(s.to), s.sealed != 0});
    }
    p.Spans = spans_;
    p.LostPacket = (h.flags & VA_FLAG_PACKET_LOST) != 0;
    p.LostSpans = (h.flags & VA_FLAG_SPANS_LOST) != 0 || lostSpansNext;
    lostSpansNext = false;
    p.LostRender = p.LostPacket;
    p.LostCapture = inCh != 0 && (h.flags & (VA_FLAG_PACKET_LOST | VA_FLAG_INPUT_MISSING)) != 0;
    reads++;
    lock.unlock();
    cv.notify_all();
    return true;
  }
  Result<bool> RouteChanged() override {
    std::lock_guard lock(mu);
    if (routeErr) return routeErr;
    return routeChanged;
  }
  Error Seal(const playToken& token) override {
    std::lock_guard lock(mu);
    if (ring_ == nullptr || !running) return errBackendStopped;
    const int rc = va_seal(ring_, native(token));
    if (rc == VA_ERR_FULL) return errSealFull;
    if (rc < 0) return errStaleToken;
    tokens[token.Serial].seals++;
    return nullptr;
  }
  Error Start(uint64_t generation) override {
    std::unique_lock lock(mu);
    if (startErr) return startErr;
    if (ring_ == nullptr || va_duplex_begin(ring_, generation) != VA_OK) return New("fake: begin");
    gen_ = generation;
    running = true;
    produced = reads = 0;
    tokens.clear();
    firstWrite = {};
    lock.unlock();
    cv.notify_all();
    return nullptr;
  }
  Error Stop() override {
    set([&] {
      stops++;
      running = false;
    });
    return nullptr;
  }
  bool SetPacketWake(packetWake* wake) override {
    std::lock_guard lock(mu);
    wake_ = wake;
    return posts_;
  }
  bool StreamInvalidated() override {
    std::lock_guard lock(mu);
    return invalidated;
  }
  Result<double> Time() override {
    std::unique_lock lock(mu);
    timeCalls++;
    if (timeErr) return timeErr;
    extra_ += drift;
    const double t = streamTime_ + extra_ + timeOffset;
    lock.unlock();
    cv.notify_all();
    return t;
  }
  Result<int> Write(const playToken& token, std::span<const float> interleaved) override {
    std::unique_lock lock(mu);
    if (ring_ == nullptr || !running) return Error(errBackendStopped);
    const auto frames = static_cast<uint32_t>(interleaved.size() / outputChannels);
    const int rc = va_write(ring_, native(token), interleaved.data(), frames);
    if (rc < 0) return Error(errStaleToken);
    if (rc == 0) fullWrites++;
    if (rc > 0 && firstWrite == std::chrono::steady_clock::time_point{}) {
      firstWrite = std::chrono::steady_clock::now();
    }
    if (rc > 0) {
      tokenLog& t = tokens[token.Serial];
      t.calls.push_back(rc);
      t.samples.insert(t.samples.end(), interleaved.begin(),
                       interleaved.begin() + static_cast<std::ptrdiff_t>(rc) * outputChannels);
    }
    lock.unlock();
    cv.notify_all();
    return rc;
  }

  std::mutex mu;
  std::condition_variable cv;

 private:
  static va_token native(const playToken& t) { return va_token{t.Generation, t.ID, t.Serial}; }

  void drive(const std::stop_token& st) {
    constexpr uint32_t frames = 480;
    std::vector<float> input(frames), output(frames * 2), last(frames * 2);
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] {
        return st.stop_requested() ||
               (ring_ != nullptr && running && !halted && (produced == reads || backlog > 0));
      });
      if (st.stop_requested()) return;
      if (produced != reads) --backlog;
      const bool duplex = mode_ == streamDuplex;
      for (uint32_t i = 0; i < frames; ++i) {
        input[i] = echoGain * last[i * static_cast<uint32_t>(outputChannels)];
      }
      va_packet info{};
      info.adc = info.dac = info.current = streamTime_;
      info.sequence = ++seq_;
      info.frames = frames;
      info.input_channels = 1;
      info.output_channels = static_cast<uint32_t>(outputChannels);
      output.assign(frames * outputChannels, 0.0f);
      va_io(ring_, duplex ? input.data() : nullptr, output.data(), &info);
      if (posts_ && wake_ != nullptr) wake_->Post();
      last = output;
      streamTime_ += frames / rate;
      produced++;
      cv.notify_all();
    }
  }

  va_duplex* ring_ = nullptr;  // guarded by mu
  streamMode mode_ = streamDuplex;
  uint64_t gen_ = 0;
  uint64_t seq_ = 0;
  double streamTime_ = 1.0;  // the driver's clock: the start of the next callback
  double extra_ = 0;
  std::vector<float> cap_ = std::vector<float>(VA_MAX_CALLBACK_FRAMES);
  std::vector<float> ren_ = std::vector<float>(VA_MAX_CALLBACK_FRAMES * 2);
  std::vector<va_span> spanC_ = std::vector<va_span>(VA_MAX_SPANS);
  std::vector<playSpan> spans_;
  const bool posts_;
  packetWake* wake_ = nullptr;  // guarded by mu
  std::jthread driver_;         // last: starts after every field is ready
};

// Processors that pass the capture through, so tests need no canceller.
inline Result<std::unique_ptr<echo::Processor>> bypassFactory() {
  return echo::NewBypassProcessor("test: no canceller");
}

// A linear ramp of n samples at rate: sample i is i * slope.
inline core::PCM ramp(int rate, std::size_t n, float slope = 1e-5f) {
  core::PCM p;
  p.Rate = rate;
  p.Samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.Samples[i] = static_cast<float>(i) * slope;
  return p;
}

// A device over a fake backend and a fake clock.
struct harness {
  qv::testing::FakeClock clock;
  fakeBackend* fake = nullptr;
  std::unique_ptr<duplexDevice> dev;

  // `postedPackets`: the worker sleeps until the fake driver posts a packet (the real backends'
  // way) instead of polling the ring.
  explicit harness(bool postedPackets = false) {
    auto b = std::make_unique<fakeBackend>(postedPackets);
    fake = b.get();
    dev = newDuplexDevice(std::move(b), bypassFactory, clock);
  }

  // The next frame within a few seconds of real time; a frame with Err set "failed" when none.
  Frame next(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    Result<Frame> f = dev->Frames().Recv(ctx);
    cancel();
    if (!f) {
      Frame none;
      none.Err = New("test: no frame: " + f.error().Text());
      return none;
    }
    return std::move(*f);
  }
  // Skips captured frames up to the failure frame.
  Frame failureFrame() {
    for (;;) {
      Frame f = next();
      if (f.Err) return f;
    }
  }
  Result<PlaybackEvent> event(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    Result<PlaybackEvent> ev = dev->PlaybackEvents().Recv(ctx);
    cancel();
    return ev;
  }
};

}  // namespace qv::audio::devicetest
