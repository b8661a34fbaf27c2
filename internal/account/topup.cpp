// The top-up panel: one deposit order at a time, polled until the service reports it confirmed
// or expired, with the panel's own balance refresh.

#include <utility>

#include "internal/account/auth_client.h"
#include "internal/account/service.h"

namespace qv::account {
namespace {

// Runs the top-up panel. OpenTopUp resets the panel to the amount step under its own cancellable
// context. CreateTopUp posts one order on the runner and moves the panel from creating to waiting.
// startTopUpPoll then reads that order until it leaves pending, fails or reaches the poll
// deadline. Each background step records sessionEpoch and topupSeq under mu and checks them with
// currentTopUpLocked before it writes topup, so results from a closed or reopened panel, or from
// an earlier session, are dropped.
constexpr char panelAmount[] = "amount";
constexpr char panelCreating[] = "creating";
constexpr char panelWaiting[] = "waiting";
constexpr char panelConfirmed[] = "confirmed";
constexpr char panelExpired[] = "expired";
constexpr char panelError[] = "error";
constexpr char panelTimeout[] = "timeout";

}  // namespace

account::TopUpStatus Service::TopUpStatus() {
  std::lock_guard lock(mu);
  return topup;
}

void Service::OpenTopUp() {
  {
    std::lock_guard lock(mu);
    if (closed || session.Token.empty()) return;
    closeTopUpLocked();
    std::tie(topupCtx, topupCancel) = WithCancel(ctx);
    topup.Open = true;
    topup.State = panelAmount;
  }
  // This runs outside the lock, since RefreshTopUpBalance locks mu again.
  RefreshTopUpBalance();
}

void Service::CloseTopUp() {
  std::lock_guard lock(mu);
  closeTopUpLocked();
}

void Service::closeTopUpLocked() {
  // Raising the generation first makes every gen already captured by a creation, poll or balance
  // task fail currentTopUpLocked, even while its request is still running.
  ++topupSeq;
  if (topupCancel) topupCancel();
  if (pollCancel) pollCancel();
  topupCancel = nullptr;
  pollCancel = nullptr;
  topupCtx = Context();
  balanceRequest& r = balanceRequests[1];
  if (r.cancel) {
    r.cancel();
    // The loading flag is cleared only when this cancelled request is still the latest one, so a
    // newer balance refresh keeps balance.Loading.
    if (r.seq == balanceSeq) balance.Loading = false;
    r = balanceRequest{};
  }
  topup = account::TopUpStatus{};
}

bool Service::currentTopUpLocked(uint64_t epoch, uint64_t gen) const {
  return !closed && topup.Open && sessionEpoch == epoch && topupSeq == gen;
}

void Service::RefreshTopUpBalance() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    if (!topup.Open) return;
    gen = topupSeq;
  }
  refreshBalance(1, gen);
}

void Service::CreateTopUp(int64_t cents, const std::string& chain) {
  Context panel;
  std::string token;
  uint64_t epoch = 0, gen = 0;
  {
    std::lock_guard lock(mu);
    // After a creation error the order ID is still empty, so another amount may be tried. An order
    // whose polling failed has to go through RetryTopUp instead.
    if (closed || !topup.Open || session.Token.empty() || topup.State == panelCreating ||
        topup.State == panelWaiting || !topup.Order.ID.empty()) {
      return;
    }
    panel = topupCtx;
    token = session.Token;
    epoch = sessionEpoch;
    gen = topupSeq;
    topup.State = panelCreating;
    topup.Err.clear();
  }
  run([this, panel, token, epoch, gen, cents, chain] {
    // The client refuses an amount or chain it knows the service would refuse, sending nothing.
    auto order = api->createTopUp(panel, token, cents, chain);
    if (panel.Done()) return;  // the panel closed or the session changed
    if (!order.has_value() && errorCode(order.error()) == "unauthorized") {
      expireIfCurrent(token, epoch);
      return;
    }
    {
      std::lock_guard lock(mu);
      // The panel may have closed after the request returned but before the lock was taken, so
      // this is checked again.
      if (!currentTopUpLocked(epoch, gen)) return;
      if (!order.has_value()) {
        topup.State = panelError;
        topup.Err = errorCode(order.error());
        return;
      }
      topup.Order = *order;
      topup.State = panelWaiting;
    }
    startTopUpPoll(epoch, gen);
  });
}

