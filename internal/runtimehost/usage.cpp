// What the host tells the usage tracker: a conversation session started, each agent turn
// answered or failed (with the kind of failure), a feature was used.

#include "internal/runtimehost/usage.h"

#include "internal/base/context.h"
#include "internal/llm/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/settings/errors.h"

namespace qv::runtimehost {

// The checks run in this order, so an error that matches both ErrDeadlineExceeded and a
// StatusError reports "timeout". A StatusError of 404 falls through to "bad_request", and one of
// 302 gives "other".
std::string_view errorCode(const Error& err) {
  if (Is(err, ErrDeadlineExceeded)) return "timeout";
  if (Is(err, llm::ErrUnreachable)) return "network";
  if (Is(err, llm::ErrKeyUnavailable) || Is(err, settings::ErrKeyNotFound)) return "auth_failed";
  if (Is(err, llm::ErrModelFailed)) return "upstream_error";
  if (const llm::StatusError* s = As<llm::StatusError>(err)) {
    if (s->Status == 401 || s->Status == 403) return "auth_failed";
    if (s->Status == 429) return "rate_limit";
    if (s->Status >= 500) return "upstream_error";
    if (s->Status < 400) return "other";
    return "bad_request";
  }
  return "other";
}

// Copies the shared pointer while mu is held, so callers can use the tracker after the lock is
// released. An empty pointer means no tracker is set, and then nothing is recorded.
std::shared_ptr<Tracker> Host::currentTracker() {
  std::lock_guard<std::mutex> lock(mu);
  return tracker;
}

void Host::trackEvent(std::string_view name) {
  if (std::shared_ptr<Tracker> t = currentTracker()) t->Event(name);
}

void Host::trackFeature(std::string_view name) {
  if (std::shared_ptr<Tracker> t = currentTracker()) t->Feature(name);
}

// An empty err counts as "reply_ok". A canceled turn records nothing at all, neither a success nor
// an error code.
void Host::trackTurn(const Error& err) {
  std::shared_ptr<Tracker> t = currentTracker();
  if (!t) return;
  if (!err) {
    t->Event("reply_ok");
  } else if (!Is(err, ErrCanceled)) {
    t->Error(errorCode(err));
  }
}

}  // namespace qv::runtimehost
