/*
 * Tests the public-address rule, the check on URLs, the guarded dialer, the guarded transport and
 * the redirect-returning client. A table of addresses covers each refused range, values just
 * outside each range and every IPv6 form that carries an IPv4 address. The own-address rule is
 * tested with the real interface list and with a made-up public list. URL checks and dials run
 * against a fake resolver that counts lookups. The transport tests use a local server that must
 * receive no request, and the client test checks that a redirect is returned unfollowed.
 */
#include "internal/security/outbound.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/testing/http_server.h"

namespace qv::security {
namespace {

using net::IPAddr;

// Names the tests resolve, in a fixed order; counts every lookup.
struct FakeResolver {
  // Shared so that the lambda from fn and the test's copy see the same count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // Kept here so the tests can check that this exact error comes back, through Is.
  Error unknown = New("lookup unknown.test: no such host");

  // The lambda copies the counter and the error rather than capturing `this`, so it stays valid on
  // its own.
  net::Resolver fn() const {
    auto calls = this->calls;
    Error unknown = this->unknown;
    return [calls, unknown](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
      ++*calls;
      if (host == "public.test") return std::vector<IPAddr>{*net::ParseIP("93.184.216.34")};
      if (host == "mixed.test") {
        return std::vector<IPAddr>{*net::ParseIP("93.184.216.34"), *net::ParseIP("10.0.0.1")};
      }
      if (host == "dual.test") {
        // IPv6 first, then IPv4: the dial test checks that this order is kept.
        return std::vector<IPAddr>{*net::ParseIP("2606:2800:220:1::1"),
                                   *net::ParseIP("93.184.216.34")};
      }
      if (host == "empty.test") return std::vector<IPAddr>{};
      // Every other name fails with `unknown`.
      return unknown;
    };
  }
};

TEST(OutboundAddressTest, OnlyPublicAddressesPass) {
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::%eth0", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"febf::1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"169.253.255.255", true},
      {"223.255.255.255", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      // Site-local, fec0::/10: deprecated, and private to a site where it is still used.
      {"fec0::1", false},
      {"feff::1", false},
      // "This network", 0.0.0.0/8: connecting to it reaches this machine.
      {"0.1.2.3", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      // IPv6 forms that carry an IPv4 address pass only when that address would.
      {"64:ff9b::7f00:1", false},     // NAT64 of 127.0.0.1
      {"64:ff9b::a00:1", false},      // NAT64 of 10.0.0.1
      {"64:ff9b::a9fe:a9fe", false},  // NAT64 of 169.254.169.254
      {"64:ff9b::808:808", true},     // NAT64 of 8.8.8.8
      {"2002:7f00:1::", false},       // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", false},    // 6to4 of 192.168.1.1
      {"2002:808:808::1", true},      // 6to4 of 8.8.8.8
      {"::127.0.0.1", false},         // IPv4-compatible
      {"::10.0.0.1", false},
      {"::2", false},  // carries 0.0.0.2
      {"::8.8.8.8", true},
      {"::ffff:0:10.0.0.1", false},  // IPv4-translated
      {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:8.8.8.8", true},
      // Teredo: the client's address is stored inverted in the last 32 bits.
      {"2001:0:4136:e378:8000:63bf:3f57:fefe", false},  // client 192.168.1.1
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // client 8.8.8.8
      // Local-use NAT64: the address it carries sits where the network's prefix length says.
      {"64:ff9b:1::a00:1", false},
      {"64:ff9b:1:a00:1::", false},
      {"64:ff9b:1::808:808", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ip = net::ParseIP(c.addr);
    ASSERT_TRUE(ip);
    // The one-argument form also reads this machine's interfaces, whose addresses are refused as
    // well.
    EXPECT_EQ(OutboundAddressAllowed(*ip), c.allowed);
  }
}

TEST(OutboundAddressTest, ThisMachinesOwnAddressesAreRefused) {
  // Whatever range they are in: a service bound to every interface answers on each of them.
  std::vector<IPAddr> own = LocalInterfaceAddresses();
  // Needs a machine with at least one readable interface address.
  ASSERT_FALSE(own.empty());
  for (const IPAddr& ip : own) {
    SCOPED_TRACE(ip.String());
    EXPECT_FALSE(OutboundAddressAllowed(ip));
  }

  // A machine with public addresses of its own.
  const std::vector<IPAddr> publicOwn = {*net::ParseIP("93.184.216.34"),
                                         *net::ParseIP("2606:2800:220:1::1")};
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", false},      {"::ffff:93.184.216.34", false},
      {"64:ff9b::5db8:d822", false},  // NAT64 of 93.184.216.34
      {"2002:5db8:d822::1", false},   // 6to4 of it
      {"2606:2800:220:1::1", false}, {"93.184.216.35", true},
      {"2606:2800:220:1::2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ip = net::ParseIP(c.addr);
    ASSERT_TRUE(ip);
    EXPECT_EQ(OutboundAddressAllowed(*ip, publicOwn), c.allowed);
    // With an empty list every one of these passes, which shows the refusals above come from the
    // list alone.
    EXPECT_TRUE(OutboundAddressAllowed(*ip, {}));
  }
}

TEST(CheckOutboundURLTest, RefusesWhatIsNotAPublicWebAddress) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: passes
    // Literal hosts and inputs refused before resolution make no lookup.
    int lookups;
  };
  const Case cases[] = {
      {"HTTPS://public.test/path", nullptr, 1},
      {"  http://public.test:8080/x?y=1  ", nullptr, 1},
      {"http://100.128.0.1/", nullptr, 0},
      {"http://100.63.255.255/", nullptr, 0},
      {"ftp://public.test/file", "outbound: only http and https URLs are allowed, got \"ftp\"", 0},
      {"javascript:alert(1)", "outbound: only http and https URLs are allowed, got \"javascript\"",
       0},
      {"//public.test/", "outbound: only http and https URLs are allowed, got \"\"", 0},
      {"http://user:pw@public.test/", "outbound: credentials in the URL are not allowed", 0},
      {"http://user@public.test/", "outbound: credentials in the URL are not allowed", 0},
      {"http://@public.test/", "outbound: credentials in the URL are not allowed", 0},
      {"http://:8080/", "outbound: URL has no host", 0},
      {"http:public.test", "outbound: URL has no host", 0},
      {"http://127.0.0.1/",
       "outbound: 127.0.0.1 resolves to 127.0.0.1, which is not a public address", 0},
      {"http://[::1]/", "outbound: ::1 resolves to ::1, which is not a public address", 0},
      {"http://[::1]:8080/", "outbound: ::1 resolves to ::1, which is not a public address", 0},
      {"http://0.0.0.0/", "outbound: 0.0.0.0 resolves to 0.0.0.0, which is not a public address",
       0},
      {"http://[::ffff:10.0.0.1]/",
       "outbound: ::ffff:10.0.0.1 resolves to ::ffff:10.0.0.1, which is not a public address", 0},
      {"http://169.254.169.254/latest/meta-data",
       "outbound: 169.254.169.254 resolves to 169.254.169.254, which is not a public address", 0},
      {"http://100.64.0.1/",
       "outbound: 100.64.0.1 resolves to 100.64.0.1, which is not a public address", 0},
      {"https://mixed.test/",
       "outbound: mixed.test resolves to 10.0.0.1, which is not a public address", 1},
      {"http://[64:ff9b::7f00:1]/",
       "outbound: 64:ff9b::7f00:1 resolves to 64:ff9b::7f00:1, which is not a public address", 0},
      {"http://0.1.2.3/", "outbound: 0.1.2.3 resolves to 0.1.2.3, which is not a public address",
       0},
      {"https://empty.test/", "outbound: empty.test has no address", 1},
      {"https://unknown.test/",
       "outbound: cannot resolve unknown.test: lookup unknown.test: no such host", 1},
      {"http://[::1", "outbound: parse \"http://[::1\": missing ']' in host", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // A fresh fake for each case, so its count belongs to that case alone.
    FakeResolver r;
    auto u = CheckOutboundURL(Background(), c.raw, r.fn());
    EXPECT_EQ(r.calls->load(), c.lookups);
    if (c.want == nullptr) {
      ASSERT_TRUE(u) << u.error().Text();
      // The returned URL must carry the same host as the input.
      EXPECT_EQ(u->Hostname(),
                net::ParseURL(std::string(c.raw).substr(std::string(c.raw).find_first_not_of(' ')))
                    ->Hostname());
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(CheckOutboundURLTest, KeepsTheResolverErrorAttached) {
  FakeResolver r;
  auto u = CheckOutboundURL(Background(), "http://unknown.test/", r.fn());
  ASSERT_FALSE(u);
  // Finds the fake's error through the wrapping CheckOutboundURL adds.
  EXPECT_TRUE(Is(u.error(), r.unknown));
}

TEST(CheckOutboundURLTest, HonoursACancelledContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  net::Resolver r = [](const Context& c, std::string_view) -> Result<std::vector<IPAddr>> {
    // The resolver sees the cancelled context, and its error reaches the caller wrapped but still
    // identifiable as ErrCanceled.
    if (Error err = c.Err()) return err;
    return std::vector<IPAddr>{*net::ParseIP("93.184.216.34")};
  };
  auto u = CheckOutboundURL(ctx, "https://public.test/", r);
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), ErrCanceled));
  EXPECT_EQ(u.error().Text(), "outbound: cannot resolve public.test: context canceled");
}

TEST(OutboundDialTest, AdmitsOnlyWhenEveryAddressIsPublic) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // nullptr: admitted
    // The expected addresses, in the order the dialer returns them.
    std::vector<std::string> admitted;
  };
  const Case cases[] = {
      {"tcp", "public.test:443", nullptr, {"93.184.216.34"}},
      {"tcp", "dual.test:443", nullptr, {"2606:2800:220:1::1", "93.184.216.34"}},
      {"tcp4", "dual.test:443", nullptr, {"93.184.216.34"}},
      {"tcp",
       "mixed.test:443",
       "mixed.test resolves to 10.0.0.1, which is not a public address",
       {}},
      {"tcp", "127.0.0.1:80", "127.0.0.1 resolves to 127.0.0.1, which is not a public address", {}},
      {"tcp", "[::1]:80", "::1 resolves to ::1, which is not a public address", {}},
      {"tcp",
       "[2002:a00:1::1]:80",
       "2002:a00:1::1 resolves to 2002:a00:1::1, which is not a public address",
       {}},
      {"tcp", "empty.test:80", "no address for empty.test", {}},
      {"tcp", "unknown.test:80", "lookup unknown.test: no such host", {}},
      {"tcp", "public.test", "address public.test: missing port in address", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    FakeResolver r;
    // Builds a dialer over the fake and calls it at once.
    auto addrs = NewOutboundDialer(r.fn())(Background(), c.network, c.address);
    if (c.want != nullptr) {
      ASSERT_FALSE(addrs);
      EXPECT_EQ(addrs.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(addrs) << addrs.error().Text();
    std::vector<std::string> got;
    for (const IPAddr& a : *addrs) got.push_back(a.String());
    EXPECT_EQ(got, c.admitted);
  }
}

TEST(OutboundDialTest, ResolverErrorIsReturnedUnchanged) {
  FakeResolver r;
  auto addrs = NewOutboundDialer(r.fn())(Background(), "tcp", "unknown.test:80");
  ASSERT_FALSE(addrs);
  EXPECT_TRUE(Is(addrs.error(), r.unknown));
}

// The server must see no request, so the refusal happens before a connection is made.
TEST(GuardedTransportTest, RefusesTheLoopbackServerBeforeConnecting) {
  qv::testing::HTTPServer srv;
  srv.Reply("GET", "/", qv::testing::HTTPReply{});
  auto t = NewGuardedTransport();
  for (const std::string& url : {srv.URL("/"), "http://[::1]:" + std::to_string(srv.Port())}) {
    SCOPED_TRACE(url);
    net::Request req;
    req.URL = url;
    auto res = t->RoundTrip(Background(), req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find("which is not a public address"), std::string::npos)
        << res.error().Text();
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
}

// A server bound to every interface, reached through one of this machine's own addresses.
TEST(GuardedTransportTest, RefusesThisMachineThroughAnyOfItsAddresses) {
  qv::testing::HTTPServer srv;
  srv.Reply("GET", "/", qv::testing::HTTPReply{});
  auto t = NewGuardedTransport();
  for (const IPAddr& ip : LocalInterfaceAddresses()) {
    // Zoned addresses and IPv6 addresses starting with 0xfe are not tried.
    if (!ip.zone.empty() || (!ip.is4 && ip.bytes[0] == 0xfe)) continue;  // link-local
    std::string host = ip.is4 ? ip.String() : "[" + ip.String() + "]";
    SCOPED_TRACE(host);
    net::Request req;
    req.URL = "http://" + host + ":" + std::to_string(srv.Port()) + "/";
    auto res = t->RoundTrip(Background(), req);
    ASSERT_FALSE(res);
    // The error must name the interface address itself, as the dialer's check reports it.
    EXPECT_NE(res.error().Text().find(ip.String() + ", which is not a public address"),
              std::string::npos)
        << res.error().Text();
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(OutboundClientTest, HandsARedirectBackWithoutFollowingIt) {
  qv::testing::HTTPServer srv;
  qv::testing::HTTPReply moved;
  moved.status = 302;
  // A redirect to another host, as a service might send it with the request's credentials.
  moved.headers = {{"Location", "https://elsewhere.example/steal"}};
  srv.Reply("POST", "/login", moved);
  auto client = NewOutboundClient();
  net::Request req;
  req.Method = "POST";
  req.URL = srv.URL("/login");
  req.Headers = {{"Authorization", "Bearer secret"}};
  req.Body = "{}";
  auto res = client->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->Status, 302);
  EXPECT_EQ((*res)->Headers.Get("Location"), "https://elsewhere.example/steal");
  // A count of 1 shows the client did not follow the Location.
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(OutboundClientTest, EachCallHasItsOwnPool) {
  auto a = NewOutboundClient();
  auto b = NewOutboundClient();
  // Each client gets a different transport, so clients share no connections.
  EXPECT_NE(&a->Transport(), &b->Transport());
}

}  // namespace
}  // namespace qv::security
