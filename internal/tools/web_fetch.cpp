// web_fetch: one page as plain text, redirects followed by hand so that every hop is checked.

#include <map>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/canonical.h"
#include "internal/tools/html_text.h"
#include "internal/tools/web.h"
#include "internal/tools/web_internal.h"

namespace qv::tools {
namespace {

// Sent on every hop. It ranks HTML and plain text above JSON and accepts anything else at the
// lowest weight, while webReadableType still refuses types it cannot read.
constexpr std::string_view acceptHeader =
    "text/html,application/xhtml+xml,text/plain;q=0.9,application/json;q=0.8,*/*;q=0.1";

bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value in lower case, or nullopt when the value does not
// parse (a type that is no token, a subtype that is no token, a broken or repeated parameter).
std::optional<std::string> parseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = trimBlanks(v.substr(0, semi));
  // For "Text/HTML; charset=utf-8" the type part is "Text/HTML": t is 4 at the "/", the subtype
  // token is 4 long, and 4+1+4 equals the length, so it parses and "text/html" is returned.
  size_t t = tokenLength(type);
  if (t == 0) return std::nullopt;
  if (t < type.size()) {
    if (type[t] != '/') return std::nullopt;
    size_t sub = tokenLength(type.substr(t + 1));
    if (sub == 0 || t + 1 + sub != type.size()) return std::nullopt;
  }
  // Parameter names already seen, lower-cased, so "charset=a; Charset=b" is refused as a repeat.
  std::map<std::string, bool> seen;
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi);
  while (!(rest = trimBlanks(rest)).empty()) {
    if (rest.front() != ';') return std::nullopt;
    rest = trimBlanks(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is allowed
    size_t k = tokenLength(rest);
    if (k == 0 || k >= rest.size() || rest[k] != '=') return std::nullopt;
    if (!seen.emplace(LowerASCII(rest.substr(0, k)), true).second) return std::nullopt;
    rest.remove_prefix(k + 1);
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      size_t val = tokenLength(rest);
      if (val == 0) return std::nullopt;
      rest.remove_prefix(val);
    }
  }
  return LowerASCII(type);
}

// The media type, when the header names a type the tool can read.
std::optional<std::string> webReadableType(std::string_view header) {
  // A missing or blank Content-Type is read as HTML.
  if (TrimSpace(header).empty()) return "text/html";
  std::optional<std::string> mt = parseMediaType(header);
  if (!mt) return std::nullopt;
  if (mt->rfind("text/", 0) == 0 || *mt == "application/json" || *mt == "application/xml" ||
      *mt == "application/xhtml+xml") {
    return mt;
  }
  return std::nullopt;
}

// The URL as shown to the agent: a password, should one be there, masked.
std::string shownURL(net::URL u) {
  // u is taken by value, so masking the password leaves the caller's URL intact.
  if (u.User && u.User->hasPassword) u.User->password = "xxxxx";
  return u.String();
}

// The answer that ended the redirect chain and the checked URL that produced it, used for the
// header and the result's source.
struct followed {
  std::unique_ptr<net::Response> response;
  net::URL url;
};

}  // namespace

