// The operation-log store: insert with new ids and read with its work table
// and acting user, on every dialect.
#include "internal/app/model/model/logs/m_log.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "apiclient/client/client.h"
#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/definitions/m_table_layout.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/table.h"
#include "service/reldb/typed.h"
#include "tests/support/eventually.h"

namespace nb::internal::app::model {
namespace {

class LogStoreTest : public testing::Store {
 protected:
  Log& Model() {
    if (!model) model = *Log::New(db);
    return *model;
  }
  std::shared_ptr<Log> model;
  // A work table with its definition record and one row holding a name.
  void AddWorkRow(const std::string& table, const std::string& id, const std::string& name) {
    service::entitys::TableSchema def;
    def.ID = table;
    def.Schema = *json::Parse(R"({"properties":{"name":{"type":"string"}}})");
    ASSERT_TRUE((*TableSchema::New(db))->ChangeTableStruct(project, def.ID, def));
    std::vector<service::entitys::Table> tables(1);
    tables[0].ID = table;
    tables[0].Schema = json::Marshal(def.Schema).value_or("");
    ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, tables));
    DynRow row(RowReadType(def));
    json::Map doc{{"id", json::Value(id)}, {"name", json::Value(name)}};
    ASSERT_TRUE(row.FillFromDocument(json::Value(std::move(doc))));
    ASSERT_TRUE(service::reldb::InsertDyn(*db, ctx, project, table, row));
  }
};

TEST_P(LogStoreTest, CreateGivesNewIdsAndTimesAndCreatesTheTable) {
  auto& m = Model();
  service::entitys::Log row;
  row.Type = "角色修改";
  row.Message = "角色修改";
  row.RemoteAddr = "10.0.0.1";
  row.Data = R"({"name":"ops"})";
  ASSERT_TRUE(m.Create(ctx, project, &row));  // the project's database does not exist yet
  EXPECT_EQ(row.ID.size(), 24u);
  EXPECT_EQ(row.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << row.ID;
  ASSERT_TRUE(row.Time);

  service::entitys::Log given;
  given.ID = "log-given";
  given.Type = "x";
  ASSERT_TRUE(m.Create(ctx, project, &given));
  EXPECT_EQ(given.ID, "log-given");

  auto back = m.Get(ctx, project, row.ID);
  ASSERT_TRUE(back) << back.error().Error();
  EXPECT_EQ(back->ID, row.ID);
  EXPECT_EQ(back->Type, "角色修改");
  EXPECT_EQ(back->RemoteAddr, "10.0.0.1");
  ASSERT_TRUE(back->Data);
  EXPECT_EQ(*json::Parse(*back->Data), *json::Parse(R"({"name":"ops"})"));
  EXPECT_FALSE(back->Table);
  EXPECT_FALSE(back->User);
}

TEST_P(LogStoreTest, CreateRefusesAMissingRow) {
  auto r = Model().Create(ctx, project, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 400);
  EXPECT_EQ(r.error().Code, 120050015);
}

TEST_P(LogStoreTest, GetAttachesTheWorkTableAndTheUserWithoutHisPassword) {
  AddUser("u1");
  std::vector<service::entitys::Table> tables(1);
  tables[0].ID = "t1";
  tables[0].Title = "Pumps";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, tables));

  auto& m = Model();
  service::entitys::Log row;
  row.Type = "表修改";
  row.TableID = "t1";
  row.UserID = "u1";
  ASSERT_TRUE(m.Create(ctx, project, &row));
  service::entitys::Log gone;
  gone.Type = "表删除";
  gone.TableID = "t-deleted";
  gone.UserID = "u-deleted";
  ASSERT_TRUE(m.Create(ctx, project, &gone));

  auto got = m.Get(ctx, project, row.ID);
  ASSERT_TRUE(got) << got.error().Error();
  ASSERT_TRUE(got->Table);
  EXPECT_EQ(got->Table->ID, "t1");
  EXPECT_EQ(got->Table->Title, "Pumps");
  ASSERT_TRUE(got->User);
  EXPECT_EQ(got->User->ID, "u1");
  EXPECT_EQ(got->User->Name, "name-u1");
  EXPECT_TRUE(got->User->Password.empty());

  // References to deleted records are tolerated and left empty.
  auto dangling = m.Get(ctx, project, gone.ID);
  ASSERT_TRUE(dangling) << dangling.error().Error();
  ASSERT_TRUE(dangling->Table);
  EXPECT_TRUE(dangling->Table->ID.empty());
  ASSERT_TRUE(dangling->User);
  EXPECT_TRUE(dangling->User->ID.empty());

  auto none = m.Get(ctx, project, "no-such-log");
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_TRUE(none->ID.empty());
}

