#pragma once
// The system's preferred language on Linux, for choosing the interface language at start-up:
// the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES or LANG, as the C library reads them.

#include <functional>
#include <string>
#include <string_view>

namespace qv::cmd {

// The preferred locale as a language tag ("zh-CN", "en-US"); empty when none is set or the
// setting is the plain "C"/"POSIX" locale. `getenv` is replaceable for tests.
std::string systemLocale(const std::function<const char*(const char*)>& getenv);

}  // namespace qv::cmd
