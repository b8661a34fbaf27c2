/*
 * Raises the calling thread's scheduling in up to four steps and stops at the first that succeeds:
 * SCHED_RR set directly, SCHED_RR through RealtimeKit over D-Bus, a lower nice value set directly,
 * then a lower nice value through RealtimeKit. Kernel calls go through a schedulingSystem so tests
 * can replace them, and realtimeKit holds one private bus connection for the property reads and
 * Make... calls of a single RaiseThreadPriority call. Each refusal is appended to the grant's
 * refused text. A shared atomic flag keeps RealtimeKit from being asked again once it is found
 * unreachable, and another makes the "normal priority" line appear once.
 */
#include "internal/audio/stream/thread_priority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qv::audio {
namespace {

constexpr char kitName[] = "org.freedesktop.RealtimeKit1";
constexpr char kitPath[] = "/org/freedesktop/RealtimeKit1";
// RealtimeKit's own defaults, for a service too old to say.
constexpr int64_t kitRTTimeDefault = 200000;
constexpr int kitMaxPriorityDefault = 20;
constexpr int kitMinNiceDefault = -15;

class kernelCalls final : public schedulingSystem {
 public:
  int setRealtime(pid_t tid, int priority) override {
    sched_param p{};
    p.sched_priority = priority;
    // SCHED_RESET_ON_FORK makes children of the thread start at the normal policy; the result is 0
    // or errno.
    return sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
  }
  int setNice(pid_t tid, int nice) override {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
  }
  int niceOf(pid_t tid) override {
    // getpriority can return -1 as a real nice value, so errno is cleared first and checked to
    // tell an error from -1; an error reads as nice 0.
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno != 0 ? 0 : n;
  }
  rlimit limit(int resource) override {
    // Both fields start at infinity, so a limit that getrlimit does not fill in reads as no limit
    // to the callers.
    rlimit l{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(static_cast<__rlimit_resource>(resource), &l);
    return l;
  }
  int setLimit(int resource, const rlimit& value) override {
    return setrlimit(static_cast<__rlimit_resource>(resource), &value) == 0 ? 0 : errno;
  }
};

std::string errnoText(int e) { return std::strerror(e); }

// One private connection to RealtimeKit's bus for the steps of one call.
class realtimeKit {
 public:
  realtimeKit(const std::string& bus, Duration timeout)
      : timeoutMs_(static_cast<int>(std::chrono::duration_cast<milliseconds>(timeout).count())) {
    DBusError err;
    dbus_error_init(&err);
    // An empty bus means the system bus; a given address must also be registered before method
    // calls can go out, and a failed register closes the connection so the code below marks it
    // gone.
    if (bus.empty()) {
      conn_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    } else {
      conn_ = dbus_connection_open_private(bus.c_str(), &err);
      if (conn_ != nullptr && !dbus_bus_register(conn_, &err)) close();
    }
    if (conn_ == nullptr) {
      gone_ = true;
      why_ = err.message != nullptr ? err.message : "no connection";
    } else {
      // A bus that goes away must not end the program.
      dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    }
    dbus_error_free(&err);
  }
  ~realtimeKit() { close(); }
  realtimeKit(const realtimeKit&) = delete;
  realtimeKit& operator=(const realtimeKit&) = delete;

  // Unreachable: no bus, or nobody owns the name. Why, in `why`.
  bool gone() const { return gone_; }
  const std::string& why() const { return why_; }

  // A property of the service as a number; none when it has no such property.
  std::optional<int64_t> property(const char* name) {
    DBusMessage* m =
        dbus_message_new_method_call(kitName, kitPath, "org.freedesktop.DBus.Properties", "Get");
    const char* iface = kitName;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    DBusMessage* r = call(m);
    if (r == nullptr) return std::nullopt;
    std::optional<int64_t> out;
    DBusMessageIter it, v;
    // The reply is one variant; an int64 or int32 inside gives a number, and any other type gives
    // none.
    if (dbus_message_iter_init(r, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &v);
      if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_INT64) {
        dbus_int64_t x = 0;
        dbus_message_iter_get_basic(&v, &x);
        out = x;
      } else if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_INT32) {
        dbus_int32_t x = 0;
        dbus_message_iter_get_basic(&v, &x);
        out = x;
      }
    }
    dbus_message_unref(r);
    return out;
  }