// A large change is stored whole, keeps its documents in the caller's row,
// and is read back without the documents the caller leaves out.
TEST_P(LogStoreTest, LargeDocumentsAreStoredWholeAndReadBackOnlyWhenAsked) {
  const std::string text(2 << 20, 'x');
  const std::string data = R"({"note":")" + text + R"("})", old = R"({"note":"o)" + text + R"("})";
  auto& m = Model();
  service::entitys::Log row;
  row.Type = "edit";
  row.Message = "edit";
  row.Data = data;
  row.OldData = old;
  ASSERT_TRUE(m.Create(ctx, project, &row));
  ASSERT_TRUE(row.Data && row.OldData && row.Time);
  EXPECT_EQ(*row.Data, data);
  EXPECT_EQ(*row.OldData, old);

  struct Case {
    Log::Without without;
    bool data, oldData;
  };
  for (const Case& c : {Case{{}, true, true}, Case{{.Data = true}, false, true}, Case{{.OldData = true}, true, false},
                        Case{{.Data = true, .OldData = true}, false, false}}) {
    SCOPED_TRACE(std::to_string(c.data) + "/" + std::to_string(c.oldData));
    auto back = m.Get(ctx, project, row.ID, c.without);
    ASSERT_TRUE(back) << back.error().Error();
    EXPECT_EQ(back->ID, row.ID);
    EXPECT_EQ(back->Type, "edit");
    EXPECT_EQ(back->Message, row.Message);
    EXPECT_TRUE(back->Time);
    ASSERT_EQ(back->Data.has_value(), c.data);
    ASSERT_EQ(back->OldData.has_value(), c.oldData);
    if (c.data) {
      EXPECT_EQ(*json::Parse(*back->Data), *json::Parse(data));
    }
    if (c.oldData) {
      EXPECT_EQ(*json::Parse(*back->OldData), *json::Parse(old));
    }
  }
}

// A document above the store's value bound keeps what fits: its largest
// members give way to a note of their size, the others stay.
TEST(LogDocumentFit, TheLargestMembersGiveWayUntilTheDocumentFits) {
  const std::string big(4000, 'b'), bigger(5000, 'c');
  const std::string two = R"({"a":")" + big + R"(","b":")" + bigger + R"(","n":1,"s":"x"})";
  auto note = [](const std::string& v) { return errors::Sprintf(kLogValueOmitted, v.size() + 2); };
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t bound;
    bool reduced;
    std::string want;  // the stored text, as JSON
  };
  const Case cases[] = {
      {"no bound", two, 0, false, two},
      {"within the bound", two, two.size(), false, two},
      {"the larger member gives way", two, two.size() - 1, true,
       R"({"a":")" + big + R"(","b":")" + note(bigger) + R"(","n":1,"s":"x"})"},
      {"both give way", two, 200, true, R"({"a":")" + note(big) + R"(","b":")" + note(bigger) + R"(","n":1,"s":"x"})"},
      {"small members only", R"({"a":"12345","b":"67890"})", 10, true, "{}"},
      {"not an object", "[\"" + bigger + "\"]", 100, true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    EXPECT_EQ(FitLogDocument(text, c.bound), c.reduced);
    if (c.bound > 0) {
      EXPECT_LE(text.size(), std::max<std::uint64_t>(c.bound, 2));
    }
    auto got = json::Parse(text);
    auto want = json::Parse(c.want);
    ASSERT_TRUE(got && want) << text.substr(0, 200);
    EXPECT_TRUE(*got == *want) << text.substr(0, 200);
  }
}

