/*
 * Lists model ids by two routes: a plain GET for the "quenlith" provider, or the provider client's
 * own lister for the rest. Both routes run under a time limit, and both return ids passed through
 * cleanModelIDs. ModelCache keeps nothing in memory. Each Load or Remember rereads the whole file,
 * and Remember rewrites it whole. ListModelsRemembered joins the two parts: a successful listing
 * is written to the cache, and a failed one is answered from it.
 */
#include "internal/llm/model_list.h"

#include <algorithm>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/llm/client.h"
#include "internal/llm/errors.h"
#include "internal/llm/json_text.h"
#include "internal/llm/provider.h"
#include "internal/net/http.h"
#include "internal/security/egress.h"

namespace qv::llm {
namespace {

// A cache file is small; anything larger is not ours.
constexpr size_t maxCacheFile = size_t{16} << 20;

// fetchedAt is kept as the stored text and parsed only when the oldest list has to be found.
struct CacheList {
  std::vector<std::string> models;
  std::string fetchedAt;
};
using CacheLists = std::map<std::string, CacheList, std::less<>>;

// The key is registered as a secret so the egress can find it in outgoing text. A blank or
// all-space key is not registered.
std::shared_ptr<security::Egress> listingEgress(const std::string& key) {
  std::shared_ptr<security::Egress> egress = security::NewEgress();
  if (!TrimSpace(key).empty()) egress->AddSecret(key);
  return egress;
}

// The file's lists; empty for a missing, unreadable, broken or foreign file.
CacheLists readCache(const std::string& path) {
  CacheLists out;
  Result<std::string> text = ReadFile(path, maxCacheFile);
  if (!text) return out;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  int64_t version = 0;
  // A non-null error from GetInt64 means a missing or non-integer version. That, or any other
  // version, makes the whole file read as empty.
  if (json::GetInt64(*doc, "version", &version) || version != modelCacheVersion) return out;
  auto lists = doc->find("lists");
  if (lists == doc->end() || lists->is_null()) return out;
  if (!lists->is_object()) return out;
  for (const auto& [endpoint, rec] : lists->items()) {
    CacheList l;
    if (!rec.is_object() || json::GetStrings(rec, "models", &l.models) ||
        json::GetString(rec, "fetched_at", &l.fetchedAt)) {
      return CacheLists{};  // a record of the wrong shape spoils the file, as a decoder would
    }
    out[endpoint] = std::move(l);
  }
  return out;
}

// When a list was fetched; a time that cannot be read counts as the oldest.
Time fetchedTime(const CacheList& l) {
  // An unreadable time becomes Time::min(), so such a list is the first to be evicted.
  Result<Time> t = ParseRFC3339(l.fetchedAt);
  return t ? *t : Time::min();
}

}  // namespace

// The set compares with std::less<>, so a string_view can be looked up without building a string.
// The first copy of an id keeps its place.
std::vector<std::string> cleanModelIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    std::string_view t = TrimSpace(id);
    if (t.empty() || seen.count(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

Result<std::vector<std::string>> listGatewayModels(const Context& ctx, const std::string& endpoint,
                                                   const std::string& key,
                                                   std::shared_ptr<security::Egress> egress,
                                                   ListOptions opts) {
  // If redaction changes the endpoint, the key's text is inside the URL, so the request is refused
  // rather than sent.
  if (egress && egress->Redact(endpoint).changed) {
    return New("llm: the endpoint contains a registered credential");
  }
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  // The Cancel guard below runs cancel on every return path and frees the timer.
  auto [lctx, cancel] = WithTimeout(ctx, opts.Limit, clock);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};

  net::Request req;
  req.URL = endpoint;
  req.Headers.Set("Accept", "application/json");
  if (!key.empty()) req.Headers.Set("Authorization", "Bearer " + key);
  // This fails when the key holds characters a header cannot carry. The returned error leaves out
  // the key.
  if (Error err = net::ValidateHeader(req.Headers)) {
    return New("llm: the key cannot be sent in a header");
  }
  std::shared_ptr<net::Client> http = newHTTPClient(std::move(egress));
  Result<std::unique_ptr<net::Response>> res = http->Do(lctx, req);
  if (!res) {
    // Cancellation is passed up as itself. Every other transport failure becomes ErrUnreachable,
    // including the limit passing, as the timeout test shows.
    if (Is(res.error(), ErrCanceled)) return ErrCanceled;
    return ErrUnreachable;
  }
  net::Response& resp = **res;
  if (resp.Status < 200 || resp.Status > 299) {
    resp.Body->Close();
    return MakeError<StatusError>(resp.Status);
  }
  // An oversized body surfaces as errResponseTooLarge and is reported as a model failure, not as
  // unreachability.
  Result<std::string> body = net::ReadAtMost(*resp.Body, maxResponseBytes + 1);
  resp.Body->Close();
  if (!body) {
    if (Is(body.error(), ErrCanceled)) return ErrCanceled;
    if (Is(body.error(), errResponseTooLarge)) return ErrModelFailed;
    return ErrUnreachable;
  }
  Result<Node> doc = ParseNode(*body);
  // {"models":null} or a missing member yields no array and so ErrModelFailed, while {"models":[]}
  // succeeds with an empty list.
  const Node* models = doc && doc->IsObject() ? doc->Get("models") : nullptr;
  if (models == nullptr || !models->IsArray()) return ErrModelFailed;
  std::vector<std::string> ids;
  for (const Node& m : models->items) {
    // One non-string item fails the whole list rather than being skipped.
    if (!m.IsString()) return ErrModelFailed;
    ids.push_back(m.str);
  }
  return cleanModelIDs(ids);
}

Result<std::vector<std::string>> ListModels(const Context& ctx, const Profile& profile,
                                            const std::string& key, ListOptions opts) {
  // Works on a copy so the caller's profile is left unchanged. ModelsEndpoint replaces Endpoint
  // only for this listing.
  Profile p = profile;
  if (!p.ModelsEndpoint.empty()) p.Endpoint = p.ModelsEndpoint;
  std::shared_ptr<security::Egress> egress = listingEgress(key);
  if (p.Provider == "quenlith") return listGatewayModels(ctx, p.Endpoint, key, egress, opts);

  Result<std::shared_ptr<ProviderClient>> provider = buildProvider(p, fixedKey(key), egress);
  if (!provider) return provider.error();
  // A provider client that does not implement ModelLister cannot list, which gives ErrNoModelList.
  auto* lister = dynamic_cast<ModelLister*>(provider->get());
  if (lister == nullptr) return ErrNoModelList;
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  auto [lctx, cancel] = WithTimeout(ctx, opts.Limit, clock);
  Result<std::vector<ModelInfo>> listed = lister->ListModels(lctx);
  // Cancelled right after the call to release the limit's timer. Unlike the gateway route, this
  // route has no guard object.
  cancel();
  if (!listed) {
    Error err = listed.error();
    const ClientError* ce = As<ClientError>(err);
    // Both a passed deadline and a client timeout count as unreachable. Every other error goes
    // through classify.
    if (Is(err, ErrDeadlineExceeded) || (ce != nullptr && ce->Kind == ErrorKind::Timeout)) {
      return ErrUnreachable;
    }
    return classify(err);
  }
  std::vector<std::string> ids;
  for (const ModelInfo& m : *listed) ids.push_back(m.ID);
  return cleanModelIDs(ids);
}

ModelCache NewModelCache(std::string path) { return ModelCache(std::move(path)); }

std::optional<std::vector<std::string>> ModelCache::Load(std::string_view endpoint) const {
  // Each call reads the file afresh, so a missing or broken file gives std::nullopt.
  CacheLists lists = readCache(path_);
  auto it = lists.find(endpoint);
  if (it == lists.end()) return std::nullopt;
  return it->second.models;
}

Error ModelCache::Remember(std::string_view endpoint, const std::vector<std::string>& models,
                           Time now) const {
  // Read, modify, write: a broken existing file reads as empty, and all its content is dropped by
  // this write.
  CacheLists lists = readCache(path_);
  lists[std::string(endpoint)] = CacheList{models, FormatRFC3339NanoLocal(now)};
  // Drops the list with the earliest fetched_at until at most modelCacheLimit remain. When times
  // tie, min_element keeps the first in key order. With 21 lists, the one fetched first is
  // removed.
  while (lists.size() > modelCacheLimit) {
    auto oldest = std::min_element(lists.begin(), lists.end(), [](const auto& a, const auto& b) {
      return fetchedTime(a.second) < fetchedTime(b.second);
    });
    lists.erase(oldest);
  }
  json::OrderedValue doc = json::OrderedValue::object();
  doc["version"] = modelCacheVersion;
  // Lists are written in std::map key order, so endpoints appear sorted in the file.
  json::OrderedValue& out = doc["lists"] = json::OrderedValue::object();
  for (const auto& [ep, l] : lists) {
    json::OrderedValue rec = json::OrderedValue::object();
    rec["models"] = l.models;
    rec["fetched_at"] = l.fetchedAt;
    out[ep] = std::move(rec);
  }
  Result<std::string> text = json::Marshal(doc);
  if (!text) return text.error();
  size_t slash = path_.rfind('/');
  // A parent folder is made only when the path has a folder part other than "/". A bare file name
  // uses the current folder as it is.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = EnsureDir(path_.substr(0, slash), 0700)) return err;
  }
  // A failed write leaves the previous file untouched, as the fault-injection test checks.
  return WriteFileAtomic(path_, *text, 0600);
}

RememberedList ListModelsRemembered(const Context& ctx, const Profile& profile,
                                    const std::string& key, const ModelCache& cache, Time now,
                                    ListOptions opts) {
  RememberedList out;
  Result<std::vector<std::string>> listed = ListModels(ctx, profile, key, opts);
  if (listed) {
    out.Models = std::move(*listed);
    // The cache key is profile.Endpoint, not ModelsEndpoint, so the fallback below finds the same
    // list.
    out.CacheErr = cache.Remember(profile.Endpoint, out.Models, now);
    return out;
  }
  out.Err = listed.error();
  // On failure Err is always set, and Models is filled only when a list was remembered. CacheErr
  // stays empty on this path.
  if (std::optional<std::vector<std::string>> kept = cache.Load(profile.Endpoint)) {
    out.Models = std::move(*kept);
    out.FromCache = true;
  }
  return out;
}

}  // namespace qv::llm
