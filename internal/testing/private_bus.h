#pragma once
// A D-Bus daemon of one test's own, on which the test plays a desktop service (a portal) for the
// client under test. It starts no services of the machine's on demand, so a real service
// installed here never answers in the scripted one's place. One thread owns it; the daemon is
// stopped when the object goes away. `BusPeer` is the scripted service's side: a connection of
// its own that owns a name and hands each message to the script on a thread of its own.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

struct DBusConnection;
struct DBusMessage;

namespace qv::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus's address; empty when dbus-daemon is missing or did not start.
  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string address_;
};

class BusPeer {
 public:
  // Connects to `address`, takes `name` and dispatches until destroyed; `handle` answers
  // whether it took the message. A connection that fails is a test failure.
  BusPeer(const std::string& address, const char* name, std::function<bool(DBusMessage*)> handle);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Sends a message (any thread) and gives it up.
  void Send(DBusMessage* m);
  void Flush();

 private:
  DBusConnection* conn_ = nullptr;
  std::function<bool(DBusMessage*)> handle_;
  std::jthread thread_;
};

}  // namespace qv::testing
