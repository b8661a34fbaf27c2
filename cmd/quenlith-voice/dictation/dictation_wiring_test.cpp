/*
 * Checks two pure parts of the dictation wiring. One is how the configured target language is
 * normalised. The other is which recovery recogniser, piece limit and stream opener recoveryFor
 * chooses for each plan and cloud provider, including the silent degradation when a cloud
 * recogniser cannot be built.
 */
#include "cmd/quenlith-voice/dictation/dictation_wiring.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/speech_keys_testing.h"

namespace qv::cmd {
namespace {

TEST(DictationWiring, NextTargetLanguage) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Surrounding spaces are trimmed, but case must match exactly: "JA" and "zh-hans" are rejected,
  // as is the unknown "xx".
  for (const Case& c : {Case{"ja", "ja"}, Case{" zh-Hant ", "zh-Hant"}, Case{"JA", ""},
                        Case{"zh-hans", ""}, Case{"xx", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    settings::Config cfg;
    cfg.DictationTargetLanguage = c.in;
    EXPECT_EQ(nextTargetLanguage(cfg), c.want);
  }
}

TEST(DictationWiring, RecoveryRecogniserForThePlan) {
  struct Case {
    const char* name;
    bool ready, onDevice;
    std::string provider;
    std::map<std::string, std::string> keys;  // "vendor.field" -> value
    bool built;
    Duration limit;
    bool stream;
  };
  // Each case lists whether a recogniser is built, its piece limit and whether a stream opener
  // comes with it; openai without a key shows a failed cloud build leaving everything empty.
  const std::vector<Case> cases = {
      {"recognition not ready",
       false,
       false,
       "openai",
       {{"openai.api_key", "k"}},
       false,
       Duration(0),
       false},
      {"on-device", true, true, "", {}, true, std::chrono::seconds(60), false},
      {"xfyun",
       true,
       false,
       "xfyun",
       {{"xfyun.app_id", "a"}, {"xfyun.api_key", "k"}, {"xfyun.api_secret", "s"}},
       true,
       std::chrono::seconds(55),
       false},
      {"quenlith", true, false, "quenlith", {}, true, std::chrono::seconds(55), false},
      {"openai sends the whole recording",
       true,
       false,
       "openai",
       {{"openai.api_key", "k"}},
       true,
       Duration(0),
       false},
      {"doubao streams each dictation",
       true,
       false,
       "doubao",
       {{"doubao.api_key", "k"}},
       true,
       Duration(0),
       true},
      {"a cloud recogniser that cannot be built degrades silently",
       true,
       false,
       "openai",
       {},
       false,
       Duration(0),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.ASRProvider = c.provider;
    voicePlan plan;
    plan.recognitionReady = c.ready;
    plan.useLocalASR = c.onDevice;
    dictationInputs in;
    in.cfg = &cfg;
    in.plan = &plan;
    // The keys enter as speech credentials of the form "vendor.field".
    in.keys = settings::CredentialSnapshot({}, speechKeysOf(c.keys));
    // A session token, which the case for the account-backed quenlith provider relies on.
    in.account.token = [] { return std::string("session"); };
    in.messages = i18n::NewCurrent("en");
    recoveryParts r = recoveryFor(in);
    EXPECT_EQ(r.retranscriber != nullptr, c.built);
    // A close function exists exactly when a recogniser was built.
    EXPECT_EQ(static_cast<bool>(r.close), c.built);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.streams != nullptr, c.stream);
    if (r.close) {
      // Closes each built recogniser so the test leaves no client open; closing returns no error.
      EXPECT_FALSE(r.close());
    }
  }
}

}  // namespace
}  // namespace qv::cmd
