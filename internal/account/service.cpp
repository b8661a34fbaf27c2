/*
 * Holds the account session and runs each network step (sign-in, verification, expiry, balance
 * refresh) as a task started through run, which counts it in wg so Close can wait for it. Each
 * task notes the counters it began with (sessionEpoch, authSeq, balanceSeq) and applies its answer
 * only if they still match under mu, so a late answer is dropped. Changes that must agree between
 * memory and the key store take credentialMu before mu. sessionChanged is called only after both
 * locks are released. resetBalanceLocked advances sessionEpoch and balanceSeq, which is how
 * sign-out, adoption, invalidation and Close void the old session's pending work.
 */
#include "internal/account/service.h"

#include <array>
#include <utility>

#include "internal/account/auth_client.h"
#include "internal/account/google.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/task_threads.h"
#include "internal/settings/keystore.h"

#ifndef QV_SERVICE_URL
#define QV_SERVICE_URL "https://api.quenlith.com"
#endif
#ifndef QV_GOOGLE_CLIENT_ID
#define QV_GOOGLE_CLIENT_ID ""
#endif

namespace qv::account {

// Fills each empty option with its default before anything reads it. The service context derives
// from parent, so cancelling parent, or calling Close, aborts every request made under ctx.
std::unique_ptr<Service> New(const Context& parent, Options opts) {
  std::unique_ptr<Service> s(new Service());
  if (opts.BaseURL.empty()) opts.BaseURL = QV_SERVICE_URL;
  if (!opts.Store) opts.Store = settings::NewMemoryKeyStore();
  if (opts.GoogleClientID.empty()) opts.GoogleClientID = QV_GOOGLE_CLIENT_ID;
  if (opts.GoogleAuthEndpoint.empty()) opts.GoogleAuthEndpoint = "https://accounts.google.com";
  // Zero and negative timeouts both fall back, so -5 s becomes 300 s.
  if (opts.GoogleTimeout <= Duration::zero()) opts.GoogleTimeout = defaultGoogleTimeout;
  if (!opts.Listen) opts.Listen = ListenTCP;
  s->clock = opts.clock != nullptr ? opts.clock : &RealClock();
  if (!opts.Run) {
    s->threads = std::make_unique<TaskThreads>();
    // The lambda holds a raw pointer, which stays valid because the service owns threads and Close
    // stops it only after wg.Wait.
    opts.Run = [threads = s->threads.get()](std::function<void()> f) {
      threads->Spawn(std::move(f));
    };
  }
  s->api = newAuthClient(opts.BaseURL, opts.Client, opts.DeviceID);
  s->store = opts.Store;
  std::tie(s->ctx, s->cancel) = WithCancel(parent);
  // Moved only after api and store were built from it.
  s->opts = std::move(opts);
  return s;
}

Service::~Service() { Close(); }

// wg.Add happens in the same critical section as the closed check, so once Close has set closed no
// task can be counted behind its wait; a refused task is simply never run.
void Service::run(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    wg.Add();
  }
  opts.Run([this, f = std::move(f)] {
    f();
    // Done comes after f, so Close's wait covers the whole task body.
    wg.Done();
  });
}

// Callers reach this with no service lock held, so the callback may call back into Status or
// Token.
void Service::sessionChanged() {
  if (opts.OnSession) opts.OnSession();
}

// Starting from an empty Status keeps an old error code or ResendIn from carrying over.
void Service::setStatusLocked(const std::string& state, std::string email, std::string err) {
  status = account::Status{};
  status.State = state;
  status.Email = std::move(email);
  status.Err = std::move(err);
}

// --- the stored session ---

Result<Session> Service::loadStored() {
  // A missing key becomes ErrNoSession, which verify treats as nothing to delete; any other read
  // error is passed on as it is.
  auto text = store->Get();
  if (!text.has_value()) {
    if (Is(text.error(), settings::ErrKeyNotFound)) return Error(ErrNoSession);
    return text.error();
  }
  Session s;
  static constexpr std::array<std::string_view, 2> fields{"token", "email"};
  // The callback maps field index 0 to the token and index 1 to the e-mail.
  Error bad = decodeRecord(*text, fields, [&](size_t f, std::string_view raw) {
    return json::DecodeString(raw, f == 0 ? "token" : "email", f == 0 ? &s.Token : &s.Email);
  });
  // The store's text is never part of the error: it holds the token.
  if (bad || TrimSpace(s.Token).empty()) return Error(errCorruptSession);
  return s;
}

Error Service::saveStored(const Session& s) {
  json::Value v = json::Value::object();
  v["email"] = s.Email;
  v["token"] = s.Token;
  auto text = json::Marshal(v);
  // A fixed message, so no session text can reach the error.
  if (!text.has_value()) return qv::New("account: the session cannot be encoded");
  return store->Set(*text);
}

