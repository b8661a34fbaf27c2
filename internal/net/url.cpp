/*
 * Splits URL text into scheme, opaque part, user information, host, path, query and fragment,
 * checking each part's %XX escapes without decoding them, and puts the parts back together in
 * String. ParseURL takes the fragment off first, then the scheme, then the query, and then the
 * authority, and whatever is left becomes the path. Host, port and userinfo are checked by helpers
 * in the anonymous namespace. ResolveReference combines a base with a reference and passes each
 * path it builds through removeDotSegments. The escape functions and QueryValue work on query and
 * path text apart from the URL struct.
 */
#include "internal/net/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "internal/base/gofmt.h"

namespace qv::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the %XX escapes of a part; the reason when one is broken.
std::optional<std::string> checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more characters after the '%', so "%4" at the end (size 2, i 0, 2 >= 2)
    // is refused.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      // At most three characters are quoted, so the message shows only the broken escape and not
      // the rest of the part.
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return "invalid URL escape " + Quote(bad);
    }
    // Skips the two hex digits, so the '2' and '5' of "%25" are not looked at again.
    i += 2;
  }
  return std::nullopt;
}

bool validPort(std::string_view colonPort) {
  // An empty string means no port was written. A lone ":" also passes, because the digit loop then
  // runs over nothing; neither the count nor the value of the digits is limited.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters allowed in user information besides letters, digits and escapes.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> checkHost(std::string_view host) {
  std::string_view hostPart = host;
  if (!host.empty() && host[0] == '[') {
    // The last ']' ends the literal, and the text after it must be empty or a colon with digits,
    // e.g. "[::1]:8080" leaves ":8080".
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view colonPort = host.substr(end + 1);
    if (!validPort(colonPort)) {
      return "invalid port " + Quote(colonPort) + " after host";
    }
    hostPart = host.substr(1, end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validPort(colonPort)) {
      return "invalid port " + Quote(colonPort) + " after host";
    }
    hostPart = host.substr(0, colon);
  }
  for (char c : hostPart) {
    auto b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchecked. Only ASCII bytes are held to letters, digits and the
    // listed marks.
    if (b < 0x80 && !isAlpha(c) && !isDigit(c) &&
        std::string_view("-._~!$&'()*+,;=:%[]").find(c) == std::string_view::npos) {
      return "invalid character " + Quote(std::string_view(&c, 1)) + " in host name";
    }
  }
  // Escapes are checked inside the brackets too, so a zone written as "%25eth0" passes.
  if (auto bad = checkEscapes(hostPart)) return bad;
  return std::nullopt;
}

// Every '/' makes a cut and empty segments are kept, so "/a//b/" gives "", "a", "", "b", "". An
// empty path gives one empty segment.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// RFC 3986 section 5.2.4 over an absolute path.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> in = splitSegments(path);
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  for (size_t i = 0; i < in.size(); ++i) {
    std::string_view seg = in[i];
    bool last = i + 1 == in.size();
    // Only the first empty segment is dropped. Later ones stay, so "//" inside the path survives.
    if (i == 0 && seg.empty()) continue;  // the leading slash
    if (seg == ".") {
      // A "." or ".." as the final segment leaves the result ending in a directory: "/a/b/.."
      // gives "/a/".
      trailingSlash = last;
      continue;
    }
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result never climbs above the root.
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
      continue;
    }
    out.push_back(seg);
    trailingSlash = false;
  }
  std::string res;
  for (std::string_view seg : out) {
    res += "/";
    res += seg;
  }
  // When every segment is removed, the result is "/" and not an empty string.
  if (trailingSlash || res.empty()) res += "/";
  return res;
}

// The reason follows the quoted raw input, e.g. parse "://x": missing protocol scheme.
Error parseError(std::string_view raw, const std::string& why) {
  return New("parse " + Quote(raw) + ": " + why);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    // Uses the first ']'. Without one, everything after the '[' is returned.
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  // Strips from the last colon, so ":8080" gives an empty hostname.
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  // Searches from just past the ']' so that colons inside an IPv6 literal are skipped:
  // "[::1]:8080" gives "8080", and "[::1]" gives an empty string.
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  // An opaque part, when present, takes the place of the path.
  const std::string& path = Opaque.empty() ? Path : Opaque;
  std::string out = path.empty() ? std::string(1, '/') : path;
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      // The "//" is written only when there is a host, a path or user information, so a URL
      // holding only a scheme prints as "http:".
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) {
        out += User->username;
        if (User->hasPassword) out += ":" + User->password;
        out += "@";
      }
      out += Host;
    }
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += "/";
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

