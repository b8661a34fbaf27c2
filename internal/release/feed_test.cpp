/*
 * Unit tests of the feed functions. Two helpers splice raw JSON fragments into a manifest text, so
 * a case can put any value, quoted or not, into any member. Parse is checked on a good manifest,
 * on ignored members, on the exact size limit, and on a table of refusals that must all give the
 * same unwrapped ErrManifest. VerifyWith uses a fresh key from signer, Compare is tested with
 * version pairs in both orders, and feedOrigin and loopback share one address table.
 */
#include "internal/release/feed.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/base64.h"
#include "internal/core/platform.h"
#include "internal/release/errors.h"
#include "internal/release/signer_test.h"

namespace qv::release {
namespace {

// Sixty-four 'a's pass hex64, so this is the default digest for artifacts that are meant to be
// valid.
const std::string sha = std::string(64, 'a');
// Feed address handed to Parse. Artifact URLs must share its scheme and host, and `linuxURL` does.
const std::string feed = "https://updates.example.com/feed/latest.json";

// `bytes` and `kind` go in as raw JSON and are not quoted here. That lets a case pass a number, a
// quoted text, or an empty string `""`, which tests the type checks.
std::string artifact(std::string os, std::string arch, std::string url,
                     std::string bytes = "1048576", std::string sum = sha,
                     std::string kind = "\"tar.gz\"") {
  return R"({"os":")" + os + R"(","arch":")" + arch + R"(","kind":)" + kind + R"(,"url":")" + url +
         R"(","bytes":)" + bytes + R"(,"sha256":")" + sum + R"("})";
}
// `version` and `released` are raw JSON too. For example, passing "1" gives a numeric version,
// which must be refused.
std::string manifest(std::string artifacts, std::string version = "\"1.4.0\"",
                     std::string released = "\"2026-12-01T08:00:00Z\"") {
  return R"({"version":)" + version + R"(,"released":)" + released +
         R"(,"notes":{"zh":"修复","en":"Fixes"},"artifacts":[)" + artifacts + "]}";
}
const std::string linuxURL = "https://updates.example.com/v/1.4.0/qv-linux-amd64.tar.gz";

TEST(Feed, ParseReadsAGoodManifest) {
  const std::string data =
      manifest(artifact("linux", "amd64", linuxURL) + "," +
               artifact("linux", "arm64", "https://updates.example.com/v/1.4.0/arm.tar.gz", "7",
                        std::string(64, 'f')));
  Result<Manifest> m = Parse(data, feed);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->Notes.Zh, "修复");
  EXPECT_EQ(m->Notes.En, "Fixes");
  // The expected seconds are the default `released` text of the manifest helper, converted to time
  // since the epoch.
  EXPECT_EQ(m->Released.time_since_epoch(),
            Time(std::chrono::seconds(1796112000)).time_since_epoch());
  ASSERT_EQ(m->Artifacts.size(), 2u);
  EXPECT_EQ(m->Artifacts[0].URL, linuxURL);
  EXPECT_EQ(m->Artifacts[0].Bytes, 1048576);
  EXPECT_EQ(m->Artifacts[1].Arch, "arm64");

  // This machine's build is chosen by exact names, the first in list order; kind plays no part.
  Result<Artifact> mine = Select(*m, core::Platform, "amd64");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->URL, linuxURL);
  EXPECT_EQ(Select(*m, "linux", "arm64")->Bytes, 7);
  // Near misses that differ only in letter case, or a platform that is not listed, all give
  // ErrNoArtifact. This shows that matching is exact and case-sensitive.
  for (auto [os, arch] : {std::pair{"Linux", "amd64"}, {"linux", "AMD64"}, {"darwin", "arm64"}}) {
    Result<Artifact> none = Select(*m, os, arch);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), ErrNoArtifact));
  }

  // Unknown members and null members are passed over.
  const std::string extra =
      R"({"version":"2.0.0","channel":"beta","released":null,"notes":null,"artifacts":[)" +
      artifact("linux", "amd64", linuxURL) + "]}";
  ASSERT_TRUE(Parse(extra, feed));

  // The size limit counts the bytes exactly.
  std::string exact = manifest(artifact("linux", "amd64", linuxURL));
  // Pads with spaces before the final brace, where JSON allows white space, until the text is
  // exactly MaxManifestBytes long. A 400-byte manifest, for example, gets 65136 spaces. One more
  // byte on the next line must be refused.
  exact.insert(exact.size() - 1, MaxManifestBytes - exact.size(), ' ');
  EXPECT_TRUE(Parse(exact, feed));
  EXPECT_FALSE(Parse(exact + " ", feed));
}

