// Operation logs through the running server: the logs the writing roads
// leave (and do not leave when refused), the log routes with the caller's
// visibility, and the changes only root, administrators and services make.

#include <map>
#include <regex>
#include <set>

#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
using nb::tests::Escape;
using nb::tests::Reply;

class LogHttp : public nb::tests::CoreHttpTest {
 protected:
  // The tests expect absolute counts, such as 1 row after a single post, so each must begin with a
  // log table that holds nothing from another test.
  bool SharesCore() const override { return true; }
  void SetUp() override { Start("log"); }

  // Inserted directly, not through POST /user, which would write a log and announce it. The counts
  // below include no row for these users.
  void Seed(std::vector<std::string> ids) {
    std::vector<entitys::User> users;
    for (const auto& id : ids) {
      entitys::User u;
      u.ID = id;
      u.Name = "name-" + id;
      u.Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
      users.push_back(u);
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
  }
  std::size_t LogRows() { return store->Rows("log").size(); }
  // With an empty query the parameter is left out altogether, which the log list accepts.
  Reply List(const std::string& token, const std::string& query) {
    return Do("GET", "/log" + (query.empty() ? "" : "?query=" + Escape(query)), "", token);
  }
  std::string Posted(const std::string& body) {
    auto r = Do("POST", "/log", body, rootToken);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
};

// The roads run in order and lean on earlier ones: a taken name needs the first add, the rows need
// the definition T1, and the edit needs r1. Moving one changes the outcome of others.
TEST_P(LogHttp, EachWritingRoadLogsOnceAndARefusedWriteLogsNothing) {
  Seed({"u1"});
  struct Road {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    int status;  // 200: logged once; else refused, nothing logged
    // Null for the refused roads; the loop moves on to the next road before it would read it.
    const char* handle;
  };
  const Road roads[] = {
      {"role add", "POST", "/role", R"({"name":"Ops"})", 200, "role"},
      {"role add with a taken name", "POST", "/role", R"({"name":"Ops"})", 400, nullptr},
      {"user add", "POST", "/user", R"({"name":"ann","password":"Abcd1234!"})", 200, "user"},
      {"user add with a taken name", "POST", "/user", R"({"name":"ann","password":"Abcd1234!"})", 400, nullptr},
      {"definition add", "POST", "/t/schema", R"({"id":"T1","title":"t1","schema":{"properties":{"name":{"type":"string"}}}})",
       200, "table"},
      {"definition add with a taken id", "POST", "/t/schema", R"({"id":"T1","title":"again"})", 400, nullptr},
      {"row add", "POST", "/t/T1/d", R"({"id":"r1","name":"a"})", 200, "tableData"},
      {"row edit of an unknown row", "PATCH", "/t/T1/d/nope", R"({"name":"b"})", 400, nullptr},
      {"row edit", "PATCH", "/t/T1/d/r1", R"({"name":"b"})", 200, "tableData"},
  };
  // Counts the publications due so far, so entry published - 1 is the one that belongs to the road
  // just taken. Five of the nine roads succeed, so it ends at 5.
  std::size_t published = 0;
  for (const auto& road : roads) {
    const auto before = LogRows();
    auto r = Do(road.method, road.path, road.body, rootToken);
    ASSERT_EQ(r.status, road.status) << road.what << ": " << r.body;
    if (road.status != 200) {
      EXPECT_EQ(LogRows(), before) << road.what;
      continue;
    }
    // The row is checked without waiting, so it must be stored by the time the reply arrives. The
    // publication may come later and is waited for.
    EXPECT_EQ(LogRows(), before + 1) << road.what;
    ASSERT_TRUE(logs.WaitFor(++published)) << road.what << ": no publication";
    auto ev = json::Parse(logs.Got()[published - 1].payload);
    ASSERT_TRUE(ev) << road.what;
    EXPECT_EQ((*ev)["logHandleType"], json::Value(road.handle)) << road.what;
    // Searches the raw payload, so a password member at any depth is found. This matters most for
    // the user add, whose body carries one.
    EXPECT_EQ(logs.Got()[published - 1].payload.find("password"), std::string::npos) << road.what;
  }
  // WaitFor proves only that enough publications came. The exact size after the last road shows
  // that there were no extra ones.
  EXPECT_EQ(logs.Got().size(), published) << "a refused write was announced";
  // The last publication is the row edit from "a" to "b", so its old data must still show the
  // value before the change.
  auto edit = json::Parse(logs.Got().back().payload);
  ASSERT_TRUE(edit);
  EXPECT_EQ((*edit)["oldData"]["name"], json::Value("a")) << logs.Got().back().payload;
}

TEST_P(LogHttp, APostedLogIsReadBackAndTheTypeTreeNeedsNoToken) {
  // data and oldData carry different names on purpose: both derived names must come out as A, from
  // the new data. The time has no zone and is taken as UTC, hence the Z when read back.
  auto id = Posted(R"({"type":"用户登录","data":{"name":"A"},"oldData":{"name":"B"},"time":"2024-01-02 03:04:05"})");
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{24}$"))) << id;
  auto got = Do("GET", "/log/" + id, "", rootToken);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["dataTmpName"], json::Value("A"));
  EXPECT_EQ(got.json()["objTmpName"], json::Value("A"));
  EXPECT_EQ(got.json()["time"], json::Value("2024-01-02T03:04:05Z"));
  EXPECT_TRUE(logs.Got().empty()) << "a posted log is not announced";

  auto bad = Do("POST", "/log", "not json", rootToken);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.code(), 100020001);
  auto anon = Do("POST", "/log", R"({"type":"x"})", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
  EXPECT_EQ(anon.code(), 100010002);
  // The unreadable post and the one without a token stored nothing; only the first log is there.
  EXPECT_EQ(LogRows(), 1u);

  // A posted log goes through the same store form as the domains' logs: no
  // password member is stored, at any depth of any document.
  auto secret = Posted(R"({"type":"用户修改","data":{"name":"A","password":"s1","deep":[{"new_password":"s2"}]},)"
                       R"("oldData":{"old_password":"s3","password2":"s4","k":{"password":"s5"}},)"
                       R"("ext":{"password":"s6","name":"e"}})");
  auto rows = store->Rows("log");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // The whole row is turned to text, so one search covers its columns and nested documents
    // alike. Names and values are searched separately, since a renamed member could still carry
    // its secret.
    auto text = json::MarshalValue(json::Value(row)).value_or("");
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    for (const char* s : {"s1", "s2", "s3", "s4", "s5", "s6"}) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
  auto back = Do("GET", "/log/" + secret, "", rootToken).json();
  // Only the password members go. The objects that held nothing else stay behind empty, so the
  // list in deep keeps its one element.
  EXPECT_EQ(back["data"], *json::Parse(R"({"name":"A","deep":[{}]})"));
  EXPECT_EQ(back["oldData"], *json::Parse(R"({"k":{}})"));

  auto tree = Do("GET", "/log/type", "", "");
  ASSERT_EQ(tree.status, 200) << tree.body;
  auto doc = tree.json();
  const auto* top = doc["data"].if_list();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 25u);
  // An entry without sub-types has no children member at all, not an empty list.
  EXPECT_EQ(json::MarshalValue(top->front()).value_or(""), R"({"title":"发送指令","value":"发送指令"})");
  std::size_t all = 0;
  // Each top entry counts as one plus its children, two levels in all: 25 + 66 = 91.
  for (const auto& e : *top) all += 1 + (e["children"].if_list() ? e["children"].if_list()->size() : 0);
  EXPECT_EQ(all, 91u);
}

