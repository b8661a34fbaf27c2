// The memory's model steps.

#include "internal/memory/steps.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/memory/errors.h"
#include "internal/memory/prompts.h"

namespace qv::memory {
namespace {

// The object between the first "{" and the last "}".
Result<json::Value> answerObject(std::string_view answer) {
  // Spanning from the first "{" to the last "}" lets a reply wrapped in prose or a code fence
  // still parse. A reply holding two separate objects spans the text between them and fails to
  // parse.
  size_t open = answer.find('{');
  size_t close = answer.rfind('}');
  // close < open covers a reply such as "} ... {", where both braces exist but in the wrong order.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return qv::New("memory: the answer holds no JSON object");
  }
  Result<json::Value> v = json::Parse(answer.substr(open, close - open + 1));
  if (!v) return Errorf("memory: the answer is not valid JSON: %w", v.error());
  if (!v->is_object()) return qv::New("memory: the answer is not valid JSON: not an object");
  return v;
}

// The member called `name`: an exact match first, else one that differs only in ASCII case.
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact key anywhere in the object wins over a case-only match seen earlier. Among case-only
  // matches, the first in iteration order is kept: for {"Index":1,"index":2}, "index" yields 2.
  const json::Value* loose = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (loose == nullptr && LowerASCII(it.key()) == LowerASCII(name)) loose = &it.value();
  }
  return loose;
}

Error text(const json::Value& obj, std::string_view name, std::string* out) {
  const json::Value* v = member(obj, name);
  // A missing or null member is not an error, and out keeps what it held. The decoded struct
  // therefore carries its default for that field.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_string()) {
    return Errorf("memory: the answer is not valid JSON: %q is not a string", name);
  }
  *out = v->get<std::string>();
  return nullptr;
}

Error whole(const json::Value& obj, std::string_view name, int64_t* out) {
  const json::Value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  // Unsigned values above INT64_MAX are clamped rather than wrapped, so a huge index stays
  // positive and falls outside any candidate range instead of turning negative.
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v->get<uint64_t>());
    return nullptr;
  }
  // Fractions such as 1.5, strings and booleans are refused, and that fails the whole decode.
  if (!v->is_number_integer()) {
    return Errorf("memory: the answer is not valid JSON: %q is not a whole number", name);
  }
  *out = v->get<int64_t>();
  return nullptr;
}

// Each element of the list member `name` given to `fn`.
Error eachOf(const json::Value& obj, std::string_view name,
             const std::function<Error(const json::Value&)>& fn) {
  const json::Value* v = member(obj, name);
  // An absent or null list decodes as no items, so the reply {} is accepted as empty.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return Errorf("memory: the answer is not valid JSON: %q is not a list", name);
  // The first element whose callback fails stops the walk. The decoders then return only that
  // error and discard the items gathered so far.
  for (const json::Value& e : *v) {
    if (Error err = fn(e)) return err;
  }
  return nullptr;
}

Error needObject(const json::Value& e) {
  // A null list item passes. The field readers find no members in it, so it becomes an item with
  // every field at its default.
  if (e.is_object() || e.is_null()) return nullptr;
  return qv::New("memory: the answer is not valid JSON: a list item is not an object");
}

// The lines, or "(empty)".
void appendLines(std::string* out, const std::vector<std::string>& lines) {
  // An empty list is sent as an explicit "(empty)" marker rather than a heading with nothing under
  // it.
  if (lines.empty()) *out += "(empty)\n";
  for (const std::string& l : lines) *out += l + "\n";
}

Result<std::string> complete(const Context& ctx, Completer& c, std::string_view system,
                             std::string_view user, Clock& clock) {
  // Each model call gets its own callTimeout deadline derived from ctx. The cancel runs as soon as
  // Complete returns, whether it succeeded or failed.
  auto [call, cancel] = WithTimeout(ctx, callTimeout, clock);
  Result<std::string> answer = c.Complete(call, system, user);
  cancel();
  return answer;
}

std::string quote(std::string_view s) { return Quote(s); }

}  // namespace

