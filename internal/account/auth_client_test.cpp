/*
 * Exercises the account client against a local HTTP server that records each incoming request and
 * answers with canned or computed replies. Each test builds a client with newAuthClient, calls its
 * endpoint methods, and checks two things: the typed result or the apiError code and status, and
 * what actually went over the wire (method, target, body, headers). A later Reply on the same
 * route is relied on to answer the next call, which lets one client walk through many cases. The
 * last two tests cover the free helpers paymentTime, errorCode and SupportedTopUpTokens.
 */
#include "internal/account/auth_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/account/service_fixture_test.h"
#include "internal/base/timefmt.h"
#include "internal/testing/http_server.h"

namespace qv::account {
namespace {

using testing::HTTPReply;
using testing::HTTPServer;
using testing::JSONReply;

// Gives a marker holding the error's own text when no apiError is found, so a failed expectation
// shows what came back instead of dereferencing null.
std::string CodeOf(const Error& err) {
  const auto* e = As<apiError>(err);
  return e == nullptr ? "<not an apiError: " + err.Text() + ">" : e->Code;
}

// Each test gets a fresh HTTPServer, and Client() points a new client at it.
class AuthClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<authClient> Client(DeviceIDFunc deviceID = nullptr) {
    // The base carries two extra trailing slashes, which EndpointsSendTheirRequests expects
    // newAuthClient to strip. A null HTTP client makes newAuthClient build its own, with the 10 s
    // limit and redirects handed back.
    return newAuthClient(server.URL("") + "//", nullptr, std::move(deviceID));
  }
  HTTPServer server;
};

TEST_F(AuthClientTest, EndpointsSendTheirRequests) {
  server.Reply("POST", "/api/auth/send-code", JSONReply("", 204));
  // The spaces around the token pass because sessionFrom refuses only all-white-space tokens; the
  // unknown "extra" member is skipped.
  server.Reply("POST", "/api/auth/login",
               JSONReply(R"({"token":" tok ","user":{"email":"a@b.c","extra":1}})", 200));
  // "TOKEN" and "User" check case-insensitive name matching; "User":null leaves the email empty
  // instead of failing.
  server.Reply("POST", "/api/auth/google-code", JSONReply(R"({"TOKEN":"g","User":null})", 200));
  server.Reply("GET", "/api/auth/me",
               JSONReply(R"({"email":"a@b.c","balance_micro_usd":1500000,"x":[1]})", 200));
  // A 201 counts as success; the expiry's .25 fraction must survive into ExpiresAt.
  server.Reply("POST", "/api/payments/orders",
               JSONReply(std::string(R"({"order":{"id":"o1","chain":"base","amount_cents":200,)") +
                             R"("deposit_address":")" + kAddress +
                             R"(","expires_at":"2026-12-14 17:30:00.25"}})",
                         201));
  // The server routes on the decoded path; the target below shows what went out.
  server.Reply("GET", "/api/payments/orders/o/1",
               JSONReply(R"({"order":{"id":"o/1","status":"pending",)"
                         R"("credited_micro_usd":-5,"expires_at":"2026-12-14 17:30:00"}})",
                         200));

  // "dev-1" should appear only in the two sign-in bodies, not in send-code.
  auto c = Client([] { return std::string("dev-1"); });
  EXPECT_EQ(c->base, server.URL(""));
  const Context ctx;
  // A 204 with an empty body succeeds because sendCode reads no answer record; a null Error tests
  // false.
  EXPECT_FALSE(c->sendCode(ctx, "a@b.c"));

  auto login = c->loginCode(ctx, "a@b.c", "123456");
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  EXPECT_EQ(login->Token, " tok ");  // kept as received
  EXPECT_EQ(login->Email, "a@b.c");

  auto google = c->googleCode(ctx, "gc", "http://127.0.0.1:5000/cb");
  ASSERT_TRUE(google.has_value()) << google.error().Text();
  EXPECT_EQ(google->Token, "g");
  EXPECT_EQ(google->Email, "");

  auto info = c->me(ctx, "secret");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Email, "a@b.c");
  EXPECT_EQ(info->BalanceMicroUSD, 1500000);
  // Known is set because the answer carried an amount.
  Balance b = balanceFrom(*info);
  EXPECT_TRUE(b.Known);
  EXPECT_EQ(b.MicroUSD, 1500000);

  auto order = c->createTopUp(ctx, "secret", 200, "base");
  ASSERT_TRUE(order.has_value()) << order.error().Text();
  EXPECT_EQ(order->ID, "o1");
  EXPECT_EQ(order->Address, kAddress);
  EXPECT_EQ(order->AmountCents, 200);
  EXPECT_EQ(FormatRFC3339Nano(order->ExpiresAt, 0), "2026-12-14T17:30:00.25Z");

  // The id "o/1" must go out as the single escaped segment "o%2F1". The negative credit is
  // accepted here because the order is pending.
  auto read = c->getTopUp(ctx, "secret", "o/1");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->State, "pending");
  EXPECT_TRUE(read->CreditedKnown);
  EXPECT_EQ(read->CreditedMicroUSD, -5);

  struct Want {
    std::string method, target, body, auth;
  };
  // Keys appear in alphabetical order because requestBody is a std::map, so device_id sits between
  // code and email.
  const std::vector<Want> want = {
      {"POST", "/api/auth/send-code", R"({"email":"a@b.c"})", ""},
      {"POST", "/api/auth/login", R"({"code":"123456","device_id":"dev-1","email":"a@b.c"})", ""},
      {"POST", "/api/auth/google-code",
       R"({"code":"gc","device_id":"dev-1","redirect_uri":"http://127.0.0.1:5000/cb"})", ""},
      {"GET", "/api/auth/me", "", "Bearer secret"},
      {"POST", "/api/payments/orders", R"({"amount_cents":200,"chain":"base"})", "Bearer secret"},
      {"GET", "/api/payments/orders/o%2F1", "", "Bearer secret"},
  };
  auto got = server.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].Header("Authorization"), want[i].auth);
    // Content-Type is expected only when a body was sent, so the GETs carry none.
    EXPECT_EQ(got[i].Header("Content-Type"), want[i].body.empty() ? "" : "application/json");
  }
}

