// The audio threads' priority: which grant each system answer leads to, with the kernel's calls
// played by a fake and RealtimeKit by a scripted service on a private bus; and the kernel's own
// calls on a thread of the test's.

#include "internal/audio/stream/thread_priority.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/stream/thread_priority_testing.h"
#include "internal/testing/private_bus.h"

namespace qv::audio {
namespace {

// The kernel as an unprivileged process sees it, with the limits a case sets.
class fakeScheduling final : public schedulingSystem {
 public:
  bool privileged = false;
  rlim_t rtprio = 0;
  rlim_t nice = 0;  // RLIMIT_NICE
  int current = 0;  // the thread's nice value

  // Records the attempt before judging it, so refused tries show up in calls() too. With rtprio 2,
  // asking 3 gives EPERM and asking 2 succeeds, leaving {"realtime 3", "realtime 2"}.
  int setRealtime(pid_t, int priority) override {
    std::lock_guard lock(mu_);
    calls_.push_back("realtime " + std::to_string(priority));
    return privileged || static_cast<rlim_t>(priority) <= rtprio ? 0 : EPERM;
  }
  int setNice(pid_t, int n) override {
    std::lock_guard lock(mu_);
    calls_.push_back("nice " + std::to_string(n));
    // The lowest nice allowed is 20 minus RLIMIT_NICE. With nice 25 the floor is -5, so -11 gets
    // EACCES and -5 is accepted. With nice 0 the floor is 20, so every raise is refused unless
    // privileged.
    if (!privileged && n < 20 - static_cast<int>(nice)) return EACCES;
    current = n;
    return 0;
  }
  // Reports the value of the last accepted setNice, or 0 if none was accepted.
  int niceOf(pid_t) override { return current; }
  // RLIMIT_RTPRIO and RLIMIT_NICE report their case value as both soft and hard limit. Any other
  // resource gets the stored RLIMIT_RTTIME.
  rlimit limit(int resource) override {
    std::lock_guard lock(mu_);
    if (resource == RLIMIT_RTPRIO) return {rtprio, rtprio};
    if (resource == RLIMIT_NICE) return {nice, nice};
    return rttime_;
  }
  // Only RLIMIT_RTTIME can be changed. Each change is logged as "rttime cur/max", which the kit's
  // real-time check then reads through rttimeWithin.
  int setLimit(int resource, const rlimit& value) override {
    std::lock_guard lock(mu_);
    if (resource != RLIMIT_RTTIME) return EINVAL;
    calls_.push_back("rttime " + std::to_string(value.rlim_cur) + "/" +
                     std::to_string(value.rlim_max));
    rttime_ = value;
    return 0;
  }
  // Returns a copy taken under the lock, because the kit consults this object from the peer's
  // thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether the hard RLIMIT_RTTIME is bounded by `max`, as RealtimeKit checks.
  bool rttimeWithin(int64_t max) {
    std::lock_guard lock(mu_);
    // An unlimited hard bound never passes. After setLimit to 200000/200000, rttimeWithin(200000)
    // holds.
    return rttime_.rlim_max != RLIM_INFINITY && rttime_.rlim_max <= static_cast<rlim_t>(max);
  }

 private:
  std::mutex mu_;
  // Starts unlimited, so the kit refuses real time until the code under test lowers this bound.
  rlimit rttime_{RLIM_INFINITY, RLIM_INFINITY};  // guarded by mu_
  std::vector<std::string> calls_;               // guarded by mu_
};

// RealtimeKit on a private bus: its properties, and grants as its script says. Like the real
// service, it refuses real time while the process's hard RLIMIT_RTTIME is above its bound.
class scriptedKit {
 public:
  // grantRealtime and grantNice decide the two requests. maxPriority is both the reported
  // MaxRealtimePriority and the cap on an accepted real-time priority.
  struct Script {
    bool grantRealtime = true;
    bool grantNice = true;
    int maxPriority = 20;
  };
  // Reported as RTTimeUSecMax and used as the hard-limit bound, hence the cases' expected "rttime
  // 200000/200000".
  static constexpr int64_t rttimeMax = 200000;

