/*
 * Reads and checks the speech price table, and prices model and speech calls. A prices object
 * keeps the lists it was given, where empty means the built-in ones. It loads each list lazily, at
 * most once under std::call_once, and keeps either the result or the error for every later call.
 * Model costs look up the catalog under the keys priceKeys gives. Speech costs find the table row
 * by provider and resource and scale its price by the row's unit.
 */
#include "internal/usage/prices.h"

#include <array>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/usage/model_catalog.h"

namespace qv::usage {

namespace {

// Positions match decodeEntry's cases and must stay in step with them.
constexpr std::array<std::string_view, 9> entryFields = {
    "provider", "service", "resource", "unit", "currency", "price", "source", "verified", "note"};
constexpr std::array<std::string_view, 3> tableFields = {"version", "updated", "entries"};

Error decodeEntry(std::string_view raw, SpeechEntry* e) {
  auto n =
      json::ReadLenientObject(raw, entryFields, false, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "provider", &e->Provider);
          case 1:
            return json::DecodeString(v, "service", &e->Service);
          case 2:
            return json::DecodeString(v, "resource", &e->Resource);
          case 3:
            return json::DecodeString(v, "unit", &e->Unit);
          case 4:
            return json::DecodeString(v, "currency", &e->Currency);
          case 5:
            return json::DecodeDouble(v, "price", &e->Price);
          case 6:
            return json::DecodeString(v, "source", &e->Source);
          case 7:
            return json::DecodeString(v, "verified", &e->Verified);
          case 8:
            return json::DecodeString(v, "note", &e->Note);
        }
        return nullptr;
      });
  // Only the error is kept; how far the entry reached is not checked.
  return n.has_value() ? nullptr : n.error();
}

Result<SpeechTable> decodeTable(std::string_view data) {
  SpeechTable t;
  auto n =
      json::ReadLenientObject(data, tableFields, false, [&](size_t f, std::string_view v) -> Error {
        // Index 1 is "updated", 0 the version, and anything else the entries.
        if (f == 1) return json::DecodeString(v, "updated", &t.Updated);
        if (f == 0) {
          auto p = json::Parse(v);
          if (!p.has_value()) return p.error();
          // An integer or null version is accepted; null leaves Version as it was.
          if (p->is_number_integer())
            t.Version = p->get<int64_t>();
          else if (!p->is_null())
            return qv::New("json: cannot unmarshal into field \"version\"");
          return nullptr;
        }
        // Cleared so a repeated "entries" member replaces the earlier list; null leaves it empty.
        t.Entries.clear();
        json::Reader r(v);
        auto first = r.Next();
        if (!first.has_value()) return first.error();
        if (first->kind == json::TokenKind::Null) return nullptr;
        if (first->kind != json::TokenKind::BeginArray) {
          return qv::New("json: cannot unmarshal into field \"entries\" of type array");
        }
        while (r.More()) {
          auto e = r.RawValue();
          if (!e.has_value()) return e.error();
          SpeechEntry entry;
          // One bad entry fails the whole table.
          if (Error err = decodeEntry(*e, &entry)) return err;
          t.Entries.push_back(std::move(entry));
        }
        auto end = r.Next();
        return end.has_value() ? nullptr : end.error();
      });
  if (!n.has_value()) return n.error();
  if (!TrimSpace(data.substr(*n)).empty())
    return qv::New("invalid character after top-level value");
  return t;
}

std::string describe(const SpeechEntry& e) {
  return Sprintf(
      "{Provider:%s Service:%s Resource:%s Unit:%s Currency:%s Price:%v Source:%s Verified:%s "
      "Note:%s}",
      e.Provider, e.Service, e.Resource, e.Unit, e.Currency, e.Price, e.Source, e.Verified, e.Note);
}

}  // namespace

Result<SpeechTable> parseSpeech(std::string_view data) {
  auto t = decodeTable(data);
  if (!t.has_value()) return Errorf("usage: speech price table: %w", t.error());
  // Checking stops at the first entry that breaks a rule.
  if (t->Entries.empty()) return qv::New("usage: the speech price table is empty");
  for (size_t i = 0; i < t->Entries.size(); ++i) {
    const SpeechEntry& e = t->Entries[i];
    if (e.Provider.empty() || e.Service.empty() || e.Resource.empty()) {
      return Errorf("usage: a speech price entry needs a provider, a service and a resource: %s",
                    describe(e));
    }
    // Written as a negation so that zero, negative and NaN prices all fail.
    if (!(e.Price > 0)) return Errorf("usage: %s has no price", e.Service);
    if (e.Source.empty() || e.Verified.empty()) {
      return Errorf("usage: %s: a price without a source is not allowed to ship", e.Service);
    }
    if (e.Unit != "hour" && e.Unit != "10k_chars" && e.Unit != "call") {
      return Errorf("usage: %s: unknown unit %q", e.Service, e.Unit);
    }
    if (e.Currency != "CNY" && e.Currency != "USD") {
      return Errorf("usage: %s: unknown currency %q", e.Service, e.Currency);
    }
    // Each entry is compared with all the entries before it, so a provider and resource pair may
    // appear only once, even under different services.
    for (size_t j = 0; j < i; ++j) {
      const SpeechEntry& o = t->Entries[j];
      if (o.Provider == e.Provider && o.Resource == e.Resource) {
        return Errorf("usage: two price rows for %s", e.Provider + "/" + e.Resource);
      }
    }
  }
  return t;
}

