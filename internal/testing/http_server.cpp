/*
 * Wraps an httplib server running on its own thread: Impl::serve records each request, picks a
 * handler by method and path, and sends the HTTPReply in one of four body modes. Routes and the
 * request log are shared with the test's thread and are touched only under Impl::mu. Stop cancels
 * Done() first so that waiting handlers can return.
 */
#include "internal/testing/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace qv::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // Compares byte by byte with std::tolower; the cast to unsigned char keeps bytes above 127 from
  // reaching tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

HTTPReply JSONReply(std::string body, int status) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

HTTPReply SSEReply(const std::vector<std::string>& events) {
  HTTPReply r;
  r.content_type = "text/event-stream";
  for (const std::string& e : events) r.chunks.push_back("data: " + e + "\n\n");
  return r;
}

struct HTTPServer::Impl {
  httplib::Server svr;
  std::jthread thread;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // guarded by mu
  std::vector<HTTPRequest> requests;                              // guarded by mu

  void serve(const httplib::Request& in, httplib::Response& out) {
    HTTPRequest req;
    req.method = in.method;
    req.path = in.path;
    req.target = in.target;
    for (const auto& [k, v] : in.headers) req.headers.emplace_back(k, v);
    req.body = in.body;
    req.remote_port = in.remote_port;
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Each request is logged before routing, so requests that end in a 404 are recorded too.
      requests.push_back(req);
      // Lookup order: the exact method and path, then the method with "*", then for HEAD the GET
      // route of the same path; HEAD /a with only GET /a registered uses that GET handler.
      auto it = routes.find({req.method, req.path});
      if (it == routes.end()) it = routes.find({req.method, "*"});
      if (it == routes.end() && req.method == "HEAD") it = routes.find({"GET", req.path});
      // The handler is copied out and run after the lock is released, so a handler that blocks
      // does not hold up Handle or Requests.
      if (it != routes.end()) h = it->second;
    }
    if (!h) {
      out.status = 404;
      out.set_content("not found", "text/plain");
      return;
    }
    // Shared with the content providers below, which httplib calls after serve has returned.
    auto reply = std::make_shared<HTTPReply>(h(req));
    out.status = reply->status;
    std::string type = reply->content_type;
    for (const auto& [k, v] : reply->headers) {
      if (equalFold(k, "Content-Type")) {
        type = v;
      } else {
        out.set_header(k, v);
      }
    }
    if (reply->stream_size > 0) {
      static const std::string block(1 << 20, 'q');
      out.set_content_provider(
          reply->stream_size, type, [reply](size_t offset, size_t length, httplib::DataSink& sink) {
            // Each call writes at most one 1 MiB block and never past stream_size.
            size_t n = std::min({length, block.size(), reply->stream_size - offset});
            return sink.write(block.data(), n);
          });
      return;
    }
    if (!reply->chunks.empty()) {
      auto next = std::make_shared<size_t>(0);
      out.set_chunked_content_provider(type, [reply, next](size_t, httplib::DataSink& sink) {
        size_t i = *next;
        // Returning false makes httplib end the connection: drop_after 2 sends pieces 0 and 1 and
        // never the final empty chunk.
        if (reply->drop_after >= 0 && i == static_cast<size_t>(reply->drop_after)) return false;
        if (i == reply->chunks.size()) {
          sink.done();
          return true;
        }
        if (reply->before_chunk) reply->before_chunk(i);
        *next = i + 1;
        return sink.write(reply->chunks[i].data(), reply->chunks[i].size());
      });
      return;
    }
    if (reply->drop_after >= 0) {
      // Announces the whole body's length but writes only its first half; the next call has a
      // non-zero offset and returns false, ending the connection, so a 10-byte body sends 5 of 10.
      out.set_content_provider(reply->body.size(), type,
                               [reply](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(reply->body.data(), reply->body.size() / 2);
                               });
      return;
    }
    out.set_content(reply->body, type);
  }
};

HTTPServer::HTTPServer() : impl_(std::make_unique<Impl>()) {
  std::tie(done_, cancel_) = WithCancel(Background());
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    impl_->serve(in, out);
  };
  impl_->svr.Get(".*", handler);
  impl_->svr.Post(".*", handler);
  impl_->svr.Put(".*", handler);
  impl_->svr.Patch(".*", handler);
  impl_->svr.Delete(".*", handler);
  impl_->svr.Options(".*", handler);
  impl_->svr.set_keep_alive_max_count(1000);
  port_ = impl_->svr.bind_to_any_port("127.0.0.1");
  impl_->thread = std::jthread([this] { impl_->svr.listen_after_bind(); });
  // Stop must not run before the accept loop starts, or it would miss it.
  while (!impl_->svr.is_running()) std::this_thread::yield();
}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Stop() {
  // Cancelling first lets handlers waiting on Done() return so the server's threads can finish.
  cancel_();
  impl_->svr.stop();
  // The joinable check lets the destructor call Stop again after an explicit call.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HTTPServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(h);
}

void HTTPServer::Reply(const std::string& method, const std::string& path, HTTPReply reply) {
  Handle(method, path, [reply](const HTTPRequest&) { return reply; });
}

std::string HTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t HTTPServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

}  // namespace qv::testing
