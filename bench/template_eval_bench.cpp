// The template conversion of a flow filter against the same work done by
// hand. The filter holds two data paths, the date of the time source and a
// script over a path ({# {{n}} + 1 #}); the conversion runs the script in
// the project's cached VM, one per script (its globals are the script's
// state), so runs of one script take turns. By hand: the JSON lookups of
// the two paths and one protected call of the same compiled handler in one
// shared heap under a mutex.
//
//   build-bench/bench/template_eval_bench --benchmark_min_time=2
//
// Prints both rates and their ratio (target: at least 0.25), the time to
// build a VM with the libraries, and its heap size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "duktape.h"
#include "json/json.h"
#include "jsvm/jsvm.h"
#include "service/flow/expr/expr.h"
#include "service/flow/template/template.h"

namespace {

namespace nb = ::nb;
namespace json = nb::json;

constexpr const char* kVariables = R"({"#project":"bench","n":5,"x":{"y":"pump-7"},"z":[1,2,3]})";
constexpr const char* kFilter =
    R"({"filter":{"name":"{{x.y}}","list":"{{z}}","day":"{{#$time.date}}","next":"{# {{n}} + 1 #}"}})";
constexpr const char* kHandler = "function handler(param){with(param) {return v__variable$0 + 1 }}";

std::shared_ptr<nb::jsvm::Runtime> Scripts() {
  static std::shared_ptr<nb::jsvm::Runtime> rt = [] {
    auto r = nb::jsvm::Runtime::New({.Clock = nb::service::clock::System(),
                                     .Libraries = nb::jsvm::BundledLibraries()});
    if (!r) {
      std::fprintf(stderr, "runtime: %s\n", r.error().Error().c_str());
      std::abort();
    }
    return *r;
  }();
  return rt;
}

// The flow context the conversion runs in: the project's scripts and clock.
nb::logger::Context ConversionContext() {
  auto c = std::make_shared<nb::service::flow::expr::Context>();
  c->Scripts = Scripts();
  c->Clock = nb::service::clock::System();
  c->Project = "bench";
  return nb::service::flow::expr::WithContext(nb::logger::Context{}, c);
}

void BM_ConvertVariable(benchmark::State& state) {
  auto ctx = ConversionContext();
  auto filter = json::Parse(kFilter);
  if (!filter) state.SkipWithError("filter");
  for (auto _ : state) {
    auto r = nb::service::flow::tmpl::ConvertVariable(ctx, kVariables, *filter);
    if (!r) {
      state.SkipWithError(r.error().Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The by-hand heap: the handler compiled once, shared by the threads.
struct HandHeap {
  std::mutex mu;
  duk_context* duk = nullptr;
  std::string error;
  HandHeap() {
    duk = duk_create_heap_default();
    duk_push_string(duk, kHandler);
    duk_push_string(duk, "handler");
    if (duk_pcompile(duk, DUK_COMPILE_FUNCTION) != 0) error = duk_safe_to_string(duk, -1);
    duk_put_global_string(duk, "h");
  }
  ~HandHeap() { duk_destroy_heap(duk); }
};

HandHeap& TheHeap() {
  static HandHeap heap;
  return heap;
}

// One round by hand: the two paths and the script's value; nothing when
// the call failed (its error in error).
struct HandValues {
  const json::Value *name = nullptr, *list = nullptr;
  double next = 0;
};
std::optional<HandValues> HandRound(HandHeap& heap, const json::Value& vars, std::string& error) {
  HandValues out;
  out.name = vars.find("x")->find("y");
  out.list = vars.find("z");
  const json::Value* n = vars.find("n");
  std::lock_guard l(heap.mu);
  duk_context* duk = heap.duk;
  duk_get_global_string(duk, "h");
  duk_push_object(duk);
  duk_push_number(duk, n->if_int() ? static_cast<double>(*n->if_int()) : *n->if_double());
  duk_put_prop_string(duk, -2, "v__variable$0");
  if (duk_pcall(duk, 1) != 0) {
    error = duk_safe_to_string(duk, -1);
    duk_pop(duk);
    return std::nullopt;
  }
  out.next = duk_get_number(duk, -1);
  duk_pop(duk);
  return out;
}

void BM_ByHand(benchmark::State& state) {
  HandHeap& heap = TheHeap();
  if (!heap.error.empty()) {
    state.SkipWithError(heap.error.c_str());
    return;
  }
  std::string error;
  for (auto _ : state) {
    auto vars = json::Parse(kVariables);
    auto got = HandRound(heap, *vars, error);
    if (!got) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Both sides reach the same values (the two paths and the script's), or
// the ratio compares nothing: "name list next" of each.
bool SameValues() {
  auto ctx = ConversionContext();
  auto filter = json::Parse(kFilter);
  auto vars = json::Parse(kVariables);
  auto converted = nb::service::flow::tmpl::ConvertVariable(ctx, kVariables, *filter);
  std::string error;
  auto hand = HandRound(TheHeap(), *vars, error);
  if (!converted || !hand) return std::fprintf(stderr, "a side failed: %s\n", error.c_str()), false;
  auto text = [](const json::Value* v) { return v ? json::MarshalValue(*v).value_or("?") : std::string("-"); };
  const json::Value* f = converted->find("filter");
  const std::string a = f ? text(f->find("name")) + " " + text(f->find("list")) + " " + text(f->find("next")) : "-";
  const json::Value next(hand->next);
  const std::string b = text(hand->name) + " " + text(hand->list) + " " + text(&next);
  if (a != b)
    return std::fprintf(stderr, "different work (values): conversion %s, by hand %s; no ratio\n", a.c_str(), b.c_str()),
           false;
  std::fprintf(stderr, "same work (values): %s\n", a.c_str());
  return true;
}

BENCHMARK(BM_ConvertVariable)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ByHand)->Threads(1)->Threads(8)->UseRealTime();

// Collects the items/s of both runs for the ratio line.
class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().find("BM_ConvertVariable") == 0) convert_ = it->second.value;
      if (r.benchmark_name().find("BM_ByHand") == 0) hand_ = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (convert_ > 0 && hand_ > 0)
      std::printf("conversion %.0f/s, by hand %.0f/s, ratio %.3f (target >= 0.25)\n", convert_, hand_,
                  convert_ / hand_);
  }

 private:
  double convert_ = 0, hand_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // the cost of a new VM with the libraries, and what it holds
  auto rt = Scripts();
  auto t0 = std::chrono::steady_clock::now();
  auto vm = rt->GetVm();
  auto t1 = std::chrono::steady_clock::now();
  if (!vm) {
    std::fprintf(stderr, "vm: %s\n", vm.error().Error().c_str());
    return 1;
  }
  std::printf("VM build %.1f ms, heap %.1f MiB\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
              static_cast<double>((*vm)->Bytes()) / (1 << 20));
  if (!SameValues()) return 1;
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
