#pragma once
// Errors as values.
//
// `Error` is a cheap, copyable handle to an immutable error node; a null handle means success.
// Well-known failures are `Sentinel`s declared `inline constinit const Sentinel ErrX{"pkg: text"}`
// and recognised with `Is(err, ErrX)` through any number of wraps and joins. Typed errors derive
// from `ErrorValue` and are found with `As<T>(err)`. Nothing here throws; every function is safe
// to call from any thread (error nodes are immutable once built).

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Error;

// A named failure with a fixed text, compared by identity (its address), never by text.
class Sentinel {
 public:
  constexpr explicit Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

// One node of an error tree. Subclass it for typed errors that carry fields.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The whole text of this error, causes included, as the user or the log sees it.
  virtual std::string Text() const = 0;
  // The errors this one wraps or joins, for Is and As.
  virtual std::vector<Error> Causes() const;
  // The sentinel this node stands for, if any.
  virtual const Sentinel* AsSentinel() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as success
  Error(const Sentinel& s);  // NOLINT: a sentinel is used wherever an error is expected
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // The error's text; empty for success.
  std::string Text() const { return v_ ? v_->Text() : std::string(); }
  const ErrorValue* get() const { return v_.get(); }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with the given text (errors.New).
Error New(std::string text);

// Make a typed error: `MakeError<ParseError>(offset, "…")`.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// "context: cause". A null cause gives null, so `return Wrap(err, "x")` is safe after any call.
Error Wrap(const Error& cause, std::string_view context);

// An error whose whole text is `text` and which still matches each of `causes` with Is and As
// (the form of a formatted error that keeps one or more causes attached). Null causes are
// dropped; with no causes left it is a plain error with that text.
Error WrapText(std::string text, const Error& cause);
Error WrapText(std::string text, std::initializer_list<Error> causes);
Error WrapText(std::string text, const std::vector<Error>& causes);

// Several failures of one step: the texts one per line, nulls dropped; null when all are null;
// the single error itself when only one is left.
Error Join(std::initializer_list<Error> errs);
Error Join(const std::vector<Error>& errs);

// Whether `err` is, wraps or joins `target`.
bool Is(const Error& err, const Sentinel& target);
// Whether `err` is, wraps or joins the very node `target` holds (identity, not text).
bool Is(const Error& err, const Error& target);

namespace detail {
const ErrorValue* FindIf(const Error& err, bool (*pred)(const ErrorValue*));
}

// The first node of type T in the tree of `err` (depth first, itself first), or nullptr.
// The pointer lives as long as any copy of `err`.
template <class T>
const T* As(const Error& err) {
  const ErrorValue* v = detail::FindIf(
      err, [](const ErrorValue* e) { return dynamic_cast<const T*>(e) != nullptr; });
  return static_cast<const T*>(v);
}

}  // namespace qv
