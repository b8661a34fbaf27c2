// web_search: one JSON-RPC "tools/call" of the search service's search tool, answered as JSON
// or as server-sent events.

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/canonical.h"
#include "internal/tools/web.h"
#include "internal/tools/web_internal.h"

namespace qv::tools {
namespace {

// Sent when the call gives no objective, so the request always carries one.
constexpr std::string_view defaultObjective =
    "Find the most relevant, up-to-date pages that answer this query. Prefer primary sources.";
// Used for a rate limit whether it arrives as status 429 or as the flag in a reply's "_meta".
constexpr std::string_view rateLimitedText =
    "Search is temporarily unavailable: the Exa free tier is rate limited. Try again later.";

// A reply plus whether its failure earns one retry. It is set for transport errors, 5xx answers
// and failed body reads.
struct searchOutcome {
  searchReply reply;
  bool transient = false;
};

// The member of `obj` whose name matches `name` without regard to case (an exact match
// first), or nullptr.
const json::Value* member(const json::Value& obj, std::string_view name) {
  // An exact match returns at once; otherwise the first key whose lower-cased form equals name is
  // kept. Callers pass lower-case names, so "Result" matches "result" unless an exact "result" is
  // also present.
  const json::Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (found == nullptr && LowerASCII(it.key()) == name) found = &it.value();
  }
  return found;
}

// One JSON-RPC message as the tool reads it: members other than these are ignored; a member
// of the wrong type makes the message unreadable.
struct rpcMessage {
  bool hasResult = false;
  bool rateLimited = false;  // "_meta" holds the rate-limit flag, true
  std::vector<std::pair<std::string, std::string>> content;  // type, text
  bool hasError = false;
  std::string errorMessage;
};

std::optional<rpcMessage> decodeMessage(const json::Value& v, std::string_view rateLimitKey) {
  if (!v.is_object()) return std::nullopt;
  rpcMessage m;
  // An absent or null member leaves *out empty and succeeds; any non-string value makes the whole
  // message unreadable.
  auto text = [](const json::Value* s, std::string* out) {
    if (s == nullptr || s->is_null()) return true;
    if (!s->is_string()) return false;
    *out = s->get<std::string>();
    return true;
  };
  if (const json::Value* r = member(v, "result"); r != nullptr && !r->is_null()) {
    if (!r->is_object()) return std::nullopt;
    m.hasResult = true;
    if (const json::Value* meta = member(*r, "_meta"); meta != nullptr && !meta->is_null()) {
      if (!meta->is_object()) return std::nullopt;
      // The rate-limit key is looked up exactly, not case-insensitively, and only a boolean true
      // counts, so the string "true" does not.
      auto flag = meta->find(rateLimitKey);
      m.rateLimited = flag != meta->end() && flag->is_boolean() && flag->get<bool>();
    }
    if (const json::Value* c = member(*r, "content"); c != nullptr && !c->is_null()) {
      if (!c->is_array()) return std::nullopt;
      for (const json::Value& item : *c) {
        std::pair<std::string, std::string> entry;
        // A null item still takes a slot, with an empty type and text that the answer search
        // skips.
        if (item.is_null()) {
          m.content.push_back(entry);
          continue;
        }
        if (!item.is_object()) return std::nullopt;
        if (!text(member(item, "type"), &entry.first) ||
            !text(member(item, "text"), &entry.second)) {
          return std::nullopt;
        }
        m.content.push_back(std::move(entry));
      }
    }
  }
  if (const json::Value* e = member(v, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    m.hasError = true;
    if (!text(member(*e, "message"), &m.errorMessage)) return std::nullopt;
  }
  return m;
}

std::optional<rpcMessage> parseMessage(std::string_view text, std::string_view rateLimitKey) {
  // Lenient as the service's other clients: a repeated member keeps its last value.
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::optional<rpcMessage> m = decodeMessage(doc, rateLimitKey);
  // A message with neither a result nor an error, such as a notification, counts as no message, so
  // the search for one goes on.
  if (!m || (!m->hasResult && !m->hasError)) return std::nullopt;
  return m;
}

}  // namespace

// The answer text of a reply body: the first JSON-RPC message among its "data:" lines, else the
// whole body as one message.
searchReply webParseSearchReply(std::string_view body, std::string_view rateLimitKey) {
  searchReply out;
  std::optional<rpcMessage> msg;
  // For server-sent events, each "data:" line is tried on its own and the first line holding a
  // usable message wins; all other lines are ignored.
  for (std::string_view line : Split(body, "\n")) {
    line = TrimSpace(line);
    if (line.rfind("data:", 0) != 0) continue;
    if ((msg = parseMessage(TrimSpace(line.substr(5)), rateLimitKey))) break;
  }
  // A plain JSON answer has no "data:" lines, so the whole body is parsed instead.
  if (!msg) msg = parseMessage(body, rateLimitKey);
  if (!msg) {
    out.err = New("web_search: exa returned no JSON-RPC message");
    return out;
  }
  // An error member wins over a result in the same message.
  if (msg->hasError) {
    out.err = Errorf("web_search: exa: %s", TrimSpace(msg->errorMessage));
    return out;
  }
  if (!msg->hasResult) {
    out.err = New("web_search: exa returned no result");
    return out;
  }
  // The rate limit is checked before the content, so a flagged reply is reported as rate limited
  // even when it carries text.
  if (msg->rateLimited) {
    out.rateLimited = true;
    return out;
  }
  // The first content item of type "text" with non-blank text is the answer; later items are
  // dropped.
  for (const auto& [type, text] : msg->content) {
    if (type == "text" && !TrimSpace(text).empty()) {
      out.answer = text;
      return out;
    }
  }
  out.err = New("web_search: exa returned no text");
  return out;
}

namespace {

searchOutcome callSearch(const Context& ctx, net::Transport& transport, const std::string& base,
                         const std::string& rateLimitKey, const std::string& query,
                         const std::string& objective, int64_t count) {
  searchOutcome out;
  json::Value body = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "tools/call"},
      {"params",
       {{"arguments", {{"numResults", count}, {"objective", objective}, {"query", query}}},
        {"name", "web_search_exa"}}}};
  net::Request req;
  req.Method = "POST";
  req.URL = base;
  req.Body = json::Marshal(body).value();
  req.Headers.Set("Content-Type", "application/json");
  // The request accepts both JSON and an event stream, which is why webParseSearchReply reads
  // either.
  req.Headers.Set("Accept", "application/json, text/event-stream");
  req.Headers.Set("User-Agent", "quenlith-voice");
  Result<std::unique_ptr<net::Response>> resp = transport.RoundTrip(ctx, req);
  if (!resp) {
    out.reply.err = resp.error();
    out.transient = true;
    return out;
  }
  net::Response& r = **resp;
  struct CloseBody {
    net::Response& r;
    ~CloseBody() { r.Body->Close(); }
  } closeBody{r};
  std::string line = std::to_string(r.Status) + (r.Reason.empty() ? "" : " " + r.Reason);
  // 429 is reported as a rate limit, not as an error, and is not retried.
  if (r.Status == 429) {
    out.reply.rateLimited = true;
    return out;
  }
  // Server errors are transient and get one retry; other non-2xx statuses fail at once.
  if (r.Status >= 500) {
    out.reply.err = Errorf("web_search: exa returned %s", line);
    out.transient = true;
    return out;
  }
  if (r.Status < 200 || r.Status > 299) {
    out.reply.err = Errorf("web_search: exa returned %s", line);
    return out;
  }
  Result<std::string> text = net::ReadAtMost(*r.Body, webBodyLimit);
  if (!text) {
    out.reply.err = text.error();
    out.transient = true;
    return out;
  }
  out.reply = webParseSearchReply(*text, rateLimitKey);
  return out;
}

}  // namespace

