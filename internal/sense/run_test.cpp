/*
 * Tests one run of a sense: how an emitted object becomes an Observation, the per-run caps on
 * emits and logs, which `ctx` members a manifest grants, the system, secret, state and HTTP
 * facilities, failing ticks, hostile scripts held to their time and memory, and the TTL check at
 * the inbox. The SenseRunTest fixture's `load` parses a manifest, loads the script into a sandbox
 * and wires `deps_` to a fake inbox, mutex-guarded log and missing-secret records, a file state in
 * a temp directory, fake secrets and metrics, and a fake clock. `run` goes through RunOnce, while
 * `call` invokes a named hook with a fresh `ctx` so its return value can be read. Either may be
 * used only after `load`, which sets `sb_`.
 */
#include "internal/sense/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/timefmt.h"
#include "internal/sense/fake_inbox_test.h"
#include "internal/sense/registry.h"
#include "internal/settings/errors.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/resources.h"
#include "internal/testing/temp_dir.h"

namespace qv::sense {
namespace {

using jsruntime::Value;

// Builds the manifest JSON by concatenation under the fixed id "host-health": `capabilities` is
// inserted raw and `extra` is appended after a comma as further top-level members. A parse failure
// records a test failure and returns a default Manifest so the caller can go on.
Manifest manifest(const std::string& capabilities = "{}", const std::string& extra = "") {
  Result<Manifest> m = ParseManifest(R"({"id":"host-health","name":"H","capabilities":)" +
                                     capabilities + (extra.empty() ? "" : "," + extra) + "}");
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Manifest{};
}

// Each row's Observation is flattened to one pipe-joined string, so a single comparison covers
// every field. Rows with no valid expiry show the default of 300 s. Severity "loud" falls back to
// "info". In the evidence list the bare string is skipped, and an entry whose kind is not a text
// yields an empty kind and ref ("=;").
TEST(ObservationFrom, Table) {
  const Manifest m = manifest();
  // Exactly 1,700,000,000 s after the epoch. The "everything given" row's expiresAt lies ten
  // minutes later, hence its expected offset of 600.
  const Time now = FromUnixNano(1'700'000'000'000'000'000);
  struct Case {
    const char* name;
    Value raw;
    // "status|id|source|kind|scope|severity|summary|expiry offset in s|evidence", or "invalid"
    std::string want;
  };
  // Shorthands that keep the table rows readable: `obj` wraps a record as an object Value, and `s`
  // makes a string Value.
  auto obj = [](jsruntime::Record r) { return Value::Object(std::move(r)); };
  auto s = [](const char* v) { return Value::String(v); };
  const Case cases[] = {
      {"defaults of an active observation",
       obj({{"id", s("d1")}, {"source", s("disk")}, {"summary", s("low")}}),
       "active|d1|host-health/disk|notice|-|info|low|300|"},
      {"source already namespaced",
       obj({{"id", s("d1")}, {"source", s("host-health/disk")}, {"summary", s("x")}}),
       "active|d1|host-health/disk|notice|-|info|x|300|"},
      {"source equal to the id",
       obj({{"id", s("d1")}, {"source", s("host-health")}, {"summary", s("x")}}),
       "active|d1|host-health|notice|-|info|x|300|"},
      {"resolved needs no summary",
       obj({{"id", s("d1")}, {"source", s("disk")}, {"status", s("resolved")}}),
       "resolved|d1|host-health/disk|||info||300|"},
      {"active without summary", obj({{"id", s("d1")}, {"source", s("disk")}}), "invalid"},
      {"other status",
       obj({{"id", s("d1")}, {"source", s("d")}, {"summary", s("x")}, {"status", s("gone")}}),
       "invalid"},
      {"status not a text",
       obj({{"id", s("d1")},
            {"source", s("d")},
            {"summary", s("x")},
            {"status", Value::Number(1)}}),
       "invalid"},
      {"id of another type",
       obj({{"id", Value::Number(1)}, {"source", s("d")}, {"summary", s("x")}}), "invalid"},
      {"everything given",
       obj({{"id", s("m1")},
            {"source", s("memory")},
            {"summary", s("high")},
            {"kind", s("pressure")},
            {"scope", s("host")},
            {"severity", s("critical")},
            {"expiresAt", s("2023-11-14T22:23:20Z")},
            {"evidence", Value::Array({obj({{"kind", s("metric")}, {"ref", s("mem")}}), s("skip"),
                                       obj({{"kind", Value::Number(3)}})})}}),
       "active|m1|host-health/memory|pressure|host|critical|high|600|metric=mem;=;"},
      {"unparsable expiry ignored",
       obj({{"id", s("d1")},
            {"source", s("d")},
            {"summary", s("x")},
            {"expiresAt", s("soon")},
            {"severity", s("loud")}}),
       "active|d1|host-health/d|notice|-|info|x|300|"},
      {"source too long after the prefix",
       obj({{"id", s("d1")}, {"source", Value::String(std::string(60, 's'))}, {"summary", s("x")}}),
       "invalid"},
      {"id too long",
       obj({{"id", Value::String(std::string(129, 'i'))}, {"source", s("d")}, {"summary", s("x")}}),
       "invalid"},
      {"not an object", Value::Array({}), "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row is "invalid" exactly when observationFrom returns nothing.
    std::optional<Observation> o = observationFrom(c.raw, now, m);
    std::string got = "invalid";
    if (o) {
      std::string ev;
      for (const Evidence& e : o->Evidence) ev += e.Kind + "=" + e.Ref + ";";
      // The expiry offset is the duration divided by one second, truncated to whole seconds. A 600
      // s gap prints as "600".
      got = Sprintf("%s|%s|%s|%s|%s|%s|%s|%d|%s", o->Status, o->ID, o->Source, o->Kind, o->Scope,
                    o->Severity, o->Summary,
                    static_cast<int64_t>((o->ExpiresAt - now) / seconds(1)), ev);
      // Every valid row is stamped with `now` and carries the manifest id as its origin, whatever
      // its source says.
      EXPECT_EQ(o->ObservedAt, now);
      EXPECT_EQ(o->Origin.Primitive, "host-health");
    }
    EXPECT_EQ(got, c.want);
  }
}

// Fixed figures for ctx.sys.
class fakeMetrics final : public MetricsReader {
 public:
  // Fixed load averages, ordered one, five and fifteen minutes. Script code sees them as `one`,
  // `five` and `fifteen`.
  Result<LoadAverages> CPU() override { return LoadAverages{0.5, 0.25, 0.125}; }
  Result<MemoryFigures> Memory() override { return MemoryFigures{1000, 950, 50, 95}; }
  // Only "/" is a known volume. Any other path returns an error, which the script sees as an empty
  // object.
  Result<DiskFigures> Disk(const std::string& path) override {
    if (path != "/") return New("no such volume");
    return DiskFigures{10'000'000'000, 4'000'000'000, 60};
  }
};

class fakeSecrets final : public SecretStore {
 public:
  // Only "token" has a value. Any other name gets settings::ErrKeyNotFound, which is what makes a
  // declared secret count as missing.
  Result<std::string> Get(const std::string& name) const override {
    if (name == "token") return std::string("s3cret");
    return settings::ErrKeyNotFound;
  }
};

// One sense loaded from a script with the given capabilities, and the record of a run.
class SenseRunTest : public ::testing::Test {
 protected:
  // Each call replaces the manifest, the sandbox and the Deps callbacks, so one test may load
  // several scripts in turn. The state file keeps its path in the temp directory across loads
  // within a test.
  Error load(const std::string& capabilities, const std::string& script,
             const std::string& extra = "") {
    m_ = manifest(capabilities, extra);
    Result<std::unique_ptr<jsruntime::Sandbox>> sb = Load(script, m_);
    if (!sb) return sb.error();
    sb_ = std::move(*sb);
    // Emits reach the fake inbox, whose Accepted and Results lists the tests inspect.
    deps_.Sink = [this](const Observation& o) { inbox_->PostObservation(o); };
    // Log lines and missing-secret names are appended under `mu_`, because the header allows these
    // callbacks from any thread and the tests read them from the test thread.
    deps_.Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    deps_.Counts = std::make_shared<Counts>();
    deps_.State = NewFileState(tmp_.Join("state.json"));
    deps_.Secrets = std::make_shared<fakeSecrets>();
    deps_.Metrics = std::make_shared<fakeMetrics>();
    deps_.OnSecretMissing = [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mu_);
      missing_.push_back(name);
    };
    deps_.clock = &clock_;
    // The HTTP capability exists only when the manifest declares hosts. Its null transport leaves
    // the capability to make a plain client of its own.
    if (!m_.Hosts().empty()) deps_.HTTP = newHTTPCapability(m_.Hosts(), nullptr);
    return nullptr;
  }
  // No deadline comes from this context, so only the sandbox's own timeout bounds the run.
  Error run() { return RunOnce(Background(), *sb_, deps_, m_); }
  // Calls the hook directly with a newly made `ctx`. Unlike RunOnce, this does not zero the
  // counters, and it hands back whatever the hook returns.
  Result<Value> call(const std::string& hook) {
    return sb_->Call(Background(), hook, {newContext(deps_, m_)});
  }

  qv::testing::TempDir tmp_;
  qv::testing::FakeClock clock_;
  std::shared_ptr<testutil::FakeInbox> inbox_ = std::make_shared<testutil::FakeInbox>(clock_);
  Manifest m_;
  std::unique_ptr<jsruntime::Sandbox> sb_;
  Deps deps_;
  std::mutex mu_;
  std::vector<std::string> logs_;     // guarded by mu_
  std::vector<std::string> missing_;  // guarded by mu_
};

// Of the 18 well-formed emits, 16 are taken and 2 exceed maxEmitsPerCall. The string, the array
// and the object without a summary are also refused, so EmitDropped is 2 + 3 = 5. Logs likewise
// give 20 kept and 2 dropped.
TEST_F(SenseRunTest, EmitAndLogCapsPerRun) {
  ASSERT_FALSE(load("{}", R"(
    function tick(ctx) {
      for (let i = 0; i < 18; i++) ctx.emit({id: 'e' + i, source: 's', summary: 'n'});
      ctx.emit('not an object');
      ctx.emit([]);
      ctx.emit({id: 'x', source: 's'});
      for (let i = 0; i < 22; i++) ctx.log('line ' + i);
    })"));
  ASSERT_FALSE(run());
  EXPECT_EQ(deps_.Counts->Emits, 16);
  EXPECT_EQ(deps_.Counts->EmitDropped, 5);
  EXPECT_EQ(deps_.Counts->Logs, 20);
  EXPECT_EQ(deps_.Counts->LogDropped, 2);
  EXPECT_EQ(inbox_->Accepted().size(), 16u);
  ASSERT_FALSE(run());  // the counters start again with every run
  EXPECT_EQ(deps_.Counts->Emits, 16);
  EXPECT_EQ(inbox_->Accepted().size(), 32u);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(logs_.size(), 40u);
  EXPECT_EQ(logs_[19], "line 19");
}

// With no capabilities, `ctx` has only emit and log, and `sys` and `state` are undefined. With
// everything granted, the test expects the keys in alphabetical order, and `sys` offers only the
// two declared readers.
TEST_F(SenseRunTest, ContextHasOnlyWhatIsGranted) {
  ASSERT_FALSE(load("{}", R"(
    function tick(ctx) { return Object.keys(ctx).concat([typeof ctx.sys, typeof ctx.state]); })"));
  Result<Value> r = call("tick");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*jsruntime::EncodeJSON(*r), R"(["emit","log","undefined","undefined"])");
  ASSERT_FALSE(load(R"({"sys":["cpu","disk"],"state":true,"secrets":["token"],"http":["a.io"]})",
                    R"(function tick(ctx) { return [Object.keys(ctx), Object.keys(ctx.sys)]; })"));
  r = call("tick");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*jsruntime::EncodeJSON(*r),
            R"([["emit","http","log","secrets","state","sys"],["cpu","disk"]])");
}

// The secret "api-key" is declared but unknown to the store: it returns null and is reported
// through OnSecretMissing. "other" is undeclared: it also returns null, but no report is made.
// disk('/nowhere') fails in the fake and comes back as {}.
TEST_F(SenseRunTest, SystemFiguresAndSecrets) {
  ASSERT_FALSE(load(R"({"sys":["cpu","memory","disk"],"secrets":["token","api-key"]})", R"(
    function tick(ctx) {
      return [ctx.sys.cpu(), ctx.sys.memory(), ctx.sys.disk('/'), ctx.sys.disk('/nowhere'),
              ctx.secrets.get('token'), ctx.secrets.get('api-key'), ctx.secrets.get('other')];
    })"));
  Result<Value> r = call("tick");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*jsruntime::EncodeJSON(*r),
            R"([{"fifteen":0.125,"five":0.25,"one":0.5},)"
            R"({"availableBytes":50,"totalBytes":1000,"usedBytes":950,"usedPercent":95},)"
            R"({"freeBytes":4000000000,"totalBytes":10000000000,"usedPercent":60},{},)"
            R"("s3cret",null,null])");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(missing_,
            (std::vector<std::string>{"api-key"}));  // the undeclared name records nothing
}

// Runs the seeded example script against the fake figures: 4,000,000,000 free bytes on "/" and 95%
// of memory used. The example must yield exactly two observations, disk first and memory second,
// with these summaries.
TEST_F(SenseRunTest, TheExampleSenseNamesTheRootFileSystem) {
  ASSERT_FALSE(SeedExamples(tmp_.Join("senses")));
  Result<std::string> script = ReadFile(tmp_.Join("senses/host-health/sense.js"), 1 << 16);
  ASSERT_TRUE(script) << script.error().Text();
  ASSERT_FALSE(load(R"({"sys":["memory","disk"]})", *script));
  ASSERT_FALSE(run());  // 4 GB free of "/", memory 95% used
  std::vector<std::string> summaries;
  for (const Observation& o : inbox_->Accepted()) summaries.push_back(o.Summary);
  EXPECT_EQ(summaries,
            (std::vector<std::string>{"根分区（/）只剩 4.0 GB 可用空间", "内存已用 95%"}));
}

// A failed set throws into the script and leaves earlier keys untouched. That is why `n.count`
// still reads 3 after the two refused writes: a 70,000-character text exceeds maxStateBytes, and a
// function has no JSON form.
TEST_F(SenseRunTest, StateIsOneBoundedObject) {
  ASSERT_FALSE(load(R"({"state":true})", R"(
    function tick(ctx) {
      const out = [ctx.state.get('missing')];
      ctx.state.set('n', {count: 3, list: [1, 'a']});
      out.push(ctx.state.get('n'));
      try { ctx.state.set('big', 'x'.repeat(70000)); } catch (e) { out.push(e.message); }
      try { ctx.state.set('f', () => 1); } catch (e) { out.push(e.message); }
      out.push(ctx.state.get('n').count);
      return out;
    })"));
  Result<Value> r = call("tick");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*jsruntime::EncodeJSON(*r),
            R"([null,{"count":3,"list":[1,"a"]},"sense: state would exceed 65536 bytes",)"
            R"("jsruntime: value has no JSON form: function",3])");
  Result<std::string> file = ReadFile(tmp_.Join("state.json"), 1 << 20);
  ASSERT_TRUE(file);
  // The file holds one JSON object containing only the key that was set successfully.
  EXPECT_EQ(*file, R"({"n":{"count":3,"list":[1,"a"]}})");
  // A malformed file reads as empty and is replaced at the next write.
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("state.json"), "{broken"));
  ASSERT_TRUE(call("tick"));
}

