#pragma once
// Whether a live runtime can hold spoken conversations with the agent, and the model key store
// it talks to the model with. Pure functions of the configuration and the credentials; called
// on the assembling thread.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"

namespace qv::cmd {

// A conversation can run: endpoint and model set; an account-served provider needs a session;
// an unknown provider or one that needs a key needs a trusted, non-empty stored key; a known
// provider that needs no key is ready as it is.
bool conversationReadyFor(const settings::Config& cfg, bool trusted, const std::string& storedKey,
                          bool signedIn);

struct modelAccess {
  std::shared_ptr<settings::KeyStore> keys;  // null: no endpoint
  bool ready = false;
};

// The model key store and readiness for the configured endpoint. An endpoint whose key-service
// name cannot be derived is an error (the runtime cannot be built).
Result<modelAccess> modelAccessFor(const settings::Config& cfg,
                                   const settings::CredentialLoad& credentials,
                                   std::function<std::string()> accountToken);

}  // namespace qv::cmd
