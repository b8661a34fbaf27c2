#pragma once
// The dictation pages around fakes: a real history store in a temporary folder, a real App with
// scripted hooks, a fake clock, and a host whose posts, threads and worker jobs queue up until
// the test runs them, so every step between the UI thread and the jobs is in the test's hands.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {

// The player as the pages see it: records plays and stops, and ends a play when told.
class fakePlayer : public DictationAudio {
 public:
  Error Play(std::string file, std::function<void()> done) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail) return qv::New("no system player at /usr/bin/player");
    plays.push_back(file);
    dones.push_back(std::move(done));
    return nullptr;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu);
    ++stops;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::string> plays;
  std::vector<std::function<void()>> dones;
  int stops = 0;
};

// A runner that can translate again, and records what it was asked.
class translatingRunner : public FakeRunner, public dictationTranslationRunner {
 public:
  Error RetryDictationTranslation(const Context&, uint64_t, TranslationRetry r) override {
    asked.push_back(r);
    return answer;
  }
  std::vector<TranslationRetry> asked;
  Error answer;
};

// A record built field by field (the record has no defaults for designated initialisers).
inline dictationRecord record(std::string id, std::string text, std::string heard,
                              std::string outcome, std::string recording = "",
                              std::string target = "") {
  dictationRecord r;
  r.ID = std::move(id);
  r.Text = std::move(text);
  r.Heard = std::move(heard);
  r.Outcome = std::move(outcome);
  r.Recording = std::move(recording);
  r.TargetLanguage = std::move(target);
  return r;
}

struct pagesFixture {
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock{FromUnixNano(1'760'000'000'000'000'000)};
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = EnglishApp(nullptr, state.get());
  std::shared_ptr<dictation::history::Store> store;
  std::shared_ptr<fakePlayer> player = std::make_shared<fakePlayer>();

  std::deque<std::function<void()>> posted, spawned;
  std::deque<std::function<Error()>> jobs;
  bool workerTakes = true;
  std::string errText, voiceErr;
  Time voiceErrAt;
  std::set<std::string> retrying;
  bool saving = false;
  std::atomic<bool> restart{false};
  bool langOpen = false;
  ui::ListState list;
  int savedRow = 0;
  std::string clipboard;
  bool clipboardFails = false;
  Result<int> dialogAnswer = 1;
  std::vector<ui::MessageDialogOptions> dialogs;
  int invalidations = 0, refreshes = 0, stripRefreshes = 0, relayouts = 0, previewCancels = 0;
  std::vector<int> opened;

  // The configuration.
  std::string keep, cap, target;
  std::vector<std::string> words;
  Error setterErr, applyErr;
  bool applyRestart = false;
  std::vector<std::pair<std::string, std::string>> setterCalls, drafts;
  std::vector<std::vector<std::string>> applied;

  std::unique_ptr<dictationPages> pages;

  pagesFixture() {
    auto history = dictation::history::Open(dir.Join("history.jsonl"), dir.Join("rec"));
    EXPECT_TRUE(history) << history.error().Text();
    store = std::shared_ptr<dictation::history::Store>(std::move(*history));
    app->SetDictationHistory(store);
    app->SetDictationAudio(player);

    dictationHost h;
    h.app = app.get();
    h.clock = &clock;
    h.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    h.spawn = [this](std::function<void()> fn) { spawned.push_back(std::move(fn)); };
    h.enqueue = [this](std::function<Error()> j) {
      if (!workerTakes) return false;
      jobs.push_back(std::move(j));
      return true;
    };
    h.invalidate = [this] { ++invalidations; };
    h.refresh = [this] { ++refreshes; };
    h.clipboard = [this](std::string_view t) -> Error {
      if (clipboardFails) return qv::New("clipboard refused");
      clipboard = std::string(t);
      return nullptr;
    };
    h.dialog = [this](const ui::MessageDialogOptions& o) {
      dialogs.push_back(o);
      return dialogAnswer;
    };
    h.cancelVoicePreview = [this] { ++previewCancels; };
    h.openSettings = [this](int t) { opened.push_back(t); };
    h.refreshStrip = [this] { ++stripRefreshes; };
    h.relayoutStrip = [this] { ++relayouts; };
    h.settings.historyKeep = [this] { return keep; };
    h.settings.audioCap = [this] { return cap; };
    h.settings.targetLanguage = [this] { return target; };
    h.settings.hotwords = [this] { return words; };
    auto setter = [this](std::string key, std::string* field) {
      return [this, key, field](std::string v) -> Error {
        setterCalls.emplace_back(key, v);
        if (setterErr) return setterErr;
        *field = v;
        return nullptr;
      };
    };
    h.settings.setHistoryKeep = setter("dictation_history_keep", &keep);
    h.settings.setAudioCap = setter("dictation_audio_cap", &cap);
    h.settings.setTargetLanguage = setter("dictation_target_language", &target);
    h.settings.applyHotwords = [this](std::vector<std::string> w) {
      return [this, w] {
        applied.push_back(w);
        if (!applyErr) words = w;
        return std::pair<bool, Error>{applyRestart, applyErr};
      };
    };
    h.settings.draft = [this](std::string_view k, std::string v) {
      drafts.emplace_back(std::string(k), v);
    };
    h.errText = &errText;
    h.retrying = &retrying;
    h.saving = &saving;
    h.restartRequired = &restart;
    h.langMenuOpen = &langOpen;
    h.voiceErr = &voiceErr;
    h.voiceErrAt = &voiceErrAt;
    h.list = &list;
    h.savedRow = [this] { return savedRow; };
    pages = std::make_unique<dictationPages>(std::move(h));
  }

  // The current voice: dictation `id`.
  void dictating(uint64_t id) {
    core::VoiceState v;
    v.ID = id;
    v.Mode = core::VoiceMode::VoiceDictation;
    state->SetVoice(v);
  }

  // Runs what was posted to the UI thread, also what that posts in turn.
  void drain() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  // Runs the threads started so far (each to its end), then the UI thread's share.
  void runThreads() {
    while (!spawned.empty()) {
      auto fn = std::move(spawned.front());
      spawned.pop_front();
      fn();
    }
    drain();
  }
  void runJobs() {
    while (!jobs.empty()) {
      auto fn = std::move(jobs.front());
      jobs.pop_front();
      EXPECT_FALSE(fn());
    }
    drain();
  }

  // Appends a record `minutes` after the fixture's start; with `audio` bytes of recording.
  dictationRecord add(std::string id, std::string text, std::string outcome, int minutes = 0,
                      int64_t audio = -1) {
    dictationRecord r;
    r.ID = std::move(id);
    r.Time = clock.Now() + std::chrono::minutes(minutes);
    r.Text = std::move(text);
    r.Heard = r.Text;
    r.Outcome = std::move(outcome);
    r.Method = "paste";
    if (audio >= 0) {
      r.Recording = "dictation-" + r.ID + ".wav";
      std::filesystem::create_directories(dir.Join("rec"));
      std::ofstream(dir.Join("rec/" + r.Recording)) << std::string(static_cast<size_t>(audio), 'a');
    }
    EXPECT_FALSE(store->Append(r));
    return r;
  }
};

}  // namespace qv::desktop
