#pragma once
// The WebSocket client (ws and wss).
//
// `DialWebSocket` resolves and admits the host through the same replaceable dialer as the HTTP
// transport, connects to the admitted addresses in order, does the TLS handshake for wss
// (system certificate store, host name checked) and the upgrade with the caller's headers, all
// under the caller's context. A refused upgrade (a complete HTTP answer other than 101) gives
// an `UpgradeError` with its status; no answer, or one beyond the parser's limits, gives an
// error with the real cause. A port outside 1 to 65535 is refused before any lookup.
//
// A `Conn` allows one reader and one writer at a time, on any threads, plus `Close`/`CloseNow`
// from any thread at any moment: a read or write blocked at that time ends with an error. A
// read or write whose context ends closes the connection (a half-sent or half-read message
// would leave it unusable). Each connection runs one I/O thread of its own, joined by Close.
//
// Against a hostile peer: a frame that declares more than the read limit is refused before
// anything is allocated for it; after the peer's close frame, a protocol violation or an
// oversize message, ReadMessage returns at once (and so does every later read) even while the
// peer keeps the TCP connection open; a close code above 4999 is a protocol violation.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/net/dial.h"
#include "internal/net/header.h"

namespace qv::net {

enum class MessageType { Text, Binary };

struct Message {
  MessageType Type = MessageType::Binary;
  std::string Data;
};

struct DialOptions {
  DialFunc Dial;   // null: admit whatever the system resolver gives
  Header Headers;  // sent with the upgrade request
  // Largest message ReadMessage accepts, in bytes; 0 means the default (a connection never
  // reads without a limit).
  size_t ReadLimit = 32 << 20;
  Duration ConnectTimeout = seconds(10);  // per address tried
  Duration TLSHandshakeTimeout = seconds(10);
  std::string CAFile;  // extra trusted authorities (PEM); empty: the system's store only
  // Times the wait for the peer's answer to Close; null: the real clock.
  qv::Clock* Clock = nullptr;
};

// The server answered the upgrade request with something other than 101.
class UpgradeError final : public ErrorValue {
 public:
  UpgradeError(int status, Header headers, std::string body)
      : Status(status), Headers(std::move(headers)), Body(std::move(body)) {}
  std::string Text() const override {
    return "net: websocket upgrade failed with status " + std::to_string(Status);
  }
  int Status;
  Header Headers;
  std::string Body;
};

// The peer closed the connection with a close frame.
class CloseError final : public ErrorValue {
 public:
  CloseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  std::string Text() const override {
    std::string t = "net: websocket closed with status " + std::to_string(Code);
    if (!Reason.empty()) t += ": " + Reason;
    return t;
  }
  int Code;
  std::string Reason;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole message. Errors: CloseError once the peer closed, ErrMessageTooLarge over
  // the read limit, ErrClosed after Close/CloseNow, the context's error.
  virtual Result<Message> ReadMessage(const Context& ctx) = 0;
  virtual Error WriteMessage(const Context& ctx, MessageType type, std::string_view data) = 0;
  // Sends a close frame with `code` and waits (at most a few seconds) for the peer's answer,
  // then closes the connection.
  virtual Error Close(int code, std::string_view reason = "") = 0;
  // Closes the connection at once, without a close frame.
  virtual void CloseNow() = 0;
  // Headers of the server's 101 answer.
  virtual const Header& ResponseHeaders() const = 0;
};

Result<std::unique_ptr<Conn>> DialWebSocket(const Context& ctx, std::string_view url,
                                            const DialOptions& opts = {});

}  // namespace qv::net
