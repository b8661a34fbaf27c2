// Case mapping through ICU's UTF-8 case maps (root locale, full mappings).

#include "internal/base/unicode_case.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace qv {
namespace {

using MapFunc = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

const UCaseMap* rootCaseMap() {
  // Created once and never closed: the mapping calls only read it, from any thread.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return U_FAILURE(status) ? nullptr : m;
  }();
  return map;
}

// Maps s with f; ICU copies ill-formed bytes unchanged. Falls back to ASCII when ICU cannot
// run at all (no case map, or a text too long for its 32-bit lengths).
std::string mapCase(std::string_view s, MapFunc f, std::string (*ascii)(std::string_view)) {
  const UCaseMap* map = rootCaseMap();
  if (map == nullptr || s.size() > INT32_MAX / 4) return ascii(s);
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = f(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                  static_cast<int32_t>(s.size()), &status);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.assign(static_cast<size_t>(n), '\0');
  }
  return ascii(s);
}

}  // namespace

std::string UpperText(std::string_view s) { return mapCase(s, ucasemap_utf8ToUpper, UpperASCII); }

std::string LowerText(std::string_view s) { return mapCase(s, ucasemap_utf8ToLower, LowerASCII); }

}  // namespace qv
