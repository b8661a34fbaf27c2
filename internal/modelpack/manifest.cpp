/*
 * Reads and validates the model manifest. LoadManifest reads the file's head and takes one JSON
 * value through a reader. It decodes that value into Manifest, Package and File with unknown
 * members refused, then rejects trailing data and applies `check`'s rules. Reading and decoding
 * errors are wrapped with "model manifest", while `check` and trailing-data errors are returned
 * bare. LoadSourceManifest adds the packs of a prepared manifest in the same folder after the
 * shipped ones.
 */
#include "internal/modelpack/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/fspath/root.h"
#include "internal/fspath/within.h"

namespace qv::modelpack {
namespace {

// Names the JSON kind actually found. An object where the model list belongs gives: json: cannot
// unmarshal object into field "models" of type []modelpack.Package.
Error typeError(const json::Value& v, std::string_view field, std::string_view type) {
  std::string kind = v.is_object()    ? "object"
                     : v.is_array()   ? "array"
                     : v.is_string()  ? "string"
                     : v.is_number()  ? "number"
                     : v.is_boolean() ? "bool"
                                      : "value";
  return qv::New("json: cannot unmarshal " + kind + " into field \"" + std::string(field) +
             "\" of type " + std::string(type));
}

// The array member `name`, or nullptr when absent or null.
Result<const json::Value*> arrayMember(const json::Value& obj, std::string_view name,
                                       std::string_view type) {
  auto it = obj.find(name);
  // Absent and null are treated alike, so "models": null reaches `check` as an empty list and
  // fails there as "no models in manifest".
  if (it == obj.end() || it->is_null()) return static_cast<const json::Value*>(nullptr);
  if (!it->is_array()) return typeError(*it, name, type);
  return &*it;
}

Result<File> decodeFile(const json::Value& v) {
  // A null element decodes to an empty File, whose empty path `check` then refuses.
  if (v.is_null()) return File{};
  if (Error err = json::CheckMembers(v, {"path", "sha256"})) return err;
  File f;
  if (Error err = json::GetString(v, "path", &f.Path)) return err;
  if (Error err = json::GetString(v, "sha256", &f.SHA256)) return err;
  return f;
}

Result<Package> decodePackage(const json::Value& v) {
  // A null pack decodes to an empty Package, whose empty id `check` refuses as missing.
  if (v.is_null()) return Package{};
  if (Error err =
          json::CheckMembers(v, {"id", "source", "license", "bytes", "sample_rate", "files"})) {
    return err;
  }
  Package p;
  if (Error err = json::GetString(v, "id", &p.ID)) return err;
  if (Error err = json::GetString(v, "source", &p.Source)) return err;
  if (Error err = json::GetString(v, "license", &p.License)) return err;
  if (Error err = json::GetInt64(v, "bytes", &p.Bytes)) return err;
  // sample_rate is read as 64 bits and range-checked, so a value that int cannot hold becomes a
  // type error rather than being truncated.
  int64_t rate = 0;
  if (Error err = json::GetInt64(v, "sample_rate", &rate)) return err;
  if (rate < INT_MIN || rate > INT_MAX) return typeError(v["sample_rate"], "sample_rate", "int");
  p.SampleRate = static_cast<int>(rate);
  Result<const json::Value*> files = arrayMember(v, "files", "[]modelpack.File");
  if (!files) return files.error();
  if (*files != nullptr) {
    for (const json::Value& f : **files) {
      Result<File> file = decodeFile(f);
      if (!file) return file.error();
      p.Files.push_back(std::move(*file));
    }
  }
  return p;
}

Result<Manifest> decodeManifest(const json::Value& v) {
  if (Error err = json::CheckMembers(v, {"models"})) return err;
  Manifest m;
  Result<const json::Value*> models = arrayMember(v, "models", "[]modelpack.Package");
  if (!models) return models.error();
  if (*models != nullptr) {
    for (const json::Value& p : **models) {
      Result<Package> pkg = decodePackage(p);
      if (!pkg) return pkg.error();
      m.Models.push_back(std::move(*pkg));
    }
  }
  return m;
}

// Whether `s` is valid hexadecimal for exactly 32 bytes.
bool isDigest(std::string_view s) {
  // 64 hex digits encode 32 bytes; case is not checked here because `check` lowercases afterwards.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The id names the pack's folder under the model root, so it must be exactly one plain name:
// no separator, not "." or "..", and not hidden (the root's own ".downloads" folder starts with
// a point).
bool plainFolderName(std::string_view id) {
  // "." and ".." both begin with a point, so the first-character test refuses them along with
  // hidden names.
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Applies the rules pack by pack and returns the first one broken, so an earlier pack's fault is
// reported before a later one's. It also lowercases every digest in place, which is why it takes
// the manifest by non-const reference.
Error check(Manifest& m) {
  if (m.Models.empty()) return qv::New("no models in manifest");
  std::set<std::string> seen;
  for (Package& p : m.Models) {
    // insert returns false for an id already seen, so a repeat fails with the same message as an
    // empty id.
    if (p.ID.empty() || !seen.insert(p.ID).second) return qv::New("model id is missing or duplicated");
    if (!plainFolderName(p.ID)) return qv::New("model id must be a plain folder name");
    if (p.License.empty() || p.Source.rfind("https://", 0) != 0) {
      return qv::New("model provenance is incomplete");
    }
    if (p.Bytes < 0) return qv::New("model size is negative");
    if (p.Files.empty()) return qv::New("model has no files");
    for (File& f : p.Files) {
      // IsLocal refuses absolute and parent paths. Comparing with Clean refuses forms such as
      // "asr//a" or "./asr/a", and an empty path fails as well.
      if (!fspath::IsLocal(f.Path) || fspath::Clean(f.Path) != f.Path) {
        return qv::New("model path must be a clean relative path");
      }
      if (!isDigest(f.SHA256)) return qv::New("invalid model SHA-256");
      // Installed files are compared with a lower-case digest; a digest written in capitals
      // would otherwise never match and keep the pack outdated for good.
      for (char& c : f.SHA256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return nullptr;
}

}  // namespace

// Linear search that returns a copy of the first pack with the id.
std::optional<Package> Manifest::Get(std::string_view id) const {
  for (const Package& p : Models) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

Result<Manifest> LoadManifest(const std::string& path) {
  // Only the first manifestLimit bytes are read, so a longer file is cut and fails as unfinished
  // JSON.
  Result<std::string> text = ReadFileHead(path, manifestLimit);
  if (!text) return Wrap(text.error(), "model manifest");
  json::Reader reader(*text);
  // RawValue takes exactly one JSON value off the reader, so AtEnd below can detect anything after
  // it.
  Result<std::string_view> raw = reader.RawValue();
  if (!raw) return Wrap(raw.error(), "model manifest");
  Result<json::Value> value = json::Parse(*raw);
  if (!value) return Wrap(value.error(), "model manifest");
  Result<Manifest> m = decodeManifest(*value);
  if (!m) return Wrap(m.error(), "model manifest");
  // Checked after decoding, so a broken first value is reported before any trailing data.
  if (!reader.AtEnd()) return qv::New("trailing manifest data");
  if (Error err = check(*m)) return err;
  return m;
}

Result<Manifest> LoadSourceManifest(const std::string& path) {
  Result<Manifest> shipped = LoadManifest(path);
  if (!shipped) return shipped.error();
  // Keeps everything up to and including the last slash: "/x/manifest.json" gives
  // "/x/manifest.prepared.json", and a path without a slash gives the bare name.
  const size_t slash = path.rfind('/');
  const std::string prepared =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
      std::string(preparedManifestName);
  struct stat st {};
  // Only a missing file (ENOENT) falls back to the shipped manifest. Any other lstat failure goes
  // on to LoadManifest, whose error is wrapped with the prepared file's name.
  if (::lstat(prepared.c_str(), &st) != 0 && errno == ENOENT) return shipped;
  Result<Manifest> extra = LoadManifest(prepared);
  if (!extra) return Wrap(extra.error(), std::string(preparedManifestName));
  for (Package& pkg : extra->Models) {
    // On an id clash the shipped pack wins. New ids are appended in the prepared file's order.
    if (!shipped->Get(pkg.ID)) shipped->Models.push_back(std::move(pkg));
  }
  return shipped;
}

}  // namespace qv::modelpack
