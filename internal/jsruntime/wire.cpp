/*
 * Converts frames to and from bytes for the worker socket. Encode reserves the length header,
 * writes the kind, step and body count, writes each value as a tag byte followed by raw
 * machine-order fields, and then patches in the length. Decoding goes through reader, which keeps
 * one position, running budgets for values and text, and the first error it meets. decode drives
 * it over the header fields and the body. Decode wraps it so that memory exhaustion and library
 * exceptions become ordinary errors.
 */
#include "internal/jsruntime/wire.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"

namespace qv::jsruntime::wire {
namespace {

// The first byte of every encoded value; the reader refuses any other byte.
enum Tag : uint8_t {
  tagUndefined = 0,
  tagNull,
  tagFalse,
  tagTrue,
  tagNumber,
  tagString,
  tagList,
  tagRecord,
  tagFunction,
  tagOther,
};

// What a healthy worker's export can hold besides its texts: a frame's own fields, an error's
// text and its frame.
constexpr size_t frameValues = 16;
constexpr size_t frameText = 16u << 10;

// memcpy writes the raw bytes in machine order with no alignment needs; the reader reads them back
// the same way.
template <typename T>
void put(std::string* out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out->append(b, sizeof(T));
}

void putText(std::string* out, std::string_view s) {
  put<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// Record keys go out in map order, which is exactly the ascending order the reader requires.
void encodeValue(std::string* out, const Value& v, const FunctionHandle& handles) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      out->push_back(tagUndefined);
      return;
    case Value::Kind::Null:
      out->push_back(tagNull);
      return;
    case Value::Kind::Bool:
      out->push_back(v.AsBool() ? tagTrue : tagFalse);
      return;
    case Value::Kind::Number:
      out->push_back(tagNumber);
      put<double>(out, v.AsNumber());
      return;
    case Value::Kind::String:
      out->push_back(tagString);
      putText(out, v.AsString());
      return;
    case Value::Kind::List:
      out->push_back(tagList);
      put<uint32_t>(out, static_cast<uint32_t>(v.AsList().size()));
      for (const Value& e : v.AsList()) encodeValue(out, e, handles);
      return;
    case Value::Kind::Record:
      out->push_back(tagRecord);
      put<uint32_t>(out, static_cast<uint32_t>(v.AsRecord().size()));
      for (const auto& [k, e] : v.AsRecord()) {
        putText(out, k);
        encodeValue(out, e, handles);
      }
      return;
    case Value::Kind::Function:
      // Without a handle giver a function is sent as undefined, so the receiver never sees a
      // handle it cannot resolve.
      if (!handles) {
        out->push_back(tagUndefined);
        return;
      }
      out->push_back(tagFunction);
      put<uint64_t>(out, handles(v));
      return;
    case Value::Kind::Other:
      out->push_back(tagOther);
      putText(out, v.AsString());
      return;
  }
}

// fail keeps only the first error, and positions are reported from the start of the whole frame: a
// fault at payload offset 0 reads "at byte 4".
class reader {
 public:
  reader(std::string_view in, const DecodeLimits& limits, const FunctionFromHandle& functions)
      : in_(in), limits_(limits), functions_(functions) {}

  Error err() const { return err_; }
  bool atEnd() const { return pos_ == in_.size(); }
  size_t pos() const { return pos_; }

  Error fail(std::string_view what) {
    if (!err_) err_ = New(Sprintf("%s at byte %d", what, pos_ + headerBytes));
    return err_;
  }

