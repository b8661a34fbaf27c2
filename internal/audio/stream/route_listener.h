#pragma once
// The route-change listener and route snapshots.
//
// While a stream is open we watch the default input and output devices (and the devices in use)
// for changes. Notifications arrive on the listener's own queue thread and only raise a dirty
// flag; the device worker takes the flag (vapa_route_take_dirty) and reads and compares
// snapshots itself, so no snapshot read ever happens on the notification thread.
//
// The sound server is reached only through two replaceable tables: `vapa_route_ops`
// (notification queue, add and remove of one property registration) and `vapa_query_ops` (read
// one property). vapaRealRouteOps() and vapaRealQueryOps() are the PulseAudio implementations
// (route_pulse.cpp); tests substitute their own. Device ids are never 0; 0 means "none".
//
// Functions that fail write their message into the caller's buffer (vapaMessageSize bytes).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv::audio {

// Objects, properties and scopes of the device model.
inline constexpr uint32_t vapaSystemObject = 1;
enum vapaSelector : uint32_t {
  vapaDefaultInputDevice = 1,
  vapaDefaultOutputDevice = 2,
  vapaDevices = 3,
  vapaDeviceIsAlive = 4,
  vapaNominalSampleRate = 5,
  vapaStreamFormat = 6,
};
enum vapaScope : uint32_t { vapaScopeGlobal = 0, vapaScopeInput = 1, vapaScopeOutput = 2 };

struct vapa_property_address {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
};

// The stream description read for vapaStreamFormat.
struct vapa_stream_description {
  double sample_rate;
  uint32_t channels_per_frame;
  uint32_t reserved;
};

// Status of a table operation: 0 for success; vapaBadObjectError when the object is gone.
inline constexpr int32_t vapaBadObjectError = -5;

// What a notification runs: `fn(ctx)`, on the listener's queue thread.
struct vapa_route_block {
  void (*fn)(void* ctx);
  void* ctx;
};

struct vapa_route_ops {
  // A serial notification queue; null when it cannot be made.
  void* (*queue_new)(const char* label);
  void (*queue_free)(void* queue);
  int32_t (*add)(uint32_t object, const vapa_property_address* address, void* queue,
                 const vapa_route_block* block);
  int32_t (*remove)(uint32_t object, const vapa_property_address* address, void* queue,
                    const vapa_route_block* block);
};

struct vapa_query_ops {
  // Reads one property into `data`; `size` holds the room on entry and the bytes written after.
  int32_t (*get)(uint32_t object, const vapa_property_address* address, uint32_t* size, void* data);
};

const vapa_route_ops* vapaRealRouteOps();
const vapa_query_ops* vapaRealQueryOps();

struct VAPARouteDirty {
  std::atomic<uint32_t> dirty{0};
};

inline constexpr uint32_t vapaMaxRegistrations = 12;

struct vapa_route_registration {
  uint32_t object;
  vapa_property_address address;
};

struct vapa_route_listener {
  const vapa_route_ops* ops;
  VAPARouteDirty* dirty;
  void* queue;
  vapa_route_block* block;
  uint32_t installed;  // registrations currently in place, from the front of `registrations`
  uint32_t planned;
  vapa_route_registration registrations[vapaMaxRegistrations];
};

// Route snapshot of the default devices.
struct vapa_route_snapshot {
  uint32_t input_device;
  uint32_t output_device;
  double input_rate;
  uint32_t input_channels;
  double output_rate;
  uint32_t output_channels;
};

// The registrations for a stream on these devices, in order; returns their number.
uint32_t vapa_route_plan(uint32_t input_device, uint32_t output_device,
                         vapa_route_registration* plan);

// 0 and a listener, or -1 with a message and possibly a listener that still needs uninstalling.
int vapa_route_install(const vapa_route_ops* ops, uint32_t input_device, uint32_t output_device,
                       vapa_route_listener** listener, char* msg, size_t size);
// 0 once every registration is gone and the listener is freed; -1 with a message otherwise (the
// listener keeps what is left, so a later call continues). Null gives 0.
int vapa_route_uninstall(vapa_route_listener* listener, char* msg, size_t size);
// The dirty flag (0 or 1), cleared atomically.
int vapa_route_take_dirty(vapa_route_listener* listener);

// The default input (false) or output (true) device id; 0 when the query fails.
uint32_t vapa_default_device_id(const vapa_query_ops* query, bool output);
int vapa_route_read_snapshot(const vapa_query_ops* query, vapa_route_snapshot* snapshot);
int vapa_route_read_output_snapshot(const vapa_query_ops* query, vapa_route_snapshot* snapshot);

int vapa_route_same(const vapa_route_snapshot* a, const vapa_route_snapshot* b);
int vapa_route_devices_same(const vapa_route_snapshot* a, const vapa_route_snapshot* b);
int vapa_route_same_output(const vapa_route_snapshot* a, const vapa_route_snapshot* b);
int vapa_route_devices_same_output(const vapa_route_snapshot* a, const vapa_route_snapshot* b);

}  // namespace qv::audio
