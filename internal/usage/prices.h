#pragma once
// The price book: turns a recorded use into money. Model calls are priced in US dollars from the
// shipped list of model prices (through `ModelCatalog`), speech uses from the shipped speech
// price table in the currency of the table's row. Each half loads once, on first use, from any
// thread; the first user loads it while others wait, after which it is only read. A half that
// cannot be loaded leaves every use of that kind unpriced; it is never retried.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/usage.h"

namespace qv::usage {

// One row of the speech price table.
struct SpeechEntry {
  std::string Provider;
  std::string Service;   // "asr" or "tts"
  std::string Resource;  // the model or resource name the speech clients record
  std::string Unit;      // "hour", "10k_chars" or "call"
  std::string Currency;  // "CNY" or "USD"
  double Price = 0;      // per unit
  std::string Source;    // the provider's public price page
  std::string Verified;  // the date the price was checked
  std::string Note;
};

struct SpeechTable {
  int64_t Version = 0;
  std::string Updated;
  std::vector<SpeechEntry> Entries;
};

// The speech price table shipped with the program.
std::string_view speechPricesJSON();

// Reads and checks a speech table; the first broken entry refuses the whole table.
Result<SpeechTable> parseSpeech(std::string_view data);

// Catalog keys to try for a model call, in order; none when provider or model is blank.
std::vector<std::string> priceKeys(std::string_view provider, std::string_view model);

// The catalog of model prices the model half reads (see model_catalog.h).
class ModelCatalog;

struct ModelCost {
  double USD = 0;
  bool priced = false;
};

struct SpeechCost {
  double amount = 0;
  std::string currency;
  bool priced = false;
};

class prices {
 public:
  // `modelList` is the model price list's bytes (empty: the shipped list); `speechList` the speech
  // table's (empty: the shipped table).
  explicit prices(std::string modelList = {}, std::string speechList = {});
  ~prices();

  ModelCost model(std::string_view provider, std::string_view modelName, const core::ModelUsage& u);
  SpeechCost speech(std::string_view provider, std::string_view modelName, double quantity);
  // Absent when the table was refused.
  const SpeechTable* speechTable();
  std::optional<SpeechEntry> speechEntry(std::string_view provider, std::string_view modelName);

  Error modelError();
  Error speechError();

 private:
  void loadModels();
  void loadSpeech();

  std::string modelList_;
  std::string speechList_;
  std::once_flag modelOnce;
  std::unique_ptr<ModelCatalog> cat;  // set once under modelOnce
  Error modelErr;
  std::once_flag speechOnce;
  std::optional<SpeechTable> table;  // set once under speechOnce
  Error speechErr;
};

struct LegacySpeech {
  std::string provider;
  std::string resource;
  bool found = false;
};

// The provider and resource older ledgers meant by a speech row without them: the first doubao
// entry of the shipped table for that kind. Parses the table afresh on every call.
LegacySpeech legacySpeechProvider(std::string_view kind);

}  // namespace qv::usage