// A 404 or a 302 comes back to the script as an ordinary answer, not as an error. The redirect is
// not followed, so its body is empty. The base URL is spliced into the script's source as a
// literal.
TEST_F(SenseRunTest, HTTPAnswersAndRefusals) {
  qv::testing::HTTPServer server;
  qv::testing::HTTPReply missing;
  missing.status = 404;
  missing.body = "not here";
  server.Reply("GET", "/missing", missing);
  qv::testing::HTTPReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  server.Reply("GET", "/moved", moved);
  qv::testing::HTTPReply ok;
  ok.body = "fine";
  server.Reply("GET", "/ok", ok);
  const std::string base = server.URL("");  // http://127.0.0.1:port
  ASSERT_FALSE(load(R"({"http":["127.0.0.1"]})", R"(
    function fetch1(ctx, url, headers) {
      try { const r = ctx.http.get(url, headers); return [r.status, r.body]; }
      catch (e) { return e.message; }
    }
    function probe(ctx) {
      const b = ')" + base + R"(';
      return [
        fetch1(ctx, b + '/missing'),
        fetch1(ctx, b + '/moved'),
        fetch1(ctx, b + '/ok', {'x-api-key': 'k1'}),
        fetch1(ctx, 'ftp://127.0.0.1/x'),
        fetch1(ctx, 'http://user@127.0.0.1/x'),
        fetch1(ctx, 'http://example.com/x'),
        fetch1(ctx, b + '/ok', {'x-evil': 'a\r\nInjected: yes'}),
        fetch1(ctx, b + '/ok', {'x-evil\r\nInjected': 'yes'}),
      ];
    })"));
  Result<Value> r = call("probe");
  ASSERT_TRUE(r) << r.error().Text();
  const jsruntime::List& got = r->AsList();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(*jsruntime::EncodeJSON(got[0]), R"([404,"not here"])");
  EXPECT_EQ(*jsruntime::EncodeJSON(got[1]), R"([302,""])");
  EXPECT_EQ(*jsruntime::EncodeJSON(got[2]), R"([200,"fine"])");
  // The refusals are the ftp scheme, user information in the URL, an undeclared host, and a CR/LF
  // in a header value or a header name. Each one reaches the script as a thrown message.
  EXPECT_EQ(got[3].AsString(), R"(sense: http: "ftp://127.0.0.1/x" is not an http URL)");
  EXPECT_EQ(got[4].AsString(), "sense: http: credentials in the URL are not allowed");
  EXPECT_EQ(got[5].AsString(), R"(sense: http: "example.com" is not a declared host)");
  EXPECT_EQ(got[6].AsString().rfind("sense: http: net: invalid header field", 0), 0u)
      << got[6].AsString();
  EXPECT_EQ(got[7].AsString().rfind("sense: http: net: invalid header field", 0), 0u)
      << got[7].AsString();
  std::vector<qv::testing::HTTPRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);  // nothing with a CR or LF left the program
  // The script sent the header name in lower case, yet the server sees the canonical "X-Api-Key".
  EXPECT_EQ(seen[2].Header("X-Api-Key"), "k1");
}

// A script without `tick` fails at run time. A thrown Error reports the script name "<id>.js". A
// call to eval is refused as early as load.
TEST_F(SenseRunTest, TickMissingOrThrowing) {
  ASSERT_FALSE(load("{}", "function nope() {}"));
  EXPECT_EQ(run().Text(), "sense: tick is not a function");
  ASSERT_FALSE(load("{}", "function tick() { throw new Error('broken'); }"));
  EXPECT_EQ(run().Text(), "Error: broken at tick (host-health.js)");
  Error refused = load("{}", "function tick() { eval('1'); }");
  EXPECT_EQ(refused.Text(), "sense: eval is not available");
}

// Hostile runs through the sense's own facilities: payloads that repeat one large text, and
// native work that never returns to script code (repeated for ever where one piece of it could
// end within the limit on a fast machine). Every run ends within its limit and a little more,
// what is refused is refused by its size before anything is encoded or posted, the process
// keeps its memory, and the same sandbox runs again afterwards. The rows the limit must stop run
// under 1 s; the rows that end by themselves get ten times as long, many times what they take on
// a quiet machine, so that a busy one does not turn their answer into the limit's error.
TEST_F(SenseRunTest, HostileRunsEndWithinTheirLimitAndKeepMemory) {
  // `emits` and `dropped` are the expected counters after the run. Both default to zero for rows
  // that emit nothing.
  struct Case {
    const char* name;
    std::string body;  // of tick(ctx); `s` is a text of 1 MiB
    std::string err;   // part of the run's error; empty: the run succeeds
    int emits = 0;
    int dropped = 0;
  };
  // The wording RunOnce gives a run stopped by a one-second manifest timeout.
  const std::string limitText = "sense: host-health did not finish within 1s";
  const int stopSeconds = 1, roomySeconds = 10;
  const Case cases[] = {
      {"state.set repeating one large text", "ctx.state.set('k', new Array(1000).fill(s));",
       "sense: state would exceed 65536 bytes"},
      {"state.set of a record repeating one large text",
       "const o = {}; for (let i = 0; i < 1000; i++) o['k' + i] = s; ctx.state.set('k', o);",
       "sense: state would exceed 65536 bytes"},
      {"state.set of one large text", "ctx.state.set('k', s);",
       "sense: state would exceed 65536 bytes"},
      {"emits of large summaries",
       "const huge = 'y'.repeat(8 << 20); "
       "for (let i = 0; i < 16; i++) ctx.emit({id: 'e' + i, source: 's', summary: huge});",
       "", 0, 16},
      {"emit past the size bound",
       "ctx.emit({id: 'a', source: 's', summary: 'z'.repeat(70000)}); "
       "ctx.emit({id: 'b', source: 's', summary: 'fits'});",
       "", 1, 1},
      {"log arguments repeating one large text", "ctx.log(...new Array(1000).fill(s));", ""},
      {"log of a list repeating one large text", "ctx.log(new Array(1000).fill(s));", ""},
      {"native loop over a huge array-like", "[].includes.call({length: 2 ** 53 - 1}, 1);",
       limitText},
      {"sort of a huge array-like",
       "const o = {length: 2 ** 32 - 1}; for (;;) Array['proto' + 'type'].sort.call(o);",
       limitText},
      {"join of a huge array-like", "[].join.call({length: 2 ** 53 - 1}, '');", limitText},
      {"text search that never polls",
       "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; for (;;) t.indexOf(n);",
       limitText},
      {"sort of references to one large text",
       "const a = new Array(16384).fill(s); for (;;) a.sort();", limitText},
  };
  // Seeds the state file, so that each state row can check afterwards that its refused write left
  // the file byte for byte unchanged.
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("state.json"), R"({"keep":1})"));
  // Baseline resident memory. The test later requires growth across all rows to stay under 64 MiB.
  const long startRSS = qv::testing::SettledResidentBytes();
  long peakRSS = startRSS;
  Duration mostOver{0};
  int again = 0;
  // Runs one row; false when its run took longer than the limit allows, or work that ends by
  // itself (a row's run, loading the script again after its worker was killed) met its limit,
  // which a row may show once by chance on a loaded machine (the program's thread or the
  // script's worker waits for a processor) but shows every time when the limit does not hold or
  // the row's work is not bounded.
  auto runCase = [&](const Case& c, bool last) -> bool {
    const bool stoppedByTheLimit = c.err == limitText;
    // Every row's script defines a 1 MiB global `s` (1 << 20 characters) and an `after` hook. Rows
    // the limit must stop get 1 s; the others get 10 s.
    Error loaded =
        load(R"({"state":true})",
             "const s = 'x'.repeat(1 << 20);\n"
             "function tick(ctx) { " +
                 c.body + " }\nfunction after() { return 'after'; }",
             Sprintf(R"("timeoutSeconds":%d)", stoppedByTheLimit ? stopSeconds : roomySeconds));
    EXPECT_FALSE(loaded) << loaded.Text();
    if (loaded) return true;
    // The run's own context carries the manifest timeout as well, so both bounds apply.
    auto [ctx, cancel] = WithTimeout(Background(), m_.Timeout);
    const auto start = std::chrono::steady_clock::now();
    Error err = RunOnce(ctx, *sb_, deps_, m_);
    const Duration took = std::chrono::steady_clock::now() - start;
    cancel();
    // The same sandbox answers again: a killed worker is replaced, which loads the script anew.
    Result<Value> after = sb_->Call(Background(), "after", {});
    // The script works in its worker process; the run waits real time for it.
    const bool overran = took >= m_.Timeout + milliseconds(250);
    // A row meant to finish by itself should never hit the deadline. The same holds for the
    // `after` call, which may have to reload the script into a fresh worker.
    const bool metItsLimit = (!stoppedByTheLimit && Is(err, ErrDeadlineExceeded)) ||
                             (!after && Is(after.error(), ErrDeadlineExceeded));
    // The first attempt of a row that overran or met its limit is thrown away along with its log
    // lines. The second attempt is asserted whatever happens.
    if ((overran || metItsLimit) && !last) {
      again++;
      std::lock_guard<std::mutex> lock(mu_);
      logs_.clear();
      return false;
    }
    EXPECT_LT(took, m_.Timeout + milliseconds(250));
    mostOver = std::max(mostOver, took - m_.Timeout);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(err);
      if (err) {
        EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
      }
    }
    if (stoppedByTheLimit) {
      EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    }
    EXPECT_EQ(deps_.Counts->Emits, c.emits);
    EXPECT_EQ(deps_.Counts->EmitDropped, c.dropped);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Whatever size the logged arguments had, each accepted line stays below twice
      // jsruntime::maxExportBytes.
      for (const std::string& line : logs_) EXPECT_LT(line.size(), jsruntime::maxExportBytes * 2);
      logs_.clear();
    }
    EXPECT_EQ(*ReadFile(tmp_.Join("state.json"), 1 << 20), R"({"keep":1})");
    EXPECT_TRUE(after) << after.error().Text();
    if (after) {
      EXPECT_EQ(after->AsString(), "after");
    }
    // The sandbox is released before memory is sampled, so the reading includes what remains after
    // teardown.
    sb_.reset();
    peakRSS = std::max(peakRSS, qv::testing::PeakResidentBytes());
    peakRSS = std::max(peakRSS, qv::testing::SettledResidentBytes());
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets at most one repeat, and only after a first attempt that overran or met its
    // limit.
    if (!runCase(c, false)) runCase(c, true);
  }
  // 64l << 20 is 67,108,864 bytes of allowed growth, measured across every row and its repeats.
  EXPECT_LT(peakRSS - startRSS, 64l << 20);
  // Recorded figures for the test report: how far past the limit the slowest row ran, how many
  // rows were repeated, and the growth in KiB.
  RecordProperty("cases", static_cast<int>(std::size(cases)));
  RecordProperty("most_over_limit_ms", static_cast<int>(mostOver / milliseconds(1)));
  RecordProperty("rows_run_again", again);
  RecordProperty("rss_growth_kib", static_cast<int>((peakRSS - startRSS) >> 10));
}

// With ttlSeconds 7200, the emit without expiresAt receives a two-hour default expiry, which the
// fake inbox refuses as invalid. The emit whose expiry is 30 minutes after the fake clock's now is
// accepted.
TEST_F(SenseRunTest, LongTTLMakesActiveEmitsInvalidAtTheInbox) {
  ASSERT_FALSE(load("{}",
                    R"(function tick(ctx) {
                         ctx.emit({id: 'a', source: 's', summary: 'x'});
                         ctx.emit({id: 'b', source: 's', summary: 'y', expiresAt: ')" +
                        FormatRFC3339Nano(clock_.Now() + minutes(30), 0) + R"('});
                       })",
                    R"("ttlSeconds":7200)"));
  ASSERT_FALSE(run());
  EXPECT_EQ(inbox_->Results(), (std::vector<std::string>{"invalid", "accepted"}));
}

}  // namespace
}  // namespace qv::sense
