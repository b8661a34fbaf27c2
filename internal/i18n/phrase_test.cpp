/*
 * Tests that a Phrase renders against the English and Chinese tables in several cases: empty, a
 * plain catalog text, literal words, and a two-placeholder text whose arguments are catalog picks
 * or literal words. It also checks that phrases kept across a Current language switch render in
 * the new language, and how equality and Empty treat picks, words and arguments.
 */
#include "internal/i18n/phrase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::i18n {
namespace {

// Builds the two-placeholder key-missing notice: provider fills the first %s and field the second,
// as in "MiniMax is missing Group ID; the voice is unavailable."
Phrase keyMissing(Phrase provider, Phrase field) {
  return Phrase([](const Messages& m) { return m.Notice.PlanTTSCloudKeyMissing; },
                {std::move(provider), std::move(field)});
}

TEST(PhraseTest, SaidInTheLanguageOfTheTableItIsShownWith) {
  const Phrase qwen([](const Messages& m) { return m.Settings.ProviderLabelQwen; });
  const Phrase apiKey([](const Messages& m) { return m.Settings.SpeechFieldAPIKey; });
  struct Case {
    const char* name;
    Phrase phrase;
    std::string en, zh;
  };
  // Pass-through cases take their expectations from En() and Zh() directly; the argument cases
  // spell the full sentence out, so a wrong fill order shows.
  const std::vector<Case> cases = {
      {"nothing", Phrase(), "", ""},
      {"a text without arguments is said as it stands",
       Phrase([](const Messages& m) { return m.Notice.PlanTTSLocalMissing; }),
       std::string(En().Notice.PlanTTSLocalMissing), std::string(Zh().Notice.PlanTTSLocalMissing)},
      {"words from outside the catalog", Phrase::Words("50%"), "50%", "50%"},
      {"arguments are said in the same language", keyMissing(qwen, apiKey),
       "Alibaba Qwen is missing API Key; the voice is unavailable.",
       "通义千问 缺少 API Key，语音播报不可用。"},
      {"words as arguments", keyMissing(Phrase::Words("MiniMax"), Phrase::Words("Group ID")),
       "MiniMax is missing Group ID; the voice is unavailable.",
       "MiniMax 缺少 Group ID，语音播报不可用。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.phrase.In(En()), c.en);
    EXPECT_EQ(c.phrase.In(Zh()), c.zh);
  }
}

TEST(PhraseTest, ANoticeMadeBeforeASwitchReadsInTheNewLanguage) {
  // The same phrase vector is rendered before and after Set("zh"): the catalog pick changes
  // language while the literal words stay identical.
  Current cur = NewCurrent("en");
  const std::vector<Phrase> notices = {
      Phrase([](const Messages& m) { return m.Notice.PlanTTSLocalMissing; }),
      Phrase::Words("disk on fire")};
  EXPECT_EQ(
      In(notices, cur.Get()),
      (std::vector<std::string>{"The on-device speech model is not downloaded.", "disk on fire"}));
  cur.Set("zh");
  EXPECT_EQ(
      In(notices, cur.Get()),
      (std::vector<std::string>{std::string(Zh().Notice.PlanTTSLocalMissing), "disk on fire"}));
}

TEST(PhraseTest, EqualWhenTheyPickTheSameTextsAndWords) {
  // One captureless lambda stored as a Pick, so both phrases below hold the same function pointer
  // that operator== compares.
  const Pick local = [](const Messages& m) { return m.Notice.PlanTTSLocalMissing; };
  EXPECT_EQ(Phrase(local), Phrase(local));
  EXPECT_EQ(Phrase::Words("a"), Phrase::Words("a"));
  EXPECT_FALSE(Phrase(local) == Phrase(local, {Phrase::Words("a")}));
  EXPECT_FALSE(Phrase::Words("a") == Phrase::Words("b"));
  EXPECT_TRUE(Phrase().Empty());
  EXPECT_FALSE(Phrase::Words("a").Empty());
  EXPECT_FALSE(Phrase(local).Empty());
}

}  // namespace
}  // namespace qv::i18n
