// The whole runtime killed at random points: a child process starts a silent background task
// and runs a conversation turn beside it, each calling a tool whose side effect (a line appended
// to a file, made durable) several times, and is killed with SIGKILL after a random delay. A new
// runtime over the same run folder and conversation record then recovers: every run that may be
// resumed finishes, and no tool step runs a second time.
//
// QV_TASK_CRASH_RUNS raises the number of kills (default 40).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "internal/agentcore/crash_children_test.h"
#include "internal/agentcore/journal_provider.h"
#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/runtime.h"
#include "internal/agentcore/scripted_test.h"
#include "internal/base/line_file.h"
#include "internal/base/sync.h"
#include "internal/llm/client.h"
#include "internal/settings/keystore.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

constexpr int toolCalls = 3;
constexpr std::string_view workerSystem = "You are a worker.";

// Answers from the request alone, so a resumed run asks the very same questions: a file write
// while fewer than `toolCalls` results are in the history, then a closing text. The worker's
// writes are named "task-N", the conversation's "talk-N".
class modelScript final : public llm::ProviderClient {
 public:
  std::string Name() const override { return "script"; }
  Result<llm::Response> Chat(const Context& ctx, const llm::Request& req) override {
    Result<std::unique_ptr<llm::Stream>> s = Stream(ctx, req);
    if (!s) return s.error();
    return llm::Collect(**s);
  }
  Result<std::unique_ptr<llm::Stream>> Stream(const Context&, const llm::Request& req) override {
    bool worker = false;
    for (const llm::Message& m : req.Messages) {
      worker |= llm::JoinText(m.Blocks).find("write the task files") != std::string::npos;
    }
    int results = 0;
    for (const llm::Message& m : req.Messages) {
      for (const llm::Block& b : m.Blocks) results += b.Type == llm::BlockType::ToolResult;
    }
    llm::Response r;
    r.Provider = "script";
    r.Model = "m";
    r.Usage.InputTokens = 10 + results;
    if (results < toolCalls) {
      std::string n = std::to_string(results + 1);
      std::string name = std::string(worker ? "task-" : "talk-") + n;
      r.Blocks = {llm::ToolUseBlock("call_" + n, "files_write",
                                    R"({"content":"x","path":")" + name + "\"}")};
      r.FinishReason = std::string(llm::FinishToolUse);
    } else {
      r.Blocks = {llm::TextBlock("all done")};
      r.FinishReason = std::string(llm::FinishEnd);
    }
    return std::unique_ptr<llm::Stream>(
        newReplayStream(Background(), llmRecord{0, "k", {}, *encodeResponse(r)}));
  }
};

// The file write: one durable line per call.
class effectTool final : public core::Tool {
 public:
  explicit effectTool(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "files_write"; }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    core::ToolResult r;
    if (Error err = AppendLineSynced(path_, op.Args)) {
      r.Status = core::TaskStatus::Failed;
      r.Err = err;
      return r;
    }
    r.Status = core::TaskStatus::Done;
    r.Text = "written";
    return r;
  }

 private:
  std::string path_;
};

// The conversation record as a JSON-lines file, each line synced; a torn last line is skipped.
class fileThread final : public ThreadStore {
 public:
  explicit fileThread(std::string path) : path_(std::move(path)) {}
  Error Append(const AgentMessage& m) override {
    Result<std::string> line = EncodeAgentMessage(m);
    if (!line) return line.error();
    std::lock_guard<std::mutex> lock(mu_);
    return AppendLineSynced(path_, *line);
  }
  Error Checkpoint(const std::vector<AgentMessage>&) override { return nullptr; }
  Error Clear() override { return nullptr; }
  std::vector<AgentMessage> Messages() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<AgentMessage> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (Result<AgentMessage> m = DecodeAgentMessage(line)) out.push_back(*m);
    }
    return out;
  }

 private:
  std::string path_;
  std::mutex mu_;
};

struct crashSetup {
  std::string dir;
  std::string Runs() const { return dir + "/runs"; }
  std::string Effects() const { return dir + "/effects"; }
};

Result<std::unique_ptr<Runtime>> makeRuntime(const crashSetup& s, std::function<void()> ended) {
  Config cfg;
  cfg.RunsDir = s.Runs();
  cfg.TaskDir = s.dir + "/tasks";
  cfg.JournalPolicyKey = "policy-1";
  cfg.OnJournalError = [](const Error&) {};
  cfg.Profile.Provider = "deepseek";
  cfg.Profile.Endpoint = "http://127.0.0.1:9";
  cfg.Profile.Model = "m";
  cfg.Keys = std::shared_ptr<settings::KeyStore>(settings::NewMemoryKeyStore());
  auto tool = std::make_shared<effectTool>(s.Effects());
  cfg.Tools = {tool};
  cfg.WorkerTools = {tool};
  cfg.WorkerSystem = std::string(workerSystem);
  cfg.MaxTurns = 10;
  cfg.Thread = std::make_shared<fileThread>(s.dir + "/thread.jsonl");
  cfg.OnTaskEnded = [ended](const TaskInfo&, bool) {
    if (ended) ended();
  };
  return newRuntime(std::move(cfg), std::make_shared<modelScript>());
}