core::ToolResult Web::webSearch(const Context& caller, const core::Operation& op) {
  Result<security::CanonicalCall> call = security::canonicalize(op);
  if (!call) return webFailure(op.Name, call.error());
  const security::ToolArgs& args = call->Args;
  const std::string objective =
      args.Objective.empty() ? std::string(defaultObjective) : args.Objective;
  // A NumResults of 0 means the argument was absent, since the schema's minimum is 1, so it
  // becomes 6.
  const int64_t count = args.NumResults == 0 ? webDefaultResults : args.NumResults;
  auto [ctx, cancel] = WithTimeout(caller, o_.SearchTimeout, clock());
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  searchOutcome got =
      callSearch(ctx, *o_.Search, o_.Base, o_.RateLimitKey, args.Query, objective, count);
  // There is at most one retry, only for a transient failure and only while the timed context is
  // still live. The retry shares what remains of the same time limit.
  if (got.reply.err && got.transient && !ctx.Err()) {
    got = callSearch(ctx, *o_.Search, o_.Base, o_.RateLimitKey, args.Query, objective, count);
  }
  const searchReply& reply = got.reply;
  // A rate limit fails with the fixed text and bypasses webContextFailure.
  if (reply.rateLimited) return webFailure(op.Name, New(std::string(rateLimitedText)));
  if (reply.err) return webContextFailure(op.Name, ctx, o_.SearchTimeout, reply.err);

  // The answer is cut to 8000 characters; the byte comparison below detects the cut because answer
  // is a prefix of the full text.
  std::string_view answer = FirstRunes(reply.answer, webSearchLimit);
  std::string out =
      "## web_search\nQuery: " + args.Query + "\nSearched: " + webTimestamp(clock().Now()) + "\n";
  out += webContentWarning;
  out += "\n";
  out += answer;
  if (answer.size() < reply.answer.size()) {
    out += Sprintf("\n[web_search truncated at %d characters]", webSearchLimit);
  }
  // Unlike web_fetch, the result's source is the tool name rather than an address.
  return {std::move(out), op.Name, core::TaskStatus::Done, nullptr};
}

}  // namespace qv::tools
