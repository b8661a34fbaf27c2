#include "internal/runtimehost/attention/attention_text.h"

#include <unicode/uchar.h>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/net/url.h"

namespace qv::runtimehost {
namespace {

bool isControl(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_CONTROL_CHAR; }
bool isFormat(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR; }
bool isSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }
bool isSeparator(char32_t r) {
  const int8_t t = u_charType(static_cast<UChar32>(r));
  return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (isControl(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Free text of a sense: control characters (line breaks, escapes, NUL) become blanks, so that
// nothing kept can break a line of the transcript or a record it is written into.
std::string blankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (isControl(d.rune)) {
      out += ' ';
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The end of a web address that starts at `s[0]`: "http" or "https" in any letter case, "://",
// then one or more characters up to white space (tab, line feed, form feed, carriage return,
// blank) or a Unicode separator. Zero when no address starts here.
size_t urlAt(std::string_view s) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (s.size() < 8) return 0;
  if (lower(s[0]) != 'h' || lower(s[1]) != 't' || lower(s[2]) != 't' || lower(s[3]) != 'p') {
    return 0;
  }
  size_t i = 4;
  if (lower(s[i]) == 's') ++i;
  if (s.substr(i, 3) != "://") return 0;
  i += 3;
  const size_t start = i;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    if (r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == ' ' || isSeparator(r)) break;
    i += d.size;
  }
  return i > start ? i : 0;
}

// A web address reduced to scheme, host and path; empty when it does not parse or has no host.
std::string plainURL(std::string_view raw) {
  Result<net::URL> u = net::ParseURL(raw);
  if (!u || u->Host.empty()) return {};
  u->User.reset();
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  u->HasFragment = false;
  return u->String();
}

size_t runes(std::string_view s) { return RuneCount(s); }

}  // namespace

std::string attentionBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    const DecodedRune d = DecodeRune(text.substr(end));
    if ((d.rune == RuneError && d.size == 1) || end + d.size > limit) break;
    end += d.size;
  }
  return std::string(text.substr(0, end));
}

std::pair<perception::Observation, bool> sanitizeAttentionObservation(
    const attentionRedactor& redact, const perception::Observation& in) {
  if (!redact) return {perception::Observation{}, false};
  perception::Observation o = in;
  // The identity must stay exactly what the sense gave: a changed identity would merge or split
  // findings, and one that carries a secret may not be kept at all.
  for (const std::string* field : {&o.Source, &o.ID, &o.Kind, &o.Scope}) {
    auto [text, changed] = redact(*field);
    if (changed || text != *field || !ValidUTF8(*field) || hasControl(*field)) {
      return {perception::Observation{}, false};
    }
  }
  auto clean = [&](std::string* field, size_t limit, bool blanks) {
    // Invalid bytes are dropped before redaction too, so a redactor that repairs them into
    // replacement characters does not leave them standing in the text.
    std::string text = ToValidUTF8(redact(ToValidUTF8(*field, "")).first, "");
    if (blanks) text = blankControls(text);
    *field = attentionBytes(text, limit);
  };
  clean(&o.Summary, perception::MaxSummary, true);
  for (perception::Evidence& e : o.Evidence) {
    clean(&e.Kind, perception::MaxEvidenceKind, true);
    clean(&e.Ref, perception::MaxEvidenceRef, true);
  }
  clean(&o.Origin.Primitive, perception::MaxOriginField, false);
  clean(&o.Origin.Platform, perception::MaxOriginField, false);
  clean(&o.Origin.Permission, perception::MaxOriginField, false);
  return {std::move(o), true};
}

std::string attentionSpoken(std::string_view text) {
  // 1. Web addresses keep only scheme, host and path.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t end = urlAt(text.substr(i)); end > 0) {
      plain += plainURL(text.substr(i, end));
      i += end;
      continue;
    }
    plain += text[i];
    ++i;
  }
  // 2. Control characters and white space become blanks; format characters (zero-width joiners,
  // direction overrides) and mark-up characters go; runs of blanks become one.
  std::string out;
  out.reserve(plain.size());
  bool blank = false;
  std::string_view s = plain;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    s.remove_prefix(d.size);
    if (isControl(r) || isSpace(r)) {
      blank = true;
      continue;
    }
    if (isFormat(r) || r == '#' || r == '*' || r == '`') continue;
    if (blank && !out.empty()) out += ' ';
    blank = false;
    AppendRune(&out, r);
  }
  return out;
}

attentionFormatted formatAttention(std::vector<attentionTicket> tickets, const attentionLoss& loss,
                                   Time now, const i18n::Messages& m) {
  attentionFormatted f;
  const std::string_view truncated = m.Attention.Truncated;
  for (attentionTicket& t : tickets) {
    if (f.chosen.size() >= attentionNoticesPerText) break;
    const std::string_view tmpl = t.suspended || now >= t.observation.ExpiresAt
                                      ? m.Attention.HistoricalFmt
                                      : m.Attention.FreshFmt;
    long room = static_cast<long>(attentionTextRunes) - static_cast<long>(runes(f.text)) -
                (f.text.empty() ? 0 : 1) - static_cast<long>(runes(Sprintf(tmpl, "")));
    room = std::min(room, static_cast<long>(attentionSummaryRunes));
    if (static_cast<long>(runes(truncated)) >= room) break;
    std::string spoken = attentionSpoken(t.observation.Summary);
    if (static_cast<long>(runes(spoken)) > room) {
      spoken = std::string(FirstRunes(spoken, static_cast<size_t>(room) - runes(truncated))) +
               std::string(truncated);
    }
    if (spoken.empty()) continue;
    t.spoken = spoken;
    if (!f.text.empty()) f.text += ' ';
    f.text += Sprintf(tmpl, spoken);
    f.chosen.push_back(std::move(t));
  }
  if (const uint64_t lost = loss.sum(); lost > 0) {
    const std::string line = Sprintf(m.Attention.LossFmt, lost);
    if (runes(f.text) + 1 + runes(line) <= attentionTextRunes) {
      if (!f.text.empty()) f.text += ' ';
      f.text += line;
      f.shown = loss;
    }
  }
  return f;
}

}  // namespace qv::runtimehost