TEST_P(LogHttp, ReadersSeeOnlyWhatTheirScopeAdmits) {
  Seed({"u1"});
  // One log is tied to a table row and names a permission; the next belongs to no table. A reader
  // without any scope must see neither.
  auto row = Posted(R"({"type":"表记录修改","tableData":{"id":"r9"},"table":{"id":"T9"},"needPermission":"T9.view"})");
  auto free = Posted(R"({"type":"用户登录","data":{"name":"x"}})");
  const std::string u1 = Token("u1");

  // no visible-row scope at all: nothing, not even logs of no row
  auto list = List(u1, "");
  ASSERT_EQ(list.status, 200) << list.body;
  // A reader with no scope gets a normal empty answer, 200 with a count of 0, while a request
  // without a token is refused with 401.
  EXPECT_EQ(list.body, "[]");
  EXPECT_EQ(list.header("count"), "0");
  EXPECT_EQ(Do("GET", "/log/" + free, "", u1).body, "{}");
  EXPECT_EQ(Do("GET", "/log/" + row, "", u1).body, "{}");
  EXPECT_EQ(Do("GET", "/log", "", "").status, 401);

  // root reads both, with the filter keys rewritten
  auto byUser = List(rootToken, R"({"filter":{"type":"用户登录"},"project":{"user.name":1},"withCount":true})");
  ASSERT_EQ(byUser.status, 200) << byUser.body;
  EXPECT_EQ(byUser.header("count"), "1");
  auto badTime = List(rootToken, R"({"filter":{"time":{"$gte":"2024-13-01"}}})");
  EXPECT_EQ(badTime.status, 400) << badTime.body;
  EXPECT_EQ(badTime.code(), 120050006);
  // The matching login log belongs to no table, so with the tableId condition still in force the
  // count would be 0.
  auto search = List(rootToken, R"({"filter":{"data":{"$regex":"x"},"tableId":"T9","type":"用户登录"},"withCount":true})");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(search.header("count"), "1") << "the search drops the table condition";
}

