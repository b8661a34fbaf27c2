#include "internal/security/redaction.h"

#include <re2/re2.h>
#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/utf8.h"

namespace qv::security {
namespace {

// The key words that name a credential, in the order they are tried.
#define QV_CREDENTIAL_KEYS                                                      \
  "api[_-]?key|access[_-]?token|refresh[_-]?token|auth[_-]?token|id[_-]?token|" \
  "client[_-]?secret|secret[_-]?key|private[_-]?key|token|password|passwd|secret"

struct Patterns {
  RE2 privateKeyBlock{
      R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)"};
  RE2 privateKeyBegin{R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)"};
  RE2 bearer{R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{8,})"};
  RE2 secretField{R"((?i)(['"]?(?:)" QV_CREDENTIAL_KEYS
                  R"()['"]?\s*[:=]\s*)(?:"(?:[^"\\\r\n]|\\.)*"|'[^'\r\n]*'|[^\s,;}\]&]+))"};
  RE2 credentialKey{"(?i)(" QV_CREDENTIAL_KEYS ")"};
  RE2 jsonFragment{R"(\{[^{}]*\}|\[[^\[\]]*\]|"(?:[^"\\\r\n]|\\.)*")"};
};

#undef QV_CREDENTIAL_KEYS

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed: used until exit
  return *p;
}

// Applies one replacement to every non-overlapping match; true when the text changed.
bool replaceAll(std::string* text, const RE2& re, std::string_view rewrite) {
  std::string before = *text;
  if (RE2::GlobalReplace(text, re, re2::StringPiece(rewrite.data(), rewrite.size())) == 0) {
    return false;
  }
  return *text != before;
}

// The first occurrence of `needle` in `hay` at or after `from`, or npos. memmem skips ahead
// by the needle's length where std::string::find tests every position: secrets are long.
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (at == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(at) - hay.data());
}

// Whether `word` (lower-case ASCII letters) occurs in `text` in any ASCII letter case. Used only
// to skip patterns that cannot match: the words tested have no letter with a non-ASCII case
// variant, so a case-insensitive pattern cannot match where this finds nothing.
bool containsWordFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && (text[i + j] | 0x20) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

bool hasAssignment(std::string_view text) {
  return text.find_first_of(":=") != std::string_view::npos;
}

// ASCII classes, as the patterns' \s and letter ranges (no locale involved).
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenByte(char c) {
  return isLetter(c) || isDigit(c) || (c != '\0' && std::strchr("._~+/=:-", c) != nullptr);
}

