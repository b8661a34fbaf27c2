/*
 * Turns the history's configuration texts into retention and cap values, makes record ids from
 * times, and converts a record to and from one JSON line. `encodeRecord` writes keys in a fixed
 * order and leaves out empty texts and false flags. `decodeRecord` walks the reader's tokens
 * instead: each key is looked up in two pairs of parallel tables, one for texts and one for flags,
 * that point into the record being filled. The time is kept as text and parsed only after the
 * whole object has been read.
 */
#include "internal/dictation/history/record.h"

#include <algorithm>
#include <iterator>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace qv::dictation::history {

// The match is exact and case-sensitive after trimming: " 1w " gives "1w", while "2w" or "1W"
// gives "forever".
Keep KeepFromConfig(std::string_view text) {
  text = TrimSpace(text);
  for (std::string_view k : {KeepMonth, KeepWeek, KeepYear, KeepDay, KeepNever}) {
    if (text == k) return Keep(k);
  }
  return Keep(KeepForever);
}

std::optional<Duration> KeepDuration(std::string_view keep) {
  if (keep == KeepDay) return hours(24);
  if (keep == KeepWeek) return hours(24 * 7);
  if (keep == KeepMonth) return hours(24 * 30);
  if (keep == KeepYear) return hours(24 * 365);
  return std::nullopt;
}

// The sizes are binary: 500 × 1024 × 1024 bytes and 5 × 1024 × 1024 × 1024 bytes.
int64_t AudioCapFromConfig(std::string_view text) {
  text = TrimSpace(text);
  if (text == "500m") return 524'288'000;
  if (text == "5g") return 5'368'709'120;
  if (text == "none") return 0;
  return DefaultAudioCap;
}

// The id is precise only to the microsecond, so two records made in the same microsecond get the
// same id. Appended without ids, the second would then replace the first.
std::string NewID(Time t) {
  const CivilTime c = InLocalZone(t);
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%06d", c.year, c.month, c.day, c.hour, c.minute,
                 c.second, c.nanosecond / 1000);
}

Result<std::string> encodeRecord(const Record& r) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = r.ID;
  v["time"] = FormatRFC3339NanoLocal(r.Time);
  v["text"] = r.Text;
  auto text = [&v](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  auto flag = [&v](const char* key, bool value) {
    if (value) v[key] = true;
  };
  text("heard", r.Heard);
  text("app", r.App);
  // Unlike the optional keys, the outcome is written even when it is empty, just like id, time and
  // text.
  v["outcome"] = r.Outcome;
  text("method", r.Method);
  flag("polished", r.Polished);
  flag("gap", r.Gap);
  flag("recovered", r.Recovered);
  text("recording", r.Recording);
  text("focus", r.Focus);
  flag("value_reported", r.ValueReported);
  flag("cleared", r.Cleared);
  text("target_language", r.TargetLanguage);
  text("dropped", r.Dropped);
  return json::Marshal(v);
}

namespace {

const char* kindName(json::TokenKind k) {
  switch (k) {
    case json::TokenKind::BeginObject:
      return "object";
    case json::TokenKind::BeginArray:
      return "array";
    case json::TokenKind::String:
      return "string";
    case json::TokenKind::Number:
      return "number";
    case json::TokenKind::Bool:
      return "bool";
    default:
      return "value";
  }
}

Error typeError(json::TokenKind got, std::string_view name, std::string_view type) {
  return New(
      Cat("json: cannot unmarshal ", kindName(got), " into field \"", name, "\" of type ", type));
}

}  // namespace

// Read token by token rather than into a document: opening a long history reads every line,
// and building a document for each one doubled the time start-up spends here.
Result<Record> decodeRecord(std::string_view line) {
  json::Reader rd(line);
  Result<json::Token> open = rd.Next();
  if (!open) return open.error();
  if (open->kind != json::TokenKind::BeginObject) {
    return New("history: a line is not a JSON object");
  }
  Record r;
  std::string time;
  bool hasTime = false;
  // These pointers and the keys below must stay in the same order, because a key's index in
  // `textKeys` picks its target here. "time" goes into a local string rather than into the record.
  std::string* const texts[] = {&r.ID,    &time,      &r.Text,          &r.Heard,
                                &r.App,   &r.Outcome, &r.Method,        &r.Recording,
                                &r.Focus, &r.Dropped, &r.TargetLanguage};
  static constexpr std::string_view textKeys[] = {"id",    "time",    "text",           "heard",
                                                  "app",   "outcome", "method",         "recording",
                                                  "focus", "dropped", "target_language"};
  bool* const flags[] = {&r.Polished, &r.Gap, &r.Recovered, &r.ValueReported, &r.Cleared};
  static constexpr std::string_view flagKeys[] = {"polished", "gap", "recovered", "value_reported",
                                                  "cleared"};
  while (rd.More()) {
    Result<json::Token> key = rd.Next();
    if (!key) return key.error();
    const std::string& name = key->text;
    auto text = std::find(std::begin(textKeys), std::end(textKeys), name);
    auto flag = std::find(std::begin(flagKeys), std::end(flagKeys), name);
    if (text == std::end(textKeys) && flag == std::end(flagKeys)) {
      // Keys of other versions are ignored.
      Result<std::string_view> skipped = rd.RawValue();
      if (!skipped) return skipped.error();
      continue;
    }
    Result<json::Token> v = rd.Next();
    if (!v) return v.error();
    // A null leaves the field at its default, just as if the key were absent.
    if (v->kind == json::TokenKind::Null) continue;
    if (text != std::end(textKeys)) {
      if (v->kind != json::TokenKind::String) return typeError(v->kind, name, "string");
      *texts[text - std::begin(textKeys)] = std::move(v->text);
      if (name == "time") hasTime = true;
    } else {
      if (v->kind != json::TokenKind::Bool) return typeError(v->kind, name, "bool");
      *flags[flag - std::begin(flagKeys)] = v->boolean;
    }
  }
  // `More` returned false, so this should be the object's closing token; `AtEnd` then refuses
  // anything after it.
  Result<json::Token> close = rd.Next();
  if (!close) return close.error();
  if (!rd.AtEnd()) return New("history: a line holds more than one JSON value");
  // Without a "time" key the record keeps its default-constructed Time.
  if (hasTime) {
    Result<Time> t = ParseRFC3339(time);
    if (!t) return t.error();
    r.Time = *t;
  }
  return r;
}

}  // namespace qv::dictation::history