  // peer_ is declared last, so the script, the fake, the mutex and the log are built before it and
  // destroyed after it.
  scriptedKit(const std::string& address, Script script, fakeScheduling& sys)
      : script_(script),
        sys_(sys),
        peer_(address, "org.freedesktop.RealtimeKit1",
              [this](DBusMessage* m) { return handle(m); }) {}

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Signals and unknown methods return false without any reply. Each handled method builds exactly
  // one reply and sends it.
  bool handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    const char* kit = "org.freedesktop.RealtimeKit1";
    DBusMessage* r = nullptr;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      const char* iface = nullptr;
      const char* name = nullptr;
      // The interface argument is read but ignored; only the property name selects the answer.
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                            DBUS_TYPE_INVALID);
      r = dbus_message_new_method_return(m);
      DBusMessageIter it, v;
      dbus_message_iter_init_append(r, &it);
      if (std::string(name) == "RTTimeUSecMax") {
        dbus_int64_t x = rttimeMax;
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT64, &x);
      } else {
        // Any property other than the two named ones is answered with -15 as an int32.
        dbus_int32_t x = std::string(name) == "MaxRealtimePriority" ? script_.maxPriority : -15;
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &x);
      }
      dbus_message_iter_close_container(&it, &v);
    } else if (dbus_message_is_method_call(m, kit, "MakeThreadRealtime")) {
      // A real-time request carries its priority as a uint32. A high-priority request carries its
      // nice value as an int32, since it may be negative.
      const auto [tid, priority] = request(m, DBUS_TYPE_UINT32);
      note("realtime " + std::to_string(priority), tid);
      // All three conditions must hold. With maxPriority 1, a request for 3 would be refused,
      // which is why the case expects the kit to be asked for 1.
      r = answer(m, script_.grantRealtime && sys_.rttimeWithin(rttimeMax) &&
                        priority <= script_.maxPriority);
    } else if (dbus_message_is_method_call(m, kit, "MakeThreadHighPriority")) {
      const auto [tid, nice] = request(m, DBUS_TYPE_INT32);
      note("nice " + std::to_string(nice), tid);
      // The nice request is judged by the script alone, without the fake's limits.
      r = answer(m, script_.grantNice);
    } else {
      return false;
    }
    peer_.Send(r);
    return true;
  }

  // The thread and the level a request names; the level is 32 bits of D-Bus type `type`.
  static std::pair<uint64_t, int> request(DBusMessage* m, int type) {
    dbus_uint64_t tid = 0;
    dbus_int32_t level = 0;
    dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &tid, type, &level, DBUS_TYPE_INVALID);
    return {tid, level};
  }

  // The reply to a request: granted, or refused the way the service refuses.
  static DBusMessage* answer(DBusMessage* m, bool granted) {
    // A refusal is an AccessDenied error carrying the text "Operation not permitted".
    return granted ? dbus_message_new_method_return(m)
                   : dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "Operation not permitted");
  }

  // Appends the thread id, so the test can check that each request names the thread being raised.
  void note(const std::string& call, uint64_t tid) {
    std::lock_guard lock(mu_);
    calls_.push_back(call + " for " + std::to_string(tid));
  }

  const Script script_;
  fakeScheduling& sys_;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  testing::BusPeer peer_;
};

// What raise() brings back from its throwaway thread: the grant, the log lines and that thread's
// id.
struct raised {
  threadPriorityGrant grant;
  std::vector<std::string> log;
  pid_t tid = 0;  // the raised thread's id
};

// Raises a thread of its own (the kit's replies come on the peer's thread).
raised raise(const std::string& bus, fakeScheduling& sys, std::atomic<bool>& said,
             std::atomic<bool>& kitGone, bool realtime = true) {
  // The thread is joined before returning, so the lambda's references to out and the arguments
  // stay valid. Any priority change lands on that thread, not on the test's.
  raised out;
  std::thread([&] {
    threadPriorityOptions o;
    o.Realtime = realtime;
    o.Bus = bus;
    o.System = &sys;
    o.Log = [&](std::string_view line) { out.log.emplace_back(line); };
    o.Said = &said;
    o.KitGone = &kitGone;
    // The id is taken before the raise, so the kit's "for tid" entries can be matched against it.
    out.tid = static_cast<pid_t>(syscall(SYS_gettid));
    out.grant = RaiseThreadPriority(o);
  }).join();
  return out;
}

