// The printf engine: Go's fmt rules for the verbs, flags and mistakes our texts use.

#include "internal/base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/utf8.h"

namespace qv::fmtdetail {
namespace {

// Index 16 holds the letter of the hex prefix, read as digits[16] after a '0' when the '#' flag
// asks for "0x" or "0X".
constexpr char lowerDigits[] = "0123456789abcdefx";
constexpr char upperDigits[] = "0123456789ABCDEFX";

// Widths and precisions beyond one million either way are rejected.
bool tooLarge(int x) { return x > 1'000'000 || x < -1'000'000; }

// Reads a decimal number in s[start, end).
int parseNum(std::string_view s, size_t start, size_t end, bool* isNum, size_t* next) {
  // Stops at the first non-digit: "12d" gives 12 with next at 'd'. If a further digit follows a
  // value above one million, it returns 0 with isNum false and next set to end.
  int num = 0;
  *isNum = false;
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (tooLarge(num)) {
      *isNum = false;
      *next = end;
      return 0;
    }
    num = num * 10 + (s[i] - '0');
    *isNum = true;
  }
  *next = i;
  return num;
}

// Holds the flags of one directive; Format clears them before each one, and every method appends
// to the caller's string.
class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  void clearFlags() {
    plus = minus = sharp = space = zero = widPresent = precPresent = false;
    wid = prec = 0;
  }

  void printArg(const Arg& a, char32_t verb);
  void badVerb(const Arg& a, char32_t verb);

  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;

 private:
  // Fills with '0' while the zero flag is set, so callers that must pad with spaces clear it
  // around the call.
  void writePadding(int n) {
    if (n > 0) out_->append(static_cast<size_t>(n), zero ? '0' : ' ');
  }
  void pad(std::string_view s) {
    if (!widPresent || wid == 0) {
      out_->append(s);
      return;
    }
    // Width is counted in runes, not bytes: width 5 and "héé" (3 runes) gives 2 spaces.
    int width = wid - static_cast<int>(RuneCount(s));
    if (!minus) {
      writePadding(width);
      out_->append(s);
    } else {
      out_->append(s);
      writePadding(width);
    }
  }
  std::string_view truncate(std::string_view s) const {
    // Precision cuts a string to that many runes, not bytes.
    return precPresent ? FirstRunes(s, static_cast<size_t>(prec)) : s;
  }
  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmtFloat(double f, int bits, char verb, int precision);
  void fmtString(std::string_view s, char32_t verb, const Arg& a);
  void fmtHexString(std::string_view s, const char* digits);

  std::string* out_;
};

