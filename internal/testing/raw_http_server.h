#pragma once
// RawHTTPServer: a loopback HTTP/1.1 server that sends each reply exactly as scripted.
//
// Unlike HTTPServer it never interprets a request: a "Range" header reaches the script as it
// came and the reply's status, headers and body go out untouched, so tests can play servers
// that honour ranges (206), ignore them (200), refuse them (416), announce a length they do not
// keep, give no length at all, send slowly or cut the connection mid-body. It listens on
// 127.0.0.1 at a port the system picks and answers one request per connection
// ("Connection: close"). Connections are served one at a time on the server's own thread (a
// sequential ScriptedPeer); a script that waits must also wake on `Done()`, which becomes done
// when the server stops.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/scripted_peer.h"

namespace qv::testing {

struct RawReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent: -1 sends the body's size, -2 sends none (the end of the body is
  // the closing of the connection), anything else is sent as it is.
  int64_t contentLength = -1;
  // Closes the connection after this many body bytes.
  size_t cutAfter = static_cast<size_t>(-1);
  // Sends the body in pieces of this size (0: in one write); `beforePiece` runs before each
  // piece with the bytes sent so far.
  size_t pieceSize = 0;
  std::function<void(size_t sent)> beforePiece;
};

class RawHTTPServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHTTPServer(Handler handler);  // listening when the constructor returns
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  std::vector<RawRequest> Requests() const;
  const Context& Done() const { return peer_.Done(); }
  void Stop();

 private:
  void handle(PeerConn& conn);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;  // guarded by mu_
  ScriptedPeer peer_;
};

}  // namespace qv::testing
