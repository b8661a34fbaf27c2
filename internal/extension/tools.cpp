/*
 * Exposes installed script extensions to the agent as three tools. extension_search ranks usable
 * extensions against a query, extension_describe returns one manifest as JSON, and extension_call
 * runs one through the registry. Each tool decodes its arguments with decodeArgs, asks the shared
 * Registry, and wraps the outcome with done or failed. Discovery answers are built as JSON by hand
 * and held within maxDiscoveryBytes. Call results keep the extension's text, with networkNotice in
 * front when the run used the network.
 */
#include "internal/extension/tools.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/extension/plugin.h"
#include "internal/extension/registry.h"
#include "internal/extension/text.h"
#include "internal/security/canonical.h"

namespace qv::extension {

// Ranks by the first tier that matches: exact id 100, id prefix 80, id substring 60, and
// lower-cased name containing the whole query 40. Otherwise it scores 10 for each space-separated
// word found in the lower-cased description. The id is compared as given, with the query
// lower-cased by the caller. For "exchange rate" against the currency example, no id or name
// matches and only "rate" is in its description, giving 10. A repeated word counts each time.
int matchScore(std::string_view query, std::string_view id, std::string_view name,
               std::string_view description) {
  if (id == query) return 100;
  if (id.starts_with(query)) return 80;
  if (id.find(query) != std::string_view::npos) return 60;
  if (LowerASCII(name).find(query) != std::string::npos) return 40;
  const std::string desc = LowerASCII(description);
  int score = 0;
  const std::string words = CollapseSpace(query);
  if (words.empty()) return 0;
  for (std::string_view w : Split(words, " ")) {
    if (desc.find(w) != std::string::npos) score += 10;
  }
  return score;
}

// Only valid, approved and enabled extensions are listed. An empty query keeps them all with score
// 0 and ignores limit. Otherwise a score of 0 drops the extension.
std::vector<ToolInfo> Registry::Search(std::string_view rawQuery, int limit) {
  const std::string query = LowerASCII(TrimSpace(rawQuery));
  std::vector<std::pair<int, ToolInfo>> hits;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : listed_) {
      if (!p->valid || !p->approved || !p->enabled) continue;
      int score = 0;
      if (!query.empty()) {
        score = matchScore(query, p->id, p->name, p->description);
        if (score <= 0) continue;
      }
      hits.push_back({score, ToolInfo{p->id, p->name, p->description}});
    }
  }
  // Sorts by higher score first, then ascending id, so an empty query lists by id and equal scores
  // come out in a fixed order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.ID < b.second.ID;
  });
  if (!query.empty()) {
    // A limit of zero or less, including an absent one, falls back to defaultSearchLimit. The
    // search tool's int cast truncates a fractional limit, so 2.7 becomes 2.
    const size_t keep = static_cast<size_t>(limit > 0 ? limit : defaultSearchLimit);
    if (hits.size() > keep) hits.resize(keep);
  }
  std::vector<ToolInfo> out;
  for (auto& h : hits) out.push_back(std::move(h.second));
  return out;
}

std::optional<Manifest> Registry::Describe(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = plugins_.find(id);
  // Found through plugins_ by id. An unapproved or disabled extension is reported the same way as
  // an unknown one.
  if (it == plugins_.end() || !it->second->approved || !it->second->enabled) return std::nullopt;
  return it->second->manifest;
}

// Wraps raw argument text in an Operation under this tool's own name and runs it through Execute.
core::ToolResult AgentTool::Run(const Context& ctx, std::string_view args) {
  core::Operation op;
  op.Name = Name();
  op.Args = std::string(args);
  return Execute(ctx, op);
}

namespace {

// The text is cut to maxErrorBytes for the model, while the error itself stays in Err so callers
// can still test it with Is.
core::ToolResult failed(std::string source, Error err) {
  core::ToolResult r;
  r.Text = CutText(err.Text(), maxErrorBytes);
  r.Source = std::move(source);
  r.Status = core::TaskStatus::Failed;
  r.Err = std::move(err);
  return r;
}

core::ToolResult done(std::string text, std::string source) {
  core::ToolResult r;
  r.Text = std::move(text);
  r.Source = std::move(source);
  r.Status = core::TaskStatus::Done;
  return r;
}

// The arguments after the strict check, read with the lenient rules of a standard decoder.
struct toolArgs {
  std::string query;
  double limit = 0;
  std::string id;
  std::string arguments;  // raw JSON
};

// Args must first pass security::canonicalArgs, whose text is discarded; only its error matters.
// The callback index follows the order of fields, so reordering that array changes which member
// each value lands in.
Result<toolArgs> decodeArgs(const core::Operation& op) {
  if (Result<std::string> canon = security::canonicalArgs(op); !canon) return canon.error();
  static constexpr std::string_view fields[] = {"query", "limit", "id", "arguments"};
  toolArgs a;
  Result<size_t> n =
      json::ReadLenientObject(op.Args, fields, false, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "query", &a.query);
          case 1:
            return json::DecodeDouble(v, "limit", &a.limit);
          case 2:
            return json::DecodeString(v, "id", &a.id);
          default:
            // arguments keeps the raw JSON text of the value, which is passed unparsed to the
            // registry.
            a.arguments = std::string(v);
            return nullptr;
        }
      });
  if (!n) return Errorf("%s: %w", op.Name, n.error());
  return a;
}

void appendInfo(std::string* out, const ToolInfo& t) {
  out->append(R"({"id":)");
  json::AppendQuoted(out, t.ID);
  out->append(R"(,"name":)");
  json::AppendQuoted(out, t.Name);
  out->append(R"(,"description":)");
  json::AppendQuoted(out, t.Description);
  out->push_back('}');
}