TEST(ThreadPriority, EachRefusalFallsBackToTheNextBestGrant) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  // kernel lists the fake's calls in order; asked lists the kit's calls without their " for tid"
  // suffix.
  struct Case {
    const char* name;
    bool realtime = true;  // asked for
    bool privileged = false;
    rlim_t rtprio = 0, nice = 0;
    bool kit = true;
    scriptedKit::Script script = {};
    threadPriority kind = threadPriority::normal;
    int level = 0;
    bool viaKit = false;
    std::vector<std::string> kernel = {}, asked = {};
  };
  // Read together, the cases show the order tried: kernel real time, then RLIMIT_RTTIME bounded
  // and the kit asked, then kernel nice -11, then nice at the RLIMIT_NICE floor, then the kit's
  // nice.
  const Case cases[] = {
      {.name = "privileged: real time from the kernel",
       .privileged = true,
       .kind = threadPriority::realtime,
       .level = 3,
       .viaKit = false,
       .kernel = {"realtime 3"}},
      {.name = "RLIMIT_RTPRIO below the asked priority: real time at the limit",
       .rtprio = 2,
       .kind = threadPriority::realtime,
       .level = 2,
       .viaKit = false,
       .kernel = {"realtime 3", "realtime 2"}},
      {.name = "RealtimeKit grants real time once RLIMIT_RTTIME is bounded",
       .kind = threadPriority::realtime,
       .level = 3,
       .viaKit = true,
       .kernel = {"realtime 3", "rttime 200000/200000"},
       .asked = {"realtime 3"}},
      {.name = "RealtimeKit's highest priority is asked when it is lower",
       .script = {.maxPriority = 1},
       .kind = threadPriority::realtime,
       .level = 1,
       .viaKit = true,
       .kernel = {"realtime 3", "rttime 200000/200000"},
       .asked = {"realtime 1"}},
      {.name = "real time refused everywhere: nice as far as RLIMIT_NICE allows",
       .nice = 25,
       .script = {.grantRealtime = false},
       .kind = threadPriority::nicer,
       .level = -5,
       .viaKit = false,
       .kernel = {"realtime 3", "rttime 200000/200000", "nice -11", "nice -5"},
       .asked = {"realtime 3"}},
      {.name = "only RealtimeKit lowers the nice value",
       .script = {.grantRealtime = false},
       .kind = threadPriority::nicer,
       .level = -11,
       .viaKit = true,
       .kernel = {"realtime 3", "rttime 200000/200000", "nice -11"},
       .asked = {"realtime 3", "nice -11"}},
      {.name = "a nice value only: real time is not asked for, however privileged",
       .realtime = false,
       .privileged = true,
       .kind = threadPriority::nicer,
       .level = -11,
       .viaKit = false,
       .kernel = {"nice -11"}},
      {.name = "a nice value only, from RealtimeKit",
       .realtime = false,
       .kind = threadPriority::nicer,
       .level = -11,
       .viaKit = true,
       .kernel = {"nice -11"},
       .asked = {"nice -11"}},
      {.name = "no RealtimeKit, no limits: normal priority",
       .kit = false,
       .kind = threadPriority::normal,
       .level = 0,
       .viaKit = false,
       .kernel = {"realtime 3", "nice -11"}},
  };
  // Each case gets a fresh fake and its own kit on one shared bus.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeScheduling sys;
    sys.privileged = c.privileged;
    sys.rtprio = c.rtprio;
    sys.nice = c.nice;
    // Without a kit the service name has no owner, so the raise must find RealtimeKit unreachable.
    std::optional<scriptedKit> kit;
    if (c.kit) kit.emplace(bus.Address(), c.script, sys);
    // Fresh flags per case, so one case's report or missing kit does not carry into the next.
    std::atomic<bool> said{false}, kitGone{false};
    raised r = raise(bus.Address(), sys, said, kitGone, c.realtime);
    EXPECT_EQ(r.grant.kind, c.kind);
    EXPECT_EQ(r.grant.level, c.level);
    EXPECT_EQ(r.grant.viaKit, c.viaKit);
    EXPECT_EQ(sys.calls(), c.kernel);
    if (kit) {
      // Each request names the raised thread itself.
      std::vector<std::string> asked;
      for (const std::string& a : c.asked) asked.push_back(a + " for " + std::to_string(r.tid));
      EXPECT_EQ(kit->calls(), asked);
    }
    // Only a thread left at its normal priority is reported, in one line that says why.
    EXPECT_EQ(r.log.size(), c.kind == threadPriority::normal ? 1u : 0u);
    // kitGone is set exactly in the case with no service on the bus.
    EXPECT_EQ(kitGone.load(), !c.kit);
  }
}

