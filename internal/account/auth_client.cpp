/*
 * Talks JSON over HTTP to the account service for sign-in by emailed or Google code, the account's
 * details and top-up orders. Every call goes through `do_`, which joins `base` and the path, adds
 * a bearer token when one is given, bounds the time and the answer's size, turns a non-2xx status
 * into a coded error through `apiFailure`, and passes a 2xx body to a reader. The readers use
 * `decodeRecord` with a list of field names and a callback per field, nesting it for inner
 * objects. Each public call then checks the decoded values before it returns a record.
 */
#include "internal/account/auth_client.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/net/header.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::account {
namespace {

// An integer member that may be absent or null; fractions, exponents and texts are refused.
Error decodeOptInt64(std::string_view raw, std::string_view name, std::optional<int64_t>* out) {
  // A text that does not parse gives back the parser's own error.
  auto v = json::Parse(raw);
  if (!v.has_value()) return v.error();
  // Null leaves `*out` as it was, so a null member and an absent one read the same.
  if (v->is_null()) return nullptr;
  // Values the library holds as unsigned go to the next branch, where their range is checked.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return nullptr;
  }
  // An unsigned value is taken only up to the int64 maximum; 9223372036854775808 falls through to
  // the error below.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return nullptr;
  }
  return New(Cat("json: cannot unmarshal into field \"", name, "\" of type int64"));
}

// Each member is a string or an int64, as the variant holds; a body that does not marshal makes
// `do_` fail before anything is sent.
Result<std::string> encodeBody(const requestBody& body) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : body) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      v[key] = *s;
    } else {
      v[key] = std::get<int64_t>(value);
    }
  }
  return json::Marshal(v);
}

// The text of an order id as one path segment: everything but letters, digits, "-", "_" and
// "~" is escaped, the dot included, so that an id of "." or ".." cannot climb to another path.
std::string pathSegment(std::string_view s) {
  // Upper-case hex, one escape per byte: "a.b/c" becomes "a%2Eb%2Fc", and each byte of a
  // multi-byte character is escaped on its own.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" followed by 40 hexadecimal digits of either case.
bool validAddress(std::string_view a) {
  // Only a lower-case "x" is accepted: "0X" followed by 40 digits is refused. 42 is the two prefix
  // characters plus 40 digits.
  if (a.size() != 42 || a[0] != '0' || a[1] != 'x') return false;
  for (char c : a.substr(2)) {
    if (!isHex(c)) return false;
  }
  return true;
}

// Status 0 marks a failure found in the decoded values after the request itself succeeded.
Error badResponse(int status = 0) { return newAPIError("bad_response", status); }

}  // namespace

// Leading whitespace is skipped, and a literal null counts as a record with no members, so
// `member` is never called for it. Otherwise the object is read leniently and `member` gets the
// index in `fields` of each member it names. Anything but whitespace after the value fails, so
// "nullx" is refused.
Error decodeRecord(std::string_view text, std::span<const std::string_view> fields,
                   const std::function<Error(size_t field, std::string_view raw)>& member) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' ||
                              trimmed.front() == '\n' || trimmed.front() == '\r')) {
    trimmed.remove_prefix(1);
  }
  size_t used = 0;
  if (trimmed.starts_with("null")) {
    used = 4;
  } else {
    auto n = json::ReadLenientObject(trimmed, fields, false, member);
    if (!n.has_value()) return n.error();
    used = *n;
  }
  for (char c : trimmed.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return New("json: invalid character after top-level value");
    }
  }
  return nullptr;
}

// `errorCode` recovers the code from this error.
Error newAPIError(std::string code, int status) {
  return MakeError<apiError>(std::move(code), status);
}

// Any error that is not an apiError, such as one made by `New`, reports "server".
std::string errorCode(const Error& err) {
  if (const auto* e = As<apiError>(err)) return e->Code;
  return "server";
}

