/*
 * Tests the view conversions field by field and which configured providers load a stored session
 * at start-up. Against a loopback HTTP server, it checks that the board's unauthorized answer
 * expires the account without deadlocking the session hook. The service and the board answer on
 * their own threads, so results are polled with eventually.
 */
#include "cmd/quenlith-voice/startup/startup_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/net/http.h"
#include "internal/settings/keystore.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

using testing::HTTPRequest;
using testing::JSONReply;

// Polls every 2 ms and gives false once 20 s pass without cond holding, so a broken path fails
// rather than hanging the run.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AccountView, CopiesAndRoundsTheResendWaitUp) {
  struct Case {
    Duration in;
    int want;
  };
  const std::vector<Case> cases = {
      {milliseconds(59100), 60}, {milliseconds(1200), 2}, {seconds(3), 3}, {Duration::zero(), 0}};
  for (const Case& c : cases) {
    account::Status st;
    st.ResendIn = c.in;
    EXPECT_EQ(accountView(st).ResendIn, c.want) << c.in.count();
  }
  account::Status st;
  st.State = account::StateError;
  st.Email = "a@b.c";
  st.Err = "network";
  // All three balance flags are set along with an error text, to show that each field is copied
  // across.
  st.Balance = account::Balance{1234567, true, true, true, "server"};
  desktop::AccountView v = accountView(st);
  EXPECT_EQ(v.State, "error");
  EXPECT_EQ(v.Email, "a@b.c");
  EXPECT_EQ(v.Err, "network");
  EXPECT_EQ(v.BalanceMicroUSD, 1234567);
  EXPECT_TRUE(v.BalanceKnown && v.BalanceLoading && v.BalanceStale);
  EXPECT_EQ(v.BalanceErr, "server");

  account::TopUpStatus t;
  t.Open = true;
  t.State = "confirmed";
  t.Order = account::TopUpOrder{"o-1", "base", "0xabc", 500, FromUnixNano(42)};
  t.CreditedMicroUSD = 5000000;
  t.CreditedKnown = true;
  desktop::TopUpView tv = topUpView(t);
  EXPECT_TRUE(tv.Open);
  EXPECT_EQ(tv.State, "confirmed");
  EXPECT_EQ(tv.ID, "o-1");
  EXPECT_EQ(tv.Chain, "base");
  EXPECT_EQ(tv.Address, "0xabc");
  EXPECT_EQ(tv.AmountCents, 500);
  EXPECT_EQ(tv.ExpiresAt, FromUnixNano(42));
  EXPECT_EQ(tv.CreditedMicroUSD, 5000000);
  EXPECT_TRUE(tv.CreditedKnown);
}

TEST(FeedbackView, FlattensAuthorsAndKeepsAbsentVersions) {
  feedback::View v;
  v.Filter = "open";
  v.OpenID = "i2";
  v.Total = 7;
  v.Viewer = feedback::Viewer{true, true};
  v.Notice = "deleted";
  v.ReplySent = 3;
  feedback::IssueSummary a;
  a.ID = "i1";
  a.Author = feedback::Author{"ann", true, false};
  // Platform is set to an empty string while AppVersion stays unset, to show that an absent
  // optional stays absent and a present empty one stays present.
  a.Platform = "";  // present and empty stays so
  feedback::IssueSummary b;
  b.ID = "i2";
  b.AppVersion = "1.2.0";
  b.Author = feedback::Author{"bob", false, true};
  b.ReplyCount = 2;
  b.CreatedAt = FromUnixNano(5);
  v.Issues = {a, b};

  desktop::FeedbackView out = feedbackView(v);
  EXPECT_EQ(out.Filter, "open");
  EXPECT_EQ(out.OpenID, "i2");
  EXPECT_EQ(out.Total, 7);
  EXPECT_TRUE(out.ViewerIsAdmin);
  EXPECT_EQ(out.Notice, "deleted");
  EXPECT_EQ(out.ReplySent, 3u);
  EXPECT_FALSE(out.Detail.has_value());
  ASSERT_EQ(out.Issues.size(), 2u);
  EXPECT_EQ(out.Issues[0].ID, "i1");
  EXPECT_EQ(out.Issues[0].Handle, "ann");
  EXPECT_TRUE(out.Issues[0].IsAdmin);
  EXPECT_FALSE(out.Issues[0].AppVersion.has_value());
  EXPECT_EQ(out.Issues[0].Platform, std::optional<std::string>(""));
  EXPECT_EQ(out.Issues[1].AppVersion, std::optional<std::string>("1.2.0"));
  EXPECT_TRUE(out.Issues[1].IsMe);
  EXPECT_EQ(out.Issues[1].ReplyCount, 2);
  EXPECT_EQ(out.Issues[1].CreatedAt, FromUnixNano(5));

  feedback::Issue d;
  // Copies the summary part of b into the issue, so the detail shares its row fields and author.
  static_cast<feedback::IssueSummary&>(d) = b;
  d.Body = "body";
  d.Replies = {feedback::Reply{"r1", "first", feedback::Author{"cy", true, false}, FromUnixNano(6)},
               feedback::Reply{"r2", "second", feedback::Author{"bob", false, true}, {}}};
  v.Detail = d;
  out = feedbackView(v);
  ASSERT_TRUE(out.Detail.has_value());
  EXPECT_EQ(out.Detail->ID, "i2");
  EXPECT_EQ(out.Detail->Handle, "bob");
  EXPECT_EQ(out.Detail->Body, "body");
  ASSERT_EQ(out.Detail->Replies.size(), 2u);
  EXPECT_EQ(out.Detail->Replies[0].Handle, "cy");
  EXPECT_TRUE(out.Detail->Replies[0].IsAdmin);
  EXPECT_EQ(out.Detail->Replies[0].CreatedAt, FromUnixNano(6));
  EXPECT_EQ(out.Detail->Replies[1].Body, "second");
  EXPECT_TRUE(out.Detail->Replies[1].IsMe);
}

