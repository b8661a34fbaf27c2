#pragma once
// Profile: one model endpoint as a caller uses it (catalog provider, normalised endpoint,
// model and the row's settings), built from the configuration or from a provider and an
// endpoint, and the request template every call starts from.
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::settings {
struct Config;
}

namespace qv::llm {

struct Profile {
  std::string Provider;  // catalog ID
  std::string Endpoint;  // normalised
  std::string Model;     // trimmed; never empty in a profile from ProfileFrom
  int64_t MaxTokens = 0;
  // The row's separate list endpoint when `Endpoint` is the row's default, else empty.
  std::string ModelsEndpoint;
  std::string SessionHeader;
  std::string UserAgent;
  bool NoThinking = false;  // every request asks the service to switch reasoning off

  // The template of a request: the model, the output-token limit when above 0, reasoning
  // switched off when `NoThinking`; nothing else. Callers add messages (and tools) to a copy.
  llm::Request Request() const;

  bool operator==(const Profile&) const = default;
};

// The profile of the configured model service: reads "auth", "provider", "endpoint" and
// "model". Fails for an auth other than empty or "api_key" (wrapping the settings' failure
// values), an unknown provider, a bad endpoint, or no model.
Result<Profile> ProfileFrom(const settings::Config& cfg);

// The profile of `provider` (empty: "custom") at `endpoint`, with no model; for model lists.
Result<Profile> ProfileForEndpoint(std::string_view provider, std::string_view endpoint);

// The endpoint trimmed, checked (http or https, a host, no user information, query or
// fragment) and without trailing "/"; otherwise the text is kept as typed.
Result<std::string> normalizeBaseURL(std::string_view raw);

}  // namespace qv::llm
