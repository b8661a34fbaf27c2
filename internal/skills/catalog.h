#pragma once
// Catalog: the skills found in the shared skills folder, with their on/off switches.
//
// A skill is a folder holding a SKILL.md whose front matter names it and describes when to use
// it. The catalog scans the folder (following links, each real folder once, at most 12 levels
// and 500 skills), keeps what it met that is not a usable skill as diagnostics, and joins each
// skill with its switch from the Store. It offers the list the settings window shows, the
// index text the agent gets for the switched-on skills, and `Authorize`, through which the
// file tools read a file by absolute path only inside a switched-on skill. A new skill starts
// switched off; switches of skills that vanished are pruned only after a scan that saw the
// whole folder, so an unreadable corner keeps its switches.
//
// Threads: every method is safe from any thread. `mu_` (shared for readers) guards the skills,
// diagnostics and stored error; a rescan scans and consults the store before taking it.
// Lock order: the catalog's `mu_` before the store's lock.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/skills/store.h"

namespace qv::skills {

inline constexpr size_t maxSkills = 500;
inline constexpr int maxScanDepth = 12;
inline constexpr size_t skillFileLimit = 65536;
inline constexpr size_t maxNameBytes = 64;
inline constexpr size_t maxDescriptionChars = 1024;

struct Skill {
  std::string Name;         // front matter "name", else the folder's name
  std::string Description;  // front matter "description", trimmed
  std::string Path;         // the SKILL.md as found under the skills folder
  std::string Root;         // real path of the skill's folder
  std::string Entry;        // real path of the SKILL.md
  std::string ID;           // 16 hex digits of SHA-256 over Root, a zero byte and Entry
  bool Enabled = false;
  std::string Problem;  // why the skill cannot be used (a repeated name), or empty
};

// Something met during a scan that is not a usable skill.
struct Diagnostic {
  std::string Path;
  std::string Reason;
};

struct Discovery {
  std::vector<Skill> skills;  // in discovery order, switches off
  std::vector<Diagnostic> diags;
  bool complete = true;  // every part of the folder could be examined
};

// Scans the skills folder `dir`.
Discovery Discover(const std::string& dir);

// A file inside a switched-on skill: the skill's real folder and the file's real path.
struct Authorized {
  std::string Root;
  std::string Real;
};

class Catalog {
 public:
  std::vector<Skill> List() const;
  std::vector<Diagnostic> Diagnostics() const;
  const std::string& Dir() const { return dir_; }
  // The last error of the switch store, or null.
  Error Err() const;

  // Rescans the folder; refused, keeping the old catalog, when the folder cannot be examined
  // for a reason other than not existing.
  Error Refresh();
  // Switches one skill on or off and saves the switches.
  Error SetEnabled(const std::string& id, bool on);
  // The block that tells the agent about the switched-on skills; empty when there is none.
  std::string Index() const;
  // Accepts an absolute, clean path whose real path is a switched-on skill's SKILL.md or lies
  // inside its folder.
  Result<Authorized> Authorize(const std::string& path) const;

 private:
  friend std::unique_ptr<Catalog> Open(const std::string& dir, const std::string& statePath);
  Catalog(std::string dir, std::unique_ptr<Store> store)
      : dir_(std::move(dir)), store_(std::move(store)) {}
  void rescan();

  const std::string dir_;
  const std::unique_ptr<Store> store_;
  mutable std::shared_mutex mu_;
  std::vector<Skill> skills_;      // guarded by mu_
  std::vector<Diagnostic> diags_;  // guarded by mu_
  Error stored_;                   // guarded by mu_
};

// Opens the switch store at `statePath` and scans `dir`; never fails (see Err).
std::unique_ptr<Catalog> Open(const std::string& dir, const std::string& statePath);

}  // namespace qv::skills
