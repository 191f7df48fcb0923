// Log retention through the running server: plans checked (and their jobs
// built) before anything is stored, writes by root and administrators only,
// one-off cleans and archives narrowed to what the caller may see, and the
// archived logs read, restored and deleted.

#include <regex>

#include <set>

#include "service/entitys/log.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"

namespace {

namespace json = nb::json;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
using nb::tests::Escape;
using nb::tests::Reply;

// Seeding goes straight through the relational layer, not through the routes, so it leaves no
// operation log of its own. The tests rely on that when they compare exact row counts of the log
// table.
class CycleHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override { Start("cycle"); }

  // The password only has the form of a stored argon2id hash. No test logs in with it; callers get
  // their token from Token(id), which is why the id matters more than the rest of the row.
  void SeedUser(const std::string& id) {
    std::vector<entitys::User> users(1);
    users[0].ID = id;
    users[0].Name = "name-" + id;
    users[0].Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
  }
  // n logs of a type at a time; their ids.
  std::vector<std::string> SeedLogs(const std::string& type, int n, const std::string& table = "") {
    std::vector<entitys::Log> rows(n);
    std::vector<std::string> ids;
    for (auto& r : rows) {
      r.ID = json::ObjectID::New().Hex();
      r.Type = type;
      r.RemoteAddr = "10.0.0.1";
      // 1704067200 seconds become nanoseconds, about 1.7e18, which still fits 64 signed bits. The
      // instant lies inside both ranges used below: after 2023-06-01 for the clean and before
      // 2099-01-01 for the archive.
      r.Time = json::Time::FromUnixNano(1704067200LL * 1000000000LL);  // 2024-01-01
      // The logs name u1, so tests that read a log's user back need SeedUser("u1") first.
      r.UserID = "u1";
      r.TableID = table;
      ids.push_back(r.ID);
    }
    // EXPECT, not ASSERT: a gtest ASSERT returns without a value and so does not compile in a
    // function that returns the ids.
    EXPECT_TRUE(reldb::InsertAs(Db(), {}, project, rows));
    return ids;
  }
  // Reads the whole table and keeps the rows whose column holds exactly this text. A missing or
  // non-text column counts as "", so a search for "" would match those rows too.
  std::vector<json::Map> Of(const std::string& table, const std::string& key, const std::string& value) {
    std::vector<json::Map> out;
    for (auto& r : store->Rows(table))
      if (r[key].get_string().value_or("") == value) out.push_back(r);
    return out;
  }
  // Counts the rows of cron whatever their kind, so a refused archive plan that slipped in would
  // show up here as well as a clean one.
  std::size_t Plans() { return store->Rows("cron").size(); }
};