  // One of the Make... methods for `tid`; false with the reason in `why` when refused.
  bool make(const char* method, pid_t tid, int level) {
    DBusMessage* m = dbus_message_new_method_call(kitName, kitPath, kitName, method);
    dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    // MakeThreadRealtime takes an unsigned 32-bit priority, MakeThreadHighPriority a signed nice
    // value, which is negative here, such as -11.
    if (std::strcmp(method, "MakeThreadRealtime") == 0) {
      dbus_uint32_t p = static_cast<dbus_uint32_t>(level);
      dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &p,
                               DBUS_TYPE_INVALID);
    } else {
      dbus_int32_t n = level;
      dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_INT32, &n,
                               DBUS_TYPE_INVALID);
    }
    DBusMessage* r = call(m);
    if (r == nullptr) return false;
    dbus_message_unref(r);
    return true;
  }

 private:
  // Sends `m` (given up) and waits for the reply; null with `why_` set on an error.
  DBusMessage* call(DBusMessage* m) {
    if (m == nullptr) {
      why_ = "out of memory";
      return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    // Blocks up to timeoutMs_; the request is unreferenced in every case, so callers never free
    // it.
    DBusMessage* r = dbus_connection_send_with_reply_and_block(conn_, m, timeoutMs_, &err);
    dbus_message_unref(m);
    if (r == nullptr) {
      why_ = err.message != nullptr ? err.message : "no reply";
      // Nobody there, or nobody answering in time: asking again would only hold up the next
      // audio thread as long.
      for (const char* name : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER,
                               DBUS_ERROR_DISCONNECTED, DBUS_ERROR_NO_REPLY, DBUS_ERROR_TIMEOUT}) {
        gone_ = gone_ || dbus_error_has_name(&err, name);
      }
    }
    dbus_error_free(&err);
    return r;
  }

  void close() {
    if (conn_ == nullptr) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
  }

  DBusConnection* conn_ = nullptr;
  const int timeoutMs_;
  bool gone_ = false;
  std::string why_;
};

// Steps 1 and 3: the kernel's calls, as the limits allow.
bool realtimeDirect(schedulingSystem& sys, pid_t tid, int& priority, std::string& why) {
  // Tries the asked priority first.
  int e = sys.setRealtime(tid, priority);
  const rlimit rl = sys.limit(RLIMIT_RTPRIO);
  // On EPERM with a finite soft RLIMIT_RTPRIO of at least 1 but below the request, retries at the
  // limit: asking 3 with a limit of 1 grants 1, and `priority` is updated for the caller.
  if (e == EPERM && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= 1 &&
      rl.rlim_cur < static_cast<rlim_t>(priority)) {
    if ((e = sys.setRealtime(tid, static_cast<int>(rl.rlim_cur))) == 0) {
      priority = static_cast<int>(rl.rlim_cur);
    }
  }
  if (e == 0) return true;
  char text[160];
  std::snprintf(text, sizeof text, "real-time priority %d refused (%s; RLIMIT_RTPRIO %lld)",
                priority, errnoText(e).c_str(),
                rl.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(rl.rlim_cur));
  why = text;
  return false;
}

bool niceDirect(schedulingSystem& sys, pid_t tid, int& nice, std::string& why) {
  const int current = sys.niceOf(tid);
  // Already at or below the asked value, for example current -15 against -11, counts as granted
  // and reports -15.
  if (current <= nice) {
    nice = current;
    return true;
  }
  int e = sys.setNice(tid, nice);
  const rlimit rl = sys.limit(RLIMIT_NICE);
  // RLIMIT_NICE r lets an unprivileged thread go down to 20 - r.
  const int floor =
      rl.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 40));
  // Retries at the floor only when it still lowers the current value and the asked value was out
  // of reach.
  if (e != 0 && floor > nice && floor < current) {
    if ((e = sys.setNice(tid, floor)) == 0) nice = floor;
  }
  if (e == 0) return true;
  char text[160];
  std::snprintf(text, sizeof text, "nice %d refused (%s; RLIMIT_NICE %lld)", nice,
                errnoText(e).c_str(),
                rl.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(rl.rlim_cur));
  why = text;
  return false;
}

// RealtimeKit refuses real time to a process whose hard RLIMIT_RTTIME exceeds its bound.
bool boundRTTime(schedulingSystem& sys, int64_t usecMax, std::string& why) {
  const rlimit l = sys.limit(RLIMIT_RTTIME);
  const auto bound = static_cast<rlim_t>(usecMax);
  // A hard limit already at or under the bound needs no change.
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max <= bound) return true;
  // Hard limit becomes the bound and the soft limit is lowered only if above it: infinity and
  // infinity with a bound of 200000 become 200000 and 200000.
  const rlimit lowered{std::min(l.rlim_cur, bound), bound};
  if (const int e = sys.setLimit(RLIMIT_RTTIME, lowered); e != 0) {
    why = "RLIMIT_RTTIME could not be bounded (" + errnoText(e) + ")";
    return false;
  }
  return true;
}

