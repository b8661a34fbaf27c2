/*
 * Table-driven tests of the catalog: how voice IDs resolve to defaults, how regions choose
 * addresses, what the voice lists and lookups return, and whether the tables agree with one
 * another.
 */
#include "internal/speech/catalog/catalog.h"

#include <gtest/gtest.h>

namespace qv::speech::catalog {
namespace {

TEST(CatalogTest, ResolveVoiceKeepsAGivenIDAndFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::string provider, language, id, want;
  } cases[] = {
      {"minimax english default", "minimax", "en", "", "English_expressive_narrator"},
      {"minimax chinese default", "minimax", "zh", "", "female-tianmei"},
      {"blank id is no id", "openai", "en", " \t\n", "coral"},
      {"unicode spaces are blank", "qwen", "zh", "\u3000\u00a0", "Cherry"},
      {"given id kept with its spaces", "openai", "en", "  nova ", "  nova "},
      {"given id need not be in the table", "doubao", "zh", "custom_voice", "custom_voice"},
      {"on-device voice has no default", "local", "en", "", ""},
      {"unknown language", "openai", "fr", "", ""},
      {"unknown provider", "acme", "zh", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveVoice(c.provider, c.language, c.id), c.want);
  }
}

TEST(CatalogTest, RegionsChooseAddresses) {
  std::optional<Vendor> dashscope = LookupVendor("dashscope");
  std::optional<Vendor> minimax = LookupVendor("minimax");
  std::optional<Vendor> openai = LookupVendor("openai");
  // The asserts make the dereferences in the case table valid, and the optionals outlive the loop
  // that reads them through references.
  ASSERT_TRUE(dashscope && minimax && openai);
  struct Case {
    const char* name;
    const Vendor& vendor;
    std::string region;
    std::string base, voice;
  } cases[] = {
      {"dashscope intl", *dashscope, "intl",
       "wss://dashscope-intl.aliyuncs.com/api-ws/v1/inference",
       "wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime"},
      {"dashscope cn", *dashscope, "cn", "wss://dashscope.aliyuncs.com/api-ws/v1/inference",
       "wss://dashscope.aliyuncs.com/api-ws/v1/realtime"},
      {"unknown region takes the first", *dashscope, "eu",
       "wss://dashscope.aliyuncs.com/api-ws/v1/inference",
       "wss://dashscope.aliyuncs.com/api-ws/v1/realtime"},
      {"empty region takes the first", *minimax, "", "https://api.minimaxi.com",
       "https://api.minimaxi.com"},
      // No voice address: voices use the region's service address.
      {"minimax intl voices", *minimax, "intl", "https://api.minimax.io", "https://api.minimax.io"},
      {"vendor without regions", *openai, "cn", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.vendor.BaseURL(c.region), c.base);
    EXPECT_EQ(c.vendor.VoiceBaseURL(c.region), c.voice);
  }
  // A vendor without regions has no chosen region at all, while an unknown id on a vendor with
  // regions yields its first one.
  EXPECT_FALSE(openai->chosenRegion("cn").has_value());
  EXPECT_EQ(dashscope->chosenRegion("nowhere")->ID, "cn");
}

TEST(CatalogTest, VoicesAndLookups) {
  struct Case {
    const char* provider;
    size_t count;
    std::string first;
  } cases[] = {{"elevenlabs", 5, "21m00Tcm4TlvDq8ikWAM"},
               {"minimax", 3, "female-tianmei"},
               {"openai", 11, "alloy"},
               {"local", 0, ""},
               {"nobody", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    std::vector<Voice> v = Voices(c.provider);
    // ASSERT stops this test before front() runs on a list of the wrong size.
    ASSERT_EQ(v.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(v.front().ID, c.first);
    }
    for (const Voice& voice : v) EXPECT_EQ(voice.Provider, c.provider);
  }
  // The same voice id under two providers is two rows.
  std::optional<Voice> cherry = LookupVoice("qwen", "Cherry");
  ASSERT_TRUE(cherry);
  EXPECT_EQ(cherry->Provider, "qwen");
  EXPECT_EQ(cherry->Name, "芊悦");
  // The same voice ID under another provider is not found.
  EXPECT_FALSE(LookupVoice("openai", "Cherry"));
  // The qwen voices are paid for with the dashscope key.
  std::optional<TTSProvider> qwen = LookupTTS("qwen");
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->Vendor, "dashscope");
  // The provider that draws on that vendor exists only as a voice provider, and the on-device
  // entry has no vendor row.
  EXPECT_FALSE(LookupASR("qwen"));
  EXPECT_FALSE(LookupVendor("local"));
}

// The tables must agree with each other: every provider's vendor exists, every default names a
// voice of its provider, and every vendor a user types a key for says where to get it.
TEST(CatalogTest, TablesAreConsistent) {
  for (const ASRProvider& p : ASRProviders()) {
    SCOPED_TRACE(p.ID);
    // Only the on-device recogniser may have an empty vendor.
    EXPECT_EQ(p.Vendor.empty(), p.ID == "local");
    if (!p.Vendor.empty()) {
      EXPECT_TRUE(LookupVendor(p.Vendor));
    }
  }
  for (const TTSProvider& p : TTSProviders()) {
    SCOPED_TRACE(p.ID);
    if (p.ID == "local") continue;
    EXPECT_TRUE(LookupVendor(p.Vendor));
    for (const char* lang : {"zh", "en"}) {
      std::string id = DefaultVoice(p.ID, lang);
      // Every voice provider other than the on-device one needs a "zh" and an "en" default, and
      // each default must appear in that provider's own voice rows.
      ASSERT_FALSE(id.empty()) << lang;
      EXPECT_TRUE(LookupVoice(p.ID, id)) << lang << " default " << id;
    }
    if (p.VoiceList == "builtin") {
      EXPECT_FALSE(Voices(p.ID).empty());
    }
  }
  for (const char* id : {"quenlith", "doubao", "openai", "minimax", "elevenlabs", "xfyun",
                         "dashscope", "deepgram"}) {
    SCOPED_TRACE(id);
    std::optional<Vendor> v = LookupVendor(id);
    ASSERT_TRUE(v);
    // The account-key flag goes with having no key page and no credential fields; every other
    // vendor needs all three.
    EXPECT_EQ(v->AccountKey, v->ID == "quenlith");
    EXPECT_EQ(v->KeyURL.empty(), v->AccountKey);
    EXPECT_EQ(v->Fields.empty(), v->AccountKey);
    if (!v->KeyURL.empty()) {
      // rfind with position 0 returns 0 only when the page address starts with the https scheme.
      EXPECT_EQ(v->KeyURL.rfind("https://", 0), 0u) << v->KeyURL;
    }
    // Any region that is listed must carry a service address.
    for (const Region& r : v->Regions) EXPECT_FALSE(r.BaseURL.empty()) << r.ID;
  }
}

}  // namespace
}  // namespace qv::speech::catalog
