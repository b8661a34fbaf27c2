#pragma once
// Private to the extension package: one loaded folder, and the per-call state its script's
// `log` and `http.get` share with the registry.
//
// `callState` is reached from the host functions, which run on the thread of the call in
// progress (or of the load), and from `run`, which holds the plugin's token: only the token's
// holder touches it, so it has no lock.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/extension/registry.h"
#include "internal/jsruntime/sandbox.h"
#include "internal/net/http.h"

namespace qv::extension {

inline constexpr size_t maxLogLines = 20;
inline constexpr size_t maxLogLineBytes = 500;
inline constexpr size_t maxResultBytes = 16384;
inline constexpr size_t maxErrorBytes = 2048;
inline constexpr int maxHTTPRequests = 8;
inline constexpr Duration maxHTTPTime = seconds(8);
inline constexpr size_t maxHTTPBody = 65536;

// Network access of an extension that declares hosts.
struct netAccess {
  std::set<std::string> hosts;
  std::shared_ptr<net::Transport> transport;  // null until the first request when not given
  std::unique_ptr<net::Client> client;        // made with the first request
  CheckURLFunc check;
  std::optional<Context> call;  // the call in progress; absent between calls
  int left = 0;                 // requests left in that call
};

struct callState {
  std::function<void(std::string_view)> sink;
  size_t logs = 0;                 // lines logged since the last reset
  std::unique_ptr<netAccess> net;  // present only when hosts are declared
};

struct Registry::plugin {
  plugin() { token.TrySend(0); }

  std::string id;  // the folder name until a manifest was parsed
  std::string name;
  std::string description;
  Manifest manifest;
  bool parsed = false;
  std::unique_ptr<jsruntime::Sandbox> sandbox;
  Chan<int> token{1};  // holds one token while no call runs
  std::shared_ptr<callState> call = std::make_shared<callState>();
  std::string fingerprint;
  std::string scriptHash;

  // Guarded by the registry's mu_.
  bool valid = false;
  bool stored = false;
  bool approved = false;
  bool enabled = false;
  bool scriptChanged = false;

  void setError(std::string text) {
    std::lock_guard<std::mutex> lock(errMu);
    lastError = std::move(text);
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(errMu);
    return lastError;
  }

 private:
  mutable std::mutex errMu;
  std::string lastError;  // guarded by errMu
};

// The globals `log` and, with network access, `http`, as the script's setup installs them.
Error installGlobals(jsruntime::Sandbox& sb, const std::shared_ptr<callState>& call);

}  // namespace qv::extension