size_t lineEnd(std::string_view text, size_t from) {
  size_t end = text.find_first_of("\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// The span of the credential after one "authorization" label at `at`, or {npos, npos}. The
// label may be quoted and is followed by a colon (a header line: the value runs to the end of
// the line, whatever its scheme, "Basic", "Digest" or another) or an equals sign (an
// assignment: an optional scheme word and one token). A quoted value is the text between its
// quotes, up to the end of the line when the closing quote is missing.
std::pair<size_t, size_t> authorizationValue(std::string_view text, size_t at) {
  constexpr std::pair<size_t, size_t> none{std::string_view::npos, std::string_view::npos};
  size_t p = at + std::string_view("authorization").size();
  while (p < text.size() && isSpaceByte(text[p])) ++p;
  if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
  while (p < text.size() && isSpaceByte(text[p])) ++p;
  if (p >= text.size() || (text[p] != ':' && text[p] != '=')) return none;
  const char sep = text[p++];
  while (p < text.size() &&
         (text[p] == ' ' || text[p] == '\t' || (sep == '=' && isSpaceByte(text[p])))) {
    ++p;
  }
  if (p >= text.size() || text[p] == '\r' || text[p] == '\n') return none;
  const size_t eol = lineEnd(text, p);
  if (text[p] == '"' || text[p] == '\'') {
    const char quote = text[p];
    size_t q = p + 1;
    while (q < eol && text[q] != quote) q += (quote == '"' && text[q] == '\\') ? 2 : 1;
    return {p + 1, std::min(q, eol)};
  }
  if (sep == ':') return {p, eol};
  // An assignment: an optional scheme word and blanks, then one token.
  size_t q = p;
  while (q < eol && (isLetter(text[q]) || (q > p && (isDigit(text[q]) || text[q] == '-')))) ++q;
  size_t t = q;
  while (t < eol && (text[t] == ' ' || text[t] == '\t')) ++t;
  const size_t start = (q > p && t > q && t < eol && isTokenByte(text[t])) ? t : p;
  size_t end = start;
  while (end < eol && isTokenByte(text[end])) ++end;
  if (end == start) return none;
  return {p, end};
}

// Replaces the credential of every authorization label in the text; true when it changed.
bool redactAuthorization(std::string* text) {
  static constexpr std::string_view word = "authorization";
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  bool changed = false;
  while (from + word.size() <= text->size()) {
    size_t at = from;
    for (; at + word.size() <= text->size(); ++at) {
      size_t j = 0;
      while (j < word.size() && ((*text)[at + j] | 0x20) == word[j]) ++j;
      if (j == word.size()) break;
    }
    if (at + word.size() > text->size()) break;
    auto [begin, end] = authorizationValue(*text, at);
    if (begin == std::string_view::npos) {
      from = at + 1;
      continue;
    }
    std::string_view value(text->data() + begin, end - begin);
    if (value != redactionMarker) changed = true;
    out.append(*text, copied, begin - copied);
    out.append(redactionMarker);
    copied = end;
    from = end;
  }
  if (!changed) return false;
  out.append(*text, copied, std::string::npos);
  *text = std::move(out);
  return true;
}

// Whether a URL encoder changes this byte (everything but letters, digits and - . _ ~).
bool escapedInURLs(char c) {
  return !(isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of `secret` written URL-encoded (some bytes as %XX in either letter case, a blank
// as "+") at `at` in `text`; 0 when it is not there or is there only as itself.
size_t encodedSecretAt(std::string_view text, size_t at, std::string_view secret) {
  size_t p = at;
  bool encoded = false;
  for (char want : secret) {
    if (p >= text.size()) return 0;
    const char c = text[p];
    if (c == '%' && p + 2 < text.size()) {
      int hi = hexValue(text[p + 1]);
      int lo = hexValue(text[p + 2]);
      if (hi >= 0 && lo >= 0 && static_cast<char>(hi * 16 + lo) == want) {
        p += 3;
        encoded = true;
        continue;
      }
    }
    if (c == '+' && want == ' ') {
      ++p;
      encoded = true;
      continue;
    }
    if (c != want) return 0;
    ++p;
  }
  return encoded ? p - at : 0;
}

}  // namespace

bool credentialKey(std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), patterns().credentialKey);
}

namespace {

unsigned headOf(const char* p) {
  return static_cast<unsigned char>(p[0]) |
         (static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8);
}

}  // namespace

SecretList::SecretList(std::initializer_list<std::string> values) {
  for (const std::string& v : values) Add(v);
}

void SecretList::Add(std::string_view value) {
  if (value.size() < 2) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
  auto longestFirst = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  std::stable_sort(values_.begin(), values_.end(), longestFirst);
  if (std::any_of(value.begin(), value.end(), escapedInURLs)) {
    encodable_.emplace_back(value);
    std::stable_sort(encodable_.begin(), encodable_.end(), longestFirst);
  }
  if (heads_.empty()) heads_.assign(65536 / 64, 0);
  unsigned h = headOf(value.data());
  heads_[h / 64] |= uint64_t{1} << (h % 64);
  shortest_ = values_.back().size();
}

SecretList::Encoded SecretList::EncodedIn(std::string_view text, size_t from) const {
  // Only a text with an escape or a plus sign can hold an encoded value.
  if (encodable_.empty() || text.find_first_of("%+", from) == std::string_view::npos) return {};
  for (size_t i = from; i < text.size(); ++i) {
    for (const std::string& v : encodable_) {
      if (size_t n = encodedSecretAt(text, i, v)) return {i, n};
    }
  }
  return {};
}

bool SecretList::FoundIn(std::string_view text) const {
  if (values_.empty()) return false;
  return foundPlainIn(text) || EncodedIn(text).at != std::string_view::npos;
}

bool SecretList::foundPlainIn(std::string_view text) const {
  if (text.size() < shortest_) return false;
  for (size_t i = 0; i + shortest_ <= text.size(); ++i) {
    unsigned h = headOf(text.data() + i);
    if (((heads_[h / 64] >> (h % 64)) & 1) == 0) continue;
    std::string_view rest = text.substr(i);
    for (const std::string& v : values_) {
      if (v.size() <= rest.size() && headOf(v.data()) == h &&
          std::memcmp(v.data(), rest.data(), v.size()) == 0) {
        return true;
      }
    }
  }
  return false;
}

bool containsSecret(std::string_view text, const SecretList& secrets) {
  return secrets.FoundIn(text);
}

Redacted replaceKnownSecrets(std::string_view text, const SecretList& secrets) {
  Redacted r{std::string(text), false};
  // Most texts hold no secret at all: one indexed pass decides that.
  if (!secrets.FoundIn(text)) return r;
  for (const std::string& s : secrets.values()) {
    if (s.size() > r.text.size()) continue;
    size_t at = findBytes(r.text, s);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(r.text.size());
    size_t from = 0;
    while (at != std::string::npos) {
      out.append(r.text, from, at - from);
      out.append(redactionMarker);
      from = at + s.size();
      at = findBytes(r.text, s, from);
    }
    out.append(r.text, from, std::string::npos);
    r.text = std::move(out);
    r.changed = true;
  }
  // The same values written URL-encoded, as in a query string.
  std::string out;
  size_t copied = 0;
  for (SecretList::Encoded e = secrets.EncodedIn(r.text); e.at != std::string::npos;
       e = secrets.EncodedIn(r.text, e.at + e.size)) {
    out.append(r.text, copied, e.at - copied);
    out.append(redactionMarker);
    copied = e.at + e.size;
  }
  if (copied > 0) {
    out.append(r.text, copied, std::string::npos);
    r.text = std::move(out);
    r.changed = true;
  }
  return r;
}

Redacted redactEncodedText(std::string_view text, const SecretList& secrets) {
  if (text.empty()) return {std::string(), false};
  if (validJSON(text)) return redactJSONText(text, secrets);
  if (text.find_first_of("{[\"") == std::string_view::npos) return {std::string(text), false};
  const RE2& re = patterns().jsonFragment;
  Redacted r{std::string(text), false};
  for (int pass = 0; pass < 3; ++pass) {
    re2::StringPiece in(r.text);
    re2::StringPiece m;
    std::string out;
    size_t from = 0;  // start of the text not yet copied
    size_t pos = 0;   // where the next search starts
    bool passChanged = false;
    while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = static_cast<size_t>(m.data() - in.data());
      size_t end = start + m.size();
      std::string_view frag(m.data(), m.size());
      if (validJSON(frag)) {
        Redacted f = redactJSONText(frag, secrets);
        if (f.changed) {
          out.append(r.text, from, start - from);
          out.append(f.text);
          from = end;
          passChanged = true;
        }
      }
      pos = end > start ? end : end + 1;
    }
    if (!passChanged) break;
    out.append(r.text, from, std::string::npos);
    r.text = std::move(out);
    r.changed = true;
  }
  return r;
}

Redacted redactText(std::string_view text, const SecretList& secrets) {
  if (text.empty()) return {std::string(), false};
  const Patterns& p = patterns();
  Redacted r{ValidUTF8(text) ? std::string(text) : ToValidUTF8(text), false};
  r.changed = r.text.size() != text.size() || r.text != text;

  // Each pattern runs only where the text holds what it needs; most texts hold none of it.
  if (findBytes(r.text, "PRIVATE KEY") != std::string::npos) {
    r.changed |= replaceAll(&r.text, p.privateKeyBlock, redactionMarker);
    re2::StringPiece begin;
    if (p.privateKeyBegin.Match(r.text, 0, r.text.size(), RE2::UNANCHORED, &begin, 1)) {
      r.text.resize(static_cast<size_t>(begin.data() - r.text.data()));
      r.text.append(redactionMarker);
      r.changed = true;
    }
  }

  std::string keep = std::string("\\1").append(redactionMarker);
  if (hasAssignment(r.text) && containsWordFold(r.text, "authorization")) {
    r.changed |= redactAuthorization(&r.text);
  }
  if (containsWordFold(r.text, "bearer")) {
    r.changed |= replaceAll(&r.text, p.bearer, redactionMarker);
  }
  if (hasAssignment(r.text)) r.changed |= replaceAll(&r.text, p.secretField, keep);

  Redacted enc = redactEncodedText(r.text, secrets);
  if (enc.changed) {
    r.text = std::move(enc.text);
    r.changed = true;
  }

  Redacted known = replaceKnownSecrets(r.text, secrets);
  if (known.changed) {
    r.text = std::move(known.text);
    r.changed = true;
  }
  return r;
}

}  // namespace qv::security
