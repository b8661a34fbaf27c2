/*
 * A fake PortAudio library and fake route and property-query tables, each built as a table of
 * captureless lambdas that reach a single function-local static record through get(). Every lambda
 * locks that record's mutex, records the call, and answers from fields the test set, so a test
 * scripts results before the code under test runs and checks the counters afterwards. A test's
 * SetUp calls reset() to restore the defaults, because the record outlives each test. drive() and
 * notify() copy the stored callback under the lock and then call it with the lock released.
 */
#pragma once
// Test stand-ins for PortAudio and the sound server's route tables.
//
// The tables are plain C function pointers, so each fake keeps its state in one process-wide
// record that a test resets in SetUp. Calls are recorded under the record's mutex; the fake
// stream's callback is driven by the test (usually from a thread of its own, as a driver would).

#include <portaudio.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "internal/audio/stream/portaudio_bridge.h"
#include "internal/audio/stream/route_listener.h"

namespace qv::audio::testfakes {

struct fakePortAudio {
  std::mutex mu;
  PaDeviceIndex input = 1;
  PaDeviceIndex output = 2;
  std::set<std::tuple<double, int, int>> supported;  // (rate, input channels or 0, output)
  PaError openResult = paNoError;
  PaError terminateResult = paNoError;
  int initialized = 0;  // initialise calls minus terminate calls
  bool streamOpen = false;
  bool running = false;
  int stops = 0;   // stop calls (the host drains what it holds)
  int aborts = 0;  // abort calls (the host drops it)
  double time = 12.5;
  // What the last open asked for.
  double openRate = 0;
  unsigned long openFramesPerBuffer = 0;
  bool openHadInput = false;
  int openInputChannels = 0;
  int openOutputChannels = 0;
  PaStreamCallback* callback = nullptr;
  void* user = nullptr;

  static fakePortAudio& get() {
    static fakePortAudio f;
    return f;
  }
  void reset() {
    std::lock_guard lock(mu);
    input = 1;
    output = 2;
    // By default duplex works only at 48 kHz with mono input and stereo output, and output-only
    // only at 48 kHz stereo. Any other rate or channel combination is answered with
    // paInvalidSampleRate.
    supported = {{48000, 1, 2}, {48000, 0, 2}};
    openResult = paNoError;
    terminateResult = paNoError;
    initialized = 0;
    streamOpen = running = false;
    stops = aborts = 0;
    time = 12.5;
    openRate = 0;
    openFramesPerBuffer = 0;
    openHadInput = false;
    openInputChannels = openOutputChannels = 0;
    callback = nullptr;
    user = nullptr;
  }
  // One driver buffer through the stream's callback; returns the callback's verdict.
  int drive(const float* in, float* out, unsigned long frames, PaStreamCallbackFlags status = 0,
            double adc = 1.0, double dac = 1.05, double now = 1.01) {
    PaStreamCallback* cb;
    void* u;
    {
      std::lock_guard lock(mu);
      cb = callback;
      u = user;
    }
    // The fields are in PaStreamCallbackTimeInfo order: capture, current, playout. With the
    // defaults, capture is 1.0, the current time is 1.01 and playout is 1.05.
    PaStreamCallbackTimeInfo ti{adc, now, dac};
    // A stream must have been opened since reset, because the callback is null until then. The
    // call runs without the mutex held.
    return cb(in, out, frames, &ti, status, u);
  }
};

inline const vapa_pa_ops* fakePaOps() {
  static const vapa_pa_ops ops = {
      [] {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        f.initialized++;
        return PaError(paNoError);
      },
      [] {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        // The count goes down even when a scripted terminateResult failure is returned.
        f.initialized--;
        return f.terminateResult;
      },
      [] {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        return f.input;
      },
      [] {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        return f.output;
      },
      [](const PaStreamParameters* in, const PaStreamParameters* out, double rate) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        // A missing output, or one that is not float32, is rejected before the table is consulted.
        if (out == nullptr || out->sampleFormat != paFloat32) return PaError(paInvalidChannelCount);
        auto key = std::make_tuple(rate, in ? in->channelCount : 0, out->channelCount);
        // For example, a query at 48000 with 1 input and 2 output channels matches {48000, 1, 2},
        // while one at 44100 returns paInvalidSampleRate.
        return f.supported.count(key) ? PaError(paFormatIsSupported) : PaError(paInvalidSampleRate);
      },
      [](PaStream** s, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
         unsigned long fpb, PaStreamFlags, PaStreamCallback* cb, void* user) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        // A scripted failure returns before anything is recorded, so the open* fields keep the
        // values from the previous open.
        if (f.openResult != paNoError) return f.openResult;
        f.openRate = rate;
        f.openFramesPerBuffer = fpb;
        f.openHadInput = in != nullptr;
        f.openInputChannels = in ? in->channelCount : 0;
        f.openOutputChannels = out->channelCount;
        f.callback = cb;
        f.user = user;
        f.streamOpen = true;
        *s = &f;
        return PaError(paNoError);
      },
      [](PaStream*) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        f.running = true;
        return PaError(paNoError);
      },
      [](PaStream*) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        // Every call is counted, including one on a stream that is already stopped, which then
        // answers paStreamIsStopped.
        f.stops++;
        if (!f.running) return PaError(paStreamIsStopped);
        f.running = false;
        return PaError(paNoError);
      },
      [](PaStream*) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        f.aborts++;
        if (!f.running) return PaError(paStreamIsStopped);
        f.running = false;
        return PaError(paNoError);
      },
      [](PaStream*) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        f.streamOpen = false;
        return PaError(paNoError);
      },
      [](PaStream*) {
        auto& f = fakePortAudio::get();
        std::lock_guard lock(f.mu);
        return PaTime(f.time);
      },
      [](PaError e) { return e == paInternalError ? "fake internal error" : "fake error"; },
  };
  return &ops;
}

