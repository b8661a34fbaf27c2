/*
 * Decides microphone permission through a swappable provider of four functions: status, request,
 * isMainThread and usageDescription. The request function turns a known status into consent or a
 * refusal and only asks when the status is undetermined. Before asking, it refuses on the main
 * thread or without a usage description. Refusals write a message into the caller's buffer and
 * return 0, and EnsureMicrophonePermission turns that message into an Error.
 */
#include "internal/audio/permission.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace qv::audio {
namespace {

constexpr const char* msgNotGranted = "麦克风权限未获准，请在系统设置的隐私与安全中授权后重试。";
constexpr const char* msgMainThread = "麦克风权限请求必须在工作线程执行。";
constexpr const char* msgNoUsage =
    "应用缺少麦克风用途说明，请使用完整的 Quenlith Voice.app 开发包。";
constexpr const char* msgRefused = "麦克风权限未获准，语音会话未开启。";
constexpr size_t permissionMessageSize = 512;

std::mutex providerMu;
permissionProvider& provider() {
  // The provider is built on first use; every read and replacement goes through providerMu.
  static permissionProvider p = platformPermissionProvider();  // guarded by providerMu
  return p;
}

permissionProvider current() {
  // A copy is returned, so the provider's functions run without the lock held and a concurrent
  // replacement cannot change them midway.
  std::lock_guard lock(providerMu);
  return provider();
}

int refuse(char* buf, size_t size, const char* text) {
  // snprintf truncates to size - 1 bytes and terminates the text; a null buffer or size 0 writes
  // nothing, but the result is still a refusal.
  if (buf != nullptr && size > 0) std::snprintf(buf, size, "%s", text);
  return 0;
}

}  // namespace

permissionProvider platformPermissionProvider() {
  permissionProvider p;
  // With this provider the status is always authorised, so the request function returns 1 before
  // any other check runs.
  p.status = [] { return captureAuthorized; };
  p.request = [] { return true; };
  // The process's first thread is the one that runs the UI loop.
  p.isMainThread = [] { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); };
  p.usageDescription = [] { return std::optional<std::string>(); };
  return p;
}

permissionProvider setPermissionProvider(permissionProvider p) {
  std::lock_guard lock(providerMu);
  // The previous provider is handed back so a caller can restore it later.
  permissionProvider old = std::move(provider());
  provider() = std::move(p);
  return old;
}

int vapa_request_capture_permission(char* buf, size_t size) {
  permissionProvider p = current();
  switch (p.status()) {
    case captureAuthorized:
      return 1;
    case captureRestricted:
    case captureDenied:
      return refuse(buf, size, msgNotGranted);
    case captureNotDetermined:
      break;
    default:
      // A status this code does not know cannot be taken as consent.
      return refuse(buf, size, msgNotGranted);
  }
  // The main-thread and usage checks run only for an undetermined status, ahead of the request
  // itself.
  if (p.isMainThread()) return refuse(buf, size, msgMainThread);
  std::optional<std::string> usage = p.usageDescription();
  if (!usage || usage->empty()) return refuse(buf, size, msgNoUsage);
  if (p.request()) return 1;
  return refuse(buf, size, msgRefused);
}

Error EnsureMicrophonePermission() {
  // The zeroed 512-byte buffer receives the refusal text, which becomes the error message.
  char buf[permissionMessageSize] = {};
  if (vapa_request_capture_permission(buf, sizeof(buf)) == 1) return nullptr;
  return New(std::string(buf));
}

}  // namespace qv::audio
