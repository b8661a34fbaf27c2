// Ending a dictation and finishing it: the wait for late text, where the heard text comes from
// (the stream, the whole recording, or the segments, recovered from the recording when
// recognition lost something), and the hand-over to processing.

#include <utility>

#include "internal/base/strings.h"
#include "internal/dictation/lane.h"
#include "internal/dictation/recorder.h"
#include "internal/dictation/text.h"

namespace qv::dictation {

// Ends a dictation and finishes it on a thread of its own. End marks the lane as finishing, fixes
// how long late segments may still arrive, and starts finish. finish waits out that grace, takes
// the recorder and checks whether the text is implausibly short. It then picks the heard text from
// the stream, from a recognition of the whole recording, or from the segments; when a gap or loss
// was marked, it replaces the segments with a new recognition of the recording. It hands the
// result to process and finally sets the dictation's done event.
std::function<Duration(bool)> settleFor = [](bool awaiting) {
  return awaiting ? dictationAwaitFor : dictationSettleFor;
};

// Text is never short under 2 voiced seconds. From 2 s on, it needs 2.5 visible runes per voiced
// second: 10 s needs 25, so 20 runes fall short; 2 s needs 5, so "abcd" falls short and "abcde"
// does not.
bool textFallsShort(std::string_view heard, double voicedSeconds) {
  if (voicedSeconds < 2) return false;
  return static_cast<double>(visibleRunes(heard)) < 2.5 * voicedSeconds;
}

void Lane::End(const Context& /*ctx*/, bool awaiting) {
  std::shared_ptr<Event> settledCh;
  std::shared_ptr<Event> doneCh;
  std::shared_ptr<UtteranceStream> st;
  std::shared_ptr<laneOp> o;
  OutcomeHook outcome;
  PhaseHook phase;
  bool whole = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A second End, or an End without Begin, does nothing, so each dictation starts at most one
    // finishing thread.
    if (!active || finishing) return;
    active = false;
    finishing = true;
    st = std::move(stream);
    // The stream takes precedence; whole-recording recognition needs the option, a retranscriber
    // and a recorder to make the file.
    whole = !st && opts.WholeRecording && opts.Retranscriber && recorder;
    const Time t = clock.Now();
    // A dictation with its own recogniser takes no segments: there is nothing to wait for.
    graceUntil = (st || whole) ? t : t + settleFor(awaiting);
    // These are fresh events for each dictation, so a finish still running from an earlier
    // dictation keeps its own pair.
    settledCh = std::make_shared<Event>();
    doneCh = std::make_shared<Event>();
    settled = settledCh;
    done = doneCh;
    outcome = onOutcome;
    if (!op) op = newOpLocked(opts.Polish);
    o = op;
    phase = onPhase;
    delivery.Add();
  }
  if (opts.OnEnd) opts.OnEnd();
  startThread([this, doneCh, settledCh, st, whole, o, outcome, phase] {
    finish(doneCh, settledCh, st, whole, o, outcome, phase);
  });
}

void Lane::awaitSettle(const std::shared_ptr<Event>& settledCh) {
  Time until;
  {
    std::lock_guard<std::mutex> lock(mu);
    until = graceUntil;
  }
  if (clock.Now() >= until) return;
  // The wait ends when a segment sets the event, when the deadline passes, or when the lane's life
  // context ends.
  auto [wait, cancel] = WithDeadline(life, until, clock);
  (void)settledCh->Wait(wait);
  cancel();
}

void Lane::unsetDone(const std::shared_ptr<Event>& doneCh) {
  std::lock_guard<std::mutex> lock(mu);
  // This clears the event only if it is still this dictation's, so a late finish cannot clear one
  // belonging to a newer dictation.
  if (done == doneCh) done.reset();
}

