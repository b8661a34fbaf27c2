/*
 * Implements the ring-backed stream backend shared by its subclasses: attachRing allocates the
 * bridge, its ring and read buffers sized for the largest callback, and beginRing starts a
 * generation. Write, Seal and Cancel forward to the ring's writer functions under cMu, and
 * negative ring codes become errors through paControlError. Read takes one packet into the member
 * buffers, so its Capture and Render views over capBuf and renBuf are overwritten by the next
 * Read. installRoute takes a baseline snapshot; RouteChanged rereads the route after the listener
 * marks it dirty and reports device changes, while format-only changes set invalidated.
 */
#include "internal/audio/stream/ring_backend.h"

#include <limits>
#include <string>

namespace qv::audio {
namespace {

// The ring refuses callbacks above this size, so buffers of this many frames hold any packet and
// va_read cannot return VA_ERR_CAPACITY here.
constexpr size_t maxFrames = VA_MAX_CALLBACK_FRAMES;

va_token nativeToken(const playToken& t) { return va_token{t.Generation, t.ID, t.Serial}; }

}  // namespace

// VA_ERR_STATE and VA_ERR_FULL map to the shared errStaleToken and errSealFull; any other negative
// code gets a message naming the operation and the number.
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

Error ringBackend::attachRing(double rate, uint32_t inputChannels, uint32_t outputChannels) {
  // The ring refuses zero channels, so an output-only stream still gets one input channel; format
  // records 0 input channels, which gives Read an empty Capture and keeps LostCapture false.
  const uint32_t ringIn = outputOnly ? 1 : inputChannels;
  bridge = vapa_bridge_new(rate, ringIn, outputChannels);
  if (bridge == nullptr) return New("audio: duplex ring allocation failed");
  ring = vapa_bridge_ring(bridge);
  // Copies a wake set before the bridge existed, since SetPacketWake only reaches a bridge that is
  // already there.
  bridge->wake.store(wake_.load(), std::memory_order_release);
  // Stereo render, for example, needs 8192 × 2 = 16384 floats.
  capBuf.assign(maxFrames * ringIn, 0.0f);
  renBuf.assign(maxFrames * outputChannels, 0.0f);
  spanC.assign(VA_MAX_SPANS, va_span{});
  spans.clear();
  // With this reserve, the push_back calls in Read stay within capacity, because at most
  // VA_MAX_SPANS spans come back.
  spans.reserve(VA_MAX_SPANS);
  format = streamFormat{rate, outputOnly ? 0 : static_cast<int>(inputChannels),
                        static_cast<int>(outputChannels)};
  return nullptr;
}

bool ringBackend::SetPacketWake(packetWake* wake) {
  wake_.store(wake);
  if (bridge != nullptr) bridge->wake.store(wake, std::memory_order_release);
  return true;
}

void ringBackend::postWake() noexcept {
  if (packetWake* w = wake_.load()) w->Post();
}

void ringBackend::freeRing() {
  vapa_bridge_free(bridge);
  bridge = nullptr;
  ring = nullptr;
  capBuf = {};
  renBuf = {};
  spanC = {};
  spans = {};
  format = streamFormat{};
}

Error ringBackend::beginRing(uint64_t generation) {
  std::lock_guard lock(cMu);
  if (bridge == nullptr) return New("audio: duplex ring is not open");
  int rc = vapa_bridge_begin(bridge, generation);
  if (rc != 0) return New("audio: duplex ring begin failed (" + std::to_string(rc) + ")");
  // Recorded only after a successful begin; Read stamps every packet with it.
  gen = generation;
  return nullptr;
}

Error ringBackend::installRoute() {
  uint32_t inId = vapa_default_device_id(route_.QueryOps, false);
  uint32_t outId = vapa_default_device_id(route_.QueryOps, true);
  // A device id of 0 means the query failed; the input id only matters when the stream captures.
  if (outId == 0 || (!outputOnly && inId == 0)) {
    return New("audio: default audio device query failed");
  }
  char msg[vapaMessageSize] = {};
  if (vapa_route_install(route_.RouteOps, inId, outId, &listener, msg, sizeof(msg)) != 0) {
    return New(msg[0] != 0 ? msg : "audio: route listener error");
  }
  vapa_route_snapshot snap{};
  if (!readSnapshot(&snap)) return New("audio: route snapshot unavailable at open");
  // RouteChanged compares against this baseline; clearing the times drops any pending reread.
  baseline = snap;
  routeOpen = qv::Time{};
  routeNextRead = qv::Time{};
  invalidated = false;
  return nullptr;
}

Error ringBackend::uninstallRoute() {
  if (listener == nullptr) return nullptr;
  char msg[vapaMessageSize] = {};
  if (vapa_route_uninstall(listener, msg, sizeof(msg)) != 0) return New(msg);
  listener = nullptr;
  return nullptr;
}

Result<bool> ringBackend::Read(duplexPacket& packet) {
  if (ring == nullptr) return Error(errBackendStopped);
  // Checked before the ring, so a failed driver is reported instead of Read returning false on an
  // empty queue.
  if (Error err = driverFailure()) return err;
  if (va_fatal(ring) != 0) return New("audio: duplex IO fatal; capture stopped");
  va_packet h{};
  uint32_t count = 0;
  int n = va_read(ring, &h, capBuf.data(), renBuf.data(), maxFrames, spanC.data(), VA_MAX_SPANS,
                  &count);
  // 0 means no packet is waiting.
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
  // A lost packet also counts as lost render and lost capture, because its audio never reached the
  // reader.
  packet.LostRender =
      (f & (VA_FLAG_PACKET_LOST | VA_FLAG_OUTPUT_UNDERFLOW | VA_FLAG_OUTPUT_OVERFLOW)) != 0;
  packet.LostCapture =
      format.InputChannels != 0 && (f & (VA_FLAG_PACKET_LOST | VA_FLAG_INPUT_MISSING |
                                         VA_FLAG_INPUT_UNDERFLOW | VA_FLAG_INPUT_OVERFLOW)) != 0;
  return true;
}

Result<int> ringBackend::Write(const playToken& token, std::span<const float> interleaved) {
  if (ring == nullptr || stopped) return Error(errBackendStopped);
  const int ch = format.OutputChannels;
  // A stereo payload of 7 floats, for example, fails here; an empty payload passes and returns 0
  // frames taken.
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
    // Only the ring call runs under cMu, which keeps this backend the ring's single writer.
    rc = va_write(ring, nativeToken(token), interleaved.data(), static_cast<uint32_t>(frames));
  }
  if (rc < 0) return paControlError(rc, "write");
  return rc;
}