  template <typename T>
  bool get(T* v) {
    // Written as a subtraction because pos_ never passes the size, so this form cannot overflow
    // where pos_ + sizeof(T) could.
    if (in_.size() - pos_ < sizeof(T)) {
      fail("a frame that ends too soon");
      return false;
    }
    std::memcpy(v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool text(std::string* out) {
    uint32_t n = 0;
    if (!get(&n)) return false;
    if (in_.size() - pos_ < n) {
      fail("a text longer than its frame");
      return false;
    }
    // The text budget spans the whole frame, covering strings, record keys and Other descriptions
    // together, and is charged before the UTF-8 check.
    text_ += n;
    if (text_ > limits_.text) {
      fail("more text than an export holds");
      return false;
    }
    std::string_view s = in_.substr(pos_, n);
    if (!ValidUTF8(s)) {
      fail("text that is not UTF-8");
      return false;
    }
    out->assign(s);
    pos_ += n;
    return true;
  }

  bool value(Value* out, int depth) {
    // Every value entered is charged, including a container before its items, and body values
    // start at depth 1. With WorkerLimits a value can therefore nest 260 levels deep.
    if (++values_ > limits_.values) {
      fail("more values than an export holds");
      return false;
    }
    if (depth > limits_.depth) {
      fail("values nested more deeply than an export holds");
      return false;
    }
    uint8_t tag = 0;
    if (!get(&tag)) return false;
    switch (tag) {
      case tagUndefined:
        *out = Value();
        return true;
      case tagNull:
        *out = Value::Null();
        return true;
      case tagFalse:
      case tagTrue:
        *out = Value::Bool(tag == tagTrue);
        return true;
      case tagNumber: {
        double d = 0;
        if (!get(&d)) return false;
        *out = Value::Number(d);
        return true;
      }
      case tagString:
      case tagOther: {
        std::string s;
        if (!text(&s)) return false;
        *out = tag == tagString ? Value::String(std::move(s)) : Value::Other(std::move(s));
        return true;
      }
      case tagList: {
        uint32_t n = 0;
        if (!get(&n)) return false;
        // Every value takes at least one byte, so a count past the end is refused unread.
        if (n > in_.size() - pos_) {
          fail("a list longer than its frame");
          return false;
        }
        // Nothing is set aside for the count: nested lists may each claim the rest of the
        // frame, and only the values as they are read count against the budget.
        List items;
        for (uint32_t i = 0; i < n; i++) {
          Value item;
          if (!value(&item, depth + 1)) return false;
          items.push_back(std::move(item));
        }
        *out = Value::Array(std::move(items));
        return true;
      }
      case tagRecord: {
        uint32_t n = 0;
        if (!get(&n)) return false;
        if (n > in_.size() - pos_) {
          fail("a record longer than its frame");
          return false;
        }
        Record fields;
        for (uint32_t i = 0; i < n; i++) {
          std::string key;
          if (!text(&key)) return false;
          // Records are written in ascending key order, each key once.
          if (!fields.empty() && key <= fields.rbegin()->first) {
            fail("record keys out of order");
            return false;
          }
          Value item;
          if (!value(&item, depth + 1)) return false;
          // Because keys were just checked to be ascending, inserting with the end as hint appends
          // without a search.
          fields.emplace_hint(fields.end(), std::move(key), std::move(item));
        }
        *out = Value::Object(std::move(fields));
        return true;
      }
      case tagFunction: {
        uint64_t handle = 0;
        if (!get(&handle)) return false;
        // The handle is read first, so the reported byte lies just past it.
        if (!functions_) {
          fail("a function handle");
          return false;
        }
        *out = functions_(handle);
        return true;
      }
      default:
        fail(Sprintf("an unknown value tag %d", tag));
        return false;
    }
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  DecodeLimits limits_;
  // Held by reference, so a reader must not outlive the callback passed to Decode.
  const FunctionFromHandle& functions_;
  size_t values_ = 0;
  size_t text_ = 0;
  Error err_;
};

Result<Frame> decode(std::string_view payload, const DecodeLimits& limits,
                     const FunctionFromHandle& functions) {
  reader r(payload, limits, functions);
  Frame f;
  uint8_t kind = 0;
  uint32_t n = 0;
  if (!r.get(&kind) || !r.get(&f.step) || !r.get(&n)) return r.err();
  f.kind = static_cast<Kind>(kind);
  // Each body value takes at least one byte, so a count larger than the payload cannot be met and
  // is refused at once.
  if (n > payload.size()) return r.fail("a body longer than its frame");
  for (uint32_t i = 0; i < n; i++) {
    Value v;
    if (!r.value(&v, 1)) return r.err();
    f.body.push_back(std::move(v));
  }
  // The payload must be used up exactly; leftover bytes break the protocol.
  if (!r.atEnd()) return r.fail("bytes after the body");
  return f;
}

}  // namespace

std::string Encode(const Frame& f, const FunctionHandle& handles) {
  // The header is zeros until the body's size is known. The length excludes these 4 bytes, so a
  // frame with an empty body carries 13 and takes 17 bytes in all.
  std::string out(headerBytes, '\0');
  out.push_back(static_cast<char>(f.kind));
  put<uint64_t>(&out, f.step);
  put<uint32_t>(&out, static_cast<uint32_t>(f.body.size()));
  for (const Value& v : f.body) encodeValue(&out, v, handles);
  const uint32_t n = static_cast<uint32_t>(out.size() - headerBytes);
  std::memcpy(out.data(), &n, sizeof n);
  return out;
}

uint64_t HandleOf(double n) {
  constexpr double largest = 9007199254740992.0;  // 2^53
  // Written as a negated range test so that NaN, which fails every comparison, also yields 0. Thus
  // 3 gives 3, while 2.5, 0 and NaN give 0.
  if (!(n >= 1 && n <= largest) || n != std::trunc(n)) return 0;
  return static_cast<uint64_t>(n);
}

DecodeLimits WorkerLimits() {
  // Adds room for the frame's own fields to an export's limits: 100016 values, 1 MiB plus 16 KiB
  // of text, and depth 260.
  return {maxExportValues + frameValues, maxExportBytes + frameText, maxExportDepth + 4};
}

uint32_t PayloadLength(const char header[headerBytes]) {
  uint32_t n = 0;
  std::memcpy(&n, header, sizeof n);
  return n;
}

Result<Frame> Decode(std::string_view payload, const DecodeLimits& limits,
                     const FunctionFromHandle& functions) {
  try {
    return decode(payload, limits, functions);
  } catch (const std::bad_alloc&) {
    return New("a frame too large to hold in memory");
  } catch (const std::exception& e) {
    return New(Sprintf("a frame that cannot be read: %s", e.what()));
  }
}

}  // namespace qv::jsruntime::wire