Result<Extraction> DecodeExtraction(std::string_view answer) {
  Result<json::Value> obj = answerObject(answer);
  if (!obj) return obj.error();
  Extraction x;
  Error err = eachOf(*obj, "events", [&x](const json::Value& e) -> Error {
    if (Error err = needObject(e)) return err;
    Event ev;
    if (Error err = text(e, "what", &ev.what)) return err;
    if (Error err = text(e, "result", &ev.result)) return err;
    x.events.push_back(std::move(ev));
    return nullptr;
  });
  // Facts are decoded only after the events succeeded; an error in either list rejects the whole
  // extraction.
  if (!err) {
    err = eachOf(*obj, "facts", [&x](const json::Value& e) -> Error {
      if (Error err = needObject(e)) return err;
      Fact f;
      if (Error err = text(e, "kind", &f.kind)) return err;
      if (Error err = text(e, "statement", &f.statement)) return err;
      x.facts.push_back(std::move(f));
      return nullptr;
    });
  }
  if (err) return err;
  return x;
}

Result<std::vector<Decision>> DecodeDecisions(std::string_view answer) {
  Result<json::Value> obj = answerObject(answer);
  if (!obj) return obj.error();
  std::vector<Decision> out;
  Error err = eachOf(*obj, "decisions", [&out](const json::Value& e) -> Error {
    if (Error err = needObject(e)) return err;
    Decision d;
    if (Error err = whole(e, "index", &d.index)) return err;
    if (Error err = text(e, "action", &d.action)) return err;
    if (Error err = text(e, "old_line", &d.old_line)) return err;
    if (Error err = text(e, "reason", &d.reason)) return err;
    out.push_back(std::move(d));
    return nullptr;
  });
  if (err) return err;
  return out;
}

Result<std::vector<Verdict>> DecodeVerdicts(std::string_view answer) {
  Result<json::Value> obj = answerObject(answer);
  if (!obj) return obj.error();
  std::vector<Verdict> out;
  Error err = eachOf(*obj, "verdicts", [&out](const json::Value& e) -> Error {
    if (Error err = needObject(e)) return err;
    Verdict v;
    if (Error err = whole(e, "index", &v.index)) return err;
    if (Error err = text(e, "action", &v.action)) return err;
    if (Error err = text(e, "reason", &v.reason)) return err;
    out.push_back(std::move(v));
    return nullptr;
  });
  if (err) return err;
  return out;
}

Result<Extraction> Extract(const Context& ctx, Completer& c, std::string_view digest,
                           const std::vector<std::string>& known, Clock& clock) {
  // A blank digest yields an empty extraction without calling the model.
  if (TrimSpace(digest).empty()) return Extraction{};
  std::string user = "## Already known\n";
  appendLines(&user, known);
  user += "\n## This conversation\n";
  user += digest;
  Result<std::string> answer = complete(ctx, c, extractPrompt, user, clock);
  if (!answer) return answer.error();
  Result<Extraction> x = DecodeExtraction(*answer);
  if (!x) return x.error();
  // Only the kinds "preference" and "fact" survive; any other kind, including the empty kind of a
  // missing field, is dropped. Events are not filtered.
  std::erase_if(x->facts, [](const Fact& f) { return f.kind != "preference" && f.kind != "fact"; });
  return x;
}

Error WriteEvents(const Store& s, const std::vector<Event>& events, Time now) {
  for (size_t i = 0; i < events.size(); ++i) {
    std::string what(TrimSpace(events[i].what));
    // An event with a blank "what" is skipped. A blank result leaves the line as "what" alone,
    // with no separator.
    if (what.empty()) continue;
    std::string_view result = TrimSpace(events[i].result);
    std::string line = result.empty() ? what : what + "，" + CutText(result, partLimit);
    // "- HH:MM " comes in front of the line; the whole event line stays within its limit.
    if (line.size() >= eventByteLimit - 10) line = CutText(line, eventByteLimit - 11);
    // Event i is stamped at now plus i minutes, so each event in a batch gets its own time and
    // keeps its order: three events get now, now+1m and now+2m.
    if (Error err = s.AppendEvent(now + std::chrono::minutes(i), line)) return err;
  }
  return nullptr;
}

Result<std::vector<Decision>> Judge(const Context& ctx, Completer& c,
                                    const std::vector<std::string>& active,
                                    const std::vector<Fact>& facts, Clock& clock) {
  // No candidates means no model call.
  if (facts.empty()) return std::vector<Decision>{};
  std::string user = "## Current entries\n";
  appendLines(&user, active);
  user += "\n## Candidate facts\n";
  for (size_t i = 0; i < facts.size(); ++i) {
    // Candidates are numbered from 0, for example "0. [preference] short answers", and each
    // decision's index refers back to that number.
    user += Cat(i, ". [", facts[i].kind, "] ", facts[i].statement, "\n");
  }
  Result<std::string> answer = complete(ctx, c, judgePrompt, user, clock);
  if (!answer) return answer.error();
  return DecodeDecisions(*answer);
}

