/*
 * Runs JavaScript on Duktape heaps bounded in memory and time, and caches one VM per project and
 * script id. A run looks up or builds a VM, holds its lock, loads the script if its text changed,
 * calls the stored handler and converts the result to a plain value. Script code runs inside
 * protected calls while a deadline is armed in the heap's state, which the allocator, the
 * executor's check and the native functions share. Nothing here clears a heap's timeout and memory
 * flags, so a run that finds one set drops the VM from the cache.
 */
#include <duktape.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "jsvm/compile.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"

namespace nb::jsvm {

namespace clk = service::clock;

// What the allocator, the execution-time check and the native functions of
// one heap share (the heap's udata).
struct HeapState {
  clk::Clock* clock = nullptr;
  std::chrono::nanoseconds timeout{0};
  std::atomic<std::int64_t> deadline{0};  // Unix nanoseconds; 0: no run going
  // Sum of the requested block sizes, headers left out. A plain number, so only one thread at a
  // time may work on the heap.
  std::size_t used = 0;
  std::size_t cap = 0;
  // Stays set: from then on Protected reports each call on this heap as a timeout, even one that
  // succeeds.
  std::atomic<bool> timedOut{false};
  // Set when the cap refuses a request. It stays set even if the engine then collects garbage and
  // its retry fits.
  std::atomic<bool> oom{false};

  // Without a deadline the answer is false and the clock is not read; reaching the exact deadline
  // counts as past.
  bool Past() const {
    const std::int64_t d = deadline.load(std::memory_order_relaxed);
    return d != 0 && clk::UnixNanos(*clock) >= d;
  }
};

struct HeapAccess {
  static duk_context* Ctx(const Heap& h) { return static_cast<duk_context*>(h.ctx_); }
  static HeapState& State(const Heap& h) { return *h.st_; }
};

}  // namespace nb::jsvm

// Called by the engine's executor every so many instructions: true ends the
// running code with a RangeError, and keeps ending any catch block that
// follows until the run is over.
extern "C" int nb_jsvm_exec_timeout_check(void* udata) {
  auto* st = static_cast<nb::jsvm::HeapState*>(udata);
  if (!st || !st->Past()) return 0;
  st->timedOut.store(true, std::memory_order_relaxed);
  return 1;
}

