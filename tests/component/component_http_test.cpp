// Users' saved components through the running server on SQLite, PostgreSQL
// and MariaDB: names unique across owners, reads and lists of the caller's
// own components only, owner-only writes that keep the owner, and owners
// embedded in lists. Users are written straight into the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/ziparc/ziparc.h"
#include "service/entitys/component.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Escape;

std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

class ComponentHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("comp");
    if (HasFatalFailure()) return;
    std::vector<entitys::User> users(2);
    const char* ids[] = {"u1", "u2"};
    for (int i = 0; i < 2; ++i) {
      users[i].ID = ids[i];
      users[i].Name = std::string("name-") + ids[i];
      users[i].Phone = std::string("phone-") + ids[i];
      users[i].Password = "$argon2id$not-a-real-hash";
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    u1 = "Bearer " + Token("u1");
    u2 = "Bearer " + Token("u2");
  }
  void BeforeStart() override { ASSERT_TRUE(Db().CreateDB(project)); }
  support::Reply Do(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do(method, path, body, "", std::move(headers));
  }
  // Creates a component as the token's user; its id.
  std::string Create(const std::string& token, const std::string& body) {
    auto r = Do("POST", "/component", token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  }
  // The stored row's column as text ("<none>" without the row).
  std::string Column(const std::string& id, const std::string& column) {
    reldb::Rows rows;
    EXPECT_TRUE(Db().FindWhere({}, project, "component", rows, Db().GetField("id") + " = ?", {json::Value(id)}));
    if (rows.empty()) return "<none>";
    const json::Value& v = rows[0][column];
    return v.is_null() ? "<null>" : json::ToDisplayString(v);
  }
  std::int64_t Count() {
    reldb::Rows rows;
    EXPECT_TRUE(Db().FindWhere({}, project, "component", rows, "1 = 1", {}));
    return static_cast<std::int64_t>(rows.size());
  }

  std::string u1, u2;
};

TEST_P(ComponentHttp, NamesAreUniqueAcrossOwnersAndReadsAnswerOnlyTheCallersOwn) {
  const std::string c1 = Create(u1, R"({"name":"c1","cells":{"a":1},"imgUrl":"/i.png"})");
  ASSERT_EQ(c1.size(), 24u);
  EXPECT_EQ(Column(c1, "user"), "u1") << "the owner is the caller";
  EXPECT_EQ(Column(c1, "cells"), R"({"a":1})");

  auto taken = Do("POST", "/component", u2, R"({"name":"c1"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.code(), 120010003) << "another owner's name";
  EXPECT_EQ(taken.json()["name"].get_string().value_or(""), "名称[c1]已被占用") << taken.body;
  EXPECT_EQ(Do("POST", "/component", u2, R"({"name":"  "})").code(), 120010002);
  EXPECT_EQ(Count(), 1);

  EXPECT_EQ(Do("GET", "/component/" + c1, u2).body, "{}") << "another user's component";
  EXPECT_EQ(Do("GET", "/component/" + c1, u1).body, R"({"id":")" + c1 + R"(","name":"c1"})");

  const std::string c2 = Create(u2, R"({"name":"c2"})");
  // the filter's owner is always the caller
  auto mine = Do("GET", "/component?query=" + Escape(R"({"filter":{"user":"u2"},"withCount":true})"), u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body, R"([{"id":")" + c1 + R"(","name":"c1"}])") << "only id and name without projection";
  EXPECT_EQ(mine.header("count"), "1");
  auto owners = Do("GET", "/component?query=" + Escape(R"({"project":{"user.phone":1}})"), u2);
  ASSERT_EQ(owners.status, 200) << owners.body;
  ASSERT_EQ(owners.json().size(), 1u) << owners.body;
  const json::Value listed = owners.json();
  const json::Value& owner = listed[0]["user"];
  EXPECT_EQ(Text(owner["id"]), R"("u2")");
  EXPECT_EQ(Text(owner["name"]), R"("name-u2")");
  EXPECT_EQ(Text(owner["phone"]), R"("phone-u2")") << owners.body;
  EXPECT_TRUE(owner["password"].is_null()) << "no reply carries the hash";
  EXPECT_TRUE(owner["email"].is_null()) << "only the projected members";
  EXPECT_EQ(listed[0]["id"].get_string().value_or(""), c2);
  // an owner that is gone embeds nothing
  std::vector<entitys::Component> orphan(1);
  orphan[0].ID = "orphan";
  orphan[0].Name = "orphaned";
  orphan[0].UserID = "ghost";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, orphan));
  auto ghost = Do("GET", "/component?query=" + Escape(R"({"project":{"user":1}})"), "Bearer " + Token("ghost"));
  EXPECT_EQ(ghost.body, R"([{"id":"orphan","name":"orphaned"}])");
  EXPECT_EQ(Do("GET", "/component?query={bad", u1).code(), 400);

  // every route reads the token first
  for (const char* path : {"/component", "/component/x"}) EXPECT_EQ(Do("GET", path, "").status, 401) << path;
}

