/*
 * Builds the inputs for the pack tests. `writeTar` streams entries through libarchive into a bzip2
 * or gzip pax tar; `Sha256Hex` gives the lowercase hex digests that manifests carry;
 * `ManifestText` and `PackJSON` assemble manifest JSON from (path, content) pairs.
 * `LoopbackClient` wraps a fresh transport in one that rewrites each request's scheme and host to
 * a local base, so downloads from a pack's https source reach a test server. The file helpers make
 * parent folders and test existence with `lstat`.
 */
#include "internal/modelpack/fixture_test.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/net/http.h"

namespace qv::modelpack::testfix {

namespace {

class loopbackTransport : public net::Transport {
 public:
  explicit loopbackTransport(std::string base) : base_(std::move(base)) {}
  Result<std::unique_ptr<net::Response>> RoundTrip(const Context& ctx,
                                                   const net::Request& req) override {
    net::Request r = req;
    // Finds the first '/' after the scheme's "//"; an address with nothing after the host becomes
    // `base_` plus "/".
    size_t path = req.URL.find('/', req.URL.find("//") + 2);
    r.URL = base_ + (path == std::string::npos ? "/" : req.URL.substr(path));
    return inner_->RoundTrip(ctx, r);
  }
  // Closing is forwarded to the wrapped transport, which each loopback transport creates for
  // itself.
  void Close() override { inner_->Close(); }

 private:
  std::string base_;
  std::shared_ptr<net::Transport> inner_ = net::NewTransport();
};

void writeTar(const std::string& path, const std::vector<Entry>& entries, bool gzip) {
  struct archive* a = archive_write_new();
  if (gzip) {
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_add_filter_bzip2(a);
  }
  archive_write_set_format_pax_restricted(a);
  // A failed ASSERT in this void helper returns from `writeTar` only; the test keeps running and
  // its later checks fail.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // Every entry starts at 0644; folders are raised to 0755 below, and a nonzero `e.perm`
    // replaces either.
    archive_entry_set_perm(en, 0644);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Kind::Hardlink:
        // A hard link is stored as a regular-file header with size 0 and a link target, so readers
        // see a link rather than file data.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        archive_entry_set_size(en, 0);
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
      case Kind::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
    }
    if (e.perm != 0) archive_entry_set_perm(en, e.perm);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    // Only files with content carry data; empty files, folders, links and special entries are
    // headers alone.
    if (e.kind == Kind::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void WriteTarBz2(const std::string& path, const std::vector<Entry>& entries) {
  writeTar(path, entries, false);
}

void WriteTarGz(const std::string& path, const std::vector<Entry>& entries) {
  writeTar(path, entries, true);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  // The 32 digest bytes become 64 lowercase hex digits; `buf` holds two digits and the terminating
  // NUL.
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, which compares unequal to any expected
  // nonempty content.
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  // Parent folders get mode 0700, the mode the installer uses for its own folders.
  ASSERT_FALSE(EnsureDir(path.substr(0, slash), 0700));
  ASSERT_FALSE(WriteFileAtomic(path, data));
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Because this uses `lstat`, a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ManifestText(const std::vector<std::string>& packs) {
  std::string out = "{\"models\": [";
  // Joins the elements with ", ": {"a", "b"} gives {"models": [a, b]}.
  for (size_t i = 0; i < packs.size(); ++i) out += (i ? ", " : "") + packs[i];
  return out + "]}";
}

std::string PackJSON(const std::string& id,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& source) {
  int64_t bytes = 0;
  std::string list;
  for (const auto& [path, content] : files) {
    bytes += static_cast<int64_t>(content.size());
    if (!list.empty()) list += ", ";
    // Ids, paths and the source are inserted as given, so they must not need JSON escaping.
    // `bytes` totals the content sizes, so "ab" and "cde" give 5.
    list += "{\"path\": \"" + path + "\", \"sha256\": \"" + Sha256Hex(content) + "\"}";
  }
  return "{\"id\": \"" + id + "\", \"source\": \"" + source +
         "\", \"license\": \"MIT\", \"bytes\": " + std::to_string(bytes) +
         ", \"sample_rate\": 16000, \"files\": [" + list + "]}";
}

std::shared_ptr<net::Client> LoopbackClient(const std::string& base) {
  net::ClientOptions opts;
  // Requests through this client reach `base`, whatever host the pack source names.
  opts.Transport = std::make_shared<loopbackTransport>(base);
  return std::shared_ptr<net::Client>(net::NewClient(std::move(opts)));
}

}  // namespace qv::modelpack::testfix
