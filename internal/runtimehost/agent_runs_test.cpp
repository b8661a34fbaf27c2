// Agent runs: an answer streamed to speech and written at the end, steering, the stopping
// refusal, cancelled runs leaving nothing, error reports and spoken guidance, the 401 hook after
// the locks, the run record, clearing the conversation, and the usage codes.

#include <gtest/gtest.h>

#include "internal/base/gofmt.h"
#include "internal/i18n/messages.h"
#include "internal/llm/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_fixture_test.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/usage.h"
#include "internal/settings/errors.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Builds one scripted agent event; text and error default to empty and null, so most calls name
// only the kind.
AgentEvent event(AgentEventKind kind, std::string text = "", Error err = nullptr) {
  AgentEvent e;
  e.Kind = kind;
  e.Text = std::move(text);
  e.Err = std::move(err);
  return e;
}

const i18n::Messages& en() { return i18n::En(); }

// Builds the fake runtime's next run: the events it plays, whether it holds open until release()
// (block), the flag the stopping test uses for a run slow to stop after cancel (deaf), and the
// error the run finally returns (result).
fakeRuntime::script turn(std::vector<AgentEvent> events, bool block = false, bool deaf = false,
                         Error result = nullptr) {
  fakeRuntime::script s;
  s.events = std::move(events);
  s.block = block;
  s.deaf = deaf;
  s.result = std::move(result);
  return s;
}

// A host with a conversation session open.
class runTest : public hostTest {
 protected:
  // Each test starts with a session already open, so Input reaches the run path directly.
  void SetUp() override {
    hostTest::SetUp();
    openSession();
  }
  // Sets the script the next run plays; the fake's own mutex guards it because the host drives the
  // fake from its run thread.
  void script(fakeRuntime::script s) {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next = std::move(s);
  }
  // The transcript as "role: text" strings, the form every expectation below uses.
  std::vector<std::string> lines() { return transcriptLines(*state); }
};

// The pieces "Hello ", "   " and "there." join into "Hello there." for both transcript and
// speaker; the input is trimmed to "good morning", and the fake memory's block travels to the
// runtime with it.
TEST_F(runTest, AnswerIsSpokenAsItStreamsAndWrittenAtTheEnd) {
  auto memory = std::make_shared<fakeMemory>();
  auto keeper = std::make_shared<fakeKeeper>();
  host->SetMemory(memory);
  host->SetHousekeeping(keeper);
  script(turn({event(AgentEventKind::MessageStart), event(AgentEventKind::Text, "Hello "),
               event(AgentEventKind::Text, "   "), event(AgentEventKind::Text, "there.")}));
  // A null error means the input was accepted; the run goes on elsewhere, so every check waits for
  // waitRunDone first.
  ASSERT_FALSE(host->Input(Background(), said("  good morning ")));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs), std::vector<std::string>{"good morning"});
  EXPECT_EQ(runtime->read(&fakeRuntime::blocks), std::vector<std::string>{"the user likes tea"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"user: good morning", "assistant: Hello there."}));
  EXPECT_EQ(speaker->spokenCopy(), std::vector<std::string>{"Hello there."});  // blanks dropped
  EXPECT_EQ(tracker->copy(), (std::vector<std::string>{"event:session_start", "event:reply_ok"}));
  EXPECT_FALSE(host->Running());

  // The run record: memory, then compaction, then housekeeping, off the run thread.
  ASSERT_TRUE(runtime->waitCompactions(1));
  // Housekeeping follows compaction on another thread and has no wait helper: this polls up to
  // 1000 times at 2 ms, about two seconds, before the count is checked.
  for (int i = 0; i < 1000 && keeper->triggered == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(memory->runCount(), 1u);
  EXPECT_EQ(keeper->triggered, 1);
}

// block keeps the first run open, so the second utterance goes to steers, the runtime still has
// one input, and both user lines are in the transcript.
TEST_F(runTest, SecondUtteranceSteersTheRunInFlight) {
  script(turn({}, true));
  ASSERT_FALSE(host->Input(Background(), said("plan my day")));
  ASSERT_TRUE(runtime->waitRuns(1));
  ASSERT_FALSE(host->Input(Background(), said("and book a table")));
  EXPECT_EQ(runtime->read(&fakeRuntime::steers), std::vector<std::string>{"and book a table"});
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs).size(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"user: plan my day", "user: and book a table"}));
  runtime->release();
  ASSERT_TRUE(probe->waitRunDone());
}

