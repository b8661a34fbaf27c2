/*
 * Implements liveDeps' small thread-safe operations and its two helpers. The vocabulary is read
 * under a shared lock and replaced under an exclusive one. The closer pool runs each job on its
 * own jthread, reaps finished threads on the next Go and joins the rest at destruction. Each hook
 * getter copies under retryMu, so callers invoke hooks without the lock. setEgress swaps the
 * policy and then registers the current account token as a secret with it.
 */
#include "cmd/quenlith-voice/runtime/live_deps.h"

#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_repairs.h"
#include "internal/security/egress.h"
#include "internal/telemetry/telemetry.h"

namespace qv::cmd {

// ---- liveWords, closerPool ----

std::vector<std::string> liveWords::Get() const {
  // Many readers may hold this at once, and the returned copy stays usable after the lock is
  // released.
  std::shared_lock<std::shared_mutex> lock(mu);
  return words;
}

void liveWords::Set(std::vector<std::string> w) {
  std::unique_lock<std::shared_mutex> lock(mu);
  words = std::move(w);
}

closerPool::~closerPool() {
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Swapping the list out lets the joins below run without holding mu.
    all.swap(threads);
  }
  // Destroying each jthread joins it, so this waits for every job still running.
  all.clear();  // joins
}

void closerPool::Go(std::function<void()> fn) {
  // `finished` is declared before the lock, so it is destroyed after the lock is released: the
  // reaped threads are joined outside mu.
  std::vector<std::jthread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->first->load()) {
      finished.push_back(std::move(it->second));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  threads.emplace_back(done, std::jthread([fn = std::move(fn), done] {
                         fn();
                         // The flag is set only after fn returns, so a later Go reaps this thread
                         // with at most a short join.
                         done->store(true);
                       }));
  // `finished` joins threads that have already returned when it goes.
}

// ---- liveDeps ----

std::string liveDeps::currentAccountToken() const { return accountToken ? accountToken() : ""; }

// False when no flag was given; true only if the flag exists and is unset.
bool liveDeps::appStyleOn() const { return appStyleOff && !appStyleOff->load(); }

void liveDeps::reportFeature(std::string_view feature) const {
  if (report) report->Feature(feature);
}

accountSession liveDeps::speechSession() const {
  accountSession s;
  // The token function is copied now, so later reassignment of accountToken is not seen by this
  // session.
  std::function<std::string()> token = accountToken;
  s.token = [token] { return token ? token() : std::string(); };
  s.expire = accountExpire;
  return s;
}

void liveDeps::setRetry(retryHook fn) {
  std::lock_guard<std::mutex> lock(retryMu);
  retry = std::move(fn);
}

void liveDeps::setRetranscribe(retranscribeHook fn) {
  std::lock_guard<std::mutex> lock(retryMu);
  retranscribe = std::move(fn);
}

void liveDeps::setDeliver(retryHook fn) {
  std::lock_guard<std::mutex> lock(retryMu);
  deliver = std::move(fn);
}

retryHook liveDeps::currentRetry() const {
  std::lock_guard<std::mutex> lock(retryMu);
  // The hook is returned as a copy, so a concurrent set cannot change a call already in progress.
  return retry;
}

retranscribeHook liveDeps::currentRetranscribe() const {
  std::lock_guard<std::mutex> lock(retryMu);
  return retranscribe;
}

retryHook liveDeps::currentDeliver() const {
  std::lock_guard<std::mutex> lock(retryMu);
  return deliver;
}

void liveDeps::setEgress(std::shared_ptr<security::Egress> e) {
  {
    std::lock_guard<std::mutex> lock(egressMu);
    egress = std::move(e);
  }
  // Called after egressMu is released; the new policy learns the current token.
  guardAccountToken();
}

void liveDeps::guardAccountToken() {
  // The token function is called before egressMu is taken, so it never runs under the lock. An
  // empty token or a null policy adds nothing.
  const std::string token = currentAccountToken();
  if (token.empty()) return;
  std::shared_ptr<security::Egress> e;
  {
    std::lock_guard<std::mutex> lock(egressMu);
    e = egress;
  }
  if (e) e->AddSecret(token);
}

void installRepairHooks(liveDeps& d, std::shared_ptr<dictationRepairs> repairs, const void* owner) {
  // Passes errors through and copies the repair result field by field into the desktop's type.
  auto convert = [](Result<RetryResult> r) -> Result<desktop::RetryResult> {
    if (!r) return r.error();
    return desktop::RetryResult{r->Text, r->Outcome, r->Method, r->Note};
  };
  // All three hooks and the owner change under one lock, so a reader never sees hooks from two
  // runtimes. Each lambda keeps `repairs` alive.
  std::lock_guard<std::mutex> lock(d.retryMu);
  d.retranscribe = [repairs](const dictation::history::Record& rec) {
    return repairs->Retranscribe(rec);
  };
  d.retry = [repairs, convert](const dictation::history::Record& rec) {
    return convert(repairs->Retry(rec));
  };
  d.deliver = [repairs, convert](const dictation::history::Record& rec) {
    return convert(repairs->Deliver(rec));
  };
  d.hookOwner = owner;
}

}  // namespace qv::cmd
