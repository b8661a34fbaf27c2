#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendU(std::string* out, unsigned v) {
  out->append("\\u");
  out->push_back(hexDigits[(v >> 12) & 0xF]);
  out->push_back(hexDigits[(v >> 8) & 0xF]);
  out->push_back(hexDigits[(v >> 4) & 0xF]);
  out->push_back(hexDigits[v & 0xF]);
}

// Writes one value. Documents nest as deeply as the reader allows (thousands of levels), so the
// walk keeps its open arrays and objects on a stack of its own instead of recursing.
template <class J>
class Writer {
 public:
  Writer(const WriteOptions& opts, std::string* out) : opts_(opts), out_(out) {}

  Error write(const J& root) {
    struct Open {
      const J* container;
      typename J::const_iterator next;
    };
    std::vector<Open> open;
    const J* v = &root;
    for (;;) {
      if (v->is_array() || v->is_object()) {
        if (v->empty()) {
          out_->append(v->is_array() ? "[]" : "{}");
        } else {
          out_->push_back(v->is_array() ? '[' : '{');
          open.push_back(Open{v, v->cbegin()});
        }
      } else if (Error err = scalar(*v)) {
        return err;
      }
      // The next value to write is the next element of the innermost open container; the
      // containers that have none left are closed on the way.
      v = nullptr;
      while (v == nullptr && !open.empty()) {
        Open& o = open.back();
        if (o.next == o.container->cend()) {
          newline(open.size() - 1);
          out_->push_back(o.container->is_array() ? ']' : '}');
          open.pop_back();
          continue;
        }
        if (o.next != o.container->cbegin()) out_->push_back(',');
        newline(open.size());
        if (o.container->is_object()) {
          AppendQuoted(out_, o.next.key(), opts_.escapeHTML);
          out_->push_back(':');
          if (!opts_.indent.empty()) out_->push_back(' ');
        }
        v = &*o.next;
        ++o.next;
      }
      if (v == nullptr) return nullptr;
    }
  }

 private:
  Error scalar(const J& v) {
    using T = typename J::value_t;
    switch (v.type()) {
      case T::null:
        out_->append("null");
        return nullptr;
      case T::boolean:
        out_->append(v.template get<bool>() ? "true" : "false");
        return nullptr;
      case T::number_integer:
        out_->append(std::to_string(v.template get<int64_t>()));
        return nullptr;
      case T::number_unsigned:
        out_->append(std::to_string(v.template get<uint64_t>()));
        return nullptr;
      case T::number_float: {
        double f = v.template get<double>();
        if (std::isnan(f)) return New("json: unsupported value: NaN");
        if (std::isinf(f))
          return New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        out_->append(FormatFloat(f));
        return nullptr;
      }
      case T::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>(), opts_.escapeHTML);
        return nullptr;
      default:
        return New("json: unsupported type: binary");
    }
  }

  void newline(size_t depth) {
    if (opts_.indent.empty()) return;
    out_->push_back('\n');
    out_->append(opts_.prefix);
    for (size_t i = 0; i < depth; ++i) out_->append(opts_.indent);
  }

  const WriteOptions& opts_;
  std::string* out_;
};

template <class J>
Result<std::string> encode(const J& v, const WriteOptions& opts) {
  std::string out;
  Writer<J> w(opts, &out);
  if (Error err = w.write(v)) return err;
  if (opts.finalNewline) out.push_back('\n');
  return out;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, bool escapeHTML) {
  out->push_back('"');
  size_t start = 0;  // bytes from here to i are copied as they are
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe =
          b >= 0x20 && b != '"' && b != '\\' && (!escapeHTML || (b != '<' && b != '>' && b != '&'));
      if (safe) {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':  // current Go writes the short forms of backspace and form feed
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          appendU(out, b);
          break;  // other controls, and < > & when escaping HTML
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == RuneError && d.size == 1) {
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      out->append(s.substr(start, i - start));
      appendU(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

std::string FormatFloat(double f) {
  // The shortest digits that read back as f, laid out as Go lays them out: plain decimal
  // notation from 1e-6 up to 1e21, exponent notation (e-7, e+21) outside. Negative zero is the
  // one exception: "-0" reads back as the integer 0, so it keeps a fraction.
  if (f == 0 && std::signbit(f)) return "-0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string out(sci);
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

Result<std::string> Encode(const Value& v, const WriteOptions& opts) { return encode(v, opts); }
Result<std::string> Encode(const OrderedValue& v, const WriteOptions& opts) {
  return encode(v, opts);
}

}  // namespace qv::json
