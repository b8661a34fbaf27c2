// The shell's reaction to account session changes: the decision as a table, and the callback
// that reaches the UI thread, queues the connecting job and is dropped once the UI has ended.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/desktop/account/feedback.h"
#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/shell_fixture_test.h"

namespace qv::desktop {
namespace {

TEST(AccountReaction, WhatASessionChangeDoes) {
  struct Case {
    const char* name;
    bool connectOnSignIn;
    int note;
    bool conversationReady, dictationReady, signedIn;
    accountConfig cfg;
    int want;
  };
  const accountConfig empty;
  const accountConfig configured{"https://api.example/v1", false, "", ""};
  const accountConfig accountProvider{"https://api.example/v1", true, "", ""};
  const accountConfig accountSpeech{"https://api.example/v1", false, "", "quenlith"};
  const Case cases[] = {
      {"the guide's sign-in connects", true, loginAboutConversation, false, false, true, empty,
       sessionChangeConnect},
      {"asked to connect even for a top-up", true, loginAboutTopUp, true, true, true, empty,
       sessionChangeConnect},
      {"a top-up sign-in never connects by itself", false, loginAboutTopUp, false, false, true,
       empty, sessionChangeNothing},
      {"nothing ready: the sidebar's sign-in connects", false, loginAboutConversation, false, false,
       true, empty, sessionChangeConnect},
      {"conversation ready: no connect", false, loginAboutFeedback, true, false, true, empty,
       sessionChangeNothing},
      {"dictation ready: no connect", false, loginAboutFeedback, false, true, true, empty,
       sessionChangeNothing},
      {"signed out: no connect", true, loginAboutConversation, false, false, false, empty,
       sessionChangeNothing},
      {"an endpoint is configured", true, loginAboutConversation, false, false, true, configured,
       sessionChangeNothing},
      {"the provider uses the account", false, loginAboutFeedback, true, true, false,
       accountProvider, sessionChangeRebuild},
      {"a speech service uses the account", false, loginAboutFeedback, true, true, true,
       accountSpeech, sessionChangeRebuild},
      {"asr on the account",
       false,
       loginAboutFeedback,
       true,
       true,
       true,
       {"https://x", false, "quenlith", ""},
       sessionChangeRebuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginState s;
    s.connectOnSignIn = c.connectOnSignIn;
    s.loginNote = c.note;
    bool asked = askedToConnect(s, c.conversationReady, c.dictationReady);
    EXPECT_EQ(jobOnSessionChange(c.signedIn, c.cfg, asked), c.want);
  }
}

using AccountReactionShellTest = ShellTest;

TEST_F(AccountReactionShellTest, ASignInConnectsOnceAndLateChangesAreDropped) {
  auto account = std::make_shared<FakeAccount>();
  auto as = [](std::string state) {
    AccountView v;
    v.State = std::move(state);
    v.Email = "me@example.com";
    return v;
  };
  account->Set(as("signed_out"));
  app->SetAccount(account);
  std::atomic<int> saves{0};
  std::string endpoint;  // UI thread
  sh->committedAccountConfig = [&endpoint] { return accountConfig{endpoint, false, "", ""}; };
  sh->saveAccount = [&] {
    ++saves;
    // As the real hook does through a whole-configuration save, committed on the UI thread.
    sh->postToMain([&endpoint] { endpoint = "https://account.example/v1"; });
    return Error();
  };
  Start();
  ui([&] { sh->login.connectOnSignIn = true; });
  account->Set(as("signed_in"));
  // The service's session callback arrives on a thread of its own, twice in a row.
  std::thread service([&] {
    app->AccountChanged();
    app->AccountChanged();
  });
  service.join();
  ASSERT_TRUE(Eventually([&] { return saves.load() >= 1; }));
  // Let the second job run: it finds the endpoint the first one saved.
  Gate gate;
  ui([&] {
    sh->enqueue([&] {
      gate.Wait();
      return Error();
    });
  });
  gate.AwaitReached();
  gate.Open();
  EXPECT_EQ(saves.load(), 1);
  bool connect = true;
  ui([&] { connect = sh->login.connectOnSignIn; });
  EXPECT_FALSE(connect) << "cleared once signed in";

  Stop();
  // After the UI ended, a late session change is dropped without waiting.
  app->AccountChanged();
  EXPECT_EQ(saves.load(), 1);
}

}  // namespace
}  // namespace qv::desktop
