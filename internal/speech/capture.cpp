// The capture thread of one session: it waits at once on the captured frames, the decoder's
// deliveries, input-window commands and the end of its context, and turns what arrives into
// speech events; beside it, the frame reader that takes the frames off the device.

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/audio/errors.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/worker.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

// With VOICE_TIMING=1, a line for every loss of captured audio and every capture failure: words
// spoken across either are dropped without a word of their own, and the line tells why nothing
// was heard.
bool timingOn() {
  static const bool on = [] {
    const char* v = std::getenv("VOICE_TIMING");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

long long unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void noteCapture(uint64_t generation, std::string_view stage) {
  if (!timingOn()) return;
  std::fprintf(stderr, "timing: speech generation=%llu stage=%.*s at_ms=%lld\n",
               static_cast<unsigned long long>(generation), static_cast<int>(stage.size()),
               stage.data(), unixMillis(RealClock().Now()));
}

// With VOICE_TIMING=1, a line for every start and end of an utterance the recogniser reports:
// where the detector placed it on the capture clock, set against when it was published, tells
// a late detection from a slow recognition.
void noteUtterance(const SpeechEvent& ev) {
  if (!timingOn()) return;
  const core::Recognition& r = ev.Recognition;
  if (ev.Kind == SpeechEventKind::SpeechStart) {
    std::fprintf(stderr,
                 "timing: speech generation=%llu stage=speech_start segment=%llu at_ms=%lld\n",
                 static_cast<unsigned long long>(ev.Generation),
                 static_cast<unsigned long long>(r.SegmentID), unixMillis(RealClock().Now()));
  } else if (ev.Kind == SpeechEventKind::Final) {
    std::fprintf(stderr,
                 "timing: speech generation=%llu stage=final segment=%llu started_ms=%lld "
                 "ended_ms=%lld complete=%d at_ms=%lld\n",
                 static_cast<unsigned long long>(ev.Generation),
                 static_cast<unsigned long long>(r.SegmentID), unixMillis(r.StartedAt),
                 unixMillis(r.EndedAt), r.Complete ? 1 : 0, unixMillis(RealClock().Now()));
  }
}

// Takes every frame off the device's queue as it comes and queues it in `out` for the capture
// thread; a frame that finds `out` full is dropped and the next one goes on marked incomplete,
// as the device marks its own losses. The frame that ends the run waits for room; a device queue
// that closes closes `out` behind the frames still in it.
void readFrames(audio::Device& device, Chan<audio::Frame>& out, const Context& ctx) {
  pthread_setname_np(pthread_self(), frameReaderThreadName);
  if (auto* p = dynamic_cast<audio::CaptureReaderPriority*>(&device)) p->RaiseReaderThread(true);
  bool dropped = false;
  for (;;) {
    Result<audio::Frame> f = device.Frames().Recv(ctx);
    if (!f) {
      if (Is(f.error(), ErrChanClosed)) out.Close();
      return;
    }
    if (f->Err) {
      if (out.Send(ctx, std::move(*f))) return;
      continue;
    }
    if (dropped) f->Complete = false;
    dropped = !out.TrySend(std::move(*f));
  }
}

}  // namespace

class frameReader {
 public:
  frameReader(audio::Device& device, const Context& parent) : frames_(capturedFramesCapacity) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::jthread([this, &device, ctx = ctx] { readFrames(device, frames_, ctx); });
  }
  ~frameReader() { stop(); }
  frameReader(const frameReader&) = delete;
  frameReader& operator=(const frameReader&) = delete;

  Chan<audio::Frame>& frames() { return frames_; }
  // Ends the reader and waits for it.
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Chan<audio::Frame> frames_;
  CancelFunc cancel_;
  std::jthread thread_;  // last: started once the queue exists
};

std::shared_ptr<frameReader> startFrameReader(audio::Device& device, const Context& ctx) {
  return std::make_shared<frameReader>(device, ctx);
}

