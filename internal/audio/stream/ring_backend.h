#pragma once
// ringBackend: what every stream backend over the native duplex ring shares.
//
// A driver (PortAudio's callback, or the sound server's own stream events) feeds the ring through
// the bridge (portaudio_bridge.h) once per 10 ms buffer; this base reads the packets out, is the
// ring's single writer for playback (Write, Seal, Cancel, the begin in Start) and watches the
// route: the listener raises a flag, RouteChanged compares snapshots of the default devices.
// Subclasses own the driver side: Open, Start, Stop, Close and Time.
//
// Threads: the device serialises Open, Start, Stop, Close, Write, Seal and Cancel under its
// backend lock; Read, Time, RouteChanged and StreamInvalidated come from the device's worker.
// `cMu` makes Write, Seal, Cancel and the ring begin the ring's single writer; nothing is called
// with it held except the ring's writer functions.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/audio/pipeline/packet.h"
#include "internal/audio/stream/portaudio_bridge.h"
#include "internal/audio/stream/route_listener.h"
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

// Where a backend reads the route; the defaults are the real sound server.
struct routeSource {
  const vapa_route_ops* RouteOps = vapaRealRouteOps();
  const vapa_query_ops* QueryOps = vapaRealQueryOps();
  // Replaces the platform snapshot read in RouteChanged when set; nullopt = not readable.
  std::function<std::optional<paRouteSnapshot>()> routeSnapshot;
  Clock* clock = &RealClock();
};

class ringBackend : public streamBackend {
 public:
  Error Cancel(const playToken& token) override;
  Result<bool> Read(duplexPacket& packet) override;
  Result<bool> RouteChanged() override;
  Error Seal(const playToken& token) override;
  bool SetPacketWake(packetWake* wake) override;
  bool StreamInvalidated() override;
  Result<int> Write(const playToken& token, std::span<const float> interleaved) override;

 protected:
  explicit ringBackend(routeSource route) : route_(std::move(route)) {}

  // Makes the bridge and its ring for the format (an output-only stream still has a one-channel
  // input side in the ring, always missing) and the read buffers; sets `format`.
  Error attachRing(double rate, uint32_t inputChannels, uint32_t outputChannels);
  void freeRing();
  // Begins the ring for `generation` under cMu.
  Error beginRing(uint64_t generation);
  // Installs the route listener on the default devices and takes the baseline snapshot.
  Error installRoute();
  // Removes the listener; on failure it keeps the handle so a later call can retry.
  Error uninstallRoute();
  // Why Read fails before touching the ring (a driver gone); null when the driver is fine.
  virtual Error driverFailure() { return nullptr; }
  // A playback was cancelled: output the driver has already taken from the ring and still holds
  // (queued in a sound server) should not sound either. Nothing by default.
  virtual void dropQueuedOutput() {}
  bool routeInstalled() const { return listener != nullptr; }
  // Wakes the packet reader (the driver failed: its next Read says so).
  void postWake() noexcept;

  vapa_bridge* bridge = nullptr;
  va_duplex* ring = nullptr;
  streamFormat format;
  bool stopped = false;
  bool outputOnly = false;

 private:
  bool readSnapshot(vapa_route_snapshot* out);
  bool sameRoute(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const;
  bool sameDevices(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const;

  const routeSource route_;
  std::atomic<packetWake*> wake_{nullptr};  // set before Open, read by driver threads
  std::mutex cMu;                           // the ring's writer side
  uint64_t gen = 0;
  std::vector<float> capBuf;
  std::vector<float> renBuf;
  std::vector<va_span> spanC;
  std::vector<playSpan> spans;
  vapa_route_listener* listener = nullptr;
  vapa_route_snapshot baseline{};
  qv::Time routeOpen{};
  qv::Time routeNextRead{};
  bool invalidated = false;
};

// The error for a negative ring code of the writer operation `what` ("write", "seal", "cancel").
Error paControlError(int code, const char* what);

}  // namespace qv::audio