namespace nb::jsvm {

namespace {

// Bounds the C++ recursion of Push and Pull, whose depth is otherwise decided by the data or the
// script.
constexpr int kMaxDepth = 512;
constexpr std::size_t kConsoleLine = 4096;
constexpr std::size_t kRandomMax = 65536;  // the most one getRandomValues call fills
constexpr std::size_t kHeader = 16;        // keeps the allocator's alignment

// ---- the counting allocator ---------------------------------------------------

void* Alloc(void* udata, duk_size_t size) {
  // The requested size goes into a header in front of the returned pointer, so Free and Realloc
  // can settle the count from the pointer alone.
  auto* st = static_cast<HeapState*>(udata);
  // Subtracting avoids an overflow in used + size, and the first test keeps the subtraction from
  // wrapping. With cap 1048576 and used 1048000, a request for 576 bytes fits and one for 577 is
  // refused.
  if (size > st->cap || st->used > st->cap - size) {
    st->oom.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  // A failed malloc leaves the count and the oom flag as they were.
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  st->used += size;
  return p + kHeader;
}

void Free(void* udata, void* ptr) {
  if (!ptr) return;
  auto* st = static_cast<HeapState*>(udata);
  auto* base = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  st->used -= size;
  std::free(base);
}

// A null pointer makes this an allocation and size zero a release, so the header below is only
// read from a live block.
void* Realloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  auto* st = static_cast<HeapState*>(udata);
  auto* base = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t old;
  std::memcpy(&old, base, sizeof old);
  // The old block's share is taken out before the cap is tested: with 1000 bytes used and an old
  // block of 300, growing it to 500 is judged as 700 + 500.
  const std::size_t rest = st->used - old;
  // Here, as when realloc fails, the old block, its header and the count stay valid, because the
  // engine keeps using the block after a failed resize.
  if (size > st->cap || rest > st->cap - size) {
    st->oom.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  st->used = rest + size;
  return p + kHeader;
}

// An error outside every protected call: the engine cannot go on.
void Fatal(void*, const char* msg) {
  // Duktape requires that a fatal handler does not return, hence the abort after the log line.
  logger::WithContext().Errorf("脚本引擎发生致命错误:%s", msg ? msg : "");
  std::abort();
}

// Native functions get only a context; the state comes back from the udata given at heap creation.
// The heap must therefore have been created with a HeapState as its udata.
HeapState& StateOf(duk_context* ctx) {
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return *static_cast<HeapState*>(f.udata);
}

// Throws a script error (an engine exception: the C++ frames between here
// and the protected call unwind).
[[noreturn]] void Throw(duk_context* ctx, duk_errcode_t code, const std::string& msg) {
  // The message is passed as an argument, not as the format, so a percent sign in it stays plain
  // text.
  duk_push_error_object(ctx, code, "%s", msg.c_str());
  duk_throw_raw(ctx);
  std::abort();  // duk_throw_raw does not return
}

// The flag is set before the throw, so a script that catches the RangeError still ends as a
// timeout in Protected.
[[noreturn]] void ThrowTimeout(duk_context* ctx, HeapState& st) {
  st.timedOut.store(true, std::memory_order_relaxed);
  Throw(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
}

// The deadline of one script run, handler call or result conversion.
class Armed {
 public:
  // Guards on the same state must not overlap: the destructor stores 0, so the end of an inner
  // guard would also disarm the outer one.
  explicit Armed(HeapState& st) : st_(st) {
    st_.deadline.store(clk::UnixNanos(*st_.clock) + st_.timeout.count(), std::memory_order_relaxed);
  }
  ~Armed() { st_.deadline.store(0, std::memory_order_relaxed); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  HeapState& st_;
};

// Runs f(ctx) as a protected call. Returns the error's text when something
// threw, with the deadline still armed while it is made (a toString of the
// script's own is code too).
template <class F>
std::optional<std::string> Protected(duk_context* ctx, F&& f) {
  using Fn = std::remove_reference_t<F>;
  // Captures nothing, so it converts to the plain function pointer duk_safe_call takes; f itself
  // travels as the untyped argument.
  auto tramp = [](duk_context* c, void* u) -> duk_ret_t {
    (*static_cast<Fn*>(u))(c);
    return 0;
  };
  // No values go in and one comes out: undefined on success, the error otherwise. The single pop
  // below therefore balances the stack in both cases.
  const duk_int_t rc = duk_safe_call(ctx, tramp, &f, 0, 1);
  std::optional<std::string> err;
  HeapState& st = StateOf(ctx);
  if (rc != DUK_EXEC_SUCCESS && !st.timedOut.load(std::memory_order_relaxed)) {
    duk_size_t n = 0;
    // The safe variant also turns an error raised by the conversion into text; a plain one would
    // throw here, outside the protected call.
    const char* s = duk_safe_to_lstring(ctx, -1, &n);
    err = std::string(s ? s : "", s ? n : 0);
  }
  duk_pop(ctx);
  // Past the deadline every native call throws again (an error's own
  // toString too), and code that caught the timeout may have finished
  // before the next check: a run past its deadline fails as the timeout.
  if (st.timedOut.load(std::memory_order_relaxed)) err = "RangeError: execution timeout";
  return err;
}

// The text is both the wrapped cause and the message, and goes through "%s" so that percent signs
// in a script's error stay literal.
errors::ResponseError Coded(std::int64_t code, std::string_view text) {
  return errors::Wrap400Response(errors::Plain(text), code, "%s", std::string(text));
}

// ---- values in and out --------------------------------------------------------

void Push(duk_context* ctx, const json::Value& v, int depth) {
  // Leaves exactly one new value on the engine's stack, with containers built by recursion. Must
  // run inside a protected call, since the engine calls may throw. The outermost value has depth
  // 0, so depth 512 still passes and 513 throws.
  if (depth > kMaxDepth) Throw(ctx, DUK_ERR_RANGE_ERROR, "value nested deeper than 512");
  // The engine does not grow its value stack by itself for native code, so each level reserves
  // room for its container and member.
  duk_require_stack(ctx, 4);
  if (const auto* m = v.if_map()) {
    duk_push_object(ctx);
    for (const auto& [k, e] : *m) {
      Push(ctx, e, depth + 1);
      duk_put_prop_lstring(ctx, -2, k.data(), k.size());
    }
    return;
  }
  if (const auto* l = v.if_list()) {
    duk_push_array(ctx);
    duk_uarridx_t i = 0;
    for (const auto& e : *l) {
      Push(ctx, e, depth + 1);
      duk_put_prop_index(ctx, -2, i++);
    }
    return;
  }
  if (v.is_null()) return duk_push_null(ctx);
  if (const auto* b = v.if_bool()) return duk_push_boolean(ctx, *b);
  if (auto d = v.get_number()) return duk_push_number(ctx, *d);
  if (const auto* s = v.if_string()) {
    duk_push_lstring(ctx, s->data(), s->size());
    return;
  }
  // Reached when get_number gave nothing: the text becomes the nearest double, so digits beyond a
  // double's precision are rounded.
  if (const auto* t = v.if_number_text()) {
    duk_push_number(ctx, std::strtod(t->c_str(), nullptr));
    return;
  }
  if (const auto* r = v.if_ref()) {
    // Following a reference counts as a level, so references that form a cycle end in the
    // RangeError instead of endless recursion.
    if (*r) return Push(ctx, **r, depth + 1);
    return duk_push_null(ctx);
  }
  const std::string s = json::ToDisplayString(v);
  duk_push_lstring(ctx, s.data(), s.size());
}

// Reads the value at idx into a plain value. Getters and proxy traps run
// script code, so the deadline holds here too; the loops over members check
// it themselves (a sparse array of a billion elements runs no code), and the
// bytes made count against the heap cap.
class Pull {
 public:
  Pull(duk_context* ctx, HeapState& st) : ctx_(ctx), st_(st) {}
  // Returns the converted value and leaves the stack as it found it. Recursion goes through the
  // same object, so the byte and step counts cover the whole result.
  json::Value operator()(duk_idx_t idx, int depth) {
    // Made absolute first, because the pushes below would change what a relative index such as -1
    // refers to.
    idx = duk_normalize_index(ctx_, idx);
    // A flat charge per value makes even an array of nulls meet the cap: with a cap of 1 MiB,
    // 65536 values use it up and the next one throws.
    tick(16);
    switch (duk_get_type(ctx_, idx)) {
      case DUK_TYPE_BOOLEAN:
        return json::Value(static_cast<bool>(duk_get_boolean(ctx_, idx)));
      case DUK_TYPE_NUMBER: {
        const double d = duk_get_number(ctx_, idx);
        // Whole numbers that fit 64 bits become integers: 3.0 gives 3, while 2.5 and 1e19 stay
        // doubles. The upper bound is exclusive because 2^63 is a valid double but does not fit,
        // and casting it would be undefined behaviour.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          return json::Value(static_cast<long long>(d));
        return json::Value(d);
      }
      case DUK_TYPE_STRING: {
        duk_size_t n = 0;
        const char* s = duk_get_lstring(ctx_, idx, &n);
        // Charged before the copy, so a string that breaks the cap is refused before memory is
        // taken for it.
        tick(n);
        return json::Value(std::string(s, n));
      }
      case DUK_TYPE_OBJECT:
        break;
      default:  // undefined, null, plain buffers, pointers, light functions
        return json::Value();
    }
    // Functions are objects to the engine too; without this test their properties would be
    // enumerated.
    if (duk_is_function(ctx_, idx)) return json::Value();
    // Only containers are refused at this depth, a scalar passes. An object that contains itself
    // also ends here.
    if (depth >= kMaxDepth)
      Throw(ctx_, DUK_ERR_RANGE_ERROR, "result nested deeper than 512");
    duk_require_stack(ctx_, 8);
    if (duk_is_array(ctx_, idx)) {
      // Read once, so a getter that lengthens the array does not prolong the loop.
      const duk_size_t n = duk_get_length(ctx_, idx);
      json::Array out;
      for (duk_size_t i = 0; i < n; ++i) {
        // A hole reads as undefined and turns into a default Value, so the positions of the later
        // elements are kept.
        duk_get_prop_index(ctx_, idx, static_cast<duk_uarridx_t>(i));
        out.push_back((*this)(-1, depth + 1));
        duk_pop(ctx_);
      }
      return json::Value(std::move(out));
    }
    json::Map out;
    duk_enum(ctx_, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx_, -1, 1)) {
      duk_size_t n = 0;
      const char* k = duk_get_lstring(ctx_, -2, &n);
      tick(n);
      std::string key(k ? k : "", k ? n : 0);
      // own properties have distinct names: sorted once at the end
      out.append_unordered(std::move(key), (*this)(-1, depth + 1));
      duk_pop_2(ctx_);
    }
    // Removes the enumerator, which stays on the stack after duk_next reports the end.
    duk_pop(ctx_);
    out.restore_order();
    return json::Value(std::move(out));
  }

 private:
  // Counts bytes and steps and throws once either limit is passed. The clock is read at every
  // 256th step, which spares a read per member.
  void tick(std::size_t bytes) {
    made_ += bytes;
    if (made_ > st_.cap) Throw(ctx_, DUK_ERR_RANGE_ERROR, "result larger than the heap limit");
    if (++steps_ % 256 == 0 && st_.Past()) ThrowTimeout(ctx_, st_);
  }
  duk_context* ctx_;
  HeapState& st_;
  std::size_t made_ = 0;
  std::size_t steps_ = 0;
};

// ---- the globals of a VM ------------------------------------------------------

// console.log and its siblings: one log line of the arguments' texts joined
// by blanks, cut at 4 KiB.
duk_ret_t ConsoleWrite(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < n && line.size() < kConsoleLine; ++i) {
    if (i) line += ' ';
    duk_size_t len = 0;
    // An argument whose toString throws is logged as the error's text instead of ending the
    // script.
    const char* s = duk_safe_to_lstring(ctx, i, &len);
    // Taking up to four bytes beyond the limit shows the cut below that the text goes on, and
    // which byte comes after the limit.
    line.append(s, std::min<std::size_t>(len, kConsoleLine + 4));
  }
  if (line.size() > kConsoleLine) {
    // Moves back while the first dropped byte continues a UTF-8 sequence. If a three-byte
    // character starts at offset 4095, line[4096] is a continuation byte, so the cut moves to 4095
    // and the character goes as a whole.
    std::size_t cut = kConsoleLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  // Indexed by the magic number InstallBase gives each function: log 0, info 1, warn 2, error 3,
  // debug 4.
  static constexpr logger::Level levels[] = {logger::Level::Info, logger::Level::Info, logger::Level::Warning,
                                             logger::Level::Error, logger::Level::Debug};
  const int magic = duk_get_current_magic(ctx);
  logger::WithContext().Log(levels[std::clamp(magic, 0, 4)], line);
  return 0;
}

// require(name): the package objects of the libraries, by their package
// names; anything else is refused.
duk_ret_t Require(duk_context* ctx) {
  duk_size_t n = 0;
  const char* name = duk_require_lstring(ctx, 0, &n);
  duk_push_heap_stash(ctx);
  // A library whose global was missing when GetVm stored it is present as undefined, and is
  // refused like an unknown name.
  if (duk_get_prop_string(ctx, -1, "modules") && duk_get_prop_lstring(ctx, -1, name, n) &&
      !duk_is_undefined(ctx, -1))
    return 1;
  return duk_error(ctx, DUK_ERR_ERROR, "cannot find module '%s'", name);
}

// apilib.SleepMill(ms): pauses the script, never past its deadline.
duk_ret_t SleepMill(duk_context* ctx) {
  HeapState& st = StateOf(ctx);
  const double ms = duk_to_number(ctx, 0);
  // Written as a negation so that NaN, for instance from a missing argument, returns at once along
  // with zero and negative numbers.
  if (!(ms > 0)) return 0;
  // Capped before scaling: 1e9 ms gives 1e15 ns, which fits 64 bits, whereas converting an
  // infinite value would be undefined behaviour. 1.5 ms gives 1500000 ns.
  const auto want = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ms, 1e9) * 1e6));
  const clk::TimePoint now = st.clock->Now();
  clk::TimePoint until = now + std::chrono::duration_cast<clk::TimePoint::duration>(want);
  const std::int64_t d = st.deadline.load(std::memory_order_relaxed);
  if (d != 0) {
    const clk::TimePoint dl{std::chrono::duration_cast<clk::TimePoint::duration>(std::chrono::nanoseconds(d))};
    until = std::min(until, dl);
  }
  {
    // Both are local, so no other thread signals them; the clock alone ends the wait, and the loop
    // covers early wake-ups.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    while (st.clock->Now() < until) st.clock->WaitUntil(lk, cv, until);
  }
  // A sleep cut at the deadline fails as a timeout: asking for 10 s with 2 s left waits 2 s and
  // then throws.
  if (st.Past()) ThrowTimeout(ctx, st);
  return 0;
}

// crypto.getRandomValues(typedArray): fills it from the system's random
// source and gives it back.
duk_ret_t GetRandomValues(duk_context* ctx) {
  if (!duk_is_buffer_data(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "getRandomValues needs a typed array");
  duk_size_t n = 0;
  auto* p = static_cast<unsigned char*>(duk_get_buffer_data(ctx, 0, &n));
  if (n > kRandomMax) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "getRandomValues fills at most %d bytes", 65536);
  // getrandom may fill less than asked or be interrupted by a signal, so the loop goes on from the
  // bytes already filled. An empty array skips it.
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return duk_error(ctx, DUK_ERR_ERROR, "random source failed");
    }
    got += static_cast<std::size_t>(r);
  }
  duk_dup(ctx, 0);
  return 1;
}

