/*
 * Gives the guide tests a shell whose main-thread posts run inline and whose queued jobs run only
 * when the test takes them with RunJob. The guide hooks share the fixture's fields under mu.
 * Reports returns a copy of the scripted pack list. Both download hooks log each requested pack
 * list in fetched and return downloadErr. Refresh counts its calls and returns refreshErr.
 */
#pragma once
// The shell without a loop for the download job and the onboarding guide: posts run at once
// and the test runs the worker's jobs itself. Guide hooks over scripted pack reports.

#include <gtest/gtest.h>

#include <mutex>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {

inline ModelReport packReport(std::string id, std::string state, int64_t bytes, int64_t done = 0,
                              int64_t total = 0) {
  return ModelReport{std::move(id), std::move(state), bytes, done, total};
}

class GuideShellTest : public ::testing::Test {
 protected:
  using ids = std::vector<std::string>;

  void SetUp() override {
    state = core::NewState();
    app = EnglishApp(std::make_shared<FakeRunner>(), state.get());
    app->ConfigureSettings({}, nullptr, settings::Config{});
    app->SetGuide(Deps());
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    // Running posts inline means a job's result reaches the shell before RunJob returns.
    sh->postMain = [](std::function<void()> fn) { fn(); };
  }

  GuideDeps Deps() {
    GuideDeps g;
    g.Reports = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return reports;
    };
    g.DownloadFeature = [this](const Context& ctx, ids want) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      fetched.push_back(want);
      // The request is logged before the cancellation check, so a cancelled call still counts in
      // fetched.
      if (ctx.Done()) return ctx.Err();
      return downloadErr;
    };
    g.Download = [this](const Context&, std::string id) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      fetched.push_back({id});
      return downloadErr;
    };
    g.Refresh = [this]() -> Error {
      std::lock_guard<std::mutex> lock(mu);
      ++refreshes;
      return refreshErr;
    };
    return g;
  }

  // Runs the next queued job as the worker would; false when none waits.
  bool RunJob() {
    std::optional<job> j = sh->jobs.TryRecv();
    if (!j) return false;
    // Any non-null Error returned by a job fails the test.
    EXPECT_FALSE((*j)()) << "the job's outcome stays off the shell's error line";
    return true;
  }
  void RunJobs() {
    while (RunJob()) {
    }
  }
  // Starts from the committed settings, so a change touches only the fields it sets.
  void Commit(const std::function<void(settings::Config&)>& change) {
    settings::Config c = app->Settings();
    change(c);
    app->CommitSettings({}, c);
  }

  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  std::mutex mu;
  // With vad installed, the missing guide packs are asr, guard and tts; cleanup is missing too.
  std::vector<ModelReport> reports = {
      packReport("vad", "installed", 1), packReport("asr", "missing", 100),
      packReport("guard", "missing", 100), packReport("tts", "missing", 300),
      packReport("cleanup", "missing", 50)};
  std::vector<ids> fetched;
  Error downloadErr, refreshErr;
  int refreshes = 0;
};

}  // namespace qv::desktop
