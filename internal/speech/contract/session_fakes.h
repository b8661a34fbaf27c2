#pragma once
// Test-only fakes of what the speech session is built from: a duplex device, decoders with and
// without their roles, a voice and a capture sink. Each records its calls under its own mutex
// and wakes waitUntil; scripted failures are plain fields set through set(). Free of the test
// framework, so benchmarks use them too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/audio/device.h"
#include "internal/base/sync.h"
#include "internal/speech/contract/session.h"

namespace qv::speech::sessiontest {

inline const Context bg = Background();

// A mutex with a condition variable and the two helpers every fake uses.
class recorder {
 public:
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  // Waits (real time, at most `limit`) until pred holds under the lock.
  template <class P>
  bool waitUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  std::mutex mu;
  std::condition_variable cv;
};

// A duplex device without a stream: frames are pushed by the test, and EndPlayback reports the
// playback's end at once unless `autoComplete` is off.
class fakeDevice : public audio::Device, public recorder {
 public:
  // Scripted (guarded by mu).
  Error startErr, playErr, endErr, stopPlaybackErr, wantErr;
  bool autoComplete = true;
  Error completionErr;  // carried by the automatic completion event
  // Recorded (guarded by mu).
  std::vector<uint64_t> starts;
  int stopCaptures = 0;
  int stopPlaybacks = 0;
  std::vector<bool> wants;
  std::map<uint64_t, std::vector<std::size_t>> played;  // piece sizes by playback id
  std::vector<uint64_t> ended;
  bool running = false;
  uint64_t gen = 0;

  Chan<audio::Frame>& Frames() override { return frames; }
  Chan<audio::PlaybackEvent>& PlaybackEvents() override { return events; }
  Error Close() override { return nullptr; }
  Error Start(const Context&, uint64_t generation) override {
    std::lock_guard lock(mu);
    if (startErr) return startErr;
    if (running) return New("audio: capture is already running");
    starts.push_back(generation);
    running = true;
    gen = generation;
    cv.notify_all();
    return nullptr;
  }
  Error StopCapture() override {
    set([&] {
      ++stopCaptures;
      running = false;
    });
    return nullptr;
  }
  Error SetInputWanted(bool wanted) override {
    std::lock_guard lock(mu);
    wants.push_back(wanted);
    cv.notify_all();
    return wanted ? wantErr : nullptr;
  }
  Error Play(const Context& ctx, uint64_t id, const core::PCM& pcm) override {
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu);
    if (playErr) return playErr;
    played[id].push_back(pcm.Samples.size());
    cv.notify_all();
    return nullptr;
  }
  Error EndPlayback(const Context&, uint64_t id) override {
    std::lock_guard lock(mu);
    if (endErr) return endErr;
    ended.push_back(id);
    if (autoComplete) {
      audio::PlaybackEvent ev{gen, id,
                              FromUnixNano(1'000'000'000LL * static_cast<int64_t>(id & 0xffff)),
                              completionErr};
      (void)events.TrySend(std::move(ev));
    }
    cv.notify_all();
    return nullptr;
  }
  Error StopPlayback() override {
    std::lock_guard lock(mu);
    ++stopPlaybacks;
    cv.notify_all();
    return stopPlaybackErr;
  }

  // A captured frame of `generation`.
  static audio::Frame frame(uint64_t generation, uint64_t sequence, bool complete = true) {
    audio::Frame f;
    f.Generation = generation;
    f.Sequence = sequence;
    f.SegmentID = 1;
    f.Complete = complete;
    f.PCM.Rate = 16000;
    f.PCM.Samples.assign(160, 0.01f);
    return f;
  }
  void push(audio::Frame f) { (void)frames.Send(Background(), std::move(f)); }

  Chan<audio::Frame> frames{audio::framesChannelCapacity};
  Chan<audio::PlaybackEvent> events{audio::eventsChannelCapacity};
};

// The device with echo state.
class fakeEchoDevice final : public fakeDevice, public audio::EchoStateProvider {
 public:
  audio::EchoStatus echo;  // guarded by mu
  int echoReads = 0;       // guarded by mu: one per frame the capture thread took in
  audio::EchoStatus EchoStatus() override {
    std::lock_guard lock(mu);
    ++echoReads;
    cv.notify_all();
    return echo;
  }
};

// A decoder with no roles. Every accepted frame gives one "speech_start" whose SegmentID is the
// frame's Sequence, unless `onAccept` says otherwise.
class fakeDecoder : public Decoder, public recorder {
 public:
  Error resetErr, acceptErr;                                                    // guarded by mu
  std::function<std::vector<core::SpeechEvent>(const audio::Frame&)> onAccept;  // guarded by mu
  int resets = 0, closes = 0;                                                   // guarded by mu
  std::vector<uint64_t> accepted;  // guarded by mu: sequences

