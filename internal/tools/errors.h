#pragma once
// Well-known failures of the agent's file, command and web tools.

#include "internal/base/error.h"

namespace qv::tools {

// Every operation of a workspace after Close.
inline constinit const Sentinel ErrWorkspaceClosed{"files: workspace is closed"};
// files_write with "overwrite": files are only ever created, never replaced or removed.
inline constinit const Sentinel ErrUnsupportedFileMutation{
    "file overwrite and deletion are not supported in this version"};
// The new file got its name but the temporary name beside it could not be removed.
inline constinit const Sentinel ErrCommittedCleanup{"committed but cleanup failed"};

// Causes inside the workspace's walk errors, matched before they are turned into texts.
inline constinit const Sentinel errLink{"files: path goes through a link"};
inline constinit const Sentinel errNotRegular{"files: not a regular file"};
inline constinit const Sentinel errMultipleLinks{"files: file has multiple hard links"};
inline constinit const Sentinel errChanged{"files: file changed while it was being opened"};

}  // namespace qv::tools
