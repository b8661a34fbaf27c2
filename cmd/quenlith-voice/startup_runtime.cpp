/*
 * Holds the live conversation runtime in a mutex-guarded slot and installs or removes it as a
 * unit: the slot, the egress, the capability flags and, on the main thread, the desktop's runner
 * and ASR route. hostActions forwards each desktop action unchanged to the runtime host. stopLive
 * takes the runtime out of the slot before stopping it, so later readers see none.
 */
#include "cmd/quenlith-voice/startup_runtime.h"

#include <utility>

#include "internal/core/state.h"
#include "internal/desktop/app.h"
#include "internal/runtimehost/host.h"

namespace qv::cmd {
namespace {

// The conversation host as the desktop drives it.
class hostActions final : public desktop::runnerActions {
 public:
  explicit hostActions(std::shared_ptr<runtimehost::Host> h) : h(std::move(h)) {}
  Error ApplyVoice(core::VoiceCommand cmd) override { return h->ApplyVoice(cmd); }
  Error CancelTask() override { return h->CancelTask(); }
  Error ClearThread() override { return h->ClearThread(); }
  Error Close() override { return h->Close(); }
  Error ConfirmClick(uint64_t id, uint64_t generation, std::string digest) override {
    return h->ConfirmClick(id, generation, std::move(digest));
  }
  Error EndDictation() override { return h->EndDictation(); }
  Error EndSession() override { return h->EndSession(); }
  Error HandleSpeechEvent(const core::SpeechEvent& ev) override { return h->HandleSpeechEvent(ev); }
  Error Input(const Context& ctx, const core::Recognition& rec) override {
    return h->Input(ctx, rec);
  }
  Error OpenSession() override { return h->OpenSession(); }
  Error SetMuted(bool muted) override { return h->SetMuted(muted); }
  Error StartDictation() override { return h->StartDictation(); }
  Error StopSpeech() override { return h->StopSpeech(); }
  bool StopTask(std::string taskID) override { return h->StopTask(taskID); }

 private:
  const std::shared_ptr<runtimehost::Host> h;
};

}  // namespace

std::shared_ptr<liveRuntime> currentRuntime::get() const {
  std::lock_guard<std::mutex> lock(mu);
  return live;
}

void currentRuntime::set(std::shared_ptr<liveRuntime> l) {
  std::lock_guard<std::mutex> lock(mu);
  live = std::move(l);
}

std::shared_ptr<liveRuntime> currentRuntime::take() {
  std::lock_guard<std::mutex> lock(mu);
  // Leaves the slot empty, so a second take returns null and stopLive has nothing to stop.
  return std::exchange(live, nullptr);
}

Error installRuntime(currentRuntime& slot, liveDeps& d, desktop::App& app,
                     std::shared_ptr<liveRuntime> live, const uiRunner& onMain) {
  slot.set(live);
  d.setEgress(live ? live->egress : nullptr);
  if (d.state) {
    if (live) {
      d.state->SetCapabilities(live->dictationReady, live->conversationReady, live->readAloudReady);
    } else {
      d.state->SetCapabilities(false, false, false);
    }
  }
  // The lambda captures by reference, so onMain must run it before returning; the state updates
  // above happen first, on the calling thread.
  return onMain([&] {
    // A null runtime clears the runner and route, after the capabilities were all set to false.
    if (!live) {
      app.SetRunnerWithASRRoute(nullptr, nullptr);
      return;
    }
    app.SetRunnerWithASRRoute(std::make_shared<hostActions>(live->host), live->asrRoute);
    // An error starting attention is only logged, and only when a log function is set; it does not
    // fail the install.
    if (Error err = live->startAttention(); err && d.log) d.log("attention: " + err.Text());
  });
}

Error stopLive(currentRuntime& slot) {
  std::shared_ptr<liveRuntime> live = slot.take();
  return live ? live->Stop() : nullptr;
}

}  // namespace qv::cmd
