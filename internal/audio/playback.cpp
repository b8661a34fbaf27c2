// Playback on the duplex device: segments become tokens in the native ring through the
// backend's Write, Seal and Cancel; waiting for ring space; EndPlayback and StopPlayback.

#include <algorithm>
#include <cmath>

#include "internal/audio/device.h"
#include "internal/audio/stream/packet_wake.h"

namespace qv::audio {
namespace {

// The longest a writer waiting for ring space sleeps before it looks at the ring and the device
// clock (for the stall deadline) again; the worker's wake-ups make it return sooner.
constexpr Duration spaceWaitSlice = milliseconds(250);

void interleave(std::span<const float> mono, int channels, std::vector<float>& out) {
  out.resize(mono.size() * static_cast<std::size_t>(channels));
  std::size_t k = 0;
  for (float s : mono) {
    for (int c = 0; c < channels; ++c) out[k++] = s;
  }
}

}  // namespace

void playResampler::convert(std::span<const float> in, std::vector<float>& out) {
  if (in.empty()) return;
  const auto n = static_cast<int64_t>(in.size());
  for (;;) {
    const double fi = std::floor(pos);
    const auto i = static_cast<int64_t>(fi);
    if (i + 1 >= n) break;
    float a = 0, b = 0;
    if (i < 0) {
      a = hasLast ? last : in[0];
      b = in[0];
    } else {
      a = in[static_cast<std::size_t>(i)];
      b = in[static_cast<std::size_t>(i + 1)];
    }
    const auto frac = static_cast<float>(pos - fi);
    out.push_back(a + frac * (b - a));
    pos += step;
  }
  pos -= static_cast<double>(n);
  last = in.back();
  hasLast = true;
}

Error duplexDevice::Play(const Context& ctx, uint64_t id, const core::PCM& pcm) {
  return play(ctx, id, pcm, nullptr);
}

Error duplexDevice::play(const Context& ctx, uint64_t id, const core::PCM& pcm,
                         const std::shared_ptr<outputCueRun>& cue) {
  if (pcm.Samples.empty()) return New("audio: empty playback");
  if (pcm.Rate < 1) return New("audio: playback PCM has no sample rate");
  if (pcm.Samples.size() >
      static_cast<uint64_t>(pcm.Rate) * static_cast<uint64_t>(playMaxSegmentSeconds)) {
    return New("audio: playback segment exceeds two minutes");
  }
  if (Error err = ctx.Err()) return err;
  if (Error err = gate.acquire(ctx)) return err;
  struct gateHold {
    playGate& g;
    ~gateHold() { g.release(); }
  } hold{gate};
  if (Error err = ctx.Err()) return err;

  playToken token;
  streamFormat fmt;
  std::shared_ptr<runSignals> sig;
  {
    std::lock_guard life(lifeMu);
    std::shared_ptr<outputCueRun> owner;
    {
      std::lock_guard lock(dmu);
      owner = cueRun;
    }
    if (owner != cue) return ErrCanceled;  // a cue owns the device, or this cue was pre-empted
    if (!cue) {
      if (Error err = ensureStreamLocked()) return err;
    } else if (Error err = ctx.Err()) {
      return err;
    }
    std::lock_guard lock(dmu);
    if (!running) return New("audio: capture is not running");
    if (endReq) {
      return New("audio: playback was already closed; queue the pieces before EndPlayback");
    }
    ++serial;
    curToken = playToken{gen, id, serial};
    playID = id;
    token = curToken;
    fmt = format;
    sig = run_;
  }

  outputWait wait;
  Error err = queueSegment(ctx, sig, token, pcm, fmt, wait);
  if (err) {
    Error cancelErr;
    {
      std::lock_guard lock(backendMu);
      cancelErr = backend->Cancel(token);
    }
    {
      std::lock_guard lock(dmu);
      if (out.token == token) out = {};
    }
    if (cancelErr && !Is(cancelErr, errStaleToken)) err = Join({err, cancelErr});
  } else {
    {
      std::lock_guard lock(dmu);
      if (out.token != token) out = outputProgress{.token = token};
      out.sealAsked = true;
    }
    for (;;) {
      if (sig->sessionClosed()) {
        err = ErrCanceled;
        break;
      }
      {
        std::lock_guard lock(backendMu);
        err = segmentBlockedLocked(ctx, *sig, token);
        if (!err) err = backend->Seal(token);
      }
      if (!err || !Is(err, errSealFull)) break;
      err = waitOutputSpace(ctx, sig, wait);
      if (err) break;
    }
  }
  if (Is(err, ErrPlaybackStalled)) {
    bool same = false;
    {
      std::lock_guard lock(dmu);
      same = running && run_ == sig;
    }
    // The worker ends the run with it: a failure event and a failure frame follow.
    if (same) sig->offerFailure(err);
  }
  return err;
}

Error duplexDevice::segmentBlockedLocked(const Context& ctx, const runSignals& sig,
                                         const playToken& token) {
  if (Error err = ctx.Err()) return err;
  if (sig.sessionClosed()) return ErrCanceled;
  if (token.Serial <= cancelledSerial) return errStaleToken;
  return nullptr;
}

Error duplexDevice::segmentBlocked(const Context& ctx, const runSignals& sig,
                                   const playToken& token, const outputWait& wait) {
  Error err;
  {
    std::lock_guard lock(backendMu);
    err = segmentBlockedLocked(ctx, sig, token);
  }
  // A run that ended while this writer had been waiting 2 s for room ended because nothing
  // played: report the stall rather than the stop it caused.
  if (err && sig.sessionClosed() && !ctx.Done() && stalledWhileWaiting(wait)) {
    return ErrPlaybackStalled;
  }
  return err;
}

bool duplexDevice::stalledWhileWaiting(const outputWait& wait) {
  if (!wait.started) return false;
  uint64_t consumed = 0;
  {
    std::lock_guard lock(dmu);
    consumed = outputConsumed;
  }
  return consumed == wait.consumed && now() - wait.since >= stallTimeout;
}

Error duplexDevice::queueSegment(const Context& ctx, const std::shared_ptr<runSignals>& sig,
                                 const playToken& token, const core::PCM& pcm,
                                 const streamFormat& fmt, outputWait& wait) {
  std::optional<playResampler> rs;
  const auto inRate = static_cast<double>(pcm.Rate);
  if (inRate != fmt.Rate && inRate > 0 && fmt.Rate > 0) rs = playResampler{inRate / fmt.Rate};
  const int ch = fmt.OutputChannels;
  if (ch <= 0) return New("audio: device output has no channels");

  std::vector<float> scratch;  // the interleaved chunk, or the resampled chunk
  std::vector<float> frames;   // the interleaved chunk after resampling
  scratch.reserve(2 * playChunkInputFrames);
  const std::span<const float> all(pcm.Samples);
  for (std::size_t off = 0; off < all.size(); off += playChunkInputFrames) {
    const auto chunk = all.subspan(off, std::min(playChunkInputFrames, all.size() - off));
    if (Error err = segmentBlocked(ctx, *sig, token, wait)) return err;
    std::vector<float>* inter = &scratch;
    if (rs) {
      scratch.clear();
      rs->convert(chunk, scratch);
      interleave(scratch, ch, frames);
      inter = &frames;
    } else {
      interleave(chunk, ch, scratch);
    }
    const std::size_t total = inter->size() / static_cast<std::size_t>(ch);
    std::size_t done = 0;
    while (done < total) {
      if (Error err = segmentBlocked(ctx, *sig, token, wait)) return err;
      Result<int> took = 0;
      {
        std::lock_guard lock(backendMu);
        if (Error err = segmentBlockedLocked(ctx, *sig, token)) return err;
        took = backend->Write(
            token, std::span<const float>(*inter).subspan(done * static_cast<std::size_t>(ch)));
      }
      if (!took) return took.error();
      if (*took > 0) {
        std::lock_guard lock(dmu);
        noteOutputQueuedLocked(token, static_cast<uint64_t>(*took));
        done += static_cast<std::size_t>(*took);
        continue;
      }
      if (Error err = waitOutputSpace(ctx, sig, wait)) return err;
    }
  }
  return nullptr;
}

Error duplexDevice::waitOutputSpace(const Context& ctx, const std::shared_ptr<runSignals>& sig,
                                    outputWait& wait) {
  Context::Registration wake = ctx.OnDone([sig] { sig->notify(); });
  uint64_t consumed = 0;
  {
    std::lock_guard lock(dmu);
    consumed = outputConsumed;
  }
  const Time t = now();
  if (!wait.started || consumed != wait.consumed) {
    wait.since = t;
    wait.consumed = consumed;
    wait.started = true;
  }
  const Duration remaining = stallTimeout - (t - wait.since);
  if (remaining <= Duration::zero()) return ErrPlaybackStalled;
  // The worker wakes a waiting writer once the driver has played a share of the ring or
  // playing paused; a stop, the run's end and the context's end wake it too. Without news the
  // writer still looks at the ring again after a slice.
  if (sig->waitChange(std::min(remaining, spaceWaitSlice))) return nullptr;
  // Time up counts before the run's end: a stalled writer reports the stall.
  if (stalledWhileWaiting(wait)) return ErrPlaybackStalled;
  if (sig->sessionClosed()) return ErrCanceled;
  if (Error err = ctx.Err()) return err;
  return nullptr;
}

Error duplexDevice::EndPlayback(const Context& ctx, uint64_t id) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard lock(dmu);
  if (Error err = ctx.Err()) return err;
  if (!running) return New("audio: capture is not running");
  if (curToken == playToken{} || id != playID) return New("audio: no playback to close");
  endReq = true;
  // The worker may already know where the audio ends: let it send the completion on time.
  wake_->Post();
  return nullptr;
}

Error duplexDevice::StopPlayback() {
  playToken t;
  std::shared_ptr<runSignals> sig;
  {
    std::lock_guard lock(dmu);
    sig = run_;
    t = curToken;
    curToken = {};
    playID = 0;
    endReq = false;
  }
  if (t == playToken{}) return nullptr;
  Error err;
  {
    std::lock_guard lock(backendMu);
    cancelledSerial = std::max(cancelledSerial, t.Serial);
    err = backend->Cancel(t);
  }
  // A writer of the cancelled playback may be waiting for ring space: let it see the cancel.
  if (sig) sig->offerSpaceWake();
  if (err && !Is(err, errStaleToken)) return err;
  return nullptr;
}

}  // namespace qv::audio
