#pragma once
// Test helpers of the conversation host: a recording speaker with every optional capability, a
// recording dictation lane and tracker, and `hostProbe`, which reaches the host's private steps
// and fields the way the host's own parts do. Test-only; included by *_test.cpp and *_bench.cpp.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/core/state.h"
#include "internal/earcon/earcon.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/notifications.h"

namespace qv::runtimehost {

// Records every call; scripted failures and idleness. Reserve begins speech in the state like
// the real speakers; announcements finish nothing themselves (the host does).
class fakeSpeaker : public Speaker,
                    public cutSpeaker,
                    public attentionOutput,
                    public CueSpeaker,
                    public answerDiscarder,
                    public sentenceHooked,
                    public failureHooked,
                    public overflowed {
 public:
  explicit fakeSpeaker(std::shared_ptr<core::State> s) : state(std::move(s)) {}

  Error Announce(const Context&, uint64_t, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("announce:" + std::string(text));
    return nullptr;
  }
  Error EndSession() override {
    record("end_session");
    std::lock_guard<std::mutex> lock(mu);
    return endSessionErr;
  }
  void Flush() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("flush");
    if (!pending.empty()) spoken.push_back(std::exchange(pending, {}));
  }
  void OnText(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    pending += text;
  }
  uint64_t Reserve() override {
    record("reserve");
    return state->BeginSpeech();
  }
  void ResumeSpeaking() override { record("resume"); }
  Error SetMuted(bool muted) override {
    std::function<void(bool)> hook;
    Error err;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(muted ? "set_muted:true" : "set_muted:false");
      hook = onSetMuted;
      err = setMutedErr;
    }
    if (hook) hook(muted);
    return err;
  }
  Error Start(const Context&, uint64_t generation) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("start:" + std::to_string(generation));
    return startErr;
  }
  Error StopSpeaking() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("stop_speaking");
    return stopErr;
  }

  core::CutShort TakeCut() override { return {}; }
  int TakeOverflowed() override {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(overflow, 0);
  }

  Error AnnounceAttention(const Context& ctx, uint64_t id, std::string_view text,
                          std::function<void(Time)>) override {
    std::lock_guard<std::mutex> lock(mu);
    if (Error err = ctx.Err()) return err;
    if (!state->AcceptSpeech(id)) return ErrCanceled;
    announced.emplace_back(text);
    cv.notify_all();
    return announceErr;
  }
  bool CanAnnounce() override {
    std::lock_guard<std::mutex> lock(mu);
    return canAnnounce;
  }
  bool Idle(uint64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    return idle && !state->Snapshot().Speaking;
  }
  Error WaitIdle(const Context& ctx, uint64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    ++waitIdles;
    if (Error err = ctx.Err()) return err;
    return idle ? nullptr : Error(ErrCanceled);
  }

  Error Cue(const Context&, const core::PCM&) override { return nullptr; }
  bool EchoEnabled() override { return true; }

  void DiscardAnswer() override { record("discard"); }

  void SetSentenceHook(std::function<void()> hook) override {
    std::lock_guard<std::mutex> lock(mu);
    sentenceHook = std::move(hook);
  }
  void SetSpeechFailureHook(std::function<void(uint64_t, Error)> hook) override {
    std::lock_guard<std::mutex> lock(mu);
    failureHook = std::move(hook);
  }

  // Waits (in real time, bounded) until `n` announcements were made.
  bool waitAnnounced(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return announced.size() >= n; });
  }
  std::vector<std::string> callsCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<std::string> spokenCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return spoken;
  }
  std::vector<std::string> announcedCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return announced;
  }
  bool called(std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& c : calls) {
      if (c == what) return true;
    }
    return false;
  }
  int waitIdleCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return waitIdles;
  }
  void setIdle(bool v) {
    std::lock_guard<std::mutex> lock(mu);
    idle = v;
  }

  std::shared_ptr<core::State> state;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;      // guarded by mu
  std::vector<std::string> spoken;     // guarded by mu: each flushed line
  std::string pending;                 // guarded by mu: text not yet flushed
  std::vector<std::string> announced;  // guarded by mu
  Error startErr, setMutedErr, stopErr, announceErr, endSessionErr;  // guarded by mu
  bool canAnnounce = true;                                           // guarded by mu
  bool idle = true;                                                  // guarded by mu
  int waitIdles = 0;                                                 // guarded by mu
  int overflow = 0;                                                  // guarded by mu
  std::function<void()> sentenceHook;                                // guarded by mu
  std::function<void(uint64_t, Error)> failureHook;                  // guarded by mu
  std::function<void(bool muted)> onSetMuted;  // guarded by mu; called outside it

 private:
  Error record(std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(what));
    return nullptr;
  }
};

