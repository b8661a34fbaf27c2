#pragma once
// The free-space check that runs before a download is allowed to fill a disk.
//
// `EnsureSpace` asks how many bytes the file system of a folder still offers to an ordinary
// user and insists on a margin of a twentieth above the need, so a download that fits exactly
// does not leave the disk full for everything else. The query is replaceable so tests can play
// any amount of free space; replacing it is meant for tests and start-up only. Safe on any
// thread.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::download {

// Bytes available to an unprivileged writer in the file system holding `dir`.
using FreeSpaceFunc = std::function<Result<uint64_t>(const std::string& dir)>;

// Null when `dir` has room for `need` bytes plus need/20; ErrNoSpace when it has not; the
// query's error when it fails. A need of 0 or less always passes without asking.
Error EnsureSpace(const std::string& dir, int64_t need);

// The file system's own answer: available blocks times the block size (statfs).
Result<uint64_t> StatfsFreeSpace(const std::string& dir);

namespace detail {
// Replaces the free-space query (null restores statfs) and returns the previous one.
FreeSpaceFunc SetFreeSpaceFunc(FreeSpaceFunc fn);
}  // namespace detail

}  // namespace qv::download
