/*
 * Registers change notifications on the default devices and on the devices a stream uses, and
 * reads and compares snapshots of that route. vapa_route_install gets its list from
 * vapa_route_plan, adds the entries in order through the ops table, and counts each success in
 * `installed`. Rollback and vapa_route_uninstall both remove from the back, so `installed` always
 * counts a prefix of `registrations`. Each notification runs markDirty on the listener's queue,
 * and vapa_route_take_dirty consumes that flag. Snapshot reads go only through the query table,
 * and each compare function picks which fields count as a change.
 */
#include "internal/audio/stream/route_listener.h"

#include <cstdio>
#include <new>

namespace qv::audio {
namespace {

constexpr const char* queueLabel = "quenlith.audio.route-listener";

// Formats up to two ints into a 256-byte scratch buffer, then copies the result, truncated, into
// the caller's buffer; if snprintf returns a negative count, a fixed text is copied instead. It
// always returns -1, so callers can write `return fail(...)`. With a null buffer or size 0 nothing
// is written.
int fail(char* msg, size_t size, const char* format, int a = 0, int b = 0) {
  if (msg == nullptr || size == 0) return -1;
  char text[256];
  int n = std::snprintf(text, sizeof(text), format, a, b);
  std::snprintf(msg, size, "%s", n >= 0 ? text : "audio: route listener error");
  return -1;
}

// Runs on the notification queue thread, with the block's ctx as the VAPARouteDirty. It only ever
// stores 1, so any number of notifications between two takes collapse into one; the release store
// pairs with the acquire half of take_dirty's exchange.
void markDirty(void* ctx) {
  static_cast<VAPARouteDirty*>(ctx)->dirty.store(1, std::memory_order_release);
}

// A bad-object status counts as removed: a registration on a device that has disappeared is
// already gone, so rollback and uninstall move past it instead of stopping.
bool removed(int32_t status) { return status == 0 || status == vapaBadObjectError; }

// Callers reach this only when `installed` is 0, because a registration still in place refers to
// the block and the dirty flag freed here.
void release(vapa_route_listener* l) {
  if (l->queue != nullptr) l->ops->queue_free(l->queue);
  delete l->block;
  delete l->dirty;
  delete l;
}

// Succeeds only when the read returns 0 and fills exactly four bytes; a nonzero status is passed
// through, and a success with any other size becomes -1.
int32_t readU32(const vapa_query_ops* q, uint32_t object, vapa_property_address a, uint32_t* out) {
  uint32_t size = sizeof(uint32_t);
  int32_t st = q->get(object, &a, &size, out);
  return st == 0 && size == sizeof(uint32_t) ? 0 : (st != 0 ? st : -1);
}

// False for a failed read as well as for a zero value, so an unreadable device is treated as gone.
bool alive(const vapa_query_ops* q, uint32_t id) {
  uint32_t v = 0;
  return readU32(q, id, {vapaDeviceIsAlive, vapaScopeGlobal, 0}, &v) == 0 && v != 0;
}

// Nominal rate and channel count of one device; 0 for what cannot be read.
void readFormat(const vapa_query_ops* q, uint32_t id, bool output, double* rate,
                uint32_t* channels) {
  vapa_property_address rateAddr{vapaNominalSampleRate, vapaScopeGlobal, 0};
  uint32_t size = sizeof(double);
  double r = 0;
  *rate = q->get(id, &rateAddr, &size, &r) == 0 && size == sizeof(double) ? r : 0;
  // The channel count comes from the stream format in the scope of the side in use, while the rate
  // is read in the global scope.
  vapa_property_address fmtAddr{vapaStreamFormat, output ? vapaScopeOutput : vapaScopeInput, 0};
  vapa_stream_description d{};
  size = sizeof(d);
  *channels = q->get(id, &fmtAddr, &size, &d) == 0 && size == sizeof(d) ? d.channels_per_frame : 0;
}

}  // namespace

// Writes at most nine entries, which fits in vapaMaxRegistrations. Example: in=7, out=7 gives 3
// system entries, 2 for device 7 and 2 formats, so 7 in all, because the shared device's alive and
// rate entries are added only once.
uint32_t vapa_route_plan(uint32_t in, uint32_t out, vapa_route_registration* plan) {
  uint32_t n = 0;
  auto add = [&](uint32_t object, uint32_t selector, uint32_t scope) {
    plan[n++] = vapa_route_registration{object, {selector, scope, 0}};
  };
  add(vapaSystemObject, vapaDefaultInputDevice, vapaScopeGlobal);
  add(vapaSystemObject, vapaDefaultOutputDevice, vapaScopeGlobal);
  add(vapaSystemObject, vapaDevices, vapaScopeGlobal);
  if (in != 0) {
    add(in, vapaDeviceIsAlive, vapaScopeGlobal);
    add(in, vapaNominalSampleRate, vapaScopeGlobal);
  }
  // Skipped when out equals in, so the same global registration is not added twice.
  if (out != in && out != 0) {
    add(out, vapaDeviceIsAlive, vapaScopeGlobal);
    add(out, vapaNominalSampleRate, vapaScopeGlobal);
  }
  if (in != 0) add(in, vapaStreamFormat, vapaScopeInput);
  if (out != 0) add(out, vapaStreamFormat, vapaScopeOutput);
  return n;
}

int vapa_route_install(const vapa_route_ops* ops, uint32_t in, uint32_t out,
                       vapa_route_listener** listener, char* msg, size_t size) {
  // Cleared first, so any early failure leaves the caller with no listener.
  if (listener != nullptr) *listener = nullptr;
  if (ops == nullptr || listener == nullptr) return fail(msg, size, "audio: route listener error");
  auto* dirty = new (std::nothrow) VAPARouteDirty();
  if (dirty == nullptr) return fail(msg, size, "audio: route dirty context allocation failed");
  void* queue = ops->queue_new(queueLabel);
  if (queue == nullptr) {
    delete dirty;
    return fail(msg, size, "audio: route listener queue allocation failed");
  }
  auto* l = new (std::nothrow) vapa_route_listener{};
  auto* block = new (std::nothrow) vapa_route_block{markDirty, dirty};
  // Either allocation may have failed; deleting null does nothing, and the queue and flag made
  // above are freed here as well.
  if (l == nullptr || block == nullptr) {
    delete l;
    delete block;
    ops->queue_free(queue);
    delete dirty;
    return fail(msg, size, "audio: route listener allocation failed");
  }
  l->ops = ops;
  l->dirty = dirty;
  l->queue = queue;
  l->block = block;
  l->planned = vapa_route_plan(in, out, l->registrations);

  for (uint32_t i = 0; i < l->planned; i++) {
    const vapa_route_registration& r = l->registrations[i];
    int32_t s = ops->add(r.object, &r.address, queue, block);
    if (s == 0) {
      l->installed++;
      continue;
    }
    // Rollback walks back from the last success, so after each removal `installed` still counts
    // the prefix that is in place.
    while (l->installed > 0) {
      const vapa_route_registration& back = l->registrations[l->installed - 1];
      int32_t rs = ops->remove(back.object, &back.address, queue, block);
      // A failed removal stops the rollback and hands back the listener with the rest of the
      // prefix still installed; the caller must finish with vapa_route_uninstall.
      if (!removed(rs)) {
        *listener = l;
        return fail(msg, size,
                    "audio: CoreAudio route listener registration failed (%d) and rollback "
                    "removal failed (%d); retry close before reopening",
                    s, rs);
      }
      l->installed--;
    }
    // Reached only after every registration is removed, so the block and flag can be freed now.
    release(l);
    return fail(msg, size, "audio: CoreAudio route listener registration failed (%d)", s);
  }
  *listener = l;
  return 0;
}

int vapa_route_uninstall(vapa_route_listener* l, char* msg, size_t size) {
  if (l == nullptr) return 0;
  // Removes from the back. On a failed removal it returns -1 without freeing anything, so
  // `installed` still counts what is left and a repeat call resumes there.
  while (l->installed > 0) {
    const vapa_route_registration& r = l->registrations[l->installed - 1];
    int32_t s = l->ops->remove(r.object, &r.address, l->queue, l->block);
    if (!removed(s)) {
      return fail(msg, size,
                  "audio: CoreAudio route listener removal failed (%d); retry close before "
                  "reopening",
                  s);
    }
    l->installed--;
  }
  release(l);
  return 0;
}

int vapa_route_take_dirty(vapa_route_listener* l) {
  if (l == nullptr || l->dirty == nullptr) return 0;
  // The exchange reads and clears the flag in one step, so a notification that lands between a
  // separate read and a reset cannot be lost.
  return l->dirty->dirty.exchange(0, std::memory_order_acq_rel) != 0 ? 1 : 0;
}

uint32_t vapa_default_device_id(const vapa_query_ops* q, bool output) {
  if (q == nullptr) return 0;
  uint32_t id = 0;
  vapa_property_address a{output ? vapaDefaultOutputDevice : vapaDefaultInputDevice,
                          vapaScopeGlobal, 0};
  // A failed read yields 0, the same value as no device.
  return readU32(q, vapaSystemObject, a, &id) == 0 ? id : 0;
}

int vapa_route_read_snapshot(const vapa_query_ops* q, vapa_route_snapshot* s) {
  if (q == nullptr || s == nullptr) return -1;
  *s = vapa_route_snapshot{};
  uint32_t in = vapa_default_device_id(q, false);
  uint32_t out = vapa_default_device_id(q, true);
  // Both sides need a nonzero, alive default device. A rate or channel count that cannot be read
  // does not fail the call; it stays 0.
  if (in == 0 || out == 0 || !alive(q, in) || !alive(q, out)) return -1;
  s->input_device = in;
  s->output_device = out;
  readFormat(q, in, false, &s->input_rate, &s->input_channels);
  readFormat(q, out, true, &s->output_rate, &s->output_channels);
  return 0;
}

int vapa_route_read_output_snapshot(const vapa_query_ops* q, vapa_route_snapshot* s) {
  if (q == nullptr || s == nullptr) return -1;
  *s = vapa_route_snapshot{};
  uint32_t out = vapa_default_device_id(q, true);
  // The input fields stay 0; only the output side is read.
  if (out == 0 || !alive(q, out)) return -1;
  s->output_device = out;
  readFormat(q, out, true, &s->output_rate, &s->output_channels);
  return 0;
}

int vapa_route_same(const vapa_route_snapshot* a, const vapa_route_snapshot* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Compares every field exactly, doubles included, so a rate of 48000 against 44100 on either
  // side counts as a different route.
  return a->input_device == b->input_device && a->output_device == b->output_device &&
                 a->input_rate == b->input_rate && a->input_channels == b->input_channels &&
                 a->output_rate == b->output_rate && a->output_channels == b->output_channels
             ? 1
             : 0;
}

int vapa_route_devices_same(const vapa_route_snapshot* a, const vapa_route_snapshot* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Ignores rates and channels and looks only at which devices are in use.
  return a->input_device == b->input_device && a->output_device == b->output_device ? 1 : 0;
}

int vapa_route_same_output(const vapa_route_snapshot* a, const vapa_route_snapshot* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Ignores the input fields, so it suits snapshots from vapa_route_read_output_snapshot.
  return a->output_device == b->output_device && a->output_rate == b->output_rate &&
                 a->output_channels == b->output_channels
             ? 1
             : 0;
}

int vapa_route_devices_same_output(const vapa_route_snapshot* a, const vapa_route_snapshot* b) {
  if (a == nullptr || b == nullptr) return 0;
  return a->output_device == b->output_device ? 1 : 0;
}

}  // namespace qv::audio
