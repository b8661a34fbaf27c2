#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/security/egress.h"

namespace qv::security {
namespace {

constexpr std::string_view M = "[redacted-credential]";

std::string escapeAll(std::string_view s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

TEST(Redact, RegistersOnlyLongEnoughNonBlankValues) {
  auto e = NewEgress();
  e->AddSecret("abcdefg");  // 7 characters: too short
  e->AddSecret(
      "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81"
      "\xE5\xAF\x86\xE7\xA0\x81");  // 8 characters of 3 bytes each
  e->AddSecret("          ");       // blank
  e->AddSecret("");

  Redacted r = e->Redact("x abcdefg y");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.text, "x abcdefg y");

  r = e->Redact(
      "k=\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81"
      "\xE5\xAF\x86\xE7\xA0\x81 end");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text, std::string("k=").append(M).append(" end"));

  r = e->Redact("a          b");
  EXPECT_FALSE(r.changed);
}

TEST(Redact, ReplacesCredentialsInText) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string in;
    std::string want;
  };
  const std::string m(M);
  const std::vector<Case> cases = {
      {"prefix secret is replaced whole",
       {"sk-abcdefgh", "sk-abcdefgh-0123456789"},
       "key sk-abcdefgh-0123456789 and sk-abcdefgh.",
       "key " + m + " and " + m + "."},
      {"authorization header keeps its label",
       {},
       "GET /\r\nAuthorization: Bearer abc.DEF_123~+/=\r\nHost: x",
       "GET /\r\nAuthorization: " + m + "\r\nHost: x"},
      {"authorization assignment, quoted label",
       {},
       "'authorization' = basicvalue:xyz rest",
       "'authorization' = " + m + " rest"},
      // The whole value after the header name is the credential, whatever its scheme.
      {"basic authorization header",
       {},
       "GET /\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: x",
       "GET /\r\nAuthorization: " + m + "\r\nHost: x"},
      {"digest authorization header",
       {},
       "authorization: Digest username=\"u\", response=\"6629fae49393a053\"\nnext line",
       "authorization: " + m + "\nnext line"},
      {"signed request header",
       {},
       "Authorization:HMAC-SHA256 Credential=AK/20240101/cn/tts, Signature=abcdef0123",
       "Authorization:" + m},
      {"quoted header value keeps its quotes",
       {},
       R"({"Authorization":"Basic dXNlcjpwYXNz","Host":"x"})",
       R"({"Authorization":")" + m + R"(","Host":"x"})"},
      {"unterminated quoted value",
       {},
       "Authorization: \"Basic dXNlcjpwYXNz",
       "Authorization: \"" + m},
      {"assignment with a scheme",
       {},
       "authorization=Basic dXNlcjpwYXNz; next",
       "authorization=" + m + "; next"},
      {"bearer with eight token characters", {}, "use Bearer abcdefgh now", "use " + m + " now"},
      {"secret percent-encoded in a query",
       {"ab+cd/ef=gh"},
       "GET https://api.example/v1?key=ab%2Bcd%2Fef%3Dgh&x=1",
       "GET https://api.example/v1?key=" + m + "&x=1"},
      {"secret percent-encoded in lower case, twice",
       {"ab+cd/ef=gh"},
       "a=ab%2bcd%2fef%3dgh b=ab%2Bcd/ef=gh",
       "a=" + m + " b=" + m},
      {"blanks written as plus signs", {"pass phrase one"}, "q=pass+phrase+one&x", "q=" + m + "&x"},
      {"escapes that spell something else stay",
       {"ab+cd/ef=gh"},
       "ab%2Bcd%2Fef%3Dgx 100% done",
       "ab%2Bcd%2Fef%3Dgx 100% done"},
      {"bearer needs a word boundary", {}, "xbearer abcdefghij", "xbearer abcdefghij"},
      {"secret field with bare value",
       {},
       "login password=hunter2&user=bob",
       "login password=" + m + "&user=bob"},
      {"secret field in a JSON member keeps the name's quotes",
       {},
       R"(cfg {"password": "hu\"nter2", "user": "bob"})",
       R"(cfg {"password": )" + m + R"(, "user": "bob"})"},
      {"single-quoted value", {}, "client_secret: 'a b c'", "client_secret: " + m},
      {"private key block",
       {},
       "a -----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY----- b",
       "a " + m + " b"},
      {"private key block with BLOCK",
       {},
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nxx\n-----END PGP PRIVATE KEY BLOCK-----",
       m},
      {"unterminated private key cuts the rest",
       {"never-seen-after-cut"},
       "before\n-----BEGIN PRIVATE KEY-----\nMIIE\nnever-seen-after-cut\nmore",
       "before\n" + m},
      {"two blocks, the shortest spans",
       {},
       "-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY----- mid "
       "-----BEGIN EC PRIVATE KEY-----b-----END EC PRIVATE KEY-----",
       m + " mid " + m},
      {"plain text with a lowercase begin line is left alone",
       {},
       "-----begin private key----- is how it starts",
       "-----begin private key----- is how it starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewEgress();
    for (const std::string& s : c.secrets) e->AddSecret(s);
    Redacted r = e->Redact(c.in);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.changed, c.in != c.want);
  }
}

