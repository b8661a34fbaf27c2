/*
 * Implements the token Reader, a state machine that checks JSON grammar one token at a time and
 * keeps the states of enclosing arrays and objects on a stack. Also builds a Value from those
 * tokens. Next returns tokens and consumes commas and colons itself; RawValue skips one whole
 * value without decoding it and returns its text. The first error is stored and returned by every
 * later call. Parse reads one value, refuses repeated member names and trailing data, and ParseAt
 * shifts error offsets for a value cut from a larger text.
 */
#include <charconv>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv::json {
namespace {

// Only the four JSON whitespace bytes; any other control byte outside a string is a syntax error.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte as a syntax error shows it: 'x', '\n', '\x01', 'ÿ'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char hex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xa0) || c == 0xad) {
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        AppendRune(&s, c);  // the byte read as a Latin-1 character
      }
  }
  s += "'";
  return s;
}

Error syntax(std::string msg, size_t offset) {
  return MakeError<SyntaxError>(std::move(msg), static_cast<int64_t>(offset));
}

Error invalidChar(unsigned char c, std::string_view context, size_t at) {
  std::string msg = "invalid character " + quoteChar(c);
  if (!context.empty()) {
    msg += ' ';
    msg += context;
  }
  // Offsets count the bytes read up to and including the bad one: for [x the x at index 1 is
  // reported at offset 2.
  return syntax(std::move(msg), at + 1);
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string StrictError::Text() const {
  // Every kind except NotObject says where the member or stray data starts; a kind outside the
  // enum falls through to the generic message.
  std::string at = " at offset " + std::to_string(offset);
  switch (kind) {
    case Kind::NotObject:
      return "json: value is not an object";
    case Kind::NameNotString:
      return "json: field name" + at + " is not a string";
    case Kind::Unknown:
      return "json: unknown field \"" + name + "\"" + at;
    case Kind::Duplicate:
      return "json: duplicate field \"" + name + "\"" + at;
    case Kind::NullMember:
      return "json: field \"" + name + "\"" + at + " is null";
    case Kind::Trailing:
      return "json: unexpected trailing data" + at;
  }
  return "json: invalid document";
}

Reader::Reader(std::string_view text, ReadOptions opts) : text_(text), opts_(opts) {}

size_t Reader::skipSpace(size_t p) const {
  while (p < text_.size() && isSpace(static_cast<unsigned char>(text_[p]))) ++p;
  return p;
}

bool Reader::More() const {
  // After an error nothing more is read. Returns true while a non-space byte that is not a closer
  // remains, so a loop over elements stops at ] or } and leaves it for Next; commas are not
  // checked here.
  if (err_) return false;
  size_t p = skipSpace(pos_);
  return p < text_.size() && text_[p] != ']' && text_[p] != '}';
}

// Only whitespace is left after the current position; a stored error is not consulted.
bool Reader::AtEnd() const { return skipSpace(pos_) == text_.size(); }

bool Reader::valueAllowed() const {
  switch (state_) {
    case State::TopValue:
    case State::ArrayStart:
    case State::ArrayValue:
    case State::ObjectValue:
      return true;
    default:
      return false;
  }
}

void Reader::valueEnd() {
  // At top level the state stays TopValue, so another value may follow the first; callers check
  // AtEnd or look for trailing data themselves.
  if (state_ == State::ArrayStart || state_ == State::ArrayValue) {
    state_ = State::ArrayComma;
  } else if (state_ == State::ObjectValue) {
    state_ = State::ObjectComma;
  }
}

// Every failure in next and RawValue passes through here, so the error sticks for later calls.
Error Reader::fail(Error err) {
  err_ = err;
  return err;
}

Error Reader::tokenError(unsigned char c) const {
  std::string_view context;
  // The context names what the state expected, giving messages such as invalid character 'x'
  // looking for beginning of value.
  switch (state_) {
    case State::TopValue:
    case State::ArrayStart:
    case State::ArrayValue:
    case State::ObjectValue:
      context = "looking for beginning of value";
      break;
    case State::ArrayComma:
      context = "after array element";
      break;
    case State::ObjectKey:
    case State::ObjectStart:
      context = "looking for beginning of object key string";
      break;
    case State::ObjectColon:
      context = "after object key";
      break;
    case State::ObjectComma:
      context = "after object key:value pair";
      break;
  }
  return invalidChar(c, context, pos_);
}

// Next decodes string and number text; RawValue calls next with decode false to only check them.
Result<Token> Reader::Next() { return next(true); }

Result<Token> Reader::next(bool decode) {
  if (err_) return err_;
  // Loops because colons and commas are not returned as tokens: they only move the state on before
  // the next token is read.
  for (;;) {
    size_t p = skipSpace(pos_);
    if (p == text_.size()) {
      // End of input is a clean ErrEOF only between top-level values; inside a container it is
      // ErrUnexpectedEOF.
      if (stack_.empty() && state_ == State::TopValue) return fail(ErrEOF);
      return fail(ErrUnexpectedEOF);
    }
    pos_ = p;
    auto c = static_cast<unsigned char>(text_[p]);
    switch (c) {
      case '[':
      case '{':
        if (!valueAllowed()) return fail(tokenError(c));
        // Checked before pushing, so maxDepth nested containers are allowed and one more is
        // refused.
        if (stack_.size() >= maxDepth) return fail(syntax("exceeded max depth", p + 1));
        ++pos_;
        // The enclosing state is saved and restored when the container closes; valueEnd then moves
        // it on as after any other value.
        stack_.push_back(state_);
        state_ = c == '[' ? State::ArrayStart : State::ObjectStart;
        return Token{c == '[' ? TokenKind::BeginArray : TokenKind::BeginObject, {}};
      case ']':
      case '}': {
        // A closer is valid only right after its opener or after a complete element, so [1,] and
        // {"a":} fail here, and ] cannot close an object.
        bool ok = c == ']' ? (state_ == State::ArrayStart || state_ == State::ArrayComma)
                           : (state_ == State::ObjectStart || state_ == State::ObjectComma);
        if (!ok) return fail(tokenError(c));
        ++pos_;
        state_ = stack_.back();
        stack_.pop_back();
        valueEnd();
        return Token{c == ']' ? TokenKind::EndArray : TokenKind::EndObject, {}};
      }
      case ':':
        if (state_ != State::ObjectColon) return fail(tokenError(c));
        ++pos_;
        state_ = State::ObjectValue;
        continue;
      case ',':
        if (state_ == State::ArrayComma) {
          state_ = State::ArrayValue;
        } else if (state_ == State::ObjectComma) {
          state_ = State::ObjectKey;
        } else {
          return fail(tokenError(c));
        }
        ++pos_;
        continue;
      default:
        break;
    }
    // In name position only a string may start; numbers, literals and containers are refused
    // there.
    bool key = state_ == State::ObjectStart || state_ == State::ObjectKey;
    if (key && c != '"') return fail(tokenError(c));
    if (!key && !valueAllowed()) return fail(tokenError(c));
    Token tok{TokenKind::Null, {}};
    Error err;
    // With decode false the string is checked but its content is not collected, and the number
    // text is not copied.
    if (c == '"') {
      tok.kind = TokenKind::String;
      err = scanString(decode ? &tok.text : nullptr);
    } else if (c == '-' || isDigit(c)) {
      tok.kind = TokenKind::Number;
      err = scanNumber();
      if (!err && decode) tok.text.assign(text_.substr(p, pos_ - p));
    } else if (c == 't' || c == 'f') {
      tok.kind = TokenKind::Bool;
      tok.boolean = c == 't';
      err = scanLiteral(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      err = scanLiteral("null");
    } else {
      err = invalidChar(c, "looking for beginning of value", p);
    }
    if (err) {
      // On a scan error the position returns to the token's first byte, so the reader's offset
      // points at the start of the bad token.
      pos_ = p;
      return fail(err);
    }
    // A name leaves the reader waiting for a colon; a value moves the enclosing container on to
    // its comma.
    if (key) {
      state_ = State::ObjectColon;
    } else {
      valueEnd();
    }
    return tok;
  }
}

// Scans the string literal at pos_ (the opening quote) and leaves pos_ after it.
Error Reader::scanString(std::string* out) {
  // Starts just past the opening quote; pos_ is only moved on success, so on error it still points
  // at the quote.
  size_t i = pos_ + 1;
  const size_t n = text_.size();
  for (;;) {
    if (i >= n) return ErrUnexpectedEOF;
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return nullptr;
    }
    // Raw bytes below 0x20 must be escaped inside a string.
    if (c < 0x20) return invalidChar(c, "in string literal", i);
    if (c == '\\') {
      if (i + 1 >= n) return ErrUnexpectedEOF;
      auto e = static_cast<unsigned char>(text_[i + 1]);
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return invalidChar(e, "in string escape code", i + 1);
      }
      if (plain != 0) {
        if (out) out->push_back(plain);
        i += 2;
        continue;
      }
      auto hex4 = [&](size_t at, char32_t* r) -> Error {
        *r = 0;
        for (size_t k = 0; k < 4; ++k) {
          if (at + k >= n) return ErrUnexpectedEOF;
          int h = hexValue(static_cast<unsigned char>(text_[at + k]));
          if (h < 0) {
            return invalidChar(static_cast<unsigned char>(text_[at + k]),
                               "in \\u hexadecimal character escape", at + k);
          }
          *r = (*r << 4) | static_cast<char32_t>(h);
        }
        return nullptr;
      };
      char32_t r;
      if (Error err = hex4(i + 2, &r)) return err;
      i += 6;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate makes a pair only with an escaped low surrogate right after it.
        char32_t lo = 0;
        // A failure of this look-ahead hex4 only means there is no pair; the same escape is
        // scanned again next round, and the error is reported then.
        if (i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u' && !hex4(i + 2, &lo) &&
            lo >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          // Without strictUTF8 a lone surrogate becomes RuneError; with it the string is refused.
          r = RuneError;
          if (opts_.strictUTF8) return syntax("invalid surrogate escape in string literal", i);
        }
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        r = RuneError;
        if (opts_.strictUTF8) return syntax("invalid surrogate escape in string literal", i);
      }
      if (out) AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text_.substr(i));
    // Only an invalid byte, RuneError with size 1, is replaced or refused; a properly encoded
    // U+FFFD is three bytes long and is copied like any valid sequence.
    if (d.rune == RuneError && d.size == 1) {
      if (opts_.strictUTF8) return syntax("invalid UTF-8 in string literal", i + 1);
      if (out) AppendRune(out, RuneError);
    } else if (out) {
      out->append(text_.substr(i, d.size));
    }
    i += d.size;
  }
}