// Expects the target object on top of the stack and leaves it there. The magic number lets one C
// function serve several names, as ConsoleWrite does.
void PutFunction(duk_context* ctx, const char* name, duk_c_function fn, duk_idx_t nargs, int magic = 0) {
  duk_push_c_function(ctx, fn, nargs);
  duk_set_magic(ctx, -1, magic);
  duk_put_prop_string(ctx, -2, name);
}

// The runtime's own globals: console, require, crypto; the engine's own
// "Duktape" object goes (scripts get only what is named).
void InstallBase(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_del_prop_string(ctx, -1, "Duktape");
  duk_push_object(ctx);
  PutFunction(ctx, "log", ConsoleWrite, DUK_VARARGS, 0);
  PutFunction(ctx, "info", ConsoleWrite, DUK_VARARGS, 1);
  PutFunction(ctx, "warn", ConsoleWrite, DUK_VARARGS, 2);
  PutFunction(ctx, "error", ConsoleWrite, DUK_VARARGS, 3);
  PutFunction(ctx, "debug", ConsoleWrite, DUK_VARARGS, 4);
  duk_put_prop_string(ctx, -2, "console");
  duk_push_c_function(ctx, Require, 1);
  duk_put_prop_string(ctx, -2, "require");
  duk_push_object(ctx);
  PutFunction(ctx, "getRandomValues", GetRandomValues, 1);
  duk_put_prop_string(ctx, -2, "crypto");
  duk_pop(ctx);
  // Scripts cannot reach the heap stash, so they cannot replace the module table, the handler or
  // the result kept in it.
  duk_push_heap_stash(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "modules");
  duk_pop(ctx);
}

