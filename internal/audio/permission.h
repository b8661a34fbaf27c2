#pragma once
// Microphone permission.
//
// The desktop shell calls EnsureMicrophonePermission on a worker thread before it opens the
// microphone for a voice action. The check answers at once when the user has already decided;
// otherwise it shows the platform's prompt and blocks until the user answers. It refuses to ask
// from the main (UI) thread. Every refusal carries a message for the user.
//
// The platform is reached through a replaceable `permissionProvider`. On Linux there is no
// authorisation service for the microphone outside sandboxed packages, so the default provider
// reports access as authorised. The provider is read anew on every call; nothing is cached.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace qv::audio {

// Authorisation status values of the platform's capture-device service.
inline constexpr int captureNotDetermined = 0;
inline constexpr int captureRestricted = 1;
inline constexpr int captureDenied = 2;
inline constexpr int captureAuthorized = 3;

struct permissionProvider {
  std::function<int()> status;         // the audio authorisation status
  std::function<bool()> request;       // shows the prompt and blocks: true when granted
  std::function<bool()> isMainThread;  // whether the caller is the UI thread
  // The application's microphone usage description; nullopt when absent or not a string.
  std::function<std::optional<std::string>()> usageDescription;
};

// The provider of this platform.
permissionProvider platformPermissionProvider();
// Replaces the provider (tests); returns the previous one.
permissionProvider setPermissionProvider(permissionProvider p);

// 1 when access is granted, 0 otherwise with the reason written into `buf` (cut to size - 1
// bytes and a terminating zero; nothing is written when size is 0).
int vapa_request_capture_permission(char* buf, size_t size);

// Null when access is granted; otherwise an error whose text is the reason.
Error EnsureMicrophonePermission();

}  // namespace qv::audio
