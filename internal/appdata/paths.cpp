/*
 * Builds every path of the data folder from HOME, read afresh on each call. home() checks HOME,
 * Root adds ".quenlithvoice", and under() appends fixed elements to Root and cleans the result, so
 * the named functions are one-line mappings to relative paths. Any HOME error passes unchanged
 * through every function. AppOwned lists the program's top-level entries, and EnsureDirs is the
 * only function that creates anything.
 */
#include "internal/appdata/paths.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/fspath/within.h"

namespace qv::appdata {
namespace {

// Nothing is cached, so a changed HOME takes effect on the next call. Unset gives ErrNoHome; empty
// or not starting with '/', as in "home/me", gives ErrHomeNotAbsolute.
Result<std::string> home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr) return ErrNoHome;
  std::string_view v(h);
  if (v.empty() || v.front() != '/') return ErrHomeNotAbsolute;
  return std::string(v);
}

// Joins the elements with '/' after Root and cleans the result: {"state", "runs"} gives Root +
// "/state/runs".
Result<std::string> under(std::initializer_list<std::string_view> elems) {
  Result<std::string> root = Root();
  if (!root) return root.error();
  std::string p = *root;
  for (std::string_view e : elems) {
    p.push_back('/');
    p.append(e);
  }
  return fspath::Clean(p);
}

}  // namespace

Result<std::string> Root() {
  Result<std::string> h = home();
  if (!h) return h.error();
  return fspath::Join(*h, ".quenlithvoice");
}

// Built from HOME directly rather than from Root, so the skills folder sits beside the data
// folder, not inside it.
Result<std::string> Skills() {
  Result<std::string> h = home();
  if (!h) return h.error();
  return fspath::Clean(*h + "/.agents/skills");
}

Result<std::string> Config() { return under({"config.json"}); }
Result<std::string> Memory() { return under({"memory"}); }
Result<std::string> Senses() { return under({"senses"}); }
Result<std::string> Extensions() { return under({"extensions"}); }
Result<std::string> Models() { return under({"models"}); }
Result<std::string> Tasks() { return under({"tasks"}); }
Result<std::string> Dictation() { return under({"dictation"}); }
Result<std::string> ConversationAudio() { return under({"conversation"}); }
Result<std::string> State() { return under({"state"}); }
Result<std::string> Runs() { return under({"state", "runs"}); }
Result<std::string> Usage() { return under({"state", "usage.json"}); }
Result<std::string> DictationHistory() { return under({"state", "dictation-history.jsonl"}); }
Result<std::string> Thread() { return under({"state", "thread.jsonl"}); }
Result<std::string> ThreadContext() { return under({"state", "thread-context.json"}); }
Result<std::string> MainWindow() { return under({"state", "main-window.json"}); }
Result<std::string> SpeechDiagnostics() { return under({"state", "speech-diagnostics.json"}); }
Result<std::string> SenseAttention() { return under({"state", "sense-attention.json"}); }
Result<std::string> SkillState() { return under({"state", "skills.json"}); }
Result<std::string> DeviceID() { return under({"state", "device-id.json"}); }
Result<std::string> Cache() { return under({"cache"}); }
Result<std::string> ModelLists() { return under({"cache", "model-lists.json"}); }
Result<std::string> Updates() { return under({"updates"}); }
Result<std::string> Workspace() { return under({"workspace"}); }

// The twelve names include release-key.json, which has no accessor of its own. Stops at the first
// error, which can only come from HOME.
Result<std::vector<std::string>> AppOwned() {
  static constexpr std::string_view names[] = {
      "config.json", "memory",       "senses", "extensions", "models",  "tasks",
      "dictation",   "conversation", "state",  "cache",      "updates", "release-key.json"};
  std::vector<std::string> out;
  for (std::string_view n : names) {
    Result<std::string> p = under({n});
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

Error EnsureDirs() {
  Result<std::string> root = Root();
  if (!root) return root.error();
  // The empty entry is the data folder itself. Parents come before children ("state" before
  // "state/runs"), and the folders are created in this order.
  static constexpr std::string_view folders[] = {"",          "state",        "state/runs",
                                                 "tasks",     "dictation",    "conversation",
                                                 "updates"};
  for (std::string_view f : folders) {
    std::string dir = f.empty() ? *root : fspath::Join(*root, f);
    // The wrapped error keeps err as its cause, so checks against the underlying failure still
    // match.
    if (Error err = EnsureDir(dir, 0700)) {
      return WrapText("appdata: create " + dir + ": " + err.Text(), err);
    }
  }
  return nullptr;
}

}  // namespace qv::appdata