TEST_P(LogHttp, OnlyRootAdministratorsAndServicesChangeALog) {
  Seed({"u1"});
  auto id = Posted(R"({"type":"用户登录","data":{"name":"A","k":1},"time":"2024-01-02 03:04:05"})");
  const std::string u1 = Token("u1");
  // The id exists, so the 401 is about the caller. The next loop turns this round: root may write,
  // but the id is unknown, and the answer is 400 with the not-found code.
  for (const char* method : {"PATCH", "PUT", "DELETE"}) {
    auto r = Do(method, "/log/" + id, R"({"type":"x"})", u1);
    EXPECT_EQ(r.status, 401) << method << " " << r.body;
    EXPECT_EQ(r.message(), "无访问权限") << method;
  }
  for (const char* method : {"PATCH", "PUT", "DELETE"}) {
    auto r = Do(method, "/log/0123456789abcdef01234567", R"({"type":"x"})", rootToken);
    EXPECT_EQ(r.status, 400) << method << " " << r.body;
    EXPECT_EQ(r.code(), 100030002) << method;
  }
  // The dotted key does not merge into the stored data: {"name":"A","k":1} becomes {"name":"x"}
  // and k is gone. Fields outside data, such as the type, stay.
  ASSERT_EQ(Do("PATCH", "/log/" + id, R"({"data.name":"x"})", rootToken).status, 200);
  auto got = Do("GET", "/log/" + id, "", rootToken).json();
  EXPECT_EQ(got["data"], *json::Parse(R"({"name":"x"})"));
  EXPECT_EQ(got["type"], json::Value("用户登录"));
  // A PUT replaces the log except for its time: the 2030 in the body is ignored. The data is not
  // in the body and is therefore cleared.
  ASSERT_EQ(Do("PUT", "/log/" + id, R"({"type":"y","time":"2030-01-01 00:00:00"})", rootToken).status, 200);
  got = Do("GET", "/log/" + id, "", rootToken).json();
  EXPECT_EQ(got["type"], json::Value("y"));
  EXPECT_EQ(got["time"], json::Value("2024-01-02T03:04:05Z")) << "a replace keeps the stored time";
  EXPECT_FALSE(got.contains("data")) << "what the body leaves out is emptied";
  ASSERT_EQ(Do("DELETE", "/log/" + id, "", rootToken).status, 200);
  // Zero rows also means that changing and deleting a log do not themselves write a log.
  EXPECT_EQ(LogRows(), 0u);
}

