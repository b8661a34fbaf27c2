#pragma once
// What outlives every live runtime: `liveDeps` holds the long-lived components, the seams of
// this program and the history's hooks of the active runtime; start-up fills it once and every
// buildLive reads it. Beside it the vocabulary (`liveWords`) and the pool of threads that close
// what nobody waits for (`closerPool`).
//
// Threads: `retryMu` and `egressMu` of liveDeps are leaves held for a copy or an assignment
// only; nothing is called under them (guardAccountToken calls the token function before it
// takes egressMu). liveWords is read and set from any thread under its read-write lock;
// closerPool's Go may be called from any thread. The memory gate runs the write passes and
// remembered facts of every runtime's memory on threads of its own, so that those of a runtime a
// settings change closed still end; the quit closes it (startupWiring::stop), which ends their
// model calls and joins those threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/runtime/runtime_loops.h"
#include "cmd/quenlith-voice/speech/speech_assembly.h"
#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "internal/base/result.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/memory/gate.h"
#include "internal/runtimehost/reminders.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::audio {
class Device;
}
namespace qv::core {
class Meter;
}
namespace qv::modelpack {
class Installer;
}
namespace qv::settings {
class Vault;
}
namespace qv::telemetry {
class Client;
}
namespace qv::usage {
class Store;
}
namespace qv::thread {
class Line;
}
namespace qv::localmodel {
class Manager;
}
namespace qv::llm {
class WindowTable;
}
namespace qv::runtimehost {
class VoiceControl;
}
namespace qv::speech {
class Notifications;
}
namespace qv::dictation {
class Inserter;
}

namespace qv::cmd {

// The vocabulary under a read-write lock; its Get goes to recognisers, polishers and the agent.
class liveWords {
 public:
  std::vector<std::string> Get() const;
  void Set(std::vector<std::string> words);

 private:
  mutable std::shared_mutex mu;
  std::vector<std::string> words;  // guarded by mu
};

// Threads that close things nobody waits for; joined when the pool goes (the end of the
// program), finished ones on the next Go.
class closerPool {
 public:
  ~closerPool();
  void Go(std::function<void()> fn);

 private:
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;  // mu
};

// The history's hooks of the active runtime, as the desktop calls them.
using retryHook = std::function<Result<desktop::RetryResult>(const dictation::history::Record&)>;
using retranscribeHook = std::function<Result<std::string>(const dictation::history::Record&)>;

struct speechFactoryResult {
  speechParts speech;
  std::shared_ptr<runtimehost::VoiceControl> voice;
  std::vector<i18n::Phrase> notices;
  Error err;
};

struct liveDeps {
  std::shared_ptr<core::State> state;  // the one observable state
  std::optional<runtimehost::Reminders> reminders;
  core::Meter* meter = nullptr;
  std::string root;      // the model root folder
  std::string manifest;  // the model-pack manifest
  std::shared_ptr<modelpack::Installer> models;
  Error rootErr;            // the model root could not be prepared
  i18n::Phrase rootNotice;  // the notice that goes with rootErr
  // The packs start-up's check has just hashed and found installed; the first runtime's
  // engines do not hash them again, later ones do. Like `models`, `rootErr` and `rootNotice`,
  // written once more by that check, under the configuration lock.
  std::set<std::string> verified;
  i18n::Current messages;
  std::shared_ptr<liveWords> words = std::make_shared<liveWords>();
  std::shared_ptr<std::atomic<bool>> appStyleOff;
  std::shared_ptr<settings::Vault> vault;
  std::function<std::string()> accountToken;
  std::function<void()> accountExpire;
  std::shared_ptr<telemetry::Client> report;
  std::function<void(const core::SpeechEvent&)> handle;  // every speech event
  std::shared_ptr<usage::Store> usage;
  std::shared_ptr<thread::Line> thread;
  std::shared_ptr<localmodel::Manager> local;
  std::shared_ptr<llm::WindowTable> windows;

  mutable std::mutex retryMu;
  retryHook retry;                  // retryMu
  retranscribeHook retranscribe;    // retryMu
  retryHook deliver;                // retryMu
  const void* hookOwner = nullptr;  // retryMu: the runtime whose hooks are installed

  mutable std::mutex egressMu;
  std::shared_ptr<security::Egress> egress;  // egressMu: the active runtime's policy

  std::once_flag threadNoticed;
  std::function<speechFactoryResult(const settings::Config&, const voicePlan&,
                                    const settings::CredentialSnapshot&,
                                    std::shared_ptr<security::Egress>)>
      speechFactory;                     // replaces buildSpeech when set
  audio::Device* audioDevice = nullptr;  // absent: no audio
  speech::Notifications* notifications = nullptr;

  // The voice summary the agent is told (the configuration, whether a cloud voice router
  // exists); none when absent.
  std::function<std::string(const settings::Config&, bool cloud)> voiceNote;

  // ---- seams of this program ----
  lineLog log = stderrLine;   // the error stream
  speechEndpoints endpoints;  // where cloud speech clients connect (tests)
  // The dictation inserter; the desktop's native one when empty.
  std::function<std::shared_ptr<dictation::Inserter>()> newInserter;
  std::shared_ptr<closerPool> closers = std::make_shared<closerPool>();
  // What the memories of every runtime share over the memory folder: the one write pass, and the
  // threads that carry a closed runtime's memory work to its end; closed at the quit.
  std::shared_ptr<memory::Gate> memoryGate = std::make_shared<memory::Gate>();

  // ---- small operations, safe on any thread ----
  std::string currentAccountToken() const;
  bool appStyleOn() const;
  void reportFeature(std::string_view feature) const;
  accountSession speechSession() const;
  void setRetry(retryHook fn);
  void setRetranscribe(retranscribeHook fn);
  void setDeliver(retryHook fn);
  retryHook currentRetry() const;
  retranscribeHook currentRetranscribe() const;
  retryHook currentDeliver() const;
  void setEgress(std::shared_ptr<security::Egress> e);
  void guardAccountToken();
};

class dictationRepairs;

// Installs the repair actions as the history's three hooks, owned by `owner`.
void installRepairHooks(liveDeps& d, std::shared_ptr<dictationRepairs> repairs, const void* owner);

}  // namespace qv::cmd
