// A journalled run killed at random points: a child process runs the agent loop with a scripted
// model and a tool with a side effect (a line appended to a file) and is killed with SIGKILL,
// either by itself in the middle of a journal write (at a random byte of the journal) or by the
// test after a random delay. Every journal left behind must read cleanly or be judged damaged
// by its cut last line (such a run is never taken up again, and stays as the kill left it), hold
// every line the child saw synced, and hold a tool step as done only when its side effect
// happened. Runs that may be resumed are resumed: they must finish without running any tool a
// second time.
//
// QV_JOURNAL_CRASH_RUNS raises the number of kills (default 200).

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

#include "internal/agentcore/agent.h"
#include "internal/agentcore/crash_children_test.h"
#include "internal/agentcore/journal_provider.h"
#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/journal_tools.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/llm/client.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

constexpr int toolCalls = 3;

// Answers from the request alone, so a resumed run asks the very same questions: a tool call
// while fewer than `toolCalls` results are in the history, then a closing text.
class modelScript final : public llm::ProviderClient {
 public:
  std::string Name() const override { return "script"; }
  Result<llm::Response> Chat(const Context& ctx, const llm::Request& req) override {
    Result<std::unique_ptr<llm::Stream>> s = Stream(ctx, req);
    if (!s) return s.error();
    return llm::Collect(**s);
  }
  Result<std::unique_ptr<llm::Stream>> Stream(const Context&, const llm::Request& req) override {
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
      r.Blocks = {llm::TextBlock("step " + n),
                  llm::ToolUseBlock("call_" + n, "lamp", R"({"n":)" + n + "}")};
      r.FinishReason = std::string(llm::FinishToolUse);
    } else {
      r.Blocks = {llm::TextBlock("all done")};
      r.FinishReason = std::string(llm::FinishEnd);
    }
    return std::unique_ptr<llm::Stream>(
        newReplayStream(Background(), llmRecord{0, "k", {}, *encodeResponse(r)}));
  }
};

// Stops the process at a chosen byte of the journal, and tells the parent of every synced line.
class killingFile final : public runFile {
 public:
  killingFile(std::unique_ptr<runFile> inner, int64_t killAt, int notify)
      : inner_(std::move(inner)), killAt_(killAt), notify_(notify) {}
  Result<size_t> Write(std::string_view data) override {
    if (killAt_ >= 0 && written_ + static_cast<int64_t>(data.size()) > killAt_) {
      std::string_view part = data.substr(0, static_cast<size_t>(killAt_ - written_));
      if (!part.empty()) (void)inner_->Write(part);
      ::raise(SIGKILL);
    }
    written_ += static_cast<int64_t>(data.size());
    return inner_->Write(data);
  }
  Error Sync() override {
    Error err = inner_->Sync();
    if (!err && notify_ >= 0) {
      char b = 1;
      (void)!::write(notify_, &b, 1);
    }
    return err;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<runFile> inner_;
  int64_t killAt_;
  int notify_;
  int64_t written_ = 0;
};

struct crashSetup {
  std::string dir;
  std::string effects;
};

// The agent loop over the journal provider and the tool middleware, journalling into `w`.
Error runAgent(const crashSetup& s, const std::shared_ptr<runWriter>& w,
               std::vector<AgentMessage> history, std::vector<AgentMessage> prompts) {
  AgentConfig cfg;
  cfg.Client = std::make_shared<llm::Client>(
      std::make_shared<journalProvider>(std::make_shared<modelScript>()));
  cfg.Request.Model = "m";
  cfg.MaxTurns = 10;
  AgentTool lamp;
  lamp.Name = "lamp";
  lamp.Description = "switches the lamp";
  lamp.Parameters = R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})";
  std::string effects = s.effects;
  lamp.Run = [effects](const Context&, std::string_view args) -> Result<ToolOutput> {
    // The side effect, made durable before the tool reports success.
    int fd = ::open(effects.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return New("lamp: cannot open");
    std::string line = std::string(args) + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return New("lamp: write failed");
    return ToolOutput{{llm::TextBlock("switched " + std::string(args))}, false, false};
  };
  cfg.Tools = {lamp};
  auto state = std::make_shared<toolState>();
  cfg.Middleware = {journalToolMiddleware(
      journalToolHooks{[state] { return *state; }, [state](const toolState& st) { *state = st; }})};
  Agent agent(cfg, std::move(history));
  agent.Subscribe([w](const AgentEvent& e) -> Error {
    if (e.Type != AgentEventType::MessageFinished) return nullptr;
    bool replayed = false;
    Error err = w->recordMessage(*e.Message, &replayed);
    if (replayed && err) {
      w->abortRestore(err);
      return err;
    }
    return nullptr;
  });
  auto [ctx, cancel] = WithCancel(withRun(Background(), w));
  w->setRestoreCancel([cancel](const Error&) { cancel(); });
  Error err = agent.Run(ctx, std::move(prompts));
  cancel();
  if (Error failed = w->restoreFailure()) err = failed;
  return err;
}

