#include "internal/audio/stream/pulse_backend.h"

#include <portaudio.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/audio/pipeline/alignment.h"
#include "internal/audio/stream/portaudio_backend.h"
#include "internal/audio/stream/portaudio_bridge.h"
#include "internal/audio/stream/pulse_timing.h"
#include "internal/audio/stream/pulse_wait.h"
#include "internal/audio/stream/stream_clock.h"
#include "internal/audio/stream/thread_priority.h"

namespace qv::audio {
namespace {

constexpr double pulseRate = 48000;
constexpr uint32_t pulseInputChannels = 1;
constexpr uint32_t pulseOutputChannels = 2;
constexpr uint32_t bufferFrames = 480;  // one 10 ms driver buffer at 48 kHz
// Silence queued ahead of the first duplex buffer: room for capture that arrives in bursts and
// for this process or the server running late on a loaded machine (each underrun restarts the
// canceller).
constexpr uint32_t cushionFrames = 12 * bufferFrames;
// The playback stream's target fill for an output-only stream (and its request size).
constexpr uint32_t outputTargetFrames = 4 * bufferFrames;
// A capture stamp this far from where the stream's frames put it means the server dropped
// captured audio (our reader fell behind): the buffer is flagged as an input overflow.
constexpr double captureJump = 0.030;

double streamNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t frameBytes(uint32_t channels) { return sizeof(float) * channels; }

// Seconds of latency the server reports for `s`; `fallback` while it has no timing yet.
double latencyOf(pa_stream* s, double fallback) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (s == nullptr || pa_stream_get_latency(s, &usec, &negative) != 0) return fallback;
  const double seconds = static_cast<double>(usec) / 1e6;
  return negative != 0 ? -seconds : seconds;
}

// The oldest a timing reply can plausibly be when its callback reads it, seconds.
constexpr double replyAgeLimit = 0.25;

// The latest timing reply of `s`, on the stream clock. The server stamps its figures with the
// wall clock; read as the reply arrives, they are moments old, so only that moment's difference
// between the wall and the stream clock counts. An age that makes no sense (the wall clock was
// set meanwhile) gives way to libpulse's estimate of the transport time.
timingReply replyOf(pa_stream* s, bool playback) {
  timingReply r;
  const pa_timing_info* ti = s != nullptr ? pa_stream_get_timing_info(s) : nullptr;
  if (ti == nullptr) return r;
  timeval wall{};
  gettimeofday(&wall, nullptr);
  double age = static_cast<double>(wall.tv_sec - ti->timestamp.tv_sec) +
               static_cast<double>(wall.tv_usec - ti->timestamp.tv_usec) / 1e6;
  if (!(age >= 0 && age < replyAgeLimit)) {
    age = std::min(static_cast<double>(ti->transport_usec) / 1e6, replyAgeLimit);
  }
  r.at = streamNow() - age;
  if (playback) {
    // The byte the sink read last sounds after the sink's own latency.
    r.index = ti->read_index;
    r.offset = static_cast<double>(ti->sink_usec) / 1e6;
    r.usable = ti->read_index_corrupt == 0 && ti->playing != 0;
  } else {
    // The byte last queued was captured the source's latency earlier; on a monitor source that
    // is the moment it was rendered, and it sounds the sink's latency later.
    r.index = ti->write_index;
    r.offset = (static_cast<double>(ti->sink_usec) - static_cast<double>(ti->source_usec)) / 1e6;
    r.usable = ti->write_index_corrupt == 0;
  }
  return r;
}

}  // namespace

// The event thread's side of the stream: the capture gathered into 10 ms buffers, the output
// buffer, and flags the server's callbacks raise for the next buffer.
struct pulseBackend::driver {
  pulseBackend* owner = nullptr;
  vapa_bridge* bridge = nullptr;
  bool outputOnly = false;
  uint32_t inCh = pulseInputChannels;
  uint32_t outCh = pulseOutputChannels;
  std::vector<float> acc;  // captured frames not yet in a buffer
  size_t accFrames = 0;
  double accAt = 0;      // capture time of acc's first frame
  bool accHave = false;  // accAt is known
  std::vector<float> out;
  std::vector<float> silence;  // one buffer of silent output
  uint32_t status = 0;         // PortAudio status bits for the next buffer
  bool running = false;
  serverTiming playTiming;   // the playback stream's timing replies
  serverTiming recTiming;    // the record stream's
  bool timingAsked = false;  // replies were asked for once the first capture came