// Each case breaks one rule. Some cases use an otherwise good manifest under a bad feed address,
// because the address is checked as part of Parse.
TEST(Feed, ParseRefusesUnusableManifests) {
  const std::string good = artifact("linux", "amd64", linuxURL);
  struct Case {
    std::string name, data, feedURL = feed;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"trailing data", manifest(good) + "x"},
      {"an array", "[" + manifest(good) + "]"},
      {"version a number", manifest(good, "1")},
      {"version of two pieces", manifest(good, "\"1.4\"")},
      {"version with a suffix", manifest(good, "\"1.4.0-beta\"")},
      {"version missing", R"({"artifacts":[)" + good + "]}"},
      {"released not a time", manifest(good, "\"1.4.0\"", "\"yesterday\"")},
      {"released a number", manifest(good, "\"1.4.0\"", "5")},
      {"notes not an object", R"({"version":"1.4.0","notes":"x","artifacts":[)" + good + "]}"},
      {"no artifacts member", R"({"version":"1.4.0"})"},
      {"empty artifacts", manifest("")},
      {"artifact not an object", manifest("\"x\"")},
      {"null artifact", manifest("null")},
      {"bytes a text", manifest(artifact("linux", "amd64", linuxURL, "\"5\""))},
      {"bytes zero", manifest(artifact("linux", "amd64", linuxURL, "0"))},
      {"bytes negative", manifest(artifact("linux", "amd64", linuxURL, "-1"))},
      {"bytes fractional", manifest(artifact("linux", "amd64", linuxURL, "1.5"))},
      {"upper-case sha256",
       manifest(artifact("linux", "amd64", linuxURL, "1", std::string(64, 'A')))},
      {"short sha256", manifest(artifact("linux", "amd64", linuxURL, "1", std::string(63, 'a')))},
      {"missing kind", manifest(artifact("linux", "amd64", linuxURL, "1", sha, "\"\""))},
      {"missing os", manifest(artifact("", "amd64", linuxURL))},
      // One bad artifact spoils the manifest, whatever platform it is for.
      {"other platform on another host",
       manifest(good + "," + artifact("darwin", "arm64", "https://evil.example.net/x.zip"))},
      {"other platform over http",
       manifest(good + "," + artifact("darwin", "arm64", "http://updates.example.com/x.zip"))},
      {"host of another case",
       manifest(artifact("linux", "amd64", "https://UPDATES.example.com/x"))},
      {"host with a port",
       manifest(artifact("linux", "amd64", "https://updates.example.com:443/x"))},
      {"relative url", manifest(artifact("linux", "amd64", "/v/1.4.0/x.tar.gz"))},
      {"url with user information",
       manifest(artifact("linux", "amd64", "https://me@updates.example.com/x"))},
      {"url with a fragment", manifest(artifact("linux", "amd64", linuxURL + "#part"))},
      {"feed over http", manifest(good), "http://updates.example.com/feed/latest.json"},
      {"feed without a host", manifest(good), "https:///latest.json"},
      {"feed with user information", manifest(good), "https://u:p@updates.example.com/latest.json"},
      {"feed with a fragment", manifest(good), feed + "#x"},
      {"feed not an address", manifest(good), "https://updates.example.com/%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refusal must look identical, with the same text and the ErrManifest sentinel. The
    // error therefore never reveals which rule failed.
    Result<Manifest> m = Parse(c.data, c.feedURL);
    ASSERT_FALSE(m);
    // Refused without detail, and not wrapped.
    EXPECT_EQ(m.error().Text(), "update manifest is not usable");
    EXPECT_TRUE(Is(m.error(), ErrManifest));
  }
  // The feed's query is the updater's concern, not Parse's.
  EXPECT_TRUE(Parse(manifest(good), feed + "?v=1"));
}

