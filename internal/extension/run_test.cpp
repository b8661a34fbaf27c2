#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/extension/fixture_test.h"
#include "internal/extension/registry.h"
#include "internal/extension/text.h"
#include "internal/testing/http_server.h"
#include "internal/testing/resources.h"
#include "internal/testing/temp_dir.h"

namespace qv::extension {
namespace {

using testutil::Manifest;
using testutil::WriteExtension;

// One approved extension per test, with its log lines collected.
class RunTest : public ::testing::Test {
 protected:
  std::unique_ptr<Registry> openOne(const std::string& id, const std::string& extra,
                                    const std::string& script, Deps deps = {}) {
    WriteExtension(tmp_.Join("ext"), id, Manifest(id, extra), script);
    if (!deps.Log) {
      deps.Log = [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
      };
    }
    Result<std::unique_ptr<Registry>> r = testutil::Open(tmp_.Join("ext"), std::move(deps));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    EXPECT_FALSE((*r)->Approve(id));
    for (const Status& s : (*r)->List()) EXPECT_EQ(s.LastError, "") << s.ID;
    return std::move(*r);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  qv::testing::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

std::string outcome(const Result<Registry::RunResult>& r) {
  return r ? r->Text : "error: " + r.error().Text();
}

TEST_F(RunTest, ResultsAreConvertedAndCut) {
  auto r = openOne("x", "", R"(
    function run(args) {
      switch (args.q) {
        case 'text': return 'ok';
        case 'object': return {b: 1, a: [true, null, 'x<y']};
        case 'nothing': return undefined;
        case 'null': return null;
        case 'function': return {f: () => 1};
        case 'nan': return [0 / 0];
        case 'long': return '天'.repeat(7000);
      }
    })");
  ASSERT_NE(r, nullptr);
  struct Case {
    const char* q;
    std::string want;
  };
  const Case cases[] = {
      {"text", "ok"},
      {"object", R"({"a":[true,null,"x\u003cy"],"b":1})"},
      {"nothing", "error: the extension returned nothing"},
      {"null", "error: the extension returned nothing"},
      {"function", "error: the extension returned a value that is not JSON"},
      {"nan", "error: the extension returned a value that is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(outcome(r->run(Background(), "x", Sprintf(R"({"q":%q})", c.q))), c.want);
  }
  Result<Registry::RunResult> cut = r->run(Background(), "x", R"({"q":"long"})");
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_LE(cut->Text.size(), 16384u);
  EXPECT_TRUE(cut->Text.ends_with(truncationMarker));
  EXPECT_EQ((cut->Text.size() - truncationMarker.size()) % 3, 0u);  // whole characters only
  EXPECT_FALSE(cut->Networked);
}

TEST_F(RunTest, ErrorsBecomeTheLastErrorAndSuccessClearsIt) {
  // The limit also bounds loading the script, so it must leave room for a slow, loaded machine.
  auto r = openOne("x", R"("timeoutSeconds":2)", R"(
    function run(args) {
      if (args.q === 'spin') for (;;) {}
      if (args.q === 'throw') throw new Error('bad ' + 'x'.repeat(3000));
      return 'fine';
    })");
  ASSERT_NE(r, nullptr);
  auto lastError = [&] { return r->List()[0].LastError; };

  EXPECT_EQ(outcome(r->run(Background(), "x", R"({"q":1})")),
            R"(error: argument "q": must be a string)");
  EXPECT_EQ(lastError(), R"(argument "q": must be a string)");
  EXPECT_EQ(outcome(r->run(Background(), "x", R"({"q":"spin"})")),
            "error: the extension did not finish within 2s");
  EXPECT_EQ(lastError(), "the extension did not finish within 2s");
  Result<Registry::RunResult> thrown = r->run(Background(), "x", R"({"q":"throw"})");
  ASSERT_FALSE(thrown);
  EXPECT_LE(lastError().size(), 2048u);
  EXPECT_TRUE(lastError().ends_with(truncationMarker));
  EXPECT_EQ(outcome(r->run(Background(), "x", "{}")), "fine");
  EXPECT_EQ(lastError(), "");

  // The user stopping the turn first ends the call with the cancellation instead.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  Result<Registry::RunResult> stopped = r->run(ctx, "x", R"({"q":"spin"})");
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled)) << stopped.error().Text();
}

TEST_F(RunTest, RefusalsBeforeTheCall) {
  auto r = openOne("x", "", "function run() { return 'ok'; }");
  ASSERT_NE(r, nullptr);
  WriteExtension(tmp_.Join("ext"), "y", Manifest("y"), "function run() { return 'y'; }");
  auto fresh = testutil::Open(tmp_.Join("ext"));
  ASSERT_TRUE(fresh);
  Result<Registry::RunResult> unapproved = (*fresh)->run(Background(), "y", "{}");
  EXPECT_TRUE(Is(unapproved.error(), ErrNeedsApproval));
  EXPECT_EQ(unapproved.error().Text(), std::string(ErrNeedsApproval.text()) + ": y");
  ASSERT_FALSE((*fresh)->SetEnabled("x", false));
  Result<Registry::RunResult> off = (*fresh)->run(Background(), "x", "{}");
  EXPECT_TRUE(Is(off.error(), ErrUnavailable));
  EXPECT_EQ(off.error().Text(), "extension: not available: x");
  EXPECT_TRUE(Is((*fresh)->run(Background(), "nope", "{}").error(), ErrUnavailable));
  r->Close();
  EXPECT_TRUE(Is(r->run(Background(), "x", "{}").error(), ErrClosed));
  EXPECT_EQ(r->List().size(), 1u);  // listing still works after closing
}

TEST_F(RunTest, OneCallAtATimePerExtension) {
  Event entered, release;
  Deps deps;
  deps.Log = [&](std::string_view line) {
    if (line == "hold") {
      entered.Set();
      release.Wait();
    }
  };
  auto r = openOne("x", "", "function run(args) { log(args.q || ''); return 'done'; }", deps);
  ASSERT_NE(r, nullptr);
  std::thread first(
      [&] { EXPECT_EQ(outcome(r->run(Background(), "x", R"({"q":"hold"})")), "done"); });
  entered.Wait();
  // A second call waits for the token; its own context ends while it waits.
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
  Result<Registry::RunResult> waited = r->run(ctx, "x", "{}");
  cancel();
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded)) << outcome(waited);
  std::atomic<bool> thirdDone{false};
  std::thread third([&] {
    EXPECT_EQ(outcome(r->run(Background(), "x", "{}")), "done");
    thirdDone = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(thirdDone.load());
  release.Set();
  first.join();
  third.join();
  EXPECT_TRUE(thirdDone.load());
}

TEST_F(RunTest, LogLinesAreCountedAndCut) {
  auto r = openOne("x", "", R"(
    log('loading', 1, true, null, [1, 'a'], {k: 0.5});
    function run(args) {
      for (let i = 0; i < 25; i++) log('line', i);
      log('y'.repeat(600));
      return 'ok';
    })");
  ASSERT_NE(r, nullptr);
  std::vector<std::string> loaded = lines();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], R"(loading 1 true null [1,"a"] {"k":0.5})");
  ASSERT_TRUE(r->run(Background(), "x", "{}"));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 21u);  // the load's line and 20 of the call's 26
  EXPECT_EQ(got[1], "line 0");
  EXPECT_EQ(got[20], "line 19");
  ASSERT_TRUE(r->run(Background(), "x", "{}"));
  EXPECT_EQ(lines().size(), 41u);  // the count starts again with each call
}