TEST_P(LogStoreTest, GetOnAMissingProjectIsNotFound) {
  auto r = Model().Get(ctx, project, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 404);
  EXPECT_EQ(r.error().Code, errors::kCodeNotFound);
  EXPECT_EQ(r.error().Message, "资源不存在");
}

// Related objects are read once per kind for the whole page: as many reads
// for forty logs of three users and two tables as for four, each attached
// to its log (an id moved away before it keyed its object attached none).
TEST_P(LogStoreTest, ListsReadEachKindOfRelatedObjectOncePerPage) {
  for (const char* u : {"u1", "u2", "u3"}) AddUser(u);
  std::vector<service::entitys::Table> tables(2);
  tables[0].ID = "t1";
  tables[0].Title = "Pumps";
  tables[1].ID = "t2";
  tables[1].Title = "Valves";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, tables));
  auto counting = std::make_shared<testing_store::CountingClient>(db);
  auto logs = *Log::New(counting, *User::New(counting));
  auto seed = [&](int n) {
    std::vector<service::entitys::Log> rows(n);
    for (int i = 0; i < n; ++i) {
      rows[i].Type = "x";
      rows[i].RemoteAddr = "a";
      rows[i].UserID = "u" + std::to_string(i % 3 + 1);
      rows[i].TableID = "t" + std::to_string(i % 2 + 1);
    }
    ASSERT_TRUE(logs->CreateMany(ctx, project, rows));
  };
  auto readsOfAPage = [&] {
    service::reldb::QueryOption q;
    q.Project = {{"user.name", json::Value(1)}, {"table.title", json::Value(1)}};
    q.Limit = 100;
    const int before = counting->finds.load();
    auto page = logs->Query(ctx, project, q);
    EXPECT_TRUE(page) << page.error().Error();
    if (page)
      for (const auto& r : page->second) {
        EXPECT_TRUE(r.User && r.User->Name == "name-" + r.UserID && r.User->Password.empty()) << r.UserID;
        EXPECT_TRUE(r.Table && r.Table->Title == (r.TableID == "t1" ? "Pumps" : "Valves")) << r.TableID;
      }
    return counting->finds.load() - before;
  };
  seed(4);
  const int few = readsOfAPage();
  seed(36);
  EXPECT_EQ(readsOfAPage(), few) << "a read per log, not per kind";
}

// Logs written at once share one commit, and each caller learns the fate of
// its own row: a row that cannot be stored fails alone, the others are stored.
TEST_P(LogStoreTest, ConcurrentCreatesShareACommitAndEachGetsItsOwnAnswer) {
  auto counting = std::make_shared<testing_store::CountingClient>(db);
  auto m = *Log::New(counting);
  service::entitys::Log taken;
  taken.ID = "log-taken";
  taken.Type = "x";
  ASSERT_TRUE(m->Create(ctx, project, &taken));

  // the first writer holds the store while the others queue behind it
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> first{true};
  counting->beforeInsert = [&] {
    if (first.exchange(false)) std::lock_guard<std::mutex> wait(gate);
  };
  struct Case {
    std::string id;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"log-a", true}, {"log-b", true}, {"log-taken", false}, {"log-c", true}, {"log-d", true}, {"log-e", true}};
  std::vector<errors::Result<void>> answers(cases.size());
  std::vector<std::thread> writers;
  auto write = [&](std::size_t k) {
    service::entitys::Log row;
    row.ID = cases[k].id;
    row.Type = "表记录增加";
    row.Data = R"({"n":)" + std::to_string(k) + "}";
    answers[k] = m->Create(ctx, project, &row);
  };
  writers.emplace_back(write, 0);
  ASSERT_TRUE(nb::tests::Eventually([&] { return !first.load(); }));
  for (std::size_t k = 1; k < cases.size(); ++k) writers.emplace_back(write, k);
  ASSERT_TRUE(nb::tests::Eventually([&] { return m->Queued(project) == cases.size() - 1; }));
  const int before = counting->transactions.load();
  closed.unlock();
  for (auto& w : writers) w.join();

  // the five queued rows went in one transaction (and, as it failed on the
  // taken id, each alone after it)
  EXPECT_EQ(counting->transactions.load() - before, 1);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].id);
    EXPECT_EQ(answers[k].has_value(), cases[k].stored);
    auto back = m->Get(ctx, project, cases[k].id);
    ASSERT_TRUE(back) << back.error().Error();
    if (cases[k].stored) {
      ASSERT_TRUE(back->Data);
      EXPECT_EQ(*json::Parse(*back->Data), *json::Parse(R"({"n":)" + std::to_string(k) + "}"));
    } else {
      EXPECT_EQ(back->Type, "x") << "the stored log is left as it was";
    }
  }
}