void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the magnitude, including 2^63 for the most negative int64.
  if (negative) u = 0 - u;
  int precision = 0;
  if (precPresent) {
    precision = prec;
    // Precision 0 with value 0 prints no digits, only the width in spaces.
    if (precision == 0 && u == 0) {
      bool old = zero;
      zero = false;
      writePadding(wid);
      zero = old;
      return;
    }
  } else if (zero && !minus && widPresent) {
    // The zero flag becomes a minimum digit count that leaves room for the sign: "%05d" of -42
    // gives precision 4 and "-0042".
    precision = wid;
    if (negative || plus || space) --precision;
  }
  std::string buf;
  do {
    buf.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  while (static_cast<int>(buf.size()) < precision) buf.push_back('0');
  if (sharp) {
    if (base == 2) buf += "b0";
    // Adds a leading 0 only when the number does not already begin with one.
    if (base == 8 && buf.back() != '0') buf.push_back('0');
    if (base == 16) {
      buf.push_back(digits[16]);
      buf.push_back('0');
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf.push_back('-');
  } else if (plus) {
    buf.push_back('+');
  } else if (space) {
    buf.push_back(' ');
  }
  std::string s(buf.rbegin(), buf.rend());
  bool old = zero;
  // Zero fill is already done through precision; padding with zeros here would put them before the
  // sign.
  zero = false;
  pad(s);
  zero = old;
}

void Printer::fmtFloat(double f, int bits, char verb, int precision) {
  if (precPresent) precision = prec;
  // The code treats num[0] as the sign and num[1] as the first character after it, so infinities
  // and NaN are recognised by that second character.
  std::string num = FormatFloat(f, verb, precision, bits);
  if (space && num[0] == '+' && !plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = zero;
    zero = false;
    // NaN loses its sign character unless a space or plus flag asks for one.
    if (num[1] == 'N' && !space && !plus) num.erase(0, 1);
    pad(num);
    zero = old;
    return;
  }
  if (plus || num[0] != '+') {
    // Zeros go between the sign and the digits: "%08.2f" of -1.5 gives "-0001.50".
    if (zero && !minus && widPresent && wid > static_cast<int>(num.size())) {
      out_->push_back(num[0]);
      writePadding(wid - static_cast<int>(num.size()));
      out_->append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // A positive number without the plus flag drops its '+'.
  pad(std::string_view(num).substr(1));
}

void Printer::fmtHexString(std::string_view s, const char* digits) {
  // Precision limits bytes here, not runes.
  size_t n = precPresent ? std::min(s.size(), static_cast<size_t>(prec)) : s.size();
  std::string buf;
  for (size_t i = 0; i < n; ++i) {
    if (space && i > 0) buf.push_back(' ');
    // With a space each byte gets its own prefix ("% #x" of "ab" gives "0x61 0x62"); without it
    // only the first does.
    if (sharp && (space || i == 0)) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    auto b = static_cast<unsigned char>(s[i]);
    buf.push_back(digits[b >> 4]);
    buf.push_back(digits[b & 0xF]);
  }
  pad(buf);
}

void Printer::fmtString(std::string_view s, char32_t verb, const Arg& a) {
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      pad(truncate(s));
      return;
    case 'q':
      pad(Quote(truncate(s)));
      return;
    case 'x':
      fmtHexString(s, lowerDigits);
      return;
    case 'X':
      fmtHexString(s, upperDigits);
      return;
    default:
      badVerb(a, verb);
  }
}

void Printer::badVerb(const Arg& a, char32_t verb) {
  // Writes "%!" then the verb, then "(type=value)" with the value printed by %v, or "(<nil>)" for
  // a nil argument.
  out_->append("%!");
  AppendRune(out_, verb);
  out_->push_back('(');
  if (a.kind == Arg::Kind::Nil) {
    out_->append("<nil>");
  } else {
    out_->append(a.type);
    out_->push_back('=');
    printArg(a, 'v');
  }
  out_->push_back(')');
}

void Printer::printArg(const Arg& a, char32_t verb) {
  switch (a.kind) {
    case Arg::Kind::Nil:
      if (verb == 'v' || verb == 's' || verb == 'w') {
        pad("<nil>");
      } else {
        badVerb(a, verb);
      }
      return;
    case Arg::Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(a.b ? "true" : "false");
      } else {
        badVerb(a, verb);
      }
      return;
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
    case Arg::Kind::Duration: {
      bool isSigned = a.kind != Arg::Kind::Uint;
      // Signed values travel as their bit pattern; fmtInteger restores the sign from isSigned.
      uint64_t u = isSigned ? static_cast<uint64_t>(a.i) : a.u;
      // A Duration prints as its text for string verbs and as its integer count for the numeric
      // ones.
      if (a.kind == Arg::Kind::Duration &&
          (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        fmtString(FormatDuration(Duration(a.i)), verb, a);
        return;
      }
      switch (verb) {
        case 'v':
        case 'd':
          fmtInteger(u, 10, isSigned, verb, lowerDigits);
          return;
        case 'b':
          fmtInteger(u, 2, isSigned, verb, lowerDigits);
          return;
        case 'o':
        case 'O':
          fmtInteger(u, 8, isSigned, verb, lowerDigits);
          return;
        case 'x':
          fmtInteger(u, 16, isSigned, verb, lowerDigits);
          return;
        case 'X':
          fmtInteger(u, 16, isSigned, verb, upperDigits);
          return;
        case 'c': {
          std::string s;
          // Values above MaxRune print as RuneError.
          AppendRune(&s, u > MaxRune ? RuneError : static_cast<char32_t>(u));
          pad(s);
          return;
        }
        case 'q':
          pad(QuoteRune(u > MaxRune ? RuneError : static_cast<char32_t>(u)));
          return;
        case 'U': {
          char buf[32];
          // At least four hex digits: 65 gives "U+0041", and with '#' a printable rune is added in
          // quotes.
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
          std::string s = buf;
          if (sharp && u <= MaxRune && IsPrint(static_cast<char32_t>(u))) {
            s += " '";
            AppendRune(&s, static_cast<char32_t>(u));
            s += "'";
          }
          pad(s);
          return;
        }
        default:
          badVerb(a, verb);
          return;
      }
    }
    case Arg::Kind::Float:
      switch (verb) {
        case 'v':
          // %v uses 'g' with precision -1, while e, E, f and F default to six digits.
          fmtFloat(a.f, a.floatBits, 'g', -1);
          return;
        case 'g':
        case 'G':
          fmtFloat(a.f, a.floatBits, static_cast<char>(verb), -1);
          return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          fmtFloat(a.f, a.floatBits, static_cast<char>(verb), 6);
          return;
        default:
          badVerb(a, verb);
          return;
      }
    case Arg::Kind::String:
      fmtString(a.s, verb, a);
      return;
    case Arg::Kind::Error:
      // An error argument prints its stored text.
      fmtString(a.own, verb, a);
      return;
    case Arg::Kind::List:
      out_->push_back('[');
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i > 0) out_->push_back(' ');
        // Each element uses the same verb and flags, separated by spaces inside brackets.
        printArg(a.list[i], verb);
      }
      out_->push_back(']');
      return;
  }
}

}  // namespace

