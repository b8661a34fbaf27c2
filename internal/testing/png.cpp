/*
 * Builds a minimal PNG in memory: the premultiplied pixels become straight-alpha RGBA rows with
 * filter 0, wrapped in a zlib stream of stored deflate blocks and framed as IHDR, IDAT and IEND
 * chunks, each closed by a CRC-32.
 */
#include "internal/testing/png.h"

#include <array>
#include <cstdio>
#include <fstream>

namespace qv::testing {
namespace {

uint32_t crc32(const std::string& data, size_t from) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  // Covers data from `from` to the end; chunk passes the position of the type, so the CRC covers
  // type and body but not the length.
  for (size_t i = from; i < data.size(); ++i) {
    c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void chunk(std::string& out, const char* type, const std::string& body) {
  put32(out, static_cast<uint32_t>(body.size()));
  size_t start = out.size();
  out.append(type, 4);
  out += body;
  put32(out, crc32(out, start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& raw) {
  std::string out = "\x78\x01";
  size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes since its length is 16 bits: 70000 bytes give a
    // block of 65535 and a last one of 4465. The do-while still writes one empty last block for
    // empty input.
    size_t n = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the raw data, appended high byte first.
  uint32_t a = 1, b = 0;
  for (char ch : raw) {
    a = (a + static_cast<uint8_t>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string EncodePNG(int width, int height, int stride, std::span<const uint8_t> pix) {
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (4 * width + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = pix.data() + static_cast<size_t>(y) * stride + 4 * x;
      // PNG keeps straight alpha.
      for (int c = 0; c < 3; ++c) {
        // Undoes premultiplication with rounding: colour 64 at alpha 128 gives (16320 + 64) / 128
        // = 128; alpha 0 gives 0, and the clamp caps colour values above their alpha at 255.
        int v = p[3] == 0 ? 0 : (p[c] * 255 + p[3] / 2) / p[3];
        raw.push_back(static_cast<char>(std::min(v, 255)));
      }
      raw.push_back(static_cast<char>(p[3]));
    }
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", zlibStored(raw));
  chunk(out, "IEND", "");
  return out;
}

bool WritePNG(const std::string& path, int width, int height, int stride,
              std::span<const uint8_t> pix) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string png = EncodePNG(width, height, stride, pix);
  f.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(f);
}

std::string Checksum(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  char text[17];
  // Zero-padded so every checksum has 16 digits; text holds them and the terminator.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace qv::testing