// Maps the status, together with the body's error.code when the body decodes, to a code. For
// example, 404 with {"error":{"code":"ORDER_NOT_FOUND"}} gives "order_not_found", and 404 with an
// empty body gives "not_found".
Error apiFailure(int status, std::string_view body) {
  std::string c;
  static constexpr std::array<std::string_view, 1> outer{"error"};
  static constexpr std::array<std::string_view, 1> inner{"code"};
  // A body that does not decode whole gives no code, even if part of it was read.
  Error bad = decodeRecord(body, outer, [&](size_t, std::string_view raw) {
    return decodeRecord(
        raw, inner, [&](size_t, std::string_view v) { return json::DecodeString(v, "code", &c); });
  });
  if (bad) c.clear();
  std::string code;
  switch (status) {
    case 400:
      code = "bad_request";
      if (c == "INVALID_AMOUNT") code = "invalid_amount";
      if (c == "INVALID_CHAIN") code = "invalid_chain";
      break;
    case 401:
      // Only this code is compared without regard to case; the others must match exactly.
      code = net::EqualFold(c, "INVALID_CODE") ? "invalid_code" : "unauthorized";
      break;
    case 403:
      code = "forbidden";
      break;
    case 404:
      code = c == "ORDER_NOT_FOUND" ? "order_not_found" : "not_found";
      break;
    case 409:
      // A 409 without that code is "server".
      code = c == "TOO_MANY_PENDING" ? "too_many_pending" : "server";
      break;
    case 429:
      code = "rate_limited";
      break;
    case 503:
      code = c == "UPSTREAM_ERROR" ? "upstream_error" : "server";
      break;
    // Any other status, 500 included, gives "server".
    default:
      code = "server";
  }
  return newAPIError(std::move(code), status);
}

Result<Time> paymentTime(std::string_view text) {
  // The service writes UTC without a zone; refuse any zone it might add rather than guess.
  if (text.size() < 19 || text[10] != ' ') return New("account: bad payment time");
  // The text "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ssZ". A zone written after the
  // seconds would sit before the added "Z" and fail to parse.
  std::string rfc(text);
  rfc[10] = 'T';
  rfc += 'Z';
  auto t = ParseRFC3339(rfc);
  if (!t.has_value()) return New("account: bad payment time");
  return *t;
}

Result<Session> sessionFrom(std::string token, std::string email) {
  // A token that is empty or only whitespace counts as none and gives bad_response.
  if (TrimSpace(token).empty()) return badResponse();
  return Session{std::move(token), std::move(email)};
}

Balance balanceFrom(const accountInfo& info) {
  Balance b;
  // With no balance, Known stays false and MicroUSD stays 0.
  if (info.BalanceMicroUSD.has_value()) {
    b.MicroUSD = *info.BalanceMicroUSD;
    b.Known = true;
  }
  return b;
}

void addDeviceID(requestBody& body, const DeviceIDFunc& deviceID) {
  // The device id is added only when the function is set and returns a non-empty text. It replaces
  // any "device_id" already in the body.
  if (!deviceID) return;
  std::string id = deviceID();
  if (!id.empty()) body["device_id"] = std::move(id);
}

