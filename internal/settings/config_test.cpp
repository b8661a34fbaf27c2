/*
 * Tests of the settings reader and writer, run against a throwaway home folder. The fixture points
 * HOME at a fresh temporary directory and writes config.json by hand before each call to Load or
 * Save. Table-driven tests cover refused documents, defaults and legacy keys, and the saved file's
 * format and mode. Other tests break Save at chosen points and check that the old file survives
 * and that temporaries are removed or recognisable: a file size limit, a fault injected into each
 * atomic-write step, and a process killed mid-write. The last test checks the helpers that work on
 * values alone.
 */
#include "internal/settings/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// A temporary home folder with its data folder; config.json lives in it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous HOME is kept so TearDown can put it back; when HOME was unset there is nothing
    // to restore.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    std::string tmpl = (fs::temp_directory_path() / "qv-config-XXXXXX").string();
    // mkdtemp replaces the six Xs of tmpl in place, so tmpl becomes the created folder's name; a
    // null return fails setup before HOME is touched.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Load finds the data folder through HOME, as the empty-object case shows by expecting the
    // default workspace under dataDir_, so HOME must point here before any Load.
    setenv("HOME", home_.c_str(), 1);
    dataDir_ = home_ + "/.quenlithvoice";
    fs::create_directories(dataDir_);
    path_ = dataDir_ + "/config.json";
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    fs::remove_all(home_);
  }
  // Truncates and writes the bytes unchanged, so the refusal cases can compare read() with the
  // exact input afterwards.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const {
    std::stringstream s;
    s << std::ifstream(path_, std::ios::binary).rdbuf();
    return s.str();
  }

  std::string home_, dataDir_, path_;
  std::optional<std::string> oldHome_;
};

// Builds a JSON array of n distinct words of len bytes each (len must be at least 2): the first
// letter cycles 26 letters from first, the second counts groups of 26, the rest are 'x'. For
// example, i=0 gives "aax…" and i=26 gives "abx…". words(50,10) holds 500 bytes of words and
// loads, while words(26,20) holds 520 and is refused as too long in total.
std::string words(size_t n, size_t len, char first = 'a') {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    std::string w(len, 'x');
    w[0] = static_cast<char>(first + i % 26);
    w[1] = static_cast<char>('a' + i / 26);
    out += (i ? ",\"" : "\"") + w + "\"";
  }
  return out + "]";
}