TEST_F(AuthClientTest, DeviceIDOnlyWhenGiven) {
  server.Reply("POST", "/api/auth/login", JSONReply(R"({"token":"t"})", 200));
  // A null function and one returning an empty string must both leave device_id out, giving
  // identical bodies.
  const std::vector<DeviceIDFunc> none = {nullptr, [] { return std::string(); }};
  for (const auto& f : none) {
    ASSERT_TRUE(Client(f)->loginCode(Context(), "e@x", "1").has_value());
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.body, R"({"code":"1","email":"e@x"})");
}

// The status picks a default code, and the service's {"error":{"code":C}} refines it only for
// codes known at that status. For example, 400 with "INVALID_CHAIN" gives invalid_chain but
// lowercase "invalid_chain" stays bad_request, and 403 with "INVALID_CODE" stays forbidden. At 401
// the code and member names match in any case. A non-text code, a non-object error or trailing
// text keeps the status default, and unmapped statuses give "server".
TEST_F(AuthClientTest, FailedAnswersMapToCodes) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {400, "", "bad_request"},
      {400, R"({"error":{"code":"INVALID_AMOUNT"}})", "invalid_amount"},
      {400, R"({"error":{"code":"INVALID_CHAIN"}})", "invalid_chain"},
      {400, R"({"error":{"code":"invalid_chain"}})", "bad_request"},
      {401, "", "unauthorized"},
      {401, R"({"error":{"code":"invalid_code"}})", "invalid_code"},
      {401, R"({"ERROR":{"Code":"Invalid_Code"}})", "invalid_code"},
      {401, R"({"error":{"code":"EXPIRED"}})", "unauthorized"},
      {402, "", "server"},
      {403, R"({"error":{"code":"INVALID_CODE"}})", "forbidden"},
      {404, R"({"error":{"code":"ORDER_NOT_FOUND"}})", "order_not_found"},
      {404, R"({"error":{"code":"order_not_found"}})", "not_found"},
      {409, R"({"error":{"code":"TOO_MANY_PENDING"}})", "too_many_pending"},
      {409, "", "server"},
      {429, "slow down", "rate_limited"},
      {500, R"({"error":{"code":"UPSTREAM_ERROR"}})", "server"},
      {503, R"({"error":{"code":"UPSTREAM_ERROR"}})", "upstream_error"},
      {503, "<html>busy</html>", "server"},
      {401, R"({"error":{"code":5}})", "unauthorized"},
      {401, R"({"error":"INVALID_CODE"})", "unauthorized"},
      {404, R"({"error":{"code":"ORDER_NOT_FOUND"}} trailing)", "not_found"},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
    server.Reply("GET", "/api/auth/me", JSONReply(tc.body, tc.status));
    auto got = c->me(Context(), "t");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), tc.code);
    // The status is kept even when the code falls back to "server".
    EXPECT_EQ(As<apiError>(got.error())->Status, tc.status);
    // The text is only the prefix and code, never any part of the body.
    EXPECT_EQ(got.error().Text(), "account: " + tc.code);
  }
}

