/*
 * A table test: each case answers getenv from a map, then checks both the tag systemLocale returns
 * and the language i18n::Resolve chooses from that tag when the language setting is empty.
 */
#include "cmd/quenlith-voice/startup/startup_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/i18n/messages.h"

namespace qv::cmd {
namespace {

TEST(SystemLocale, PreferenceOrderAndLanguageChoice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string locale;
    std::string lang;  // Resolve with an empty language setting
  };
  const Case cases[] = {
      {"nothing set", {}, "", "en"},
      {"LANG", {{"LANG", "zh_CN.UTF-8"}}, "zh-CN", "zh"},
      {"LC_ALL over LANG", {{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en-GB", "en"},
      {"LC_MESSAGES over LANG", {{"LC_MESSAGES", "zh_TW"}, {"LANG", "en_US"}}, "zh-TW", "zh"},
      {"LANGUAGE list first", {{"LANGUAGE", "zh_CN:en_US"}, {"LANG", "en_US.UTF-8"}}, "zh-CN", "zh"},
      {"empty LANGUAGE ignored", {{"LANGUAGE", ""}, {"LANG", "zh_HK.UTF-8"}}, "zh-HK", "zh"},
      {"C locale", {{"LANG", "C.UTF-8"}}, "", "en"},
      {"variant dropped", {{"LANG", "de_DE@euro"}}, "de-DE", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names that are not in the map answer nullptr, as an unset variable does; the returned
    // pointers stay valid while the case's map lives.
    auto getenv = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string locale = systemLocale(getenv);
    EXPECT_EQ(locale, c.locale);
    // Per the table, zh-CN, zh-TW and zh-HK resolve to "zh", while en-GB, de-DE and the empty tag
    // resolve to "en".
    EXPECT_EQ(i18n::Resolve("", locale), c.lang);
  }
}

}  // namespace
}  // namespace qv::cmd
