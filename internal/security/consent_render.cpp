// Spoken confirmation phrases: how a reply is normalised before it is compared, which replies
// are too generic to confirm anything, and the phrase made for a destructive file operation.

#include <algorithm>
#include <array>

#include "internal/base/utf8.h"
#include "internal/security/canonical.h"
#include "internal/security/canonical_text.h"
#include "internal/security/consent.h"

namespace qv::security {
namespace {

// Punctuation, quotes, brackets and spaces of both scripts, dropped before comparing.
constexpr std::array<char32_t, 38> ignoredInPhrase = {
    0x3002, 0xFF0C, 0x3001, 0xFF01, '!',    '.',    ',',    ';',    0xFF1B, ':',
    0xFF1A, '"',    '\'',   0x201C, 0x201D, 0x2018, 0x2019, 0x300C, 0x300D, 0x300E,
    0x300F, '(',    ')',    0xFF08, 0xFF09, 0x300A, 0x300B, 0x3008, 0x3009, '[',
    ']',    0x3010, 0x3011, ' ',    '\t',   '\r',   '\n',   0x3000,
};

// Replies that agree without saying what to, as normalised keys.
constexpr std::array<std::string_view, 18> genericPhrases = {
    "",
    "\xE5\xA5\xBD",              // 好
    "\xE5\xA5\xBD\xE7\x9A\x84",  // 好的
    "\xE5\xA5\xBD\xE5\x90\xA7",  // 好吧
    "\xE8\xA1\x8C",              // 行
    "\xE5\x8F\xAF\xE4\xBB\xA5",  // 可以
    "\xE5\x97\xAF",              // 嗯
    "\xE5\xAF\xB9",              // 对
    "\xE6\x98\xAF\xE7\x9A\x84",  // 是的
    "\xE7\xA1\xAE\xE8\xAE\xA4",  // 确认
    "\xE5\x90\x8C\xE6\x84\x8F",  // 同意
    "ok",
    "okay",
    "yes",
    "yeah",
    "sure",
    "goahead",
    "yesplease",
};

constexpr std::array<std::string_view, 2> deleteCommands = {"/bin/rm", "/bin/rmdir"};
constexpr std::array<std::string_view, 7> deleteFlags = {"-f",  "-r",  "-R", "-rf",
                                                         "-fr", "-Rf", "-fR"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The last element of the path without its extension; "" for a name like ".profile".
std::string_view fileStem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view base = path.empty() ? std::string_view(".") : path;
  if (base != "/") {
    size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return base;
}

// The name as it is said: white space dropped, letters and digits of any script only.
std::optional<std::string> spokenName(std::string_view name) {
  std::string out;
  size_t runes = 0;
  while (!name.empty()) {
    DecodedRune d = DecodeRune(name);
    std::string_view raw = name.substr(0, d.size);
    name.remove_prefix(d.size);
    if (d.rune == RuneError && d.size == 1) return std::nullopt;
    if (isSpace(d.rune)) continue;
    if (!isLetterOrDigit(d.rune)) return std::nullopt;
    out.append(raw);
    ++runes;
  }
  if (runes == 0 || runes > 40) return std::nullopt;
  return out;
}

}  // namespace

std::string normalizePhrase(std::string_view phrase) {
  std::string lower = lowerText(phrase);
  std::string out;
  out.reserve(lower.size());
  std::string_view rest = lower;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    if (std::find(ignoredInPhrase.begin(), ignoredInPhrase.end(), d.rune) ==
        ignoredInPhrase.end()) {
      out.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

bool genericPhrase(std::string_view normalized) { return oneOf(genericPhrases, normalized); }

std::optional<Rendered> Render(const core::Operation& op, const Words& words) {
  Result<CanonicalCall> call = canonicalize(op);
  if (!call) return std::nullopt;
  const ToolArgs& a = call->Args;
  Rendered r;
  std::string path;
  if (op.Name == "command_run") {
    if (!oneOf(deleteCommands, a.Executable)) return std::nullopt;
    if (a.Argv.empty() || a.Argv.size() > 2) return std::nullopt;
    if (a.Argv.size() == 2) {
      if (!oneOf(deleteFlags, a.Argv[0])) return std::nullopt;
      r.Tree = a.Argv[0].find_first_of("rR") != std::string::npos;
    }
    r.Verb = Verb::VerbDelete;
    path = a.Argv.back();
  } else if (op.Name == "files_write") {
    r.Verb = a.Overwrite ? Verb::VerbOverwrite : Verb::VerbWrite;
    path = a.Path;
  } else if (op.Name == "files_delete") {
    r.Verb = Verb::VerbDelete;
    path = a.Path;
  } else {
    return std::nullopt;
  }

  std::optional<std::string> target = spokenName(fileStem(path));
  if (!target) return std::nullopt;
  r.Target = std::move(*target);
  r.Subject = path;

  const std::string& verb = r.Verb == Verb::VerbWrite       ? words.Write
                            : r.Verb == Verb::VerbOverwrite ? words.Overwrite
                                                            : words.Delete;
  if (verb.empty()) return std::nullopt;
  r.Phrase = verb + " " + r.Target;
  if (RuneCount(r.Phrase) > maxSpokenRunes) return std::nullopt;
  std::string n = normalizePhrase(r.Phrase);
  if (n.empty() || genericPhrase(n)) return std::nullopt;
  return r;
}

}  // namespace qv::security
