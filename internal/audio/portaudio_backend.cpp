/*
 * Runs the stream backend over one PortAudio stream through the native bridge. Open initializes
 * PortAudio, picks a duplex or output-only format, allocates the ring and its scratch buffers,
 * opens the stream and installs the route listener, and undoes all of it on any failure. Start
 * begins the ring for a generation and starts the stream. Read copies one ring packet into member
 * buffers, and Write, Seal and Cancel pass token-tagged playback control to the ring under cMu.
 * RouteChanged compares route snapshots with the one taken at open.
 */
#include "internal/audio/portaudio_backend.h"

#include <cmath>
#include <limits>
#include <string>

namespace qv::audio {
namespace {

// Size of one ring packet's frames and the capacity of the scratch buffers Read hands to va_read.
constexpr size_t maxFrames = VA_MAX_CALLBACK_FRAMES;

va_token nativeToken(const playToken& t) { return va_token{t.Generation, t.ID, t.Serial}; }

}  // namespace

// Maps a negative ring code to an error. Stale-token and full-seal codes return the shared
// sentinel errors so callers can compare them, and any unknown code keeps its number in the text.
Error paControlError(int code, const char* what) {
  std::string w(what);
  switch (code) {
    case VA_ERR_ARGS:
      return New("audio: duplex " + w + " rejected: invalid arguments");
    case VA_ERR_STATE:
      return errStaleToken;
    case VA_ERR_FATAL:
      return New("audio: duplex " + w + " rejected: IO fatal");
    case VA_ERR_FULL:
      return errSealFull;
    case VA_ERR_CAPACITY:
      return New("audio: duplex " + w + " rejected: capacity");
    default:
      return New("audio: duplex " + w + " failed (" + std::to_string(code) + ")");
  }
}

paBackend::paBackend(paBackendOptions opts) : opts_(std::move(opts)) {}

// Close's error is discarded because a destructor cannot report it.
paBackend::~paBackend() { (void)Close(); }

std::unique_ptr<streamBackend> newPaBackend() {
  return std::make_unique<paBackend>(paBackendOptions{});
}

std::unique_ptr<paBackend> newPaBackend(paBackendOptions opts) {
  return std::make_unique<paBackend>(std::move(opts));
}

Error paBackend::bridgeError(const char* msg) const {
  // An empty bridge message falls back to a generic text.
  return New(msg[0] != 0 ? msg : "portaudio bridge error");
}

// Also resets the ring pointer, which lives inside the bridge and must not outlive it.
void paBackend::freeRing() {
  vapa_bridge_free(bridge);
  bridge = nullptr;
  ring = nullptr;
  capBuf = {};
  renBuf = {};
  spanC = {};
  spans = {};
}

Result<streamFormat> paBackend::Open(const Context& ctx, streamMode mode) {
  // Set before any early return, because openCleanup and readSnapshot consult it.
  outputOnly = mode == streamOutput;
  if (Error err = ctx.Err()) return err;
  // Refuses a second Open while any resource of an earlier one is still held, including a listener
  // that failed to uninstall.
  if (bridge != nullptr || stream != nullptr || listener != nullptr) {
    return New("audio: duplex backend is already open");
  }
  stopped = false;
  char msg[vapaMessageSize] = {};
  const vapa_pa_ops* pa = opts_.PortAudio;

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

  // An output-only stream still gets a one-channel input side in the ring; its capture is
  // always missing.
  uint32_t ringIn = outputOnly ? 1 : inCh;
  bridge = vapa_bridge_new(rate, ringIn, outCh);
  if (bridge == nullptr) {
    return Join({New("audio: duplex ring allocation failed"), openCleanup()});
  }
  ring = vapa_bridge_ring(bridge);
  // Buffers are sized for the largest packet so that va_read never needs more room. The capture
  // buffer follows the ring's input width, which is 1 even for output-only.
  capBuf.assign(maxFrames * ringIn, 0.0f);
  renBuf.assign(maxFrames * outCh, 0.0f);
  spanC.assign(VA_MAX_SPANS, va_span{});
  spans.clear();
  spans.reserve(VA_MAX_SPANS);
  // Reports zero input channels for output-only, so Read hands out empty capture.
  format = streamFormat{rate, outputOnly ? 0 : static_cast<int>(inCh), static_cast<int>(outCh)};

  rc = outputOnly ? vapa_open_output_stream(pa, bridge, &stream, msg, sizeof(msg))
                  : vapa_open_stream(pa, bridge, &stream, msg, sizeof(msg));
  if (rc != 0) return Join({bridgeError(msg), openCleanup()});

  uint32_t inId = vapa_default_device_id(opts_.QueryOps, false);
  uint32_t outId = vapa_default_device_id(opts_.QueryOps, true);
  // An id of zero means the query failed. The input id matters only for duplex.
  if (outId == 0 || (!outputOnly && inId == 0)) {
    return Join({New("audio: default audio device query failed"), openCleanup()});
  }

  msg[0] = 0;
  if (vapa_route_install(opts_.RouteOps, inId, outId, &listener, msg, sizeof(msg)) != 0) {
    return Join({New(msg[0] != 0 ? msg : "audio: route listener error"), openCleanup()});
  }
  vapa_route_snapshot snap{};
  // The snapshot taken at open becomes the baseline that RouteChanged compares against.
  if (!readSnapshot(&snap)) {
    return Join({New("audio: route snapshot unavailable at open"), openCleanup()});
  }
  baseline = snap;
  routeOpen = qv::Time{};
  routeNextRead = qv::Time{};
  invalidated = false;
  return format;
}

// Undoes a partial Open in reverse order. The stream was never started, so it is closed without an
// abort.
Error paBackend::openCleanup() {
  std::vector<Error> errs;
  char msg[vapaMessageSize] = {};
  if (listener != nullptr) {
    if (vapa_route_uninstall(listener, msg, sizeof(msg)) != 0) {
      errs.push_back(New(msg));  // keep the handle so Close can retry
    } else {
      listener = nullptr;
    }
  }
  if (stream != nullptr) {
    vapa_close_stream(opts_.PortAudio, stream);
    stream = nullptr;
  }
  freeRing();
  format = streamFormat{};
  if (initialized) {
    initialized = false;
    msg[0] = 0;
    if (vapa_pa_terminate(opts_.PortAudio, msg, sizeof(msg)) != 0) {
      errs.push_back(New(std::string("audio: portaudio terminate: ") + msg));
    }
  }
  return Join(errs);
}

Error paBackend::Start(uint64_t generation) {
  // Checked first without the lock, then the ring is checked again under cMu, since it is the
  // ring's writer lock.
  if (bridge == nullptr || stream == nullptr) return New("audio: duplex stream is not open");
  {
    std::lock_guard lock(cMu);
    if (bridge == nullptr) return New("audio: duplex ring is not open");
    int rc = vapa_bridge_begin(bridge, generation);
    if (rc != 0) return New("audio: duplex ring begin failed (" + std::to_string(rc) + ")");
    // Recorded only after the ring begins, and Read stamps every packet with it.
    gen = generation;
  }
  char msg[vapaMessageSize] = {};
  if (vapa_start_stream(opts_.PortAudio, stream, msg, sizeof(msg)) != 0) return bridgeError(msg);
  started = true;
  return nullptr;
}

Result<bool> paBackend::Read(duplexPacket& packet) {
  // Read does not check `stopped`, so packets already in the ring can still be drained after Stop.
  if (ring == nullptr) return Error(errBackendStopped);
  if (va_fatal(ring) != 0) return New("audio: duplex IO fatal; capture stopped");
  va_packet h{};
  uint32_t count = 0;
  int n = va_read(ring, &h, capBuf.data(), renBuf.data(), maxFrames, spanC.data(), VA_MAX_SPANS,
                  &count);
  // A zero count means no packet is waiting, which is not an error.
  if (n == 0) return false;
  if (n < 0) return New("audio: duplex packet read failed (" + std::to_string(n) + ")");

  const auto frames = static_cast<size_t>(n);
  packet.Generation = gen;
  packet.CallbackSequence = h.sequence;
  packet.CurrentTime = h.current;
  packet.Capture = timedChunk{h.input_first, h.adc, format.Rate, format.InputChannels,
                              std::span<const float>(capBuf.data(), frames * format.InputChannels)};
  packet.Render = timedChunk{h.output_first, h.dac, format.Rate, format.OutputChannels,
                             std::span<const float>(renBuf.data(), frames * format.OutputChannels)};
  spans.clear();
  for (uint32_t i = 0; i < count; i++) {
    const va_span& s = spanC[i];
    spans.push_back(playSpan{playToken{s.token.generation, s.token.id, s.token.serial},
                             static_cast<int>(s.from), static_cast<int>(s.to), s.sealed != 0});
  }
  packet.Spans = spans;
  const uint32_t f = h.flags;
  packet.LostPacket = (f & VA_FLAG_PACKET_LOST) != 0;
  packet.LostSpans = (f & VA_FLAG_SPANS_LOST) != 0;
  packet.LostRender =
      (f & (VA_FLAG_PACKET_LOST | VA_FLAG_OUTPUT_UNDERFLOW | VA_FLAG_OUTPUT_OVERFLOW)) != 0;
  // Output-only streams have zero input channels and so never report lost capture, even though the
  // ring's input is always missing.
  packet.LostCapture =
      format.InputChannels != 0 && (f & (VA_FLAG_PACKET_LOST | VA_FLAG_INPUT_MISSING |
                                         VA_FLAG_INPUT_UNDERFLOW | VA_FLAG_INPUT_OVERFLOW)) != 0;
  return true;
}

Result<int> paBackend::Write(const playToken& token, std::span<const float> interleaved) {
  if (ring == nullptr || stopped) return Error(errBackendStopped);
  const int ch = format.OutputChannels;
  // A payload must hold whole frames; 6 floats on 2 channels is 3 frames, 5 floats is rejected.
  if (ch <= 0 || interleaved.size() % static_cast<size_t>(ch) != 0) {
    return New("audio: playback payload is not " + std::to_string(ch) + "-channel interleaved");
  }
  if (interleaved.empty()) return 0;
  size_t frames = interleaved.size() / static_cast<size_t>(ch);
  // The ring takes at most 0.24 s per call, so offering more than fits an int changes nothing.
  if (frames > static_cast<size_t>(std::numeric_limits<int>::max())) {
    frames = static_cast<size_t>(std::numeric_limits<int>::max());
  }
  int rc;
  {
    std::lock_guard lock(cMu);
    rc = va_write(ring, nativeToken(token), interleaved.data(), static_cast<uint32_t>(frames));
  }
  if (rc < 0) return paControlError(rc, "write");
  // A non-negative code is returned unchanged as the ring's count for this write.
  return rc;
}

Error paBackend::Seal(const playToken& token) {
  if (ring == nullptr || stopped) return errBackendStopped;
  int rc;
  {
    std::lock_guard lock(cMu);
    rc = va_seal(ring, nativeToken(token));
  }
  return rc < 0 ? paControlError(rc, "seal") : nullptr;
}

Error paBackend::Cancel(const playToken& token) {
  if (ring == nullptr || stopped) return errBackendStopped;
  int rc;
  {
    std::lock_guard lock(cMu);
    rc = va_cancel(ring, nativeToken(token));
  }
  return rc < 0 ? paControlError(rc, "cancel") : nullptr;
}

// Read from the stream's own clock; a NaN means the stream no longer has one.
Result<double> paBackend::Time() {
  if (stream == nullptr) return Error(errBackendStopped);
  double t = vapa_stream_time(opts_.PortAudio, stream);
  if (std::isnan(t)) return Error(errBackendStopped);
  return t;
}

Error paBackend::Stop() {
  // Set before anything else, so Write, Seal and Cancel refuse even when the stream never started.
  stopped = true;
  if (stream == nullptr || !started) return nullptr;
  started = false;
  char msg[vapaMessageSize] = {};
  if (vapa_stop_stream(opts_.PortAudio, stream, msg, sizeof(msg)) != 0) return bridgeError(msg);
  return nullptr;
}

// Frees everything in reverse order of Open and collects every failure instead of stopping at the
// first.
Error paBackend::Close() {
  std::vector<Error> errs;
  char msg[vapaMessageSize] = {};
  if (listener != nullptr) {
    // A failed uninstall keeps the handle, so a later Close can retry and Open keeps refusing.
    if (vapa_route_uninstall(listener, msg, sizeof(msg)) != 0) {
      errs.push_back(New(msg));
    } else {
      listener = nullptr;
    }
  }
  if (stream != nullptr) {
    if (started) {
      started = false;
      msg[0] = 0;
      // A started stream is aborted rather than stopped.
      if (vapa_abort_stream(opts_.PortAudio, stream, msg, sizeof(msg)) != 0) {
        errs.push_back(bridgeError(msg));
      }
    }
    vapa_close_stream(opts_.PortAudio, stream);
    stream = nullptr;
  }
  freeRing();
  if (initialized) {
    initialized = false;
    msg[0] = 0;
    if (vapa_pa_terminate(opts_.PortAudio, msg, sizeof(msg)) != 0) {
      errs.push_back(New(std::string("audio: portaudio terminate: ") + msg));
    }
  }
  return Join(errs);
}

bool paBackend::readSnapshot(vapa_route_snapshot* out) {
  // An injected snapshot source, when set, replaces the platform read.
  if (opts_.routeSnapshot) {
    std::optional<paRouteSnapshot> s = opts_.routeSnapshot();
    if (!s) return false;
    *out = vapa_route_snapshot{s->InputDevice,   s->OutputDevice, s->InputRate,
                               s->InputChannels, s->OutputRate,   s->OutputChannels};
    return true;
  }
  int rc = outputOnly ? vapa_route_read_output_snapshot(opts_.QueryOps, out)
                      : vapa_route_read_snapshot(opts_.QueryOps, out);
  return rc == 0;
}

bool paBackend::sameRoute(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const {
  return outputOnly ? vapa_route_same_output(&a, &b) != 0 : vapa_route_same(&a, &b) != 0;
}

bool paBackend::sameDevices(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const {
  return outputOnly ? vapa_route_devices_same_output(&a, &b) != 0
                    : vapa_route_devices_same(&a, &b) != 0;
}

// The listener's dirty flag opens a read window. Snapshots are retried every routeReadRetry until
// one reads or routeUnreadableLimit passes: dirty at 0 s and unreadable, reads at 0, 0.05, 0.10 s
// and so on, until the window is dropped after 2 s and the result is false.
Result<bool> paBackend::RouteChanged() {
  if (listener == nullptr) return Error(errBackendStopped);
  qv::Time now = opts_.clock->Now();
  // A new dirty flag restarts the window even when one is already open.
  if (vapa_route_take_dirty(listener) != 0) routeOpen = now;
  if (routeOpen == qv::Time{} || now < routeNextRead) return false;
  if (now - routeOpen > routeUnreadableLimit) {
    routeOpen = qv::Time{};
    routeNextRead = qv::Time{};
    return false;
  }
  routeNextRead = now + routeReadRetry;
  vapa_route_snapshot snap{};
  if (!readSnapshot(&snap)) return false;
  routeOpen = qv::Time{};
  routeNextRead = qv::Time{};
  // When the same devices show a changed format, `invalidated` is set and stays set until the next
  // Open. Only a change of device returns true, and either case moves the baseline.
  if (sameRoute(snap, baseline)) return false;
  bool devicesChanged = !sameDevices(snap, baseline);
  baseline = snap;
  if (devicesChanged) return true;
  invalidated = true;
  return false;
}

bool paBackend::StreamInvalidated() { return invalidated; }

}  // namespace qv::audio
