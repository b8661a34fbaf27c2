/*
 * Drives the consent middleware through a real Host and the real consent store. Each test builds a
 * consentRig, starts one tool call on a thread of its own, and waits until the confirmation is
 * shown with its deadline armed on the fake clock. It then answers by speech, by click, by letting
 * time run out, or by stopping from outside. Last, it checks the call's error, how often the tool
 * ran, that the card is cleared and which lines were announced. Time moves only when a test
 * advances the fake clock, while pending() polls in bounded real time, so a stuck wait fails the
 * test instead of hanging it.
 */
#include "internal/runtimehost/host_consent.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentcore/agent_tool.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/speaker/worker_speaker.h"
#include "internal/security/classify.h"
#include "internal/security/consent.h"
#include "internal/speech/contract/errors.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Under command_run this call is asked by voice, and the tests expect the phrase "delete a" in
// English and "删除 a" in Chinese.
constexpr char rmCall[] = R"({"executable":"/bin/rm","argv":["/tmp/a.log"]})";
// Under files_delete this call is asked by click, with a 60 s window.
constexpr char deleteCall[] = R"({"path":"/docs/my-notes.txt"})";

// A worker that says everything at once.
class silentWorker final : public SpeechWorker {
 public:
  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  bool EchoEnabled() override { return true; }
  Error EndSession() override { return nullptr; }
  // Say returns only the context's error, so speaking succeeds at once unless the caller's context
  // is done.
  Error Say(const Context& ctx, uint64_t, std::string_view) override { return ctx.Err(); }
  Error SetMuted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopSpeech() override { return nullptr; }
};