// The 302 must come back as a failure with status 302 and code "server"; a request count of 1
// shows /elsewhere was never fetched.
TEST_F(AuthClientTest, RedirectIsHandedBackNotFollowed) {
  HTTPReply r = JSONReply("", 302);
  r.headers = {{"Location", server.URL("/elsewhere")}};
  server.Reply("GET", "/api/auth/me", r);
  server.Reply("GET", "/elsewhere", JSONReply(R"({"email":"x"})", 200));
  auto got = Client()->me(Context(), "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), "server");
  EXPECT_EQ(As<apiError>(got.error())->Status, 302);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(AuthClientTest, AnswerSizeBound) {
  // {"email":"aaa…"} padded to an exact length.
  auto answer = [](size_t n) { return R"({"email":")" + std::string(n - 12, 'a') + R"("})"; };
  // The 12 bytes of {"email":""} plus n−12 letters make exactly n, for example 65,524 letters for
  // 65,536 bytes.
  ASSERT_EQ(answer(maxResponseBytes).size(), maxResponseBytes);
  auto c = Client();

  server.Reply("GET", "/api/auth/me", JSONReply(answer(maxResponseBytes), 200));
  auto fits = c->me(Context(), "t");
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  // At exactly the limit the whole body is read, leaving 65,524 letters in Email.
  EXPECT_EQ(fits->Email.size(), maxResponseBytes - 12);

  HTTPReply generated;
  // A streamed body ten times the limit has to be cut off while reading instead of being taken
  // whole.
  generated.stream_size = 10 * maxResponseBytes;
  for (HTTPReply r : {JSONReply(answer(maxResponseBytes + 1), 200),
                      JSONReply(std::string(maxResponseBytes + 1, ' '), 401), generated}) {
    SCOPED_TRACE(r.status);
    server.Reply("GET", "/api/auth/me", r);
    auto over = c->me(Context(), "t");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(CodeOf(over.error()), "bad_response");
    EXPECT_EQ(As<apiError>(over.error())->Status, r.status);
  }
}

// Each body here must fail as bad_response: text that is not JSON, a second value after the
// object, a truncated object, an array, wrong member types, a fractional balance, and 2^63 (one
// past the int64 maximum). On the login side, a token that is missing or only white space fails,
// as does a user given as text or an empty body.
TEST_F(AuthClientTest, MalformedAnswersAreBadResponse) {
  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/api/auth/me", "not json"},
      {"/api/auth/me", R"({"email":"a"} {})"},
      {"/api/auth/me", R"({"email":"a")"},
      {"/api/auth/me", R"(["email"])"},
      {"/api/auth/me", R"({"email":1})"},
      {"/api/auth/me", R"({"balance_micro_usd":"5"})"},
      {"/api/auth/me", R"({"balance_micro_usd":1.5})"},
      {"/api/auth/me", R"({"balance_micro_usd":9223372036854775808})"},
      {"/api/auth/login", R"({"token":"   "})"},
      {"/api/auth/login", R"({"token":"\t\n"})"},
      {"/api/auth/login", R"({"user":{"email":"a@b"}})"},
      {"/api/auth/login", R"({"token":"t","user":"a@b"})"},
      {"/api/auth/login", ""},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    // Both methods are registered so one case list serves the GET me path and the POST login path.
    server.Reply("GET", tc.path, JSONReply(tc.body, 200));
    server.Reply("POST", tc.path, JSONReply(tc.body, 200));
    Error err = tc.path == "/api/auth/me" ? c->me(Context(), "t").error()
                                          : c->loginCode(Context(), "e", "c").error();
    EXPECT_EQ(CodeOf(err), "bad_response");
  }

  // Absent and null balances are unknown, not errors.
  for (const char* body : {R"({"email":"a"})", R"({"email":"a","balance_micro_usd":null})"}) {
    // A null member is left alone, so the optional stays empty and balanceFrom reports unknown.
    server.Reply("GET", "/api/auth/me", JSONReply(body, 200));
    auto info = c->me(Context(), "t");
    ASSERT_TRUE(info.has_value()) << body;
    EXPECT_FALSE(info->BalanceMicroUSD.has_value());
    EXPECT_FALSE(balanceFrom(*info).Known);
  }
}

// createTopUp refuses locally, before sending anything, amounts outside 200..20000 cents and
// chains other than "arb", "bsc" or "base" spelled exactly so. The {0, "eth"} case gives
// invalid_amount, showing the amount is checked first.
TEST_F(AuthClientTest, TopUpPreChecksSendNothing) {
  struct Case {
    int64_t cents;
    std::string chain, code;
  };
  const std::vector<Case> cases = {
      {199, "arb", "invalid_amount"}, {20001, "bsc", "invalid_amount"},
      {-1, "base", "invalid_amount"}, {500, "ARB", "invalid_chain"},
      {500, "Base", "invalid_chain"}, {500, "", "invalid_chain"},
      {500, "eth", "invalid_chain"},  {0, "eth", "invalid_amount"},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.cents) + " " + tc.chain);
    EXPECT_EQ(CodeOf(c->createTopUp(Context(), "t", tc.cents, tc.chain).error()), tc.code);
  }
  // None of the refused cases reached the server.
  EXPECT_EQ(server.RequestCount(), 0u);

  // The bounds themselves are sent.
  server.Handle("POST", "/api/payments/orders", [](const testing::HTTPRequest&) {
    return JSONReply(R"({"error":{"code":"INVALID_AMOUNT"}})", 400);
  });
  for (int64_t cents : {200, 20000}) {
    EXPECT_EQ(CodeOf(c->createTopUp(Context(), "t", cents, "arb").error()), "invalid_amount");
  }
  EXPECT_EQ(server.RequestCount(), 2u);
}