void Service::RetryTopUp() {
  uint64_t epoch = 0, gen = 0;
  {
    std::lock_guard lock(mu);
    // Retry needs an existing order in a state other than waiting, confirmed or expired, such as
    // timeout or a poll error.
    if (closed || !topup.Open || topup.Order.ID.empty() || topup.State == panelWaiting ||
        topup.State == panelConfirmed || topup.State == panelExpired) {
      return;
    }
    topup.State = panelWaiting;
    topup.Err.clear();
    epoch = sessionEpoch;
    gen = topupSeq;
  }
  startTopUpPoll(epoch, gen);
}

void Service::startTopUpPoll(uint64_t epoch, uint64_t gen) {
  Context poll;
  CancelFunc pollDone;
  std::string token, id;
  {
    std::lock_guard lock(mu);
    if (!currentTopUpLocked(epoch, gen)) return;
    // The replaced poll sees its context cancelled rather than its deadline, so it returns without
    // touching the panel.
    if (pollCancel) pollCancel();
    // The deadline is fixed now and cuts off a request still running when it passes.
    std::tie(poll, pollDone) = WithDeadline(topupCtx, clock->Now() + pollDeadline, *clock);
    pollCancel = pollDone;
    token = session.Token;
    id = topup.Order.ID;
  }
  run([this, poll, pollDone, token, epoch, gen, id] {
    waitTopUp(poll, token, epoch, gen, id);
    pollDone();
  });
}

void Service::waitTopUp(const Context& poll, const std::string& token, uint64_t epoch, uint64_t gen,
                        const std::string& id) {
  // Example: with 5 s polls and a balanceEvery of 30 s, the balance is refreshed at the sixth
  // pending read.
  Time lastBalance = clock->Now();
  while (!poll.Done()) {
    auto got = api->getTopUp(poll, token, id);
    // This is checked before the answer is used. Only the deadline sets timeout; a plain cancel
    // leaves the panel to the code that cancelled it.
    if (Error err = poll.Err()) {
      if (Is(err, ErrDeadlineExceeded)) finishTopUp(epoch, gen, panelTimeout, "");
      return;
    }
    if (!got.has_value()) {
      std::string code = errorCode(got.error());
      if (code == "unauthorized") {
        expireIfCurrent(token, epoch);
      } else {
        finishTopUp(epoch, gen, panelError, code);
      }
      return;
    }
    bool confirmed = false;
    {
      std::lock_guard lock(mu);
      if (!currentTopUpLocked(epoch, gen)) return;
      topup.Order.ExpiresAt = got->ExpiresAt;
      // Any state other than pending is copied into the panel and ends the poll, not only
      // confirmed or expired.
      if (got->State != "pending") {
        topup.State = got->State;
        topup.CreditedMicroUSD = got->CreditedMicroUSD;
        topup.CreditedKnown = got->CreditedKnown;
        confirmed = got->State == panelConfirmed;
      }
    }
    if (got->State != "pending") {
      if (confirmed) RefreshTopUpBalance();
      return;
    }
    if (clock->Now() - lastBalance >= balanceEvery) {
      RefreshTopUpBalance();
      lastBalance = clock->Now();
    }
    Sleep(poll, pollEvery, *clock);
  }
  // This is reached when the context finished during Sleep.
  if (Is(poll.Err(), ErrDeadlineExceeded)) finishTopUp(epoch, gen, panelTimeout, "");
}

void Service::finishTopUp(uint64_t epoch, uint64_t gen, const std::string& state,
                          const std::string& code) {
  std::lock_guard lock(mu);
  if (!currentTopUpLocked(epoch, gen)) return;
  topup.State = state;
  topup.Err = code;
}

}  // namespace qv::account
