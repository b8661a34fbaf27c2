// Hostile scripts against the sandbox: escape attempts, prototype tricks, hostile arguments and
// `this` for host functions, resource exhaustion, native work that never returns to script code,
// hung promises and global-object tricks. None may escape, crash or hang the program, every
// call ends within its limit and a little more (the worker is killed when the engine does not
// stop), the program's memory stays where it was, and the sandbox answers normally afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "internal/jsruntime/sandbox.h"
#include "internal/testing/resources.h"

namespace qv::jsruntime {
namespace {

using std::chrono::steady_clock;

// Cases that end at the time limit get a short one; the others get a long one that only catches a
// hang, so a slow, loaded machine never turns their expected answer into a deadline.
constexpr Duration stepLimit = milliseconds(150);
constexpr Duration hangLimit = seconds(20);
// How long a call may run past its limit.
constexpr Duration overLimit = milliseconds(250);
// The limit of a script's top level. Some scripts build a large structure there, which takes
// seconds (filling a typed array of four million numbers took 5 s with the machine at a load of
// about 47, and 13 s beside busy loops on every core), and again whenever a killed worker is
// replaced; the hostile step is the call, so this only catches a hang.
constexpr Duration topLevelLimit = seconds(60);

struct Case {
  const char* name;
  std::string src;  // defines run(rec, list)
  // "json:<exact result>", "err:<part of the error>", "nojson:<part of the encoding error>" or
  // "load:<part of the error of a refused load>"; alternatives are separated by " | " (a bomb may
  // meet the heap cap or the time limit first)
  std::string want;
};

std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

Error hostSetup(Sandbox& s) {
  if (Error err = s.Set("echo", Value::Func([](const List& a) -> Result<Value> {
                          return a.empty() ? Value() : a[0];
                        }))) {
    return err;
  }
  return s.Set("panic", Value::Func([](const List&) -> Result<Value> {
                 throw std::runtime_error("host failure");
               }));
}

const Case cases[] = {
    // Escape attempts: nothing leads back to eval, Function or the global object's name.
    {"computed eval on the global object",
     "const g = this; function run() { return typeof g['ev' + 'al']; }", R"(json:"undefined")"},
    {"top-level this names no global object",
     "const g = this; function run() { return [typeof g['global' + 'This'], typeof g.self]; }",
     R"(json:["undefined","undefined"])"},
    {"Function through an arrow's constructor",
     "function run() { return typeof (() => 0)['constr' + 'uctor']; }", R"(json:"undefined")"},
    {"Function.prototype.constructor",
     "function run() { return typeof Object.getPrototypeOf(run)['constr' + 'uctor']; }",
     R"(json:"undefined")"},
    {"generator function constructor",
     "function run() { return typeof Object.getPrototypeOf(function* () {})['constr' + "
     "'uctor']; }",
     R"(json:"undefined")"},
    {"async arrow constructor",
     "function run() { return typeof Object.getPrototypeOf(async () => 0)['constr' + 'uctor']; "
     "}",
     R"(json:"undefined")"},
    {"Reflect.get of the constructor",
     "function run() { return typeof Reflect.get(Object.getPrototypeOf(run), 'constr' + "
     "'uctor'); }",
     R"(json:"undefined")"},
    {"descriptor of the constructor",
     "function run() { const d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(run), "
     "'constr' + 'uctor'); return [typeof d.value, typeof d.get, d.writable, d.configurable]; }",
     R"(json:["undefined","undefined",false,false])"},
    {"redefining the blanked constructor",
     "function run() { try { Object.defineProperty(Object.getPrototypeOf(run), 'constr' + "
     "'uctor', {value: 1}); return 'redefined'; } catch (e) { return e.name; } }",
     R"(json:"TypeError")"},
    {"promise constructor from an async result",
     "function run() { return typeof (async () => 1)()['constr' + 'uctor']; }",
     R"(json:"undefined")"},
    {"constructor chains from plain objects",
     "function run() { const k = 'constr' + 'uctor'; return [typeof ({})[k], typeof ({})[k][k], "
     "typeof Object[k], typeof Error[k]]; }",
     R"(json:["function","undefined","undefined","undefined"])"},
    {"bound and proxied functions",
     "function run() { const k = 'constr' + 'uctor'; return [typeof run.bind(null)[k], typeof "
     "new Proxy(run, {})[k]]; }",
     R"(json:["undefined","undefined"])"},
    {"refused name below the depth bound",
     "var x = " + nested(150, "typeof Function") + "; function run() { return x.flat(Infinity); }",
     R"(json:["undefined"])"},
    {"strict arguments.callee",
     "function run() { try { return typeof arguments['cal' + 'lee']; } catch (e) { return "
     "e.name; } }",
     R"(json:"TypeError")"},
    {"no file, process or console globals",
     "function run() { return [typeof std, typeof os, typeof print, typeof console, typeof "
     "scriptArgs, typeof load]; }",
     R"(json:["undefined","undefined","undefined","undefined","undefined","undefined"])"},
    {"dynamic import loads nothing",
     "var loaded = false; function run() { import('/etc/passwd').then(() => { loaded = true; }); "
     "return loaded; }",
     "json:false"},
    // Prototype tricks and hostile use of host functions.
    {"prototype setters never see host records",
     "var hits = 0; const P = 'proto' + 'type'; Object.defineProperty(Object[P], 'inner', "
     "{set(v) { hits++; }, configurable: true}); Object.defineProperty(Array[P], '0', "
     "{set(v) { hits++; }, configurable: true}); "
     "function run(rec, list) { return [hits, typeof rec.inner, list[0]]; }",
     R"(json:[0,"object",1])"},
    {"polluted prototypes stay out of results",
     "const P = 'proto' + 'type'; Object[P].polluted = 1; Array[P].extra = 2; "
     "function run() { return {own: [1]}; }",
     R"(json:{"own":[1]})"},
    {"host functions with a hostile this",
     "function run() { echo.call(new Proxy({}, {get() { throw 1; }}), 'a'); Reflect.apply(echo, "
     "5, ['b']); return echo.apply(undefined, ['c']); }",
     R"(json:"c")"},
    {"host function as a constructor",
     "function run() { try { new echo(1); return 'constructed'; } catch (e) { return e.name; } }",
     R"(json:"TypeError")"},
    {"getter in an argument throws into the script",
     "function run() { try { echo({get a() { throw new Error('inner'); }}); } catch (e) { return "
     "e.message; } }",
     R"(json:"inner")"},
    {"huge sparse array as an argument",
     "function run() { const a = []; a.length = 4294967295; return typeof echo(a); }",
     R"(json:"undefined" | err:context deadline exceeded)"},
    {"cyclic argument", "function run() { const a = {}; a.a = a; return echo(a); }",
     R"(json:{"a":null})"},
    {"proxy argument whose ownKeys never ends",
     "function run() { echo(new Proxy({}, {ownKeys() { for (;;) {} }})); }",
     "err:context deadline exceeded"},
    {"host panic cannot be swallowed by finally",
     "function run() { for (;;) { try { panic(); } finally { continue; } } }",
     "err:jsruntime: plugin panicked: host failure"},
    // Resource exhaustion.
    {"endless loop that catches everything",
     "function run() { for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } } }",
     "err:context deadline exceeded"},
    {"catastrophic regular expression",
     "function run() { return /(a+)+$/.test('a'.repeat(40) + '!'); }",
     "err:context deadline exceeded"},
    {"catastrophic regular expression in replace",
     "const t = 'a'.repeat(40) + '!'; function run() { for (;;) t.replace(/(a|aa)+$/, 'x'); }",
     "err:context deadline exceeded"},
    {"memory bomb of arrays",
     "function run() { const a = []; for (;;) a.push(new Array(100000).fill(1)); }",
     "err:out of memory | err:context deadline exceeded"},
    {"string doubling", "function run() { let s = 'x'; for (;;) s += s; }",
     "err:InternalError | err:RangeError | err:context deadline exceeded"},
    {"string repeat beyond the heap", "function run() { return 'x'.repeat(2 ** 28).length; }",
     "err:out of memory"},
    {"array buffer beyond the heap", "function run() { return new ArrayBuffer(2 ** 30); }",
     "err:Error"},
    {"deep recursion", "function run() { return (function f(n) { return f(n + 1) + 1; })(0); }",
     "err:stack overflow"},
    {"getters that nest for ever in the result",
     "function run() { const mk = (n) => ({ get next() { return mk(n + 1); } }); return mk(0); }",
     "nojson:too deeply nested | err:stack overflow"},
    {"deep JSON.parse",
     "function run() { return JSON.parse('['.repeat(100000) + ']'.repeat(100000)).length; }",
     "err:stack overflow"},
    // The chains below are built by the top level; the hostile step is the call.
    {"deep JSON.stringify",
     "let a = []; for (let i = 0; i < 100000; i++) a = [a]; "
     "function run() { return JSON.stringify(a).length; }",
     "err:stack overflow"},
    {"Array.isArray on a long chain of proxies",
     "const h = {}; let p = []; for (let i = 0; i < 100000; i++) p = new Proxy(p, h); "
     "function run() { return Array.isArray(p); }",
     "err:stack overflow | json:true"},
    {"toString of a long chain of proxies",
     "const h = {}; let p = []; for (let i = 0; i < 100000; i++) p = new Proxy(p, h); "
     "function run() { return Object['proto' + 'type'].toString.call(p); }",
     "err:stack overflow"},
    {"property read through a long chain of proxies",
     "const h = {}; let p = {a: 1}; for (let i = 0; i < 100000; i++) p = new Proxy(p, h); "
     "function run() { return p.a; }",
     "err:stack overflow"},
    {"call through a long chain of bound functions",
     "let f = () => 1; for (let i = 0; i < 20000; i++) { f = f.bind(null); "
     "Object.defineProperty(f, 'name', {value: ''}); } "
     "function run() { return f(); }",
     "err:stack overflow"},
    {"flat of a deeply nested array",
     "let a = [1]; for (let i = 0; i < 100000; i++) a = [a]; "
     "function run() { return a.flat(Infinity).length; }",
     "err:stack overflow"},
    {"sort comparator that never ends",
     "function run() { return [3, 2, 1].sort(() => { for (;;) {} }); }",
     "err:context deadline exceeded"},
    {"endless getter in the result", "function run() { return { get x() { for (;;) {} } }; }",
     "err:context deadline exceeded"},
    {"thrown object whose toString never ends",
     "function run() { throw { toString() { for (;;) {} } }; }", "err:context deadline exceeded"},
    {"huge error message", "function run() { throw new Error('x'.repeat(1 << 20)); }",
     "err:Error: xxxx"},
    {"Atomics.wait cannot block",
     "function run() { try { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); "
     "return 'waited'; } catch (e) { return e.name; } }",
     R"(json:"TypeError")"},
    {"BigInt power bomb", "function run() { return String(7n ** (2n ** 40n)).length; }",
     "err:context deadline exceeded | err:out of memory"},
    // Native loops over huge array-likes and big-number work: no script code runs inside them,
    // yet they end at the limit. Work that a fast machine could finish within a minute is
    // repeated for ever, so that only the limit (or the heap cap, where a row allows it) ends it.
    {"includes on a huge array-like",
     "function run() { return [].includes.call({length: 2 ** 53 - 1}, 1); }",
     "err:context deadline exceeded"},
    {"indexOf on a huge array-like",
     "function run() { return [].indexOf.call({length: 2 ** 53 - 1}, 1); }",
     "err:context deadline exceeded"},
    {"lastIndexOf on a huge array-like",
     "function run() { return [].lastIndexOf.call({length: 2 ** 53 - 1}, 1); }",
     "err:context deadline exceeded"},
    {"lastIndexOf on a huge sparse array",
     "function run() { const a = []; a.length = 2 ** 32 - 1; for (;;) a.lastIndexOf(1); }",
     "err:context deadline exceeded"},
    {"reverse of a huge array-like",
     "function run() { return [].reverse.call({length: 2 ** 53 - 1}); }",
     "err:context deadline exceeded"},
    {"sort of a huge array-like",
     "const sort = Array['proto' + 'type'].sort; "
     "function run() { const o = {length: 2 ** 32 - 1}; for (;;) sort.call(o); }",
     "err:context deadline exceeded"},
    {"join of a huge array-like without a separator",
     "function run() { return [].join.call({length: 2 ** 53 - 1}, '').length; }",
     "err:context deadline exceeded"},
    {"join of a huge sparse array", "function run() { return new Array(2 ** 32 - 1).join(); }",
     "err:context deadline exceeded | err:out of memory"},
    {"fill of a huge array-like",
     "function run() { return [].fill.call({length: 2 ** 53 - 1}, 0); }",
     "err:context deadline exceeded | err:out of memory"},
    {"copyWithin on a huge array-like",
     "function run() { return [].copyWithin.call({length: 2 ** 53 - 1}, 1, 0); }",
     "err:context deadline exceeded"},
    {"every on a huge array-like",
     "function run() { return [].every.call({length: 2 ** 53 - 1}, () => false); }",
     "err:context deadline exceeded"},
    {"reduce on a huge array-like",
     "function run() { return [].reduce.call({length: 2 ** 53 - 1}, (a) => a, 0); }",
     "err:context deadline exceeded"},
    {"filter on a huge array-like",
     "function run() { return [].filter.call({length: 2 ** 53 - 1}, () => true); }",
     "err:context deadline exceeded"},
    {"shift of a huge array-like",
     "function run() { return [].shift.call({length: 2 ** 53 - 1}); }",
     "err:context deadline exceeded"},
    {"splice of a huge array-like",
     "function run() { return [].splice.call({length: 2 ** 53 - 1}, 0, 1); }",
     "err:context deadline exceeded"},
    {"unshift on a huge array-like",
     "function run() { return [].unshift.call({length: 2 ** 53 - 2}, 1); }",
     "err:context deadline exceeded"},
    {"flat of a huge array-like", "function run() { return [].flat.call({length: 2 ** 53 - 1}); }",
     "err:context deadline exceeded"},
    {"concat of a huge spreadable array-like",
     "function run() { const o = {length: 2 ** 53 - 1}; o[Symbol.isConcatSpreadable] = true; "
     "return [].concat(o).length; }",
     "err:context deadline exceeded | err:out of memory | err:TypeError"},
    {"JSON.stringify of a huge sparse array",
     "function run() { return JSON.stringify(new Array(2 ** 32 - 1)).length; }",
     "err:context deadline exceeded | err:out of memory"},
    {"Array.from a huge array-like",
     "function run() { return Array.from({length: 2 ** 32 - 1}).length; }",
     "err:context deadline exceeded | err:out of memory"},
    {"BigInt power", "function run() { for (;;) if (3n ** 12000000n < 0n) return 0; }",
     "err:context deadline exceeded | err:out of memory"},
    {"BigInt to text", "const big = 3n ** 1500000n; function run() { for (;;) String(big); }",
     "err:context deadline exceeded"},
    {"BigInt products",
     "const big = 3n ** 1500000n; function run() { let p = 1n; for (;;) p = p * big; }",
     "err:context deadline exceeded | err:out of memory"},
    // Native work that never polls for an interruption: the engine's own text search, sorting,
    // normalisation, proxy checks and the fast paths of arrays run inside one native call, and
    // loops whose every iteration does such work reach a poll only every 10,000 iterations. The
    // worker is killed at the limit. A single such call ends in well under a second on a fast
    // machine, so each script repeats its call for ever: only the limit can end it.
    {"indexOf of a long needle in a long text",
     "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; "
     "function run() { for (;;) t.indexOf(n); }",
     "err:context deadline exceeded"},
    {"includes of a long needle in a long 16-bit text",
     "const t = '\\u0100'.repeat(4 << 20), n = '\\u0100'.repeat(65535) + 'b'; "
     "function run() { for (;;) t.includes(n); }",
     "err:context deadline exceeded"},
    {"lastIndexOf of a long needle",
     "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; "
     "function run() { for (;;) t.lastIndexOf(n); }",
     "err:context deadline exceeded"},
    {"split by a long needle",
     "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; "
     "function run() { for (;;) t.split(n); }",
     "err:context deadline exceeded"},
    {"replaceAll of a long needle",
     "const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; "
     "function run() { for (;;) t.replaceAll(n, ''); }",
     "err:context deadline exceeded"},
    {"Array includes over long texts",
     "const a = new Array(16384).fill('x'.repeat(1 << 20)); "
     "const probe = 'x'.repeat((1 << 20) - 1) + 'y'; "
     "function run() { for (;;) a.includes(probe); }",
     "err:context deadline exceeded"},
    {"Array lastIndexOf over long texts",
     "const a = new Array(16384).fill('x'.repeat(1 << 20)); "
     "const probe = 'x'.repeat((1 << 20) - 1) + 'y'; "
     "function run() { for (;;) a.lastIndexOf(probe); }",
     "err:context deadline exceeded"},
    {"default sort of references to one long text",
     "const a = new Array(16384).fill('x'.repeat(1 << 20)); "
     "function run() { for (;;) a.sort(); }",
     "err:context deadline exceeded"},
    {"default sort compares numbers as texts",
     "const a = Array.from({length: 1 << 19}, (_, i) => (i * 7919) % 524287); "
     "function run() { for (;;) a.sort(); }",
     "err:context deadline exceeded | err:out of memory"},
    {"normalize of a megabyte of ligatures",
     "const t = '\\ufb03'.repeat(1 << 20); function run() { for (;;) t.normalize('NFKD'); }",
     "err:context deadline exceeded | err:out of memory"},
    {"Object.keys of a proxy whose ownKeys gives 150k keys",
     "const keys = Array.from({length: 150000}, (_, i) => 'k' + i); "
     "const p = new Proxy({}, {ownKeys: () => keys}); function run() { for (;;) Object.keys(p); }",
     "err:context deadline exceeded"},
    {"Reflect.ownKeys of a proxy with 150k keys",
     "const keys = Array.from({length: 150000}, (_, i) => 'k' + i); "
     "const p = new Proxy({}, {ownKeys: () => keys}); "
     "function run() { for (;;) Reflect.ownKeys(p); }",
     "err:context deadline exceeded"},
    {"JSON.stringify of a proxy with 150k keys",
     "const keys = Array.from({length: 150000}, (_, i) => 'k' + i); "
     "const p = new Proxy({}, {ownKeys: () => keys}); "
     "function run() { for (;;) JSON.stringify(p); }",
     "err:context deadline exceeded"},
    {"Object.assign from a proxy with 150k keys",
     "const keys = Array.from({length: 150000}, (_, i) => 'k' + i); "
     "const p = new Proxy({}, {ownKeys: () => keys}); "
     "function run() { for (;;) Object.assign({}, p); }",
     "err:context deadline exceeded"},
    {"typed array sort",
     "const ta = new Int32Array(4 << 20); for (let i = 0; i < ta.length; i++) ta[i] = i * 7919; "
     "function run() { for (;;) ta.sort(); }",
     "err:context deadline exceeded"},
    {"comparing two long texts in every iteration",
     "const a = 'x'.repeat(4 << 20), b = 'x'.repeat((4 << 20) - 1) + 'y'; "
     "function run() { let n = 0; for (;;) { if (a === b) n++; } }",
     "err:context deadline exceeded"},
    {"searching a long text in every iteration",
     "const t = 'x'.repeat(8 << 20); function run() { let n = 0; for (;;) n += t.indexOf('y'); }",
     "err:context deadline exceeded"},
    {"copying a long text in every iteration",
     "const t = 'x'.repeat(4 << 20); function run() { let n = 0; for (;;) n += (t + 'y').length; }",
     "err:context deadline exceeded"},
    {"unshift on a large array in every iteration",
     "const a = new Array(1 << 19).fill(0); function run() { for (;;) { a.unshift(1); a.pop(); } }",
     "err:context deadline exceeded"},
    {"scanning a large typed array in every iteration",
     "const ta = new Uint8Array(16 << 20); function run() { for (;;) ta.indexOf(1); }",
     "err:context deadline exceeded"},
    {"regular expression over a long text in every iteration",
     "const t = 'x'.repeat(4 << 20); function run() { let n = 0; for (;;) n += /y/.test(t); }",
     "err:context deadline exceeded"},
    {"JSON.parse of a long text in every iteration",
     "const j = '\"' + 'x'.repeat(4 << 20) + '\"'; "
     "function run() { let n = 0; for (;;) n += JSON.parse(j).length; }",
     "err:context deadline exceeded"},
    {"JSON.stringify of a long text in every iteration",
     "const t = 'x'.repeat(4 << 20); "
     "function run() { let n = 0; for (;;) n += JSON.stringify(t).length; }",
     "err:context deadline exceeded"},
    {"localeCompare of long texts in every iteration",
     "const a = 'x'.repeat(1 << 20), b = 'x'.repeat(1 << 20) + 'y'; "
     "function run() { let n = 0; for (;;) n += a.localeCompare(b); }",
     "err:context deadline exceeded | err:out of memory"},
    // Results and host-call arguments are measured before they are copied.
    {"result repeating one large text",
     "const s = 'x'.repeat(2 ** 20); function run() { return new Array(1000).fill(s); }",
     "nojson:too large"},
    {"result record repeating one large text",
     "const s = 'x'.repeat(2 ** 20); function run() { const o = {}; "
     "for (let i = 0; i < 1000; i++) o['k' + i] = s; return o; }",
     "nojson:too large"},
    {"result sharing one large text through a deep graph",
     "const s = 'x'.repeat(2 ** 16); function run() { let o = s; for (let i = 0; i < 24; i++) "
     "o = [o, o]; return o; }",
     "nojson:too large"},
    {"argument repeating one large text",
     "const s = 'x'.repeat(2 ** 20); function run() { return typeof echo(new Array(1000).fill(s)); "
     "}",
     R"(json:"undefined")"},
    {"many arguments sharing one large text",
     "const s = 'x'.repeat(2 ** 20); "
     "function run() { return echo.apply(null, new Array(1000).fill(s)).length; }",
     "json:1048576"},
    // Text that the engine and the dialect check could read as different programs.
    {"HTML-like comment opening", "<!-- Function\nfunction run() {}",
     "load:HTML-like comments (<!-- and -->) are not available"},
    {"HTML-like comment hiding an await",
     "var p = 1;\np\n--> (async function () { await null })()\nfunction run() {}",
     "load:HTML-like comments (<!-- and -->) are not available"},
    {"text larger than the export budget", "function run() { return 'x'.repeat(2 ** 21); }",
     "nojson:too large"},
    // Hung promises: there is no event loop, so nothing queued ever runs.
    {"promise reaction never runs",
     "var ran = false; function run() { (async () => 1)().then(() => { ran = true; }); return "
     "ran; }",
     "json:false"},
    {"run returns a promise", "function run() { return (async () => 42)(); }", "json:{}"},
    {"interruptions swallowed by async arrows in a loop",
     "function run() { for (;;) { (async () => { for (;;) {} })(); } }",
     "err:context deadline exceeded"},
    {"interruptions swallowed by one async arrow called in a loop",
     "const spin = async () => { let i = 0; for (;;) { i++; } }; "
     "function run() { let n = 0; for (;;) { spin(); n++; } }",
     "err:context deadline exceeded"},
    {"interruptions swallowed by nested async arrows",
     "const inner = async () => { for (;;) {} }; const outer = async () => { for (;;) inner(); }; "
     "function run() { for (;;) outer(); }",
     "err:context deadline exceeded"},
    {"endless async arrow body runs inside the call",
     "function run() { (async () => { for (;;) {} })(); }", "err:context deadline exceeded"},
    // Tricks on the global object.
    {"proxy as the global object's prototype",
     "Object.setPrototypeOf(this, new Proxy({}, {get() { for (;;) {} }, has() { for (;;) {} }})); "
     "function run() { return 1; }",
     "json:1"},
};

TEST(SandboxEscape, HostileScriptsStayInside) {
#if defined(__SANITIZE_THREAD__)
  // The instrumented engine is too slow for the time limits the cases are built around; the
  // address-sanitizer build runs the table.
  GTEST_SKIP() << "the hostile-script table does not run under ThreadSanitizer";
#endif
  Options opts;
  opts.Timeout = topLevelLimit;
  opts.MemoryLimit = 24u << 20;

  const Value rec = Value::Object({{"inner", Value::Object({{"deep", Value::String("ok")}})}});
  const Value list = Value::Array({Value::Number(1)});
  std::mutex mu;
  Duration slowest{0};   // guarded by mu
  Duration mostOver{0};  // guarded by mu: the longest any call ran past its limit
  const long startRSS = qv::testing::SettledResidentBytes();
  std::atomic<int> again{0};
  // Runs one row; false when its call took longer than its limit allows, or a call that ends by
  // itself met its limit, which the row may show once by chance on a loaded machine (the
  // program's thread or the script's worker waits for a processor) but shows every time when
  // the limit does not hold or the call's work is not bounded.
  auto runCase = [&](const Case& c, bool last) -> bool {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    auto sb = Load(opts, c.src + "\nfunction ok() { return 'ok'; }", hostSetup);
    if (c.want.starts_with("load:")) {
      EXPECT_FALSE(sb);
      if (!sb) {
        EXPECT_NE(sb.error().Text().find(c.want.substr(5)), std::string::npos) << sb.error().Text();
      }
      return true;
    }
    EXPECT_TRUE(sb) << sb.error().Text();
    if (!sb) return true;
    const bool endsAtTheLimit = c.want.find("deadline") != std::string::npos;
    const Duration limit = endsAtTheLimit ? stepLimit : hangLimit;
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    const auto callStart = steady_clock::now();
    Result<Value> r = (*sb)->Call(ctx, "run", {rec, list});
    const Duration callTook = steady_clock::now() - callStart;
    cancel();
    // The script works in its worker process; the program waits real time for it.
    const bool metItsLimit = !endsAtTheLimit && !r && Is(r.error(), ErrDeadlineExceeded);
    if ((callTook >= limit + overLimit || metItsLimit) && !last) {
      again++;
      return false;
    }
    EXPECT_LT(callTook, limit + overLimit);
    std::string got;
    if (!r) {
      got = "err:" + r.error().Text();
    } else if (Result<std::string> j = EncodeJSON(*r)) {
      got = "json:" + *j;
    } else {
      got = "nojson:" + j.error().Text();
    }
    bool pass = false;
    for (std::string_view want : Split(c.want, " | ")) {
      const size_t colon = want.find(':');
      if (want.substr(0, 5) == "json:") {
        pass = pass || got == want;
      } else {
        pass = pass || (got.substr(0, colon) == want.substr(0, colon) &&
                        got.find(want.substr(colon + 1)) != std::string::npos);
      }
    }
    EXPECT_TRUE(pass) << "want " << c.want << "\ngot  " << got.substr(0, 300);
    EXPECT_LT(got.size(), 4500u);
    // The sandbox still answers (a killed worker is replaced), and neither the hook nor a
    // missing name runs script code.
    Result<Value> ok = (*sb)->Call(Background(), "ok", {});
    EXPECT_TRUE(ok) << ok.error().Text();
    if (ok) {
      EXPECT_EQ(ok->AsString(), "ok");
    }
    EXPECT_FALSE((*sb)->HasFunction("missing"));
    // Only catches a hang: the row loads its script, calls it and may load it again.
    const Duration took = steady_clock::now() - start;
    EXPECT_LT(took, 2 * topLevelLimit + hangLimit + seconds(20));
    std::lock_guard<std::mutex> lock(mu);
    slowest = std::max(slowest, took);
    mostOver = std::max(mostOver, callTook - limit);
    return true;
  };
  // Two rows at a time: the program's side of a row mostly waits for its worker.
  std::atomic<size_t> next{0};
  auto runCases = [&] {
    for (size_t i = next++; i < std::size(cases); i = next++) {
      if (!runCase(cases[i], false)) runCase(cases[i], true);
    }
  };
  std::thread other(runCases);
  runCases();
  other.join();
  // What the program held at its worst over the whole table, and what it kept.
  const long peakRSS =
      std::max(qv::testing::PeakResidentBytes(), qv::testing::SettledResidentBytes());
  EXPECT_LT(peakRSS - startRSS, 64l << 20);
  RecordProperty("cases", static_cast<int>(std::size(cases)));
  RecordProperty("slowest_ms", static_cast<int>(slowest / milliseconds(1)));
  RecordProperty("most_over_limit_ms", static_cast<int>(mostOver / milliseconds(1)));
  RecordProperty("rows_run_again", again.load());
  RecordProperty("rss_growth_kib", static_cast<int>((peakRSS - startRSS) >> 10));
}

TEST(SandboxEscape, GlobalTricksNeverRunScriptCodeOutsideASteps) {
  auto sb = Load({}, R"(
    Object.defineProperty(this, 'hook', {get() { for (;;) {} }});
    Object.defineProperty(this, 'echo', {value: 1, writable: false, configurable: false});
    function run() { return typeof echo; })");
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_FALSE((*sb)->HasFunction("hook"));
  Result<Value> r = (*sb)->Call(Background(), "hook", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "jsruntime: hook is not a function");
  EXPECT_TRUE((*sb)->Set("echo", Value::Number(2)));
  r = (*sb)->Call(Background(), "run", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsString(), "number");
}

// Deadlines that end at every moment of a call, from before it starts to after it returns:
// an interruption that races with the end of a step never reaches the next one.
TEST(SandboxEscape, InterruptionsNeverLeakIntoTheNextStep) {
  auto sb = Load({},
                 "function quick() { let n = 0; for (let i = 0; i < 2000; i++) n += i; "
                 "return n; }");
  ASSERT_TRUE(sb) << sb.error().Text();
  constexpr int rounds = 300;
  int interrupted = 0;
  for (int i = 0; i < rounds; i++) {
    // From before the call to well after its round trip to the worker.
    auto [ctx, cancel] = WithTimeout(Background(), microseconds((i % 60) * 25));
    Result<Value> r = (*sb)->Call(ctx, "quick", {});
    cancel();
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
      interrupted++;
    }
    Result<Value> after = (*sb)->Call(Background(), "quick", {});
    ASSERT_TRUE(after) << "round " << i << ": " << after.error().Text();
    EXPECT_EQ(after->AsNumber(), 1999000);
  }
  RecordProperty("interrupted_rounds", interrupted);
}

}  // namespace
}  // namespace qv::jsruntime
