#pragma once
// Update staging and the launch of the install script.
//
// A downloaded update is a compressed tar archive of the program's install folder, the folder
// "Quenlith Voice.app" at the archive's top level (the same layout start-up finds the program
// in: Contents/MacOS/<program>, Contents/Resources/...). `Stage` unpacks it into a fresh
// "staged-" folder of the version's work folder through the confined, no-follow extraction of
// the model packs and checks that the version the folder carries (its Contents/version file)
// is the one the manifest promised; only a staged folder can be installed. Installing is done
// by the shell script the running program ships as Contents/Resources/install-update.sh: the
// updater copies it beside the staged folder and `spawnInstall` starts it detached, as the last
// step before the program ends. The script waits for the program to end, swaps the folders and
// leaves the old program in place when anything fails; its report is `install.log` in the work
// folder, which the next start reads.
//
// Stateless; safe on any thread. Staging runs on the updater's download task.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::release {

// The one folder taken from an update archive, and the name of its staged copy.
inline constexpr std::string_view bundleName = "Quenlith Voice.app";
// The version file inside the install folder: one dotted version, white space around it allowed.
inline constexpr std::string_view bundleVersionFile = "Contents/version";
// Where the install script lives inside the install folder.
inline constexpr std::string_view installScriptPath = "Contents/Resources/install-update.sh";

// Unpacks `archive` into the existing folder `dest`.
using UnpackFunc =
    std::function<Error(const Context& ctx, const std::string& dest, const std::string& archive)>;
// The version an install folder carries.
using VersionFunc = std::function<Result<std::string>(const Context& ctx, const std::string& app)>;

// The staged install folder's path: `stageWith` with the confined extraction and BundleVersion.
Result<std::string> Stage(const Context& ctx, const std::string& archive, const std::string& work,
                          const std::string& want);

// The staging steps with the unpacking and the version reader injected. `work` is the version's
// work folder, `want` the version the manifest promised. Every failure but an ended `ctx`
// (before the first step or after the last) wraps ErrStage and names its step; after a failure
// no staged folder remains.
Result<std::string> stageWith(const Context& ctx, const std::string& archive,
                              const std::string& work, const std::string& want,
                              const UnpackFunc& unpack, const VersionFunc& version);

// The dotted version in the install folder `app` (its Contents/version, never through a link):
// "bundle version %q is not dotted" when the text is anything else.
Result<std::string> BundleVersion(const Context& ctx, const std::string& app);

// Starts "/bin/sh script <this process id> staged target work" detached: a new session with no
// controlling terminal, standard input, output and error on the null device and no other
// descriptor inherited. Returns once it started; the script's outcome is never seen here.
Error spawnInstall(const std::string& script, const std::string& staged, const std::string& target,
                   const std::string& work);

}  // namespace qv::release
