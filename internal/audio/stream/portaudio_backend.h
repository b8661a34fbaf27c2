#pragma once
// paBackend: the stream backend over one PortAudio stream on the default devices.
//
// It opens the stream duplex (capture and playback on one clock) or output-only, attaches a
// duplex ring through the native bridge, installs the route listener and offers the device the
// packet reader, the playback writer and the stream clock (see streamBackend in packet.h).
//
// Threads and the ring's writer lock: see ringBackend. A stop drains what the host holds, unless
// the last playback was cancelled: then it aborts, and the cancelled audio does not sound.

#include <memory>

#include "internal/audio/stream/portaudio_bridge.h"
#include "internal/audio/stream/ring_backend.h"

namespace qv::audio {

// Where the backend reaches the platform; the defaults are the real PortAudio and sound server.
struct paBackendOptions {
  const vapa_pa_ops* PortAudio = vapaRealPaOps();
  const vapa_route_ops* RouteOps = vapaRealRouteOps();
  const vapa_query_ops* QueryOps = vapaRealQueryOps();
  // Replaces the platform snapshot read in RouteChanged when set; nullopt = not readable.
  std::function<std::optional<paRouteSnapshot>()> routeSnapshot;
  Clock* clock = &RealClock();
};

class paBackend final : public ringBackend {
 public:
  explicit paBackend(paBackendOptions opts);
  ~paBackend() override;
  paBackend(const paBackend&) = delete;
  paBackend& operator=(const paBackend&) = delete;

  Error Close() override;
  Result<streamFormat> Open(const Context& ctx, streamMode mode) override;
  Error Start(uint64_t generation) override;
  Error Stop() override;
  Result<double> Time() override;
  Result<int> Write(const playToken& token, std::span<const float> interleaved) override;

 private:
  Error openCleanup();
  Error bridgeError(const char* msg) const;
  // PortAudio cannot drop what the host already holds while the stream runs; what it offers is
  // aborting instead of draining when the stream stops, which a cancel asks for here.
  void dropQueuedOutput() override { dropOnStop = true; }

  const vapa_pa_ops* const pa_;
  PaStream* stream = nullptr;
  bool initialized = false;
  bool started = false;
  // The last playback was cancelled and nothing was written since: stopping aborts the stream
  // (what the host holds is dropped) rather than draining it. Under the backend lock.
  bool dropOnStop = false;
};

// A backend on the real PortAudio and sound server.
std::unique_ptr<streamBackend> newPaBackend();
std::unique_ptr<paBackend> newPaBackend(paBackendOptions opts);

}  // namespace qv::audio
