// Piece boundaries, the delta speaker and splitSpeech.

#include "internal/speech/text/sentences.h"

#include "internal/base/utf8.h"

namespace qv::speech {
namespace {

bool asciiAlnum(char32_t r) {
  return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
}

// The bytes of a character that a delta cut off: a lead byte and fewer continuation bytes than
// it announces. Anything else that does not decode is an invalid byte of its own.
bool cutCharacter(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
  }
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (c < 0x80 || c > 0xBF) return false;
  }
  return true;
}

std::string encode(std::span<const char32_t> runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(&out, r);
  return out;
}

}  // namespace

bool speechURLAt(std::span<const char32_t> buffer, std::size_t pos) {
  std::size_t start = pos;
  while (start > 0 && speechAddressRune(buffer[start - 1])) --start;
  for (std::size_t i = start; i + 3 <= pos; ++i) {
    if (buffer[i] == ':' && buffer[i + 1] == '/' && buffer[i + 2] == '/') return true;
  }
  return false;
}

std::size_t speechBoundary(std::span<const char32_t> buffer) {
  const std::size_t n = buffer.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t r = buffer[i];
    switch (r) {
      case U'。':
      case U'！':
      case U'？':
      case U'；':
      case U'\n':
        return i + 1;
      case U'!':
      case U'?':
      case U';':
        // Inside a web address (a query string) these end nothing.
        if (!speechURLAt(buffer, i)) return i + 1;
        break;
      case U'.': {
        // The next code point decides: a decimal point, a file name or an address.
        if (i + 1 == n) return 0;
        const char32_t next = buffer[i + 1];
        if (asciiAlnum(next)) break;
        if (speechAddressRune(next) && speechURLAt(buffer, i)) break;
        return i + 1;
      }
      default:
        break;
    }
  }
  if (n < speechChunkRunes) return 0;
  // A long piece: cut just after the last character that cannot be part of a word or an
  // address.
  for (std::size_t i = n; i > 0; --i) {
    if (!speechAddressRune(buffer[i - 1])) return i == n ? speechChunkRunes : i;
  }
  return speechChunkRunes;
}

void DeltaSpeaker::Append(std::string_view delta) {
  std::lock_guard lock(mu_);
  if (stopped_ || !speak_) return;
  std::string joined;
  if (!partial_.empty()) {
    joined = std::move(partial_) + std::string(delta);
    partial_.clear();
    delta = joined;
  }
  for (std::size_t i = 0; i < delta.size();) {
    const DecodedRune r = DecodeRune(delta.substr(i));
    if (r.rune == RuneError && r.size == 1 && cutCharacter(delta.substr(i))) {
      partial_ = std::string(delta.substr(i));
      break;
    }
    buffer_.push_back(r.rune);
    i += r.size;
    for (std::size_t n = speechBoundary(buffer_); n > 0; n = speechBoundary(buffer_)) {
      const std::string piece = encode(std::span(buffer_).first(n));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string spoken = strip_.apply(piece);
      if (!spoken.empty()) speak_(spoken);
    }
  }
}

void DeltaSpeaker::Flush() {
  std::lock_guard lock(mu_);
  if (stopped_ || !speak_) return;
  // The cut character never came: its bytes are invalid.
  for (std::size_t i = 0; i < partial_.size(); ++i) buffer_.push_back(RuneError);
  partial_.clear();
  const std::string spoken = strip_.apply(encode(buffer_));
  buffer_.clear();
  if (!spoken.empty()) speak_(spoken);
  strip_ = {};
}

void DeltaSpeaker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  resetLocked();
}

void DeltaSpeaker::Resume() {
  std::lock_guard lock(mu_);
  stopped_ = false;
  resetLocked();
}

void DeltaSpeaker::resetLocked() {
  buffer_.clear();
  partial_.clear();
  strip_ = {};
}

std::vector<std::string> splitSpeech(std::string_view text) {
  std::vector<std::string> out;
  DeltaSpeaker speaker([&out](const std::string& piece) { out.push_back(piece); });
  speaker.Append(text);
  speaker.Flush();
  return out;
}

}  // namespace qv::speech
