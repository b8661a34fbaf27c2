/*
 * Keeps header fields as an ordered list in which a name may repeat, matching names by ASCII case
 * folding. Reads scan the whole list, and Get takes the first match. Set removes every field of
 * that name and appends one, so the field moves to the end. ValidateHeader checks the fields
 * before they are sent.
 */
#include "internal/net/header.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"

namespace qv::net {
namespace {

// Only ASCII letters are folded; every other byte must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Del runs before name is moved into Add. For [A:1, B:2], Set("a", "3") gives [B:2, a:3].
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

Error ValidateHeader(const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      // Wrapping ErrInvalidHeader lets callers test for it with Is.
      return WrapText("net: invalid header field name " + Quote(name), Error(ErrInvalidHeader));
    }
    // The explicit length of 3 keeps the NUL in the set, where a plain C string would end.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return WrapText("net: invalid header field value for " + Quote(name),
                      Error(ErrInvalidHeader));
    }
  }
  return nullptr;
}

}  // namespace qv::net
