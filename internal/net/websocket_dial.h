#pragma once
// Private to the WebSocket client: what DialWebSocket hands on to the connection of its kind
// once the URL is checked and the dialer has admitted the addresses. The plain and the TLS
// connection live in units of their own, so the two instantiations of the protocol library
// compile apart (and in parallel).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/net/websocket.h"

namespace qv::net::wsdetail {

// Used when DialOptions leave ReadLimit at 0: a connection never reads without a limit.
inline constexpr size_t kDefaultReadLimit = 32 << 20;

struct DialTarget {
  std::vector<IPAddr> addrs;  // admitted by the dialer, in the order to try them
  uint16_t port = 0;
  std::string host;        // without port or brackets: the TLS name
  std::string hostHeader;  // as written in the URL: the Host header
  std::string target;      // path and query of the upgrade request
};

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t,
                                        const DialOptions& opts);
Result<std::unique_ptr<Conn>> DialSecure(const Context& ctx, const DialTarget& t,
                                         const DialOptions& opts);

}  // namespace qv::net::wsdetail
