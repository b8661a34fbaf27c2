#include "internal/testing/services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::testing {

bool ServiceAvailable(std::string_view envVar) {
  const char* value = std::getenv(std::string(envVar).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

bool ServicesRequired() { return ServiceAvailable("QV_REQUIRE_SERVICES"); }

std::string MissingService(std::initializer_list<std::string_view> envVars) {
  for (std::string_view v : envVars) {
    if (!ServiceAvailable(v)) return std::string(v);
  }
  return "";
}

std::string ArtifactPath(std::string_view name) {
  const char* dir = std::getenv("QV_ARTIFACTS_DIR");
  std::filesystem::path base = dir != nullptr && *dir != 0
                                   ? std::filesystem::path(dir)
                                   : std::filesystem::current_path() / "artifacts";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  return (base / std::string(name)).string();
}

ServiceLock::ServiceLock(std::string_view service) {
  // The lock file lives with the services (their folder, else the display's name in /tmp), so
  // separate runs on one machine do not wait for each other.
  const char* folder = std::getenv("QV_SERVICES_TMP");
  const char* display = std::getenv("DISPLAY");
  std::string path = folder && *folder ? std::string(folder) + "/" + std::string(service) + ".lock"
                                       : "/tmp/qv-" + std::string(service) + "-" +
                                             std::string(display ? display : "") + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // without a lock file the test runs unguarded
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

void PinAlsaPlugins() {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu/alsa-lib", ec)) {
    if (e.path().extension() == ".so") dlopen(e.path().c_str(), RTLD_NOW | RTLD_NODELETE);
  }
}

}  // namespace qv::testing