TEST_F(ConfigTest, LoadRefusesBadDocuments) {
  // The prefix every parse failure shares; cases whose exact text depends on parser detail check
  // only this prefix.
  const std::string p = "settings: parse " + path_ + ": ";
  struct Case {
    const char* name;
    std::string doc;
    std::string err;     // exact text
    std::string prefix;  // or a prefix of it
  };
  const Case cases[] = {
      {"mis-cased key", R"({"Provider":"x"})", p + "unknown or mis-cased field at offset 1", ""},
      {"duplicate key", R"({"provider":"a", "provider":"b"})", p + "duplicate field at offset 15",
       ""},
      {"secret key", R"({"api_key":"sk-live-123456"})",
       p + "unknown or mis-cased field at offset 1", ""},
      {"array", "[]", p + "settings must be a JSON object", ""},
      {"second value", "{} {}", p + "unexpected trailing data at offset 4", ""},
      {"stray bytes", "{}x", "", p + "unexpected trailing data at offset "},
      {"empty file", "", "", p},
      {"broken object", R"({"provider":)", "", p},
      {"nested unknown", R"({"tts_voices":{"openai":{"zh":"a","fr":"b"}}})", "", p},
      {"wrong type", R"({"cue_muted":"yes"})", "", p},
      {"fractional max_tasks", R"({"max_tasks":1.5})", "", p},
      {"local voices", R"({"tts_voices":{"local":{"zh":"a"}}})",
       "settings: tts_voices names an unknown provider", ""},
      {"case of provider", R"({"tts_provider":"Local"})",
       "settings: tts_provider is not a known provider", ""},
      {"max_tasks 21", R"({"max_tasks":21})", "settings: max_tasks must be between 1 and 20", ""},
      {"max_tasks -1", R"({"max_tasks":-1})", "settings: max_tasks must be between 1 and 20", ""},
      {"51 hotwords", R"({"asr_hotwords":)" + words(51, 3) + "}", "settings: too many hotwords",
       ""},
      {"hotwords too long in total", R"({"asr_hotwords":)" + words(26, 20) + "}",
       "settings: the hotword list is too long in total", ""},
      {"hotword twice", R"({"asr_hotwords":["a"," a"]})", "settings: a hotword is listed twice",
       ""},
      {"long persona name", R"({"persona_name":")" + std::string(25, 'n') + "\"}",
       "settings: persona_name is too long", ""},
      {"two-line persona name", R"({"persona_name":"a\nb"})",
       "settings: persona_name must be one line", ""},
      {"voice source", R"({"voice_source":"Cloud"})", "settings: unknown voice source \"Cloud\"",
       ""},
      {"relative workspace", R"({"workspace":"ws"})",
       "settings: workspace \"ws\" must be an absolute path", ""},
      {"oauth", R"({"auth":"oauth"})", ErrSubscriptionAuth.text(), ""},
      {"region", R"({"speech_regions":{"dashscope":"eu"}})",
       "settings: speech_regions must be cn or intl", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.doc);
    Result<Config> got = Load(path_);
    // An accepted document stops the loop at once, since the checks below assume an error.
    ASSERT_FALSE(got);
    const std::string text = got.error().Text();
    if (!c.err.empty()) {
      EXPECT_EQ(text, c.err);
    } else {
      // rfind with position 0 searches only at the start, so this is a starts-with test.
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    }
    // The api_key case carries a secret-looking value; no error text may echo it back.
    EXPECT_EQ(text.find("sk-live"), std::string::npos);
    // Load never rewrites a file it refuses: the bytes on disk must still equal the input.
    EXPECT_EQ(read(), c.doc);  // never rewritten
  }
}