// The child: one journalled run from the start, then exit.
[[noreturn]] void child(const crashSetup& s, int64_t killAt, int notify) {
  runOptions opts;
  opts.Report = [](const Error&) {};
  opts.WrapFile = [killAt, notify](std::unique_ptr<runFile> f) -> std::unique_ptr<runFile> {
    return std::make_unique<killingFile>(std::move(f), killAt, notify);
  };
  runStart start = journaltest::Start("run", std::chrono::system_clock::now());
  Result<std::shared_ptr<runWriter>> w = createRun(s.dir, start, opts);
  if (!w) _exit(3);
  Error err = runAgent(s, *w, {}, start.Prompts);
  (*w)->close(err ? StatusFailed : StatusCompleted, qv::Time{}, "", err ? err.Text() : "");
  _exit(err ? 4 : 0);
}

std::multiset<std::string> effectLines(const std::string& path) {
  std::multiset<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(JournalCrash, KilledRunsLeaveReadableJournalsAndNoToolRunsTwice) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forking a child under ThreadSanitizer is not supported; the ASan and plain "
                  "builds run this test";
#endif
  journaltest::UseUTC();
  int runs = 200;
  if (const char* n = std::getenv("QV_JOURNAL_CRASH_RUNS")) runs = std::max(1, std::atoi(n));
  std::mt19937_64 rng(std::random_device{}());
  uint64_t seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // One undisturbed run gives the journal's size and the run's duration. The folders are in
  // memory where the machine allows: a kill tears files there as on a disk, and syncs cost
  // nothing, so that the resumed runs stay quick.
  std::unique_ptr<testing::TempDir> mem = journaltest::MemoryTempDir();
  testing::TempDir& tmp = *mem;
  int64_t total = 0;
  std::chrono::microseconds duration{};
  {
    crashSetup s{tmp.Join("full"), tmp.Join("full-effects")};
    int status = 0;
    std::tie(status, duration) = crashtest::timedChild([&] { child(s, -1, -1); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Result<runRead> r = readRun(s.dir + "/run.jsonl");
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->Damage);
    EXPECT_EQ(r->Records.back().End->Status, "completed");
    total = r->LastGood;
    EXPECT_EQ(effectLines(s.effects).size(), static_cast<size_t>(toolCalls));
  }

  std::map<std::string, int> outcomes;
  int resumed = 0;
  // One killed child, and what the test learns from it.
  struct kill : crashtest::child {
    int index = 0;
    crashSetup s;
    int notify = -1;
  };
  auto check = [&](const kill& k) {
    SCOPED_TRACE("run " + std::to_string(k.index));
    int synced = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(k.notify, buf, sizeof buf)) > 0;) synced += static_cast<int>(n);
    ::close(k.notify);
    std::string path = k.s.dir + "/run.jsonl";
    if (::access(path.c_str(), F_OK) != 0) {
      ++outcomes["killed before the file existed"];
      return;
    }
    Result<runRead> r = readRun(path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (r->Damage) {
      EXPECT_EQ(r->Damage.Text(), "runjournal: truncated or oversized line")
          << "a kill can only cut the last line";
    }
    EXPECT_GE(static_cast<int>(r->Records.size()), synced) << "a synced line was lost";
    std::multiset<std::string> effects = effectLines(k.s.effects);
    for (const journalRecord& rec : r->Records) {
      if (rec.Kind != RecordTool) continue;
      EXPECT_EQ(effects.count(rec.Tool->Call.Args), 1u)
          << "a tool step recorded as done has its effect exactly once: " << rec.Tool->Call.Args;
    }
    if (!r->Records.empty() && r->Records.back().Kind == RecordEnd) {
      ++outcomes["ended before the kill"];
      EXPECT_EQ(effects.size(), static_cast<size_t>(toolCalls));
      return;
    }
    if (r->Damage) {
      // Never taken up again, and left as it is.
      const std::string cut = *ReadFile(path, 64 << 20);
      Result<std::shared_ptr<runWriter>> w = resumeRun(k.s.dir, "run");
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Text(), r->Damage.Text());
      EXPECT_EQ(*ReadFile(path, 64 << 20), cut);
      ++outcomes["cut last line"];
      return;
    }
    if (Error why = canResume(*r, std::chrono::system_clock::now())) {
      ++outcomes[why.Text()];
      return;
    }
    // Resumed in this process: the recorded calls are replayed, the rest runs live.
    ++outcomes["resumed"];
    Result<std::shared_ptr<runWriter>> w = resumeRun(k.s.dir, "run");
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    const runStart& start = (*w)->start();
    Error err = runAgent(k.s, *w, start.BaseHistory, start.Prompts);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE((*w)->close(err ? StatusUnknown : StatusCompleted, qv::Time{}, "", ""));
    std::multiset<std::string> after = effectLines(k.s.effects);
    for (int n = 1; n <= toolCalls; ++n) {
      EXPECT_EQ(after.count(R"({"n":)" + std::to_string(n) + "}"), 1u)
          << "call " << n << " ran exactly once";
    }
    Result<runRead> done = readRun(path);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->Damage);
    EXPECT_EQ(done->Records.back().End->Status, "completed");
    ++resumed;
  };

  // Children run a few at a time; each is killed by itself at a random byte of its journal or
  // by the test after a random delay.
  constexpr int batch = 8;
  for (int first = 0; first < runs; first += batch) {
    std::vector<kill> kills;
    for (int i = first; i < std::min(runs, first + batch); ++i) {
      kill k;
      k.index = i;
      k.s = crashSetup{tmp.Join("r" + std::to_string(i)), tmp.Join("e" + std::to_string(i))};
      int pipefd[2];
      ASSERT_EQ(::pipe(pipefd), 0);
      k.byTimer = i % 2 == 1;
      int64_t killAt = k.byTimer ? -1 : std::uniform_int_distribution<int64_t>(0, total)(rng);
      k.deadline = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(
                       std::uniform_int_distribution<int64_t>(0, 2 * duration.count())(rng));
      k.pid = fork();
      ASSERT_GE(k.pid, 0);
      if (k.pid == 0) {
        ::close(pipefd[0]);
        child(k.s, killAt, pipefd[1]);
      }
      ::close(pipefd[1]);
      k.notify = pipefd[0];
      kills.push_back(std::move(k));
    }
    std::vector<crashtest::child*> children;
    for (kill& k : kills) children.push_back(&k);
    crashtest::killAndReap(children);
    for (const kill& k : kills) check(k);
  }
  std::string summary = "journal crash test: " + std::to_string(runs) + " kills, journal of " +
                        std::to_string(total) + " bytes;";
  for (const auto& [what, n] : outcomes) summary += " " + what + " " + std::to_string(n) + ";";
  summary += " finished after resuming " + std::to_string(resumed) + ".";
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
}

}  // namespace
}  // namespace qv::agentcore
