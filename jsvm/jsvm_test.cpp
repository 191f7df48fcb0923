#include "jsvm/jsvm.h"

#include "jsvm/compile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"
#include "tests/support/eventually.h"

namespace nb::jsvm {
namespace {

using namespace std::chrono_literals;
using service::clock::ManualClock;

json::Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The JSON text of a result (integers and whole doubles read alike).
std::string Text(const errors::Result<json::Value>& r) {
  if (!r) return "error: " + r.error().Error();
  auto t = json::MarshalValue(*r);
  return t ? *t : "unencodable";
}

class JsvmTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> Make(Options o = {}, std::vector<LibrarySource> libs = {}) {
    auto rt = Runtime::New({.Script = o, .Clock = clock, .Libraries = std::move(libs)});
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().Error());
    return rt ? *rt : nullptr;
  }
  // Runs fn on a thread while moving the clock forward a second at a time,
  // until it ends: the run can only end through the clock or its own work.
  template <class F>
  void WhileTimePasses(F fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(tests::Eventually([&] {
      clock->Advance(1s);
      return done.load();
    }));
    t.join();
  }
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(service::clock::TimePoint(std::chrono::seconds(1'700'000'000)));
};

TEST_F(JsvmTest, ScriptFailuresHaveTheirCodes) {
  auto rt = Make();
  struct Case {
    const char* script;
    std::int64_t code;
    const char* text;  // in the error's text
  } cases[] = {
      {"function handler( { return 1 }", kCodeScript, "SyntaxError"},
      {"throw new Error('at the top')", kCodeScript, "at the top"},
      {"var x = 1", kCodeNoHandler, "脚本函数handler未找到"},
      {"var handler = 5", kCodeNoHandler, "脚本函数handler未找到"},
      {"function handler() { throw new TypeError('boom') }", kCodeHandler, "TypeError: boom"},
      {"function handler() { null.x }", kCodeHandler, "TypeError"},
  };
  for (const auto& c : cases) {
    auto r = rt->Run("p1", c.script, {});
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Code, c.code) << c.script;
    EXPECT_EQ(r.error().StatusCode, 400) << c.script;
    EXPECT_NE(r.error().Error().find(c.text), std::string::npos) << c.script << ": " << r.error().Error();
  }
  // A script that failed to run is not kept; the two whose handler threw are.
  EXPECT_EQ(rt->CachedVMs(), 2u);
}

TEST_F(JsvmTest, ResultsBecomePlainValues) {
  auto rt = Make();
  struct Case {
    const char* body;
    json::Value want;
  } cases[] = {
      {"return 3", json::Value(3LL)},
      {"return 2 + 0.5", json::Value(2.5)},
      {"return -0", json::Value(0LL)},
      {"return Math.pow(2, 53)", json::Value(9007199254740992LL)},
      {"return 1e300", json::Value(1e300)},
      {"return 'text'", json::Value("text")},
      {"return true", json::Value(true)},
      {"return null", json::Value()},
      {"return undefined", json::Value()},
      {"return function () {}", json::Value()},
      {"return [1, 'a', [true]]", json::Value(json::Array{json::Value(1LL), json::Value("a"),
                                                          json::Value(json::Array{json::Value(true)})})},
      {"return {a: {b: 1.5}, c: []}",
       json::Value(json::Map{{"a", json::Value(json::Map{{"b", json::Value(1.5)}})}, {"c", json::Value(json::Array{})}})},
      // Members defined by getters are read; inherited ones are not members.
      {"var o = Object.create({inherited: 1}); Object.defineProperty(o, 'g', {get: function () { return 7 }, "
       "enumerable: true}); return o",
       json::Value(json::Map{{"g", json::Value(7LL)}})},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("function handler() { ") + c.body + " }";
    auto r = rt->Run("p1", script, {});
    ASSERT_TRUE(r) << c.body << ": " << r.error().Error();
    EXPECT_EQ(*r, c.want) << c.body << ": " << json::ToDisplayString(*r);
  }
}

TEST_F(JsvmTest, ResultsDeeperThanTheLimitOrCyclicFail) {
  auto rt = Make();
  for (const char* script : {
           "function handler() { var o = {}; for (var i = 0; i < 600; i++) o = {n: o}; return o }",
           "function handler() { var o = {}; o.self = o; return o }",
           "function handler() { return {get bad() { throw new Error('getter failed') }} }",
       }) {
    auto r = rt->Run("p1", script, {});
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().Code, kCodeHandler) << script;
  }
  auto ok = rt->Run("p1", "function handler() { var o = 1; for (var i = 0; i < 500; i++) o = [o]; return o }", {});
  EXPECT_TRUE(ok) << ok.error().Error();
}

TEST_F(JsvmTest, ValuesArriveAsObjectsAndArrays) {
  auto rt = Make();
  auto r = rt->Run("p1",
                   "function handler(p, n) { return [p.a + n, p.list.length, typeof p.o, p.o.k, p.none === null] }",
                   {Parse(R"({"a": 2, "list": [1, 2, 3], "o": {"k": "v"}, "none": null})"), json::Value(40.0)});
  EXPECT_EQ(Text(r), R"([42,3,"object","v",true])");
  // this is undefined in the handler.
  auto self = rt->Run("p1", "function handler() { 'use strict'; return this === undefined }", {});
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, json::Value(true));
}