std::vector<std::string> priceKeys(std::string_view provider, std::string_view model) {
  // Only the model is trimmed; the provider must match a family exactly.
  std::string m(TrimSpace(model));
  if (provider.empty() || m.empty()) return {};
  struct Family {
    std::string_view provider;
    std::string_view prefix;
    bool prefixFirst;
  };
  static constexpr std::array<Family, 8> families = {{
      {"ark", "volcengine/", true},
      {"glm", "zai/", true},
      {"kimi", "moonshot/", true},
      {"qwen", "dashscope/", true},
      {"gemini", "gemini/", false},
      {"ollama", "ollama/", true},
      {"deepseek", "deepseek/", false},
      {"anthropic", "anthropic/", false},
  }};
  for (const Family& f : families) {
    if (f.provider != provider) continue;
    std::string prefixed = std::string(f.prefix) + m;
    // With prefix p and model m1, prefixFirst gives {p+m1, m1} and otherwise {m1, p+m1}; an
    // unknown provider gives only {m1}.
    if (f.prefixFirst) return {prefixed, m};
    return {m, prefixed};
  }
  return {m};
}

prices::prices(std::string modelList, std::string speechList)
    : modelList_(std::move(modelList)), speechList_(std::move(speechList)) {}

prices::~prices() = default;

void prices::loadModels() {
  // call_once makes concurrent first callers wait and runs loading once; cat stays null when
  // loading fails.
  std::call_once(modelOnce, [this] {
    // If the built-in list is empty too, every model lookup stays unpriced and modelError reports
    // why.
    std::string_view data = modelList_.empty() ? modelPricesJSON() : modelList_;
    if (data.empty()) {
      modelErr = qv::New("usage: this build carries no model price list");
      return;
    }
    auto c = ModelCatalog::Load(data);
    if (!c.has_value()) {
      modelErr = c.error();
      return;
    }
    cat = std::move(*c);
  });
}

void prices::loadSpeech() {
  std::call_once(speechOnce, [this] {
    // As with models, an empty given list means the built-in one; a failure is kept in speechErr
    // and table stays empty.
    auto t = parseSpeech(speechList_.empty() ? speechPricesJSON() : speechList_);
    if (!t.has_value()) {
      speechErr = t.error();
      return;
    }
    table = std::move(*t);
  });
}

Error prices::modelError() {
  loadModels();
  return modelErr;
}

Error prices::speechError() {
  loadSpeech();
  return speechErr;
}

ModelCost prices::model(std::string_view provider, std::string_view modelName,
                        const core::ModelUsage& u) {
  loadModels();
  // A failed catalog load prices nothing.
  if (!cat) return {};
  for (const std::string& key : priceKeys(provider, modelName)) {
    const ModelFacts* f = cat->Get(key);
    if (f == nullptr || !f->Price) continue;
    auto cost = f->Price->Cost(u);
    // The first key with a price decides; if its Cost fails, the call stays unpriced and later
    // keys are not tried.
    if (!cost.has_value()) return {};
    return {*cost, true};
  }
  return {};
}

const SpeechTable* prices::speechTable() {
  loadSpeech();
  // Null when the table failed to load.
  return table ? &*table : nullptr;
}

std::optional<SpeechEntry> prices::speechEntry(std::string_view provider,
                                               std::string_view modelName) {
  const SpeechTable* t = speechTable();
  if (t == nullptr) return std::nullopt;
  for (const SpeechEntry& e : t->Entries) {
    // parseSpeech rejects duplicate provider and resource pairs, so at most one row matches.
    if (e.Provider == provider && e.Resource == modelName) return e;
  }
  return std::nullopt;
}

SpeechCost prices::speech(std::string_view provider, std::string_view modelName, double quantity) {
  if (provider.empty() || modelName.empty()) return {};
  auto e = speechEntry(provider, modelName);
  if (!e) return {};
  SpeechCost c;
  c.currency = e->Currency;
  c.priced = true;
  // A per-call price ignores quantity. Per hour, quantity counts seconds: 1800 at a price of 2
  // gives 1.0. Any other unit, which parseSpeech limits to 10k_chars, divides by 10000: 5000 at
  // 0.3 gives 0.15. The amount stays in the row's currency.
  if (e->Unit == "call") {
    c.amount = e->Price;
  } else if (e->Unit == "hour") {
    c.amount = quantity / 3600 * e->Price;
  } else {
    c.amount = quantity / 10000 * e->Price;
  }
  return c;
}

LegacySpeech legacySpeechProvider(std::string_view kind) {
  // A new prices object loads its speech table anew on each call; the first row for one fixed
  // provider whose service equals kind is returned.
  prices fresh;
  const SpeechTable* t = fresh.speechTable();
  if (t == nullptr) return {};
  for (const SpeechEntry& e : t->Entries) {
    if (e.Service == kind && e.Provider == "doubao") return {e.Provider, e.Resource, true};
  }
  return {};
}

}  // namespace qv::usage
