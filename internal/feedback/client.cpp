/*
 * Implements `Client`. Each operation builds a path, and when it has one a compact JSON body, then
 * sends it through `do_`. `do_` turns transport failures, oversized answers and non-2xx statuses
 * into an `APIError`, and hands back the body text, or nothing for 204. `parseAnswer` and a
 * `Decoder` then read that text into the records. The `Decoder` keeps reading after a bad field,
 * and the caller turns any recorded fault into "bad_response" once the reading is done.
 */
#include "internal/feedback/client.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::feedback {
namespace {

// Status is 0 where no answer exists, for example for "network" or encoding failures.
Error apiError(const char* code, int status = 0) { return MakeError<APIError>(code, status); }

// Only these five statuses get their own code; anything else outside 2xx, such as a 302 redirect
// or a 503, reads as "server".
const char* codeForStatus(int status) {
  switch (status) {
    case 400:
      return CodeBadRequest;
    case 401:
      return CodeUnauthorized;
    case 403:
      return CodeForbidden;
    case 404:
      return CodeNotFound;
    case 429:
      return CodeRateLimited;
    default:
      return CodeServer;
  }
}

// Reading the service's answers: unknown keys are ignored and missing or null ones read as empty,
// false or 0; a value of the wrong kind makes the whole answer unreadable.
class Decoder {
 public:
  // The first fault met while reading; callers check it once after reading everything, rather than
  // after each field.
  Error err;

  std::string Str(const json::Value& o, std::string_view k) {
    std::string v;
    keep(json::GetString(o, k, &v));
    return v;
  }
  bool Bool(const json::Value& o, std::string_view k) {
    bool v = false;
    keep(json::GetBool(o, k, &v));
    return v;
  }
  int64_t Int(const json::Value& o, std::string_view k) {
    int64_t v = 0;
    keep(json::GetInt64(o, k, &v));
    return v;
  }
  // A present value that is not a string still goes through `Str`, which records the fault.
  std::optional<std::string> OptStr(const json::Value& o, std::string_view k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return Str(o, k);
  }
  // A missing, empty or unreadable time is the zero time, not an error.
  Time When(const json::Value& o, std::string_view k) {
    // An unparsable timestamp is deliberately not recorded in `err`, so it never fails the answer.
    std::string text = Str(o, k);
    if (text.empty()) return Time{};
    Result<Time> t = ParseRFC3339(text);
    return t ? *t : Time{};
  }
  // The object under `k`; an empty object when missing or null.
  const json::Value& Obj(const json::Value& o, std::string_view k) {
    // A static object, so the returned reference stays valid after the call.
    static const json::Value empty = json::Value::object();
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return empty;
    if (!it->is_object()) {
      keep(New("feedback: " + std::string(k) + " is not an object"));
      return empty;
    }
    return *it;
  }
  // The elements under `k`; none when missing or null.
  std::vector<const json::Value*> List(const json::Value& o, std::string_view k) {
    std::vector<const json::Value*> out;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) {
      keep(New("feedback: " + std::string(k) + " is not a list"));
      return out;
    }
    // A null element stands for an empty object and yields a record with empty fields. A
    // non-object element is skipped and recorded, so the whole answer fails.
    static const json::Value empty = json::Value::object();
    for (const json::Value& e : *it) {
      if (e.is_null()) {
        out.push_back(&empty);
      } else if (!e.is_object()) {
        keep(New("feedback: element of " + std::string(k) + " is not an object"));
      } else {
        out.push_back(&e);
      }
    }
    return out;
  }

  Author ReadAuthor(const json::Value& o) {
    Author a;
    a.Handle = Str(o, "handle");
    a.IsAdmin = Bool(o, "isAdmin");
    a.IsMe = Bool(o, "isMe");
    return a;
  }
  Viewer ReadViewer(const json::Value& o) {
    Viewer v;
    v.IsLoggedIn = Bool(o, "isLoggedIn");
    v.IsAdmin = Bool(o, "isAdmin");
    return v;
  }
  void ReadSummary(const json::Value& o, IssueSummary* s) {
    s->ID = Str(o, "id");
    s->Type = Str(o, "type");
    s->Title = Str(o, "title");
    s->Status = Str(o, "status");
    s->Author = ReadAuthor(Obj(o, "author"));
    s->AppVersion = OptStr(o, "appVersion");
    s->Platform = OptStr(o, "platform");
    s->ReplyCount = Int(o, "replyCount");
    s->CreatedAt = When(o, "createdAt");
  }
  Reply ReadReply(const json::Value& o) {
    Reply r;
    r.ID = Str(o, "id");
    r.Body = Str(o, "body");
    r.Author = ReadAuthor(Obj(o, "author"));
    r.CreatedAt = When(o, "createdAt");
    return r;
  }
  Issue ReadIssue(const json::Value& o) {
    Issue is;
    ReadSummary(o, &is);
    is.Body = Str(o, "body");
    for (const json::Value* r : List(o, "replies")) is.Replies.push_back(ReadReply(*r));
    return is;
  }

