#pragma once
// HTTPServer: a loopback HTTP server for tests of network clients.
//
// It listens on 127.0.0.1 at a port the system picks and answers from a script: a fixed reply
// or a handler per method and path. Replies can be plain, chunked (one write per piece), slow
// (a hook runs before each piece, where a test can block on an event), cut off mid-body, or a
// generated body of any size. Every request is recorded. Handlers run on the server's threads;
// a handler that waits must wait on `Done()` (or an event the test sets), never forever, so
// that the server can stop.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace qv::testing {

struct HTTPRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The first value of a header, by name in any case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct HTTPReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  // Sent with a Content-Length, unless `chunks` has pieces.
  std::string body;
  // Sent with chunked transfer coding, one write per piece.
  std::vector<std::string> chunks;
  // Runs before piece i of `chunks` is written (on the server's thread).
  std::function<void(size_t i)> before_chunk;
  // Drops the connection after this many pieces (for `body`: after half of it); -1: never.
  int drop_after = -1;
  // When non-zero: a generated body of this many bytes with a Content-Length.
  size_t stream_size = 0;
};

// An application/json reply with `body` sent whole.
HTTPReply JSONReply(std::string body, int status = 200);

// A text/event-stream reply with one chunk per event ("data: <event>\n\n").
HTTPReply SSEReply(const std::vector<std::string>& events);

class HTTPServer {
 public:
  using Handler = std::function<HTTPReply(const HTTPRequest&)>;

  HTTPServer();  // listening when the constructor returns
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Answers `method` on `path` ("*" for any path) with `h`; later calls replace earlier ones.
  void Handle(const std::string& method, const std::string& path, Handler h);
  void Reply(const std::string& method, const std::string& path, HTTPReply reply);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  std::vector<HTTPRequest> Requests() const;
  size_t RequestCount() const;
  // Done once the server is stopping.
  const Context& Done() const { return done_; }
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Context done_;
  CancelFunc cancel_;
};

}  // namespace qv::testing
