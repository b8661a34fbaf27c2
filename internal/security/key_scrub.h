#pragma once
// Keeping one known key out of the texts a service sends back (an error body, the address of a
// redirect) before they become error texts that are logged, shown and handed to the agent. A
// service may echo the key it was sent, and not always as it was written: URL-encoded in an
// address, JSON-escaped in a body, or inside Base64 text (a Basic credential, a token that wraps
// it).
//
// Scrub first, then cut: a cut through the key would leave its first characters where no scrub
// can recognise them. KeyFreeExcerpt does both in that order. A text that a read limit already
// cut may end in the beginning of a key whose rest was never read: ScrubKeyFromCutText scrubs
// what was read, then drops the tail where such a beginning could be.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::security {

// `text` with every occurrence of `key` replaced by "[redacted-credential]": as written,
// URL-encoded (any of its bytes as %XX in either letter case, a blank as "+"), JSON-escaped (any
// of its characters as \uXXXX in either letter case, a surrogate pair, or a short escape such as
// \/ or \"), those two mixed, and inside Base64 text in the standard or the URL-safe alphabet.
// Keys shorter than 4 bytes are left alone: they would match by chance.
std::string ScrubKey(std::string_view text, std::string_view key);

// The part of an outside text that an error shows: `key` scrubbed from the whole text, then the
// result cut to at most `limit` characters (code points), "…" marking a cut.
std::string KeyFreeExcerpt(std::string_view text, std::string_view key, size_t limit);

// For a text that a read limit cut off, once scrubbed: how many bytes at its end to drop so that
// no beginning of a written form of `key` is left there, unrecognisable without its end. Every
// form ScrubKey knows takes at most six bytes per byte of the key (\u00XX). Dropped before the
// scrub, the same bytes would cut a whole key that ends in them and leave its beginning.
inline size_t KeyCutTail(std::string_view key) { return 6 * key.size(); }

// A text that a read limit cut off (what was read of a longer body), without `key`: scrubbed as
// ScrubKey does, then its last KeyCutTail(key) bytes dropped, and with them any beginning of the
// key whose end was not read. The cut never splits a character, nor a marker that stands for the
// key (the marker goes too).
std::string ScrubKeyFromCutText(std::string_view text, std::string_view key);

}  // namespace qv::security
