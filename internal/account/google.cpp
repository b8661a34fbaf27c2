// Browser sign-in: a loopback callback for Google's authorization code, exchanged with the
// maker's service for a session.

#include "internal/account/google.h"

#include <utility>

#include "internal/account/auth_client.h"
#include "internal/account/callback_server.h"
#include "internal/base/chan.h"
#include "internal/base/random.h"
#include "internal/net/url.h"

namespace qv::account {
namespace {

// Compares the callback's state without stopping at the first differing byte.
bool sameState(std::string_view got, std::string_view want) {
  // Length is compared first, so only same-length strings reach the byte loop, which ORs every
  // difference into diff instead of returning early.
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace

std::string googleAuthURL(const std::string& endpoint, const std::string& clientID,
                          const std::string& redirect, const std::string& state) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/o/oauth2/v2/auth?client_id=" + net::QueryEscape(clientID) +
         "&redirect_uri=" + net::QueryEscape(redirect) +
         "&response_type=code&scope=" + net::QueryEscape("openid email profile") +
         "&state=" + net::QueryEscape(state);
}

Result<std::string> randomState() {
  // An empty result is taken as a failed random source rather than used as a state.
  std::string state = RandomHex(16);
  if (state.empty()) return qv::New("account: random state: the system's random source failed");
  return state;
}

std::string googleDonePage(const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
         "<p style=\"font:14px -apple-system;padding:32px\">" +
         escapeHTML(text) + "</p></body></html>";
}

std::string Service::googleDone() const {
  // An unset option or an empty text falls back to a fixed name.
  if (opts.GoogleDone) {
    std::string t = opts.GoogleDone();
    if (!t.empty()) return t;
  }
  return "Quenlith";
}

// Returns the pending wait and clears it; takes no lock itself.
std::shared_ptr<googleWait> Service::takeGoogleLocked() { return std::exchange(google, nullptr); }

void Service::endGoogle(const std::shared_ptr<googleWait>& w) {
  if (!w) return;
  // Cancelling ends waitGoogle's Recv; closing the listener frees the port.
  w->cancel();
  w->listener->Close();
}

Result<std::string> Service::BeginGoogle() {
  std::shared_ptr<googleWait> w;
  {
    std::lock_guard lock(mu);
    if (closed) return Error(ErrClosed);
    if (google) return Error(ErrSignInWaiting);
    // Port 0 lets the system pick a free loopback port; the redirect below is built from the
    // address actually bound.
    auto l = opts.Listen("tcp", "127.0.0.1:0");
    if (!l.has_value()) {
      setStatusLocked(StateError, "", "google_listen");
      return l.error();
    }
    std::shared_ptr<Listener> listener = std::move(*l);
    auto state = randomState();
    if (!state.has_value()) {
      listener->Close();
      setStatusLocked(StateError, "", "google_listen");
      return state.error();
    }
    w = std::make_shared<googleWait>();
    w->listener = std::move(listener);
    w->state = std::move(*state);
    w->redirect = "http://" + w->listener->Addr() + "/callback";
    std::tie(w->ctx, w->cancel) = WithCancel(ctx);
    // Epoch and step number are kept so settleGoogle can tell a later sign-out or sign-in from
    // this one.
    w->epoch = sessionEpoch;
    w->op = ++authSeq;
    google = w;
    setStatusLocked(StateGoogleWaiting, "", "");
  }
  run([this, w] { waitGoogle(w); });
  // Built after the lock is released, from fields that no longer change.
  return googleAuthURL(opts.GoogleAuthEndpoint, opts.GoogleClientID, w->redirect, w->state);
}

void Service::waitGoogle(std::shared_ptr<googleWait> w) {
  // One place: the first answer is taken, and a handler never waits for a second one.
  auto results = std::make_shared<Chan<googleResult>>(1);
  callbackServer server(
      w->listener, "/callback", [this, results, want = w->state](const callbackRequest& r) {
        if (!sameState(net::QueryValue(r.rawQuery, "state"), want)) {
          results->TrySend(googleResult{"", "google_state"});
          return plainReply(400, "state mismatch");
        }
        if (!net::QueryValue(r.rawQuery, "error").empty()) {
          results->TrySend(googleResult{"", "google_cancelled"});
          return plainReply(400, "cancelled");
        }
        std::string code = net::QueryValue(r.rawQuery, "code");
        if (code.empty()) {
          results->TrySend(googleResult{"", "google_code_missing"});
          return plainReply(400, "missing code");
        }
        results->TrySend(googleResult{std::move(code), ""});
        return callbackReply{200, "text/html; charset=utf-8", googleDonePage(googleDone())};
      });
  // The timeout feeds the same channel, so whichever comes first, callback or timer, is the
  // result.
  auto timer = clock->AfterFunc(opts.GoogleTimeout, [results] {
    results->TrySend(googleResult{"", "google_timeout"});
  });

  auto got = results->Recv(w->ctx);
  timer->Stop();
  // An empty Recv means w->ctx was cancelled, reported as google_cancelled if this wait is still
  // current.
  googleResult r = got.has_value() ? std::move(*got) : googleResult{"", "google_cancelled"};
  if (!r.error.empty()) {
    settleGoogle(w, r.error, nullptr);
  } else {
    // The server stays up during the exchange, so a repeated callback is still answered.
    auto s = api->googleCode(ctx, r.code, w->redirect);
    settleGoogle(w, s.has_value() ? "" : errorCode(s.error()), &s);
  }
  server.Shutdown();  // closes the port
}

void Service::settleGoogle(const std::shared_ptr<googleWait>& w, const std::string& code,
                           const Result<Session>* session) {
  {
    std::lock_guard lock(mu);
    // Pointer identity decides ownership: only the wait still stored in google may change the
    // status.
    if (google != w) {
      // Ended already (cancelled, signed out, replaced or closed): nothing to show.
      w->cancel();
      return;
    }
    google = nullptr;
    // A sign-out or another sign-in step since this one began also discards the result.
    if (closed || sessionEpoch != w->epoch || authSeq != w->op) {
      w->cancel();
      return;
    }
    if (!code.empty()) setStatusLocked(StateError, "", code);
  }
  w->cancel();
  // The session is adopted outside the lock, with the epoch and step that were checked.
  if (code.empty() && session != nullptr && session->has_value()) {
    adoptSession(**session, w->epoch, w->op);
  }
}

}  // namespace qv::account
