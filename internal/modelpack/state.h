#pragma once
// Whether a pack is installed under a folder: every file present as a regular file with the
// manifest's SHA-256 (`StateOf`), or, for packs too large to hash at every start, with sizes
// that add up to the manifest's total (`stateBySize`).
//
// The folder is opened as a confined root: every look and read uses the no-follow "at" calls,
// so a symbolic link planted anywhere in it is seen as a link (a mismatch), never followed.
// Files are hashed through a fixed buffer. Stateless; safe on any thread.

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/modelpack/manifest.h"

namespace qv::modelpack {

enum State : uint8_t {
  StateMissing = 0,    // the folder does not exist or a file is missing
  StateInstalled = 1,  // every file is present and matches
  StateOutdated = 2,   // every file is present but one does not match or is no regular file
};

// The pack's state under `root`, hashing every file. A missing root is StateMissing without an
// error; any other failure while opening the root, looking or reading stops the check and is
// returned as the error.
Result<State> StateOf(const std::string& root, const Package& pkg);

// The same as an error: null when installed, else "model package <id> is not installed" or
// "model package <id> failed verification"; a read error is returned unchanged.
Error VerifyPackage(const std::string& root, const Package& pkg);

// The check without reading contents: absent files make the pack missing, a non-regular entry
// outdated, and otherwise it is installed only when the sizes add up to `pkg.Bytes`.
Result<State> stateBySize(const std::string& root, const Package& pkg);

// The lower-case hexadecimal SHA-256 of everything `fd` still holds.
Result<std::string> hashFile(int fd, const std::string& shown);

}  // namespace qv::modelpack
