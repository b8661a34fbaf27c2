#pragma once
// Model lists: which model ids a service offers, for the pickers of the settings window and the
// onboarding guide, and the small cache file ("model-lists.json" in the cache folder) that
// remembers the last good list of each endpoint, so a later failed listing can still offer it.
//
// Cache file: {"version": 1, "lists": {"<endpoint>": {"models": [...], "fetched_at": "<RFC 3339
// with the local offset>"}}}, at most 20 endpoints (the oldest listing goes first). A missing,
// broken or foreign file (another version) reads as empty and is replaced at the next
// `Remember`. The file is replaced atomically (folder 0700, file 0600).
//
// Threads: listing functions may run on any thread. The cache keeps no state in memory and
// takes no lock: two `Remember` calls at once may lose one update (the last write wins).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/profile.h"

namespace qv::security {
class Egress;
}

namespace qv::llm {

inline constexpr int modelCacheVersion = 1;
inline constexpr size_t modelCacheLimit = 20;

struct ListOptions {
  Duration Limit = seconds(10);  // how long a listing may take
  Clock* clock = nullptr;        // null: the real clock
};

// The model ids the profile's service offers, cleaned, in its order. `key` is the key to send
// (the account session for the maker's service). Uses the row's separate list endpoint when the
// profile has one. Failures: ErrNoModelList, ErrUnreachable (also when the limit passes), a
// StatusError, ErrModelFailed, the caller's cancellation.
Result<std::vector<std::string>> ListModels(const Context& ctx, const Profile& profile,
                                            const std::string& key, ListOptions opts = {});

// The listing of the maker's service: a GET of the endpoint answering {"models": [...]}.
Result<std::vector<std::string>> listGatewayModels(const Context& ctx, const std::string& endpoint,
                                                   const std::string& key,
                                                   std::shared_ptr<security::Egress> egress,
                                                   ListOptions opts = {});

// Each id trimmed, empty ones and repeats dropped (the first stays), order kept.
std::vector<std::string> cleanModelIDs(const std::vector<std::string>& ids);

class ModelCache {
 public:
  explicit ModelCache(std::string path) : path_(std::move(path)) {}

  // A copy of the list remembered for `endpoint`, or nothing.
  std::optional<std::vector<std::string>> Load(std::string_view endpoint) const;
  // Remembers `models` for `endpoint` as listed at `now`, dropping the oldest lists beyond 20.
  Error Remember(std::string_view endpoint, const std::vector<std::string>& models, Time now) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ModelCache NewModelCache(std::string path);

// A listing with the cache behind it: a fresh list is remembered under `profile.Endpoint`; a
// failed one falls back to the remembered list, which comes back beside the failure.
struct RememberedList {
  std::vector<std::string> Models;
  bool FromCache = false;  // `Models` is the remembered list
  Error Err;               // the listing's failure (Models may still hold the remembered list)
  Error CacheErr;          // the cache could not be written; worth a log line only
};
RememberedList ListModelsRemembered(const Context& ctx, const Profile& profile,
                                    const std::string& key, const ModelCache& cache, Time now,
                                    ListOptions opts = {});

}  // namespace qv::llm