TEST(StartupAccount, StoredSessionLoadsOnlyForTheAccountProvider) {
  struct Case {
    const char* provider;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"quenlith", account::StateUnverified},
      {"openai", account::StateSignedOut},
      {"Quenlith", account::StateSignedOut},  // exact names only
      {"no-such-provider", account::StateSignedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    account::Options o;
    o.Store = settings::NewMemoryKeyStore();
    // The memory store is seeded with a session before the service is built, so Load has something
    // to read.
    ASSERT_FALSE(o.Store->Set(R"({"email":"a@b.c","token":"tok"})"));
    auto svc = account::New(Background(), std::move(o));
    settings::Config cfg;
    cfg.Provider = c.provider;
    loadAccountAtStartup(*svc, cfg);
    EXPECT_EQ(svc->Status().State, c.state);
  }
}

// The board's requests carry the account's token, and its "unauthorized" ends the account's
// session as expired, although the board reports it under its own lock: the session hook that
// then reads the board (as the desktop does on an account change) must not deadlock.
TEST(StartupAccount, BoardRefusalExpiresTheAccount) {
  testing::HTTPServer server;
  server.Reply("POST", "/api/auth/login",
               JSONReply(R"({"token":"tok-9","user":{"email":"a@b.c"}})"));
  server.Handle("GET", "/api/feedback", [](const HTTPRequest& r) {
    // Only the signed-in token gets 401 and any other header gets 500, so an "unauthorized" list
    // error shows the board sent the account's token.
    return r.Header("Authorization") == "Bearer tok-9" ? JSONReply("{}", 401)
                                                       : JSONReply("{}", 500);
  });
  // Declared before the hook so the lambda can capture it by reference; it is filled in once the
  // board exists, and the hook skips the read while it is null.
  std::shared_ptr<feedbackSource> source;
  std::atomic<int> changes = 0;
  // Reading the board from the session hook is the call that would deadlock if the expiry ran
  // directly under the board's lock instead of being posted to the account.
  auto onSession = [&] {
    if (source) source->Status();
    ++changes;
  };
  // A plain client is used because the maker client's guarded transport admits only public
  // addresses, and the test server is on loopback.
  auto loopback = std::make_shared<net::Client>(net::ClientOptions{});
  auto svc =
      newAccount(i18n::NewCurrent("en"), nullptr, onSession, nullptr, server.URL(""), loopback);
  auto board = newFeedbackBoard(svc, "1.0.0", server.URL(""), loopback);
  source = std::make_shared<feedbackSource>(board);
  accountSource account(svc);

  account.LoginWithCode("a@b.c", "123456");
  ASSERT_TRUE(eventually([&] { return account.Status().State == "signed_in"; }));
  source->Refresh();
  // The refresh sends tok-9 and gets 401, and the board's hook then asks the account to expire.
  ASSERT_TRUE(eventually([&] { return account.Status().State == "expired"; }));
  EXPECT_TRUE(eventually([&] { return source->Status().ListErr == "unauthorized"; }));
  // Expiry leaves the service with no token.
  EXPECT_EQ(svc->Token(), "");
  // Signed in, then expired: the state changes before the session hook runs, so wait for it.
  EXPECT_TRUE(eventually([&] { return changes.load() >= 2; }));
  // Exactly two changes, one for sign-in and one for expiry: the hook ran once per session change
  // and returned each time.
  EXPECT_EQ(changes.load(), 2);
  board->Close();
  svc->Close();
}

}  // namespace
}  // namespace qv::cmd
