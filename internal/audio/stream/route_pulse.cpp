// The route tables over a PulseAudio-compatible sound server.
//
// A notification queue is one server connection with its own event thread (a threaded main
// loop), subscribed to server, sink and source changes. Registrations are kept in the queue; any
// event runs every registered block (which only stores the dirty flag). Property reads go
// through the connection of a live queue, or a short-lived connection when none exists.
//
// Device ids: a server index + 1 with one tag bit for sources and another for sinks, so that 0
// stays "no device", the system object's id is never a device, and sinks and sources never
// share an id.
//
// Every wait for the server has a deadline (serverWait), so a hung server makes a read fail
// instead of blocking the device worker that asked (and with it, stopping).
//
// Locks: the registry lock (`linksMu`) only guards which connection is shared and is never held
// across a round trip to the server (a read takes a reference to the shared connection and
// lets go); a connection's loop lock is held for its round trips. Event callbacks run with the
// loop lock held and take nothing else.

#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/audio/stream/pulse_wait.h"
#include "internal/audio/stream/route_listener.h"

namespace qv::audio {
namespace {

constexpr uint32_t sinkBit = 0x80000000u;
constexpr uint32_t sourceBit = 0x40000000u;
// Longest wait for any answer from the server.
constexpr Duration serverWait = seconds(2);

class pulseLink;
std::mutex linksMu;
std::weak_ptr<pulseLink> sharedLink;  // guarded by linksMu: the live queue's connection

class pulseLink : public std::enable_shared_from_this<pulseLink> {
 public:
  static std::shared_ptr<pulseLink> New(const char* label) {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(loop, label);
    return std::shared_ptr<pulseLink>(new pulseLink(loop));
  }

  ~pulseLink() {
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      dropContextLocked();
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // Connects and subscribes once; 0 or a negative server error code.
  int32_t Connect(bool share) {
    if (!started_) {
      if (pa_threaded_mainloop_start(loop_) < 0) return -PA_ERR_INTERNAL;
      started_ = true;
    }
    pa_threaded_mainloop_lock(loop_);
    int32_t status = connectLocked();
    pa_threaded_mainloop_unlock(loop_);
    if (status == 0 && share) {
      std::lock_guard lock(linksMu);
      if (sharedLink.expired()) sharedLink = weak_from_this();
    }
    return status;
  }

  int32_t Watch(uint32_t object, const vapa_property_address* a, const vapa_route_block* b) {
    int32_t status = Connect(true);
    if (status != 0) return status;
    pa_threaded_mainloop_lock(loop_);
    watches_.push_back(watch{object, *a, *b});
    pa_threaded_mainloop_unlock(loop_);
    return 0;
  }

  int32_t Unwatch(uint32_t object, const vapa_property_address* a, const vapa_route_block* b) {
    if (!started_) return vapaBadObjectError;
    pa_threaded_mainloop_lock(loop_);
    int32_t status = vapaBadObjectError;
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->object == object && std::memcmp(&it->address, a, sizeof(*a)) == 0 &&
          it->block.fn == b->fn && it->block.ctx == b->ctx) {
        watches_.erase(it);
        status = 0;
        break;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return status;
  }

  int32_t Get(uint32_t object, const vapa_property_address* a, uint32_t* size, void* data) {
    pa_threaded_mainloop_lock(loop_);
    int32_t status = getLocked(object, a, size, data);
    pa_threaded_mainloop_unlock(loop_);
    return status;
  }

 private:
  struct watch {
    uint32_t object;
    vapa_property_address address;
    vapa_route_block block;
  };
  struct device {
    bool found = false;
    uint32_t index = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };
  struct request {
    pulseLink* link;
    bool output;
    std::string name;
    device dev;
  };

  explicit pulseLink(pa_threaded_mainloop* loop) : loop_(loop) {}

  int32_t connectLocked() {
    if (ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return 0;
    dropContextLocked();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quenlith-voice route listener");
    if (ctx_ == nullptr) return -PA_ERR_INTERNAL;
    pa_context_set_state_callback(ctx_, onState, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      int32_t err = -pa_context_errno(ctx_);
      dropContextLocked();
      return err != 0 ? err : -PA_ERR_CONNECTIONREFUSED;
    }
    const bool settled = pulseWaitLocked(
        loop_,
        [&] {
          const pa_context_state_t st = pa_context_get_state(ctx_);
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        serverWait);
    if (!settled || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      int32_t err = settled ? -pa_context_errno(ctx_) : -PA_ERR_TIMEOUT;
      dropContextLocked();
      return err != 0 ? err : -PA_ERR_CONNECTIONREFUSED;
    }
    pa_context_set_subscribe_callback(ctx_, onEvent, this);
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    if (!wait(pa_context_subscribe(ctx_, mask, onSuccess, this))) {
      int32_t err = -pa_context_errno(ctx_);
      dropContextLocked();
      return err != 0 ? err : -PA_ERR_INTERNAL;
    }
    return 0;
  }

  void dropContextLocked() {
    if (ctx_ == nullptr) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // Waits for an operation with the loop lock held; false when it could not be issued, was
  // cancelled by a lost connection or got no answer in time.
  bool wait(pa_operation* op) { return pulseWaitOperationLocked(loop_, op, serverWait); }

  int32_t getLocked(uint32_t object, const vapa_property_address* a, uint32_t* size, void* data) {
    if (a == nullptr || size == nullptr || data == nullptr) return -PA_ERR_INVALID;
    if (ctx_ == nullptr || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      return -PA_ERR_CONNECTIONTERMINATED;
    }
    request req{this, false, {}, {}};
    if (object == vapaSystemObject) {
      bool output = a->selector == vapaDefaultOutputDevice;
      req.output = output;
      if ((!output && a->selector != vapaDefaultInputDevice) || *size < sizeof(uint32_t)) {
        return -PA_ERR_INVALID;
      }
      if (!wait(pa_context_get_server_info(ctx_, onServer, &req)) || req.name.empty()) {
        return -PA_ERR_NOENTITY;
      }
      pa_operation* op =
          output ? pa_context_get_sink_info_by_name(ctx_, req.name.c_str(), onSink, &req)
                 : pa_context_get_source_info_by_name(ctx_, req.name.c_str(), onSource, &req);
      if (!wait(op) || !req.dev.found) return -PA_ERR_NOENTITY;
      uint32_t id = (req.dev.index + 1) | (output ? sinkBit : sourceBit);
      std::memcpy(data, &id, sizeof(id));
      *size = sizeof(id);
      return 0;
    }
    if ((object & (sinkBit | sourceBit)) == 0) return vapaBadObjectError;
    uint32_t index = (object & ~(sinkBit | sourceBit)) - 1;
    pa_operation* op = (object & sinkBit) != 0
                           ? pa_context_get_sink_info_by_index(ctx_, index, onSink, &req)
                           : pa_context_get_source_info_by_index(ctx_, index, onSource, &req);
    if (!wait(op) || !req.dev.found) return vapaBadObjectError;
    switch (a->selector) {
      case vapaDeviceIsAlive: {
        if (*size < sizeof(uint32_t)) return -PA_ERR_INVALID;
        uint32_t alive = 1;
        std::memcpy(data, &alive, sizeof(alive));
        *size = sizeof(alive);
        return 0;
      }
      case vapaNominalSampleRate: {
        if (*size < sizeof(double)) return -PA_ERR_INVALID;
        double rate = req.dev.rate;
        std::memcpy(data, &rate, sizeof(rate));
        *size = sizeof(rate);
        return 0;
      }
      case vapaStreamFormat: {
        if (*size < sizeof(vapa_stream_description)) return -PA_ERR_INVALID;
        vapa_stream_description d{static_cast<double>(req.dev.rate), req.dev.channels, 0};
        std::memcpy(data, &d, sizeof(d));
        *size = sizeof(d);
        return 0;
      }
      default:
        return -PA_ERR_INVALID;
    }
  }

  static void onState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<pulseLink*>(self)->loop_, 0);
  }
  static void onSuccess(pa_context*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<pulseLink*>(self)->loop_, 0);
  }
  static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    for (const watch& w : static_cast<pulseLink*>(self)->watches_) w.block.fn(w.block.ctx);
  }
  static void onServer(pa_context*, const pa_server_info* info, void* r) {
    auto* req = static_cast<request*>(r);
    if (info != nullptr) {
      const char* name = req->output ? info->default_sink_name : info->default_source_name;
      req->name = name != nullptr ? name : "";
    }
    pa_threaded_mainloop_signal(req->link->loop_, 0);
  }
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* r) {
    auto* req = static_cast<request*>(r);
    if (eol == 0 && info != nullptr) {
      req->dev = device{true, info->index, info->sample_spec.rate, info->sample_spec.channels};
    }
    pa_threaded_mainloop_signal(req->link->loop_, 0);
  }
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* r) {
    auto* req = static_cast<request*>(r);
    if (eol == 0 && info != nullptr) {
      req->dev = device{true, info->index, info->sample_spec.rate, info->sample_spec.channels};
    }
    pa_threaded_mainloop_signal(req->link->loop_, 0);
  }

