// The speech session's life: construction, Start, EndSession, Close, muting, echo status and the
// roles it forwards to its decoder.

#include "internal/speech/worker.h"

#include <pthread.h>

#include <utility>

#include "internal/speech/contract/errors.h"

namespace qv::speech {

Result<std::unique_ptr<Speech>> NewWithBorrowedDevice(audio::Device& device,
                                                      std::shared_ptr<Decoder> decoder,
                                                      std::shared_ptr<Synthesizer> voice,
                                                      const i18n::Current* catalog) {
  if (!decoder) return errNoDecoder;
  return std::unique_ptr<Speech>(
      std::make_unique<worker>(device, std::move(decoder), std::move(voice), catalog));
}

worker::worker(audio::Device& device, std::shared_ptr<Decoder> decoder,
               std::shared_ptr<Synthesizer> voice, const i18n::Current* catalog)
    : device(device),
      echo(dynamic_cast<audio::EchoStateProvider*>(&device)),
      decoder(std::move(decoder)),
      synth(std::move(voice)),
      deliveriesRole(dynamic_cast<DecoderDeliveries*>(this->decoder.get())),
      meterRole(dynamic_cast<FrameMeter*>(this->decoder.get())),
      catalog(catalog ? *catalog : i18n::Current()) {}

worker::~worker() { (void)Close(); }

i18n::Messages worker::messages() const { return catalog ? catalog.Get() : i18n::Zh(); }

// ---- session life ----

Error worker::Start(const Context& ctx, uint64_t gen) {
  std::lock_guard lifeLock(life);
  CancelFunc oldCancel;
  std::shared_ptr<Event> oldDone;
  {
    std::lock_guard lock(mu);
    if (closed) return errSpeechClosed;
    if (open) return errSessionOpen;
    oldCancel = captureCancel;
    oldDone = captureDone;
  }
  if (oldCancel) oldCancel();
  if (oldDone) {
    if (Error err = oldDone->Wait(ctx)) return err;
    joinCaptureLocked();
  }
  if (Error err = ctx.Err()) return err;

  if (Error err = decoder->Reset()) return err;
  if (auto* r = dynamic_cast<SynthesizerReset*>(synth.get())) r->Reset();
  if (Error err = device.Start(ctx, gen)) return err;

  bool isMuted = false;
  {
    std::lock_guard lock(mu);
    echoVersion = 0;
    inputLive = !inputMuted;
    isMuted = inputMuted;
  }
  if (!isMuted) {
    if (Error err = publishEchoStatus(ctx, gen)) {
      // No session opens, so nothing else would stop the capture that just started, and the
      // next Start would be refused by the device.
      (void)device.StopCapture();
      return err;
    }
  }

  // Named variables, not bindings: the capture thread's lambda takes both.
  auto [boundCtx, boundCancel] = WithCancel(ctx);
  Context captureCtx = boundCtx;
  auto cancel = boundCancel;
  auto done = std::make_shared<Event>();
  auto commands = std::make_shared<Chan<inputWindowCommand>>(1);
  Chan<core::SpeechEvent>* dl = deliveriesRole ? &deliveriesRole->Deliveries() : nullptr;
  {
    std::lock_guard lock(mu);
    open = true;
    generation = gen;
    captureCancel = cancel;
    deliveries = dl;
    windowSettling = false;
    control = commands;
    captureSignal = captureCtx;
    haveCaptureSignal = true;
    captureDone = done;
  }
  captureThread = std::jthread([this, captureCtx, gen, isMuted, dl, commands, done, cancel] {
    // Named: a thread otherwise takes the name of the one that started it (the desktop's worker).
    pthread_setname_np(pthread_self(), "qv-capture");
    captureState st;
    st.ctx = captureCtx;
    st.generation = gen;
    // The mute state the decoder was reset under, so a change made before the thread runs is
    // still seen as one.
    st.muted = isMuted;
    capture(st, dl, commands);
    // The capture context ends with the loop, so input-window requests waiting for it return
    // also when the loop ended by itself.
    cancel();
    done->Set();
  });
  return nullptr;
}

void worker::joinCaptureLocked() {
  if (captureThread.joinable()) captureThread.join();
}

Error worker::EndSession() {
  std::lock_guard lifeLock(life);
  return endSessionLocked();
}

Error worker::endSessionLocked() {
  CancelFunc cancel;
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu);
    open = false;
    cancel = captureCancel;
    done = std::move(captureDone);
    captureDone.reset();
  }
  if (cancel) cancel();
  Error stopErr = StopSpeech();
  Error captureErr = device.StopCapture();
  if (done) {
    done->Wait();
    joinCaptureLocked();
  }
  return Join({stopErr, captureErr});
}