TEST_F(runTest, InputWhileTheRunStopsIsRefused) {
  script(turn({}, true, true));  // slow to stop
  ASSERT_FALSE(host->Input(Background(), said("plan my day")));
  ASSERT_TRUE(runtime->waitRuns(1));
  // Once cancelRun has been asked for and the run has not ended, a new utterance gets
  // errRunStopping: it is transcribed with the SessionBusy line after it and is not steered.
  probe->cancelRun();
  Error err = host->Input(Background(), said("hello again"));
  EXPECT_TRUE(Is(err, errRunStopping));
  EXPECT_EQ(lines(), (std::vector<std::string>{"user: plan my day", "user: hello again",
                                               "system: " + std::string(en().Voice.SessionBusy)}));
  EXPECT_TRUE(runtime->read(&fakeRuntime::steers).empty());
  runtime->release();
  ASSERT_TRUE(probe->waitRunDone());
}

// The piece streamed before cancellation is neither written as an assistant line nor spoken, no
// reply_ok is tracked, and the runtime's taken count stays at zero.
TEST_F(runTest, CancelledRunLeavesNoLineAndNoRecord) {
  script(turn({event(AgentEventKind::Text, "Half an ans")}, true));
  ASSERT_FALSE(host->Input(Background(), said("tell me a story")));
  ASSERT_TRUE(runtime->waitRuns(1));
  probe->cancelRun();
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(lines(), std::vector<std::string>{"user: tell me a story"});
  EXPECT_EQ(runtime->read(&fakeRuntime::taken), 0);
  // The streamed piece was spoken, but no "Cancelled." line from the run's own end.
  EXPECT_TRUE(speaker->spokenCopy().empty());
  EXPECT_EQ(tracker->copy(), std::vector<std::string>{"event:session_start"});
  EXPECT_FALSE(host->Running());

  // The slot is free again.
  script(turn({event(AgentEventKind::Text, "Done.")}));
  ASSERT_FALSE(host->Input(Background(), said("again")));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(lines().back(), "assistant: Done.");
}

TEST_F(runTest, RunEndsThatSpeakTheirOutcome) {
  // The run ends with ErrCanceled on its own, so the first spoken line is the streamed text with
  // the Cancelled wording joined straight on, with no separator.
  script(turn(
      {event(AgentEventKind::Text, "I tried"), event(AgentEventKind::RunEnd, "", ErrCanceled)}));
  ASSERT_FALSE(host->Input(Background(), said("one")));
  ASSERT_TRUE(probe->waitRunDone());
  // A turn the agent itself stopped (the run's context still live) says so.
  std::vector<std::string> spoken = speaker->spokenCopy();
  ASSERT_FALSE(spoken.empty());
  EXPECT_EQ(spoken.front(), "I tried" + std::string(en().Voice.Cancelled));
}

