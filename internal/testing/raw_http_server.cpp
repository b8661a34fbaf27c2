/*
 * Serves each connection by reading one request, logging it, asking the handler for a reply and
 * writing that reply byte for byte, then half-closing the connection.
 */
#include "internal/testing/raw_http_server.h"

#include <algorithm>

namespace qv::testing {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

}  // namespace

// peer_ is declared last, so it starts serving only after the handler and request log exist.
RawHTTPServer::RawHTTPServer(Handler handler)
    : handler_(std::move(handler)),
      peer_([this](PeerConn& conn) { handle(conn); }, ScriptedPeer::Mode::Sequential) {}

RawHTTPServer::~RawHTTPServer() { Stop(); }

void RawHTTPServer::Stop() { peer_.Stop(); }

std::string RawHTTPServer::URL(std::string_view path) const { return peer_.URL(path); }

std::vector<RawRequest> RawHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawHTTPServer::handle(PeerConn& conn) {
  auto req = conn.ReadRequest(seconds(5));
  // A connection with no readable request within 5 seconds is neither logged nor answered.
  if (!req) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*req);
  }
  RawReply reply = handler_(*req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (reply.contentLength == -1) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (reply.contentLength >= 0) {
    out += "Content-Length: " + std::to_string(reply.contentLength) + "\r\n";
  }
  out += "\r\n";
  if (!conn.Write(out)) return;
  // Example: a 10-byte body with cutAfter 7 and pieceSize 3 writes 3, 3 and 1 bytes, calling
  // beforePiece with 0, 3 and 6.
  size_t limit = std::min(reply.body.size(), reply.cutAfter);
  size_t piece = reply.pieceSize == 0 ? limit : reply.pieceSize;
  for (size_t sent = 0; sent < limit;) {
    if (reply.beforePiece) reply.beforePiece(sent);
    // Checked after the hook so that a hook woken by Stop ends the reply at once.
    if (conn.Done().Done()) return;
    size_t n = std::min(piece, limit - sent);
    if (!conn.Write(std::string_view(reply.body).substr(sent, n))) return;
    sent += n;
  }
  conn.CloseWrite();
}

}  // namespace qv::testing
