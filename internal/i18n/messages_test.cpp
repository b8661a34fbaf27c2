/*
 * Checks the English and Chinese message catalogs and the language choice built on them. Most
 * tests flatten a Messages table into a map from name to text through ForEachText, then compare
 * the two maps field by field. The checks are: each field visited once, each text non-empty,
 * printf placeholders agreeing between languages, pinned texts exact, and each table kept to its
 * own script and platform. Placeholder comparison goes through a small parser of Go-style verbs.
 * The last tests cover how Resolve, For and Current pick a table from a setting and a locale, and
 * that reads racing a language switch always see one whole table.
 */
#include "internal/i18n/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/i18n/fields.h"

namespace qv::i18n {
namespace {

// Flattens a catalog into a map sorted by field name. emplace keeps the first text if a name
// repeats, so a duplicate name shows up as a map smaller than kTexts rather than as an overwrite.
std::map<std::string, std::string> texts(const Messages &m) {
  std::map<std::string, std::string> out;
  ForEachText(m, [&](std::string_view name, const std::string_view &text) {
    out.emplace(std::string(name), std::string(text));
  });
  return out;
}

// One printf placeholder: the argument it takes (1-based) and its verb.
struct Placeholder {
  int arg;
  char verb;
  // Orders by argument first, then verb. After sorting, equal placeholders sit at the same
  // positions, so vector equality compares two lists as multisets.
  bool operator<(const Placeholder &o) const { return arg != o.arg ? arg < o.arg : verb < o.verb; }
  bool operator==(const Placeholder &o) const { return arg == o.arg && verb == o.verb; }
};

// Parses Go printf placeholders: flags, width, precision and an explicit [n]
// index before or after them. Returns false on a malformed directive (a '%'
// with no verb).
bool parsePlaceholders(std::string_view s, std::vector<Placeholder> *out) {
  // next is the argument an unindexed verb takes. After any verb it becomes that verb's argument
  // plus one, as in Go, so "%[2]d %s" gives {2,'d'} then {3,'s'}.
  int next = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Steps past the '%'. A second '%' is the literal escape, and the loop's own increment then
    // skips it.
    ++i;
    if (i < s.size() && s[i] == '%') continue;
    int explicitArg = 0;
    // Reads an optional "[n]" at the cursor and leaves the cursor just after ']'. A missing '[' is
    // fine, while an unclosed or empty bracket makes the directive malformed.
    auto readIndex = [&]() -> bool {
      if (i >= s.size() || s[i] != '[') return true;
      size_t close = s.find(']', i);
      if (close == std::string_view::npos || close == i + 1) return false;
      explicitArg = std::stoi(std::string(s.substr(i + 1, close - i - 1)));
      i = close + 1;
      return true;
    };
    while (i < s.size() && std::string_view("+-# 0").find(s[i]) != std::string_view::npos) ++i;
    if (!readIndex()) return false;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (!readIndex()) return false;
    // Any ASCII letter counts as a verb, so Go's %v and %w in the notice texts parse like %s and
    // %d. A lone '%' at the end of a text fails here.
    if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) return false;
    // explicitArg stays 0 when no index was read, which is unambiguous because Go indexes start at
    // 1.
    int arg = explicitArg ? explicitArg : next;
    out->push_back({arg, s[i]});
    next = arg + 1;
  }
  return true;
}

// The number of string_view fields in Messages. The static_assert below fails to compile when a
// field is added or removed without updating this.
constexpr size_t kTexts = 1084;

TEST(CatalogTablesTest, WalkCoversEveryFieldOnce) {
  // Holds only if Messages is nothing but kTexts string_views with no padding or other members.
  // That is what lets the offset checks below treat it as a flat array.
  static_assert(sizeof(Messages) == kTexts * sizeof(std::string_view),
                "the catalog holds only texts");
  for (const Messages *m : {&En(), &Zh()}) {
    std::set<std::ptrdiff_t> offsets;
    std::set<std::string> names;
    const char *base = reinterpret_cast<const char *>(m);
    ForEachText(*m, [&](std::string_view name, const std::string_view &text) {
      // Takes the field's address through the reference ForEachText passes, so this records which
      // slot was visited.
      offsets.insert(reinterpret_cast<const char *>(&text) - base);
      names.insert(std::string(name));
    });
    // kTexts distinct offsets, with the first and last pinned to the first and last string_view
    // slots, mean the walk reaches all fields, each once.
    ASSERT_EQ(offsets.size(), kTexts) << "a field is visited twice or a visit is missing";
    EXPECT_EQ(names.size(), kTexts) << "two fields share a name";
    EXPECT_EQ(*offsets.begin(), 0);
    EXPECT_EQ(*offsets.rbegin(),
              static_cast<std::ptrdiff_t>(sizeof(Messages) - sizeof(std::string_view)));
  }
}