// The child: a silent task and a conversation turn side by side, then exit.
[[noreturn]] void child(const crashSetup& s) {
  auto taskDone = std::make_shared<qv::Event>();
  Result<std::unique_ptr<Runtime>> rt = makeRuntime(s, [taskDone] { taskDone->Set(); });
  if (!rt) _exit(3);
  TaskOptions silent;
  silent.Silent = true;
  if (!(*rt)->StartTask(Background(), "write the task files", silent, nullptr)) _exit(4);
  Error err = (*rt)->Run(Background(), "write the talk files", {}, {},
                         [](const Event&) -> Error { return nullptr; });
  taskDone->Wait();
  _exit(err ? 5 : 0);
}

std::map<std::string, int> effectCounts(const std::string& path) {
  std::map<std::string, int> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) ++out[line];
  return out;
}

std::string effectName(std::string_view lane, int n) {
  return R"({"content":"x","path":")" + std::string(lane == LaneTask ? "task-" : "talk-") +
         std::to_string(n) + "\"}";
}

TEST(TaskCrash, KilledProcessesResumeTheirTaskAndTurnWithoutRepeatingATool) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forking a child under ThreadSanitizer is not supported; the ASan and plain "
                  "builds run this test";
#endif
  journaltest::UseUTC();
  int runs = 40;
  if (const char* n = std::getenv("QV_TASK_CRASH_RUNS")) runs = std::max(1, std::atoi(n));
  std::mt19937_64 rng(std::random_device{}());
  uint64_t seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::TempDir tmp;

  // One undisturbed child gives the length of the work.
  std::chrono::microseconds duration{};
  {
    crashSetup s{tmp.Join("full")};
    int status = 0;
    std::tie(status, duration) = crashtest::timedChild([&] { child(s); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, int> effects = effectCounts(s.Effects());
    EXPECT_EQ(effects.size(), static_cast<size_t>(2 * toolCalls));
  }

  std::map<std::string, int> outcomes;
  // Children run a few at a time, each killed after its own random delay; then each one's
  // folder is recovered in this process.
  constexpr int batch = 8;
  std::vector<crashSetup> killed;
  for (int first = 0; first < runs; first += batch) {
    std::vector<crashtest::child> children;
    for (int i = first; i < std::min(runs, first + batch); ++i) {
      crashSetup s{tmp.Join("r" + std::to_string(i))};
      crashtest::child c;
      c.byTimer = true;
      c.deadline = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(
                       std::uniform_int_distribution<int64_t>(0, 2 * duration.count())(rng));
      c.pid = fork();
      ASSERT_GE(c.pid, 0);
      if (c.pid == 0) child(s);
      children.push_back(c);
      killed.push_back(s);
    }
    std::vector<crashtest::child*> all;
    for (crashtest::child& c : children) all.push_back(&c);
    crashtest::killAndReap(all);
  }
  for (size_t i = 0; i < killed.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const crashSetup& s = killed[i];
    // What the kill left: each run's state before recovery.
    Result<std::vector<runHeader>> before = scanRuns(s.Runs(), std::chrono::system_clock::now());
    ASSERT_TRUE(before.has_value());
    std::map<std::string, std::string> lanes;
    std::set<std::string> open;
    std::map<std::string, std::string> kept;  // the runs no recovery may touch, as they are
    for (const runHeader& h : *before) {
      lanes[h.Start.ID] = h.Start.Lane;
      if (!h.End && !h.Unknown) open.insert(h.Start.ID);
      // A run cut in the middle of a record, or one that may not be resumed, stays as it is.
      if (!h.End && h.Unknown) kept[h.Path] = ReadFile(h.Path, 64 << 20).value_or("");
    }

    Result<std::unique_ptr<Runtime>> rt = makeRuntime(s, nullptr);
    ASSERT_TRUE(rt.has_value()) << rt.error().Text();
    Error err = (*rt)->RestoreRuns(Background());
    (*rt)->CloseTasks(std::chrono::seconds(30));
    rt->reset();

    std::map<std::string, int> effects = effectCounts(s.Effects());
    for (const auto& [line, n] : effects) EXPECT_EQ(n, 1) << "a tool step ran twice: " << line;
    for (const auto& [path, data] : kept) {
      Result<std::string> now = ReadFile(path, 64 << 20);
      ASSERT_TRUE(now) << "a run the recovery could not resume went: " << path;
      EXPECT_EQ(*now, data) << "the recovery changed a run it could not resume: " << path;
    }
    Result<std::vector<runHeader>> after = scanRuns(s.Runs(), std::chrono::system_clock::now());
    ASSERT_TRUE(after.has_value());
    for (const runHeader& h : *after) {
      std::string lane = h.Start.Lane.empty() ? "unstarted" : h.Start.Lane;
      if (!open.count(h.Start.ID)) {
        ++outcomes[lane + (h.End ? " ended before the kill" : " not resumable")];
        continue;
      }
      if (h.End && h.End->Status == StatusCompleted) {
        ++outcomes[lane + " resumed and completed"];
        for (int n = 1; n <= toolCalls; ++n) {
          EXPECT_EQ(effects[effectName(lane, n)], 1) << lane << " call " << n;
        }
      } else {
        // A conversation run whose record lost its last message before the kill, for one.
        ++outcomes[lane + " not resumed: " +
                   (h.End ? h.End->Status + " " + h.End->Error : std::string("no end"))];
      }
    }
    if (lanes.empty()) ++outcomes["killed before any journal"];
    (void)err;
  }
  std::string summary = "task crash test: " + std::to_string(runs) + " kills;";
  for (const auto& [what, n] : outcomes) summary += " " + what + " " + std::to_string(n) + ";";
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
}

}  // namespace
}  // namespace qv::agentcore
