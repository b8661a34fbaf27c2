/*
 * Draws bytes from the kernel through getrandom and turns them into raw buffers, hex strings and
 * version 4 UUIDs. RandomHex and NewUUID both fill a buffer through RandomBytes and then spell
 * each byte as two hex digits, and both give an empty string when the fill fails.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/base/gofmt.h"

namespace qv {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string* out, unsigned char c) {
  // High nibble first, so 0x3c becomes "3c".
  out->push_back(hexDigits[c >> 4]);
  out->push_back(hexDigits[c & 15]);
}

}  // namespace

Error RandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from `got` and
    // retries on EINTR.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return would never advance `got`. errno only describes a negative return, so a zero
    // one is reported as EIO.
    if (n <= 0) return New(Cat("random source: ", std::strerror(n < 0 ? errno : EIO)));
    got += static_cast<size_t>(n);
  }
  return nullptr;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (RandomBytes({reinterpret_cast<unsigned char*>(raw.data()), n})) return "";
  std::string out;
  out.reserve(2 * n);
  for (char c : raw) appendHex(&out, static_cast<unsigned char>(c));
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RandomBytes(b)) return "";
  // Forces byte 6's high nibble to 4 and byte 8's top two bits to 10, so 0xff becomes 0x4f and
  // 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    appendHex(&out, b[i]);
  }
  return out;
}

}  // namespace qv
