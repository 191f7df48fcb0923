// Helper of bench/record_get.sh: a token for the running core, a fake
// warning service holding the project's global rules (registered in etcd
// where the core looks for it), the seed (rows of one device table with
// their asset records of 20 data points), and the direct rate of the single
// read's reads: the record, the definition, the row and the caller's focus
// row through the sqlite3 C API with prepared statements, each round with
// the same rule query to the fake.
//
//   record_get_bench token <redis addr> <signing key> <project> <user>
//   record_get_bench fake <etcd endpoint> <project> <rules> <table> <rows> <node tag> <count file>
//
// The fake registers as the warning service and as the service-token issuer
// under the metadata {bench: <node tag>}, the core's node filter, so that the
// core takes its token and its rules from this fake alone. On SIGUSR1 it
// writes "<rule queries> <token calls>" for its project to the count file.
//   record_get_bench seed <sqlite path> <project> <table> <rows> <user>
//   record_get_bench direct <sqlite path> <fake port> <project> <threads> <seconds> <table> <row>
//
// which prints its rate and its rounds.

#include <grpcpp/grpcpp.h>
#include <sqlite3.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "json/json.h"
#include "service/entitys/table.h"
#include "service/etcd/etcd.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace {

namespace reldb = nb::service::reldb;
namespace json = nb::json;

constexpr int kPoints = 20;
const char* kRuleQuery = R"({"project":{"id":1,"name":1,"settings":1,"type":1,"range":1}})";

std::string RowID(const std::string& table, int i) { return table + "r" + std::to_string(i); }

// Answers the rules to its project, none to any other, counting the
// queries of its project.
class FakeRules final : public ::warning::RuleService::Service {
 public:
  FakeRules(std::string project, std::string rules) : project_(std::move(project)), rules_(std::move(rules)) {}
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest*, ::api::Response* res) override {
    auto p = ctx->client_metadata().find("x-request-project");
    bool mine = p != ctx->client_metadata().end() && std::string(p->second.data(), p->second.size()) == project_;
    if (mine) ++queries;
    res->set_status(true);
    res->set_result(mine ? rules_ : "[]");
    return grpc::Status::OK;
  }
  std::atomic<long> queries{0};

 private:
  std::string project_, rules_;
};

// The service token the core asks for before its first rule query.
class FakeTokens final : public ::spm::UserService::Service {
 public:
  grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest* r, ::api::Response* res) override {
    ++calls;
    const bool known = r->ak() == "bench-ak" && r->sk() == "bench-sk";
    res->set_status(known);
    if (known) res->set_result(R"({"accessToken":"bench-token","tokenType":"Bearer","expiresAt":4102444800})");
    return grpc::Status::OK;
  }
  std::atomic<long> calls{0};
};

// Rules of the kind that fills "sameValueWarn", each naming one data point
// of one row, spread over the rows.
std::string Rules(int n, const std::string& table, int rows) {
  json::Array list;
  for (int i = 0; i < n; ++i) {
    std::string id = "g" + std::to_string(i);
    json::Map tag{{"table", json::Value::Object({{"id", json::Value(table)}})},
                  {"tableData", json::Value::Object({{"id", json::Value(RowID(table, i * 7 % rows))}})},
                  {"id", json::Value("t" + std::to_string(i % kPoints))}};
    list.push_back(json::Value::Object(
        {{"id", json::Value(id)},
         {"type", json::Value("同数据报警")},
         {"name", json::Value(id)},
         {"settings", json::Value::Object({{"sameValueWarn", json::Value::Object({{"ruleid", json::Value(id)},
                                                                                   {"level", json::Value("high")}})}})},
         {"range", json::Value::Object({{"type", json::Value("tableData")},
                                        {"tags", json::Value::List({json::Value::Object(std::move(tag))})}})}}));
  }
  return json::MarshalValue(json::Value::List(std::move(list))).value_or("[]");
}

int Fake(char** argv) {
  // the signals wait for sigwait below, in every thread the server starts
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  FakeRules fake(argv[3], Rules(std::atoi(argv[4]), argv[5], std::atoi(argv[6])));
  FakeTokens tokens;
  const std::string tag = argv[7], countFile = argv[8];
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&fake);
  b.RegisterService(&tokens);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return std::cerr << "the fake rule service did not start\n", 1;
  auto etcd = nb::service::etcd::Client::Connect({argv[2]}, 5, "", "");
  if (!etcd) return std::cerr << etcd.error().Error() << "\n", 1;
  const std::string name = "bench-" + std::to_string(getpid());
  std::vector<std::string> keys;
  for (const char* service : {"warning", "spm"}) {
    keys.push_back(std::string("/microservices/") + service + "/" + name);
    if (auto r = (*etcd)->Put(keys.back(), R"({"id":")" + name + R"(","name":")" + service +
                                               R"(","version":"","metadata":{"bench":")" + tag +
                                               R"("},"endpoints":["grpc://127.0.0.1:)" + std::to_string(port) + R"("]})");
        !r)
      return std::cerr << r.error().Error() << "\n", 1;
  }
  std::cout << port << std::endl;
  // a helper process, not a test: it idles until the script ends it
  for (int sig = 0; sigwait(&signals, &sig) == 0 && sig == SIGUSR1;) {
    const std::string part = countFile + ".part";
    std::ofstream(part) << fake.queries.load() << " " << tokens.calls.load() << "\n";
    std::filesystem::rename(part, countFile);
  }
  for (const auto& key : keys)
    if (auto r = (*etcd)->Delete(key); !r) std::cerr << r.error().Error() << "\n";
  server->Shutdown();
  return 0;
}

