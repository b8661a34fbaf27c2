// One extension call, and the two globals its script sees besides the language: `log` and, for
// an extension that declares hosts, `http`.

#include <string>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/extension/plugin.h"
#include "internal/extension/text.h"
#include "internal/net/http.h"
#include "internal/security/outbound.h"

namespace qv::extension {
namespace {

using jsruntime::Value;

// Every call to log counts toward maxLogLines, even when there is no sink; run resets the count
// for each call. Arguments are appended only while the line is within maxLogLineBytes, so the line
// can overshoot by at most one argument, which CutText then removes.
void logLine(callState& c, const jsruntime::List& args) {
  if (c.logs >= maxLogLines) return;
  c.logs++;
  if (!c.sink) return;
  std::string line;
  for (size_t i = 0; i < args.size() && line.size() <= maxLogLineBytes; i++) {
    if (i > 0) line.push_back(' ');
    line += jsruntime::DisplayText(args[i]);
  }
  c.sink(CutText(line, maxLogLineBytes));
}

// Checks in this order: a string argument, an active call, the request allowance, then scheme,
// declared host, port, and finally the outbound check that resolves the host.
Result<Value> httpGet(callState& c, const jsruntime::List& args) {
  if (args.empty() || !args[0].IsString())
    return jsruntime::TypeError("http.get needs a url string");
  netAccess& n = *c.net;
  // call is set only while run executes a call; a request made while the script loads is refused
  // here.
  if (!n.call) return New("http: no run is active");
  if (n.left <= 0) return Errorf("http: at most %d requests per call", maxHTTPRequests);
  // Taken before the URL checks, so refused requests also use up the call's allowance.
  n.left--;

  const std::string raw(TrimSpace(args[0].AsString()));
  Result<net::URL> u = net::ParseURL(raw);
  if (!u) return Errorf("http: %w", u.error());
  if (u->Scheme != "https") return Errorf("http: only https URLs are allowed, got %q", u->Scheme);
  const std::string host = LowerASCII(u->Hostname());
  if (!n.hosts.contains(host)) {
    return Errorf("http: %s is not one of the hosts this extension declared", host);
  }
  if (const std::string port = u->Port(); !port.empty() && port != "443") {
    return Errorf("http: only port 443 is allowed, got %s", port);
  }
  // The check receives the raw text, and the request is sent to the URL the check returns, not to
  // the locally parsed one.
  Result<net::URL> checked =
      n.check ? n.check(*n.call, raw) : security::CheckOutboundURL(*n.call, raw);
  if (!checked) return checked.error();

  // The client is created on the first request and kept in netAccess for later calls, using the
  // transport from Deps or one guarded transport created here.
  if (n.client == nullptr) {
    if (n.transport == nullptr) n.transport = security::NewGuardedTransport();
    net::ClientOptions opts;
    opts.Transport = n.transport;  // no redirect policy: a 3xx answer is handed to the script
    n.client = net::NewClient(opts);
  }
  net::Request req;
  req.Method = "GET";
  req.URL = checked->String();
  req.Headers.Set("User-Agent", "quenlith-voice");
  req.Headers.Set("Accept", "application/json,text/plain;q=0.9,*/*;q=0.5");
  // This context is a child of the call's context, so the call's limit also ends a pending
  // request; maxHTTPTime limits the request further.
  auto [ctx, cancel] = WithTimeout(*n.call, maxHTTPTime);
  Result<std::unique_ptr<net::Response>> resp = n.client->Do(ctx, req);
  if (!resp) {
    // Read before cancel(), because once cancelled the context always reports an error and every
    // failure would look like a timeout.
    const bool late = static_cast<bool>(ctx.Err());
    cancel();
    if (late) {
      return Errorf("http: %s did not answer within %s", host, FormatDuration(maxHTTPTime));
    }
    return Errorf("http: %s: %w", host, resp.error());
  }
  // Reads one byte past the cap, so a body exactly maxHTTPBody long counts as complete and only a
  // longer one is marked truncated.
  Result<std::string> body = net::ReadAtMost(*(*resp)->Body, maxHTTPBody + 1);
  (*resp)->Body->Close();
  cancel();
  if (!body) return Errorf("http: %s: %w", host, body.error());
  const bool truncated = body->size() > maxHTTPBody;
  if (truncated) body->resize(maxHTTPBody);
  // Invalid UTF-8 in the body is replaced, so a Latin-1 byte reaches the script as U+FFFD.
  return Value::Object({
      {"status", Value::Number((*resp)->Status)},
      {"contentType", Value::String((*resp)->Headers.Get("Content-Type"))},
      {"body", Value::String(ToValidUTF8(*body))},
      {"truncated", Value::Bool(truncated)},
  });
}

}  // namespace

// The functions capture the shared callState, which keeps it alive for as long as the sandbox
// holds them. http is installed only when net exists, that is, for an extension that declares
// hosts.
Error installGlobals(jsruntime::Sandbox& sb, const std::shared_ptr<callState>& call) {
  if (Error err = sb.Set("log", Value::Func([call](const jsruntime::List& args) -> Result<Value> {
                           logLine(*call, args);
                           return Value();
                         }))) {
    return err;
  }
  if (call->net == nullptr) return nullptr;
  return sb.Set("http", Value::Object({{"get", Value::Func([call](const jsruntime::List& args) {
                                          return httpGet(*call, args);
                                        })}}));
}

// The plugin is looked up under mu_ and its shared_ptr copied out, so the lock is released before
// waiting for the token or running the script.
Result<Registry::RunResult> Registry::run(const Context& ctx, std::string_view id,
                                          std::string_view raw) {
  std::shared_ptr<plugin> p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    auto it = plugins_.find(id);
    if (it == plugins_.end()) return Errorf("%w: %s", Error(ErrUnavailable), id);
    // Approval is checked before the enabled flag, so an extension switched on but no longer
    // approved reports ErrNeedsApproval.
    if (!it->second->approved) return Errorf("%w: %s", Error(ErrNeedsApproval), id);
    if (!it->second->enabled) return Errorf("%w: %s", Error(ErrUnavailable), id);
    p = it->second;
  }
  // Blocks until the previous call of this extension returns the token. If ctx ends first, its
  // error is returned and LastError is left untouched.
  Result<int> token = p->token.Recv(ctx);
  if (!token) return token.error();
  // Returns the token on every exit path, including argument validation failures.
  struct handBack {
    Chan<int>& token;
    ~handBack() { token.TrySend(0); }
  } back{p->token};

