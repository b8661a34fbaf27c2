// Speaking in the session: Say turns one text into audio through the voice and hands the pieces
// to the device under one playback id as they come, holding the one speaking turn until the
// device reports the playback's end; StopSpeech interrupts it at once.

#include <utility>

#include "internal/base/strings.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/worker.h"

namespace qv::speech {

Error worker::Say(const Context& parent, uint64_t id, std::string_view text) {
  uint64_t gen = 0, ep = 0;
  {
    std::lock_guard lock(mu);
    if (closed || !open) return errSessionClosed;
    if (!synth) return ErrSynthesisUnavailable;
    speakers.Add();
    gen = generation;
    ep = epoch;
  }
  deferred leave{[this] { speakers.Done(); }};
  if (Error err = parent.Err()) return err;
  if (beforeTurnForTesting) beforeTurnForTesting();
  if (Error err = sayGate.Send(parent, true)) return err;

  // Holding the turn. Until speaking is registered a way out only releases the input when idle
  // and gives the turn back.
  auto earlyOut = [this](Error err) {
    releaseInputWhenIdle();
    giveTurnBack();
    return err;
  };
  if (Error err = parent.Err()) return earlyOut(err);
  {
    std::lock_guard lock(mu);
    firstAudioFired = false;
  }
  if (TrimSpace(text).empty()) return earlyOut(errEmptyText);
  // Named variables, not bindings: the lambdas below take the context.
  auto [boundCtx, boundCancel] = WithCancel(parent);
  Context speechCtx = boundCtx;
  auto cancel = boundCancel;
  {
    std::unique_lock lock(mu);
    // A StopSpeech or a new session while this call waited for its turn.
    if (closed || !open || generation != gen || epoch != ep) {
      lock.unlock();
      cancel();
      return earlyOut(ErrCanceled);
    }
    speechCancel = cancel;
  }

  int pieces = 0;
  Error err = synth->Generate(speechCtx, text, [&](const core::PCM& pcm) -> Error {
    if (Error e = schedulePiece(speechCtx, gen, ep, id, pcm)) return WrapSinkError(e);
    markFirstPiece();
    ++pieces;
    return nullptr;
  });
  if (!err && speechCtx.Done()) err = speechCtx.Err();
  if (!err && pieces == 0) err = errNoAudio;
  if (!err) err = device.EndPlayback(speechCtx, id);
  Time completedAt{};
  if (!err) {
    Result<Time> played = waitPlayed(speechCtx, gen, id);
    if (played) {
      completedAt = *played;
    } else {
      err = played.error();
    }
  }
  if (!err) {
    bool current = false;
    {
      std::lock_guard lock(mu);
      current = open && !closed && epoch == ep && generation == gen;
    }
    if (current) {
      core::SpeechEvent ev;
      ev.Kind = core::SpeechEventKind::PlaybackDone;
      ev.Generation = gen;
      ev.PlaybackID = id;
      ev.CompletedAt = completedAt;
      err = emit(speechCtx, std::move(ev));
    } else {
      err = ErrCanceled;
    }
  }

  publishSynthesizerNotice(parent, gen);
  {
    std::lock_guard lock(mu);
    speechCancel = nullptr;
    (void)device.StopPlayback();
  }
  cancel();
  releaseInputWhenIdle();
  giveTurnBack();
  return err;
}

Error worker::StopSpeech() {
  std::lock_guard lock(mu);
  // The epoch moves before the cancel, so a piece tested after the stop is never played.
  ++epoch;
  if (speechCancel) {
    CancelFunc c = std::move(speechCancel);
    speechCancel = nullptr;
    c();
  }
  return device.StopPlayback();
}

Error worker::schedulePiece(const Context& ctx, uint64_t gen, uint64_t ep, uint64_t id,
                            const core::PCM& pcm) {
  {
    std::lock_guard lock(mu);
    if (!open || closed || epoch != ep || generation != gen || ctx.Done()) return ErrCanceled;
  }
  return device.Play(ctx, id, pcm);
}

Result<Time> worker::waitPlayed(const Context& ctx, uint64_t gen, uint64_t id) {
  Chan<audio::PlaybackEvent>& played = device.PlaybackEvents();
  for (;;) {
    Result<audio::PlaybackEvent> ev = played.Recv(ctx);
    if (!ev) return ev.error();
    // Ends of earlier playbacks and of other sessions are left behind here.
    if (ev->Generation != gen || ev->PlaybackID != id) continue;
    if (ev->Err) return ev->Err;
    return ev->CompletedAt;
  }
}

void worker::publishSynthesizerNotice(const Context& ctx, uint64_t gen) {
  auto* source = dynamic_cast<SynthesizerNotice*>(synth.get());
  if (!source) return;
  std::string text = source->Notice();
  if (text.empty()) return;
  core::SpeechEvent ev;
  ev.Kind = core::SpeechEventKind::Notice;
  ev.Notice = std::move(text);
  ev.Generation = gen;
  (void)emit(ctx, std::move(ev));
}

void worker::markFirstPiece() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    if (firstAudioFired || !firstAudio) return;
    firstAudioFired = true;
    hook = firstAudio;
  }
  hook();
}

void worker::giveTurnBack() { (void)sayGate.TryRecv(); }

}  // namespace qv::speech
