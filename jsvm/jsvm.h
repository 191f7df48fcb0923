#pragma once
// The script runtime of the flow templates: a script defines a function
// "handler", the runtime calls it with plain values and gives back a plain
// value. Each distinct script of a project runs in its own engine instance
// (VM) carrying the script libraries, kept while it is used.
//
// Scripts come from flow settings, so they are not trusted: an engine binds
// no file, network or process access; each script run, handler call and
// result conversion ends Timeout after its start (a caught timeout error
// keeps firing), whatever built-ins it calls, and the timeout is logged; a
// heap holds at most HeapMB; a VM that timed out or ran out of memory is
// dropped (README.md).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/clock/clock.h"

namespace nb::jsvm {

// Error codes, all answered with status 400.
inline constexpr std::int64_t kCodeSetGlobal = 100040001;  // setting a global of a new VM
inline constexpr std::int64_t kCodeLibrary = 100040002;    // running a library program in a new VM
inline constexpr std::int64_t kCodeScript = 100040003;     // running the script (syntax error, top-level throw)
inline constexpr std::int64_t kCodeNoHandler = 100040004;  // no function "handler"
inline constexpr std::int64_t kCodeHandler = 100040005;    // the handler threw (or its result did not convert)
inline constexpr std::string_view kTextNoHandler = "脚本函数handler未找到";

// The `Script` settings.
struct Options {
  std::int64_t Timeout = 5;   // seconds per script run, handler call and result conversion
  std::int64_t HeapMB = 128;  // bytes one engine heap may hold
  std::int64_t MaxVMs = 32;   // cached VMs; the least recently used goes first
  template <class F>
  void Fields(F&& f) {
    f("Timeout", Timeout);
    f("HeapMB", HeapMB);
    f("MaxVMs", MaxVMs);
  }
};

// How long a VM stays cached after its last use, and how often expired VMs
// are swept out.
inline constexpr std::chrono::seconds kVMLifetime{300};
inline constexpr std::chrono::seconds kSweepEvery{600};

// One script library: the file it was read from and its source, a
// standalone bundle that defines one global when run.
struct LibrarySource {
  std::string File;
  std::string Source;
};

// The libraries: load order, file, the global the bundle defines, the alias
// set afterwards (empty: none; "Buffer" replaces the package object by its
// Buffer class) and the name `require` serves it under.
struct LibraryInfo {
  std::string_view File;
  std::string_view Global;
  std::string_view Alias;
  std::string_view Package;
};
const std::vector<LibraryInfo>& Libraries();

// The bundles compiled into the program (jsvm/third_party/packages), in load order.
std::vector<LibrarySource> BundledLibraries();

// One engine instance with its counting allocator and its deadline.
struct HeapState;
class Heap {
 public:
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();
  // The execution-time check fired / an allocation was refused since the
  // heap was made.
  bool TimedOut() const;
  bool OutOfMemory() const;
  std::size_t Bytes() const;  // bytes the heap holds now

 private:
  friend class Runtime;
  friend class JSvm;
  friend struct HeapAccess;
  Heap() = default;
  std::unique_ptr<HeapState> st_;
  void* ctx_ = nullptr;
};

// The lock of a VM: flows of one script follow each other closely, so a
// waiter spins briefly before it sleeps (a run holds it for microseconds).
class VMLock {
 public:
  VMLock();
  ~VMLock();
  VMLock(const VMLock&) = delete;
  VMLock& operator=(const VMLock&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  alignas(64) unsigned char m_[64];  // a pthread mutex of the adaptive kind
};

// A cached VM: the engine instance, the handler of the script last run in
// it (kept by the engine) and that script. Everything done to it happens
// with lock held.
class JSvm {
 public:
  JSvm(std::unique_ptr<Heap> vm, std::string script);
  ~JSvm();
  // Sets a global of the VM (kCodeSetGlobal when it fails).
  errors::Result<void> SetObj(std::string_view key, const json::Value& value);

  VMLock lock;
  std::unique_ptr<Heap> VM;
  std::string Script;
};

class Runtime {
 public:
  struct Deps {
    Options Script;
    std::shared_ptr<service::clock::Clock> Clock;  // required
    std::vector<LibrarySource> Libraries;          // compiled once, run in every new VM
  };
  // Compiles the libraries; a library that does not compile fails it with
  // "compile %s err,%s".
  static errors::Result<std::shared_ptr<Runtime>> New(Deps d);
  ~Runtime();

  // Runs the script (its id: the MD5 digest of its text) with the values
  // as the handler's arguments and gives the handler's result as a plain
  // value: undefined and null null, whole numbers 64-bit integers, other
  // numbers doubles, arrays lists, objects maps of their own members (at
  // most 512 levels deep).
  errors::Result<json::Value> Run(std::string_view project, std::string_view script,
                                  const std::vector<json::Value>& values);
  errors::Result<json::Value> RunByIdAndScript(std::string_view project, std::string_view id, std::string_view script,
                                               const std::vector<json::Value>& values);
  // The cached VM of the project's id, or a new one, whose handler belongs
  // to the script; stored again (its lifetime restarts).
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(std::string_view project, std::string_view id,
                                                std::string_view script);
  // A new VM with the libraries and globals.
  errors::Result<std::unique_ptr<Heap>> GetVm();

  // Drops the VMs unused for kVMLifetime. Runs by itself every kSweepEvery
  // with the runs; the wiring may call it on a schedule too.
  void Sweep();
  std::size_t CachedVMs() const;

  const Options& Settings() const { return opt_; }

 private:
  Runtime(Options opt, std::shared_ptr<service::clock::Clock> clk);
  struct Entry {
    std::shared_ptr<JSvm> vm;
    service::clock::TimePoint used;
    std::list<std::string>::iterator order;
  };
  std::shared_ptr<JSvm> lookup(const std::string& key);
  void store(const std::string& key, const std::shared_ptr<JSvm>& vm);
  // A new VM for the key running script, cached.
  errors::Result<std::shared_ptr<JSvm>> create(const std::string& key, std::string_view script);
  // Makes script the VM's handler (the VM's lock held).
  errors::Result<void> takeScript(const std::string& key, JSvm& vm, std::string_view script);
  void drop(const std::string& key, const JSvm* vm);
  // The one warning of a run stopped at its deadline.
  void logTimeout(const std::string& key) const;
  // Expired VMs go into gone, to be destroyed once the lock is released.
  void sweepLocked(service::clock::TimePoint now, std::vector<std::shared_ptr<JSvm>>& gone);

  Options opt_;
  std::shared_ptr<service::clock::Clock> clock_;
  std::vector<std::string> programs_;  // bytecode of the libraries, in load order
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::list<std::string> order_;  // most recently used first
  service::clock::TimePoint nextSweep_;
};

// The 32 lower-case hexadecimal digits of the MD5 digest of text.
std::string MD5Hex(std::string_view text);

}  // namespace nb::jsvm