Error unknownID(std::string_view id) {
  return Errorf("no enabled extension named %q; call extension_search", id);
}

constexpr std::string_view searchSchema =
    R"json({"type":"object","properties":{"query":{"type":"string","description":"what the extension should do, in a few words (at most 200 characters)"},"limit":{"type":"integer","description":"at most this many matches, 1 to 20 (8 when left out)"}},"additionalProperties":false})json";

class searchTool final : public AgentTool {
 public:
  explicit searchTool(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::string Name() const override { return "extension_search"; }
  std::string Description() const override {
    return "Find script extensions the user installed that can do something the core tools "
           "cannot, such as looking up a forecast or an exchange rate. Describe the task in a few "
           "words; an empty query lists every usable extension. Returns each match's id, name and "
           "description; call extension_describe for its parameters.";
  }
  std::string Parameters() const override { return std::string(searchSchema); }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    Result<toolArgs> a = decodeArgs(op);
    if (!a) return failed(Name(), a.error());
    std::vector<ToolInfo> hits = r_->Search(a->query, static_cast<int>(a->limit));
    // No match is a successful answer carrying noHitText, not a failure.
    if (hits.empty()) return done(noHitText, Name());
    // Drops the lowest-ranked match and rebuilds the array until it fits maxDiscoveryBytes, so the
    // answer stays valid JSON instead of being cut mid-object. The tool fails only when not even
    // the top match fits.
    while (!hits.empty()) {
      std::string text = "[";
      for (size_t i = 0; i < hits.size(); i++) {
        if (i > 0) text.push_back(',');
        appendInfo(&text, hits[i]);
      }
      text.push_back(']');
      if (text.size() <= maxDiscoveryBytes) return done(std::move(text), Name());
      hits.pop_back();
    }
    return failed(Name(), New("the extension list is too large to serve; narrow the query"));
  }

 private:
  std::shared_ptr<Registry> r_;
};

class describeTool final : public AgentTool {
 public:
  explicit describeTool(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::string Name() const override { return "extension_describe"; }
  std::string Description() const override {
    return "Show one extension's parameters as a JSON Schema, and the hosts it may reach, before "
           "calling it with extension_call.";
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"id":{"type":"string","description":"the )"
           R"(extension's id from extension_search"}},"required":["id"],)"
           R"("additionalProperties":false})";
  }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    Result<toolArgs> a = decodeArgs(op);
    if (!a) return failed(Name(), a.error());
    std::optional<Manifest> m = r_->Describe(a->id);
    if (!m) return failed(Name(), unknownID(a->id));
    std::string text = R"({"id":)";
    json::AppendQuoted(&text, m->ID);
    text += R"(,"name":)";
    json::AppendQuoted(&text, m->Name);
    text += R"(,"description":)";
    json::AppendQuoted(&text, m->Description);
    // Parameters is appended as it stands, not quoted, because it already holds a JSON schema.
    text += R"(,"parameters":)" + m->Parameters;
    if (!m->Network.empty()) {
      text += R"(,"network":[)";
      for (size_t i = 0; i < m->Network.size(); i++) {
        if (i > 0) text.push_back(',');
        json::AppendQuoted(&text, m->Network[i]);
      }
      text += "]";
    }
    text += "}";
    // An oversized answer fails whole rather than being cut, because cutting it would break the
    // JSON.
    if (text.size() > maxDiscoveryBytes) {
      return failed(Name(), New("the extension's schema is too large to serve"));
    }
    return done(std::move(text), Name());
  }

 private:
  std::shared_ptr<Registry> r_;
};

class callTool final : public AgentTool {
 public:
  explicit callTool(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::string Name() const override { return "extension_call"; }
  std::string Description() const override {
    return "Run one extension with arguments that match the schema extension_describe showed. "
           "Returns the extension's answer as text.";
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"id":{"type":"string","description":"the )"
           R"(extension's id"},"arguments":{"type":"object","description":"the extension's )"
           R"(arguments, as its parameter schema describes them"}},"required":["id",)"
           R"("arguments"],"additionalProperties":false})";
  }
  core::ToolResult Execute(const Context& ctx, const core::Operation& op) override {
    Result<toolArgs> a = decodeArgs(op);
    if (!a) return failed(Name(), a.error());
    // The source names the extension and is used for both the answer and any failure.
    const std::string source = "extension:" + a->id;
    Result<Registry::RunResult> r = r_->run(ctx, a->id, a->arguments);
    if (r) return done(r->Networked ? networkNotice + r->Text : r->Text, source);
    Error err = r.error();
    // Unavailable and needs-approval errors get a text telling the model what to do next, with the
    // original error passed to WrapText.
    if (Is(err, ErrUnavailable)) {
      err = WrapText(unknownID(a->id).Text(), err);
    } else if (Is(err, ErrNeedsApproval)) {
      err = WrapText(Sprintf("%s changed and needs approval again; ask the user to re-enable it, "
                             "then call it again",
                             a->id),
                     err);
    }
    core::ToolResult out = failed(source, err);
    // Cancellation and deadline errors mark the task Stopped instead of Failed. This check runs on
    // the rewritten error.
    if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded))
      out.Status = core::TaskStatus::Stopped;
    return out;
  }

 private:
  std::shared_ptr<Registry> r_;
};

}  // namespace

// All three tools share one registry. The last tool takes the moved pointer after the first two
// have copied it.
std::vector<std::unique_ptr<AgentTool>> NewTools(std::shared_ptr<Registry> registry) {
  std::vector<std::unique_ptr<AgentTool>> out;
  out.push_back(std::make_unique<searchTool>(registry));
  out.push_back(std::make_unique<describeTool>(registry));
  out.push_back(std::make_unique<callTool>(std::move(registry)));
  return out;
}

}  // namespace qv::extension