Error Service::clearStored() {
  Error err = store->Delete();
  // Deleting an absent entry counts as success, so clearing when nothing was stored returns no
  // error.
  return Is(err, settings::ErrKeyNotFound) ? nullptr : err;
}

// --- status ---

account::Status Service::Status() {
  // Merges the shown status with the separately held balance, since status.Balance itself is never
  // filled.
  std::lock_guard lock(mu);
  account::Status st = status;
  st.Balance = balance;
  Time now = clock->Now();
  if (resendAt != Time{} && resendAt > now) {
    // Rounded up so the countdown never reads 0 while a resend is still refused: 29.2 s left shows
    // as 30 s.
    st.ResendIn = std::chrono::ceil<seconds>(resendAt - now);
  }
  // A signed-in status without an e-mail falls back to the session's.
  if (st.State == StateSignedIn && st.Email.empty()) st.Email = session.Email;
  return st;
}

std::string Service::Token() {
  std::lock_guard lock(mu);
  return session.Token;
}

// --- the stored session at start ---

void Service::Load() {
  // Runs at most once, even when it finds nothing. The epoch noted here lets a sign-in or sign-out
  // that lands during the store read win over the stored entry.
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    if (loaded || closed) return;
    loaded = true;
    epoch = sessionEpoch;
  }
  auto stored = loadStored();
  // A failed read changes nothing here; verify decides later whether the entry is deleted.
  if (!stored.has_value()) return;  // left as it is; verification decides
  bool took = false;
  {
    std::lock_guard lock(mu);
    // The stored session is taken only if nothing newer happened: same epoch, no token held, and
    // still signed out.
    if (!closed && epoch == sessionEpoch && session.Token.empty() &&
        status.State == StateSignedOut) {
      session = *stored;
      setStatusLocked(StateUnverified, stored->Email);
      took = true;
    }
  }
  if (took) sessionChanged();
}

// Marked done before the task starts, so a second call never queues a second check.
void Service::EnsureVerified() {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    if (verified || closed) return;
    verified = true;
    epoch = sessionEpoch;
  }
  run([this, epoch] { verify(epoch); });
}

// Re-reads the store instead of relying on Load's copy, then confirms the token with the me
// request.
void Service::verify(uint64_t epoch) {
  auto stored = loadStored();
  if (!stored.has_value()) {
    // credentialMu stays held across the status change and the delete, so an adoption cannot save
    // a new entry in between and then see it deleted.
    std::lock_guard cred(credentialMu);
    bool remove = false;
    {
      std::lock_guard lock(mu);
      // A token held by now comes from a newer sign-in and wins over the failed read.
      if (closed || epoch != sessionEpoch || !session.Token.empty()) return;
      setStatusLocked(StateSignedOut, status.Email);
      // ErrNoSession means nothing to delete; a corrupt or unreadable entry is removed.
      remove = !Is(stored.error(), ErrNoSession);
    }
    // An entry that cannot be used (or read) would only fail again at every start.
    if (remove) clearStored();
    return;
  }

  bool changed = false;
  {
    std::lock_guard lock(mu);
    if (closed || epoch != sessionEpoch) return;
    // A different held token means a newer sign-in, so the stale stored one must not replace it.
    if (!session.Token.empty() && session.Token != stored->Token) return;
    changed = session.Token != stored->Token;
    session = *stored;
  }
  if (changed) sessionChanged();

  uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    // Noted before the request: a balance refresh started meanwhile gets a higher number, and its
    // answer then wins over this one.
    seq = balanceSeq;
  }
  auto info = api->me(ctx, stored->Token);
  if (!info.has_value()) {
    // Only an explicit refusal ends the session; other failures such as a 503 leave it unverified
    // and stored.
    if (errorCode(info.error()) == "unauthorized") {
      if (invalidateIfCurrent(stored->Token, epoch, StateSignedOut)) sessionChanged();
      return;
    }
    std::lock_guard lock(mu);
    if (!closed && epoch == sessionEpoch && session.Token == stored->Token) {
      setStatusLocked(StateUnverified, stored->Email);
    }
    return;
  }

  // Held until saveStored returns, so the e-mail update cannot interleave with a sign-out or an
  // adoption.
  std::lock_guard cred(credentialMu);
  {
    std::lock_guard lock(mu);
    if (closed || epoch != sessionEpoch || session.Token != stored->Token) return;
    session.Email = info->Email;
    setStatusLocked(StateSignedIn, info->Email);
    if (balanceSeq == seq) balance = balanceFrom(*info);
  }
  saveStored(Session{stored->Token, info->Email});  // a failure leaves the older e-mail stored
}

// --- e-mail sign-in ---

