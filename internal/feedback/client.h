#pragma once
// The client of the public feedback board on the maker's cloud service.
//
// `Client` lists the issues of the project "voice" (status filter and paging), reads one issue
// with its replies, creates an issue, posts a reply, deletes an issue or a reply and changes an
// issue's status. The account's session token goes as a bearer token whenever the token source
// gives a non-blank one; it is read anew for every request, so signing in or out takes effect on
// the next request. Every failure is one `APIError` whose code the board shows; nothing is
// retried or cached. Each request is limited to 10 seconds and 1 MiB of answer, and a redirect
// answer is taken as the answer (a "server" failure), never followed.
//
// Threads: a `Client` holds no changing state; any number of threads may call it at once.
// Cancelling the caller's context aborts a request in flight, which then ends as "network".

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::net {
class Client;
}

namespace qv::feedback {

// Error codes of `APIError`, as the board shows them.
inline constexpr const char* CodeBadRequest = "bad_request";
inline constexpr const char* CodeUnauthorized = "unauthorized";
inline constexpr const char* CodeForbidden = "forbidden";
inline constexpr const char* CodeNotFound = "not_found";
inline constexpr const char* CodeRateLimited = "rate_limited";
inline constexpr const char* CodeServer = "server";
inline constexpr const char* CodeNetwork = "network";
inline constexpr const char* CodeBadResponse = "bad_response";

// The only error the client returns: "feedback: <code>". Status is the answer's HTTP status, 0
// when there was no answer.
class APIError final : public ErrorValue {
 public:
  APIError(std::string code, int status) : Code(std::move(code)), Status(status) {}
  std::string Text() const override { return "feedback: " + Code; }
  std::string Code;
  int Status = 0;
};

// The code of an error the client returned; "server" for an error of any other kind and empty
// for success.
std::string ErrorCode(const Error& err);

// Answers longer than this are refused ("bad_response"), whatever their status.
inline constexpr size_t MaxResponseBytes = 1 << 20;
// Time limit of one request.
inline constexpr Duration requestTimeout = std::chrono::seconds(10);
// The board's project on the service.
inline constexpr const char* project = "voice";

struct Author {
  std::string Handle;
  bool IsAdmin = false;
  bool IsMe = false;  // the post is the viewer's own
};

struct Viewer {
  bool IsLoggedIn = false;
  bool IsAdmin = false;
};

struct IssueSummary {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Status;
  feedback::Author Author;
  std::optional<std::string> AppVersion;  // absent when the service sent null
  std::optional<std::string> Platform;
  int64_t ReplyCount = 0;
  Time CreatedAt{};  // the zero time when missing or unreadable
};

struct Reply {
  std::string ID;
  std::string Body;
  feedback::Author Author;
  Time CreatedAt{};
};

struct Issue : IssueSummary {
  std::string Body;
  std::vector<feedback::Reply> Replies;
};

struct Page {
  std::vector<IssueSummary> Issues;
  int64_t Total = 0;  // issues matching the filter on the service
  feedback::Viewer Viewer;
};

struct Draft {
  std::string Type;
  std::string Title;
  std::string Body;
};

// One issue as `Get` reads it, with what the service says about the viewer.
struct IssueDetail {
  feedback::Issue Issue;
  feedback::Viewer Viewer;
};

// The operations the board needs; `Client` talks to the service, tests give their own.
class API {
 public:
  virtual ~API() = default;
  virtual Result<Page> List(const Context& ctx, const std::string& status, int limit,
                            int offset) = 0;
  virtual Result<IssueDetail> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<IssueSummary> Create(const Context& ctx, const Draft& draft) = 0;
  virtual Result<feedback::Reply> PostReply(const Context& ctx, const std::string& issueID,
                                            const std::string& body) = 0;
  virtual Error DeleteIssue(const Context& ctx, const std::string& id) = 0;
  virtual Error DeleteReply(const Context& ctx, const std::string& issueID,
                            const std::string& replyID) = 0;
  // The status the service answered (empty when it answered 204).
  virtual Result<std::string> SetStatus(const Context& ctx, const std::string& id,
                                        const std::string& status) = 0;
};

struct ClientOptions {
  std::string BaseURL;                  // the service's origin; trailing "/" are removed
  std::function<std::string()> Token;   // the session token; may be absent
  std::string Version;                  // the program's version, sent with new issues
  std::string Platform;                 // the platform name, sent with new issues
  std::shared_ptr<net::Client> Client;  // null: one with a 10 s limit that follows no redirect
};

class Client final : public API {
 public:
  explicit Client(ClientOptions opts);
  ~Client() override;

  Result<Page> List(const Context& ctx, const std::string& status, int limit, int offset) override;
  Result<IssueDetail> Get(const Context& ctx, const std::string& id) override;
  Result<IssueSummary> Create(const Context& ctx, const Draft& draft) override;
  // The board's `Reply` operation (named apart from the `Reply` record).
  Result<feedback::Reply> PostReply(const Context& ctx, const std::string& issueID,
                                    const std::string& body) override;
  Error DeleteIssue(const Context& ctx, const std::string& id) override;
  Error DeleteReply(const Context& ctx, const std::string& issueID,
                    const std::string& replyID) override;
  Result<std::string> SetStatus(const Context& ctx, const std::string& id,
                                const std::string& status) override;

 private:
  // One request: `body` is compact JSON or empty for none. On success *answer holds the body
  // text, or nothing for a 204 answer.
  Error do_(const Context& ctx, const std::string& method, const std::string& path,
            const std::string& body, std::optional<std::string>* answer);

  std::string base;
  std::function<std::string()> token;
  std::string version;
  std::string platform;
  std::shared_ptr<net::Client> http;
};

std::unique_ptr<Client> NewClient(ClientOptions opts);

}  // namespace qv::feedback
