#pragma once
// callbackServer: the small HTTP server behind the browser sign-in's loopback callback, used only
// inside this package.
//
// It serves one path on a listener the service opened on 127.0.0.1: each request to that path
// goes to the handler, every other path gets a plain not-found answer, and every answer closes
// its connection. It reads at most 8 KiB of a request's head and gives a connection at most 10 s;
// at most 8 connections are served at once (more are closed unanswered), so a local program
// cannot pile up threads or hold the sign-in open. Request bodies are never read.
//
// Threads: one accept thread, and one thread per connection; the handler runs on those and must
// not block. `Shutdown` (any thread but the handler's; also the destructor) closes the listener,
// ends every connection and joins every thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/account/service.h"
#include "internal/base/task_threads.h"

namespace qv::account {

struct callbackRequest {
  std::string method;
  std::string path;      // as on the request line, without the query
  std::string rawQuery;  // without the "?"
};

struct callbackReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Plain-text answer: the message and a line feed.
callbackReply plainReply(int status, const std::string& message);

class callbackServer {
 public:
  using Handler = std::function<callbackReply(const callbackRequest&)>;

  // Starts serving `route` on `listener` at once.
  callbackServer(std::shared_ptr<Listener> listener, std::string route, Handler handler);
  ~callbackServer();
  callbackServer(const callbackServer&) = delete;
  callbackServer& operator=(const callbackServer&) = delete;

  void Shutdown();

 private:
  void acceptLoop();
  void serve(int fd);

  std::shared_ptr<Listener> listener_;
  std::string route_;
  Handler handler_;
  int wake_ = -1;  // an eventfd made readable by Shutdown; every wait also watches it
  std::atomic<int> active_{0};
  std::atomic<bool> stopped_{false};
  TaskThreads conns_;
  std::jthread acceptor_;
};

// Texts for an HTML page: & < > " ' as character references.
std::string escapeHTML(std::string_view s);

}  // namespace qv::account
