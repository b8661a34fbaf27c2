/*
 * Fetches the model names a provider offers at an endpoint, and tells whether a stored model key
 * exists for an endpoint. fetchModelList checks the endpoint, resolves its profile and picks a
 * key, then lists through a cache file so that a failure can come back with the last good list.
 */
#include "cmd/quenlith-voice/settings/model_lists.h"

#include "cmd/quenlith-voice/settings/guide_services.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/appdata/paths.h"
#include "internal/base/gofmt.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/llm/model_list.h"
#include "internal/llm/profile.h"

namespace qv::cmd {

std::pair<std::vector<std::string>, Error> fetchModelList(
    const Context& ctx, const i18n::Messages& m, const std::string& provider,
    const std::string& endpoint, const std::string& typedKey,
    const std::function<settings::CredentialLoad()>& credentials,
    const std::function<std::string()>& accountToken, const std::string& cachePath) {
  if (Error err = endpointProblem(m, endpoint)) return {{}, err};
  Result<llm::Profile> profile = llm::ProfileForEndpoint(provider, endpoint);
  if (!profile) return {{}, profile.error()};
  // Key order: a typed key wins. Otherwise an account provider uses the session token, and any
  // other provider uses the stored key of the endpoint's service, read only from a trusted load.
  std::string key = typedKey;
  if (key.empty()) {
    if (llm::ProviderUsesAccount(provider)) {
      key = accountToken ? accountToken() : std::string();
      if (key.empty()) return {{}, Errorf("%w: no session yet", Error(llm::ErrKeyUnavailable))};
    } else if (Result<std::string> service = keyService(endpoint); service && credentials) {
      const settings::CredentialLoad keys = credentials();
      if (keys.Trusted) key = keys.Snapshot.ModelKey(*service);
    }
  }
  // A key that is still empty is an error only for providers that need one; the rest fetch without
  // a key.
  if (key.empty() && llm::ProviderNeedsKey(provider)) {
    return {{}, Errorf("%w: no key saved yet", Error(llm::ErrKeyUnavailable))};
  }
  // An empty cachePath resolves to the app data's model-lists location.
  std::string path = cachePath;
  if (path.empty()) {
    Result<std::string> p = appdata::ModelLists();
    if (!p) return {{}, p.error()};
    path = *p;
  }
  llm::RememberedList got =
      llm::ListModelsRemembered(ctx, *profile, key, llm::NewModelCache(path), RealClock().Now());
  // A cache that cannot be written costs only the fallback of a later failure.
  return {std::move(got.Models), got.Err};
}

// False when the endpoint maps to no key service, when the load is untrusted, or when the stored
// key is empty.
bool modelKeySet(const std::string& endpoint, const settings::CredentialLoad& keys) {
  Result<std::string> service = keyService(endpoint);
  if (!service) return false;
  return keys.Trusted && !keys.Snapshot.ModelKey(*service).empty();
}

}  // namespace qv::cmd
