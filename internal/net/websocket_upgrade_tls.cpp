// Beast's upgrade handshake over TLS, kept apart from the connection's other units.

#include "internal/net/websocket_tls.h"

namespace qv::net::wsdetail {

template <class WS>
void StartUpgrade(WS& ws, websocket::response_type& res, const std::string& host,
                  const std::string& target, Done done) {
  ws.async_handshake(res, host, target, std::move(done));
}

template void StartUpgrade<SecureWS>(SecureWS&, websocket::response_type&, const std::string&,
                                     const std::string&, Done);

}  // namespace qv::net::wsdetail
