// The cloud disclosure gate of `Egress`: which message sources are sensitive, the tool text cap,
// the batch digest, and the single-use approval of one held-back batch.

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/utf8.h"
#include "internal/fspath/within.h"
#include "internal/security/canonical_text.h"
#include "internal/security/digest.h"
#include "internal/security/egress.h"

namespace qv::security {
namespace {

// trimToolText reserves this mark's 12 bytes before the cut, so the result stays within
// MaxToolTextBytes.
constexpr std::string_view truncatedMark = "\n[truncated]";

// The path with every symbolic link resolved; empty when it cannot be resolved (for example,
// when it does not exist).
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// "a" gives ".", "/a" gives "/", and "/a/b" gives "/a". "/" gives itself, which scopePaths checks
// before resolving a parent.
std::string dirOf(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

bool hasSpaceAtEnds(std::string_view s) { return trimSpace(s).size() != s.size(); }

// Only ASCII letters of s are folded, so prefix must already be lower case; "FILE:/x" matches
// "file:".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Each field is preceded by its length as 8 big-endian bytes, so neighbouring fields cannot run
// together: "ab","c" and "a","bc" hash differently.
void writeField(Sha256* h, std::string_view field) {
  uint64_t n = field.size();
  unsigned char len[8];
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  h->Update(std::string_view(reinterpret_cast<const char*>(len), sizeof len));
  h->Update(field);
}

}  // namespace

std::string DisclosureRequired::Text() const {
  std::string_view source = trimSpace(Source);
  return "cloud disclosure requires local confirmation for " +
         (source.empty() ? std::string("an undetermined local source") : std::string(source));
}

// A path with space at either end, or a relative path, marks the whole scope unscoped, and then
// every file source needs disclosure. Each absolute path is kept cleaned and, where it differs,
// with links resolved. A missing file is resolved through its parent and rejoined with its last
// element. The result is sorted without duplicates, and folded holds the lower-case forms.
Egress::Scope Egress::scopePaths(const std::vector<std::string>& paths) {
  Scope s;
  auto record = [&](const std::string& p) {
    if (std::find(s.sensitive.begin(), s.sensitive.end(), p) == s.sensitive.end()) {
      s.sensitive.push_back(p);
    }
  };
  for (const std::string& given : paths) {
    if (isBlank(given)) continue;
    if (hasSpaceAtEnds(given)) {
      s.unscoped = true;
      continue;
    }
    std::string cleaned = fspath::Clean(given);
    if (cleaned == ".") continue;
    if (cleaned.front() != '/') {
      s.unscoped = true;
      continue;
    }
    record(cleaned);
    std::string resolved = resolve(cleaned);
    if (resolved.empty()) {
      std::string parent = dirOf(cleaned);
      if (parent != cleaned) {
        std::string rp = resolve(parent);
        if (!rp.empty()) resolved = fspath::Join(rp, cleaned.substr(cleaned.rfind('/') + 1));
      }
    }
    if (!resolved.empty() && resolved != cleaned) record(resolved);
  }
  std::sort(s.sensitive.begin(), s.sensitive.end());
  for (const std::string& p : s.sensitive) s.folded.push_back(lowerText(p));
  return s;
}

// A relative path, an unscoped configuration or a path that does not resolve always needs
// disclosure. Otherwise the cleaned and resolved paths, both lower-cased, are tested against every
// folded base, so case differences and links do not escape the match.
bool Egress::fileNeedsDisclosure(std::string_view path) const {
  if (path.empty() || path.front() != '/' || scope_.unscoped) return true;
  std::string cleaned = fspath::Clean(path);
  std::string resolved = resolve(cleaned);
  if (resolved.empty()) return true;
  std::string a = lowerText(cleaned);
  std::string b = lowerText(resolved);
  for (const std::string& base : scope_.folded) {
    if (fspath::Within(base, a) || fspath::Within(base, b)) return true;
  }
  return false;
}

// Only a "file:" source can turn out not sensitive; every other source needs confirmation,
// including blank or space-padded ones.
bool Egress::SourceRequiresConfirmation(std::string_view source) const {
  if (isBlank(source) || hasSpaceAtEnds(source)) return true;
  if (startsWithFold(source, "file:")) return fileNeedsDisclosure(source.substr(5));
  return true;
}

// Invalid UTF-8 is repaired first, so sizes count the repaired text. Over the cap, cut =
// MaxToolTextBytes − 12. If that byte is inside a multi-byte character, the cut moves back to that
// character's first byte.
std::string trimToolText(std::string_view text) {
  std::string s = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
  if (s.size() <= MaxToolTextBytes) return s;
  size_t cut = MaxToolTextBytes - truncatedMark.size();
  // Move back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s.append(truncatedMark);
  return s;
}

// The counts of tool calls and targets come before their items, so moving a target between calls
// or messages changes the digest.
std::string egressBatchDigest(const std::vector<core::Message>& messages) {
  Sha256 h;
  for (const core::Message& m : messages) {
    writeField(&h, m.Role);
    writeField(&h, m.Content);
    writeField(&h, m.Source);
    writeField(&h, m.ToolCallID);
    writeField(&h, std::to_string(m.ToolCalls.size()));
    for (const core::Operation& op : m.ToolCalls) {
      writeField(&h, op.ID);
      writeField(&h, op.Name);
      writeField(&h, op.Args);
      writeField(&h, op.Workdir);
      writeField(&h, std::to_string(op.Targets.size()));
      for (const std::string& t : op.Targets) writeField(&h, t);
    }
  }
  return h.HexSum();
}

// Copies and redacts every message, then caps tool text and redacts it again. A message is
// sensitive when its source needs confirmation or redaction changed its source. A batch with
// nothing sensitive passes and clears any pending or approved digest. Otherwise it passes only if
// nothing was redacted and AllowDisclosure approved this exact digest. That approval is spent on
// return.
Result<std::vector<core::Message>> Egress::Prepare(const std::vector<core::Message>& messages) {
  std::lock_guard lock(mu_);
  std::vector<core::Message> prepared;
  prepared.reserve(messages.size());
  bool redacted = false;
  std::set<std::string> labels;
  size_t sensitiveBytes = 0;
  size_t sensitiveCount = 0;

  for (size_t i = 0; i < messages.size(); ++i) {
    const core::Message& given = messages[i];
    core::Message m = given;
    redacted |= redactMessage(&m);
    bool sensitive = false;
    if (m.Role == "tool") {
      if (isBlank(m.Source)) {
        return New("refusing to send tool result " + std::to_string(i) + " without a local source");
      }
      m.Content = trimToolText(m.Content);
      redacted |= redactMessage(&m);
      sensitive = SourceRequiresConfirmation(m.Source) || m.Source != given.Source;
    } else if (!isBlank(m.Source)) {
      bool exempt = (given.Role == "user" && (given.Source == "voice" || given.Source == "text")) ||
                    (given.Role == "assistant" && given.Source == "model");
      sensitive = !exempt && (m.Source != given.Source || SourceRequiresConfirmation(given.Source));
    }
    if (sensitive) {
      std::string_view label = trimSpace(m.Source);
      labels.insert(label.empty() ? std::string("unknown source") : std::string(label));
      sensitiveBytes += m.Content.size();
      ++sensitiveCount;
    }
    prepared.push_back(std::move(m));
  }

  std::string digest = egressBatchDigest(prepared);
  if (redacted) {
    // Both the redacted and the original batch digest are blocked, so AllowDisclosure refuses
    // either of them.
    blocked_.insert(digest);
    blocked_.insert(egressBatchDigest(messages));
  }
  if (sensitiveCount == 0) {
    pending_.clear();
    approved_.clear();
    return prepared;
  }

  std::string labelText;
  for (const std::string& l : labels) {
    if (!labelText.empty()) labelText += ", ";
    labelText += l;
  }
  std::string preview = "request includes data from " + labelText + " (" +
                        std::to_string(sensitiveCount) + " message(s), " +
                        std::to_string(sensitiveBytes) + " bytes; tool text is capped at " +
                        std::to_string(MaxToolTextBytes) + " bytes)";
  // Known secrets are replaced after the texts are built, so one inside a source label cannot
  // reach the error.
  labelText = replaceKnownSecrets(labelText, secrets_).text;
  preview = replaceKnownSecrets(preview, secrets_).text;

  if (!redacted && approved_.count(digest) != 0) {
    approved_.clear();
    pending_.clear();
    return prepared;
  }
  approved_.clear();
  // Only the newest held batch can be approved; any earlier pending digest is forgotten.
  pending_ = {digest};
  return MakeError<DisclosureRequired>(digest, labelText, preview);
}

// Moves a pending digest to approved, so the next Prepare of the same batch passes once. The
// blocked check comes first, so a redacted batch is refused even while its digest is pending.
Error Egress::AllowDisclosure(std::string_view digest) {
  std::lock_guard lock(mu_);
  if (isBlank(digest)) return New("disclosure digest is required");
  std::string d(digest);
  if (blocked_.count(d) != 0) {
    return New("refusing to disclose content that carried a known credential");
  }
  if (pending_.erase(d) != 0) {
    approved_.insert(d);
    return nullptr;
  }
  return New("no pending disclosure confirmation for this digest");
}

}  // namespace qv::security
