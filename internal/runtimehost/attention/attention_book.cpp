/*
 * Keeps the findings the perception loop reports, keyed by (Source, ID) in an ordered map of
 * shared records, and turns them into the attention file and back. apply merges one observation
 * after pruning stale records, ends a finding on resolution or when a new ID appears at the same
 * place, and evicts past the record cap. pending and take then pick open, young findings by
 * severity and age and copy them into tickets. fit prunes and evicts until the encoded snapshot
 * meets both limits, and decodeAttentionSnapshot validates a parsed file through newAttentionBook.
 */
#include "internal/runtimehost/attention/attention_book.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/runtimehost/attention/errors.h"

namespace qv::runtimehost {
namespace {

// The two values EndReason may hold besides empty; newAttentionBook refuses any other.
constexpr std::string_view endResolved = "resolved";
constexpr std::string_view endSuperseded = "superseded";
// How the file writes a zero time point.
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

// Open means neither ended nor announced; only open records are offered for speaking and counted
// as lost when they expire.
bool isOpen(const attentionRecord& r) { return r.EndReason.empty() && r.AnnouncedAt == Time{}; }
// Age runs from the observation's time, not FirstSeen, so each newer report restarts a finding's
// retention, and a resolution, which stamps now, keeps the record until retention after resolving.
bool young(const attentionRecord& r, Time now) {
  return now - r.Observation.ObservedAt < attentionRetention;
}

// Zero time is written as the fixed text that getTime turns back into zero, so a never-announced
// record keeps its zero AnnouncedAt through a round trip.
std::string timeText(Time t) {
  return t == Time{} ? std::string(zeroTimeText) : FormatRFC3339Nano(t, 0);
}

}  // namespace

// Critical ranks 2, warn 1 and anything else 0; apply already stores unknown severities as info.
int severityRank(std::string_view severity) {
  if (severity == perception::SeverityCritical) return 2;
  if (severity == perception::SeverityWarn) return 1;
  return 0;
}

perception::Result attentionBook::apply(const perception::Observation& in, Time now) {
  // Pruning first keeps expired records from matching the incoming key or counting against the
  // cap.
  prune(now);
  perception::Observation o = in;
  // An empty status counts as active, and any severity other than critical or warn is stored as
  // info.
  if (o.Status.empty()) o.Status = std::string(perception::StatusActive);
  if (o.Severity != perception::SeverityCritical && o.Severity != perception::SeverityWarn) {
    o.Severity = std::string(perception::SeverityInfo);
  }
  const bool resolved = o.Status == perception::StatusResolved;
  const attentionKey key{o.Source, o.ID};
  if (auto it = records.find(key); it != records.end()) {
    attentionRecord& r = *it->second;
    // A report of a known finding may leave Kind or Scope empty, but a different value is refused
    // as Invalid: a finding cannot move.
    if ((!o.Kind.empty() && o.Kind != r.Observation.Kind) ||
        (!o.Scope.empty() && o.Scope != r.Observation.Scope)) {
      ++loss.Invalid;
      return perception::Result::Invalid;
    }
    // Once resolved or superseded, a finding takes no more reports, even newer ones.
    if (!r.EndReason.empty()) return perception::Result::Duplicate;
    if (resolved) {
      r.EndReason = std::string(endResolved);
      r.Observation.Status = std::string(perception::StatusResolved);
      r.Observation.ObservedAt = now;
      return perception::Result::Updated;
    }
    // Only a strictly newer report replaces the observation and lifts a suspension; AnnouncedAt is
    // kept, so an announced finding stays closed to speaking.
    if (o.ObservedAt > r.Observation.ObservedAt) {
      r.Observation = std::move(o);
      r.Suspended = false;
      return perception::Result::Updated;
    }
    return perception::Result::Duplicate;
  }
  if (resolved) {
    ++loss.UnknownResolve;
    return perception::Result::Duplicate;
  }
  // A new ID at an occupied (Source, Kind, Scope) ends every unended record there as superseded:
  // with ID a open on machine/disk /mount/1, ID b at the same place ends a. The new record is
  // added afterwards, so it is not touched.
  for (auto& [k, r] : records) {
    if (r->EndReason.empty() && r->Observation.Source == o.Source &&
        r->Observation.Kind == o.Kind && r->Observation.Scope == o.Scope) {
      r->EndReason = std::string(endSuperseded);
    }
  }
  auto record = std::make_shared<attentionRecord>();
  record->Observation = std::move(o);
  record->FirstSeen = now;
  records.emplace(key, std::move(record));
  while (records.size() > attentionMaxRecords) evictOne();
  return perception::Result::Accepted;
}

// Lists open, young findings, skipping suspended ones only when automatic is set. Higher severity
// goes first, then earlier FirstSeen, then key: a warn first seen at 10:00 precedes an info from
// 9:00, and of two warns the older goes first.
std::vector<attentionKey> attentionBook::pending(Time now, bool automatic) const {
  std::vector<std::pair<attentionKey, const attentionRecord*>> open;
  for (const auto& [k, r] : records) {
    if (!isOpen(*r) || !young(*r, now) || (automatic && r->Suspended)) continue;
    open.emplace_back(k, r.get());
  }
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
    const int ra = severityRank(a.second->Observation.Severity);
    const int rb = severityRank(b.second->Observation.Severity);
    if (ra != rb) return ra > rb;
    if (a.second->FirstSeen != b.second->FirstSeen)
      return a.second->FirstSeen < b.second->FirstSeen;
    return a.first < b.first;
  });
  std::vector<attentionKey> keys;
  keys.reserve(open.size());
  for (auto& [k, r] : open) keys.push_back(k);
  return keys;
}

