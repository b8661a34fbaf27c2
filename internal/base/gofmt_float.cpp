// Floating-point texts with Go's strconv rules.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/base/gofmt.h"

namespace qv::fmtdetail {
namespace {

// Shortest digits of f (no sign) and the position of the decimal point, as "dp" in Go's
// decimal: value = 0.d1d2... * 10^dp.
void shortestDigits(double f, int bits, std::string* digits, int* dp) {
  // Shortest round-trip digits come from to_chars in scientific form with no precision; for 32
  // bits the value is narrowed to float first, so 0.1f yields the digit "1" rather than the
  // double's longer expansion.
  char buf[64];
  std::to_chars_result r =
      bits == 32
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(f)),
                          std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  digits->clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  *dp = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  // Example: 1234.5 gives "1.2345e+03", so digits "12345" and dp 3+1 = 4.
  if (*digits == "0") *dp = 1;
}

// digits rounded to n significant digits (printf does the exact rounding), trailing zeros cut.
void roundedDigits(double f, int n, std::string* digits, int* dp) {
  char buf[512];
  // Precision n-1 in %e gives exactly n significant digits, with printf doing the rounding.
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, std::fabs(f));
  std::string_view sci(buf);
  size_t e = sci.find('e');
  digits->clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  *dp = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  if (*digits == "0") *dp = 1;
}

// Writes the first digit, then `decimals` more (zero-padded past the digits), then an exponent of
// dp-1. Example: digits "12345", dp 4, decimals 4 gives "1.2345e+03".
std::string layoutE(const std::string& digits, int dp, int decimals, char e) {
  std::string out(1, digits[0]);
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) {
      out += static_cast<size_t>(i) < digits.size() ? digits[i] : '0';
    }
  }
  int exp = digits == "0" ? 0 : dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // Go's exponent always has at least two digits: "e+06", "e-07".
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// The integer part is the first dp digits, zero-padded (digits "1", dp 7 gives "1000000"), or "0"
// when dp <= 0. Fraction digit i is digits[dp+i], and negative indexes are leading zeros: digits
// "1", dp -4, decimals 5 gives "0.00001".
std::string layoutF(const std::string& digits, int dp, int decimals) {
  std::string out;
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += static_cast<size_t>(i) < digits.size() ? digits[i] : '0';
  } else {
    out.push_back('0');
  }
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      int k = dp + i;
      out += k >= 0 && static_cast<size_t>(k) < digits.size() ? digits[k] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double f, char verb, int prec, int bits) {
  // signbit makes -0.0 come out as "-0".
  std::string sign = std::signbit(f) ? "-" : "+";
  // NaN ignores its sign bit and is always "+NaN".
  if (std::isnan(f)) return "+NaN";
  if (std::isinf(f)) return sign + "Inf";
  std::string digits;
  int dp;
  char e = (verb == 'E' || verb == 'G') ? 'E' : 'e';
  if (verb == 'f' || verb == 'F') {
    if (prec < 0) {
      shortestDigits(f, bits, &digits, &dp);
      // Shortest %f keeps exactly the digits after the point. Example: 0.05 has digits "5", dp -1,
      // so 2 decimals give "0.05".
      return sign + layoutF(digits, dp, std::max(static_cast<int>(digits.size()) - dp, 0));
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", std::min(prec, 400), std::fabs(f));
    return sign + buf;
  }
  if (verb == 'e' || verb == 'E') {
    if (prec < 0) {
      shortestDigits(f, bits, &digits, &dp);
      return sign + layoutE(digits, dp, static_cast<int>(digits.size()) - 1, e);
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E", std::min(prec, 400),
                  std::fabs(f));
    return sign + buf;
  }
  // %g: exponent form when the exponent is below -4 or reaches the precision (6 for the
  // shortest form).
  int eprec;
  if (prec < 0) {
    shortestDigits(f, bits, &digits, &dp);
    eprec = 6;
  } else {
    // Go treats %.0g as %.1g.
    if (prec == 0) prec = 1;
    roundedDigits(f, std::min(prec, 400), &digits, &dp);
    eprec = prec;
    int nd = static_cast<int>(digits.size());
    // When every digit already fits before the point, the exponent threshold drops to the digit
    // count. Example: %.3g of 1.0 has digits "1", dp 1, so eprec becomes 1, exp 0 < 1, giving "1".
    // For 100000, nd 1 < dp 6 keeps eprec 3, and exp 5 gives "1e+05".
    if (eprec > nd && nd >= dp) eprec = nd;
  }
  int exp = dp - 1;
  if (digits == "0") exp = 0;
  int nd = static_cast<int>(digits.size());
  // Example: 1234567.0 has digits "1234567", dp 7, exp 6 >= 6, giving "1.234567e+06".
  if (exp < -4 || exp >= eprec) return sign + layoutE(digits, dp, nd - 1, e);
  // Example: 0.0001 has digits "1", dp -3, exp -4; it stays in %f form with 4 decimals, giving
  // "0.0001".
  return sign + layoutF(digits, dp, std::max(nd - dp, 0));
}

}  // namespace qv::fmtdetail