// Null means a library outside the table: GetVm still loads it, but gives it neither a require
// name nor an alias.
const LibraryInfo* InfoOf(std::string_view file) {
  for (const auto& l : Libraries())
    if (l.File == file) return &l;
  return nullptr;
}

// Options of zero or below are raised to one second and one MiB. The shift turns MiB into bytes:
// 64 gives 67108864.
std::unique_ptr<HeapState> NewState(clk::Clock* c, const Options& o) {
  auto st = std::make_unique<HeapState>();
  st->clock = c;
  st->timeout = std::chrono::seconds(std::max<std::int64_t>(o.Timeout, 1));
  st->cap = static_cast<std::size_t>(std::max<std::int64_t>(o.HeapMB, 1)) << 20;
  return st;
}

}  // namespace

// ---- library table --------------------------------------------------------------

const std::vector<LibraryInfo>& Libraries() {
  // Each row holds the bundle's file, the global it defines, a second global name (empty for none)
  // and the name for require. So lodash is also reachable as _, and require('crypto-js') gives the
  // global cryptoJs.
  static const std::vector<LibraryInfo> libs = {
      {"packages/buffer.js", "Buffer", "Buffer", "buffer"},
      {"packages/lodash.js", "lodash", "_", "lodash"},
      {"packages/crypto-js.js", "cryptoJs", "CryptoJS", "crypto-js"},
      {"packages/moment.js", "moment", "", "moment"},
      {"packages/xml-js.js", "xmlJs", "", "xml-js"},
      {"packages/formulajs.js", "formulajsformulajs", "formulajs", "@formulajs/formulajs"},
      {"packages/iconv-lite.js", "iconvLite", "iconv", "iconv-lite"},
  };
  return libs;
}

