// The local decoder's capture side: frames into detector windows, detector segments into jobs
// for the recognition worker, and the manual input windows.

#include "internal/speech/local/decoder.h"

#include <algorithm>
#include <utility>

#include "internal/speech/contract/errors.h"

namespace qv::speech {

namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

// Owns the engine's detector and forwards each vadEngine call to it one for one, so the decoder
// only ever talks to vadEngine.
class detectorOwner final : public vadEngine {
 public:
  explicit detectorOwner(std::unique_ptr<VoiceDetector> v) : v_(std::move(v)) {}
  Error accept(std::span<const float> window) override { return v_->AcceptWaveform(window); }
  bool detected() override { return v_->Detected(); }
  bool empty() override { return v_->Empty(); }
  std::optional<SpeechSegment> front() override { return v_->Front(); }
  void pop() override { v_->Pop(); }
  void flush() override { v_->Flush(); }
  void reset() override { v_->Reset(); }

 private:
  std::unique_ptr<VoiceDetector> v_;
};

}  // namespace

std::unique_ptr<vadEngine> engineDetector(std::unique_ptr<VoiceDetector> vad) {
  return std::make_unique<detectorOwner>(std::move(vad));
}

// Checks run in a fixed order. A closed decoder fails first. A settled window then swallows any
// frame, even a malformed one. After that the frame itself is checked, and last its generation.
// The first frame after a reset fixes `generation`, and every later frame must carry it. In an
// open window the frame must also match the window's generation.
Result<std::vector<SpeechEvent>> nativeDecoder::Accept(const audio::Frame& f) {
  std::lock_guard lock(captureMu);
  if (!vad) return Error(errDecoderClosed);
  std::vector<SpeechEvent> out;
  // After FinishInputWindow or CancelInputWindow, frames are ignored without error until Reset or
  // BeginInputWindow.
  if (window == windowSettled) return out;
  if (f.PCM.Rate != 16000 || f.PCM.Samples.empty() || f.StartedAt == Time{} ||
      !(f.EndedAt > f.StartedAt)) {
    return Error(errBadFrame);
  }
  if (window == windowOpen && f.Generation != windowGeneration) return Error(errStaleGeneration);
  if (!haveBase) {
    haveBase = true;
    base = f.StartedAt;
    generation = f.Generation;
  } else if (f.Generation != generation) {
    return Error(errStaleGeneration);
  }

  // Position of this frame's first sample; it becomes `dropFrom` when this frame starts a
  // disturbed stretch.
  const int64_t before = clock.total;
  const bool gap = clock.add(f);
  if (gap) {
    // Audio is missing before this frame: nothing from before the gap may join what follows.
    const int64_t at = processed + static_cast<int64_t>(pending.size());
    ring.reset(at);
    dropOnset();
    settledEnd = at;
  }
  // A lost or incomplete frame opens a disturbed stretch. No segment starting before 0.4 s past
  // this frame's end can be complete. Example: the frame ends at total 16000, so minCleanStart
  // becomes at least 22400.
  if (!f.Complete || gap) {
    drop = true;
    dropFrom = before;
    minCleanStart = std::max(minCleanStart, clock.total + safeSilenceSamples);
  }
  pending.insert(pending.end(), f.PCM.Samples.begin(), f.PCM.Samples.end());
  ring.append(f.PCM.Samples);
  if (!f.Complete) {
    // Audio of a frame that follows a loss never becomes pre-roll or trailing audio.
    ring.reset(ring.end());
    dropOnset();
    settledEnd = ring.end();
  }

  // Only whole 512-sample windows are fed. Example: 460 pending samples feed nothing, while 620
  // feed one window and leave 108. The windows fed before a detector error are still erased, so
  // they are never fed twice.
  size_t at = 0;
  Error err;
  while (pending.size() - at >= decoderWindow) {
    if ((err = feed(std::span<const float>(pending).subspan(at, decoderWindow)))) break;
    at += decoderWindow;
    // The `voice` flag makes each stretch of detected speech raise only one start event.
    if (vad->detected() && !voice) speechStart(out);
    drainSegments(out);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  if (err) return err;
  return out;
}

// `processed` advances only for windows the detector took, so positions stay aligned with what it
// has heard.
Error nativeDecoder::feed(std::span<const float> window) {
  if (Error err = vad->accept(window)) return err;
  processed += static_cast<int64_t>(window.size());
  return nullptr;
}

// Start events carry `segmentID`, the id the coming segment will get, because `segment` is
// incremented only when drainSegments takes that segment.
SpeechEvent nativeDecoder::startEvent(uint64_t segmentID) const {
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::SpeechStart;
  ev.Generation = generation;
  ev.InputID = windowInput;
  ev.Recognition.Generation = generation;
  ev.Recognition.SegmentID = segmentID;
  return ev;
}

void nativeDecoder::speechStart(std::vector<SpeechEvent>& out) {
  voice = true;
  if (settledEnd < processed) {
    // Keep the audio just before the detector noticed the speech: its onset is usually there.
    // The ring ends at the last accepted sample, up to a window beyond `processed`, so after a
    // long silence it no longer holds the whole stretch: take what it still has of it.
    const int64_t n = std::min(processed - settledEnd, onsetRingSamples);
    // The copy may not begin before the ring's oldest held sample.
    const int64_t from = std::max(processed - n, ring.base);
    // After a gap or an incomplete frame reset the ring past `processed`, nothing is kept and no
    // onset is stored.
    if (from < processed && ring.end() >= processed) {
      onset = ring.copy(from, processed);
      onsetEnd = processed;
      onsetValid = true;
    }
  }
  segmentJob job;
  job.event = startEvent(segment + 1);
  queueJob(std::move(job), out);
}

// Stamps the current round and guard setting on the job. The overflow event is built first because
// the job is moved into TrySend. A job lost during a manual window marks the window lost, so
// FinishInputWindow reports errInputWindowLost.
void nativeDecoder::queueJob(segmentJob job, std::vector<SpeechEvent>& out) {
  job.epoch = epoch.load();
  job.skipGuard = guardOff.load();
  SpeechEvent overflow;
  overflow.Kind = SpeechEventKind::Overflow;
  overflow.Generation = job.event.Generation;
  overflow.InputID = job.event.InputID;
  overflow.Recognition.Generation = job.event.Recognition.Generation;
  overflow.Recognition.SegmentID = job.event.Recognition.SegmentID;
  if (queue.TrySend(std::move(job))) return;
  if (window != windowAutomatic) windowLost = true;
  out.push_back(std::move(overflow));
}

void nativeDecoder::drainSegments(std::vector<SpeechEvent>& out) {
  while (!vad->empty()) {
    std::optional<SpeechSegment> seg = vad->front();
    vad->pop();
    if (!seg) break;
    ++segment;
    if (onsetValid) {
      // The detector may have noticed the speech late: its first words join the segment.
      const int64_t held = seg->Start - (onsetEnd - static_cast<int64_t>(onset.size()));
      if (held >= 1 && held <= static_cast<int64_t>(onset.size())) {
        const auto before = std::span<const float>(onset).first(static_cast<size_t>(held));
        const int64_t back = std::min(speechBefore(before, seg->Samples),
                                      std::max<int64_t>(0, seg->Start - settledEnd));
        seg->Samples.insert(seg->Samples.begin(), before.end() - back, before.end());
        seg->Start -= back;
      }
    }
    const int64_t s = seg->Start;
    const int64_t uncut = static_cast<int64_t>(seg->Samples.size());
    int64_t e = s + uncut;
    // The end is clamped to the last real sample, never below the start.
    if (e > clock.total) {
      // The last window of a finished input window was filled up with zeros.
      e = std::max(s, clock.total);
      seg->Samples.resize(static_cast<size_t>(e - s));
    }
    const std::optional<Time> startedAt = clock.at(s, false);
    const std::optional<Time> endedAt = clock.at(e, true);
    const bool speaking = vad->detected();
    // A segment is clean only when the detector ended it (speech stopped) and it does not start
    // inside a disturbed stretch.
    const bool clean = (drop && s < minCleanStart) ? false : !speaking;
    const bool complete = clean && startedAt && endedAt && *endedAt > *startedAt;

    std::vector<float> preRoll;
    if (onsetValid) {
      // `k` counts the onset samples before the (possibly extended) start. Pre-roll is the last
      // 4000 of them. Example: onset [26000, 50000) with s = 47000 gives k = 21000, and pre-roll
      // covers positions [43000, 47000).
      const int64_t k = s + static_cast<int64_t>(onset.size()) - onsetEnd;
      if (k >= 1) {
        const int64_t m = std::min(static_cast<int64_t>(onset.size()), k);
        preRoll.assign(onset.begin() + std::max<int64_t>(0, m - preRollSamples), onset.begin() + m);
      }
      dropOnset();
    }

    segmentJob job;
    job.event.Kind = SpeechEventKind::Final;
    job.event.Generation = generation;
    job.event.InputID = windowInput;
    core::Recognition& r = job.event.Recognition;
    r.Generation = generation;
    r.SegmentID = segment;
    if (startedAt) r.StartedAt = *startedAt;
    if (endedAt) r.EndedAt = *endedAt;
    r.Complete = complete;
    if (complete) {
      // Only a complete segment is recognised and scored; an incomplete one goes out as it is.
      job.samples = std::move(preRoll);
      job.samples.insert(job.samples.end(), seg->Samples.begin(), seg->Samples.end());
      job.guardSamples = job.samples;
      // The guard also hears up to 4000 ring samples after the segment's end.
      std::vector<float> tail = trailingAfter(e, &ring);
      job.guardSamples.insert(job.guardSamples.end(), tail.begin(), tail.end());
    }
    // Advancing `settledEnd` stops later onset extensions and pre-roll from reaching back into
    // this segment.
    settledEnd = std::max(settledEnd, e);
    queueJob(std::move(job), out);

    if (speaking) {
      // Cut while the speech goes on (the detector's 30 s limit): the rest is the next segment.
      voice = true;
      segmentJob next;
      next.event = startEvent(segment + 1);
      queueJob(std::move(next), out);
    }
    // A disturbed stretch ends only when all of these hold: the detector is silent, the stretch
    // began before this segment's end, at least 0.4 s has been fed since it began, and `processed`
    // has passed minCleanStart. A cut made during speech opens a new stretch, so the continuing
    // segment, which begins mid-speech, counts as incomplete.
    if (drop) {
      if (!speaking && dropFrom < s + uncut && processed - dropFrom >= safeSilenceSamples &&
          processed >= minCleanStart) {
        drop = false;
      }
    } else if (speaking) {
      drop = true;
      dropFrom = processed;
      minCleanStart = std::max(minCleanStart, processed + safeSilenceSamples);
    }
    voice = speaking;
  }
}

void nativeDecoder::dropOnset() {
  onset.clear();
  onsetEnd = 0;
  onsetValid = false;
}

// Bumping the epoch makes jobs already queued stale. The window's context is cancelled and
// forgotten under retireMu, following the captureMu-then-retireMu order.
void nativeDecoder::retireRound() {
  std::lock_guard lock(retireMu);
  epoch.fetch_add(1);
  if (retireWindow) retireWindow();
  retireWindow = nullptr;
  windowRetire.reset();
}

// Every position-based field returns to 0 together, so the clock, ring and detector start on one
// new sample line. `segment` is kept, so segment ids never repeat.
void nativeDecoder::retireCapture() {
  retireRound();
  vad->reset();
  pending.clear();
  haveBase = false;
  base = Time{};
  clock.reset();
  voice = false;
  drop = false;
  dropFrom = 0;
  minCleanStart = 0;
  processed = 0;
  ring.reset(0);
  dropOnset();
  settledEnd = 0;
  windowLost = false;
}

Error nativeDecoder::Reset() {
  std::lock_guard lock(captureMu);
  if (!vad) return errDecoderClosed;
  retireCapture();
  window = windowAutomatic;
  windowInput = 0;
  windowGeneration = 0;
  return nullptr;
}

// The window's context derives from `done`, so it also ends at Close. retireMu is taken only after
// captureMu.
Error nativeDecoder::BeginInputWindow(const Context&, uint64_t gen, uint64_t inputID) {
  std::lock_guard lock(captureMu);
  if (!vad) return errDecoderClosed;
  retireCapture();
  window = windowOpen;
  windowInput = inputID;
  windowGeneration = gen;
  std::lock_guard retire(retireMu);
  auto [ctx, cancel] = WithCancel(done);
  windowRetire = ctx;
  retireWindow = cancel;
  return nullptr;
}

// A cancelled or expired context fails before the window is matched.
Error nativeDecoder::FinishInputWindow(const Context& ctx, uint64_t gen, uint64_t inputID) {
  std::lock_guard lock(captureMu);
  if (!vad) return errDecoderClosed;
  if (Error err = ctx.Err()) return err;
  if (window != windowOpen || windowGeneration != gen || windowInput != inputID) {
    return errInputWindowStale;
  }
  window = windowSettled;
  std::vector<SpeechEvent> overflow;
  if (!pending.empty()) {
    // The last words may sit in a part window: fill it up with silence so the detector hears
    // them. Positions count only the real samples.
    const int64_t real = static_cast<int64_t>(pending.size());
    // Example: 200 real samples get 312 zeros of padding, and `processed` grows by 200.
    pending.resize(decoderWindow, 0.0f);
    Error err = vad->accept(pending);
    pending.clear();
    if (err) return err;
    processed += real;
  }
  vad->flush();
  // Overflow events here are not returned; they only mark the window lost.
  drainSegments(overflow);
  if (!overflow.empty()) windowLost = true;

  // The barrier takes the current epoch. If it does not fit the queue, the caller gets
  // errRecognizerQueueFull rather than errInputWindowLost.
  segmentJob barrier;
  barrier.event.Kind = SpeechEventKind::InputFinished;
  barrier.event.Generation = windowGeneration;
  barrier.event.InputID = windowInput;
  if (windowLost) barrier.event.Err = errInputWindowLost;
  barrier.epoch = epoch.load();
  if (!queue.TrySend(std::move(barrier))) return errRecognizerQueueFull;
  return windowLost ? Error(errInputWindowLost) : nullptr;
}

Error nativeDecoder::CancelInputWindow(const Context&, uint64_t gen, uint64_t inputID) {
  std::lock_guard lock(captureMu);
  if (!vad) return errDecoderClosed;
  // A call that matches no window succeeds and changes nothing. After a matching cancel the window
  // is settled, so frames are ignored until Reset or BeginInputWindow.
  if (window != windowAutomatic && windowGeneration == gen && windowInput == inputID) {
    retireCapture();
    window = windowSettled;
    windowInput = 0;
    windowGeneration = 0;
  }
  return nullptr;
}

}  // namespace qv::speech
