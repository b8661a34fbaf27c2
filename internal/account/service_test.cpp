/*
 * Drives the account service through its public methods against a loopback HTTP server, a counting
 * key store and a manual runner whose queued tasks the test runs in a chosen order. Running
 * answers late or out of order shows that only the newest step changes what is shown. One test
 * uses real threads instead, to show Close waiting for a request in flight.
 */
#include "internal/account/service.h"

#include <gtest/gtest.h>

#include "internal/account/service_fixture_test.h"
#include "internal/base/sync.h"

namespace qv::account {
namespace {

using testing::HTTPReply;
using testing::HTTPRequest;
using testing::JSONReply;

// Covers the local '@' check, trimming before the send, and a resend countdown rounded up to whole
// seconds.
TEST_F(serviceTest, EmailCodeAndItsResendCountdown) {
  svc = Make(true);
  server.Reply("POST", "/api/auth/send-code", JSONReply("", 204));

  svc->SendCode("no-at-sign");
  EXPECT_EQ(svc->Status().State, StateError);
  EXPECT_EQ(svc->Status().Err, "email_invalid");
  // The invalid address failed before any task was queued.
  EXPECT_EQ(runner.Pending(), 0u);

  svc->SendCode("  a@b.c \n");
  EXPECT_EQ(svc->Status().State, StateVerifying);
  runner.RunAll();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].body, R"({"email":"a@b.c"})");  // trimmed
  auto st = svc->Status();
  EXPECT_EQ(st.State, StateCodeSent);
  EXPECT_EQ(st.Email, "a@b.c");
  // resendAt is the fake clock's time plus 60 s, set when the send-code task succeeded.
  EXPECT_EQ(st.ResendIn, seconds(60));

  clock.Advance(seconds(20));
  svc->SendCode("a@b.c");
  // At 20 s the countdown still runs, so SendCode returns without queueing.
  EXPECT_EQ(runner.Pending(), 0u);  // too soon: nothing sent
  EXPECT_EQ(svc->Status().State, StateCodeSent);
  EXPECT_EQ(svc->Status().ResendIn, seconds(40));
  clock.Advance(milliseconds(10800));  // 29.2 s left shows as 30 s
  EXPECT_EQ(svc->Status().ResendIn, seconds(30));
  // At exactly 60 s, resendAt is no longer after now, so ResendIn is 0 and the next send is
  // allowed.
  clock.Advance(milliseconds(29200));
  EXPECT_EQ(svc->Status().ResendIn, seconds(0));
  svc->SendCode("a@b.c");
  runner.RunAll();
  EXPECT_EQ(server.RequestCount(), 2u);
}

// Each SendCode takes a new authSeq, so the first one's failure, run second, finds its op stale.
TEST_F(serviceTest, OnlyTheNewestSignInStepShows) {
  svc = Make(true);
  server.Handle("POST", "/api/auth/send-code", [](const HTTPRequest& r) {
    return r.body.find("first") != std::string::npos ? JSONReply("{}", 500) : JSONReply("", 204);
  });
  svc->SendCode("first@b.c");
  svc->SendCode("second@b.c");
  runner.RunOne(1);  // the second's answer comes first
  runner.RunOne(0);  // the first's failure is too late to show
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(svc->Status().State, StateCodeSent);
  EXPECT_EQ(svc->Status().Email, "second@b.c");

  // A login answer after Cancel, or after SignOut, is dropped.
  server.Reply("POST", "/api/auth/login",
               JSONReply(R"({"token":"late","user":{"email":"a@b.c"}})"));
  // Each pass runs the login task only after the step that voided it. Cancel advances authSeq, and
  // SignOut advances sessionEpoch as well. adoptSession drops the answer either way, so nothing is
  // stored and OnSession never runs.
  for (int signOut = 0; signOut < 2; ++signOut) {
    SCOPED_TRACE(signOut ? "SignOut" : "Cancel");
    svc->LoginWithCode("a@b.c", "123456");
    EXPECT_EQ(svc->Status().State, StateVerifyingCode);
    signOut ? svc->SignOut() : svc->Cancel();
    runner.RunAll();
    EXPECT_EQ(svc->Status().State, StateSignedOut);
    EXPECT_EQ(svc->Token(), "");
    EXPECT_FALSE(store->Value().has_value());
  }
  EXPECT_EQ(SessionCalls(), 0);
}

