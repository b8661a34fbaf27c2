#pragma once
// Building the provider client of a profile: the key function that reads the key store before
// every request, the per-client session id, and an HTTP client that never follows redirects and
// whose transport checks every request body against the egress policy and bounds every answer.
// And `classify`, which turns any failure of a model call into the values callers compare.
//
// Limits: a request body may be 8,388,608 bytes; an answer 4,194,304 bytes in all; one line of
// an event stream 262,144 bytes.
//
// Threads: everything here may be called from any thread; a provider client serves concurrent
// calls. The key store and egress are shared with the caller and must be safe for concurrent
// use (they are).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/llm/client.h"
#include "internal/llm/profile.h"

namespace qv::settings {
class KeyStore;
}
namespace qv::security {
class Egress;
}

namespace qv::llm {

struct Provider;

inline constexpr size_t maxWireBody = 8388608;
inline constexpr size_t maxResponseBytes = 4194304;
inline constexpr size_t maxLineBytes = 262144;

// The provider client of `profile`, with its key read from `keys` before each request. An
// absent key store fails with "llm: key store is required"; `egress` may be null.
Result<std::shared_ptr<ProviderClient>> NewProvider(const Profile& profile,
                                                    std::shared_ptr<settings::KeyStore> keys,
                                                    std::shared_ptr<security::Egress> egress);

// The common constructor: the profile's row, name, endpoint, user agent and session header
// with the given key function.
Result<std::shared_ptr<ProviderClient>> buildProvider(const Profile& profile, KeyFunc key,
                                                      std::shared_ptr<security::Egress> egress);

// The key function of provider `id` at `endpoint`: none needed, optional or required, read
// from the store at every call, registered with the egress as a secret.
KeyFunc keyFunc(std::string_view id, std::string endpoint, std::shared_ptr<settings::KeyStore> keys,
                std::shared_ptr<security::Egress> egress);

// A key function that always returns `key`.
KeyFunc fixedKey(std::string key);

// An HTTP client over the egress transport; redirects are returned, not followed; no overall
// time limit (callers bound calls by context).
std::shared_ptr<net::Client> newHTTPClient(std::shared_ptr<security::Egress> egress);

// "ses_" and 26 characters of fresh randomness in lower-case base32.
std::string newSessionID();

// The row's name; for "custom", "custom:" and the first 8 hexadecimal digits of the SHA-256 of
// the endpoint.
std::string providerName(const Provider& row, std::string_view endpoint);

// The value a caller reports for a failure of a model call: the cancellation or deadline value,
// ErrKeyUnavailable, the key-not-found value (wrapped), ErrUnreachable, a StatusError, or
// ErrModelFailed.
Error classify(const Error& err);

}  // namespace qv::llm
