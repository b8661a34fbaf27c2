#pragma once
// Model lists for the model pickers of the settings window and the onboarding guide: the models
// a language-model service offers, fetched with the right key (typed, the account session, or
// the stored key of the endpoint), with the last good list of the endpoint (model-lists.json in
// the cache folder) offered beside a failure. Also whether a model key is stored for an
// endpoint.
//
// Threads: both run on their caller's worker thread (the fetch waits on the network) and keep no
// state of their own; each cache update reads and rewrites the whole file atomically.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/i18n/messages.h"
#include "internal/settings/credentials.h"

namespace qv::cmd {

// The provider's models at `endpoint`; on a failure, the endpoint's remembered list (possibly
// empty) comes back with the error. `cachePath` empty: the data folder's model-lists.json.
std::pair<std::vector<std::string>, Error> fetchModelList(
    const Context& ctx, const i18n::Messages& m, const std::string& provider,
    const std::string& endpoint, const std::string& typedKey,
    const std::function<settings::CredentialLoad()>& credentials,
    const std::function<std::string()>& accountToken, const std::string& cachePath = "");

// Whether a trusted model key is stored for the endpoint's credential service.
bool modelKeySet(const std::string& endpoint, const settings::CredentialLoad& keys);

}  // namespace qv::cmd
