#pragma once
// WSServer: a loopback WebSocket server that plays a scripted conversation with each client.
//
// It listens on 127.0.0.1 at a port the system picks. Each connection gets its own thread: the
// upgrade request is read and recorded, then either refused with an HTTP status or accepted,
// and the script runs with a `WSSession` for that connection. A script that waits must wait on
// `Done()` (or an event the test sets), so that the server can stop; stopping also breaks every
// blocked read and write of the sessions.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/testing/http_server.h"

namespace qv::testing {

struct WSMessage {
  bool text = false;
  std::string data;
};

class WSSession {
 public:
  virtual ~WSSession() = default;
  virtual const HTTPRequest& Upgrade() const = 0;
  // The next message; an error once the peer closes (see PeerCloseCode) or the connection ends.
  virtual Result<WSMessage> Read() = 0;
  virtual Error Write(const WSMessage& m) = 0;
  // Sends a close frame with `code` and waits for the peer's answer.
  virtual Error Close(int code, std::string_view reason = "") = 0;
  // Ends the TCP connection without a close frame.
  virtual void Drop() = 0;
  // The code of the close frame the peer sent; 0 when none arrived.
  virtual int PeerCloseCode() const = 0;
  // Done once the server is stopping.
  virtual const Context& Done() const = 0;
};

struct WSServerOptions {
  // Refuses every upgrade with this HTTP status and body when non-zero.
  int refuse_status = 0;
  std::string refuse_body;
  // Runs once per accepted connection; the connection is closed (code 1000) after it returns.
  std::function<void(WSSession&)> script;
};

class WSServer {
 public:
  explicit WSServer(WSServerOptions opts);
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  int Port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  std::vector<HTTPRequest> Upgrades() const;
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qv::testing
