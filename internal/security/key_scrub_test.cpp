#include "internal/security/key_scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/net/url.h"

namespace qv::security {
namespace {

// The marker, as a string to join texts with.
const std::string marked = "[redacted-credential]";

// A key with bytes that URL encoders and JSON writers escape, whose Base64 has '+' and '/'.
const std::string echoKey = "sk-live/secret+99>8877=";

TEST(ScrubKey, EveryWrittenFormOfTheKeyGoes) {
  const std::string spaced = "sk live secret 42";
  const std::string wide = "cl\xC3\xA9-\xF0\x9F\x98\x80-secret";  // é and U+1F600
  struct Case {
    const char* name;
    std::string key, text, want;
  };
  const std::vector<Case> cases = {
      {"as written, twice", echoKey, "a " + echoKey + " b " + echoKey,
       "a " + marked + " b " + marked},
      {"URL-encoded, upper case", echoKey, "k=" + net::QueryEscape(echoKey) + "&x",
       "k=" + marked + "&x"},
      {"URL-encoded, lower case", echoKey, "k=sk-live%2fsecret%2b99%3e8877%3d", "k=" + marked},
      {"every byte URL-encoded", echoKey,
       "%73%6B%2D%6C%69%76%65%2F%73%65%63%72%65%74%2B%39%39%3E%38%38%37%37%3D", marked},
      {"blanks as plus signs", spaced, "q=sk+live+secret+42.", "q=" + marked + "."},
      {"JSON short escape", echoKey, R"("sk-live\/secret+99>8877=")", "\"" + marked + "\""},
      {"JSON \\u escapes, either case", echoKey, R"(sk\u002Dlive\u002fsecret\u002b99\u003E8877=)",
       marked},
      {"every character JSON-escaped", "abcd", R"(x\u0061\u0062\u0063\u0064y)", "x" + marked + "y"},
      {"JSON escapes of a wide character and a surrogate pair", wide,
       R"(cl\u00e9-\ud83d\ude00-secret)", marked},
      {"URL and JSON mixed", echoKey, R"(sk%2dlive\/secret%2B99\u003E8877%3d)", marked},
      {"Base64, from a group's start", echoKey, "Basic " + Base64Encode(echoKey),
       "Basic " + marked + Base64Encode(echoKey).substr(30)},
      {"standard Base64", "k>?~k>?~k>?~", "t=az4/fms+P35rPj9+", "t=" + marked},
      {"URL-safe Base64", "k>?~k>?~k>?~", "t=az4_fms-P35rPj9-", "t=" + marked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubKey(c.text, c.key), c.want);
  }
  // Base64 of the key after 0, 1 and 2 other bytes: nothing made of the key's bits alone stays.
  for (const std::string lead : {"", "u", "us", "use", "user:"}) {
    SCOPED_TRACE("Base64 after \"" + lead + "\"");
    const std::string encoded = Base64Encode(lead + echoKey);
    const std::string scrubbed = ScrubKey("Basic " + encoded, echoKey);
    const size_t first = (8 * lead.size() + 5) / 6, end = 8 * (lead.size() + echoKey.size()) / 6;
    for (size_t i = first; i + 4 <= end; ++i) {
      EXPECT_EQ(scrubbed.find(encoded.substr(i, 4)), std::string::npos) << scrubbed;
    }
  }
}

TEST(ScrubKey, WhatIsNotTheKeyStays) {
  struct Case {
    const char* name;
    std::string key, text;
  };
  const std::vector<Case> cases = {
      {"a key too short to scrub", "abc", "abc abc %61bc"},
      {"another last character", echoKey, "sk-live/secret+99>8877-"},
      {"the key without its end", echoKey, "sk-live/secret+99>887"},
      {"a cut escape", echoKey, R"(sk-live\/secret+99\u003)"},
      {"a cut percent escape", echoKey, "sk-live%2Fsecret%2B99%3E8877%3"},
      {"an escape of another character", echoKey, R"(sk-live\/secret+99\u003f8877=)"},
      {"a blank where the key has a plus sign", echoKey, "sk-live/secret 99>8877="},
      {"backslashes and percent signs alone", echoKey, R"(\\ \u \% %% \)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubKey(c.text, c.key), c.text);
  }
}

// The key at every offset around the cut, in every form: scrubbed whole, then cut, it leaves
// nothing of itself on the near side of the cut. The same for a text a read limit cut: at every
// offset where the key ends within what was read, or runs past it, or lies in the tail that is
// dropped, nothing of it is left.
TEST(KeyFreeExcerpt, AKeyAcrossTheCutLeavesNothing) {
  constexpr size_t cut = 300;
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"as written", echoKey},
      {"URL-encoded", net::QueryEscape(echoKey)},
      {"JSON-escaped", R"(sk\u002Dlive\/secret+99\u003e8877=)"},
      {"mixed", R"(sk%2dlive\/secret%2B99\u003E8877%3d)"},
  };
  for (const auto& [name, form] : forms) {
    for (size_t at = cut - form.size(); at <= cut + 1; ++at) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(at));
      const std::string before(at, 'x'), after(50, 'y');
      const std::string whole = before + marked + after;
      EXPECT_EQ(KeyFreeExcerpt(before + form + after, echoKey, cut), whole.substr(0, cut) + "…");
    }
  }
  // Read limit: what was read (the first `cut` bytes) shows the text up to the key, then the
  // marker whole or nothing, and never more of the text after the key than was read.
  const size_t tail = KeyCutTail(echoKey);
  for (const auto& [name, form] : forms) {
    for (size_t at = cut - tail - form.size(); at <= cut + 1; ++at) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(at) + " of the read");
      const std::string before(at, 'x'), after(cut, 'y');
      const std::string read = (before + form + after).substr(0, cut);
      const std::string shown = ScrubKeyFromCutText(read, echoKey);
      const std::string whole = before + marked + after;
      ASSERT_EQ(shown, whole.substr(0, shown.size()));
      EXPECT_TRUE(shown.size() <= at || shown.size() >= at + marked.size()) << shown;
      EXPECT_LE(shown.size(), cut - tail + marked.size());
      EXPECT_GE(shown.size() + tail + form.size(), cut);
    }
  }
  // A cut character goes whole; a text without the key loses only its tail.
  EXPECT_EQ(ScrubKeyFromCutText("ab\xC3\xA9" + std::string(tail - 1, 'y'), echoKey), "ab");
  EXPECT_EQ(ScrubKeyFromCutText(std::string(tail + 5, 'z'), echoKey), "zzzzz");

  // Base64: no run of four characters made of the key's bits alone is left.
  const std::string encoded = Base64Encode("user:" + echoKey);
  const std::string keyBits = encoded.substr(7, 30);  // "user:" ends in character 6
  for (size_t at = cut - tail - encoded.size(); at <= cut + 1; ++at) {
    SCOPED_TRACE("Base64 at " + std::to_string(at));
    const std::string text = std::string(at, 'x') + encoded + std::string(cut, 'y');
    const std::string shown = KeyFreeExcerpt(text, echoKey, cut);
    const std::string read = ScrubKeyFromCutText(text.substr(0, cut), echoKey);
    for (size_t i = 0; i + 4 <= keyBits.size(); ++i) {
      ASSERT_EQ(shown.find(keyBits.substr(i, 4)), std::string::npos) << shown;
      ASSERT_EQ(read.find(keyBits.substr(i, 4)), std::string::npos) << read;
    }
  }
  // Short texts are not cut; characters are counted, not bytes.
  EXPECT_EQ(KeyFreeExcerpt("said " + echoKey, echoKey, cut), "said " + marked);
  EXPECT_EQ(KeyFreeExcerpt("\xC3\xA9\xC3\xA9\xC3\xA9", echoKey, 2), "\xC3\xA9\xC3\xA9…");
}

}  // namespace
}  // namespace qv::security