int Seed(char** argv) {
  auto db = reldb::NewDB(nb::bench::StoreConf("sqlite", argv[2]));
  if (!db) return std::cerr << db.error().Error() << "\n", 1;
  std::string project = argv[3], table = argv[4], user = argv[6];
  int n = std::atoi(argv[5]);
  reldb::Rows rows, records;
  for (int i = 0; i < n; ++i) {
    std::string id = RowID(table, i);
    json::Array tags;
    for (int t = 0; t < kPoints; ++t)
      tags.push_back(json::Value::Object(
          {{"id", json::Value("t" + std::to_string(t))}, {"name", json::Value("point " + std::to_string(t))}}));
    auto device = json::MarshalValue(json::Value::Object({{"driver", json::Value("d")}, {"tags", json::Value::List(std::move(tags))}}));
    rows.push_back({{"id", json::Value(id)}, {"name", json::Value("row " + std::to_string(i))}});
    records.push_back({{"id", json::Value("rec" + id)}, {"tableInfo", json::Value(table)}, {"tableData", json::Value(id)},
                       {"device", json::Value(device.value_or("{}"))}});
  }
  if (auto w = db->first->Insert({}, project, table, rows, {}); !w) return std::cerr << w.error().Error() << "\n", 1;
  if (auto w = db->first->Insert({}, project, "table_record", records, {}); !w)
    return std::cerr << w.error().Error() << "\n", 1;
  // the caller follows the first row
  std::vector<nb::service::entitys::TableDataStatusFocus> focus(1);
  focus[0].TableId = table;
  focus[0].TableDataId = RowID(table, 0);
  focus[0].UserId = user;
  focus[0].Focus = true;
  if (auto w = reldb::InsertAs(*db->first, {}, project, focus); !w) return std::cerr << w.error().Error() << "\n", 1;
  db->second();
  return 0;
}

// One round of the single read: record, definition, row, focus row, then
// the rule query and its answer decoded.
struct Worker {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
  std::unique_ptr<::warning::RuleService::Stub> rules;
  std::string project, table, row, user = "benchroot";

  bool Open(const std::string& path, const std::string& port) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
    const char* sql[] = {R"(SELECT "id","tableInfo","tableData","device" FROM "table_record" WHERE "id" = ?)",
                         R"(SELECT * FROM "table" WHERE "id" = ?)",
                         nullptr,  // the row table, named below
                         R"(SELECT "focus" FROM "table_data_focus" WHERE "userId" = ? AND "tableId" = ? AND "tableDataId" = ?)"};
    std::string rowSQL = R"(SELECT * FROM ")" + table + R"(" WHERE "id" = ?)";
    for (int i = 0; i < 4; ++i) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, i == 2 ? rowSQL.c_str() : sql[i], -1, &s, nullptr) != SQLITE_OK) return false;
      stmts.push_back(s);
    }
    rules = ::warning::RuleService::NewStub(grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
    return true;
  }
  std::size_t touched = 0;  // the cells read, so that none is skipped
  bool Bind(sqlite3_stmt* s, std::initializer_list<const std::string*> args) {
    sqlite3_reset(s);
    int i = 1;
    for (const std::string* a : args) sqlite3_bind_text(s, i++, a->c_str(), static_cast<int>(a->size()), SQLITE_STATIC);
    bool any = false;
    while (sqlite3_step(s) == SQLITE_ROW) {
      any = true;
      for (int c = 0; c < sqlite3_column_count(s); ++c)
        if (sqlite3_column_text(s, c)) touched += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    }
    return any;
  }
  bool Round() {
    const std::string record = "rec" + row;
    if (!Bind(stmts[0], {&record}) || !Bind(stmts[1], {&table}) || !Bind(stmts[2], {&row})) return false;
    Bind(stmts[3], {&user, &table, &row});
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", project);
    ::api::QueryRequest req;
    req.set_query(kRuleQuery);
    ::api::Response res;
    if (!rules->Query(&ctx, req, &res).ok() || !res.status()) return false;
    auto decoded = json::Parse(res.result());
    return decoded && decoded->if_list() && !decoded->if_list()->empty();
  }
  ~Worker() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

int Direct(char** argv) {
  std::string path = argv[2], port = argv[3];
  int threads = std::atoi(argv[5]);
  double seconds = std::atof(argv[6]);
  return nb::bench::PrintRateAndRounds(threads, seconds, "the direct reads failed", [&](int, auto more, long& done) {
    Worker w;
    w.project = argv[4];
    w.table = argv[7];
    w.row = argv[8];
    if (!w.Open(path, port)) return false;
    while (more()) {
      if (!w.Round()) return false;
      ++done;
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 6) return nb::bench::PrintToken(argv);
  if (mode == "fake" && argc == 9) return Fake(argv);
  if (mode == "seed" && argc == 7) return Seed(argv);
  if (mode == "direct" && argc == 9) return Direct(argv);
  std::cerr << "usage: see the head of bench/record_get_bench.cpp\n";
  return 2;
}
