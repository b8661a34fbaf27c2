/*
 * Keeps the extra voices that ElevenLabs and MiniMax accounts offer, so the settings window's
 * voice picker can show them next to the speech catalog's voices. A fetch sends one request to the
 * provider and turns the JSON reply into voice entries, dropping entries that have no ID. The
 * voiceCache holds one list per provider and evicts the oldest fetch once it holds too many. It is
 * saved to and loaded from a JSON file, and any broken file loads as an empty cache.
 * newVoiceListHooks ties these together: the list hook merges the catalog with the cache, and the
 * refetch hook fetches off the UI thread, then stores and saves the result back on it.
 */
#include "cmd/quenlith-voice/speech/voice_lists.h"

#include <algorithm>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/fspath/within.h"
#include "internal/net/http.h"
#include "internal/net/url.h"
#include "internal/security/outbound.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::cmd {

namespace {

// Caps how much of a provider reply is read; loadVoiceCache allows the cache file eight times this
// many bytes.
constexpr size_t voiceReplyLimit = 1048576;
constexpr std::string_view elevenLabsBase = "https://api.elevenlabs.io";
constexpr std::string_view miniMaxBase = "https://api.minimax.chat";

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// ASCII-only lowering: bytes outside 'A'..'Z', including multibyte UTF-8, are left unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A member of an object looked up without regard to case (the cache file is read leniently).
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // Both sides are lowered on every comparison; when two keys differ only by case, the first one
  // met in iteration order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == lower(name)) return &it.value();
  }
  return nullptr;
}

// A missing member, or one that is not a string (null, a number), reads as an empty string.
std::string stringMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The reply body of a voice list, or the refusal.
Result<std::string> voiceReply(const Context& ctx, net::Client& client, const net::Request& req) {
  Result<std::unique_ptr<net::Response>> resp = client.Do(ctx, req);
  if (!resp) return resp.error();
  std::unique_ptr<net::Response> r = std::move(*resp);
  // Closes the body on every return path below, including after ReadAtMost has read from it.
  struct closer {
    net::Response* r;
    ~closer() {
      if (r->Body) r->Body->Close();
    }
  } close{r.get()};
  // Any status other than 200 counts as a refusal, other 2xx codes included; the tests compare
  // this exact text.
  if (r->Status != 200) return qv::New("voices: the provider refused the account");
  if (!r->Body) return std::string();
  return net::ReadAtMost(*r->Body, voiceReplyLimit);
}

}  // namespace

// Overwrites an existing list for the same provider and gives it a fresh stamp, so a re-put list
// can become the oldest or newest.
void voiceCache::put(const std::string& provider, std::vector<voiceEntry> voices, Time now) {
  cachedVoices c;
  c.Voices = std::move(voices);
  // Whole seconds keep every stamp this code writes in the same shape, so the string comparison in
  // the eviction below follows time order.
  c.FetchedAt = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now), 0);
  Lists[provider] = std::move(c);
  // A loop rather than a single check: a cache loaded from a file holds no limit, so one put may
  // have to evict several lists.
  while (Lists.size() > voiceCacheLimit) {
    // Plain string comparison: an empty FetchedAt (a file entry without one) sorts before any
    // stamp and goes first; on equal stamps the first provider in name order goes.
    auto oldest = std::min_element(Lists.begin(), Lists.end(), [](const auto& a, const auto& b) {
      return a.second.FetchedAt < b.second.FetchedAt;
    });
    Lists.erase(oldest);
  }
}

Error voiceCache::save(const std::string& path) const {
  // Field names are written in lower case, which loadVoiceCache's case-blind lookup also accepts.
  json::OrderedValue root = json::OrderedValue::object();
  root["version"] = Version;
  json::OrderedValue lists = json::OrderedValue::object();
  for (const auto& [provider, c] : Lists) {
    json::OrderedValue voices = json::OrderedValue::array();
    for (const voiceEntry& v : c.Voices) {
      json::OrderedValue e = json::OrderedValue::object();
      e["id"] = v.ID;
      e["name"] = v.Name;
      e["lang"] = v.Lang;
      voices.push_back(std::move(e));
    }
    json::OrderedValue entry = json::OrderedValue::object();
    entry["voices"] = std::move(voices);
    entry["fetched_at"] = c.FetchedAt;
    lists[provider] = std::move(entry);
  }
  root["lists"] = std::move(lists);
  Result<std::string> text = json::MarshalIndent(root, "  ");
  if (!text) return text.error();
  // The parent folder is created with owner-only access before the write; if that fails, nothing
  // is written.
  if (Error err = EnsureDir(fspath::Dir(path), 0700)) return err;
  // Written whole through a temporary file: a cut-off write never leaves half a cache.
  return WriteFileAtomic(path, *text, 0600);
}

