#pragma once
// Header: the header fields of an HTTP request or response, in order, with names compared
// without regard to case. Not synchronised: one owner at a time.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace qv::net {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field of `name` with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Null when every field can be sent as it is; otherwise an error matching ErrInvalidHeader
// that names the field. Values may hold no CR, LF or NUL; names must be HTTP tokens.
Error ValidateHeader(const Header& h);

}  // namespace qv::net
