#pragma once
// Result<T>: a value or an Error, with the member names of std::expected.
//
//   Result<Config> r = Load(path);
//   if (!r) return Wrap(r.error(), "settings");
//   Use(*r);

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace qv {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for a result with no value");

 public:
  Result(const T& v) : v_(v) {}                                   // NOLINT
  Result(T&& v) : v_(std::move(v)) {}                             // NOLINT
  Result(Error err) : err_(std::move(err)) { assert(err_); }      // NOLINT
  Result(const Sentinel& s) : err_(s) {}                          // NOLINT
  // Not for another Result: a bool is constructible from one (its explicit operator bool), and a
  // copy of a non-const Result<bool> would otherwise come here and hold whether it had a value.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Sentinel>>>
  Result(U&& v) : v_(std::forward<U>(v)) {}  // NOLINT

  bool has_value() const { return v_.has_value(); }
  explicit operator bool() const { return v_.has_value(); }

  T& value() & { assert(v_); return *v_; }
  const T& value() const& { assert(v_); return *v_; }
  T&& value() && { assert(v_); return std::move(*v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return v_ ? *v_ : static_cast<T>(std::forward<U>(fallback));
  }

  // The failure; null when a value is held.
  const Error& error() const { return err_; }

 private:
  std::optional<T> v_;
  Error err_;
};

}  // namespace qv