TEST_F(ConfigTest, LoadAppliesDefaultsAndLegacyKeys) {
  const std::string ws = home_ + "/projects";
  fs::create_directories(ws);
  struct Case {
    const char* name;
    std::string doc;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty object", "{}",
       [&](const Config& c) {
         // Expected defaults come from Normalize of an empty Config, except Workspace, which Load
         // fills from HOME and creates on disk.
         Result<Config> defaults = Normalize(Config{});
         ASSERT_TRUE(defaults);
         Config want = *defaults;
         want.Workspace = dataDir_ + "/workspace";
         EXPECT_EQ(c, want);
         EXPECT_TRUE(fs::is_directory(dataDir_ + "/workspace"));
         EXPECT_EQ(c.Provider, "custom");
         EXPECT_EQ(c.TTSProvider, "local");
         EXPECT_EQ(c.MaxTasks, 5);
         EXPECT_EQ(c.Appearance, "system");
         EXPECT_EQ(c.UsageCurrency, "cny");
         EXPECT_EQ(c.DictationKey(), "Ctrl+Alt+D");
       }},
      {"legacy voice moves", R"({"tts_provider":"openai","tts_voice":"alloy"})",
       [](const Config& c) {
         // The legacy single tts_voice moves into the per-provider map under the current
         // tts_provider as the zh slot with en empty, and the old field is cleared.
         EXPECT_EQ(c.TTSVoices.at("openai"), (VoiceChoice{"alloy", ""}));
         EXPECT_EQ(c.TTSVoice, "");
         EXPECT_EQ(c.VoiceSlots(), (VoiceChoice{"alloy", ""}));
       }},
      {"existing voices win",
       R"({"tts_provider":"openai","tts_voice":"alloy","tts_voices":{"openai":{"zh":"z","en":"e"}}})",
       [](const Config& c) {
         // When tts_voices already holds the provider, its entry stays as written and the legacy
         // voice does not replace either slot.
         EXPECT_EQ(c.TTSVoices.at("openai"), (VoiceChoice{"z", "e"}));
       }},
      {"local drops legacy voice", R"({"tts_provider":" local ","tts_voice":"v"})",
       [](const Config& c) {
         // The provider name is trimmed; the local provider gets no voice map, so the legacy voice
         // is dropped.
         EXPECT_EQ(c.TTSProvider, "local");
         EXPECT_TRUE(c.TTSVoices.empty());
         EXPECT_EQ(c.TTSVoice, "");
       }},
      {"max_tasks 0 and 20", R"({"max_tasks":0})",
       [](const Config& c) { EXPECT_EQ(c.MaxTasks, 5); }},
      {"max_tasks 20", R"({"max_tasks":20})", [](const Config& c) { EXPECT_EQ(c.MaxTasks, 20); }},
      {"50 hot words", R"({"asr_hotwords":)" + words(50, 10) + "}",
       [](const Config& c) { EXPECT_EQ(c.ASRHotwords.size(), 50u); }},
      {"hot words by case, trimmed", R"({"asr_hotwords":[" A ","a"]})",
       [](const Config& c) {
         // Hotwords are trimmed but compared by case: " A " and "a" both stay, while "a" and " a"
         // count as a duplicate in the refused table.
         EXPECT_EQ(c.ASRHotwords, (std::vector<std::string>{"A", "a"}));
       }},
      {"persona name in characters",
       [] {
         std::string name;
         // Each character here is three bytes, so 24 of them make 72 bytes. They pass because the
         // persona_name limit counts characters, while 25 ASCII bytes are refused. The escaped
         // trailing newline is trimmed away, since 72 bytes are expected.
         for (int i = 0; i < 24; ++i) name += "\xe5\x90\x8d";  // 24 CJK characters
         return R"({"persona_name":")" + name + "\\n\"}";
       }(),
       [](const Config& c) { EXPECT_EQ(c.PersonaName.size(), 72u); }},
      {"voice source local",
       R"({"voice_source":"local","asr_provider":"openai","tts_provider":"qwen"})",
       [](const Config& c) {
         // voice_source local overrides both provider fields; the field itself is not saved, as
         // the Save test checks.
         EXPECT_EQ(c.ASRProvider, "local");
         EXPECT_EQ(c.TTSProvider, "local");
       }},
      {"no polish",
       R"({"dictation_cloud_enhance":true,"dictation_local_polish":true,"dictation_no_polish":true})",
       [](const Config& c) {
         // dictation_no_polish true turns both polish options off; the next case shows null leaves
         // them as given.
         EXPECT_FALSE(c.DictationCloudEnhance);
         EXPECT_FALSE(c.DictationLocalPolish);
       }},
      {"no polish null", R"({"dictation_local_polish":true,"dictation_no_polish":null})",
       [](const Config& c) { EXPECT_TRUE(c.DictationLocalPolish); }},
      {"regional target language", R"({"dictation_target_language":"fr-CA"})",
       [](const Config& c) { EXPECT_EQ(c.DictationTargetLanguage, ""); }},
      {"workspace cleaned", R"({"workspace":")" + ws + R"(/sub/../"})",
       [&](const Config& c) { EXPECT_EQ(c.Workspace, ws); }},
      {"ignored keys",
       R"({"browser_path":"/x","usage_model_prices":{"a":[1]},"usage_speech_prices":null})",
       [](const Config& c) { EXPECT_EQ(c.Provider, "custom"); }},
  };
  // The cases also cover regional target languages being dropped, the workspace path being
  // cleaned, and unused keys being ignored; each case rewrites config.json, so they do not depend
  // on each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.doc);
    Result<Config> got = Load(path_);
    ASSERT_TRUE(got) << got.error().Text();
    c.check(*got);
  }
}

TEST_F(ConfigTest, MissingFileIsToldApart) {
  Result<Config> got = Load(path_);
  ASSERT_FALSE(got);
  // A missing file is ErrNotExist, wrapping the open error, while a present but malformed file is
  // not, so callers can tell a first run from a broken file.
  EXPECT_TRUE(Is(got.error(), ErrNotExist));
  EXPECT_EQ(got.error().Text(),
            "settings: read " + path_ + ": open " + path_ + ": no such file or directory");
  write("{");
  EXPECT_FALSE(Is(Load(path_).error(), ErrNotExist));
}