// A host with an open conversation session, the real consent store and the consent middleware
// over it, asking for every call the policy does not rate harmless. The tool behind the
// middleware has a side effect: it counts its runs.
class consentRig {
 public:
  // Order matters here: the store is given to the host before HostConsent is built over it, and
  // voice conversation mode is set before OpenSession. The generation is read only after the
  // session opens.
  explicit consentRig(std::string lang = "en") {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    host = New(nullptr, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent(lang));
    store = std::shared_ptr<security::Consents>(security::NewConsents(clock));
    host->SetConsents(store);
    middleware = host->HostConsent(store,
                                   [](std::string_view name, std::string_view args) {
                                     // The predicate asks the security policy, so only calls it
                                     // does not rate harmless get a confirmation.
                                     core::Operation op;
                                     op.Name = std::string(name);
                                     op.Args = std::string(args);
                                     return security::NeedsConsent(op);
                                   })
                     .Middleware();
    probe = std::make_unique<hostProbe>(*host);
    probe->setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(1));
    EXPECT_FALSE(host->OpenSession());
    // Every speech event the tests send carries this generation, so it must be the one of the open
    // session.
    generation = state->Snapshot().Generation;
  }
  ~consentRig() {
    // Joins a caller still running when a test returns early through an ASSERT; destroying a
    // joinable std::thread would call std::terminate.
    if (caller.joinable()) caller.join();
  }

  // Calls the tool through the middleware on a thread of its own, as the agent's tool thread.
  void call(std::string name, std::string args, Context ctx = Background()) {
    // The middleware blocks until the answer, so it runs off the test thread. Name, args and
    // context are captured by value because the thread outlives this call.
    caller = std::thread([this, name = std::move(name), args = std::move(args), ctx] {
      agentcore::ToolCall c;
      c.ID = "call-1";
      c.Name = name;
      c.Args = args;
      Result<agentcore::ToolOutput> out =
          middleware(ctx, c, [this](const Context&, const agentcore::ToolCall&) {
            // The tool's only side effect; runs tells whether the call got past consent.
            ++runs;
            return Result<agentcore::ToolOutput>(agentcore::ToolOutput{});
          });
      std::lock_guard<std::mutex> lock(mu);
      // Success is stored as an empty Error, so finish() returns a falsy error when the tool ran.
      result = out ? Error() : out.error();
      finished = true;
    });
  }
  // The call's result once it returned.
  Error finish() {
    // Joins before reading, so finished and result are final once the lock is taken.
    caller.join();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(finished);
    return result;
  }
  // Waits (in real time, bounded) for the confirmation to be shown.
  std::optional<core::Confirmation> pending() {
    const Time until = RealClock().Now() + seconds(10);
    while (RealClock().Now() < until) {
      // The card shows a moment before the wait arms its deadline; time moved in between would
      // leave that deadline behind for good, so the card counts once its deadline is running.
      if (std::optional<core::Confirmation> c = state->Snapshot().Pending) {
        // The card counts only when a fake-clock timer is due exactly at its expiry. For example,
        // a click card expiring 60 s ahead counts once a 60 s timer is pending, which means the
        // wait has armed its deadline and advancing the clock will reach it.
        const Duration left = c->ExpiresAt - clock.Now();
        for (Duration d : clock.PendingDelays()) {
          if (d == left) return c;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // A call refused before any question returns without a card; this stops the poll at once
        // instead of spinning for the full 10 s.
        if (finished) return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // A final utterance of segment `segment` that began `after` the window opened.
  Error say(std::string text, Duration after = milliseconds(500)) {
    // Places the utterance inside the window. With after = 500 ms, the clock advances 1.5 s, the
    // speech starts 0.5 s after the card opened and ends 100 ms before the new now.
    const core::Confirmation c = *state->Snapshot().Pending;
    clock.Advance(after + seconds(1));
    core::SpeechEvent ev;
    ev.Kind = core::SpeechEventKind::Final;
    ev.Generation = generation;
    ev.Recognition.Generation = generation;
    // Each utterance gets a fresh segment id.
    ev.Recognition.SegmentID = ++segment;
    ev.Recognition.Text = std::move(text);
    ev.Recognition.StartedAt = c.OpenedAt + after;
    ev.Recognition.EndedAt = clock.Now() - milliseconds(100);
    ev.Recognition.Complete = true;
    return host->HandleSpeechEvent(ev);
  }
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const std::string& c : speaker->callsCopy()) {
      // "announce:" is 9 characters long, so substr(9) keeps only the spoken text.
      if (c.starts_with("announce:")) out.push_back(c.substr(9));
    }
    return out;
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::unique_ptr<Host> host;
  std::shared_ptr<security::Consents> store;
  agentcore::ToolMiddleware middleware;
  std::unique_ptr<hostProbe> probe;
  uint64_t generation = 0;
  uint64_t segment = 0;
  // Atomic because the caller thread writes it while the test thread reads it.
  std::atomic<int> runs{0};
  std::thread caller;
  std::mutex mu;
  Error result;           // guarded by mu
  bool finished = false;  // guarded by mu
};

TEST(Consent, SpokenAnswersInBothLanguages) {
  struct Case {
    std::string name;
    std::string lang;
    std::vector<std::string> said;  // in order; the last decides
    bool runs;
    const Sentinel* err;     // null: no error
    bool cancelled = false;  // the closing line of a cancel is spoken
    Duration before{0};      // the last utterance began this long before the window opened
  };
  // Only the displayed phrase accepts, with case and punctuation ignored. Another target, a
  // generic yes, the other language's phrase, or speech begun before the question ended are all
  // refused as superseded. Cancel and stop words cancel, and a backchannel such as "mm" leaves the
  // window open.
  const std::vector<Case> cases = {
      {"the phrase", "en", {"delete a"}, true, nullptr},
      {"the phrase with case and punctuation", "en", {"Delete, A."}, true, nullptr},
      {"another target", "en", {"delete b"}, false, &ErrConsentSuperseded},
      {"a generic yes", "en", {"yes"}, false, &ErrConsentSuperseded},
      {"a cancel word", "en", {"cancel"}, false, &ErrConsentCancelled, true},
      {"a stop word", "en", {"stop"}, false, &ErrConsentCancelled, true},
      {"a backchannel keeps the window", "en", {"mm", "delete a"}, true, nullptr},
      {"the Chinese phrase", "zh", {"删除 a"}, true, nullptr},
      {"another Chinese target", "zh", {"删除 b"}, false, &ErrConsentSuperseded},
      {"a Chinese cancel", "zh", {"取消"}, false, &ErrConsentCancelled, true},
      {"the other language's phrase", "en", {"删除 a"}, false, &ErrConsentSuperseded},
      {"begun before the question ended",
       "en",
       {"delete a"},
       false,
       &ErrConsentSuperseded,
       false,
       milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consentRig rig(c.lang);
    rig.call("command_run", rmCall);
    std::optional<core::Confirmation> p = rig.pending();
    ASSERT_TRUE(p) << "no spoken confirmation was asked";
    EXPECT_EQ(p->Kind, "voice");
    EXPECT_EQ(p->Phrase, c.lang == "en" ? "delete a" : "删除 a");
    for (size_t i = 0; i < c.said.size(); ++i) {
      const bool last = i + 1 == c.said.size();
      // say() cannot start an utterance before the window opened, so this case builds the event by
      // hand with StartedAt set `before` the card's OpenedAt.
      if (last && c.before > Duration::zero()) {
        const core::Confirmation open = *rig.state->Snapshot().Pending;
        rig.clock.Advance(seconds(1));
        core::SpeechEvent ev;
        ev.Kind = core::SpeechEventKind::Final;
        ev.Generation = rig.generation;
        ev.Recognition.Generation = rig.generation;
        ev.Recognition.SegmentID = ++rig.segment;
        ev.Recognition.Text = c.said[i];
        ev.Recognition.StartedAt = open.OpenedAt - c.before;
        ev.Recognition.EndedAt = rig.clock.Now() - milliseconds(100);
        ev.Recognition.Complete = true;
        (void)rig.host->HandleSpeechEvent(ev);
      } else {
        (void)rig.say(c.said[i]);
      }
      // Every utterance but the last must leave the window open; only the last decides.
      if (!last) {
        EXPECT_TRUE(rig.state->Snapshot().Pending) << "the window stays open";
      }
    }
    Error err = rig.finish();
    EXPECT_EQ(rig.runs.load(), c.runs ? 1 : 0);
    if (c.err) {
      EXPECT_TRUE(Is(err, *c.err)) << (err ? err.Text() : "no error");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_FALSE(rig.state->Snapshot().Pending) << "the card is cleared";
    const std::vector<std::string> lines = rig.announced();
    ASSERT_FALSE(lines.empty());
    // Only a cancel speaks a closing line. Every other ending leaves the question as the one
    // announcement.
    if (!c.cancelled) {
      EXPECT_EQ(lines.size(), 1u) << "only the question";
    } else {
      EXPECT_EQ(lines.back(), c.lang == "en" ? "Okay, leaving it." : "好，不做了。");
    }
  }
}

// Both windows stay open 1 ms short of their length and expire exactly at it. The call then fails
// as expired, the tool does not run, and a refusal line is spoken.
TEST(Consent, UnansweredWindowsRunOutWithANo) {
  struct Case {
    std::string name;
    std::string tool, args;
    Duration window;
  };
  // The two windows: 10 s for a spoken confirmation, 60 s for a click.
  for (const Case& c : std::vector<Case>{{"spoken", "command_run", rmCall, seconds(10)},
                                         {"click", "files_delete", deleteCall, seconds(60)}}) {
    SCOPED_TRACE(c.name);
    consentRig rig;
    rig.call(c.tool, c.args);
    ASSERT_TRUE(rig.pending());
    rig.clock.Advance(c.window - milliseconds(1));
    EXPECT_TRUE(rig.state->Snapshot().Pending) << "still open just before the end";
    rig.clock.Advance(milliseconds(1));
    Error err = rig.finish();
    EXPECT_TRUE(Is(err, ErrConsentExpired)) << (err ? err.Text() : "no error");
    EXPECT_EQ(rig.runs.load(), 0);
    EXPECT_EQ(rig.announced().back(), "I did not do it.");
    EXPECT_FALSE(rig.state->Snapshot().Pending);
  }
}

TEST(Consent, MatchingClickRunsTheCallOnce) {
  // The card says what the step does; only a click answers it, so it asks for nothing spoken.
  struct Case {
    const char* tool;
    const char* args;
    const char* card;
  };
  // Each of these calls is asked by click, with its card line as the only announcement. One click
  // carrying the card's id, generation and digest runs the tool exactly once.
  const Case cases[] = {
      {"command_run", R"({"executable":"/usr/bin/sudo"})", "This step runs a command."},
      {"files_write", R"({"path":"/docs/a.txt","content":"x","overwrite":true})",
       "This step writes a file."},
      {"files_delete", deleteCall, "This step deletes a file."},
      {"data_disclose", R"({"digest":"d","source":"s","preview":"p"})",
       "This step needs your confirmation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    consentRig rig;
    rig.call(c.tool, c.args);
    std::optional<core::Confirmation> p = rig.pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Kind, "click");
    EXPECT_EQ(rig.announced(), std::vector<std::string>{c.card});
    ASSERT_FALSE(rig.host->ConfirmClick(p->ID, p->Generation, p->OperationDigest));
    EXPECT_FALSE(rig.finish());
    EXPECT_EQ(rig.runs.load(), 1);
    EXPECT_FALSE(rig.state->Snapshot().Pending);
  }
}

TEST(Consent, ClickOnAnOldCardIsAMismatch) {
  consentRig rig;
  rig.call("files_delete", deleteCall);
  std::optional<core::Confirmation> p = rig.pending();
  ASSERT_TRUE(p);
  // An id one below the card's, with generation and digest unchanged, is enough to be refused.
  ASSERT_FALSE(rig.host->ConfirmClick(p->ID - 1, p->Generation, p->OperationDigest));
  EXPECT_EQ(rig.finish().Text(), "runtimehost: the answer does not match this confirmation");
  EXPECT_EQ(rig.runs.load(), 0);
  EXPECT_FALSE(rig.state->Snapshot().Pending);
}

// A click given while nothing waits stays queued and is read by the next wait at once: the next
// confirmation is refused as a mismatch, since the click was not for it. A second queued click
// finds no confirmation waiting.
TEST(Consent, QueuedClickIsReadByTheNextConfirmation) {
  consentRig rig;
  // The first click, given while no wait is open, returns no error and stays queued. The second,
  // also given while nothing waits, is refused.
  EXPECT_FALSE(rig.host->ConfirmClick(7, rig.generation, "stale"));
  EXPECT_EQ(rig.host->ConfirmClick(8, rig.generation, "stale").Text(),
            "runtimehost: no confirmation is waiting for an answer");
  rig.call("files_delete", deleteCall);
  EXPECT_EQ(rig.finish().Text(), "runtimehost: the answer does not match this confirmation");
  EXPECT_EQ(rig.runs.load(), 0);
  EXPECT_FALSE(rig.state->Snapshot().Pending);
}

TEST(Consent, EndingTheWaitFromOutsideIsANo) {
  struct Case {
    std::string name;
    std::string tool, args;
    std::function<void(consentRig&)> end;
  };
  // Stopping speech, ending the session and closing the host each end an open wait, whether click
  // or spoken, with ErrCanceled.
  const std::vector<Case> cases = {
      {"stop speech ends a click wait", "files_delete", deleteCall,
       [](consentRig& r) { EXPECT_FALSE(r.host->StopSpeech()); }},
      {"stop speech ends a spoken wait", "command_run", rmCall,
       [](consentRig& r) { EXPECT_FALSE(r.host->StopSpeech()); }},
      {"the session ends", "files_delete", deleteCall,
       [](consentRig& r) { EXPECT_FALSE(r.host->EndSession()); }},
      {"the host closes", "command_run", rmCall,
       [](consentRig& r) { EXPECT_FALSE(r.host->Close()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consentRig rig;
    rig.call(c.tool, c.args);
    std::optional<core::Confirmation> p = rig.pending();
    ASSERT_TRUE(p);
    c.end(rig);
    Error err = rig.finish();
    EXPECT_TRUE(Is(err, ErrCanceled)) << (err ? err.Text() : "no error");
    EXPECT_EQ(rig.runs.load(), 0);
    EXPECT_FALSE(rig.state->Snapshot().Pending);
    // A late answer finds nothing to confirm.
    EXPECT_FALSE(rig.store->AcceptClick(p->ID, p->Generation, p->OperationDigest, rig.clock.Now()));
  }
}

TEST(Consent, CancelledRunIsANo) {
  consentRig rig;
  // Only the call's own context is cancelled here; the session and host stay open.
  auto [ctx, cancel] = WithCancel(Background());
  rig.call("files_delete", deleteCall, ctx);
  ASSERT_TRUE(rig.pending());
  cancel();
  EXPECT_TRUE(Is(rig.finish(), ErrCanceled));
  EXPECT_EQ(rig.runs.load(), 0);
  EXPECT_FALSE(rig.state->Snapshot().Pending);
}

TEST(Consent, RefusalsBeforeAnyQuestion) {
  {
    SCOPED_TRACE("read aloud off: the question cannot be spoken, no card");
    consentRig rig;
    // The host's real speech output over a worker that would speak anything, read-aloud off.
    auto output = NewWorkerSpeaker(std::make_shared<silentWorker>(), rig.state, rig.clock);
    output->SetReadAloud(false);
    // A fresh host over the real output replaces the rig's, and the middleware is rebuilt over it
    // so the call goes through this host.
    rig.host = New(nullptr, rig.state, output, rig.clock);
    rig.host->ConfigureLocalization(i18n::NewCurrent("en"));
    rig.middleware =
        rig.host->HostConsent(rig.store, [](std::string_view, std::string_view) { return true; })
            .Middleware();
    rig.call("files_delete", deleteCall);
    Error err = rig.finish();
    EXPECT_TRUE(Is(err, speech::ErrSynthesisUnavailable)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("runtimehost: announcement failed: ")) << err.Text();
    EXPECT_FALSE(rig.state->Snapshot().Pending);
    EXPECT_EQ(rig.runs.load(), 0);
    // The host is reset before the output is closed, since the host still holds the output.
    rig.host.reset();
    output->Close();
  }
  {
    SCOPED_TRACE("no session");
    consentRig rig;
    ASSERT_FALSE(rig.host->EndSession());
    rig.call("files_delete", deleteCall);
    // With the session ended first, the call is refused with this message and the tool does not
    // run.
    EXPECT_EQ(rig.finish().Text(), "runtimehost: the session is closed");
    EXPECT_EQ(rig.runs.load(), 0);
  }
  {
    SCOPED_TRACE("arguments that cannot be digested");
    consentRig rig;
    // Malformed JSON for files_delete ends in an error, and the tool does not run.
    rig.call("files_delete", R"({"path":)");
    EXPECT_TRUE(rig.finish());
    EXPECT_EQ(rig.runs.load(), 0);
  }
  {
    SCOPED_TRACE("harmless calls are not asked");
    consentRig rig;
    // A plain read is rated harmless: it runs once with nothing asked and nothing announced.
    rig.call("files_read", R"({"path":"/docs/a.txt"})");
    EXPECT_FALSE(rig.finish());
    EXPECT_EQ(rig.runs.load(), 1);
    EXPECT_TRUE(rig.announced().empty());
  }
}

TEST(Consent, DisclosureByClick) {
  consentRig rig;
  std::pair<bool, Error> got;
  // RequestDisclosure blocks until answered, so it runs on a thread while the test clicks.
  std::thread asker([&] { got = rig.host->RequestDisclosure(Background(), "notes/today.md"); });
  std::optional<core::Confirmation> p = rig.pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->OperationDigest, disclosureDigest("notes/today.md"));
  // The digest is SHA-256 as lower-case hexadecimal: 32 bytes, 64 characters.
  EXPECT_EQ(p->OperationDigest.size(), 64u);
  ASSERT_FALSE(rig.host->ConfirmClick(p->ID, p->Generation, p->OperationDigest));
  asker.join();
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
  EXPECT_FALSE(rig.state->Snapshot().Pending);
  EXPECT_EQ(rig.announced().back(), "This content comes from a local file. Send it to the model?");
}

}  // namespace
}  // namespace qv::runtimehost