// A registration is identified by the whole (object, selector, scope) triple; the defaulted ==
// lets a removal be matched to an installed entry.
struct registration {
  uint32_t object, selector, scope;
  friend bool operator==(const registration&, const registration&) = default;
};

// Route tables: registrations recorded, failures scripted by call number, devices scripted.
struct fakeRoute {
  std::mutex mu;
  std::vector<registration> installed;
  std::vector<registration> removals;  // in call order
  int addCalls = 0, removeCalls = 0;
  std::map<int, int32_t> addFails;     // add call number (from 1) -> status
  std::map<int, int32_t> removeFails;  // remove call number (from 1) -> status
  // Only the callback block from the latest successful add is kept, and notify() fires that one.
  vapa_route_block block{};
  int queues = 0;
  // Devices: default ids and, per id, alive / rate / channels.
  uint32_t defaultIn = 10, defaultOut = 20;
  struct dev {
    bool alive = true;
    double rate = 48000;
    uint32_t channels = 2;
  };
  std::map<uint32_t, dev> devices;
  int snapshotGets = 0;

  static fakeRoute& get() {
    static fakeRoute f;
    return f;
  }
  void reset() {
    std::lock_guard lock(mu);
    installed.clear();
    removals.clear();
    addCalls = removeCalls = 0;
    addFails.clear();
    removeFails.clear();
    block = {};
    queues = 0;
    defaultIn = 10;
    defaultOut = 20;
    // Default input device 10 is mono and default output device 20 is stereo, both alive at 48
    // kHz.
    devices = {{10, dev{true, 48000, 1}}, {20, dev{true, 48000, 2}}};
    snapshotGets = 0;
  }
  // A notification on the listener's queue.
  void notify() {
    vapa_route_block b;
    {
      std::lock_guard lock(mu);
      b = block;
    }
    // The copy is invoked outside the lock, so a listener that calls back into these tables does
    // not deadlock on the non-recursive mutex.
    if (b.fn != nullptr) b.fn(b.ctx);
  }
};

inline const vapa_route_ops* fakeRouteOps() {
  static const vapa_route_ops ops = {
      [](const char*) -> void* {
        auto& f = fakeRoute::get();
        std::lock_guard lock(f.mu);
        f.queues++;
        // Each queue handle is the record itself; queues counts creations minus releases.
        return &f;
      },
      [](void*) {
        auto& f = fakeRoute::get();
        std::lock_guard lock(f.mu);
        f.queues--;
      },
      [](uint32_t object, const vapa_property_address* a, void*, const vapa_route_block* b) {
        auto& f = fakeRoute::get();
        std::lock_guard lock(f.mu);
        int n = ++f.addCalls;
        // A scripted failure returns before the registration is installed, so the earlier block
        // stays in place.
        if (f.addFails.count(n)) return f.addFails[n];
        f.installed.push_back({object, a->selector, a->scope});
        f.block = *b;
        return int32_t(0);
      },
      [](uint32_t object, const vapa_property_address* a, void*, const vapa_route_block*) {
        auto& f = fakeRoute::get();
        std::lock_guard lock(f.mu);
        int n = ++f.removeCalls;
        registration r{object, a->selector, a->scope};
        // Removals are recorded before the scripted-failure check, so the list holds every
        // attempt, failed or not.
        f.removals.push_back(r);
        if (f.removeFails.count(n)) return f.removeFails[n];
        for (auto it = f.installed.begin(); it != f.installed.end(); ++it) {
          if (*it == r) {
            f.installed.erase(it);
            return int32_t(0);
          }
        }
        // Removing a triple that was never installed, or was already removed, returns
        // vapaBadObjectError.
        return vapaBadObjectError;
      },
  };
  return &ops;
}

inline const vapa_query_ops* fakeQueryOps() {
  static const vapa_query_ops ops = {
      [](uint32_t object, const vapa_property_address* a, uint32_t* size, void* data) {
        auto& f = fakeRoute::get();
        std::lock_guard lock(f.mu);
        // The system object answers only the two default-device selectors, counting each in
        // snapshotGets; any other selector returns -1.
        if (object == vapaSystemObject) {
          if (a->selector == vapaDefaultInputDevice || a->selector == vapaDefaultOutputDevice) {
            f.snapshotGets++;
            uint32_t id = a->selector == vapaDefaultInputDevice ? f.defaultIn : f.defaultOut;
            *static_cast<uint32_t*>(data) = id;
            *size = sizeof(id);
            return int32_t(0);
          }
          return int32_t(-1);
        }
        auto it = f.devices.find(object);
        // An id missing from devices answers vapaBadObjectError, so erasing an entry makes that
        // device unknown to every query.
        if (it == f.devices.end()) return vapaBadObjectError;
        switch (a->selector) {
          case vapaDeviceIsAlive:
            *static_cast<uint32_t*>(data) = it->second.alive ? 1 : 0;
            *size = sizeof(uint32_t);
            return int32_t(0);
          case vapaNominalSampleRate:
            *static_cast<double*>(data) = it->second.rate;
            *size = sizeof(double);
            return int32_t(0);
          case vapaStreamFormat:
            *static_cast<vapa_stream_description*>(data) =
                vapa_stream_description{it->second.rate, it->second.channels, 0};
            *size = sizeof(vapa_stream_description);
            return int32_t(0);
          default:
            return int32_t(-1);
        }
      },
  };
  return &ops;
}

}  // namespace qv::audio::testfakes
