#include "internal/feedback/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/testing/http_server.h"

namespace qv::feedback {
namespace {

Error Failed(const char* code, int status = 0) { return MakeError<APIError>(code, status); }

IssueSummary Summary(std::string id, int64_t replies = 0) {
  IssueSummary s;
  s.ID = std::move(id);
  s.Status = "open";
  s.ReplyCount = replies;
  return s;
}

Page PageOf(std::vector<std::string> ids, int64_t total, bool loggedIn = true) {
  Page p;
  for (std::string& id : ids) p.Issues.push_back(Summary(std::move(id)));
  p.Total = total;
  p.Viewer.IsLoggedIn = loggedIn;
  return p;
}

feedback::Reply ReplyOf(std::string id, std::string body = "") {
  feedback::Reply r;
  r.ID = std::move(id);
  r.Body = std::move(body);
  return r;
}

std::vector<std::string> IDs(const View& v) {
  std::vector<std::string> out;
  for (const IssueSummary& s : v.Issues) out.push_back(s.ID);
  return out;
}

// A feedback service answering from scripted results, recording each call.
class FakeAPI final : public API {
 public:
  std::function<Result<Page>(const std::string&, int, int)> list = [](auto&, int, int) {
    return Result<Page>(Page{});
  };
  std::function<Result<IssueDetail>(const std::string&)> get;
  Result<IssueSummary> created = Failed(CodeServer);
  Result<feedback::Reply> replied = Failed(CodeServer);
  Error deleted;
  Result<std::string> status = std::string("closed");

  std::vector<std::string> calls;
  Context lastCtx;

  Result<Page> List(const Context& ctx, const std::string& s, int limit, int offset) override {
    record(ctx, "list " + s + " " + std::to_string(limit) + " " + std::to_string(offset));
    return list(s, limit, offset);
  }
  Result<IssueDetail> Get(const Context& ctx, const std::string& id) override {
    record(ctx, "get " + id);
    if (get) return get(id);
    IssueDetail d;
    d.Issue.ID = id;
    d.Viewer.IsAdmin = true;
    return d;
  }
  Result<IssueSummary> Create(const Context& ctx, const Draft& d) override {
    record(ctx, "create " + d.Title);
    return created;
  }
  Result<feedback::Reply> PostReply(const Context& ctx, const std::string& id,
                                    const std::string& body) override {
    record(ctx, "reply " + id + " " + body);
    return replied;
  }
  Error DeleteIssue(const Context& ctx, const std::string& id) override {
    record(ctx, "delete " + id);
    return deleted;
  }
  Error DeleteReply(const Context& ctx, const std::string& id, const std::string& r) override {
    record(ctx, "delete-reply " + id + " " + r);
    return deleted;
  }
  Result<std::string> SetStatus(const Context& ctx, const std::string& id,
                                const std::string& s) override {
    record(ctx, "status " + id + " " + s);
    return status;
  }

 private:
  void record(const Context& ctx, std::string call) {
    calls.push_back(std::move(call));
    lastCtx = ctx;
  }
};

// Holds the board's tasks until the test runs them, in any order, on the test's thread.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoardOptions o;
    o.Client = api;
    o.PageSize = 2;
    o.OnUnauthorized = [this] {
      authCalls++;
      // What the account's expiry does: take its own state and post the rest elsewhere. A call
      // back into the board here would deadlock on the board's lock.
      tasks.push_back([this] { statusSeenByExpiry = board->Status().ListErr; });
    };
    o.Run = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    board = NewBoard(Background(), std::move(o));
  }

  // Runs pending task i (in the order started) and returns how many remain.
  size_t Run(size_t i = 0) {
    EXPECT_LT(i, tasks.size());
    if (i >= tasks.size()) return tasks.size();
    std::function<void()> fn = std::move(tasks[i]);
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
    fn();
    return tasks.size();
  }
  void RunAll() {
    while (!tasks.empty()) Run();
  }
  // Loads a first page of `ids` out of `total`.
  void Loaded(std::vector<std::string> ids, int64_t total) {
    api->list = [=](auto&, int, int) { return Result<Page>(PageOf(ids, total)); };
    board->Refresh();
    RunAll();
  }

  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::deque<std::function<void()>> tasks;
  int authCalls = 0;
  std::string statusSeenByExpiry;
  std::unique_ptr<Board> board;
};