// Scans the number at pos_ and leaves pos_ after it. The number ends at the first byte that
// cannot continue it; what that byte may be is for the next read to judge.
Error Reader::scanNumber() {
  // Optional minus, then 0 alone or a run of digits, then an optional fraction and exponent, each
  // needing at least one digit. -1.5e+3 scans whole; 1. or - at end of input gives
  // ErrUnexpectedEOF; 1.x reports the x after the decimal point.
  size_t i = pos_;
  const size_t n = text_.size();
  // at returns -1 past the end, which matches no character test; the >= 0 checks keep -1 from
  // being cast to a byte.
  auto at = [&](size_t k) -> int { return k < n ? static_cast<unsigned char>(text_[k]) : -1; };
  if (at(i) == '-') ++i;
  if (at(i) < 0) return ErrUnexpectedEOF;
  if (at(i) == '0') {
    ++i;
  } else if (isDigit(static_cast<unsigned char>(at(i)))) {
    while (at(i) >= 0 && isDigit(static_cast<unsigned char>(at(i)))) ++i;
  } else {
    return invalidChar(static_cast<unsigned char>(at(i)), "in numeric literal", i);
  }
  if (at(i) == '.') {
    ++i;
    if (at(i) < 0) return ErrUnexpectedEOF;
    if (!isDigit(static_cast<unsigned char>(at(i)))) {
      return invalidChar(static_cast<unsigned char>(at(i)),
                         "after decimal point in numeric literal", i);
    }
    while (at(i) >= 0 && isDigit(static_cast<unsigned char>(at(i)))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (at(i) < 0) return ErrUnexpectedEOF;
    if (!isDigit(static_cast<unsigned char>(at(i)))) {
      return invalidChar(static_cast<unsigned char>(at(i)), "in exponent of numeric literal", i);
    }
    while (at(i) >= 0 && isDigit(static_cast<unsigned char>(at(i)))) ++i;
  }
  pos_ = i;
  return nullptr;
}

Error Reader::scanLiteral(std::string_view word) {
  // Starts at the second letter because next already matched the first. tru at end of input gives
  // ErrUnexpectedEOF, and trux reports the x, naming the expected e.
  for (size_t k = 1; k < word.size(); ++k) {
    size_t i = pos_ + k;
    if (i >= text_.size()) return ErrUnexpectedEOF;
    if (text_[i] != word[k]) {
      std::string ctx = "in literal " + std::string(word) + " (expecting " +
                        quoteChar(static_cast<unsigned char>(word[k])) + ")";
      return invalidChar(static_cast<unsigned char>(text_[i]), ctx, i);
    }
  }
  pos_ += word.size();
  return nullptr;
}

Result<std::string_view> Reader::RawValue() {
  if (err_) return err_;
  // Consumes the separator the reader is waiting for, so RawValue can directly follow a member
  // name or a previous element.
  auto expect = [&](char sep, State next, const char* msg) -> Error {
    size_t p = skipSpace(pos_);
    if (p == text_.size()) return fail(ErrUnexpectedEOF);
    if (text_[p] != sep) {
      pos_ = p;
      return fail(syntax(msg, p + 1));
    }
    pos_ = p + 1;
    state_ = next;
    return nullptr;
  };
  if (state_ == State::ArrayComma) {
    if (Error err = expect(',', State::ArrayValue, "expected comma after array element")) {
      return err;
    }
  } else if (state_ == State::ObjectColon) {
    if (Error err = expect(':', State::ObjectValue, "expected colon after object key")) {
      return err;
    }
  }
  // Where a name or a closer is expected, for example right after '{', there is no value to take.
  if (!valueAllowed()) return fail(syntax("not at beginning of value", pos_));
  size_t before = pos_;
  size_t start = skipSpace(pos_);
  // Tokens are read without decoding until the container depth returns to this level: one token
  // for a scalar, or up to the matching closer for an array or object.
  size_t depth = stack_.size();
  do {
    Result<Token> t = next(false);
    if (!t) {
      // The position goes back to where the call began, but the stored error still stops every
      // later call.
      pos_ = before;
      if (Is(t.error(), ErrEOF) && stack_.size() > depth) return fail(ErrUnexpectedEOF);
      return t.error();
    }
  } while (stack_.size() > depth);
  // The slice starts at the value's first non-space byte and ends right after the value, with no
  // surrounding whitespace.
  return text_.substr(start, pos_ - start);
}

namespace {

Result<Value> numberValue(std::string_view lit) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  // Literals without fraction or exponent are kept exactly, as int64 when negative and uint64
  // otherwise. One too big for those, such as 18446744073709551616, falls back to double.
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    if (lit.front() == '-') {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Value(v);
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return Value(v);
    }
  }
  double d;
  auto r = std::from_chars(b, e, d);
  // A number that overflows a double, such as 1e400, fails from_chars or is infinite, and is
  // refused with the literal in the message.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
    return New("json: number " + std::string(lit) + " is out of range");
  }
  return Value(d);
}

