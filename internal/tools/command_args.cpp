// command_run's own argument decoding, the executable and working-folder checks, the child's
// environment and the report text.

#include "internal/tools/command_args.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/fspath/within.h"
#include "internal/tools/command.h"
#include "internal/tools/command_separator.h"
#include "internal/tools/control_text.h"

namespace qv::tools {
namespace {

Error invalid(std::string_view what) {
  return New("invalid command_run args: " + std::string(what));
}
Error invalidWrap(const Error& cause) {
  return WrapText("invalid command_run args: " + cause.Text(), cause);
}

// Trailing dots and blanks are stripped first, then only the last component after a slash or
// backslash is looked at, and its extension is compared without case. For example,
// "C:\\x\\RUN.Bat. " loses ". ", leaving "RUN.Bat", whose extension ".bat" matches.
bool commandIsBatch(std::string_view path) {
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  // A name without a dot, such as "cmd", is never a batch file. A bare ".bat" has its dot at 0 and
  // does match.
  if (dot == std::string_view::npos) return false;
  std::string ext = LowerASCII(path.substr(dot));
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace

// Names are checked token by token before any value is parsed, so an unknown, duplicate or null
// argument is refused first. Each value is kept as a raw slice, and an empty slice means the
// argument was absent.
Result<CommandArgs> decodeCommandArgs(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty()) return New("command_run requires executable and argv");
  json::Reader r(raw);
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) {
    return invalid("arguments must be a JSON object");
  }
  std::set<std::string> seen;
  std::string_view exeRaw, argvRaw;
  while (r.More()) {
    Result<json::Token> name = r.Next();
    if (!name) return invalidWrap(name.error());
    if (name->kind != json::TokenKind::String) return invalid("argument names must be strings");
    if (name->text != "executable" && name->text != "argv") {
      return invalid("unknown argument " + Quote(name->text));
    }
    // A repeated name is refused rather than letting the later value overwrite the earlier one.
    if (!seen.insert(name->text).second) return invalid("duplicate argument " + Quote(name->text));
    Result<std::string_view> value = r.RawValue();
    if (!value) return invalidWrap(value.error());
    if (*value == "null") {
      return invalid("argument " + Quote(name->text) +
                     " must not be null; omit optional fields instead");
    }
    (name->text == "executable" ? exeRaw : argvRaw) = *value;
  }
  // This consumes the token that ends the object. Anything after it, such as a second object,
  // counts as trailing data.
  if (Result<json::Token> close = r.Next(); !close) return invalidWrap(close.error());
  if (!r.AtEnd()) return invalid("trailing data");

  CommandArgs out;
  // An absent "executable" leaves the field empty, and validateCommand then refuses it.
  if (!exeRaw.empty()) {
    Result<json::Value> v = json::Parse(exeRaw);
    if (!v) return invalidWrap(v.error());
    if (!v->is_string()) {
      return invalid("json: cannot unmarshal " + std::string(v->type_name()) +
                     " into field \"executable\" of type string");
    }
    out.executable = v->get<std::string>();
  }
  if (!argvRaw.empty()) {
    Result<json::Value> v = json::Parse(argvRaw);
    if (!v) return invalidWrap(v.error());
    if (!v->is_array()) {
      return invalid("json: cannot unmarshal " + std::string(v->type_name()) +
                     " into field \"argv\" of type []json.RawMessage");
    }
    for (size_t i = 0; i < v->size(); ++i) {
      // The index in the message counts from zero.
      if (!(*v)[i].is_string()) return invalid(Sprintf("argv[%d] must be a string", i));
      out.argv.push_back((*v)[i].get<std::string>());
    }
  }
  return out;
}

// The batch check runs before the absolute check, so a Windows path like "C:\\a\\b.cmd" gets the
// batch message. NUL bytes are refused before stat, because c_str() would cut the path at the NUL
// and stat a different file.
Error validateCommand(const std::string& executable, const std::vector<std::string>& argv) {
  if (executable.empty()) return New("command_run requires an absolute executable path");
  if (commandIsBatch(executable)) {
    return Errorf(
        "command_run cannot run a batch file directly: %q; run it as "
        "C:\\Windows\\System32\\cmd.exe /d /c <file> instead",
        executable);
  }
  if (executable.front() != '/')
    return Errorf("command_run executable must be absolute: %q", executable);
  if (executable.find('\0') != std::string::npos) {
    return New("command_run executable contains a NUL byte");
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return Errorf("command_run argv[%d] contains a NUL byte", i);
    }
  }
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) {
    return Errorf("command_run executable is not usable: %w", PathErr("stat", executable, errno));
  }
  // stat follows symbolic links, so a link to a folder is refused too. Whether the file may be
  // executed is not checked here.
  if (S_ISDIR(st.st_mode)) return Errorf("command_run executable is a directory: %q", executable);
  return nullptr;
}

