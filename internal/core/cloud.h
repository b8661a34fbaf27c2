#pragma once
// What the speech engine needs of a cloud speech client: the recogniser interface and the
// failure every cloud client returns.
//
// Each cloud package (a recogniser or a voice) has an error record of its own; callers never
// read its members. They look through the error chain (wraps and joins) for the two roles an
// error may offer: whether the same call may succeed if made again (`RetryableError`) and a
// short reason a notice can show (`ExplainedError`). The outside services give their reasons as
// fixed Chinese texts, whatever the interface language; only the maker's own service says its
// reasons with the catalog the caller shows them with. `CloudError` offers both roles and is what
// the cloud packages subclass. Clients are safe for concurrent calls from any thread; the helpers
// here are pure.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/i18n/messages.h"

namespace qv::core {

// Role: whether the same call may succeed if made again.
class RetryableError {
 public:
  virtual ~RetryableError() = default;
  virtual bool Retryable() const = 0;
};

// Role: a short reason the user can read in a notice ("" when there is none to give). An outside
// service answers its fixed Chinese text and leaves `m` alone; the maker's own service takes its
// text from `m`, the catalog of the window that shows it.
class ExplainedError {
 public:
  virtual ~ExplainedError() = default;
  virtual std::string Explain(const i18n::Messages& m) const = 0;
};

// Reasons that several outside services give alike, as their fixed Chinese texts.
inline constexpr std::string_view WhyKeyRefused = "该账户不接受这把 Key。";
inline constexpr std::string_view WhyRateLimited = "服务商正在限流，稍后再试。";
inline constexpr std::string_view WhyNoAnswer = "服务商没有及时回应。";
inline constexpr std::string_view WhyNetworkSilent = "网络无响应";
inline constexpr std::string_view WhyCredentialsInvalid = "凭据无效";
inline constexpr std::string_view WhyServerError = "服务端错误";

// The failure of a call to a cloud speech service.
class CloudError : public ErrorValue, public RetryableError, public ExplainedError {};

// True when an error in the chain of `err` offers RetryableError and answers true.
inline bool Retryable(const Error& err) {
  return detail::FindIf(err, [](const ErrorValue* e) {
           auto* r = dynamic_cast<const RetryableError*>(e);
           return r != nullptr && r->Retryable();
         }) != nullptr;
}

// The explanation, with the catalog `m`, of the first error in the chain of `err` that offers
// ExplainedError; empty when there is none.
inline std::string ExplainError(const Error& err, const i18n::Messages& m) {
  const ErrorValue* e = detail::FindIf(
      err, [](const ErrorValue* v) { return dynamic_cast<const ExplainedError*>(v) != nullptr; });
  return e != nullptr ? dynamic_cast<const ExplainedError*>(e)->Explain(m) : std::string();
}

// The first explanation in the chain of `err` that is not empty, said with the catalog `m`; empty
// when no error there explains itself. Whether an error does is the same with every catalog (both
// tables fill every text), so the search asks with the English one.
inline std::string ExplainFirst(const Error& err, const i18n::Messages& m) {
  const ErrorValue* e = detail::FindIf(err, [](const ErrorValue* v) {
    const auto* x = dynamic_cast<const ExplainedError*>(v);
    return x != nullptr && !x->Explain(i18n::En()).empty();
  });
  return e != nullptr ? dynamic_cast<const ExplainedError*>(e)->Explain(m) : std::string();
}

// A cloud recogniser: one finished utterance in, its text out. Keeps no connection between
// calls; any number of calls may run at once.
class CloudASR {
 public:
  virtual ~CloudASR() = default;
  virtual Result<Transcript> Recognize(const Context& ctx, const PCM& pcm) = 0;
  virtual Error Close() = 0;
};

}  // namespace qv::core
