// The WebSocket connection over plain TCP (ws).

#include "internal/net/websocket_conn.h"

namespace qv::net::wsdetail {

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t,
                                        const DialOptions& opts) {
  auto c = std::make_unique<WSConn<PlainWS>>(
      opts.ReadLimit, opts.Clock, [](asio::io_context& io) { return PlainWS(ClientTCP(io)); });
  // Connect must succeed before Upgrade uses its socket; an error from either drops c, whose
  // destructor runs CloseNow and joins the I/O thread.
  if (Error err = c->Connect(ctx, t, opts)) return err;
  if (Error err = c->Upgrade(ctx, t, opts)) return err;
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace qv::net::wsdetail
