// The shell's part of the Usage tab: opening the main window fetches a missing rate once, in the
// background, and the tab is drawn from the App's ledger.

#include <gtest/gtest.h>

#include "internal/desktop/shell_fixture_test.h"
#include "internal/desktop/sidebar.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/testing/http_server.h"
#include "internal/usage/store.h"

namespace qv::desktop {
namespace {

using UsageShellTest = ShellTest;

TEST_F(UsageShellTest, OpeningTheWindowFetchesAMissingRate) {
  qv::testing::HTTPServer server;
  qv::testing::HTTPReply reply;
  reply.status = 200;
  reply.content_type = "application/json";
  reply.body = R"({"amount":1.0,"base":"USD","date":"2026-03-13","rates":{"CNY":7.25}})";
  server.Reply("GET", "/v1/latest", reply);
  usage::StoreOptions o;
  o.rateHost = server.URL("");
  std::shared_ptr<usage::Store> ledger = usage::NewMemory(o);
  app->SetUsage(ledger);
  Start();
  ui([&] { sh->openSettings(tabUsage); });
  ASSERT_TRUE(Eventually([&] { return ledger->Rate().known; }));
  EXPECT_DOUBLE_EQ(ledger->Rate().rate.USDCNY, 7.25);
  // The rate is fresh now: another opening fetches nothing.
  ASSERT_TRUE(Eventually([&] { return !sh->rateRefreshing.load(); }));
  size_t asked = server.Requests().size();
  ui([&] { sh->openSettings(tabUsage); });
  EXPECT_EQ(server.Requests().size(), asked);

  // The tab reads the App's ledger.
  std::vector<std::string> texts;
  ui([&] {
    ui::Recorder r([&](ui::Ctx& c) { sh->settingsUsagePage(c); }, 760, 1400);
    r.Frame();
    texts = r.Texts();
  });
  EXPECT_NE(std::find(texts.begin(), texts.end(), "1 USD = 7.2500 CNY · 2026-03-13"), texts.end());
  // The ledger (and its client's open connection) goes before the server it talks to.
  Stop();
  app->SetUsage(nullptr);
  ledger.reset();
}

TEST_F(UsageShellTest, TheHeadingShowsOnceInEitherFrame) {
  std::shared_ptr<usage::Store> ledger = usage::NewMemory({});
  app->SetUsage(ledger);
  app->ConfigureSettings({}, nullptr, settings::Config{});
  sh->tab = tabUsage;
  const instrumentPalette pal = sh->palette();
  const ViewModel vm = sh->mainViewModel();
  struct Case {
    const char* name;
    std::function<void(ui::Ctx&)> view;
  };
  const Case cases[] = {
      {"main window", [&](ui::Ctx& c) { mainWindowFrame(*sh, c, pal); }},
      {"settings frame", [&](ui::Ctx& c) { sh->settingsView(c, vm, pal); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Recorder r(c.view, 1000, 740);
    r.Frame();
    int headings = 0;
    for (const ui::Recorder::Found& f : r.FindAll("Usage")) {
      if (f.role == ui::Role::Text && f.bounds.X >= 200) ++headings;
    }
    EXPECT_EQ(headings, 1) << r.Dump();
  }
  app->SetUsage(nullptr);
}

TEST_F(UsageShellTest, WithoutALedgerNothingIsFetchedAndTheTabSaysSo) {
  Start();
  ui([&] { sh->openSettings(tabUsage); });
  EXPECT_FALSE(sh->rateRefreshing.load());
  std::vector<std::string> texts;
  ui([&] {
    ui::Recorder r([&](ui::Ctx& c) { sh->settingsUsagePage(c); }, 760, 400);
    r.Frame();
    texts = r.Texts();
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"Settings cannot be saved yet."}));
}

}  // namespace
}  // namespace qv::desktop
