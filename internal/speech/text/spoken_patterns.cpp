/*
 * Compiles the shared RE2 patterns that speech shaping uses to find markdown marks, links, web
 * addresses and technical terms. Each is a namespace-scope constant built once during static
 * initialization.
 */
#include "internal/speech/text/spoken_patterns.h"

#include <re2/re2.h>

namespace qv::speech {

const re2::RE2 spokenHeading{R"(^#{1,6}\s+)"};
const re2::RE2 spokenQuote{R"(^>\s*)"};
const re2::RE2 spokenBullet{
    R"(^(?:[-*+•]\s+|\d+[、）]\s*|（\d+）\s*|（[一二三四五六七八九十]+）\s*))"};
const re2::RE2 spokenNumberDot{R"(^\d+[.)]$)"};
const re2::RE2 spokenLink{R"(\[([^\]]*)\]\([^)]*\))"};
const re2::RE2 spokenLinkOpen{R"(\[([^\]]*)\]\([^)]*$)"};
const re2::RE2 spokenURL{R"(<?https?://[^\s<>"'()，。、；：！？）】」』]+)"};
const re2::RE2 spokenURLTail{R"(^[A-Za-z0-9._~:/?#@!$&+=%\[\]-]+)"};
const re2::RE2 spokenTerm{R"([A-Za-z0-9]+(?:[./_-][A-Za-z0-9]+)*)"};

}  // namespace qv::speech