  sideLine captureLine;
  sideLine renderLine;  // output-only
  pairedLine playout;   // duplex: playout held against capture

  void begin() {
    accFrames = 0;
    accHave = false;
    status = 0;
    captureLine.reset(pulseRate);
    renderLine.reset(pulseRate);
    playout.reset();
    // This run's audio starts at the playback's write index and the record's read index now.
    const pa_timing_info* play = pa_stream_get_timing_info(owner->playback);
    const pa_timing_info* rec =
        owner->record != nullptr ? pa_stream_get_timing_info(owner->record) : nullptr;
    playTiming.reset(pulseRate * static_cast<double>(frameBytes(outCh)),
                     play != nullptr ? play->write_index : 0);
    recTiming.reset(pulseRate * static_cast<double>(frameBytes(inCh)),
                    rec != nullptr ? rec->read_index : 0);
    timingAsked = false;
    running = true;
  }

  // Asks the server for both streams' figures now; false when it could not be asked.
  bool askTiming() {
    for (pa_stream* s : {owner->playback, owner->record}) {
      if (s == nullptr) continue;
      pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr);
      if (op == nullptr) return false;
      pa_operation_unref(op);
    }
    return true;
  }

  // Both streams' figures describe them running: the duplex buffers can be stamped.
  bool timed() const { return playTiming.ready() && recTiming.ready(); }

  // One driver buffer through the bridge: `input` may be null (output-only). The stamps become
  // steady lines; a line that had to re-anchor flags its side of the buffer.
  void tick(const float* input, double rawAdc) {
    const double now = streamNow();
    // This buffer's output goes in at the playback's write index now.
    const pa_timing_info* ti = pa_stream_get_timing_info(owner->playback);
    const double rawDac = playTiming.ready() && ti != nullptr && ti->write_index_corrupt == 0
                              ? playTiming.timeOf(ti->write_index)
                              : now + latencyOf(owner->playback, cushionFrames / pulseRate);
    bool jumped = false;
    va_packet info{};
    info.current = now;
    if (input != nullptr) {
      info.adc = captureLine.step(bufferFrames, rawAdc, jumped);
      if (jumped) status |= paInputOverflow;
      const bool lost = (status & (paOutputUnderflow | paOutputOverflow | paInputOverflow)) != 0;
      info.dac = playout.step(info.adc, rawAdc, rawDac, lost, jumped);
    } else {
      info.dac = renderLine.step(bufferFrames, rawDac, jumped);
    }
    if (jumped) status |= paOutputUnderflow;
    info.flags = status & 0x1f;
    status = 0;
    vapa_bridge_io(bridge, input, out.data(), bufferFrames, &info);
    pa_stream_write(owner->playback, out.data(), bufferFrames * frameBytes(outCh), nullptr, 0,
                    PA_SEEK_RELATIVE);
  }

  void onCapture(pa_stream* s) {
    if (!running || (!outputOnly && !timed())) {
      // Corked or stopping: nothing to pair the audio with. Or just started, before the
      // server's figures place this run's audio on both streams: the audio could not be placed
      // in time, so it goes, and as much silence goes out as its buffers would have sent,
      // keeping the playback at the fill the paced buffers continue from. The figures are
      // asked for as the first audio comes (the sink is rendering then): libpulse's own
      // requests come ever further apart and may all have been answered before it.
      if (running && !timingAsked) timingAsked = askTiming();
      const void* data = nullptr;
      size_t n = 0;
      size_t frames = 0;
      while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
        frames += n / frameBytes(inCh);
        pa_stream_drop(s);
      }
      while (running && frames > 0) {
        const size_t take = std::min<size_t>(frames, bufferFrames);
        pa_stream_write(owner->playback, silence.data(), take * frameBytes(outCh), nullptr, 0,
                        PA_SEEK_RELATIVE);
        frames -= take;
      }
      return;
    }
    const size_t stride = frameBytes(inCh);
    bool stamped = false;
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) != 0 || n == 0) break;
      if (!stamped && (!accHave || accFrames + n / stride >= bufferFrames)) {
        // Stamped only when this audio completes a buffer (or starts the first): the server
        // may send the capture in pieces of a few frames, hundreds of times a second. The
        // oldest unread byte sits at the read index; the gathered frames came before it.
        stamped = true;
        const pa_timing_info* ti = pa_stream_get_timing_info(s);
        const double oldest = ti != nullptr && ti->read_index_corrupt == 0
                                  ? recTiming.timeOf(ti->read_index)
                                  : streamNow() - latencyOf(s, 0);
        const double measured = oldest - static_cast<double>(accFrames) / pulseRate;
        if (accHave && std::abs(measured - accAt) > captureJump) status |= paInputOverflow;
        accAt = measured;
        accHave = true;
      }
      if (data == nullptr) {
        // A hole: the server lost captured audio.
        status |= paInputOverflow;
      } else {
        const auto* samples = static_cast<const float*>(data);
        size_t frames = n / stride;
        size_t at = 0;
        while (frames > 0) {
          const size_t take = std::min(frames, acc.size() / inCh - accFrames);
          std::memcpy(acc.data() + accFrames * inCh, samples + at * inCh, take * stride);
          accFrames += take;
          at += take;
          frames -= take;
          drain();
        }
      }
      pa_stream_drop(s);
    }
  }

  // Every whole buffer gathered so far goes through the bridge.
  void drain() {
    size_t done = 0;
    while (accFrames - done >= bufferFrames) {
      tick(acc.data() + done * inCh, accAt);
      accAt += bufferFrames / pulseRate;
      done += bufferFrames;
    }
    if (done > 0) {
      std::memmove(acc.data(), acc.data() + done * inCh, (accFrames - done) * frameBytes(inCh));
      accFrames -= done;
    }
  }

  void onPlaybackRequest(size_t bytes) {
    if (!running || !outputOnly) return;
    const size_t stride = frameBytes(outCh);
    for (size_t frames = 0; frames * stride < bytes; frames += bufferFrames) {
      tick(nullptr, 0);
    }
  }

  static void captureCb(pa_stream* s, size_t, void* self) {
    static_cast<driver*>(self)->onCapture(s);
  }
  static void writeCb(pa_stream*, size_t bytes, void* self) {
    static_cast<driver*>(self)->onPlaybackRequest(bytes);
  }
  static void underflowCb(pa_stream*, void* self) {
    auto* d = static_cast<driver*>(self);
    if (d->running) d->status |= paOutputUnderflow;
  }
  static void overflowCb(pa_stream*, void* self) {
    auto* d = static_cast<driver*>(self);
    if (d->running) d->status |= paOutputOverflow;
  }

  // A timing reply of `s` arrived (libpulse's own request or ours).
  static void timingCb(pa_stream* s, void* self) {
    auto* d = static_cast<driver*>(self);
    const bool playback = s == d->owner->playback;
    (playback ? d->playTiming : d->recTiming).update(replyOf(s, playback));
  }
};