// said and kitGone are shared by two raises here, to show that both persist across threads.
TEST(ThreadPriority, ARefusalIsSaidOnceAndAnAbsentKitIsNotAskedAgain) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  fakeScheduling sys;
  std::atomic<bool> said{false}, kitGone{false};
  // No kit and zero limits: every route is refused.
  raised first = raise(bus.Address(), sys, said, kitGone);
  ASSERT_EQ(first.log.size(), 1u);
  const std::string& line = first.log[0];
  // rfind with position 0 is a prefix check.
  EXPECT_EQ(line.rfind("audio: the audio threads keep their normal priority: ", 0), 0u) << line;
  // Each refusal appears with its reason, and with the limit behind it where one applies.
  for (const char* why : {"real-time priority 3 refused (Operation not permitted; RLIMIT_RTPRIO 0)",
                          "RealtimeKit unreachable (",
                          "nice -11 refused (Permission denied; "
                          "RLIMIT_NICE 0)"}) {
    EXPECT_NE(line.find(why), std::string::npos) << line;
  }
  EXPECT_TRUE(kitGone.load());

  // The next thread: the same refusal, not said again; and were RealtimeKit to turn up now, it
  // is not asked: it was unreachable.
  scriptedKit kit(bus.Address(), {}, sys);
  // The same flags are passed, so the first raise's outcome governs this one.
  raised second = raise(bus.Address(), sys, said, kitGone);
  EXPECT_EQ(second.grant.kind, threadPriority::normal);
  EXPECT_TRUE(second.log.empty());
  // The kit now exists on the bus yet receives no request.
  EXPECT_TRUE(kit.calls().empty());
}

TEST(ThreadPriority, TheKernelCallsChangeOnlyTheCallingThread) {
  // The test's own thread is recorded before the raise, to show afterwards that it is untouched.
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const threadScheduling before = schedulingOf(self);
  threadPriorityGrant grant;
  threadScheduling raisedThread;
  std::thread([&] {
    threadPriorityOptions o;
    o.Bus = "unix:path=/nonexistent/bus";  // never the machine's RealtimeKit
    o.Log = [](std::string_view) {};
    std::atomic<bool> said{false}, gone{false};
    o.Said = &said;
    o.KitGone = &gone;
    grant = RaiseThreadPriority(o);
    // Read inside the raised thread, since schedulingOf reports policy -1 once the thread is gone.
    raisedThread = schedulingOf(static_cast<pid_t>(syscall(SYS_gettid)));
  }).join();
  // The outcome depends on what the machine allows, so each grant is checked against what the
  // kernel reports.
  switch (grant.kind) {
    case threadPriority::realtime:
      // A real-time grant shows as SCHED_RR on the raised thread.
      EXPECT_EQ(raisedThread.policy, SCHED_RR);
      break;
    case threadPriority::nicer:
      EXPECT_EQ(raisedThread.nice, grant.level);
      break;
    case threadPriority::normal:
      // Neither is allowed here; an ordinary user of an ordinary system.
      EXPECT_NE(geteuid(), 0u) << grant.refused;
      break;
  }
  // The raise ran on another thread, so this thread's policy and nice value must be unchanged.
  EXPECT_EQ(schedulingOf(self).policy, before.policy);
  EXPECT_EQ(schedulingOf(self).nice, before.nice);
}

}  // namespace
}  // namespace qv::audio
