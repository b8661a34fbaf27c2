#pragma once
// The policy every tool call meets before it runs: strict validation of its arguments, the kind
// of confirmation it needs, and the digest that binds a user's confirmation to exactly this
// call.
//
// `Classify` never fails: a call whose arguments do not validate needs a click. The digest is a
// SHA-256 over the call's canonical form (canonical.h), its working folder and its sorted target
// list, so the same call written with other white space, another member order or omitted
// defaults has the same digest, and any change of meaning gives another. Safe from any thread;
// `Classify` of a command asks the file system which program its path leads to.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"

namespace qv::security {

// The confirmation a tool call needs.
enum class Risk : int {
  Automatic = 1,  // none
  Voice = 2,      // a spoken confirmation
  Click = 3,      // a click
};

// Null when the call's arguments are valid for its tool; otherwise the reason, which the tools
// hand to the model as the call's result.
Error ValidateOperation(const core::Operation& op);

Risk Classify(const core::Operation& op);

// Whether the call needs any confirmation (`Classify` is not `Automatic`).
bool NeedsConsent(const core::Operation& op);

// Whether the executable is one of the commands that destroy data or stop the machine: one of
// the table's paths, or a path that leads to the same file as one of those programs in the
// system's program folders (so /usr/bin/rm, a link to rm or /bin/./rm count as rm). Reads the
// file system (stat), so a program that does not exist is not destructive by identity.
bool DestructiveCommand(std::string_view executable);

// The call's digest as 64 lower-case hexadecimal digits; the error of the canonicalisation
// unchanged when the arguments are invalid. The call's ID is not part of it.
Result<std::string> Digest(const core::Operation& op);

}  // namespace qv::security
