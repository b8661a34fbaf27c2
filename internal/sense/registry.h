#pragma once
// The one object through which the rest of the program deals with senses. It opens the senses
// folder through the Scheduler, binds each sense's switch to the user's approval of its current
// fingerprint (kept in `senses.state.json`), moves older secrets into the secret backend, and
// serves the settings window (approve, switch, store a secret, list), the conversation host
// (Stop; which senses are active) and the runtime assembly (Start, Stop).
//
// Threads: the registry adds no lock of its own. Its manifest list is fixed after opening; the
// approval store and the scheduler lock themselves. Any method may be called from any thread;
// Stop may run twice (the host and the runtime both call it).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/sense/manifest.h"
#include "internal/sense/run.h"
#include "internal/sense/scheduler.h"

namespace qv::sense {

inline constinit const Sentinel errNeedsApproval{
    "sense: this plugin has not been approved as it is now"};

class enabledStore;

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records the approval of the sense as it is now and switches it on.
  Error Approve(std::string_view id);
  const std::string& Dir() const;
  // Whether the backend holds that secret.
  bool HasSecret(std::string_view id, std::string_view name);
  // The scheduler's statuses with the approval marks, in folder order.
  std::vector<Status> List();
  // Switching on needs a current approval (errNeedsApproval); switching off tells the host.
  Error SetEnabled(std::string_view id, bool on);
  // Stores a secret the sense declares; an empty value is refused.
  Error SetSecret(std::string_view id, std::string_view name, const std::string& value);
  void Start(const Context& ctx);
  void Stop();

 private:
  friend Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps);
  Registry() = default;
  const Manifest* manifest(std::string_view id) const;
  bool approved(const Manifest& m);

  std::function<void(std::string_view)> onSourceInactive_;
  std::unique_ptr<enabledStore> state_;
  std::unique_ptr<Scheduler> sched_;
  std::shared_ptr<SecretBackend> backend_;
  std::vector<Manifest> plugins_;  // every listed sense whose manifest loaded, in folder order
};

// Opens the folder: loads every sense, migrates declared secrets, drops approvals of senses that
// are gone and switches each loaded sense on when it was on and is approved as it is now. Fails
// on the scheduler's folder-level errors and on a failed write of the pruned approval file.
Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps);

// Whether the host's attention notices treat a listed sense as active.
bool IsActive(const Status& s);

// Writes the built-in example when the senses folder does not exist yet.
Error SeedExamples(const std::string& dir);

}  // namespace qv::sense