// The whole test hangs on the single plan p1: the refusals collide with it, the reads find it, the
// changes edit it, and the delete at the end takes it away. A step moved before its creation or
// after its deletion would meet other answers.
TEST_P(CycleHttp, PlansAreCheckedAndTheirJobBuiltBeforeAnythingIsStored) {
  SeedUser("u1");
  // The same body is posted again below, once to the clean route, where the name collides, and
  // once to the archive route, where the schedule collides with the clean plan.
  const std::string p1 =
      R"({"name":"p1","cycle":1,"cycle_type":"day","time_config":{"hms":"03:00:00"},"type":["表增加"]})";
  auto made = Do("POST", "/cleancycle", p1, rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(std::regex_match(made.json()["InsertedID"].get_string().value_or(""), std::regex("^[0-9a-f]{24}$")))
      << made.body;

  // Each body is built to trip one check. The plan p2, for instance, has its own name, interval
  // and hour and shares only the type list with p1, so the refusal can only be about the types.
  // Code 120230012 serves both a taken name and a malformed one; the text tells them apart.
  struct Refused {
    const char* what;
    const char* path;
    std::string body;
    std::int64_t code;
    std::string message;  // "" : not compared
  } refused[] = {
      {"a taken name", "/cleancycle", p1, 120230012,
       "项目 [" + project + "] 添加定时任务失败: 配置名称(p1)已存在，请重新定义"},
      {"the same types", "/cleancycle",
       R"({"name":"p2","cycle":2,"cycle_type":"day","time_config":{"hms":"04:00:00"},"type":["表增加"]})", 120230014,
       "日志类型配置与 [p1] 完全重复"},
      {"the same schedule as a clean plan", "/archivecycle", p1, 120230015,
       "项目 [" + project + "] 的清除任务与归档任务配置完全相同"},
      {"an unknown cycle type", "/cleancycle",
       R"({"name":"p3","cycle":1,"cycle_type":"hour","time_config":{"hms":"03:00:00"}})", 120230017,
       "不支持的周期类型: hour"},
      {"a time of day that is not hh:mm:ss", "/cleancycle",
       R"({"name":"p4","cycle":1,"cycle_type":"day","time_config":{"hms":"3:00"}})", 400,
       "不支持的时间格式: 3:00"},
      {"a weekday no table holds", "/cleancycle",
       R"({"name":"p5","cycle":1,"cycle_type":"week","time_config":{"hms":"03:00:00","weekday":"Mon"}})", 400,
       "不支持的星期: Mon"},
      {"an interval past 32 bits", "/cleancycle",
       R"({"name":"p7","cycle":99999999999,"cycle_type":"day","time_config":{"hms":"03:00:00"}})", 100020001, ""},
      {"a name with a special character", "/cleancycle",
       R"({"name":"p 6","cycle":1,"cycle_type":"day","time_config":{"hms":"03:00:00"}})", 120230012, ""},
  };
  // EXPECT inside the loop lets the remaining cases run after a failure. The count stays at 1
  // throughout, p1 alone, because a plan has to pass every check before it is stored.
  for (const auto& r : refused) {
    auto got = Do("POST", r.path, r.body, rootToken);
    EXPECT_EQ(got.status, 400) << r.what << ": " << got.body;
    EXPECT_EQ(got.code(), r.code) << r.what << ": " << got.body;
    if (!r.message.empty()) { EXPECT_EQ(got.message(), r.message) << r.what; }
    EXPECT_EQ(Plans(), 1u) << r.what << ": a refused plan was stored";
  }

  // Only root, administrators and services write plans; reads need a token.
  const std::string u1 = Token("u1");
  // The braced list needs one common element type; here each tuple deduces to three const char*.
  // The change and the delete aim at p1, which exists, so the 401 comes from the caller's rights
  // and not from a missing plan.
  for (auto [method, path, body] : {std::tuple{"POST", "/cleancycle",
                                               R"({"name":"u","cycle":1,"cycle_type":"day","time_config":{"hms":"03:00:00"}})"},
                                    std::tuple{"PATCH", "/cleancycle/p1", R"({"name":"p1","cycle":5})"},
                                    std::tuple{"DELETE", "/cleancycle/p1", ""}}) {
    auto got = Do(method, path, body, u1);
    EXPECT_EQ(got.status, 401) << method << " " << got.body;
    EXPECT_EQ(got.message(), "无访问权限") << method;
  }
  // The query is well formed, so the missing token is the only reason left to refuse. The same
  // request with u1's token succeeds below.
  EXPECT_EQ(Do("GET", "/cleancycle?query=" + Escape("{}"), "", "").status, 401);
  EXPECT_EQ(Plans(), 1u);
  // The PATCH refused above asked for cycle 5; the stored 1 shows that the refusal came before the
  // write.
  EXPECT_EQ(Of("cron", "name", "p1").front()["cycle"].get_int().value_or(0), 1);

  // Lists and reads, each of its own kind.
  auto noQuery = Do("GET", "/cleancycle", "", u1);
  EXPECT_EQ(noQuery.status, 400);
  EXPECT_EQ(noQuery.code(), 12023001);
  auto list = Do("GET", "/cleancycle?query=" + Escape("{}"), "", u1);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("count"), "1");
  EXPECT_EQ(list.json()[0]["name"], json::Value("p1"));
  // Posted as the list ["表增加"], the type is read back as plain text.
  EXPECT_EQ(list.json()[0]["type"], json::Value("表增加")) << list.body;
  // The caller's own filter on task_type cannot pull the clean plan into the archive list. With
  // nothing to show, this list answers null, not an empty array.
  auto other = Do("GET", "/archivecycle?query=" + Escape(R"({"filter":{"task_type":"cycle"}})"), "", u1);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.body, "null");
  EXPECT_EQ(Do("GET", "/archivecycle/p1", "", u1).body, "null");
  EXPECT_EQ(Do("GET", "/cleancycle/p1", "", u1).json()["time_config"]["hms"], json::Value("03:00:00"));

  // Changes: a refused one stores nothing; an accepted one keeps what it does not name.
  auto zero = Do("PATCH", "/cleancycle/p1", R"({"name":"p1","cycle":0})", rootToken);
  EXPECT_EQ(zero.status, 400) << zero.body;
  EXPECT_EQ(zero.code(), 123456789);
  auto unknown = Do("PATCH", "/cleancycle/zz", R"({"name":"zz","cycle":2})", rootToken);
  EXPECT_EQ(unknown.code(), 123456789);
  EXPECT_EQ(unknown.message(), "资源不存在");
  EXPECT_EQ(Of("cron", "name", "p1").front()["cycle"].get_int().value_or(0), 1);
  // The dotted key reaches into time_config and changes hms alone. From cycle 1 at 03:00:00 the
  // plan goes to cycle 3 at 05:00:00, while cycle_type and type keep their stored values.
  auto changed = Do("PATCH", "/cleancycle/p1", R"({"name":"p1","cycle":3,"time_config.hms":"05:00:00"})", rootToken);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["cycle"].get_int().value_or(0), 3);
  EXPECT_EQ(changed.json()["cycle_type"], json::Value("day"));
  EXPECT_EQ(changed.json()["time_config"]["hms"], json::Value("05:00:00"));
  EXPECT_EQ(changed.json()["type"], json::Value("表增加")) << "what the change does not name stays";

  ASSERT_EQ(Do("DELETE", "/cleancycle/p1", "", rootToken).status, 200);
  EXPECT_EQ(Plans(), 0u);
  // Deleting a plan that is already gone is an error with a code of its own, not a silent success.
  auto again = Do("DELETE", "/cleancycle/p1", "", rootToken);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), 100030002);
  // One accepted add, one accepted change and one accepted delete give one log each. Exactly 1
  // also proves that none of the refused attempts above left a log of these types.
  for (const char* type : {"添加日志清除配置", "更改日志清除配置", "删除日志清除配置"})
    EXPECT_EQ(Of("log", "type", type).size(), 1u) << type;
}