TEST(CatalogTablesTest, EveryTextFilledAndPlaceholdersAgree) {
  auto en = texts(En());
  auto zh = texts(Zh());
  ASSERT_EQ(en.size(), kTexts);
  ASSERT_EQ(zh.size(), kTexts);
  for (const auto &[name, enText] : en) {
    SCOPED_TRACE(name);
    // at() throws if the Chinese table lacks a name the English one has, and the throw fails the
    // test too.
    const std::string &zhText = zh.at(name);
    EXPECT_FALSE(enText.empty());
    EXPECT_FALSE(zhText.empty());
    std::vector<Placeholder> a, b;
    ASSERT_TRUE(parsePlaceholders(enText, &a)) << enText;
    ASSERT_TRUE(parsePlaceholders(zhText, &b)) << zhText;
    // Sorting lets the Chinese text use the same arguments in another order. English "It's
    // %[2]d:%02[3]d %[1]s" and Chinese "现在是%[1]s %[2]d 点 %[3]d 分" both sort to {1,s},{2,d},{3,d}.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "en: " << enText << "\nzh: " << zhText;
    // Every argument from 1 to the highest is used, so callers pass them all in
    // order.
    std::set<int> used;
    for (const Placeholder &p : a) used.insert(p.arg);
    if (!used.empty()) {
      // A gap fails here: arguments {1,3} give a set of size 2 against a highest of 3. Only the
      // English list is checked, since the Chinese one must already equal it.
      EXPECT_EQ(static_cast<int>(used.size()), *used.rbegin()) << enText;
    }
  }
}

TEST(CatalogTablesTest, ReasonedPairsCarryOneReason) {
  for (const Messages *m : {&En(), &Zh()}) {
    const auto &s = m->Speech;
    // Each pair holds a Bare text and a With text. Only the With form takes the reason, as exactly
    // one %s at argument 1, in both tables.
    for (const ReasonedText *r : {&s.CloudFailedNoLocal, &s.CloudFailedLocal, &s.CloudLostKept,
                                  &s.SpeakFailedNoLocal, &s.SpeakFailedLocal}) {
      SCOPED_TRACE(r->With);
      std::vector<Placeholder> bare, with;
      ASSERT_TRUE(parsePlaceholders(r->Bare, &bare));
      ASSERT_TRUE(parsePlaceholders(r->With, &with));
      EXPECT_TRUE(bare.empty());
      EXPECT_EQ(with, (std::vector<Placeholder>{{1, 's'}}));
    }
  }
}

