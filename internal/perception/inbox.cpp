/*
 * Put copies each report, fills in defaults, validates it against the clock and forgets expired
 * memories. It then uses the (Source, ID) memory to call the report new, a duplicate or an update,
 * and either replaces a waiting copy or joins the queue. Next pops the oldest waiting observation.
 * Every return of Put passes through count, so each call raises one counter, and each change to
 * the queue is followed by a signal.
 */
#include "internal/perception/inbox.h"

#include <algorithm>

#include "internal/base/gofmt.h"

namespace qv::perception {

std::string String(Result r) {
  switch (r) {
    case Result::Accepted:
      return "accepted";
    case Result::Duplicate:
      return "duplicate";
    case Result::Expired:
      return "expired";
    case Result::Invalid:
      return "invalid";
    case Result::Full:
      return "full";
    case Result::Updated:
      return "updated";
  }
  // Reached only for a value outside the enumerators; 9 gives "result(9)".
  return Sprintf("result(%d)", static_cast<int>(r));
}

Result Inbox::count(Result r) {
  switch (r) {
    case Result::Accepted:
      ++counts_.Accepted;
      break;
    case Result::Duplicate:
      ++counts_.Duplicate;
      break;
    case Result::Expired:
      ++counts_.Expired;
      break;
    case Result::Invalid:
      ++counts_.Invalid;
      break;
    case Result::Full:
      ++counts_.Full;
      break;
    case Result::Updated:
      ++counts_.Updated;
      break;
  }
  return r;
}

Result Inbox::validate(const Observation& o, Time now) const {
  const bool resolved = o.Status == StatusResolved;
  if (o.ID.empty() || o.Source.empty()) return Result::Invalid;
  // Resolved reports may omit kind and scope; for a known finding Put remembers the earlier ones.
  if (!resolved && (o.Kind.empty() || o.Scope.empty())) return Result::Invalid;
  if (o.ID.size() > MaxID || o.Source.size() > MaxSource || o.Kind.size() > MaxKind ||
      o.Scope.size() > MaxScope || o.Summary.size() > MaxSummary) {
    return Result::Invalid;
  }
  if (o.ObservedAt == Time{}) return Result::Invalid;
  if (!resolved) {
    if (o.ObservedAt > now) return Result::Invalid;
    if (o.ExpiresAt <= o.ObservedAt) return Result::Invalid;
    if (o.ExpiresAt - o.ObservedAt > MaxTTL) return Result::Invalid;
    // This comes before the evidence limits, so a stale report with too much evidence counts as
    // expired.
    if (now >= o.ExpiresAt) return Result::Expired;
  }
  if (o.Evidence.size() > MaxEvidence || o.Origin.Primitive.size() > MaxOriginField ||
      o.Origin.Platform.size() > MaxOriginField || o.Origin.Permission.size() > MaxOriginField) {
    return Result::Invalid;
  }
  for (const perception::Evidence& e : o.Evidence) {
    if (e.Kind.size() > MaxEvidenceKind || e.Ref.size() > MaxEvidenceRef) return Result::Invalid;
  }
  return Result::Accepted;
}

void Inbox::forgetExpired(Time now) {
  // Runs before the lookup, so a finding whose remembered copy has lapsed is treated as new again.
  std::erase_if(seen_, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
}

void Inbox::signal() { (void)ready_.TrySend(true); }

Result Inbox::Put(const Observation& in) {
  std::lock_guard<std::mutex> lock(mu_);
  const Time now = now_();
  Observation o = in;
  if (o.Status.empty()) o.Status = std::string(StatusActive);
  if (o.Status != StatusActive && o.Status != StatusResolved) return count(Result::Invalid);
  const bool resolved = o.Status == StatusResolved;
  if (resolved) {
    if (o.ObservedAt == Time{}) o.ObservedAt = now;
    if (o.ExpiresAt == Time{}) o.ExpiresAt = now + MaxTTL;
  }
  if (Result r = validate(o, now); r != Result::Accepted) return count(r);
  forgetExpired(now);

  const seenKey key{o.Source, o.ID};
  auto prev = seen_.find(key);
  const bool known = prev != seen_.end();
  Result result = Result::Accepted;
  if (known) {
    const Observation& previous = prev->second;
    // A differing kind or scope is refused even after the finding was resolved.
    if ((!o.Kind.empty() && o.Kind != previous.Kind) ||
        (!o.Scope.empty() && o.Scope != previous.Scope)) {
      return count(Result::Invalid);
    }
    // Once resolved, a remembered finding takes no more reports. An active report must be strictly
    // newer, while a resolved one passes whatever its time.
    if (previous.Status == StatusResolved || (!resolved && o.ObservedAt <= previous.ObservedAt)) {
      return count(Result::Duplicate);
    }
    result = Result::Updated;
  }
  // What is remembered for a known key keeps the kind and scope the finding was first given.
  auto remembered = [&] {
    Observation r = o;
    if (known) {
      if (r.Kind.empty()) r.Kind = prev->second.Kind;
      if (r.Scope.empty()) r.Scope = prev->second.Scope;
    }
    return r;
  };

  // A newer report replaces the copy still waiting, even when the queue is full.
  for (Observation& w : waiting_) {
    if (w.Source == o.Source && w.ID == o.ID) {
      // Replaced in place, keeping its queue position. This answers Updated even when the key is
      // not remembered, as for a resolved unknown finding that is still waiting.
      w = o;
      if (known) prev->second = remembered();
      signal();
      return count(Result::Updated);
    }
  }
  if (waiting_.size() >= MaxWaiting) return count(Result::Full);
  // Only new active findings need a memory slot, so a full memory still lets known and resolved
  // reports through.
  if (!known && !resolved && seen_.size() >= MaxSeen) return count(Result::Full);
  waiting_.push_back(o);
  // A resolved report of an unknown finding is queued but not remembered, so a later report of it
  // counts as new.
  if (!known && resolved) {
    signal();
    return count(Result::Accepted);
  }
  if (known) {
    prev->second = remembered();
  } else {
    seen_.emplace(key, o);
  }
  signal();
  return count(result);
}

std::pair<Observation, bool> Inbox::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (waiting_.empty()) return {Observation{}, false};
  Observation o = std::move(waiting_.front());
  waiting_.erase(waiting_.begin());
  // The channel holds one value, so while observations remain another signal is left for the next
  // wake-up.
  if (!waiting_.empty()) signal();
  return {std::move(o), true};
}

perception::Counts Inbox::Counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

}  // namespace qv::perception