void join(std::string& list, const std::string& item) {
  if (!list.empty()) list += "; ";
  list += item;
}

}  // namespace

schedulingSystem& kernelScheduling() {
  static kernelCalls calls;
  return calls;
}

threadPriorityGrant RaiseThreadPriority(const threadPriorityOptions& opts) {
  // Process-wide flags, used when the options give none.
  static std::atomic<bool> processSaid{false};
  static std::atomic<bool> processKitGone{false};
  schedulingSystem& sys = opts.System != nullptr ? *opts.System : kernelScheduling();
  std::atomic<bool>& kitGone = opts.KitGone != nullptr ? *opts.KitGone : processKitGone;
  // The kernel thread id, since both sched_setscheduler and RealtimeKit name threads by it.
  const auto tid = static_cast<pid_t>(syscall(SYS_gettid));

  threadPriorityGrant g;
  std::string why;
  int priority = opts.RealtimePriority;
  if (opts.Realtime) {
    if (realtimeDirect(sys, tid, priority, why)) {
      g.kind = threadPriority::realtime;
      g.level = priority;
      return g;
    }
    join(g.refused, why);
  }

  std::optional<realtimeKit> kit;
  // No connection is opened when an earlier call found RealtimeKit unreachable.
  if (!kitGone.load()) kit.emplace(opts.Bus, opts.BusTimeout);
  // Whether RealtimeKit can still be asked; marks it unreachable for the process when not.
  auto kitThere = [&] {
    if (!kit) return false;
    if (!kit->gone()) return true;
    // exchange lets only the first caller that finds it gone add the reason to its refusal text.
    if (!kitGone.exchange(true)) join(g.refused, "RealtimeKit unreachable (" + kit->why() + ")");
    kit.reset();
    return false;
  };
  // Properties an older service lacks take its defaults.
  int64_t rttime = kitRTTimeDefault;
  if (opts.Realtime && kitThere()) {
    rttime = kit->property("RTTimeUSecMax").value_or(kitRTTimeDefault);
    const int maxPriority =
        static_cast<int>(kit->property("MaxRealtimePriority").value_or(kitMaxPriorityDefault));
    // The service's ceiling caps the request: asking 3 with a maximum of 20 keeps 3.
    priority = std::min(opts.RealtimePriority, maxPriority);
  }
  if (opts.Realtime && kitThere()) {
    if (priority < 1) {
      join(g.refused, "RealtimeKit grants no real-time priority");
    } else if (!boundRTTime(sys, rttime, why)) {
      join(g.refused, why);
    } else if (kit->make("MakeThreadRealtime", tid, priority)) {
      g.kind = threadPriority::realtime;
      g.level = priority;
      g.viaKit = true;
      return g;
    } else if (kitThere()) {
      join(g.refused, "RealtimeKit refused real time (" + kit->why() + ")");
    }
  }

  int nice = opts.Nice;
  // Reached when real time was not asked or every real-time step was refused.
  if (niceDirect(sys, tid, nice, why)) {
    g.kind = threadPriority::nicer;
    g.level = nice;
    return g;
  }
  join(g.refused, why);

  if (kitThere()) {
    // A larger nice is a lower priority, so the larger of the asked value and the service's
    // MinNiceLevel is the best it will grant: asking -11 with a minimum of -15 keeps -11, and with
    // -5 asks -5.
    nice = std::max(opts.Nice,
                    static_cast<int>(kit->property("MinNiceLevel").value_or(kitMinNiceDefault)));
    // The property read may itself have found the service gone.
    if (kitThere() && kit->make("MakeThreadHighPriority", tid, nice)) {
      g.kind = threadPriority::nicer;
      g.level = nice;
      g.viaKit = true;
      return g;
    }
    if (kitThere()) {
      join(g.refused, "RealtimeKit refused nice " + std::to_string(nice) + " (" + kit->why() + ")");
    }
  }

  std::atomic<bool>& said = opts.Said != nullptr ? *opts.Said : processSaid;
  // exchange makes the line appear only for the first caller that shares the flag.
  if (!said.exchange(true)) {
    const std::string line = "audio: the audio threads keep their normal priority: " + g.refused;
    if (opts.Log) {
      opts.Log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  return g;
}

threadPriorityGrant RaiseAudioThread(bool realtime) {
  threadPriorityOptions opts;
  opts.Realtime = realtime;
  return RaiseThreadPriority(opts);
}

}  // namespace qv::audio
