#pragma once
// The extensions of one folder: each subfolder holds `extension.json` and `extension.js`. The
// registry loads every subfolder once when it opens (within one time budget for all of them),
// keeps per extension whether the user approved it as it is now and whether it is switched on,
// lists them for the settings window, runs them for the agent tools (one call at a time per
// extension, calls of different extensions side by side) and searches and describes them.
//
// Approval is bound to a fingerprint of the manifest, and of the script too when the extension
// may reach the network, and is kept in the folder's `extensions.state.json`.
//
// Threads: every method may be called from any thread. Lock order: the registry's `mu_`, then
// the state store's lock, then a plugin's own error lock; `mu_` is never held while a script
// runs. A call holds its plugin's single token from before it checks the arguments until it
// ends, so calls of one extension queue in the order the token is handed over.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/extension/errors.h"
#include "internal/extension/manifest.h"
#include "internal/net/url.h"

namespace qv::net {
class Transport;
}

namespace qv::extension {

inline constexpr size_t maxExtensions = 50;
inline constexpr size_t maxSource = 262144;
inline constexpr Duration defaultLoadBudget = seconds(10);

// The check of a URL a script asks for: resolves the host and refuses what must not be reached.
using CheckURLFunc = std::function<Result<net::URL>(const Context& ctx, std::string_view raw)>;

struct Deps {
  // Receives each line a script logs; may be absent.
  std::function<void(std::string_view line)> Log;
  // The transport for script network access; null: each extension that declares hosts gets a
  // guarded transport of its own (public addresses only, no proxy).
  std::shared_ptr<net::Transport> HTTP;
  // Null: the program's outbound URL check (public addresses only).
  CheckURLFunc CheckURL;
  // Total time for loading every extension; 0 or less: defaultLoadBudget.
  Duration LoadBudget{0};
};

// One row of the settings window's list.
struct Status {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Parameters;  // canonical text; empty when the manifest was not parsed
  std::vector<Param> Params;
  Duration Timeout{0};
  std::string State;  // "invalid", "ok" or "off"
  std::string LastError;
  bool Enabled = false;
  bool NeedsApproval = false;    // never approved
  bool ApprovalChanged = false;  // approved once, changed since
  std::vector<std::string> Network;
  bool ScriptChanged = false;
};

// One search hit.
struct ToolInfo {
  std::string ID;
  std::string Name;
  std::string Description;
};

class enabledStore;

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Every loaded folder, valid or not, in ascending id order.
  std::vector<Status> List();
  // Switching on needs a current approval (ErrNeedsApproval itself otherwise).
  Error SetEnabled(std::string_view id, bool on);
  // Records the approval of the extension as it is now and switches it on.
  Error Approve(std::string_view id);
  // Later runs fail with ErrClosed; listing, searching and switching go on working.
  void Close();
  const std::string& Dir() const { return dir_; }

  // Usable extensions (valid, approved as they are now, switched on) that match `query`, best
  // first; every usable one in id order when the query is blank.
  std::vector<ToolInfo> Search(std::string_view query, int limit);
  // The manifest of a usable extension.
  std::optional<Manifest> Describe(std::string_view id);

  struct RunResult {
    std::string Text;
    bool Networked = false;  // the extension declares hosts
  };
  // One call of the extension's `run` with the raw JSON arguments (used by extension_call).
  Result<RunResult> run(const Context& ctx, std::string_view id, std::string_view raw);

  struct plugin;

 private:
  friend Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps);
  Registry();
  Status statusLocked(const plugin& p) const;

  std::string dir_;
  Deps deps_;
  std::unique_ptr<enabledStore> state_;
  std::mutex mu_;
  // Built by OpenRegistry and fixed afterwards; the flags inside are guarded by mu_.
  std::map<std::string, std::shared_ptr<plugin>, std::less<>> plugins_;  // valid ones by id
  std::vector<std::shared_ptr<plugin>> listed_;                          // all, by id
  bool closed_ = false;                                                  // guarded by mu_
};

// Creates the folder when missing and loads every subfolder. Fails only when the folder cannot
// be created or read, or the pruned state file cannot be saved.
Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps);

// The first 8 bytes of the script's SHA-256 digest as 16 lower-case hexadecimal digits.
std::string ScriptHash(std::string_view script);
// What approval is bound to: the manifest, and the script's hash when hosts are declared.
std::string Fingerprint(std::string_view script, const Manifest& m);

// Writes the built-in examples (weather, currency, holidays) into `dir`, leaving any file or
// folder that already has an example's name untouched.
Error SeedExamples(const std::string& dir);

}  // namespace qv::extension