TEST_F(BoardTest, RefreshAndLoadMorePageThroughTheList) {
  api->list = [](auto&, int, int offset) {
    if (offset == 0) return Result<Page>(PageOf({"a", "b"}, 5));
    // New issues moved the offsets: "b" comes again.
    return Result<Page>(PageOf({"b", "c"}, 6, false));
  };
  board->LoadMore();  // nothing held and Total 0: nothing to load
  EXPECT_TRUE(tasks.empty());

  board->Refresh();
  EXPECT_TRUE(board->Status().Loading);
  board->LoadMore();  // the first page is loading
  EXPECT_EQ(tasks.size(), 1u);
  Run();
  View v = board->Status();
  EXPECT_FALSE(v.Loading);
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.Total, 5);
  EXPECT_TRUE(v.Viewer.IsLoggedIn);

  board->LoadMore();
  EXPECT_TRUE(board->Status().LoadingMore);
  board->LoadMore();  // a further page is loading
  EXPECT_EQ(tasks.size(), 1u);
  Run();
  v = board->Status();
  EXPECT_FALSE(v.LoadingMore);
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(v.Total, 6);
  EXPECT_TRUE(v.Viewer.IsLoggedIn);  // a further page leaves the viewer alone
  EXPECT_EQ(api->calls, (std::vector<std::string>{"list  2 0", "list  2 2"}));

  // Everything the service has is held: LoadMore does nothing.
  Loaded({"a", "b"}, 2);
  board->LoadMore();
  EXPECT_TRUE(tasks.empty());
}

TEST_F(BoardTest, LateListAnswersAreDropped) {
  Loaded({"a", "b"}, 9);
  api->list = [](auto&, int, int offset) {
    return Result<Page>(offset == 0 ? PageOf({"new1", "new2"}, 9) : PageOf({"stale"}, 99));
  };
  board->LoadMore();
  board->Refresh();  // voids the further page at once
  EXPECT_FALSE(board->Status().LoadingMore);
  board->Refresh();  // and the first refresh
  ASSERT_EQ(tasks.size(), 3u);
  Run(2);  // the newest answers first
  Run(1);
  Run(0);
  View v = board->Status();
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"new1", "new2"}));
  EXPECT_EQ(v.Total, 9);
  EXPECT_FALSE(v.Loading);

  // A failed load keeps what is shown and names its code; "server" for a foreign error.
  api->list = [](auto&, int, int) { return Result<Page>(New("boom")); };
  board->Refresh();
  RunAll();
  v = board->Status();
  EXPECT_EQ(v.ListErr, "server");
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"new1", "new2"}));
}

TEST_F(BoardTest, SetFilterReloadsOnlyOnChange) {
  board->SetFilter("");
  EXPECT_TRUE(tasks.empty());
  board->SetFilter("open");
  RunAll();
  board->SetFilter("open");
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(api->calls, (std::vector<std::string>{"list open 2 0"}));
  EXPECT_EQ(board->Status().Filter, "open");
}

TEST_F(BoardTest, OnlyTheNewestOpenIsShown) {
  board->Open("one");
  board->Open("two");
  EXPECT_EQ(board->Status().OpenID, "two");
  Run(1);
  Run(0);  // the older answer comes last and is dropped
  View v = board->Status();
  ASSERT_TRUE(v.Detail.has_value());
  EXPECT_EQ(v.Detail->ID, "two");
  EXPECT_TRUE(v.Viewer.IsAdmin);
  EXPECT_FALSE(v.DetailLoading);

  board->Open("three");
  board->CloseDetail();  // before the answer: it is dropped
  RunAll();
  v = board->Status();
  EXPECT_FALSE(v.Detail.has_value());
  EXPECT_EQ(v.OpenID, "");
  EXPECT_FALSE(v.DetailLoading);

  api->get = [](auto&) { return Result<IssueDetail>(Failed(CodeRateLimited, 429)); };
  board->Open("four");
  RunAll();
  EXPECT_EQ(board->Status().DetailErr, "rate_limited");
}