// The order in a top-up answer must match the request. The chain must be the same exact text,
// amount_cents must equal the 500 sent, the id must be non-empty, the deposit address must be "0x"
// plus exactly 40 hex digits of either case, and expires_at must use the space-separated form with
// no zone. Any mismatch gives bad_response.
TEST_F(AuthClientTest, OrderAnswerChecks) {
  auto order = [](std::string id, std::string chain, std::string cents, std::string address,
                  std::string expires) {
    return R"({"order":{"id":")" + id + R"(","chain":")" + chain + R"(","amount_cents":)" + cents +
           R"(,"deposit_address":")" + address + R"(","expires_at":")" + expires + R"("}})";
  };
  const std::string ok = "2026-12-14 17:30:00";
  const std::string hex40 = "abcdef0123456789ABCDEF0123456789abcdef01";
  struct Case {
    std::string name, body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"good", order("o", "base", "500", "0x" + hex40, ok), true},
      {"upper-case hex",
       order("o", "base", "500", "0xABCDEF0123456789ABCDEF0123456789ABCDEF01", ok), true},
      {"capital X", order("o", "base", "500", "0X" + hex40, ok), false},
      {"41 digits", order("o", "base", "500", "0x" + hex40 + "a", ok), false},
      {"39 digits", order("o", "base", "500", "0x" + hex40.substr(1), ok), false},
      {"not hex", order("o", "base", "500", "0x" + hex40.substr(1) + "g", ok), false},
      {"chain case", order("o", "Base", "500", "0x" + hex40, ok), false},
      {"other amount", order("o", "base", "501", "0x" + hex40, ok), false},
      {"amount missing", order("o", "base", "null", "0x" + hex40, ok), false},
      {"empty id", order("", "base", "500", "0x" + hex40, ok), false},
      {"zone given", order("o", "base", "500", "0x" + hex40, ok + "Z"), false},
      {"bad time", order("o", "base", "500", "0x" + hex40, "2026-12-14T17:30:00"), false},
      {"no order", R"({"id":"o"})", false},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A 200 here instead of 201 shows any 2xx status is read as an order.
    server.Reply("POST", "/api/payments/orders", JSONReply(tc.body, 200));
    auto got = c->createTopUp(Context(), "t", 500, "base");
    if (tc.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Chain, "base");
    } else {
      EXPECT_EQ(CodeOf(got.error()), "bad_response");
    }
  }
}