// Keys from pending may be stale, so each is looked up again and skipped if gone, closed or aged
// out; skipped keys do not use up the limit. The ticket shares the record as owner and copies its
// observation.
std::vector<attentionTicket> attentionBook::take(const std::vector<attentionKey>& keys,
                                                 size_t limit, Time now) const {
  std::vector<attentionTicket> out;
  for (const attentionKey& k : keys) {
    if (out.size() >= limit) break;
    auto it = records.find(k);
    if (it == records.end() || !isOpen(*it->second) || !young(*it->second, now)) continue;
    attentionTicket t;
    t.key = k;
    t.owner = it->second;
    t.observation = it->second->Observation;
    t.suspended = it->second->Suspended;
    out.push_back(std::move(t));
  }
  return out;
}

// Removes records past retention; only open ones count as UnannouncedExpired, while announced or
// ended ones leave uncounted.
void attentionBook::prune(Time now) {
  for (auto it = records.begin(); it != records.end();) {
    if (young(*it->second, now)) {
      ++it;
      continue;
    }
    if (isOpen(*it->second)) ++loss.UnannouncedExpired;
    it = records.erase(it);
  }
}

// The victim order is strict: any closed record before any open one; among open ones lower
// severity first, severity being ignored among closed ones; then older observation; then smaller
// key. Each eviction counts as Evicted, and an empty book returns nothing.
std::optional<attentionKey> attentionBook::evictOne() {
  auto victim = records.end();
  auto before = [](const attentionRecord& a, const attentionKey& ka, const attentionRecord& b,
                   const attentionKey& kb) {
    const bool openA = isOpen(a), openB = isOpen(b);
    if (openA != openB) return !openA;  // closed records go first
    if (openA) {
      const int ra = severityRank(a.Observation.Severity),
                rb = severityRank(b.Observation.Severity);
      if (ra != rb) return ra < rb;
    }
    if (a.Observation.ObservedAt != b.Observation.ObservedAt) {
      return a.Observation.ObservedAt < b.Observation.ObservedAt;
    }
    return ka < kb;
  };
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (victim == records.end() || before(*it->second, it->first, *victim->second, victim->first)) {
      victim = it;
    }
  }
  if (victim == records.end()) return std::nullopt;
  attentionKey gone = victim->first;
  records.erase(victim);
  ++loss.Evicted;
  return gone;
}

// Copies every record by value with the current loss and last attempt, so the result no longer
// depends on the book.
attentionSnapshot attentionBook::snapshot() const {
  attentionSnapshot s;
  s.Loss = loss;
  s.LastAttempt = lastAttempt;
  s.Records.reserve(records.size());
  for (const auto& [k, r] : records) s.Records.push_back(*r);  // the map is in key order
  return s;
}

