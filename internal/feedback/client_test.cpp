/*
 * Tests the feedback client against a local HTTP server. Each test registers canned replies by
 * method and path (or "*" for any path), builds a client through the fixture, calls one operation,
 * and then checks two things: the last request the server recorded, and either the parsed result
 * or the error's code and status. The server is the only shared state, and a reply must be
 * registered before the call that needs it.
 */
#include "internal/feedback/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "internal/testing/http_server.h"

namespace qv::feedback {
namespace {

using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;
using testing::JSONReply;

// Falls back to a readable description rather than an empty code, so a failed expectation shows
// which other kind of error came back.
std::string CodeOf(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e ? e->Code : "(not an APIError: " + err.Text() + ")";
}

// Returns -1 for anything that is not an APIError, which keeps it apart from the 0 that network
// failures carry.
int StatusOf(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e ? e->Status : -1;
}

class ClientTest : public ::testing::Test {
 protected:
  // With no token callback, the client has no token to send. The "//" suffix checks that the base
  // URL is normalised before paths are joined to it.
  std::unique_ptr<Client> Make(std::function<std::string()> token = nullptr) {
    ClientOptions o;
    o.BaseURL = server.URL("//");  // trailing slashes are dropped
    o.Token = std::move(token);
    // Version and platform reappear as "appVersion" and "platform" in the JSON body that Create
    // sends.
    o.Version = "1.4.0";
    o.Platform = "darwin";
    return NewClient(std::move(o));
  }
  // An empty request log fails the test here, and a default request is returned so later checks
  // fail instead of indexing an empty vector.
  HTTPRequest Last() {
    std::vector<HTTPRequest> reqs = server.Requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? HTTPRequest{} : reqs.back();
  }

  HTTPServer server;
};

// Keys the summary does not model, such as body, replies and extra, must not break parsing.
TEST_F(ClientTest, ListSendsItsQueryInKeyOrderAndReadsThePage) {
  server.Reply("GET", "/api/feedback", JSONReply(R"({
    "issues": [
      {"id": "i1", "type": "bug", "title": "Crash", "status": "open",
       "author": {"handle": "ann", "isAdmin": false, "isMe": true},
       "appVersion": null, "platform": "darwin", "replyCount": 3,
       "createdAt": "2025-03-14T09:30:05+08:00", "body": "ignored", "replies": [{"id": "x"}],
       "extra": {"unknown": "keys are ignored"}},
      {"id": "i2", "appVersion": "", "createdAt": "yesterday"}
    ],
    "total": 41,
    "viewer": {"isLoggedIn": true, "isAdmin": true}})"));
  // The token callback's surrounding whitespace is trimmed before it goes into the Bearer header.
  auto c = Make([] { return "  tok-1\n"; });

  Result<Page> p = c->List(Background(), "", 20, 0);
  ASSERT_TRUE(p) << p.error().Text();
  HTTPRequest req = Last();
  // "project=voice" is added even though List was not given it, and the keys come out sorted:
  // limit, offset, project. A GET carries no Content-Type.
  EXPECT_EQ(req.target, "/api/feedback?limit=20&offset=0&project=voice");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.Header("Content-Type"), "");

  ASSERT_EQ(p->Issues.size(), 2u);
  const IssueSummary& a = p->Issues[0];
  EXPECT_EQ(a.ID, "i1");
  EXPECT_EQ(a.Type, "bug");
  EXPECT_EQ(a.Title, "Crash");
  EXPECT_EQ(a.Status, "open");
  EXPECT_EQ(a.Author.Handle, "ann");
  EXPECT_TRUE(a.Author.IsMe);
  EXPECT_FALSE(a.Author.IsAdmin);
  EXPECT_FALSE(a.AppVersion.has_value());  // null stays absent
  EXPECT_EQ(a.Platform, std::optional<std::string>("darwin"));
  EXPECT_EQ(a.ReplyCount, 3);
  // 09:30:05 at +08:00 is 01:30:05 UTC, so the offset is applied rather than dropped.
  EXPECT_EQ(a.CreatedAt, *ParseRFC3339("2025-03-14T01:30:05Z"));
  const IssueSummary& b = p->Issues[1];
  EXPECT_EQ(b.AppVersion, std::optional<std::string>(""));  // empty text is not null
  EXPECT_FALSE(b.Platform.has_value());                     // missing reads as absent
  EXPECT_EQ(b.CreatedAt, Time{});                           // unreadable time: zero time
  EXPECT_EQ(p->Total, 41);
  EXPECT_TRUE(p->Viewer.IsLoggedIn);
  EXPECT_TRUE(p->Viewer.IsAdmin);