core::ToolResult Web::webFetch(const Context& caller, const core::Operation& op) {
  // Arguments are validated before the time limit starts, so a malformed call fails without any
  // request.
  Result<security::CanonicalCall> call = security::canonicalize(op);
  if (!call) return webFailure(op.Name, call.error());
  auto [ctx, cancel] = WithTimeout(caller, o_.FetchTimeout, clock());
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  // Redirects by hand: each hop passes the check; a fifth request is never made.
  auto follow = [&](std::string raw) -> Result<followed> {
    for (int hop = 0; hop <= webMaxRedirects; ++hop) {
      // The check runs on every hop, redirect targets included, under the timed context, so a
      // redirect to a refused address fails like a direct request would.
      Result<net::URL> checked = o_.Check(ctx, raw);
      if (!checked) return checked.error();
      net::Request req;
      req.URL = checked->String();
      req.Headers.Set("User-Agent", "quenlith-voice");
      req.Headers.Set("Accept", std::string(acceptHeader));
      Result<std::unique_ptr<net::Response>> resp = o_.Fetch->RoundTrip(ctx, req);
      if (!resp) return resp.error();
      const int status = (*resp)->Status;
      if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
        return followed{std::move(*resp), std::move(*checked)};
      }
      std::string location = (*resp)->Headers.Get("Location");
      (*resp)->Body->Close();
      if (location.empty()) {
        return Errorf("web_fetch: %s redirected without a Location", shownURL(*checked));
      }
      Result<net::URL> ref = net::ParseURL(location);
      if (!ref) return Errorf("web_fetch: %s: %w", location, ref.error());
      raw = net::ResolveReference(*checked, *ref).String();
    }
    return Errorf("web_fetch: more than %d redirects", webMaxRedirects);
  };
  Result<followed> got = follow(std::string(TrimSpace(call->Args.URL)));
  // Failures anywhere in the chain, including a refused check, go through webContextFailure so
  // that timeouts and cancellations get their own texts.
  if (!got) return webContextFailure(op.Name, ctx, o_.FetchTimeout, got.error());
  net::Response& resp = *got->response;
  struct CloseBody {
    net::Response& r;
    ~CloseBody() { r.Body->Close(); }
  } closeBody{resp};
  const std::string finalURL = shownURL(got->url);

  if (resp.Status < 200 || resp.Status > 299) {
    std::string line = std::to_string(resp.Status);
    if (!resp.Reason.empty()) line += " " + resp.Reason;
    // A 404 with the reason "Not Found" yields "web_fetch: <url> returned 404 Not Found".
    return webFailure(op.Name, Errorf("web_fetch: %s returned %s", finalURL, line));
  }
  const std::string contentType = resp.Headers.Get("Content-Type");
  std::optional<std::string> mediaType = webReadableType(contentType);
  if (!mediaType) {
    return webFailure(op.Name, Errorf("web_fetch: unsupported content type %q", contentType));
  }
  // Reads one byte past the limit. A body of exactly 2,097,152 bytes is not marked as cut; a
  // longer one is cut to that size and noted at the end.
  Result<std::string> body = net::ReadAtMost(*resp.Body, webBodyLimit + 1);
  if (!body) return webContextFailure(op.Name, ctx, o_.FetchTimeout, body.error());
  const bool cut = body->size() > webBodyLimit;
  if (cut) body->resize(webBodyLimit);

  PageText page;
  // Only HTML and XHTML go through webPageText, which also supplies the title; other readable
  // types are passed through ToValidUTF8 as they are.
  if (*mediaType == "text/html" || *mediaType == "application/xhtml+xml") {
    page = webPageText(*body);
  } else {
    page.text = ToValidUTF8(*body);
  }
  std::string_view text = TrimSpace(page.text);

  std::string out = "## web_fetch\nURL: " + finalURL + "\n";
  if (!page.title.empty()) out += "Title: " + page.title + "\n";
  out += "Fetched: " + webTimestamp(clock().Now()) + "\nContent-Type: " + *mediaType + "\n";
  out += webContentWarning;
  out += "\n";
  if (text.empty()) {
    out += "The page returned no readable text (it may be rendered by JavaScript).";
  } else {
    // FirstRunes limits by characters; since first is a prefix of text, a smaller byte size means
    // characters were dropped.
    std::string_view first = FirstRunes(text, webFetchLimit);
    out += first;
    if (first.size() < text.size()) {
      out += Sprintf("\n[web_fetch truncated at %d characters]", webFetchLimit);
    }
  }
  if (cut) out += Sprintf("\n[web_fetch stopped reading after %d MiB]", webBodyLimit >> 20);
  // The source names the final URL after redirects, with any password masked.
  return {std::move(out), "web:" + finalURL, core::TaskStatus::Done, nullptr};
}

}  // namespace qv::tools
