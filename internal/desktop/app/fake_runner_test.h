#pragma once
// The conversation host as the desktop's tests play it: records what it was asked and answers
// scripted errors; `onCall` lets a test act on the shared state as the real host would.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/desktop/app/app.h"

namespace qv::desktop {

// A conversation host that records what it was asked and answers scripted errors.
class FakeRunner : public runnerActions {
 public:
  Error ApplyVoice(core::VoiceCommand c) override {
    return call("ApplyVoice " + std::to_string(static_cast<int>(c.Action)) + "@" +
                std::to_string(c.ExpectedRevision));
  }
  Error CancelTask() override { return call("CancelTask"); }
  Error ClearThread() override { return call("ClearThread"); }
  Error Close() override { return call("Close"); }
  Error ConfirmClick(uint64_t, uint64_t, std::string) override { return call("ConfirmClick"); }
  Error EndDictation() override { return call("EndDictation"); }
  Error EndSession() override { return call("EndSession"); }
  Error HandleSpeechEvent(const core::SpeechEvent& ev) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(ev);
    }
    return call("HandleSpeechEvent");
  }
  Error Input(const Context&, const core::Recognition&) override { return call("Input"); }
  Error OpenSession() override { return call("OpenSession"); }
  Error SetMuted(bool) override { return call("SetMuted"); }
  Error StartDictation() override { return call("StartDictation"); }
  Error StopSpeech() override { return call("StopSpeech"); }
  bool StopTask(std::string) override {
    call("StopTask");
    return true;
  }

  Error call(const std::string& what) {
    Error err;
    std::function<void(const std::string&)> hook;
    {
      std::unique_lock<std::mutex> lock(mu);
      calls.push_back(what);
      cv.notify_all();
      auto it = errors.find(what);
      if (it != errors.end()) err = it->second;
      hook = onCall;
    }
    // Outside the lock: a hook may play the host's part on the shared state or call the App.
    if (hook) hook(what);
    return err;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  bool WaitFor(const std::string& what) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5),
                       [&] { return std::find(calls.begin(), calls.end(), what) != calls.end(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;                  // guarded by mu
  std::map<std::string, Error> errors;             // guarded by mu
  std::vector<core::SpeechEvent> events;           // forwarded events; guarded by mu
  std::function<void(const std::string&)> onCall;  // set before use
};

}  // namespace qv::desktop