TEST_F(RunTest, LongLogLineIsCutForTheSink) {
  auto r = openOne("x", "", "function run() { log('y'.repeat(600)); return 'ok'; }");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->run(Background(), "x", "{}"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].size(), 500u);
  EXPECT_TRUE(lines()[0].ends_with(truncationMarker));
}

// Hostile calls of one extension: payloads repeating one large text and native work that
// never returns to script code, some of it never polling for an interruption at all (its worker
// is killed). A single big-number, search or sort call could end within the limit on a fast
// machine, so those calls repeat it for ever. Each call ends within the limit and a little more,
// says in the extension's words what went wrong, and the next call of the same extension works.
// The calls the limit must stop go to "x", whose limit is 2 s; the calls that end by themselves
// go to "roomy", the same script with ten times as long, many times what they take on a quiet
// machine, so that a busy one does not turn their answer into the limit's error.
TEST_F(RunTest, HostileCallsEndWithinTheLimit) {
#if defined(__SANITIZE_THREAD__)
  // The worker is instrumented too, and the calls that must succeed move megabytes through it;
  // on a busy machine they outlast the limit. The address-sanitizer build runs this test.
  GTEST_SKIP() << "the hostile calls do not run under ThreadSanitizer";
#endif
  const std::string script = R"(
    const s = 'x'.repeat(1 << 20);
    function run(args) {
      switch (args.q) {
        case 'log': log(...new Array(1000).fill(s)); log(new Array(1000).fill(s)); return 'ok';
        case 'result': return new Array(1000).fill(s);
        case 'text': return s + s;
        case 'loop': return [].includes.call({length: 2 ** 53 - 1}, 1);
        case 'bigint': for (;;) String(3n ** 6000000n);
        case 'search': {
          const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b';
          for (;;) t.indexOf(n);
        }
        case 'sort': {
          const a = new Array(16384).fill(s);
          for (;;) a.sort();
        }
      }
      return 'fine';
    })";
  WriteExtension(tmp_.Join("ext"), "roomy", Manifest("roomy", R"("timeoutSeconds":20)"), script);
  auto r = openOne("x", R"("timeoutSeconds":2)", script);
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->Approve("roomy"));
  const std::string stopped = "error: the extension did not finish within 2s";
  struct Case {
    const char* q;
    std::string want;
    size_t logged = 0;  // lines the call logs
  };
  const Case cases[] = {
      {"log", "ok", 2},
      {"result", "error: the extension returned a result larger than 1048576 bytes"},
      {"text", "error: the extension returned a result larger than 1048576 bytes"},
      {"loop", stopped},
      {"bigint", stopped},
      {"search", stopped},
      {"sort", stopped},
  };
  int again = 0;
  // Runs one row; false when its call took longer than the limit allows, or a call that ends by
  // itself met its limit, which a row may show once by chance on a loaded machine (the
  // program's thread or the script's worker waits for a processor) but shows every time when the
  // limit does not hold or the call's work is not bounded.
  auto runCase = [&](const Case& c, bool last) -> bool {
    const bool stoppedByTheLimit = c.want == stopped;
    const char* id = stoppedByTheLimit ? "x" : "roomy";
    const Duration limit = stoppedByTheLimit ? seconds(2) : seconds(20);
    const std::string metLimit =
        Sprintf("error: the extension did not finish within %s", FormatDuration(limit));
    const size_t before = lines().size();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = outcome(r->run(Background(), id, Sprintf(R"({"q":%q})", c.q)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The next call loads the script again where the worker was killed: work that ends by itself.
    const std::string next = outcome(r->run(Background(), id, R"({"q":"next"})"));
    const bool overran = took >= limit + milliseconds(250);
    const bool metItsLimit = (!stoppedByTheLimit && got == metLimit) || next == metLimit;
    if ((overran || metItsLimit) && !last) {
      again++;
      return false;
    }
    EXPECT_LT(took, limit + milliseconds(250));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(lines().size() - before, c.logged);
    EXPECT_EQ(next, "fine");
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    if (!runCase(c, false)) runCase(c, true);
  }
  for (const std::string& line : lines()) EXPECT_LE(line.size(), 500u);
  RecordProperty("rows_run_again", again);
}

qv::testing::HTTPReply reply(int status, std::string body, std::string contentType = "text/plain") {
  qv::testing::HTTPReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(contentType);
  return r;
}

// http.get against a loopback server that plays api.example.com.
class HTTPRunTest : public RunTest {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<testutil::LoopbackTransport>(server_.URL(""));
    deps_.HTTP = transport_;
    deps_.CheckURL = testutil::TableCheck(
        {{"api.example.com", "93.184.216.34"}, {"private.example.com", "10.0.0.8"}});
  }

  qv::testing::HTTPServer server_;
  std::shared_ptr<testutil::LoopbackTransport> transport_;
  Deps deps_;
};

