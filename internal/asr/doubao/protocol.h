#pragma once
// The doubao recognition protocol: binary frames over WebSocket, the configuration and audio
// messages, the reading of the service's replies and errors, and the connection handshake.
// Private to the package; pure functions, any thread.
//
// A frame, either way: byte 0 is 0x11 (version 1, a 4-byte header); byte 1 the message type
// (high nibble) and flags (low nibble); byte 2 the serialisation (high) and compression (low);
// byte 3 reserved; then, only in server frames with flag bit 0, a 4-byte sequence number;
// then the payload size (unsigned 32-bit big-endian) and the payload. Nothing a frame
// declares is trusted: sizes are checked against what is present, and a compressed payload is
// inflated to at most 1 MiB.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/net/websocket.h"

namespace qv::asr::doubao {

inline constexpr int protocolVersion = 1;
inline constexpr int headerSize = 1;
inline constexpr int messageFullClientRequest = 1;
inline constexpr int messageAudioOnlyRequest = 2;
inline constexpr int messageFullServerReply = 9;
inline constexpr int messageErrorReply = 15;
inline constexpr int flagNoSequence = 0;
inline constexpr int flagLastPacket = 2;
inline constexpr int serializationNone = 0;
inline constexpr int serializationJSON = 1;
inline constexpr int compressionNone = 0;
inline constexpr int compressionGzip = 1;
inline constexpr size_t maxResponseBytes = 1 << 20;  // of an inflated payload
inline constexpr size_t maxMessageBytes = 4 << 20;   // of a message read

// One frame from the service.
struct ServerFrame {
  int type = 0;
  std::string payload;  // inflated when the frame said so
  bool last = false;
};

// What a full server reply says.
struct Reply {
  std::string text;
  bool last = false;
  std::string emotion;  // normalised label, or empty
  double score = 0;
};

// gzip-compresses `payload` and writes the 4 header bytes, the size and the compressed bytes.
Result<std::string> frame(const unsigned char header[4], std::string_view payload);
// The configuration message; `hotwords` (may be empty) is called now.
Result<std::string> configFrame(const std::function<std::vector<std::string>()>& hotwords,
                                bool streaming);
// An audio message of signed 16-bit little-endian samples; `last` flags the final packet.
Result<std::string> audioFrame(std::string_view pcm16, bool last);

Result<ServerFrame> readFrame(std::string_view msg);
// A reply and an error frame. What the service says in an error becomes the error's message,
// whole, without `key` (the service may echo it, in any written form) and with each control
// character (line breaks among them) made a blank.
Result<Reply> parseResponse(std::string_view payload, std::string_view key);
qv::Error parseError(std::string_view payload, std::string_view key);

// The words trimmed, without empty ones and without repeats, first occurrences in order.
std::vector<std::string> trimmedWords(const std::vector<std::string>& words);
// {"hotwords":[{"word":…},…]} as text.
Result<std::string> buildContext(const std::vector<std::string>& words);
// The label and score of the last definite utterance with a known emotion.
void lastEmotion(const json::Value* utterances, std::string* label, double* score);
// A score written as a number or a quoted number; 0 when unreadable or outside 0..1.
double parseScore(std::string_view raw);

// A fresh connection id: 16 random bytes as 8-4-4-4-12 lowercase hex digits.
std::string requestID();

// The error of a failed handshake: with an HTTP answer its status (retryable from 500 on);
// without one retryable, and a time-out when the dial ran out of time.
qv::Error classifyDial(const qv::Error& err);

// Opens a connection to `url` with the handshake headers (key, resource id, a fresh connection
// id) and the 4 MiB read limit. `base` carries the dialer settings standing in for an HTTP
// client (its headers and read limit are replaced).
Result<std::unique_ptr<net::Conn>> dial(const Context& ctx, const std::string& url,
                                        const std::string& apiKey, const std::string& resourceID,
                                        const net::DialOptions& base);

}  // namespace qv::asr::doubao