TEST_F(JsvmTest, ValuesDeeperThanTheLimitAreRefused) {
  auto rt = Make();
  json::Value deep(1.0);
  for (int i = 0; i < 600; ++i) {
    json::Array a;
    a.push_back(std::move(deep));
    deep = json::Value(std::move(a));
  }
  auto r = rt->Run("p1", "function handler(v) { return 1 }", {deep});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
  EXPECT_NE(r.error().Error().find("deeper than 512"), std::string::npos) << r.error().Error();
  // A global set from outside: kept, or refused with its own code.
  auto vm = rt->GetJsVm("p1", "g", "function handler() { return given }");
  ASSERT_TRUE(vm);
  ASSERT_TRUE((*vm)->SetObj("given", json::Value("from outside")));
  EXPECT_EQ(Text(rt->RunByIdAndScript("p1", "g", "function handler() { return given }", {})), R"("from outside")");
  auto refused = (*vm)->SetObj("given", deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, kCodeSetGlobal);
}

TEST_F(JsvmTest, StateLivesWithTheVMOfProjectAndScript) {
  auto rt = Make();
  const std::string counter = "function handler() { return (_state.n = (_state.n || 0) + 1) }";
  auto run = [&](const char* project) {
    auto r = rt->Run(project, counter, {});
    EXPECT_TRUE(r) << r.error().Error();
    return r ? r->get_int().value_or(-1) : -1;
  };
  EXPECT_EQ(run("p1"), 1);
  EXPECT_EQ(run("p1"), 2);
  EXPECT_EQ(run("p2"), 1);  // another project, another VM
  clock->Advance(299s);
  EXPECT_EQ(run("p1"), 3);  // each use restarts the lifetime
  clock->Advance(300s);
  EXPECT_EQ(run("p1"), 1);  // unused for 300 s: a new VM
  EXPECT_EQ(rt->CachedVMs(), 2u);
  // The sweep drops what expired although nobody looks it up again.
  clock->Advance(301s);
  EXPECT_EQ(run("p3"), 1);
  EXPECT_EQ(rt->CachedVMs(), 1u);
}

TEST_F(JsvmTest, TheLeastRecentlyUsedVMGoesFirst) {
  Options o;
  o.MaxVMs = 2;
  auto rt = Make(o);
  auto run = [&](const std::string& tag) {
    auto r = rt->Run("p1", "function handler() { /*" + tag + "*/ return (_state.n = (_state.n || 0) + 1) }", {});
    EXPECT_TRUE(r) << r.error().Error();
    return r ? r->get_int().value_or(-1) : -1;
  };
  EXPECT_EQ(run("a"), 1);
  EXPECT_EQ(run("b"), 1);
  EXPECT_EQ(run("a"), 2);  // a is now the most recent
  EXPECT_EQ(run("c"), 1);  // b goes
  EXPECT_EQ(rt->CachedVMs(), 2u);
  EXPECT_EQ(run("a"), 3);
  EXPECT_EQ(run("b"), 1);
}