TEST_F(serviceTest, LoginOutcomes) {
  svc = Make(true);
  svc->LoginWithCode("a@b.c", "   ");
  EXPECT_EQ(svc->Status().Err, "invalid_code");
  EXPECT_EQ(runner.Pending(), 0u);

  server.Reply("POST", "/api/auth/login", JSONReply(R"({"error":{"code":"invalid_code"}})", 401));
  svc->LoginWithCode("a@b.c", "000000");
  runner.RunAll();
  EXPECT_EQ(svc->Status().State, StateError);
  EXPECT_EQ(svc->Status().Err, "invalid_code");

  SignIn("tok-1", "a@b.c");
  EXPECT_EQ(svc->Token(), "tok-1");
  EXPECT_EQ(store->Value(), storedSession("tok-1", "a@b.c"));
  // One OnSession call, for the first token held.
  EXPECT_EQ(SessionCalls(), 1);

  // The store refuses the next session: the held one stays.
  {
    std::lock_guard lock(store->mu);
    store->failSet = qv::New("settings: keyring store failed (status -1002)");
  }
  server.Reply("POST", "/api/auth/login",
               JSONReply(R"({"token":"tok-2","user":{"email":"c@d.e"}})"));
  svc->LoginWithCode("c@d.e", "123456");
  // saveStored fails inside adoptSession, which returns before touching memory, so tok-1 and its
  // entry stay.
  runner.RunAll();
  EXPECT_EQ(svc->Status().State, StateError);
  EXPECT_EQ(svc->Status().Err, "keychain");
  EXPECT_EQ(svc->Token(), "tok-1");
  EXPECT_EQ(store->Value(), storedSession("tok-1", "a@b.c"));
  EXPECT_EQ(SessionCalls(), 1);
}

// Each case starts from a fresh store and service, and calls Load and EnsureVerified twice to show
// each acts once. In "refused", OnSession runs twice: once when Load adopts the token and once
// when verify invalidates it.
TEST_F(serviceTest, StoredSessionAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    HTTPReply me;
    const char* loaded;    // state after Load
    const char* verified;  // state after EnsureVerified
    bool kept;             // the stored entry is still there
    int sessionCalls;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, JSONReply("{}"), StateSignedOut, StateSignedOut, false, 0},
      {"not json", "tok-1", JSONReply("{}"), StateSignedOut, StateSignedOut, false, 0},
      {"blank token", storedSession("  ", "a@b.c"), JSONReply("{}"), StateSignedOut, StateSignedOut,
       false, 0},
      {"confirmed", storedSession("tok-1", "old@b.c"),
       JSONReply(R"({"email":"new@b.c","balance_micro_usd":2500000})"), StateUnverified,
       StateSignedIn, true, 1},
      {"refused", storedSession("tok-1", "a@b.c"), JSONReply("{}", 401), StateUnverified,
       StateSignedOut, false, 2},
      {"unreachable", storedSession("tok-1", "a@b.c"), JSONReply("{}", 503), StateUnverified,
       StateUnverified, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<fakeStore>();
    store->Put(c.stored);
    sessionCalls = 0;
    server.Reply("GET", "/api/auth/me", c.me);
    svc = Make(true);
    svc->Load();
    svc->Load();  // once only
    // The second Load returned before reading the store.
    EXPECT_EQ(store->gets, 1);
    EXPECT_EQ(svc->Status().State, c.loaded);
    svc->EnsureVerified();
    svc->EnsureVerified();
    // The second EnsureVerified queued nothing.
    EXPECT_EQ(runner.Pending(), 1u);
    runner.RunAll();
    auto st = svc->Status();
    EXPECT_EQ(st.State, c.verified);
    EXPECT_EQ(store->Value().has_value(), c.kept);
    EXPECT_EQ(SessionCalls(), c.sessionCalls);
    // With no entry at all, verify gets ErrNoSession and attempts no delete.
    if (std::string(c.name) == "none") {
      EXPECT_EQ(store->deletes, 0);
    }
    if (std::string(c.name) == "confirmed") {
      EXPECT_EQ(st.Email, "new@b.c");
      EXPECT_TRUE(st.Balance.Known);
      EXPECT_EQ(st.Balance.MicroUSD, 2500000);
      // verify rewrote the stored entry with the e-mail the service returned.
      EXPECT_EQ(store->Value(), storedSession("tok-1", "new@b.c"));
    }
    svc->Close();
    svc.reset();
  }
}

TEST_F(serviceTest, ExpiryAndSignOut) {
  svc = Make(true);
  // Nothing held: "expired" all the same, and nobody is told.
  svc->Expire();
  EXPECT_EQ(svc->Status().State, StateExpired);
  svc->AcknowledgeExpired();
  EXPECT_EQ(svc->Status().State, StateSignedOut);
  svc->SignOut();
  EXPECT_EQ(store->deletes, 2);  // both tried all the same
  EXPECT_EQ(SessionCalls(), 0);

  SignIn();
  svc->Expire();
  EXPECT_EQ(svc->Status().State, StateExpired);
  EXPECT_EQ(svc->Token(), "");
  EXPECT_FALSE(store->Value().has_value());
  // SignIn adds one call and the expiry of tok-1 another.
  EXPECT_EQ(SessionCalls(), 2);

  // The hook of another component's lock: it only posts the expiry.
  SignIn("tok-2");
  svc->ExpireLater();
  EXPECT_EQ(svc->Status().State, StateSignedIn);
  // A new session before the posted expiry runs is not the one refused.
  server.Reply("POST", "/api/auth/login",
               JSONReply(R"({"token":"tok-3","user":{"email":"a@b.c"}})"));
  svc->LoginWithCode("a@b.c", "123456");
  // The login adopts tok-3 and advances sessionEpoch, so the queued expiry's noted epoch no longer
  // matches.
  runner.RunOne(-1);  // the login
  runner.RunAll();    // then the expiry of tok-2
  EXPECT_EQ(svc->Status().State, StateSignedIn);
  EXPECT_EQ(svc->Token(), "tok-3");
  svc->ExpireLater();
  runner.RunAll();
  // This time the noted token and epoch are still current.
  EXPECT_EQ(svc->Status().State, StateExpired);
}

