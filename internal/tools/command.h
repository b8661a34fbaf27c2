#pragma once
// command_run: the agent runs one program directly, without a shell.
//
// A call names an absolute executable and its arguments; it runs in the workspace folder (or
// the call's absolute working folder) with a small fixed environment (commandEnvAllowlist and
// PWD), standard input from /dev/null, and in a process group of its own, below an init of the
// program's own (command_init.h): where the kernel allows it, in PID, mount and user namespaces
// of its own, where the program's processes, and so its environment, cannot be seen. Standard
// output and standard error are captured within one shared budget of 64 KiB; what is over it is
// read and dropped so the program never blocks on a full pipe. The report shows the output with
// its control characters escaped and its look-alikes of the report's separators defused, within
// the same budget.
//
// On time-out or cancellation every process of the command gets SIGTERM and, 2 s later,
// SIGKILL. Processes the program leaves behind, in its group or detached from it, are ended the
// same way; everything is reaped. A program that leaves something running, or whose output
// stays open, is reported as "unknown", never "done".
//
// The child inherits no descriptor of the program beyond its three standard streams: every
// other descriptor is closed at the start, whatever its close-on-exec flag.
//
// Threads: Execute may run from any number of threads at once; each call is independent and
// runs entirely on its caller's thread (one poll loop reads the output and keeps the deadlines;
// the run context's end reaches it from any thread through an eventfd). Nothing is locked.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/core/tool.h"

namespace qv::tools {

inline constexpr Duration defaultCommandTimeout = seconds(120);
inline constexpr Duration defaultTermGrace = seconds(2);
inline constexpr Duration defaultGroupGrace = seconds(5);
inline constexpr Duration defaultDrainGrace = seconds(3);
inline constexpr Duration commandLeftoverGrace = seconds(2);
inline constexpr Duration commandPollInterval = milliseconds(5);
inline constexpr size_t commandOutputLimit = 65536;

// The environment names a command gets from the program's environment.
inline constexpr std::string_view commandEnvAllowlist[] = {"HOME",    "LANG", "LC_ALL", "LC_CTYPE",
                                                           "LOGNAME", "PATH", "SHELL",  "TERM",
                                                           "TMPDIR",  "TZ",   "USER"};

struct CommandOptions {
  Duration Timeout = defaultCommandTimeout;
  Duration TermGrace = defaultTermGrace;
  Duration GroupGrace = defaultGroupGrace;
  Duration DrainGrace = defaultDrainGrace;
  // False runs commands without namespaces even where the kernel allows them (the way they run
  // where it does not).
  bool Namespaces = true;
  // Makes the run's context from the caller's; null adds Timeout to the caller's context.
  std::function<std::pair<Context, CancelFunc>(const Context& caller)> RunContext;
};

// The command tool over the workspace folder `workspace` (made absolute and cleaned; empty
// means calls must name their working folder).
std::unique_ptr<core::Tool> NewCommand(const std::string& workspace, CommandOptions opts = {});

// The report of a run (exposed for tests of its exact form). Both output texts go through
// commandEscape and the header's outside texts (executable, arguments, working folder) through
// quoteCommandArg, so nothing a command prints and no name it was given can pass for a line of
// the report's own.
std::string commandText(const std::string& executable, const std::vector<std::string>& argv,
                        const std::string& workdir, int exitCode, const std::string& stdoutText,
                        const std::string& stderrText, const std::string& status, bool truncated);

// An argument (or the working folder) as the report shows it: bare when every character is
// printable, visible and valid UTF-8 and none is a quote or a backslash, else Go-quoted, so it
// always stays on its line.
std::string quoteCommandArg(std::string_view arg);

// The environment entries passed on from `environ`, then "PWD=" + workdir.
std::vector<std::string> commandEnv(const std::vector<std::string>& environ,
                                    const std::string& workdir);

// The bytes of one stream as text: for a truncated stream an incomplete last character is
// dropped first; then every run of invalid bytes becomes one U+FFFD.
std::string commandUTF8(std::string_view bytes, bool truncated);
// An output text as the report shows it: control characters other than line feed and tab, and
// the line and paragraph separators U+2028 and U+2029, are escaped (\r, \x1b, \u0085, \u2028);
// a line a reader could take for one of the report's separators ("--- status ---") has its
// first character written as an escape (\x2d, \x20, \u2800), so that it begins with a
// backslash: every line that holds, anywhere, a run of dashes of any kind, one word of any
// script and another run of dashes, whatever blanks or invisible characters stand around or
// inside them (command_separator.h). Every other line (a diff's "--- a/file", a YAML "---", a
// "----------" rule) is shown as captured. Applying it twice changes nothing.
std::string commandEscape(std::string_view text);
// Cuts both texts in proportion when together they pass `limit`; true when it cut.
bool commandCapUTF8Shared(std::string* out, std::string* err, size_t limit);

}  // namespace qv::tools