 private:
  // Only the first error is kept; later ones are dropped.
  void keep(Error e) {
    if (e && !err) err = std::move(e);
  }
};

// The answer as one object: null reads as an empty object, anything else but an object, or text
// that is not JSON, is a bad response.
Result<json::Value> parseAnswer(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return apiError(CodeBadResponse);
  // A body of "null" reads as an empty object, so `List` returns an empty page instead of failing.
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) return apiError(CodeBadResponse);
  return std::move(*v);
}

Result<std::string> encode(const json::Value& v) {
  Result<std::string> s = json::Marshal(v);
  // A body that cannot be encoded fails before any request, as "bad_request".
  if (!s) return apiError(CodeBadRequest);
  return s;
}

}  // namespace

std::string ErrorCode(const Error& err) {
  if (!err) return "";
  // An `APIError` gives its own code; an error of any other type maps to "server".
  if (const APIError* e = As<APIError>(err)) return e->Code;
  return CodeServer;
}

Client::Client(ClientOptions opts)
    : base(std::move(opts.BaseURL)),
      token(std::move(opts.Token)),
      version(std::move(opts.Version)),
      platform(std::move(opts.Platform)),
      http(std::move(opts.Client)) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Without an injected client, a default one is built with the per-request time limit.
  if (!http) {
    net::ClientOptions o;
    o.Timeout = requestTimeout;  // no CheckRedirect: a redirect answer is the answer
    http = net::NewClient(std::move(o));
  }
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(ClientOptions opts) {
  return std::make_unique<Client>(std::move(opts));
}

