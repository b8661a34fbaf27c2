// The onboarding guide's sign-in by e-mail code against the account service as start-up builds
// it, with a loopback server playing the maker's service: the guide's buttons and fields drive
// the real service through the desktop's account adapter.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/quenlith-voice/startup/startup_account.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/net/http.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

using testing::HTTPRequest;
using testing::JSONReply;

// Builds frames until `cond` holds (the service answers on its own threads); false after 20 s.
bool frameUntil(desktop::ui::Recorder& r, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    r.Frame();
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(GuideSignIn, ByCodeAgainstTheAccountService) {
  testing::HTTPServer server;
  server.Handle("POST", "/api/auth/send-code", [](const HTTPRequest&) { return JSONReply("{}"); });
  server.Handle("POST", "/api/auth/login", [](const HTTPRequest& r) {
    if (r.body.find("\"123456\"") == std::string::npos) {
      return JSONReply(R"({"error":"code_invalid"})", 400);
    }
    return JSONReply(R"({"token":"tok-7","user":{"email":"me@example.com"}})");
  });
  auto loopback = std::make_shared<net::Client>(net::ClientOptions{});
  auto svc = newAccount(
      i18n::NewCurrent("en"), nullptr, [] {}, nullptr, server.URL(""), loopback);
  auto account = std::make_shared<accountSource>(svc);

  ASSERT_FALSE(desktop::loadIcons());
  std::unique_ptr<core::State> state = core::NewState();
  auto app = desktop::EnglishApp(std::make_shared<desktop::FakeRunner>(), state.get());
  app->ConfigureSettings({}, nullptr, settings::Config{});
  app->SetAccount(account);
  qv::testing::FakeClock clock;
  desktop::ui::FakePlatform platform;
  desktop::shell sh(app.get(), &platform, clock);
  sh.postMain = [](std::function<void()> fn) { fn(); };
  sh.openPanelHook = [] {};  // the panel's window is not part of this test
  int connects = 0;
  sh.committedAccountConfig = [] { return desktop::accountConfig{}; };
  sh.saveAccount = [&] {
    ++connects;
    return Error();
  };

  const i18n::Messages m = i18n::En();
  const desktop::instrumentPalette pal = desktop::palette(true, "blue");
  desktop::ui::Recorder r([&](desktop::ui::Ctx& c) { sh.guideView(c, pal, m); }, 380, 640);
  r.Frame();
  ASSERT_TRUE(r.Click(m.Feedback.LoginTitle)) << r.Dump();
  r.Frame();
  EXPECT_TRUE(sh.login.connectOnSignIn) << "signing in from the guide connects the account";
  ASSERT_TRUE(r.Type(m.Feedback.LoginEmail, "me@example.com")) << r.Dump();
  r.Frame();
  ASSERT_TRUE(r.Click(m.Feedback.LoginSend));
  ASSERT_TRUE(frameUntil(r, [&] { return r.Has(m.Feedback.LoginCode); })) << r.Dump();
  ASSERT_TRUE(r.Type(m.Feedback.LoginCode, "123456"));
  r.Frame();
  ASSERT_TRUE(r.Click(m.Feedback.LoginSubmit)) << "the guide's code button, named for readers";
  ASSERT_TRUE(frameUntil(r, [&] { return account->Status().State == "signed_in"; }));

  // What the panel does on each repaint and the session reaction do with the new session.
  desktop::settleLogin(sh.login, account.get(), desktop::loginPanel, false, false);
  sh.onAccountChanged();
  while (std::optional<desktop::job> j = sh.jobs.TryRecv()) EXPECT_FALSE((*j)());
  EXPECT_EQ(connects, 1);
  r.Frame();
  EXPECT_TRUE(r.Has("Signed in · me@example.com")) << r.Dump();

  std::vector<HTTPRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/auth/send-code");
  EXPECT_NE(reqs[0].body.find("me@example.com"), std::string::npos);
  EXPECT_EQ(reqs[1].path, "/api/auth/login");
  EXPECT_EQ(svc->Token(), "tok-7");
  svc->Close();
}

}  // namespace
}  // namespace qv::cmd
