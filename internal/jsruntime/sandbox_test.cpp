/*
 * Tests the sandbox from the outside, through Load, Call, Set and HasFunction and the
 * sandboxInternals hooks. They cover dialect refusals and their exact error texts, syntax and
 * strict-mode failures, values crossing the boundary in both directions, interruption by a
 * deadline or a cancellation, host panics and host errors, handle numbers that name no host
 * function, and the replacement of a killed worker. Each test loads its own sandbox, mostly
 * through mustLoad. Results are read through callJSON, so one string comparison checks both the
 * shape and the values of a result.
 */
#include "internal/jsruntime/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/jsruntime/sandbox_internals.h"

namespace qv::jsruntime {
namespace {

// A null Error has no text to show, so failure messages print "<nil>" for it instead of calling
// Text.
std::string errText(const Error& err) { return err ? err.Text() : "<nil>"; }

// A failed load is recorded as a non-fatal expectation with its error text and yields nullptr, so
// every caller asserts non-null before dereferencing. Default Options give the name "plugin.js"
// and the prefix "jsruntime" that the expected texts rely on.
std::unique_ptr<Sandbox> mustLoad(std::string_view src, Setup setup = nullptr, Options opts = {}) {
  auto sb = Load(opts, src, std::move(setup));
  EXPECT_TRUE(sb) << errText(sb.error());
  return sb ? std::move(*sb) : nullptr;
}

// Runs under Background, so no deadline applies. Three outcomes collapse into one comparable
// string: the JSON text, "error: " plus the call's error, or "nojson: " plus the encoder's error
// when the call succeeded but its value has no JSON form.
std::string callJSON(Sandbox& sb, std::string_view hook, const List& args = {}) {
  Result<Value> r = sb.Call(Background(), hook, args);
  if (!r) return "error: " + r.error().Text();
  Result<std::string> j = EncodeJSON(*r);
  return j ? *j : "nojson: " + j.error().Text();
}

TEST(SandboxDialect, RefusalsNameTheWord) {
  struct Case {
    const char* name;
    const char* src;
    const char* want;  // empty: accepted
  };
  // Every source loads with default options, so each refusal carries the "jsruntime" prefix.
  // "eval.constructor" shows that the dotted name is reported before the object it hangs from.
  // "i-->0" is refused while "i-- > 0" passes, since "--" directly before ">" counts as an
  // HTML-like comment.
  const Case cases[] = {
      {"eval as a variable", "var eval = 1;", "jsruntime: eval is not available"},
      {"setTimeout as a parameter", "function f(setTimeout) {}",
       "jsruntime: setTimeout is not available"},
      {"Function as a label", "Function: for (;;) break Function;",
       "jsruntime: Function is not available"},
      {"require called", "require('fs');", "jsruntime: require is not available"},
      {"fetch read", "const f = fetch;", "jsruntime: fetch is not available"},
      {"new Promise", "new Promise(() => {});", "jsruntime: Promise is not available"},
      {"globalThis read", "globalThis.x = 1;", "jsruntime: globalThis is not available"},
      {"dotted constructor", "const a = {}; a.constructor;",
       "jsruntime: constructor is not available"},
      {"dotted __proto__", "const x = {}; x.__proto__;", "jsruntime: __proto__ is not available"},
      {"dotted prototype", "function F() {} F.prototype.x = 1;",
       "jsruntime: prototype is not available"},
      {"optional member", "const a = {}; a?.constructor;",
       "jsruntime: constructor is not available"},
      {"object keys read nothing", "const o = {eval: 1, prototype: 2, constructor() {}};", ""},
      {"class method named constructor", "class A { constructor() { this.x = 1; } } new A();", ""},
      {"class accessor named prototype", "class A { get ['x']() {} static get __proto__() {} }",
       ""},
      {"shorthand key reads the name", "const o = {prototype};",
       "jsruntime: prototype is not available"},
      {"destructuring key reads the member", "function F() {} const {prototype: p} = F;",
       "jsruntime: prototype is not available"},
      {"assignment pattern key reads the member", "let c; ({constructor: c} = {});",
       "jsruntime: constructor is not available"},
      {"HTML-like comment opening", "const a = 1; <!-- eval(1)",
       "jsruntime: HTML-like comments (<!-- and -->) are not available"},
      {"HTML-like comment at a line start", "var p = 1;\np\n--> (async function(){ await null })()",
       "jsruntime: HTML-like comments (<!-- and -->) are not available"},
      {"HTML-like comment after a block comment", "var p = 1; /*\n*/ --> Function",
       "jsruntime: HTML-like comments (<!-- and -->) are not available"},
      {"decrement directly before a greater-than", "let i = 3; while (i-->0) {}",
       "jsruntime: HTML-like comments (<!-- and -->) are not available"},
      {"decrement apart from a greater-than", "let i = 3; while (i-- > 0) {}", ""},
      {"member before its object", "eval.constructor;", "jsruntime: constructor is not available"},
      {"setInterval deep in a function", "function f() { if (1) { return () => setInterval; } }",
       "jsruntime: setInterval is not available"},
      {"async function", "async function f() {}", "jsruntime: async functions are not available"},
      {"async function expression", "const f = async function () {};",
       "jsruntime: async functions are not available"},
      {"async method", "const o = { async m() {} };",
       "jsruntime: async functions are not available"},
      {"await in an async arrow", "const f = async () => await 1;",
       "jsruntime: await is not available (there is no event loop)"},
      {"async arrow", "const f = async () => 1; f();", ""},
      {"computed names pass the check", "const o = {}; o['constructor'];", ""},
      {"text mentioning eval", "const s = 'eval(1)';", ""},
      {"generators", "function* g() { yield 1; } [...g()];", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = Load({}, c.src);
    // An empty `want` means the source must load; testing the first character is enough for a C
    // string.
    if (*c.want == '\0') {
      EXPECT_TRUE(sb) << errText(sb.error());
    } else {
      ASSERT_FALSE(sb);
      EXPECT_EQ(sb.error().Text(), c.want);
    }
  }
}

// Setup installs `mark`, and the script calls it before its refused `var eval`. The count staying
// 0 shows that the refusal came before any script code ran.
TEST(SandboxDialect, RefusedBeforeAnythingRuns) {
  std::atomic<int> calls{0};
  auto sb = Load({}, "mark(); var eval;", [&](Sandbox& s) {
    return s.Set("mark", Value::Func([&](const List&) -> Result<Value> {
                   calls++;
                   return Value();
                 }));
  });
  ASSERT_FALSE(sb);
  EXPECT_EQ(calls.load(), 0);
}

TEST(SandboxDialect, SyntaxAndStrictModeErrors) {
  struct Case {
    const char* name;
    Options opts;
    const char* src;
    const char* wantPrefix;
  };
  Options named;
  named.Name = "weather.js";
  named.Prefix = "sense";
  const Case cases[] = {
      {"parser error with the defaults",
       {},
       "var x = ;",
       "jsruntime: plugin.js: Unexpected token (1:8)"},
      {"parser error with a name and prefix", named, "if (", "sense: weather.js: Unexpected token"},
      {"with is strict-only",
       {},
       "with (Math) { max(1, 2); }",
       "jsruntime: plugin.js: SyntaxError: invalid keyword: with"},
      {"octal literal is strict-only", {}, "var n = 010;", "jsruntime: plugin.js: SyntaxError: "},
      {"invalid UTF-8",
       {},
       "var s = '\xff';",
       "jsruntime: plugin.js: the script is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = Load(c.opts, c.src);
    ASSERT_FALSE(sb);
    // rfind with position 0 looks only at the start, so it returns 0 exactly when the text begins
    // with the prefix.
    EXPECT_EQ(sb.error().Text().rfind(c.wantPrefix, 0), 0u) << sb.error().Text();
  }
}

// The walk stops 200 steps down and refuses nothing beneath; what lies there still meets a
// runtime without the refused globals.
TEST(SandboxDialect, NothingBelowTheDepthBoundIsRefused) {
  // With n brackets on each side, n=2 and inner "eval" give "var x = [[eval]];".
  auto nested = [](int n, std::string_view inner) {
    return "var x = " + std::string(n, '[') + std::string(inner) + std::string(n, ']') + ";";
  };
  // Ten levels lie well within the walk, so the name is found and refused.
  auto shallow = Load({}, nested(10, "eval"));
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().Text(), "jsruntime: eval is not available");

  // `typeof eval` reads the blanked global, whose value is undefined, so it yields "undefined"
  // rather than throwing. flat(Infinity) unwraps all 150 levels to one element.
  auto deep = mustLoad(nested(150, "typeof eval") + "function run() { return x.flat(Infinity); }");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(callJSON(*deep, "run"), R"(["undefined"])");
}

TEST(Sandbox, TopLevelRunsOnceAndFunctionsStay) {
  // The top level ran once during Load, leaving n at 1, so the first call returns 2. Arguments not
  // passed are undefined in the script and come back as null inside the array.
  auto sb = mustLoad("var n = 0; n++; function run(a, b) { n++; return [n, a, b]; }");
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(callJSON(*sb, "run", {Value::Number(1.5), Value::String("x")}), R"([2,1.5,"x"])");
  EXPECT_EQ(callJSON(*sb, "run"), R"([3,null,null])");
}

TEST(Sandbox, ValuesCrossTheBoundaryBothWays) {
  auto sb = mustLoad(R"(
    function run(rec, list, fn) {
      return {
        type: typeof rec, keys: Object.keys(rec), nested: rec.inner.deep, list: list,
        isArray: Array.isArray(list), called: fn(rec.inner.deep, 2), nothing: rec.missing,
        text: 'a<b>&c\u2028', big: 1e21, frac: 0.5, neg: -3,
      };
    })");
  ASSERT_NE(sb, nullptr);
  Value rec = Value::Object(
      {{"inner", Value::Object({{"deep", Value::String("ok")}})}, {"flag", Value::Bool(true)}});
  Value list = Value::Array({Value::Number(1), Value::Null(), Value::String("s")});
  List seen;
  Value fn = Value::Func([&](const List& args) -> Result<Value> {
    seen = args;
    return Value::String("from host");
  });
  // The expected text shows how values are exported. Keys come out sorted. 1e21 is written
  // "1e+21". The characters <, > and & and U+2028 are escaped. A missing member comes back as
  // null. Object.keys sees "flag" before "inner", although rec lists "inner" first.
  EXPECT_EQ(
      callJSON(*sb, "run", {rec, list, fn}),
      R"({"big":1e+21,"called":"from host","frac":0.5,"isArray":true,"keys":["flag","inner"],)"
      R"("list":[1,null,"s"],"neg":-3,"nested":"ok","nothing":null,)"
      R"("text":"a\u003cb\u003e\u0026c\u2028","type":"object"})");
  // The host function received the script's arguments: "ok" read through the nested object, then
  // the number 2.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].AsString(), "ok");
  EXPECT_EQ(seen[1].AsNumber(), 2);
}

TEST(Sandbox, ResultsWithoutJSONFormArriveAsOtherValues) {
  auto sb = mustLoad(R"(
    function fn() { return () => 1; }
    function cyc() { const a = {}; a.self = a; return a; }
    function sym() { return [Symbol('s')]; }
    function nan() { return {n: 0 / 0}; }
    function undef() {})");
  ASSERT_NE(sb, nullptr);
  struct Case {
    const char* hook;
    const char* want;
  };
  // Each call itself succeeds. Only EncodeJSON refuses the exported value, naming its kind, so
  // callJSON reports "nojson:".
  const Case cases[] = {
      {"fn", "nojson: jsruntime: value has no JSON form: function"},
      {"cyc", "nojson: jsruntime: value has no JSON form: cycle"},
      {"sym", "nojson: jsruntime: value has no JSON form: symbol"},
      {"nan", "nojson: jsruntime: value has no JSON form: NaN"},
      {"undef", "nojson: jsruntime: value has no JSON form: undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    EXPECT_EQ(callJSON(*sb, c.hook), c.want);
  }
}

TEST(Sandbox, CallOfWhatIsNotAFunction) {
  auto sb = mustLoad("var n = 1; Object.defineProperty(this, 'g', {get() { return () => 1; }});",
                     nullptr, [] {
                       Options o;
                       o.Prefix = "sense";
                       return o;
                     }());
  ASSERT_NE(sb, nullptr);
  // "tick" does not exist, "n" holds a number, and "g" is an accessor whose getter returns a
  // function. None of them is an own data property holding a function, so all three are refused,
  // and the error carries the custom prefix "sense".
  for (const char* hook : {"tick", "n", "g"}) {
    SCOPED_TRACE(hook);
    Result<Value> r = sb->Call(Background(), hook, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("sense: ") + hook + " is not a function");
    EXPECT_FALSE(sb->HasFunction(hook));
  }
}

TEST(Sandbox, ScriptErrorsAreReturnedUnprefixed) {
  auto sb = mustLoad("function run() {\n  const x = 1;\n  throw new TypeError('bad input');\n}");
  ASSERT_NE(sb, nullptr);
  Result<Value> r = sb->Call(Background(), "run", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "TypeError: bad input at run (plugin.js:3)");
}

TEST(Sandbox, RefusedGlobalsAreBlankUntilTheHostInstallsThem) {
  auto sb = mustLoad(
      R"(
    const g = this;
    var seen = [];
    for (const n of ['require', 'setTimeout', 'setInterval', 'Promise', 'fetch', 'eval',
                     'Function', 'globalThis', 'constructor', '__proto__', 'prototype']) {
      seen.push(n + ':' + (Object.getOwnPropertyDescriptor(g, n) ? typeof g[n] : 'absent'));
    }
    function run() { return seen; })",
      [](Sandbox& s) {
        return s.Set("fetch", Value::Func([](const List&) { return Result<Value>(Value()); }));
      });
  ASSERT_NE(sb, nullptr);
  // Every refused name exists on the global object with an undefined value, so "absent" never
  // appears. The only exception is fetch, which setup replaced with a host function before the top
  // level ran.
  EXPECT_EQ(callJSON(*sb, "run"),
            R"(["require:undefined","setTimeout:undefined","setInterval:undefined",)"
            R"("Promise:undefined","fetch:function","eval:undefined","Function:undefined",)"
            R"("globalThis:undefined","constructor:undefined","__proto__:undefined",)"
            R"("prototype:undefined"])");
}

TEST(Sandbox, EndlessTopLevelIsInterruptedAtTheLimit) {
  Options o;
  // The top-level limit is 50 ms. The error starts with the prefix and the name followed by the
  // context's own text, and Is still finds ErrDeadlineExceeded through that wrapping.
  o.Timeout = milliseconds(50);
  auto sb = Load(o, "for (;;) {}");
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().Text().rfind("jsruntime: plugin.js: context deadline exceeded", 0), 0u)
      << sb.error().Text();
  EXPECT_TRUE(Is(sb.error(), ErrDeadlineExceeded));
}

TEST(Sandbox, ParentCancellationEndsTheTopLevel) {
  auto [parent, cancel] = WithCancel(Background());
  // The parent is cancelled before Load, so the top level's context has already ended when the
  // script starts.
  cancel();
  Options o;
  o.Parent = parent;
  auto sb = Load(o, "for (;;) {}");
  ASSERT_FALSE(sb);
  EXPECT_TRUE(Is(sb.error(), ErrCanceled)) << sb.error().Text();
}

TEST(Sandbox, InterruptedCallLeavesTheSandboxUsable) {
  auto sb = mustLoad(
      "var calls = 0; function spin() { calls++; for (;;) {} } "
      "function count() { return calls; }");
  ASSERT_NE(sb, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
  Result<Value> r = sb->Call(ctx, "spin", {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Text().rfind("context deadline exceeded", 0), 0u);
  // A count of 1 shows that the script's variable survived the interruption. A killed and replaced
  // worker would have rerun the top level and reset `calls` to 0.
  EXPECT_EQ(callJSON(*sb, "count"), "1");
}

TEST(Sandbox, CancellationFromAnotherThreadInterruptsACall) {
  auto sb = mustLoad("function spin() { for (;;) {} }");
  ASSERT_NE(sb, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  // The cancellation arrives from another thread after 20 ms, while Call blocks this one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  Result<Value> r = sb->Call(ctx, "spin", {});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Sandbox, HostPanicBecomesAnErrorThatNoScriptCanCatch) {
  auto sb = mustLoad(R"(
    var after = 0;
    function run() {
      try { boom(); } catch (e) { after = 1; } finally { after = 2; }
      after = 3;
    }
    function check() { return after; })",
                     [](Sandbox& s) {
                       return s.Set("boom", Value::Func([](const List&) -> Result<Value> {
                                      throw std::runtime_error("the host broke");
                                    }));
                     });
  ASSERT_NE(sb, nullptr);
  Result<Value> r = sb->Call(Background(), "run", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "jsruntime: plugin panicked: the host broke");
  // Neither catch nor finally set `after`: the panic ends the step without any script handler
  // running. The sandbox still answers the next call.
  EXPECT_EQ(callJSON(*sb, "check"), "0");
}

TEST(Sandbox, PanicDuringTheTopLevelFailsLoading) {
  auto sb = Load({}, "boom();", [](Sandbox& s) {
    // A thrown int has no what(), so the panic text reads "unknown exception". During Load it is
    // wrapped once more in "<prefix>: <name>:".
    return s.Set("boom", Value::Func([](const List&) -> Result<Value> { throw 42; }));
  });
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().Text(),
            "jsruntime: plugin.js: jsruntime: plugin panicked: unknown exception");
}

TEST(Sandbox, HostErrorsAreThrownIntoTheScript) {
  auto sb = mustLoad(R"(
    function run() {
      const out = [];
      try { fail('plain'); } catch (e) { out.push(e instanceof TypeError, e.message); }
      try { fail('type'); } catch (e) { out.push(e instanceof TypeError, e.message); }
      return out;
    })",
                     [](Sandbox& s) {
                       return s.Set("fail", Value::Func([](const List& a) -> Result<Value> {
                                      // An error built with New reaches the script as a plain
                                      // Error, and TypeError reaches it as a TypeError. Each keeps
                                      // its message text.
                                      if (a[0].AsString() == "type") return TypeError("needs text");
                                      return New("http: no run is active");
                                    }));
                     });
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(callJSON(*sb, "run"), R"([false,"http: no run is active",true,"needs text"])");
}

// The worker names a host function by its handle's number, and is as untrusted as its script:
// a number that is no handle the program gave out (not whole, out of range, not a number)
// reaches no host function, and is never converted where the conversion is undefined.
TEST(Sandbox, NumbersThatAreNoHandleReachNoHostFunction) {
  auto sb = mustLoad("function run() { return 1; }", [](Sandbox& s) {
    return s.Set(
        "host", Value::Func([](const List&) -> Result<Value> { return Value::String("reached"); }));
  });
  ASSERT_NE(sb, nullptr);
  // Handle 1 is the one given out for `host`, so it reaches the function.
  Result<Value> r = sandboxInternals::CallHandle(*sb, 1, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AsString(), "reached");
  const double inf = std::numeric_limits<double>::infinity();
  // These numbers are NaN, the infinities, negatives, zero, fractions (1 + 2^-52 is just above 1
  // and not whole), and a whole number above 2^53. The values 2^64 and ±1e300 lie outside any
  // 64-bit integer, where a cast would be undefined. Each one must fail with the same text.
  for (double n : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -1.0, 0.0, 0.5, 1.5,
                   1.0 + 0x1p-52, 0x1p53 + 2, 0x1p64, 1e300, -1e300}) {
    SCOPED_TRACE(n);
    r = sandboxInternals::CallHandle(*sb, n, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "jsruntime: the host function is no longer available");
  }
}

TEST(Sandbox, SetupErrorFailsLoading) {
  auto sb = Load({}, "1", [](Sandbox&) { return New("no network for you"); });
  ASSERT_FALSE(sb);
  // The setup error's text is kept, behind the prefix and the script name.
  EXPECT_EQ(sb.error().Text(), "jsruntime: plugin.js: no network for you");
}

TEST(Sandbox, SetReplacesAGlobalAndNeverRunsAScriptSetter) {
  auto sb = mustLoad(R"(
    var hits = 0;
    Object.defineProperty(this, 'x', {set(v) { hits++; }, get() { return 'getter'; },
                                      configurable: true});
    function run() { return [x, hits]; })");
  ASSERT_NE(sb, nullptr);
  // A null Error means success. Set defines over the accessor rather than assigning, so the setter
  // never runs (hits stays 0) and the getter is gone.
  EXPECT_FALSE(sb->Set("x", Value::String("host")));
  EXPECT_EQ(callJSON(*sb, "run"), R"(["host",0])");
  auto frozen = mustLoad("Object.defineProperty(this, 'ro', {value: 1});");
  ASSERT_NE(frozen, nullptr);
  // defineProperty without flags makes `ro` non-writable and non-configurable, so Set returns an
  // error.
  EXPECT_TRUE(frozen->Set("ro", Value::Number(2)));
}

// A worker killed at its limit inside native work (a text search that never polls, repeated so
// that only the limit ends it) is replaced by the next call: the script is loaded again and its
// top level runs again between the globals the host set before and after it first ran (a global
// set while no worker lived included), so the host's functions still answer while what the
// script kept in its own variables starts afresh.
TEST(Sandbox, AKilledWorkerComesBackWithTheHostsGlobals) {
  // atTop records whether `early` existed while the top level ran. In stuck the text contains no
  // 'b', so each search scans all 8 MiB and never matches, and only the kill can end the call.
  auto sb = mustLoad(R"(
    var calls = 0;
    const atTop = typeof early;
    function info() {
      calls++;
      return [calls, atTop, early(), late, typeof whileDead === 'undefined' ? null : whileDead];
    }
    function stuck() {
      const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b';
      for (;;) t.indexOf(n);
    })",
                     [](Sandbox& s) {
                       return s.Set("early", Value::Func([](const List&) -> Result<Value> {
                                      return Value::String("host");
                                    }));
                     });
  ASSERT_NE(sb, nullptr);
  // `late` is set after the first top-level run. The next two calls count 1 and 2 in the same
  // worker.
  ASSERT_FALSE(sb->Set("late", Value::String("after")));
  EXPECT_EQ(callJSON(*sb, "info"), R"([1,"function","host","after",null])");
  EXPECT_EQ(callJSON(*sb, "info"), R"([2,"function","host","after",null])");