TEST(CatalogTablesTest, QuotedRowsAreExact) {
  struct Case {
    const char *name;
    const char *en;  // nullptr where only the Chinese text is fixed
    const char *zh;  // nullptr where only the English text is fixed
  };
  // Texts are looked up by dotted section and field names, and nested ReasonedText fields add a
  // third part such as ".With". A nullptr side is not compared.
  const Case cases[] = {
      {"Notice.ConfigFileInvalid",
       "The configuration file is invalid. Repair it, then restart the app.", nullptr},
      {"Notice.WorkspaceFailed",
       "The default workspace could not be created. Fill one in yourself.", nullptr},
      {"Notice.ModelRootInvalid", "The on-device model location is invalid. Reinstall the app.",
       nullptr},
      {"Notice.ModelDirUnwritable",
       "The model folder cannot be written. Check disk permissions or free "
       "space.",
       nullptr},
      {"Notice.WindowClosed", "The window is closed, so the settings did not take effect.",
       nullptr},
      {"Notice.VaultPartialMigration",
       "Some old keys could not be read; the app will retry next launch.", nullptr},
      {"Notice.SaveRestoreFailed",
       "The new settings would not start (%v), and neither would the old ones "
       "(%v). Quit and "
       "start again",
       "新设置起不来（%v），旧设置也起不来（%v）；请退出重开"},
      {"Notice.AuditionWriteFailed",
       "The audition file could not be written: ", "写不出试听文件："},
      {"TaskStatus.Unknown", "Could not be confirmed", "没法确认"},
      {"TaskStatus.Pending", "Waiting for confirmation", "等待确认"},
      {"Local.TimeFmt", "It's %[2]d:%02[3]d %[1]s", "现在是%[1]s %[2]d 点 %[3]d 分"},
      {"Local.DateFmt", "Today is %[3]s, %[1]s %[2]d", "今天是%[1]s %[2]d 日，%[3]s"},
      {"Local.Separator", ". ", "。"},
      {"Attention.Truncated", " (shortened)", "（已截短）"},
      {"Attention.ReadHint", "Say ‘read perception notices’ to read retained unread events.",
       "说“播报感知消息”读取未播事件。"},
      {"Voice.PhraseOverwrite", "overwrite", "覆盖"},
      {"Speech.CloudFailedNoLocal.With",
       "Online recognition failed (%s); there is no on-device model, so this "
       "sentence is lost.",
       "在线识别失败（%s）；本机没有模型，这句听不到。"},
      {"Speech.OfficialSignedOut", "signed out", "登录已过期"},
      {"Panel.Detail.ArgSizeFmt", " (%d lines · %d characters)", "（%d 行 · %d 字）"},
      {"Tray.Title", "Quenlith Voice", "Quenlith 语音"},
      {"VoiceStrip.ChineseTraditionalShort", "繁中", "繁体"},
      {"Guide.EndpointHTTP",
       "The endpoint needs https:// (loopback excepted) and no query string or "
       "user info.",
       "接口地址要用 https://，本机回环除外，且不能带查询串或用户信息。"},
      {"History.RetentionNever", "Never", "不留"},
      {"Vocabulary.UsageFmt", "%d / %d words · %d / %d characters", "%d / %d 个 · %d / %d 字"},
      {"Feedback.LoginResendButtonFmt", "Resend %ds", "重发 %ds"},
      {"TopUp.AmountHint", "$2–$200, up to two decimal places", "金额范围 $2–$200，最多两位小数"},
      {"Settings.SenseConfirmTitle", "Enable \"%s\"?", "启用「%s」？"},
      {"Settings.ProviderLabelKimi", "Kimi (Moonshot)", "Kimi（月之暗面）"},
      {"Settings.UpdateRollbackFailed",
       "Rollback failed. Restore .quenlith-update.*/previous beside the install folder yourself.",
       "回滚失败，请手动恢复安装目录旁的 .quenlith-update.*/previous"},
      {"Speech.CloudFailedLocal.Bare", "Online recognition failed; using the on-device transcript.",
       "在线识别失败；改用本机识别的文字。"},
      {"Speech.CloudFailedLocal.With",
       "Online recognition failed (%s); using the on-device transcript.",
       "在线识别失败（%s）；改用本机识别的文字。"},
      {"Speech.CloudLostKept.Bare",
       "Online recognition failed; this sentence was not transcribed, and its audio is kept on "
       "this computer.",
       "在线识别失败；这句没有转写，录音保存在这台电脑上。"},
      {"Speech.CloudLostKept.With",
       "Online recognition failed (%s); this sentence was not transcribed, and its audio is kept "
       "on this computer.",
       "在线识别失败（%s）；这句没有转写，录音保存在这台电脑上。"},
      {"Speech.SpeakFailedLocal.Bare", "Online speech failed; using the on-device voice.",
       "在线播报失败；改用本机语音。"},
      {"Speech.SpeakFailedLocal.With", "Online speech failed (%s); using the on-device voice.",
       "在线播报失败（%s）；改用本机语音。"},
      {"Speech.SpeakFailedNoLocal.Bare",
       "Online speech failed; there is no on-device voice, so this part is silent.",
       "在线播报失败；本机没有语音模型，这部分不播报。"},
      {"Speech.SpeakFailedNoLocal.With",
       "Online speech failed (%s); there is no on-device voice, so this part is silent.",
       "在线播报失败（%s）；本机没有语音模型，这部分不播报。"},
      {"Notice.StartupUnavailable",
       "Opening at login needs the installed program. Run the program scripts/run.sh builds.",
       "开机启动需要安装好的程序，请运行 scripts/run.sh 构建的程序。"},
      {"Dictation.Unpermitted", "Needs the accessibility bus and XTest. Copied.",
       "需要辅助功能总线和 XTest，已复制。"},
      {"Dialogs.QuitTitle", "Quit Quenlith Voice", "退出 Quenlith Voice"},
      {"Feedback.ErrKeychain", "Could not save the sign-in; check keyring access", nullptr},
      {"Notice.LaunchAtLoginRestoreFailed",
       "Could not restore startup. Check the system startup applications.", nullptr},
      {"Speech.EchoOff", "Echo cancellation is off", "回声消除已关闭"},
  };
  auto en = texts(En());
  auto zh = texts(Zh());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the name in the English map first, so a misspelled case fails with a message instead
    // of a throw from at(). The Chinese lookup still throws if only that table lacks the name.
    ASSERT_TRUE(en.count(c.name));
    if (c.en != nullptr) {
      EXPECT_EQ(en.at(c.name), c.en);
    }
    if (c.zh != nullptr) {
      EXPECT_EQ(zh.at(c.name), c.zh);
    }
  }
}

