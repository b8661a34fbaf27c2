/*
 * Builds the Web shared by the two web tools, plus the helpers both tools use to turn errors into
 * results. NewWeb fills any unset WebOptions with production defaults. Tools wraps the Web in one
 * webTool per name, and each webTool holds a shared_ptr to it, so the Web lives as long as any
 * tool does. A webTool's Execute only routes an operation to Web::webFetch or Web::webSearch by
 * the tool's own name.
 */
#include "internal/tools/web.h"

#include "internal/base/gofmt.h"
#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"
#include "internal/security/outbound.h"
#include "internal/tools/web_internal.h"

namespace qv::tools {

class webTool final : public core::Tool {
 public:
  webTool(std::string name, std::shared_ptr<Web> web)
      : name_(std::move(name)), web_(std::move(web)) {}

  std::string Name() const override { return name_; }

  core::ToolResult Execute(const Context& ctx, const core::Operation& op) override {
    // An operation addressed to another tool is refused rather than run under this tool's name.
    if (op.Name != name_) {
      return webFailure(name_, Errorf("%s: operation name %q does not match", name_, op.Name));
    }
    if (name_ == "web_fetch") return web_->webFetch(ctx, op);
    if (name_ == "web_search") return web_->webSearch(ctx, op);
    return webFailure(name_, Errorf("web: unknown tool %q", name_));
  }

 private:
  const std::string name_;
  const std::shared_ptr<Web> web_;
};

std::shared_ptr<Web> NewWeb(WebOptions opts) {
  if (!opts.Fetch) opts.Fetch = security::NewGuardedTransport();
  if (!opts.Search) {
    net::TransportOptions t;
    t.TLSHandshakeTimeout = seconds(10);
    t.ResponseHeaderTimeout = seconds(20);
    t.MaxIdleConns = 2;
    t.IdleConnTimeout = seconds(90);
    opts.Search = net::NewTransport(std::move(t));
  }
  if (!opts.Check) {
    opts.Check = [](const Context& ctx, std::string_view raw) {
      return security::CheckOutboundURL(ctx, raw);
    };
  }
  // The constructor is private and Tools calls shared_from_this, so a Web must be owned by a
  // shared_ptr; NewWeb is how one is made.
  return std::shared_ptr<Web>(new Web(std::move(opts)));
}

std::map<std::string, std::shared_ptr<core::Tool>> Web::Tools() {
  std::map<std::string, std::shared_ptr<core::Tool>> out;
  for (const char* name : {"web_fetch", "web_search"}) {
    out[name] = std::make_shared<webTool>(name, shared_from_this());
  }
  return out;
}

Error Web::Close() { return nullptr; }

Clock& Web::clock() const { return o_.clock != nullptr ? *o_.clock : RealClock(); }

std::string webErrorText(const Error& err) {
  std::string text = err.Text();
  // Counts characters, not bytes: a 350-character text keeps its first 300 characters and gains
  // "…", and a multi-byte character is never split.
  if (RuneCount(text) <= webErrorLimit) return text;
  return std::string(FirstRunes(text, webErrorLimit)) + "\u2026";
}

core::ToolResult webFailure(const std::string& source, Error err) {
  return {webErrorText(err), source, core::TaskStatus::Failed, std::move(err)};
}

core::ToolResult webContextFailure(const std::string& name, const Context& ctx, Duration limit,
                                   const Error& err) {
  Error done = ctx.Err();
  // Cancellation is tested before the deadline. The caller sees the error's text prefixed
  // "cancelled:", while the result keeps the original error.
  if (Is(done, ErrCanceled)) {
    return {webErrorText(Errorf("cancelled: %w", err)), name, core::TaskStatus::Stopped, err};
  }
  // A deadline error from the request itself counts even when ctx is not yet done; the text names
  // the limit as FormatDuration prints it.
  if (Is(done, ErrDeadlineExceeded) || Is(err, ErrDeadlineExceeded)) {
    const std::string d = FormatDuration(limit);
    return {"Request timed out after " + d + ".", name, core::TaskStatus::Failed,
            Errorf("%s: timed out after %s: %w", name, d, err)};
  }
  return webFailure(name, err);
}

std::string webTimestamp(Time t) {
  Time whole = std::chrono::floor<seconds>(t);
  return FormatRFC3339Nano(whole, LocalOffset(whole));
}

}  // namespace qv::tools