void Service::SendCode(const std::string& email) {
  // Only the presence of '@' is checked; the trimmed address is what is sent and shown.
  std::string e(TrimSpace(email));
  if (e.find('@') == std::string::npos) {
    std::lock_guard lock(mu);
    setStatusLocked(StateError, e, "email_invalid");
    return;
  }
  uint64_t op = 0, epoch = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // While the countdown runs nothing is sent; the status returns to code_sent so the page shows
    // the remaining wait.
    if (resendAt != Time{} && resendAt > clock->Now()) {
      setStatusLocked(StateCodeSent, e);
      return;
    }
    // The new authSeq makes any earlier sign-in task's answer stale.
    op = ++authSeq;
    epoch = sessionEpoch;
    setStatusLocked(StateVerifying, e);
  }
  run([this, e, op, epoch] {
    Error err = api->sendCode(ctx, e);
    std::lock_guard lock(mu);
    if (closed || epoch != sessionEpoch || op != authSeq) return;
    if (err) {
      setStatusLocked(StateError, e, errorCode(err));
      return;
    }
    // The countdown starts only once the service accepted the request.
    resendAt = clock->Now() + resendDelay;
    setStatusLocked(StateCodeSent, e);
  });
}

void Service::LoginWithCode(const std::string& email, const std::string& code) {
  std::string e(TrimSpace(email)), c(TrimSpace(code));
  // A code of spaces trims to empty and fails at once, without a request.
  if (e.empty() || c.empty()) {
    std::lock_guard lock(mu);
    setStatusLocked(StateError, e, "invalid_code");
    return;
  }
  uint64_t op = 0, epoch = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    op = ++authSeq;
    epoch = sessionEpoch;
    setStatusLocked(StateVerifyingCode, e);
  }
  run([this, e, c, op, epoch] {
    auto s = api->loginCode(ctx, e, c);
    if (s.has_value()) {
      // adoptSession rechecks epoch and authSeq itself, so a login answered after Cancel or
      // SignOut is dropped there.
      adoptSession(*s, epoch, op);
      return;
    }
    std::lock_guard lock(mu);
    if (closed || epoch != sessionEpoch || op != authSeq) return;
    setStatusLocked(StateError, e, errorCode(s.error()));
  });
}

// Saves to the key store before changing memory, under both locks, so the held and stored sessions
// never disagree. If the save fails, the older session stays held and the status shows keychain.
bool Service::adoptSession(const Session& s, uint64_t epoch, uint64_t op) {
  std::shared_ptr<googleWait> w;
  bool changed = false;
  {
    std::lock_guard cred(credentialMu);
    std::lock_guard lock(mu);
    if (closed || epoch != sessionEpoch || op != authSeq) return false;
    if (saveStored(s)) {
      setStatusLocked(StateError, s.Email, "keychain");
      return false;
    }
    w = takeGoogleLocked();
    changed = session.Token != s.Token;
    // Advancing sessionEpoch and balanceSeq voids any verification, expiry or balance request
    // noted under the old session.
    resetBalanceLocked();
    // Advancing authSeq too stops any other sign-in step still running from adopting a second
    // session.
    ++authSeq;
    session = s;
    resendAt = Time{};
    setStatusLocked(StateSignedIn, s.Email);
  }
  // The browser wait ends only after mu is released, since listeners are closed outside the lock.
  endGoogle(w);
  if (changed) sessionChanged();
  return true;
}

// No credentialMu, since nothing stored changes. Only the waiting states fall back, so an error or
// signed-in status stays as shown.
void Service::Cancel() {
  std::shared_ptr<googleWait> w;
  {
    std::lock_guard lock(mu);
    ++authSeq;
    w = takeGoogleLocked();
    const std::string& st = status.State;
    if (st == StateCodeSent || st == StateVerifying || st == StateGoogleWaiting ||
        st == StateVerifyingCode) {
      setStatusLocked(session.Token.empty() ? StateSignedOut : StateSignedIn, session.Email);
    }
  }
  endGoogle(w);
}

// --- the end of a session ---

void Service::SignOut() {
  // Runs even with no session: the delete is still attempted, and OnSession is called only if a
  // token was held.
  std::shared_ptr<googleWait> w;
  bool had = false;
  {
    std::lock_guard cred(credentialMu);
    {
      std::lock_guard lock(mu);
      resetBalanceLocked();
      w = takeGoogleLocked();
      had = !session.Token.empty();
      session = Session{};
      setStatusLocked(StateSignedOut, "");
      resendAt = Time{};
    }
    endGoogle(w);
    clearStored();  // a failure cannot be helped here; the next verification tries again
  }
  if (had) sessionChanged();
}

void Service::Expire() {
  std::string token;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    token = session.Token;
    epoch = sessionEpoch;
  }
  expireIfCurrent(token, epoch);
}

