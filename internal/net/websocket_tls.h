#pragma once
// The TLS stream of the WebSocket client. Private: the units that instantiate the TLS
// connection include it.

// Asio uses thread fences, which ThreadSanitizer builds warn about; the fences are Asio's own.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/net/websocket_conn.h"

namespace qv::net::wsdetail {

using TLSStream = beast::ssl_stream<ClientTCP>;
using SecureWS = websocket::stream<TLSStream, false>;  // no permessage-deflate: never offered

// The last step of a closing handshake over TLS: as over plain TCP, the connection is dropped
// at once; the close frames already say where the conversation ended, so there is nothing
// for a TLS close notification to protect, and a hostile server need never answer one.
template <class Handler>
void async_teardown(beast::role_type role, TLSStream& stream, Handler&& handler) {
  async_teardown(role, beast::get_lowest_layer(stream), std::forward<Handler>(handler));
}

}  // namespace qv::net::wsdetail