Error worker::Close() {
  std::lock_guard lifeLock(life);
  {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    closed = true;
  }
  Error endErr = endSessionLocked();
  speakers.Wait();
  Error voiceErr = synth ? synth->Close() : nullptr;
  Error deviceErr = borrowedDevice ? nullptr : device.Close();
  Error decoderErr = decoder->Close();
  return Join({endErr, decoderErr, voiceErr, deviceErr});
}

// ---- publishing and echo status ----

Error worker::emit(const Context& ctx, core::SpeechEvent ev) {
  return events.Send(ctx, std::move(ev));
}

Error worker::publishEchoStatus(const Context& ctx, uint64_t gen) {
  audio::EchoStatus s;
  {
    std::lock_guard lock(mu);
    if (echo) s = echo->EchoStatus();
    if ((s.Generation != 0 && s.Generation != gen) || s.Version == echoVersion) return nullptr;
    echoVersion = s.Version;
  }
  core::SpeechEvent ev;
  ev.Kind = core::SpeechEventKind::EchoStatus;
  ev.EchoEnabled = s.Enabled;
  ev.Notice = s.Notice;
  ev.Generation = gen;
  if (Error err = emit(ctx, std::move(ev))) return err;
  if (s.Notice.empty()) return nullptr;
  core::SpeechEvent notice;
  notice.Kind = core::SpeechEventKind::Notice;
  notice.Notice = s.Notice;
  notice.Generation = gen;
  return emit(ctx, std::move(notice));
}

bool worker::EchoEnabled() { return echo != nullptr && echo->EchoStatus().Enabled; }

// ---- muting and the input wish ----

bool worker::muted() {
  std::lock_guard lock(mu);
  return inputMuted;
}

bool worker::liveInput() {
  std::lock_guard lock(mu);
  return inputLive;
}

void worker::setInputLive(bool live) {
  std::lock_guard lock(mu);
  inputLive = live;
}

void worker::setWindowSettling(bool settling) {
  std::lock_guard lock(mu);
  windowSettling = settling;
}

std::shared_ptr<CaptureSink> worker::captureSink() {
  std::lock_guard lock(mu);
  return sink;
}

void worker::markGap() {
  if (std::shared_ptr<CaptureSink> s = captureSink()) s->MarkGap();
}

void worker::releaseInputWhenIdle() {
  std::lock_guard in(inputMu);
  if (!liveInput()) (void)device.SetInputWanted(false);
}

Error worker::SetMuted(bool m) {
  std::lock_guard seq(muteSeq);
  if (m) {
    std::lock_guard lock(mu);
    if (closed) return errSpeechClosed;
    inputMuted = true;
    inputLive = false;
  }
  deferred unblock{blockCuesForInput()};

  std::unique_lock in(inputMu);
  {
    std::lock_guard lock(mu);
    if (closed) return errSpeechClosed;
  }
  if (m) {
    Error wantErr = device.SetInputWanted(false);
    in.unlock();
    // Not under inputMu: the capture thread may be running a window command that takes it.
    Error retireErr = retireMutedWindow();
    return Join({wantErr, retireErr});
  }
  {
    std::lock_guard lock(mu);
    inputMuted = false;
    // The input comes back once the settling window's result has arrived.
    if (windowSettling) return nullptr;
    inputLive = true;
  }
  // The user's voice takes precedence over the assistant's.
  (void)StopSpeech();
  if (Error err = device.SetInputWanted(true)) {
    {
      std::lock_guard lock(mu);
      inputMuted = true;
      inputLive = false;
    }
    (void)device.SetInputWanted(false);
    return err;
  }
  return nullptr;
}

// ---- roles ----

void worker::SetCaptureSink(std::shared_ptr<CaptureSink> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void worker::SetFirstAudioHook(std::function<void()> hook) {
  std::lock_guard lock(mu);
  firstAudio = std::move(hook);
}

void worker::SetAcousticGuard(bool on) {
  if (auto* r = dynamic_cast<AcousticGuardSwitch*>(decoder.get())) r->SetAcousticGuard(on);
}

void worker::ResetCloudTrial() {
  if (auto* r = dynamic_cast<CloudTrialReset*>(decoder.get())) r->ResetCloudTrial();
}

void worker::SetLostAudioDir(const std::string& dir) {
  if (auto* r = dynamic_cast<LostAudioKeeper*>(decoder.get())) r->SetLostAudioDir(dir);
}

speech::ASRRoute worker::ASRRoute() {
  if (auto* r = dynamic_cast<ASRRouter*>(decoder.get())) return r->ASRRoute();
  return ASRRoute::ASRRouteLocal;
}

}  // namespace qv::speech