namespace {

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Completion of a stream operation: wakes the waiter, which reads the operation's state.
void streamDone(pa_stream*, int, void* loop) {
  signalLoop(static_cast<pa_threaded_mainloop*>(loop));
}

}  // namespace

pulseBackend::pulseBackend(pulseBackendOptions opts) : ringBackend(opts.Route), opts_(opts) {}

pulseBackend::~pulseBackend() { (void)Close(); }

std::unique_ptr<streamBackend> newPulseBackend() {
  pulseBackendOptions opts;
  opts.RaiseThread = [] { (void)RaiseAudioThread(); };
  return std::make_unique<pulseBackend>(std::move(opts));
}

std::unique_ptr<pulseBackend> newPulseBackend(pulseBackendOptions opts) {
  return std::make_unique<pulseBackend>(std::move(opts));
}

std::unique_ptr<streamBackend> newPlatformBackend() {
  if (PulseServerAnswers()) return newPulseBackend();
  return newPaBackend();
}

Error pulseBackend::serverError(const std::string& what) {
  int code = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
  if (code == 0) code = PA_ERR_UNKNOWN;
  return New("audio: sound server " + what + ": " + pa_strerror(code));
}

bool pulseBackend::waitLocked(const std::function<bool()>& done, Duration limit) {
  return pulseWaitLocked(loop, done, limit);
}

