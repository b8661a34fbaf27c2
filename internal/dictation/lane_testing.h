#pragma once
// The lane under test with its fakes: the lane's recognisers (a stream and its opener, a
// retranscriber), a temporary recordings folder, a fake clock (the wait for late text and every
// time limit run on it), an inserter whose front application is "app.one", and a log of what the
// lane reported (begin, end, phases, outcomes) in order.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/core/speech.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/dictation/lane.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation {

inline constexpr char frontApp[] = "app.one";

// `secs` of 16 kHz audio: a voiced tone, or silence when amp is 0.
inline core::PCM tone(double secs, float amp = 0.3f) {
  core::PCM pcm;
  pcm.Rate = 16000;
  pcm.Samples.resize(static_cast<size_t>(secs * 16000));
  for (size_t i = 0; i < pcm.Samples.size(); ++i) {
    pcm.Samples[i] = amp * static_cast<float>(std::sin(2 * M_PI * 220 * i / 16000.0));
  }
  return pcm;
}

// A capture stream whose Finish answers by script; Write and Abort are counted.
class fakeStream final : public UtteranceStream {
 public:
  explicit fakeStream(std::function<qv::Result<std::string>(const Context&)> finish)
      : finish_(std::move(finish)) {}
  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++aborts_;
  }
  qv::Result<std::string> Finish(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++finishes_;
    }
    return finish_(ctx);
  }
  void Write(const core::PCM& pcm) override {
    std::lock_guard<std::mutex> lock(mu_);
    samples_ += pcm.Samples.size();
  }
  size_t Samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  int Aborts() {
    std::lock_guard<std::mutex> lock(mu_);
    return aborts_;
  }
  int Finishes() {
    std::lock_guard<std::mutex> lock(mu_);
    return finishes_;
  }

 private:
  std::function<qv::Result<std::string>(const Context&)> finish_;
  std::mutex mu_;
  size_t samples_ = 0;  // guarded by mu_
  int aborts_ = 0;      // guarded by mu_
  int finishes_ = 0;    // guarded by mu_
};

// Opens the streams it is given, one per call (none once they run out); `before` runs first.
class fakeOpener final : public StreamOpener {
 public:
  std::function<void(const Context&)> before;
  void Add(std::shared_ptr<UtteranceStream> s) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.push_back(std::move(s));
  }
  std::shared_ptr<UtteranceStream> OpenStream(const Context& ctx) override {
    if (before) before(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    if (streams_.empty()) return nullptr;
    std::shared_ptr<UtteranceStream> s = std::move(streams_.front());
    streams_.erase(streams_.begin());
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<UtteranceStream>> streams_;  // guarded by mu_
};

// Recognises recordings by script and records each call with the time limit it was given.
class fakeRetranscriber final : public Retranscriber {
 public:
  using Script = std::function<qv::Result<std::string>(const Context&, const std::string& path)>;
  struct Call {
    std::string path;
    Duration limit;  // the context's deadline less the time of the call
  };
  fakeRetranscriber(qv::testing::FakeClock& clock, Script script)
      : clock_(clock), script_(std::move(script)) {}
  qv::Result<std::string> Retranscribe(const Context& ctx, const std::string& path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({path, ctx.Deadline() ? *ctx.Deadline() - clock_.Now() : Duration::max()});
    }
    return script_(ctx, path);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  qv::testing::FakeClock& clock_;
  Script script_;
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

// A cloud polisher that translates into "[ja]…", or fails every call when `fails` is set.
inline std::shared_ptr<fakePolisher> translator(qv::testing::FakeClock& clock, bool fails = false) {
  return std::make_shared<fakePolisher>(
      clock, [fails](const Context&, const std::string& p) -> qv::Result<std::string> {
        if (fails) return Error(Sentinel{"model: unavailable"});
        return "[ja]" + p;
      });
}

// The same translator, each call first held at `gate` until the test opens it.
inline std::shared_ptr<fakePolisher> gatedTranslator(qv::testing::FakeClock& clock,
                                                     testGate& gate) {
  return std::make_shared<fakePolisher>(
      clock, [&gate](const Context& ctx, const std::string& p) -> qv::Result<std::string> {
        if (Error err = gate.Pass(ctx)) return err;
        return "[ja]" + p;
      });
}

class laneRig {
 public:
  laneRig() {
    ::mkdir(recordDir().c_str(), 0700);
    inserter->front = frontApp;
    inserter->insertion.Method = Method::Accessibility;
    opts.Inserter = inserter;
    opts.RecordDir = recordDir();
    opts.Clock = &clock;
    opts.OnBegin = [this] { note("begin"); };
    opts.OnEnd = [this] { note("end"); };
    opts.OnOutcome = [this](const Result& r) {
      if (outcomeHook) outcomeHook(r);
      std::lock_guard<std::mutex> lock(mu);
      log.push_back("outcome:" + std::string(OutcomeText(r.Outcome)));
      results.push_back(r);
      cv.notify_all();
    };
  }
  ~laneRig() { lane.reset(); }

  // Makes the lane from `opts`; the phase hook writes "phase:<phase>:<target>:<cancellable>".
  Lane& Start() {
    lane = NewLane(opts);
    lane->SetOnPhase([this](const std::string& phase, const std::string& target, bool c) {
      note(Cat("phase:", phase, ":", target, ":", c ? "1" : "0"));
    });
    return *lane;
  }

  // Waits until `n` outcomes have been reported (bounded only to catch a hang).
  std::vector<Result> WaitOutcomes(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, hangLimit, [&] { return results.size() >= n; })) {
      ADD_FAILURE() << "waited in vain for " << n << " outcomes";
    }
    return results;
  }
  // The next outcome after those seen so far.
  Result Next() {
    std::vector<Result> all = WaitOutcomes(seen + 1);
    return all.size() > seen ? all[seen++] : Result{};
  }
  std::vector<Result> Outcomes() {
    std::lock_guard<std::mutex> lock(mu);
    return results;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  void note(std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(what));
  }

  std::string recordDir() const { return dir.Join("rec"); }
  std::vector<std::string> Recordings() const { return qv::testing::ListDir(recordDir()); }

  // One dictation from Begin to its outcome: the segments, then End without awaiting.
  Result Dictate(const std::vector<std::string>& segments) {
    EXPECT_FALSE(lane->Begin(Background(), frontApp));
    for (const std::string& s : segments) lane->Append(Segment{s});
    lane->End(Background(), false);
    return Next();
  }

  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
  LaneOptions opts;
  // Runs at the start of the outcome hook, on the lane's thread.
  std::function<void(const Result&)> outcomeHook;
  std::unique_ptr<Lane> lane;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // guarded by mu
  std::vector<Result> results;   // guarded by mu
  size_t seen = 0;               // the test thread's own
};

}  // namespace qv::dictation