Error Client::do_(const Context& ctx, const std::string& method, const std::string& path,
                  const std::string& body, std::optional<std::string>* answer) {
  // The timeout context is derived from the caller's, so either expiry or the caller's cancel
  // aborts the request. `cancelAtEnd` runs the cancel function on every return path below.
  auto [rctx, cancel] = WithTimeout(ctx, requestTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  net::Request req;
  req.Method = method;
  req.URL = base + path;
  // An empty or relative base yields a URL with no host, which fails here as "bad_request" before
  // any network use.
  if (Result<net::URL> u = net::ParseURL(req.URL); !u || !u->IsAbs() || u->Host.empty()) {
    return apiError(CodeBadRequest);
  }
  if (!body.empty()) {
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
  }
  // The token is read anew for every request and trimmed; a blank one sends no Authorization
  // header.
  if (token) {
    std::string t(TrimSpace(token()));
    if (!t.empty()) req.Headers.Set("Authorization", "Bearer " + t);
  }
  Result<std::unique_ptr<net::Response>> resp = http->Do(rctx, req);
  if (!resp) return apiError(CodeNetwork);
  net::Response& r = **resp;
  // One byte beyond the limit is read, so an answer of exactly 1 MiB passes and anything longer is
  // caught. The size check comes before the status check, so an oversized error answer reports
  // "bad_response" with its status.
  Result<std::string> text = net::ReadAtMost(*r.Body, MaxResponseBytes + 1);
  r.Body->Close();
  if (!text) return apiError(CodeNetwork);
  if (text->size() > MaxResponseBytes) return apiError(CodeBadResponse, r.Status);
  if (r.Status < 200 || r.Status > 299) return apiError(codeForStatus(r.Status), r.Status);
  // A 204 leaves `answer` empty, even if some text arrived; callers read that as "no body".
  if (r.Status == 204) {
    answer->reset();
  } else {
    *answer = std::move(*text);
  }
  return nullptr;
}

Result<Page> Client::List(const Context& ctx, const std::string& status, int limit, int offset) {
  // For example, limit 20, offset 0 and no filter give "limit=20&offset=0&project=voice". The
  // status is added only when it is non-empty.
  std::string query = "limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) +
                      "&project=" + net::QueryEscape(project);
  if (!status.empty()) query += "&status=" + net::QueryEscape(status);
  std::optional<std::string> text;
  if (Error err = do_(ctx, "GET", "/api/feedback?" + query, "", &text)) return err;
  // A 204 gives an empty page with `Total` 0.
  if (!text) return Page{};  // 204
  Result<json::Value> v = parseAnswer(*text);
  if (!v) return v.error();
  Decoder d;
  Page p;
  // Malformed entries are still read here; the `err` check below decides whether the page is
  // returned.
  for (const json::Value* o : d.List(*v, "issues")) {
    IssueSummary s;
    d.ReadSummary(*o, &s);
    p.Issues.push_back(std::move(s));
  }
  p.Total = d.Int(*v, "total");
  p.Viewer = d.ReadViewer(d.Obj(*v, "viewer"));
  if (d.err) return apiError(CodeBadResponse);
  return p;
}

Result<IssueDetail> Client::Get(const Context& ctx, const std::string& id) {
  std::optional<std::string> text;
  if (Error err = do_(ctx, "GET", "/api/feedback/" + net::PathEscape(id), "", &text)) return err;
  // A 204 gives an issue with an empty ID and a viewer with all flags false.
  if (!text) return IssueDetail{};
  Result<json::Value> v = parseAnswer(*text);
  if (!v) return v.error();
  Decoder d;
  IssueDetail out;
  // A missing "issue" object reads as an empty issue, not as an error.
  out.Issue = d.ReadIssue(d.Obj(*v, "issue"));
  out.Viewer = d.ReadViewer(d.Obj(*v, "viewer"));
  if (d.err) return apiError(CodeBadResponse);
  return out;
}

Result<IssueSummary> Client::Create(const Context& ctx, const Draft& draft) {
  // Version and platform go with every new issue, even when they are empty strings.
  Result<std::string> body = encode(json::Value{{"project", project},
                                                {"type", draft.Type},
                                                {"title", draft.Title},
                                                {"body", draft.Body},
                                                {"appVersion", version},
                                                {"platform", platform}});
  if (!body) return body.error();
  std::optional<std::string> text;
  if (Error err = do_(ctx, "POST", "/api/feedback", *body, &text)) return err;
  // A 204 gives a summary with an empty ID.
  if (!text) return IssueSummary{};
  Result<json::Value> v = parseAnswer(*text);
  if (!v) return v.error();
  Decoder d;
  IssueSummary s;
  d.ReadSummary(d.Obj(*v, "issue"), &s);
  if (d.err) return apiError(CodeBadResponse);
  return s;
}

Result<Reply> Client::PostReply(const Context& ctx, const std::string& issueID,
                                const std::string& body) {
  Result<std::string> sent = encode(json::Value{{"body", body}});
  if (!sent) return sent.error();
  std::optional<std::string> text;
  if (Error err = do_(ctx, "POST", "/api/feedback/" + net::PathEscape(issueID) + "/replies", *sent,
                      &text)) {
    return err;
  }
  // A 204 gives a reply with empty fields.
  if (!text) return Reply{};
  Result<json::Value> v = parseAnswer(*text);
  if (!v) return v.error();
  Decoder d;
  Reply r = d.ReadReply(d.Obj(*v, "reply"));
  if (d.err) return apiError(CodeBadResponse);
  return r;
}

Error Client::DeleteIssue(const Context& ctx, const std::string& id) {
  std::optional<std::string> text;
  // Any 2xx answer is success; its body is ignored.
  return do_(ctx, "DELETE", "/api/feedback/" + net::PathEscape(id), "", &text);
}

Error Client::DeleteReply(const Context& ctx, const std::string& issueID,
                          const std::string& replyID) {
  std::optional<std::string> text;
  return do_(ctx, "DELETE",
             "/api/feedback/" + net::PathEscape(issueID) + "/replies/" + net::PathEscape(replyID),
             "", &text);
}

Result<std::string> Client::SetStatus(const Context& ctx, const std::string& id,
                                      const std::string& status) {
  Result<std::string> sent = encode(json::Value{{"status", status}});
  if (!sent) return sent.error();
  std::optional<std::string> text;
  if (Error err = do_(ctx, "PATCH", "/api/feedback/" + net::PathEscape(id), *sent, &text))
    return err;
  // A 204 gives the empty status that the `API` contract describes.
  if (!text) return std::string();
  Result<json::Value> v = parseAnswer(*text);
  if (!v) return v.error();
  Decoder d;
  // A missing "status" key yields an empty string, not an error.
  std::string answered = d.Str(*v, "status");
  if (d.err) return apiError(CodeBadResponse);
  return answered;
}

}  // namespace qv::feedback
