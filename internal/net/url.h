#pragma once
// URLs: parsing, the parts the clients need, and resolution of a reference against a base.
//
// `ParseURL` splits an absolute or relative URL into its parts without changing the text of any
// part except the scheme, which comes out in lower case. Escapes are checked, not decoded: the
// path, query and host keep the escaped form they were written in, so `String` gives back an
// equivalent URL. Parse errors read `parse "<raw>": <reason>`. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv::net {

struct UserInfo {
  std::string username;  // escaped form, as written
  std::string password;
  bool hasPassword = false;
};

struct URL {
  std::string Scheme;            // lower case
  std::string Opaque;            // "mailto:x" style: everything after the scheme's colon
  std::optional<UserInfo> User;  // present whenever an '@' stood in the authority
  std::string Host;              // host or host:port, brackets kept around IPv6
  std::string Path;              // escaped path
  std::string RawQuery;          // without the '?'
  bool ForceQuery = false;       // a '?' with nothing after it
  std::string Fragment;          // without the '#'
  bool HasFragment = false;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text; empty when none was given.
  std::string Port() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Path and query as sent in a request line ("/" for an empty path).
  std::string RequestURI() const;
  std::string String() const;
  // This URL without user information, query and fragment, for messages.
  std::string Redacted() const;
};

Result<URL> ParseURL(std::string_view raw);

// The URL `ref` names when it appears in a document at `base` (RFC 3986 section 5.2).
URL ResolveReference(const URL& base, const URL& ref);

// Percent-encodes `s` as one path segment: "/" "?" ";" "," and everything outside the unreserved
// set and "$&+=:@" become %XX, so an identifier with a "/" stays one segment.
std::string PathEscape(std::string_view s);
// Percent-encodes `s` as a form value in a query: unreserved bytes kept, " " as "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// Decodes a form value: "+" as " " and %XX escapes; a broken escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
// The first value of `key` in a raw query ("a=1&b=2"), decoded; empty when absent. Pairs that
// hold a ";" or a broken escape are skipped, as form readers do.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace qv::net
