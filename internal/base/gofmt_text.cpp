// Go's quoting and duration texts.

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"

namespace qv {
namespace {

constexpr char lowerHex[] = "0123456789abcdef";

// Writes exactly `digits` lowercase hex digits, most significant first; higher bits are dropped.
// Example: v 0x7f with 2 digits gives "7f".
void appendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(lowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string* out, char32_t r, char quote) {
  // The chosen quote and the backslash are checked before printability. So in Quote a single quote
  // passes unescaped, and in QuoteRune a double quote passes unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    appendHex(out, r, 2);
  } else {
    // Out-of-range values and surrogates are shown as the escape of RuneError.
    if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
    if (r < 0x10000) {
      out->append("\\u");
      appendHex(out, r, 4);
    } else {
      out->append("\\U");
      appendHex(out, r, 8);
    }
  }
}

// Writes v/10^prec's fraction (".5", ".25"; nothing when it is zero) before `w` in buf and
// returns the new start and v/10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Trailing zero digits of the fraction are dropped until the first nonzero one. Example: v
    // 1500000000 with prec 9 writes ".5" and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes the decimal digits right to left, ending just before w; zero still writes "0".
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Only an undecodable byte is reported as RuneError with size 1; a real U+FFFD decodes with
    // size 3 and is kept as printable.
    if (d.rune == RuneError && d.size == 1) {
      out.append("\\x");
      appendHex(&out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(&out, d.rune, '"');
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  std::string out = "'";
  appendEscapedRune(&out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatDuration(Duration d) {
  // 32 bytes hold the longest text, "-2562047h47m16.854775808s" (25 bytes).
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic lets the int64 minimum's magnitude, 2^63, be represented.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t second = 1'000'000'000;
  if (u < second) {
    // Below a second the unit shrinks instead: "1.2ms", "300µs", "15ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      // Example: 1500ns takes prec 3, so fmtFrac writes ".5" and leaves u at 1, giving "1.5µs".
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, &u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, &u, 9);
    // Example: 90s is u = 90e9; no fraction, u becomes 90, so "30s", then 1 gives "1m30s". Once
    // hours are present, zero minutes and seconds still print: "1h0m0s".
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The text occupies buf from w to the end, having been built from the right.
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace qv
