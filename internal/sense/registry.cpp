/*
 * Implements the registry. OpenRegistry builds the scheduler over the senses folder, keeps its
 * manifests, asks one secret backend to migrate the declared secrets, prunes the approval store to
 * the loaded ids and sets each sense's switch from its stored entry. A sense counts as approved
 * when its stored entry carries a fingerprint equal to the manifest's current Fingerprint. Approve
 * writes that entry, switching on requires it, and List puts the approval marks onto the
 * scheduler's statuses for IsActive to read.
 */
#include "internal/sense/registry.h"

#include <algorithm>
#include <set>

#include "internal/base/gofmt.h"
#include "internal/sense/state.h"

namespace qv::sense {

Registry::~Registry() = default;

Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps) {
  std::unique_ptr<Registry> r(new Registry());
  r->onSourceInactive_ = deps.OnSourceInactive;
  // The backend is chosen before the scheduler is built and is written back into deps, so the
  // scheduler's secret stores and this registry's HasSecret and SetSecret all use the same
  // backend.
  r->backend_ = deps.SecretBackend != nullptr ? deps.SecretBackend : NewKeychainBackend();
  deps.SecretBackend = r->backend_;
  Result<std::unique_ptr<Scheduler>> sched = NewScheduler(dir, std::move(deps));
  if (!sched) return sched.error();
  r->sched_ = std::move(*sched);
  r->state_ = std::make_unique<enabledStore>(dir + "/senses.state.json");
  // The manifest list is copied once; manifest() hands out pointers into it, which stay valid
  // because nothing changes it after opening.
  r->plugins_ = r->sched_->manifests();

  std::set<std::string> ids;
  std::vector<SecretRef> refs;
  for (const Manifest& m : r->plugins_) {
    ids.insert(m.ID);
    for (const std::string& name : m.SecretNames()) refs.push_back({m.ID, name});
  }
  // A failed migration is tried again at the next opening.
  (void)r->backend_->Migrate(refs);
  // Entries for ids that are no longer loaded are dropped, and a failure to store the pruned
  // result fails the whole opening.
  if (Error err = r->state_->keepOnly(ids)) return err;

  for (const Status& s : r->sched_->Status()) {
    // An invalid sense keeps the state the scheduler gave it, and a status without a loaded
    // manifest is skipped.
    if (s.State == "invalid") continue;
    const Manifest* m = r->manifest(s.ID);
    if (m == nullptr) continue;
    std::optional<entry> e = r->state_->get(s.ID);
    // A sense is switched on only if its entry says it was on and the entry's fingerprint matches
    // the manifest as it is now; an edit that changes the fingerprint leaves the sense off.
    const bool on = e && e->Enabled && r->approved(*m);
    if (Error err = r->sched_->SetEnabled(s.ID, on)) return err;
  }
  return r;
}

const Manifest* Registry::manifest(std::string_view id) const {
  for (const Manifest& m : plugins_) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

bool Registry::approved(const Manifest& m) {
  std::optional<entry> e = state_->get(m.ID);
  // The enabled flag plays no part here, so a sense that was approved and then switched off can be
  // switched on again without a new approval.
  return e && e->Fingerprint == Fingerprint(m);
}

Error Registry::Approve(std::string_view id) {
  const Manifest* m = manifest(id);
  if (m == nullptr) return Errorf("sense: no plugin %q", id);
  // The approval is stored before the scheduler is switched, so if switching fails the approval
  // stays recorded.
  if (Error err = state_->set(m->ID, {true, Fingerprint(*m)})) return err;
  return sched_->SetEnabled(id, true);
}

const std::string& Registry::Dir() const { return sched_->Dir(); }

bool Registry::HasSecret(std::string_view id, std::string_view name) {
  return backend_->Has(std::string(id), std::string(name));
}

std::vector<Status> Registry::List() {
  std::vector<Status> out = sched_->Status();
  for (Status& s : out) {
    const Manifest* m = manifest(s.ID);
    if (m == nullptr) continue;
    std::optional<entry> e = state_->get(s.ID);
    s.NeedsApproval = !e;
    // A missing entry sets NeedsApproval; an entry with a different fingerprint sets
    // ApprovalChanged. That includes the empty fingerprint stored when a sense that was never
    // approved is switched off.
    s.ApprovalChanged = e && e->Fingerprint != Fingerprint(*m);
  }
  return out;
}

Error Registry::SetEnabled(std::string_view id, bool on) {
  if (on) {
    const Manifest* m = manifest(id);
    if (m == nullptr) return Errorf("sense: no plugin %q", id);
    if (!approved(*m)) return errNeedsApproval;
  }
  if (Error err = sched_->SetEnabled(id, on)) return err;
  // The host is told only after the scheduler accepted the switch, so a failed switch leaves the
  // host announcing as before.
  if (!on && onSourceInactive_) onSourceInactive_(id);
  std::optional<entry> e = state_->get(std::string(id));
  // Keeps any existing fingerprint so that switching on again needs no new approval; without an
  // entry, an empty fingerprint is stored.
  return state_->set(std::string(id), {on, e ? e->Fingerprint : ""});
}

Error Registry::SetSecret(std::string_view id, std::string_view name, const std::string& value) {
  const Manifest* m = manifest(id);
  if (m == nullptr) return Errorf("sense: no plugin %q", id);
  const std::vector<std::string>& names = m->SecretNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return Errorf("sense: %q does not declare the secret %q", id, name);
  }
  if (value.empty()) return New("sense: an empty secret was not stored");
  return backend_->Set(m->ID, std::string(name), value);
}

void Registry::Start(const Context& ctx) { sched_->Start(ctx); }
void Registry::Stop() { sched_->Stop(); }

bool IsActive(const Status& s) {
  return s.Enabled && s.State != "disabled" && s.State != "invalid" && !s.NeedsApproval &&
         !s.ApprovalChanged;
}

}  // namespace qv::sense