// The input mixes legacy keys, ignored keys and unsorted regions, so the saved text shows what
// Save drops, orders and escapes, and the reload must equal the loaded record.
TEST_F(ConfigTest, SaveWritesTheNormalisedRecord) {
  write(R"({"tts_provider":"openai","tts_voice":"alloy","voice_source":"cloud",)"
        R"("browser_path":"/b","usage_model_prices":1,"dictation_no_polish":false,)"
        R"("speech_regions":{"minimax":"intl","dashscope":"cn"},"hotkey":"Alt+<&>"})");
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_FALSE(Save(path_, *cfg));

  const std::string out = read();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The second-to-last byte is not a newline, so the file ends in exactly one newline.
  EXPECT_NE(out[out.size() - 2], '\n');
  EXPECT_EQ(out.substr(0, 16), "{\n  \"provider\": ");
  EXPECT_NE(out.find("\"Alt+\\u003c\\u0026\\u003e\""), std::string::npos);
  Result<json::Value> doc = json::Parse(out);
  ASSERT_TRUE(doc) << doc.error().Text();
  for (const char* key :
       {"provider", "auth", "usage_currency", "sensitive_paths", "asr_hotwords"}) {
    EXPECT_TRUE(doc->contains(key)) << key;
  }
  for (const char* key :
       {"tts_voice", "voice_source", "dictation_no_polish", "browser_path", "usage_model_prices",
        "usage_speech_prices", "conversation_model", "dictation_target_language", "asr_language"}) {
    EXPECT_FALSE(doc->contains(key)) << key;
  }
  EXPECT_EQ((*doc)["tts_voices"]["openai"], (json::Value{{"zh", "alloy"}, {"en", ""}}));
  EXPECT_LT(out.find("\"dashscope\""), out.find("\"minimax\""));  // map members sorted

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<Config> again = Load(path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *cfg);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  const std::string old = R"({"persona":"keep me"})";
  write(old);
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg);

  Config noWorkspace = *cfg;
  noWorkspace.Workspace = "";
  // Save validates before it writes: a record without a workspace is refused with this exact text,
  // and a bad accent is refused too.
  EXPECT_EQ(Save(path_, noWorkspace).Text(), "settings: workspace is required");
  Config bad = *cfg;
  bad.Accent = "pink";
  EXPECT_TRUE(Save(path_, bad));

  // A disk that takes no more than a few bytes: the write fails part way.
  struct rlimit saved {};
  // RLIMIT_FSIZE caps the size of any file the process writes. With SIGXFSZ ignored, a write past
  // 16 bytes fails with an error instead of ending the process. Both the limit and the handler are
  // restored before any assertion, so a failing check cannot leave the test process limited.
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &tiny);
  Error err = Save(path_, *cfg);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("settings: write: ", 0), 0u) << err.Text();
  // The wrapped error keeps its underlying file-size cause reachable through Is.
  EXPECT_TRUE(Is(err, ErrFileTooLarge)) << err.Text();  // the cause is kept

  EXPECT_EQ(read(), old);
  // The failed write's temporary, named with the .config- prefix, must have been removed.
  for (const auto& e : fs::directory_iterator(dataDir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".config-", 0), std::string::npos)
        << "temporary file left behind: " << e.path();
  }
}