// Handing these sources to New unchanged is what lets PrebuiltLibrary match them and skip the
// compiling.
std::vector<LibrarySource> BundledLibraries() {
  std::vector<LibrarySource> out;
  for (std::size_t i = 0; i < bundles::kCount; ++i)
    out.push_back({bundles::kFiles[i], std::string(bundles::kData[i], bundles::kSizes[i])});
  return out;
}

// Gives 32 lower-case hex digits for the 16 digest bytes, high half first: a byte 0x0a becomes
// "0a". Run uses the result as the script's id.
std::string MD5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- Heap, JSvm -------------------------------------------------------------------

Heap::~Heap() {
  if (!ctx_) return;
  // Scripts cannot set finalizers (the engine's "Duktape" object is gone);
  // a deadline bounds the destruction all the same.
  Armed a(*st_);
  // The state is still alive here, as members are destroyed after this body; tearing down the heap
  // calls Free, which needs it.
  duk_destroy_heap(static_cast<duk_context*>(ctx_));
}
bool Heap::TimedOut() const { return st_->timedOut.load(); }
bool Heap::OutOfMemory() const { return st_->oom.load(); }
std::size_t Heap::Bytes() const { return st_->used; }

JSvm::JSvm(std::unique_ptr<Heap> vm, std::string script) : VM(std::move(vm)), Script(std::move(script)) {}
JSvm::~JSvm() = default;

// The global stays in this VM for later runs and is lost when the VM is dropped.
errors::Result<void> JSvm::SetObj(std::string_view key, const json::Value& value) {
  std::lock_guard<VMLock> g(lock);
  duk_context* ctx = HeapAccess::Ctx(*VM);
  Armed a(HeapAccess::State(*VM));
  auto err = Protected(ctx, [&](duk_context* c) {
    Push(c, value, 0);
    duk_put_global_lstring(c, key.data(), key.size());
  });
  if (err) return errors::Err(Coded(kCodeSetGlobal, *err));
  return {};
}

// ---- Runtime ------------------------------------------------------------------------

namespace {

struct Program {
  std::string file;
  std::string bytecode;
};

// Runs the script in the VM and keeps its "handler" in the stash.
errors::Result<void> RunScript(Heap& h, std::string_view script) {
  duk_context* ctx = HeapAccess::Ctx(h);
  Armed a(HeapAccess::State(h));
  auto err = Protected(ctx, [&](duk_context* c) {
    duk_push_lstring(c, script.data(), script.size());
    duk_push_string(c, "script");
    // Flags of 0 compile the text as global code, so a top-level function named handler becomes a
    // property of the global object and is found below.
    duk_compile(c, 0);
    duk_call(c, 0);
    duk_pop(c);
  });
  if (err) return errors::Err(Coded(kCodeScript, *err));
  bool found = false;
  err = Protected(ctx, [&](duk_context* c) {
    // In a reused VM this can be the function of an earlier script, if the new one defines no
    // handler.
    duk_get_global_string(c, "handler");
    found = duk_is_function(c, -1);
    if (found) {
      // Runs call this stashed copy, so a script that later reassigns its global handler does not
      // change what is called.
      duk_push_heap_stash(c);
      duk_dup(c, -2);
      duk_put_prop_string(c, -2, "handler");
      duk_pop(c);
    }
    duk_pop(c);
  });
  if (err) return errors::Err(Coded(kCodeScript, *err));
  if (!found) return errors::Err(errors::New400Response(kCodeNoHandler, "%s", std::string(kTextNoHandler)));
  return {};
}

}  // namespace

Runtime::Runtime(Options opt, std::shared_ptr<clk::Clock> clk) : opt_(opt), clock_(std::move(clk)) {
  nextSweep_ = clock_->Now() + kSweepEvery;
}
Runtime::~Runtime() = default;

