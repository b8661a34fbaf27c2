/*
 * Exercises Client::Do against a local HTTPServer. It checks that a 3xx comes back untouched when
 * no policy is set, that the method and body are rewritten according to the redirect status, and
 * that credentials are dropped when the host changes. It also checks that a policy is asked on
 * each hop, with the number of requests it lets through, that a streamed body is never resent, and
 * that the time limit still applies while the body is read.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"

namespace qv::net {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

HTTPReply redirect(int status, std::string to) {
  HTTPReply r;
  r.status = status;
  r.headers = {{"Location", std::move(to)}};
  r.body = "moved";
  return r;
}

// Method, path, body and Authorization go into one line, so a single comparison checks what the
// followed request carried.
HTTPReply echo(const HTTPRequest& req) {
  HTTPReply r;
  r.body =
      req.method + " " + req.path + " body=" + req.body + " auth=" + req.Header("Authorization");
  return r;
}

// Reads up to 1 MiB; a read error becomes "<text>", so a failure shows in the comparison.
std::string body(Response& r) {
  auto b = ReadAtMost(*r.Body, 1 << 20);
  return b.value_or("<" + b.error().Text() + ">");
}

// No CheckRedirect is set, so Do returns the 302 with its "moved" body and the server sees one
// request.
TEST(HTTPClientTest, WithoutPolicyA302IsTheAnswer) {
  HTTPServer srv;
  srv.Reply("GET", "/from", redirect(302, "/to"));
  srv.Handle("GET", "/to", echo);
  auto client = NewClient();
  Request req;
  req.URL = srv.URL("/from");
  auto res = client->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->Status, 302);
  EXPECT_EQ((*res)->Headers.Get("Location"), "/to");
  EXPECT_EQ(body(**res), "moved");
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(HTTPClientTest, FollowsRedirectsTheWayBrowsersDo) {
  struct Case {
    const char* name;
    int status;
    std::string method;
    std::string want;
  };
  // Authorization survives every row because "/to" is on the same host; only 307 and 308 keep POST
  // and "payload".
  const Case cases[] = {
      {"302 GET stays GET", 302, "GET", "GET /to body= auth=Bearer k"},
      {"303 POST becomes GET without body", 303, "POST", "GET /to body= auth=Bearer k"},
      {"301 POST becomes GET", 301, "POST", "GET /to body= auth=Bearer k"},
      {"307 keeps method and body", 307, "POST", "POST /to body=payload auth=Bearer k"},
      {"308 keeps method and body", 308, "POST", "POST /to body=payload auth=Bearer k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer srv;
    srv.Reply(c.method, "/from", redirect(c.status, "/to"));
    srv.Handle("GET", "/to", echo);
    srv.Handle("POST", "/to", echo);
    ClientOptions opts;
    opts.CheckRedirect = FollowRedirects(5);
    auto client = NewClient(opts);
    Request req;
    req.Method = c.method;
    req.URL = srv.URL("/from");
    req.Headers = {{"Authorization", "Bearer k"}};
    if (c.method == "POST") req.Body = "payload";
    auto res = client->Do(Background(), req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ((*res)->Status, 200);
    EXPECT_EQ(body(**res), c.want);
  }
}

TEST(HTTPClientTest, CredentialsStayWithTheirHost) {
  HTTPServer srv;
  std::string port = std::to_string(srv.Port());
  srv.Reply("GET", "/from", redirect(302, "http://other.test:" + port + "/to"));
  srv.Handle("GET", "/to", echo);
  TransportOptions topts;
  // The resolver ignores the name and answers loopback, so api.test and other.test both reach srv
  // while counting as different hosts.
  topts.Dial = DirectDialer([](const Context&, std::string_view) -> Result<std::vector<IPAddr>> {
    return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)};
  });
  ClientOptions opts;
  opts.Transport = NewTransport(topts);
  opts.CheckRedirect = FollowRedirects(5);
  auto client = NewClient(opts);
  Request req;
  req.URL = "http://api.test:" + port + "/from";
  req.Headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
  auto res = client->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  // An empty auth= shows Authorization was dropped on the move to other.test, while X-Keep below
  // still arrived.
  EXPECT_EQ(body(**res), "GET /to body= auth=");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Host"), "other.test:" + port);
  EXPECT_EQ(reqs[1].Header("X-Keep"), "1");
}

TEST(HTTPClientTest, PolicyDecidesEachHop) {
  HTTPServer srv;
  // /once leads to /loop, which redirects to itself, so only the policy ends the chain.
  srv.Reply("GET", "/loop", redirect(302, "/loop"));
  srv.Reply("GET", "/once", redirect(302, "/loop"));
  struct Case {
    const char* name;
    RedirectFunc policy;
    int wantStatus;  // 0: an error
    std::string wantErr;
    size_t wantRequests;
  };
  // With limit 3, the client sends /once, /loop and /loop, then fails on the third 302. The second
  // policy follows one hop and then returns the 302 from /loop once via reaches 2. The refusal
  // rejects the first hop; the substring from the last '/' of next.URL gives "/loop".
  const Case cases[] = {
      {"limit", FollowRedirects(3), 0, "stopped after 3 redirects", 3},
      {"use last response",
       [](const Request&, const std::vector<Request>& via) -> Error {
         return via.size() >= 2 ? Error(ErrUseLastResponse) : Error();
       },
       302, "", 2},
      {"refusal",
       [](const Request& next, const std::vector<Request>&) -> Error {
         return New("refused " + next.URL.substr(next.URL.rfind('/')));
       },
       0, "refused /loop", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so each case counts only its own requests.
    size_t before = srv.RequestCount();
    ClientOptions opts;
    opts.CheckRedirect = c.policy;
    auto client = NewClient(opts);
    Request req;
    req.URL = srv.URL("/once");
    auto res = client->Do(Background(), req);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Text().find(c.wantErr), std::string::npos) << res.error().Text();
    } else {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ((*res)->Status, c.wantStatus);
    }
    EXPECT_EQ(srv.RequestCount() - before, c.wantRequests);
  }
}

TEST(HTTPClientTest, StreamedBodyIsNotResentOnRedirect) {
  HTTPServer srv;
  srv.Reply("POST", "/from", redirect(307, "/to"));
  ClientOptions opts;
  opts.CheckRedirect = FollowRedirects(5);
  auto client = NewClient(opts);
  Request req;
  req.Method = "POST";
  req.URL = srv.URL("/from");
  bool sent = false;
  // A producer makes the body streamed: one byte, then end of body.
  req.Producer = [&](char* buf, size_t) -> Result<size_t> {
    if (sent) return size_t{0};
    sent = true;
    buf[0] = 'x';
    return size_t{1};
  };
  auto res = client->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  // The 307 is the answer because a producer cannot be replayed; the policy is never asked.
  EXPECT_EQ((*res)->Status, 307);
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(HTTPClientTest, TimeoutCoversTheBody) {
  HTTPServer srv;
  HTTPReply rep;
  rep.chunks = {"start", "never"};
  // The second chunk is held back until the server's Done event is set, so the body stalls after
  // "start".
  rep.before_chunk = [done = srv.Done()](size_t i) {
    if (i == 1) done.Wait();
  };
  srv.Reply("GET", "/", rep);
  qv::testing::FakeClock clock;
  ClientOptions opts;
  opts.Timeout = seconds(10);
  opts.clock = &clock;
  auto client = NewClient(opts);
  Request req;
  req.URL = srv.URL("/");
  auto res = client->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  char buf[16];
  ASSERT_TRUE((*res)->Body->Read(buf, sizeof buf));
  // The read runs on another thread because it blocks until the fake clock reaches the ten-second
  // deadline.
  auto pending =
      std::async(std::launch::async, [&] { return (*res)->Body->Read(buf, sizeof buf); });
  clock.Advance(seconds(10));
  auto n = pending.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded)) << n.error().Text();
}

}  // namespace
}  // namespace qv::net
