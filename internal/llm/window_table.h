#pragma once
// The context-window table: how many input tokens a provider's model accepts, from the public
// list of model prices and context windows kept in "model-catalog.json" in the cache folder.
// Start-up loads the file (a missing or broken file gives an empty, stale table) and, when the
// table is stale (never loaded, or older than 7 days), refreshes it once in the background;
// the runtime assembly looks the conversation model up when it builds the agent.
//
// A refresh downloads the list (at most 30 s and 32 MiB), reads it, writes it atomically over
// the cache file ("model-catalog-*.tmp" beside it, mode 0600, folder 0700) and only then swaps
// it in; any failure leaves the table and the file as they were.
//
// Threads: `Lookup` and `Stale` may run on any thread while `Refresh` runs on another. Lock:
// `mu_` (reader-writer) guards `cat_` and `at_`; a lookup copies the catalog pointer out under
// the read lock and reads the immutable catalog after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/model_catalog.h"

namespace qv::net {
class Client;
}

namespace qv::llm {

inline constexpr size_t maxCatalogBytes = 33554432;
inline constexpr Duration windowCacheMaxAge = hours(24 * 7);
inline constexpr Duration catalogDownloadLimit = seconds(30);

struct WindowTableOptions {
  // The client of the download; null: a plain client that follows redirects.
  std::shared_ptr<net::Client> HTTP;
  Clock* clock = nullptr;  // null: the real clock (the download limit and refresh times)
};

class WindowTable {
 public:
  WindowTable(std::string path, WindowTableOptions opts);

  // The window of `model` at `provider`: "provider/model", then "model", then the smallest key
  // (in byte order) ending in "/model"; entries with no window are skipped. Exact, case-sensitive.
  std::optional<int64_t> Lookup(std::string_view provider, std::string_view model) const;

  // Whether the table is older than 7 days at `now` (or was never loaded).
  bool Stale(Time now) const;

  // Downloads the list at `url` and makes it the table and the cache file.
  Error Refresh(const Context& ctx, std::string_view url);

  const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<WindowTable> LoadWindowTable(std::string path, WindowTableOptions opts);

  const std::string path_;
  WindowTableOptions opts_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ModelCatalog> cat_;  // guarded by mu_
  Time at_{};                                // guarded by mu_; zero: nothing loaded
};

// The table read from the cache file at `path`; never fails (a missing or broken file gives an
// empty table that is stale). Its time is the file's modification time.
std::unique_ptr<WindowTable> LoadWindowTable(std::string path, WindowTableOptions opts = {});

// "cache/model-catalog.json" in the data folder.
Result<std::string> WindowCachePath();

// The download of `Refresh`: a GET bounded by 30 s from `ctx`; status 200 only; at most 32 MiB
// read (the rest is left, so an oversized list fails to read); an empty body fails.
Result<std::string> fetchModelList(const Context& ctx, std::string_view url, net::Client& http,
                                   Clock& clock);

}  // namespace qv::llm
