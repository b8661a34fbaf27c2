// Throughput of the two heavy steps of a pack install: verifying installed files (SHA-256 over
// every byte, as start-up does for every pack but the cleanup model) and unpacking a 100 MB
// tar.bz2 archive.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/modelpack/extract.h"
#include "internal/modelpack/state.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

constexpr size_t packBytes = 100 * 1000 * 1000;
constexpr int fileCount = 4;

// Model weights compress poorly; bytes of four random bits each keep bzip2 busy in a similar
// way while the fixture is still made in reasonable time.
std::string weights(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t r = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k)
      s[i + k] = static_cast<char>('A' + ((r >> (8 * k)) & 15));
  }
  return s;
}

struct Fixture {
  qv::testing::TempDir dir;
  Package pkg;
  std::vector<std::string> contents;

  Fixture() {
    pkg.ID = "asr";
    for (int i = 0; i < fileCount; ++i) {
      contents.push_back(weights(packBytes / fileCount, static_cast<unsigned>(i)));
      std::string path = "asr/part" + std::to_string(i) + ".onnx";
      std::string file = dir.Join("root/" + path);
      if (EnsureDir(dir.Join("root/asr"), 0700) || WriteFileAtomic(file, contents.back())) abort();
      pkg.Files.push_back({path, ""});
      pkg.Bytes += static_cast<int64_t>(contents.back().size());
    }
    // Digests as the manifest would carry them.
    for (File& f : pkg.Files) {
      int fd = ::open(dir.Join("root/" + f.Path).c_str(), O_RDONLY);
      f.SHA256 = *hashFile(fd, f.Path);
      ::close(fd);
    }
  }

  void writeArchive(const std::string& path) const {
    struct archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    for (size_t i = 0; i < contents.size(); ++i) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, ("sense-voice/part" + std::to_string(i) + ".onnx").c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(contents[i].size()));
      archive_write_header(a, e);
      archive_write_data(a, contents[i].data(), contents[i].size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
};

// Made once, and removed with its folder (some 240 MB) when the benchmarks end.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyPackage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Error err = VerifyPackage(f.dir.Join("root"), f.pkg);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.pkg.Bytes);
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond);

void BM_Extract100MB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string archive = f.dir.Join("asr.tar.bz2");
  static bool written = false;
  if (!written) {
    f.writeArchive(archive);
    written = true;
  }
  int n = 0;
  for (auto _ : state) {
    Error err = Extract(f.dir.Join("out" + std::to_string(n++)), f.pkg, archive);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.pkg.Bytes);
}
BENCHMARK(BM_Extract100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv::modelpack
