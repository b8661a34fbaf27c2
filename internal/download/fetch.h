#pragma once
// Resumable downloads into a partial file.
//
// The destination path is its own partial file: whatever it already holds (as a regular file)
// is the resume point, asked for again with "Range: bytes=N-". A 206 reply appends, a 200 reply
// rewrites from the start, and a 416 reply to a resume (the server has nothing after our end,
// usually because the file changed) starts over once. Failures other than a size-cap violation
// keep the partial file so the next call resumes it; a cap violation removes it. The body is
// streamed through one fixed 256 KiB buffer, and the request is bound to the caller's context,
// so cancelling it stops the transfer at once.
//
// Stateless and safe on any thread; callers serialise downloads to the same destination.
// Progress callbacks run on the calling thread.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"

namespace qv::download {

// (done, total): bytes in the destination so far, and the expected final size (the cap when
// there is one, else the bytes present plus the reply's length, -1 when the reply gives none).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

inline constexpr size_t readBufferSize = 256 * 1024;

// Downloads `source` into `dest` without a size cap; a 416 reply to a resume restarts once.
// `report` may be empty.
Error Fetch(const Context& ctx, net::Client& client, const std::string& source,
            const std::string& dest, const ProgressFunc& report);

// The same under a hard cap of `limit` bytes for the whole file; a limit of 0 or less fails
// with ErrSize at once.
Error FetchLimited(const Context& ctx, net::Client& client, const std::string& source,
                   const std::string& dest, int64_t limit, const ProgressFunc& report);

}  // namespace qv::download