class fakeTracker final : public Tracker {
 public:
  void Event(std::string_view name) override { add("event:" + std::string(name)); }
  void Error(std::string_view code) override { add("error:" + std::string(code)); }
  void Feature(std::string_view name) override { add("feature:" + std::string(name)); }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
};

class fakeLane final : public DictationLane {
 public:
  void Abort() override {
    add("abort");
    active = false;
  }
  bool Active() override { return active; }
  void Append(std::string text) override { add("append:" + text); }
  qv::Error Begin(const Context&, uint64_t id) override {
    add("begin:" + std::to_string(id));
    if (onBegin) onBegin(id);
    std::lock_guard<std::mutex> lock(mu);
    if (!beginErr) active = true;
    return beginErr;
  }
  bool CancelProcessing(uint64_t id) override {
    add("cancel_processing:" + std::to_string(id));
    return cancelProcessing;
  }
  void End(const Context&, bool awaiting) override {
    add(awaiting ? "end:awaiting" : "end");
    if (active.exchange(false)) finishing = false;
    if (onEnd) onEnd();
  }
  bool Finishing() override { return finishing; }
  void MarkDropped(std::string_view reason) override { add("dropped:" + std::string(reason)); }
  void MarkLost() override { add("lost"); }
  qv::Error RetryTranslation(const Context&, uint64_t id,
                             const dictation::TranslationRetry&) override {
    add("retry:" + std::to_string(id));
    std::lock_guard<std::mutex> lock(mu);
    return retryErr;
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
  void setBeginErr(qv::Error err) {
    std::lock_guard<std::mutex> lock(mu);
    beginErr = std::move(err);
  }
  void setRetryErr(qv::Error err) {
    std::lock_guard<std::mutex> lock(mu);
    retryErr = std::move(err);
  }

  std::atomic<bool> active{false};
  std::atomic<bool> finishing{false};
  std::atomic<bool> cancelProcessing{false};
  // Called inside Begin before it returns, as the real lane reports "listening" from there.
  std::function<void(uint64_t id)> onBegin;
  // Called inside End before it returns: the real lane's finishing thread may report phases and
  // the outcome before End's caller goes on.
  std::function<void()> onEnd;

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  qv::Error beginErr;            // guarded by mu
  qv::Error retryErr;            // guarded by mu
};

// A cue session that plays every cue at once and records its length (one kind per length).
class recordingCues final : public speech::CueSession {
 public:
  Error Cue(const Context&, const core::PCM& pcm) override { return add(pcm); }
  Error CueAfterStop(const Context&, const core::PCM& pcm) override { return add(pcm); }
  bool CueSessionOpen() override { return true; }
  std::vector<int> kinds() {
    std::lock_guard<std::mutex> lock(mu);
    return played;
  }

 private:
  Error add(const core::PCM& pcm) {
    std::lock_guard<std::mutex> lock(mu);
    played.push_back(static_cast<int>(pcm.Samples.size() / 100));
    return nullptr;
  }
  std::mutex mu;
  std::vector<int> played;  // guarded by mu
};

// Every cue is 100 samples per kind number, so a recording tells which cue played.
inline std::map<earcon::Kind, core::PCM> testCues() {
  std::map<earcon::Kind, core::PCM> cues;
  for (int k = 1; k <= 6; ++k) {
    cues[static_cast<earcon::Kind>(k)] = core::PCM{44100, std::vector<float>(100 * k, 0.1f)};
  }
  return cues;
}

// An agent whose turns follow a script: the events to send, whether to wait (until released
// or cancelled; a deaf turn ignores the cancellation until released) and the result.
class fakeRuntime : public Runtime {
 public:
  struct script {
    std::vector<AgentEvent> events;
    bool block = false;
    bool deaf = false;
    Error result;
  };

