/*
 * Builds the model catalog from a JSON price list and prices a single call from it. Load keeps
 * each chat entry under its key with a context window. When the entry has an input or output rate,
 * readPricing also gives it a Pricing, which gathers rates above input-token thresholds into tiers
 * sorted by threshold. Cost then takes the highest tier whose threshold the call's input exceeds
 * and charges plain, cache-read, cache-write and output tokens at that tier's rates.
 */
#include "internal/usage/model_catalog.h"

#include <algorithm>
#include <charconv>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace qv::usage {

namespace {

std::optional<double> number(const json::Value& o, const std::string& key) {
  auto it = o.find(key);
  // A missing key and a non-numeric value both read as absent.
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// "input_cost_per_token_above_200k_tokens" → 200000; nullopt for any other key.
std::optional<int64_t> tierThreshold(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (!rest.ends_with("_tokens")) return std::nullopt;
  // 7 is the length of "_tokens".
  rest.remove_suffix(7);
  int64_t scale = 1;
  if (rest.ends_with("k")) {
    scale = 1000;
    rest.remove_suffix(1);
  } else if (rest.ends_with("m")) {
    scale = 1000000;
    rest.remove_suffix(1);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The digits must fill the rest exactly, so "2.5k" or an out-of-range number gives no tier.
  if (ec != std::errc() || p != rest.data() + rest.size() || n < 0) return std::nullopt;
  return n * scale;
}

constexpr std::string_view inputKey = "input_cost_per_token";
constexpr std::string_view outputKey = "output_cost_per_token";
constexpr std::string_view readKey = "cache_read_input_token_cost";
constexpr std::string_view writeKey = "cache_creation_input_token_cost";

std::optional<Pricing> readPricing(const json::Value& o) {
  auto in = number(o, std::string(inputKey));
  auto out = number(o, std::string(outputKey));
  // An entry with neither base rate has no Pricing; with only one, the other is 0.
  if (!in && !out) return std::nullopt;
  Pricing p;
  p.Base.Input = in.value_or(0);
  p.Base.Output = out.value_or(0);
  p.Base.CacheRead = number(o, std::string(readKey));
  p.Base.CacheWrite = number(o, std::string(writeKey));
  // Tiers are keyed "<rate>_above_<n>k_tokens"; a tier's rate that is missing keeps the base.
  std::map<int64_t, TokenRates> tiers;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!it.value().is_number()) continue;
    const std::string& key = it.key();
    double v = it.value().get<double>();
    auto tier = [&](std::string_view rate) -> TokenRates* {
      auto n = tierThreshold(key, std::string(rate) + "_above_");
      if (!n) return nullptr;
      // The first rate seen for a threshold copies the full base rates, so a tier that lists only
      // an input rate keeps the base output and cache rates.
      auto [t, fresh] = tiers.try_emplace(*n, p.Base);
      return &t->second;
    };
    if (TokenRates* t = tier(inputKey)) t->Input = v;
    if (TokenRates* t = tier(outputKey)) t->Output = v;
    if (TokenRates* t = tier(readKey)) t->CacheRead = v;
    if (TokenRates* t = tier(writeKey)) t->CacheWrite = v;
  }
  // std::map visits thresholds in ascending order, which Cost relies on.
  for (auto& [n, r] : tiers) p.Tiers.emplace_back(n, r);
  return p;
}

}  // namespace

Result<double> Pricing::Cost(const core::ModelUsage& u) const {
  if (u.Input == 0) return qv::New("usage: the call has no input tokens");
  if (u.Input < 0 || u.Output < 0 || u.CacheRead < 0 || u.CacheWrite < 0) {
    return qv::New("usage: negative token count");
  }
  // The second test subtracts after the first has passed, so the sum of the cached counts is never
  // formed.
  if (u.CacheRead > u.Input || u.CacheWrite > u.Input - u.CacheRead) {
    return qv::New("usage: more cached tokens than input tokens");
  }
  TokenRates r = Base;
  for (const auto& [threshold, t] : Tiers) {
    // Tiers ascend, so the last threshold strictly below the input wins: with a tier at 200000,
    // 200000 input tokens stay on base rates and 200001 take the tier.
    if (threshold < u.Input) r = t;
  }
  // Missing cache rates fall back to the chosen tier's input rate.
  double read = r.CacheRead.value_or(r.Input);
  double write = r.CacheWrite.value_or(r.Input);
  // 1000 input tokens with 400 read and 100 written leave 500 at the input rate.
  double plain = static_cast<double>(u.Input - u.CacheRead - u.CacheWrite);
  return plain * r.Input + static_cast<double>(u.Output) * r.Output +
         static_cast<double>(u.CacheRead) * read + static_cast<double>(u.CacheWrite) * write;
}

Result<std::unique_ptr<ModelCatalog>> ModelCatalog::Load(std::string_view data) {
  auto v = json::Parse(data);
  if (!v.has_value()) return Wrap(v.error(), "usage: model price list");
  if (!v->is_object()) return qv::New("usage: model price list: not a JSON object");
  auto cat = std::unique_ptr<ModelCatalog>(new ModelCatalog());
  for (auto it = v->begin(); it != v->end(); ++it) {
    const json::Value& o = it.value();
    if (!o.is_object()) continue;
    auto mode = o.find("mode");
    // Entries without a string mode equal to "chat" are skipped.
    if (mode == o.end() || !mode->is_string() || mode->get<std::string>() != "chat") continue;
    ModelFacts f;
    // max_input_tokens wins; max_tokens is used only when the first is missing or not an integer,
    // and with neither the window stays 0.
    for (const char* key : {"max_input_tokens", "max_tokens"}) {
      auto n = o.find(key);
      if (n != o.end() && n->is_number_integer()) {
        f.ContextWindow = n->get<int64_t>();
        break;
      }
    }
    f.Price = readPricing(o);
    cat->models_.emplace(it.key(), std::move(f));
  }
  return cat;
}

const ModelFacts* ModelCatalog::Get(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a string.
  auto it = models_.find(name);
  return it == models_.end() ? nullptr : &it->second;
}

}  // namespace qv::usage
