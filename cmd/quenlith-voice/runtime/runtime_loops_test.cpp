/*
 * Exercises the runtime's background loops: the event pump that forwards speech events to a
 * handler and logs barge-ins, the journal restore that logs only real failures, the mapping from a
 * session's recogniser route to the desktop's route, and the checks that decide whether a sense's
 * observations may pass. Each loop test starts a loop and drives it through its channel or
 * context. It then waits on the returned runtimeTask and inspects what the handler and the log
 * function collected.
 */
#include "cmd/quenlith-voice/runtime/runtime_loops.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/log_lines_testing.h"
#include "internal/security/egress.h"
#include "internal/sense/observation.h"
#include "internal/speech/contract/session.h"

namespace qv::cmd {
namespace {

TEST(EventPump, HandsEveryEventOnInOrderAndLogsBargeIns) {
  // More events than the queue holds: the publisher waits, nothing is dropped or reordered.
  Chan<core::SpeechEvent> events(speech::eventQueueCapacity);
  // logLines collects every line the pump logs, so it can be compared exactly afterwards.
  logLines log;
  std::mutex mu;
  std::vector<uint64_t> seen;
  auto [ctx, cancel] = WithCancel(Background());
  std::unique_ptr<runtimeTask> pump = startEventPump(
      ctx, events,
      [&](const core::SpeechEvent& ev) {
        // The handler runs on the pump's thread, so the shared vector is guarded.
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(ev.InputID);
      },
      log.fn());
  constexpr uint64_t n = 500;
  for (uint64_t i = 1; i <= n; ++i) {
    core::SpeechEvent ev;
    // Every hundredth event is a barge-in, so 500 events give exactly five barge-in log lines, at
    // inputs 100, 200, 300, 400 and 500.
    ev.Kind = i % 100 == 0 ? core::SpeechEventKind::BargeIn : core::SpeechEventKind::Final;
    ev.InputID = i;
    ev.Generation = 7;
    // DecisionMs is i/100, so the barge-ins carry 1 to 5 ms; for example input 300 gives
    // "decision=3ms" in the third line.
    ev.DecisionMs = static_cast<int>(i / 100);
    ev.StopMs = 12;
    // Send returns an error only when it fails; with Background it waits for room instead of
    // giving up.
    ASSERT_FALSE(events.Send(Background(), ev));
  }
  // A closed queue ends the pump once it is drained; the runtime's close then finds it done.
  events.Close();
  pump->Wait();
  EXPECT_TRUE(pump->Done());
  std::vector<uint64_t> want;
  for (uint64_t i = 1; i <= n; ++i) want.push_back(i);
  // The handler must see inputs 1 to 500 exactly in the order they were sent.
  EXPECT_EQ(seen, want);
  ASSERT_EQ(log.get().size(), 5u);
  EXPECT_EQ(log.get()[0], "barge_in decision=1ms stop=12ms generation=7");
  EXPECT_EQ(log.get()[4], "barge_in decision=5ms stop=12ms generation=7");
  cancel();
}

TEST(EventPump, EndsWithTheRuntimeContext) {
  Chan<core::SpeechEvent> events(speech::eventQueueCapacity);
  auto [ctx, cancel] = WithCancel(Background());
  int handled = 0;
  std::unique_ptr<runtimeTask> pump = startEventPump(
      ctx, events, [&](const core::SpeechEvent&) { ++handled; }, nullptr);
  // Nothing has been sent and the queue stays open, so only the context can end this pump.
  EXPECT_FALSE(pump->Done());
  cancel();
  pump->Wait();
  EXPECT_TRUE(pump->Done());
  EXPECT_EQ(handled, 0);
}

TEST(JournalRestore, OnlyRealFailuresAreWritten) {
  struct Case {
    const char* name;
    Error err;
    std::vector<std::string> want;
  };
  // Three outcomes: success and a cancellation wrapped by the restore both leave the log empty;
  // any other error is logged once with a "runjournal: " prefix.
  const std::vector<Case> cases = {
      {"restored", nullptr, {}},
      {"cancelled by the close", Wrap(ErrCanceled, "agentcore: restore"), {}},
      {"broken journal",
       qv::New("agentcore: journal is damaged"),
       {"runjournal: agentcore: journal is damaged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logLines log;
    std::unique_ptr<runtimeTask> restore = startJournalRestore(
        Background(), [&c](const Context&) { return c.err; }, log.fn());
    restore->Wait();
    EXPECT_EQ(log.get(), c.want);
  }
}

// A session whose route is scripted.
class routedSpeech final : public speech::Speech, public speech::ASRRouter {
 public:
  // Every session call succeeds or reports false; only ASRRoute carries state the test changes.
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Chan<core::SpeechEvent>& Events() override { return events; }
  Error Say(const Context&, uint64_t, std::string_view) override { return nullptr; }
  Error StopSpeech() override { return nullptr; }
  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  Error SetMuted(bool) override { return nullptr; }
  bool EchoEnabled() override { return false; }
  bool VoiceAuthorizationReady() override { return false; }
  Error EndSession() override { return nullptr; }
  Error Close() override { return nullptr; }
  speech::ASRRoute ASRRoute() override { return route; }
  // A one-slot queue that satisfies Events(); nothing is sent on it here.
  Chan<core::SpeechEvent> events{1};
  speech::ASRRoute route = speech::ASRRoute::ASRRouteOnline;
};

TEST(RecogniserRoute, MapsTheSessionsRoute) {
  // Without a session the source reports the route as unavailable.
  EXPECT_EQ(asrRouteSource(nullptr)(), desktop::ASRRoute::ASRRouteUnavailable);
  auto s = std::make_shared<routedSpeech>();
  std::function<desktop::ASRRoute()> route = asrRouteSource(s);
  struct Case {
    speech::ASRRoute in;
    desktop::ASRRoute want;
  };
  for (const Case& c :
       {Case{speech::ASRRoute::ASRRouteOnline, desktop::ASRRoute::ASRRouteOnline},
        Case{speech::ASRRoute::ASRRouteLocal, desktop::ASRRoute::ASRRouteLocal},
        Case{speech::ASRRoute::ASRRouteUnavailable, desktop::ASRRoute::ASRRouteUnavailable},
        Case{speech::ASRRoute::ASRRouteUnknown, desktop::ASRRoute::ASRRouteUnknown},
        Case{static_cast<speech::ASRRoute>(9), desktop::ASRRoute::ASRRouteUnknown}}) {
    s->route = c.in;  // asked afresh on every call
    EXPECT_EQ(route(), c.want);
  }
}

TEST(Attention, ObservationsFromSensesNobodyRuns) {
  EXPECT_FALSE(senseSourceActive(nullptr, "battery"));  // no senses: nothing is active
  // With no egress policy an observation is never allowed.
  EXPECT_FALSE(observationAllowed(nullptr, "battery"));
  std::unique_ptr<security::Egress> egress = security::NewEgress({}, {});
  // With a policy, an observation passes exactly when its source needs no confirmation.
  EXPECT_EQ(observationAllowed(egress.get(), "battery"),
            !egress->SourceRequiresConfirmation("battery"));
}

}  // namespace
}  // namespace qv::cmd
