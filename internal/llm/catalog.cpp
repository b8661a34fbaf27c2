/*
 * Builds the fixed provider table once, on first use, and answers the per-id lookups against it.
 * row fills the fields every entry shares and starts each one as needing a key; buildCatalog then
 * adjusts single entries before appending them in picker order. Each lookup goes through find, a
 * linear scan that takes the first row whose ID equals the id exactly. An unknown id is treated as
 * needing and accepting a key, and as empty or false for everything else.
 */
#include "internal/llm/catalog.h"

#ifndef QV_SERVICE_URL
#define QV_SERVICE_URL "https://api.quenlith.com"
#endif

namespace qv::llm {
namespace {

// ID is copied before id is moved into Name, so both end up holding the id. Each row starts with
// NeedsKey true and the other flags false.
Provider row(std::string id, std::string adapter, std::string baseURL, std::string keyURL,
             std::vector<std::string> models) {
  Provider p;
  p.ID = id;
  p.Adapter = std::move(adapter);
  p.Name = std::move(id);
  p.BaseURL = std::move(baseURL);
  p.KeyURL = std::move(keyURL);
  p.Models = std::move(models);
  p.NeedsKey = true;
  return p;
}

std::vector<Provider> buildCatalog() {
  std::vector<Provider> c;

  // The first row uses the account session instead of a key: NeedsKey is off and AccountKey is on,
  // so ProviderUsesAccount is true only here.
  Provider own = row("quenlith", "compat", std::string(QV_SERVICE_URL) + "/api/models", "",
                     {"deepseek-flash", "deepseek-v4-pro"});
  own.NeedsKey = false;
  own.AccountKey = true;
  c.push_back(own);

  c.push_back(row("openai", "openai", "https://api.openai.com/v1",
                  "https://platform.openai.com/api-keys", {"gpt-6.1-sol", "gpt-6-luna"}));
  Provider anthropic =
      row("anthropic", "anthropic", "https://api.anthropic.com",
          "https://console.anthropic.com/settings/keys", {"claude-sonnet-5-5", "claude-haiku-5-5"});
  // This is the only row with a MaxTokens limit; all others keep 0 and send none.
  anthropic.MaxTokens = 8192;
  c.push_back(anthropic);
  c.push_back(row("gemini", "gemini", "https://generativelanguage.googleapis.com",
                  "https://aistudio.google.com/apikey", {"gemini-4-argon", "gemini-3.8-flash"}));
  Provider deepseek =
      row("deepseek", "deepseek", "https://api.deepseek.com",
          "https://platform.deepseek.com/api_keys", {"deepseek-flash", "deepseek-v4-pro"});
  deepseek.AcceptsNoThinking = true;
  c.push_back(deepseek);
  c.push_back(row("kimi", "compat", "https://api.moonshot.cn/v1",
                  "https://platform.moonshot.cn/console/api-keys", {}));
  c.push_back(row("glm", "glm", "https://open.bigmodel.cn/api/paas/v4",
                  "https://open.bigmodel.cn/usercenter/apikeys", {"glm-5.3", "glm-5.3-flash"}));
  c.push_back(row("qwen", "qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1",
                  "https://bailian.console.aliyun.com/", {"qwen3.8-max", "qwen3.8-flash"}));
  c.push_back(row("ark", "compat", "https://ark.cn-beijing.volces.com/api/v3",
                  "https://console.volcengine.com/ark", {}));
  c.push_back(row("siliconflow", "compat", "https://api.siliconflow.cn/v1",
                  "https://cloud.siliconflow.cn/account/ak", {}));
  c.push_back(row("openrouter", "openrouter", "https://openrouter.ai/api/v1",
                  "https://openrouter.ai/keys", {}));
  c.push_back(row("opencode", "compat", "https://opencode.ai/inference/v1",
                  "https://opencode.ai/console", {"claude-sonnet-5-5", "gpt-6.1-sol"}));
  Provider go = row("opencode-go", "compat", "https://opencode.ai/inference/go/openai/v1",
                    "https://opencode.ai/console", {"deepseek-v4.1-flash", "kimi-k3"});
  // This row lists models from a separate endpoint, sends a per-client session header and sets its
  // own user agent.
  go.ModelsURL = "https://opencode.ai/inference/go/v1";
  go.SessionHeader = "x-opencode-session";
  go.UserAgent = "quenlith-voice";
  c.push_back(go);

  // NeedsKey false with KeyOptional true makes ProviderKeyOptional and ProviderAcceptsKey both
  // true for this row.
  Provider magpie = row("magpie", "compat", "http://127.0.0.1:3425/v1", "", {});
  magpie.NeedsKey = false;
  magpie.KeyOptional = true;
  c.push_back(magpie);
  // Neither flag is set here, so ProviderAcceptsKey is false and no key is asked for.
  Provider ollama = row("ollama", "ollama", "http://localhost:11434/v1", "", {});
  ollama.NeedsKey = false;
  c.push_back(ollama);
  // The custom row has an empty Name, endpoint and model list, so ProviderDefaultEndpoint returns
  // empty for it, as for an unknown id.
  Provider custom = row("custom", "compat", "", "", {});
  custom.Name.clear();
  custom.AcceptsNoThinking = true;
  c.push_back(custom);
  return c;
}

const Provider* find(std::string_view id) {
  for (const Provider& p : ProviderCatalog()) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<Provider>& ProviderCatalog() {
  // The function-local static is built once on first call, with thread-safe initialisation. The
  // pointers handed out by find stay valid for the life of the program.
  static const std::vector<Provider> catalog = buildCatalog();
  return catalog;
}

std::pair<Provider, bool> LookupProvider(std::string_view id) {
  const Provider* p = find(id);
  // An unknown id gives a default-constructed row with every flag false.
  if (p == nullptr) return {Provider{}, false};
  return {*p, true};
}

bool ProviderNeedsKey(std::string_view id) {
  const Provider* p = find(id);
  return p == nullptr || p->NeedsKey;
}

bool ProviderAcceptsKey(std::string_view id) {
  const Provider* p = find(id);
  return p == nullptr || p->NeedsKey || p->KeyOptional;
}

bool ProviderKeyOptional(std::string_view id) {
  const Provider* p = find(id);
  // NeedsKey must also be false. A row that both needs and optionally takes a key does not count
  // as optional.
  return p != nullptr && p->KeyOptional && !p->NeedsKey;
}

bool ProviderUsesAccount(std::string_view id) {
  const Provider* p = find(id);
  return p != nullptr && p->AccountKey;
}

std::string ProviderDefaultEndpoint(std::string_view id) {
  const Provider* p = find(id);
  return p == nullptr ? std::string() : p->BaseURL;
}

std::string ProviderKeyURL(std::string_view id) {
  const Provider* p = find(id);
  return p == nullptr ? std::string() : p->KeyURL;
}

std::vector<std::string> ProviderModels(std::string_view id) {
  const Provider* p = find(id);
  return p == nullptr ? std::vector<std::string>() : p->Models;
}

}  // namespace qv::llm
