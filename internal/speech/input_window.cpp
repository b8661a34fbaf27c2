// Manual input windows: the user decides when an utterance begins and ends. Callers send one
// command at a time through the session's one-slot command queue; the capture thread runs it,
// owns the window state and makes every decoder call of the window.

#include <optional>
#include <utility>

#include "internal/speech/contract/errors.h"
#include "internal/speech/worker.h"

namespace qv::speech {

// The public entry points only queue a command for the capture thread and wait for its reply; none
// of them touches the window state itself.
Error worker::BeginInputWindow(const Context& ctx, uint64_t gen, uint64_t inputID) {
  return sendInputWindowCommand(ctx, inputWindowBegin, gen, inputID);
}

Error worker::FinishInputWindow(const Context& ctx, uint64_t gen, uint64_t inputID) {
  return sendInputWindowCommand(ctx, inputWindowFinish, gen, inputID);
}

Error worker::CancelInputWindow(const Context& ctx, uint64_t gen, uint64_t inputID) {
  return sendInputWindowCommand(ctx, inputWindowCancel, gen, inputID);
}

// The command channel and the capture-done signal are read together under mu. The result is
// nullopt when the worker is closed or capture is not running, which callers take as a closed
// window.
std::optional<worker::commandRoute> worker::openCommandRoute() {
  std::lock_guard lock(mu);
  if (!open || !haveCaptureSignal || !control) return std::nullopt;
  return commandRoute{control, captureSignal};
}

Error worker::sendInputWindowCommand(const Context& ctx, int kind, uint64_t gen, uint64_t inputID) {
  if (Error err = ctx.Err()) return err;
  std::optional<commandRoute> route = openCommandRoute();
  if (!route) return errInputWindowClosed;
  auto& [commands, signal] = *route;
  // Capture may have ended between the snapshot and this check; its commands would then never run.
  if (signal.Done()) return errInputWindowClosed;
  if (Error err = ctx.Err()) return err;

  inputWindowCommand cmd;
  cmd.ctx = ctx;
  cmd.kind = kind;
  cmd.generation = gen;
  cmd.inputID = inputID;
  std::shared_ptr<Chan<inputWindowReply>> reply = cmd.reply;
  // The queue holds one command: while another is pending, this one is refused as busy instead of
  // waiting.
  if (!commands->TrySend(std::move(cmd))) return errInputWindowBusy;
  if (commandQueuedForTesting) commandQueuedForTesting();

  // The reply, the end of capture or the caller's end, whichever comes first.
  auto [wait, cancel] = WithCancel(ctx);
  Context::Registration captureEnded = signal.OnDone(cancel);
  Result<inputWindowReply> r = reply->Recv(wait);
  cancel();
  if (r) return r->err;
  // When Recv fails, a finished capture is reported as a closed window before the caller's own
  // cancellation, and only after both is the raw receive error returned.
  if (signal.Done()) return errInputWindowClosed;
  if (Error err = ctx.Err()) return err;
  return r.error();
}

void worker::runInputWindowCommand(captureState& st, const inputWindowCommand& cmd) {
  Error err;
  // A command still queued when the session context ended is answered as closed instead of being
  // run.
  if (st.ctx.Done()) {
    err = errInputWindowClosed;
  } else {
    switch (cmd.kind) {
      case inputWindowBegin:
        err = beginInputWindow(st, cmd);
        break;
      case inputWindowFinish:
        err = finishInputWindow(st, cmd);
        break;
      case inputWindowCancel:
        err = cancelInputWindow(st, cmd);
        break;
      case inputWindowMute:
        err = muteInputWindow(st);
        break;
      default:
        err = errInputWindowUnknown;
    }
  }
  (void)cmd.reply->TrySend(inputWindowReply{std::move(err)});
}

// The caller's cancellation is reported first, then the end of the session, then the worker's open
// flag read under mu; null means go on. Begin asks again after each slow step because any of these
// can change meanwhile.
Error worker::windowRefused(const Context& session, const Context& caller) {
  if (Error err = caller.Err()) return err;
  if (session.Done()) return errInputWindowClosed;
  std::lock_guard lock(mu);
  if (!open) return errInputWindowClosed;
  return nullptr;
}

Result<InputWindowController*> worker::windowController() {
  auto* c = dynamic_cast<InputWindowController*>(decoder.get());
  if (!c) return errInputWindowUnsupported;
  return c;
}

Error worker::beginInputWindow(captureState& st, const inputWindowCommand& cmd) {
  // A second Begin while a window is open or finishing is refused. The cue block is undone by
  // deferred on every return, and inputMu is held for the whole begin.
  if (st.window.phase != inputWindowIdle) return errInputWindowBusy;
  Result<InputWindowController*> c = windowController();
  if (!c) return c.error();

  deferred unblock{blockCuesForInput()};
  std::lock_guard in(inputMu);
  if (Error err = windowRefused(st.ctx, cmd.ctx)) return err;
  (void)StopSpeech();
  if (Error err = windowRefused(st.ctx, cmd.ctx)) return err;
  {
    std::lock_guard lock(mu);
    inputMuted = false;
  }
  // The loop sees no mute change, so it does not reset the new window.
  st.muted = false;

  Error err = device.SetInputWanted(true);
  if (!err) err = windowRefused(st.ctx, cmd.ctx);
  if (!err) err = (*c)->BeginInputWindow(cmd.ctx, cmd.generation, cmd.inputID);
  // Any failure up to and including the decoder's begin leaves the window idle, with input not
  // live and the device released.
  if (err) {
    setInputLive(false);
    (void)device.SetInputWanted(false);
    return err;
  }
  // The decoder has already opened its window, so a late refusal must cancel it there too.
  // WithoutCancel lets that cancel run even when the session context is done.
  if (Error refused = windowRefused(st.ctx, cmd.ctx)) {
    st.window = {};
    (void)(*c)->CancelInputWindow(WithoutCancel(st.ctx), cmd.generation, cmd.inputID);
    setInputLive(false);
    (void)device.SetInputWanted(false);
    return refused;
  }
  // Only now is the window open, keyed by the command's generation and input ID, which a later
  // finish or cancel must match.
  st.window = {inputWindowOpen, cmd.generation, cmd.inputID};
  {
    std::lock_guard lock(mu);
    windowSettling = false;
    inputLive = true;
  }
  return nullptr;
}

Error worker::finishInputWindow(captureState& st, const inputWindowCommand& cmd) {
  // Finishing a window that is not open, or one opened by another generation or input, is stale; a
  // second finish of the same window also lands here.
  if (st.window.phase != inputWindowOpen || !st.window.owns(cmd.generation, cmd.inputID)) {
    return errInputWindowStale;
  }
  Result<InputWindowController*> c = windowController();
  if (!c) return c.error();

  setInputLive(false);
  deferred unblock{blockCuesForInput()};
  std::lock_guard in(inputMu);
  // The phase becomes finishing before the device is released, so keepWindowEvent still lets this
  // window's final results through afterwards.
  st.window.phase = inputWindowFinishing;
  setWindowSettling(true);
  // The device is released even when the caller's context is already done. Its error is joined
  // with the finish error so that both are reported.
  const Error releaseErr = device.SetInputWanted(false);
  Error err = cmd.ctx.Err();
  if (!err) err = (*c)->FinishInputWindow(cmd.ctx, cmd.generation, cmd.inputID);
  if (err) {
    // Nothing of a window that failed to finish may be delivered.
    st.window = {};
    setWindowSettling(false);
    (void)(*c)->CancelInputWindow(st.ctx, cmd.generation, cmd.inputID);
  }
  return Join({err, releaseErr});
}

Error worker::cancelInputWindow(captureState& st, const inputWindowCommand& cmd) {
  // Cancelling a window this command does not own succeeds and does nothing, so a late cancel
  // after a finish or mute is harmless.
  if (!st.window.owns(cmd.generation, cmd.inputID)) return nullptr;
  Result<InputWindowController*> c = windowController();
  // Even without a controller, the window state is cleared before the error is returned.
  if (!c) {
    st.window = {};
    return c.error();
  }
  setInputLive(false);
  deferred unblock{blockCuesForInput()};
  std::lock_guard in(inputMu);
  // The cancel, the reset and the release all run whatever the earlier steps returned, and their
  // errors are joined.
  const Error cancelErr = (*c)->CancelInputWindow(st.ctx, cmd.generation, cmd.inputID);
  const Error resetErr = decoder->Reset();
  const Error releaseErr = device.SetInputWanted(false);
  st.window = {};
  setWindowSettling(false);
  return Join({cancelErr, resetErr, releaseErr});
}

Error worker::muteInputWindow(captureState& st) {
  // A finishing window is left alone: its results still drain out.
  if (st.window.phase != inputWindowOpen) return nullptr;
  st.muted = true;
  // The open window's decoder state is discarded, and the window goes idle, neither settling nor
  // live.
  const Error err = decoder->Reset();
  st.window = {};
  {
    std::lock_guard lock(mu);
    windowSettling = false;
    inputLive = false;
  }
  return err;
}

Error worker::retireMutedWindow() {
  std::optional<commandRoute> route = openCommandRoute();
  if (!route) return nullptr;
  auto& [commands, signal] = *route;
  inputWindowCommand cmd;
  cmd.kind = inputWindowMute;
  std::shared_ptr<Chan<inputWindowReply>> reply = cmd.reply;
  // Waits for the slot and the reply, unless capture ends first (then nothing is left to drop).
  auto [wait, cancel] = WithCancel(Background());
  Context::Registration captureEnded = signal.OnDone(cancel);
  if (commands->Send(wait, std::move(cmd))) {
    cancel();
    return nullptr;
  }
  Result<inputWindowReply> r = reply->Recv(wait);
  cancel();
  // A failed receive or a closed window is not an error here, since capture is gone and nothing is
  // left to mute.
  if (!r || Is(r->err, errInputWindowClosed)) return nullptr;
  return r->err;
}

bool worker::keepWindowEvent(const inputWindowState& window, const core::SpeechEvent& ev) {
  // Events tagged with another window's input are dropped; untagged events (InputID 0) pass.
  // Non-final events always pass, and finals pass only for the finishing window or while input is
  // not muted.
  if (ev.InputID != 0 && !window.owns(ev.Generation, ev.InputID)) return false;
  if (ev.Kind != core::SpeechEventKind::Final) return true;
  // The finishing window's results arrive after the input was released, muted or not.
  if (window.phase == inputWindowFinishing && ev.InputID == window.inputID) return true;
  return !muted();
}

Error worker::settleInputWindow(captureState& st) {
  // Runs once the finishing window's results have drained: the decoder is reset, the window goes
  // idle and settling ends, and the reset's error is returned.
  const Error err = decoder->Reset();
  st.window = {};
  setWindowSettling(false);
  return err;
}

}  // namespace qv::speech