TEST_F(JsvmTest, AChangedScriptRunsInTheSameVM) {
  auto rt = Make();
  auto first = rt->RunByIdAndScript("p1", "id1", "var kept = 'old'; function handler() { return 1 }", {});
  ASSERT_TRUE(first) << first.error().Error();
  auto second = rt->RunByIdAndScript("p1", "id1", "function handler() { return kept + '/new' }", {});
  ASSERT_TRUE(second) << second.error().Error();
  EXPECT_EQ(*second, json::Value("old/new"));
  // A changed script that fails leaves the VM with the script before it.
  auto bad = rt->RunByIdAndScript("p1", "id1", "function handler( {", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeScript);
  auto vm = rt->GetJsVm("p1", "id1", "function handler() { return kept + '/new' }");
  ASSERT_TRUE(vm);
  EXPECT_EQ((*vm)->Script, "function handler() { return kept + '/new' }");
}

TEST_F(JsvmTest, GlobalsAreTheNamedOnesOnly) {
  auto rt = Make();
  auto r = rt->Run("p1",
                   "function handler() { return [typeof _state, typeof apilib.SleepMill, typeof console.log, "
                   "typeof require, typeof crypto.getRandomValues, typeof Duktape, typeof lodash, typeof _] }",
                   {});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, Parse(R"(["object", "function", "function", "function", "function", "undefined", "undefined",
                          "undefined"])"));
  // require serves the libraries only: this runtime was given none, and
  // nothing else is there.
  for (const char* name : {"fs", "child_process", "lodash", "../packages/lodash.js"}) {
    auto q = rt->Run("p1", std::string("function handler() { return require('") + name + "') }", {});
    ASSERT_FALSE(q) << name;
    EXPECT_EQ(q.error().Code, kCodeHandler);
    EXPECT_NE(q.error().Error().find("cannot find module"), std::string::npos) << q.error().Error();
  }
}

TEST_F(JsvmTest, RandomValuesComeFromTheSystem) {
  auto rt = Make();
  auto r = rt->Run("p1",
                   "function handler() { var a = new Uint8Array(64); var b = crypto.getRandomValues(a); "
                   "var s = 0; for (var i = 0; i < a.length; i++) s += a[i]; return [b === a, s > 0] }",
                   {});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, Parse("[true, true]"));
  auto big = rt->Run("p1", "function handler() { return crypto.getRandomValues(new Uint8Array(65537)).length }", {});
  ASSERT_FALSE(big);
  auto notTyped = rt->Run("p1", "function handler() { return crypto.getRandomValues({}) }", {});
  ASSERT_FALSE(notTyped);
}

TEST_F(JsvmTest, LibrariesLoadFromBytecodeWithTheirAliases) {
  auto rt = Make({}, {
                         {"packages/buffer.js", "var Buffer = {Buffer: function Buffer() {}, kMaxLength: 9}"},
                         {"packages/lodash.js", "var lodash = {name: 'lodash'}"},
                         {"packages/crypto-js.js", "var cryptoJs = {name: 'crypto-js'}"},
                     });
  auto r = rt->Run("p1",
                   "function handler() { return [_ === lodash, CryptoJS === cryptoJs, typeof Buffer, "
                   "require('lodash').name, require('crypto-js').name, require('buffer').kMaxLength, "
                   "require('buffer').Buffer === Buffer] }",
                   {});
  EXPECT_EQ(Text(r), R"([true,true,"function","lodash","crypto-js",9,true])");
  // A library a script changes is changed in its own VM only.
  ASSERT_TRUE(rt->Run("p1", "function handler() { lodash.name = 'changed'; return 1 }", {}));
  auto other = rt->Run("p1", "function handler() { return require('lodash').name }", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, json::Value("lodash"));
}

