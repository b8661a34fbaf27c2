#pragma once
// The voice lists of the settings window's voice picker: the speech catalog's voices of a
// provider plus, for the two services whose lists are fetched ("elevenlabs", "minimax"), the
// voices the user's account can use there (cloned ones included). The fetched lists are kept in
// the cache file voices.json (in the data folder's cache folder) between runs.
//
// Threads: the cache is read and changed on the UI thread only; a refetch runs the fetch on a
// thread of its own over copies of the configuration and the credentials and hands its result
// back to the UI thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::net {
class Client;
}

namespace qv::cmd {

struct voiceEntry {
  std::string ID, Name, Lang;  // Lang: "zh", "en" or empty
  bool operator==(const voiceEntry&) const = default;
};

struct cachedVoices {
  std::vector<voiceEntry> Voices;
  std::string FetchedAt;  // UTC, RFC 3339 with whole seconds
};

// One option of the voice picker.
struct VoiceOption {
  std::string ID, Name, Lang;
  bool operator==(const VoiceOption&) const = default;
};

inline constexpr size_t voiceCacheLimit = 20;

class voiceCache {
 public:
  // Stores the provider's list; beyond voiceCacheLimit lists the oldest fetch goes.
  void put(const std::string& provider, std::vector<voiceEntry> voices, Time now);
  Error save(const std::string& path) const;

  int Version = 1;
  std::map<std::string, cachedVoices> Lists;
};

// The cache in the file; empty (version 1) when it is missing, unreadable, foreign or broken.
voiceCache loadVoiceCache(const std::string& path);

// The catalog's voices, then the cached ones not already in the catalog.
std::vector<VoiceOption> voiceOptionsFor(const std::string& provider, const voiceCache* cache);

Result<std::vector<voiceEntry>> fetchElevenLabsVoices(const Context& ctx, net::Client& client,
                                                      const std::string& base,
                                                      const std::string& key);
Result<std::vector<voiceEntry>> fetchMiniMaxVoices(const Context& ctx, net::Client& client,
                                                   const std::string& base, const std::string& key,
                                                   const std::string& group);
// The provider's list with the stored keys; `client` null: an outbound client.
Result<std::vector<voiceEntry>> fetchVoices(const Context& ctx, const std::string& provider,
                                            const settings::CredentialSnapshot& keys,
                                            const settings::Config& cfg,
                                            const speechEndpoints& at = {},
                                            std::shared_ptr<net::Client> client = nullptr);

// The settings window's two hooks over one cache (which lives on the UI thread).
struct voiceListOptions {
  std::shared_ptr<voiceCache> cache;
  std::string path;  // empty: not saved
  onMainFunc onMain;
  std::function<settings::Config()> settings;  // a copy of the window's configuration
  appCredentials* credentials = nullptr;
  // Runs the fetch on a thread the caller owns.
  std::function<void(std::function<void()>)> background;
  Clock* clock = nullptr;  // null: the real clock
  speechEndpoints endpoints;
  std::shared_ptr<net::Client> client;  // null: an outbound client
};

struct voiceListHooks {
  std::function<std::vector<VoiceOption>(const std::string& provider)> voiceList;
  std::function<void(const std::string& provider)> voiceRefetch;
};

voiceListHooks newVoiceListHooks(voiceListOptions o);

}  // namespace qv::cmd