  // A filter joins the query last, form-encoded; a blank token sends no Authorization header.
  auto blank = Make([] { return " \t "; });
  // The filter is sent as "status". The space is form-encoded as "+" and "&" as "%26", so it
  // cannot start a new query key.
  ASSERT_TRUE(blank->List(Background(), "in progress&x", 5, 40));
  req = Last();
  EXPECT_EQ(req.target, "/api/feedback?limit=5&offset=40&project=voice&status=in+progress%26x");
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST_F(ClientTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  // The "*" reply answers any GET path, so the escaped id below still finds it.
  server.Reply("GET", "*", JSONReply(R"({
    "issue": {"id": "a/b c", "title": "T", "body": "Long text", "replyCount": 2,
              "replies": [{"id": "r1", "body": "hi", "author": {"handle": "staff", "isAdmin": true},
                           "createdAt": "2025-01-02T03:04:05Z"},
                          {"id": "r2", "body": "no time"}]},
    "viewer": {"isLoggedIn": false}})"));
  // The exact path serves Create, while the POST wildcard on the next line serves the replies
  // path.
  server.Reply("POST", "/api/feedback",
               JSONReply(R"({"issue": {"id": "new1", "status": "open", "appVersion": "1.4.0"}})"));
  server.Reply("POST", "*", JSONReply(R"({"reply": {"id": "r9", "body": "thanks"}})"));
  server.Reply("PATCH", "*", JSONReply(R"({"status": "closed"})"));
  // Deletes answer 204 with no body. DeleteIssue and DeleteReply return an Error, where a false
  // value means success.
  server.Reply("DELETE", "*", JSONReply("", 204));
  auto c = Make([] { return "t"; });
  const std::string id = "a/b c";  // escaped as one path segment

  Result<IssueDetail> got = c->Get(Background(), id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Last().method, "GET");
  // Path escaping differs from the query: "/" becomes "%2F" so the id stays one segment, and a
  // space becomes "%20", not "+".
  EXPECT_EQ(Last().target, "/api/feedback/a%2Fb%20c");
  EXPECT_EQ(got->Issue.ID, "a/b c");
  EXPECT_EQ(got->Issue.Body, "Long text");
  ASSERT_EQ(got->Issue.Replies.size(), 2u);
  EXPECT_EQ(got->Issue.Replies[0].Author.Handle, "staff");
  EXPECT_TRUE(got->Issue.Replies[0].Author.IsAdmin);
  EXPECT_EQ(got->Issue.Replies[0].CreatedAt, *ParseRFC3339("2025-01-02T03:04:05Z"));
  EXPECT_EQ(got->Issue.Replies[1].CreatedAt, Time{});  // missing time: zero time
  EXPECT_FALSE(got->Viewer.IsLoggedIn);

  Result<IssueSummary> created =
      c->Create(Background(), Draft{.Type = "bug", .Title = "It <breaks>", .Body = "b"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->ID, "new1");
  HTTPRequest req = Last();
  EXPECT_EQ(req.target, "/api/feedback");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"appVersion":"1.4.0","body":"b","platform":"darwin","project":"voice",)"
                      R"("title":"It \u003cbreaks\u003e","type":"bug"})");

  Result<Reply> reply = c->PostReply(Background(), id, "thanks");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->ID, "r9");
  EXPECT_EQ(Last().target, "/api/feedback/a%2Fb%20c/replies");
  EXPECT_EQ(Last().body, R"({"body":"thanks"})");

  Result<std::string> status = c->SetStatus(Background(), id, "closed");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, "closed");
  EXPECT_EQ(Last().method, "PATCH");
  EXPECT_EQ(Last().target, "/api/feedback/a%2Fb%20c");
  EXPECT_EQ(Last().body, R"({"status":"closed"})");

  EXPECT_FALSE(c->DeleteIssue(Background(), id));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().target, "/api/feedback/a%2Fb%20c");
  // "?" is escaped to "%3F", so it is part of the reply id rather than the start of a query.
  EXPECT_FALSE(c->DeleteReply(Background(), id, "r?1"));
  EXPECT_EQ(Last().target, "/api/feedback/a%2Fb%20c/replies/r%3F1");
}