TEST_F(serviceTest, BalanceSlots) {
  svc = Make(true);
  SignIn();
  std::atomic<int> meCalls = 0;
  std::atomic<int> status = 200;
  server.Handle("GET", "/api/auth/me", [&](const HTTPRequest& r) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    int n = ++meCalls;
    return JSONReply(R"({"email":"a@b.c","balance_micro_usd":)" + std::to_string(n * 1000) + "}",
                     status);
  });
  svc->RefreshBalance();
  // Loading shows at once, before the task runs.
  EXPECT_TRUE(svc->Status().Balance.Loading);
  runner.RunAll();
  auto b = svc->Status().Balance;
  EXPECT_FALSE(b.Loading);
  EXPECT_TRUE(b.Known);
  EXPECT_EQ(b.MicroUSD, 1000);

  status = 503;
  svc->RefreshBalance();
  runner.RunAll();
  b = svc->Status().Balance;
  EXPECT_TRUE(b.Stale);
  // The 503 yields the error code server while the amount is kept.
  EXPECT_EQ(b.Err, "server");
  EXPECT_EQ(b.MicroUSD, 1000);  // the older value stays

  // The main view's request is older than the panel's: its answer is dropped.
  status = 200;
  svc->RefreshBalance();
  svc->OpenTopUp();
  // The main view's task runs first; its answer, the third me call, is dropped, so Loading stays
  // set until the panel's answer, the fourth call, sets 4000.
  runner.RunOne(0);
  EXPECT_TRUE(svc->Status().Balance.Loading);
  runner.RunOne(0);
  b = svc->Status().Balance;
  EXPECT_FALSE(b.Loading);
  EXPECT_EQ(b.MicroUSD, 4000);

  status = 401;
  svc->RefreshBalance();
  runner.RunAll();
  // A 401 on a balance refresh expires the session, and resetBalanceLocked closes the panel.
  EXPECT_EQ(svc->Status().State, StateExpired);
  EXPECT_FALSE(svc->TopUpStatus().Open);
}

// Uses real threads, with the handler blocking so the login is in flight when Close runs. Close
// cancels the context, waits for the task, and the adoption never happens.
TEST_F(serviceTest, CloseCancelsARunningLoginAndWaitsForIt) {
  svc = Make(false);
  auto arrived = std::make_shared<Event>();
  Context serverDone = server.Done();
  server.Handle("POST", "/api/auth/login", [arrived, serverDone](const HTTPRequest&) {
    arrived->Set();
    serverDone.WaitFor(seconds(20));
    return JSONReply(R"({"token":"late","user":{}})");
  });
  svc->LoginWithCode("a@b.c", "123456");
  ASSERT_TRUE(arrived->WaitFor(seconds(20)));
  svc->Close();  // returns once the task has ended
  EXPECT_EQ(svc->Status().State, StateVerifyingCode);
  EXPECT_EQ(svc->Token(), "");
  EXPECT_EQ(store->sets, 0);
  // run refuses new tasks once the service is closed, so the server saw a single login.
  svc->LoginWithCode("a@b.c", "123456");  // nothing starts after Close
  svc->RefreshBalance();
  EXPECT_EQ(Count("/api/auth/login"), 1u);
}

// The server echoes the Authorization header into every error code, and each shown text is checked
// for the token.
TEST_F(serviceTest, TheTokenShowsNowhere) {
  const std::string canary = "canary-7f3e9a1c-token";
  svc = Make(true);
  // The server answers every request with the credentials it was given.
  auto echo = [](int status) {
    return [status](const HTTPRequest& r) {
      return JSONReply(R"({"error":{"code":")" + r.Header("Authorization") + R"("}})", status);
    };
  };
  SignIn(canary);
  for (int status : {400, 403, 404, 409, 500, 503}) {
    server.Handle("GET", "/api/auth/me", echo(status));
    server.Handle("POST", "/api/payments/orders", echo(status));
    svc->OpenTopUp();
    svc->CreateTopUp(500, "arb");
    svc->RefreshBalance();
    runner.RunAll();
    auto st = svc->Status();
    auto t = svc->TopUpStatus();
    for (const std::string& text : {st.Email, st.Err, st.Balance.Err, t.Err, t.State}) {
      EXPECT_EQ(text.find(canary), std::string::npos) << text;
    }
    // Each failure still leaves some error text on the panel.
    EXPECT_FALSE(t.Err.empty());
  }
  // A stored entry that is not usable never shows its text either.
  store->Put("{\"token\":\"" + canary + "\",");
  // A truncated entry fails decoding; loadStored returns errCorruptSession without the text, and
  // the state stays signed out.
  auto fresh = Make(true);
  fresh->Load();
  EXPECT_EQ(fresh->Status().State, StateSignedOut);
  fresh->Close();
}

}  // namespace
}  // namespace qv::account
