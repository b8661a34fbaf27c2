// The road of one final recognition is taken on the speech event pump for every utterance, so it
// must stay far below the time a user would notice: a final through the gate, the filters and
// every local-intent matcher into the turn hold, and the matchers alone over typical utterances.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/speaker/worker_speaker.h"
#include "internal/runtimehost/utterances/intents.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

const std::vector<std::string> utterances = {
    "what should I cook tonight with rice, eggs and a few tomatoes?",
    "帮我查一下明天上海的天气，然后告诉我要不要带伞",
    "remind me in twenty-five minutes to take the bread out of the oven",
    "5分钟后提醒我喝水吧",
    "what's the time",
    "Remember that: the spare key is under the blue pot",
};

// A final of an ordinary question, held by the turn hold (the hold is emptied between
// iterations so every final starts a new held turn).
void BM_FinalThroughTheGate(benchmark::State& st) {
  testing::FakeClock clock;
  std::shared_ptr<core::State> state(core::NewState());
  auto speaker = std::make_shared<fakeSpeaker>(state);
  std::unique_ptr<Host> host = New(nullptr, state, speaker, clock);
  hostProbe probe(*host);
  probe.enableHold();
  if (host->OpenSession()) {
    st.SkipWithError("session did not open");
    return;
  }
  const uint64_t gen = state->Snapshot().Generation;
  probe.setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(30));

  core::SpeechEvent ev;
  ev.Kind = core::SpeechEventKind::Final;
  ev.Generation = gen;
  ev.Recognition.Generation = gen;
  ev.Recognition.Text = utterances[0];
  ev.Recognition.StartedAt = clock.Now() - seconds(2);
  ev.Recognition.EndedAt = clock.Now() - seconds(1);
  ev.Recognition.Complete = true;
  ev.Recognition.Evidence = {.Available = true, .Speech = 0.9f};
  uint64_t segment = 0;
  for (auto _ : st) {
    ev.Recognition.SegmentID = ++segment;
    if (Error err = host->HandleSpeechEvent(ev)) {
      st.SkipWithError(err.Text().c_str());
      break;
    }
    st.PauseTiming();
    probe.clearHold();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FinalThroughTheGate);

// Every matcher the final gate asks before it holds an utterance.
void BM_IntentMatchers(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    const std::string& text = utterances[i++ % utterances.size()];
    const std::string key = normalizeIntent(text);
    benchmark::DoNotOptimize(inEndSessionIntents(key) || inCancelIntents(key) ||
                             inStopSpeechIntents(key));
    benchmark::DoNotOptimize(cancelRemindersIntent(text));
    benchmark::DoNotOptimize(localQueryIntent(text));
    benchmark::DoNotOptimize(reminderIntent(text));
    benchmark::DoNotOptimize(attentionIntent(text));
    benchmark::DoNotOptimize(rememberContent(text));
  }
}
BENCHMARK(BM_IntentMatchers);

// A voice that only notes when a batch reaches it.
class notingWorker final : public SpeechWorker {
 public:
  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  bool EchoEnabled() override { return true; }
  Error EndSession() override { return nullptr; }
  Error SetMuted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopSpeech() override { return nullptr; }
  Error Say(const Context&, uint64_t, std::string_view) override {
    std::lock_guard<std::mutex> lock(mu);
    ++said;
    cv.notify_all();
    return nullptr;
  }
  void waitSaid(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return said >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int said = 0;  // guarded by mu
};

// The host's own latency from a committed utterance to the first sentence handed to the voice,
// with a model whose first text arrives at once: the run claim, the run thread, the event sink,
// the sentence cutter and the sentence queue.
void BM_CommittedTextToFirstSentence(benchmark::State& st) {
  testing::FakeClock clock;
  std::shared_ptr<core::State> state(core::NewState());
  auto worker = std::make_shared<notingWorker>();
  std::shared_ptr<WorkerSpeaker> speaker = NewWorkerSpeaker(worker, state, clock);
  auto runtime = std::make_shared<fakeRuntime>();
  {
    AgentEvent text;
    text.Kind = AgentEventKind::Text;
    text.Text = "Here is the plan for today. First, the market.";
    runtime->next.events = {text};
  }
  std::unique_ptr<Host> host = New(runtime, state, speaker, clock);
  hostProbe probe(*host);
  if (host->OpenSession()) {
    st.SkipWithError("session did not open");
    return;
  }
  probe.setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(30));
  core::Recognition rec;
  rec.Generation = state->Snapshot().Generation;
  rec.Text = "what should I do today";
  rec.Complete = true;
  int said = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    if (Error err = host->Input(Background(), rec)) {
      st.SkipWithError(err.Text().c_str());
      break;
    }
    worker->waitSaid(++said);
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    probe.waitRunDone();
    // The rest of the answer, spoken after the first sentence, is not part of the figure.
    auto [ctx, stop] = WithTimeout(Background(), seconds(10));
    (void)speaker->WaitIdle(ctx, rec.Generation);
    stop();
    std::lock_guard<std::mutex> lock(worker->mu);
    said = worker->said;
    state->ClearTranscript();
  }
  host.reset();
  speaker->Close();
}
BENCHMARK(BM_CommittedTextToFirstSentence)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::runtimehost