// `createTopUp` also uses this list as its check of the chain.
std::vector<TopUpToken> SupportedTopUpTokens(std::string_view chain) {
  if (chain == "arb") {
    return {{"USDT", "0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9"},
            {"USDC", "0xaf88d065e77c8cC2239327C5EDb3A432268e5831"}};
  }
  if (chain == "bsc") {
    return {{"USDT", "0x55d398326f99059fF775485246999027B3197955"},
            {"USDC", "0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580d"}};
  }
  if (chain == "base") return {{"USDC", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"}};
  return {};
}

Error authClient::do_(const Context& ctx, std::string_view method, std::string_view path,
                      const std::string& token, const requestBody* body,
                      const answerReader& out) const {
  // Each request has its own deadline. `CancelOnReturn` releases it on every return path below.
  auto [rctx, cancel] = WithTimeout(ctx, requestTimeout);
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } done{cancel};

  net::Request req;
  req.Method = std::string(method);
  if (body != nullptr) {
    auto encoded = encodeBody(*body);
    // Failures that happen before the request is sent are reported as bad_request.
    if (!encoded.has_value()) return newAPIError("bad_request");
    req.Body = std::move(*encoded);
    req.Headers.Set("Content-Type", "application/json");
  }
  req.URL = base + std::string(path);
  auto u = net::ParseURL(req.URL);
  // A URL that does not parse, has no host or uses another scheme is refused without a request.
  if (!u.has_value() || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
    return newAPIError("bad_request");
  }
  // With an empty token, as `sendCode` and `signIn` pass, no Authorization header is sent.
  if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + token);

  auto res = http->Do(rctx, req);
  // A transport failure becomes "network", with status 0.
  if (!res.has_value()) return newAPIError("network");
  net::Response& answer = **res;
  // Reading one byte past the limit tells a body that is too long from one of exactly the limit.
  auto got = net::ReadAtMost(*answer.Body, maxResponseBytes + 1);
  // The body is closed before any check, so every return below leaves it closed.
  answer.Body->Close();
  if (!got.has_value()) return newAPIError("network");
  // The size check comes first: an oversized error answer is not worth reading either.
  if (got->size() > maxResponseBytes) return badResponse(answer.Status);
  if (answer.Status < 200 || answer.Status > 299) return apiFailure(answer.Status, *got);
  // A reader's failure becomes bad_response with the answer's status, and the reader's own error
  // text is dropped.
  if (out && out(*got)) return badResponse(answer.Status);
  return nullptr;
}

Error authClient::sendCode(const Context& ctx, const std::string& email) const {
  requestBody body{{"email", email}};
  // A null reader means the answer's body, once its size and status are checked, is not read.
  return do_(ctx, "POST", "/api/auth/send-code", "", &body, nullptr);
}

// `body` is taken by value, so adding the device id changes only this request's copy. The answer
// read here is {"token":…, "user":{"email":…}}, and the token is checked by `sessionFrom` after
// the request.
Result<Session> authClient::signIn(const Context& ctx, std::string_view path,
                                   requestBody body) const {
  addDeviceID(body, deviceID);
  std::string token, email;
  static constexpr std::array<std::string_view, 2> answerFields{"token", "user"};
  static constexpr std::array<std::string_view, 1> userFields{"email"};
  auto read = [&](std::string_view text) {
    return decodeRecord(text, answerFields, [&](size_t f, std::string_view raw) -> Error {
      if (f == 0) return json::DecodeString(raw, "token", &token);
      return decodeRecord(raw, userFields, [&](size_t, std::string_view v) {
        return json::DecodeString(v, "email", &email);
      });
    });
  };
  if (Error err = do_(ctx, "POST", path, "", &body, read)) return err;
  return sessionFrom(std::move(token), std::move(email));
}

Result<Session> authClient::loginCode(const Context& ctx, const std::string& email,
                                      const std::string& code) const {
  return signIn(ctx, "/api/auth/login", {{"code", code}, {"email", email}});
}

Result<Session> authClient::googleCode(const Context& ctx, const std::string& code,
                                       const std::string& redirectURI) const {
  return signIn(ctx, "/api/auth/google-code", {{"code", code}, {"redirect_uri", redirectURI}});
}

// A missing balance leaves `BalanceMicroUSD` empty, which `balanceFrom` turns into an unknown
// balance.
Result<accountInfo> authClient::me(const Context& ctx, const std::string& token) const {
  accountInfo info;
  static constexpr std::array<std::string_view, 2> fields{"email", "balance_micro_usd"};
  auto read = [&](std::string_view text) {
    return decodeRecord(text, fields, [&](size_t f, std::string_view raw) -> Error {
      if (f == 0) return json::DecodeString(raw, "email", &info.Email);
      return decodeOptInt64(raw, "balance_micro_usd", &info.BalanceMicroUSD);
    });
  };
  if (Error err = do_(ctx, "GET", "/api/auth/me", token, nullptr, read)) return err;
  return info;
}