// Reading an order requires the same id that was asked for and a status of exactly "pending",
// "confirmed" or "expired". A confirmed order needs a present, non-negative credit. Pending may
// carry a negative one, and expired may have none, which leaves CreditedKnown false and the amount
// 0.
TEST_F(AuthClientTest, OrderReadChecks) {
  auto read = [](std::string id, std::string status, std::string credited) {
    return R"({"order":{"id":")" + id + R"(","status":")" + status +
           R"(","expires_at":"2026-01-02 03:04:05")" +
           (credited.empty() ? "" : R"(,"credited_micro_usd":)" + credited) + "}}";
  };
  struct Case {
    std::string name, body;
    bool accepted;
    bool known;
    int64_t credited;
  };
  const std::vector<Case> cases = {
      {"confirmed", read("a.b", "confirmed", "7"), true, true, 7},
      {"confirmed zero", read("a.b", "confirmed", "0"), true, true, 0},
      {"confirmed missing", read("a.b", "confirmed", ""), false, false, 0},
      {"confirmed null", read("a.b", "confirmed", "null"), false, false, 0},
      {"confirmed negative", read("a.b", "confirmed", "-1"), false, false, 0},
      {"pending negative", read("a.b", "pending", "-3"), true, true, -3},
      {"expired none", read("a.b", "expired", ""), true, false, 0},
      {"unknown status", read("a.b", "Pending", ""), false, false, 0},
      {"other id", read("a.c", "pending", ""), false, false, 0},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.Reply("GET", "/api/payments/orders/a.b", JSONReply(tc.body, 200));
    auto got = c->getTopUp(Context(), "t", "a.b");
    if (!tc.accepted) {
      EXPECT_EQ(CodeOf(got.error()), "bad_response");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->CreditedKnown, tc.known);
    EXPECT_EQ(got->CreditedMicroUSD, tc.credited);
    EXPECT_EQ(FormatRFC3339Nano(got->ExpiresAt, 0), "2026-01-02T03:04:05Z");
  }

  // An id of dots stays one segment instead of climbing out of the orders path.
  server.Reply("GET", "/api/payments/orders/..", JSONReply("", 404));
  // ".." must go out as %2E%2E, so the server sees one segment; its 404 maps to not_found.
  EXPECT_EQ(CodeOf(c->getTopUp(Context(), "t", "..").error()), "not_found");
  EXPECT_EQ(server.Requests().back().target, "/api/payments/orders/%2E%2E");
}

// A recognizable marker is used as both token and order id, so any leak into an error text can be
// found by search.
TEST_F(AuthClientTest, TokenNeverInErrorTexts) {
  const std::string canary = "canary-9f3e1d7c";
  // The server echoes whatever came in the Authorization header into every kind of answer.
  const std::vector<int> statuses = {200, 201, 302, 400, 401, 404, 409, 500, 503};
  auto c = Client();
  for (int status : statuses) {
    SCOPED_TRACE(status);
    server.Handle("GET", "/api/auth/me", [status](const testing::HTTPRequest& r) {
      std::string auth = r.Header("Authorization");
      // The echoed header lands in the error code and in an unterminated email member, so a 2xx
      // decode failure and a failure status both have the token within reach.
      return JSONReply(R"({"error":{"code":")" + auth + R"("},"email":)" + auth, status);
    });
    // The "*" route catches the getTopUp read, echoing the header as the whole body.
    server.Handle("GET", "*", [status](const testing::HTTPRequest& r) {
      return JSONReply(r.Header("Authorization"), status);
    });
    std::vector<Error> errs = {c->me(Context(), canary).error(),
                               c->getTopUp(Context(), canary, canary).error()};
    for (const Error& err : errs) {
      // Every status must fail, including 200 and 201, because neither echoed body is valid JSON.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().find(canary), std::string::npos) << err.Text();
    }
  }
}

