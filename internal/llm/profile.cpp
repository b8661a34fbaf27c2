/*
 * Turns the configured auth, provider, endpoint and model into a Profile, and a Profile into the
 * Request every call starts from. ProfileFrom checks the auth first. It then hands the provider
 * and endpoint to ProfileForEndpoint, which looks up the catalog row and normalises the endpoint
 * with normalizeBaseURL. The model is checked last, so the earliest failing step decides which
 * error the caller sees.
 */
#include "internal/llm/profile.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/catalog.h"
#include "internal/net/url.h"
#include "internal/settings/config.h"

namespace qv::llm {

Request Profile::Request() const {
  llm::Request r;
  r.Model = Model;
  // A limit of 0 or below leaves the Request's own default in place.
  if (MaxTokens > 0) r.MaxTokens = MaxTokens;
  // Only NoThinking sets Thinking; otherwise it stays as the Request default.
  if (NoThinking) {
    r.Thinking = Thinking{};
    r.Thinking->Disabled = true;
  }
  return r;
}

Result<std::string> normalizeBaseURL(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return New("llm: endpoint is required");
  Result<net::URL> u = net::ParseURL(text);
  if (!u) return New("llm: invalid endpoint");
  if (u->Scheme != "http" && u->Scheme != "https") {
    return New("llm: endpoint must use http or https");
  }
  if (u->Host.empty()) return New("llm: endpoint must include a host");
  if (u->User || !u->RawQuery.empty() || u->ForceQuery ||
      text.find('#') != std::string_view::npos) {
    return New("llm: endpoint must not contain user info, query or fragment");
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<Profile> ProfileForEndpoint(std::string_view providerID, std::string_view endpoint) {
  std::string_view id = TrimSpace(providerID);
  if (id.empty()) id = "custom";
  auto [row, ok] = LookupProvider(id);
  if (!ok) return New(Cat("llm: unknown provider ", Quote(id)));
  Result<std::string> norm = normalizeBaseURL(endpoint);
  if (!norm) return norm.error();
  Profile p;
  p.Provider = row.ID;
  p.Endpoint = std::move(*norm);
  p.MaxTokens = row.MaxTokens;
  p.SessionHeader = row.SessionHeader;
  p.UserAgent = row.UserAgent;
  // ModelsEndpoint is set only when the normalised endpoint equals the row's BaseURL exactly; any
  // other host or path leaves it empty.
  if (!row.ModelsURL.empty() && p.Endpoint == row.BaseURL) p.ModelsEndpoint = row.ModelsURL;
  return p;
}

Result<Profile> ProfileFrom(const settings::Config& cfg) {
  std::string_view auth = TrimSpace(cfg.Auth);
  if (auth == "oauth") return Errorf("llm: %w", Error(settings::ErrSubscriptionAuth));
  if (!auth.empty() && auth != "api_key") {
    return Errorf("llm: %w", Error(settings::ErrUnsupportedAuth));
  }
  Result<Profile> p = ProfileForEndpoint(cfg.Provider, cfg.Endpoint);
  if (!p) return p.error();
  std::string_view model = TrimSpace(cfg.Model);
  if (model.empty()) return New("llm: model is required");
  p->Model = std::string(model);
  return p;
}

}  // namespace qv::llm