bool pulseBackend::waitOperationLocked(pa_operation* op) {
  return pulseWaitOperationLocked(loop, op, opts_.ServerTimeout,
                                  [&] { return lostCode.load() != 0; });
}

Error pulseBackend::connectLocked(const Context& ctx) {
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), "quenlith-voice");
  if (context == nullptr) return New("audio: sound server context allocation failed");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* self) {
        auto* b = static_cast<pulseBackend*>(self);
        const pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
          int code = pa_context_errno(c);
          int expected = 0;
          b->lostCode.compare_exchange_strong(expected,
                                              code != 0 ? code : PA_ERR_CONNECTIONTERMINATED);
          b->postWake();
        }
        signalLoop(b->loop);
      },
      this);
  const char* server = opts_.Server.empty() ? nullptr : opts_.Server.c_str();
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return serverError("connect");
  }
  const bool ready = waitLocked(
      [&] {
        const pa_context_state_t st = pa_context_get_state(context);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st) || ctx.Done();
      },
      opts_.ServerTimeout);
  if (Error err = ctx.Err()) return err;
  if (!ready) return New("audio: sound server did not answer in time");
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return serverError("connect");
  return nullptr;
}

Error pulseBackend::openStreamsLocked() {
  const uint32_t inCh = pulseInputChannels, outCh = pulseOutputChannels;
  auto stateCb = [](pa_stream* s, void* self) {
    auto* b = static_cast<pulseBackend*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
      int code = pa_context_errno(pa_stream_get_context(s));
      int expected = 0;
      b->lostCode.compare_exchange_strong(expected, code != 0 ? code : PA_ERR_CONNECTIONTERMINATED);
      b->postWake();
    }
    signalLoop(b->loop);
  };
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  const auto bytes = [](uint32_t frames, uint32_t ch) {
    return static_cast<uint32_t>(frames * frameBytes(ch));
  };

  pa_sample_spec outSpec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(pulseRate),
                         static_cast<uint8_t>(outCh)};
  playback = pa_stream_new(context, "quenlith-voice playback", &outSpec, nullptr);
  if (playback == nullptr) return serverError("playback stream");
  pa_stream_set_state_callback(playback, stateCb, this);
  pa_stream_set_write_callback(playback, driver::writeCb, drv.get());
  pa_stream_set_underflow_callback(playback, driver::underflowCb, drv.get());
  pa_stream_set_overflow_callback(playback, driver::overflowCb, drv.get());
  pa_stream_set_latency_update_callback(playback, driver::timingCb, drv.get());
  // Duplex: the cushion starts the stream and capture keeps it at that fill. Output-only: the
  // server asks for a buffer at a time to keep its target.
  const uint32_t target = outputOnly ? outputTargetFrames : 2 * cushionFrames;
  pa_buffer_attr playAttr{static_cast<uint32_t>(-1), bytes(target, outCh),
                          outputOnly ? static_cast<uint32_t>(-1) : bytes(cushionFrames, outCh),
                          bytes(bufferFrames, outCh), static_cast<uint32_t>(-1)};
  if (pa_stream_connect_playback(playback, nullptr, &playAttr, flags, nullptr, nullptr) < 0) {
    return serverError("playback stream");
  }
  if (!outputOnly) {
    pa_sample_spec inSpec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(pulseRate),
                          static_cast<uint8_t>(inCh)};
    record = pa_stream_new(context, "quenlith-voice capture", &inSpec, nullptr);
    if (record == nullptr) return serverError("capture stream");
    pa_stream_set_state_callback(record, stateCb, this);
    pa_stream_set_read_callback(record, driver::captureCb, drv.get());
    pa_stream_set_latency_update_callback(record, driver::timingCb, drv.get());
    pa_buffer_attr recAttr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                           static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                           bytes(bufferFrames, inCh)};
    if (pa_stream_connect_record(record, nullptr, &recAttr, flags) < 0) {
      return serverError("capture stream");
    }
  }
  const bool ready = waitLocked(
      [&] {
        for (pa_stream* s : {playback, record}) {
          if (s != nullptr && pa_stream_get_state(s) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return true;
            return false;
          }
        }
        return true;
      },
      opts_.ServerTimeout);
  if (!ready) return New("audio: sound server did not open the streams in time");
  for (pa_stream* s : {playback, record}) {
    if (s != nullptr && pa_stream_get_state(s) != PA_STREAM_READY) {
      return serverError(s == playback ? "playback stream" : "capture stream");
    }
  }
  return nullptr;
}