TEST(CatalogTablesTest, EachTableSpeaksItsOwnLanguage) {
  // The English table holds Chinese only where it names a language in that language; neither
  // speaks of the other platform's parts.
  const std::set<std::string> namesOfLanguages = {"Settings.LanguageZh",
                                                  "VoiceStrip.ChineseSimplifiedShort",
                                                  "VoiceStrip.ChineseSimplifiedName",
                                                  "VoiceStrip.ChineseTraditionalShort",
                                                  "VoiceStrip.ChineseTraditionalName",
                                                  "VoiceStrip.JapaneseShort",
                                                  "VoiceStrip.JapaneseName"};
  // A coarse test on UTF-8 lead bytes: any byte in range counts, including the one that starts
  // "。". Curly quotes, en dashes and the middle dot start with other bytes, so English texts such
  // as the read hint may use them.
  auto hasHan = [](std::string_view t) {
    // U+3400..U+9FFF are three-byte sequences led by 0xE3..0xE9.
    for (unsigned char c : t) {
      if (c >= 0xE3 && c <= 0xE9) return true;
    }
    return false;
  };
  for (const auto &[name, text] : texts(En())) {
    SCOPED_TRACE(name);
    // Only the listed language-name fields may carry Chinese characters in the English table.
    if (namesOfLanguages.count(name) == 0) {
      EXPECT_FALSE(hasHan(text)) << text;
    }
  }
  for (const Messages *m : {&En(), &Zh()}) {
    for (const auto &[name, text] : texts(*m)) {
      SCOPED_TRACE(name);
      // A plain, case-sensitive substring search, which is why both capitalisations of one word
      // are listed. The list bans another platform's vocabulary in both languages.
      for (const char *mac :
           {"this Mac", ".app", "app bundle", "Accessibility access", "System Settings", "Keychain",
            "keychain", "启动盘", "应用包", "钥匙串"}) {
        EXPECT_EQ(text.find(mac), std::string::npos) << text;
      }
    }
  }
}

TEST(CatalogTablesTest, SpokenCommandPhrasesAreDistinct) {
  // The conversation host matches the user's words against these phrases of
  // both tables whatever the active language; a phrase shared by "read" and
  // "continue" would make one command shadow the other.
  std::set<std::string_view> read, more;
  for (const Messages *m : {&En(), &Zh()}) {
    // Two phrases per table for each command, four in all.
    read.insert({m->Attention.Read, m->Attention.ReadLegacy});
    more.insert({m->Attention.Continue, m->Attention.ContinueLegacy});
  }
  // Four per set means no phrase repeats across languages or between a current and a legacy form.
  // Only whole-phrase equality is checked, so the Chinese continue phrase, which contains the read
  // phrase, still passes.
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(more.size(), 4u);
  for (std::string_view r : read) EXPECT_EQ(more.count(r), 0u) << r;
}

