#pragma once
// SHA-256 as 64 lower-case hexadecimal digits, for the tool-call digest and the batch digest of
// the disclosure gate. A `Sha256` belongs to one thread; `sha256Hex` is safe from any thread.

#include <memory>
#include <string>
#include <string_view>

namespace qv::security {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything written so far; the object is spent afterwards.
  std::string HexSum();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace qv::security
