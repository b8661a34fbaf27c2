#pragma once
// Test helpers of the background task lane: a runtime with worker tools and a run folder, a
// worker tool that waits until it is let go (or its task is stopped), and the task ends the
// host's hooks saw.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/base/sync.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore::fakes {

// A tool that holds its call until `Release` (or until the call's context ends).
class GateTool final : public core::Tool {
 public:
  explicit GateTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  core::ToolResult Execute(const Context& ctx, const core::Operation&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++entered_;
      last_ = ctx;
    }
    cv_.notify_all();
    core::ToolResult r;
    if (Error err = open_.Wait(ctx)) {
      r.Status = core::TaskStatus::Failed;
      r.Err = err;
      r.Text = err.Text();
      return r;
    }
    r.Status = core::TaskStatus::Done;
    r.Text = name_ + " ran";
    return r;
  }
  // Until `n` calls have entered; false after a generous bound (a hang).
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  void Release() { open_.Set(); }
  Context LastContext() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::string name_;
  qv::Event open_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  Context last_;
};

struct TaskFixture : Fixture {
  testing::TempDir tmp;
  std::shared_ptr<FakeTool> writer = std::make_shared<FakeTool>("files_write");
  std::shared_ptr<GateTool> gate = std::make_shared<GateTool>("files_read");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;              // guarded by mu
  std::vector<std::pair<TaskInfo, bool>> ended;  // guarded by mu
  std::vector<TaskInfo> resumed;                 // guarded by mu
  std::vector<ToolProgress> progress;            // guarded by mu

  TaskFixture() {
    journaltest::UseUTC();
    cfg.RunsDir = tmp.Join("state/runs");
    cfg.TaskDir = tmp.Join("tasks");
    cfg.JournalPolicyKey = "policy-1";
    cfg.WorkerSystem = "You are a worker.";
    cfg.WorkerTools = {writer, gate};
    cfg.OnJournalError = [this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(err.Text());
    };
    cfg.OnTaskEnded = [this](const TaskInfo& t, bool announced) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ended.emplace_back(t, announced);
      }
      cv.notify_all();
    };
    cfg.OnTaskResumed = [this](const TaskInfo& t) {
      std::lock_guard<std::mutex> lock(mu);
      resumed.push_back(t);
    };
    cfg.OnTaskProgress = [this](const ToolProgress& p) { Progress()(p); };
  }

  // The runtime goes first: its task threads still call the hooks above.
  ~TaskFixture() { rt.reset(); }

  std::function<void(const ToolProgress&)> Progress() {
    return [this](const ToolProgress& p) {
      std::lock_guard<std::mutex> lock(mu);
      progress.push_back(p);
    };
  }

  // The task ends seen so far once there are `n` (a hang fails after a generous bound).
  std::vector<std::pair<TaskInfo, bool>> WaitEnded(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended.size() >= n; }))
        << "task ends: " << ended.size() << " of " << n;
    return ended;
  }

  std::string JournalOf(const std::string& id) {
    return cfg.RunsDir + "/" + id + std::string(journalExt);
  }
  runRead Journal(const std::string& id) {
    Result<runRead> r = readRun(JournalOf(id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : runRead{};
  }
};

// The arguments of a files_write call the tasks' scripted models make.
inline constexpr std::string_view writeArgs = R"({"path":"a.txt","content":"x"})";

// The kinds of a journal's records, messages left out.
inline std::vector<std::string> StepKinds(const runRead& r) {
  std::vector<std::string> out;
  for (const journalRecord& rec : r.Records) {
    if (rec.Kind != RecordMessage) out.push_back(rec.Kind);
  }
  return out;
}

}  // namespace qv::agentcore::fakes
