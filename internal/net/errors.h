#pragma once
// Well-known failures of the HTTP and WebSocket client layer.

#include "internal/base/error.h"

namespace qv::net {

// Returned by a redirect decision to hand the 3xx response to the caller as the answer.
inline constinit const Sentinel ErrUseLastResponse{"net: use last response"};
// The TLS handshake did not finish within the transport's limit.
inline constinit const Sentinel ErrTLSHandshakeTimeout{"net: tls handshake timeout"};
// The response headers did not arrive within the transport's limit after the request was sent.
inline constinit const Sentinel ErrResponseHeaderTimeout{"net: timeout awaiting response headers"};
// The response headers are larger than the transport accepts.
inline constinit const Sentinel ErrHeaderTooLarge{
    "net: server response headers exceeded the size limit"};
// A header name or value that cannot be sent as it is (CR, LF, NUL or a bad name).
inline constinit const Sentinel ErrInvalidHeader{"net: invalid header field"};
// The transport or connection was closed while the operation was waiting.
inline constinit const Sentinel ErrClosed{"net: use of closed connection"};
// The server closed the connection before the body ended.
inline constinit const Sentinel ErrUnexpectedEOF{"net: unexpected end of body"};
// The dialer admitted no address the transfer was about to connect to.
inline constinit const Sentinel ErrAddressNotAdmitted{"net: address not admitted by the dialer"};
// A WebSocket message is larger than the connection's read limit.
inline constinit const Sentinel ErrMessageTooLarge{"net: websocket message exceeds the read limit"};

}  // namespace qv::net