// Each rejection below returns a fresh empty cache rather than whatever was parsed so far, so one
// bad entry discards the whole file.
voiceCache loadVoiceCache(const std::string& path) {
  voiceCache empty;
  Result<std::string> text = ReadFile(path, 8 * voiceReplyLimit);
  if (!text) return empty;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return empty;
  voiceCache c;
  // An absent version is accepted; a present one must be the integer 1, so {"version":2,...} loads
  // empty.
  if (const json::Value* v = member(*doc, "version")) {
    if (!v->is_number_integer() || v->get<int64_t>() != 1) return empty;
  }
  const json::Value* lists = member(*doc, "lists");
  // A file without lists is a valid, empty cache.
  if (lists == nullptr) return c;
  if (!lists->is_object()) return empty;  // null or anything else
  for (auto it = lists->begin(); it != lists->end(); ++it) {
    if (!it.value().is_object()) return empty;
    cachedVoices cv;
    // A missing or non-string fetched_at becomes "", which put's eviction treats as the oldest.
    cv.FetchedAt = stringMember(it.value(), "fetched_at");
    if (const json::Value* voices = member(it.value(), "voices")) {
      // An absent or null voices member gives the provider an empty list; any other non-array
      // discards the file.
      if (!voices->is_array() && !voices->is_null()) return empty;
      if (voices->is_array()) {
        for (const json::Value& e : *voices) {
          if (!e.is_object()) return empty;
          cv.Voices.push_back(
              {stringMember(e, "id"), stringMember(e, "name"), stringMember(e, "lang")});
        }
      }
    }
    // Provider names keep their case as written, while field names were matched without regard to
    // case.
    c.Lists[it.key()] = std::move(cv);
  }
  return c;
}

// Catalog entries keep their order and their own name and language; cached entries follow in
// fetched order. A null cache or an uncached provider gives the catalog alone. Only IDs that are
// in the catalog are filtered, so the cache's own repeats are not removed.
std::vector<VoiceOption> voiceOptionsFor(const std::string& provider, const voiceCache* cache) {
  std::vector<VoiceOption> out;
  std::set<std::string> catalogIDs;
  for (const speech::catalog::Voice& v : speech::catalog::Voices(provider)) {
    out.push_back({v.ID, v.Name, v.Lang});
    catalogIDs.insert(v.ID);
  }
  if (cache == nullptr) return out;
  auto it = cache->Lists.find(provider);
  if (it == cache->Lists.end()) return out;
  for (const voiceEntry& v : it->second.Voices) {
    if (catalogIDs.count(v.ID) == 0) out.push_back({v.ID, v.Name, v.Lang});
  }
  return out;
}