Error ApplyFacts(const Context& ctx, Completer& c, const Store& s, const std::vector<Fact>& facts,
                 Time now, const LogFunc& log, Clock& clock) {
  if (facts.empty()) return nullptr;
  Result<Document> d = s.Profile();
  if (!d) return d.error();
  const std::vector<std::string> active = d->Active();
  std::vector<Fact> left;
  for (const Fact& f : facts) {
    std::string_view st = TrimSpace(f.statement);
    // A candidate is dropped before the model sees it when its trimmed statement is empty or
    // appears as a substring of any active line. For example, "uses Go" is skipped when an active
    // line reads "- uses Go daily".
    bool said = st.empty() || std::any_of(active.begin(), active.end(), [&](const std::string& l) {
                  return l.find(st) != std::string::npos;
                });
    if (said) {
      log(Cat("ADD ", quote(f.statement), " was skipped: an active line already says it"));
      continue;
    }
    left.push_back(f);
  }
  if (left.empty()) return nullptr;
  // Decisions index into left, the filtered list, not into facts.
  Result<std::vector<Decision>> decisions = Judge(ctx, c, active, left, clock);
  if (!decisions) return decisions.error();
  // Measured once: a batch that starts below the cap applies all its additions.
  const bool full = d->ActiveSize() >= activeLimit;
  const ZoneFunc& zone = s.Zone();
  // Decisions apply in reply order to the same in-memory document, so a later decision sees the
  // lines that earlier ones appended or superseded.
  for (const Decision& dec : *decisions) {
    // Negative or out-of-range indexes, including clamped huge ones, are skipped without a log
    // line.
    if (dec.index < 0 || dec.index >= static_cast<int64_t>(left.size())) continue;
    const Fact& f = left[static_cast<size_t>(dec.index)];
    // Any kind other than "preference" is filed under the fact section.
    const std::string section = f.kind == "preference" ? "preference" : "fact";
    const std::string notFound =
        Cat(dec.action, " ", quote(dec.old_line), " was dropped: the line was not found verbatim");
    if (dec.action == "ADD") {
      if (full) {
        log(Cat(dec.action, " ", quote(f.statement), " — ", dec.reason,
                " (dropped: the profile is at its cap)"));
        continue;
      }
      d->Append(section, f.statement, now, zone);
      log(Cat(dec.action, " ", quote(f.statement), " — ", dec.reason));
    } else if (dec.action == "UPDATE") {
      // At the cap an UPDATE is refused as well, because it appends a line. DELETE below still
      // runs, since it only supersedes.
      if (full) {
        log(Cat(dec.action, " ", quote(dec.old_line), " was dropped: the profile is at its cap"));
        continue;
      }
      // The old line is superseded before the new one is appended. When no verbatim match exists,
      // the new statement is not added either.
      if (!d->Supersede(dec.old_line, now, zone)) {
        log(notFound);
        continue;
      }
      d->Append(section, f.statement, now, zone);
      log(Cat(dec.action, " ", quote(dec.old_line), " -> ", quote(f.statement), " — ", dec.reason));
    } else if (dec.action == "DELETE") {
      if (!d->Supersede(dec.old_line, now, zone)) {
        log(notFound);
        continue;
      }
      log(Cat(dec.action, " ", quote(dec.old_line), " — ", dec.reason));
    }
  }
  // The profile is written back once after all decisions, even when every decision was skipped.
  if (Error err = s.WriteProfile(*d)) return Errorf("memory: write profile: %w", err);
  return nullptr;
}