TEST(ResolveTest, SettingThenLocaleThenEnglish) {
  struct Case {
    const char *name;
    const char *setting;
    const char *locale;
    const char *want;
  };
  // In these cases a setting that trims and lowercases to "zh" or "en" wins over the locale. Any
  // other setting defers to the locale. The locales shown select Chinese when they begin with "zh"
  // in any case or padding, but "en-zh" selects English. An empty setting with no locale gives
  // English.
  const Case cases[] = {
      {"empty setting follows a Chinese locale", "", "zh-Hans-CN", "zh"},
      {"empty setting follows an English locale", "", "en-US", "en"},
      {"setting trimmed and lowered", " ZH ", "en-US", "zh"},
      {"unknown setting follows a traditional locale", "fr", "zh_TW", "zh"},
      {"unknown setting, no locale", "auto", "", "en"},
      {"English setting beats a Chinese locale", "EN", "zh-Hans", "en"},
      {"locale trimmed and lowered", "", "  ZH-hk\n", "zh"},
      {"locale merely containing zh", "", "en-zh", "en"},
      {"tab-padded setting", "\ten\t", "zh-CN", "en"},
      {"setting padded with Unicode spaces", "\xE3\x80\x80zh\xC2\xA0", "en-US", "zh"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.setting, c.locale), c.want);
  }
}

TEST(ForTest, OnlyExactZhSelectsChinese) {
  // Unlike Resolve, For neither trims nor folds case. It returns the shared tables themselves, so
  // the test compares addresses.
  EXPECT_EQ(&For("zh"), &Zh());
  for (const char *l : {"en", "ZH", " zh", "zh-CN", "", "fr"}) {
    SCOPED_TRACE(l);
    EXPECT_EQ(&For(l), &En());
  }
  // The holder tests below tell the tables apart by this field, so it must differ between
  // languages.
  EXPECT_NE(En().TaskStatus.Running, Zh().TaskStatus.Running);
}

TEST(CurrentTest, SetSwitchesAndEarlierCopiesKeepTheirLanguage) {
  Current cur = NewCurrent("zh");
  ASSERT_TRUE(cur);
  // Get returns a whole Messages value, and this value must keep the Chinese text after the holder
  // switches.
  Messages before = cur.Get();
  EXPECT_EQ(before.TaskStatus.Running, "进行中");

  // Copying the holder shares its state, so a Set through one copy is seen through the other.
  Current shared = cur;  // another part holding the same holder
  cur.Set("en");
  EXPECT_EQ(cur.Get().TaskStatus.Running, "Running");
  EXPECT_EQ(shared.Get().TaskStatus.Running, "Running");
  EXPECT_EQ(before.TaskStatus.Running, "进行中");
  EXPECT_EQ(before.Notice.WindowClosed, Zh().Notice.WindowClosed);

  cur.Set("zh");
  EXPECT_EQ(shared.Get().Dictation.Start, Zh().Dictation.Start);
  // Set matches languages exactly, as For does, so "ZH" selects English.
  cur.Set("ZH");
  EXPECT_EQ(cur.Get().Dictation.Start, En().Dictation.Start);
}

TEST(CurrentTest, AbsentHolderGivesEnglishAndIgnoresSet) {
  // A default-constructed holder is empty: it tests false, reads as English, and Set on it changes
  // nothing.
  Current absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.Get().Panel.Detail.MicOff, En().Panel.Detail.MicOff);
  absent.Set("zh");
  EXPECT_EQ(absent.Get().Panel.Detail.MicOff, En().Panel.Detail.MicOff);
}

TEST(CurrentTest, ReadersRacingWithSetSeeWholeTables) {
  Current cur = NewCurrent("en");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Messages m = cur.Get();
        // Each read must come wholly from one table. If one field matches English and the other
        // does not, the read mixed the two. The check relies on both fields differing between the
        // tables.
        bool first = m.TopUp.Title == En().TopUp.Title;
        bool last = m.Vocabulary.SaveFailed == En().Vocabulary.SaveFailed;
        if (first != last) mixed.fetch_add(1);
      }
    });
  }
  // Even iterations select Chinese and odd ones English, 2000 switches in all.
  for (int i = 0; i < 2000; ++i) cur.Set(i % 2 ? "en" : "zh");
  stop.store(true);
  // Destroying the jthreads joins them, so all reads finish before mixed is checked. stop is set
  // first, or the joins would never return.
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace qv::i18n
