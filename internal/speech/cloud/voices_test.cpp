// The voice router and the fail-over voice over fake voices.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/speech/cloud/failover.h"
#include "internal/speech/cloud/voice_errors.h"
#include "internal/speech/cloud/voice_router.h"
#include "internal/speech/contract/session_fakes.h"

namespace qv::speech {
namespace {

using sessiontest::fakeVoice;

using sessiontest::bg;

// An error of a cloud voice, with its two roles.
class cloudError final : public ErrorValue, public RetryableError, public ExplainedError {
 public:
  // A fake cloud error that offers both roles: Retryable answers `retry`, and Explain returns
  // `why` whatever catalog it is asked with.
  cloudError(std::string text, bool retry, std::string why)
      : text_(std::move(text)), retry_(retry), why_(std::move(why)) {}
  std::string Text() const override { return text_; }
  bool Retryable() const override { return retry_; }
  std::string Explain(const i18n::Messages&) const override { return why_; }

 private:
  std::string text_;
  bool retry_;
  std::string why_;
};

Error cloudErr(bool retry, std::string why = "") {
  // Wrapped with %w, so the roles are found through the chain rather than on the top error.
  return Errorf("quenlith tts: %w", MakeError<cloudError>("request failed", retry, std::move(why)));
}

// Counts the pieces a caller accepted.
struct sink {
  int pieces = 0;
  EmitFunc emit() {
    // Accepts every piece, so each piece the voice emits counts as heard.
    return [this](const core::PCM&) -> Error {
      ++pieces;
      return nullptr;
    };
  }
};

// Counts the texts the fake voice was asked to speak, read under its own mutex.
int texts(fakeVoice& v) {
  std::lock_guard lock(v.mu);
  return static_cast<int>(v.texts.size());
}

// ---- the voice router ----

struct routerHarness {
  std::mutex mu;
  std::vector<std::string> built;                            // guarded by mu
  std::map<std::string, std::shared_ptr<fakeVoice>> voices;  // guarded by mu
  Error makeErr;                                             // guarded by mu
  // Runs before the harness lock and before makeErr is checked, so a test can hold several
  // builders open at once.
  std::function<void()> beforeMake;                          // set before use
  VoiceRouter router;

