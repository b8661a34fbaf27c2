/*
 * Adapts the runtime's sense registry, extension registry and skills catalog to the desktop's
 * source interfaces. Each adapter keeps its part alive through a shared pointer and forwards calls
 * unchanged. Only the status records are translated into the desktop's types. Approving, enabling
 * and storing secrets are decided by the registries themselves. The factory functions give null
 * for a null part, so the desktop then has no source to call.
 */
#include "cmd/quenlith-voice/runtime/page_sources.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/extension/registry.h"
#include "internal/sense/registry.h"
#include "internal/skills/catalog.h"

namespace qv::cmd {
namespace {

// Maps an absent list to an empty one. The function-local static lives for the whole program, so
// the returned reference stays valid when v is absent; otherwise it refers into v and lives as
// long as v does.
const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& v) {
  static const std::vector<std::string> none;
  return v ? *v : none;
}

// Copies a registry status field by field into the desktop row. HTTP becomes Hosts and Sys becomes
// Machine, and each absent list becomes empty. State is copied as a plain flag into LocalState.
desktop::SenseStatus senseStatus(const sense::Status& s) {
  desktop::SenseStatus out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.State = s.State;
  out.LastError = s.LastError;
  out.Capabilities.Hosts = orEmpty(s.Capabilities.HTTP);
  out.Capabilities.Machine = orEmpty(s.Capabilities.Sys);
  out.Capabilities.LocalState = s.Capabilities.State;
  out.Capabilities.Secrets = orEmpty(s.Capabilities.Secrets);
  out.Interval = s.Interval;
  out.Timeout = s.Timeout;
  out.Enabled = s.Enabled;
  out.Stale = s.Stale;
  out.MissingSecret = s.MissingSecret;
  out.NeedsApproval = s.NeedsApproval;
  out.ApprovalChanged = s.ApprovalChanged;
  return out;
}

// Forwards every call to the registry it keeps alive; List converts each status in the order the
// registry gives them.
class senseSource final : public desktop::SenseSource {
 public:
  explicit senseSource(std::shared_ptr<sense::Registry> r) : r_(std::move(r)) {}
  Error Approve(std::string id) override { return r_->Approve(id); }
  std::string Dir() override { return r_->Dir(); }
  bool HasSecret(std::string id, std::string name) override { return r_->HasSecret(id, name); }
  std::vector<desktop::SenseStatus> List() override {
    std::vector<desktop::SenseStatus> out;
    for (const sense::Status& s : r_->List()) out.push_back(senseStatus(s));
    return out;
  }
  Error SetEnabled(std::string id, bool on) override { return r_->SetEnabled(id, on); }
  Error SetSecret(std::string id, std::string name, std::string value) override {
    return r_->SetSecret(id, name, value);
  }

 private:
  const std::shared_ptr<sense::Registry> r_;
};

desktop::ExtensionStatus extensionStatus(const extension::Status& s) {
  desktop::ExtensionStatus out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Description = s.Description;
  // Each parameter is rebuilt in the desktop's field order: name, type, description, required
  // flag, allowed values.
  for (const extension::Param& p : s.Params) {
    out.Params.push_back(
        desktop::ExtensionParam{p.Name, p.Type, p.Description, p.Required, p.Enum});
  }
  out.Timeout = s.Timeout;
  out.State = s.State;
  out.LastError = s.LastError;
  out.Enabled = s.Enabled;
  out.NeedsApproval = s.NeedsApproval;
  out.ApprovalChanged = s.ApprovalChanged;
  out.Network = s.Network;
  out.ScriptChanged = s.ScriptChanged;
  return out;
}

class extensionSource final : public desktop::ExtensionSource {
 public:
  explicit extensionSource(std::shared_ptr<extension::Registry> r) : r_(std::move(r)) {}
  Error Approve(std::string id) override { return r_->Approve(id); }
  std::string Dir() override { return r_->Dir(); }
  std::vector<desktop::ExtensionStatus> List() override {
    std::vector<desktop::ExtensionStatus> out;
    for (const extension::Status& s : r_->List()) out.push_back(extensionStatus(s));
    return out;
  }
  Error SetEnabled(std::string id, bool on) override { return r_->SetEnabled(id, on); }

 private:
  const std::shared_ptr<extension::Registry> r_;
};

// Diagnostics and skills are copied into desktop records. Refresh rescans through the catalog, and
// a newly broken skill only shows up in Diagnostics after it.
class skillSource final : public desktop::SkillSource {
 public:
  explicit skillSource(std::shared_ptr<skills::Catalog> c) : c_(std::move(c)) {}
  std::vector<desktop::SkillDiagnostic> Diagnostics() override {
    std::vector<desktop::SkillDiagnostic> out;
    for (const skills::Diagnostic& d : c_->Diagnostics()) out.push_back({d.Path, d.Reason});
    return out;
  }
  std::string Dir() override { return c_->Dir(); }
  std::vector<desktop::SkillView> List() override {
    std::vector<desktop::SkillView> out;
    for (const skills::Skill& s : c_->List()) {
      out.push_back(desktop::SkillView{s.ID, s.Name, s.Enabled, s.Problem});
    }
    return out;
  }
  Error Refresh() override { return c_->Refresh(); }
  Error SetEnabled(std::string id, bool on) override { return c_->SetEnabled(id, on); }

 private:
  const std::shared_ptr<skills::Catalog> c_;
};

}  // namespace

// A null registry gives a null source rather than an adapter over nothing, so the page has no
// source to call.
std::shared_ptr<desktop::SenseSource> newSenseSource(std::shared_ptr<sense::Registry> reg) {
  if (!reg) return nullptr;
  return std::make_shared<senseSource>(std::move(reg));
}

std::shared_ptr<desktop::ExtensionSource> newExtensionSource(
    std::shared_ptr<extension::Registry> reg) {
  if (!reg) return nullptr;
  return std::make_shared<extensionSource>(std::move(reg));
}

std::shared_ptr<desktop::SkillSource> newSkillSource(std::shared_ptr<skills::Catalog> catalog) {
  if (!catalog) return nullptr;
  return std::make_shared<skillSource>(std::move(catalog));
}

}  // namespace qv::cmd