TEST(Feed, SignatureChecks) {
  // A fresh key pair for each run, so the good signatures here can only verify under `key` through
  // VerifyWith.
  signer s;
  const std::string data = manifest(artifact("linux", "amd64", linuxURL));
  const std::string sig = s.sign(data);
  const std::string key = s.publicKey();
  struct Case {
    std::string name, manifest, signature;
    bool ok;
  };
  // Only space, tab, line feed and carriage return around the base64 are ignored, so form feed and
  // vertical tab are refused. A signature of 64 bytes encodes to 88 characters ending in "=="; the
  // "no padding" case cuts at the first '=', leaving 86.
  const Case cases[] = {
      {"as signed", data, sig, true},
      {"trailing line feed", data, sig + "\n", true},
      {"white space around", data, " \t\r\n" + sig + "\r\n \t", true},
      {"broken over two lines", data, sig.substr(0, 40) + "\r\n" + sig.substr(40) + "\n", true},
      {"a leading form feed", data, "\f" + sig, false},
      {"a vertical tab after", data, sig + "\v", false},
      {"a space inside", data, sig.substr(0, 40) + " " + sig.substr(40), false},
      {"no padding", data, sig.substr(0, sig.find('=')), false},
      {"url-safe alphabet", data, "-_" + sig.substr(2), false},
      {"63 bytes", data, Base64Encode(std::string(63, 'x')), false},
      {"65 bytes", data, Base64Encode(std::string(65, 'x')), false},
      {"empty", data, "", false},
      {"a manifest changed by a space", data + " ", sig, false},
      {"a manifest changed by one byte", std::string(data).replace(13, 1, "5"), sig, false},
      {"another manifest's signature", data, s.sign(data + "\n"), false},
      {"zero signature", data, Base64Encode(std::string(64, '\0')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // VerifyWith is used with the test key; the built-in key is checked separately below.
    Error err = VerifyWith(c.manifest, c.signature, key);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrSignature));
      EXPECT_EQ(err.Text(), "update manifest is not signed by this application");
    }
  }
  // Another key, or a key of the wrong length, refuses a good signature.
  signer other;
  EXPECT_TRUE(Is(VerifyWith(data, sig, other.publicKey()), ErrSignature));
  // A key of 31 or 33 bytes is refused with the signature error, not some other kind of error.
  EXPECT_TRUE(Is(VerifyWith(data, sig, key.substr(0, 31)), ErrSignature));
  EXPECT_TRUE(Is(VerifyWith(data, sig, key + "x"), ErrSignature));
  // The built-in key is a whole Ed25519 key, and it did not sign this test's manifest.
  Result<std::string> builtIn = Base64Decode(QV_UPDATE_PUBLIC_KEY);
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->size(), 32u);
  EXPECT_TRUE(Is(Verify(data, sig), ErrSignature));

  // DecodeSignature on its own gives the 64 raw bytes. Text that is only white space decodes to
  // nothing and counts as ErrSignature.
  Result<std::string> raw = DecodeSignature("\n" + sig + "\n");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 64u);
  EXPECT_TRUE(Is(DecodeSignature("  \n").error(), ErrSignature));
}

TEST(Feed, CompareOrdersVersions) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"01.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"1.2.3.4", "1.2.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"1", "1.0.0", 0},
      {"", "0.0.0", 0},
      {"1.2.3", "1.2.4", -1},
      {"2.0.0", "1.99.99", 1},
      {"0.0.10", "0.0.9", 1},
      {"1.-1.0", "1.0.0", 0},
      {"1.+2.0", "1.0.0", 0},
      {"1.2.00000000000000000000000000000000000009", "1.2.9", 0},
      {"1.2.99999999999999999999999999999999999999", "1.2.99999999999999999999999999999999999998",
       1},
      {"1.2.100000000000000000000", "1.2.99999999999999999999", 1},
      {"1.0.0", "1..0", 0},
      {"١.0.0", "1.0.0", -1},  // Arabic-Indic digits are not numbers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign, which checks that Compare is antisymmetric.
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}

TEST(Feed, FeedAddresses) {
  struct Case {
    std::string address;
    bool feed;      // accepted by feedOrigin
    bool loopback;  // the host is this machine (when the address parses)
  };
  const Case cases[] = {
      {"https://updates.example.com/latest.json", true, false},
      {"http://updates.example.com/latest.json", false, false},
      {"http://localhost/latest.json", true, true},
      {"http://localhost:8080/latest.json", true, true},
      {"http://feed.localhost:9/latest.json", true, true},
      {"http://LOCALHOST/latest.json", false, false},
      {"http://localhost.example.com/x", false, false},
      {"http://127.0.0.1:41234/latest.json", true, true},
      {"http://127.255.3.4/x", true, true},
      {"http://128.0.0.1/x", false, false},
      {"http://[::1]:8080/x", true, true},
      {"http://[::ffff:127.0.0.1]/x", true, true},
      {"http://[::ffff:10.0.0.1]/x", false, false},
      {"http://[::2]/x", false, false},
      {"http://0.0.0.0/x", false, false},
      {"https://updates.example.com/latest.json?v=1", false, false},
      {"https://updates.example.com/latest.json?", false, false},
      {"https://u@updates.example.com/latest.json", false, false},
      {"https://updates.example.com/latest.json#x", false, false},
      {"https:///latest.json", false, false},
      {"ftp://localhost/latest.json", false, true},
      {"/latest.json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<net::URL> got = feedOrigin(c.address);
    EXPECT_EQ(static_cast<bool>(got), c.feed);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrManifest));
    }
    Result<net::URL> u = net::ParseURL(c.address);
    // Every address in the table, even the relative "/latest.json", must parse with net::ParseURL,
    // so that loopback can be asked about each one.
    ASSERT_TRUE(u);
    EXPECT_EQ(loopback(*u), c.loopback);
  }
  // A loopback feed may serve over http, and so may its artifacts.
  const std::string local = "http://127.0.0.1:41234/latest.json";
  EXPECT_TRUE(
      Parse(manifest(artifact("linux", "amd64", "http://127.0.0.1:41234/a.tar.gz")), local));
  // The port is part of the origin. An artifact on port 41235 under a feed on 41234 is refused,
  // and the ":443" case above shows that an explicit port is refused even when it is the default.
  EXPECT_FALSE(
      Parse(manifest(artifact("linux", "amd64", "http://127.0.0.1:41235/a.tar.gz")), local));
}

}  // namespace
}  // namespace qv::release