// A batch wider than one statement's bound values goes in several
// statements of one transaction: every log is stored with its own document,
// and each record gets back its own id and insert time, at the seams of the
// statements as much as inside them.
TEST_P(LogStoreTest, ABatchOfSeveralStatementsStoresEveryLogInOneTransaction) {
  auto counting = std::make_shared<testing_store::CountingClient>(db);
  auto m = *Log::New(counting);
  service::entitys::Log first;  // the project's log table exists: no repair runs the batch again
  first.Type = "x";
  ASSERT_TRUE(m->Create(ctx, project, &first));
  // as many rows per statement as 30,000 bound values hold: two full
  // statements and a short one (on SQLite, statements of fewer rows each)
  const int chunk = static_cast<int>(30000 / service::reldb::LayoutOf<service::entitys::Log>().size());
  const int kLogs = 2 * chunk + 7;
  std::vector<service::entitys::Log> rows(kLogs);
  for (int i = 0; i < kLogs; ++i) {
    if (i % 3 == 0) rows[i].ID = "given-" + std::to_string(i);
    rows[i].Type = "表记录增加";
    rows[i].Data = R"({"n":)" + std::to_string(i) + "}";
  }
  const int before = counting->transactions.load();
  ASSERT_TRUE(m->CreateMany(ctx, project, rows));
  EXPECT_EQ(counting->transactions.load() - before, 1);
  std::set<std::string> ids;
  for (int i = 0; i < kLogs; ++i) {
    ASSERT_TRUE(rows[i].Time) << i;
    ASSERT_TRUE(rows[i].Data) << i;
    EXPECT_EQ(*rows[i].Data, R"({"n":)" + std::to_string(i) + "}") << i;
    if (i % 3 == 0) EXPECT_EQ(rows[i].ID, "given-" + std::to_string(i));
    else EXPECT_EQ(rows[i].ID.size(), 24u) << i;
    ids.insert(rows[i].ID);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLogs));
  auto stored = db->Count(ctx, project, service::entitys::Log::TableName(), {}, {});
  ASSERT_TRUE(stored) << stored.error().Error();
  EXPECT_EQ(*stored, kLogs + 1);
  for (int i : {0, chunk - 1, chunk, chunk + 1, 2 * chunk - 1, 2 * chunk, kLogs - 1}) {
    auto back = m->Get(ctx, project, rows[i].ID);
    ASSERT_TRUE(back) << i << ": " << back.error().Error();
    ASSERT_TRUE(back->Data) << i;
    EXPECT_EQ(*json::Parse(*back->Data), *json::Parse(R"({"n":)" + std::to_string(i) + "}")) << i;
  }
}