  // The stuck call, and how long it took.
  auto stuck = [&sb]() -> std::pair<Result<Value>, Duration> {
    // The stuck call gets 100 ms, and its wall time is measured around Call alone.
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    Result<Value> r = sb->Call(ctx, "stuck", {});
    const Duration took = std::chrono::steady_clock::now() - start;
    cancel();
    return {std::move(r), took};
  };
  auto [r, took] = stuck();
  // The test allows 250 ms of grace beyond the 100 ms limit. If a first attempt took longer, the
  // info call must still show a fresh worker (count 1), and stuck is timed once more.
  // RecordProperty marks that rerun in the test output.
  if (took >= milliseconds(100 + 250)) {
    // Once by chance on a loaded machine, where the program's thread waits for a processor;
    // every time when the kill does not come in time. A fresh worker is loaded first, as before.
    EXPECT_EQ(callJSON(*sb, "info"), R"([1,"function","host","after",null])");
    std::tie(r, took) = stuck();
    RecordProperty("run_again", 1);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("context deadline exceeded", 0), 0u) << r.error().Text();
  EXPECT_LT(took, milliseconds(100 + 250));

  // `whileDead` is set after the kill and before any new worker exists. The next call shows a
  // fresh count, `early` present at the top level again, `late` kept, and 7 delivered.
  ASSERT_FALSE(sb->Set("whileDead", Value::Number(7)));
  EXPECT_EQ(callJSON(*sb, "info"), R"([1,"function","host","after",7])");
}

TEST(Sandbox, MemoryBombAndDeepRecursionEndAsErrors) {
  Options o;
  // A 16 MiB heap cap makes the bomb of 64 KiB strings hit the limit quickly. The recursion hits
  // the stack quota instead, and `ok` shows the sandbox still answers after both.
  o.MemoryLimit = 16u << 20;
  auto sb = mustLoad(R"(
    function bomb() { const a = []; for (;;) a.push('x'.repeat(65536) + a.length); }
    function deep(n) { return deep(n + 1) + 1; }
    function ok() { return 'fine'; })",
                     nullptr, o);
  ASSERT_NE(sb, nullptr);
  Result<Value> r = sb->Call(Background(), "bomb", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("out of memory"), std::string::npos) << r.error().Text();
  r = sb->Call(Background(), "deep", {Value::Number(0)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stack overflow"), std::string::npos) << r.error().Text();
  EXPECT_EQ(callJSON(*sb, "ok"), R"("fine")");
}

}  // namespace
}  // namespace qv::jsruntime
