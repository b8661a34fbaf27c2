/*
 * Table-driven tests for URL parsing, parse error texts, reference resolution, redaction, path and
 * query escaping, QueryValue, and the address parsing and host:port splitting from ip.h. Each test
 * loops over an array of cases and labels failures with SCOPED_TRACE using the input.
 */
#include "internal/net/url.h"

#include <gtest/gtest.h>

#include "internal/net/ip.h"

namespace qv::net {
namespace {

TEST(URLTest, ParsesTheParts) {
  struct Case {
    const char* raw;
    std::string scheme, host, hostname, port, path, query;
    bool user;
  };
  // The scheme comes out lower case while the host keeps its case and the path keeps "%20".
  // ":8080" gives an empty hostname with port "8080". The zone escape "%25" stays in Hostname.
  const Case cases[] = {
      {"HTTPS://Example.com/a%20b?q=1", "https", "Example.com", "Example.com", "", "/a%20b", "q=1",
       false},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x", "", false},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/", "",
       false},
      {"http://:8080/x", "http", ":8080", "", "8080", "/x", "", false},
      {"http://u:p@h/", "http", "h", "h", "", "/", "", true},
      {"http://u@h/", "http", "h", "h", "", "/", "", true},
      {"http://@h/", "http", "h", "h", "", "/", "", true},
      {"http:opaque", "http", "", "", "", "", "", false},
      {"/relative?x", "", "", "", "", "/relative", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    // An ASSERT failing inside the loop ends the whole test, so the cases after it go unchecked.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->User.has_value(), c.user);
  }
}

TEST(URLTest, RefusesBrokenURLs) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // "a:b/c:d" parses with scheme "a", while "1a:b" has no scheme because it starts with a digit,
  // so its colon is refused.
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL"},
      {"a:b/c:d", nullptr},  // a scheme "a" with an opaque part: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    // A null expectation means the input must parse.
    if (c.want == nullptr) {
      EXPECT_TRUE(u);
      continue;
    }
    ASSERT_FALSE(u);
    // The expected texts show the raw input quoted, with the newline written as \n.
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(URLTest, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // "../.." from base path "/b/c/d;p" merges to "/b/c/../.." and reduces to "/". "?y" keeps the
  // base path but replaces the query.
  const Case cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "https://x:1/y", "https://x:1/y"},
      {"http://a:8080", "next", "http://a:8080/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = ParseURL(c.base);
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(base && ref);
    // Compares printed strings, so String's "//" and '/' insertion are tested along with the
    // resolution.
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want);
  }
}

TEST(URLTest, RedactedDropsCredentialsAndQuery) {
  auto u = ParseURL("https://user:pw@host/p?key=secret#frag");
  ASSERT_TRUE(u);
  // Credentials, query and fragment are gone from Redacted, while String still prints them all.
  EXPECT_EQ(u->Redacted(), "https://host/p");
  EXPECT_EQ(u->String(), "https://user:pw@host/p?key=secret#frag");
}

TEST(IPTest, ParsesAndPrintsAddresses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  };
  // The expected forms include uppercase hex being lowered and zero runs compressed. Leading
  // zeros, brackets, an empty zone and a zone on an IPv4 address are all rejected.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"example.com", nullptr},
      {"[::1]", nullptr},
      {"::1%", nullptr},
      {"1.2.3.4%eth0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.out);
  }
  // An IPv4-mapped address unmaps to plain dotted form.
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
}

TEST(IPTest, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* port;
  };
  // A missing port, an unbracketed IPv6 literal with a port, and brackets without a port are all
  // errors. The brackets are removed from the host.
  const Case cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"example.com", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().Text();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
    // Joining the split parts must give back the exact input.
    EXPECT_EQ(JoinHostPort(hp->first, hp->second), c.in);
  }
  EXPECT_EQ(SplitHostPort("example.com").error().Text(),
            "address example.com: missing port in address");
}

TEST(Escape, PathSegmentAndQueryValue) {
  struct Case {
    std::string in, path, query;
  };
  // "$&+=:@" stays as written in a path segment but is encoded in a query value. A space becomes
  // "%20" in one and "+" in the other.
  const std::vector<Case> cases = {
      {"abc-._~09", "abc-._~09", "abc-._~09"},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"r?1;x,y#", "r%3F1%3Bx%2Cy%23", "r%3F1%3Bx%2Cy%23"},
      {"$&+=:@", "$&+=:@", "%24%26%2B%3D%3A%40"},
      {"%", "%25", "%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
  }
}

TEST(Escape, QueryValueTakesTheFirstReadablePair) {
  struct Case {
    std::string query, key, want;
  };
  // The comments mark which rule each case exercises: skipped pairs, decoded keys and a key
  // present without a value.
  const std::vector<Case> cases = {
      {"state=abc&code=x", "code", "x"},
      {"code=1&code=2", "code", "1"},
      {"code=%zz&code=2", "code", "2"},        // a broken escape is skipped
      {"code=1;x=2&code=3", "code", "3"},      // so is a pair with a ";"
      {"c%6Fde=a+b%2Fc", "code", "a b/c"},     // keys are decoded too
      {"code&state=", "code", ""},             // present without a value
      {"", "code", ""},
      {"&&code=%E2%9C%93&", "code", "\xe2\x9c\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValue(c.query, c.key), c.want);
  }
  EXPECT_EQ(QueryUnescape("%4").error().Text(), "invalid URL escape \"%4\"");
  // The round trip includes '+', '%' and bytes 0x01 and 0xFF, checking that QueryEscape encodes
  // '+' so decoding does not turn it into a space.
  for (const std::string s : {"a b/c?d=e&f", "\x01\xff%+"}) {
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
  }
}

}  // namespace
}  // namespace qv::net