// The map reads carry the acting user's own map (null when he is gone)
// and the row a log names; neither ever holds a password member.
TEST_P(LogStoreTest, MapReadsCarryTheUsersMapAndTheNamedRow) {
  AddUser("u1");
  AddWorkRow("t1", "r1", "East");
  auto logs = *Log::New(db, *User::New(db));
  service::entitys::Log named, orphan;
  named.Type = "x";
  named.UserID = "u1";
  named.TableID = "t1";
  named.TableDataID = "r1";
  orphan.Type = "y";
  orphan.UserID = "u-gone";
  ASSERT_TRUE(logs->Create(ctx, project, &named));
  ASSERT_TRUE(logs->Create(ctx, project, &orphan));

  auto got = logs->GetV2(ctx, project, named.ID);
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ((*got)["id"], json::Value(named.ID));
  ASSERT_TRUE((*got)["user"].is_map_kind()) << json::MarshalValue((*got)["user"]).value_or("");
  EXPECT_EQ(*(*got)["user"].find("name"), json::Value("name-u1"));
  EXPECT_FALSE((*got)["user"].contains("password"));
  ASSERT_TRUE((*got)["tableData"].is_map_kind());
  EXPECT_EQ(*(*got)["tableData"].find("name"), json::Value("East"));

  auto gone = logs->GetV2(ctx, project, orphan.ID);
  ASSERT_TRUE(gone) << gone.error().Error();
  EXPECT_TRUE((*gone)["user"].is_null());
  auto none = logs->GetV2(ctx, project, "no-such-log");
  ASSERT_TRUE(none) << none.error().Error();
  EXPECT_TRUE(none->empty());

  service::reldb::QueryOption q;
  q.Filter["type"] = json::Value(json::Array{json::Value("x"), json::Value("y")});
  q.Project = {{"user.name", json::Value(1)}};
  q.Sort = {{"type", 1}};
  auto page = logs->QueryV2(ctx, project, q);
  ASSERT_TRUE(page) << page.error().Error();
  ASSERT_EQ(page->second.size(), 2u);
  auto& first = page->second[0];
  ASSERT_TRUE(first["user"].is_map_kind()) << json::MarshalValue(first["user"]).value_or("");
  EXPECT_EQ(*first["user"].find("name"), json::Value("name-u1"));
  EXPECT_FALSE(first["user"].contains("password"));
  EXPECT_EQ(page->second[1]["id"], json::Value(orphan.ID));
  EXPECT_FALSE(page->second[1].contains("type")) << "the projection reads the user and the id only";
}

// Any caller may post a log naming any table and row: one naming a platform
// table ("user" with its password hashes, "dept") never carries that row,
// on the single reads and on the lists.
TEST_P(LogStoreTest, ALogNamingAPlatformTableCarriesNoRowOfIt) {
  AddUser("u1");
  std::vector<service::entitys::Dept> depts(1);
  depts[0].ID = "d1";
  depts[0].Name = "East";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, depts));
  auto logs = *Log::New(db, *User::New(db));
  for (auto [table, row] : {std::pair{"user", "u1"}, {"USER", "u1"}, {"dept", "d1"}}) {
    SCOPED_TRACE(table);
    service::entitys::Log posted;
    posted.Type = std::string("probe-") + table;
    posted.TableID = table;
    posted.TableDataID = row;
    ASSERT_TRUE(logs->Create(ctx, project, &posted));

    auto one = logs->Get(ctx, project, posted.ID);
    ASSERT_TRUE(one) << one.error().Error();
    EXPECT_TRUE(one->TableData.is_null()) << json::MarshalValue(one->TableData).value_or("");
    auto map = logs->GetV2(ctx, project, posted.ID);
    ASSERT_TRUE(map) << map.error().Error();
    EXPECT_FALSE(map->contains("tableData") && !(*map)["tableData"].is_null())
        << json::MarshalValue((*map)["tableData"]).value_or("");

    service::reldb::QueryOption q;
    q.Filter["type"] = json::Value(posted.Type);
    q.Project = {{"tableData", json::Value(1)}, {"table", json::Value(1)}};
    auto page = logs->Query(ctx, project, q);
    ASSERT_TRUE(page) << page.error().Error();
    ASSERT_EQ(page->second.size(), 1u);
    EXPECT_TRUE(page->second[0].TableData.is_null())
        << json::MarshalValue(page->second[0].TableData).value_or("");
  }
}

// The warning and flow services as the facade reaches them: each record by
// id, a missing one answered with the peers' not-found text.
class FakePeers final : public apiclient::Client {
 public:
  std::map<std::string, R, std::less<>> warnings, flows;
  std::vector<std::string> archives;  // of every warning read
  R GetWarn(const Ctx&, std::string_view, std::string_view archive, std::string_view id) override {
    archives.emplace_back(archive);
    return answer(warnings, id);
  }
  R GetFlow(const Ctx&, std::string_view, std::string_view id) override { return answer(flows, id); }

