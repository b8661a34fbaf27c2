/*
 * Base64 with the standard 64-symbol alphabet and '=' padding. Encoding packs each three bytes
 * into four 6-bit symbols. Decoding reverses this through a lookup table built at compile time,
 * and reports the offset of the first character it cannot accept.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace qv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value and everything else, '=' included, to -1, which is how the
// decoder detects bad characters.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> values = decodeTable();

// The offset counts within the text after line breaks are removed, so it can differ from the
// offset in the caller's input.
Error illegal(size_t at) { return New("base64: illegal data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four symbols for every started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte gives two symbols and "==", and two give three symbols and "=". For example
  // "M" (0x4D) becomes v = 0x4D0000, symbols 19 and 16, which encode as "TQ==".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // Line breaks are skipped, as MIME-wrapped texts carry them.
  std::string joined;
  std::string_view text = in;
  // The copy is made only when a line break is present, so plain input is decoded in place.
  if (in.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : in) {
      if (c != '\r' && c != '\n') joined.push_back(c);
    }
    text = joined;
  }
  // A length that is not a multiple of 4 is refused at the start of the incomplete group: 6
  // characters report offset 4.
  if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int8_t a = values[static_cast<unsigned char>(text[i])];
    int8_t b = values[static_cast<unsigned char>(text[i + 1])];
    if (a < 0) return illegal(i);
    if (b < 0) return illegal(i + 1);
    bool last = i + 4 == text.size();
    char c3 = text[i + 2];
    char c4 = text[i + 3];
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12);
    // Padding is accepted only in the last group. Elsewhere '=' maps to -1 and is refused. "xx=="
    // yields one byte, and "xxx=" below yields two.
    if (last && c3 == '=') {
      if (c4 != '=') return illegal(i + 3);
      out.push_back(static_cast<char>(v >> 16));
      break;
    }
    int8_t c = values[static_cast<unsigned char>(c3)];
    if (c < 0) return illegal(i + 2);
    v |= static_cast<uint32_t>(c) << 6;
    if (last && c4 == '=') {
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      break;
    }
    int8_t d = values[static_cast<unsigned char>(c4)];
    if (d < 0) return illegal(i + 3);
    v |= static_cast<uint32_t>(d);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace qv