TEST_F(ConfigTest, ASaveIsDoneOnceTheNewFileIsRenamedIntoPlace) {
  const std::string old = R"({"persona":"keep me"})";
  write(old);
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg);
  cfg->Persona = "the new one";
  struct Case {
    // Failures before the rename leave the old file and are reported. A failure of the folder sync
    // after the rename is not reported, because the new content is already in place.
    const char* step;   // the step of the atomic write that fails with an I/O error
    const char* op;     // the system call that fails there
    const char* error;  // what Save reports; empty: nothing
    bool replaced;
  };
  const Case cases[] = {
      {"sync", "sync", "settings: sync: ", false},
      {"rename", "rename", "settings: commit ", false},
      // The folder's sync after the rename: the new file is in place, and the failure ignored.
      {"syncdir", "sync", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    write(old);
    // The hook is consulted at each named step of the atomic write; returning an error makes that
    // step fail as its system call would, and nullptr lets every other step run. It is cleared
    // right after Save so later Loads are unaffected.
    detail::SetAtomicWriteFault([&](std::string_view step) -> Error {
      return step == c.step ? PathErr(c.op, dataDir_, EIO) : nullptr;
    });
    Error err = Save(path_, *cfg);
    detail::SetAtomicWriteFault(nullptr);
    // An empty expected error means Save must succeed.
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    }
    Result<Config> now = Load(path_);
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(now->Persona, c.replaced ? "the new one" : "keep me");
    for (const auto& e : fs::directory_iterator(dataDir_)) {
      // After each case, success or failure alike, no temporary may remain in the data folder.
      EXPECT_FALSE(IsConfigTemporary(e.path().filename().string())) << e.path();
    }
  }
}

TEST_F(ConfigTest, ASaveKilledMidWayLeavesATemporaryTheSweepRecognises) {
  const std::string old = R"({"persona":"keep me"})";
  write(old);
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg);
  // The default action of SIGXFSZ ends the process in the middle of its write.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit tiny {};
        getrlimit(RLIMIT_FSIZE, &tiny);
        tiny.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &tiny);
        (void)Save(path_, *cfg);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(read(), old);
  // Besides the untouched file (and the default workspace folder Load made): the temporary.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dataDir_)) {
    // Only regular files count: the workspace folder Load created is skipped.
    if (e.is_regular_file() && e.path().filename() != "config.json") {
      left.push_back(e.path().filename().string());
    }
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsConfigTemporary(left[0])) << left[0];
  // Near misses of the temporary pattern are refused: a wrong suffix, a shorter random part, a
  // non-alphanumeric character, and a missing leading dot.
  for (const char* other : {"config.json", ".config-a1b2c3.json.x", ".config-a1b2.json",
                            ".config-a1b2c!.json", "config-a1b2c3.json"}) {
    EXPECT_FALSE(IsConfigTemporary(other)) << other;
  }
}

// Current's revision is 4. An edit made at revision 4 wins, an edit at revision 3 loses, and an
// unedited candidate follows current even at revision 9. The target language and the revision
// always come from current, and the edited flag survives only where the candidate's edit won.
TEST(ConfigValuesTest, ReconcileDictationPreferences) {
  Config current;
  current.DictationTargetLanguage = "ja";
  current.DictationCloudEnhance = true;
  current.DictationPreferenceRevision = 4;
  struct Case {
    const char* name;
    bool edited;
    uint64_t revision;
    bool wantEnhance;
  };
  const Case cases[] = {
      {"untouched consent follows current", false, 9, true},
      {"stale edit loses", true, 3, true},
      {"current edit wins", true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cand;
    cand.DictationTargetLanguage = "fr";
    cand.DictationConsentEdited = c.edited;
    cand.DictationPreferenceRevision = c.revision;
    Config got = ReconcileDictationPreferences(cand, current);
    EXPECT_EQ(got.DictationTargetLanguage, "ja");
    EXPECT_EQ(got.DictationCloudEnhance, c.wantEnhance);
    EXPECT_EQ(got.DictationPreferenceRevision, 4u);
    EXPECT_EQ(got.DictationConsentEdited, c.edited && !c.wantEnhance);
  }
  // A name trimmed of surrounding spaces and a trailing newline is accepted; a newline inside it
  // is refused.
  EXPECT_FALSE(ValidatePersona(" Ada\n", "x"));
  EXPECT_EQ(ValidatePersona("A\nB", "").Text(), "settings: persona_name must be one line");
  EXPECT_EQ(NormalizeDictationTargetLanguage(" zh-Hant "), "zh-Hant");
  Config blanks;
  blanks.DictationHotkey = "   ";
  // A hotkey of only spaces counts as unset and falls back to the default.
  EXPECT_EQ(blanks.DictationKey(), "Ctrl+Alt+D");
}

}  // namespace
}  // namespace qv::settings
