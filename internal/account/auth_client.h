#pragma once
// The client of the maker's account service, used only inside this package.
//
// `authClient` speaks JSON over HTTP to the service's sign-in, account and top-up endpoints.
// Every call goes through one request routine, `do_`, which bounds each request to 10 s and its
// answer to 65,536 bytes, never follows a redirect, and turns every failure into an `apiError`
// carrying one short code ("network", "unauthorized", "invalid_amount"...) that the account
// service turns into what the pages show. Nothing is retried here.
//
// Threads: the client holds no mutable state; any number of the service's tasks may call it at
// once, each call with its own request and context. Each call blocks until the answer is in,
// its context ends, or 10 s pass.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/account/account.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::net {
class Client;
}

namespace qv::account {

// The largest answer body accepted, in bytes.
inline constexpr size_t maxResponseBytes = 65536;
// How long one request may take, on top of whatever limit the HTTP client has.
inline constexpr Duration requestTimeout = seconds(10);

// A failed call. Code is one of the client's codes; Status the HTTP status where an answer came
// and matters, else 0. The text is "account: " and the code, never anything of the request.
class apiError final : public ErrorValue {
 public:
  apiError(std::string code, int status) : Code(std::move(code)), Status(status) {}
  std::string Text() const override { return "account: " + Code; }

  std::string Code;
  int Status = 0;
};

Error newAPIError(std::string code, int status = 0);

// Reads the object `text` the way a standard decoder fills a record: names matched without regard
// to case, unknown names skipped, null members left alone, and nothing but white space after the
// object. A bare null fills nothing.
Error decodeRecord(std::string_view text, std::span<const std::string_view> fields,
                   const std::function<Error(size_t field, std::string_view raw)>& member);

// The code of the `apiError` inside `err` (through any wrapping), else "server".
std::string errorCode(const Error& err);

// The code for a failed answer: by status, refined by the service's {"error": {"code": C}}.
Error apiFailure(int status, std::string_view body);

// Reads an "expires_at" text, "YYYY-MM-DD hh:mm:ss" with an optional fraction of a second, as
// UTC.
Result<Time> paymentTime(std::string_view text);

// The answer of `me`.
struct accountInfo {
  std::string Email;
  std::optional<int64_t> BalanceMicroUSD;
};

// The answer of `getTopUp`.
struct topUpResult {
  std::string State;  // "pending", "confirmed" or "expired"
  int64_t CreditedMicroUSD = 0;
  bool CreditedKnown = false;
  Time ExpiresAt{};
};

// The session of a sign-in answer: "bad_response" unless the token holds something other than
// white space. The token is kept exactly as received.
Result<Session> sessionFrom(std::string token, std::string email);

// The balance an `accountInfo` reports: known when the service gave an amount.
Balance balanceFrom(const accountInfo& info);

// The per-installation identifier, given by the caller; may be empty.
using DeviceIDFunc = std::function<std::string()>;

// A request body: a JSON object of texts and integers. The map keeps its keys in alphabetical
// order, the order they are written in.
using requestBody = std::map<std::string, std::variant<std::string, int64_t>>;

// Adds "device_id" when `deviceID` exists and gives a non-empty text.
void addDeviceID(requestBody& body, const DeviceIDFunc& deviceID);

// Reads a 2xx answer body into the caller's record.
using answerReader = std::function<Error(std::string_view body)>;

class authClient {
 public:
  Error sendCode(const Context& ctx, const std::string& email) const;
  Result<Session> loginCode(const Context& ctx, const std::string& email,
                            const std::string& code) const;
  Result<Session> googleCode(const Context& ctx, const std::string& code,
                             const std::string& redirectURI) const;
  Result<accountInfo> me(const Context& ctx, const std::string& token) const;
  Result<TopUpOrder> createTopUp(const Context& ctx, const std::string& token, int64_t cents,
                                 const std::string& chain) const;
  Result<topUpResult> getTopUp(const Context& ctx, const std::string& token,
                               const std::string& id) const;

  // The one request routine (`do` itself is a keyword). `body` null sends none; `token`
  // non-empty goes as a bearer token; `out` null reads no answer record.
  Error do_(const Context& ctx, std::string_view method, std::string_view path,
            const std::string& token, const requestBody* body, const answerReader& out) const;

  std::string base;                   // no trailing "/"
  std::shared_ptr<net::Client> http;  // every request goes through it
  DeviceIDFunc deviceID;              // may be absent

 private:
  Result<Session> signIn(const Context& ctx, std::string_view path, requestBody body) const;
};

// `client` null makes a client with a 10 s limit that hands redirects back as answers.
std::unique_ptr<authClient> newAuthClient(std::string base, std::shared_ptr<net::Client> client,
                                          DeviceIDFunc deviceID);

}  // namespace qv::account
