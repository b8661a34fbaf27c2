#include "internal/sense/manifest.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/settings/digest.h"

namespace qv::sense {
namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// "^[a-z0-9][a-z0-9-]*$"
bool matchesPluginID(std::string_view s) {
  return !s.empty() && lowerAlnum(s[0]) &&
         std::all_of(s.begin(), s.end(), [](char c) { return lowerAlnum(c) || c == '-'; });
}

// "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"
bool matchesHostName(std::string_view s) {
  return !s.empty() && alnum(s.front()) && alnum(s.back()) &&
         std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Seconds to whole nanoseconds, truncated; values beyond a century stop there, so that timers
// and deadlines built from them never overflow.
Duration fromSeconds(double secs, Duration fallback) {
  if (!(secs > 0)) return fallback;
  constexpr Duration century = hours(24 * 365 * 100);
  const double ns = secs * 1e9;
  if (ns >= static_cast<double>(century.count())) return century;
  const Duration d(static_cast<int64_t>(ns));
  return d > Duration::zero() ? d : fallback;
}

// The JSON kind of a value text, for decoding errors.
std::string kindOf(std::string_view t) {
  if (t.starts_with('[')) return "array";
  if (t.starts_with('"')) return "string";
  if (t == "true" || t == "false") return "bool";
  return "number";
}

const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& v) {
  static const std::vector<std::string> empty;
  return v ? *v : empty;
}

Error parseCapabilities(std::string_view raw, Capabilities* caps) {
  json::Reader r(raw);
  Result<json::Token> first = r.Next();
  if (!first) return Errorf("sense: manifest: %w", first.error());
  if (first->kind == json::TokenKind::Null) return nullptr;
  for (;;) {
    Result<json::Token> name = r.Next();
    if (!name) return Errorf("sense: manifest: %w", name.error());
    if (name->kind == json::TokenKind::EndObject) return nullptr;
    Result<std::string_view> value = r.RawValue();
    if (!value) return Errorf("sense: manifest: %w", value.error());
    const bool isNull = TrimSpace(*value) == "null";
    if (name->text == "http") {
      std::vector<std::string> hosts;
      if (Error err = json::DecodeStrings(*value, "http", &hosts)) {
        return Errorf("sense: capabilities.http: %w", err);
      }
      for (std::string& h : hosts) {
        if (!matchesHostName(h)) return Errorf("sense: %q is not a host name", h);
        h = LowerASCII(h);
      }
      caps->HTTP = std::move(hosts);
    } else if (name->text == "sys") {
      std::vector<std::string> metrics;
      if (Error err = json::DecodeStrings(*value, "sys", &metrics)) {
        return Errorf("sense: capabilities.sys: %w", err);
      }
      for (const std::string& m : metrics) {
        if (m != "cpu" && m != "memory" && m != "disk") {
          return Errorf("sense: this host has no %q metric", m);
        }
      }
      if (isNull) {
        caps->Sys.reset();
      } else {
        caps->Sys = std::move(metrics);
      }
    } else if (name->text == "state") {
      bool on = false;
      if (Error err = json::DecodeBool(*value, "state", &on)) {
        return Errorf("sense: capabilities.state: %w", err);
      }
      caps->State = on;
    } else if (name->text == "secrets") {
      std::vector<std::string> names;
      if (Error err = json::DecodeStrings(*value, "secrets", &names)) {
        return Errorf("sense: capabilities.secrets: %w", err);
      }
      for (const std::string& n : names) {
        if (!matchesPluginID(n)) return Errorf("sense: %q is not a secret name", n);
      }
      if (isNull) {
        caps->Secrets.reset();
      } else {
        caps->Secrets = std::move(names);
      }
    } else {
      return Errorf("sense: this host has no %q capability", name->text);
    }
  }
}

void appendList(std::string* out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out->append("null");
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) out->push_back(',');
    json::AppendQuoted(out, (*list)[i]);
  }
  out->push_back(']');
}

}  // namespace

const std::vector<std::string>& Manifest::Hosts() const { return orEmpty(Capabilities.HTTP); }
const std::vector<std::string>& Manifest::Metrics() const { return orEmpty(Capabilities.Sys); }
const std::vector<std::string>& Manifest::SecretNames() const {
  return orEmpty(Capabilities.Secrets);
}

Result<Manifest> ParseManifest(std::string_view data) {
  static constexpr std::string_view fields[] = {
      "id", "name", "intervalSeconds", "timeoutSeconds", "ttlSeconds", "capabilities"};
  std::string id, name;
  double interval = 0, timeout = 0, ttl = 0;
  std::string_view capabilities;
  Result<size_t> n =
      json::ReadLenientObject(data, fields, false, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "id", &id);
          case 1:
            return json::DecodeString(v, "name", &name);
          case 2:
            return json::DecodeDouble(v, "intervalSeconds", &interval);
          case 3:
            return json::DecodeDouble(v, "timeoutSeconds", &timeout);
          case 4:
            return json::DecodeDouble(v, "ttlSeconds", &ttl);
          default: {
            const std::string_view t = TrimSpace(v);
            if (t != "null" && !t.starts_with('{')) {
              return New("json: cannot unmarshal " + kindOf(t) +
                         " into field \"capabilities\" of type object");
            }
            capabilities = v;
            return nullptr;
          }
        }
      });
  if (!n) return Errorf("sense: manifest: %w", n.error());
  if (!TrimSpace(data.substr(*n)).empty()) {
    return New("sense: manifest: invalid character after top-level value");
  }

  Manifest m;
  m.ID = id;
  m.Name = std::string(TrimSpace(name));
  m.Interval = fromSeconds(interval, seconds(5));
  m.Timeout = fromSeconds(timeout, seconds(5));
  m.TTL = std::max(fromSeconds(ttl, seconds(300)), minTTL);
  if (!matchesPluginID(m.ID) || m.ID.size() > maxPluginID) {
    return Errorf("sense: %q is not a plugin id", m.ID);
  }
  if (m.Name.empty()) return New("sense: a plugin needs a name");
  if (m.Interval < minInterval) {
    return Errorf("sense: the interval must be at least %s", FormatDuration(minInterval));
  }
  if (m.Timeout > maxTimeout) {
    return Errorf("sense: the timeout must not exceed %s", FormatDuration(maxTimeout));
  }
  if (!capabilities.empty()) {
    if (Error err = parseCapabilities(capabilities, &m.Capabilities)) return err;
  }
  return m;
}

std::string Fingerprint(const Manifest& m) {
  std::string doc = R"({"HTTP":)";
  appendList(&doc, m.Capabilities.HTTP);
  doc += R"(,"Sys":)";
  appendList(&doc, m.Capabilities.Sys);
  doc += R"(,"Secrets":)";
  appendList(&doc, m.Capabilities.Secrets);
  doc += m.Capabilities.State ? R"(,"State":true)" : R"(,"State":false)";
  doc += R"(,"Interval":)" + std::to_string(m.Interval.count());
  doc += R"(,"Timeout":)" + std::to_string(m.Timeout.count());
  doc += "}";
  return settings::SHA256Hex(doc).substr(0, 16);
}

}  // namespace qv::sense
