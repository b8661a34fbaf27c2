/*
 * Exercises the price book from outside: the order of catalog keys per provider family, model
 * pricing against a small inline list and against the shipped list, speech pricing from the
 * shipped table, the speech table's checks, and the legacy speech provider lookup. Each test
 * builds its own `prices`, so every load happens inside that test. Cases are table-driven, and
 * SCOPED_TRACE names the failing case.
 */
#include "internal/usage/prices.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/usage/model_catalog.h"

namespace qv::usage {
namespace {

// Some families try the bare model first and others the prefixed key first. The model is trimmed,
// so " deepseek-chat " becomes "deepseek-chat". An unknown provider gets only the bare model, and
// a blank provider or an all-space model gets no keys at all.
TEST(PriceKeysTest, ByProviderFamily) {
  struct Case {
    const char* provider;
    const char* model;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deepseek", "  deepseek-chat ", {"deepseek-chat", "deepseek/deepseek-chat"}},
      {"ark", "doubao-pro", {"volcengine/doubao-pro", "doubao-pro"}},
      {"glm", "glm-4", {"zai/glm-4", "glm-4"}},
      {"kimi", "k2", {"moonshot/k2", "k2"}},
      {"qwen", "qwen-max", {"dashscope/qwen-max", "qwen-max"}},
      {"gemini", "gemini-2.5-pro", {"gemini-2.5-pro", "gemini/gemini-2.5-pro"}},
      {"ollama", "llama3", {"ollama/llama3", "llama3"}},
      {"anthropic", "claude", {"claude", "anthropic/claude"}},
      {"someone", "model-x", {"model-x"}},
      {"Ark", "m", {"m"}},  // provider identifiers are case-sensitive
      {"", "model-x", {}},
      {"openai", "   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    EXPECT_EQ(priceKeys(c.provider, c.model), c.want);
  }
}

// A list in the public list's shape: chat and non-chat entries, a tiered model, a model
// without prices, and a non-object entry.
constexpr const char* smallList = R"({
  "sample_spec": {"mode": "chat or embedding", "input_cost_per_token": 0},
  "gpt-x": {"mode": "chat", "max_input_tokens": 128000, "input_cost_per_token": 1e-06,
            "output_cost_per_token": 4e-06, "cache_read_input_token_cost": 1e-07},
  "deepseek/deepseek-chat": {"mode": "chat", "input_cost_per_token": 2e-07,
            "output_cost_per_token": 8e-07},
  "deepseek-chat": {"mode": "chat"},
  "tiered": {"mode": "chat", "input_cost_per_token": 1e-06, "output_cost_per_token": 2e-06,
             "input_cost_per_token_above_200k_tokens": 2e-06,
             "output_cost_per_token_above_200k_tokens": 4e-06,
             "cache_creation_input_token_cost": 1.25e-06,
             "input_cost_per_token_above_1m_tokens": 3e-06},
  "embed": {"mode": "embedding", "input_cost_per_token": 1e-06},
  "broken": 12
})";

// The two leading strings of ModelUsage stay empty. The counts follow in the order input, output,
// cache read, cache write.
core::ModelUsage use(int64_t in, int64_t out, int64_t read = 0, int64_t write = 0) {
  return {"", "", in, out, read, write};
}

// Worked rule from the first case: 1000 input with 400 cache reads charges the 600 uncached tokens
// at 1e-6 and the 400 reads at 1e-7, plus 100 output at 4e-6. Cache reads and writes are thus
// parts of the input count, and reads plus writes above input (80+30 > 100) leave the call
// unpriced. A tier applies only when input is strictly above its threshold. The highest applying
// tier replaces only the rates it names; the other rates fall back to the base rates, so output
// stays 2e-6, not 4e-6.
TEST(ModelPriceTest, CostRuleAndKeyOrder) {
  prices p(smallList);
  // The list still loads with "sample_spec" and the non-object "broken" entry in it.
  ASSERT_FALSE(p.modelError());
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    core::ModelUsage u;
    bool priced;
    double usd;
  };
  const Case cases[] = {
      {"plain with cache reads", "openai", "gpt-x", use(1000, 100, 400), true,
       600e-6 + 400e-6 + 400 * 1e-7},
      {"missing cache-write rate is the input rate", "openai", "gpt-x", use(1000, 0, 0, 500), true,
       1000e-6},
      {"found without prices tries the next key", "deepseek", " deepseek-chat ", use(1000, 1000),
       true, 1000 * 2e-7 + 1000 * 8e-7},
      {"no input tokens", "openai", "gpt-x", use(0, 100), false, 0},
      {"more cache than input", "openai", "gpt-x", use(100, 1, 80, 30), false, 0},
      {"negative count", "openai", "gpt-x", use(100, -1), false, 0},
      {"tier threshold equal to input does not apply", "x", "tiered", use(200000, 0), true,
       200000 * 1e-6},
      {"tier above its threshold", "x", "tiered", use(200001, 10), true, 200001 * 2e-6 + 10 * 4e-6},
      {"highest tier wins, other rates kept", "x", "tiered", use(1000001, 10), true,
       1000001 * 3e-6 + 10 * 2e-6},
      {"non-chat entries are not used", "x", "embed", use(10, 0), false, 0},
      {"unknown model", "x", "nope", use(10, 0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelCost got = p.model(c.provider, c.model, c.u);
    EXPECT_EQ(got.priced, c.priced);
    EXPECT_NEAR(got.USD, c.usd, 1e-12);
  }
}

// Input that is not JSON sets the model error once, and every later call of any model stays
// unpriced.
TEST(ModelPriceTest, BrokenListLeavesEveryCallUnpriced) {
  prices p("{not json");
  EXPECT_TRUE(p.modelError());
  EXPECT_FALSE(p.model("openai", "gpt-x", use(10, 10)).priced);
}

// The list the program ships: it reads strictly, keeps its chat models and prices calls of the
// providers' families through their keys, tiers included.
TEST(ModelPriceTest, ShippedList) {
  // Loads the shipped list directly, without `prices`, so a strict read failure shows its own
  // error text.
  Result<std::unique_ptr<ModelCatalog>> cat = ModelCatalog::Load(modelPricesJSON());
  ASSERT_TRUE(cat) << cat.error().Text();
  EXPECT_GT((*cat)->Size(), 300u);

  // Default construction reads the shipped model list and the shipped speech table.
  prices p;
  EXPECT_FALSE(p.modelError());
  struct Case {
    std::string provider, model;
    int64_t input, output;
    double usd;
  };
  const std::vector<Case> cases = {
      {"openai", "gpt-4o", 1000, 1000, 1000 * 5e-6 + 1000 * 15e-6},
      {"deepseek", "deepseek-chat", 1000000, 0, 0.14},
      {"anthropic", "claude-3-5-sonnet-20240620", 1000, 100, 1000 * 3e-6 + 100 * 15e-6},
      {"gemini", "gemini-1.5-pro", 1000, 0, 1000 * 5e-6},
      {"gemini", "gemini-1.5-pro", 200000, 0, 200000 * 1e-5},  // above its 128k tier
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.model + " " + std::to_string(c.input));
    ModelCost cost = p.model(c.provider, c.model, use(c.input, c.output));
    ASSERT_TRUE(cost.priced);
    EXPECT_NEAR(cost.USD, c.usd, 1e-9);
  }
  EXPECT_FALSE(p.model("openai", "no-such-model", use(10, 10)).priced);
}

// Prices come from the shipped table with the currency of the matched row. A blank provider or
// model, or a pair with no row, yields unpriced with an empty currency. The xfyun "iat" amount is
// the same for quantity 1 and 10000.
TEST(SpeechPriceTest, ShippedTable) {
  prices p;
  ASSERT_FALSE(p.speechError());
  ASSERT_NE(p.speechTable(), nullptr);
  EXPECT_EQ(p.speechTable()->Entries.size(), 11u);
  struct Case {
    const char* provider;
    const char* model;
    double quantity;
    bool priced;
    double amount;
    const char* currency;
  };
  const Case cases[] = {
      {"doubao", "doubao-asr-2.0-hourly", 90, true, 0.025, "CNY"},
      {"elevenlabs", "eleven_flash_v2_5", 5000, true, 0.2, "USD"},
      {"xfyun", "iat", 1, true, 0.0026, "CNY"},
      {"xfyun", "iat", 10000, true, 0.0026, "CNY"},
      {"minimax", "speech-02-turbo", 100, false, 0, ""},
      {"", "iat", 1, false, 0, ""},
      {"xfyun", "", 1, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    SpeechCost got = p.speech(c.provider, c.model, c.quantity);
    EXPECT_EQ(got.priced, c.priced);
    EXPECT_NEAR(got.amount, c.amount, 1e-12);
    EXPECT_EQ(got.currency, c.currency);
  }
}

// Each case edits one field of a known-good entry. A non-empty prefix means the table must be
// refused with an error text that starts with it. Member names match regardless of case
// ("Entries", "UNIT"). Text after the object refuses the table. Two rows with the same provider
// and resource are refused even when their services differ.
TEST(SpeechPriceTest, TableChecks) {
  const std::string good =
      R"({"provider":"a","service":"asr","resource":"r","unit":"hour","currency":"CNY",)"
      R"("price":1,"source":"https://x","verified":"2026-01-01"})";
  // Replaces the first occurrence of `from`. Every `from` used below occurs in `good`, since a
  // missing one would make find return npos and replace throw.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string e = good;
    e.replace(e.find(from), from.size(), to);
    return e;
  };
  struct Case {
    const char* name;
    std::string table;
    std::string wantPrefix;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", R"({"entries":[)" + good + "]}", ""},
      {"lenient member names", R"({"Entries":[)" + with("\"unit\"", "\"UNIT\"") + "]}", ""},
      {"broken json", "{", "usage: speech price table: "},
      {"trailing data", R"({"entries":[)" + good + "]} x", "usage: speech price table: "},
      {"empty", R"({"entries":[]})", "usage: the speech price table is empty"},
      {"no resource", R"({"entries":[)" + with("\"r\"", "\"\"") + "]}",
       "usage: a speech price entry needs a provider, a service and a resource: {Provider:a "
       "Service:asr Resource: Unit:hour Currency:CNY Price:1 Source:https://x "
       "Verified:2026-01-01 Note:}"},
      {"no price", R"({"entries":[)" + with("\"price\":1", "\"price\":0") + "]}",
       "usage: asr has no price"},
      {"no source", R"({"entries":[)" + with("https://x", "") + "]}",
       "usage: asr: a price without a source is not allowed to ship"},
      {"unknown unit", R"({"entries":[)" + with("\"hour\"", "\"minute\"") + "]}",
       "usage: asr: unknown unit \"minute\""},
      {"unknown currency", R"({"entries":[)" + with("CNY", "EUR") + "]}",
       "usage: asr: unknown currency \"EUR\""},
      {"two rows", R"({"entries":[)" + good + "," + with("\"asr\"", "\"tts\"") + "]}",
       "usage: two price rows for a/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseSpeech(c.table);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().Text();
      continue;
    }
    ASSERT_FALSE(t.has_value());
    // Only the prefix is compared, because the tail of a parse error comes from the JSON reader.
    EXPECT_EQ(t.error().Text().substr(0, c.wantPrefix.size()), c.wantPrefix);
  }

  // The empty model list selects the shipped list, while the empty-entries speech table is
  // refused. The speech half then has no table and prices nothing.
  prices refused("", R"({"entries":[]})");
  EXPECT_EQ(refused.speechTable(), nullptr);
  EXPECT_FALSE(refused.speech("a", "r", 10).priced);
}

// "asr" and "tts" map to the first doubao row of that service in the shipped table. A kind with no
// such row comes back with found false.
TEST(SpeechPriceTest, LegacyProvider) {
  LegacySpeech asr = legacySpeechProvider("asr");
  EXPECT_TRUE(asr.found);
  EXPECT_EQ(asr.provider, "doubao");
  EXPECT_EQ(asr.resource, "doubao-asr-2.0-hourly");
  EXPECT_EQ(legacySpeechProvider("tts").resource, "seed-tts-2.0");
  EXPECT_FALSE(legacySpeechProvider("music").found);
}

}  // namespace
}  // namespace qv::usage