Result<streamFormat> pulseBackend::Open(const Context& ctx, streamMode mode) {
  outputOnly = mode == streamOutput;
  if (Error err = ctx.Err()) return err;
  if (bridge != nullptr || loop != nullptr || routeInstalled()) {
    return New("audio: duplex backend is already open");
  }
  stopped = false;
  lostCode.store(0);
  if (Error err = attachRing(pulseRate, pulseInputChannels, pulseOutputChannels)) {
    return Join({err, openCleanup()});
  }
  drv = std::make_unique<driver>();
  drv->owner = this;
  drv->bridge = bridge;
  drv->outputOnly = outputOnly;
  drv->acc.assign(VA_MAX_CALLBACK_FRAMES * pulseInputChannels, 0.0f);
  drv->out.assign(bufferFrames * pulseOutputChannels, 0.0f);
  drv->silence.assign(bufferFrames * pulseOutputChannels, 0.0f);

  loop = pa_threaded_mainloop_new();
  if (loop == nullptr)
    return Join({New("audio: sound server loop allocation failed"), openCleanup()});
  pa_threaded_mainloop_set_name(loop, streamThreadName);
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    return Join({New("audio: sound server loop did not start"), openCleanup()});
  }
  pa_threaded_mainloop_lock(loop);
  if (opts_.RaiseThread) {
    // On the event thread itself, before it runs any stream; queued under the loop's lock, as
    // every change to the loop's events must be.
    pa_threaded_mainloop_once_unlocked(
        loop,
        [](pa_threaded_mainloop*, void* self) {
          static_cast<pulseBackend*>(self)->opts_.RaiseThread();
        },
        this);
  }
  Error err = connectLocked(ctx);
  if (!err) err = openStreamsLocked();
  pa_threaded_mainloop_unlock(loop);
  if (err) return Join({err, openCleanup()});

  if (Error err = installRoute()) return Join({err, openCleanup()});
  return format;
}

