#pragma once
// The live runtime: everything that depends on the configuration and the credentials, built as
// one piece by `buildLive` and closed as one piece by its close function. It holds the speech
// session, the conversation host with its speaker, the dictation lane with the history's repair
// hooks, the heartbeat cue, the senses, and the background tasks (the speech event pump, the
// journal restore). A runtime is never changed in place: a settings change builds a new one and
// stops the old one. `liveDeps` holds what outlives every runtime; start-up fills it once.
//
// Threads: buildLive runs on the caller's thread (the settings transaction holds the
// configuration lock). The close function runs once (liveRuntime::Stop), from any thread; it
// blocks until the journal restore and the event pump have ended. `retryMu` and `egressMu` of
// liveDeps are leaves held for a copy or an assignment only; nothing is called under them
// (guardAccountToken calls the token function before it takes egressMu). The recovery
// recogniser's close runs on a thread of the `closers` pool that nothing waits for.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/dictation_recovery.h"
#include "cmd/quenlith-voice/runtime_loops.h"
#include "cmd/quenlith-voice/speech_assembly.h"
#include "cmd/quenlith-voice/voice_plan.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/state.h"
#include "internal/desktop/app.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"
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
class Host;
class VoiceControl;
}  // namespace qv::runtimehost
namespace qv::speech {
class Notifications;
}
namespace qv::sense {
class Registry;
}
namespace qv::dictation {
class Inserter;
}
namespace qv::extension {
class Registry;
}
namespace qv::skills {
class Catalog;
}
namespace qv::memory {
class Memory;
}

namespace qv::cmd {

class dictationHostLane;
class voiceControl;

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
  std::vector<std::string> notices;
  Error err;
};

struct liveDeps {
  std::shared_ptr<core::State> state;  // the one observable state
  std::optional<runtimehost::Reminders> reminders;
  core::Meter* meter = nullptr;
  std::string root;      // the model root folder
  std::string manifest;  // the model-pack manifest
  std::shared_ptr<modelpack::Installer> models;
  Error rootErr;           // the model root could not be prepared
  std::string rootNotice;  // the notice that goes with rootErr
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

struct liveParts;
class dictationRepairs;

// Installs the repair actions as the history's three hooks, owned by `owner`.
void installRepairHooks(liveDeps& d, std::shared_ptr<dictationRepairs> repairs, const void* owner);

struct liveRuntime {
  ~liveRuntime();

  std::shared_ptr<runtimehost::Host> host;  // always present
  std::shared_ptr<dictationHostLane> dictationLane;
  std::shared_ptr<dictation::Inserter> inserter;
  bool cloudASR = false;
  std::function<desktop::ASRRoute()> asrRoute;
  bool dictationReady = false;
  bool conversationReady = false;
  bool readAloudReady = false;
  std::string polishProblem;
  std::shared_ptr<sense::Registry> senses;
  std::shared_ptr<extension::Registry> extensions;
  std::shared_ptr<skills::Catalog> skills;
  std::shared_ptr<runtimehost::VoiceControl> voice;
  std::shared_ptr<voiceControl> control;  // the running cloud voice's voices; none on-device
  settings::CredentialLoad keys;
  std::shared_ptr<security::Egress> egress;
  std::shared_ptr<memory::Memory> mem;
  std::shared_ptr<usage::Store> usage;
  std::function<Error()> close;

  // Runs `close` once; a second call returns the first result.
  Error Stop();
  // Starts the host's attention store over state/sense-attention.json.
  Error startAttention();

  std::shared_ptr<liveParts> parts;  // what the close function closes

 private:
  std::once_flag once;
  Error err;
};

struct liveBuild {
  std::unique_ptr<liveRuntime> live;  // null on failure
  std::vector<std::string> notices;
  Error err;
};

// Assembles one live runtime from `cfg`, the credential load and the secrets the credential
// layer knows.
liveBuild buildLive(liveDeps& d, const settings::Config& cfg,
                    const settings::CredentialLoad& credentials,
                    const std::vector<std::string>& known);

}  // namespace qv::cmd