TEST_P(ComponentHttp, WritesTouchOnlyTheCallersOwnAndKeepTheOwner) {
  const std::string c1 = Create(u1, R"({"name":"c1","cells":{"a":1},"imgUrl":"/i.png"})");
  const std::string c2 = Create(u2, R"({"name":"c2"})");

  // another user's component and an unknown one: not found, nothing written
  struct Refused {
    const char* method;
    std::string id;
    int code;
  };
  for (const auto& r : std::vector<Refused>{{"PATCH", c1, 100030002},
                                            {"PUT", c1, 100030002},
                                            {"PATCH", "nosuchcomponent", 100030002},
                                            {"PUT", "nosuchcomponent", 100030002}}) {
    auto reply = Do(r.method, "/component/" + r.id, u2, R"({"name":"stolen","imgUrl":"/x.png"})");
    EXPECT_EQ(reply.code(), r.code) << r.method << " " << r.id << " " << reply.body;
  }
  EXPECT_EQ(Column(c1, "name"), "c1");
  EXPECT_EQ(Column(c1, "imgUrl"), "/i.png");
  EXPECT_EQ(Column("nosuchcomponent", "id"), "<none>") << "a replace of an unknown id inserts nothing";
  auto foreignDelete = Do("DELETE", "/component/" + c1, u2);
  EXPECT_EQ(foreignDelete.body, R"({"status":"OK"})");
  EXPECT_EQ(Column(c1, "id"), c1) << "kept";
  EXPECT_EQ(Do("DELETE", "/component/nosuchcomponent", u2).body, R"({"status":"OK"})");

  // no token: refused before anything is read or written
  for (const char* method : {"POST", "PATCH", "PUT", "DELETE"}) {
    const std::string path = method == std::string("POST") ? "/component" : "/component/" + c1;
    auto r = Do(method, path, "", method == std::string("DELETE") ? "" : R"({"name":"anon"})");
    EXPECT_EQ(r.status, 401) << method;
  }
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Column(c1, "name"), "c1");

  // the owner's PATCH folds dotted keys, writes the non-empty members and keeps the owner
  auto patched = Do("PATCH", "/component/" + c1, u1, R"({"name":"c1","initLayout.w":2,"user":{"id":"u2"}})");
  ASSERT_EQ(patched.status, 200) << patched.body << " (its own name passes)";
  EXPECT_EQ(Column(c1, "initLayout"), R"({"w":2})");
  EXPECT_EQ(Column(c1, "cells"), R"({"a":1})");
  EXPECT_EQ(Column(c1, "user"), "u1");
  EXPECT_EQ(Do("PATCH", "/component/" + c1, u1, R"({"name":"c2"})").code(), 120010003);
  EXPECT_EQ(Do("PATCH", "/component/" + c1, u1, R"({"cells":[1]})").status, 400) << "cells must be an object";
  EXPECT_EQ(Do("PUT", "/component/" + c1, u1, R"({"name":"c2"})").code(), 120010003);
  EXPECT_EQ(Column(c1, "name"), "c1");

  // the owner's PUT writes every member, empty ones too, and keeps the owner
  ASSERT_EQ(Do("PUT", "/component/" + c1, u1, R"({"name":"c1b"})").status, 200);
  EXPECT_EQ(Column(c1, "name"), "c1b");
  EXPECT_EQ(Column(c1, "imgUrl"), "<null>");
  EXPECT_EQ(Column(c1, "cells"), "<null>");
  EXPECT_EQ(Column(c1, "user"), "u1");
  EXPECT_EQ(Do("GET", "/component/" + c1, u1).json()["name"].get_string().value_or(""), "c1b");

  ASSERT_EQ(Do("DELETE", "/component/" + c1, u1).body, R"({"status":"OK"})");
  EXPECT_EQ(Column(c1, "id"), "<none>");
  EXPECT_EQ(Column(c2, "id"), c2);
}

// A package: its entries in order, encrypted with a password.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& password) {
  std::string out;
  nb::pkg::ziparc::Writer w(
      [&](std::string_view b) -> nb::errors::Result<void> {
        out.append(b);
        return {};
      },
      password);
  for (const auto& [name, data] : entries) EXPECT_TRUE(w.Add(name, data));
  EXPECT_TRUE(w.Close());
  return out;
}