// Only the top frame's container is ever changed, so the pointers held by the frames below it,
// which point into their parents' elements, stay valid.
struct Frame {
  Value* container;
  bool haveKey = false;  // objects: the name of the next member has been read
  std::string key;
};

}  // namespace

namespace {
Result<Value> Parse1(std::string_view text, ReadOptions opts);
}  // namespace

Result<Value> Parse(std::string_view text, ReadOptions opts) {
  return detail::ParseAt(text, opts, 0);
}

namespace {

// The same error with its offset moved `base` bytes on.
Error shifted(const Error& err, int64_t base) {
  // Only syntax and strict errors carry offsets; end-of-input and range errors are returned
  // unchanged.
  if (base == 0) return err;
  if (const auto* s = As<SyntaxError>(err)) return MakeError<SyntaxError>(s->msg, s->offset + base);
  if (const auto* s = As<StrictError>(err)) {
    return MakeError<StrictError>(s->kind, s->offset + base, s->name);
  }
  return err;
}

}  // namespace

Result<Value> detail::ParseAt(std::string_view text, ReadOptions opts, int64_t base) {
  Result<Value> v = Parse1(text, opts);
  if (!v) return shifted(v.error(), base);
  return v;
}

namespace {

Result<Value> Parse1(std::string_view text, ReadOptions opts) {
  Reader r(text, opts);
  Value root;
  std::vector<Frame> stack;
  // Puts a value where the current position calls for it: as the root, at the end of the open
  // array, or in the open object under the name just read. Returns where the value landed so that
  // a new container can become a frame.
  auto place = [&](Value v) -> Value* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return &f.container->back();
    }
    f.haveKey = false;
    return &((*f.container)[f.key] = std::move(v));
  };
  do {
    // Taken before the token is read, so a repeated name is reported where its read began.
    int64_t offset = r.Offset();
    Result<Token> t = r.Next();
    if (!t) {
      // Parse needs a value, so an empty or all-whitespace text is an unexpected end rather than a
      // clean one.
      if (Is(t.error(), ErrEOF)) return ErrUnexpectedEOF;
      return t.error();
    }
    switch (t->kind) {
      case TokenKind::BeginObject:
        stack.push_back(Frame{place(Value::object()), false, {}});
        break;
      case TokenKind::BeginArray:
        stack.push_back(Frame{place(Value::array()), false, {}});
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        stack.pop_back();
        break;
      case TokenKind::String:
        // A string in an object with no name pending is the next member's name, checked against
        // the names already placed.
        if (!stack.empty() && stack.back().container->is_object() && !stack.back().haveKey) {
          Frame& f = stack.back();
          if (f.container->contains(t->text)) {
            return MakeError<StrictError>(StrictError::Kind::Duplicate, offset, t->text);
          }
          f.key = std::move(t->text);
          f.haveKey = true;
          break;
        }
        place(Value(std::move(t->text)));
        break;
      case TokenKind::Number: {
        Result<Value> v = numberValue(t->text);
        if (!v) return v.error();
        place(std::move(*v));
        break;
      }
      case TokenKind::Bool:
        place(Value(t->boolean));
        break;
      case TokenKind::Null:
        place(Value(nullptr));
        break;
    }
  } while (!stack.empty());
  // Anything but whitespace after the root value is trailing data, even a second valid value.
  if (!r.AtEnd()) {
    (void)r.Next();  // moves the offset to the stray bytes
    return MakeError<StrictError>(StrictError::Kind::Trailing, r.Offset(), std::string());
  }
  return root;
}

}  // namespace

}  // namespace qv::json
