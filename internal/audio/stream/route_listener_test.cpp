/*
 * Tests the route listener against fake route and query tables. It covers the registration plan
 * for several device pairs, rollback after a failed registration, resuming an interrupted
 * uninstall, merging of notifications, and reading and comparing snapshots. One last test runs the
 * real tables with no reachable sound server. The fake is one shared object: SetUp resets it, and
 * table-driven tests reset it again for each case. Its `installed`, `removals` and `queues` record
 * what the listener did, and `addFails` and `removeFails` inject a status for the numbered add or
 * remove call.
 */
#include "internal/audio/stream/route_listener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/stream/portaudio_bridge.h"
#include "internal/audio/stream/portaudio_test_fakes.h"

namespace qv::audio {
namespace {

using testfakes::fakeQueryOps;
using testfakes::fakeRoute;
using testfakes::fakeRouteOps;
using testfakes::registration;

class RouteListenerTest : public ::testing::Test {
 protected:
  // Without this reset, the shared fake would carry registrations and injected failures from one
  // test into the next.
  void SetUp() override { fakeRoute::get().reset(); }
  fakeRoute& f() { return fakeRoute::get(); }
};

TEST_F(RouteListenerTest, RegistrationPlan) {
  const registration sysIn{vapaSystemObject, vapaDefaultInputDevice, vapaScopeGlobal};
  const registration sysOut{vapaSystemObject, vapaDefaultOutputDevice, vapaScopeGlobal};
  const registration sysList{vapaSystemObject, vapaDevices, vapaScopeGlobal};
  auto alive = [](uint32_t d) { return registration{d, vapaDeviceIsAlive, vapaScopeGlobal}; };
  auto rate = [](uint32_t d) { return registration{d, vapaNominalSampleRate, vapaScopeGlobal}; };
  auto fmt = [](uint32_t d, uint32_t scope) { return registration{d, vapaStreamFormat, scope}; };
  struct Case {
    const char* name;
    uint32_t in, out;
    std::vector<registration> want;
  };
  // The expected counts follow the plan: two devices give 9 entries, one shared device gives 7,
  // and output only gives 6.
  const Case cases[] = {
      {"two devices",
       10,
       20,
       {sysIn, sysOut, sysList, alive(10), rate(10), alive(20), rate(20), fmt(10, vapaScopeInput),
        fmt(20, vapaScopeOutput)}},
      {"one device for both sides",
       7,
       7,
       {sysIn, sysOut, sysList, alive(7), rate(7), fmt(7, vapaScopeInput),
        fmt(7, vapaScopeOutput)}},
      {"output only",
       0,
       20,
       {sysIn, sysOut, sysList, alive(20), rate(20), fmt(20, vapaScopeOutput)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f().reset();
    vapa_route_listener* l = nullptr;
    char msg[vapaMessageSize] = {};
    ASSERT_EQ(vapa_route_install(fakeRouteOps(), c.in, c.out, &l, msg, sizeof(msg)), 0) << msg;
    EXPECT_EQ(f().installed, c.want);
    // The listener's own count must match what the fake saw, because uninstall removes entries by
    // that count.
    EXPECT_EQ(l->installed, c.want.size());
    ASSERT_EQ(vapa_route_uninstall(l, msg, sizeof(msg)), 0) << msg;
    EXPECT_TRUE(f().installed.empty());
    // No queue left means release ran and freed it.
    EXPECT_EQ(f().queues, 0);
  }
}

TEST_F(RouteListenerTest, FailedRegistrationRollsBackFromTheLast) {
  // The fifth add returns -42, after four registrations have succeeded.
  f().addFails[5] = -42;
  vapa_route_listener* l = nullptr;
  char msg[vapaMessageSize] = {};
  EXPECT_EQ(vapa_route_install(fakeRouteOps(), 10, 20, &l, msg, sizeof(msg)), -1);
  // Rollback removed all four, so no listener is handed back.
  EXPECT_EQ(l, nullptr);
  EXPECT_STREQ(msg, "audio: CoreAudio route listener registration failed (-42)");
  const std::vector<registration> wantRemovals = {
      {10, vapaDeviceIsAlive, vapaScopeGlobal},
      {vapaSystemObject, vapaDevices, vapaScopeGlobal},
      {vapaSystemObject, vapaDefaultOutputDevice, vapaScopeGlobal},
      {vapaSystemObject, vapaDefaultInputDevice, vapaScopeGlobal},
  };
  // The fifth entry never registered, so the first removal is of the fourth.
  EXPECT_EQ(f().removals, wantRemovals);
  EXPECT_TRUE(f().installed.empty());
  EXPECT_EQ(f().queues, 0);
}

TEST_F(RouteListenerTest, FailedRollbackHandsBackThePartialListener) {
  f().addFails[5] = -42;
  f().removeFails[3] = -77;  // the third removal: the second registration
  vapa_route_listener* l = nullptr;
  char msg[vapaMessageSize] = {};
  EXPECT_EQ(vapa_route_install(fakeRouteOps(), 10, 20, &l, msg, sizeof(msg)), -1);
  EXPECT_STREQ(msg,
               "audio: CoreAudio route listener registration failed (-42) and rollback removal "
               "failed (-77); retry close before reopening");
  ASSERT_NE(l, nullptr);
  // The removals of the fourth and third entries succeeded; the third removal failed, which leaves
  // the first two in place.
  EXPECT_EQ(l->installed, 2u);
  // A later uninstall finishes the job.
  ASSERT_EQ(vapa_route_uninstall(l, msg, sizeof(msg)), 0) << msg;
  EXPECT_TRUE(f().installed.empty());
  EXPECT_EQ(f().queues, 0);
}

TEST_F(RouteListenerTest, UninstallStopsAtAFailedRemovalAndResumes) {
  vapa_route_listener* l = nullptr;
  char msg[vapaMessageSize] = {};
  ASSERT_EQ(vapa_route_install(fakeRouteOps(), 10, 20, &l, msg, sizeof(msg)), 0);
  // A device that is already gone counts as removed.
  f().installed.erase(f().installed.begin() + 3);
  // Removals run from the ninth entry backward. The sixth removal hits the erased fourth entry and
  // counts as done. The seventh removal is the third entry, and it fails, so three remain.
  f().removeFails[7] = -13;
  EXPECT_EQ(vapa_route_uninstall(l, msg, sizeof(msg)), -1);
  EXPECT_STREQ(msg,
               "audio: CoreAudio route listener removal failed (-13); retry close before "
               "reopening");
  EXPECT_EQ(l->installed, 3u);
  // The second call resumes at the third entry and frees the listener.
  ASSERT_EQ(vapa_route_uninstall(l, msg, sizeof(msg)), 0) << msg;
  EXPECT_TRUE(f().installed.empty());
  EXPECT_EQ(vapa_route_uninstall(nullptr, msg, sizeof(msg)), 0);
}

TEST_F(RouteListenerTest, NotificationsOnlyRaiseTheFlag) {
  vapa_route_listener* l = nullptr;
  char msg[vapaMessageSize] = {};
  ASSERT_EQ(vapa_route_install(fakeRouteOps(), 10, 20, &l, msg, sizeof(msg)), 0);
  EXPECT_EQ(vapa_route_take_dirty(l), 0);
  // Each notification runs on another thread; join orders its store before the take.
  std::jthread([&] { f().notify(); }).join();
  std::jthread([&] { f().notify(); }).join();
  // Two notifications read as a single 1, and this take clears the flag.
  EXPECT_EQ(vapa_route_take_dirty(l), 1);
  EXPECT_EQ(vapa_route_take_dirty(l), 0);
  EXPECT_EQ(vapa_route_take_dirty(nullptr), 0);
  ASSERT_EQ(vapa_route_uninstall(l, msg, sizeof(msg)), 0);
}

TEST_F(RouteListenerTest, Snapshots) {
  vapa_route_snapshot s{};
  // These values come from the fake's default devices, 10 for input and 20 for output.
  ASSERT_EQ(vapa_route_read_snapshot(fakeQueryOps(), &s), 0);
  EXPECT_EQ(s.input_device, 10u);
  EXPECT_EQ(s.output_device, 20u);
  EXPECT_EQ(s.input_rate, 48000);
  EXPECT_EQ(s.input_channels, 1u);
  EXPECT_EQ(s.output_channels, 2u);
  vapa_route_snapshot o{};
  ASSERT_EQ(vapa_route_read_output_snapshot(fakeQueryOps(), &o), 0);
  // The output-only read leaves the input side at 0.
  EXPECT_EQ(o.input_device, 0u);
  EXPECT_EQ(o.output_device, 20u);

  struct Case {
    const char* name;
    std::function<void(fakeRoute&)> change;
    bool duplexReadable, outputReadable;
  };
  const Case cases[] = {
      {"no default input", [](fakeRoute& r) { r.defaultIn = 0; }, false, true},
      {"input not alive", [](fakeRoute& r) { r.devices[10].alive = false; }, false, true},
      {"output missing", [](fakeRoute& r) { r.devices.erase(20); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so only that case's change applies.
    f().reset();
    c.change(f());
    vapa_route_snapshot x{};
    EXPECT_EQ(vapa_route_read_snapshot(fakeQueryOps(), &x) == 0, c.duplexReadable);
    EXPECT_EQ(vapa_route_read_output_snapshot(fakeQueryOps(), &x) == 0, c.outputReadable);
  }

  vapa_route_snapshot rate = s;
  rate.input_rate = 44100;
  EXPECT_EQ(vapa_route_same(&s, &s), 1);
  EXPECT_EQ(vapa_route_same(&s, &rate), 0);
  EXPECT_EQ(vapa_route_devices_same(&s, &rate), 1);
  EXPECT_EQ(vapa_route_same_output(&s, &rate), 1);  // only the input side changed
  vapa_route_snapshot other = s;
  other.output_device = 30;
  EXPECT_EQ(vapa_route_devices_same(&s, &other), 0);
  // Only the output device differs here, which is enough to fail both device comparisons.
  EXPECT_EQ(vapa_route_devices_same_output(&s, &other), 0);
  EXPECT_EQ(vapa_route_same(&s, nullptr), 0);
}

TEST(RouteListenerPulse, NoSoundServerFailsRegistration) {
  // A server address where nothing listens: the first registration cannot connect.
  const char* old = getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/quenlith-test-socket", 1);
  vapa_route_listener* l = nullptr;
  char msg[vapaMessageSize] = {};
  int rc = vapa_route_install(vapaRealRouteOps(), 1, 2, &l, msg, sizeof(msg));
  // The variable is put back right after install, before the checks, whether or not it was set
  // beforehand.
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  EXPECT_EQ(rc, -1);
  // The first add failed with nothing installed, so rollback had nothing to remove and no listener
  // is returned.
  EXPECT_EQ(l, nullptr);
  // rfind from position 0 returns 0 only when the message starts with this prefix, so the status
  // number itself is not checked.
  EXPECT_EQ(std::string(msg).rfind("audio: CoreAudio route listener registration failed (", 0), 0u)
      << msg;
}

}  // namespace
}  // namespace qv::audio
