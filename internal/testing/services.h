#pragma once
// Which real services a test run provides. Tests that need one (the sound server, the Secret
// Service, a display) check its variable (QV_TEST_SOUND_SERVER, QV_TEST_SECRET_SERVICE,
// QV_TEST_DISPLAY, QV_TEST_WINDOW_MANAGER, QV_TEST_ACCESSIBILITY, QV_TEST_TRAY set to "1" by
// scripts/with-services.sh) and skip when it is absent, or fail
// when QV_REQUIRE_SERVICES=1 says every service must be there. Reads the environment only.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qv::testing {

// True when the environment variable `envVar` is set to "1".
bool ServiceAvailable(std::string_view envVar);

// True when QV_REQUIRE_SERVICES=1: a missing service is a failure, not a skip.
bool ServicesRequired();

// The first of `envVars` whose service is missing, or empty when all are there.
std::string MissingService(std::initializer_list<std::string_view> envVars);

// Skips the running test when one of the named services is missing, or fails it when
// QV_REQUIRE_SERVICES=1 says every service must be there. For use at the top of a test body:
//   QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
#define QV_NEED_SERVICES(...)                                                          \
  if (std::string qvMissing_ = ::qv::testing::MissingService({__VA_ARGS__});           \
      !qvMissing_.empty()) {                                                           \
    if (::qv::testing::ServicesRequired()) FAIL() << qvMissing_ << " is required";     \
    GTEST_SKIP() << "needs " << qvMissing_ << " (run under scripts/with-services.sh)"; \
  }                                                                                    \
  static_assert(true)

// Where a test writes files meant to be looked at after the run (screenshots): the folder
// QV_ARTIFACTS_DIR names, else "artifacts" in the working folder (the test's build folder under
// ctest); created when missing. Answers that folder joined with `name`.
std::string ArtifactPath(std::string_view name);

// Holds a shared service for one test alone while it lives. Tests run in parallel processes
// against one set of services; those that need a service to themselves (the display's focus,
// pointer, clipboard and tray: "desktop") take its lock, named after the service, and wait for
// it.
class ServiceLock {
 public:
  explicit ServiceLock(std::string_view service);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

// Loads every ALSA plug-in for good. PortAudio loads them while it lists devices and ALSA unloads
// them at exit, which leaves the leak checker with frames it cannot name; kept loaded, the
// suppressions ("leak:/alsa-lib/") match. For sound server tests under the sanitizers.
void PinAlsaPlugins();

}  // namespace qv::testing
