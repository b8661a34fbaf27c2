/*
 * Runs one PortAudio stream on top of ringBackend. Open initializes PortAudio, picks a duplex or
 * output-only format, attaches the ring, opens the stream on the ring's bridge and installs the
 * route listener, and unwinds through openCleanup on any failure. Stop drains or aborts according
 * to dropOnStop, which a cancel sets and which Start or an accepted write clears. Close undoes
 * Open in reverse order and joins every error it meets instead of stopping at the first.
 */
#include "internal/audio/stream/portaudio_backend.h"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

namespace qv::audio {

// The PortAudio op table is fixed for the backend's life, while the route ops, the snapshot
// override and the clock go to ringBackend.
paBackend::paBackend(paBackendOptions opts)
    : ringBackend(
          routeSource{opts.RouteOps, opts.QueryOps, std::move(opts.routeSnapshot), opts.clock}),
      pa_(opts.PortAudio) {}

paBackend::~paBackend() { (void)Close(); }

std::unique_ptr<streamBackend> newPaBackend() {
  return std::make_unique<paBackend>(paBackendOptions{});
}

std::unique_ptr<paBackend> newPaBackend(paBackendOptions opts) {
  return std::make_unique<paBackend>(std::move(opts));
}

// Callers zero msg first, so a bridge call that wrote no text yields the generic message.
Error paBackend::bridgeError(const char* msg) const {
  return New(msg[0] != 0 ? msg : "portaudio bridge error");
}

Result<streamFormat> paBackend::Open(const Context& ctx, streamMode mode) {
  outputOnly = mode == streamOutput;
  if (Error err = ctx.Err()) return err;
  // A route listener that Close could not remove also counts as open, so the caller must retry
  // Close before Open works again.
  if (bridge != nullptr || stream != nullptr || routeInstalled()) {
    return New("audio: duplex backend is already open");
  }
  stopped = false;
  char msg[vapaMessageSize] = {};
  const vapa_pa_ops* pa = pa_;

  if (vapa_pa_initialize(pa, msg, sizeof(msg)) != 0) {
    return New(std::string("audio: portaudio initialize: ") + msg);
  }
  initialized = true;

  double rate = 0;
  uint32_t inCh = 0, outCh = 0;
  int rc = outputOnly ? vapa_pick_output_format(pa, &rate, &outCh, msg, sizeof(msg))
                      : vapa_pick_format(pa, &rate, &inCh, &outCh, msg, sizeof(msg));
  if (rc != 0) {
    Error cause = New(std::string(outputOnly ? "audio: no output-only PortAudio format: "
                                             : "audio: no duplex PortAudio format: ") +
                      msg);
    return Join({cause, openCleanup()});
  }

  // The ring must exist before the stream: its bridge is the user data the stream callback
  // receives.
  if (Error err = attachRing(rate, inCh, outCh)) return Join({err, openCleanup()});

  rc = outputOnly ? vapa_open_output_stream(pa, bridge, &stream, msg, sizeof(msg))
                  : vapa_open_stream(pa, bridge, &stream, msg, sizeof(msg));
  if (rc != 0) return Join({bridgeError(msg), openCleanup()});

  if (Error err = installRoute()) return Join({err, openCleanup()});
  return format;
}

Error paBackend::openCleanup() {
  std::vector<Error> errs;
  char msg[vapaMessageSize] = {};
  errs.push_back(uninstallRoute());  // a failure keeps the handle so Close can retry
  if (stream != nullptr) {
    vapa_close_stream(pa_, stream);
    stream = nullptr;
  }
  freeRing();
  if (initialized) {
    initialized = false;
    msg[0] = 0;
    if (vapa_pa_terminate(pa_, msg, sizeof(msg)) != 0) {
      errs.push_back(New(std::string("audio: portaudio terminate: ") + msg));
    }
  }
  return Join(errs);
}

Error paBackend::Start(uint64_t generation) {
  if (bridge == nullptr || stream == nullptr) return New("audio: duplex stream is not open");
  // The generation is begun before the stream runs, so the first callback already writes under it.
  if (Error err = beginRing(generation)) return err;
  char msg[vapaMessageSize] = {};
  if (vapa_start_stream(pa_, stream, msg, sizeof(msg)) != 0) return bridgeError(msg);
  started = true;
  // A cancel from before this start must not turn the next stop into an abort.
  dropOnStop = false;
  return nullptr;
}

Result<double> paBackend::Time() {
  if (stream == nullptr) return Error(errBackendStopped);
  double t = vapa_stream_time(pa_, stream);
  if (std::isnan(t)) return Error(errBackendStopped);
  return t;
}

Error paBackend::Stop() {
  stopped = true;
  // stopped is set even when no stream runs, so writes are refused after any Stop, and a second
  // Stop does nothing.
  if (stream == nullptr || !started) return nullptr;
  started = false;
  // Reading and clearing happen together, so only the first stop after a cancel aborts.
  const bool drop = std::exchange(dropOnStop, false);
  char msg[vapaMessageSize] = {};
  const int rc = drop ? vapa_abort_stream(pa_, stream, msg, sizeof(msg))
                      : vapa_stop_stream(pa_, stream, msg, sizeof(msg));
  if (rc != 0) return bridgeError(msg);
  return nullptr;
}

Result<int> paBackend::Write(const playToken& token, std::span<const float> interleaved) {
  // Only a write that took frames clears the pending abort; an empty write returns 0 and leaves it
  // in place.
  Result<int> n = ringBackend::Write(token, interleaved);
  // A playback after the cancel plays to its end.
  if (n && *n > 0) dropOnStop = false;
  return n;
}

Error paBackend::Close() {
  std::vector<Error> errs;
  char msg[vapaMessageSize] = {};
  errs.push_back(uninstallRoute());
  if (stream != nullptr) {
    // A running stream is aborted, not drained: closing discards whatever the host still holds.
    if (started) {
      started = false;
      msg[0] = 0;
      if (vapa_abort_stream(pa_, stream, msg, sizeof(msg)) != 0) {
        errs.push_back(bridgeError(msg));
      }
    }
    vapa_close_stream(pa_, stream);
    stream = nullptr;
  }
  freeRing();
  if (initialized) {
    initialized = false;
    msg[0] = 0;
    if (vapa_pa_terminate(pa_, msg, sizeof(msg)) != 0) {
      errs.push_back(New(std::string("audio: portaudio terminate: ") + msg));
    }
  }
  return Join(errs);
}

}  // namespace qv::audio
