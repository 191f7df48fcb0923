// Updates and replaces of rows by the logic against a real store: what is
// written, what is refused before any write, the log, the flows and the
// change notice.
#include <gtest/gtest.h>

#include <set>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Obj;
using testsupport::Text;

constexpr const char* kNotice =
    R"({"tableId":"","tableDataId":null,"fields":{},"time":0,"inputMap":null,"custom":{"isCustom":true},"mapping":null,"source":"","onlineType":"","fieldTypes":null})";

// The base class supplies the store, the logic and the recording doubles. Write changes the shared
// caller, so a test that calls the logic directly sets the user itself, through caller.UserID or
// ForUser.
class RowUpdate : public testsupport::RowWriteStore {
 protected:
  // A failed ASSERT in the base SetUp only leaves that function, so the fatal-failure check is
  // needed to keep the seeding from running on a store that was not set up.
  void SetUp() override {
    RowWriteStore::SetUp();
    if (HasFatalFailure()) return;
    AddUser("u1");
    // u2 sees only what his own data settings name: none
    std::vector<service::entitys::User> u2(1);
    u2[0].ID = "u2";
    u2[0].Name = "u2";
    u2[0].OnlyNode = true;
    ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, u2));
    Define("t", R"({"properties":{"name":{"type":"string"},"note":{"type":"string"},
        "n":{"type":"number","dbType":"Int"},"owner":{"type":"object","relateTo":"User"}}})");
    // The owner is stored as the plain id "u1", while a request may send it as an object with an
    // id; the change check compares the two by id.
    AddRows("t", {R"({"id":"r1","name":"a","note":"keep","n":1,"owner":"u1"})"});
  }
  // User and request type go into both in and caller because the logic reads both: the acting user
  // comes from in.UserID, while the test for "service" looks at the caller's RequestType.
  errors::Result<void> Write(bool replace, const std::string& id, const std::string& doc,
                             const std::string& user = "root", const std::string& requestType = "user") {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = user;
    in.TableId = "t";
    in.ID = json::Value(id);
    in.RequestType = requestType;
    in.Doc = Obj(doc);
    caller.UserID = user;
    caller.RequestType = requestType;
    return replace ? logic->Replace(caller, in) : logic->Update(caller, in);
  }
  // A missing row gives an empty map, and indexing that yields null just as a NULL column does. To
  // prove a row is absent, check empty() instead of a null member.
  json::Map Row(const std::string& id) {
    auto rows = Stored("t", R"({"id":")" + id + R"("})");
    return rows.empty() ? json::Map{} : rows[0];
  }
};

TEST_P(RowUpdate, WritesTheMembersLogsAndNoticesARealChange) {
  auto w = Write(false, "r1", R"({"name":"b"})");
  ASSERT_TRUE(w) << w.error().Error();
  json::Map row = Row("r1");
  EXPECT_EQ(row["name"], json::Value("b"));
  EXPECT_EQ(row["note"], json::Value("keep"));
  EXPECT_EQ(row["modifyUser"].is_null(), true);  // not a column of this table
  auto notices = mq->On("data");
  ASSERT_EQ(notices.size(), 1u);
  // The topic carries project, table and row id, so a subscriber can follow a single row; the
  // payload is the same fixed text whatever changed.
  EXPECT_EQ(notices[0].topic, "data/" + project + "/t/r1");
  EXPECT_EQ(notices[0].payload, kNotice);
  auto logs = mq->On("logHandle");
  ASSERT_EQ(logs.size(), 1u);
  json::Value ev = J(logs[0].payload);
  EXPECT_EQ(ev["logHandleAction"], json::Value("edit"));
  // The id appears although the body sent only name: the logic puts the path's id into the
  // document before copying it for the log. modifyUser and modifyTime are added after that copy
  // and so stay out.
  EXPECT_EQ(Text(ev["oldData"]), R"({"id":"r1","name":"a"})");  // the old values of the keys sent
  ASSERT_EQ(background->tasks.size(), 2u);
  // The flow starts are queued as background tasks, so flows->starts is read only after they have
  // run.
  background->RunAll();
  EXPECT_EQ(flows->starts[0].row.at("extFlowType"), json::Value("工作表记录修改"));
  // The body held no note. The flow row starts from the sent members and takes the missing ones
  // from the stored row, so name is the new "b" and note the old "keep".
  EXPECT_EQ(flows->starts[0].row.at("note"), json::Value("keep"));  // the whole row reaches the flows

  // the same texts and relation ids again change nothing: no notice
  mq->sent.clear();
  ASSERT_TRUE(Write(false, "r1", R"({"name":"b","owner":{"id":"u1"}})"));
  EXPECT_TRUE(mq->On("data").empty());
  // The log is written before the change check, so an update that alters nothing is still logged.
  EXPECT_EQ(mq->On("logHandle").size(), 1u);
  // the stored integer reads back as a floating-point number: the same
  // integer counts as a change
  mq->sent.clear();
  ASSERT_TRUE(Write(false, "r1", R"({"n":1})"));
  EXPECT_EQ(mq->On("data").size(), 1u);
}

