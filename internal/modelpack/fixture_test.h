#pragma once
// Test fixtures for the model packs (and the update archives, whose tests build this file too):
// tar archives written with libarchive, digests, and small file helpers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::net {
class Client;
}  // namespace qv::net

namespace qv::modelpack::testfix {

enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };

struct Entry {
  std::string name;
  std::string data;  // File: the content; Symlink/Hardlink: the target
  Kind kind = Kind::File;
  unsigned perm = 0;  // 0: 0644 for files, 0755 for folders
};

// Writes `entries` in order as a bzip2-compressed tar (pax) archive.
void WriteTarBz2(const std::string& path, const std::vector<Entry>& entries);
// The same compressed with gzip.
void WriteTarGz(const std::string& path, const std::vector<Entry>& entries);
std::string Sha256Hex(std::string_view data);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, std::string_view data);  // makes parent folders
bool Exists(const std::string& path);                           // without following a link
// A manifest text with one pack per element of `packs` (JSON objects written by the caller).
std::string ManifestText(const std::vector<std::string>& packs);
// One pack object: files as (path, content) pairs with their real digests and total size.
std::string PackJSON(const std::string& id,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& source = "https://models.example/pack.tar.bz2");

// A client that sends every request to `base` ("http://127.0.0.1:<port>" of a loopback server),
// whatever host the address names: the packs' sources are https addresses of the real hosts, and
// tests never leave this machine.
std::shared_ptr<net::Client> LoopbackClient(const std::string& base);

}  // namespace qv::modelpack::testfix