Result<std::vector<voiceEntry>> fetchElevenLabsVoices(const Context& ctx, net::Client& client,
                                                      const std::string& base,
                                                      const std::string& key) {
  // A key that is empty or only whitespace fails before any request is sent.
  if (TrimSpace(key).empty()) return qv::New("voices: no credential");
  net::Request req;
  req.Method = "GET";
  req.URL = trimSlashes(base.empty() ? elevenLabsBase : base) + "/v2/voices";
  req.Headers.Set("xi-api-key", key);
  Result<std::string> body = voiceReply(ctx, client, req);
  if (!body) return body.error();
  const Error unexpected = qv::New("voices: unexpected reply");
  Result<json::Value> doc = json::Parse(*body);
  if (!doc || !doc->is_object()) return unexpected;
  auto voices = doc->find("voices");
  // The voices member must be present; null gives an empty list, while an object or any other type
  // rejects the reply.
  if (voices == doc->end() || !(voices->is_array() || voices->is_null())) return unexpected;
  std::vector<voiceEntry> out;
  if (voices->is_null()) return out;
  for (const json::Value& v : *voices) {
    if (!v.is_object()) return unexpected;
    auto id = v.find("voice_id");
    auto name = v.find("name");
    // An id or name of the wrong type rejects the whole reply, not just that entry.
    if ((id != v.end() && !id->is_string() && !id->is_null()) ||
        (name != v.end() && !name->is_string() && !name->is_null())) {
      return unexpected;
    }
    voiceEntry e;
    if (id != v.end() && id->is_string()) e.ID = id->get<std::string>();
    if (name != v.end() && name->is_string()) e.Name = name->get<std::string>();
    if (auto labels = v.find("labels"); labels != v.end() && labels->is_object()) {
      if (auto lang = labels->find("language"); lang != labels->end() && lang->is_string()) {
        // Trimmed and lowered, then kept only if it is exactly "zh" or "en": " ZH " becomes "zh",
        // while "english" and "en-US" leave Lang empty.
        std::string l = lower(TrimSpace(lang->get<std::string>()));
        if (l == "zh" || l == "en") e.Lang = l;
      }
    }
    // Entries with an empty or missing voice_id are dropped.
    if (!e.ID.empty()) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<voiceEntry>> fetchMiniMaxVoices(const Context& ctx, net::Client& client,
                                                   const std::string& base, const std::string& key,
                                                   const std::string& group) {
  if (TrimSpace(key).empty() || TrimSpace(group).empty()) {
    return qv::New("voices: no credential");
  }
  net::Request req;
  req.Method = "POST";
  req.URL = trimSlashes(base.empty() ? miniMaxBase : base) +
            "/v1/get_voice?GroupId=" + net::QueryEscape(group);
  req.Body = R"({"voice_type":"all"})";
  req.Headers.Set("Authorization", "Bearer " + key);
  req.Headers.Set("Content-Type", "application/json");
  Result<std::string> body = voiceReply(ctx, client, req);
  if (!body) return body.error();
  const Error unexpected = qv::New("voices: unexpected reply");
  Result<json::Value> doc = json::Parse(*body);
  if (!doc || !doc->is_object()) return unexpected;
  auto resp = doc->find("base_resp");
  if (resp == doc->end() || !resp->is_object()) return unexpected;
  auto code = resp->find("status_code");
  // Only an integer status_code of 0 is success; any other code, such as 1004, is reported as an
  // unexpected reply, not as a refusal.
  if (code == resp->end() || !code->is_number_integer() || code->get<int64_t>() != 0) {
    return unexpected;
  }
  std::vector<voiceEntry> out;
  // System voices come first, then cloned ones. Either list may be absent or null. MiniMax entries
  // never get a language.
  for (const char* list : {"system_voice", "voice_cloning"}) {
    auto voices = doc->find(list);
    if (voices == doc->end() || voices->is_null()) continue;
    if (!voices->is_array()) return unexpected;
    for (const json::Value& v : *voices) {
      if (!v.is_object()) return unexpected;
      voiceEntry e;
      if (auto id = v.find("voice_id"); id != v.end() && id->is_string()) {
        e.ID = id->get<std::string>();
      }
      if (auto name = v.find("voice_name"); name != v.end() && name->is_string()) {
        e.Name = name->get<std::string>();
      }
      if (!e.ID.empty()) out.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::vector<voiceEntry>> fetchVoices(const Context& ctx, const std::string& provider,
                                            const settings::CredentialSnapshot& keys,
                                            const settings::Config& cfg, const speechEndpoints& at,
                                            std::shared_ptr<net::Client> client) {
  // Credentials and the endpoint are keyed by the catalog's vendor, but the branch below is chosen
  // by provider id. An unknown provider gets an empty vendor and ends with the "does not list
  // them" error.
  std::optional<speech::catalog::TTSProvider> row = speech::catalog::LookupTTS(provider);
  const std::string vendor = row ? row->Vendor : std::string();
  const std::string base = speechEndpoint(vendor, cfg, at);
  if (!client) client = security::NewOutboundClient();
  if (provider == "minimax") {
    return fetchMiniMaxVoices(ctx, *client, base, keys.SpeechKey(vendor, "api_key"),
                              keys.SpeechKey(vendor, "group_id"));
  }
  if (provider == "elevenlabs") {
    return fetchElevenLabsVoices(ctx, *client, base, keys.SpeechKey(vendor, "api_key"));
  }
  return qv::New("voices: this provider does not list them");
}

voiceListHooks newVoiceListHooks(voiceListOptions o) {
  // Shared so that both hooks and any background fetch keep the options alive after this returns.
  auto opts = std::make_shared<voiceListOptions>(std::move(o));
  voiceListHooks h;
  h.voiceList = [opts](const std::string& provider) {
    // Reads the cache directly, so it must run on the thread that owns the cache; a null cache
    // gives catalog voices only.
    return voiceOptionsFor(provider, opts->cache.get());
  };
  h.voiceRefetch = [opts](const std::string& provider) {
    // Without a settings hook, a default configuration is used.
    settings::Config cfg = opts->settings ? opts->settings() : settings::Config{};
    settings::CredentialSnapshot keys;
    // Credentials are read on the main thread. If onMain returns an error, the refetch stops
    // without fetching.
    if (opts->onMain([&] { keys = opts->credentials->load().Snapshot; })) return;
    // Captures the configuration and keys by value, so the fetch thread touches no state it shares
    // with the window.
    auto fetch = [opts, provider, cfg, keys] {
      Clock& clock = opts->clock != nullptr ? *opts->clock : RealClock();
      // Each fetch gets five seconds, and the context is cancelled as soon as the request returns.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
      Result<std::vector<voiceEntry>> voices =
          fetchVoices(ctx, provider, keys, cfg, opts->endpoints, opts->client);
      cancel();
      if (!voices) return;  // the picker keeps the cached list
      (void)opts->onMain([&] {
        opts->cache->put(provider, *voices, clock.Now());
        if (!opts->path.empty()) (void)opts->cache->save(opts->path);
      });
    };
    // With no background runner, the fetch and its cache update run on the caller's thread before
    // this returns.
    if (opts->background) {
      opts->background(std::move(fetch));
    } else {
      fetch();
    }
  };
  return h;
}

}  // namespace qv::cmd