TEST_F(JsvmTest, TheBundledLibrariesWorkUnderTheirNames) {
  auto libs = BundledLibraries();
  ASSERT_EQ(libs.size(), Libraries().size());
  for (std::size_t i = 0; i < libs.size(); ++i) EXPECT_EQ(libs[i].File, Libraries()[i].File);
  auto rt = Make({}, std::move(libs));
  ASSERT_TRUE(rt);
  struct Case {
    const char* expr;
    const char* want;  // JSON text of the result
  } cases[] = {
      {"[_ === lodash, require('lodash') === lodash, JSON.stringify(_.chunk([1, 2, 3], 2))]", R"([true,true,"[[1,2],[3]]"])"},
      {"[CryptoJS === cryptoJs, CryptoJS.MD5('abc').toString(), CryptoJS.SHA256('').toString().slice(0, 8)]",
       R"([true,"900150983cd24fb0d6963f7d28e17f72","e3b0c442"])"},
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'k'), 'k').toString(CryptoJS.enc.Utf8)", R"("secret")"},
      {"CryptoJS.lib.WordArray.random(8).sigBytes", "8"},
      {"moment.utc('2024-05-15T10:20:30Z').add(1, 'day').format('YYYY-MM-DD HH:mm')", R"("2024-05-16 10:20")"},
      {"[xmlJs.xml2js('<a x=\"1\">t</a>', {compact: true}).a._text, xmlJs.js2xml({b: {_text: 'u'}}, {compact: true})]",
       R"(["t","\u003cb\u003eu\u003c/b\u003e"])"},
      {"[formulajs === formulajsformulajs, formulajs.SUM([1, 2, 3]), formulajs.ROUND(2.345, 2)]", "[true,6,2.35]"},
      {"[iconv === iconvLite, Array.prototype.slice.call(iconv.encode('中', 'gbk')), "
       "iconv.decode(iconv.encode('中文', 'gbk'), 'gbk')]",
       R"([true,[214,208],"中文"])"},
      {"[Buffer.from('hi').toString('base64'), typeof Buffer.alloc, require('buffer').Buffer === Buffer]",
       R"(["aGk=","function",true])"},
  };
  for (const auto& c : cases) {
    auto r = rt->Run("p1", std::string("function handler() { return ") + c.expr + " }", {});
    EXPECT_EQ(Text(r), c.want) << c.expr;
  }
}

// The bundles come compiled by the build: their code must be what compiling
// the bundled text gives now, and a changed text must not be served it.
TEST_F(JsvmTest, TheBuiltCodeOfEachBundleIsItsTextCompiled) {
  duk_context* ctx = duk_create_heap_default();
  ASSERT_NE(ctx, nullptr);
  for (const auto& lib : BundledLibraries()) {
    auto built = PrebuiltLibrary(lib.File, lib.Source);
    ASSERT_TRUE(built) << lib.File;
    std::string code;
    ASSERT_TRUE(CompileLibrary(ctx, lib.File, lib.Source, code)) << code;
    EXPECT_TRUE(*built == code) << lib.File << ": " << built->size() << " bytes built, " << code.size() << " now";
    EXPECT_FALSE(PrebuiltLibrary(lib.File, lib.Source + " "));
    EXPECT_FALSE(PrebuiltLibrary("packages/other.js", lib.Source));
  }
  duk_destroy_heap(ctx);
}

