#pragma once
// Text formatting with Go's rules, for the user-visible and on-disk texts that were defined in
// terms of them.
//
//   Quote("a\tb")                  -> "\"a\\tb\""             (Go %q / strconv.Quote)
//   FormatDuration(1500ms)         -> "1.5s"                  (time.Duration.String)
//   Sprintf("%[2]s has %[1]d", 3, "x") -> "x has 3"           (fmt.Sprintf)
//   Errorf("load %s: %w", p, err)  -> error with that text that still matches err with Is
//   Cat("n=", 3, " ok=", true)     -> "n=3 ok=true"
//
// Sprintf supports the verbs %v %s %d %q %x %X %o %b %c %U %t %e %E %f %F %g %G %w %%, the flags
// + - # space 0, width and precision (numbers or *), and explicit argument indexes ([2]).
// Mistakes are written into the text the way Go writes them: "%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=1)", "%!d(BADINDEX)", "%!(NOVERB)". Arguments: integers (char is a byte, as Go's
// uint8; char32_t is a rune), floats, bool, strings, qv::Error (its text; a null error is
// "<nil>"), durations (FormatDuration for %v/%s, nanoseconds for %d) and std::vector of those.
// Everything is pure and safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace qv {

// s as a double-quoted Go string literal: \a \b \f \n \r \t \v \\ \", \xNN for each invalid
// byte and other controls, \uNNNN / \UNNNNNNNN for non-printable characters; printable
// non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);
// r as a single-quoted Go rune literal ('a', '\n', '\u00a0').
std::string QuoteRune(char32_t r);

// "2s", "1.5s", "300ms", "1m30s", "1h0m0s", "1µs", "0s", "-2s".
std::string FormatDuration(Duration d);

namespace fmtdetail {

struct Arg {
  enum class Kind { Nil, Int, Uint, Float, Bool, String, Error, Duration, List };
  Kind kind = Kind::Nil;
  std::string type;  // the Go type name shown in error forms
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int floatBits = 64;
  bool b = false;
  std::string_view s;  // String: borrowed for the duration of the call
  std::string own;     // Error: its text
  std::vector<Arg> list;
};

template <class T>
Arg MakeArg(const T& v);

inline Arg intArg(int64_t v, const char* type) {
  Arg a;
  a.kind = Arg::Kind::Int;
  a.i = v;
  a.type = type;
  return a;
}
inline Arg uintArg(uint64_t v, const char* type) {
  Arg a;
  a.kind = Arg::Kind::Uint;
  a.u = v;
  a.type = type;
  return a;
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
    a.type = "bool";
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, unsigned char>) {
    return uintArg(static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_same_v<D, signed char>) {
    return intArg(v, "int8");
  } else if constexpr (std::is_same_v<D, char32_t>) {
    return intArg(static_cast<int64_t>(v), "int32");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return intArg(v, sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int" : "int16");
  } else if constexpr (std::is_integral_v<D>) {
    return uintArg(v, sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint" : "uint16");
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<double>(v);
    a.floatBits = std::is_same_v<D, float> ? 32 : 64;
    a.type = std::is_same_v<D, float> ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) return a;
    }
    a.kind = Arg::Kind::String;
    a.s = std::string_view(v);
    a.type = "string";
  } else if constexpr (std::is_same_v<D, Error>) {
    if (!v) return a;
    a.kind = Arg::Kind::Error;
    a.own = v.Text();
    a.type = "error";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return a;
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    a.kind = Arg::Kind::Duration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
    a.type = "time.Duration";
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         typename D::value_type;
                       }) {
    a.kind = Arg::Kind::List;
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    a.type = "[]" + MakeArg(typename D::value_type{}).type;
  } else {
    static_assert(sizeof(D) == 0, "Sprintf: unsupported argument type");
  }
  return a;
}

// Formats with Go's rules; `wrapped` (optional) receives the indexes of arguments used by %w.
std::string Format(std::string_view format, const Arg* args, size_t n,
                   std::vector<size_t>* wrapped = nullptr);
// strconv.FormatFloat(f, verb, prec, bits) for verbs e E f F g G, with a leading sign ('+' or
// '-') always present ("+Inf", "+NaN").
std::string FormatFloat(double f, char verb, int prec, int bits);
// One argument as %v.
void AppendValue(std::string* out, const Arg& a);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmtdetail::Format(format, nullptr, 0);
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::Format(format, a, sizeof...(A));
  }
}

namespace fmtdetail {
template <class T>
void collectError(const T& v, size_t i, const std::vector<size_t>& wrapped,
                  std::vector<Error>* out) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    for (size_t w : wrapped) {
      if (w == i) {
        out->push_back(v);
        return;
      }
    }
  }
}
}  // namespace fmtdetail

// An error with the text of Sprintf that still matches, with Is and As, every error argument
// used with %w.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return New(fmtdetail::Format(format, nullptr, 0));
  } else {
    const fmtdetail::Arg a[] = {fmtdetail::MakeArg(args)...};
    std::vector<size_t> wrapped;
    std::string text = fmtdetail::Format(format, a, sizeof...(A), &wrapped);
    std::vector<Error> causes;
    size_t i = 0;
    (fmtdetail::collectError(args, i++, wrapped, &causes), ...);
    return WrapText(std::move(text), causes);
  }
}

// The arguments' %v forms, one after the other.
// A char is taken as the character itself here (Cat("a", ',', "b") is "a,b").
template <class... A>
std::string Cat(const A&... args) {
  std::string out;
  [[maybe_unused]] auto one = [&out](const auto& v) {
    using D = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<D, char>) {
      out.push_back(v);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view> &&
                         !std::is_pointer_v<D>) {
      out.append(std::string_view(v));
    } else {
      fmtdetail::AppendValue(&out, fmtdetail::MakeArg(v));
    }
  };
  (one(args), ...);
  return out;
}

}  // namespace qv
