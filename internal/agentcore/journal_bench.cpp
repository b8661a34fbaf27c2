// The cost of one journal line: a model event's record appended and synced to stable storage,
// which a run pays once per completed model call and twice per tool call. Reports the median
// and the 99th percentile of single appends as counters (microseconds).
//
// The first sentence of a turn with 0, 1,000 and 5,000 journals of earlier runs in the run
// folder, each holding the conversation so far in its start: turns follow one another as the
// conversation host runs them, the next one as soon as the previous one has reported its end,
// and the time is from the user's words reaching the runtime to the first piece of the answer.
// The sweep a start asks for is over before the first turn, and every case runs the same number
// of turns: the conversation, and so each run's start record, grows with every turn.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/runtime.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/agentcore/thread_store.h"
#include "internal/base/atomic_file.h"
#include "internal/base/sync.h"
#include "internal/llm/client.h"
#include "internal/settings/keystore.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

void BM_JournalAppend(benchmark::State& state) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("runs");
  const size_t eventBytes = static_cast<size_t>(state.range(0));
  std::vector<double> micros;
  int run = 0;
  std::shared_ptr<runWriter> w;
  int lines = 0;
  auto open = [&] {
    runStart s;
    s.ID = "run-" + std::to_string(run++);
    s.Lane = std::string(LaneTalk);
    s.StartedAt = std::chrono::system_clock::now();
    s.Input = "turn on the lamp";
    s.Prompts = {TextMessage(llm::Role::User, "turn on the lamp")};
    s.PolicyKey = std::string(64, 'a');
    Result<std::shared_ptr<runWriter>> r = createRun(dir, s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    w = r ? *r : nullptr;
    lines = 0;
  };
  open();
  llmRecord body;
  body.RequestKey = std::string(64, 'b');
  body.Events = {
      R"({"type":"text_delta","text":")" + std::string(eventBytes, 'x') + R"("})",
      R"({"type":"done","done":{"FinishReason":"end","FinishReasonRaw":"stop","Provider":"p","Model":"m"}})"};
  // Each file is kept well under its size limit.
  const int linesPerFile =
      static_cast<int>(std::min<int64_t>(1000, journalFileLimit / 2 / (eventBytes + 512)));
  for (auto _ : state) {
    if (!w) break;
    body.Index = w->nextLLMIndex();
    journalRecord r;
    r.Kind = std::string(RecordLLM);
    r.LLM = body;
    auto t0 = std::chrono::steady_clock::now();
    Error err = w->appendRecord(std::move(r));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    if (++lines == linesPerFile) {
      state.PauseTiming();
      w->close(StatusCompleted, qv::Time{}, "", "");
      open();
      state.ResumeTiming();
    }
  }
  if (w) w->close(StatusCompleted, qv::Time{}, "", "");
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(eventBytes));
}
BENCHMARK(BM_JournalAppend)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

// A model that answers every call at once with the same two sentences.
class instantModel final : public llm::ProviderClient {
 public:
  std::string Name() const override { return "instant"; }
  Result<llm::Response> Chat(const Context& ctx, const llm::Request& req) override {
    Result<std::unique_ptr<llm::Stream>> s = Stream(ctx, req);
    if (!s) return s.error();
    return llm::Collect(**s);
  }
  Result<std::unique_ptr<llm::Stream>> Stream(const Context&, const llm::Request&) override {
    return std::unique_ptr<llm::Stream>(new stream());
  }

 private:
  class stream final : public llm::Stream {
   public:
    Result<llm::Event> Next() override {
      llm::Event e;
      switch (step_++) {
        case 0:
          e.Type = llm::EventType::BlockStart;
          e.Block = llm::TextBlock("");
          return e;
        case 1:
        case 2:
          e.Type = llm::EventType::TextDelta;
          e.Text = step_ == 2 ? "The lamp is on. " : "Anything else?";
          return e;
        case 3:
          e.Type = llm::EventType::BlockEnd;
          e.Block = llm::TextBlock("The lamp is on. Anything else?");
          return e;
        case 4:
          e.Type = llm::EventType::Done;
          e.Done.FinishReason = std::string(llm::FinishEnd);
          e.Done.Provider = "instant";
          e.Done.Model = "m";
          return e;
        default:
          return llm::ErrEndOfStream;
      }
    }
    Error Close() override { return nullptr; }

   private:
    int step_ = 0;
  };
};

