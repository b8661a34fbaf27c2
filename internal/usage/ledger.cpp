/*
 * Converts a Ledger to and from the usage file's JSON text. Encoding builds a JSON tree day by day
 * and leaves out empty lists and default optional members. Decoding passes the top-level object,
 * each day and each row to ReadLenientObject with a table of member names; the position of a name
 * picks the member it fills. The days map and the row arrays are walked token by token with
 * json::Reader. The first error ends decoding, and a null object, array or integer member reads as
 * empty or default.
 */
#include "internal/usage/ledger.h"

#include <array>
#include <functional>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qv::usage {

namespace {

using json::OrderedValue;

// Calls is left out when zero and unpriced when false, so decoding this output gives back the same
// defaults.
OrderedValue encodeModel(const ModelRow& r) {
  OrderedValue o = OrderedValue::object();
  o["provider"] = r.Provider;
  o["model"] = r.Model;
  o["in"] = r.Input;
  o["out"] = r.Output;
  o["cache_read"] = r.CacheRead;
  o["cache_write"] = r.CacheWrite;
  if (r.Calls != 0) o["calls"] = r.Calls;
  o["cost_usd"] = r.CostUSD;
  if (r.Unpriced) o["unpriced"] = true;
  return o;
}

// Kind, quantity and cost are always written; provider and model only when non-empty.
OrderedValue encodeSpeech(const SpeechRow& r) {
  OrderedValue o = OrderedValue::object();
  o["kind"] = r.Kind;
  if (!r.Provider.empty()) o["provider"] = r.Provider;
  if (!r.Model.empty()) o["model"] = r.Model;
  o["quantity"] = r.Quantity;
  if (r.Calls != 0) o["calls"] = r.Calls;
  o["cost_cny"] = r.CostCNY;
  if (r.Unpriced) o["unpriced"] = true;
  return o;
}

// A whole number member; null leaves *out as it is.
Error decodeInt(std::string_view raw, std::string_view name, int64_t* out) {
  auto v = json::Parse(raw);
  if (!v.has_value()) return v.error();
  if (v->is_null()) return nullptr;
  // Only integer numbers pass, and an unsigned value above INT64_MAX is turned away before the
  // int64_t conversion; a string, bool or fractional number falls to the error, which names the
  // JSON type found.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    *out = v->get<int64_t>();
    return nullptr;
  }
  return Errorf("json: cannot unmarshal %s into field \"%s\" of type int64",
                std::string(v->type_name()), std::string(name));
}

// Calls `element` with the raw bytes of each element of an array; null is an empty array.
Error eachElement(std::string_view raw, std::string_view name,
                  const std::function<Error(std::string_view)>& element) {
  json::Reader r(raw);
  auto first = r.Next();
  if (!first.has_value()) return first.error();
  // A null array calls nothing; callers clear their vector first, so null ends as an empty list.
  if (first->kind == json::TokenKind::Null) return nullptr;
  if (first->kind != json::TokenKind::BeginArray) {
    return Errorf("json: cannot unmarshal into field \"%s\" of type array", std::string(name));
  }
  // Each element is passed as its own raw text, and the first error from the callback stops the
  // walk.
  while (r.More()) {
    auto v = r.RawValue();
    if (!v.has_value()) return v.error();
    if (Error err = element(*v)) return err;
  }
  // Consumes the closing bracket so that a reader error there is still reported.
  auto end = r.Next();
  if (!end.has_value()) return end.error();
  return nullptr;
}

Error decodeObject(std::string_view raw, std::span<const std::string_view> fields,
                   const std::function<Error(size_t, std::string_view)>& member) {
  // A literal null, even with surrounding spaces, leaves every member of the target as it was.
  if (TrimSpace(raw) == "null") return nullptr;
  auto n = json::ReadLenientObject(raw, fields, false, member);
  if (!n.has_value()) return n.error();
  return nullptr;
}

// Each table's positions are the case labels of its decoder's switch, so inserting or reordering a
// name shifts which member every later case fills.
constexpr std::array<std::string_view, 9> modelFields = {
    "provider", "model", "in", "out", "cache_read", "cache_write", "calls", "cost_usd", "unpriced"};
constexpr std::array<std::string_view, 7> speechFields = {
    "kind", "provider", "model", "quantity", "calls", "cost_cny", "unpriced"};
constexpr std::array<std::string_view, 3> dayFields = {"models", "speech", "hours"};
constexpr std::array<std::string_view, 2> ledgerFields = {"version", "days"};

Error decodeModel(std::string_view raw, ModelRow* r) {
  return decodeObject(raw, modelFields, [&](size_t f, std::string_view v) -> Error {
    switch (f) {
      case 0:
        return json::DecodeString(v, "provider", &r->Provider);
      case 1:
        return json::DecodeString(v, "model", &r->Model);
      case 2:
        return decodeInt(v, "in", &r->Input);
      case 3:
        return decodeInt(v, "out", &r->Output);
      case 4:
        return decodeInt(v, "cache_read", &r->CacheRead);
      case 5:
        return decodeInt(v, "cache_write", &r->CacheWrite);
      case 6:
        return decodeInt(v, "calls", &r->Calls);
      case 7:
        // The cost is a double, while the token counts go through decodeInt, so a fractional count
        // is an error.
        return json::DecodeDouble(v, "cost_usd", &r->CostUSD);
      case 8:
        return json::DecodeBool(v, "unpriced", &r->Unpriced);
    }
    return nullptr;
  });
}