errors::Result<std::shared_ptr<Runtime>> Runtime::New(Deps d) {
  if (!d.Clock) return errors::Err(errors::New("组件[jsvm::Runtime]缺少必需的协作者[Clock]"));
  std::shared_ptr<Runtime> rt(new Runtime(d.Script, d.Clock));
  if (d.Libraries.empty()) return rt;
  // The bundled libraries come compiled by the build; any other library is
  // compiled here, on one heap, as global, non-strict code. Each new VM loads
  // the bytecode instead of compiling again.
  std::unique_ptr<HeapState> st;
  // Created at the first library without prebuilt bytecode; if all have it, no heap is made.
  duk_context* ctx = nullptr;
  for (const auto& lib : d.Libraries) {
    if (auto built = PrebuiltLibrary(lib.File, lib.Source)) {
      // The file name and the bytecode are joined by a newline and split at the first one again,
      // so a name must not contain a newline while the bytecode may.
      rt->programs_.push_back(lib.File + '\n' + std::string(*built));
      continue;
    }
    if (!ctx) {
      st = NewState(rt->clock_.get(), rt->opt_);
      ctx = duk_create_heap(Alloc, Realloc, Free, st.get(), Fatal);
      if (!ctx) return errors::Err(errors::New("创建脚本引擎失败"));
    }
    std::string code;
    if (!CompileLibrary(ctx, lib.File, lib.Source, code)) {
      // Must come before st goes away, because destroying the heap frees its blocks through that
      // state.
      duk_destroy_heap(ctx);
      return errors::Err(errors::Errorf("compile %s err,%s", lib.File, code));
    }
    rt->programs_.push_back(lib.File + '\n' + code);
  }
  if (ctx) duk_destroy_heap(ctx);
  return rt;
}

// Builds a VM in a fixed order: base globals, _state, libraries, aliases, apilib. An error up to
// the libraries fails the call; a failed alias or apilib is only logged.
errors::Result<std::unique_ptr<Heap>> Runtime::GetVm() {
  std::unique_ptr<Heap> h(new Heap());
  h->st_ = NewState(clock_.get(), opt_);
  // The engine keeps the raw state pointer, so the state sits in its own allocation and belongs to
  // the same Heap.
  h->ctx_ = duk_create_heap(Alloc, Realloc, Free, h->st_.get(), Fatal);
  if (!h->ctx_) return errors::Err(Coded(kCodeSetGlobal, "创建脚本引擎失败"));
  duk_context* ctx = HeapAccess::Ctx(*h);
  HeapState& st = HeapAccess::State(*h);
  {
    Armed a(st);
    if (auto err = Protected(ctx, [](duk_context* c) { InstallBase(c); })) return errors::Err(Coded(kCodeSetGlobal, *err));
    if (auto err = Protected(ctx, [](duk_context* c) {
          // The VM is reused, so what scripts put into this object lasts from one run to the next.
          duk_push_object(c);
          duk_put_global_string(c, "_state");
        }))
      return errors::Err(Coded(kCodeSetGlobal, *err));
  }
  for (const auto& prog : programs_) {
    const auto nl = prog.find('\n');
    const std::string file = prog.substr(0, nl);
    const LibraryInfo* info = InfoOf(file);
    // Each library gets a full timeout of its own, so building a VM may take longer than one
    // timeout.
    Armed a(st);
    auto err = Protected(ctx, [&](duk_context* c) {
      void* buf = duk_push_fixed_buffer(c, prog.size() - nl - 1);
      std::memcpy(buf, prog.data() + nl + 1, prog.size() - nl - 1);
      // Replaces the buffer with the function it encodes. The bytecode must come from an engine of
      // the same version and build options as this one.
      duk_load_function(c);
      duk_call(c, 0);
      duk_pop(c);
      if (!info) return;
      // The package object as the bundle defined it, for require.
      duk_push_heap_stash(c);
      duk_get_prop_string(c, -1, "modules");
      duk_get_global_lstring(c, info->Global.data(), info->Global.size());
      duk_put_prop_lstring(c, -2, info->Package.data(), info->Package.size());
      duk_pop_2(c);
    });
    if (err) return errors::Err(Coded(kCodeLibrary, *err));
  }
  Armed a(st);
  for (const auto& prog : programs_) {
    const LibraryInfo* info = InfoOf(prog.substr(0, prog.find('\n')));
    if (!info || info->Alias.empty()) continue;
    // An alias that cannot be set leaves the library under its own name.
    auto err = Protected(ctx, [&](duk_context* c) {
      duk_get_global_lstring(c, info->Global.data(), info->Global.size());
      // The bundle's global Buffer is a package object with a Buffer member. The alias puts the
      // member in the global's place, while require('buffer') still gives the package object,
      // which the loop above has already stored.
      if (info->Alias == "Buffer") duk_get_prop_string(c, -1, "Buffer");
      duk_put_global_lstring(c, info->Alias.data(), info->Alias.size());
      // In this case the package object is still below the member that was just consumed; for
      // other aliases the object itself was consumed.
      if (info->Alias == "Buffer") duk_pop(c);
    });
    if (err) logger::WithContext().Debugf("脚本库%s的别名未设置:%s", std::string(info->File), *err);
  }
  auto err = Protected(ctx, [](duk_context* c) {
    duk_push_object(c);
    duk_push_c_function(c, SleepMill, 1);
    duk_put_prop_string(c, -2, "SleepMill");
    duk_put_global_string(c, "apilib");
  });
  if (err) logger::WithContext().Debugf("脚本全局变量apilib未设置:%s", *err);
  return h;
}