TEST_F(BoardTest, OpeningAVanishedIssueRemovesItWithANotice) {
  Loaded({"a", "gone", "b"}, 3);
  api->get = [](auto&) { return Result<IssueDetail>(Failed(CodeNotFound, 404)); };
  board->Open("gone");
  RunAll();
  View v = board->Status();
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.Total, 2);
  EXPECT_EQ(v.Notice, "deleted");
  EXPECT_EQ(v.OpenID, "");
  EXPECT_FALSE(v.Detail.has_value());
  EXPECT_EQ(v.DetailErr, "");

  board->Refresh();
  EXPECT_EQ(board->Status().Notice, "");
}

TEST_F(BoardTest, UnauthorizedAnswersCallTheHookOnceAndShowTheCode) {
  struct Case {
    std::string name;
    std::function<void(Board&)> start;
    std::string View::*field;
  };
  api->list = [](auto&, int, int) { return Result<Page>(Failed(CodeUnauthorized, 401)); };
  api->get = [](auto&) { return Result<IssueDetail>(Failed(CodeUnauthorized, 401)); };
  api->created = Failed(CodeUnauthorized, 401);
  const std::vector<Case> cases = {
      {"list", [](Board& b) { b.Refresh(); }, &View::ListErr},
      {"detail", [](Board& b) { b.Open("x"); }, &View::DetailErr},
      {"action", [](Board& b) { b.Create(Draft{.Type = "bug", .Title = "t", .Body = "b"}); },
       &View::ActionErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authCalls = 0;
    c.start(*board);
    Run();  // the request; the hook posts its own work without touching the board
    EXPECT_EQ(authCalls, 1);
    EXPECT_EQ(board->Status().*c.field, "unauthorized");
    ASSERT_EQ(tasks.size(), 1u);
    RunAll();  // the hook's posted work can read the board once its lock is free
  }
  EXPECT_EQ(statusSeenByExpiry, "unauthorized");

  authCalls = 0;
  api->list = [](auto&, int, int) { return Result<Page>(Failed(CodeForbidden, 403)); };
  board->Refresh();
  RunAll();
  EXPECT_EQ(authCalls, 0);
  EXPECT_EQ(board->Status().ListErr, "forbidden");
}

TEST_F(BoardTest, OneActionAtATime) {
  api->created = Failed(CodeRateLimited, 429);
  board->Create(Draft{.Type = "bug", .Title = "first", .Body = "b"});
  EXPECT_TRUE(board->Status().Busy);
  board->Create(Draft{.Type = "bug", .Title = "second", .Body = "b"});
  board->Reply("a", "hi");
  board->DeleteIssue("a");
  board->SetStatus("a", "closed");
  ASSERT_EQ(tasks.size(), 1u);
  RunAll();
  View v = board->Status();
  EXPECT_FALSE(v.Busy);
  EXPECT_EQ(v.ActionErr, "rate_limited");
  EXPECT_EQ(api->calls, (std::vector<std::string>{"create first"}));
  board->ClearAction();
  EXPECT_EQ(board->Status().ActionErr, "");
}

TEST_F(BoardTest, CreatingShowsTheNewIssueUnderNoFilter) {
  board->SetFilter("closed");
  RunAll();
  api->created = Summary("n1");
  api->list = [](auto&, int, int) { return Result<Page>(PageOf({"n1", "a"}, 2)); };
  board->Create(Draft{.Type = "idea", .Title = "new", .Body = "b"});
  RunAll();
  View v = board->Status();
  EXPECT_EQ(v.Filter, "");
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"n1", "a"}));
  ASSERT_TRUE(v.Detail.has_value());
  EXPECT_EQ(v.Detail->ID, "n1");
  EXPECT_EQ(v.OpenID, "n1");
  EXPECT_EQ(api->calls,
            (std::vector<std::string>{"list closed 2 0", "create new", "list  2 0", "get n1"}));
}