  Error Run(const Context& ctx, std::string_view input, const core::Emotion&, const core::CutShort&,
            const AgentSink& sink) override {
    script s;
    {
      std::lock_guard<std::mutex> lock(mu);
      s = next;
    }
    for (const AgentEvent& e : s.events) (void)sink(e);
    {
      // Counted once the scripted events were delivered, so a test that waits for the turn sees
      // them applied.
      std::lock_guard<std::mutex> lock(mu);
      inputs.emplace_back(input);
      cv.notify_all();
    }
    if (s.block) {
      auto reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return released || (!s.deaf && ctx.Done()); });
      released = false;
    }
    Error result = ctx.Done() ? ctx.Err() : s.result;
    AgentEvent end;
    end.Kind = AgentEventKind::RunEnd;
    end.Err = result;
    (void)sink(end);
    return result;
  }
  // Sends `pendingEvents` and a run end; counts the calls.
  Error RunPending(const Context&, const AgentSink& sink) override {
    std::vector<AgentEvent> events;
    {
      std::lock_guard<std::mutex> lock(mu);
      events = pendingEvents;
    }
    for (const AgentEvent& e : events) (void)sink(e);
    AgentEvent end;
    end.Kind = AgentEventKind::RunEnd;
    (void)sink(end);
    std::lock_guard<std::mutex> lock(mu);
    ++pendingRuns;
    cv.notify_all();
    return nullptr;
  }
  bool waitPendingRuns(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return pendingRuns >= n; });
  }
  void Steer(std::string_view text, const core::CutShort&) override {
    std::lock_guard<std::mutex> lock(mu);
    steers.emplace_back(text);
  }
  void Cancel() override {}
  Error ClearHistory() override {
    std::lock_guard<std::mutex> lock(mu);
    return clearErr;
  }
  Error CompactIfNeeded(const Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++compactions;
    cv.notify_all();
    return nullptr;
  }
  void FreezeTools(bool) override {}
  void SetMemoryBlock(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    blocks.emplace_back(text);
  }
  std::vector<core::Message> TakeRunMessages() override {
    std::lock_guard<std::mutex> lock(mu);
    ++taken;
    core::Message m;
    m.Role = "user";
    m.Content = inputs.empty() ? "" : inputs.back();
    return {m};
  }

  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // Waits (in real time, bounded) until `n` turns have started.
  bool waitRuns(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return inputs.size() >= n; });
  }
  bool waitCompactions(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return compactions >= n; });
  }
  template <class T>
  T read(T fakeRuntime::*field) {
    std::lock_guard<std::mutex> lock(mu);
    return this->*field;
  }

  std::mutex mu;
  std::condition_variable cv;
  script next;                            // guarded by mu
  bool released = false;                  // guarded by mu
  std::vector<std::string> inputs;        // guarded by mu
  std::vector<std::string> steers;        // guarded by mu
  std::vector<std::string> blocks;        // guarded by mu
  Error clearErr;                         // guarded by mu
  int compactions = 0;                    // guarded by mu
  int taken = 0;                          // guarded by mu
  std::vector<AgentEvent> pendingEvents;  // guarded by mu
  int pendingRuns = 0;                    // guarded by mu
};

class fakeMemory final : public Memory {
 public:
  void AfterRun(std::vector<core::Message> messages) override {
    std::lock_guard<std::mutex> lock(mu);
    runs.push_back(std::move(messages));
  }
  std::string Block() override { return "the user likes tea"; }
  Error Maintain(const Context&) override { return nullptr; }
  Result<bool> Remember(std::string_view) override { return true; }
  std::string Search(std::string_view) override { return {}; }
  size_t runCount() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.size();
  }

 private:
  std::mutex mu;
  std::vector<std::vector<core::Message>> runs;  // guarded by mu
};

class fakeKeeper final : public housekeeper {
 public:
  void Trigger() override { ++triggered; }
  std::atomic<int> triggered{0};
};

// The host's private steps and fields, for tests.
class hostProbe {
 public:
  explicit hostProbe(Host& h) : h(h) {}

