/*
 * Tests loading, eviction and saving of the voice cache, the merging of catalog and cached picker
 * options, both provider fetches against a local HTTP server, and the two settings hooks. The
 * hooks run synchronously here: onMain calls its function inline and no background runner is set.
 */
#include "cmd/quenlith-voice/speech/voice_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/net/http.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using qv::testing::JSONReply;

TEST(VoiceLists, CacheFile) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("cache/voices.json");
  struct Case {
    std::string name;
    std::string text;  // "" : no file
    size_t lists;
  };
  // Missing, unparseable, wrong-version and null-lists files all load as empty. A file without a
  // version loads even with capitalised keys and an extra field.
  const std::vector<Case> cases = {
      {"missing", "", 0},
      {"broken", "{", 0},
      {"version 2", R"({"version":2,"lists":{"minimax":{"voices":[]}}})", 0},
      {"lists null", R"({"version":1,"lists":null})", 0},
      {"no version", R"({"Lists":{"minimax":{"Voices":[{"ID":"a","name":"A"}]}},"extra":1})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(EnsureDir(dir.Join("cache")));
    if (!c.text.empty()) {
      ASSERT_FALSE(WriteFileAtomic(path, c.text));
    } else {
      ::unlink(path.c_str());
    }
    voiceCache got = loadVoiceCache(path);
    EXPECT_EQ(got.Version, 1);
    EXPECT_EQ(got.Lists.size(), c.lists);
  }
  // The file still holds the last case's text. The case-blind lookup reads "ID" and "name", and
  // the absent lang becomes "".
  EXPECT_EQ(loadVoiceCache(path).Lists["minimax"].Voices[0], (voiceEntry{"a", "A", ""}));

  // The 21st list pushes out the oldest fetch; a saved cache reads back the same.
  voiceCache cache;
  const Time start = Time{} + std::chrono::hours(24 * 365 * 50);
  // p100 is stamped at +5 s and p99..p80 at +11..+30 s. The 21st put (p80) evicts p100.
  for (int i = 0; i < 21; ++i) {
    cache.put("p" + std::to_string(100 - i), {{"v", "V", "zh"}},
              start + std::chrono::seconds(i == 0 ? 5 : 10 + i));
  }
  // Re-putting p100 at +1 s makes it the oldest of 21 lists, so it evicts itself at once.
  cache.put("p100", {{"w", "W", ""}}, start + std::chrono::seconds(1));  // now the oldest
  // The 21 lists are now p99..p80 plus late. p99, at +11 s, is the oldest and is evicted, leaving
  // p98..p80 and late: 20 lists.
  cache.put("late", {}, start + std::chrono::seconds(100));
  EXPECT_EQ(cache.Lists.size(), voiceCacheLimit);
  EXPECT_EQ(cache.Lists.count("p100"), 0u);
  EXPECT_EQ(cache.Lists.count("p99"), 0u);  // the oldest when "late" came
  EXPECT_EQ(cache.Lists.count("late"), 1u);
  const std::string fresh = dir.Join("new/voices.json");
  ASSERT_FALSE(cache.save(fresh));
  // save must leave the new file readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  voiceCache back = loadVoiceCache(fresh);
  ASSERT_EQ(back.Lists.size(), voiceCacheLimit);
  ASSERT_EQ(back.Lists["p90"].Voices.size(), 1u);
  EXPECT_EQ(back.Lists["p90"].Voices[0], (voiceEntry{"v", "V", "zh"}));
  // A trailing Z and no '.' show the stamp was written in UTC with whole seconds.
  EXPECT_EQ(back.Lists["p90"].FetchedAt.back(), 'Z');
  EXPECT_EQ(back.Lists["p90"].FetchedAt.find('.'), std::string::npos);
}

// The cached copy of a catalog voice is dropped in favour of the catalog's own entry; only the
// clone is added.
TEST(VoiceLists, OptionsOfferACatalogVoiceOnce) {
  voiceCache cache;
  cache.put("minimax", {{"male-qn-qingse", "cached name", "en"}, {"my-clone", "My clone", ""}},
            RealClock().Now());
  std::vector<VoiceOption> got = voiceOptionsFor("minimax", &cache);
  std::vector<VoiceOption> catalogOnly = voiceOptionsFor("minimax", nullptr);
  ASSERT_FALSE(catalogOnly.empty());
  ASSERT_EQ(got.size(), catalogOnly.size() + 1);
  EXPECT_EQ(got.back(), (VoiceOption{"my-clone", "My clone", ""}));
  for (const VoiceOption& v : got) {
    if (v.ID == "male-qn-qingse") {
      EXPECT_EQ(v.Lang, "zh");  // the catalog's
    }
  }
}