 private:
  static R answer(const std::map<std::string, R, std::less<>>& by, std::string_view id) {
    auto it = by.find(id);
    return it != by.end() ? it->second : R(errors::Err(errors::New("record not found")));
  }
};

// The single read resolves every reference of the log, each in turn: the
// row with its departments, the confirming user, the warning and flow of
// the peers, the dashboard and the report; records gone are tolerated,
// other failures carry the code of their kind.
TEST_P(LogStoreTest, TheSingleReadAttachesEveryObjectTheLogNames) {
  AddUser("u1");
  AddUser("u2");
  service::entitys::TableSchema def;
  def.ID = "t1";
  def.Schema = *json::Parse(R"({"properties":{"name":{"type":"string"},"dept":{"type":"object","relateTo":"Department"}}})");
  ASSERT_TRUE((*TableSchema::New(db))->ChangeTableStruct(project, def.ID, def));
  std::vector<service::entitys::Table> tables(1);
  tables[0].ID = "t1";
  tables[0].Title = "Pumps";
  tables[0].Schema = json::Marshal(def.Schema).value_or("");
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, tables));
  DynRow pump(RowReadType(def));
  ASSERT_TRUE(pump.FillFromDocument(*json::Parse(R"({"id":"r1","name":"Pump","dept":"d1"})")));
  ASSERT_TRUE(service::reldb::InsertDyn(*db, ctx, project, "t1", pump));
  std::vector<service::entitys::Dept> depts(1);
  depts[0].ID = "d1";
  depts[0].Name = "East";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, depts));
  std::vector<service::entitys::Dashboard> boards(1);
  boards[0].ID = "db1";
  boards[0].Name = "Main";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, boards));

  auto peers = std::make_shared<FakePeers>();
  peers->warnings.emplace("w1", apiclient::Reply{1, R"({"id":"w1","level":"high"})"});
  peers->flows.emplace("f1", apiclient::Reply{1, R"({"id":"f1","name":"Night shift"})"});
  peers->warnings.emplace("w-broken", FakePeers::R(errors::Err(errors::New("warning service down"))));
  peers->flows.emplace("f-broken", FakePeers::R(errors::Err(errors::New("record not found "))));
  auto logs = *Log::New(db, *User::New(db), peers);
  auto write = [&](auto&& fill) {
    service::entitys::Log row;
    row.Type = "表记录修改";
    fill(row);
    EXPECT_TRUE(logs->Create(ctx, project, &row));
    return row.ID;
  };
  const std::string full = write([](auto& l) {
    l.UserID = "u1", l.ConfirmUserID = "u2", l.TableID = "t1", l.TableDataID = "r1";
    l.WarningID = "w1", l.FlowID = "f1", l.DashboardID = "db1", l.ReportID = "rep1";
  });
  auto got = logs->Get(ctx, project, full);
  ASSERT_TRUE(got) << got.error().Error();
  ASSERT_TRUE(got->Table && got->TableData.is_map_kind());
  EXPECT_EQ(got->Table->Title, "Pumps");
  EXPECT_EQ(*got->TableData.find("name"), json::Value("Pump"));
  EXPECT_EQ(got->DepartmentIds, (std::vector<std::string>{"d1"}));
  ASSERT_EQ(got->Department.size(), 1u);
  EXPECT_EQ(got->Department[0].Name, "East");
  ASSERT_TRUE(got->ConfirmUser && got->User);
  EXPECT_EQ(got->ConfirmUser->Name, "name-u2");
  EXPECT_TRUE(got->ConfirmUser->Password.empty());
  EXPECT_EQ(got->User->Name, "name-u1");
  ASSERT_TRUE(got->Warning && got->Flow && got->Dashboard && got->Report);
  EXPECT_EQ(got->Warning->ID, "w1");
  EXPECT_EQ(peers->archives, (std::vector<std::string>{""})) << "the live warnings are asked";
  EXPECT_EQ(got->Flow->Name, "Night shift");
  EXPECT_EQ(got->Dashboard->Name, "Main");
  EXPECT_EQ(got->Report->ID, "rep1") << "no report table: the report holds its id alone";
  EXPECT_TRUE(got->Report->Name.empty());

  // records gone: a deleted row, confirming user, warning, flow, dashboard
  const std::string gone = write([](auto& l) {
    l.ConfirmUserID = "u-gone", l.TableID = "t1", l.TableDataID = "r-gone", l.WarningID = "w-gone";
    l.FlowID = "f-gone", l.DashboardID = "db-gone";
  });
  auto dangling = logs->Get(ctx, project, gone);
  ASSERT_TRUE(dangling) << dangling.error().Error();
  EXPECT_TRUE(dangling->TableData.is_null());
  EXPECT_TRUE(dangling->DepartmentIds.empty());
  ASSERT_TRUE(dangling->ConfirmUser && dangling->Warning && dangling->Flow && dangling->Dashboard);
  EXPECT_TRUE(dangling->ConfirmUser->ID.empty());
  EXPECT_TRUE(dangling->Warning->ID.empty());
  EXPECT_TRUE(dangling->Flow->ID.empty());
  EXPECT_TRUE(dangling->Dashboard->ID.empty());

  // other failures of a peer fail the read with the code of its kind; so
  // does a facade without the peer's client
  auto bare = *Log::New(db, *User::New(db));
  struct {
    const char* name;
    std::shared_ptr<Log> logs;
    std::string warning, flow;
    std::int64_t code;
  } cases[] = {
      {"warning service fails", logs, "w-broken", "", kCodeLogWarnings},
      {"not exactly the not-found text", logs, "", "f-broken", kCodeLogFlows},
      {"no warning client", bare, "w1", "", kCodeLogWarnings},
      {"no flow client", bare, "", "f1", kCodeLogFlows},
  };
  for (const auto& c : cases) {
    const std::string id = write([&](auto& l) { l.WarningID = c.warning, l.FlowID = c.flow; });
    auto r = c.logs->Get(ctx, project, id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().StatusCode, 400) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
  }
  auto missing = bare->Get(ctx, project, write([](auto& l) { l.WarningID = "w1"; }));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Error().find("获取客户端错误,"), std::string::npos) << missing.error().Error();

  // a stored report is attached as stored
  std::vector<service::entitys::Report> reports(1);
  reports[0].ID = "rep1";
  reports[0].Name = "Daily";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, reports));
  auto again = logs->Get(ctx, project, full);
  ASSERT_TRUE(again && again->Report) << (again ? "" : again.error().Error());
  EXPECT_EQ(again->Report->Name, "Daily");
}

