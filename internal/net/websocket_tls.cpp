// The WebSocket connection over TLS (wss): the system's certificate store (plus the caller's
// extra authorities), the host name checked and sent for SNI.

#include "internal/net/websocket_tls.h"

#include <openssl/ssl.h>

namespace qv::net::wsdetail {

namespace ssl = asio::ssl;

// Builds a one-off TLS client context and opens TCP through the connection. It then sets name
// indication and certificate checks on the TLS layer, runs the TLS handshake and finally the
// WebSocket upgrade; an error at any step ends the dial.
Result<std::unique_ptr<Conn>> DialSecure(const Context& ctx, const DialTarget& t,
                                         const DialOptions& opts) {
  ssl::context tlsCtx(ssl::context::tls_client);
  // The system's authorities are loaded first, and a non-empty CAFile adds to them; a file that
  // cannot be read fails the dial.
  tlsCtx.set_default_verify_paths();
  if (!opts.CAFile.empty()) {
    beast::error_code ec;
    tlsCtx.load_verify_file(opts.CAFile, ec);
    if (ec) return New("net: websocket: read " + opts.CAFile + ": " + ec.message());
  }
  auto c = std::make_unique<WSConn<SecureWS>>(
      opts.ReadLimit, opts.Clock,
      [&tlsCtx](asio::io_context& io) { return SecureWS(TLSStream(ClientTCP(io), tlsCtx)); });
  if (Error err = c->Connect(ctx, t, opts)) return err;

  SecureWS& ws = c->Stream();
  SSL* native = ws.next_layer().native_handle();
  // An IP literal is not sent as SNI, because TLS allows only host names there; the certificate is
  // still checked against t.host.
  if (!ParseIP(t.host)) SSL_set_tlsext_host_name(native, t.host.c_str());
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
  beast::error_code ec;
  Error err = c->Step(
      ctx,
      [&ws, &opts](auto done) {
        beast::get_lowest_layer(ws).expires_after(opts.TLSHandshakeTimeout);
        ws.next_layer().async_handshake(ssl::stream_base::client, done);
      },
      &ec);
  if (err) return err;
  if (ec) return New("net: websocket tls handshake with " + t.hostHeader + ": " + ec.message());

  if (Error err = c->Upgrade(ctx, t, opts)) return err;
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace qv::net::wsdetail
