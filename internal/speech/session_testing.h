#pragma once
// Test helpers of the speech session: a session over the fakes of session_fakes.h, and reading
// its events with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/speech/contract/session_fakes.h"
#include "internal/speech/engine/tts.h"
#include "internal/speech/worker.h"
#include "internal/testing/services.h"

namespace qv::speech::sessiontest {

// The engine's offline voice as the session's Synthesizer: every piece the engine makes goes to
// emit as it comes; a refused piece stops the engine.
class offlineVoice final : public Synthesizer {
 public:
  explicit offlineVoice(std::unique_ptr<OfflineTts> tts) : tts_(std::move(tts)) {}
  Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) override {
    Error emitErr;
    Result<GeneratedAudio> out = tts_->Generate(text, 0, 1.0f, [&](std::span<const float> s) {
      if (ctx.Done()) return false;
      emitErr = emit(core::PCM{tts_->SampleRate(), std::vector<float>(s.begin(), s.end())});
      return !emitErr;
    });
    if (emitErr) return emitErr;
    if (!out) return out.error();
    return ctx.Err();
  }
  Error Close() override { return nullptr; }

 private:
  std::unique_ptr<OfflineTts> tts_;
};

// The next event within a few seconds; an event of kind None with Err set when none came.
inline core::SpeechEvent nextEvent(Speech& s,
                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<core::SpeechEvent> ev = s.Events().Recv(ctx);
  cancel();
  if (!ev) {
    core::SpeechEvent none;
    none.Err = New("test: no event: " + ev.error().Text());
    return none;
  }
  return std::move(*ev);
}

inline std::string kindOf(const core::SpeechEvent& ev) {
  return std::string(core::SpeechEventKindText(ev.Kind));
}

// A session over fakes; the device lives as long as the session.
template <class Dev = fakeEchoDevice, class Dec = fakeFullDecoder>
struct session {
  Dev dev;
  std::shared_ptr<Dec> dec = std::make_shared<Dec>();
  std::shared_ptr<fakeVoice> voice = std::make_shared<fakeVoice>();
  std::unique_ptr<Speech> s;
  worker* w = nullptr;

  explicit session(bool withVoice = true) {
    Result<std::unique_ptr<Speech>> made =
        NewWithBorrowedDevice(dev, dec, withVoice ? voice : nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    if (made) s = std::move(*made);
    w = dynamic_cast<worker*>(s.get());
  }
  ~session() {
    if (s) {
      EXPECT_FALSE(s->Close());
    }
  }
  // The next event that is not an echo status or its notice.
  core::SpeechEvent next() {
    for (;;) {
      core::SpeechEvent ev = nextEvent(*s);
      if (ev.Kind != core::SpeechEventKind::EchoStatus &&
          ev.Kind != core::SpeechEventKind::Notice) {
        return ev;
      }
    }
  }
  // Pushes a frame of the session (one the capture thread takes in) and waits until the capture
  // thread is done with it: every such frame reads the echo status as it starts, and a command
  // sent after that runs only once the frame is finished. Needs the echo device.
  void pushAndSettle(audio::Frame f) {
    int reads = 0;
    dev.set([&] { reads = dev.echoReads; });
    dev.push(std::move(f));
    ASSERT_TRUE(dev.waitUntil([&] { return dev.echoReads > reads; }));
    // A cancel of a window that does not exist changes nothing.
    ASSERT_FALSE(w->CancelInputWindow(Background(), 0, 0));
  }
  // Waits until the capture thread has cleaned up after the session ended by itself (its last
  // step stops capture).
  bool waitEnded(int stopCaptures = 1) {
    return dev.waitUntil([&] { return dev.stopCaptures >= stopCaptures; });
  }
};

// Tests on the real sound server (scripts/with-services.sh): skipped without it, failed when
// every service is required; the ALSA plug-ins stay loaded for the leak checker.
class soundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
      if (qv::testing::ServicesRequired()) {
        FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
      }
      GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                      "scripts/with-services.sh)";
    }
    qv::testing::PinAlsaPlugins();
  }
};

// Reads a session's events the way the host's event pump does, on its own thread, so the
// capture thread is never held back; `Stop` ends the reading and gives every event read.
class eventLog {
 public:
  explicit eventLog(Speech& s) {
    reader_ = std::jthread([this, &s, ctx = ctx_] {
      for (;;) {
        Result<core::SpeechEvent> ev = s.Events().Recv(ctx);
        if (!ev) return;
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*ev));
      }
    });
  }
  ~eventLog() { Stop(); }
  eventLog(const eventLog&) = delete;
  eventLog& operator=(const eventLog&) = delete;

  std::vector<core::SpeechEvent> Stop() {
    cancel_();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::pair<Context, CancelFunc> made_ = WithCancel(Background());
  Context ctx_ = made_.first;
  CancelFunc cancel_ = made_.second;
  std::mutex mu_;
  std::vector<core::SpeechEvent> events_;  // guarded by mu_
  std::jthread reader_;
};

}  // namespace qv::speech::sessiontest
