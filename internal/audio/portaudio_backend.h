#pragma once
// paBackend: the stream backend over one PortAudio stream on the default devices.
//
// It opens the stream duplex (capture and playback on one clock) or output-only, attaches a
// duplex ring through the native bridge, installs the route listener and offers the device the
// packet reader, the playback writer and the stream clock (see streamBackend in packet.h).
//
// Threads: the device serialises Open, Start, Stop, Close, Write, Seal and Cancel under its
// backend lock; Read, Time, RouteChanged and StreamInvalidated come from the device's worker.
// `cMu` makes Write, Seal, Cancel and the ring begin in Start the ring's single writer; it is the
// only lock here and nothing is called with it held except the ring's writer functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/audio/packet.h"
#include "internal/audio/portaudio_bridge.h"
#include "internal/audio/route_listener.h"
#include "internal/base/clock.h"

namespace qv::audio {

inline constexpr Duration routeReadRetry = milliseconds(50);
inline constexpr Duration routeUnreadableLimit = seconds(2);

struct paRouteSnapshot {
  uint32_t InputDevice = 0;
  uint32_t OutputDevice = 0;
  double InputRate = 0;
  uint32_t InputChannels = 0;
  double OutputRate = 0;
  uint32_t OutputChannels = 0;
};

// Where the backend reaches the platform; the defaults are the real PortAudio and sound server.
struct paBackendOptions {
  const vapa_pa_ops* PortAudio = vapaRealPaOps();
  const vapa_route_ops* RouteOps = vapaRealRouteOps();
  const vapa_query_ops* QueryOps = vapaRealQueryOps();
  // Replaces the platform snapshot read in RouteChanged when set; nullopt = not readable.
  std::function<std::optional<paRouteSnapshot>()> routeSnapshot;
  Clock* clock = &RealClock();
};

class paBackend final : public streamBackend {
 public:
  explicit paBackend(paBackendOptions opts);
  ~paBackend() override;
  paBackend(const paBackend&) = delete;
  paBackend& operator=(const paBackend&) = delete;

  Error Cancel(const playToken& token) override;
  Error Close() override;
  Result<streamFormat> Open(const Context& ctx, streamMode mode) override;
  Result<bool> Read(duplexPacket& packet) override;
  Result<bool> RouteChanged() override;
  Error Seal(const playToken& token) override;
  Error Start(uint64_t generation) override;
  Error Stop() override;
  bool StreamInvalidated() override;
  Result<double> Time() override;
  Result<int> Write(const playToken& token, std::span<const float> interleaved) override;

 private:
  Error openCleanup();
  void freeRing();
  Error bridgeError(const char* msg) const;
  bool readSnapshot(vapa_route_snapshot* out);
  bool sameRoute(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const;
  bool sameDevices(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const;

  const paBackendOptions opts_;
  std::mutex cMu;  // the ring's writer side
  vapa_bridge* bridge = nullptr;
  va_duplex* ring = nullptr;
  PaStream* stream = nullptr;
  vapa_route_listener* listener = nullptr;
  streamFormat format;
  uint64_t gen = 0;
  vapa_route_snapshot baseline{};
  bool initialized = false;
  bool started = false;
  bool stopped = false;
  std::vector<float> capBuf;
  std::vector<float> renBuf;
  std::vector<va_span> spanC;
  std::vector<playSpan> spans;
  qv::Time routeOpen{};
  qv::Time routeNextRead{};
  bool invalidated = false;
  bool outputOnly = false;
};

// A backend on the real PortAudio and sound server.
std::unique_ptr<streamBackend> newPaBackend();
std::unique_ptr<paBackend> newPaBackend(paBackendOptions opts);

// The error for a negative ring code of the writer operation `what` ("write", "seal", "cancel").
Error paControlError(int code, const char* what);

}  // namespace qv::audio