Result<std::pair<attentionSnapshot, std::string>> attentionBook::fit(Time now) {
  prune(now);
  // Encoding a full book costs milliseconds, so an oversized one is not re-encoded after every
  // eviction: each record's share of the encoding is measured once and evictions continue until
  // the shares left fit, then the result is encoded (and checked) again.
  std::map<attentionKey, size_t> share;
  for (;;) {
    attentionSnapshot s = snapshot();
    Result<std::string> bytes = encodeAttentionSnapshot(s);
    if (!bytes) return bytes.error();
    if (records.size() <= attentionMaxRecords && bytes->size() <= attentionMaxBytes) {
      return std::pair{std::move(s), std::move(*bytes)};
    }
    // An empty book that still does not fit cannot be cut further.
    if (records.empty()) return qv::New("attention metadata exceeds size limit");
    if (share.empty()) {
      attentionSnapshot one;
      Result<std::string> empty = encodeAttentionSnapshot(one);
      if (!empty) return empty.error();
      for (const attentionRecord& r : s.Records) {
        one.Records = {r};
        Result<std::string> b = encodeAttentionSnapshot(one);
        if (!b) return b.error();
        // A record's share is its one-record encoding less the empty encoding, plus one byte: with
        // an empty encoding of 120 bytes and one record at 620, the share is 501.
        share[{r.Observation.Source, r.Observation.ID}] = b->size() - empty->size() + 1;
      }
    }
    // The estimate drops by each evicted record's share, floored at zero, until count and estimate
    // fit; the outer loop then encodes again and, if the real size is still over, evicts more with
    // the same shares.
    size_t size = bytes->size();
    do {
      const std::optional<attentionKey> gone = evictOne();
      if (!gone) break;
      const size_t part = share.contains(*gone) ? share[*gone] : 0;
      size = size > part ? size - part : 0;
    } while (!records.empty() &&
             (records.size() > attentionMaxRecords || size > attentionMaxBytes));
  }
}

// Subtracts what was shown, floored at zero, so losses counted after the shown snapshot remain:
// Evicted 5 less shown 3 leaves 2, less shown 7 leaves 0.
void attentionBook::consumeLoss(const attentionLoss& shown) {
  auto sub = [](uint64_t& have, uint64_t told) { have = have > told ? have - told : 0; };
  sub(loss.IngressFull, shown.IngressFull);
  sub(loss.Evicted, shown.Evicted);
  sub(loss.UnannouncedExpired, shown.UnannouncedExpired);
  sub(loss.Invalid, shown.Invalid);
  sub(loss.UnknownResolve, shown.UnknownResolve);
}

// Marks every record with a matching origin primitive; automatic pending skips them until a newer
// report lifts the mark in apply.
void attentionBook::suspend(std::string_view primitive) {
  for (auto& [k, r] : records) {
    if (r->Observation.Origin.Primitive == primitive) r->Suspended = true;
  }
}

// Checks version 1 and the record cap, then for each record: status active or resolved, nonzero
// FirstSeen and ObservedAt, Kind and Scope present, an end reason that is valid and says resolved
// exactly when the status does, and a unique key. Records are not pruned here.
Result<std::unique_ptr<attentionBook>> newAttentionBook(const attentionSnapshot& s) {
  if (s.Version != 1 || s.Records.size() > attentionMaxRecords) return Error(errAttentionSnapshot);
  auto book = std::make_unique<attentionBook>();
  book->loss = s.Loss;
  book->lastAttempt = s.LastAttempt;
  for (const attentionRecord& in : s.Records) {
    attentionRecord r = in;
    perception::Observation& o = r.Observation;
    if (o.Status.empty()) o.Status = std::string(perception::StatusActive);
    if ((o.Status != perception::StatusActive && o.Status != perception::StatusResolved) ||
        r.FirstSeen == Time{} || o.ObservedAt == Time{}) {
      return qv::New("invalid attention record");
    }
    if (o.Kind.empty() || o.Scope.empty()) return qv::New("missing attention location");
    const Time at = o.ObservedAt;
    // The sample must pass a fresh Inbox's Put, with that inbox's clock fixed at the observation's
    // own time rather than the present.
    perception::Inbox check([at] { return at; });
    if (check.Put(o) != perception::Result::Accepted) return qv::New("invalid attention sample");
    if (!r.EndReason.empty() && r.EndReason != endResolved && r.EndReason != endSuperseded) {
      return qv::New("invalid attention terminal state");
    }
    if ((o.Status == perception::StatusResolved) != (r.EndReason == endResolved)) {
      return qv::New("inconsistent attention state");
    }
    attentionKey key{o.Source, o.ID};
    if (book->records.contains(key)) return qv::New("duplicate attention identity");
    book->records.emplace(std::move(key), std::make_shared<attentionRecord>(std::move(r)));
  }
  // Only encodability is checked; the bytes are dropped and not compared with attentionMaxBytes.
  if (Result<std::string> bytes = encodeAttentionSnapshot(s); !bytes) return bytes.error();
  return book;
}

// ---- the file's JSON ----

