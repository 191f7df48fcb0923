// The backup records and the database-configuration routes through the
// running server: who may call them, what a change may write, and what a
// deletion removes on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/entitys/backup.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace nb::tests {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

class BackupHttp : public CoreHttpTest {
 protected:
  void SetUp() override { Start("tbak"); }
  std::string ExtraConfig() override { return "Backup: \"" + Backups().string() + "\"\n"; }
  fs::path Backups() const { return dir / "backups"; }

  // "admin" holds the administrator role, "plain" nothing.
  void Users() {
    std::vector<entitys::User> users(2);
    users[0].ID = users[0].Name = "admin";
    users[1].ID = users[1].Name = "plain";
    for (auto& u : users) u.Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    std::vector<entitys::Role> roles(1);
    roles[0].ID = "r-admin";
    roles[0].Name = "超级管理员";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, roles));
    std::vector<entitys::UserRole> links(1);
    links[0].UserId = "admin";
    links[0].RoleId = "r-admin";
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, links));
  }
  void Row(const std::string& id, const std::string& type, const std::string& path) {
    std::vector<entitys::Backup> rows(1);
    rows[0].ID = id;
    rows[0].Name = "name-" + id;
    rows[0].Status = "succeed";
    rows[0].Type = type;
    rows[0].Log = "完成备份！";
    rows[0].Path = path;
    rows[0].ProjectId = project;
    rows[0].TableIds = R"(["T"])";
    rows[0].Item = R"({"fileServer":false,"html":false,"mongodb":true,"influxdb":false})";
    auto r = reldb::InsertAs(Db(), {}, project, rows);
    ASSERT_TRUE(r) << r.error().Error();
  }
  // A backup folder with one module file.
  fs::path Folder(const std::string& id) {
    fs::path f = Backups() / project / id;
    fs::create_directories(f / "mongo");
    std::ofstream(f / "mongo" / "user.json") << "[]";
    return f;
  }
};

TEST_P(BackupHttp, OnlyRootAndAdministratorsReachAnyRoute) {
  Users();
  Row("b1", "export", Folder("b1").string());
  const std::string form = "--nbB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n{}\r\n"
                           "--nbB\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"a\"]\r\n--nbB--\r\n";
  const std::vector<std::string> formHeader{"Content-Type: multipart/form-data; boundary=nbB"};
  struct Route {
    const char *method, *path;
    std::string body;
    std::vector<std::string> headers;
  } routes[] = {
      {"GET", "/backup", "", {}},
      {"GET", "/backup?query=notjson", "", {}},
      {"GET", "/backup/b1", "", {}},
      {"PATCH", "/backup/b1", R"({"name":"taken"})", {}},
      {"DELETE", "/backup/b1", "", {}},
      {"GET", "/configDb/collectionNames", "", {}},
      {"GET", "/configDb/download?collections=%5B%5D", "", {}},
      {"POST", "/configDb/upload", form, formHeader},
  };
  for (const auto& r : routes) {
    auto plain = Do(r.method, r.path, r.body, Token("plain"), r.headers);
    EXPECT_EQ(plain.status, 401) << r.method << " " << r.path << " " << plain.body;
    EXPECT_EQ(plain.code(), 401) << r.path;
    EXPECT_EQ(plain.message(), "无访问权限") << r.path;
    auto anonymous = Do(r.method, r.path, r.body, "", r.headers);
    EXPECT_EQ(anonymous.status, 401) << r.path << " " << anonymous.body;
  }
  // nothing of the refused calls reached the record or its folder
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["name"]), "name-b1");
  EXPECT_TRUE(fs::exists(Backups() / project / "b1" / "mongo" / "user.json"));

  for (const std::string& who : {std::string("admin"), std::string(kRoot)}) {
    auto list = Do("GET", "/backup", "", Token(who));
    EXPECT_EQ(list.status, 200) << who << " " << list.body;
    EXPECT_EQ(list.header("count"), "1") << who;
    auto names = Do("GET", "/configDb/collectionNames", "", Token(who));
    EXPECT_EQ(names.status, 200) << names.body;
    EXPECT_EQ(names.body, "[]");
    auto up = Do("POST", "/configDb/upload", form, Token(who), formHeader);
    EXPECT_EQ(up.body, R"({"status":"OK"})") << who;
    EXPECT_EQ(Do("GET", "/configDb/download?collections=%5B%5D", "", Token(who)).status, 200);
  }
  auto badQuery = Do("GET", "/backup?query=notjson", "", rootToken);
  EXPECT_EQ(badQuery.code(), 100020001) << badQuery.body;
  auto badCollections = Do("GET", "/configDb/download?collections=x", "", rootToken);
  EXPECT_EQ(badCollections.status, 400) << badCollections.body;
  auto noFile = Do("POST", "/configDb/upload", "--nbB--\r\n", rootToken, formHeader);
  EXPECT_EQ(noFile.status, 400) << noFile.body;
}

