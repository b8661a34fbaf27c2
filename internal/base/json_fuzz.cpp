// Fuzz target of the strict JSON reader and the writer: no input may crash either; a value that
// parses writes back to text that parses to the same value (compared through its written bytes),
// and the token reader agrees with the parser about what is valid.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Indented text grows with the square of the nesting depth (each level indents every line below
// it): 10000 levels, which the reader allows, make a hundred million bytes. The indenting writer
// is checked on values nested at most this deep, which covers every document we write.
constexpr int indentDepth = 64;

// Whether `v` nests no deeper than `left` levels of arrays and objects.
bool shallow(const qv::json::Value& v, int left) {
  if (!v.is_structured()) return true;
  if (left == 0) return false;
  for (const qv::json::Value& e : v) {
    if (!shallow(e, left - 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (ReadOptions opts : {ReadOptions{}, ReadOptions{.strictUTF8 = true}}) {
    qv::Result<Value> v = Parse(text, opts);

    // The token reader walks the same text: it reads one whole value exactly when the parser
    // does, unless the parser stopped only at a repeated member name or trailing data.
    Reader r(text, opts);
    qv::Result<std::string_view> raw = r.RawValue();
    if (v) check(raw.has_value() && r.AtEnd());
    if (!raw) check(!v);

    if (v) {
      qv::Result<std::string> written = Marshal(*v);
      check(written.has_value());
      qv::Result<Value> again = Parse(*written);
      check(again.has_value());
      qv::Result<std::string> rewritten = Marshal(*again);
      check(rewritten.has_value() && *rewritten == *written);
      if (shallow(*v, indentDepth)) {
        qv::Result<std::string> indented = MarshalIndent(*v);
        check(indented.has_value());
        qv::Result<Value> fromIndented = Parse(*indented);
        check(fromIndented.has_value() && *Marshal(*fromIndented) == *written);
      }
    }
  }
  // The strict object reader over the same text, with and without a set of names.
  qv::Result<Object> any = DecodeObject(text);
  qv::Result<Object> named = DecodeObject(text, {.allowed = {"a", "b"}, .nullIsAbsent = false});
  if (named) check(any.has_value());
  if (any) {
    qv::Result<std::string> written = Marshal(any->value);
    check(written.has_value());
  }
  return 0;
}