// The steps build on each other: five logs of one type are cleaned, three of another are archived,
// then b[0] is restored and b[1] deleted from the archive. The expected counts hold only in this
// order.
TEST_P(CycleHttp, OneOffRunsTakeWhatTheCallerMaySeeAndArchivedLogsComeBack) {
  SeedUser("u1");
  auto a = SeedLogs("表增加", 5);
  auto b = SeedLogs("用户登录", 3);
  const std::string u1 = Token("u1");

  // The two one-off routes report an unreadable body differently: the clean with a code, the
  // archive with a bare JSON string that starts with the message.
  auto bad = Do("POST", "/cleancycle/cleanonce", "{", rootToken);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), 120230001);
  auto badArchive = Do("POST", "/archivecycle/archiveonce", "{", rootToken);
  EXPECT_EQ(badArchive.status, 400);
  EXPECT_TRUE(badArchive.json().get_string().value_or("").starts_with("解析请求数据出错:")) << badArchive.body;
  // This body parses but names no time at all. It gets its own code, so a run without bounds is
  // refused and does not take every log.
  auto noBounds = Do("POST", "/cleancycle/cleanonce", "{}", rootToken);
  EXPECT_EQ(noBounds.code(), 120230020);
  EXPECT_EQ(Do("POST", "/cleancycle/cleanonce", R"({"time":{"$lte":"2099-01-01 00:00:00"}})", "").status, 401);
  // u1 sees no row at all: nothing is taken, nothing logged
  auto narrowed = Do("POST", "/cleancycle/cleanonce", R"({"time":{"$lte":"2099-01-01 00:00:00"}})", u1);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  // The body is the two quote characters of an empty JSON string, with status 200: a run that
  // finds nothing visible is no error.
  EXPECT_EQ(narrowed.body, R"("")");
  // Still 5 + 3 = 8 rows: u1's run took none and added no log about itself.
  EXPECT_EQ(store->Rows("log").size(), 8u);

  // The seeded logs of 2024-01-01 lie between the lower bound and now, so all 5 of this type go.
  // The type condition spares the 3 login logs that the archive needs next.
  auto clean = Do("POST", "/cleancycle/cleanonce", R"({"type":"表增加","time":{"$gte":"2023-06-01 00:00:00"}})",
                  rootToken);
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json(), json::Value("一次性日志清除计划执行, 清除日志5条, 目标日志类型:表增加"));
  EXPECT_TRUE(Of("log", "type", "表增加").empty()) << "a range with only a lower bound ends now";
  // A run that did take logs leaves one log of its own, of a different type, so the check above
  // for an empty type still holds.
  ASSERT_EQ(Of("log", "type", "一次性日志清除").size(), 1u);

  auto archive = Do("POST", "/archivecycle/archiveonce", R"({"type":"用户登录","time":{"$lte":"2099-01-01 00:00:00"}})",
                    rootToken);
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.json(), json::Value("一次性日志归档指令下发成功, 归档日志3条, 目标日志类型:用户登录"));
  // The reply only confirms that the run was issued and how many logs it counted. The move itself
  // goes on afterwards, so the archive table has to be polled.
  ASSERT_TRUE(nb::tests::Eventually([&] { return Of("log_archive", "type", "用户登录").size() == 3; }))
      << "the archive run did not move the logs";
  // Checked once, without waiting: by the time all 3 logs show in the archive they must have left
  // the live table.
  EXPECT_TRUE(Of("log", "type", "用户登录").empty());

  // The archived logs: the list and the single read narrowed as live logs are.
  auto listed = Do("GET", "/archivedlog?query=" + Escape(R"({"withCount":true})"), "", rootToken);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("count"), "3");
  // without projection the ids alone; with one its fields and the id
  auto typed = Do("GET", "/archivedlog?query=" + Escape(R"({"project":{"type":1}})"), "", rootToken);
  ASSERT_EQ(typed.status, 200) << typed.body;
  for (const auto* r : {&listed, &typed}) {
    // v owns the parsed reply and list points into it, so v has to live as long as the loop below.
    const json::Value v = r->json();
    const auto* list = v.if_list();
    ASSERT_TRUE(list && list->size() == 3u) << r->body;
    for (const auto& e : *list) {
      std::set<std::string> keys;
      for (const auto& [k, v] : *e.if_map()) keys.insert(k);
      // (beside the data setting every converted log carries)
      const std::set<std::string> want =
          r == &listed ? std::set<std::string>{"id", "dataSetting"} : std::set<std::string>{"id", "type", "dataSetting"};
      EXPECT_EQ(keys, want) << r->body;
    }
  }
  // Reading one log resolves its user id to the user. The seeded user has a password, so its
  // absence in the reply means it was taken out, not that it was empty.
  auto one = Do("GET", "/archivedlog/" + b[0], "", rootToken);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["type"], json::Value("用户登录"));
  EXPECT_EQ(one.json()["user"]["id"], json::Value("u1"));
  EXPECT_EQ(one.json()["user"].contains("password"), false) << one.body;
  // The log names u1 as its user, yet u1 does not see it: visibility follows the caller's scope,
  // not who caused the log. A single read then gives an empty object and the list an empty array.
  EXPECT_EQ(Do("GET", "/archivedlog/" + b[0], "", u1).body, "{}");
  EXPECT_EQ(Do("GET", "/archivedlog?query=" + Escape("{}"), "", u1).body, "[]");

  // For a caller who may not see the log, a restore answers as if it did not exist. The count of 3
  // afterwards shows that nothing moved.
  auto hidden = Do("POST", "/archivedlog/restore/" + b[0], "", u1);
  EXPECT_EQ(hidden.status, 400);
  EXPECT_EQ(hidden.message(), "根据ID：[" + b[0] + "] 获取到的归档信息为空");
  EXPECT_EQ(Of("log_archive", "type", "用户登录").size(), 3u);
  ASSERT_EQ(Do("POST", "/archivedlog/restore/" + b[0], "", rootToken).status, 200);
  // A restore moves the log under its old id: one row in the live table, none left in the archive.
  // That is why a second restore finds nothing.
  EXPECT_EQ(Of("log", "id", b[0]).size(), 1u);
  EXPECT_TRUE(Of("log_archive", "id", b[0]).empty());
  EXPECT_EQ(Do("POST", "/archivedlog/restore/" + b[0], "", rootToken).status, 400) << "restored once only";

  // Unlike the restore, a delete by an ordinary user is turned away with 401 whatever they can
  // see, and the log stays archived.
  auto refusedDelete = Do("DELETE", "/archivedlog/" + b[1], "", u1);
  EXPECT_EQ(refusedDelete.status, 401);
  EXPECT_EQ(Of("log_archive", "id", b[1]).size(), 1u);
  ASSERT_EQ(Do("DELETE", "/archivedlog/" + b[1], "", rootToken).status, 200);
  EXPECT_TRUE(Of("log_archive", "id", b[1]).empty());
  auto gone = Do("DELETE", "/archivedlog/" + b[1], "", rootToken);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.code(), 100030002);
}

