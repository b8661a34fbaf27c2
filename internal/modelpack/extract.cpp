#include "internal/modelpack/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/fspath/root.h"
#include "internal/fspath/within.h"
#include "internal/base/gofmt.h"

namespace qv::modelpack {
namespace {

constexpr size_t archiveBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names the archive is searched for.
struct Wanted {
  std::map<std::string, std::string> path;    // wanted name -> manifest path
  std::map<std::string, std::string> byBase;  // base name -> wanted name
  std::map<std::string, int> baseCount;       // base name -> files sharing it
};

Wanted wantedNames(const Package& pkg) {
  Wanted w;
  const std::string prefix = pkg.ID + "/";
  for (const File& f : pkg.Files) {
    std::string name =
        f.Path.rfind(prefix, 0) == 0 ? f.Path.substr(prefix.size()) : baseName(f.Path);
    w.path[name] = f.Path;
    std::string base = baseName(f.Path);
    w.byBase[base] = name;
    ++w.baseCount[base];
  }
  return w;
}

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return New("modelpack: " + std::string(what) + ": " + (msg != nullptr ? msg : "unknown error"));
}

Error copyEntry(struct archive* a, int fd, const std::string& shown) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) return archiveError(a, "read archive");
    // Sparse entries give holes as offsets; write the data where it belongs.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return PathErr("seek", shown, errno);
    }
    if (Error err = WriteAll(fd, std::string_view(static_cast<const char*>(buf), size), shown)) return err;
  }
}

// One pass over the archive. byBase: match entries by base name instead of the name below the
// top folder. `written` counts the entries written.
Error extractOnce(const std::string& archivePath, const fspath::Root& dest,
                  const std::string& destDir, const Wanted& w, bool byBase, int* written) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return New("modelpack: cannot read archives");
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), archiveBlock) != ARCHIVE_OK) {
    return archiveError(a.get(), "open archive");
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archiveError(a.get(), "read archive");
    const char* rawName = archive_entry_pathname(entry);
    // Cleaned as if absolute, the name cannot climb out of wherever it is put.
    std::string rooted = "/";
    if (rawName != nullptr) rooted += rawName;
    std::string name = fspath::Clean(rooted);
    if (name == "/" || archive_entry_filetype(entry) == AE_IFDIR) continue;
    name.erase(0, 1);
    std::string key;
    if (byBase) {
      auto it = w.byBase.find(baseName(name));
      if (it == w.byBase.end()) continue;
      key = it->second;
    } else {
      size_t slash = name.find('/');
      if (slash != std::string::npos) name.erase(0, slash + 1);  // the archive's top folder
      key = name;
    }
    auto wanted = w.path.find(key);
    if (wanted == w.path.end()) continue;
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return New("archive contains a link, which is rejected");
    }
    if (archive_entry_filetype(entry) != AE_IFREG) {
      return New("archive contains an unsupported entry");
    }
    const std::string& target = wanted->second;
    if (!fspath::IsLocal(target)) return New("archive entry escapes the model root");
    Result<fspath::File> out = dest.Create(target, 0600);
    if (!out) return out.error();
    const std::string shown = destDir + "/" + target;
    if (Error err = copyEntry(a.get(), out->fd(), shown)) return err;
    if (Error err = out->Close()) return err;
    ++*written;
  }
  return nullptr;
}

}  // namespace

Error Extract(const std::string& dest, const Package& pkg, const std::string& archivePath) {
  if (Error err = EnsureDir(dest, 0700)) return err;
  Result<std::unique_ptr<fspath::Root>> root = fspath::Root::Open(dest);
  if (!root) return root.error();
  const Wanted w = wantedNames(pkg);

  int written = 0;
  if (Error err = extractOnce(archivePath, **root, dest, w, false, &written)) return err;
  if (written == 0) {
    for (const auto& [base, count] : w.baseCount) {
      if (count > 1) {
        return New("archive structure is not recognised: two files share the basename " +
                   Quote(base));
      }
    }
    if (Error err = extractOnce(archivePath, **root, dest, w, true, &written)) return err;
  }
  if (written == 0) return New("archive structure is not recognised");
  for (const File& f : pkg.Files) {
    Result<struct stat> st = (*root)->Lstat(f.Path);
    if (!st) {
      if (Is(st.error(), ErrNotExist)) return New("archive is missing " + f.Path);
      return st.error();
    }
  }
  return nullptr;
}

}  // namespace qv::modelpack
