// Beast's read of a whole message, for both kinds of connection: the heaviest instantiation
// after the upgrade, kept apart from the connection's other units.

#include "internal/net/websocket_tls.h"

namespace qv::net::wsdetail {

template <class WS>
void StartRead(WS& ws, beast::flat_buffer& buf, DoneBytes done) {
  ws.async_read(buf, std::move(done));
}

template void StartRead<PlainWS>(PlainWS&, beast::flat_buffer&, DoneBytes);
template void StartRead<SecureWS>(SecureWS&, beast::flat_buffer&, DoneBytes);

}  // namespace qv::net::wsdetail