Result<std::string> encodeAttentionSnapshot(const attentionSnapshot& s) {
  using json::OrderedValue;
  // Observation fields keep capitalised names while record, loss and top-level fields are
  // snake_case, the names the decoders below accept; end_reason and suspended are written only
  // when set.
  OrderedValue records = OrderedValue::array();
  for (const attentionRecord& r : s.Records) {
    const perception::Observation& o = r.Observation;
    // Empty evidence is written as null, which decodeObservation reads as none, so empty and
    // absent lists round-trip alike.
    OrderedValue evidence = nullptr;
    if (!o.Evidence.empty()) {
      evidence = OrderedValue::array();
      for (const perception::Evidence& e : o.Evidence) {
        OrderedValue ev = OrderedValue::object();
        ev["Kind"] = e.Kind;
        ev["Ref"] = e.Ref;
        evidence.push_back(std::move(ev));
      }
    }
    OrderedValue origin = OrderedValue::object();
    origin["Primitive"] = o.Origin.Primitive;
    origin["Platform"] = o.Origin.Platform;
    origin["Permission"] = o.Origin.Permission;
    OrderedValue obs = OrderedValue::object();
    obs["Status"] = o.Status;
    obs["ID"] = o.ID;
    obs["Source"] = o.Source;
    obs["Kind"] = o.Kind;
    obs["Scope"] = o.Scope;
    obs["ObservedAt"] = timeText(o.ObservedAt);
    obs["ExpiresAt"] = timeText(o.ExpiresAt);
    obs["Summary"] = o.Summary;
    obs["Severity"] = o.Severity;
    obs["Evidence"] = std::move(evidence);
    obs["Origin"] = std::move(origin);
    OrderedValue rec = OrderedValue::object();
    rec["observation"] = std::move(obs);
    rec["first_seen"] = timeText(r.FirstSeen);
    rec["announced_at"] = timeText(r.AnnouncedAt);
    if (!r.EndReason.empty()) rec["end_reason"] = r.EndReason;
    if (r.Suspended) rec["suspended"] = true;
    records.push_back(std::move(rec));
  }
  OrderedValue loss = OrderedValue::object();
  loss["ingress_full"] = s.Loss.IngressFull;
  loss["evicted"] = s.Loss.Evicted;
  loss["unannounced_expired"] = s.Loss.UnannouncedExpired;
  loss["invalid"] = s.Loss.Invalid;
  loss["unknown_resolve"] = s.Loss.UnknownResolve;
  OrderedValue top = OrderedValue::object();
  top["version"] = s.Version;
  top["records"] = std::move(records);
  top["loss"] = std::move(loss);
  top["last_attempt"] = timeText(s.LastAttempt);
  return json::Marshal(top);
}

namespace {

// An empty string leaves *out as it was, the zero text gives the zero time, and anything else must
// parse as RFC 3339.
Error getTime(const json::Value& obj, std::string_view name, Time* out) {
  std::string text;
  if (Error err = json::GetString(obj, name, &text)) return err;
  if (text.empty()) return nullptr;
  if (text == zeroTimeText) {
    *out = Time{};
    return nullptr;
  }
  Result<Time> t = ParseRFC3339(text);
  if (!t) return t.error();
  *out = *t;
  return nullptr;
}

// Absent or null leaves *out unchanged; an unsigned or non-negative signed number is taken, so -1
// or a string is refused.
Error getUint64(const json::Value& obj, std::string_view name, uint64_t* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return nullptr;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(it->get<int64_t>());
    return nullptr;
  }
  return Errorf("json: field %q is not a count", std::string(name));
}

// An optional member that must be an object (or null).
Error objectMember(const json::Value& obj, std::string_view name,
                   std::initializer_list<std::string_view> allowed, const json::Value** out) {
  *out = nullptr;
  // Absent or null yields a null *out and no error; a present member goes through
  // json::CheckMembers with the allowed names first.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (Error err = json::CheckMembers(*it, allowed)) return err;
  *out = &*it;
  return nullptr;
}