void worker::capture(captureState& st, Chan<SpeechEvent>* dl,
                     std::shared_ptr<Chan<inputWindowCommand>> commands,
                     const std::shared_ptr<frameReader>& reader) {
  // The device's queue of 32 frames (320 ms) is drained by a reader of its own, so the detector
  // that runs here (the decoder's Accept) cannot make the device drop audio while the machine's
  // other work holds this thread back: the frames wait in the reader's queue, with room for
  // seconds.
  Chan<audio::Frame>& frames = reader->frames();
  // One waker for every source: each wakes it after every value and when it closes, the context
  // when it ends. The loop tries each source and waits only when all were empty.
  auto waker = std::make_shared<ChanWaker>();
  Chan<audio::Frame>* framesIn = &frames;
  Chan<audio::Frame>::Watcher framesWatch = frames.Watch(waker);
  Chan<SpeechEvent>::Watcher deliveriesWatch;
  if (dl) deliveriesWatch = dl->Watch(waker);
  Chan<inputWindowCommand>::Watcher commandsWatch = commands->Watch(waker);
  Context::Registration ended = st.ctx.OnDone([waker] { waker->Wake(); });

  struct cleanupOnReturn {
    worker& w;
    captureState& st;
    ~cleanupOnReturn() { w.captureCleanup(st); }
  } onReturn{*this, st};
  // Stopped first as the loop returns: no thread of the run outlives it.
  struct stopOnReturn {
    frameReader& r;
    ~stopOnReturn() { r.stop(); }
  } readerStop{*reader};

  st.taken = false;
  for (;;) {
    const uint64_t seen = waker->Seq();
    if (st.ctx.Done()) return;

    if (std::optional<inputWindowCommand> cmd = commands->TryRecv()) {
      runInputWindowCommand(st, *cmd);
      continue;
    }

    if (dl) {
      const bool closedBefore = dl->Closed();
      if (std::optional<SpeechEvent> ev = dl->TryRecv()) {
        if (keepWindowEvent(st.window, *ev)) {
          noteUtterance(*ev);
          if (ev->Kind == SpeechEventKind::InputFinished && st.window.phase != inputWindowIdle &&
              ev->Generation == st.window.generation && ev->InputID == st.window.inputID) {
            if (Error err = settleInputWindow(st)) ev->Err = Join({ev->Err, err});
          }
          if (emit(st.ctx, std::move(*ev))) return;
        }
        continue;
      }
      if (closedBefore) {
        // The decoder's worker has ended: nothing more will come this session.
        deliveriesWatch.Release();
        dl = nullptr;
      }
    }

    if (framesIn) {
      const bool closedBefore = framesIn->Closed();
      if (std::optional<audio::Frame> f = framesIn->TryRecv()) {
        if (!captureFrame(st, *f)) return;
        continue;
      }
      if (closedBefore) {
        // A finishing window still waits for its results; anything else ends the session.
        if (st.window.phase != inputWindowFinishing) return;
        framesWatch.Release();
        framesIn = nullptr;
      }
    }
    waker->Wait(seen);
  }
}

bool worker::captureFrame(captureState& st, const audio::Frame& f) {
  if (f.Generation != st.generation) return true;
  if (f.Err) {
    if (Is(f.Err, audio::ErrRouteChanged) || Is(f.Err, audio::ErrCaptureRebuild)) {
      markGap();
      SpeechEvent ev;
      ev.Kind = SpeechEventKind::DeviceChanged;
      ev.FailureReason = audio::CaptureFailureReason(f.Err);
      ev.Generation = st.generation;
      (void)emit(st.ctx, std::move(ev));
      return false;
    }
    captureFailed(st, core::SpeechFailureCapture, f.Err);
    return false;
  }
  if (publishEchoStatus(st.ctx, st.generation)) return false;

  bool isMuted = false, live = false;
  std::shared_ptr<CaptureSink> s;
  {
    std::lock_guard lock(mu);
    isMuted = inputMuted;
    live = inputLive;
    s = sink;
  }
  if (isMuted != st.muted) {
    // An utterance never spans a mute: the recogniser starts afresh at every change.
    st.muted = isMuted;
    if (st.window.phase != inputWindowFinishing) {
      st.window = {};
      if (Error err = decoder->Reset()) {
        captureFailed(st, core::SpeechFailureDecoderReset, err);
        return false;
      }
    }
    return true;
  }
  if (st.muted || !live || st.window.phase == inputWindowFinishing) return true;

  if (s) {
    s->WriteAudio(f.PCM);
    auto* whole = dynamic_cast<WholeUtteranceTaker*>(s.get());
    if (whole && whole->TakesWholeUtterance()) {
      if (meterRole) meterRole->Measure(f);
      st.taken = true;
      return true;
    }
  }
  if (st.taken && st.window.phase != inputWindowFinishing) {
    // The recogniser must not join audio from before the sink's utterance with what follows.
    st.window = {};
    if (Error err = decoder->Reset()) {
      captureFailed(st, core::SpeechFailureDecoderReset, err);
      return false;
    }
  }

  Result<std::vector<SpeechEvent>> out = decoder->Accept(f);
  if (!out) {
    captureFailed(st, core::SpeechFailureDecoderAccept, out.error());
    return false;
  }
  for (SpeechEvent& ev : *out) {
    // Audio was lost just before this frame: the segment it ends is not whole.
    if (!f.Complete && ev.Kind == SpeechEventKind::Final) continue;
    if (emit(st.ctx, std::move(ev))) return false;
  }
  if (!f.Complete) {
    noteCapture(st.generation, "audio_lost");
    SpeechEvent ev;
    ev.Kind = SpeechEventKind::Overflow;
    ev.Generation = st.generation;
    if (emit(st.ctx, std::move(ev))) return false;
  }
  st.taken = false;
  return true;
}

void worker::captureFailed(captureState& st, std::string_view source, const Error& err) {
  noteCapture(st.generation, "capture_failed");
  captureCleanup(st);
  markGap();
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::Error;
  ev.Err = err;
  ev.FailureSource = std::string(source);
  if (source == core::SpeechFailureCapture) ev.FailureReason = audio::CaptureFailureReason(err);
  ev.Generation = st.generation;
  (void)emit(st.ctx, std::move(ev));
}

void worker::captureCleanup(captureState& st) {
  if (st.cleaned) return;
  st.cleaned = true;
  {
    std::lock_guard lock(mu);
    open = false;
  }
  if (st.window.phase != inputWindowIdle) {
    if (Result<InputWindowController*> c = windowController()) {
      // The session's context may have ended; the decoder must still drop the window.
      (void)(*c)->CancelInputWindow(WithoutCancel(st.ctx), st.window.generation, st.window.inputID);
    }
    st.window = {};
    setWindowSettling(false);
  }
  (void)StopSpeech();
  (void)device.StopCapture();
}

}  // namespace qv::speech
