#pragma once
// Usage telemetry: a ping at start and every hour, named events, error and update codes, and
// feature counts (per feature and UTC day only when the day's count reaches 1, 5, 20 and 100),
// each carrying the installation's random identifier and nothing else.
//
// Any thread queues reports; a full queue (8) or a switched-off client drops them silently, so
// no caller ever waits. One task of the client (its own thread, joined by `Close`) sends them one
// at a time. Locks: `mu` (started, closed, cancel), `idMu` (the identifier, which may be written
// to disk the first time) and the gates' lock are never held together, and none is held while a
// report is posted.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::net {
class Client;
}

namespace qv::telemetry {

struct Options {
  std::string BaseURL;  // origin of the maker's cloud service, no trailing "/"
  std::string Version;
  std::function<bool()> Enabled;                  // null: always enabled
  std::function<Result<std::string>()> DeviceID;  // start-up passes persistedDeviceID
  std::shared_ptr<net::Client> HTTP;              // null: 5 s per request, no redirect followed
  std::function<Time()> Now;                      // null: the clock's time
  Clock* clock = nullptr;                         // the hourly ping's clock; null: the real clock
};

inline constexpr size_t queueSize = 8;
inline constexpr int64_t gateUseCap = 10000;
inline constexpr int gateDailyAttempts = 8;
inline constexpr Duration gateCooldown = seconds(60);
inline constexpr Duration pingInterval = hours(1);
inline constexpr Duration requestTimeout = seconds(5);

// The conversation host reports through its own tracker interface; the runtime assembly adapts
// a Client to it.
class Client final {
 public:
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the sending task once; later calls and calls after Close do nothing.
  void Start(const Context& ctx);
  // Stops the task and waits for it; queued reports are dropped.
  void Close();

  void Event(std::string_view name);
  void Error(std::string_view code);
  void Update(std::string_view code);
  void Feature(std::string_view name);

  struct Impl;

 private:
  friend std::unique_ptr<Client> New(Options opts);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Client> New(Options opts);

// Reads the identifier file at `path`, or makes a new identifier and writes it there.
Result<std::string> LoadDeviceID(const std::string& path);
// LoadDeviceID on state/device-id.json in the data folder.
Result<std::string> persistedDeviceID();

}  // namespace qv::telemetry