void Lane::finish(std::shared_ptr<Event> doneCh, std::shared_ptr<Event> settledCh,
                  std::shared_ptr<UtteranceStream> st, bool whole, std::shared_ptr<laneOp> o,
                  OutcomeHook outcome, PhaseHook phase) {
  awaitSettle(settledCh);

  // The recorder's questions wait for its disk writes, so they are asked without the lock.
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard<std::mutex> lock(mu);
    rec = std::move(recorder);
  }
  const bool truncated = rec && rec->Truncated();
  const double voiced = rec ? rec->VoicedSeconds() : 0;

  operationInput in;
  bool isShort = false;
  bool willRecover = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    in.heard = buffer->Text();
    in.read = buffer->Len();
    in.startApp = startApp;
    in.startedAt = startedAt;
    in.gap = gap;
    in.lost = lost;
    // The short check covers only plain segment text with no gap or loss already marked. It marks
    // the text lost so that the recovery below runs.
    if (!st && !whole && !in.gap && !in.lost && rec && textFallsShort(in.heard, voiced)) {
      isShort = true;
      noteReason(dropped, "short");
      lost = in.lost = true;
    }
    in.dropped = dropped;
    // A truncated recording holds only part of the dictation, so nothing is recovered from it.
    willRecover = !st && !whole && (in.gap || in.lost) && rec && !truncated && opts.Retranscriber;
    if (willRecover || st || whole) {
      // Late segments are refused from here on.
      finishing = false;
      settled.reset();
    }
  }

  if (rec) {
    qv::Result<std::string> path = rec->Close();
    if (path) in.recording = *path;
  }

  if (st) {
    streamResult r = finishStream(o->ctx, *st, in.recording, !truncated);
    in.heard = std::move(r.text);
    in.recovered = r.recovered;
    if (r.failed) {
      noteReason(in.dropped, "stream");
      in.lost = true;
    }
  } else if (whole) {
    streamResult r = recogniseRecording(o->ctx, in.recording);
    in.heard = std::move(r.text);
    if (r.failed) {
      noteReason(in.dropped, "stream");
      in.lost = true;
    }
  }

  // An empty path means the recording could not be closed; the segments stay.
  if (willRecover && !in.recording.empty()) {
    auto [ctx, cancel] = WithTimeout(o->ctx, retranscribeBudget, clock);
    qv::Result<std::string> again = opts.Retranscriber->Retranscribe(ctx, in.recording);
    cancel();
    if (again) {
      std::string_view text = TrimSpace(*again);
      // Implausibly short text gives way only to a recognition that found more.
      if (!text.empty() && (!isShort || visibleRunes(text) > visibleRunes(in.heard))) {
        in.heard = std::string(text);
        in.recovered = true;
      }
    }
  }

  // Only segment text that was not recovered may still take a late tail; the other sources have
  // already refused late segments.
  in.waitTail = !willRecover && !st && !whole;
  process(o, std::move(in), outcome, phase, [this, doneCh] { unsetDone(doneCh); });
  unsetDone(doneCh);
  doneCh->Set();
}

Lane::streamResult Lane::finishStream(const Context& ctx, UtteranceStream& st,
                                      const std::string& path, bool whole) {
  auto [finishCtx, cancel] = WithTimeout(ctx, retranscribeBudget, clock);
  qv::Result<std::string> text = st.Finish(finishCtx);
  cancel();
  // Trimmed, non-empty stream text is taken as it is: it counts as neither recovered nor failed.
  if (text && !TrimSpace(*text).empty()) return {std::string(TrimSpace(*text)), false, false};

  const bool streamFailed = !text.has_value();
  // A recording cut at its cap holds only part of the dictation: never recovered from.
  if (!path.empty() && whole && opts.Retranscriber && !ctx.Done()) {
    auto [rctx, rcancel] = WithTimeout(ctx, retranscribeBudget, clock);
    qv::Result<std::string> again = opts.Retranscriber->Retranscribe(rctx, path);
    rcancel();
    // Text from the recording counts as recovered and as failed, so the caller notes "stream" and
    // marks it lost, even when the stream answered empty.
    if (again && !TrimSpace(*again).empty()) return {std::string(TrimSpace(*again)), true, true};
  }
  // An empty answer with nothing to recover from fails only if the stream returned an error.
  return {"", false, streamFailed};
}

Lane::streamResult Lane::recogniseRecording(const Context& ctx, const std::string& path) {
  // A missing recording counts as a failure. Text that trims to empty does not, and yields an
  // empty dictation.
  if (path.empty()) return {"", false, true};
  auto [rctx, cancel] = WithTimeout(ctx, retranscribeBudget, clock);
  qv::Result<std::string> text = opts.Retranscriber->Retranscribe(rctx, path);
  cancel();
  if (!text) return {"", false, true};
  return {std::string(TrimSpace(*text)), false, false};
}

}  // namespace qv::dictation