namespace {

// The members of an "order" answer; each read fills only what its endpoint asks for.
struct orderAnswer {
  // Absent members stay empty, so a missing id, address or time is caught by the checks of the
  // call that read it.
  std::string ID, Chain, Address, Status, ExpiresAt;
  std::optional<int64_t> AmountCents, CreditedMicroUSD;
};

Error readOrder(std::string_view text, orderAnswer* o) {
  static constexpr std::array<std::string_view, 1> outer{"order"};
  static constexpr std::array<std::string_view, 7> fields{
      "id",         "chain",  "amount_cents",      "deposit_address",
      "expires_at", "status", "credited_micro_usd"};
  return decodeRecord(text, outer, [&](size_t, std::string_view order) {
    return decodeRecord(order, fields, [&](size_t f, std::string_view raw) -> Error {
      switch (f) {
        case 0:
          return json::DecodeString(raw, "id", &o->ID);
        case 1:
          return json::DecodeString(raw, "chain", &o->Chain);
        case 2:
          return decodeOptInt64(raw, "amount_cents", &o->AmountCents);
        case 3:
          return json::DecodeString(raw, "deposit_address", &o->Address);
        case 4:
          return json::DecodeString(raw, "expires_at", &o->ExpiresAt);
        case 5:
          return json::DecodeString(raw, "status", &o->Status);
        default:
          return decodeOptInt64(raw, "credited_micro_usd", &o->CreditedMicroUSD);
      }
    });
  });
}

}  // namespace

Result<TopUpOrder> authClient::createTopUp(const Context& ctx, const std::string& token,
                                           int64_t cents, const std::string& chain) const {
  // Refused here so that a request the service would refuse is never sent.
  if (cents < 200 || cents > 20000) return newAPIError("invalid_amount");
  // The chain is valid only if it has tokens, so "arb", "bsc" and "base" are the only chains
  // accepted.
  if (SupportedTopUpTokens(chain).empty()) return newAPIError("invalid_chain");

  requestBody body{{"amount_cents", cents}, {"chain", chain}};
  orderAnswer o;
  if (Error err = do_(ctx, "POST", "/api/payments/orders", token, &body,
                      [&](std::string_view text) { return readOrder(text, &o); })) {
    return err;
  }
  auto expires = paymentTime(o.ExpiresAt);
  // The answer must repeat the chain and the amount that were asked for. An absent amount_cents
  // never equals `cents`, so it is refused.
  if (!expires.has_value() || o.ID.empty() || o.Chain != chain || o.AmountCents != cents ||
      !validAddress(o.Address)) {
    return badResponse();
  }
  return TopUpOrder{o.ID, o.Chain, o.Address, cents, *expires};
}

Result<topUpResult> authClient::getTopUp(const Context& ctx, const std::string& token,
                                         const std::string& id) const {
  orderAnswer o;
  // The id is escaped into one path segment, but the answer must return the unescaped id exactly.
  if (Error err = do_(ctx, "GET", "/api/payments/orders/" + pathSegment(id), token, nullptr,
                      [&](std::string_view text) { return readOrder(text, &o); })) {
    return err;
  }
  auto expires = paymentTime(o.ExpiresAt);
  if (!expires.has_value() || o.ID != id ||
      (o.Status != "pending" && o.Status != "confirmed" && o.Status != "expired")) {
    return badResponse();
  }
  // A confirmed order must report a non-negative credit. A pending or expired one may omit it, and
  // then it reads as 0 with the flag false.
  if (o.Status == "confirmed" && (!o.CreditedMicroUSD.has_value() || *o.CreditedMicroUSD < 0)) {
    return badResponse();
  }
  return topUpResult{o.Status, o.CreditedMicroUSD.value_or(0), o.CreditedMicroUSD.has_value(),
                     *expires};
}

std::unique_ptr<authClient> newAuthClient(std::string base, std::shared_ptr<net::Client> client,
                                          DeviceIDFunc deviceID) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!client) {
    net::ClientOptions opts;
    opts.Timeout = requestTimeout;  // a 3xx answer is handed back, never followed
    client = net::NewClient(std::move(opts));
  }
  auto c = std::make_unique<authClient>();
  c->base = std::move(base);
  c->http = std::move(client);
  c->deviceID = std::move(deviceID);
  return c;
}

}  // namespace qv::account