  routerHarness()
      : router(
            [this](const std::string& id) -> Result<std::shared_ptr<Synthesizer>> {
              if (beforeMake) beforeMake();
              std::lock_guard lock(mu);
              // A failed build records nothing in `built`.
              if (makeErr) return makeErr;
              built.push_back(id);
              auto v = std::make_shared<fakeVoice>();
              // The key is the id plus its position in `built`, so a rebuild of one id gets a new
              // key. The first successful build of "A" is "A#1", even after earlier failed builds.
              voices[id + "#" + std::to_string(built.size())] = v;
              return std::shared_ptr<Synthesizer>(v);
            },
            "A", "B") {}
  std::vector<std::string> builtSoFar() {
    std::lock_guard lock(mu);
    return built;
  }
};

TEST(VoiceRouter, EachLanguageToItsVoiceBuiltOnce) {
  routerHarness h;
  sink out;
  // "123" has no dominant language, so it takes the "zh" default and goes to A along with both
  // Chinese texts. The expected 10 pieces means two pieces per text from the fake voice.
  for (const char* text : {"你好", "Hello there", "123", "你好吗", "Open README.md now"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(h.router.Generate(bg, text, out.emit()));
  }
  EXPECT_EQ(h.builtSoFar(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(texts(*h.voices["A#1"]), 3) << "你好, 123 and 你好吗";
  EXPECT_EQ(texts(*h.voices["B#2"]), 2);
  EXPECT_EQ(out.pieces, 10);

  // Switching to C/D builds C for the Chinese text. Switching back reuses A, which stayed in the
  // map, so only "C" is added.
  h.router.SetVoices("C", "D");
  EXPECT_FALSE(h.router.Generate(bg, "你好", out.emit()));
  h.router.SetVoices("A", "B");
  EXPECT_FALSE(h.router.Generate(bg, "你好", out.emit()));
  EXPECT_EQ(h.builtSoFar(), (std::vector<std::string>{"A", "B", "C"})) << "A is reused";

  EXPECT_FALSE(h.router.Close());
  for (auto& [id, v] : h.voices) {
    std::lock_guard lock(v->mu);
    // Close must reach every client built, including ones for voice ids no longer chosen, exactly
    // once.
    EXPECT_EQ(v->closes, 1) << id;
  }
  EXPECT_EQ(h.router.Generate(bg, "你好", out.emit()).Text(), "speech: voice router is closed");
  // A second Close returns no error.
  EXPECT_FALSE(h.router.Close());
}

TEST(VoiceRouter, FailuresAreReturnedAndNothingBadIsKept) {
  routerHarness h;
  sink out;
  const Error makeErr = New("tts: no key");
  {
    std::lock_guard lock(h.mu);
    h.makeErr = makeErr;
  }
  // The build error itself is returned to the caller.
  EXPECT_TRUE(Is(h.router.Generate(bg, "你好", out.emit()), makeErr));
  {
    std::lock_guard lock(h.mu);
    h.makeErr = nullptr;
  }
  // Nothing was cached after the failed build, so this call builds A again and succeeds.
  EXPECT_FALSE(h.router.Generate(bg, "你好", out.emit())) << "the next text builds it again";

  const Error speakErr = cloudErr(false);
  fakeVoice& a = *h.voices["A#1"];
  a.set([&] {
    a.onGenerate = [&](const Context&, std::string_view, const EmitFunc&) { return speakErr; };
  });
  // A speaking error is returned as is, and the client stays cached: `built` is still just {"A"}.
  EXPECT_TRUE(Is(h.router.Generate(bg, "你好", out.emit()), speakErr));
  a.set([&] { a.onGenerate = nullptr; });
  EXPECT_FALSE(h.router.Generate(bg, "你好", out.emit()));
  EXPECT_EQ(h.builtSoFar(), std::vector<std::string>{"A"}) << "a voice that failed stays";
}

TEST(VoiceRouter, TwoCallsBuildingOneVoiceKeepOne) {
  routerHarness h;
  std::atomic<int> making{0};
  Event both;
  // Each builder waits until both have started, so both calls miss the cache and build the same
  // Chinese voice "A".
  h.beforeMake = [&] {
    if (++making == 2) both.Set();
    both.Wait();
  };
  std::vector<std::jthread> callers;
  sink a, b;
  callers.emplace_back([&] { EXPECT_FALSE(h.router.Generate(bg, "你好", a.emit())); });
  callers.emplace_back([&] { EXPECT_FALSE(h.router.Generate(bg, "早上好", b.emit())); });
  // Clearing the jthreads joins both callers before the checks.
  callers.clear();
  EXPECT_EQ(h.builtSoFar().size(), 2u);
  int spoke = 0, closedEarly = 0;
  for (auto& [id, v] : h.voices) {
    std::lock_guard lock(v->mu);
    spoke += static_cast<int>(v->texts.size());
    closedEarly += v->closes;
  }
  EXPECT_EQ(spoke, 2) << "both texts spoken by the one kept client";
  // The call whose voice was already stored closes its own duplicate, and only that one.
  EXPECT_EQ(closedEarly, 1) << "the other built client was closed";
  EXPECT_FALSE(h.router.Close());
}

// ---- the fail-over voice ----

struct failoverHarness {
  std::shared_ptr<fakeVoice> cloud = std::make_shared<fakeVoice>();
  std::shared_ptr<fakeVoice> local = std::make_shared<fakeVoice>();
  std::shared_ptr<failover> f;
  const i18n::Messages& en = i18n::En();

  explicit failoverHarness(bool withBackup = true)
      : f(NewFailover(cloud, withBackup ? local : nullptr, [] { return i18n::En(); })) {}

  // The cloud voice's calls answer in turn from `script`: an error after `pieces` pieces.
  struct step {
    int pieces;
    Error err;
  };
  void script(std::vector<step> steps) {
    auto shared = std::make_shared<std::vector<step>>(std::move(steps));
    auto next = std::make_shared<std::size_t>(0);
    cloud->set([&] {
      cloud->onGenerate = [shared, next](const Context&, std::string_view,
                                         const EmitFunc& emit) -> Error {
        // Clamped to the last step, so once the script runs out every further call repeats its
        // final step.
        const step s = (*shared)[std::min(*next, shared->size() - 1)];
        ++*next;
        for (int i = 0; i < s.pieces; ++i) {
          // An error from the caller's emit ends the call before the step's own error.
          if (Error err = emit(fakeVoice::piece())) return err;
        }
        return s.err;
      };
    });
  }
  std::string reason(const i18n::ReasonedText& t, const std::string& why) {
    // Mirrors reasoned() in failover.cpp: the bare text when there is no reason.
    return why.empty() ? std::string(t.Bare) : Sprintf(t.With, why);
  }
};

TEST(Failover, ARetryableFailureBeforeAudioIsTriedOnceMore) {
  failoverHarness h;
  // The first attempt fails retryably with nothing emitted, and the retry speaks two pieces.
  // Success leaves no notice.
  h.script({{0, cloudErr(true)}, {2, nullptr}});
  sink out;
  EXPECT_FALSE(h.f->Generate(bg, "hello", out.emit()));
  EXPECT_EQ(texts(*h.cloud), 2);
  EXPECT_EQ(texts(*h.local), 0);
  EXPECT_EQ(out.pieces, 2);
  EXPECT_EQ(h.f->Notice(), "");
}

TEST(Failover, AFailureAfterAudioWasHeardIsNotRepeated) {
  failoverHarness h;
  const Error err = cloudErr(true);
  // One piece is heard before the retryable error, so there is no retry and no backup. The cause
  // comes back with the SpeakIncomplete notice.
  h.script({{1, err}});
  sink out;
  EXPECT_TRUE(Is(h.f->Generate(bg, "hello", out.emit()), err));
  EXPECT_EQ(texts(*h.cloud), 1) << "no retry";
  EXPECT_EQ(texts(*h.local), 0) << "the backup does not repeat what was heard";
  EXPECT_EQ(h.f->Notice(), h.en.Speech.SpeakIncomplete);
  EXPECT_EQ(h.f->Notice(), "") << "handed over once";
}

TEST(Failover, TheThirdFailureTripsAndTheFourthGoesStraightToTheBackup) {
  failoverHarness h;
  // Failures 1 and 2 are not retryable and are counted with their reason or the bare text. Text 3
  // fails retryably, is retried (step 4), fails again, and as the third counted failure trips with
  // the SpeakPaused text.
  h.script({{0, cloudErr(false, "quota")},
            {0, cloudErr(false)},
            {0, cloudErr(true)},
            {0, cloudErr(true)}});
  sink out;
  const std::vector<std::string> notices = {
      h.reason(h.en.Speech.SpeakFailedLocal, "quota"),
      h.reason(h.en.Speech.SpeakFailedLocal, ""),
      "Online speech stopped; on-device until the next session.",
  };
  for (std::size_t i = 0; i < notices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(h.f->Generate(bg, "hello", out.emit())) << "the backup spoke it";
    EXPECT_EQ(h.f->Notice(), notices[i]);
  }
  // Four cloud calls: one each for texts 1 and 2, and two for text 3.
  EXPECT_EQ(texts(*h.cloud), 4) << "one retry for the retryable third";
  EXPECT_EQ(texts(*h.local), 3);
  EXPECT_FALSE(h.f->Generate(bg, "fourth", out.emit()));
  EXPECT_EQ(texts(*h.cloud), 4) << "tripped: the cloud is not asked";
  EXPECT_EQ(texts(*h.local), 4);
  // Going straight to the backup when tripped leaves no notice.
  EXPECT_EQ(h.f->Notice(), "");

  h.f->Reset();
  h.script({{2, nullptr}});
  EXPECT_FALSE(h.f->Generate(bg, "after reset", out.emit()));
  // Reset clears the trip, so the cloud is asked again.
  EXPECT_EQ(texts(*h.cloud), 5);
}

TEST(Failover, SuccessClearsTheCount) {
  failoverHarness h;
  h.script({{0, cloudErr(false)},
            {0, cloudErr(false)},
            {1, nullptr},
            {0, cloudErr(false)},
            {0, cloudErr(false)}});
  sink out;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.f->Generate(bg, "hello", out.emit()));
  // The success in the third call reset the count to 0, so the last two failures reach only 2 and
  // the final notice is not the pause.
  EXPECT_EQ(h.f->Notice(), h.reason(h.en.Speech.SpeakFailedLocal, "")) << "not tripped";
}

TEST(Failover, WithoutABackupNothingTrips) {
  failoverHarness h(false);
  const Error err = cloudErr(false, "offline");
  h.script({{0, err}});
  sink out;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Is(h.f->Generate(bg, "hello", out.emit()), err));
    // Without a backup, each failure returns the cause with the NoLocal notice, and the count
    // never grows.
    EXPECT_EQ(h.f->Notice(), h.reason(h.en.Speech.SpeakFailedNoLocal, "offline"));
  }
  // Not retryable, so one cloud call per text.
  EXPECT_EQ(texts(*h.cloud), 4);
}

TEST(Failover, AFailureOfThePlayingSidePassesUncounted) {
  failoverHarness h;
  h.script({{2, nullptr}});
  // The caller's emit refuses every piece; failover sees this as a SinkError through the chain.
  const Error refused = WrapSinkError(New("audio: capture is not running"));
  int calls = 0;
  const EmitFunc failing = [&](const core::PCM&) -> Error {
    ++calls;
    return refused;
  };
  for (int i = 0; i < 3; ++i) {
    Error err = h.f->Generate(bg, "hello", failing);
    EXPECT_TRUE(Is(err, refused)) << err.Text();
    EXPECT_NE(As<SinkError>(err), nullptr);
  }
  // A sink error bypasses rescue: no backup call, no count and no notice.
  EXPECT_EQ(texts(*h.local), 0);
  EXPECT_EQ(h.f->Notice(), "");
  // Still healthy: two cloud failures now do not trip it.
  h.script({{0, cloudErr(false)}, {0, cloudErr(false)}, {2, nullptr}});
  sink out;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.f->Generate(bg, "hello", out.emit()));
  // Three calls from the first loop plus three here.
  EXPECT_EQ(texts(*h.cloud), 6);
}

TEST(Failover, CancellationWins) {
  failoverHarness h;
  auto [ctx, cancel] = WithCancel(bg);
  h.cloud->set([&] {
    h.cloud->onGenerate = [&](const Context&, std::string_view, const EmitFunc&) {
      // Cancels during the call. The failover checks ctx.Err() after the error, so the
      // cancellation wins over the retryable cloud error.
      cancel();
      return cloudErr(true);
    };
  });
  sink out;
  EXPECT_TRUE(Is(h.f->Generate(ctx, "hello", out.emit()), ErrCanceled));
  // The entry check returns the cancellation before any voice is asked, so the cloud count stays
  // at 1.
  EXPECT_TRUE(Is(h.f->Generate(ctx, "again", out.emit()), ErrCanceled));
  EXPECT_EQ(texts(*h.cloud), 1);
  EXPECT_EQ(texts(*h.local), 0);
}

TEST(Failover, CloseClosesBoth) {
  failoverHarness h;
  EXPECT_FALSE(h.f->Close());
  std::lock_guard a(h.cloud->mu), b(h.local->mu);
  EXPECT_EQ(h.cloud->closes, 1);
  EXPECT_EQ(h.local->closes, 1);
}

TEST(Failover, ErrorRoles) {
  EXPECT_TRUE(isRetryable(cloudErr(true)));
  EXPECT_FALSE(isRetryable(cloudErr(false)));
  // A join counts as retryable when any member says so.
  EXPECT_TRUE(isRetryable(Join({cloudErr(false), cloudErr(true)})))
      << "any error of the chain may say so";
  EXPECT_FALSE(isRetryable(New("plain")));
  // Explain is found through a wrap, and the fake ignores the catalog it is asked with.
  EXPECT_EQ(explainError(Errorf("wrapped: %w", cloudErr(false, "quota")), i18n::Zh()), "quota");
  EXPECT_EQ(explainError(New("plain"), i18n::Zh()), "");
}

}  // namespace
}  // namespace qv::speech
