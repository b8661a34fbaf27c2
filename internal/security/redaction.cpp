#include "internal/security/redaction.h"

#include <re2/re2.h>
#include <string.h>  // memmem

#include <algorithm>
#include <cstring>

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
  RE2 authorization{R"((?i)(authorization\s*['"]?\s*[:=]\s*)(?:bearer\s+)?[A-Za-z0-9._~+/=:-]+)"};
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
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (heads_.empty()) heads_.assign(65536 / 64, 0);
  unsigned h = headOf(value.data());
  heads_[h / 64] |= uint64_t{1} << (h % 64);
  shortest_ = values_.back().size();
}

bool SecretList::FoundIn(std::string_view text) const {
  if (values_.empty() || text.size() < shortest_) return false;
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
    r.changed |= replaceAll(&r.text, p.authorization, keep);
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