  // The voice mode as the voice modes would set it, with the input window open since `window`.
  void setVoice(core::VoiceMode mode, Time window, Time windowEnd = Time{}) {
    std::lock_guard<std::mutex> lock(h.dictMu);
    h.mic.mode = mode;
    h.mic.window = window;
    h.mic.windowEnd = windowEnd;
    h.speechAllowed = mode == core::VoiceMode::VoiceConversation;
  }
  void setPendingRemember(Time t) {
    std::lock_guard<std::mutex> lock(h.mu);
    h.pendingRemember = t;
  }
  void setRunning(bool v) {
    std::lock_guard<std::mutex> lock(h.mu);
    h.running = v;
  }
  bool guardNoticeShown() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.guardNoticeShown;
  }
  bool speechFailed() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.speechFailed;
  }
  finalGate gate() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.gate;
  }
  // The turn hold on `clock` (EnableTurnHold uses the host's clock).
  void enableHold() { h.EnableTurnHold(); }
  bool holdPending(uint64_t generation) { return h.holdPending(generation); }
  bool clearHold() { return h.holdClear(); }
  // Waits until the held-turn commits are done.
  void waitCommits() { h.waitCommitsIdle(); }
  bool reminderAnnouncing() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.reminderAnnouncing;
  }
  std::shared_ptr<reminderBook> book() { return h.reminders; }

  Error openSession(bool dictation) { return h.openSession(dictation); }
  template <class F>
  bool withSession(uint64_t generation, F&& fn) {
    return h.withSession(generation, std::forward<F>(fn));
  }
  i18n::Messages messages() { return h.messages(); }
  bool immediateIntent(std::string_view text) { return h.immediateIntent(text); }
  Error answerQuery(uint64_t generation, localQuery q) { return h.answerQuery(generation, q); }
  Error setReminder(uint64_t generation, Duration after, std::string thing) {
    return h.setReminder(generation, after, std::move(thing));
  }
  Error cancelReminders(uint64_t generation) { return h.cancelReminders(generation); }
  void offerReminders() { h.offerReminders(); }
  Chan<voiceAnswer>& answers() { return h.answers; }
  // Cancels the run in flight, as the spoken cancel or a session end would.
  void cancelRun() {
    CancelFunc c;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      c = h.cancel;
    }
    if (c) c();
  }
  // Waits (in real time, bounded) until the run in flight, if any, was released.
  bool waitRunDone() { return h.waitForRunDone(seconds(10)); }
  std::string describeTask(const TaskInfo& t) { return h.describeTask(t); }
  std::string describeRunning() { return h.describeRunning(); }
  std::string backgroundLine() { return h.backgroundLine(); }
  std::string lastText() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.lastText;
  }

  // ---- voice modes ----
  // Timing lines on, written to `log`.
  void setTimingLog(lineWriter log) {
    h.timing = std::make_shared<turnTiming>(h.clock, std::move(log));
  }
  voiceInput mic() {
    std::lock_guard<std::mutex> lock(h.dictMu);
    return h.mic;
  }
  void setInputStyle(core::ConversationInput style) {
    std::lock_guard<std::mutex> lock(h.dictMu);
    h.mic.inputStyle = style;
  }
  Result<voicePlan> prepare(core::VoiceCommand cmd, bool checkRevision = true) {
    std::lock_guard<std::mutex> lock(h.dictMu);
    return h.prepareVoiceLocked(cmd, checkRevision);
  }
  Error runPlan(voicePlan plan) { return h.runVoicePlan(std::move(plan)); }
  void beginVoiceTeardown() { h.beginVoiceTeardown(); }
  void closeVoice(uint64_t generation) { h.closeVoice(generation); }
  Error endSessionCommand(uint64_t generation) { return h.endSessionCommand(generation); }
  Error cancelCommand(uint64_t generation) { return h.cancelCommand(generation); }
  Error input(const core::Recognition& rec) { return h.Input(Background(), rec); }
  bool submissionPending() { return h.submissionPending(); }
  std::mutex& commitLock() { return h.commitMu; }
  // A start cue or an end cue was asked for and not cancelled since.
  bool startCueRequested() {
    std::lock_guard<std::mutex> lock(h.dictMu);
    return static_cast<bool>(h.dictationCueCancel);
  }
  bool endCueRequested() {
    std::lock_guard<std::mutex> lock(h.dictMu);
    return static_cast<bool>(h.dictationEndCueCancel);
  }

 private:
  Host& h;
};

// Lines of the transcript as "who: text".
inline std::vector<std::string> transcriptLines(core::State& s) {
  std::vector<std::string> out;
  for (const core::TranscriptEntry& e : s.Snapshot().Transcript)
    out.push_back(e.Who + ": " + e.Text);
  return out;
}

}  // namespace qv::runtimehost