  // Records the error, cut to maxErrorBytes, as the plugin's LastError and returns the full error.
  auto fail = [&](Error err) -> Error {
    p->setError(CutText(err.Text(), maxErrorBytes));
    return err;
  };
  Result<jsruntime::Record> args = Validate(p->manifest.Schema, raw);
  if (!args) return fail(args.error());

  auto [callCtx, cancel] = WithTimeout(ctx, p->manifest.Timeout);
  callState& c = *p->call;
  // Per-call state: the log count starts again at zero, and httpGet gets this call's context and a
  // fresh request allowance.
  c.logs = 0;
  if (c.net) {
    c.net->call = callCtx;
    c.net->left = maxHTTPRequests;
  }
  Result<Value> r = p->sandbox->Call(callCtx, "run", {Value::Object(std::move(*args))});
  // Cleared again after the call, so any later request outside a call is refused.
  if (c.net) {
    c.net->call.reset();
    c.net->left = 0;
  }
  // Read before cancel(), for the same reason as in httpGet.
  const bool limitReached = static_cast<bool>(callCtx.Err());
  cancel();
  if (!r) {
    // The caller's own cancellation or deadline takes precedence over the extension's limit.
    if (Error err = ctx.Err()) return fail(err);
    if (limitReached) {
      return fail(
          Errorf("the extension did not finish within %s", FormatDuration(p->manifest.Timeout)));
    }
    return fail(r.error());
  }

  std::string text;
  if (r->IsUndefined() || r->IsNull()) return fail(New("the extension returned nothing"));
  // The size is measured with a cap before any conversion, and the check applies to strings and to
  // JSON values alike.
  if (jsruntime::TextBytes(*r, jsruntime::maxExportBytes) > jsruntime::maxExportBytes) {
    return fail(
        Errorf("the extension returned a result larger than %d bytes", jsruntime::maxExportBytes));
  }
  // A string is returned as it is; any other value is encoded as JSON, which fails for functions
  // or NaN.
  if (r->IsString()) {
    text = r->AsString();
  } else {
    Result<std::string> j = jsruntime::EncodeJSON(*r);
    if (!j) return fail(New("the extension returned a value that is not JSON"));
    text = std::move(*j);
  }
  p->setError("");
  // Networked comes from the manifest, so it is true even when the call made no request.
  return RunResult{CutText(text, maxResultBytes), !p->manifest.Network.empty()};
}

}  // namespace qv::extension
