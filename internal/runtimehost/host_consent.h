#pragma once
// Tool-call consent: the agent's tool middleware that lets no call the security policy does not
// rate harmless run without the user's yes. It speaks the question under a reserved playback id,
// shows the pending confirmation in the shared state, and waits for one matching click on the
// card or, for a destructive file operation it can name, for the user to say a short phrase back
// (arbitrated by the host's final gate). A timeout, a cancel word, other speech, a stopped
// speech, an ended session, a closed host or a cancelled run all end the wait with a no, and the
// call does not run. The pending confirmation is cleared on every way out.
//
// The runtime assembly builds one with the host's `HostConsent` and gives `Middleware()` to the
// agent runtime.
//
// Threads: the middleware runs on the agent's tool thread and blocks it for at most the window
// (10 s spoken, 60 s click). It takes no lock of its own; the host's waits take the host's locks
// only briefly (see host.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agentcore/agent_tool.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/i18n/messages.h"

namespace qv::core {
class State;
}
namespace qv::security {
class Consents;
}

namespace qv::runtimehost {

class Speaker;

// How long a spoken confirmation and a click confirmation stay open once asked.
inline constexpr Duration voiceWindow = seconds(10);
inline constexpr Duration ConsentWindow = seconds(60);

// The channel a call is asked on.
struct window {
  std::string Kind;    // "voice" or "click"
  std::string Phrase;  // the words to say back; empty for a click
  std::string Speech;  // the question spoken
  Duration Expires{0};
};

// (accepted, error): an error always means not accepted.
using clickWait = std::function<std::pair<bool, Error>(
    const Context& ctx, uint64_t id, uint64_t generation, std::string_view digest, Time deadline)>;
using voiceWait = std::function<std::pair<bool, Error>(const Context& ctx, uint64_t id,
                                                       uint64_t generation, Time deadline)>;

struct ConsentMiddleware {
  std::shared_ptr<security::Consents> consents;
  std::shared_ptr<core::State> state;
  std::function<uint64_t()> reserve;
  std::function<Error(const Context& ctx, uint64_t id, std::string_view text)> announce;
  std::function<bool(std::string_view name, std::string_view args)> needsConsent;
  clickWait wait;
  voiceWait waitVoice;                       // absent: nothing can be confirmed by voice
  std::function<void(CancelFunc)> onWindow;  // absent: no revoker is installed
  std::function<i18n::Messages()> messages;  // absent: the Chinese catalog
  Clock* clock = &RealClock();

  // The agent tool middleware.
  agentcore::ToolMiddleware Middleware() const;

  // The channel of a call: spoken for a destructive operation the renderer can name, else a
  // click.
  window channel(std::string_view name, std::string_view args) const;
};

// The store, the state, the speaker's Reserve and Announce, the predicate and the click wait.
ConsentMiddleware NewConsentMiddleware(
    std::shared_ptr<security::Consents> consents, std::shared_ptr<core::State> state,
    std::shared_ptr<Speaker> speaker,
    std::function<bool(std::string_view, std::string_view)> needsConsent, clickWait wait);

// The digest a disclosure of `source` is confirmed under: lower-case hexadecimal SHA-256 of
// "disclosure:" followed by the source text.
std::string disclosureDigest(std::string_view source);

}  // namespace qv::runtimehost