std::string URL::Redacted() const {
  URL u = *this;
  u.User.reset();
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment.clear();
  u.HasFragment = false;
  return u.String();
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // Scans the whole input before anything is split, so a newline anywhere is refused.
    if (b < 0x20 || b == 0x7F) return parseError(raw, "invalid control character in URL");
  }
  // Cuts at the first '#', so any later '#' stays in the fragment, whose escapes are checked here.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    rest = rest.substr(0, hash);
    if (auto bad = checkEscapes(u.Fragment)) return parseError(raw, *bad);
  }

  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to the first colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or mark in the first position means there is no scheme. Then "1a:b" falls through
      // to the colon check below and is refused.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A colon at the very start gives the "missing protocol scheme" error for input such as
      // "://x".
      if (i == 0) return parseError(raw, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      for (char& s : u.Scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    // Any other character, such as the '/' of "/relative", ends the scan, and no scheme is set.
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // The opaque part is returned without its escapes being checked. "a:b/c:d" gives scheme "a"
      // and opaque "b/c:d".
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Without a scheme, a colon in the first segment would read as a scheme, so it is refused.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, "///x" stays a path and is not taken as an empty authority. "//g" is still
  // parsed as host "g".
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' splits the authority, because '@' is also allowed inside userinfo. "@h" gives a
    // User with an empty name.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return parseError(raw, "net/url: invalid userinfo");
      if (auto bad = checkEscapes(userinfo)) return parseError(raw, *bad);
      UserInfo ui;
      // The first colon splits the name from the password, so the password can itself hold colons.
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        ui.username = std::string(userinfo.substr(0, colon));
        ui.password = std::string(userinfo.substr(colon + 1));
        ui.hasPassword = true;
      } else {
        ui.username = std::string(userinfo);
      }
      u.User = std::move(ui);
    }
    if (auto bad = checkHost(host)) return parseError(raw, *bad);
    // Host is stored as written, port and brackets included.
    u.Host = std::string(host);
  }
  // The path keeps its escaped form. Only its escapes are checked.
  if (auto bad = checkEscapes(rest)) return parseError(raw, *bad);
  u.Path = std::string(rest);
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.Scheme.empty()) u.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    u.Path = removeDotSegments(ref.Path);
    return u;
  }
  if (!ref.Opaque.empty()) {
    u.User.reset();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  // A reference with no path and no query takes the base's query and, unless it has its own
  // fragment, the base's fragment too.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    u.RawQuery = base.RawQuery;
    u.ForceQuery = base.ForceQuery;
    if (!ref.HasFragment) {
      u.Fragment = base.Fragment;
      u.HasFragment = base.HasFragment;
    }
  }
  u.Host = base.Host;
  u.User = base.User;
  if (ref.Path.empty()) {
    u.Path = base.Path;
  } else if (ref.Path[0] == '/') {
    u.Path = removeDotSegments(ref.Path);
  } else {
    std::string merged;
    if (!base.Host.empty() && base.Path.empty()) {
      merged = "/" + ref.Path;
    } else {
      // Keeps the base path through its last slash: "/b/c/d;p" plus "g" gives "/b/c/g". With
      // "../.." it gives "/b/c/../..", which reduces to "/".
      size_t slash = base.Path.rfind('/');
      merged =
          (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) + ref.Path;
      // A base path without a leading slash still yields an absolute path for removeDotSegments.
      if (merged.empty() || merged[0] != '/') merged = "/" + merged;
    }
    u.Path = removeDotSegments(merged);
  }
  return u;
}

namespace {

bool unreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool segmentByte(unsigned char c) {
  return unreservedByte(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus) {
  // Uppercase digits: 0xC3 gives "%C3". The high nibble comes from c >> 4 and the low one from c &
  // 15.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The keep test comes first, and a space is in neither keep set, so spaceAsPlus alone decides
    // between "+" and "%20".
    if (keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return percentEncode(s, segmentByte, false); }
std::string QueryEscape(std::string_view s) { return percentEncode(s, unreservedByte, true); }

Result<std::string> QueryUnescape(std::string_view s) {
  // Called only after isHex has passed, so any other byte never reaches it.
  auto hexValue = [](char c) {
    return isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Since '+' decodes to a space, a literal plus has to arrive as "%2B", which is what
    // QueryEscape produces.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return New("invalid URL escape " + Quote(bad));
    }
  }
  return out;
}

std::string QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Each pass consumes one '&'-separated pair, so empty pairs from "&&" are stepped over.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // A key that fails to decode, or does not match, moves on to the next pair. Keys are compared
    // after decoding, so "c%6Fde" matches "code".
    if (!k.has_value() || *k != key) continue;
    // A pair without '=' has an empty value, so "code&state=" yields an empty string for "code".
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value that fails to decode does not end the search: "code=%zz&code=2" gives "2".
    if (v.has_value()) return *v;
  }
  // An absent key and an empty value both give an empty string.
  return "";
}

}  // namespace qv::net
