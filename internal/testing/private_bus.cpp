/*
 * Starts a dbus-daemon from a config written into a temporary directory and reads its address;
 * BusPeer connects to it, takes a name and dispatches on its own thread.
 */
#include "internal/testing/private_bus.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace qv::testing {

PrivateBus::PrivateBus() {
  // Without the daemon the address stays empty, which tests can check to skip.
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
  std::string config = dir_.Join("bus.conf");
  std::ofstream(config) << "<busconfig><type>session</type>"
                        << "<listen>unix:dir=" << dir_.path() << "</listen>"
                        << "<auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                        << "</busconfig>\n";
  auto p = ChildProcess::Start(
      {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"});
  if (!p) return;
  proc_ = std::move(*p);
  if (auto line = proc_->ReadLine(std::chrono::seconds(10))) address_ = *line;
}

PrivateBus::~PrivateBus() {
  if (proc_) kill(proc_->Pid(), SIGTERM);
}

BusPeer::BusPeer(const std::string& address, const char* name,
                 std::function<bool(DBusMessage*)> handle)
    : handle_(std::move(handle)) {
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private(address.c_str(), &err);
  if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
    ADD_FAILURE() << "bus peer: " << (err.message ? err.message : "no connection");
    dbus_error_free(&err);
    return;
  }
  dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  // DO_NOT_QUEUE makes the request fail rather than wait when the name is owned; the error is
  // dropped.
  dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  dbus_error_free(&err);
  auto filter = [](DBusConnection*, DBusMessage* m, void* self) {
    return static_cast<BusPeer*>(self)->handle_(m) ? DBUS_HANDLER_RESULT_HANDLED
                                                   : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  };
  dbus_connection_add_filter(conn_, filter, this, nullptr);
  thread_ = std::jthread([this](std::stop_token st) {
    // The 20 ms timeout bounds how long a stop request waits; the loop also ends when the
    // connection is closed.
    while (!st.stop_requested() && dbus_connection_read_write_dispatch(conn_, 20)) {
    }
  });
}

BusPeer::~BusPeer() {
  // The dispatch thread is joined before the connection is closed, so it never works on a closed
  // connection.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (conn_) {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
}

void BusPeer::Send(DBusMessage* m) {
  if (conn_) dbus_connection_send(conn_, m, nullptr);
  dbus_message_unref(m);
}

void BusPeer::Flush() {
  if (conn_) dbus_connection_flush(conn_);
}

}  // namespace qv::testing