// An empty request falls back to the workspace, and an empty workspace is an error. The NUL check
// comes after Clean and before stat, for the same reason as in validateCommand, and is reported as
// EINVAL.
Result<std::string> resolveWorkdir(const std::string& requested, const std::string& workspace) {
  std::string dir = requested;
  if (dir.empty()) {
    if (workspace.empty()) return New("command_run has no workspace");
    dir = workspace;
  } else if (dir.front() != '/') {
    return Errorf("command_run workdir must be absolute: %q", dir);
  }
  dir = fspath::Clean(dir);
  struct stat st {};
  if (dir.find('\0') != std::string::npos) {
    return Errorf("command_run workdir is not usable: %w", PathErr("stat", dir, EINVAL));
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return Errorf("command_run workdir is not usable: %w", PathErr("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("command_run workdir is not a directory: %q", dir);
  return dir;
}

// Entries keep their order in `environ`. Only exact name matches pass, and an entry without '=' is
// dropped. PWD is not on the allowlist, so the one PWD is the appended one. For example,
// {"PATH=/bin", "X=1", "junk"} with "/w" gives {"PATH=/bin", "PWD=/w"}.
std::vector<std::string> commandEnv(const std::vector<std::string>& environ,
                                    const std::string& workdir) {
  std::vector<std::string> out;
  for (const std::string& entry : environ) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    for (std::string_view allowed : commandEnvAllowlist) {
      if (name == allowed) {
        out.push_back(entry);
        break;
      }
    }
  }
  out.push_back("PWD=" + workdir);
  return out;
}

std::string quoteCommandArg(std::string_view arg) {
  // Bare only when quoting would keep every character as it is: nothing a reader could miss
  // (a blank, an invisible or a line-breaking character) and nothing that is not UTF-8.
  bool plain = true;
  // The loop stops at the first character that would need quoting. An empty argument never enters
  // it, so it stays bare.
  for (size_t i = 0; i < arg.size() && plain;) {
    DecodedRune r = DecodeRune(arg.substr(i));
    // A RuneError of size 1 is an invalid byte. A real U+FFFD spans three bytes and can stay bare.
    plain = r.size > 1 || r.rune != RuneError;
    // The check `> 32` also refuses a plain space, so any argument with a blank is quoted.
    plain = plain && r.rune > 32 && IsPrint(r.rune) && r.rune != '"' && r.rune != '\'' &&
            r.rune != '\\';
    i += r.size;
  }
  return plain ? std::string(arg) : Quote(arg);
}

namespace {

// A character as an escape that the report shows literally: \xNN for ASCII, else \uNNNN or
// \UNNNNNNNN.
std::string runeEscape(char32_t r) {
  if (r < 0x80) return Sprintf("\\x%02x", static_cast<unsigned>(r));
  if (r <= 0xFFFF) return Sprintf("\\u%04x", static_cast<unsigned>(r));
  return Sprintf("\\U%08x", static_cast<unsigned>(r));
}

}  // namespace

std::string commandEscape(std::string_view text) {
  // Controls are escaped before the separator check, so the check sees the text as it will be
  // shown. Each line below keeps its '\n' for the check.
  const std::string escaped = escapeControls(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::string_view rest = escaped; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    // A line that could pass for a separator gets its first character written as an escape:
    // it then begins with a backslash, as no separator does. A line that begins with one
    // already (escaped before, or a control character's escape) needs nothing more.
    if (!line.starts_with('\\') && separatorLookAlike(line)) {
      const DecodedRune first = DecodeRune(line);
      // An invalid first byte has no character to escape, so its raw byte value is written as
      // \xNN.
      const bool badByte = first.size == 1 && first.rune == RuneError;
      out += badByte ? Sprintf("\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(line[0])))
                     : runeEscape(first.rune);
      // Only the first character is replaced; the rest of the line still goes through the
      // separator-character loop below.
      line.remove_prefix(first.size);
    }
    // The line and paragraph separators end a line for some readers: written as escapes.
    for (size_t i = 0; i < line.size();) {
      DecodedRune r = DecodeRune(line.substr(i));
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        out += runeEscape(r.rune);
      } else {
        out.append(line.substr(i, r.size));
      }
      i += r.size;
    }
  }
  return out;
}

// The sections always come in this order. Executable, arguments and folder go through
// quoteCommandArg, and both outputs go through commandEscape. `status` is written as given.
std::string commandText(const std::string& executable, const std::vector<std::string>& argv,
                        const std::string& workdir, int exitCode, const std::string& stdoutText,
                        const std::string& stderrText, const std::string& status, bool truncated) {
  std::string out = "$ " + quoteCommandArg(executable);
  for (const std::string& a : argv) out += " " + quoteCommandArg(a);
  out += "\nworkdir: " + quoteCommandArg(workdir);
  out += "\nexit_code: " + std::to_string(exitCode);
  out += "\n--- stdout ---\n" + commandEscape(stdoutText);
  out += "\n--- stderr ---\n" + commandEscape(stderrText);
  out += "\n--- status ---\n" + status + "\n";
  // The number shown is the fixed commandOutputLimit, not the count of bytes the command actually
  // wrote.
  if (truncated) out += Sprintf("[output truncated after %d bytes]\n", commandOutputLimit);
  return out;
}

}  // namespace qv::tools
