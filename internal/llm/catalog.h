#pragma once
// The provider catalog: the fixed table of the model services the program supports, in the
// order the pickers show them, and the lookups on it. Each row names the client interface
// kind that speaks to the service, its default endpoint and what it needs of a key.
//
// The table is constant; every function may be called from any thread. Lookups compare ids
// exactly (letter case matters, nothing is trimmed) and take the first matching row.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::llm {

// One catalog row.
struct Provider {
  std::string ID;                   // as stored in the configuration and in usage records
  std::string Adapter;              // the client interface kind
  std::string Name;                 // the client's name; empty for "custom", whose name is computed
  std::string BaseURL;              // default endpoint, normalised (no trailing "/")
  std::string ModelsURL;            // separate model-list endpoint; empty when the endpoint lists
  std::string SessionHeader;        // a header carrying a per-client session id; empty for none
  std::string UserAgent;            // empty for the client's default
  int64_t MaxTokens = 0;            // output-token limit sent with every request; 0 sends none
  std::vector<std::string> Models;  // suggestions for the pickers
  std::string KeyURL;               // where the user gets a key; empty for none
  bool NeedsKey = false;
  bool KeyOptional = false;
  bool AccountKey = false;  // the key is the account session of the maker's service
  bool AcceptsNoThinking = false;

  bool operator==(const Provider&) const = default;
};

// The 16 rows, in picker order.
const std::vector<Provider>& ProviderCatalog();

// The row and true, or a zero row and false.
std::pair<Provider, bool> LookupProvider(std::string_view id);
// True for an unknown id.
bool ProviderNeedsKey(std::string_view id);
// True for an unknown id; else NeedsKey or KeyOptional.
bool ProviderAcceptsKey(std::string_view id);
// True only for a known row that takes a key without needing one.
bool ProviderKeyOptional(std::string_view id);
bool ProviderUsesAccount(std::string_view id);
// The default endpoint; empty for an unknown id (the caller keeps the endpoint it has).
std::string ProviderDefaultEndpoint(std::string_view id);
std::string ProviderKeyURL(std::string_view id);
std::vector<std::string> ProviderModels(std::string_view id);

}  // namespace qv::llm
