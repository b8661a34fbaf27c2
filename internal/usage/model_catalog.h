#pragma once
// The catalog of model prices read from a public list of model prices and context windows: one
// JSON object whose keys are model names (some behind a provider family and a slash) and whose
// values describe a model, with per-token prices in US dollars and, for some, other rates above
// an input-token threshold ("input_cost_per_token_above_200k_tokens"). Only chat models are
// kept. Built once, then read-only and safe to share between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/usage.h"

namespace qv::usage {

// Per-token rates in US dollars; a missing cache rate is the input rate.
struct TokenRates {
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;
};

struct Pricing {
  TokenRates Base;
  // Rates that replace the base ones when the call's input tokens exceed the threshold,
  // ascending by threshold.
  std::vector<std::pair<int64_t, TokenRates>> Tiers;

  // The call's cost; an error when the call cannot be priced (no input, a negative count, or
  // more cached tokens than input tokens).
  Result<double> Cost(const core::ModelUsage& u) const;
};

struct ModelFacts {
  int64_t ContextWindow = 0;
  std::optional<Pricing> Price;  // absent when the list gives no token prices
};

class ModelCatalog {
 public:
  // Reads the list; broken JSON or anything but an object at the top is an error. Entries that
  // are not chat models, or that fail to read, are left out.
  static Result<std::unique_ptr<ModelCatalog>> Load(std::string_view data);

  const ModelFacts* Get(std::string_view name) const;
  size_t Size() const { return models_.size(); }

 private:
  std::map<std::string, ModelFacts, std::less<>> models_;
};

// The model price list shipped with the program; empty when the build carries none.
std::string_view modelPricesJSON();

}  // namespace qv::usage
