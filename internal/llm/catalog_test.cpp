// The provider catalog, its lookups and the building of profiles.

#include "internal/llm/catalog.h"

#include <gtest/gtest.h>

#include "internal/llm/profile.h"
#include "internal/net/url.h"
#include "internal/settings/config.h"

namespace qv::llm {
namespace {

// The rows are the expected catalog in picker order, compared field by field with the entry at the
// same position. Reordering, adding or dropping an entry therefore fails the test. Only anthropic
// expects a non-zero MaxTokens (8192), and only custom expects no scheme, since it has no base URL
// at all.
TEST(CatalogTest, SixteenRowsInPickerOrderWithTheirColumns) {
  struct Row {
    const char* id;
    const char* adapter;
    const char* scheme;
    const char* port;
    const char* path;
    int64_t maxTokens;
    std::vector<std::string> models;
    const char* keyPath;  // nullptr: no key page
    const char* flags;    // N needs, O optional, A account, T accepts no thinking
  };
  const Row rows[] = {
      {"quenlith",
       "compat",
       "https",
       "",
       "/api/models",
       0,
       {"deepseek-flash", "deepseek-v4-pro"},
       nullptr,
       "A"},
      {"openai", "openai", "https", "", "/v1", 0, {"gpt-6.1-sol", "gpt-6-luna"}, "/api-keys", "N"},
      {"anthropic",
       "anthropic",
       "https",
       "",
       "",
       8192,
       {"claude-sonnet-5-5", "claude-haiku-5-5"},
       "/settings/keys",
       "N"},
      {"gemini",
       "gemini",
       "https",
       "",
       "",
       0,
       {"gemini-4-argon", "gemini-3.8-flash"},
       "/apikey",
       "N"},
      {"deepseek",
       "deepseek",
       "https",
       "",
       "",
       0,
       {"deepseek-flash", "deepseek-v4-pro"},
       "/api_keys",
       "NT"},
      {"kimi", "compat", "https", "", "/v1", 0, {}, "/console/api-keys", "N"},
      {"glm",
       "glm",
       "https",
       "",
       "/api/paas/v4",
       0,
       {"glm-5.3", "glm-5.3-flash"},
       "/usercenter/apikeys",
       "N"},
      {"qwen",
       "qwen",
       "https",
       "",
       "/compatible-mode/v1",
       0,
       {"qwen3.8-max", "qwen3.8-flash"},
       "/",
       "N"},
      {"ark", "compat", "https", "", "/api/v3", 0, {}, "/ark", "N"},
      {"siliconflow", "compat", "https", "", "/v1", 0, {}, "/account/ak", "N"},
      {"openrouter", "openrouter", "https", "", "/api/v1", 0, {}, "/keys", "N"},
      {"opencode",
       "compat",
       "https",
       "",
       "/inference/v1",
       0,
       {"claude-sonnet-5-5", "gpt-6.1-sol"},
       "/console",
       "N"},
      {"opencode-go",
       "compat",
       "https",
       "",
       "/inference/go/openai/v1",
       0,
       {"deepseek-v4.1-flash", "kimi-k3"},
       "/console",
       "N"},
      {"magpie", "compat", "http", "3425", "/v1", 0, {}, nullptr, "O"},
      {"ollama", "ollama", "http", "11434", "/v1", 0, {}, nullptr, ""},
      {"custom", "compat", "", "", "", 0, {}, nullptr, "NT"},
  };
  const std::vector<Provider>& cat = ProviderCatalog();
  // ASSERT rather than EXPECT stops the test on a size mismatch, so the loop never indexes past
  // the end of either array.
  ASSERT_EQ(cat.size(), std::size(rows));
  for (size_t i = 0; i < cat.size(); ++i) {
    const Row& want = rows[i];
    const Provider& got = cat[i];
    // Every failure inside the loop is labelled with the row's id, which tells sixteen
    // near-identical iterations apart.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.ID, want.id);
    EXPECT_EQ(got.Adapter, want.adapter);
    // Every entry's display name is its id, except custom, whose name is empty.
    EXPECT_EQ(got.Name, got.ID == "custom" ? "" : want.id);
    EXPECT_EQ(got.MaxTokens, want.maxTokens);
    EXPECT_EQ(got.Models, want.models);
    // Each flag letter is checked by presence alone. For example, deepseek's "NT" expects NeedsKey
    // and AcceptsNoThinking true and KeyOptional and AccountKey false. The empty string for ollama
    // expects all four false.
    std::string flags = want.flags;
    EXPECT_EQ(got.NeedsKey, flags.find('N') != std::string::npos);
    EXPECT_EQ(got.KeyOptional, flags.find('O') != std::string::npos);
    EXPECT_EQ(got.AccountKey, flags.find('A') != std::string::npos);
    EXPECT_EQ(got.AcceptsNoThinking, flags.find('T') != std::string::npos);
    // Custom has no default endpoint because the user gives one, so there is nothing to parse.
    if (got.ID == "custom") {
      EXPECT_EQ(got.BaseURL, "");
    } else {
      // The URL is compared piece by piece, so the host is not pinned. Port() is empty when the
      // URL names none; for example, openai expects scheme "https", port "" and path "/v1".
      auto u = net::ParseURL(got.BaseURL);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->Scheme, want.scheme);
      EXPECT_EQ(u->Port(), want.port);
      EXPECT_EQ(u->Path, want.path);
      // No base URL may end in "/", because request paths such as "/chat/completions" are appended
      // to it directly.
      EXPECT_NE(got.BaseURL.back(), '/');
      // Only the rows with an explicit port (magpie and ollama) are local services, so their host
      // must be a loopback name.
      if (std::string(want.port).size()) {
        auto host = u->Hostname();
        EXPECT_TRUE(host == "127.0.0.1" || host == "localhost") << host;
      }
    }
    // A null keyPath means the entry has no key page and KeyURL must be empty. Any other key page
    // must be https with exactly that path.
    if (want.keyPath == nullptr) {
      EXPECT_EQ(got.KeyURL, "");
    } else {
      auto u = net::ParseURL(got.KeyURL);
      ASSERT_TRUE(u) << got.KeyURL;
      EXPECT_EQ(u->Scheme, "https");
      EXPECT_EQ(u->Path, want.keyPath);
    }
    // Only opencode-go carries a session header, a user agent and a separate model-list URL. The
    // list URL shares the base URL's host, but its path drops "/openai": "/inference/go/openai/v1"
    // lists at "/inference/go/v1".
    bool go = got.ID == "opencode-go";
    EXPECT_EQ(got.SessionHeader, go ? "x-opencode-session" : "");
    EXPECT_EQ(got.UserAgent, go ? "quenlith-voice" : "");
    if (go) {
      auto list = net::ParseURL(got.ModelsURL);
      auto base = net::ParseURL(got.BaseURL);
      ASSERT_TRUE(list && base);
      EXPECT_EQ(list->Scheme, "https");
      EXPECT_EQ(list->Host, base->Host);
      EXPECT_EQ(list->Path, "/inference/go/v1");
    } else {
      EXPECT_EQ(got.ModelsURL, "");
    }
  }
}

// Lookups match ids exactly, so "OpenAI" and " openai" count as unknown. Every unknown id gets the
// same answers as openai: a key is needed and accepted, it is not optional, and there is no
// account key.
TEST(CatalogTest, LookupsTreatUnknownIdsAsTheSafeSide) {
  struct Case {
    const char* id;
    bool needs, accepts, optional, account;
  };
  const Case cases[] = {
      {"openai", true, true, false, false},   {"magpie", false, true, true, false},
      {"ollama", false, false, false, false}, {"quenlith", false, false, false, true},
      {"nobody", true, true, false, false},   {"OpenAI", true, true, false, false},
      {" openai", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // ProviderAcceptsKey is false only for the two rows that neither need nor allow a key (ollama
    // and quenlith). Magpie accepts a key even though it does not require one.
    EXPECT_EQ(ProviderNeedsKey(c.id), c.needs);
    EXPECT_EQ(ProviderAcceptsKey(c.id), c.accepts);
    EXPECT_EQ(ProviderKeyOptional(c.id), c.optional);
    EXPECT_EQ(ProviderUsesAccount(c.id), c.account);
  }
  // LookupProvider returns the entry and a found flag. A miss gives a default-constructed Provider
  // with the flag false.
  EXPECT_FALSE(LookupProvider("OpenAI").second);
  EXPECT_EQ(LookupProvider("nobody").first, Provider{});
  EXPECT_EQ(ProviderDefaultEndpoint("nobody"), "");
  EXPECT_EQ(ProviderKeyURL("ollama"), "");
  // A copy: changing it leaves the table alone.
  std::vector<std::string> models = ProviderModels("openai");
  // The returned list is extended here; the catalog's openai entry must still hold its two models
  // afterwards.
  models.push_back("mine");
  EXPECT_EQ(ProviderModels("openai").size(), 2u);
  EXPECT_TRUE(ProviderModels("nobody").empty());
}

// A null `out` means normalizeBaseURL must refuse the input with exactly `err`. Surrounding spaces
// and trailing slashes are removed, but letter case is kept. A bare "?" or "#" is refused just
// like a non-empty query or fragment, and a URL without a scheme gets the scheme error.
TEST(ProfileTest, NormalizeBaseURL) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `err`
    const char* err;
  };
  const Case cases[] = {
      {"  https://api.x.test/v1///  ", "https://api.x.test/v1", nullptr},
      {"HTTP://Api.X.test/V1", "HTTP://Api.X.test/V1", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
      {"", nullptr, "llm: endpoint is required"},
      {"   ", nullptr, "llm: endpoint is required"},
      {"http://[::1", nullptr, "llm: invalid endpoint"},
      {"ftp://x.test/v1", nullptr, "llm: endpoint must use http or https"},
      {"api.x.test/v1", nullptr, "llm: endpoint must use http or https"},
      {"https:///v1", nullptr, "llm: endpoint must include a host"},
      {"https://x.test/v1?key=1", nullptr,
       "llm: endpoint must not contain user info, query or fragment"},
      {"https://x.test/v1?", nullptr,
       "llm: endpoint must not contain user info, query or fragment"},
      {"https://u:p@x.test/v1", nullptr,
       "llm: endpoint must not contain user info, query or fragment"},
      {"https://x.test/v1#", nullptr,
       "llm: endpoint must not contain user info, query or fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizeBaseURL(c.in);
    if (c.out != nullptr) {
      // On an unexpected failure, the streamed error text shows why the input was refused.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ProfileTest, ProfileFromTheConfiguration) {
  // Builds a Config from the four fields ProfileFrom reads, leaving every other field at its
  // default.
  auto config = [](const char* auth, const char* provider, const char* endpoint,
                   const char* model) {
    settings::Config c;
    c.Auth = auth;
    c.Provider = provider;
    c.Endpoint = endpoint;
    c.Model = model;
    return c;
  };
  // Whitespace is trimmed from auth, provider and model, and the endpoint loses its trailing
  // slash. MaxTokens 8192 comes from the anthropic catalog entry, and NoThinking stays false
  // because that entry does not accept it.
  auto p = ProfileFrom(config(" api_key ", " anthropic ", "https://api.anthropic.com/", " m1 "));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Provider, "anthropic");
  EXPECT_EQ(p->Endpoint, "https://api.anthropic.com");
  EXPECT_EQ(p->Model, "m1");
  EXPECT_EQ(p->MaxTokens, 8192);
  EXPECT_FALSE(p->NoThinking);

  // An empty provider becomes "custom", and an empty auth is accepted.
  auto custom = ProfileFrom(config("", "", "http://127.0.0.1:9/v1", "m"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->Provider, "custom");

  // "oauth" has its own sentinel, while any other auth value except api_key gets the generic one.
  // Both texts carry the "llm: settings:" prefix.
  auto oauth = ProfileFrom(config("oauth", "openai", "https://api.openai.com/v1", "m"));
  ASSERT_FALSE(oauth);
  EXPECT_TRUE(Is(oauth.error(), settings::ErrSubscriptionAuth));
  EXPECT_EQ(oauth.error().Text(),
            "llm: settings: subscription login is not supported; use an API key");
  auto other = ProfileFrom(config("password", "openai", "https://api.openai.com/v1", "m"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), settings::ErrUnsupportedAuth));
  EXPECT_EQ(other.error().Text(), "llm: settings: auth must be api_key");
  // The provider name is trimmed but keeps its case in the error, so " Nobody " is quoted as
  // "Nobody".
  auto unknown = ProfileFrom(config("", " Nobody ", "https://x.test", "m"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "llm: unknown provider \"Nobody\"");
  // A model that is only spaces is empty after trimming and is refused.
  auto noModel = ProfileFrom(config("", "openai", "https://api.openai.com/v1", "  "));
  ASSERT_FALSE(noModel);
  EXPECT_EQ(noModel.error().Text(), "llm: model is required");

  // The separate list endpoint belongs to the default endpoint only.
  const Provider& go = ProviderCatalog()[12];
  // Entry 12 is opencode-go. Its base URL with a "/" added still counts as the default endpoint
  // after normalisation, so the list URL, session header and user agent are copied. Any other
  // endpoint gets no list URL and no model.
  auto atDefault = ProfileForEndpoint("opencode-go", go.BaseURL + "/");
  ASSERT_TRUE(atDefault);
  EXPECT_EQ(atDefault->ModelsEndpoint, go.ModelsURL);
  EXPECT_EQ(atDefault->SessionHeader, "x-opencode-session");
  EXPECT_EQ(atDefault->UserAgent, "quenlith-voice");
  auto elsewhere = ProfileForEndpoint("opencode-go", "https://proxy.test/v1");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->ModelsEndpoint, "");
  EXPECT_EQ(elsewhere->Model, "");
}

TEST(ProfileTest, RequestTemplate) {
  // A default Profile plus a model gives a request with no cap and no thinking settings.
  Profile p;
  p.Model = "m";
  Request r = p.Request();
  EXPECT_EQ(r.Model, "m");
  EXPECT_EQ(r.MaxTokens, 0);
  EXPECT_FALSE(r.Thinking);
  // NoThinking alone makes Thinking present with Disabled set, and MaxTokens is copied as it is.
  p.MaxTokens = 8192;
  p.NoThinking = true;
  r = p.Request();
  EXPECT_EQ(r.MaxTokens, 8192);
  // ASSERT guards the dereference on the next line.
  ASSERT_TRUE(r.Thinking);
  EXPECT_TRUE(r.Thinking->Disabled);
  // Every other member of the request template stays empty or unset.
  EXPECT_TRUE(r.Messages.empty() && r.Tools.empty() && !r.Temperature && !r.TopP &&
              r.Stop.empty() && !r.ToolChoice && !r.ResponseFormat && r.ProviderOptions.empty());
}

}  // namespace
}  // namespace qv::llm
