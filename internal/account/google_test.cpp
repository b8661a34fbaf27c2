/*
 * Tests the browser sign-in end to end against a real loopback callback server. googleTest starts
 * a service with a fixed auth endpoint and done text, Begin parses the authorization URL for the
 * redirect, port and state, and each test then drives the callback with a real HTTP client and
 * checks the service status, the exchange requests and that the port closes. A last test runs
 * ListenTCP and callbackServer alone against malformed and idle clients.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/account/callback_server.h"
#include "internal/account/service_fixture_test.h"
#include "internal/base/sync.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::account {
namespace {

using testing::HTTPRequest;
using testing::JSONReply;

struct answer {
  int status = 0;
  std::string contentType, body;
};

answer get(const std::string& url) {
  auto c = net::NewClient();
  net::Request req;
  req.URL = url;
  auto res = c->Do(Background(), req);
  // A transport failure is reported as status -1 with the error text as body, so assertions on the
  // status show it.
  if (!res.has_value()) return answer{-1, "", res.error().Text()};
  auto body = net::ReadAtMost(*(*res)->Body, 1 << 20);
  return answer{(*res)->Status, (*res)->Headers.Get("Content-Type"), body.value_or("")};
}

// Whether anything accepts connections on the port.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect means nothing listens any more; the callback port is checked this way after
  // each sign-in ends.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class googleTest : public serviceTest {
 protected:
  void SetUp() override {
    svc = Make(false, [this](Options& o) {
      // The space and the endpoint's trailing slash exercise escaping as + and slash stripping in
      // the authorization URL.
      o.GoogleClientID = "client 1";
      o.GoogleAuthEndpoint = "https://accounts.example/";
      // Read at call time, so a test can change done before the callback arrives.
      o.GoogleDone = [this] { return done; };
    });
  }
  // Begins a browser sign-in; the callback address, its port and the state.
  void Begin() {
    auto url = svc->BeginGoogle();
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    auto u = net::ParseURL(*url);
    ASSERT_TRUE(u.has_value());
    redirect = net::QueryValue(u->RawQuery, "redirect_uri");
    state = net::QueryValue(u->RawQuery, "state");
    auto r = net::ParseURL(redirect);
    ASSERT_TRUE(r.has_value());
    // The redirect's port is the listener's real one, chosen by the system.
    port = std::stoi(r->Port());
    ASSERT_EQ(svc->Status().State, StateGoogleWaiting);
  }
  bool settled() {
    return eventually([&] { return svc->Status().State != StateGoogleWaiting; });
  }

  std::string done = "Signed in.";
  std::string redirect, state;
  int port = 0;
};

TEST_F(googleTest, AuthorizationAddress) {
  auto url = svc->BeginGoogle();
  ASSERT_TRUE(url.has_value());
  auto u = net::ParseURL(*url);
  ASSERT_TRUE(u.has_value());
  std::string st = net::QueryValue(u->RawQuery, "state");
  ASSERT_EQ(st.size(), 32u);
  EXPECT_EQ(st.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string redirect = net::QueryValue(u->RawQuery, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_TRUE(redirect.ends_with("/callback"));
  EXPECT_EQ(*url, "https://accounts.example/o/oauth2/v2/auth?client_id=client+1&redirect_uri=" +
                      net::QueryEscape(redirect) +
                      "&response_type=code&scope=openid+email+profile&state=" + st);
  // Checks the redirect is escaped as a whole, colon and slashes included.
  EXPECT_NE(url->find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);

  // One at a time; Cancel frees the way at once.
  EXPECT_TRUE(Is(svc->BeginGoogle().error(), ErrSignInWaiting));
  svc->Cancel();
  EXPECT_EQ(svc->Status().State, StateSignedOut);
  auto again = svc->BeginGoogle();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(net::QueryValue(net::ParseURL(*again)->RawQuery, "state"), st);
}

TEST_F(googleTest, CallbackAnswers) {
  server.Handle("POST", "/api/auth/google-code", [](const HTTPRequest& r) {
    // Only the code "refused" is rejected, which maps to the error code invalid_code.
    return r.body.find("\"code\":\"refused\"") != std::string::npos
               ? JSONReply(R"({"error":{"code":"INVALID_CODE"}})", 401)
               : JSONReply(R"({"token":"g-tok","user":{"email":"g@b.c"}})");
  });
  struct Case {
    const char* name;
    std::string query;  // "%s" stands for the right state
    int status;
    const char* body;
    const char* state;
    const char* err;
  };
  // Each case starts a fresh wait on a fresh port; the signed-in case comes last so the checks
  // after the loop see its exchange.
  const std::vector<Case> cases = {
      {"wrong state", "state=0123&code=c1", 400, "state mismatch\n", StateError, "google_state"},
      {"no state", "code=c1", 400, "state mismatch\n", StateError, "google_state"},
      {"declined", "state=%s&error=access_denied", 400, "cancelled\n", StateError,
       "google_cancelled"},
      {"no code", "state=%s&code=", 400, "missing code\n", StateError, "google_code_missing"},
      {"exchange refused", "state=%s&code=refused", 200, nullptr, StateError, "invalid_code"},
      {"signed in", "state=%s&code=c%2F1", 200, nullptr, StateSignedIn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin();
    std::string q = c.query;
    if (size_t at = q.find("%s"); at != std::string::npos) q.replace(at, 2, state);
    answer a = get(redirect + "?" + q);
    EXPECT_EQ(a.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
      EXPECT_NE(a.body.find(">Signed in.</p>"), std::string::npos) << a.body;
    }
    // The HTTP reply can come before the service settles, so the status is polled.
    ASSERT_TRUE(settled());
    EXPECT_EQ(svc->Status().State, c.state);
    EXPECT_EQ(svc->Status().Err, c.err);
    // Each sign-in, whatever its outcome, must release its port.
    EXPECT_TRUE(eventually([&] { return !portOpen(port); })) << "the port stays open";
  }
  // The exchange sent the code and the very address the browser was sent to.
  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  // The code arrives percent-decoded as c/1, and the redirect sent with it is byte for byte the
  // one in the authorization URL.
  EXPECT_EQ(reqs.back().body, R"({"code":"c/1","redirect_uri":")" + redirect + R"("})");
  EXPECT_EQ(svc->Token(), "g-tok");
  EXPECT_EQ(store->Value(), storedSession("g-tok", "g@b.c"));
  EXPECT_EQ(SessionCalls(), 1);
}

TEST_F(googleTest, OtherPathsAndRepeatedCallbacks) {
  // Every character escapeHTML replaces, to check the done page shows them as references.
  done = "<script>alert('x')</script> & \"you\"";
  auto exchanging = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  // The exchange blocks until released, holding the wait open while a second callback arrives.
  server.Handle("POST", "/api/auth/google-code", [exchanging, release](const HTTPRequest&) {
    exchanging->Set();
    release->WaitFor(seconds(20));
    return JSONReply(R"({"token":"g-tok","user":{"email":"g@b.c"}})");
  });
  Begin();
  // A wrong path with the right state gets 404 and leaves the wait untouched.
  answer other = get("http://127.0.0.1:" + std::to_string(port) + "/other?state=" + state);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(svc->Status().State, StateGoogleWaiting);

  answer first = get(redirect + "?state=" + state + "&code=one");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                            "&#34;you&#34;"),
            std::string::npos)
      << first.body;
  EXPECT_EQ(first.body.find("<script>"), std::string::npos);
  ASSERT_TRUE(exchanging->WaitFor(seconds(20)));
  // The user reloads while the exchange runs: answered, never waited on, and dropped.
  answer again = get(redirect + "?state=" + state + "&code=two");
  // The repeated callback still gets the done page, but only one exchange request is made.
  EXPECT_EQ(again.status, 200);
  release->Set();
  ASSERT_TRUE(settled());
  EXPECT_EQ(svc->Status().State, StateSignedIn);
  EXPECT_EQ(Count("/api/auth/google-code"), 1u);
  EXPECT_TRUE(eventually([&] { return !portOpen(port); }));
}

TEST_F(googleTest, TimeoutCancelAndListenFailure) {
  Begin();
  // Waits until the timeout timer is registered, so advancing the clock cannot happen before it
  // exists.
  ASSERT_TRUE(clock.WaitForTimers(1, seconds(20)));
  clock.Advance(defaultGoogleTimeout);
  ASSERT_TRUE(settled());
  EXPECT_EQ(svc->Status().Err, "google_timeout");
  EXPECT_TRUE(eventually([&] { return !portOpen(port); }));

  // Signing out ends a wait without a word in the status.
  Begin();
  svc->SignOut();
  EXPECT_EQ(svc->Status().State, StateSignedOut);
  EXPECT_TRUE(eventually([&] { return !portOpen(port); }));
  // Checked again after the port closes, since the ended wait must not write a status when it
  // finishes.
  EXPECT_EQ(svc->Status().State, StateSignedOut);

  auto failing = Make(false, [](Options& o) {
    o.Listen = [](const std::string& network,
                  const std::string& address) -> Result<std::unique_ptr<Listener>> {
      // The service must ask for a system-chosen port on loopback only.
      EXPECT_EQ(network, "tcp");
      EXPECT_EQ(address, "127.0.0.1:0");
      return qv::New("account: listen: no ports left");
    };
  });
  EXPECT_EQ(failing->BeginGoogle().error().Text(), "account: listen: no ports left");
  EXPECT_EQ(failing->Status().State, StateError);
  EXPECT_EQ(failing->Status().Err, "google_listen");
  // After Close, BeginGoogle refuses before trying to listen.
  failing->Close();
  EXPECT_TRUE(Is(failing->BeginGoogle().error(), ErrClosed));
}

TEST(Listener, LoopbackOnlyAndHostileClients) {
  EXPECT_FALSE(ListenTCP("udp", "127.0.0.1:0").has_value());
  EXPECT_FALSE(ListenTCP("tcp", "localhost:0").has_value());
  EXPECT_FALSE(ListenTCP("tcp", "127.0.0.1:99999").has_value());
  auto l = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  std::string addr = (*l)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  int port = std::stoi(addr.substr(10));

  std::atomic<int> handled = 0;
  callbackServer server(std::shared_ptr<Listener>(std::move(*l)), "/callback",
                        [&](const callbackRequest& r) {
                          ++handled;
                          return plainReply(200, r.method + " " + r.rawQuery);
                        });
  // Clients that send nothing, or an endless head, neither hold the server nor reach the
  // handler; a well-formed request is still served beside them.
  std::vector<int> idle;
  // Four connections stay below the 8-connection limit, so the real request still finds a slot.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i == 0) {
      // 20000 bytes without a blank line overrun the head limit and get 431 without reaching the
      // handler.
      std::string flood = "GET /callback?" + std::string(20000, 'a');
      ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    }
    idle.push_back(fd);
  }
  answer a = get("http://127.0.0.1:" + std::to_string(port) + "/callback?x=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET x=1\n");
  // Neither the flood nor the silent clients reached the handler.
  EXPECT_EQ(handled.load(), 1);
  server.Shutdown();  // ends the idle connections too
  // Shutdown returns only after the listener socket is closed, so the port is refused at once,
  // without polling.
  EXPECT_FALSE(portOpen(port));
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace qv::account