TEST_F(BoardTest, ActionsUpdateTheListAndTheOpenIssue) {
  Loaded({"a", "b"}, 2);
  api->get = [](auto& id) {
    IssueDetail d;
    d.Issue.ID = id;
    d.Issue.Status = "open";
    d.Issue.Replies = {ReplyOf("r1"), ReplyOf("r2")};
    d.Issue.ReplyCount = 2;
    return Result<IssueDetail>(d);
  };
  board->Open("a");
  RunAll();

  api->replied = ReplyOf("r3", "hi");
  board->Reply("a", "hi");
  RunAll();
  View v = board->Status();
  EXPECT_EQ(v.ReplySent, 1u);
  ASSERT_EQ(v.Detail->Replies.size(), 3u);
  EXPECT_EQ(v.Detail->Replies[2].Body, "hi");
  EXPECT_EQ(v.Detail->ReplyCount, 3);
  EXPECT_EQ(v.Issues[0].ReplyCount, 1);
  EXPECT_EQ(v.Issues[1].ReplyCount, 0);

  board->DeleteReply("a", "r1");
  RunAll();
  board->DeleteReply("b", "rx");  // not open, and its count stays at 0
  RunAll();
  v = board->Status();
  ASSERT_EQ(v.Detail->Replies.size(), 2u);
  EXPECT_EQ(v.Detail->Replies[0].ID, "r2");
  EXPECT_EQ(v.Detail->ReplyCount, 2);
  EXPECT_EQ(v.Issues[0].ReplyCount, 0);
  EXPECT_EQ(v.Issues[1].ReplyCount, 0);

  board->SetStatus("a", "closed");
  RunAll();
  v = board->Status();
  EXPECT_EQ(v.Issues[0].Status, "closed");
  EXPECT_EQ(v.Detail->Status, "closed");
  api->status = std::string();  // the service answered 204
  board->SetStatus("b", "planned");
  RunAll();
  EXPECT_EQ(board->Status().Issues[1].Status, "planned");

  api->list = [](auto&, int, int) { return Result<Page>(PageOf({"b"}, 1)); };
  board->DeleteIssue("a");
  ASSERT_EQ(Run(), 1u);  // the delete; a refresh follows
  v = board->Status();
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"b"}));
  EXPECT_EQ(v.Total, 1);
  EXPECT_FALSE(v.Detail.has_value());
  EXPECT_TRUE(v.Loading);
  RunAll();
  EXPECT_FALSE(board->Status().Loading);
}

TEST_F(BoardTest, NothingChangesAfterClose) {
  Loaded({"a"}, 5);
  board->Open("a");
  board->LoadMore();
  board->Reply("a", "late");
  const View before = board->Status();
  board->Close();
  RunAll();  // answers after the close are dropped; their requests saw a cancelled context
  EXPECT_TRUE(api->lastCtx.Done());

  board->Refresh();
  board->SetFilter("open");
  board->Open("b");
  board->CloseDetail();
  board->Create(Draft{});
  board->ClearAction();
  EXPECT_TRUE(tasks.empty());
  View after = board->Status();
  EXPECT_EQ(after.Filter, before.Filter);
  EXPECT_EQ(after.OpenID, "a");
  EXPECT_TRUE(after.DetailLoading);
  EXPECT_TRUE(after.LoadingMore);
  EXPECT_TRUE(after.Busy);
  EXPECT_EQ(after.ReplySent, 0u);
  EXPECT_EQ(IDs(after), (std::vector<std::string>{"a"}));
}

// Waits (in real time, bounded only to catch a hang) until `done` holds.
template <class F>
bool WaitUntil(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The board's own threads against a loopback service: a request in flight is cancelled by Close,
// which joins the thread that made it.
TEST(BoardThreads, RealClientAnswersAndCloseCancelsARequestInFlight) {
  testing::HTTPServer server;
  server.Reply(
      "GET", "/api/feedback",
      testing::JSONReply(R"({"issues":[{"id":"a"}],"total":1,"viewer":{"isLoggedIn":true}})"));
  server.Handle("GET", "*", [&](const testing::HTTPRequest&) {
    server.Done().WaitFor(std::chrono::seconds(30));  // held until the server stops
    return testing::HTTPReply{};
  });
  ClientOptions co;
  co.BaseURL = server.URL("");
  BoardOptions o;
  o.Client = NewClient(std::move(co));
  auto board = NewBoard(Background(), std::move(o));

  board->Refresh();
  ASSERT_TRUE(WaitUntil([&] { return !board->Status().Loading; }));
  View v = board->Status();
  EXPECT_EQ(IDs(v), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(v.Viewer.IsLoggedIn);

  board->Open("held");
  ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() >= 2; }));
  board->Close();  // returns once the held request was cancelled and its thread joined
  v = board->Status();
  EXPECT_TRUE(v.DetailLoading);
  EXPECT_EQ(v.DetailErr, "");
}

}  // namespace
}  // namespace qv::feedback