// Each case scripts a run failing with err; onAccount is what the account provider reports, hook
// says whether OnUnauthorized must fire once, and credit whether the state's CreditExhausted flag
// ends set.
TEST_F(runTest, FailuresAreReportedAndGuided) {
  struct Case {
    std::string name;
    Error err;
    bool onAccount;
    std::vector<std::string> lines;  // after the user line
    std::string spoken;              // empty: nothing
    std::string code;
    bool hook = false;
    bool credit = false;
  };
  // status401 appears once wrapped with "agent" and once bare, so classification must look through
  // wrapping; only the account case fires the hook.
  const Error status401 = MakeError<llm::StatusError>(401);
  const Error status402 = MakeError<llm::StatusError>(402);
  const std::vector<Case> cases = {
      {"401 on the account",
       Wrap(status401, "agent"),
       true,
       {"system: " + std::string(en().Voice.SignInExpired)},
       "",
       "auth_failed",
       true},
      {"401 on the user's key",
       status401,
       false,
       {"system: Failed: llm: provider answered HTTP 401"},
       "",
       "auth_failed"},
      {"402 on the account",
       status402,
       true,
       {"system: " + std::string(en().Voice.CreditExhausted)},
       "",
       "bad_request",
       false,
       true},
      {"402 on the user's key",
       status402,
       false,
       {"system: " + std::string(en().Voice.ProviderRefusedPayment)},
       "",
       "bad_request"},
      {"no key",
       Wrap(settings::ErrKeyNotFound, "llm"),
       false,
       {"system: Failed: llm: settings: key is not configured"},
       std::string(en().Local.NoModel),
       "auth_failed"},
      {"unreachable",
       llm::ErrUnreachable,
       false,
       {"system: Failed: llm: the endpoint could not be reached"},
       std::string(en().Local.ModelUnreachable),
       "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transcript and credit flag are reset for each case, but the speaker is not, so only
    // lines spoken after before.size() are compared.
    state->ClearTranscript();
    state->SetCreditExhausted(false);
    std::vector<std::string> before = speaker->spokenCopy();
    int hooked = 0;
    host->SetAccountProvider([&] { return c.onAccount; });
    host->SetOnUnauthorized([&] {
      // Called with no host lock held: it may come back into the host.
      EXPECT_TRUE(probe->withSession(gen, [] {}));
      ++hooked;
    });
    script(turn({}, false, false, c.err));
    ASSERT_FALSE(host->Input(Background(), said("do it")));
    ASSERT_TRUE(probe->waitRunDone());
    std::vector<std::string> want = {"user: do it"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines(), want);
    std::vector<std::string> spoken = speaker->spokenCopy();
    std::vector<std::string> added(spoken.begin() + static_cast<long>(before.size()), spoken.end());
    // The run's own end says the turn did not finish; the guidance follows it.
    std::vector<std::string> wantSpoken = {std::string(en().Voice.Unfinished)};
    if (!c.spoken.empty()) wantSpoken.push_back(c.spoken);
    EXPECT_EQ(added, wantSpoken);
    // The tracker's last entry carries the usage code, for example error:network for the
    // unreachable case.
    EXPECT_EQ(tracker->copy().back(), "error:" + c.code);
    EXPECT_EQ(hooked, c.hook ? 1 : 0);
    EXPECT_EQ(state->Snapshot().CreditExhausted, c.credit);
  }
}

// A nonzero overflow on the fake speaker makes the reply count as cut short: the full text is
// still transcribed and the SpeakTruncated note follows it.
TEST_F(runTest, TruncatedReplyIsNoted) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->overflow = 3;
  }
  script(turn({event(AgentEventKind::Text, "A very long answer.")}));
  ASSERT_FALSE(host->Input(Background(), said("read me the book")));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "user: read me the book",
                         "assistant: A very long answer.",
                         "system: " + std::string(en().Speech.SpeakTruncated),
                     }));
}

// In the first pass the tool start plays while the run is held, before hearing is switched on, so
// hearing stays on; in the second, hearing is on before the input, so the tool start turns it off.
TEST_F(runTest, ToolStartStopsHearing) {
  AgentEvent tool = event(AgentEventKind::ToolStart);
  tool.Tool = "files_list";
  script(turn({tool}, true));
  ASSERT_FALSE(host->Input(Background(), said("list my files")));
  ASSERT_TRUE(runtime->waitRuns(1));
  state->SetHearing(true);
  runtime->release();
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_TRUE(state->Snapshot().Hearing);  // the tool started before the user spoke again

  script(turn({tool}));
  state->SetHearing(true);
  ASSERT_FALSE(host->Input(Background(), said("again")));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_FALSE(state->Snapshot().Hearing);
}

