#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/account/service_fixture_test.h"
#include "internal/base/sync.h"

namespace qv::account {
namespace {

using testing::HTTPReply;
using testing::HTTPRequest;
using testing::JSONReply;

std::string orderAnswer(const std::string& chain, int64_t cents) {
  return R"({"order":{"id":"o-1","chain":")" + chain + R"(","amount_cents":)" +
         std::to_string(cents) + R"(,"deposit_address":")" + kAddress +
         R"(","expires_at":"2026-12-14 18:00:00"}})";
}

std::string readAnswer(const std::string& status, const std::string& credited = "") {
  return R"({"order":{"id":"o-1","status":")" + status + "\"" +
         (credited.empty() ? "" : R"(,"credited_micro_usd":)" + credited) +
         R"(,"expires_at":"2026-12-14 18:30:00"}})";
}

class topUpTest : public serviceTest {
 protected:
  void SetUp() override {
    svc = Make(false);
    server.Reply("POST", "/api/auth/login",
                 JSONReply(R"({"token":"tok-1","user":{"email":"a@b.c"}})"));
    server.Handle("GET", "/api/auth/me", [this](const HTTPRequest&) {
      return JSONReply(R"({"email":"a@b.c","balance_micro_usd":)" + std::to_string(++meCalls) +
                       "}");
    });
    server.Handle("GET", "/api/payments/orders/o-1", [this](const HTTPRequest&) {
      std::lock_guard lock(mu);
      ++reads;
      return read;
    });
  }
  void SignInNow() {
    svc->LoginWithCode("a@b.c", "123456");
    ASSERT_TRUE(eventually([&] { return svc->Status().State == StateSignedIn; }));
  }
  // The order reads answered so far. The server records a request before it asks the handler
  // for the answer, so its request count can run ahead of the answer the read gets.
  size_t Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  void Answer(HTTPReply r) {
    std::lock_guard lock(mu);
    read = std::move(r);
  }
  bool PanelIs(const std::string& state) {
    return eventually([&] { return svc->TopUpStatus().State == state; });
  }
  // One poll interval: the poll waits on its timer besides the 600 s deadline, or on the
  // deadline alone when that comes first (`last`).
  void NextPoll(bool last = false) {
    ASSERT_TRUE(clock.WaitForTimers(last ? 1 : 2, seconds(20)))
        << "timers " << clock.PendingTimers() << ", panel " << svc->TopUpStatus().State << " "
        << svc->TopUpStatus().Err;
    clock.Advance(pollEvery);
  }
  // Opens the panel and creates an order that the service then reads as pending.
  void Waiting() {
    Answer(JSONReply(readAnswer("pending")));
    server.Reply("POST", "/api/payments/orders", JSONReply(orderAnswer("arb", 500), 201));
    int before = meCalls.load();
    svc->OpenTopUp();
    // The panel's own balance first, so that later refreshes are counted apart from it.
    ASSERT_TRUE(eventually([&] { return meCalls.load() == before + 1; }));
    svc->CreateTopUp(500, "arb");
    ASSERT_TRUE(PanelIs("waiting"));
    ASSERT_TRUE(eventually([&] { return Reads() == 1; }));
  }

  std::atomic<int> meCalls = 0;
  std::mutex mu;
  HTTPReply read;    // guarded by mu
  size_t reads = 0;  // guarded by mu
};

TEST_F(topUpTest, OrderFromAmountToConfirmed) {
  svc->OpenTopUp();
  EXPECT_FALSE(svc->TopUpStatus().Open);  // signed out
  SignInNow();

  svc->OpenTopUp();
  auto t = svc->TopUpStatus();
  EXPECT_TRUE(t.Open);
  EXPECT_EQ(t.State, "amount");
  ASSERT_TRUE(eventually([&] { return meCalls.load() == 1; }));  // the panel's balance

  svc->CreateTopUp(150, "arb");
  ASSERT_TRUE(PanelIs("error"));
  EXPECT_EQ(svc->TopUpStatus().Err, "invalid_amount");
  EXPECT_EQ(Count("/api/payments/orders"), 0u);

  // An answer for another amount is not the order asked for.
  server.Reply("POST", "/api/payments/orders", JSONReply(orderAnswer("arb", 600), 201));
  svc->CreateTopUp(500, "arb");
  ASSERT_TRUE(PanelIs("error"));
  EXPECT_EQ(svc->TopUpStatus().Err, "bad_response");

  Answer(JSONReply(readAnswer("pending")));
  server.Reply("POST", "/api/payments/orders", JSONReply(orderAnswer("arb", 500), 201));
  svc->CreateTopUp(500, "arb");
  ASSERT_TRUE(PanelIs("waiting"));
  svc->CreateTopUp(500, "arb");  // one order per panel
  t = svc->TopUpStatus();
  EXPECT_EQ(t.Order.ID, "o-1");
  EXPECT_EQ(t.Order.Address, kAddress);
  EXPECT_EQ(t.Order.AmountCents, 500);
  ASSERT_TRUE(eventually([&] { return Reads() == 1; }));
  EXPECT_EQ(Count("/api/payments/orders"), 2u);

  Answer(JSONReply(readAnswer("confirmed", "5000000")));
  int before = meCalls.load();
  NextPoll();
  ASSERT_TRUE(PanelIs("confirmed"));
  t = svc->TopUpStatus();
  EXPECT_EQ(t.CreditedMicroUSD, 5000000);
  EXPECT_TRUE(t.CreditedKnown);
  EXPECT_EQ(t.Order.ExpiresAt, FromUnixNano(1797273000LL * 1000000000));  // 18:30 UTC
  ASSERT_TRUE(eventually([&] { return meCalls.load() == before + 1; }));  // refreshed
  svc->RetryTopUp();                                                      // final
  EXPECT_EQ(svc->TopUpStatus().State, "confirmed");
}

