/*
 * Derives a language tag from the locale environment variables: the first colon-separated entry of
 * LANGUAGE when it gives a non-empty tag, otherwise the first non-empty value among LC_ALL,
 * LC_MESSAGES and LANG.
 */
#include "cmd/quenlith-voice/startup/startup_locale.h"

namespace qv::cmd {
namespace {

// "zh_CN.UTF-8@variant" -> "zh-CN".
std::string tag(std::string_view v) {
  // Codeset and modifier are cut off: "de_DE@euro" becomes "de_DE", then "de-DE".
  size_t end = v.find_first_of(".@");
  if (end != std::string_view::npos) v = v.substr(0, end);
  std::string out(v);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  if (out == "C" || out == "POSIX") return "";
  return out;
}

}  // namespace

std::string systemLocale(const std::function<const char*(const char*)>& getenv) {
  if (const char* list = getenv("LANGUAGE"); list != nullptr && *list != '\0') {
    std::string_view l(list);
    // A LANGUAGE whose first entry is C or POSIX falls through to the other variables.
    std::string first = tag(l.substr(0, l.find(':')));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    // The first variable that is set decides even when its tag is empty, so LC_ALL=C stops the
    // search before LANG.
    if (v != nullptr && *v != '\0') return tag(v);
  }
  return "";
}

}  // namespace qv::cmd