  pa_threaded_mainloop* loop_;
  pa_context* ctx_ = nullptr;   // guarded by the loop lock
  bool started_ = false;        // touched by the owner's thread only
  std::vector<watch> watches_;  // guarded by the loop lock
};

// A queue is the owner's reference to its connection; reads may hold others for a while.
using queueRef = std::shared_ptr<pulseLink>;

void* queueNew(const char* label) {
  std::shared_ptr<pulseLink> link = pulseLink::New(label);
  return link != nullptr ? new queueRef(std::move(link)) : nullptr;
}
void queueFree(void* queue) { delete static_cast<queueRef*>(queue); }
int32_t add(uint32_t object, const vapa_property_address* a, void* queue,
            const vapa_route_block* block) {
  return (*static_cast<queueRef*>(queue))->Watch(object, a, block);
}
int32_t remove(uint32_t object, const vapa_property_address* a, void* queue,
               const vapa_route_block* block) {
  return (*static_cast<queueRef*>(queue))->Unwatch(object, a, block);
}

int32_t get(uint32_t object, const vapa_property_address* a, uint32_t* size, void* data) {
  std::shared_ptr<pulseLink> link;
  {
    std::lock_guard lock(linksMu);
    link = sharedLink.lock();
  }
  if (link != nullptr) return link->Get(object, a, size, data);
  std::shared_ptr<pulseLink> temp = pulseLink::New("quenlith.audio.route-query");
  if (temp == nullptr) return -PA_ERR_INTERNAL;
  int32_t status = temp->Connect(false);
  if (status == 0) status = temp->Get(object, a, size, data);
  return status;
}

constexpr vapa_route_ops realRouteOps = {queueNew, queueFree, add, remove};
constexpr vapa_query_ops realQueryOps = {get};

}  // namespace

const vapa_route_ops* vapaRealRouteOps() { return &realRouteOps; }
const vapa_query_ops* vapaRealQueryOps() { return &realQueryOps; }

}  // namespace qv::audio
