// DialWebSocket: checks the URL, admits the addresses through the dialer and hands on to the
// connection of the URL's kind.

#include "internal/net/websocket.h"

#include "internal/base/gofmt.h"
#include "internal/net/url.h"
#include "internal/net/websocket_dial.h"

namespace qv::net {

Result<std::unique_ptr<Conn>> DialWebSocket(const Context& ctx, std::string_view rawURL,
                                            const DialOptions& opts) {
  // A context that has already ended opens no connection at all.
  if (Error err = ctx.Err()) return err;
  auto u = ParseURL(rawURL);
  if (!u) return Wrap(u.error(), "net: websocket");
  bool tls = u->Scheme == "wss" || u->Scheme == "https";
  if (!tls && u->Scheme != "ws" && u->Scheme != "http") {
    return New("net: websocket: unsupported scheme " + Quote(u->Scheme));
  }
  wsdetail::DialTarget t;
  t.host = u->Hostname();
  if (t.host.empty()) return New("net: websocket: URL has no host");
  if (Error err = ValidateHeader(opts.Headers)) return err;
  std::string portText = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::optional<uint16_t> port = ParsePort(portText);
  if (!port) return New("net: websocket: invalid port " + Quote(portText));
  t.port = *port;
  t.hostHeader = u->Host;
  t.target = u->RequestURI();

  DialFunc dial = opts.Dial ? opts.Dial : DirectDialer();
  auto addrs = dial(ctx, "tcp", JoinHostPort(t.host, portText));
  if (!addrs) return Wrap(addrs.error(), "net: websocket");
  if (addrs->empty()) return New("net: websocket: no address for " + t.host);
  t.addrs = std::move(*addrs);
  return tls ? wsdetail::DialSecure(ctx, t, opts) : wsdetail::DialPlain(ctx, t, opts);
}

}  // namespace qv::net
