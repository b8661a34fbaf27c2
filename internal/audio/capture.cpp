// The capture pump: one worker tick's worth of packets through the clock checks, the playback
// bookkeeping and the duplex pipeline, then the route, stall and deadline checks.

#include <algorithm>
#include <cmath>

#include "internal/audio/device.h"
#include "internal/audio/device_log.h"
#include "internal/base/gofmt.h"

namespace qv::audio {
namespace {

// Slack for comparing stream times in seconds, so readings that differ only by rounding are
// neither backward nor an advance.
constexpr double clockTolerance = 0.000001;  // seconds
// A packet lagging the stream clock by more than this counts as the worker falling behind.
constexpr double lagThreshold = 0.25;        // seconds

}  // namespace

// Returns true when a packet shows capture moving forward. The first packet that has samples and
// no loss sets the baseline; later ones count only when FirstSample grows and At is not earlier
// than the kept At by more than clockTolerance. Empty or lost packets never count, so they cannot
// refresh the stall timer in pumpOnce.
bool duplexDevice::captureProgress::observe(const duplexPacket& p) {
  const timedChunk& c = p.Capture;
  if (c.Samples.empty() || p.LostCapture || p.LostPacket) return false;
  if (!have) {
    have = true;
    first = c.FirstSample;
    at = c.At;
    return true;
  }
  if (c.FirstSample > first && c.At >= at - clockTolerance) {
    first = c.FirstSample;
    // The kept At never moves back, not even within the tolerance.
    at = std::max(at, c.At);
    return true;
  }
  return false;
}

// Logs once on falling behind and once on catching up, with the worst lag seen in between, rather
// than once per packet. For example, lags of 0.3, 0.5 and 0.1 s log "behind by 300 ms" and then
// "caught up; worst lag 500 ms".
void duplexDevice::lateness::note(double age) {
  if (age > lagThreshold) {
    if (!behind) {
      behind = true;
      deviceLog(
          Sprintf("audio: duplex worker behind the stream by %.0f ms; processing on", age * 1000));
    }
    worst = std::max(worst, age);
    return;
  }
  if (behind) {
    deviceLog(Sprintf("audio: duplex worker caught up; worst lag %.0f ms", worst * 1000));
    behind = false;
    worst = 0;
  }
}

// Returning false with err still null means the clock failed after the session closed; pumpOnce
// then returns that null error as a quiet end.
bool duplexDevice::backendTime(workerRun& run, workerState& /*st*/, double& out, Error& err) {
  Result<double> t = backend->Time();
  if (!t) {
    // A clock that cannot be read after the run ended is no failure.
    if (!run.sig->sessionClosed()) {
      err = Errorf("%w read failed: %w", Error(ErrStreamClock), t.error());
    }
    return false;
  }
  if (!std::isfinite(*t)) {
    err = Errorf("%w is not finite", Error(ErrStreamClock));
    return false;
  }
  out = *t;
  return true;
}

// While lastStream is NaN, the reading is simply recorded. A reading more than clockTolerance
// below lastStream is an error. One within the tolerance is a stall, tolerated until stallTimeout
// of wall time has passed since the last advance. A larger reading records the new time and the
// wall time.
Error duplexDevice::checkStreamClock(workerState& st, double t) {
  if (!std::isnan(st.lastStream)) {
    if (t < st.lastStream - clockTolerance) {
      return Errorf("%w went backward from %.6f to %.6f", Error(ErrStreamClock), st.lastStream, t);
    }
    if (t <= st.lastStream + clockTolerance) {
      if (now() - st.lastAdvanceWall > stallTimeout) {
        return Errorf("%w stalled at %.6f for over %s", Error(ErrStreamClock), t, stallTimeout);
      }
      return nullptr;
    }
  }
  st.lastStream = t;
  st.lastAdvanceWall = now();
  return nullptr;
}

// Reads up to packetsPerWorkerWake packets, checking the stream clock after each one. Afterwards
// it reads the clock once more and checks the route, the capture stall and the pipeline deadline.
// more is true only when the full quota was read, so packets may still be waiting.
duplexDevice::pumpResult duplexDevice::pumpOnce(workerRun& run, workerState& st) {
  bool more = false;
  for (int i = 0; i < packetsPerWorkerWake; ++i) {
    if (run.sig->sessionClosed()) return {};
    Result<bool> got = backend->Read(st.packet);
    if (!got) {
      // A stopped backend counts as an ordinary end only when the session has also closed.
      if (Is(got.error(), errBackendStopped) && run.sig->sessionClosed()) return {};
      return {0, Errorf("audio: read duplex packet: %w", newReadFailure(got.error()))};
    }
    if (!*got) break;
    if (i + 1 == packetsPerWorkerWake) more = true;
    double t = 0;
    Error err;
    if (!backendTime(run, st, t, err)) return {0, err};
    if (Error e = checkStreamClock(st, t)) return {0, e};

    const duplexPacket& p = st.packet;
    // A packet from another generation is skipped after the clock checks, but it still uses up one
    // read of the quota.
    if (p.Generation != run.gen) continue;
    if (p.LostSpans) return {0, Error(ErrMetadataLost)};
    // Lag is the stream time minus the packet's CurrentTime.
    st.lag.note(t - p.CurrentTime);
    if (run.pipe && st.capture.observe(p)) st.lastCaptureWall = now();

    bool firstOutput = false;
    playToken traced;
    uint64_t tracedID = 0;
    {
      std::lock_guard lock(dmu);
      // Consumption of the current playback is compared before and after this packet's spans
      // within one dmu hold. The packet that takes it from 0 to a positive value marks first
      // output, which is logged after the lock is released and only while startup tracing is on.
      const bool following = curToken != playToken{} && out.token == curToken;
      const uint64_t before = following ? out.consumed : 0;
      for (const playSpan& s : p.Spans) {
        if (s.Token.Generation == run.gen && s.From < s.To) {
          // Only spans of this run's generation with To past From add their length to
          // outputConsumed, but every span still goes to noteOutputReceiptLocked.
          outputConsumed += static_cast<uint64_t>(s.To - s.From);
        }
        noteOutputReceiptLocked(s);
      }
      const uint64_t after = (curToken != playToken{} && out.token == curToken) ? out.consumed : 0;
      if (before == 0 && after > 0 && startupTraceAt != Time{}) {
        firstOutput = true;
        traced = curToken;
        tracedID = playID;
      }
    }
    if (firstOutput) {
      deviceLog(Sprintf("timing: audio generation=%d playback=%d stage=first_output at_ms=%d",
                        traced.Generation, tracedID, unixMillis(now())));
    }
    trackSpans(p, st.tracker);

    if (run.pipe) {
      Result<std::vector<Frame>> batch = run.pipe->Accept(p);
      if (!batch) return {0, Errorf("%w: %w", Error(ErrPipeline), batch.error())};
      deliverFrames(run, *batch);
    }
  }

  double t = 0;
  Error err;
  if (!backendTime(run, st, t, err)) return {0, err};
  if (Error e = checkStreamClock(st, t)) return {0, e};

  Result<bool> changed = backend->RouteChanged();
  if (!changed) {
    if (run.sig->sessionClosed()) return {t, nullptr};
    return {0, Errorf("%w: %w", Error(ErrRouteCheck), changed.error())};
  }
  if (*changed) return {0, Errorf("%w; capture stopped", Error(ErrRouteChanged))};
  if (!run.pipe) return {t, nullptr, more};
  // Applies only with a pipeline: if observe has reported no forward capture for stallTimeout,
  // capture has stalled.
  if (now() - st.lastCaptureWall > stallTimeout) {
    return {0, Errorf("%w for over %s", Error(ErrCaptureStalled), stallTimeout)};
  }
  // A worker catching up on a backlog has not yet read what the alignment waits for: its wait,
  // dated by the driver's clock, is judged against the stream's time only once the ring is read.
  if (more) return {t, nullptr, more};
  // Reached only when the ring is drained and a pipeline exists.
  if (Error e = run.pipe->CheckDeadline(t)) return {0, Errorf("%w: %w", Error(ErrDeadline), e)};
  return {t, nullptr, more};
}

// Each frame goes to the frames channel without blocking; if the channel is full, the frame is
// dropped and the loss is marked in the pipeline. The first shipment of samples in a run sets
// captureSeen and clears startupRebuilt, and while tracing it logs the time since the stream
// start.
void duplexDevice::deliverFrames(workerRun& run, std::vector<Frame>& batch) {
  bool shipped = false;
  for (Frame& f : batch) {
    if (run.sig->sessionClosed()) break;
    const bool hasSamples = !f.PCM.Samples.empty();
    if (frames.TrySend(std::move(f))) {
      // A frame without samples does not count as shipped, so it never triggers the first-frame
      // bookkeeping.
      shipped = shipped || hasSamples;
    } else {
      // Never wait for the reader: drop, and let the next frame say so.
      run.pipe->MarkDeliveryLoss();
    }
  }
  if (!shipped) return;
  bool seenBefore = false;
  Time trace{};
  uint64_t g = 0;
  {
    std::lock_guard lock(dmu);
    seenBefore = captureSeen;
    trace = startupTraceAt;
    g = gen;
    captureSeen = true;
    startupRebuilt = false;
  }
  if (!seenBefore && trace != Time{}) {
    const Time at = now();
    deviceLog(Sprintf("timing: audio generation=%d stage=first_frame at_ms=%d elapsed_ms=%d", g,
                      unixMillis(at),
                      std::chrono::duration_cast<milliseconds>(at - trace).count()));
  }
}

}  // namespace qv::audio
