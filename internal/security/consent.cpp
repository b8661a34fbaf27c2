/*
 * Tracks at most one pending confirmation, under a mutex. Reserve claims a slot for a new ID and
 * generation, Issue fills that slot with the announced confirmation, and AcceptClick or
 * AcceptVoice consumes it once. IDs must rise strictly and generations must never fall, so an
 * older announcement cannot replace a newer one. For voice, the highest segment ID used in each
 * generation is remembered, so one utterance cannot confirm twice; Reserve drops those records for
 * older generations.
 */
#include "internal/security/consent.h"

#include "internal/base/gofmt.h"

namespace qv::security {
namespace {

// A zero Time means the caller left the field unset.
bool unset(Time t) { return t == Time{}; }

}  // namespace

Consents::Consents(Clock& clock) : clock_(clock) {}

std::unique_ptr<Consents> NewConsents(Clock& clock) { return std::make_unique<Consents>(clock); }

// Example: after Reserve(5, 2), Reserve(5, 3) fails on the ID, Reserve(6, 1) fails on the
// generation, and Reserve(6, 2) succeeds. A repeated generation is allowed.
Error Consents::Reserve(uint64_t id, uint64_t generation) {
  if (id == 0) return New("confirmation ID is required");
  if (generation == 0) return New("confirmation generation is required");
  std::lock_guard lock(mu_);
  if (id <= lastID_) {
    return New("confirmation ID " + std::to_string(id) +
               " must be greater than the last reserved ID " + std::to_string(lastID_));
  }
  if (generation < generation_) {
    return New("confirmation generation " + std::to_string(generation) +
               " is older than the last reserved generation " + std::to_string(generation_));
  }
  lastID_ = id;
  generation_ = generation;
  core::Confirmation r;
  r.ID = id;
  r.Generation = generation;
  reserved_ = r;
  // A new reservation closes any open window, so a confirmation issued earlier can no longer be
  // accepted.
  window_.reset();
  // Erases the records of generations below the new one. The current generation's record stays, so
  // its used segments remain refused.
  consumedSegments_.erase(consumedSegments_.begin(), consumedSegments_.lower_bound(generation));
  return nullptr;
}

Error Consents::Issue(const core::Confirmation& given) {
  if (given.ID == 0) return New("confirmation ID is required");
  if (given.Generation == 0) return New("confirmation generation is required");
  if (given.OperationDigest.empty()) return New("confirmation operation digest is required");
  if (given.Kind != core::ConfirmationClick && given.Kind != core::ConfirmationVoice) {
    return New("unknown confirmation kind " + Quote(given.Kind));
  }
  // A voice phrase must not be empty after normalizePhrase and must not be accepted by
  // genericPhrase.
  if (given.Kind == core::ConfirmationVoice) {
    std::string n = normalizePhrase(given.Phrase);
    if (n.empty()) return New("voice confirmation phrase is required");
    if (genericPhrase(n)) {
      return New("voice confirmation phrase " + Quote(given.Phrase) +
                 " is a generic acknowledgement");
    }
  }
  core::Confirmation c = given;
  // Unset times are filled from the clock and defaultConfirmationWait before locking. An expiry at
  // or before the opening time is refused.
  if (unset(c.OpenedAt)) c.OpenedAt = clock_.Now();
  if (unset(c.ExpiresAt)) c.ExpiresAt = c.OpenedAt + defaultConfirmationWait;
  if (c.ExpiresAt <= c.OpenedAt) return New("confirmation window is invalid");

  std::lock_guard lock(mu_);
  // Issue fills only the slot Reserve made for the same ID and generation. A successful Issue
  // consumes the reservation, so a second Issue for the same ID fails.
  if (!reserved_) {
    return New("confirmation ID " + std::to_string(c.ID) +
               " has no reserved window; Reserve must run before the announcement");
  }
  if (reserved_->ID != c.ID || reserved_->Generation != c.Generation) {
    return New("confirmation ID " + std::to_string(c.ID) + " generation " +
               std::to_string(c.Generation) + " does not match the reserved window (ID " +
               std::to_string(reserved_->ID) + " generation " +
               std::to_string(reserved_->Generation) + ")");
  }
  reserved_.reset();
  window_ = std::move(c);
  return nullptr;
}

bool Consents::AcceptClick(uint64_t id, uint64_t generation, std::string_view digest, Time now) {
  if (id == 0 || generation == 0 || digest.empty()) return false;
  std::lock_guard lock(mu_);
  if (!window_) return false;
  const core::Confirmation& w = *window_;
  if (w.Kind != core::ConfirmationClick || w.ID != id || w.Generation != generation ||
      w.OperationDigest != digest) {
    return false;
  }
  // A matching click that arrives before the window opens is refused and leaves the window open. A
  // matching click at or after expiry closes the window and returns false.
  if (now < w.OpenedAt) return false;
  bool inTime = now < w.ExpiresAt;
  window_.reset();  // confirmed, or found expired
  return inTime;
}

bool Consents::AcceptVoice(const core::Recognition& segment, std::string_view digest, Time now) {
  // The segment must be complete, carry non-zero IDs and a proper time span before any state is
  // read.
  if (digest.empty() || !segment.Complete || segment.Generation == 0 || segment.SegmentID == 0 ||
      unset(segment.StartedAt) || unset(segment.EndedAt) || segment.StartedAt >= segment.EndedAt) {
    return false;
  }
  std::string said = normalizePhrase(segment.Text);
  if (genericPhrase(said)) return false;

  std::lock_guard lock(mu_);
  if (!window_) return false;
  const core::Confirmation& w = *window_;
  if (w.Kind != core::ConfirmationVoice || w.Generation != segment.Generation ||
      w.OperationDigest != digest) {
    return false;
  }
  // Once the kind, generation and digest match, an expired window is closed.
  if (now >= w.ExpiresAt) {
    window_.reset();
    return false;
  }
  // Speech that began before the window opened, or that has not ended yet, is not a reply to it.
  if (now < w.OpenedAt || segment.StartedAt < w.OpenedAt || segment.EndedAt > now) return false;
  // Segment IDs must rise within a generation: a segment at or below the last one used there is
  // refused, even for a new window.
  auto used = consumedSegments_.find(segment.Generation);
  if (used != consumedSegments_.end() && segment.SegmentID <= used->second) return false;
  // Both sides are normalised before comparison. A mismatch leaves the window open for another
  // try.
  if (said != normalizePhrase(w.Phrase)) return false;
  consumedSegments_[segment.Generation] = segment.SegmentID;
  window_.reset();
  return true;
}

// Clears the slot and the window but keeps lastID_ and generation_, so IDs already used stay
// unusable.
void Consents::Invalidate() {
  std::lock_guard lock(mu_);
  reserved_.reset();
  window_.reset();
}

}  // namespace qv::security