TEST_F(HTTPRunTest, RequestsAndTheirRefusals) {
  server_.Reply("GET", "/json", reply(200, R"({"t":21})", "application/json"));
  server_.Reply("GET", "/missing", reply(404, "nope"));
  qv::testing::HTTPReply moved = reply(302, "");
  moved.headers = {{"Location", "https://api.example.com/json"}};
  server_.Reply("GET", "/moved", moved);
  server_.Reply("GET", "/big", reply(200, std::string(70000, 'b')));
  server_.Reply("GET", "/exact", reply(200, std::string(65536, 'e')));
  server_.Reply("GET", "/latin1", reply(200, "caf\xe9\xe9!"));
  auto r = openOne("x", R"("network":["api.example.com","private.example.com"])", R"(
    function get(url) {
      try {
        const res = http.get(url);
        return [res.status, res.contentType.split(';')[0], res.body.length, res.truncated,
                res.body.slice(0, 12)];
      } catch (e) {
        return e.message;
      }
    }
    function run(args) {
      const urls = JSON.parse(args.q);
      return urls.map(get);
    })",
                   deps_);
  ASSERT_NE(r, nullptr);
  struct Case {
    const char* url;
    std::string want;  // JSON of what the script saw
  };
  const Case cases[] = {
      {"https://api.example.com/json", R"([200,"application/json",8,false,"{\"t\":21}"])"},
      {"  https://API.example.com/json  ", R"([200,"application/json",8,false,"{\"t\":21}"])"},
      {"https://api.example.com:443/missing", R"([404,"text/plain",4,false,"nope"])"},
      {"https://api.example.com/moved", R"([302,"text/plain",0,false,""])"},
      {"https://api.example.com/big", R"([200,"text/plain",65536,true,"bbbbbbbbbbbb"])"},
      {"https://api.example.com/exact", R"([200,"text/plain",65536,false,"eeeeeeeeeeee"])"},
      {"https://api.example.com/latin1", "[200,\"text/plain\",5,false,\"caf\uFFFD!\"]"},
      {"http://api.example.com/json", R"("http: only https URLs are allowed, got \"http\"")"},
      {"https://api.example.com:8443/json", R"("http: only port 443 is allowed, got 8443")"},
      {"https://other.example.com/json",
       R"("http: other.example.com is not one of the hosts this extension declared")"},
      {"https://private.example.com/json",
       R"("outbound: private.example.com resolves to 10.0.0.8, which is not a public address")"},
      {"https://user:pw@api.example.com/json",
       R"("outbound: credentials in the URL are not allowed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string arg = Sprintf("[%q]", c.url);
    Result<Registry::RunResult> out = r->run(Background(), "x", Sprintf(R"({"q":%q})", arg));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->Networked);
    EXPECT_EQ(out->Text, "[" + c.want + "]");
  }
  std::vector<qv::testing::HTTPRequest> seen = server_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Header("User-Agent"), "quenlith-voice");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json,text/plain;q=0.9,*/*;q=0.5");
  for (const std::string& asked : transport_->Asked()) {
    EXPECT_EQ(LowerASCII(asked).rfind("https://api.example.com", 0), 0u) << asked;
  }
}

TEST_F(HTTPRunTest, EightRequestsPerCallRefusalsIncluded) {
  server_.Reply("GET", "/json", reply(200, "{}"));
  auto r = openOne("x", R"("network":["api.example.com"])", R"(
    var atLoad;
    try { http.get('https://api.example.com/json'); } catch (e) { atLoad = e.message; }
    function run() {
      const out = [atLoad];
      for (let i = 0; i < 4; i++) {
        try { http.get('http://api.example.com/refused'); } catch (e) {}
      }
      for (let i = 0; i < 5; i++) {
        try { out.push(http.get('https://api.example.com/json').status); }
        catch (e) { out.push(e.message); }
      }
      try { http.get(42); } catch (e) { out.push(e.name + ': ' + e.message); }
      return out;
    })",
                   deps_);
  ASSERT_NE(r, nullptr);
  const std::string want =
      R"(["http: no run is active",200,200,200,200,"http: at most 8 requests per call",)"
      R"("TypeError: http.get needs a url string"])";
  EXPECT_EQ(outcome(r->run(Background(), "x", "{}")), want);
  EXPECT_EQ(outcome(r->run(Background(), "x", "{}")), want);  // eight again in the next call
}

TEST_F(HTTPRunTest, NetworkedEvenWithoutARequest) {
  auto r =
      openOne("x", R"("network":["api.example.com"])", "function run() { return 'quiet'; }", deps_);
  ASSERT_NE(r, nullptr);
  Result<Registry::RunResult> out = r->run(Background(), "x", "{}");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Networked);
}

TEST_F(HTTPRunTest, SlowServerEndsWithTheCallsLimit) {
  Event never;
  server_.Handle("GET", "/slow", [&](const qv::testing::HTTPRequest&) {
    never.Wait(server_.Done());
    return qv::testing::HTTPReply{};
  });
  auto r = openOne("x", R"("network":["api.example.com"],"timeoutSeconds":2)", R"(
    function run() {
      try { http.get('https://api.example.com/slow'); return 'answered'; }
      catch (e) { return e.message; }
    })",
                   deps_);
  ASSERT_NE(r, nullptr);
  // The request's context is a child of the call's, so the call's limit ends the wait at once;
  // the script either sees the failed request or is stopped right after it.
  const std::string got = outcome(r->run(Background(), "x", "{}"));
  EXPECT_TRUE(got == "http: api.example.com did not answer within 8s" ||
              got == "error: the extension did not finish within 2s")
      << got;
  server_.Stop();
}

}  // namespace
}  // namespace qv::extension
