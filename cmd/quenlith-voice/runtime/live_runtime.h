#pragma once
// The live runtime: everything that depends on the configuration and the credentials, built as
// one piece by `buildLive` and closed as one piece by its close function. It holds the speech
// session, the conversation host with its speaker, the dictation lane with the history's repair
// hooks, the heartbeat cue, the senses, and the background tasks (the speech event pump, the
// journal restore). A runtime is never changed in place: a settings change builds a new one and
// stops the old one. `liveDeps` (live_deps.h) holds what outlives every runtime; start-up fills
// it once.
//
// Threads: buildLive runs on the caller's thread (the settings transaction holds the
// configuration lock). The close function runs once (liveRuntime::Stop), from any thread; it
// blocks until the journal restore and the event pump have ended. Once the host has closed it
// releases the memory: the host's run-record and request threads stop waiting for a write pass
// or a remembered fact, which go on to their end on the threads of `liveDeps::memoryGate`, so
// neither the close nor the host's going waits for a model. The quit closes that gate. The
// recovery recogniser's close runs on a thread of the `closers` pool that nothing waits for.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "cmd/quenlith-voice/runtime/live_deps.h"
#include "cmd/quenlith-voice/runtime/runtime_loops.h"
#include "cmd/quenlith-voice/speech/speech_assembly.h"
#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/reminders.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::usage {
class Store;
}
namespace qv::runtimehost {
class Host;
class VoiceControl;
}  // namespace qv::runtimehost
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

struct liveParts;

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
  std::vector<i18n::Phrase> notices;  // said in the language of the window that shows them
  Error err;
};

// Assembles one live runtime from `cfg`, the credential load and the secrets the credential
// layer knows.
liveBuild buildLive(liveDeps& d, const settings::Config& cfg,
                    const settings::CredentialLoad& credentials,
                    const std::vector<std::string>& known);

}  // namespace qv::cmd
