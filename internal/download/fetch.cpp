#include "internal/download/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/download/errors.h"
#include "internal/download/space.h"

namespace qv::download {
namespace {

// The size of `dest` when it is a regular file, else 0. A link is not followed: a planted link
// is no partial download of ours.
int64_t partialSize(const std::string& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes `dest`; its absence is fine.
Error removeFile(const std::string& dest) {
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return PathErr("remove", dest, errno);
  return nullptr;
}

// Removes an oversized partial file: ErrSize, joined with a removal failure.
Error discardOversized(const std::string& dest) {
  Error err = removeFile(dest);
  if (err) return Join({Error(ErrSize), err});
  return ErrSize;
}

Error writeAll(int fd, const std::string& dest, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", dest, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

// Whether a Content-Range value ("bytes 1000-2999/3000" or "bytes 1000-2999/*") starts at `at`.
bool continuesAt(std::string_view contentRange, int64_t at) {
  constexpr std::string_view unit = "bytes ";
  if (!contentRange.starts_with(unit)) return false;
  contentRange.remove_prefix(unit.size());
  size_t dash = contentRange.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  int64_t start = 0;
  for (char c : contentRange.substr(0, dash)) {
    if (c < '0' || c > '9' || start > (INT64_MAX - 9) / 10) return false;
    start = start * 10 + (c - '0');
  }
  return start == at;
}

// Closes the response body whichever way the call ends.
struct BodyCloser {
  net::Response* resp;
  ~BodyCloser() {
    if (resp != nullptr && resp->Body) resp->Body->Close();
  }
};

Error fetch(const Context& ctx, net::Client& client, const std::string& source,
            const std::string& dest, const ProgressFunc& report, bool allowRestart, int64_t limit) {
  const int64_t partial = partialSize(dest);
  if (limit > 0 && partial > limit) return discardOversized(dest);

  net::Request req;
  req.Method = "GET";
  req.URL = source;
  if (partial > 0) req.Headers.Set("Range", "bytes=" + std::to_string(partial) + "-");
  Result<std::unique_ptr<net::Response>> sent = client.Do(ctx, req);
  if (!sent) return Wrap(sent.error(), "download");
  std::unique_ptr<net::Response> resp = std::move(*sent);
  BodyCloser closer{resp.get()};

  if (resp->Status == 416 && partial > 0 && allowRestart) {
    if (resp->Body) resp->Body->Close();
    if (Error err = removeFile(dest)) return err;
    return fetch(ctx, client, source, dest, report, false, limit);
  }
  if (resp->Status != 200 && resp->Status != 206) {
    const std::string status = std::to_string(resp->Status);
    if (resp->Status < 400) {
      return WrapText(std::string(ErrSource.text()) + ": unexpected HTTP " + status, ErrSource);
    }
    return WrapText(std::string(ErrSource.text()) + ": HTTP " + status, ErrSource);
  }

  // A partial answer whose range starts elsewhere would splice two files together: start again
  // from nothing, once. (One without a Content-Range is taken as the continuation asked for.)
  const std::string contentRange = resp->Headers.Get("Content-Range");
  if (resp->Status == 206 && !contentRange.empty() && !continuesAt(contentRange, partial)) {
    if (!allowRestart) {
      return WrapText(
          std::string(ErrSource.text()) + ": a partial answer that does not continue the file",
          ErrSource);
    }
    if (resp->Body) resp->Body->Close();
    if (Error err = removeFile(dest)) return err;
    return fetch(ctx, client, source, dest, report, false, limit);
  }

  int64_t done = resp->Status == 200 ? 0 : partial;
  const int64_t length = resp->ContentLength;
  if (limit > 0 && length >= 0 && limit - done < length) return discardOversized(dest);
  int64_t total = limit > 0 ? limit : (length < 0 ? -1 : done + length);
  if (total > 0) {
    if (Error err = EnsureSpace(dirOf(dest), total)) return err;
  }

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= (partial > 0 && resp->Status != 200) ? O_APPEND : O_TRUNC;
  int fd = ::open(dest.c_str(), flags, 0600);
  if (fd < 0) return PathErr("open", dest, errno);
  auto closeFile = [&]() -> Error {
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return PathErr("close", dest, errno);
    return nullptr;
  };

  if (report) report(done, total);
  std::vector<char> buf(readBufferSize);
  for (;;) {
    size_t want = buf.size();
    int64_t remaining = limit > 0 ? limit - done : 0;
    if (limit > 0 && remaining < static_cast<int64_t>(buf.size())) {
      want = static_cast<size_t>(remaining) + 1;
    }
    Result<size_t> got = resp->Body->Read(buf.data(), want);
    if (!got) {
      closeFile();  // the download failed already; the partial file stays for a resume
      return Wrap(got.error(), "download");
    }
    if (*got == 0) break;
    if (limit > 0 && static_cast<int64_t>(*got) > remaining) {
      Error closeErr = closeFile();
      return Join({closeErr, discardOversized(dest)});
    }
    if (Error err = writeAll(fd, dest, buf.data(), *got)) {
      closeFile();
      return err;
    }
    done += static_cast<int64_t>(*got);
    if (report) report(done, total);
  }
  closeFile();  // the bytes are written; a late close failure does not undo the download
  return nullptr;
}

}  // namespace

Error Fetch(const Context& ctx, net::Client& client, const std::string& source,
            const std::string& dest, const ProgressFunc& report) {
  return fetch(ctx, client, source, dest, report, true, 0);
}

Error FetchLimited(const Context& ctx, net::Client& client, const std::string& source,
                   const std::string& dest, int64_t limit, const ProgressFunc& report) {
  if (limit <= 0) return ErrSize;
  return fetch(ctx, client, source, dest, report, true, limit);
}

}  // namespace qv::download
