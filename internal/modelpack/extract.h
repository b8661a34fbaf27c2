#pragma once
// Unpacking a pack's tar.bz2 archive into a folder.
//
// Archives name their files in many ways: under a top folder of any name, directly, or one
// folder deeper. `Extract` first takes each entry's name without its top folder and matches it
// exactly against the pack's file names (the manifest path without the leading pack id); when
// that finds nothing it matches by base name alone, provided no two pack files share one. Only
// wanted entries are written, each to its manifest path under the destination (folders 0700,
// files 0600), through a confined root that never follows a link. A wanted entry that is a
// link or anything but a regular file refuses the archive. Entries are copied one at a time
// through a small buffer; nothing holds the archive in memory. Stateless; safe on any thread.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/modelpack/manifest.h"

namespace qv::modelpack {

// Unpacks the files of `pkg` from `archivePath` into `dest` (created when missing). Every
// manifest file must be present afterwards: "archive is missing <path>".
Error Extract(const std::string& dest, const Package& pkg, const std::string& archivePath);

// Unpacks every entry of a tar archive (bzip2, gzip or xz) into the existing folder `dest`
// through the same confined root: folders, and regular files keeping their execute bits (this
// unpacks the program's own install folder, which others on the machine may run). An
// absolute name, a name that climbs out with "..", a link of any kind, or a device, pipe or
// socket refuses the archive (the entries before it stay written; the caller removes the
// folder). `ctx` is checked between entries and blocks, so a cancel stops a large unpack.
Error ExtractTree(const Context& ctx, const std::string& dest, const std::string& archivePath);

}  // namespace qv::modelpack
