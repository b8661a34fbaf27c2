/*
 * Lexical path helpers: Base and Dir split at the last slash, Clean rewrites a path into its
 * shortest equal form in one left-to-right pass, Join concatenates two paths and cleans the
 * result, and Within and WithinFold clean both paths before comparing them on whole elements.
 */
#include "internal/fspath/within.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/base/unicode_case.h"

namespace qv::fspath {

std::string Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // For a rooted path dotdot starts at 1, so the leading slash is never removed. For a relative
  // path it moves past each ".." that could not be cancelled: "a/b/../../.." gives "a/b", then
  // "a", then "", then "..", with dotdot left at 2.
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

namespace {

bool withinCleaned(const std::string& base, const std::string& child) {
  // A cleaned "/" is the only base that ends in a slash, so it needs its own case. Otherwise the
  // child's next byte must be '/', which keeps "/a/bc" out of "/a/b".
  if (base == child || base == "/") return true;
  return child.size() > base.size() && child.compare(0, base.size(), base) == 0 &&
         child[base.size()] == '/';
}

}  // namespace

bool Within(std::string_view base, std::string_view child) {
  return withinCleaned(Clean(base), Clean(child));
}

bool WithinFold(std::string_view base, std::string_view child) {
  return withinCleaned(LowerText(Clean(base)), LowerText(Clean(child)));
}

}  // namespace qv::fspath
