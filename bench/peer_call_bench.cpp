// Peer calls through the facade against a direct stub: QueryFlow on 16
// threads, found through the test etcd, against one generated stub on one
// channel to the same local flow service. Prints calls/s of both and their
// ratio. Needs NB_ETCD_ENDPOINT (scripts/servers.sh). A benchmark, not a test.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "apiclient/client/client.h"
#include "flow/flow.grpc.pb.h"
#include "logger/logger.h"
#include "service/etcd/etcd.h"
#include "spm/spm.grpc.pb.h"

namespace {

// The calls each side made and the calls the service answered: both sides
// must reach the service once per call they count (no answer kept aside).
std::atomic<long> sent{0}, served{0};

// Counts the call, then gives the same fixed answer whatever the query, so both sides are measured
// against equal service work. The server may run this on several threads at once, which the atomic
// counter allows.
struct Flows final : ::flow::FlowService::Service {
  grpc::Status Query(grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response* res) override {
    ++served;
    res->set_status(true);
    res->set_count(1);
    res->set_result(R"([{"id":"f1","type":"表事件"}])");
    return grpc::Status::OK;
  }
};
// Issues the service token from the same server. These calls are not added to served, so a token
// fetched by the facade does not upset the comparison of sent and served.
struct Tokens final : ::spm::UserService::Service {
  grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest*, ::api::Response* res) override {
    res->set_status(true);
    res->set_result(R"({"accessToken":"svc","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
};

// The server keeps plain pointers to flows and tokens. They are declared before it and so
// destroyed after it; keep that order.
struct World {
  Flows flows;
  Tokens tokens;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<nb::service::etcd::Client> etcd;
  std::shared_ptr<nb::apiclient::Client> facade;
  nb::apiclient::Cleanup cleanup;
  std::unique_ptr<::flow::FlowService::Stub> stub;
  std::string service = "flow";
  // The process id keeps runs sharing one etcd apart. The value serves as the last part of the
  // keys, the id of the entries and the metadata the facade is configured with.
  std::string suite = "bench-" + std::to_string(getpid());

  World() {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which BuildAndStart stores in port. The etcd
    // entries and the direct stub need it, so they come later.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&flows);
    b.RegisterService(&tokens);
    server = b.BuildAndStart();
    const char* ep = std::getenv("NB_ETCD_ENDPOINT");
    if (!ep || !server) {
      std::fprintf(stderr, "NB_ETCD_ENDPOINT is not set or the fake did not start\n");
      std::exit(1);
    }
    auto c = nb::service::etcd::Client::Connect({ep}, 5, "", "");
    if (!c) std::exit(1);
    etcd = *c;
    // Both names lead to the same port, because the one server hosts both services.
    for (const char* name : {"flow", "spm"}) {
      std::string entry = R"({"id":")" + suite + R"(","name":")" + name + R"(","version":"b","metadata":{"suite":")" +
                          suite + R"("},"endpoints":["grpc://127.0.0.1:)" + std::to_string(port) + R"("]})";
      if (!etcd->Put("/microservices/" + std::string(name) + "/" + suite, entry)) std::exit(1);
    }
    nb::apiclient::config::Config cfg;
    cfg.Type = "tenant";
    cfg.Metadata = {{"suite", suite}};
    auto built = nb::apiclient::NewClient(etcd, cfg);
    if (!built) std::exit(1);
    facade = built->first;
    cleanup = built->second;
    stub = ::flow::FlowService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  // The facade is released first, while etcd and the server still run. Then the entries go, and
  // the server stops last.
  ~World() {
    cleanup();
    for (const char* name : {"flow", "spm"})
      if (auto r = etcd->Delete("/microservices/" + std::string(name) + "/" + suite); !r) {
      }
    server->Shutdown();
  }
};

// The first benchmark thread to arrive builds the world while the others wait, as the language
// guarantees for a local static. Callers fetch it before their timed loop, so the set-up is not
// measured there.
World& TheWorld() {
  static World w;
  return w;
}

void BM_FacadeQueryFlow(benchmark::State& state) {
  auto& w = TheWorld();
  nb::logger::Context ctx;
  for (auto _ : state) {
    auto r = w.facade->QueryFlow(ctx, "p1", R"({"filter":{"type":"表事件"}})");
    if (!r) state.SkipWithError(r.error().Error().c_str());
    // Failed calls count too. One that never reached the service leaves sent above served, and
    // main then refuses to give a ratio.
    ++sent;
    benchmark::DoNotOptimize(r);
  }
  // This makes the library compute items_per_second, the counter Ratio reads.
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectStubQuery(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", "p1");
    ctx.AddMetadata("authorization", "svc");
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    ::api::QueryRequest req;
    req.set_query(R"({"filter":{"type":"表事件"}})");
    ::api::Response res;
    auto st = w.stub->Query(&ctx, req, &res);
    // Two levels can fail: the transport, seen in st, and the service's own answer, seen in
    // res.status().
    if (!st.ok() || !res.status()) state.SkipWithError(st.error_message().c_str());
    ++sent;
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}

// The threads mostly wait on the network, so the rate must come from wall time; CPU time would
// overstate it.
BENCHMARK(BM_FacadeQueryFlow)->Threads(16)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DirectStubQuery)->Threads(16)->UseRealTime()->MinTime(3.0);

// Keeps the calls/s of each run for the ratio.
class Ratio : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A run without the counter leaves no entry, and its rate stays 0 in main.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The node filter's info lines are for operations, not for this count.
  nb::logger::SetLevel(static_cast<int>(nb::logger::Level::Warning));
  benchmark::Initialize(&argc, argv);
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double facade = 0, direct = 0;
  for (const auto& [name, rate] : reporter.rates) {
    // Only the start of the name is compared, because the library appends the run's settings, such
    // as the thread count.
    if (name.find("BM_FacadeQueryFlow") == 0) facade = rate;
    if (name.find("BM_DirectStubQuery") == 0) direct = rate;
  }
  // The library also runs trial iterations to find its iteration count. They raise both counters
  // alike, so the totals still have to match.
  if (sent.load() != served.load()) {
    std::fprintf(stderr, "different work (calls reaching the service): %ld made, %ld answered; no ratio\n", sent.load(),
                 served.load());
    return 1;
  }
  std::fprintf(stderr, "same work: every one of %ld calls reached the service\n", sent.load());
  // Rates of 6000 and 10000 print a ratio of 0.60; with no direct rate it prints 0.00. The target
  // is only shown: a lower ratio still exits with 0.
  std::printf("facade QueryFlow: %.0f calls/s; direct stub: %.0f calls/s; ratio %.2f (target >= 0.6)\n", facade,
              direct, direct > 0 ? facade / direct : 0.0);
  benchmark::Shutdown();
  return 0;
}