TEST_P(LogStoreTest, NodeLinksAreReadByRowOrByLog) {
  std::vector<service::entitys::NodeLog> links(3);
  links[0].NodeId = "n1", links[0].LogId = "a";
  links[1].NodeId = "n1", links[1].LogId = "b";
  links[2].NodeId = "n2", links[2].LogId = "a";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, links));
  auto& m = Model();
  auto ids = [](const std::vector<service::entitys::NodeLog>& l, bool logs) {
    std::set<std::string> out;
    for (const auto& x : l) out.insert(logs ? x.LogId : x.NodeId);
    return out;
  };
  struct Case {
    std::vector<std::string> by;
    bool byLog;
    std::set<std::string> want;
  } cases[] = {
      {{"n1"}, false, {"a", "b"}},
      {{"n2", "n1"}, false, {"a", "b"}},
      {{"a"}, true, {"n1", "n2"}},
      {{"nope"}, false, {}},
      {{"nope"}, true, {}},
  };
  for (const auto& c : cases) {
    auto r = c.byLog ? m.QueryNodeLogByLog(ctx, project, c.by) : m.QueryNodeLog(ctx, project, c.by);
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(ids(*r, !c.byLog), c.want) << c.by.front() << (c.byLog ? " by log" : " by row");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, LogStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