TEST_F(JsvmTest, LibrariesThatFailStopTheStartOrTheVM) {
  auto bad = Runtime::New({.Clock = clock, .Libraries = {{"packages/moment.js", "var moment = {"}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Error().find("compile packages/moment.js err,"), std::string::npos) << bad.error().Error();
  auto rt = Make({}, {{"packages/moment.js", "throw new Error('no moment')"}});
  auto vm = rt->GetVm();
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().Code, kCodeLibrary);
  EXPECT_NE(vm.error().Error().find("no moment"), std::string::npos);
}

TEST_F(JsvmTest, ACaughtTimeoutKeepsFiring) {
  auto rt = Make();
  const std::string loop =
      "function handler() { var n = 0; for (;;) { try { for (;;) { n++ } } catch (e) { n++ } } }";
  errors::Result<json::Value> r;
  WhileTimePasses([&] { r = rt->Run("p1", loop, {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
  EXPECT_NE(r.error().Error().find("execution timeout"), std::string::npos) << r.error().Error();
  EXPECT_EQ(rt->CachedVMs(), 0u);  // the VM that timed out is gone

  // A script looping at its top level ends the same way, as a script failure.
  WhileTimePasses([&] { r = rt->Run("p1", "for (;;) {} function handler() {}", {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeScript);

  // So does a result whose getter loops.
  WhileTimePasses([&] { r = rt->Run("p1", "function handler() { return {get x() { for (;;) {} }} }", {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
  EXPECT_NE(r.error().Error().find("execution timeout"), std::string::npos) << r.error().Error();

  // The runtime is fine afterwards.
  auto next = rt->Run("p1", "function handler() { return 1 }", {});
  ASSERT_TRUE(next);
}

TEST_F(JsvmTest, ABacktrackingPatternEndsAtTheDeadline) {
  // The pattern runs natively, inside one call of the engine's built-in.
  auto rt = Make();
  errors::Result<json::Value> r;
  WhileTimePasses([&] {
    r = rt->Run("p1", "function handler() { try { return /(a+)+b/.test(new Array(40).join('a')) } catch (e) {} }", {});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
  EXPECT_NE(r.error().Error().find("execution timeout"), std::string::npos) << r.error().Error();
}

// Native built-ins run no bytecode: a loop whose every turn is one slow
// built-in, and one built-in call that works for minutes by itself, end at
// the deadline all the same, the timeout is logged and the VM is dropped.
TEST_F(JsvmTest, SlowBuiltInsEndAtTheDeadline) {
  std::vector<std::string> lines;
  std::mutex mu;
  logger::SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  // the output goes back however the test ends
  std::shared_ptr<void> restore(nullptr, [](void*) { logger::SetOutputStderr(); });
  auto rt = Make();
  const char* bodies[] = {
      // a growing array of one interned text: the heap stays flat
      "var a = []; for (;;) { a.push(new Array(100001).join('x')) }",
      // a scan of a long text, no property read in it
      "var s = new Array(1 << 21).join('ab'); for (;;) { s.indexOf('abc') }",
      "var t = '[' + new Array(100000).join('1,') + '1]'; for (;;) { JSON.parse(t) }",
      "var a = []; for (var i = 0; i < 100000; i++) a.push(i % 7); for (;;) { a.sort(); a.reverse() }",
      // one call working through billions of holes
      "return new Array(4294967295).join('')",
      "return Array.prototype.indexOf.call({length: 2147483647}, 1)",
      "try { return Array.prototype.lastIndexOf.call({length: 2147483647}, 1) } catch (e) { return 'caught' }",
  };
  for (const char* body : bodies) {
    const std::string script = std::string("function handler() { ") + body + " }";
    errors::Result<json::Value> r;
    WhileTimePasses([&] { r = rt->Run("p1", script, {}); });
    ASSERT_FALSE(r) << body << ": " << Text(r);
    EXPECT_EQ(r.error().Code, kCodeHandler) << body;
    EXPECT_NE(r.error().Error().find("execution timeout"), std::string::npos) << body << ": " << r.error().Error();
    EXPECT_EQ(rt->CachedVMs(), 0u) << body;
  }
  // The same at a script's top level.
  errors::Result<json::Value> top;
  WhileTimePasses([&] { top = rt->Run("p1", "var a = []; for (;;) a.push(new Array(100001).join('x')); "
                                            "function handler() {}", {}); });
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Code, kCodeScript);
  std::lock_guard<std::mutex> g(mu);
  std::size_t logged = 0;
  for (const auto& l : lines)
    if (l.find("脚本运行超时") != std::string::npos && l.find("p1") != std::string::npos) ++logged;
  EXPECT_EQ(logged, std::size(bodies) + 1);
  // The runtime runs the next script as before.
  auto next = rt->Run("p1", "function handler() { return [1, 2].join('-') }", {});
  EXPECT_EQ(Text(next), "\"1-2\"");
}

// The limit is the setting: a run on the real clock under one second of
// it ends within a bounded wait.
TEST(JsvmRealClock, ALoopAroundASlowBuiltInEndsUnderTheSetting) {
  Options o;
  o.Timeout = 1;
  auto rt = Runtime::New({.Script = o, .Clock = service::clock::System()});
  ASSERT_TRUE(rt);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*rt)->Run("p1", "function handler() { var a = []; for (;;) { a.push(new Array(100001).join('x')) } }", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error().find("execution timeout"), std::string::npos) << r.error().Error();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

TEST_F(JsvmTest, SleepMillWaitsOnTheClockAndNeverPastTheDeadline) {
  auto rt = Make();
  const auto start = clock->Now();
  errors::Result<json::Value> r;
  std::thread t([&] { r = rt->Run("p1", "function handler() { apilib.SleepMill(100); return 'woke' }", {}); });
  ASSERT_TRUE(clock->AwaitWaiter(start + 100ms));
  clock->Advance(100ms);
  t.join();
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, json::Value("woke"));

  // A sleep longer than the run may take ends at the deadline, as a timeout.
  const auto later = clock->Now();
  std::thread t2([&] { r = rt->Run("p1", "function handler() { try { apilib.SleepMill(60000) } catch (e) {} "
                                         "return 'caught' }", {}); });
  ASSERT_TRUE(clock->AwaitWaiter(later + 5s));
  clock->Advance(5s);
  t2.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
}

TEST_F(JsvmTest, AHeapStopsAtItsCap) {
  Options o;
  o.HeapMB = 4;
  auto rt = Make(o);
  auto r = rt->Run("p1",
                   "function handler() { var a = []; for (;;) a.push(new Array(65536).join('x') + a.length) }", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeHandler);
  EXPECT_EQ(rt->CachedVMs(), 0u);  // the VM that ran out is gone
  // A result larger than the cap is refused while it is read.
  auto big = rt->Run("p1",
                     "function handler() { var a = []; a.length = 100000000; return a }", {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code, kCodeHandler);
  auto vm = rt->GetVm();
  ASSERT_TRUE(vm);
  EXPECT_LT((*vm)->Bytes(), std::size_t{4} << 20);
}

TEST_F(JsvmTest, ConsoleWritesCutLogLines) {
  std::vector<std::string> lines;
  std::mutex mu;
  logger::SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  auto rt = Make();
  auto r = rt->Run("p1",
                   "function handler() { console.log('hello', 1, {a: 1}); "
                   "console.error(new Array(10001).join('y')); return 0 }",
                   {});
  logger::SetOutputStderr();
  ASSERT_TRUE(r) << r.error().Error();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("hello 1 [object Object]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::string(4096, 'y')), std::string::npos);
  EXPECT_EQ(lines[1].find(std::string(4097, 'y')), std::string::npos);
}

TEST_F(JsvmTest, ParallelRunsOfOneScriptShareItsVM) {
  auto rt = Make();
  const std::string counter = "function handler(i) { return (_state.n = (_state.n || 0) + 1) }";
  ASSERT_TRUE(rt->Run("p1", counter, {}));  // the VM is cached before the runs race for it
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        if (rt->Run("p1", counter, {json::Value(static_cast<double>(i))})) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 160);
  auto last = rt->Run("p1", counter, {});
  ASSERT_TRUE(last);
  // One run at a time: no increment is lost.
  EXPECT_EQ(Text(last), "162");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace nb::jsvm