// m_ is raw storage that the functions below cast to a pthread mutex; the build fails where a
// mutex would need more than 64 bytes.
static_assert(sizeof(pthread_mutex_t) <= 64);

// An adaptive mutex spins for a short while before it sleeps. It is not recursive: a thread that
// locks it twice deadlocks.
VMLock::VMLock() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m_), &a);
  pthread_mutexattr_destroy(&a);
}
VMLock::~VMLock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m_)); }
void VMLock::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m_)); }
void VMLock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_)); }
bool VMLock::try_lock() { return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(m_)) == 0; }

std::shared_ptr<JSvm> Runtime::lookup(const std::string& key) {
  // Declared before the guard because locals are destroyed in reverse order: the mutex is released
  // first, then the heaps are torn down.
  std::vector<std::shared_ptr<JSvm>> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> g(mu_);
  const auto now = clock_->Now();
  if (now >= nextSweep_) sweepLocked(now, gone);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  // Tested again here, since an entry can expire between two sweeps.
  if (now - it->second.used >= kVMLifetime) {
    gone.push_back(std::move(it->second.vm));
    // The list node goes first, because its iterator is stored in the map entry erased next.
    order_.erase(it->second.order);
    cache_.erase(it);
    return nullptr;
  }
  // a hit is a use: its lifetime restarts and it becomes the most recent
  it->second.used = now;
  // Moves the node without invalidating the iterator that the entry holds.
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.vm;
}

void Runtime::store(const std::string& key, const std::shared_ptr<JSvm>& vm) {
  std::vector<std::shared_ptr<JSvm>> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> g(mu_);
  const auto now = clock_->Now();
  auto it = cache_.find(key);
  // Happens when two threads built a VM for the same key: the later one stays, and the earlier
  // lives on until its last holder lets go.
  if (it != cache_.end()) {
    gone.push_back(std::move(it->second.vm));
    it->second.vm = vm;
    it->second.used = now;
    order_.splice(order_.begin(), order_, it->second.order);
  } else {
    order_.push_front(key);
    cache_.emplace(key, Entry{vm, now, order_.begin()});
  }
  // At least one VM is kept. The entry just stored is at the front and eviction takes from the
  // back, so it survives: with a maximum of 2, storing a third key removes the one unused for
  // longest.
  const std::size_t max = static_cast<std::size_t>(std::max<std::int64_t>(opt_.MaxVMs, 1));
  while (cache_.size() > max) {
    auto last = cache_.find(order_.back());
    gone.push_back(std::move(last->second.vm));
    cache_.erase(last);
    order_.pop_back();
  }
}

// The pointer is compared so that a newer VM stored under the same key stays. takeScript calls
// this with the VM's lock held, so its caller must own a reference that outlives that lock.
void Runtime::drop(const std::string& key, const JSvm* vm) {
  std::shared_ptr<JSvm> gone;
  std::lock_guard<std::mutex> g(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.vm.get() != vm) return;
  gone = std::move(it->second.vm);
  order_.erase(it->second.order);
  cache_.erase(it);
}

// The caller must hold mu_ and must let gone outlive that hold, so that no heap is destroyed under
// the mutex.
void Runtime::sweepLocked(clk::TimePoint now, std::vector<std::shared_ptr<JSvm>>& gone) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (now - it->second.used >= kVMLifetime) {
      gone.push_back(std::move(it->second.vm));
      order_.erase(it->second.order);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  nextSweep_ = now + kSweepEvery;
}

void Runtime::Sweep() {
  std::vector<std::shared_ptr<JSvm>> gone;
  std::lock_guard<std::mutex> g(mu_);
  sweepLocked(clock_->Now(), gone);
}

// Includes expired VMs that no lookup or sweep has removed yet.
std::size_t Runtime::CachedVMs() const {
  std::lock_guard<std::mutex> g(mu_);
  return cache_.size();
}

errors::Result<std::shared_ptr<JSvm>> Runtime::GetJsVm(std::string_view project, std::string_view id,
                                                       std::string_view script) {
  const std::string key = std::string(project) + '/' + std::string(id);
  if (auto vm = lookup(key)) {
    // Held only while the script is loaded; the VM is returned unlocked, so the caller has to lock
    // it before using its heap.
    std::lock_guard<VMLock> g(vm->lock);
    NB_TRY(takeScript(key, *vm, script));
    return vm;
  }
  return create(key, script);
}