Error Consolidate(const Context& ctx, Completer& c, const Store& s, Time now, Clock& clock) {
  Result<Document> d = s.Profile();
  if (!d) return d.error();
  const size_t before = d->ActiveSize();
  if (before == 0) return nullptr;
  // Dated lines are sent to the model for merging. Undated non-blank lines are the user's and are
  // carried over untouched. Blank lines are dropped by both helpers.
  auto datedOf = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (!TrimSpace(l).empty() && Dated(l)) out.push_back(l);
    }
    return out;
  };
  auto userOf = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (!TrimSpace(l).empty() && !Dated(l)) out.push_back(l);
    }
    return out;
  };
  const std::vector<std::string> sentPref = datedOf(d->pref), sentFact = datedOf(d->fact);
  // Each section is sent under its own heading, with its dated lines or "(empty)".
  std::string user = "## 偏好\n";
  appendLines(&user, sentPref);
  user += "## 事实\n";
  appendLines(&user, sentFact);
  Result<std::string> answer = complete(ctx, c, consolidatePrompt, user, clock);
  if (!answer) return answer.error();
  Result<json::Value> obj = answerObject(*answer);
  if (!obj) return obj.error();
  std::vector<std::string> newPref, newFact;
  for (const auto& section : {std::pair{"preferences", &newPref}, std::pair{"facts", &newFact}}) {
    std::vector<std::string>* out = section.second;
    // Null items are skipped and a non-text item fails the consolidation. A text item is kept only
    // when, after trimming, it starts with "- " and is Dated; any other item is dropped.
    Error err = eachOf(*obj, section.first, [out](const json::Value& e) -> Error {
      if (e.is_null()) return nullptr;
      if (!e.is_string()) return qv::New("memory: the answer is not valid JSON: an item is not text");
      std::string_view t = TrimSpace(e.get_ref<const std::string&>());
      if (t.substr(0, 2) == "- " && Dated(t)) out->emplace_back(t);
      return nullptr;
    });
    if (err) return err;
  }
  // The user's undated lines follow the merged ones in their own section, so a consolidation
  // cannot lose them.
  for (const std::string& l : userOf(d->pref)) newPref.push_back(l);
  for (const std::string& l : userOf(d->fact)) newFact.push_back(l);
  // With nothing usable, the profile is not written and keeps its current lines.
  if (newPref.empty() && newFact.empty()) {
    return qv::New("memory: consolidation produced no usable lines");
  }
  auto joined = [](const std::vector<std::string>& lines) {
    // Joined length counts each line's bytes plus one separator between neighbours: "ab" and "cde"
    // give 2+3+1 = 6, and an empty list gives 0.
    size_t n = lines.empty() ? 0 : lines.size() - 1;
    for (const std::string& l : lines) n += l.size();
    return n;
  };
  const size_t after = joined(newPref) + joined(newFact);
  // The result must be strictly smaller than before; otherwise an error is returned and the
  // profile stays as it was read.
  if (after >= before) {
    return Errorf("memory: consolidation would grow the profile (%d -> %d)", before, after);
  }
  // Every line that was sent goes to dead as a superseded record stamped with now in the store's
  // zone, before the sections are replaced wholesale.
  for (const auto* sent : {&sentPref, &sentFact}) {
    d->dead = TrimBlank(d->dead);
    for (const std::string& l : *sent) d->dead.push_back(SupersededLine(now, s.Zone(), l));
  }
  d->pref = std::move(newPref);
  d->fact = std::move(newFact);
  if (Error err = s.WriteProfile(*d)) return Errorf("memory: write profile: %w", err);
  return nullptr;
}

Result<std::vector<Verdict>> Review(const Context& ctx, Completer& c, Day today,
                                    const std::vector<std::string>& entries,
                                    const std::vector<std::string>& events, Clock& clock) {
  // No entries means no model call and no verdicts.
  if (entries.empty()) return std::vector<Verdict>{};
  std::string user = "## Today\n" + DayText(today) + "\n\n## Memory entries\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view t = TrimSpace(entries[i]);
    std::optional<Day> written;
    // For a dated entry longer than ten characters, the ten characters just before the last ")"
    // are parsed as the day it was written.
    if (Dated(t) && t.size() > 10) {
      size_t close = t.rfind(')');
      // The close >= 10 check keeps close - 10 from wrapping around as an unsigned value. A failed
      // parse leaves written empty, so the entry gets no age.
      if (close >= 10) written = ParseDay(t.substr(close - 10, 10));
    }
    if (written) {
      // The age is clamped at zero, so a date after today reads "0 days old". The untrimmed entry
      // text is what gets printed.
      user +=
          Cat(i, ". ", entries[i], " — ", std::max(0, DaysBetween(*written, today)), " days old\n");
    } else {
      user += Cat(i, ". ", entries[i], "\n");
    }
  }
  user += "\n## Recent events\n";
  appendLines(&user, events);
  Result<std::string> answer = complete(ctx, c, reviewPrompt, user, clock);
  if (!answer) return answer.error();
  // Verdict indexes are returned as decoded and are not checked against the number of entries
  // here.
  return DecodeVerdicts(*answer);
}

}  // namespace qv::memory