Error decodeSpeech(std::string_view raw, SpeechRow* r) {
  return decodeObject(raw, speechFields, [&](size_t f, std::string_view v) -> Error {
    switch (f) {
      case 0:
        return json::DecodeString(v, "kind", &r->Kind);
      case 1:
        return json::DecodeString(v, "provider", &r->Provider);
      case 2:
        return json::DecodeString(v, "model", &r->Model);
      case 3:
        return json::DecodeDouble(v, "quantity", &r->Quantity);
      case 4:
        return decodeInt(v, "calls", &r->Calls);
      case 5:
        return json::DecodeDouble(v, "cost_cny", &r->CostCNY);
      case 6:
        return json::DecodeBool(v, "unpriced", &r->Unpriced);
    }
    return nullptr;
  });
}

Error decodeDay(std::string_view raw, Day* d) {
  return decodeObject(raw, dayFields, [&](size_t f, std::string_view v) -> Error {
    switch (f) {
      case 0:
        // Clearing first makes a repeated "models" member replace the earlier list instead of
        // appending to it.
        d->Models.clear();
        return eachElement(v, "models", [&](std::string_view e) {
          ModelRow r;
          Error err = decodeModel(e, &r);
          // The row is kept even when it failed to decode, but the returned error ends the whole
          // decode.
          d->Models.push_back(std::move(r));
          return err;
        });
      case 1:
        d->Speech.clear();
        return eachElement(v, "speech", [&](std::string_view e) {
          SpeechRow r;
          Error err = decodeSpeech(e, &r);
          d->Speech.push_back(std::move(r));
          return err;
        });
      case 2:
        d->Hours.clear();
        return eachElement(v, "hours", [&](std::string_view e) {
          // Starting at 0 makes a null hour read as 0: [5,null,7] becomes {5,0,7}.
          int64_t n = 0;
          Error err = decodeInt(e, "hours", &n);
          d->Hours.push_back(n);
          return err;
        });
    }
    return nullptr;
  });
}

// The members of the "days" object; a repeated day keeps its last value.
Error decodeDays(std::string_view raw, std::map<std::string, Day>* days) {
  // Cleared up front, so after a null or repeated "days" member only what this call reads remains.
  days->clear();
  json::Reader r(raw);
  auto first = r.Next();
  if (!first.has_value()) return first.error();
  if (first->kind == json::TokenKind::Null) return nullptr;
  if (first->kind != json::TokenKind::BeginObject) {
    return Errorf("json: cannot unmarshal into field \"days\" of type map");
  }
  while (r.More()) {
    auto key = r.Next();
    if (!key.has_value()) return key.error();
    auto v = r.RawValue();
    if (!v.has_value()) return v.error();
    // Each day is decoded into a fresh Day, so members it lacks stay empty.
    Day d;
    if (Error err = decodeDay(*v, &d)) return err;
    d.Date = key->text;
    (*days)[key->text] = std::move(d);
  }
  auto end = r.Next();
  if (!end.has_value()) return end.error();
  return nullptr;
}

}  // namespace

Result<std::string> EncodeLedger(const Ledger& l) {
  OrderedValue days = OrderedValue::object();
  // Days is a std::map, so days are added in ascending key order; a day with no rows and no hours
  // is still written, as an empty object.
  for (const auto& [key, d] : l.Days) {
    OrderedValue o = OrderedValue::object();
    if (!d.Models.empty()) {
      OrderedValue a = OrderedValue::array();
      for (const ModelRow& r : d.Models) a.push_back(encodeModel(r));
      o["models"] = std::move(a);
    }
    if (!d.Speech.empty()) {
      OrderedValue a = OrderedValue::array();
      for (const SpeechRow& r : d.Speech) a.push_back(encodeSpeech(r));
      o["speech"] = std::move(a);
    }
    if (!d.Hours.empty()) o["hours"] = d.Hours;
    days[key] = std::move(o);
  }
  OrderedValue root = OrderedValue::object();
  // The stored version is written, not ledgerVersion.
  root["version"] = l.Version;
  root["days"] = std::move(days);
  return json::Marshal(root);
}

Result<Ledger> DecodeLedger(std::string_view data) {
  Ledger l;
  // Set to 0 rather than left at ledgerVersion, so a file without "version" can be told apart from
  // a current one.
  l.Version = 0;
  auto n = json::ReadLenientObject(data, ledgerFields, false,
                                   [&](size_t f, std::string_view v) -> Error {
                                     // Only two names are known, so any index but 0 is "days".
                                     if (f == 0) return decodeInt(v, "version", &l.Version);
                                     return decodeDays(v, &l.Days);
                                   });
  if (!n.has_value()) return n.error();
  // n marks where the object ended; anything but whitespace after it is an error.
  if (!TrimSpace(data.substr(*n)).empty()) {
    return Errorf("invalid character after top-level value");
  }
  return l;
}

}  // namespace qv::usage