TEST(VoiceLists, ElevenLabsFetch) {
  HTTPServer srv;
  std::string seenKey;
  srv.Handle("GET", "/v2/voices", [&](const HTTPRequest& req) {
    seenKey = req.Header("xi-api-key");
    // Only a and d get a language: " ZH " is trimmed and lowered, "english" and "en-US" match
    // neither code, and the entry with an empty voice_id is dropped.
    return JSONReply(R"({"voices":[
      {"voice_id":"a","name":"Anna","labels":{"language":" ZH "}},
      {"voice_id":"b","name":"Ben","labels":{"language":"english"}},
      {"voice_id":"c","name":"Cy","labels":{"language":"en-US"}},
      {"voice_id":"","name":"nobody"},
      {"voice_id":"d","name":"Di","labels":{"language":"en"}}]})");
  });
  auto client = net::NewClient();
  Result<std::vector<voiceEntry>> got =
      fetchElevenLabsVoices(Background(), *client, srv.URL("/"), "xi-key");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(seenKey, "xi-key");
  EXPECT_EQ(*got, (std::vector<voiceEntry>{
                      {"a", "Anna", "zh"}, {"b", "Ben", ""}, {"c", "Cy", ""}, {"d", "Di", "en"}}));
  // A whitespace-only key fails before the server is asked.
  EXPECT_EQ(fetchElevenLabsVoices(Background(), *client, srv.URL(""), " ").error().Text(),
            "voices: no credential");
  srv.Reply("GET", "/v2/voices", JSONReply(R"({"detail":"bad key"})", 401));
  EXPECT_EQ(fetchElevenLabsVoices(Background(), *client, srv.URL(""), "k").error().Text(),
            "voices: the provider refused the account");
  // A voices member that is an object, not an array, is rejected.
  srv.Reply("GET", "/v2/voices", JSONReply(R"({"voices":{}})"));
  EXPECT_EQ(fetchElevenLabsVoices(Background(), *client, srv.URL(""), "k").error().Text(),
            "voices: unexpected reply");
}

TEST(VoiceLists, MiniMaxFetchAndRefetch) {
  HTTPServer srv;
  std::string seenTarget, seenAuth, seenBody;
  std::string answer = R"({"system_voice":[{"voice_id":"sys1","voice_name":"System One"}],
      "voice_cloning":[{"voice_id":"clone1","voice_name":"My voice"},{"voice_id":""}],
      "base_resp":{"status_code":0}})";
  srv.Handle("POST", "/v1/get_voice", [&](const HTTPRequest& req) {
    seenTarget = req.target;
    seenAuth = req.Header("Authorization");
    seenBody = req.body;
    return JSONReply(answer);
  });
  auto client = std::shared_ptr<net::Client>(net::NewClient());
  Result<std::vector<voiceEntry>> got =
      fetchMiniMaxVoices(Background(), *client, srv.URL(""), "mm-key", "g 1&2");
  ASSERT_TRUE(got) << got.error().Text();
  // The space is escaped as + and the & as %26.
  EXPECT_EQ(seenTarget, "/v1/get_voice?GroupId=g+1%262");
  EXPECT_EQ(seenAuth, "Bearer mm-key");
  EXPECT_EQ(seenBody, R"({"voice_type":"all"})");
  EXPECT_EQ(*got,
            (std::vector<voiceEntry>{{"sys1", "System One", ""}, {"clone1", "My voice", ""}}));
  EXPECT_EQ(fetchMiniMaxVoices(Background(), *client, srv.URL(""), "k", "").error().Text(),
            "voices: no credential");

  // The settings window's hooks: a refetch fills and saves the cache; a refused one keeps it.
  qv::testing::TempDir dir;
  auto creds = startupCredentials(
      std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore()));
  creds->set(settings::CredentialLoad{
      settings::CredentialSnapshot(
          {}, speechKeysOf({{"minimax.api_key", "mm-key"}, {"minimax.group_id", "g1"}})),
      true, nullptr});
  qv::testing::FakeClock clock;
  voiceListOptions o;
  o.cache = std::make_shared<voiceCache>();
  o.path = dir.Join("cache/voices.json");
  // Runs the function inline and returns no error, so the refetch goes on to fetch and stores its
  // result at once.
  o.onMain = [](std::function<void()> fn) {
    fn();
    return Error();
  };
  o.settings = [] {
    settings::Config c;
    c.TTSProvider = "minimax";
    return c;
  };
  o.credentials = creds.get();
  o.clock = &clock;
  // Points the endpoint override keyed "minimax" at the test server.
  o.endpoints.base["minimax"] = srv.URL("");
  o.client = client;
  voiceListHooks h = newVoiceListHooks(o);
  const size_t catalogCount = h.voiceList("minimax").size();
  h.voiceRefetch("minimax");
  // Two cloned or system voices, none in the catalog, are added to the catalog's count and written
  // to the file.
  EXPECT_EQ(h.voiceList("minimax").size(), catalogCount + 2);
  EXPECT_EQ(loadVoiceCache(o.path).Lists["minimax"].Voices.size(), 2u);
  // A nonzero status code makes the second refetch fail, so the cached list and the file stay as
  // they were.
  answer = R"({"system_voice":[],"base_resp":{"status_code":1004}})";
  h.voiceRefetch("minimax");
  EXPECT_EQ(h.voiceList("minimax").size(), catalogCount + 2);
  EXPECT_EQ(fetchVoices(Background(), "qwen", {}, {}).error().Text(),
            "voices: this provider does not list them");
}

}  // namespace
}  // namespace qv::cmd