TEST_F(AuthClientTest, ConcurrentCallsShareOneClient) {
  server.Handle("GET", "/api/auth/me", [](const testing::HTTPRequest& r) {
    // The handler drops the 7 characters of "Bearer " and echoes the rest as the email, so each
    // thread must get back exactly the user name it sent.
    return JSONReply(R"({"email":")" + r.Header("Authorization").substr(7) + R"("})", 200);
  });
  auto c = Client();
  std::vector<std::string> got(8);
  {
    // The jthreads join when this block ends, before the results are read.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] {
        auto info = c->me(Context(), "user" + std::to_string(i));
        got[i] = info.has_value() ? info->Email : info.error().Text();
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "user" + std::to_string(i));
}

TEST(AuthClient, TransportFailures) {
  int deadPort = 0;
  {
    // The server is destroyed at the end of the block, leaving a port with nothing listening.
    HTTPServer gone;
    deadPort = gone.Port();
  }
  auto dead = newAuthClient("http://127.0.0.1:" + std::to_string(deadPort), nullptr, nullptr);
  EXPECT_EQ(CodeOf(dead->me(Context(), "t").error()), "network");

  HTTPServer server;
  server.Reply("GET", "/api/auth/me", JSONReply(R"({"email":"a"})", 200));
  auto live = newAuthClient(server.URL(""), nullptr, nullptr);
  // A context canceled before the call also gives "network".
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(CodeOf(live->me(ctx, "t").error()), "network");

  // Empty, unparsable, non-HTTP and hostless bases fail as bad_request without sending anything.
  for (const char* base : {"", "not a url", "ftp://127.0.0.1", "http://"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(CodeOf(newAuthClient(base, nullptr, nullptr)->sendCode(Context(), "e")),
              "bad_request");
  }
  // The canceled call never reached the live server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Only "YYYY-MM-DD hh:mm:ss" is accepted, with an optional fraction of one to nine digits. A bare
// dot, a T, a zone, extra spaces or missing seconds are refused. The calendar is checked:
// 2024-02-29 passes, while 2026-02-29 and hour 24 fail.
TEST(AuthClient, PaymentTime) {
  struct Case {
    std::string text, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"2026-12-14 17:30:00", "2026-12-14T17:30:00Z"},
      {"2026-12-14 17:30:00.5", "2026-12-14T17:30:00.5Z"},
      {"2024-02-29 23:59:59.123456789", "2024-02-29T23:59:59.123456789Z"},
      {"2026-12-14 17:30:00.", ""},
      {"2026-12-14 24:00:00", ""},
      {"2026-02-29 10:00:00", ""},
      {"2026-12-14T17:30:00", ""},
      {"2026-12-14 17:30:00Z", ""},
      {"2026-12-14 17:30:00+08:00", ""},
      {"2026-12-14  17:30:00", ""},
      {" 2026-12-14 17:30:00", ""},
      {"2026-12-14 17:30", ""},
      {"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto t = paymentTime(tc.text);
    if (tc.want.empty()) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(FormatRFC3339Nano(*t, 0), tc.want);
    }
  }
}

TEST(AuthClient, ErrorCodeAndTokens) {
  // errorCode finds the code through Wrap; a plain error and a null one both give "server".
  EXPECT_EQ(errorCode(Wrap(newAPIError("rate_limited", 429), "account: refresh")), "rate_limited");
  EXPECT_EQ(errorCode(qv::New("disk full")), "server");
  EXPECT_EQ(errorCode(nullptr), "server");

  EXPECT_EQ(SupportedTopUpTokens("arb").size(), 2u);
  EXPECT_EQ(SupportedTopUpTokens("bsc")[1].Symbol, "USDC");
  ASSERT_EQ(SupportedTopUpTokens("base").size(), 1u);
  EXPECT_EQ(SupportedTopUpTokens("base")[0].Contract, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  // Chain lookup is exact: a different case, an unknown chain, empty text or a trailing space all
  // give no tokens.
  for (const char* other : {"ARB", "Bsc", "eth", "", "base "}) {
    EXPECT_TRUE(SupportedTopUpTokens(other).empty()) << other;
  }
}

}  // namespace
}  // namespace qv::account
