#pragma once
// Test helpers of attention: a storage that records saves and can fail or hold them, a speaker
// whose notices report their start on the test's clock, and `attentionProbe`, which reaches the
// host's attention steps and the running loop. Test-only.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/state.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/attention/attention_book.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/perception_loop.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {

// Records every save; `fail` makes saves fail, `hold` keeps a save waiting until released.
class memoryStorage final : public attentionStorage {
 public:
  std::pair<attentionSnapshot, Error> load() override {
    std::lock_guard<std::mutex> lock(mu);
    return {initial, loadErr};
  }
  Error save(std::string_view bytes) override {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (fail) return qv::New("disk full");
    saves.emplace_back(bytes);
    cv.notify_all();
    return nullptr;
  }
  // The last saved snapshot, decoded.
  attentionSnapshot last() {
    std::lock_guard<std::mutex> lock(mu);
    if (saves.empty()) return {};
    Result<attentionSnapshot> s = decodeAttentionSnapshot(saves.back());
    return s ? *s : attentionSnapshot{};
  }
  size_t saveCount() {
    std::lock_guard<std::mutex> lock(mu);
    return saves.size();
  }
  // Waits (real time, bounded) until pred holds under the lock.
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), pred);
  }
  void setHold(bool v) {
    std::lock_guard<std::mutex> lock(mu);
    hold = v;
    cv.notify_all();
  }
  void setFail(bool v) {
    std::lock_guard<std::mutex> lock(mu);
    fail = v;
  }

  std::mutex mu;
  std::condition_variable cv;
  attentionSnapshot initial;       // guarded by mu
  Error loadErr;                   // guarded by mu
  std::vector<std::string> saves;  // guarded by mu
  int entered = 0;                 // guarded by mu
  bool fail = false;               // guarded by mu
  bool hold = false;               // guarded by mu
};

// A speaker that can speak notices: Reserve begins speech in the state, AnnounceAttention tells
// `started` the clock's time and records the text; `deaf` keeps WaitIdle waiting, cancellation
// or not, until released.
class noticeSpeaker final : public Speaker, public attentionOutput {
 public:
  noticeSpeaker(std::shared_ptr<core::State> s, Clock& c) : state(std::move(s)), clock(c) {}

  Error Announce(const Context&, uint64_t, std::string_view) override { return nullptr; }
  Error EndSession() override { return nullptr; }
  void Flush() override {}
  void OnText(std::string_view) override {}
  uint64_t Reserve() override { return state->BeginSpeech(); }
  void ResumeSpeaking() override {}
  Error SetMuted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopSpeaking() override { return nullptr; }

  Error AnnounceAttention(const Context& ctx, uint64_t id, std::string_view text,
                          std::function<void(Time)> started) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (Error err = ctx.Err()) return err;
      if (!state->AcceptSpeech(id)) return ErrCanceled;
      if (announceErr) return announceErr;
    }
    if (started) started(clock.Now());
    std::lock_guard<std::mutex> lock(mu);
    announced.emplace_back(text);
    cv.notify_all();
    return nullptr;
  }
  bool CanAnnounce() override {
    std::lock_guard<std::mutex> lock(mu);
    return canAnnounce;
  }
  bool Idle(uint64_t) override { return !state->Snapshot().Speaking; }
  Error WaitIdle(const Context& ctx, uint64_t) override {
    // Registered before the lock: a context that has already ended runs this at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !deaf || released; });
    --waiting;
    return deaf ? nullptr : ctx.Err();
  }

  bool waitAnnounced(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return announced.size() >= n; });
  }
  bool waitWaiting() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return waiting > 0; });
  }
  std::vector<std::string> announcedCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return announced;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }

  std::shared_ptr<core::State> state;
  Clock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> announced;  // guarded by mu
  bool canAnnounce = true;             // guarded by mu
  bool deaf = false;                   // guarded by mu
  bool released = false;               // guarded by mu
  int waiting = 0;                     // guarded by mu
  Error announceErr;                   // guarded by mu
};

class attentionProbe {
 public:
  explicit attentionProbe(Host& h) : h(h) {}