// The times of the list filters name instants, whatever the server's zone
// (the suite runs once more at UTC and at UTC+8): the latest log of each
// type, times read back from the store, texts with "Z" or an offset, and
// dates of the years 1 to 9999.
TEST_P(LogHttp, TimeFiltersNameTheSameLogsInEveryZone) {
  // Type a has two logs, at 10:00 and 12:00, so that "the latest" has something to choose from.
  // The log of b at 11:00 lies between them, and c at 13:00 after them all.
  struct Seeded {
    const char* type;
    const char* time;  // stored as UTC
  } const seeded[] = {{"a", "2024-02-01 10:00:00"}, {"a", "2024-02-01 12:00:00"}, {"b", "2024-02-01 11:00:00"},
                      {"c", "2024-02-01 13:00:00"}};
  std::map<std::string, std::string> idOf;  // "type@time" -> id
  for (const auto& s : seeded)
    idOf[std::string(s.type) + "@" + s.time] =
        Posted(std::string(R"({"type":")") + s.type + R"(","time":")" + s.time + R"("})");
  // Collects the ids as a set, so the cases compare which logs come back and not their order.
  auto ids = [&](const Reply& r) {
    std::set<std::string> out;
    const json::Value v = r.json();
    if (const auto* list = v.if_list())
      for (const auto& e : *list)
        if (const auto* id = e["id"].if_string()) out.insert(*id);
    return out;
  };
  const std::string a12 = idOf["a@2024-02-01 12:00:00"], a10 = idOf["a@2024-02-01 10:00:00"],
                    b11 = idOf["b@2024-02-01 11:00:00"], c13 = idOf["c@2024-02-01 13:00:00"];
  // 20:00 at +08:00 is 12:00 UTC and finds a12. 06:00 at -05:00 is 11:00 UTC, and $lt leaves out
  // b11 at exactly that hour, so only a10 remains. The far years matter because a signed 64-bit
  // count of nanoseconds from 1970 reaches only from 1677 to 2262: a bound that wrapped round
  // would select the wrong logs.
  struct Case {
    const char* what;
    const char* query;
    std::set<std::string> want;
  } const cases[] = {
      {"the latest of each type",
       R"({"filter":{"type":{"$in":["a","b"]}},"distinct":{"type":1},"project":{"type":1,"time":1}})", {a12, b11}},
      {"a text with Z", R"({"filter":{"type":"a","time":"2024-02-01T12:00:00Z"}})", {a12}},
      {"a text with an offset", R"({"filter":{"type":"a","time":"2024-02-01T20:00:00+08:00"}})", {a12}},
      {"a bound with Z", R"({"filter":{"time":{"$gte":"2024-02-01T11:30:00Z"}}})", {a12, c13}},
      {"a bound with an offset", R"({"filter":{"time":{"$lt":"2024-02-01T06:00:00-05:00"}}})", {a10}},
      {"past 2262", R"({"filter":{"time":{"$gte":"2999-01-02"}}})", {}},
      {"in 2263", R"({"filter":{"time":{"$gte":"2263-01-01"}}})", {}},
      {"before 1677", R"({"filter":{"time":{"$lte":"1600-01-01"}}})", {}},
      {"in the year 100", R"({"filter":{"time":{"$lte":"0100-01-01"}}})", {}},
      {"every log after the year 100", R"({"filter":{"time":{"$gte":"0100-01-01","$lt":"9999-12-31"}}})",
       {a10, a12, b11, c13}},
  };
  for (const auto& c : cases) {
    auto r = List(rootToken, c.query);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(ids(r), c.want) << c.what << ": " << r.body;
  }
  // Asks the first case again, so the distinct query has to stay at index 0. Here the projected
  // time is checked, which must be the stored 12:00 UTC in every zone.
  auto latest = List(rootToken, cases[0].query);
  const json::Value latestList = latest.json();
  ASSERT_TRUE(latestList.if_list()) << latest.body;
  for (const auto& e : *latestList.if_list())
    if (e["id"] == json::Value(a12)) { EXPECT_EQ(e["time"], json::Value("2024-02-01T12:00:00Z")) << latest.body; }

  // a text the store cannot read answers the code with the system's words
  for (const char* bad : {R"({"filter":{"time":{"$gte":"2024-13-01"}}})", R"({"filter":{"time":{"$lt":"99999-01-01"}}})"}) {
    auto r = List(rootToken, bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    EXPECT_EQ(r.code(), 120050006) << bad << ": " << r.body;
    EXPECT_EQ(r.body.find("parsing"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("格式错误"), std::string::npos) << r.body;
  }
}

// A list without projection gives the ids alone (beside the data setting
// every converted log carries, empty); one with a projection its fields and
// the id.
TEST_P(LogHttp, AListWithoutProjectionGivesTheIdsAlone) {
  // The log also has an address and a time, so a list that returned more than it should would have
  // something to show.
  auto id = Posted(R"({"type":"a","remoteAddr":"10.0.0.1","time":"2024-02-01 12:00:00"})");
  const std::string empty = R"("dataSetting":{"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})";
  auto bare = List(rootToken, R"({"filter":{"id":")" + id + R"("}})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  // The whole document is compared, so one extra field fails the test just as a missing one does.
  EXPECT_EQ(bare.json(), *json::Parse(R"([{"id":")" + id + R"(",)" + empty + "}]")) << bare.body;
  auto typed = List(rootToken, R"({"filter":{"id":")" + id + R"("},"project":{"type":1}})");
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.json(), *json::Parse(R"([{"id":")" + id + R"(","type":"a",)" + empty + "}]")) << typed.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, LogHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
