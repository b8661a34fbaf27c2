#pragma once
// JSON as text for the wire protocols and the block forms: a writer that can embed JSON texts
// as they are (tool arguments, schemas, provider state), and a reader that keeps, for every
// value, the bytes it was written with, so tool arguments and other embedded JSON travel on
// with their numbers exactly as written.
//
// Used by this package and by the run journal (internal/agentcore), which stores these forms.
// Pure; one owner per object.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::llm {

// Appends compact JSON to a string. Commas are placed by the writer; the caller pairs Begin and
// End calls and puts a Key before each member value.
class JSONOut {
 public:
  explicit JSONOut(std::string* out) : out_(out) {}

  JSONOut& BeginObject();
  JSONOut& EndObject();
  JSONOut& BeginArray();
  JSONOut& EndArray();
  JSONOut& Key(std::string_view k);
  JSONOut& String(std::string_view s);
  JSONOut& Int(int64_t v);
  JSONOut& Double(double v);
  JSONOut& Bool(bool v);
  JSONOut& Null();
  // A JSON text the caller has checked, written as it is.
  JSONOut& Raw(std::string_view json);

 private:
  void value();  // the separator before a value

  std::string* out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// One JSON value with the bytes it was written with.
struct Node {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  std::string_view raw;  // the value's bytes in the parsed text (valid while the text lives)
  std::string str;       // String: the decoded text
  bool boolean = false;
  std::vector<Member> members;  // Object, in text order
  std::vector<Node> items;      // Array

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsString() const { return kind == Kind::String; }
  // The first member called `name`, or nullptr.
  const Node* Get(std::string_view name) const;
  // The member's text when it is a string; "" otherwise.
  std::string_view Str(std::string_view name) const;
  // The member as a whole number (a number with a zero fraction counts); `def` otherwise.
  int64_t Int(std::string_view name, int64_t def = 0) const;
  // The member when it is true.
  bool True(std::string_view name) const;
  // This value as a whole number, or `def`.
  int64_t AsInt(int64_t def = 0) const;
};

struct Node::Member {
  std::string name;
  Node value;
};

// Exactly one JSON value (white space around it allowed); nesting deeper than `maxDepth` is
// refused so a hostile text cannot exhaust the stack.
Result<Node> ParseNode(std::string_view text);
inline constexpr int maxNodeDepth = 256;

// Whether `text` is exactly one JSON value.
bool ValidJSON(std::string_view text);

}  // namespace qv::llm