class ComponentImportHttp : public ComponentHttp {
 protected:
  std::string ExtraConfig() override {
    return "  FileServer: {FileServer: \"" + (dir / "files").string() +
           "\", MediaLibraryPath: media, UserFilesPath: users}\n";
  }
  // The user's component folder.
  std::filesystem::path Folder(const std::string& user) const {
    return dir / "files" / "media" / project / "users" / user / "自定义组件";
  }
  support::Reply Import(const std::string& token, const std::string& query, const std::string& archive) {
    const std::string b = "nbBoundary9";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.zip\"\r\n" +
                       "Content-Type: application/zip\r\n\r\n" + archive + "\r\n--" + b + "--\r\n";
    std::vector<std::string> headers{"Content-Type: multipart/form-data; boundary=" + b};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do("POST", "/component/offlineImport?" + query, body, "", std::move(headers));
  }
};

TEST_P(ComponentImportHttp, InstallsAPackageIntoTheCallersFolderAndNothingElse) {
  std::string image;
  for (int i = 0; i < 400; ++i) image.push_back(static_cast<char>((i * 7919) % 251));
  const std::string doc = R"({"name":"c2","cells":{"k":1},"imgUrl":"$prefix/a.png"})";
  const std::string locked = Package({{"a.png", image}, {"component.json", doc}}, "pw");

  auto ok = Import(u1, "name=c2&password=pw", locked);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["name"].get_string().value_or(""), "c2");
  EXPECT_EQ(Text(ok.json()["cells"]), R"({"k":1})");
  std::ifstream png(Folder("u1") / "c2" / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(png), {}), image);
  EXPECT_TRUE(std::filesystem::exists(Folder("u1") / "c2" / "component.json"));
  EXPECT_EQ(Do("GET", "/component", u1).body, "[]") << "an install writes no record";

  // refusals: each names 120050008 and leaves its folder unwritten
  std::string flipped = locked;
  flipped[70] = static_cast<char>(flipped[70] ^ 0x5a);  // inside a.png's ciphertext
  struct Refused {
    std::string query, archive, detail, folder;
  };
  for (const auto& r : std::vector<Refused>{
           {"name=c3", locked, "zip: invalid password", "c3"},
           {"name=c4&password=pw", flipped, "zip:", "c4"},
           {"name=c5&password=pw", Package({{"component.json", doc}}, ""), "zip:", "c5"},
           {"name=" + Escape("../x") + "&password=pw", locked, "", "../x"},
           {"name=" + Escape("a/../../y") + "&password=pw", locked, "", "../y"},
           {"name=c6", Package({{"../evil", "x"}, {"component.json", doc}}, ""), "", "evil"},
           {"name=c7", "not a zip at all", "", "c7"}}) {
    auto reply = Import(u1, r.query, r.archive);
    EXPECT_EQ(reply.status, 400) << r.query << " " << reply.body;
    EXPECT_EQ(reply.code(), 120050008) << r.query << " " << reply.body;
    EXPECT_NE(reply.body.find(r.detail), std::string::npos) << r.query << " " << reply.body;
    EXPECT_FALSE(std::filesystem::exists(Folder("u1") / r.folder / "a.png")) << r.query;
    EXPECT_FALSE(std::filesystem::exists(Folder("u1") / r.folder / "component.json")) << r.query;
  }
  EXPECT_FALSE(std::filesystem::exists(Folder("u1").parent_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(Folder("u1").parent_path() / "y"));

  // a package without its document installs, then fails reading it
  auto bare = Import(u1, "name=c8", Package({{"b.txt", "b"}}, ""));
  EXPECT_EQ(bare.code(), 400) << bare.body;
  EXPECT_NE(bare.body.find("获取组件["), std::string::npos) << bare.body;

  // no token, or no form file: nothing unpacked
  EXPECT_EQ(Import("", "name=c9&password=pw", locked).status, 401);
  EXPECT_FALSE(std::filesystem::exists(Folder("") / "c9"));
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "c9"));
  std::vector<std::string> plain{"Authorization: " + u1, "Content-Type: application/json"};
  auto noFile = nb::tests::CoreHttpTest::Do("POST", "/component/offlineImport?name=c9", "{}", "", plain);
  EXPECT_EQ(noFile.status, 400) << noFile.body;
  EXPECT_EQ(noFile.code(), 400);
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "c9"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentImportHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
