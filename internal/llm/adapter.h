#pragma once
// The model adapter, through which components outside the agent (the memory layer, the cloud
// dictation polisher) use a language model for plain text: `core::Model` over the provider
// client of a profile, with the egress's preparation of every batch and the recording of token
// usage. And the probe, which checks a profile and key with one tiny request before the
// settings window or the onboarding guide saves a model service.
//
// The adapter holds no state between calls and may serve several `Stream` calls at once; the
// events of a call reach `emit` on the caller's thread, in order. The probe builds and drops
// its own client.

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/model.h"
#include "internal/llm/profile.h"

namespace qv::core {
class UsageRecorder;
}
namespace qv::settings {
class KeyStore;
}
namespace qv::security {
class Egress;
}

namespace qv::llm {

// A `core::Model` over the provider of `profile`. Messages of role "system", "user" and
// "assistant" (trimmed) become one text block each; any other role fails the call with
// "llm: message N has an unsupported role \"r\"". Text deltas become "text" events, finished
// tool-use blocks "tool" events ("{}" for blank arguments), a successful stream one "done";
// failures are reported through `classify`. The last usage report of a call is recorded, also
// when the call fails after it. `egress` and `usage` may be null.
Result<std::unique_ptr<core::Model>> NewModel(const Profile& profile,
                                              std::shared_ptr<settings::KeyStore> keys,
                                              std::shared_ptr<security::Egress> egress,
                                              std::shared_ptr<core::UsageRecorder> usage);

struct ProbeOptions {
  Duration Limit = seconds(15);  // how long the service may take to answer
  Clock* clock = nullptr;        // null: the real clock
};

// Null when the service answered one request ("ping", one output token) with `key`. No answer
// within the limit gives ErrUnreachable; other failures go through `classify`.
Error Probe(const Context& ctx, const Profile& profile, const std::string& key,
            ProbeOptions opts = {});

}  // namespace qv::llm
