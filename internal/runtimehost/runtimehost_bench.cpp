// The road of one final recognition is taken on the speech event pump for every utterance, so it
// must stay far below the time a user would notice: a final through the gate, the filters and
// every local-intent matcher into the turn hold, and the matchers alone over typical utterances.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/intents.h"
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

}  // namespace
}  // namespace qv::runtimehost
