// Line breaking, eliding and code-point offsets, shared by every backend so that what is
// measured is what is drawn.

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {

std::vector<size_t> RuneOffsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    i += std::max<size_t>(DecodeRune(s.substr(i)).size, 1);
  }
  out.push_back(s.size());
  return out;
}

namespace {

// Characters after which a line may break although no space follows: CJK ideographs, kana and
// full-width punctuation, which are written without spaces.
bool breaksAround(char32_t r) {
  return (r >= 0x2E80 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7AF) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFF00 && r <= 0xFFEF) ||
         (r >= 0x20000 && r <= 0x2FFFF);
}

}  // namespace

std::vector<TextLine> WrapText(TextMetrics& m, std::string_view text, const Font& f, float width) {
  std::vector<TextLine> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    // One paragraph at a time.
    size_t nl = text.find('\n', pos);
    size_t paraEnd = nl == std::string_view::npos ? text.size() : nl;
    std::string_view para = text.substr(pos, paraEnd - pos);
    if (para.empty() || !(width < kInf && m.Advance(para, f) > width)) {
      size_t end = paraEnd;
      while (end > pos && text[end - 1] == ' ') --end;
      lines.push_back({pos, paraEnd, m.Advance(text.substr(pos, end - pos), f)});
    } else {
      // Break points: after a run of spaces, and on both sides of a CJK character.
      size_t lineStart = 0;
      while (lineStart < para.size()) {
        size_t lastFit = std::string_view::npos;  // end of the longest piece that fits
        size_t i = lineStart;
        while (i < para.size()) {
          DecodedRune d = DecodeRune(para.substr(i));
          size_t next = i + std::max<size_t>(d.size, 1);
          bool canBreak = false;
          if (next >= para.size()) {
            canBreak = true;
          } else {
            DecodedRune n = DecodeRune(para.substr(next));
            canBreak =
                (d.rune == ' ' && n.rune != ' ') || breaksAround(d.rune) || breaksAround(n.rune);
          }
          if (canBreak) {
            size_t end = next;
            while (end > lineStart && para[end - 1] == ' ') --end;
            if (m.Advance(para.substr(lineStart, end - lineStart), f) <= width) {
              lastFit = next;
            } else {
              break;
            }
          }
          i = next;
        }
        if (lastFit == std::string_view::npos) {
          // A word wider than the line: as many characters as fit, at least one.
          size_t j = lineStart;
          size_t fit = lineStart;
          while (j < para.size()) {
            size_t next = j + std::max<size_t>(DecodeRune(para.substr(j)).size, 1);
            if (m.Advance(para.substr(lineStart, next - lineStart), f) > width && fit > lineStart) {
              break;
            }
            fit = next;
            j = next;
          }
          lastFit = fit;
        }
        size_t end = lastFit;
        while (end > lineStart && para[end - 1] == ' ') --end;
        lines.push_back({pos + lineStart, pos + lastFit,
                         m.Advance(para.substr(lineStart, end - lineStart), f)});
        lineStart = lastFit;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string ElideText(TextMetrics& m, std::string_view text, const Font& f, float width) {
  if (m.Advance(text, f) <= width) return std::string(text);
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  std::vector<size_t> offs = RuneOffsets(text);
  // The longest prefix that fits with the ellipsis (binary search over code points).
  size_t lo = 0, hi = offs.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    std::string candidate(text.substr(0, offs[mid]));
    candidate += ellipsis;
    if (m.Advance(candidate, f) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string out(text.substr(0, offs[lo]));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += ellipsis;
  return out;
}

}  // namespace qv::desktop::ui