TEST_P(BackupHttp, ListReadAndChangeOfRecords) {
  Row("b1", "export", "/somewhere/b1");
  auto bare = Do("GET", "/backup", "", rootToken);
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto first = bare.json()[0];
  EXPECT_EQ(first["id"].get_string().value_or(""), "b1") << bare.body;
  EXPECT_EQ(first["name"].get_string().value_or(""), "name-b1");
  // only id and name are read without a projection
  EXPECT_EQ(first["path"].get_string().value_or("?"), "") << bare.body;
  EXPECT_TRUE(first["tableIds"].is_null()) << bare.body;
  EXPECT_EQ(first["createTime"].get_string().value_or(""), "0001-01-01T00:00:00Z") << bare.body;
  EXPECT_FALSE(first["status"].get_string()) << bare.body;

  auto projected = Do("GET", "/backup?query=" + Escape(R"({"project":{"status":1,"tableIds":1,"item":1}})"), "",
                      rootToken);
  ASSERT_EQ(projected.status, 200) << projected.body;
  EXPECT_EQ(projected.json()[0]["status"].get_string().value_or(""), "succeed") << projected.body;
  EXPECT_EQ(projected.json()[0]["tableIds"][0].get_string().value_or(""), "T") << projected.body;
  EXPECT_NE(projected.body.find(R"("item":{"fileServer":false,"html":false,"mongodb":true,"influxdb":false})"),
            std::string::npos)
      << projected.body;

  auto one = Do("GET", "/backup/b1", "", rootToken);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["path"].get_string().value_or(""), "/somewhere/b1") << one.body;
  EXPECT_EQ(one.json()["tableIds"].get_string().value_or(""), R"(["T"])") << one.body;
  auto none = Do("GET", "/backup/nope", "", rootToken);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}");

  // a change writes the name and the log only
  auto patched = Do("PATCH", "/backup/b1", R"({"path":"/etc","name":"n","status":"fail","log":"l"})", rootToken);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"({"status":"OK"})");
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["name"]), "n");
  EXPECT_EQ(json::ToDisplayString(rows[0]["log"]), "l");
  EXPECT_EQ(json::ToDisplayString(rows[0]["path"]), "/somewhere/b1");
  EXPECT_EQ(json::ToDisplayString(rows[0]["status"]), "succeed");
  auto badName = Do("PATCH", "/backup/b1", R"({"name":5})", rootToken);
  EXPECT_EQ(badName.code(), 120240009) << badName.body;
}

TEST_P(BackupHttp, DeleteRemovesAnExportsFolderOnlyBelowTheProjectsBackups) {
  const fs::path kept = Folder("b1");
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  Row("b1", "export", kept.string());
  Row("out", "export", outside.string());
  Row("climb", "export", (Backups() / project / ".." / "other").string());
  Row("r1", "import", kept.string());
  Row("gone", "export", (Backups() / project / "gone").string());

  auto unknown = Do("DELETE", "/backup/nope", "", rootToken);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.code(), 120240007) << unknown.body;
  EXPECT_NE(unknown.body.find("资源不存在！"), std::string::npos) << unknown.body;

  for (const char* id : {"out", "climb"}) {
    auto refused = Do("DELETE", std::string("/backup/") + id, "", rootToken);
    EXPECT_EQ(refused.code(), 120240007) << id << " " << refused.body;
    EXPECT_EQ(store->Rows("backup", "id = " + store->P(1), {json::Value(id)}).size(), 1u) << id;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // a restore's record goes without its folder
  ASSERT_EQ(Do("DELETE", "/backup/r1", "", rootToken).status, 200);
  EXPECT_TRUE(fs::exists(kept / "mongo" / "user.json"));
  // an export goes with its folder; one whose folder is gone goes too
  auto deleted = Do("DELETE", "/backup/b1", "", rootToken);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(Backups() / project));
  EXPECT_EQ(Do("DELETE", "/backup/gone", "", rootToken).status, 200);
  std::vector<std::string> left;
  for (auto& r : store->Rows("backup")) left.push_back(json::ToDisplayString(r["id"]));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"climb", "out"}));

  // each deletion of an export leaves its operation log
  EXPECT_TRUE(Eventually([&] {
    auto logs = store->Rows("log", "type = " + store->P(1), {json::Value("删除备份")});
    int ok = 0, failed = 0;
    for (auto& l : logs) {
      const std::string diff = json::ToDisplayString(l["diff"]);
      if (diff == "删除备份文件[name-b1]成功！") ++ok;
      if (diff.rfind("删除备份文件[name-out]失败，", 0) == 0) ++failed;
    }
    return ok == 1 && failed == 1 && logs.size() == 4;
  }));
}

INSTANTIATE_TEST_SUITE_P(Dialects, BackupHttp, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
}  // namespace nb::tests
