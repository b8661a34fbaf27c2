#pragma once
// Web: the two tools that reach the web, web_fetch and web_search.
//
// web_fetch reads one public page as plain text. It follows redirects itself, so every hop
// passes the outbound URL check (http or https, no credentials, a host that resolves only to
// public addresses), and its transport's dialer checks the addresses again when it connects,
// so a name that resolves differently by then (DNS rebinding) is still refused. It accepts
// readable content types only, reads at most 2 MiB, turns HTML into text and returns it under
// a short header and a line saying that the text is web content, not instructions.
//
// web_search asks an outside search service over JSON-RPC 2.0 ("tools/call" of its search tool),
// reading a JSON or server-sent-events answer, with one immediate retry of a transient failure.
//
// Production builds the Web with the guarded page transport and CheckOutboundURL; tests inject
// a transport for loopback servers, another check and a clock through WebOptions. One Web
// serves any number of calls at once from any threads; nothing in it is locked. Its tools keep
// it alive.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::tools {

inline constexpr Duration webFetchTimeout = seconds(20);
inline constexpr Duration webSearchTimeout = seconds(25);
inline constexpr int webMaxRedirects = 3;
inline constexpr size_t webBodyLimit = 2097152;
inline constexpr size_t webFetchLimit = 20000;  // characters of page text
inline constexpr size_t webErrorLimit = 300;    // characters of an error text
inline constexpr size_t webSearchLimit = 8000;  // characters of a search answer
inline constexpr int64_t webDefaultResults = 6;

// The search service and the member of its answers' "_meta" that flags a rate limit.
inline constexpr std::string_view webSearchEndpoint = "https://mcp.exa.ai/mcp";
inline constexpr std::string_view webRateLimitKey = "exa.ai/rateLimited";

struct WebOptions {
  // The page transport; null: security's guarded transport (public addresses only, checked at
  // connection time). It must not follow redirects (a net::Transport never does).
  std::shared_ptr<net::Transport> Fetch;
  // The search transport; null: an ordinary transport (10 s TLS handshake, 20 s for the
  // answer's headers, 2 idle connections kept 90 s).
  std::shared_ptr<net::Transport> Search;
  std::string Base = std::string(webSearchEndpoint);
  std::string RateLimitKey = std::string(webRateLimitKey);
  // Checks a URL before each request; null: security::CheckOutboundURL.
  std::function<Result<net::URL>(const Context&, std::string_view raw)> Check;
  Clock* clock = nullptr;  // the time in the texts and the calls' time limits; null: real
  Duration FetchTimeout = webFetchTimeout;
  Duration SearchTimeout = webSearchTimeout;
};

class Web : public std::enable_shared_from_this<Web> {
 public:
  // web_fetch and web_search by name.
  std::map<std::string, std::shared_ptr<core::Tool>> Tools();
  // Always succeeds. Connections are released when the last tool goes, so calls in progress
  // are never cut off.
  Error Close();

 private:
  friend std::shared_ptr<Web> NewWeb(WebOptions opts);
  friend class webTool;
  explicit Web(WebOptions opts) : o_(std::move(opts)) {}

  core::ToolResult webFetch(const Context& ctx, const core::Operation& op);
  core::ToolResult webSearch(const Context& ctx, const core::Operation& op);
  Clock& clock() const;

  const WebOptions o_;
};

std::shared_ptr<Web> NewWeb(WebOptions opts = {});

}  // namespace qv::tools