TEST_F(topUpTest, PendingPollsRefreshTheBalanceEveryThirtySeconds) {
  SignInNow();
  Waiting();
  int atStart = meCalls.load();
  // Polls at 5 s steps: the balance is refreshed once, at the first poll 30 s or more after
  // the start (the sixth), not at every poll.
  for (int poll = 1; poll <= 8; ++poll) {
    NextPoll();
    ASSERT_TRUE(eventually([&] { return Reads() == 1u + poll; }));
    if (poll == 5) {
      EXPECT_EQ(meCalls.load(), atStart);
    }
    if (poll == 6) {
      ASSERT_TRUE(eventually([&] { return meCalls.load() == atStart + 1; }));
    }
  }
  EXPECT_EQ(meCalls.load(), atStart + 1);

  Answer(JSONReply(readAnswer("expired")));
  NextPoll();
  ASSERT_TRUE(PanelIs("expired"));
  EXPECT_FALSE(svc->TopUpStatus().CreditedKnown);
}

TEST_F(topUpTest, TimeoutThenRetry) {
  SignInNow();
  Waiting();
  svc->RetryTopUp();  // still waiting: nothing
  for (Duration passed = pollEvery; passed <= pollDeadline; passed += pollEvery) {
    NextPoll(passed == pollDeadline);
  }
  ASSERT_TRUE(PanelIs("timeout"));
  size_t before = Reads();

  svc->RetryTopUp();
  EXPECT_EQ(svc->TopUpStatus().State, "waiting");
  ASSERT_TRUE(eventually([&] { return Reads() == before + 1; }));
  Answer(JSONReply("{}", 503));
  NextPoll();
  ASSERT_TRUE(PanelIs("error"));
  EXPECT_EQ(svc->TopUpStatus().Err, "server");
  EXPECT_EQ(svc->TopUpStatus().Order.ID, "o-1");  // kept for another try
}

TEST_F(topUpTest, UnauthorizedExpiresTheAccount) {
  SignInNow();
  Waiting();
  Answer(JSONReply(R"({"error":{"code":"UNAUTHORIZED"}})", 401));
  NextPoll();
  ASSERT_TRUE(eventually([&] { return svc->Status().State == StateExpired; }));
  EXPECT_FALSE(svc->TopUpStatus().Open);
  EXPECT_EQ(svc->Token(), "");
}

TEST_F(topUpTest, ClosingWhileCreatingDropsTheOrder) {
  svc->Close();
  svc = Make(true);  // tasks run when the test says
  SignIn();
  server.Reply("POST", "/api/payments/orders", JSONReply(orderAnswer("arb", 500), 201));
  svc->OpenTopUp();
  svc->CreateTopUp(500, "arb");
  EXPECT_EQ(svc->TopUpStatus().State, "creating");
  size_t queued = runner.Pending();
  svc->CreateTopUp(500, "arb");  // already creating
  EXPECT_EQ(runner.Pending(), queued);
  svc->CloseTopUp();
  EXPECT_FALSE(svc->TopUpStatus().Open);
  svc->OpenTopUp();
  svc->RetryTopUp();  // no order: nothing
  runner.RunAll();    // the first panel's creation ends now, too late
  auto t = svc->TopUpStatus();
  EXPECT_EQ(t.State, "amount");
  EXPECT_EQ(t.Order.ID, "");
  EXPECT_FALSE(svc->Status().Balance.Loading);
}

}  // namespace
}  // namespace qv::account