void Runtime::logTimeout(const std::string& key) const {
  // Splits at the first slash: the key "a/b/c" is logged as project a and script b/c.
  const auto slash = key.find('/');
  logger::WithContext().Warnf("脚本运行超时: 项目[%s] 脚本[%s] 超过%d秒, 已中止, 其引擎已丢弃", key.substr(0, slash),
                              key.substr(slash + 1), std::max<std::int64_t>(opt_.Timeout, 1));
}

// The caller must hold the VM's lock and must not expect it to be taken here, as it is not
// recursive.
errors::Result<void> Runtime::takeScript(const std::string& key, JSvm& vm, std::string_view script) {
  if (vm.Script == script) return {};
  // A changed script runs in the same VM: the old globals stay.
  auto r = RunScript(*vm.VM, script);
  if (!r) {
    if (vm.VM->TimedOut()) logTimeout(key);
    // An ordinary script error keeps the VM cached; only a timeout or a refused allocation
    // discards it.
    if (vm.VM->TimedOut() || vm.VM->OutOfMemory()) drop(key, &vm);
    return errors::Err(r.error());
  }
  // Recorded only after success, so a script that failed is run again at the next call.
  vm.Script = std::string(script);
  return {};
}

// The VM is stored only after its script ran without error, so a failed one never enters the
// cache. The build holds no cache lock, so it does not stall other keys.
errors::Result<std::shared_ptr<JSvm>> Runtime::create(const std::string& key, std::string_view script) {
  NB_ASSIGN_OR_RETURN(auto heap, GetVm());
  if (auto r = RunScript(*heap, script); !r) {
    if (heap->TimedOut()) logTimeout(key);
    return errors::Err(r.error());
  }
  auto vm = std::make_shared<JSvm>(std::move(heap), std::string(script));
  store(key, vm);
  return vm;
}

// The id comes from the text, so equal scripts of one project share a VM and its globals.
errors::Result<json::Value> Runtime::Run(std::string_view project, std::string_view script,
                                         const std::vector<json::Value>& values) {
  return RunByIdAndScript(project, MD5Hex(script), script, values);
}

errors::Result<json::Value> Runtime::RunByIdAndScript(std::string_view project, std::string_view id,
                                                      std::string_view script,
                                                      const std::vector<json::Value>& values) {
  const std::string key = std::string(project) + '/' + std::string(id);
  {
    // one look into the cache and one hold of the VM's lock per run
    std::shared_ptr<JSvm> vm = lookup(key);
    if (!vm) {
      NB_ASSIGN_OR_RETURN(auto made, create(key, script));
      vm = std::move(made);
    }
    std::unique_lock<VMLock> g(vm->lock);
    // Needed even right after create: once stored, the VM is visible to other threads, and one may
    // have loaded another script before the lock was taken here.
    NB_TRY(takeScript(key, *vm, script));
    duk_context* ctx = HeapAccess::Ctx(*vm->VM);
    HeapState& st = HeapAccess::State(*vm->VM);
    json::Value result;
    std::optional<std::string> err;
    {
      Armed a(st);
      err = Protected(ctx, [&](duk_context* c) {
        duk_push_heap_stash(c);
        duk_get_prop_string(c, -1, "handler");
        // The this value of the call, which duk_call_method expects between the function and its
        // arguments.
        duk_push_undefined(c);
        // Each argument keeps a slot until the call, so the room needed grows with their number.
        duk_require_stack(c, static_cast<duk_idx_t>(values.size()) + 4);
        for (const auto& v : values) Push(c, v, 0);
        duk_call_method(c, static_cast<duk_idx_t>(values.size()));
        // Parked in the stash, the value outlives this protected call and can be converted in a
        // second one.
        duk_put_prop_string(c, -2, "result");
        duk_pop(c);
      });
      // A thrown value is made text while the deadline still holds (it may
      // have a toString of the script's own).
    }
    if (!err) {
      // The conversion has a deadline of its own: getters and proxy traps run.
      Armed a(st);
      err = Protected(ctx, [&](duk_context* c) {
        duk_push_heap_stash(c);
        duk_get_prop_string(c, -1, "result");
        result = Pull(c, st)(-1, 0);
        duk_pop(c);
        // Removed after the conversion, so the cached VM does not keep the value alive until the
        // next run.
        duk_del_prop_string(c, -1, "result");
        duk_pop(c);
      });
    }
    if (err) {
      // Whatever the handler returned is not kept.
      Armed a(st);
      auto cleared = Protected(ctx, [](duk_context* c) {
        duk_push_heap_stash(c);
        duk_del_prop_string(c, -1, "result");
        duk_pop(c);
      });
      if (cleared) logger::WithContext().Debugf("脚本结果未清除:%s", *cleared);
    }
    // Independent of err: a script may catch an out-of-memory error and finish normally. Its
    // result is then returned, but the VM is dropped.
    const bool broken = vm->VM->TimedOut() || vm->VM->OutOfMemory();
    if (vm->VM->TimedOut()) logTimeout(key);
    g.unlock();
    if (broken) drop(key, vm.get());
    if (err) return errors::Err(Coded(kCodeHandler, *err));
    return result;
  }
}

}  // namespace nb::jsvm
