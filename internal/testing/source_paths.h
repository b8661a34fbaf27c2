#pragma once
// Where tests find the checkout's files, the dependency installer's folder, the build tree, and
// files built beside the running test binary. The three folders are given to this file alone at
// compile time, so that the tests themselves compile the same in any clone (and a compiler cache
// serves them).

#include <string>
#include <string_view>

namespace qv::testing {

// The checkout's root folder.
std::string SourceDir();
// The folder the dependency installer fills (models, libraries, node packages).
std::string NpmDir();
// The build tree these tests were built in (helper programs live there, by their package's path).
std::string BuildDir();
// The file `name` in the folder of the running executable.
std::string BesideThisBinary(std::string_view name);

}  // namespace qv::testing