// Token and epoch are taken now. If a new session is adopted before the task runs, the epoch no
// longer matches and the new session survives.
void Service::ExpireLater() {
  std::string token;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    token = session.Token;
    epoch = sessionEpoch;
  }
  run([this, token, epoch] { expireIfCurrent(token, epoch); });
}

bool Service::expireIfCurrent(const std::string& token, uint64_t epoch) {
  bool applied = invalidateIfCurrent(token, epoch, StateExpired);
  // An empty token means nothing was held, so listeners are not told.
  if (applied && !token.empty()) sessionChanged();
  return applied;
}

bool Service::invalidateIfCurrent(const std::string& token, uint64_t epoch,
                                  const std::string& state) {
  std::shared_ptr<googleWait> w;
  {
    std::lock_guard cred(credentialMu);
    {
      std::lock_guard lock(mu);
      // Token and epoch must both match; if either changed, the refused session is already gone.
      if (closed || session.Token != token || sessionEpoch != epoch) return false;
      w = takeGoogleLocked();
      resetBalanceLocked();
      session = Session{};
      setStatusLocked(state, "");
      resendAt = Time{};
    }
    clearStored();
  }
  endGoogle(w);
  return true;
}

// Only the expired state is left; any other state is kept.
void Service::AcknowledgeExpired() {
  std::lock_guard lock(mu);
  if (status.State == StateExpired) setStatusLocked(StateSignedOut, "");
}

void Service::Close() {
  std::shared_ptr<googleWait> w;
  {
    std::lock_guard cred(credentialMu);
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    resetBalanceLocked();
    w = takeGoogleLocked();
  }
  cancel();
  endGoogle(w);
  wg.Wait();
  // Stopped only after every task has finished.
  if (threads) threads->Stop();
}

// --- balance ---

void Service::resetBalanceLocked() {
  // The single point that voids the old session's pending work. It closes the panel, advances both
  // counters, cancels and empties each balance slot, and clears the shown balance.
  closeTopUpLocked();
  ++sessionEpoch;
  ++balanceSeq;
  for (balanceRequest& r : balanceRequests) {
    if (r.cancel) r.cancel();
    r = balanceRequest{};
  }
  balance = account::Balance{};
}

void Service::RefreshBalance() { refreshBalance(0, 0); }

// Slot 0 is the main view and slot 1 the panel. A new request cancels the older one in the same
// slot. Both slots draw from one balanceSeq, so only the most recently started request of either
// updates the balance. For example, main view seq 5 then panel seq 6: the main view's answer sees
// 6 and is dropped.
void Service::refreshBalance(size_t slot, uint64_t panelGen) {
  Context rctx;
  CancelFunc rcancel;
  uint64_t seq = 0, epoch = 0;
  std::string token;
  {
    std::lock_guard lock(mu);
    if (closed || session.Token.empty()) return;
    Context parent = ctx;
    if (slot == 1) {
      // Only for the panel that asked: a panel reopened since has its own refresh.
      if (!topup.Open || topupSeq != panelGen) return;
      parent = topupCtx;
    }
    // A cancelled parent starts nothing.
    if (parent.Done()) return;
    balanceRequest& r = balanceRequests[slot];
    if (r.cancel) r.cancel();
    std::tie(rctx, rcancel) = WithCancel(parent);
    seq = ++balanceSeq;
    r = balanceRequest{rcancel, seq};
    token = session.Token;
    epoch = sessionEpoch;
    balance.Loading = true;
  }
  run([this, slot, rctx, rcancel, seq, epoch, token] {
    auto info = api->me(rctx, token);
    // Read right after the call, so a request cancelled by a newer one or by Close is not taken as
    // a refusal.
    bool cancelled = rctx.Done();
    if (!cancelled && !info.has_value() && errorCode(info.error()) == "unauthorized") {
      expireIfCurrent(token, epoch);
      // rcancel releases the request's context on every path.
      rcancel();
      return;
    }
    {
      std::lock_guard lock(mu);
      // Frees the slot only if no newer request has taken it.
      if (balanceRequests[slot].seq == seq) balanceRequests[slot] = balanceRequest{};
      // Both slots share balanceSeq: only the newest request of either changes the balance.
      if (!closed && epoch == sessionEpoch && session.Token == token && balanceSeq == seq) {
        balance.Loading = false;
        // A cancelled request only clears Loading; the older value stays.
        if (!cancelled) {
          if (info.has_value()) {
            balance = balanceFrom(*info);
          } else {
            // Keeps the last known amount and marks it stale.
            balance.Stale = true;
            balance.Err = errorCode(info.error());
          }
        }
      }
    }
    rcancel();
  });
}

}  // namespace qv::account