  Result<std::vector<core::SpeechEvent>> Accept(const audio::Frame& f) override {
    std::lock_guard lock(mu);
    accepted.push_back(f.Sequence);
    cv.notify_all();
    if (acceptErr) return acceptErr;
    if (onAccept) return onAccept(f);
    return std::vector<core::SpeechEvent>{startEvent(f.Generation, f.Sequence)};
  }
  Error Reset() override {
    std::lock_guard lock(mu);
    ++resets;
    cv.notify_all();
    return resetErr;
  }
  Error Close() override {
    set([&] { ++closes; });
    return nullptr;
  }
  static core::SpeechEvent startEvent(uint64_t generation, uint64_t segment) {
    core::SpeechEvent ev;
    ev.Kind = core::SpeechEventKind::SpeechStart;
    ev.Generation = generation;
    ev.Recognition.Generation = generation;
    ev.Recognition.SegmentID = segment;
    return ev;
  }
};

// A decoder with every role the session uses.
class fakeFullDecoder final : public fakeDecoder,
                              public DecoderDeliveries,
                              public InputWindowController,
                              public FrameMeter,
                              public ASRRouter,
                              public AcousticGuardSwitch,
                              public CloudTrialReset,
                              public LostAudioKeeper {
 public:
  Chan<core::SpeechEvent> deliveries{16};
  Error beginErr, finishErr, cancelErr;  // guarded by mu
  std::function<void()> beforeBegin;     // set before use: runs on the capture thread

  // Makes window begins wait on the capture thread until `release` is set; `entered` is set
  // when one waits.
  struct beginGate {
    Event entered, release;
  };
  void holdBegins(beginGate& g) {
    beforeBegin = [&g] {
      g.entered.Set();
      g.release.Wait();
    };
  }
  std::vector<std::string> calls;  // guarded by mu: window calls and forwarded roles
  int measured = 0;                // guarded by mu

  Chan<core::SpeechEvent>& Deliveries() override { return deliveries; }
  Error BeginInputWindow(const Context&, uint64_t g, uint64_t id) override {
    if (beforeBegin) beforeBegin();
    return call("begin", g, id, beginErr);
  }
  Error FinishInputWindow(const Context&, uint64_t g, uint64_t id) override {
    return call("finish", g, id, finishErr);
  }
  Error CancelInputWindow(const Context&, uint64_t g, uint64_t id) override {
    return call("cancel", g, id, cancelErr);
  }
  void Measure(const audio::Frame&) override {
    set([&] { ++measured; });
  }
  speech::ASRRoute ASRRoute() override { return ASRRoute::ASRRouteOnline; }
  void SetAcousticGuard(bool on) override {
    set([&] { calls.push_back(on ? "guard on" : "guard off"); });
  }
  void ResetCloudTrial() override {
    set([&] { calls.push_back("trial"); });
  }
  void SetLostAudioDir(const std::string& dir) override {
    set([&] { calls.push_back("lost " + dir); });
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  Error call(const std::string& what, uint64_t g, uint64_t id, const Error& err) {
    std::lock_guard lock(mu);
    calls.push_back(what + " " + std::to_string(g) + "/" + std::to_string(id));
    cv.notify_all();
    return err;
  }
};

// A voice that speaks `pieces` pieces of 160 samples per text, unless `onGenerate` says otherwise.
class fakeVoice final : public Synthesizer,
                        public SynthesizerNotice,
                        public SynthesizerReset,
                        public recorder {
 public:
  int pieces = 2;  // guarded by mu
  std::function<Error(const Context&, std::string_view, const EmitFunc&)> onGenerate;
  std::string notice;              // guarded by mu: handed over once
  std::vector<std::string> texts;  // guarded by mu
  int resets = 0, closes = 0;      // guarded by mu

  Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) override {
    std::function<Error(const Context&, std::string_view, const EmitFunc&)> hook;
    int n = 0;
    {
      std::lock_guard lock(mu);
      texts.emplace_back(text);
      hook = onGenerate;
      n = pieces;
      cv.notify_all();
    }
    if (hook) return hook(ctx, text, emit);
    for (int i = 0; i < n; ++i) {
      if (Error err = emit(piece())) return err;
    }
    return nullptr;
  }
  Error Close() override {
    set([&] { ++closes; });
    return nullptr;
  }
  std::string Notice() override {
    std::lock_guard lock(mu);
    return std::exchange(notice, "");
  }
  void Reset() override {
    set([&] { ++resets; });
  }
  static core::PCM piece(std::size_t n = 160) {
    core::PCM p;
    p.Rate = 16000;
    p.Samples.assign(n, 0.1f);
    return p;
  }
};

// A capture sink that may take whole utterances.
class fakeSink final : public CaptureSink, public WholeUtteranceTaker, public recorder {
 public:
  bool whole = false;        // guarded by mu
  int writes = 0, gaps = 0;  // guarded by mu
  void WriteAudio(const core::PCM&) override {
    set([&] { ++writes; });
  }
  void MarkGap() override {
    set([&] { ++gaps; });
  }
  bool TakesWholeUtterance() override {
    std::lock_guard lock(mu);
    return whole;
  }
};

}  // namespace qv::speech::sessiontest
