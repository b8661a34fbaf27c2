// Playback bookkeeping the worker keeps on every packet and tick: what the ring took and played
// for the latest token (the watchdog), where that token ends on the stream clock (completion),
// and the playback's completion and failure events.

#include "internal/audio/device.h"

namespace qv::audio {

// Adds n frames the ring accepted for the current token; a zero count or an older token changes
// nothing. A new token starts the counters from zero. The watchdog arms when frames are still
// unplayed or a requested seal is unseen, and an already armed timer keeps its start, so later
// writes do not push back a running stall deadline.
void duplexDevice::noteOutputQueuedLocked(const playToken& token, uint64_t n) {
  if (n == 0 || token != curToken) return;
  if (out.token != token) out = outputProgress{.token = token};
  out.accepted += n;
  if (!out.armed && (out.consumed < out.accepted || out.sealAsked)) {
    out.armed = true;
    out.since = now();
  }
}

// Counts the frames a played span consumed and notes the first seal seen, for the current token
// only. Any progress restarts the timer and keeps it armed only while work is left.
void duplexDevice::noteOutputReceiptLocked(const playSpan& span) {
  if (curToken == playToken{} || span.Token != curToken) return;
  if (out.token != curToken) out = outputProgress{.token = curToken};
  bool progress = false;
  if (span.From < span.To) {
    out.consumed += static_cast<uint64_t>(span.To - span.From);
    progress = true;
  }
  if (span.Sealed && !out.sealSeen) {
    out.sealSeen = true;
    progress = true;
  }
  if (progress) {
    // For example, accepted 960 and consumed 960 with a seal asked but not yet seen: the watchdog
    // stays armed.
    out.armed = out.consumed < out.accepted || (out.sealAsked && !out.sealSeen);
    out.since = now();
  }
}

// Keeps the latest stream-clock time at which the current token's frames end. curToken is read
// under dmu, and the spans are walked without the lock.
void duplexDevice::trackSpans(const duplexPacket& p, playTracker& tracker) {
  playToken cur;
  {
    std::lock_guard lock(dmu);
    cur = curToken;
  }
  // A token change drops the previous token's end and seal, so they cannot complete the new
  // playback.
  if (tracker.token != cur) tracker = playTracker{.token = cur};
  if (cur == playToken{}) return;
  const double rate = p.Render.Rate;
  // End time is the render start plus To frames at the render rate: At 10.0, To 480, rate 48000
  // gives 10.01. A rate of zero or less falls back to At.
  auto endOf = [&](int to) { return rate > 0 ? p.Render.At + to / rate : p.Render.At; };
  for (const playSpan& s : p.Spans) {
    if (s.Token != cur) continue;
    if (s.From < s.To) {
      const double end = endOf(s.To);
      if (!tracker.haveEnd || end > tracker.end) tracker.end = end;
      tracker.haveEnd = true;
    }
    if (s.Sealed) {
      tracker.sealed = true;
      // A seal with no frames before it still sets an end, so an empty sealed playback can
      // complete.
      if (!tracker.haveEnd) {
        tracker.end = endOf(s.To);
        tracker.haveEnd = true;
      }
    }
  }
}

// Called per tick: stalled only when the watchdog was armed longer than stallTimeout with work
// still outstanding. An unarmed backlog arms here, so the earliest stall comes one timeout after
// this call.
Error duplexDevice::checkOutputProgress() {
  std::lock_guard lock(dmu);
  if (curToken == playToken{}) {
    out = {};
    return nullptr;
  }
  if (out.token != curToken) {
    out = outputProgress{.token = curToken};
    return nullptr;
  }
  if (out.consumed >= out.accepted && (!out.sealAsked || out.sealSeen)) {
    out.armed = false;
    return nullptr;
  }
  if (out.armed) return now() - out.since > stallTimeout ? Error(ErrPlaybackStalled) : nullptr;
  out.armed = true;
  out.since = now();
  return nullptr;
}

// Fires once end was requested, the seal was seen and the end time has passed on the stream clock.
// It then clears the token, id and request, so a repeat call returns nullopt.
std::optional<PlaybackEvent> duplexDevice::completionEvent(playTracker& tracker,
                                                           double streamTime) {
  std::lock_guard lock(dmu);
  if (curToken == playToken{} || tracker.token != curToken || !endReq || !tracker.sealed ||
      !tracker.haveEnd || tracker.end > streamTime) {
    return std::nullopt;
  }
  PlaybackEvent ev{gen, playID, now(), nullptr};
  curToken = {};
  playID = 0;
  endReq = false;
  return ev;
}

// Leaves curToken as it is and carries the caller's generation with a zero time.
std::optional<PlaybackEvent> duplexDevice::playbackFailureEvent(const Error& failure,
                                                                uint64_t generation) {
  std::lock_guard lock(dmu);
  if (curToken == playToken{}) return std::nullopt;
  return PlaybackEvent{generation, playID, Time{}, failure};
}

}  // namespace qv::audio