// The logic notes null members first and clears only those that are columns of the table. "ghost"
// is no column, so it is dropped without failing the update.
TEST_P(RowUpdate, NullMembersBecomeNullOnlyForColumns) {
  ASSERT_TRUE(Write(false, "r1", R"({"note":null,"ghost":null})"));
  json::Map row = Row("r1");
  EXPECT_TRUE(row["note"].is_null()) << Text(row);
  // Shows that the row itself is still there and that members left out of an update keep their
  // values.
  EXPECT_EQ(row["name"], json::Value("a"));
}

// The id query comes before the cache drop, the write and the log, so an update of an unknown id
// ends there with ErrNotFound. A replace would go on and insert the row.
TEST_P(RowUpdate, UnknownRowsAreNotFoundAndNothingIsLogged) {
  auto r = Write(false, "nope", R"({"name":"b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().StatusCode, 400);
  EXPECT_EQ(r.error().Code, 100030002);
  EXPECT_TRUE(mq->sent.empty());
  EXPECT_TRUE(Stored("log").empty());
  EXPECT_TRUE(Stored("t", R"({"id":"nope"})").empty());
}

// Both modes meet the same check because r1 exists: a replace of a known row is judged by the edit
// scope, and the add rules apply only to an unknown id.
TEST_P(RowUpdate, NarrowedCallersCannotWriteRowsOutsideTheirEditScope) {
  // u2 holds no grant of the table: the row lies outside what he may edit
  for (bool replace : {false, true}) {
    auto r = Write(replace, "r1", R"({"name":"x"})", "u2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().StatusCode, 401);
    EXPECT_EQ(r.error().Code, 401);
  }
  EXPECT_EQ(Row("r1")["name"], json::Value("a"));
  EXPECT_TRUE(mq->sent.empty());
}

// The same u2 who is refused as a user gets through here as a service request.
TEST_P(RowUpdate, ServiceUpdatesWriteNoLogAndStartNoFlows) {
  ASSERT_TRUE(Write(false, "r1", R"({"name":"s"})", "u2", "service"));
  EXPECT_EQ(Row("r1")["name"], json::Value("s"));
  EXPECT_TRUE(mq->On("logHandle").empty());
  EXPECT_TRUE(background->tasks.empty());
}

TEST_P(RowUpdate, ReplaceClearsLeftOutColumnsAndInsertsUnknownRows) {
  // Every declared column missing from the body is cleared, here note, n and owner. The row's own
  // creation and change times would be exempt, but t declares none.
  ASSERT_TRUE(Write(true, "r1", R"({"name":"whole"})"));
  json::Map row = Row("r1");
  EXPECT_EQ(row["name"], json::Value("whole"));
  EXPECT_TRUE(row["note"].is_null()) << Text(row);
  EXPECT_TRUE(row["owner"].is_null()) << Text(row);

  // The id from the path overwrites the one in the body before anything else uses it, so the row
  // is inserted as r2 and "ignored" never comes to exist.
  ASSERT_TRUE(Write(true, "r2", R"({"name":"new","id":"ignored"})"));
  EXPECT_EQ(Row("r2")["name"], json::Value("new"));
  EXPECT_TRUE(Row("ignored").empty());
  // a service replace still starts its flows, but logs nothing
  background->tasks.clear();
  // The earlier user replaces left their log messages here; without clearing them the next check
  // would count those.
  mq->sent.clear();
  ASSERT_TRUE(Write(true, "r2", R"({"name":"svc"})", "root", "service"));
  EXPECT_TRUE(mq->On("logHandle").empty());
  EXPECT_EQ(background->tasks.size(), 2u);
}

// The refusals run first and must leave r1 untouched, since the successful change near the end
// still has to find it under its old id.
TEST_P(RowUpdate, ChangeMovesTheRowItsLinksAndOnlyTheCallersFocus) {
  std::vector<service::entitys::TableDataParent> links(2);
  // The two links hold r1 on opposite sides: first as the child of p/x, then as the parent of
  // c/k1. A change of id has to follow both, or one of them would point at a row that is gone.
  links[0].TableId = "t", links[0].TableDataId = "r1", links[0].TableParentId = "p", links[0].TableDataParentId = "x";
  links[1].TableId = "c", links[1].TableDataId = "k1", links[1].TableParentId = "t", links[1].TableDataParentId = "r1";
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, links));
  std::vector<service::entitys::TableDataStatusFocus> focus(2);
  focus[0].TableId = "t", focus[0].TableDataId = "r1", focus[0].UserId = "root", focus[0].Focus = true;
  focus[1].TableId = "t", focus[1].TableDataId = "r1", focus[1].UserId = "u1", focus[1].Focus = true;
  ASSERT_TRUE(service::reldb::InsertAs(*db, ctx, project, focus));

  // One refused body and the code it must give. Missing, null and empty ids share a code and are
  // tested before the type, and the 25-character id fails only in the later row id check.
  struct Bad {
    const char* body;
    std::int64_t code;
  };
  for (const Bad& b : {Bad{R"({"id":5})", kCodeNewIDNotText}, Bad{"{}", kCodeNewIDMissing},
                       Bad{R"({"id":""})", kCodeNewIDMissing}, Bad{R"({"id":null})", kCodeNewIDMissing},
                       Bad{R"({"id":"0123456789012345678901234"})", 120010004}}) {
    auto r = logic->Change(ForUser(caller, "root"), "t", "r1", Obj(b.body));
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().Code, b.code) << b.body;
    EXPECT_EQ(r.error().Field, "id") << b.body;
  }
  AddRows("t", {R"({"id":"r2"})"});
  // r2 already names another row of the table, so the id check refuses it.
  auto taken = logic->Change(ForUser(caller, "root"), "t", "r1", Obj(R"({"id":"r2"})"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code, 120010005);
  // r5 is free and well formed, so only the edit scope can refuse this call; it is checked before
  // the new id.
  auto foreign = logic->Change(ForUser(caller, "u2"), "t", "r1", Obj(R"({"id":"r5"})"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Code, 401);

  ASSERT_TRUE(logic->Change(ForUser(caller, "root"), "t", "r1", Obj(R"({"id":"r5"})")));
  EXPECT_TRUE(Row("r1").empty());
  EXPECT_EQ(Row("r5")["name"], json::Value("a"));
  EXPECT_EQ(Stored("table_record_schema", R"({"tableId":"t"})").at(0)["tableDataId"], json::Value("r5"));
  EXPECT_EQ(Stored("table_record_schema", R"({"tableId":"c"})").at(0)["tableDataParentId"], json::Value("r5"));
  EXPECT_EQ(Stored("table_data_focus", R"({"userId":"root"})").at(0)["tableDataId"], json::Value("r5"));
  // A focus belongs to its user: root made the change, so root's entry moves to r5 while u1's
  // keeps the old id.
  EXPECT_EQ(Stored("table_data_focus", R"({"userId":"u1"})").at(0)["tableDataId"], json::Value("r1"));
  EXPECT_TRUE(mq->sent.empty());  // no log, no publication
}

TEST_P(RowUpdate, CheckAddFollowsTheAddRulesAndTheCreator) {
  // The root user is allowed even for a table without a definition, while the same question from
  // u1 at the end fails with kCodeNoDefinition.
  auto root = logic->CheckAdd(ForUser(caller, "root"), "missing");
  ASSERT_TRUE(root);
  EXPECT_EQ(Text(root->second), R"({"addPermission":true})");
  EXPECT_EQ(root->first, 0);
  auto plain = logic->CheckAdd(ForUser(caller, "u1"), "t");
  ASSERT_TRUE(plain) << plain.error().Error();
  EXPECT_EQ(Text(plain->second), R"({"addPermission":true})");

  // With the limit "self" the answer depends on the table's creator: u1 is the creator and may
  // add, u2 is refused with an error.
  Define("own", "{}", {}, R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"u1"})");
  EXPECT_EQ(Text(logic->CheckAdd(ForUser(caller, "u1"), "own")->second), R"({"addPermission":true})");
  auto refused = logic->CheckAdd(ForUser(caller, "u2"), "own");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, kCodeAddRefused);
  // The creator "gone" is not among the users. The answer is then a plain false, not the error u2
  // gets for a table whose creator exists.
  Define("orphan", "{}", {}, R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"gone"})");
  EXPECT_EQ(Text(logic->CheckAdd(ForUser(caller, "u2"), "orphan")->second), R"({"addPermission":false})");
  auto none = logic->CheckAdd(ForUser(caller, "u1"), "missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, kCodeNoDefinition);
}

