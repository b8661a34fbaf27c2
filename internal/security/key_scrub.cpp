// Scrubbing one known key, in every form a service may write it, out of outside texts.

#include "internal/security/key_scrub.h"

#include <algorithm>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/utf8.h"
#include "internal/security/redaction.h"

namespace qv::security {
namespace {

// The value of `n` hexadecimal digits (either letter case) at `at`, or -1.
long hexAt(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  long v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The character of a JSON escape at `at` (a backslash) and the escape's length; {0, 0} when
// there is none. A \uXXXX high surrogate followed by a \uXXXX low one is one character.
struct Escape {
  char32_t rune = 0;
  size_t size = 0;
};
Escape jsonEscapeAt(std::string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\') return {};
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
      return {static_cast<char32_t>(text[at + 1]), 2};
    case 'b':
      return {'\b', 2};
    case 'f':
      return {'\f', 2};
    case 'n':
      return {'\n', 2};
    case 'r':
      return {'\r', 2};
    case 't':
      return {'\t', 2};
    case 'u':
      break;
    default:
      return {};
  }
  const long unit = hexAt(text, at + 2, 4);
  if (unit < 0) return {};
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 7 < text.size() && text[at + 6] == '\\' &&
      text[at + 7] == 'u') {
    const long low = hexAt(text, at + 8, 4);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), 12};
    }
  }
  return {static_cast<char32_t>(unit), 6};
}

// The length of `key` written at `at` in `text`, each character as itself, as a JSON escape, or
// byte by byte as itself or %XX (a blank also as "+"); 0 when it is not there.
size_t writtenKeyAt(std::string_view text, size_t at, std::string_view key) {
  size_t p = at;
  for (size_t k = 0; k < key.size();) {
    const DecodedRune want = DecodeRune(key.substr(k));
    if (Escape e = jsonEscapeAt(text, p);
        e.size > 0 && e.rune == want.rune && (want.size > 1 || want.rune != RuneError)) {
      p += e.size;
      k += want.size;
      continue;
    }
    for (size_t end = k + want.size; k < end; ++k) {
      if (p >= text.size()) return 0;
      const char b = key[k];
      if (text[p] == b) {
        p += 1;
      } else if (text[p] == '%' && hexAt(text, p + 1, 2) == static_cast<unsigned char>(b)) {
        p += 3;
      } else if (text[p] == '+' && b == ' ') {
        p += 1;
      } else {
        return 0;
      }
    }
  }
  return p - at;
}

// What `key` looks like inside Base64 text: for each of the three places it can start within a
// group of three bytes, the characters made of the key's bits alone, in the standard and the
// URL-safe alphabets. Runs shorter than 4 characters are left out; they would match by chance.
std::vector<std::string> base64Forms(std::string_view key) {
  std::vector<std::string> forms;
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string padded(lead, '\0');
    padded.append(key);
    const std::string encoded = Base64Encode(padded);
    const size_t first = (8 * lead + 5) / 6;         // the first character with no bit before
    const size_t end = 8 * (lead + key.size()) / 6;  // past the last one with no bit after
    if (end < first + 4) continue;
    std::string form = encoded.substr(first, end - first);
    std::string urlSafe = form;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    forms.push_back(std::move(form));
    if (urlSafe != forms.back()) forms.push_back(std::move(urlSafe));
  }
  return forms;
}

}  // namespace

std::string ScrubKey(std::string_view text, std::string_view key) {
  if (key.size() < 4) return std::string(text);
  // Where a written form can begin: the key's first byte, a percent sign, a backslash, and a
  // plus sign for a key that begins with a blank.
  std::string starts = {key.front(), '%', '\\'};
  if (key.front() == ' ') starts.push_back('+');
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find_first_of(starts); at != std::string_view::npos;
       at = text.find_first_of(starts, at)) {
    if (size_t n = writtenKeyAt(text, at, key)) {
      out.append(text, copied, at - copied);
      out.append(redactionMarker);
      at += n;
      copied = at;
    } else {
      ++at;
    }
  }
  out.append(text, copied, std::string_view::npos);
  for (const std::string& form : base64Forms(key)) {
    for (size_t at = 0; (at = out.find(form, at)) != std::string::npos;) {
      out.replace(at, form.size(), redactionMarker);
      at += redactionMarker.size();
    }
  }
  return out;
}

std::string KeyFreeExcerpt(std::string_view text, std::string_view key, size_t limit) {
  const std::string scrubbed = ScrubKey(text, key);
  const std::string_view head = FirstRunes(scrubbed, limit);
  if (head.size() == scrubbed.size()) return scrubbed;
  return std::string(head) + "…";
}

std::string ScrubKeyFromCutText(std::string_view text, std::string_view key) {
  std::string out = ScrubKey(text, key);
  // What follows the last whole key in `text` is still as it was read, so the beginning of a key
  // the read limit cut lies within the last KeyCutTail bytes.
  size_t keep = out.size() - std::min(out.size(), KeyCutTail(key));
  if (const size_t m = out.rfind(redactionMarker, keep);
      m != std::string::npos && m < keep && keep < m + redactionMarker.size()) {
    keep = m;
  }
  for (int i = 0; i < 3 && keep > 0 && keep < out.size() &&
                  (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80;
       ++i) {
    --keep;
  }
  out.resize(keep);
  return out;
}

}  // namespace qv::security
