#include "cmd/quenlith-voice/agent_lane.h"

#include <utility>

#include "cmd/quenlith-voice/startup_secrets.h"
#include "internal/base/strings.h"
#include "internal/llm/catalog.h"

namespace qv::cmd {

bool conversationReadyFor(const settings::Config& cfg, bool trusted, const std::string& storedKey,
                          bool signedIn) {
  if (TrimSpace(cfg.Endpoint).empty() || TrimSpace(cfg.Model).empty()) return false;
  const auto [provider, known] = llm::LookupProvider(cfg.Provider);
  if (known && llm::ProviderUsesAccount(cfg.Provider)) return signedIn;
  if (!known || llm::ProviderNeedsKey(cfg.Provider)) return trusted && !storedKey.empty();
  return true;
}

Result<modelAccess> modelAccessFor(const settings::Config& cfg,
                                   const settings::CredentialLoad& credentials,
                                   std::function<std::string()> accountToken) {
  modelAccess out;
  if (cfg.Endpoint.empty()) return out;
  Result<std::string> service = keyService(cfg.Endpoint);
  if (!service) return service.error();
  if (llm::ProviderUsesAccount(cfg.Provider)) {
    const bool signedIn = accountToken && !accountToken().empty();
    out.keys = std::make_shared<accountKeyStore>(accountToken ? std::move(accountToken)
                                                              : [] { return std::string(); });
    out.ready = conversationReadyFor(cfg, credentials.Trusted, "", signedIn);
    return out;
  }
  out.keys = credentials.Snapshot.ModelStore(*service);
  out.ready = conversationReadyFor(cfg, credentials.Trusted,
                                   credentials.Snapshot.ModelKey(*service), false);
  return out;
}

}  // namespace qv::cmd