// The three departments start from different states: d1 with an empty setting, d2 with a grant for
// a row of another table, and d3 with a grant for the whole of pumps.
TEST_P(RowUpdate, RowsMovingBetweenDepartmentsMoveInTheirSettings) {
  Define("dep", R"({"properties":{"name":{"type":"string"},"tableSetting":{"type":"string"},
      "tableDataSetting":{"type":"string"}}})", {"dataAuth"});
  AddRows("dep", {R"({"id":"d1","tableDataSetting":""})",
                  R"({"id":"d2","tableDataSetting":"[{\"table\":{\"id\":\"other\"},\"selectRecord\":[{\"id\":\"o1\"}]}]"})",
                  R"({"id":"d3","tableSetting":"[{\"id\":\"pumps\"}]"})"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"dep"}}}})");
  // Gives "?" for a missing row and "null" for an unset column, so the two cannot be confused. The
  // setting is itself JSON text, which is why the expected values are quoted and escaped once
  // more.
  auto setting = [&](const std::string& d) {
    auto rows = Stored("dep", R"({"id":")" + d + R"("})");
    return rows.empty() ? std::string("?") : Text(rows[0]["tableDataSetting"]);
  };
  entity::InputParam in;
  in.ProjectID = project;
  in.UserID = "root";
  in.TableId = "pumps";
  in.Doc = Obj(R"({"id":"p1","name":"pump","dept":[{"id":"d1"},{"id":"d3"}]})");
  caller.UserID = "root";
  ASSERT_TRUE(logic->Create(caller, in));
  EXPECT_EQ(setting("d1"), R"("[{\"selectRecord\":[{\"id\":\"p1\",\"name\":\"pump\"}],\"table\":{\"id\":\"pumps\",\"title\":\"pumps\"}}]")");
  EXPECT_EQ(setting("d3"), "null");  // it sees the whole table already

  entity::InputParam up;
  up.ProjectID = project;
  up.UserID = "root";
  up.TableId = "pumps";
  up.ID = json::Value("p1");
  up.Doc = Obj(R"({"dept":["d2"]})");  // text ids count as departments
  ASSERT_TRUE(logic->Update(caller, up));
  // The entry for pumps disappears once its last row has left; the column keeps an empty list, not
  // the empty text it started with.
  EXPECT_EQ(setting("d1"), R"("[]")");
  // The grant for the other table survives and the new entry follows it. The name "pump" comes
  // from the stored row, because this update sends only dept.
  EXPECT_EQ(setting("d2"),
            R"("[{\"selectRecord\":[{\"id\":\"o1\"}],\"table\":{\"id\":\"other\"}},{\"selectRecord\":[{\"id\":\"p1\",\"name\":\"pump\"}],\"table\":{\"id\":\"pumps\",\"title\":\"pumps\"}}]")");
  // an update that leaves the field out keeps its departments
  up.Doc = Obj(R"({"name":"renamed"})");
  ASSERT_TRUE(logic->Update(caller, up));
  EXPECT_NE(setting("d2").find("p1"), std::string::npos);
}

// The links are kept on both sides: a department's settings name tables and rows, and each of
// those rows lists the department in its dept field. Writing the department row must therefore
// also rewrite rows of pumps and valves.
TEST_P(RowUpdate, DepartmentRowsKeepTheirMembersAndGrantedRowsInStep) {
  Define("dep", R"({"properties":{"name":{"type":"string"},"tableSetting":{"type":"string"},
      "tableDataSetting":{"type":"string"},"users":{"type":"array","relateTo":"User"}}})", {"dataAuth"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"dep"}}}})");
  Define("valves", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"dep"}}}})");
  // The rows begin with a filled list, an empty text and an unset column, and each form must
  // accept a new department.
  AddRows("pumps", {R"({"id":"p1","dept":"[\"d0\"]"})", R"({"id":"p2"})"});
  AddRows("valves", {R"({"id":"v1","dept":""})", R"({"id":"v2"})"});
  // Collecting into a set sorts the user ids, so the comparison does not depend on the order in
  // which the store returns the links.
  auto members = [&] {
    std::set<std::string> out;
    for (auto& l : Stored("user_dept", R"({"departmentId":"d9","tableId":"dep"})"))
      out.insert(l["userId"].get_string().value_or("?"));
    return Text(json::Value::StringList({out.begin(), out.end()}));
  };
  auto field = [&](const std::string& table, const std::string& id) {
    auto rows = Stored(table, R"({"id":")" + id + R"("})");
    return rows.empty() ? std::string("?") : Text(rows[0]["dept"]);
  };
  entity::InputParam in;
  in.ProjectID = project;
  in.UserID = "root";
  in.TableId = "dep";
  caller.UserID = "root";
  // repeated members are one link; the whole table and the single row gain it
  in.Doc = Obj(R"({"id":"d9","name":"ops","users":[{"id":"u1"},{"id":"u1"},{"id":"u2"}],
      "tableSetting":[{"id":"pumps"}],"tableDataSetting":[{"table":{"id":"valves"},"selectRecord":[{"id":"v1"}]}]})");
  auto made = logic->Create(caller, in);
  ASSERT_TRUE(made) << made.error().Error();
  EXPECT_EQ(members(), R"(["u1","u2"])");
  // The new department is appended after d0, which the row had from elsewhere and must keep.
  EXPECT_EQ(field("pumps", "p1"), R"("[\"d0\",\"d9\"]")");
  EXPECT_EQ(field("pumps", "p2"), R"("[\"d9\"]")");
  EXPECT_EQ(field("valves", "v1"), R"("[\"d9\"]")");
  // v2 is not in the selected rows, so its column stays unset even though v1 of the same table
  // gains the department.
  EXPECT_EQ(field("valves", "v2"), "null");

  // an update that sends only the name changes no link
  entity::InputParam up;
  up.ProjectID = project;
  up.UserID = "root";
  up.TableId = "dep";
  up.ID = json::Value("d9");
  up.Doc = Obj(R"({"name":"ops2"})");
  ASSERT_TRUE(logic->Update(caller, up));
  EXPECT_EQ(members(), R"(["u1","u2"])");
  // For an update, settings absent from the body mean unchanged, so nothing is withdrawn here.
  EXPECT_EQ(field("valves", "v1"), R"("[\"d9\"]")");
  // new members rewrite the links; a withdrawn table loses the department
  up.Doc = Obj(R"({"users":[{"id":"u2"}],"tableSetting":[]})");
  auto changed = logic->Update(caller, up);
  ASSERT_TRUE(changed) << changed.error().Error();
  EXPECT_EQ(members(), R"(["u2"])");
  EXPECT_EQ(field("pumps", "p1"), R"("[\"d0\"]")");
  // A row that loses its last department holds an empty list afterwards, not the NULL it began
  // with.
  EXPECT_EQ(field("pumps", "p2"), R"("[]")");
  // The update withdrew only tableSetting. The single-row grant comes from tableDataSetting, which
  // the body left out.
  EXPECT_EQ(field("valves", "v1"), R"("[\"d9\"]")");
  // a replace that leaves the single rows out withdraws them
  up.Doc = Obj(R"({"name":"ops3","users":[{"id":"u1"}]})");
  auto replaced = logic->Replace(caller, up);
  ASSERT_TRUE(replaced) << replaced.error().Error();
  EXPECT_EQ(members(), R"(["u1"])");
  EXPECT_EQ(field("valves", "v1"), R"("[]")");
}

// A replace takes the body as the whole row, so a missing dept means the row is in no department.
// An update with the same body would keep d1.
TEST_P(RowUpdate, ReplacedRowsLeaveDepartmentsTheirBodyNoLongerNames) {
  Define("dep", R"({"properties":{"name":{"type":"string"},"tableSetting":{"type":"string"},
      "tableDataSetting":{"type":"string"}}})", {"dataAuth"});
  AddRows("dep", {R"({"id":"d1"})"});
  Define("pumps", R"({"properties":{"name":{"type":"string"},"dept":{"type":"array","relate":{"id":"dep"}}}})");
  entity::InputParam in;
  in.ProjectID = project;
  in.UserID = "root";
  in.TableId = "pumps";
  in.Doc = Obj(R"({"id":"p1","name":"pump","dept":[{"id":"d1"}]})");
  caller.UserID = "root";
  ASSERT_TRUE(logic->Create(caller, in));
  EXPECT_NE(Text(Stored("dep").at(0)["tableDataSetting"]).find("p1"), std::string::npos);
  // Create took the id from the document, whereas a replace takes it from in.ID, so it has to be
  // set before the call.
  in.ID = json::Value("p1");
  in.Doc = Obj(R"({"name":"pump"})");
  ASSERT_TRUE(logic->Replace(caller, in));
  EXPECT_EQ(Text(Stored("dep").at(0)["tableDataSetting"]), R"("[]")");
}

// n1 is unknown, so the replace would insert it and has to pass the add rules. Otherwise a caller
// refused by a create could add rows this way.
TEST_P(RowUpdate, ReplaceOfANewIdPassesTheAddCheckFirst) {
  Define("guarded", R"({"properties":{"name":{"type":"string"}}})", {},
         R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"u1"})");
  entity::InputParam in;
  in.ProjectID = project;
  in.UserID = "u2";
  in.TableId = "guarded";
  in.ID = json::Value("n1");
  in.Doc = Obj(R"({"name":"x"})");
  caller.UserID = "u2";
  auto refused = logic->Replace(caller, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, kCodeAddRefused);
  EXPECT_TRUE(Stored("guarded").empty());
  EXPECT_TRUE(mq->sent.empty());
  // the table's creator may add it
  in.UserID = caller.UserID = "u1";
  // The document has to be set afresh because the logic works on it in place: the refused call
  // already put u2 into it as creator, and a replace keeps a creator it finds.
  in.Doc = Obj(R"({"name":"x"})");
  auto added = logic->Replace(caller, in);
  ASSERT_TRUE(added) << added.error().Error();
  EXPECT_EQ(Stored("guarded").size(), 1u);
}

TEST_P(RowUpdate, ReplaceOfANewIdChecksItLikeACreate) {
  // The id is checked only when the replace would insert a row; this one is refused as too long
  // before anything is written.
  auto tooLong = Write(true, "0123456789012345678901234", R"({"name":"x"})");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Code, 120010004);
  // ids compare exactly: an update of a case variant finds no row, a
  // replace of it inserts a row of its own beside r1
  auto variant = Write(false, "R1", R"({"name":"x"})");
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().StatusCode, errors::ErrNotFound.StatusCode);
  EXPECT_EQ(Stored("t").size(), 1u);
  // Some dialects return r1 when asked for R1. The logic compares the returned id exactly, so it
  // treats R1 as unknown and inserts it; without that comparison the replace would be handled as a
  // write to an existing row.
  auto other = Write(true, "R1", R"({"name":"x"})");
  ASSERT_TRUE(other) << other.error().Error();
  EXPECT_EQ(Row("r1")["name"], json::Value("a"));
  EXPECT_EQ(Row("R1")["name"], json::Value("x"));
  EXPECT_EQ(Stored("t").size(), 2u);
}

// Each test runs once per dialect with the same expected values, so a result that depends on how
// one database compares ids or returns values shows up as a failure under that dialect's name.
INSTANTIATE_TEST_SUITE_P(Dialects, RowUpdate,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
