/*
 * Parses one JSON object into a map from each member name to a record of mode, token limits and
 * per-token costs. Each entry is checked field by field, and the first bad entry fails the whole
 * read, with no partial map returned. Entries are filtered by mode only after every field has been
 * checked. Absent or null fields keep the record's zero defaults.
 */
#include "internal/llm/model_catalog.h"

#include <charconv>
#include <cmath>

#include "internal/base/gofmt.h"
#include "internal/llm/json_text.h"

namespace qv::llm {
namespace {

// A whole-number field (a list may write 128000 as 128000.0 or 1.28e5).
Error wholeField(const Node& entry, std::string_view key, std::string_view name, int64_t* out) {
  // An absent or null field returns no error and leaves *out alone, so the record keeps its
  // default of 0.
  const Node* n = entry.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (n->kind != Node::Kind::Number) {
    return Errorf("llm: model list entry %q: %s is not a number", key, name);
  }
  double d = 0;
  auto r = std::from_chars(n->raw.data(), n->raw.data() + n->raw.size(), d);
  // The 9.0e18 bound is below the int64 maximum of about 9.22e18, so the cast cannot overflow. A
  // fraction is cut off: 12.7 is stored as 12, and 1.28e5 as 128000.
  if (r.ec != std::errc() || !std::isfinite(d) || d < 0 || d > 9.0e18) {
    return Errorf("llm: model list entry %q: %s is out of range", key, name);
  }
  *out = static_cast<int64_t>(d);
  return nullptr;
}

// Same absent-or-null rule as wholeField, but with no range check, so negative or fractional costs
// are stored as written.
Error numberField(const Node& entry, std::string_view key, std::string_view name, double* out) {
  const Node* n = entry.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (n->kind != Node::Kind::Number) {
    return Errorf("llm: model list entry %q: %s is not a number", key, name);
  }
  std::from_chars(n->raw.data(), n->raw.data() + n->raw.size(), *out);
  return nullptr;
}

}  // namespace

Result<ModelCatalog> ReadModelCatalog(std::string_view json) {
  Result<Node> doc = ParseNode(json);
  if (!doc) return Wrap(doc.error(), "llm: model list");
  if (!doc->IsObject()) return New("llm: model list is not a JSON object");
  ModelCatalog out;
  for (const Node::Member& m : doc->members) {
    // The check comes before the shape check, so this member may have any shape without refusing
    // the list.
    if (m.name == "sample_spec") continue;
    const Node& e = m.value;
    if (!e.IsObject()) return Errorf("llm: model list entry %q is not an object", m.name);
    ModelRecord rec;
    if (const Node* mode = e.Get("mode"); mode != nullptr && !mode->IsNull()) {
      if (!mode->IsString()) return Errorf("llm: model list entry %q: mode is not text", m.name);
      rec.Mode = mode->str;
    }
    // The fields are read before the mode filter below, so a wrongly typed field on an entry of
    // any mode still refuses the whole list.
    if (Error err = wholeField(e, m.name, "max_input_tokens", &rec.MaxInputTokens)) return err;
    if (Error err = wholeField(e, m.name, "max_output_tokens", &rec.MaxOutputTokens)) return err;
    if (Error err = numberField(e, m.name, "input_cost_per_token", &rec.InputCostPerToken)) {
      return err;
    }
    if (Error err = numberField(e, m.name, "output_cost_per_token", &rec.OutputCostPerToken)) {
      return err;
    }
    if (rec.Mode != "chat" && rec.Mode != "responses") continue;
    // When a name repeats in the parsed members, the later entry replaces the earlier one.
    out.insert_or_assign(m.name, std::move(rec));
  }
  return out;
}

}  // namespace qv::llm