// Walks the format once, copying literal text and expanding each directive in this order: flags,
// an optional [n] index, width (digits or '*'), an optional '.' precision with its own index,
// another optional index, then the verb rune. argNum is the next argument to use and advances
// after each verb and each '*'. Mistakes are written inline as %!verb(BADINDEX), %!verb(MISSING),
// %!(NOVERB), %!(BADWIDTH) or %!(BADPREC). When wrapped is non-null it receives the argument index
// of each %w.
std::string Format(std::string_view format, const Arg* args, size_t n,
                   std::vector<size_t>* wrapped) {
  std::string out;
  Printer p(&out);
  const size_t end = format.size();
  size_t argNum = 0;
  // Set once any [n] is seen, which turns off the EXTRA report for unused arguments.
  bool reordered = false;
  // True just after an index; a literal width or precision that follows it marks the index as bad.
  bool afterIndex = false;
  bool goodArgNum = true;

  // An explicit argument index "[n]" at format[i].
  auto argNumber = [&](size_t i) -> size_t {
    afterIndex = false;
    if (i >= end || format[i] != '[') return i;
    reordered = true;
    // Fewer than three characters cannot hold "[n]"; only the '[' is skipped.
    if (end - i < 3) {
      goodArgNum = false;
      return i + 1;
    }
    for (size_t j = i + 1; j < end; ++j) {
      if (format[j] != ']') continue;
      bool ok;
      size_t next;
      // Indexes are 1-based: "[2]" selects args[1].
      int index = parseNum(format, i + 1, j, &ok, &next) - 1;
      if (!ok || next != j) {
        goodArgNum = false;
        return j + 1;
      }
      if (index >= 0 && static_cast<size_t>(index) < n) {
        argNum = static_cast<size_t>(index);
        afterIndex = true;
      } else {
        // An out-of-range index is still marked as just parsed, so a number after it also counts
        // as bad.
        goodArgNum = false;
        afterIndex = true;
      }
      return j + 1;
    }
    // With no closing ']' only the '[' is skipped.
    goodArgNum = false;
    return i + 1;
  };
  // An integer argument for '*'.
  auto intFromArg = [&](int* num) -> bool {
    bool isInt = false;
    *num = 0;
    // Consumes the argument even when it is not a usable integer; an Int must survive narrowing to
    // int unchanged.
    if (argNum < n) {
      const Arg& a = args[argNum];
      if (a.kind == Arg::Kind::Int) {
        isInt = true;
        *num = static_cast<int>(a.i);
        if (a.i != *num) isInt = false;
      } else if (a.kind == Arg::Kind::Uint && a.u <= 1'000'000) {
        isInt = true;
        *num = static_cast<int>(a.u);
      }
      ++argNum;
      if (tooLarge(*num)) {
        *num = 0;
        isInt = false;
      }
    }
    return isInt;
  };

  for (size_t i = 0; i < end;) {
    // Index errors are judged per directive.
    goodArgNum = true;
    size_t last = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;
    p.clearFlags();
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        p.sharp = true;
      } else if (c == '0') {
        p.zero = !p.minus;  // zero padding only on the left
      } else if (c == '+') {
        p.plus = true;
      } else if (c == '-') {
        p.minus = true;
        p.zero = false;
      } else if (c == ' ') {
        p.space = true;
      } else {
        break;
      }
    }
    i = argNumber(i);
    if (i < end && format[i] == '*') {
      ++i;
      p.widPresent = intFromArg(&p.wid);
      if (!p.widPresent) out.append("%!(BADWIDTH)");
      // A negative '*' width means left-justify: -5 gives width 5 with the minus flag.
      if (p.wid < 0) {
        p.wid = -p.wid;
        p.minus = true;
        p.zero = false;
      }
      afterIndex = false;
    } else {
      size_t next;
      p.wid = parseNum(format, i, end, &p.widPresent, &next);
      i = next;
      if (afterIndex && p.widPresent) goodArgNum = false;  // "%[3]2d"
    }
    // A '.' counts as a precision only when some character follows it.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      i = argNumber(i);
      if (i < end && format[i] == '*') {
        ++i;
        p.precPresent = intFromArg(&p.prec);
        // A negative '*' precision counts as no precision.
        if (p.prec < 0) {
          p.prec = 0;
          p.precPresent = false;
        }
        if (!p.precPresent) out.append("%!(BADPREC)");
        afterIndex = false;
      } else {
        size_t next;
        p.prec = parseNum(format, i, end, &p.precPresent, &next);
        i = next;
        // A '.' with no digits means precision 0, so "%.f" acts as "%.0f".
        if (!p.precPresent) {
          p.prec = 0;
          p.precPresent = true;
        }
      }
    }
    // An index may also stand just before the verb, unless one was just parsed.
    if (!afterIndex) i = argNumber(i);
    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one UTF-8 rune, so a multibyte verb advances i by its byte size.
    DecodedRune d = DecodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += d.size;
    // "%%" prints a percent sign and uses no argument.
    if (verb == '%') {
      out.push_back('%');
    } else if (!goodArgNum) {
      out.append("%!");
      AppendRune(&out, verb);
      out.append("(BADINDEX)");
    } else if (argNum >= n) {
      out.append("%!");
      AppendRune(&out, verb);
      out.append("(MISSING)");
    } else {
      if (verb == 'v') p.plus = p.sharp = false;  // %+v and %#v only change structs
      if (verb == 'w' && wrapped != nullptr) wrapped->push_back(argNum);
      p.printArg(args[argNum], verb);
      ++argNum;
    }
  }
  if (!reordered && argNum < n) {
    // Flags from the last directive must not shape how the extra arguments print.
    p.clearFlags();
    out.append("%!(EXTRA ");
    // For "%d" with arguments 1 and 2 the output is "1%!(EXTRA T=2)", where T is the second
    // argument's type text.
    for (size_t k = argNum; k < n; ++k) {
      if (k > argNum) out.append(", ");
      if (args[k].kind == Arg::Kind::Nil) {
        out.append("<nil>");
      } else {
        out.append(args[k].type);
        out.push_back('=');
        p.printArg(args[k], 'v');
      }
    }
    out.push_back(')');
  }
  return out;
}

void AppendValue(std::string* out, const Arg& a) {
  // Prints one argument as %v with no flags, width or precision.
  Printer p(out);
  p.printArg(a, 'v');
}

}  // namespace qv::fmtdetail