// A move of many pages: the reply gives the count as soon as the logs are
// counted, the move goes on in the background until the live table is
// empty, and an archived log comes back once.
TEST_P(CycleHttp, AnArchiveOfManyPagesReportsItsCountAndMovesEveryLog) {
  // The full count once; the other stores take the same many-page road with
  // a tenth of it, which keeps the suite inside its time.
  const int kLogs = GetParam() == std::string("sqlite") ? 120000 : 12000;
  SeedUser("u1");
  std::vector<std::string> ids;
  // Seeded 1000 at a time, keeping the first id of each batch: 120 ids for 120000 logs, 12 for
  // 12000. Either way ids[7], used below, exists.
  for (int at = 0; at < kLogs; at += 1000) {
    auto some = SeedLogs(at % 2 ? "表增加" : "用户登录", 1000);
    ids.push_back(some.front());
  }
  // the seeded logs in a table (the run's own log may be moved too)
  auto count = [&](const char* table) {
    reldb::QueryOption q;
    q.Filter["type"] = json::Value(json::Array{json::Value("表增加"), json::Value("用户登录")});
    auto n = Db().Count({}, project, table, q, reldb::LayoutOf<entitys::Log>());
    // A failed count gives -1, which can equal neither 0 nor kLogs, so it cannot pass for an empty
    // or a complete table.
    return n ? *n : -1;
  };
  ASSERT_EQ(count("log"), kLogs);
  // No type is given, so the run takes every type and the reply names the target as 全部. The number
  // in the reply must already be the full kLogs although the move has barely begun.
  auto archive = Do("POST", "/archivecycle/archiveonce", R"({"time":{"$lte":"2099-01-01 00:00:00"}})", rootToken);
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.json(),
            json::Value("一次性日志归档指令下发成功, 归档日志" + std::to_string(kLogs) + "条, 目标日志类型:全部"));
  // Waits for the exact number in the archive, for up to 15 minutes. A log archived twice or lost
  // on the way between two pages would keep the count from settling at kLogs.
  ASSERT_TRUE(nb::tests::Eventually([&] { return count("log_archive") == kLogs; }, std::chrono::minutes(15)))
      << "archived " << count("log_archive");
  EXPECT_EQ(count("log"), 0);
  // the list counts every archived log (the run's own one too, when it went along)
  auto total = Db().Count({}, project, "log_archive", {}, reldb::LayoutOf<entitys::Log>());
  ASSERT_TRUE(total) << total.error().Error();
  // The limit of 10 cuts the page only. The count header still gives the total of the whole table.
  auto listed = Do("GET", "/archivedlog?query=" + Escape(R"({"withCount":true,"limit":10})"), "", rootToken);
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 200);
  EXPECT_EQ(listed.header("count"), std::to_string(*total));
  EXPECT_GE(*total, kLogs);

  // The first log of the eighth batch, with 7000 logs seeded before it, so it does not sit at the
  // edge of the run.
  const std::string id = ids[7];
  auto first = Do("POST", "/archivedlog/restore/" + id, "", rootToken);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["status"], json::Value("OK")) << first.body;
  auto second = Do("POST", "/archivedlog/restore/" + id, "", rootToken);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.code(), 400);
  EXPECT_EQ(second.message(), "根据ID：[" + id + "] 获取到的归档信息为空");
  // One log has changed sides and the second attempt moved nothing more: with 120000 logs, 119999
  // remain archived and 1 is live.
  EXPECT_EQ(count("log_archive"), kLogs - 1);
  EXPECT_EQ(count("log"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CycleHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

// With the shipped message folder: codes that several domains share keep
// each error's own text, and a shared code's error without a text of its
// own still reads the built-in one.
class CycleTextsHttp : public CycleHttp {
 protected:
  // This line is the whole difference from CycleHttp: the start and the helpers stay the same, and
  // the configuration gains the folder the texts are read from.
  std::string ExtraConfig() override { return "  LocaleDir: " + nb::tests::LocaleDir() + "\n"; }
};

// The role is stored directly because the test needs the super administrator role to exist before
// it can see the role routes refuse to touch it.
TEST_P(CycleTextsHttp, SharedCodesKeepTheTextOfEachDomainsError) {
  std::vector<entitys::Role> roles(1);
  roles[0].ID = "r-admin";
  roles[0].Name = "超级管理员";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, roles));
  // The first two cases carry the same code, 120230001, from two domains. Were the text looked up
  // by code alone, both would read the same, and one of them would be wrong.
  struct Case {
    const char *what, *method, *path, *body;
    std::int64_t code;
    std::string message;  // a prefix of the reply's message
  } cases[] = {
      {"a one-off clean's unreadable body", "POST", "/cleancycle/cleanonce", "{", 120230001, "解析请求数据出错:"},
      {"a change of the super administrator role", "PATCH", "/role/r-admin", R"({"name":"x"})", 120230001,
       "不允许修改超级管理员角色"},
      {"a delete of the super administrator role", "DELETE", "/role/r-admin", "", 120230002,
       "不允许删除超级管理员角色"},
  };
  // an English reader gets the same texts: a translation never states
  // another domain's refusal
  for (const char* lang : {"zh", "en"})
    for (const auto& c : cases) {
      auto r = Do(c.method, std::string(c.path) + "?lang=" + lang, c.body, rootToken);
      EXPECT_EQ(r.status, 400) << lang << " " << c.what << ": " << r.body;
      EXPECT_EQ(r.code(), c.code) << lang << " " << c.what << ": " << r.body;
      // Only the start is compared, since the message about an unreadable body goes on after the
      // colon.
      EXPECT_TRUE(r.message().starts_with(c.message)) << lang << " " << c.what << ": " << r.body;
    }
  EXPECT_EQ(Plans(), 0u);
}

// In gtest, only tests declared for CycleTextsHttp run under this name; those of the base fixture
// are not repeated.
INSTANTIATE_TEST_SUITE_P(Dialects, CycleTextsHttp, ::testing::Values("sqlite"));

}  // namespace