// The code comes from the HTTP status alone; the "ignored" code in the body is never used.
// Statuses outside the named ones, such as 302 and 418, fall to "server".
TEST_F(ClientTest, FailedAnswersGiveTheirCodeAndStatus) {
  struct Case {
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {400, "bad_request"}, {401, "unauthorized"}, {403, "forbidden"},
      {404, "not_found"},   {429, "rate_limited"}, {500, "server"},
      {503, "server"},      {302, "server"},       {418, "server"},
  };
  auto c = Make();
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.status);
    HTTPReply r = JSONReply(R"({"error": {"code": "ignored"}})", cs.status);
    // The Location header points back at this same server, so following the redirect would show up
    // as an extra request in the count.
    if (cs.status == 302) r.headers = {{"Location", server.URL("/elsewhere")}};
    server.Reply("DELETE", "*", r);
    size_t before = server.RequestCount();
    Error err = c->DeleteIssue(Background(), "i1");
    EXPECT_EQ(CodeOf(err), cs.code);
    EXPECT_EQ(StatusOf(err), cs.status);
    // The error text is "feedback: " followed by the code, and ErrorCode reads the same code back.
    EXPECT_EQ(err.Text(), "feedback: " + cs.code);
    EXPECT_EQ(ErrorCode(err), cs.code);
    EXPECT_EQ(server.RequestCount(), before + 1);  // no redirect followed, no retry
  }
}

// MaxResponseBytes is an inclusive bound on the answer body.
TEST_F(ClientTest, AnswerBoundAndUnreadableAnswers) {
  auto c = Make();
  // Exactly the bound is read; one byte more is refused whatever the status.
  std::string exact = R"({"status":"done"})";
  // The body is padded with spaces up to exactly the bound; trailing whitespace is still valid
  // JSON.
  exact.resize(MaxResponseBytes, ' ');
  server.Reply("PATCH", "*", JSONReply(exact));
  Result<std::string> s = c->SetStatus(Background(), "i", "done");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, "done");

  struct Case {
    std::string name;
    HTTPReply reply;
    std::string code;
  };
  // An oversized body is refused even on a 500, so the size check comes before the status is
  // mapped to a code.
  const std::vector<Case> cases = {
      {"one byte over", JSONReply(exact + " "), "bad_response"},
      {"over on an error status", JSONReply(exact + " ", 500), "bad_response"},
      {"not JSON", JSONReply("<html>hello</html>"), "bad_response"},
      {"trailing data", JSONReply(R"({"status":"x"} {})"), "bad_response"},
      {"wrong kind of value", JSONReply(R"({"status": 5})"), "bad_response"},
      {"top level is a list", JSONReply("[]"), "bad_response"},
      {"empty 200", JSONReply(""), "bad_response"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    server.Reply("PATCH", "*", cs.reply);
    EXPECT_EQ(CodeOf(c->SetStatus(Background(), "i", "x").error()), cs.code);
  }

  // The list answer is read the same way: an empty 200, a list that is not a list.
  for (std::string body : {std::string(""), std::string(R"({"issues": {}})"),
                           std::string(R"({"issues": [5]})"), std::string(R"({"total": 1.5})")}) {
    SCOPED_TRACE(body);
    server.Reply("GET", "*", JSONReply(body));
    EXPECT_EQ(CodeOf(c->List(Background(), "", 20, 0).error()), "bad_response");
  }

  // A 204 leaves an empty result where one was expected.
  server.Reply("PATCH", "*", JSONReply("", 204));
  s = c->SetStatus(Background(), "i", "done");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, "");
}

TEST_F(ClientTest, RequestsThatCannotBeSentOrBuilt) {
  // A body cut off mid-way, a server that is gone, a cancelled caller: "network".
  HTTPReply cut = JSONReply(std::string(R"({"status":"x"})") + std::string(4000, ' '));
  // The reply is meant to end before the promised body arrives, which the client reports as
  // "network".
  cut.drop_after = 0;
  server.Reply("PATCH", "*", cut);
  auto c = Make();
  EXPECT_EQ(CodeOf(c->SetStatus(Background(), "i", "x").error()), "network");

  // The context is cancelled before the call starts, and this still maps to "network".
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(CodeOf(c->DeleteIssue(ctx, "i")), "network");

  std::string url = server.URL("");
  server.Stop();
  EXPECT_EQ(CodeOf(c->DeleteIssue(Background(), "i")), "network");
  // Network failures carry status 0, because no answer was received.
  EXPECT_EQ(StatusOf(c->DeleteIssue(Background(), "i")), 0);

  ClientOptions o;
  o.BaseURL = "not a url";
  // An unparsable base URL is accepted by NewClient; the error surfaces only when a request is
  // built, as "bad_request".
  EXPECT_EQ(CodeOf(NewClient(std::move(o))->DeleteIssue(Background(), "i")), "bad_request");

  // A null error has no code, and a non-API error maps to "server".
  EXPECT_EQ(ErrorCode(nullptr), "");
  EXPECT_EQ(ErrorCode(New("other")), "server");
}

}  // namespace
}  // namespace qv::feedback
