#pragma once
// The Updater keeps the program current: it fetches the signed update feed, verifies and reads
// it, compares the release with the running version, downloads the build for this machine with
// a resumable download, checks its size and SHA-256, stages it, and on request hands back a
// launcher for the install script. It keeps one status record, which the update panel shows, and
// calls a status hook with every settled outcome.
//
// Any thread may call any method. At most one check or download task runs at a time, on a thread
// of its own; `Close` cancels it and waits for it. One lock (`mu`) guards the status and the
// chosen build; the hook and the launch are never called with it held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/release/feed.h"
#include "internal/release/stage.h"

namespace qv::net {
struct ClientOptions;
}

namespace qv::release {

// The download's file name inside a version's work folder.
inline constexpr std::string_view archiveName = "update.tar.gz";
inline constexpr Duration checkTimeout = seconds(15);

struct Options {
  std::string Feed;     // address of the manifest; the signature is at Feed + ".sig"
  std::string Current;  // the running version, dotted
  std::string Dir;      // work folder for downloads
  // For the manifest and its signature; none: a client with an overall limit of 15 s.
  std::shared_ptr<const net::ClientOptions> Client;
  // For the build; none: no overall limit, proxy from the environment, 15 s to connect.
  std::shared_ptr<const net::ClientOptions> DownloadClient;
  bool Dev = false;  // copied into the status
  bool AutoDownload = false;
  std::function<Error(std::string_view manifest, std::string_view signature)> verifyManifest;
  std::function<Result<std::string>(const Context& ctx, const std::string& archive,
                                    const std::string& work, const std::string& want)>
      stage;
  std::function<Error(const std::string& script, const std::string& staged,
                      const std::string& target, const std::string& work)>
      launch;
  std::function<Result<std::string>()> executable;
  Clock* clock = nullptr;  // CheckAfter's timer; null: the real clock
};

struct Status {
  std::string Current;
  std::string
      State;  // "idle", "checking", "current", "available", "downloading", "staged", "failed"
  std::string Version;
  Time Released{};
  release::Notes Notes;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Err;  // failure code of the last failure
  bool Dev = false;
};

using Launcher = std::function<Error()>;

class Updater {
 public:
  ~Updater();  // closes
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  release::Status Status() const;
  // Called with a copy of the status each time a check or a download settles.
  void SetStatusHook(std::function<void(const release::Status&)> fn);
  // Calls Check once after `delay`, unless closed first.
  void CheckAfter(Duration delay);
  // Starts a check when none runs and nothing is staged; returns at once.
  void Check();
  // Starts the download of the chosen build when allowed; returns at once.
  void Download();
  // For a staged update: copies the install script beside it and returns its launcher, which
  // starts the script at most once and keeps working after Close. ErrNoArtifact when nothing
  // is staged or a task runs.
  Result<Launcher> Install();
  // Stops everything and waits for the tasks; harmless twice.
  void Close();

  struct Impl;

 private:
  friend std::unique_ptr<Updater> New(const Context& parent, Options opts);
  explicit Updater(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Updater> New(const Context& parent, Options opts);

// The failure code the status shows for `err`.
std::string failureCode(const Error& err);

// The install folder holding `executable`: going up from its folder, the first folder whose
// name ends in ".app" (letter case counts).
Result<std::string> bundleOf(const std::string& executable);

}  // namespace qv::release
