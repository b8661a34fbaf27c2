/*
 * Table tests for the recognisers: normal and polite keys, phrase-set membership, local queries,
 * reminder parsing in both languages, the loose matcher and word splitter, remember requests and
 * attention phrases. Each case runs under SCOPED_TRACE with its input text, so a failure names the
 * utterance.
 */
#include "internal/runtimehost/utterances/intents.h"

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"

namespace qv::runtimehost {
namespace {

TEST(NormalizeIntent, KeysAndPoliteKeys) {
  struct Case {
    std::string text, normal, polite;
  };
  // "请" and "please please" show politeTrim reducing a key to "". "a\xff" shows an invalid byte
  // coming back as the UTF-8 encoding of U+FFFD.
  const Case cases[] = {
      {"What's the time?", "whatsthetime", "whatsthetime"},
      {"结束会话。", "结束会话", "结束会话"},
      {"  End session. ", "endsession", "endsession"},
      {"「停止播报」！", "停止播报", "停止播报"},
      {"Please, what's the time?", "pleasewhatsthetime", "whatsthetime"},
      {"what time is it please", "whattimeisitplease", "whattimeisit"},
      {"帮我取消提醒吧", "帮我取消提醒吧", "取消提醒"},
      {"请", "请", ""},
      {"please please", "pleaseplease", ""},
      {"ÉTÉ", "été", "été"},
      {" ，。?! ", "", ""},
      {"a\xff", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizeIntent(c.text), c.normal);
    EXPECT_EQ(politeTrim(normalizeIntent(c.text)), c.polite);
  }
}

TEST(Intents, CommandSets) {
  struct Case {
    std::string text;
    bool end, cancel, stopSpeech, stopWord, confirmCancel, cancelReminders;
  };
  // The stopWord column is the union of the stop-speech and short-stop sets. "never mind"
  // normalizes to "nevermind", which only confirmationCancel holds.
  const Case cases[] = {
      {"End session.", true, false, false, false, false, false},
      {"关闭麦克风", true, false, false, false, false, false},
      {"取消", false, true, false, false, true, false},
      {"Cancel", false, true, false, false, true, false},
      {"abort the task", false, true, false, false, false, false},
      {"stop", false, false, true, true, false, false},
      {"Shut up!", false, false, true, true, false, false},
      {"停", false, false, false, true, false, false},
      {"等一下。", false, false, false, true, false, false},
      {"hold on", false, false, false, true, false, false},
      {"never mind", false, false, false, false, true, false},
      {"取消提醒", false, false, false, false, false, true},
      {"请取消所有提醒吧", false, false, false, false, false, true},
      {"Cancel all reminders please", false, false, false, false, false, true},
      {"what is the weather", false, false, false, false, false, false},
      {"。。 ", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string key = normalizeIntent(c.text);
    EXPECT_EQ(inEndSessionIntents(key), c.end);
    EXPECT_EQ(inCancelIntents(key), c.cancel);
    EXPECT_EQ(inStopSpeechIntents(key), c.stopSpeech);
    EXPECT_EQ(inStopSpeechIntents(key) || inShortStopIntents(key), c.stopWord);
    EXPECT_EQ(inConfirmationCancel(key), c.confirmCancel);
    // cancelRemindersIntent takes the raw text and builds the polite key itself. That is why
    // "请取消所有提醒吧" loses both "请" and "吧" and matches.
    EXPECT_EQ(cancelRemindersIntent(c.text), c.cancelReminders);
  }
}

TEST(Intents, LocalQueries) {
  using enum localQuery;
  struct Case {
    std::string text;
    localQuery want;
  };
  // "帮我看看磁盘还剩多少" keeps "看看" after the polite prefix is removed and misses, while "硬盘还有多少空间吧" loses
  // only its suffix and matches.
  const Case cases[] = {
      {"Please, what's the time?", queryTime},
      {"what time is it please", queryTime},
      {"现在几点了？", queryTime},
      {"请问现在几点", queryNone},
      {"今天星期几", queryDate},
      {"What's the date?", queryDate},
      {"帮我看看磁盘还剩多少", queryNone},
      {"硬盘还有多少空间吧", queryDisk},
      {"How much disk space is left?", queryDisk},
      {"what time is it in Tokyo", queryNone},
      {"", queryNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(localQueryIntent(c.text), c.want);
  }
}

TEST(Intents, Reminders) {
  struct Case {
    std::string text;
    bool ok;
    Duration after;
    std::string thing;
  };
  // The two comma cases differ only in a space. Without " to " in the raw text, findTo finds
  // nothing and the thing is empty, even though the duration parses.
  const Case cases[] = {
      {"5分钟后提醒我喝水吧", true, minutes(5), "喝水"},
      {"5分钟后提醒我", true, minutes(5), ""},
      {"请十分钟后提醒我，开会！", true, minutes(10), "开会"},
      {"一个半小时后提醒我 关 火", true, minutes(90), "关 火"},
      {"倒计时三分钟", true, minutes(3), ""},
      {"倒计时", false, {}, ""},
      {"倒计时三", false, {}, ""},
      {"提醒我5分钟后", false, {}, ""},
      {"后提醒我喝水", false, {}, ""},
      {"remind me in ten minutes to call mom", true, minutes(10), "call mom"},
      {"Remind me in 5 minutes To stretch.", true, minutes(5), "stretch"},
      {"in ten minutes remind me to call mom", true, minutes(10), "call mom"},
      {"set a timer for 2 minutes", true, minutes(2), ""},
      {"timer for 90 seconds", true, seconds(90), ""},
      {"please remind me in 5 minutes", true, minutes(5), ""},
      {"Please remind me in an hour and a half please", true, minutes(90), ""},
      {"in 5 minutes remind me", true, minutes(5), ""},
      {"remind me in five minutes,to drink", true, minutes(5), ""},
      {"remind me in five minutes, to drink", true, minutes(5), "drink"},
      {"remind me to call mom in ten minutes", false, {}, ""},
      {"in ten minutes remind me about lunch", false, {}, ""},
      {"set a timer for", false, {}, ""},
      {"remind me in 5 minutes to 喝水", false, {}, ""},
      {"remind me in twenty-five minutes to check the oven", true, minutes(25), "check the oven"},
      {"what time is it", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    reminderRequest r = reminderIntent(c.text);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.after, c.after);
    EXPECT_EQ(r.thing, c.thing);
  }
}

TEST(Intents, LooseMatchAndWords) {
  // The space inside "提 醒我" is skipped while matching, but the "：" after the word is returned with
  // the rest.
  EXPECT_EQ(afterLoose("5分钟后，提 醒我：喝水。", "提醒我"), "：喝水。");
  // Checks the restart rule: the second "提" restarts the match at 1 instead of dropping it.
  EXPECT_EQ(afterLoose("提提醒我x", "提醒我"), "x");
  EXPECT_EQ(afterLoose("REMIND me", "remind"), " me");
  EXPECT_EQ(afterLoose("提醒", "提醒我"), "");
  EXPECT_EQ(englishWords("Don't-forget, the  MILK!"),
            (std::vector<std::string>{"dont", "forget", "the", "milk"}));
  EXPECT_EQ(englishWords(" \t "), std::vector<std::string>{});
  EXPECT_EQ(reminderThing("「喝水吧」。"), "喝水");
  EXPECT_EQ(reminderThing("一下"), "");
  EXPECT_EQ(reminderThing("，。"), "");
}

TEST(Intents, Remember) {
  struct Case {
    std::string text;
    bool ok, bare;
    std::string content;
  };
  // These cases pin the separator rules: "记住：" alone and "Remember." are bare. "remember that" and
  // "记住明天开会" lack a separator and are rejected.
  const Case cases[] = {
      {"请记住", false, false, ""},
      {"记住：", true, true, ""},
      {"帮我记住", true, true, ""},
      {"帮我 记住：明天开会", true, false, "明天开会"},
      {"记住:  车停在B2 ", true, false, "车停在B2"},
      {"Remember that: the code is blue", true, false, "the code is blue"},
      {"remember that the code is blue", true, false, "the code is blue"},
      {"REMEMBER: x", true, false, "x"},
      {"Note that: parking is on level 2", true, false, "parking is on level 2"},
      {"remember", true, true, ""},
      {"Remember.", true, true, ""},
      {"remember that", false, false, ""},
      {"记住明天开会", false, false, ""},
      {"do you remember", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rememberRequest r = rememberContent(c.text);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.bare, c.bare);
    EXPECT_EQ(r.content, c.content);
  }
}

TEST(Intents, AttentionInBothLanguages) {
  using enum attentionIntentKind;
  struct Case {
    std::string text;
    attentionIntentKind want;
  };
  // These phrases come from the two message catalogs, so changing the catalog text changes which
  // of these cases pass.
  const Case cases[] = {
      {"Read perception notices.", attentionRead},
      {"read sensory notices", attentionRead},
      {"播报感知消息", attentionRead},
      {"继续播报感官消息", attentionContinue},
      {"Continue perception notices!", attentionContinue},
      {"read the news", attentionNone},
      {"", attentionNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attentionIntent(c.text), c.want);
  }
}

}  // namespace
}  // namespace qv::runtimehost