Error decodeObservation(const json::Value& v, perception::Observation* o) {
  if (Error err =
          json::CheckMembers(v, {"Status", "ID", "Source", "Kind", "Scope", "ObservedAt",
                                 "ExpiresAt", "Summary", "Severity", "Evidence", "Origin"})) {
    return err;
  }
  for (auto [name, field] :
       {std::pair{"Status", &o->Status}, std::pair{"ID", &o->ID}, std::pair{"Source", &o->Source},
        std::pair{"Kind", &o->Kind}, std::pair{"Scope", &o->Scope},
        std::pair{"Summary", &o->Summary}, std::pair{"Severity", &o->Severity}}) {
    if (Error err = json::GetString(v, name, field)) return err;
  }
  if (Error err = getTime(v, "ObservedAt", &o->ObservedAt)) return err;
  if (Error err = getTime(v, "ExpiresAt", &o->ExpiresAt)) return err;
  if (auto it = v.find("Evidence"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return qv::New("json: Evidence is not a list");
    for (const json::Value& e : *it) {
      if (Error err = json::CheckMembers(e, {"Kind", "Ref"})) return err;
      perception::Evidence ev;
      if (Error err = json::GetString(e, "Kind", &ev.Kind)) return err;
      if (Error err = json::GetString(e, "Ref", &ev.Ref)) return err;
      o->Evidence.push_back(std::move(ev));
    }
  }
  const json::Value* origin;
  if (Error err = objectMember(v, "Origin", {"Primitive", "Platform", "Permission"}, &origin)) {
    return err;
  }
  if (origin) {
    if (Error err = json::GetString(*origin, "Primitive", &o->Origin.Primitive)) return err;
    if (Error err = json::GetString(*origin, "Platform", &o->Origin.Platform)) return err;
    if (Error err = json::GetString(*origin, "Permission", &o->Origin.Permission)) return err;
  }
  return nullptr;
}

Error decodeSnapshot(const json::Value& top, attentionSnapshot* s) {
  if (Error err = json::CheckMembers(top, {"version", "records", "loss", "last_attempt"})) {
    return err;
  }
  // Version starts at 0, so if GetInt64 does not set it, newAttentionBook refuses the snapshot.
  s->Version = 0;
  if (Error err = json::GetInt64(top, "version", &s->Version)) return err;
  if (auto it = top.find("records"); it != top.end() && !it->is_null()) {
    if (!it->is_array()) return qv::New("json: records is not a list");
    for (const json::Value& rv : *it) {
      if (Error err = json::CheckMembers(
              rv, {"observation", "first_seen", "announced_at", "end_reason", "suspended"})) {
        return err;
      }
      attentionRecord r;
      const json::Value* obs;
      if (Error err = objectMember(rv, "observation",
                                   {"Status", "ID", "Source", "Kind", "Scope", "ObservedAt",
                                    "ExpiresAt", "Summary", "Severity", "Evidence", "Origin"},
                                   &obs)) {
        return err;
      }
      // A record without an observation keeps an empty one with zero ObservedAt, which
      // newAttentionBook rejects.
      if (obs) {
        if (Error err = decodeObservation(*obs, &r.Observation)) return err;
      }
      if (Error err = getTime(rv, "first_seen", &r.FirstSeen)) return err;
      if (Error err = getTime(rv, "announced_at", &r.AnnouncedAt)) return err;
      if (Error err = json::GetString(rv, "end_reason", &r.EndReason)) return err;
      if (Error err = json::GetBool(rv, "suspended", &r.Suspended)) return err;
      s->Records.push_back(std::move(r));
    }
  }
  const json::Value* loss;
  if (Error err = objectMember(
          top, "loss",
          {"ingress_full", "evicted", "unannounced_expired", "invalid", "unknown_resolve"},
          &loss)) {
    return err;
  }
  if (loss) {
    if (Error err = getUint64(*loss, "ingress_full", &s->Loss.IngressFull)) return err;
    if (Error err = getUint64(*loss, "evicted", &s->Loss.Evicted)) return err;
    if (Error err = getUint64(*loss, "unannounced_expired", &s->Loss.UnannouncedExpired)) {
      return err;
    }
    if (Error err = getUint64(*loss, "invalid", &s->Loss.Invalid)) return err;
    if (Error err = getUint64(*loss, "unknown_resolve", &s->Loss.UnknownResolve)) return err;
  }
  return getTime(top, "last_attempt", &s->LastAttempt);
}

}  // namespace

// The result carries errAttentionSnapshot's text along with both errAttentionSnapshot and the
// cause, so a caller can match either.
Error snapshotError(const Error& cause) {
  return WrapText(errAttentionSnapshot.text(), {Error(errAttentionSnapshot), cause});
}

// Parses, decodes and then validates by building a book that is thrown away; every failure is
// wrapped by snapshotError, and the caller gets the snapshot, not the book.
Result<attentionSnapshot> decodeAttentionSnapshot(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return snapshotError(v.error());
  attentionSnapshot s;
  if (Error err = decodeSnapshot(*v, &s)) return snapshotError(err);
  if (Result<std::unique_ptr<attentionBook>> b = newAttentionBook(s); !b) {
    return snapshotError(b.error());
  }
  return s;
}

}  // namespace qv::runtimehost
