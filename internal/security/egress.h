#pragma once
// Egress: what keeps credentials and unapproved local data from leaving the machine.
//
// One `Egress` is built with the live runtime and shared by reference with the model access
// layer, the memory layer, the cloud speech and voice clients and start-up error reports.
//   - Secrets: `AddSecret` registers credential values (8 characters or more); `Redact` replaces
//     them, and anything that looks like a credential, with "[redacted-credential]";
//     `CheckSerializedRequest` refuses a model request body that still carries one.
//   - Disclosure gate: `Prepare` redacts private copies of a batch of chat messages, caps tool
//     text and holds back a batch with data from a sensitive local source until the user approves
//     exactly that batch with `AllowDisclosure`. A batch in which redaction replaced anything can
//     never be approved.
//
// Threads: every public method may be called from any thread. All but
// `SourceRequiresConfirmation` take `mu_` for their whole run (so an approval can never slip
// between the digest test and the clearing of the sets, and a redaction never sees a half
// registered secret); nothing outside this package is called while it is held.
// `SourceRequiresConfirmation` reads only what construction fixed and takes no lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/model.h"
#include "internal/security/redaction.h"

namespace qv::security {

// The largest tool-result text that is sent to a cloud model, in bytes.
inline constexpr size_t MaxToolTextBytes = 16384;
// Values shorter than this (in characters) are never registered as secrets.
inline constexpr size_t minSecretLength = 8;

// A batch held back until the user agrees to send it. Approve it with
// `AllowDisclosure(Digest)`.
class DisclosureRequired final : public ErrorValue {
 public:
  DisclosureRequired(std::string digest, std::string source, std::string preview)
      : Digest(std::move(digest)), Source(std::move(source)), Preview(std::move(preview)) {}
  std::string Text() const override;

  std::string Digest;   // the batch digest, 64 lower-case hexadecimal digits
  std::string Source;   // the labels of the sensitive sources, sorted, joined with ", "
  std::string Preview;  // one sentence for the user
};

class Egress {
 public:
  Egress(const std::vector<std::string>& secretValues,
         const std::vector<std::string>& sensitivePaths);
  Egress(const Egress&) = delete;
  Egress& operator=(const Egress&) = delete;

  // Registers a secret value; empty or white-space-only values are ignored. Idempotent.
  void AddSecret(std::string_view value);

  // The text with every registered secret and credential-looking piece replaced; `changed` is
  // true when the output differs from the input in any way (a repair of invalid UTF-8
  // included).
  Redacted Redact(std::string_view text);

  // The last check of a serialised model request body before it is sent: the body must be valid
  // JSON and must not carry a registered secret, also not in escaped form.
  Error CheckSerializedRequest(std::string_view body);

  // Redacted private copies of `messages`, tool text capped, ready to send; or the reason they
  // may not be sent (a plain error, or a `DisclosureRequired`). The caller's messages are never
  // changed.
  Result<std::vector<core::Message>> Prepare(const std::vector<core::Message>& messages);

  // Approves the batch last refused with this digest, for the next `Prepare` only.
  Error AllowDisclosure(std::string_view digest);

  // Whether a message with this source label would need the user's approval. No lock.
  bool SourceRequiresConfirmation(std::string_view source) const;

 private:
  // The sensitive paths as recorded at construction.
  struct Scope {
    std::vector<std::string> sensitive;  // ascending, distinct, absolute and cleaned
    std::vector<std::string> folded;     // the same paths lower-cased, for the containment test
    bool unscoped = false;               // some path could not be scoped: all files need approval
  };
  static Scope scopePaths(const std::vector<std::string>& paths);
  bool fileNeedsDisclosure(std::string_view path) const;

  void addSecretLocked(std::string_view value);
  bool redactMessage(core::Message* m) const;  // needs mu_
  bool redactArgs(std::string* args) const;    // needs mu_

  const Scope scope_;  // fixed at construction; read without the lock

  mutable std::mutex mu_;
  SecretList secrets_;              // guarded by mu_; longest first, each once
  std::set<std::string> pending_;   // guarded by mu_; at most one after any Prepare
  std::set<std::string> approved_;  // guarded by mu_; approved since the last Prepare
  std::set<std::string> blocked_;   // guarded by mu_; only grows
};

// Makes an `Egress` holding the given secrets and sensitive paths.
std::unique_ptr<Egress> NewEgress(const std::vector<std::string>& secretValues = {},
                                  const std::vector<std::string>& sensitivePaths = {});

// The tool-result text cap: invalid UTF-8 repaired, then texts over `MaxToolTextBytes` cut at a
// character boundary and marked "\n[truncated]", never longer than `MaxToolTextBytes`.
std::string trimToolText(std::string_view text);

// The SHA-256 over every field of every message (lengths included), as 64 hexadecimal digits.
std::string egressBatchDigest(const std::vector<core::Message>& messages);

}  // namespace qv::security
