#include "internal/modelpack/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"
#include "internal/fspath/root.h"
#include "internal/fspath/within.h"

namespace qv::modelpack {
namespace {

constexpr size_t archiveBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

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
        f.Path.rfind(prefix, 0) == 0 ? f.Path.substr(prefix.size()) : fspath::Base(f.Path);
    w.path[name] = f.Path;
    std::string base = fspath::Base(f.Path);
    w.byBase[base] = name;
    ++w.baseCount[base];
  }
  return w;
}

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return New("modelpack: " + std::string(what) + ": " + (msg != nullptr ? msg : "unknown error"));
}

using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// A tar archive opened for reading, compressed with bzip2 (packs), gzip or xz (updates).
Result<ArchivePtr> openArchive(const std::string& archivePath) {
  ArchivePtr a(archive_read_new());
  if (!a) return New("modelpack: cannot read archives");
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), archiveBlock) != ARCHIVE_OK) {
    return archiveError(a.get(), "open archive");
  }
  return a;
}

// Copies the current entry's data to `fd`; `ctx` (when given) is checked between blocks.
Error copyEntry(struct archive* a, int fd, const std::string& shown, const Context* ctx = nullptr) {
  for (;;) {
    if (ctx != nullptr) {
      if (Error err = ctx->Err()) return err;
    }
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
    if (Error err = WriteAll(fd, std::string_view(static_cast<const char*>(buf), size), shown))
      return err;
  }
}

// One pass over the archive. byBase: match entries by base name instead of the name below the
// top folder. `written` counts the entries written.
Error extractOnce(const std::string& archivePath, const fspath::Root& dest,
                  const std::string& destDir, const Wanted& w, bool byBase, int* written) {
  Result<ArchivePtr> opened = openArchive(archivePath);
  if (!opened) return opened.error();
  const ArchivePtr& a = *opened;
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
      auto it = w.byBase.find(fspath::Base(name));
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

Error ExtractTree(const Context& ctx, const std::string& dest, const std::string& archivePath) {
  Result<std::unique_ptr<fspath::Root>> root = fspath::Root::Open(dest);
  if (!root) return root.error();
  Result<ArchivePtr> opened = openArchive(archivePath);
  if (!opened) return opened.error();
  struct archive* a = opened->get();
  int entries = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archiveError(a, "read archive");
    const char* rawName = archive_entry_pathname(entry);
    std::string raw = rawName != nullptr ? rawName : "";
    // Refused, not cleaned: an archive that names a place outside its folder was not made by
    // our packaging and is not unpacked at all.
    if (!raw.empty() && raw.front() == '/') {
      return New("modelpack: archive entry " + Quote(raw) + " is an absolute path");
    }
    std::string name = fspath::Clean(raw);
    if (name == ".") continue;  // the archive's own top entry "./"
    if (!fspath::IsLocal(name) || name == ".." || name.rfind("../", 0) == 0) {
      return New("modelpack: archive entry " + Quote(raw) + " leaves its folder");
    }
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) == AE_IFLNK) {
      return New("modelpack: archive entry " + Quote(raw) + " is a link, which is rejected");
    }
    const mode_t perm = archive_entry_perm(entry);
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (Error err = (*root)->MkdirAll(name, (perm & 0755) | 0700)) return err;
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
      // Execute bits survive (the program and its helpers must stay runnable); set-id bits and
      // write access for others never do.
      Result<fspath::File> out = (*root)->Create(name, (perm & 0755) | 0600);
      if (!out) return out.error();
      const std::string shown = dest + "/" + name;
      if (Error err = copyEntry(a, out->fd(), shown, &ctx)) return err;
      if (Error err = out->Close()) return err;
    } else {
      return New("modelpack: archive entry " + Quote(raw) + " is not a file or folder");
    }
    ++entries;
  }
  if (entries == 0) return New("modelpack: archive is empty");
  return nullptr;
}

}  // namespace qv::modelpack