  Error start(AttentionOptions opts, std::shared_ptr<attentionStorage> storage, Clock& clock) {
    return h.startPerception(std::move(opts), std::move(storage), clock);
  }
  std::shared_ptr<perceptionLoop> loop() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.perception;
  }
  // Runs fn(book) under the loop's lock.
  template <class F>
  auto withBook(F&& fn) {
    std::shared_ptr<perceptionLoop> l = loop();
    std::lock_guard<std::mutex> lock(l->mu);
    return fn(*l);
  }
  Error read(uint64_t generation, bool next, const Context& ctx = Background()) {
    return h.readAttention(ctx, generation, next);
  }
  // One play of the announcement loop, on the caller's thread.
  std::pair<std::vector<attentionTicket>, bool> play(attentionRequest request) {
    return h.playAttention(loop().get(), request);
  }
  attentionTurn turn(uint64_t generation) {
    std::lock_guard<std::mutex> lock(h.mu);
    return {.generation = generation, .serial = h.attentionSerial};
  }
  std::string note(uint64_t generation) { return h.attentionContextNote(generation); }
  uint64_t cancel() { return h.cancelAttention(); }
  // A turn made eligible the way a run's start makes it, then offered as its successful end.
  void offerAfterRun(uint64_t generation) {
    attentionTurn turn;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      ++h.attentionSerial;
      turn = {.generation = generation, .serial = h.attentionSerial};
      h.attentionEligible = turn;
    }
    h.offerAttention(turn);
  }
  void setRunning(bool v) {
    std::lock_guard<std::mutex> lock(h.mu);
    h.running = v;
  }
  uint64_t attentionID() {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.attentionID;
  }

 private:
  Host& h;
};

inline constexpr std::string_view secretToken = "secret-token-123456";

// Waits (real time, bounded) until pred holds; for effects of the host's own threads.
template <class P>
inline bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return pred();
}

class AttentionHostTest : public ::testing::Test {
 public:
  void SetUp() override { host->ConfigureLocalization(i18n::NewCurrent("en")); }
  // A deaf speaker left waiting by a failed test would hold the host's loops forever.
  void TearDown() override {
    speaker->release();
    storage->setHold(false);
  }

  AttentionOptions options() {
    AttentionOptions o;
    o.Path = "/attention/sense-attention.json";
    o.Redact = [](std::string_view text) {
      std::string out(text);
      bool changed = false;
      for (size_t at; (at = out.find(secretToken)) != std::string::npos; changed = true) {
        out.replace(at, secretToken.size(), "[redacted-credential]");
      }
      return std::pair{out, changed};
    };
    o.SourceActive = [this](const perception::Origin& origin) {
      std::lock_guard<std::mutex> lock(activeMu);
      return !inactive.contains(origin.Primitive);
    };
    return o;
  }
  void deactivate(std::string primitive) {
    std::lock_guard<std::mutex> lock(activeMu);
    inactive.insert(std::move(primitive));
  }
  perception::Observation obs(std::string id, std::string severity = "info") {
    perception::Observation o;
    o.ID = std::move(id);
    o.Source = "machine/disk";
    o.Kind = "threshold";
    o.Scope = "/" + o.ID;
    o.ObservedAt = clock.Now();
    o.ExpiresAt = clock.Now() + minutes(30);
    o.Summary = "summary of " + o.ID;
    o.Severity = std::move(severity);
    o.Origin.Primitive = "machine";
    return o;
  }
  // Opens a conversation session that listens automatically.
  uint64_t openListening() {
    hostProbe(*host).setVoice(core::VoiceMode::VoiceConversation, clock.Now());
    core::VoiceState v;
    v.Mode = core::VoiceMode::VoiceConversation;
    state->SetVoice(v);
    EXPECT_FALSE(host->OpenSession());
    return state->Snapshot().Generation;
  }
  bool inBook(const std::string& id) {
    return probe.withBook([&](perceptionLoop& l) {
      return l.book->records.contains(attentionKey{"machine/disk", id});
    });
  }
  // The play waits out the settle pause: the ticker, the idle wait and the pause are pending.
  void settle() {
    ASSERT_TRUE(clock.WaitForTimers(3));
    clock.Advance(attentionSettle);
  }
  std::vector<std::string> systemLines() {
    std::vector<std::string> out;
    for (const core::TranscriptEntry& e : state->Snapshot().Transcript) {
      if (e.Who == "system") out.push_back(e.Text);
    }
    return out;
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state = core::NewState();
  std::shared_ptr<noticeSpeaker> speaker = std::make_shared<noticeSpeaker>(state, clock);
  std::shared_ptr<memoryStorage> storage = std::make_shared<memoryStorage>();
  std::unique_ptr<Host> host = New(nullptr, state, speaker, clock);
  attentionProbe probe{*host};
  std::mutex activeMu;
  std::set<std::string> inactive;  // guarded by activeMu
};

}  // namespace qv::runtimehost
