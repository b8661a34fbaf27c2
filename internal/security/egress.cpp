/*
 * Implements the credential side of Egress: registering secrets, redacting text, the last check on
 * a serialised request body, and redacting every text field and tool-call argument of a message
 * copy. Each function that reads or changes secrets_ runs under mu_. The public ones take it
 * themselves; the private helpers rely on a caller that holds it.
 */
#include "internal/security/egress.h"

#include "internal/base/utf8.h"
#include "internal/security/canonical_text.h"

namespace qv::security {

Egress::Egress(const std::vector<std::string>& secretValues,
               const std::vector<std::string>& sensitivePaths)
    : scope_(scopePaths(sensitivePaths)) {
  std::lock_guard lock(mu_);
  for (const std::string& v : secretValues) addSecretLocked(v);
}

std::unique_ptr<Egress> NewEgress(const std::vector<std::string>& secretValues,
                                  const std::vector<std::string>& sensitivePaths) {
  return std::make_unique<Egress>(secretValues, sensitivePaths);
}

void Egress::AddSecret(std::string_view value) {
  if (isBlank(value)) return;
  std::lock_guard lock(mu_);
  addSecretLocked(value);
}

void Egress::addSecretLocked(std::string_view value) {
  // The length is counted in characters, not bytes, so an 8-character non-ASCII value qualifies
  // even though it is longer in bytes.
  if (RuneCount(value) < minSecretLength) return;
  // Kept longest first, so a secret that contains another registered one is replaced whole.
  secrets_.Add(value);
}

Redacted Egress::Redact(std::string_view text) {
  std::lock_guard lock(mu_);
  return redactText(text, secrets_);
}

// An empty Error means the body may be sent.
Error Egress::CheckSerializedRequest(std::string_view body) {
  std::lock_guard lock(mu_);
  if (!validJSON(body)) return New("outbound request is not valid JSON");
  if (containsSecret(body, secrets_)) {
    return New("outbound request contains a registered credential");
  }
  // Escapes can spell a secret that the raw bytes do not show; the token walk decodes them.
  TokenScan scan = scanJSONTokens(body, secrets_);
  if (scan.keyHit || scan.valueHit) {
    return New("outbound request contains a registered credential");
  }
  return nullptr;
}

// A redaction of the parsed JSON that still leaves a secret in its output replaces the whole
// argument text with the JSON marker. So does arguments text that only plain-text redaction
// changes, such as text that is not JSON. Either way, no partly redacted arguments are sent.
bool Egress::redactArgs(std::string* args) const {
  if (args->empty()) return false;
  Redacted j = redactJSONText(*args, secrets_);
  if (j.changed) {
    *args = containsSecret(j.text, secrets_) ? std::string(redactionMarkerJSON) : j.text;
    return true;
  }
  if (redactText(*args, secrets_).changed) {
    *args = std::string(redactionMarkerJSON);
    return true;
  }
  return false;
}

// Every string field is redacted, the role and ids included, and each tool call's arguments go
// through redactArgs. The result is true when anything changed.
bool Egress::redactMessage(core::Message* m) const {
  bool changed = false;
  auto text = [&](std::string* s) {
    Redacted r = redactText(*s, secrets_);
    if (!r.changed) return;
    *s = std::move(r.text);
    changed = true;
  };
  text(&m->Role);
  text(&m->Content);
  text(&m->Source);
  text(&m->ToolCallID);
  for (core::Operation& op : m->ToolCalls) {
    text(&op.ID);
    text(&op.Name);
    text(&op.Workdir);
    for (std::string& t : op.Targets) text(&t);
    changed |= redactArgs(&op.Args);
  }
  return changed;
}

}  // namespace qv::security
