#pragma once
// The redaction engine behind `Egress`: replaces registered secret values and text that looks
// like a credential with "[redacted-credential]", in plain text, in JSON text and in JSON that
// is embedded in other text.
//
// Every function here is pure: the caller passes the registered secrets (longest first, so a
// secret that contains another one is replaced whole) and keeps them stable for the call; the
// `Egress` lock does that. The regular expressions are compiled once, on first use, and are
// read-only afterwards, so any thread may call in.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qv::security {

// What replaces a credential inside text.
inline constexpr std::string_view redactionMarker = "[redacted-credential]";
// What replaces a whole JSON value that cannot be redacted safely: the marker as a JSON string.
inline constexpr std::string_view redactionMarkerJSON = "\"[redacted-credential]\"";

// Registered secret values, longest (in bytes) first, each once, with an index of their first
// two bytes so that the common question "does this text hold any secret?" costs one pass over
// the text whatever the number of secrets. Not synchronised: the owner guards it.
class SecretList {
 public:
  SecretList() = default;
  SecretList(std::initializer_list<std::string> values);

  // Adds a value (two bytes or more) unless it is already present.
  void Add(std::string_view value);
  const std::vector<std::string>& values() const { return values_; }
  // Whether some value occurs in `text`, byte for byte or URL-encoded (see EncodedIn).
  bool FoundIn(std::string_view text) const;
  // Where a value holds bytes that a URL encoder escapes, the first occurrence in `text` of such a
  // value written with some of them as %XX (either letter case) or a blank as "+", at or after
  // `from`: its position and length; `at` is npos when there is none.
  struct Encoded {
    size_t at = std::string_view::npos;
    size_t size = 0;
  };
  Encoded EncodedIn(std::string_view text, size_t from = 0) const;

 private:
  bool foundPlainIn(std::string_view text) const;

  std::vector<std::string> values_;     // longest first
  std::vector<std::string> encodable_;  // the values a URL encoder changes, longest first
  std::vector<uint64_t> heads_;         // bit set over the first two bytes of every value
  size_t shortest_ = 0;                 // byte length of the shortest value
};

// A redaction's output and whether it differs from the input.
struct Redacted {
  std::string text;
  bool changed = false;
};

// The full redaction of a text: invalid UTF-8 repaired, private-key blocks, authorization
// values, bearer tokens, secret-named fields, credential members of embedded JSON and the
// registered secrets replaced.
Redacted redactText(std::string_view text, const SecretList& secrets);

// The JSON part of `redactText`: the whole text when it is valid JSON, otherwise up to three
// passes over the innermost objects, arrays and strings found in it.
Redacted redactEncodedText(std::string_view text, const SecretList& secrets);

// Redaction of the first JSON value of `text`. Unchanged texts come back byte for byte; a changed
// value is written again as compact JSON with members in ascending key order, or becomes the
// JSON marker when a secret is used as a key or hides behind a duplicated key.
Redacted redactJSONText(std::string_view text, const SecretList& secrets);

// Every occurrence of each registered secret replaced by the marker, longest secret first; then
// every occurrence written URL-encoded (a key in a query string).
Redacted replaceKnownSecrets(std::string_view text, const SecretList& secrets);

// Whether some registered secret occurs in `text`, byte for byte or URL-encoded.
bool containsSecret(std::string_view text, const SecretList& secrets);

// Whether `name` contains one of the key words that name a credential (api_key, token,
// password, secret and the like), in any letter case.
bool credentialKey(std::string_view name);

// What a token walk over JSON text found. All false when the text is not well-formed.
struct TokenScan {
  bool keyHit = false;    // an object key contains a registered secret
  bool valueHit = false;  // a string or number value (decoded) contains a registered secret
  bool dupKeys = false;   // some object names the same key twice
};
TokenScan scanJSONTokens(std::string_view text, const SecretList& secrets);

// Whether `text` is exactly one JSON value with optional white space around it. Duplicate member
// names are allowed here; invalid UTF-8 inside strings is too.
bool validJSON(std::string_view text);

}  // namespace qv::security
