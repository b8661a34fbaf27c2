#pragma once
// pulseBackend: the stream backend over the sound server's own protocol (PulseAudio, which
// PipeWire also serves), for Linux desktops.
//
// PortAudio reaches such a server through ALSA's plugin, whose buffer stamps jitter by
// milliseconds and whose underruns go unreported, so the echo's true delay moves under the
// canceller. Here one record and one playback stream run on the server's event thread and feed
// the duplex ring through the same bridge as PortAudio's callback. Capture paces the duplex
// stream: every 10 ms of captured audio is one driver buffer, whose output goes straight to the
// playback stream behind a fixed cushion, so both sides move the same frames on one clock. The
// buffers' capture and playout times are counted in frames from the server's latest timing
// reply for each stream (pulse_timing.h), not from libpulse's interpolation between replies; the
// duplex buffers start once both streams' replies place this run's audio, asked for as its
// first capture comes (until then capture is dropped and as much silence played). An underrun
// or overflow the server reports, or a hole in the capture, is flagged on its side of the next
// buffer. An output-only stream is paced by the server's requests for playback data.
//
// Threads: the device serialises Open, Start, Stop, Close, Write, Seal and Cancel; Read, Time,
// RouteChanged and StreamInvalidated come from its worker. The server's event thread (a
// threaded main loop) runs every stream callback and touches only the bridge, the ring and the
// driver's own state below. Open, Start, Stop and Close take the loop's lock to talk to the
// server; every wait for the server has a deadline, so a hung server fails them instead of
// blocking. A lost server makes Read fail ("audio: sound server connection lost: ...").
// The event thread asks for a raised priority as it starts (pulseBackendOptions::RaiseThread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/audio/stream/ring_backend.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace qv::audio {

// The event thread's name: short enough for the system to show whole (a profiler can then tell
// its cost from the route listener's loops, named "quenlith.audio.route-...").
inline constexpr char streamThreadName[] = "qv-audio-stream";

struct pulseBackendOptions {
  std::string Server;  // the server to reach; empty for the session's default
  routeSource Route;
  Duration ServerTimeout = seconds(5);  // longest wait for any answer from the server
  // Raises the calling thread's priority; the event thread calls it as it starts (none: it
  // keeps the priority it was started with).
  std::function<void()> RaiseThread;
};

class pulseBackend final : public ringBackend {
 public:
  explicit pulseBackend(pulseBackendOptions opts);
  ~pulseBackend() override;
  pulseBackend(const pulseBackend&) = delete;
  pulseBackend& operator=(const pulseBackend&) = delete;

  Error Close() override;
  Result<streamFormat> Open(const Context& ctx, streamMode mode) override;
  Error Start(uint64_t generation) override;
  Error Stop() override;
  Result<double> Time() override;

 private:
  struct driver;

  Error driverFailure() override;
  void dropQueuedOutput() override;
  Error openCleanup();
  Error connectLocked(const Context& ctx);
  Error openStreamsLocked();
  void dropLocked();
  bool waitLocked(const std::function<bool()>& done, Duration limit);
  bool waitOperationLocked(pa_operation* op);
  Error serverError(const std::string& what);

  const pulseBackendOptions opts_;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // guarded by the loop lock
  pa_stream* record = nullptr;    // guarded by the loop lock
  pa_stream* playback = nullptr;  // guarded by the loop lock
  std::unique_ptr<driver> drv;    // its fields are the event thread's while the loop runs
  bool started = false;
  std::atomic<int> lostCode{0};  // the server error that ended the connection; 0 while it lives

  friend class pulseBackendTestPeer;
};

// Whether a sound server answers the native protocol within `limit`.
bool PulseServerAnswers(Duration limit = milliseconds(1500));

// A backend on the session's sound server, its event thread at the raised priority of the audio
// threads (thread_priority.h).
std::unique_ptr<streamBackend> newPulseBackend();
std::unique_ptr<pulseBackend> newPulseBackend(pulseBackendOptions opts);

// The backend for this machine: the sound server's own protocol when a server answers,
// PortAudio otherwise.
std::unique_ptr<streamBackend> newPlatformBackend();

}  // namespace qv::audio
