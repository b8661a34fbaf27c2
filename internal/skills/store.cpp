/*
 * Keeps the set of switched-on skill identities in memory and mirrors it to a JSON switch file.
 * OpenStore reads and parses the file once. Set and KeepOnly change the set under `mu_` and then
 * call saveLocked, which rewrites the whole file. A missing file starts an empty set with no
 * error. A read, parse or save failure becomes the standing error that Err returns, and the next
 * successful save clears it.
 */
#include "internal/skills/store.h"

#include <cerrno>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qv::skills {
namespace {

// A switch file is a few identities; anything far larger is not one.
constexpr size_t switchFileLimit = 4 << 20;

// Parent directory of `path`: "a/b.json" gives "a", "b.json" gives ".", and "/b.json" gives "/"
// rather than an empty string.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The identities switched on in the file's text. Member names are matched without regard to
// case and a repeated member keeps its last value; other members are ignored.
Result<std::set<std::string>> parseSwitches(const std::string& text) {
  // Parsing without exceptions marks bad text as discarded; the text is then parsed again with
  // json::Parse only to obtain its error message.
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    Result<json::Value> strict = json::Parse(text);
    return strict ? New("invalid JSON") : strict.error();
  }
  if (!doc.is_object()) return New("json: cannot unmarshal non-object into the switch file");
  std::set<std::string> on;
  const json::Value* skills = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (LowerASCII(it.key()) != "skills") continue;
    // The first member whose lowered name is "skills" is taken, and a later member named exactly
    // "skills" replaces it: with {"Skills":…,"skills":…} the second one is used.
    if (skills == nullptr || it.key() == "skills") skills = &it.value();
  }
  // An absent or null "skills" member means nothing is on, not an error.
  if (skills == nullptr || skills->is_null()) return on;
  if (!skills->is_object()) return New("json: \"skills\" must be an object");
  for (auto it = skills->begin(); it != skills->end(); ++it) {
    if (!it.value().is_boolean()) {
      return Errorf("json: the switch of %q must be true or false", it.key());
    }
    // Identities switched to false are left out of the set, so they read the same as unknown ones.
    if (it.value().get<bool>()) on.insert(it.key());
  }
  return on;
}

}  // namespace

std::unique_ptr<Store> OpenStore(const std::string& path) {
  std::unique_ptr<Store> s(new Store(path));
  Result<std::string> text = ReadFile(path, switchFileLimit);
  if (!text) {
    // Only a missing file is quiet; any other read failure leaves the set empty and is recorded.
    if (!Is(text.error(), ErrNotExist)) {
      s->err_ = Errorf("skills: %s cannot be read: %w", path, text.error());
    }
    return s;
  }
  Result<std::set<std::string>> on = parseSwitches(*text);
  if (!on) {
    s->err_ = Errorf("skills: %s is not valid: %w", path, on.error());
    return s;
  }
  s->on_ = std::move(*on);
  return s;
}

bool Store::Enabled(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return on_.count(id) > 0;
}

Error Store::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Error Store::Set(const std::string& id, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on) {
    on_.insert(id);
  } else {
    on_.erase(id);
  }
  // The in-memory change stays even when the save fails.
  return saveLocked();
}

Error Store::KeepOnly(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  bool removed = false;
  for (auto it = on_.begin(); it != on_.end();) {
    if (ids.count(*it) == 0) {
      it = on_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // With nothing removed there is no write, and an earlier open error is passed back unchanged.
  if (!removed) return err_;
  return saveLocked();
}

Error Store::saveLocked() {
  const std::string dir = dirOf(path_);
  if (Error err = EnsureDir(dir, 0700)) {
    err_ = Errorf("skills: %s cannot be created: %w", dir, err);
    return err_;
  }
  json::Value doc = json::Value::object();
  doc["skills"] = json::Value::object();
  // Only true values are written, in the set's sorted order.
  for (const std::string& id : on_) doc["skills"][id] = true;
  Result<std::string> text = json::MarshalIndent(doc, "  ");
  if (!text) {
    err_ = Errorf("skills: the switches cannot be encoded: %w", text.error());
    return err_;
  }
  if (Error err = WriteFileAtomicTemp(path_, *text + "\n", ".skills-*.json", 0600)) {
    err_ = Errorf("skills: %s cannot be written: %w", path_, err);
    return err_;
  }
  // A successful write also clears a read or parse error left by OpenStore.
  err_ = nullptr;
  return nullptr;
}

}  // namespace qv::skills