// A busy runtime (ErrRuntimeBusy in the chain) answers with the ThreadBusy wording and keeps the
// transcript; any other error's text passes through as is; only success replaces the transcript
// with the ThreadCleared line.
TEST_F(runTest, ClearThread) {
  state->AppendTranscript("user", "kept while busy");
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->clearErr = WrapText("agent is running", ErrRuntimeBusy);
  }
  EXPECT_EQ(host->ClearThread().Text(), en().Voice.ThreadBusy);
  EXPECT_EQ(lines(), std::vector<std::string>{"user: kept while busy"});
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->clearErr = qv::New("agent: journal unwritable");
  }
  EXPECT_EQ(host->ClearThread().Text(), "agent: journal unwritable");
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->clearErr = nullptr;
  }
  ASSERT_FALSE(host->ClearThread());
  EXPECT_EQ(lines(), std::vector<std::string>{"system: " + std::string(en().Voice.ThreadCleared)});

  // A host built with no runtime refuses before reaching one.
  std::unique_ptr<Host> bare = New(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare->ClearThread().Text(), "runtimehost: the runtime is not configured");
}

TEST(Usage, ErrorCodes) {
  auto status = [](int s) { return MakeError<llm::StatusError>(s); };
  struct Case {
    std::string name;
    Error err;
    std::string code;
  };
  // Order matters where errors are joined: a deadline beats unreachable, giving timeout, and a
  // missing key beats a 500 status, giving auth_failed; 402 counts as bad_request and 302 as
  // other.
  const std::vector<Case> cases = {
      {"deadline over unreachable", Join({ErrDeadlineExceeded, llm::ErrUnreachable}), "timeout"},
      {"unreachable", Wrap(llm::ErrUnreachable, "agent"), "network"},
      {"key unavailable", llm::ErrKeyUnavailable, "auth_failed"},
      {"key not found before a status", Join({settings::ErrKeyNotFound, status(500)}),
       "auth_failed"},
      {"model failed", llm::ErrModelFailed, "upstream_error"},
      {"401", status(401), "auth_failed"},
      {"403", status(403), "auth_failed"},
      {"429", status(429), "rate_limit"},
      {"402", status(402), "bad_request"},
      {"400", status(400), "bad_request"},
      {"503", Wrap(status(503), "agent"), "upstream_error"},
      {"302", status(302), "other"},
      {"anything else", qv::New("agent: tool loop"), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCode(c.err), c.code) << c.name;
}

// A run ending with ErrCanceled, even wrapped, adds no usage event: the tracker holds only
// session_start.
TEST(Usage, CancelledTurnsAreNotCounted) {
  auto runtime = std::make_shared<fakeRuntime>();
  auto tracker = std::make_shared<fakeTracker>();
  testing::FakeClock clock;
  std::unique_ptr<Host> h = New(runtime, nullptr, nullptr, clock);
  h->SetTracker(tracker);
  hostProbe probe(*h);
  probe.setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(1));
  ASSERT_FALSE(h->OpenSession());
  core::Recognition r;
  // The recognition must carry the open session's generation, read from the state snapshot after
  // OpenSession.
  r.Generation = h->State().Snapshot().Generation;
  r.Text = "hi";
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next.result = Wrap(ErrCanceled, "agent");
  }
  ASSERT_FALSE(h->Input(Background(), r));
  ASSERT_TRUE(probe.waitRunDone());
  EXPECT_EQ(tracker->copy(), std::vector<std::string>{"event:session_start"});
}

// stopLine appends the StillRunningFmt line only when the count is nonzero; guideLine maps a
// missing key to NoModel even through a wrap, an unavailable key to ModelUnreachable, and a 500
// status to no guidance.
TEST(AgentRuns, LinesOfTheirOwn) {
  const i18n::Messages& m = i18n::En();
  EXPECT_EQ(stopLine(m, "t3", "tidy the downloads", 0),
            Sprintf(m.Voice.StoppedFmt, "t3", "tidy the downloads"));
  EXPECT_EQ(stopLine(m, "t3", "tidy", 2),
            Sprintf(m.Voice.StoppedFmt, "t3", "tidy") + Sprintf(m.Voice.StillRunningFmt, 2));
  EXPECT_EQ(guideLine(Wrap(settings::ErrKeyNotFound, "x"), m.Local), m.Local.NoModel);
  EXPECT_EQ(guideLine(llm::ErrKeyUnavailable, m.Local), m.Local.ModelUnreachable);
  EXPECT_EQ(guideLine(MakeError<llm::StatusError>(500), m.Local), "");
}

}  // namespace
}  // namespace qv::runtimehost