// The conversation record in memory.
class memoryThread final : public ThreadStore {
 public:
  explicit memoryThread(std::vector<AgentMessage> m) : messages_(std::move(m)) {}
  Error Append(const AgentMessage& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(m);
    return nullptr;
  }
  Error Checkpoint(const std::vector<AgentMessage>&) override { return nullptr; }
  Error Clear() override { return nullptr; }
  std::vector<AgentMessage> Messages() override {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<AgentMessage> messages_;
};

// A conversation of 40 messages, about 16 KB as a journal writes it.
std::vector<AgentMessage> conversation() {
  std::vector<AgentMessage> out;
  for (int i = 0; i < 40; ++i) {
    out.push_back(TextMessage(i % 2 == 0 ? llm::Role::User : llm::Role::Assistant,
                              "message " + std::to_string(i) + " " + std::string(380, 'w')));
  }
  return out;
}

// `n` journals of conversation runs that ended a day ago, written straight to the folder.
Error plantJournals(const std::string& dir, int n) {
  if (Error err = EnsureDir(dir)) return err;
  const qv::Time started = std::chrono::system_clock::now() - std::chrono::hours(24);
  journalRecord start;
  start.Version = 1;
  start.Seq = 1;
  start.Kind = std::string(RecordStart);
  start.Start = runStart{"@ID@",
                         std::string(LaneTalk),
                         started,
                         "turn on the lamp",
                         false,
                         conversation(),
                         {TextMessage(llm::Role::User, "lamp")},
                         std::string(64, 'a')};
  journalRecord end;
  end.Version = 1;
  end.Seq = 2;
  end.Kind = std::string(RecordEnd);
  end.End = runEnd{std::string(StatusCompleted), started + std::chrono::seconds(3), "", ""};
  Result<std::string> head = encodeRecord(start);
  Result<std::string> tail = encodeRecord(end);
  if (!head || !tail) return head ? tail.error() : head.error();
  const size_t at = head->find("@ID@");
  for (int i = 0; i < n; ++i) {
    const std::string id = "run-" + std::to_string(i);
    std::string data = *head;
    data.replace(at, 4, id);
    data += "\n" + *tail + "\n";
    std::ofstream(dir + "/" + id + std::string(journalExt), std::ios::binary) << data;
  }
  return nullptr;
}

// A folder in memory where the machine has one, so that the journals' syncs do not drown what
// is measured in the disk's own delays.
std::unique_ptr<testing::TempDir> memoryFolder() {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  if (shm) ::setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<testing::TempDir>();
  if (shm && old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  if (shm && old == nullptr) ::unsetenv("TMPDIR");
  return dir;
}

void BM_FirstSentence(benchmark::State& state) {
  std::unique_ptr<testing::TempDir> tmp = memoryFolder();
  Config cfg;
  cfg.RunsDir = tmp->Join("state/runs");
  cfg.JournalPolicyKey = "policy";
  cfg.OnJournalError = [](const Error&) {};
  cfg.Profile.Provider = "deepseek";
  cfg.Profile.Endpoint = "http://127.0.0.1:9";
  cfg.Profile.Model = "m";
  cfg.Keys = std::shared_ptr<settings::KeyStore>(settings::NewMemoryKeyStore());
  cfg.Thread = std::make_shared<memoryThread>(conversation());
  if (Error err = plantJournals(cfg.RunsDir, static_cast<int>(state.range(0)))) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Result<std::unique_ptr<Runtime>> rt = newRuntime(cfg, std::make_shared<instantModel>());
  if (!rt) {
    state.SkipWithError(rt.error().Text().c_str());
    return;
  }
  runtimeTestPeer::waitSweeps(**rt);
  std::vector<double> micros;
  std::thread previous;  // the turn before, which may still be closing after its end
  int turn = 0;
  for (auto _ : state) {
    auto firstText = std::make_shared<qv::Event>();
    auto ended = std::make_shared<qv::Event>();
    EventSink sink = [firstText, ended](const Event& e) -> Error {
      if (e.Kind == EventKind::Text) firstText->Set();
      if (e.Kind == EventKind::RunEnd) ended->Set();
      return nullptr;
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::thread current([&rt, sink, n = turn++] {
      (void)(*rt)->Run(Background(), "turn on the lamp " + std::to_string(n), {}, {}, sink);
    });
    firstText->Wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
    ended->Wait();
    if (previous.joinable()) previous.join();
    previous = std::move(current);
  }
  if (previous.joinable()) previous.join();
  rt->reset();
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["journals"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstSentence)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::agentcore
