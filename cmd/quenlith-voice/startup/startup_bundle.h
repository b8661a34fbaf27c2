#pragma once
// Where the program runs from and where its models live. The program is either a packaged
// application bundle (<name>.app/Contents/MacOS/<executable>, the layout an update installs) or
// a build started from anywhere with --models naming one absolute folder. Which of them counts
// as the packaged program, the one the desktop may start at login by itself, is decided here
// too. These are pure computations, safe on any thread; start-up calls them once on the main
// thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace qv::cmd {

inline constexpr std::string_view errModelsOverrideText =
    "packaged model resources cannot be overridden";
inline constexpr std::string_view errDevModelsText =
    "development launch requires --models with an absolute path";

// The bundle's Contents folder and true when the executable lies in a bundle (folder and
// extension names compared without regard to case); ("", false) otherwise.
std::pair<std::string, bool> appContents(std::string_view executable);

// Where model packs are installed: models in the data folder for a bundle (which refuses an
// override), the cleaned absolute --models folder otherwise.
Result<std::string> modelRoot(std::string_view executable, std::string_view override);

// Where the packaged packs and their manifest are read from: Contents/Resources/models in a
// bundle, the cleaned absolute --models folder otherwise.
Result<std::string> modelSourceDir(std::string_view executable, std::string_view override);

// The folder of the local language model's native libraries: VOICE_LLAMA_LIBS when set to more
// than white space, else Frameworks two levels above the executable; empty when unknown.
std::string llamaLibDir();
// The same from given inputs: the variable's value and the executable's path (empty: unknown).
std::string llamaLibDirFrom(std::string_view envValue, std::string_view executable);

// Whether the program is the packaged one: a program in a bundle, or a release build (the one
// scripts/run.sh builds and starts from the checkout, which is its install folder). Sanitizer,
// debug and test builds are development runs, which never touch the desktop's startup list.
bool packagedProgram(std::string_view executable);
// The same with the build type given.
bool packagedProgram(std::string_view executable, bool releaseBuild);

// The command that starts the program again as it runs now: the executable and, outside a
// bundle, the model folder it was given (cleaned), when that is an absolute path.
std::vector<std::string> launchCommand(std::string_view executable, std::string_view override);

// Whether the bundle lies directly in /Applications or in Applications of the home folder.
bool installed(std::string_view executable);

}  // namespace qv::cmd