TEST(Redact, RewritesJSON) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string m(M);
  const std::string secret = "s3cr3t-value-XYZ";
  const std::vector<Case> cases = {
      {"key word inside a longer name: compact, sorted",
       R"({ "z": 1, "tokenizer": "bpe",
            "b": [1.50, true, null] })",
       R"({"b":[1.50,true,null],"tokenizer":")" + m + R"(","z":1})"},
      {"secretary in a nested object", R"({"people": {"secretary": {"name": "Ann"}}, "n": 2})",
       R"({"n":2,"people":{"secretary":")" + m + R"("}})"},
      {"api_key with a string value is caught as text first", R"({"api_key": "abc", "x": 1})",
       R"({"api_key": )" + m + R"(, "x": 1})"},
      {"secret used as a key replaces the whole text", R"({")" + secret + R"(": 1})",
       R"(")" + m + R"(")"},
      {"secret behind a duplicated key replaces the whole text",
       R"({"a": ")" + secret + R"(", "a": "b"})", R"(")" + m + R"(")"},
      {"escaped secret inside a value", R"({"note": ")" + escapeAll(secret) + R"("})",
       R"({"note":")" + m + R"("})"},
      {"secret as a number becomes a string", R"({"n": 4242424242424242, "ok": 5e3})",
       R"({"n":")" + m + R"(","ok":5e3})"},
      {"JSON inside a JSON string", R"({"body": "{\"tokenizer\": \"x\"}"})",
       R"({"body":"{\"tokenizer\":\")" + m + R"(\"}"})"},
      {"JSON fragment inside plain text",
       R"(log: {"tokenizer": "x", "a": "<b>"} end [1, ")" + secret + R"("])",
       R"(log: {"a":"\u003cb\u003e","tokenizer":")" + m + R"("} end [1,")" + m + R"("])"},
      {"marker already in place is not a change", R"({"tokenizer":"[redacted-credential]"})",
       R"({"tokenizer":"[redacted-credential]"})"},
      {"clean JSON stays byte for byte", R"({ "b": 1,  "a": [ "x" ] })",
       R"({ "b": 1,  "a": [ "x" ] })"},
      {"duplicate keys without a secret stay", R"({"a":"1","a":"2"})", R"({"a":"1","a":"2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewEgress();
    e->AddSecret(secret);
    e->AddSecret("4242424242424242");
    Redacted r = e->Redact(c.in);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.changed, c.in != c.want);
  }
}

TEST(Redact, RepairsInvalidUTF8AndReportsIt) {
  auto e = NewEgress();
  Redacted r = e->Redact("caf\xC3 ok \xFF\xFE end");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text, "caf\xEF\xBF\xBD ok \xEF\xBF\xBD end");

  r = e->Redact("");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.text, "");
}

TEST(Redact, DeeplyNestedJSONWithCredentialIsReplacedWhole) {
  auto e = NewEgress();
  std::string deep(2000, '[');
  deep += R"({"tokenizer":"x"})";
  deep += std::string(2000, ']');
  Redacted r = e->Redact(deep);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text.find("\"x\""), std::string::npos);
}

TEST(CheckSerializedRequest, RefusesInvalidJSONAndCarriedSecrets) {
  const std::string secret = "sk-live-0123456789";
  struct Case {
    const char* name;
    std::string body;
    std::string wantErr;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"clean request", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", ""},
      {"duplicate keys alone are fine", R"({"a":1,"a":2})", ""},
      {"not JSON", R"({"model": )", "outbound request is not valid JSON"},
      {"two values", R"({} {})", "outbound request is not valid JSON"},
      {"raw secret", R"({"content":"key )" + secret + R"("})",
       "outbound request contains a registered credential"},
      {"secret in every character escaped", R"({"content":")" + escapeAll(secret) + R"("})",
       "outbound request contains a registered credential"},
      {"escaped secret as a key", R"({")" + escapeAll(secret) + R"(":1})",
       "outbound request contains a registered credential"},
      {"secret in the endpoint field", R"({"url":"https://x.test/?k=)" + secret + R"("})",
       "outbound request contains a registered credential"},
  };
  auto e = NewEgress({secret});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = e->CheckSerializedRequest(c.body);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(err.Text().find(secret), std::string::npos);
  }
  // A key with characters that addresses escape, carried percent-encoded in one.
  auto b64 = NewEgress({"c2VjcmV0+a2V5/MTIz=="});
  EXPECT_EQ(
      b64->CheckSerializedRequest(R"({"url":"https://x.test/?k=c2VjcmV0%2Ba2V5%2FMTIz%3D%3D"})")
          .Text(),
      "outbound request contains a registered credential");
}

}  // namespace
}  // namespace qv::security

namespace qv::security {
namespace {

TEST(Egress, RegistrationAndRedactionMayRunAtOnce) {
  auto e = NewEgress();
  std::vector<std::string> secrets;
  for (int i = 0; i < 200; ++i) secrets.push_back("sk-concurrent-" + std::to_string(1000 + i));
  std::thread writer([&] {
    for (const std::string& s : secrets) e->AddSecret(s);
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      Redacted r = e->Redact("key " + secrets[static_cast<size_t>(i)]);
      // Either not yet registered (unchanged) or replaced whole: never cut in between.
      EXPECT_TRUE(!r.changed || r.text == "key [redacted-credential]") << r.text;
    }
  });
  writer.join();
  reader.join();
  for (const std::string& s : secrets) {
    EXPECT_EQ(e->Redact(s).text, "[redacted-credential]");
  }
}

}  // namespace
}  // namespace qv::security
