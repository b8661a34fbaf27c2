#pragma once
// ScriptedPeer: a loopback TCP server whose every connection plays a script, byte for byte.
//
// Where HTTPServer and WSServer speak their protocols correctly, a scripted peer says exactly
// what its script writes: a broken or hostile server (endless trailers, smuggled responses,
// frames that declare absurd lengths, a close frame that is never followed by the end of the
// connection). It listens on 127.0.0.1 at a port the system picks. By default each connection
// runs the script on a thread of its own; `Sequential` serves them one at a time on the accept
// thread. A script that waits must also wake on `Done()`; stopping the server breaks every
// blocked read and write of the scripts (their sockets are shut down).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::testing {

// An HTTP request as it came: method, target and header fields in their order.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the body a Content-Length announced (ScriptedPeer only)

  // The first value of a header, by name in any case; empty when absent.
  std::string Header(std::string_view name) const;
};

// One frame a WebSocket client sent, unmasked.
struct WSFrame {
  bool fin = true;
  int opcode = 0;
  std::string payload;
};

// A self-signed certificate and its key (PEM) for 127.0.0.1 and localhost, made once per
// process; a client that trusts it (as an extra authority file) can talk TLS to a scripted
// peer.
struct TestCertificate {
  std::string certPEM, keyPEM;
};
const TestCertificate& LoopbackCertificate();

// One connection of a scripted peer; used by its script on one thread.
class PeerConn {
 public:
  PeerConn(int fd, Context done) : fd_(fd), done_(std::move(done)) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // The next request on the connection: its head, then a body of its Content-Length. Errors
  // when the client closes, the head passes 1 MB or nothing arrives for `silence`.
  Result<RawRequest> ReadRequest(Duration silence = seconds(10));
  // Everything the client sends until it closes its side; false when the server stops first.
  bool WaitForClose();
  // Writes all of `bytes`; false once the client is gone or the server stops.
  bool Write(std::string_view bytes);
  // Writes `piece` again and again until `total` bytes went out or a write fails; the bytes
  // written. A client that stops reading blocks it until the server stops.
  size_t WriteRepeated(std::string_view piece, size_t total);
  // Ends the sending side (the client reads the end of the stream).
  void CloseWrite();
  // Speaks TLS from here on, as the server of LoopbackCertificate(); false when the handshake
  // fails. Every read and write after it goes through TLS.
  bool StartTLS();

  // Reads a WebSocket upgrade request and accepts it with a 101 answer.
  Result<RawRequest> AcceptWebSocket();
  // The next frame the client sent.
  Result<WSFrame> ReadFrame();

  const Context& Done() const { return done_; }

 private:
  Result<size_t> readSome(char* buf, size_t n, Duration silence);
  Result<std::string> readExactly(size_t n);

  int fd_;
  Context done_;
  void* ssl_ = nullptr;  // the TLS session once StartTLS succeeded (an OpenSSL SSL*)
  std::string pending_;  // bytes read past the last request or frame
};

using PeerScript = std::function<void(PeerConn&)>;

// Frames as a server writes them (never masked). `declared` stands in the length field in
// place of the payload's size, so a frame can announce more than it carries.
std::string WSFrameBytes(int opcode, std::string_view payload, bool fin = true,
                         std::optional<uint64_t> declared = std::nullopt);
std::string WSCloseFrame(int code, std::string_view reason = "");

class ScriptedPeer {
 public:
  enum class Mode { Concurrent, Sequential };

  explicit ScriptedPeer(PeerScript script, Mode mode = Mode::Concurrent);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string WSURL(std::string_view path = "/") const;
  // Connections accepted so far.
  size_t Connections() const;
  // Done once the server is stopping.
  const Context& Done() const { return done_; }
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  Context done_;
};

}  // namespace qv::testing
