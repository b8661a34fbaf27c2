/*
 * Implements the context-window table: loading it from the cache file, lookups, staleness and
 * refresh. LoadWindowTable and Refresh are the only writers of the catalog pointer and its time.
 * Each publishes a finished, immutable catalog under the write lock, while Lookup and Stale read
 * under the shared lock. Refresh downloads, parses, creates the folder and writes the file
 * atomically, in that order, and swaps the new table in only after every step has succeeded.
 */
#include "internal/llm/window_table.h"

#include <sys/stat.h>

#include <mutex>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/net/http.h"

namespace qv::llm {
namespace {

// The list is read whole; a file larger than a download can be is not the list.
constexpr size_t maxCatalogFile = maxCatalogBytes;

// Follows at most 10 redirects; used when the options carry no client.
std::shared_ptr<net::Client> plainClient() {
  net::ClientOptions opts;
  opts.CheckRedirect = net::FollowRedirects(10);
  return std::make_shared<net::Client>(std::move(opts));
}

}  // namespace

WindowTable::WindowTable(std::string path, WindowTableOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), cat_(std::make_shared<const ModelCatalog>()) {
  // Defaults are filled in here so Refresh can dereference opts_.HTTP and opts_.clock without
  // checks.
  if (!opts_.HTTP) opts_.HTTP = plainClient();
  if (opts_.clock == nullptr) opts_.clock = &RealClock();
}

// On every failure the empty table comes back with at_ still zero, which Stale reports as stale.
std::unique_ptr<WindowTable> LoadWindowTable(std::string path, WindowTableOptions opts) {
  auto t = std::make_unique<WindowTable>(path, std::move(opts));
  Result<std::string> text = ReadFile(path, maxCatalogFile);
  if (!text) return t;
  Result<ModelCatalog> cat = ReadModelCatalog(*text);
  struct stat st {};
  // If stat fails, the parsed catalog is dropped too, so the table never holds contents without a
  // time.
  if (!cat || stat(path.c_str(), &st) != 0) return t;
  std::unique_lock lock(t->mu_);
  t->cat_ = std::make_shared<const ModelCatalog>(std::move(*cat));
  t->at_ = Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  return t;
}

Result<std::string> WindowCachePath() {
  Result<std::string> cache = appdata::Cache();
  if (!cache) return cache.error();
  return *cache + "/model-catalog.json";
}

std::optional<int64_t> WindowTable::Lookup(std::string_view provider,
                                           std::string_view model) const {
  // Only the model is checked for emptiness. An empty provider gives a qualified key such as "/x",
  // which matches only if the catalog holds that literal key.
  model = TrimSpace(model);
  if (model.empty()) return std::nullopt;
  std::shared_ptr<const ModelCatalog> cat;
  {
    std::shared_lock lock(mu_);
    // The copied pointer keeps this catalog alive if Refresh swaps in another during the search,
    // so the lock is not held while searching.
    cat = cat_;
  }
  auto window = [&cat](std::string_view key) -> int64_t {
    auto it = cat->find(key);
    // A missing key and a zero window both give 0, so entries with no window fall through to the
    // next step.
    return it == cat->end() ? 0 : it->second.MaxInputTokens;
  };
  std::string qualified = Cat(TrimSpace(provider), "/", model);
  if (int64_t w = window(qualified); w > 0) return w;
  // With "p/x" at 200000 and "x" at 100000, ("p","x") stops at the qualified key and ("other","x")
  // at the bare one.
  if (int64_t w = window(model); w > 0) return w;
  // The map is in byte order, so the first key that fits is the smallest.
  std::string suffix = Cat("/", model);
  // With "a/m" at 128000 and "b/m" at 200000, model "m" reaches this scan and returns 128000 from
  // "a/m". The scan walks the whole map when nothing fits.
  for (const auto& [key, rec] : *cat) {
    if (rec.MaxInputTokens > 0 && std::string_view(key).ends_with(suffix)) {
      return rec.MaxInputTokens;
    }
  }
  return std::nullopt;
}

bool WindowTable::Stale(Time now) const {
  std::shared_lock lock(mu_);
  // A zero at_ means no load or refresh has succeeded.
  if (at_ == Time{}) return true;
  // The comparison is strict, so exactly 7 days after at_ is still fresh.
  return now - at_ > windowCacheMaxAge;
}

Result<std::string> fetchModelList(const Context& ctx, std::string_view url, net::Client& http,
                                   Clock& clock) {
  if (TrimSpace(url).empty()) return New("llm: the model list URL is required");
  // The timeout runs on the injected clock, so a fake clock can expire the download.
  auto [fctx, cancel] = WithTimeout(ctx, catalogDownloadLimit, clock);
  // The guard calls cancel on every return path below.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  net::Request req;
  req.URL = std::string(TrimSpace(url));
  Result<std::unique_ptr<net::Response>> res = http.Do(fctx, req);
  if (!res) return res.error();
  net::Response& resp = **res;
  // Any status other than 200 fails, including 304, and the body is closed before returning.
  if (resp.Status != 200) {
    resp.Body->Close();
    return Errorf("llm: model list: HTTP %d", resp.Status);
  }
  // A body longer than maxCatalogBytes is cut at that size. The cut text then fails to parse in
  // Refresh.
  Result<std::string> body = net::ReadAtMost(*resp.Body, maxCatalogBytes);
  resp.Body->Close();
  if (!body) return body.error();
  if (body->empty()) return New("llm: the model list came back empty");
  return body;
}

Error WindowTable::Refresh(const Context& ctx, std::string_view url) {
  Result<std::string> bytes = fetchModelList(ctx, url, *opts_.HTTP, *opts_.clock);
  if (!bytes) return bytes.error();
  Result<ModelCatalog> cat = ReadModelCatalog(*bytes);
  if (!cat) return cat.error();
  // The parent folder is created only when the path has one; a path with no slash, or whose only
  // slash is the first character, skips this step.
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = EnsureDir(path_.substr(0, slash), 0700)) return err;
  }
  // The downloaded bytes themselves are stored, so the file matches byte for byte what the server
  // sent.
  if (Error err = WriteFileAtomicTemp(path_, *bytes, "model-catalog-*.tmp", 0600)) return err;
  auto fresh = std::make_shared<const ModelCatalog>(std::move(*cat));
  // The time is read from the injected clock after the write has succeeded, and only then is the
  // lock taken for the swap.
  Time now = opts_.clock->Now();
  std::unique_lock lock(mu_);
  cat_ = std::move(fresh);
  at_ = now;
  return nullptr;
}

}  // namespace qv::llm
