/*
 * Turns a sense's manifest and dependencies into the context object that its tick function
 * receives, runs tick in the sandbox, and converts emitted records into observations. newContext
 * creates one shared runState per call, and every capability function captures it, so the emits
 * and logs of a run all count against the same Counts, which RunOnce resets to zero before each
 * call. emit and log are always present; state, http, sys and secrets appear only when the
 * manifest declares them, and each goes through its own Deps member. FileState keeps a sense's
 * values in a JSON object file, and httpCapability allows GET requests to declared hosts only.
 */
#include "internal/sense/run.h"

#include <algorithm>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"
#include "internal/net/header.h"
#include "internal/net/http.h"
#include "internal/sense/state.h"

namespace qv::sense {
namespace {

using jsruntime::List;
using jsruntime::Record;
using jsruntime::Value;

// The cap used when reading a sense's state file: 4 MiB.
constexpr size_t maxSenseStateFile = 4u << 20;

// The state file's object; a missing or malformed file reads as empty.
json::Value readStateObject(const std::string& path) {
  Result<std::string> text = ReadFile(path, maxSenseStateFile);
  // Missing, unreadable or non-object content reads as an empty object, so the next Set writes a
  // file that holds only the new key.
  if (!text) return json::Value::object();
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return json::Value::object();
  return std::move(*doc);
}

// Go's canonical form of a header name: "x-api-key" -> "X-Api-Key"; a name with a character
// that is not allowed in one is left as it is (and refused when sent).
std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    // Any character outside the token set makes the whole name come back unchanged.
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is upper-cased only at the start or right after a hyphen, and lower-cased
    // elsewhere: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

std::string textOf(const List& args, size_t i) {
  // An index past the end yields an empty string, and a value that is not a string yields its
  // display text.
  if (i >= args.size()) return "";
  return args[i].IsString() ? args[i].AsString() : jsruntime::DisplayText(args[i]);
}

// What one run's functions share.
struct runState {
  Deps deps;
  Manifest m;
  std::shared_ptr<Counts> counts;
  // Uses the injected clock when there is one, otherwise the real clock.
  Clock& clock() const { return deps.clock != nullptr ? *deps.clock : RealClock(); }
};

Value emitFn(const std::shared_ptr<runState>& st) {
  return Value::Func([st](const List& args) -> Result<Value> {
    Counts& c = *st->counts;
    // A call with no argument, with a non-record, or with a record whose text is larger than
    // maxEmitBytes is dropped and counted, and the script gets no error.
    if (args.empty() || !args[0].IsRecord() ||
        jsruntime::TextBytes(args[0], maxEmitBytes) > maxEmitBytes) {
      c.EmitDropped++;
      return Value();
    }
    std::optional<Observation> o = observationFrom(args[0], st->clock().Now(), st->m);
    // The cap is checked before the count is raised, so once maxEmitsPerCall emits have been
    // accepted, every later emit in that run is dropped.
    if (!o || c.Emits.load() >= maxEmitsPerCall) {
      c.EmitDropped++;
      return Value();
    }
    c.Emits++;
    // Without a sink the emit still counts as accepted but goes nowhere.
    if (st->deps.Sink) st->deps.Sink(*o);
    return Value();
  });
}

Value logFn(const std::shared_ptr<runState>& st) {
  return Value::Func([st](const List& args) -> Result<Value> {
    Counts& c = *st->counts;
    // Lines are counted against the cap even when no Log function is set.
    if (c.Logs.load() >= maxLogLines) {
      c.LogDropped++;
      return Value();
    }
    c.Logs++;
    if (st->deps.Log) {
      std::string line;
      // The arguments are joined with single spaces, and values that are not strings use their
      // display text.
      for (size_t i = 0; i < args.size(); i++) line += (i > 0 ? " " : "") + textOf(args, i);
      st->deps.Log(line);
    }
    return Value();
  });
}

Value stateObject(const std::shared_ptr<runState>& st) {
  return Value::Object({
      {"get", Value::Func([st](const List& args) -> Result<Value> {
         // get returns null both when there is no store and when the key is missing, so a script
         // cannot tell the two apart.
         if (!st->deps.State) return Value::Null();
         std::optional<Value> v = st->deps.State->Get(textOf(args, 0));
         return v ? *v : Value::Null();
       })},
      {"set", Value::Func([st](const List& args) -> Result<Value> {
         if (!st->deps.State) return New("sense: state: this sense has no state store");
         if (Error err =
                 st->deps.State->Set(textOf(args, 0), args.size() > 1 ? args[1] : Value())) {
           return err;
         }
         return Value();
       })},
  });
}

Value httpObject(const std::shared_ptr<runState>& st) {
  return Value::Object({{"get", Value::Func([st](const List& args) -> Result<Value> {
                           if (!st->deps.HTTP) return New("sense: http: this sense has no client");
                           std::map<std::string, std::string> headers;
                           if (args.size() > 1 && args[1].IsRecord()) {
                             for (const auto& [k, v] : args[1].AsRecord()) {
                               // Header values that are not strings are sent as their display
                               // text.
                               headers[k] = v.IsString() ? v.AsString() : jsruntime::DisplayText(v);
                             }
                           }
                           Result<httpCapability::Answer> a =
                               st->deps.HTTP->Get(textOf(args, 0), headers);
                           // URL, header and transport failures become errors thrown to the
                           // script; any HTTP status, including 4xx and 5xx, is returned as an
                           // answer.
                           if (!a) return a.error();
                           return Value::Object({{"status", Value::Number(a->Status)},
                                                 {"body", Value::String(std::move(a->Body))}});
                         })}});
}

Value sysObject(const std::shared_ptr<runState>& st) {
  // The reader is chosen on each call; without an injected Metrics reader, a new Linux reader is
  // created every time.
  auto reader = [st] { return st->deps.Metrics != nullptr ? st->deps.Metrics : NewLinuxMetrics(); };
  auto num = [](double v) { return Value::Number(v); };
  Record sys;
  // Only the metric names the manifest lists become functions, and names other than cpu, memory
  // and disk are ignored.
  for (const std::string& metric : st->m.Metrics()) {
    if (metric == "cpu") {
      sys["cpu"] = Value::Func([reader, num](const List&) -> Result<Value> {
        Result<LoadAverages> l = reader()->CPU();
        // A failed read gives the script an empty object rather than an error, so every field
        // reads as undefined.
        if (!l) return Value::Object({});
        return Value::Object(
            {{"one", num(l->One)}, {"five", num(l->Five)}, {"fifteen", num(l->Fifteen)}});
      });
    } else if (metric == "memory") {
      sys["memory"] = Value::Func([reader, num](const List&) -> Result<Value> {
        Result<MemoryFigures> m = reader()->Memory();
        if (!m) return Value::Object({});
        return Value::Object({{"totalBytes", num(static_cast<double>(m->TotalBytes))},
                              {"usedBytes", num(static_cast<double>(m->UsedBytes))},
                              {"availableBytes", num(static_cast<double>(m->AvailableBytes))},
                              {"usedPercent", num(m->UsedPercent)}});
      });
    } else if (metric == "disk") {
      sys["disk"] = Value::Func([reader, num](const List& args) -> Result<Value> {
        // disk needs a string path as its first argument; anything else yields an empty object.
        if (args.empty() || !args[0].IsString()) return Value::Object({});
        Result<DiskFigures> d = reader()->Disk(args[0].AsString());
        if (!d) return Value::Object({});
        return Value::Object({{"totalBytes", num(static_cast<double>(d->TotalBytes))},
                              {"freeBytes", num(static_cast<double>(d->FreeBytes))},
                              {"usedPercent", num(d->UsedPercent)}});
      });
    }
  }
  return Value::Object(std::move(sys));
}

Value secretsObject(const std::shared_ptr<runState>& st) {
  return Value::Object(
      {{"get", Value::Func([st](const List& args) -> Result<Value> {
          const std::string name = textOf(args, 0);
          const std::vector<std::string>& declared = st->m.SecretNames();
          // A name the manifest does not declare returns null without asking the store and without
          // reporting a missing secret.
          if (std::find(declared.begin(), declared.end(), name) == declared.end()) {
            return Value::Null();
          }
          Result<std::string> v =
              st->deps.Secrets ? st->deps.Secrets->Get(name) : Result<std::string>(New("no store"));
          if (!v) {
            // A declared secret that cannot be read, including when there is no store at all, is
            // reported through OnSecretMissing, and the script gets null.
            if (st->deps.OnSecretMissing) st->deps.OnSecretMissing(name);
            return Value::Null();
          }
          return Value::String(std::move(*v));
        })}});
}

std::string stringMember(const Value& obj, std::string_view name) {
  const Value& v = obj.Get(name);
  return v.IsString() ? v.AsString() : "";
}

}  // namespace

void InboxDeps(const std::shared_ptr<PerceptionInbox>& inbox, Deps* deps) {
  // The inbox's answer is thrown away; senses never see whether a post was accepted.
  deps->Sink = [inbox](const Observation& o) { (void)inbox->PostObservation(o); };
  deps->OnSourceInactive = [inbox](std::string_view id) { inbox->PauseAttentionSource(id); };
}

Result<std::unique_ptr<jsruntime::Sandbox>> Load(std::string_view src, const Manifest& m) {
  jsruntime::Options opts;
  opts.Name = m.ID + ".js";
  // The manifest's Timeout becomes the sandbox's limit for each call, and RunOnce detects that
  // limit through the context's deadline.
  opts.Timeout = m.Timeout;
  opts.Prefix = "sense";
  return jsruntime::Load(opts, src);
}

Value newContext(const Deps& deps, const Manifest& m) {
  auto st = std::make_shared<runState>();
  st->deps = deps;
  st->m = m;
  st->counts = deps.Counts != nullptr ? deps.Counts : std::make_shared<Counts>();
  Record ctx;
  ctx["emit"] = emitFn(st);
  ctx["log"] = logFn(st);
  if (m.Capabilities.State) ctx["state"] = stateObject(st);
  if (!m.Hosts().empty()) ctx["http"] = httpObject(st);
  if (!m.Metrics().empty()) ctx["sys"] = sysObject(st);
  if (!m.SecretNames().empty()) ctx["secrets"] = secretsObject(st);
  return Value::Object(std::move(ctx));
}

Error RunOnce(const Context& ctx, jsruntime::Sandbox& sb, const Deps& deps, const Manifest& m) {
  Deps run = deps;
  // When the caller provides Counts they are shared with it, so the caller can read this run's
  // figures afterwards; the four counters are reset to zero at the start of each run.
  if (run.Counts == nullptr) run.Counts = std::make_shared<Counts>();
  run.Counts->Emits = 0;
  run.Counts->EmitDropped = 0;
  run.Counts->Logs = 0;
  run.Counts->LogDropped = 0;
  // Each run gets a fresh context object and therefore its own runState.
  Result<Value> r = sb.Call(ctx, "tick", {newContext(run, m)});
  if (r) return nullptr;
  // A timeout is recognized from the context's error, not from the script's error, and in that
  // case the message names the sense and its limit.
  if (Is(ctx.Err(), ErrDeadlineExceeded)) {
    // The interruption keeps its cause, so callers can still tell it from a script's failure.
    return WrapText(Sprintf("sense: %s did not finish within %s", m.ID, FormatDuration(m.Timeout)),
                    r.error());
  }
  return r.error();
}

std::optional<Observation> observationFrom(const Value& raw, Time now, const Manifest& m) {
  if (!raw.IsRecord()) return std::nullopt;
  Observation o;
  o.ID = stringMember(raw, "id");
  o.Source = stringMember(raw, "source");
  o.Summary = stringMember(raw, "summary");
  const Value& status = raw.Get("status");
  // A missing or empty status means "active"; any value other than "active" or "resolved" drops
  // the whole record.
  if (status.IsUndefined() || (status.IsString() && status.AsString().empty())) {
    o.Status = "active";
  } else if (status.IsString() &&
             (status.AsString() == "active" || status.AsString() == "resolved")) {
    o.Status = status.AsString();
  } else {
    return std::nullopt;
  }
  const bool active = o.Status == "active";
  // An active record needs id, source and summary; a resolved record needs only id and source.
  if (o.ID.empty() || o.Source.empty() || (active && o.Summary.empty())) return std::nullopt;
  o.Kind = stringMember(raw, "kind");
  o.Scope = stringMember(raw, "scope");
  if (active && o.Kind.empty()) o.Kind = "notice";
  if (active && o.Scope.empty()) o.Scope = "-";
  // The default expiry is now plus the manifest's TTL; a parsable RFC 3339 expiresAt replaces it,
  // and an unparsable one is ignored.
  o.ExpiresAt = now + m.TTL;
  if (const Value& e = raw.Get("expiresAt"); e.IsString()) {
    if (Result<Time> t = ParseRFC3339(e.AsString())) o.ExpiresAt = *t;
  }
  // Puts the sense id in front of the source unless it is already there: for sense "disk", "x"
  // becomes "disk/x", while "disk" and "disk/x" stay as they are. The length limit below is
  // checked after this, so the prefix counts toward the 64 bytes.
  if (o.Source != m.ID && !o.Source.starts_with(m.ID + "/")) o.Source = m.ID + "/" + o.Source;
  if (o.Source.size() > 64 || o.ID.size() > 128) return std::nullopt;
  const std::string severity = stringMember(raw, "severity");
  // Any severity other than "warn" or "critical", including a missing one, becomes "info".
  o.Severity = severity == "warn" || severity == "critical" ? severity : "info";
  if (const Value& ev = raw.Get("evidence"); ev.IsList()) {
    for (const Value& item : ev.AsList()) {
      // Evidence items that are not records are skipped and the rest are kept.
      if (!item.IsRecord()) continue;
      o.Evidence.push_back({stringMember(item, "kind"), stringMember(item, "ref")});
    }
  }
  o.ObservedAt = now;
  o.Origin.Primitive = m.ID;
  return o;
}

// State.

std::optional<Value> FileState::Get(const std::string& key) {
  // Every Get reads the whole file again; nothing is cached between calls.
  json::Value doc = readStateObject(path_);
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  Result<std::string> text = json::Marshal(*it);
  if (!text) return std::nullopt;
  // The stored JSON is serialized to text and decoded again to produce a runtime value.
  Result<Value> v = jsruntime::DecodeJSON(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Error FileState::Set(const std::string& key, const Value& value) {
  // The text alone is a lower bound of the encoding, so an oversized value is refused before
  // anything is encoded.
  if (key.size() + jsruntime::TextBytes(value, maxStateBytes) > maxStateBytes) {
    return Errorf("sense: state would exceed %d bytes", maxStateBytes);
  }
  Result<std::string> encoded = jsruntime::EncodeJSON(value);
  if (!encoded) return encoded.error();
  Result<json::Value> parsed = json::Parse(*encoded);
  if (!parsed) return parsed.error();
  json::Value doc = readStateObject(path_);
  doc[key] = std::move(*parsed);
  Result<std::string> text = json::Marshal(doc);
  if (!text) return Errorf("sense: state: %w", text.error());
  // This checks the size of the whole document after the merge, so the limit applies to all keys
  // together as well as to each value.
  if (text->size() > maxStateBytes)
    return Errorf("sense: state would exceed %d bytes", maxStateBytes);
  return writeFileAtomic(path_, *text);
}

std::shared_ptr<StateStore> NewFileState(std::string path) {
  return std::make_shared<FileState>(std::move(path));
}

// HTTP.

httpCapability::httpCapability(std::set<std::string> hosts,
                               std::shared_ptr<net::Transport> transport)
    : hosts_(std::move(hosts)) {
  net::ClientOptions opts;
  opts.Transport = std::move(transport);  // null: a plain transport of this sense's own
  opts.Timeout = httpTimeout;             // no redirect policy: a 3xx is the answer
  client_ = net::NewClient(std::move(opts));
}

httpCapability::~httpCapability() = default;

std::shared_ptr<httpCapability> newHTTPCapability(const std::vector<std::string>& hosts,
                                                  std::shared_ptr<net::Transport> transport) {
  std::set<std::string> lower;
  // Hosts are stored in lower case, and checkURL lowers the URL's host too, so host matching
  // ignores case.
  for (const std::string& h : hosts) lower.insert(LowerASCII(h));
  return std::make_shared<httpCapability>(std::move(lower), std::move(transport));
}

Result<net::URL> httpCapability::checkURL(std::string_view raw) const {
  Result<net::URL> u = net::ParseURL(raw);
  if (!u) return Errorf("sense: http: %w", u.error());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Errorf("sense: http: %q is not an http URL", raw);
  }
  // A URL carrying user information is refused before the host is checked.
  if (u->User) return New("sense: http: credentials in the URL are not allowed");
  const std::string host = LowerASCII(u->Hostname());
  // An empty host is refused even if the declared list somehow held an empty name.
  if (host.empty() || !hosts_.contains(host)) {
    return Errorf("sense: http: %q is not a declared host", host);
  }
  return u;
}

Result<httpCapability::Answer> httpCapability::Get(
    std::string_view raw, const std::map<std::string, std::string>& headers) {
  Result<net::URL> u = checkURL(raw);
  if (!u) return u.error();
  net::Request req;
  req.Method = "GET";
  req.URL = u->String();
  // Header names from the script are put into canonical form before validation, and any validation
  // failure refuses the whole request.
  for (const auto& [name, value] : headers) req.Headers.Set(canonicalHeaderKey(name), value);
  if (Error err = net::ValidateHeader(req.Headers)) return Errorf("sense: http: %w", err);
  // The request runs under Background rather than the run's context, so within this function its
  // only limit is the client's timeout.
  Result<std::unique_ptr<net::Response>> resp = client_->Do(Background(), req);
  if (!resp) return Errorf("sense: http: %w", resp.error());
  // The body is read with a cap of maxBodyBytes and closed before the read result is checked, so
  // it is closed whether the read succeeded or failed.
  Result<std::string> body = net::ReadAtMost(*(*resp)->Body, maxBodyBytes);
  (*resp)->Body->Close();
  if (!body) return Errorf("sense: http: %w", body.error());
  // The body is turned into valid UTF-8 before it becomes a string value for the script.
  return Answer{(*resp)->Status, ToValidUTF8(*body)};
}

}  // namespace qv::sense