void pulseBackend::dropLocked() {
  for (pa_stream** s : {&record, &playback}) {
    if (*s == nullptr) continue;
    pa_stream_set_state_callback(*s, nullptr, nullptr);
    pa_stream_set_read_callback(*s, nullptr, nullptr);
    pa_stream_set_write_callback(*s, nullptr, nullptr);
    pa_stream_set_underflow_callback(*s, nullptr, nullptr);
    pa_stream_set_overflow_callback(*s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(*s, nullptr, nullptr);
    pa_stream_disconnect(*s);
    pa_stream_unref(*s);
    *s = nullptr;
  }
  if (context != nullptr) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
}

Error pulseBackend::openCleanup() {
  Error route = uninstallRoute();  // a failure keeps the handle so Close can retry
  if (loop != nullptr) {
    pa_threaded_mainloop_lock(loop);
    dropLocked();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
  // The event thread is gone: nothing touches the driver or the ring any more.
  drv.reset();
  freeRing();
  started = false;
  return route;
}

Error pulseBackend::Start(uint64_t generation) {
  if (bridge == nullptr || loop == nullptr) return New("audio: duplex stream is not open");
  if (Error err = beginRing(generation)) return err;
  pa_threaded_mainloop_lock(loop);
  Error err;
  if (lostCode.load() != 0) {
    err = driverFailure();
  } else {
    driver& d = *drv;
    d.begin();
    if (!outputOnly) {
      // The cushion of silence the capture-paced buffers follow.
      std::vector<float> silence(cushionFrames * pulseOutputChannels, 0.0f);
      pa_stream_write(playback, silence.data(), silence.size() * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
    }
    // Playback first: capture paces it, so it must be running when the first buffer comes.
    for (pa_stream* s : {playback, record}) {
      if (s == nullptr) continue;
      if (!waitOperationLocked(pa_stream_cork(s, 0, streamDone, loop))) {
        err = serverError("stream start");
        break;
      }
    }
    // Figures that describe the streams running, rather than the corked ones libpulse asked
    // for before the uncork.
    if (!err && !d.askTiming()) err = serverError("stream timing");
    if (outputOnly && !err) {
      // The request that came while corked was not answered: fill the target now.
      d.onPlaybackRequest(pa_stream_writable_size(playback));
    }
  }
  pa_threaded_mainloop_unlock(loop);
  if (err) return err;
  started = true;
  return nullptr;
}

Error pulseBackend::Stop() {
  stopped = true;
  if (loop == nullptr || !started) return nullptr;
  started = false;
  pa_threaded_mainloop_lock(loop);
  drv->running = false;
  Error err;
  for (pa_stream* s : {record, playback}) {
    if (s == nullptr || lostCode.load() != 0) continue;
    if (!waitOperationLocked(pa_stream_cork(s, 1, streamDone, loop)) && !err) {
      err = serverError("stream stop");
    }
  }
  if (playback != nullptr && lostCode.load() == 0) {
    waitOperationLocked(pa_stream_flush(playback, streamDone, loop));
  }
  pa_threaded_mainloop_unlock(loop);
  return err;
}

void pulseBackend::dropQueuedOutput() {
  if (loop == nullptr || !started) return;
  pa_threaded_mainloop_lock(loop);
  const pa_timing_info* ti = playback != nullptr && lostCode.load() == 0 && drv->running
                                 ? pa_stream_get_timing_info(playback)
                                 : nullptr;
  if (ti != nullptr && ti->write_index_corrupt == 0) {
    // The server still holds what was written after its read index (the duplex cushion and
    // whatever a stall added to it, up to the longest lead the alignment holds, or an
    // output-only stream's target fill). It is written over with silence in place, from the
    // read index of the latest timing reply (older is earlier, so nothing is missed; what the
    // sink already took it re-renders on the rewind the server asks for) up to the write index,
    // which stays where it was: the buffers that follow and their timing go on unchanged.
    const int64_t stride = static_cast<int64_t>(frameBytes(pulseOutputChannels));
    const int64_t to = ti->write_index;
    const auto reach = 2 * int64_t{cushionFrames} + static_cast<int64_t>(maxRenderLead * pulseRate);
    int64_t from = ti->read_index_corrupt == 0 ? ti->read_index : 0;
    from = std::max<int64_t>(0, std::max(from, to - reach * stride));
    from -= from % stride;
    if (to > from) {
      std::vector<float> silence(static_cast<size_t>((to - from) / int64_t{sizeof(float)}), 0.0f);
      pa_stream_write(playback, silence.data(), silence.size() * sizeof(float), nullptr, from,
                      PA_SEEK_ABSOLUTE);
    }
  }
  pa_threaded_mainloop_unlock(loop);
}

Error pulseBackend::Close() {
  stopped = true;
  return openCleanup();
}

Result<double> pulseBackend::Time() {
  if (loop == nullptr) return Error(errBackendStopped);
  return streamNow();
}

Error pulseBackend::driverFailure() {
  const int code = lostCode.load();
  if (code == 0) return nullptr;
  return New(std::string("audio: sound server connection lost: ") + pa_strerror(code));
}

bool PulseServerAnswers(Duration limit) {
  pa_mainloop* ml = pa_mainloop_new();
  if (ml == nullptr) return false;
  pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "quenlith-voice probe");
  bool ready = false;
  if (c != nullptr && pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t st = pa_context_get_state(c);
      if (st == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      // Never blocks longer than the poll timeout below.
      pa_mainloop_prepare(ml, 20000);
      pa_mainloop_poll(ml);
      pa_mainloop_dispatch(ml);
    }
  }
  if (c != nullptr) {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
  pa_mainloop_free(ml);
  return ready;
}

}  // namespace qv::audio
