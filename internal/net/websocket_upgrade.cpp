// Beast's upgrade handshake over plain TCP: the writing of the HTTP request and the parsing of
// the answer, kept apart from the connection's other units.

#include "internal/net/websocket_conn.h"

namespace qv::net::wsdetail {

template <class WS>
void StartUpgrade(WS& ws, websocket::response_type& res, const std::string& host,
                  const std::string& target, Done done) {
  ws.async_handshake(res, host, target, std::move(done));
}

template void StartUpgrade<PlainWS>(PlainWS&, websocket::response_type&, const std::string&,
                                    const std::string&, Done);

}  // namespace qv::net::wsdetail