Error ringBackend::Seal(const playToken& token) {
  if (ring == nullptr || stopped) return errBackendStopped;
  int rc;
  {
    std::lock_guard lock(cMu);
    rc = va_seal(ring, nativeToken(token));
  }
  return rc < 0 ? paControlError(rc, "seal") : nullptr;
}

Error ringBackend::Cancel(const playToken& token) {
  if (ring == nullptr || stopped) return errBackendStopped;
  int rc;
  {
    std::lock_guard lock(cMu);
    rc = va_cancel(ring, nativeToken(token));
  }
  if (rc < 0) return paControlError(rc, "cancel");
  // Runs only after the ring accepted the cancel, and outside cMu.
  dropQueuedOutput();
  return nullptr;
}

bool ringBackend::readSnapshot(vapa_route_snapshot* out) {
  // When set, the injected source replaces the platform read entirely.
  if (route_.routeSnapshot) {
    std::optional<paRouteSnapshot> s = route_.routeSnapshot();
    if (!s) return false;
    *out = vapa_route_snapshot{s->InputDevice,   s->OutputDevice, s->InputRate,
                               s->InputChannels, s->OutputRate,   s->OutputChannels};
    return true;
  }
  int rc = outputOnly ? vapa_route_read_output_snapshot(route_.QueryOps, out)
                      : vapa_route_read_snapshot(route_.QueryOps, out);
  return rc == 0;
}

bool ringBackend::sameRoute(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const {
  // An output-only stream compares only the output side of the snapshots.
  return outputOnly ? vapa_route_same_output(&a, &b) != 0 : vapa_route_same(&a, &b) != 0;
}

bool ringBackend::sameDevices(const vapa_route_snapshot& a, const vapa_route_snapshot& b) const {
  return outputOnly ? vapa_route_devices_same_output(&a, &b) != 0
                    : vapa_route_devices_same(&a, &b) != 0;
}

Result<bool> ringBackend::RouteChanged() {
  if (listener == nullptr) return Error(errBackendStopped);
  qv::Time now = route_.clock->Now();
  // A dirty flag opens a reread window at this time; further dirty flags move its start later.
  if (vapa_route_take_dirty(listener) != 0) routeOpen = now;
  if (routeOpen == qv::Time{} || now < routeNextRead) return false;
  // After routeUnreadableLimit (2 s) of failed reads the window closes without a report.
  if (now - routeOpen > routeUnreadableLimit) {
    routeOpen = qv::Time{};
    routeNextRead = qv::Time{};
    return false;
  }
  // Rereads at most every 50 ms: a failed read at t = 0 is next tried at t = 50 ms.
  routeNextRead = now + routeReadRetry;
  vapa_route_snapshot snap{};
  if (!readSnapshot(&snap)) return false;
  routeOpen = qv::Time{};
  routeNextRead = qv::Time{};
  if (sameRoute(snap, baseline)) return false;
  // Devices are compared before the baseline moves, so the new snapshot becomes the next baseline.
  bool devicesChanged = !sameDevices(snap, baseline);
  baseline = snap;
  if (devicesChanged) return true;
  // Same devices with a different rate or channel count: reported through StreamInvalidated, not
  // as a route change.
  invalidated = true;
  return false;
}

// Stays true until installRoute clears it.
bool ringBackend::StreamInvalidated() { return invalidated; }

}  // namespace qv::audio
