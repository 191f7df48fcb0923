// Users' saved components through the running server on SQLite, PostgreSQL
// and MariaDB: names unique across owners, reads and lists of the caller's
// own components only, owner-only writes that keep the owner, and owners
// embedded in lists. Users are written straight into the store.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/ziparc/ziparc.h"
#include "service/entitys/component.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/eventually.h"
#include "tests/support/packages.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Escape;
using nb::tests::packages::Bytes;
using nb::tests::packages::Central;
using nb::tests::packages::Package;
using nb::tests::packages::Peer;
using nb::tests::packages::ReadFile;
using nb::tests::packages::WriteFile;

// Gives the compact JSON form, so a string keeps its quotes: the id u2 is compared as "u2" with
// the quotes included. A value that cannot be marshalled gives "?", which matches no expectation
// here.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

// Fixture for tests that act over HTTP and then look into the store itself. BeforeStart creates
// the project database, and SetUp fills it with two users and keeps a ready Authorization value
// for each in u1 and u2. Column and Count bypass the server, so a test can tell a refused write
// from one that merely replied with an error.
class ComponentHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("comp");
    // A fatal assertion inside Start only leaves Start, so SetUp has to stop here itself before it
    // uses a store or a token that may not exist.
    if (HasFatalFailure()) return;
    std::vector<entitys::User> users(2);
    const char* ids[] = {"u1", "u2"};
    for (int i = 0; i < 2; ++i) {
      users[i].ID = ids[i];
      users[i].Name = std::string("name-") + ids[i];
      users[i].Phone = std::string("phone-") + ids[i];
      // Nobody logs in with this text, since the tokens are made directly by Token. It has to be
      // non-empty, or the later check that no reply carries a password would hold without proving
      // anything.
      users[i].Password = "$argon2id$not-a-real-hash";
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    u1 = "Bearer " + Token("u1");
    u2 = "Bearer " + Token("u2");
  }
  void BeforeStart() override { ASSERT_TRUE(Db().CreateDB(project)); }
  // Hides the base class's Do and takes the whole Authorization value, "Bearer " included. An
  // empty token sends no such header at all, which is what the 401 checks rely on.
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
  // Counts the rows of all owners, since the condition holds for every row. That shows whether a
  // refused request wrote anything under any user.
  std::int64_t Count() {
    reldb::Rows rows;
    EXPECT_TRUE(Db().FindWhere({}, project, "component", rows, "1 = 1", {}));
    return static_cast<std::int64_t>(rows.size());
  }

  std::string u1, u2;
};

TEST_P(ComponentHttp, NamesAreUniqueAcrossOwnersAndReadsAnswerOnlyTheCallersOwn) {
  const std::string c1 = Create(u1, R"({"name":"c1","cells":{"a":1},"imgUrl":"/i.png"})");
  // Fatal, because the id is built into the paths and expected bodies below.
  ASSERT_EQ(c1.size(), 24u);
  EXPECT_EQ(Column(c1, "user"), "u1") << "the owner is the caller";
  EXPECT_EQ(Column(c1, "cells"), R"({"a":1})");

  auto taken = Do("POST", "/component", u2, R"({"name":"c1"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.code(), 120010003) << "another owner's name";
  EXPECT_EQ(taken.json()["name"].get_string().value_or(""), "名称[c1]已被占用") << taken.body;
  // A name of blanks only is refused with a code of its own, apart from the one for a taken name.
  EXPECT_EQ(Do("POST", "/component", u2, R"({"name":"  "})").code(), 120010002);
  // Only c1 is stored, so neither the taken name nor the blank one left a row behind.
  EXPECT_EQ(Count(), 1);

  // Reading a foreign component is no error: the reply is an empty object and does not reveal that
  // the id exists.
  EXPECT_EQ(Do("GET", "/component/" + c1, u2).body, "{}") << "another user's component";
  EXPECT_EQ(Do("GET", "/component/" + c1, u1).body, R"({"id":")" + c1 + R"(","name":"c1"})");

  const std::string c2 = Create(u2, R"({"name":"c2"})");
  // the filter's owner is always the caller
  auto mine = Do("GET", "/component?query=" + Escape(R"({"filter":{"user":"u2"},"withCount":true})"), u1);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body, R"([{"id":")" + c1 + R"(","name":"c1"}])") << "only id and name without projection";
  // The total is 1 although two components are stored by now, so the count obeys the same owner
  // condition as the list.
  EXPECT_EQ(mine.header("count"), "1");
  // The dotted key asks for one member of the owner. The embedded object then holds the owner's id
  // and name as well as the phone.
  auto owners = Do("GET", "/component?query=" + Escape(R"({"project":{"user.phone":1}})"), u2);
  ASSERT_EQ(owners.status, 200) << owners.body;
  ASSERT_EQ(owners.json().size(), 1u) << owners.body;
  // Kept in a variable of its own because owner below is a reference into it and must not outlive
  // the parsed value.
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
  // The query parameter has to be valid JSON; a broken one is refused instead of being treated as
  // no query.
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
  // A foreign id and an unknown id get the same code, so the reply does not tell the caller which
  // of the two it was. The name sent is free, so it cannot be the name check that refuses.
  for (const auto& r : std::vector<Refused>{{"PATCH", c1, 100030002},
                                            {"PUT", c1, 100030002},
                                            {"PATCH", "nosuchcomponent", 100030002},
                                            {"PUT", "nosuchcomponent", 100030002}}) {
    auto reply = Do(r.method, "/component/" + r.id, u2, R"({"name":"stolen","imgUrl":"/x.png"})");
    EXPECT_EQ(reply.code(), r.code) << r.method << " " << r.id << " " << reply.body;
  }
  // Both columns that the refused bodies tried to change still hold what u1 created.
  EXPECT_EQ(Column(c1, "name"), "c1");
  EXPECT_EQ(Column(c1, "imgUrl"), "/i.png");
  EXPECT_EQ(Column("nosuchcomponent", "id"), "<none>") << "a replace of an unknown id inserts nothing";
  // A delete answers OK whether it removed a row or not, for a foreign id here and an unknown one
  // below. Only the row itself shows that nothing was deleted.
  auto foreignDelete = Do("DELETE", "/component/" + c1, u2);
  EXPECT_EQ(foreignDelete.body, R"({"status":"OK"})");
  EXPECT_EQ(Column(c1, "id"), c1) << "kept";
  EXPECT_EQ(Do("DELETE", "/component/nosuchcomponent", u2).body, R"({"status":"OK"})");

  // no token: refused before anything is read or written
  for (const char* method : {"POST", "PATCH", "PUT", "DELETE"}) {
    // POST goes to the collection and the others to c1, which exists, so a missing target cannot
    // be the reason for the refusal. The std::string makes this a comparison of text; two plain
    // char pointers would compare addresses.
    const std::string path = method == std::string("POST") ? "/component" : "/component/" + c1;
    auto r = Do(method, path, "", method == std::string("DELETE") ? "" : R"({"name":"anon"})");
    EXPECT_EQ(r.status, 401) << method;
  }
  // Still c1 and c2 alone: the anonymous POST added no third row and the anonymous DELETE removed
  // none.
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Column(c1, "name"), "c1");

  // the owner's PATCH folds dotted keys, writes the non-empty members and keeps the owner
  auto patched = Do("PATCH", "/component/" + c1, u1, R"({"name":"c1","initLayout.w":2,"user":{"id":"u2"}})");
  ASSERT_EQ(patched.status, 200) << patched.body << " (its own name passes)";
  EXPECT_EQ(Column(c1, "initLayout"), R"({"w":2})");
  EXPECT_EQ(Column(c1, "cells"), R"({"a":1})");
  EXPECT_EQ(Column(c1, "user"), "u1");
  // The name c2 belongs to u2's component, so uniqueness across owners holds for a change of name
  // as well as for a create. The PUT below is held to the same rule.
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
  // The other user's component outlives the delete, so the delete was bound to the one id.
  EXPECT_EQ(Column(c2, "id"), c2);
}

// Adds a file server whose root lies in the test's own folder, so that a test can look on disk at
// what an import wrote or left alone. The server's view of the library and Folder's must agree, as
// both are spelled out by hand.
class ComponentImportHttp : public ComponentHttp {
 protected:
  std::string ExtraConfig() override {
    // In YAML the two leading spaces make this section a member of the mapping that is open at
    // this point of the config. It therefore has to come before any key that starts at the margin,
    // which is why derived fixtures append theirs after it.
    return "  FileServer: {FileServer: \"" + (dir / "files").string() +
           "\", MediaLibraryPath: media, UserFilesPath: users}\n";
  }
  // The user's component folder.
  std::filesystem::path Folder(const std::string& user) const {
    return dir / "files" / "media" / project / "users" / user / "自定义组件";
  }
  // Sends the archive as a multipart form, while the name and the password travel in the query.
  // The boundary in the header has to be the one the body was built with, or the server finds no
  // form file.
  support::Reply Import(const std::string& token, const std::string& query, const std::string& archive) {
    const std::string b = "nbBoundary9";
    const std::string body = nb::tests::packages::FormBody(b, archive);
    std::vector<std::string> headers{"Content-Type: multipart/form-data; boundary=" + b};
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do("POST", "/component/offlineImport?" + query, body, "", std::move(headers));
  }
};

TEST_P(ComponentImportHttp, InstallsAPackageIntoTheCallersFolderAndNothingElse) {
  std::string image;
  // Gives bytes from 0 to 250 in scattered order: 0, then 138 (7919 modulo 251), and so on,
  // without a repeat in the first 251. Zero bytes and high bytes are among them, so handling the
  // image as text would damage it visibly.
  for (int i = 0; i < 400; ++i) image.push_back(static_cast<char>((i * 7919) % 251));
  const std::string doc = R"({"name":"c2","cells":{"k":1},"imgUrl":"$prefix/a.png"})";
  const std::string locked = Package({{"a.png", image}, {"component.json", doc}}, "pw");

  auto ok = Import(u1, "name=c2&password=pw", locked);
  // The reply is the package's component.json as an object, so its members can be checked
  // directly.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["name"].get_string().value_or(""), "c2");
  EXPECT_EQ(Text(ok.json()["cells"]), R"({"k":1})");
  std::ifstream png(Folder("u1") / "c2" / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(png), {}), image);
  EXPECT_TRUE(std::filesystem::exists(Folder("u1") / "c2" / "component.json"));
  EXPECT_EQ(Do("GET", "/component", u1).body, "[]") << "an install writes no record";

  // refusals: each names 120050008 and leaves its folder unwritten
  std::string flipped = locked;
  // XOR with a non-zero value is sure to change the byte, while the length and all offsets in the
  // archive stay as they were. Only the check of the encrypted data can notice it.
  flipped[70] = static_cast<char>(flipped[70] ^ 0x5a);  // inside a.png's ciphertext
  // The folder is where the files would land if the import were wrongly accepted, relative to the
  // caller's component folder. An empty detail is found in any reply, so for those rows only the
  // status, the code and the absent files count.
  struct Refused {
    std::string query, archive, detail, folder;
  };
  // The rows cover a missing password, altered data, a password given for a package that is not
  // encrypted, target names that climb out of the component folder, an entry name that does so,
  // and bytes that are no archive. For example, a/../../y resolves to ../y.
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
  // The parent of the component folder is the user's own folder, which is where ../x and ../y
  // point. Not even an empty folder may be left there.
  EXPECT_FALSE(std::filesystem::exists(Folder("u1").parent_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(Folder("u1").parent_path() / "y"));

  // a package without its document installs, then fails reading it
  auto bare = Import(u1, "name=c8", Package({{"b.txt", "b"}}, ""));
  EXPECT_EQ(bare.code(), 400) << bare.body;
  EXPECT_NE(bare.body.find("获取组件["), std::string::npos) << bare.body;

  // no token, or no form file: nothing unpacked
  EXPECT_EQ(Import("", "name=c9&password=pw", locked).status, 401);
  // Looks in the folder an empty user id would lead to, then in u1's, so a tokenless import that
  // wrote under either would show.
  EXPECT_FALSE(std::filesystem::exists(Folder("") / "c9"));
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "c9"));
  // The token is valid, so the refusal comes from the body, which is JSON and carries no form
  // file.
  std::vector<std::string> plain{"Authorization: " + u1, "Content-Type: application/json"};
  auto noFile = nb::tests::CoreHttpTest::Do("POST", "/component/offlineImport?name=c9", "{}", "", plain);
  EXPECT_EQ(noFile.status, 400) << noFile.body;
  EXPECT_EQ(noFile.code(), 400);
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "c9"));
}

// An install makes the target folder alone: an entry in a folder that is
// not there below it fails, naming the entry by its library path, after
// the entries before it were written.
TEST_P(ComponentImportHttp, AnEntryWhoseFolderIsMissingFailsAfterTheEntriesBeforeIt) {
  const std::string doc = R"({"name":"pk"})";
  // The order of the entries matters: component.json stands before img/a.png, so it is already on
  // disk when the second entry fails.
  const auto pkg = Package({{"component.json", doc}, {"img/a.png", "png"}}, "");
  auto missing = Import(u1, "name=pk2", pkg);
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.code(), 120050008) << missing.body;
  const std::string detail = missing.json()["detail"].get_string().value_or("");
  // rfind with position 0 tests for a prefix. The path in the message is the one users see in the
  // library; the system's reason follows it and is left open.
  EXPECT_EQ(detail.rfind("保存文件[我的文件/自定义组件/pk2/img/a.png]错误: ", 0), 0u) << missing.body;
  EXPECT_EQ(missing.body.find(dir.string()), std::string::npos) << "no folder of the server: " << missing.body;
  EXPECT_TRUE(std::filesystem::is_regular_file(Folder("u1") / "pk2" / "component.json"));
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "pk2" / "img"));

  // with the folder there the same package installs
  std::filesystem::create_directories(Folder("u1") / "pk3" / "img");
  auto present = Import(u1, "name=pk3", pkg);
  ASSERT_EQ(present.status, 200) << present.body;
  std::ifstream png(Folder("u1") / "pk3" / "img" / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(png), {}), "png");

  // a folder entry is an empty file of its name, so what it holds fails
  auto folderEntry = Import(u1, "name=pk4", Package({{"component.json", doc}, {"sub/", ""}, {"sub/b.png", "b"}}, ""));
  EXPECT_EQ(folderEntry.code(), 120050008) << folderEntry.body;
  EXPECT_EQ(folderEntry.json()["detail"].get_string().value_or("").rfind("保存文件[我的文件/自定义组件/pk4/sub/b.png]", 0), 0u)
      << folderEntry.body;
  EXPECT_TRUE(std::filesystem::is_regular_file(Folder("u1") / "pk4" / "sub"));
  EXPECT_EQ(std::filesystem::file_size(Folder("u1") / "pk4" / "sub"), 0u);
}


// Fixture for export, online import and save. It adds a local peer to download from and helpers
// that turn paths on disk into the URLs a component refers to.
class ComponentPackageHttp : public ComponentImportHttp {
 protected:
  std::string ExtraConfig() override {
    const std::string files = (dir / "files").string();
    // The inherited section comes first because it is indented; the keys added here start at the
    // margin and so stand at the top level. The allowed host is the peer's address with its port,
    // so the peer must already have its port when the config is written.
    return ComponentImportHttp::ExtraConfig() + "FileServer: \"" + files +
           "\"\nMediaLibraryPath: media\nUserFilesPath: users\nSystemDefaultMediaLibrary: builtin\n"
           "Fetch: {AllowHosts: [\"127.0.0.1:" + std::to_string(peer.Port()) + "\"]}\n";
  }
  std::filesystem::path Files() const { return dir / "files"; }
  std::filesystem::path Mine(const std::string& user) const { return Files() / "media" / project / "users" / user; }
  // Turns a path below Files() into its URL: files/media/p/cut.png becomes
  // /core/fileServer/media/p/cut.png. A path outside that root would come out with ".." in it.
  std::string Url(const std::filesystem::path& p) const {
    return "/core/fileServer/" + p.lexically_relative(Files()).generic_string();
  }
  // The JSON body of an export or a save.
  static std::string Install(const std::string& data, const std::string& name, const std::string& more = "") {
    return R"({"data":)" + json::MarshalValue(json::Value(data)).value_or("") + R"(,"name":")" + name + "\"" + more +
           "}";
  }
  support::Reply Post(const std::string& path, const std::string& token, const std::string& body,
                      std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("Authorization: " + token);
    return nb::tests::CoreHttpTest::Do("POST", path, body, "", std::move(headers));
  }
  // The archive's entries unpacked into a fresh folder: name → bytes, in order.
  std::vector<std::pair<std::string, std::string>> Unpacked(const std::string& zip, const std::string& password) {
    auto folder = dir / ("unpacked" + std::to_string(++unpacks));
    auto names = nb::pkg::ziparc::UnpackBuffer(zip, folder.string(), password, {});
    EXPECT_TRUE(names) << names.error().Error();
    std::vector<std::pair<std::string, std::string>> out;
    if (names)
      for (const auto& n : *names) out.emplace_back(n, ReadFile(folder / n));
    return out;
  }

  // A member, so it is constructed with the fixture, before SetUp runs and the config asks for its
  // port.
  Peer peer;
  int unpacks = 0;
};

TEST_P(ComponentPackageHttp, AnExportStreamsTheReferencedFilesTheRewrittenDocumentAndTheCutImage) {
  const std::string image = Bytes(400, 1), cut = Bytes(300, 2);
  WriteFile(Mine("u1") / "img" / "a.png", image);
  // Lies in the same library but is named nowhere in the document; the count of three entries
  // below proves that it was left out.
  WriteFile(Files() / "media" / project / "other.png", "unreferenced");
  WriteFile(Files() / "media" / project / "cut.png", cut);
  // The document holds this reference three times. The file must be packed once, and each of the
  // three places must point to that one entry.
  const std::string ref = "/rest" + Url(Mine("u1") / "img" / "a.png");
  const std::string data = R"({"name":"c1","imgUrl":")" + ref + R"(","cells":{"a":")" + ref + R"(","b":")" + ref +
                           R"("}})";
  const std::string cutUrl = R"(,"cutUrl":")" + Url(Files() / "media" / project / "cut.png") + "\"";

  auto r = Post("/component/export", u1, Install(data, "c1", R"(,"password":"pw")" + cutUrl));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=c1.zip");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  auto entries = Central(r.body);
  ASSERT_EQ(entries.size(), 3u);
  // The entry's name is the file name a.png, 5 characters, with 36 characters put before it.
  EXPECT_EQ(entries[0].name.size(), 36u + 5u);
  EXPECT_TRUE(entries[0].name.ends_with("a.png")) << entries[0].name;
  EXPECT_EQ(entries[1].name, "component.json");
  EXPECT_EQ(entries[2].name, "cut.jpg");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // In a ZIP entry bit 0 (0x1) marks encryption and bit 3 (0x8) says that the sizes follow the
    // data, together 0x9. A streamed archive needs the second, as the sizes are not known when the
    // header is sent.
    EXPECT_EQ(e.flags & 0x9u, 0x9u) << "encrypted, sizes after the data";
    // Method 99 is the marker for AES encryption; the compression really used is named in the
    // extra field.
    EXPECT_EQ(e.method, 99u);
    EXPECT_EQ(e.crc, 0u);
    // The length is given because the text contains zero bytes, at the first of which a string
    // made from a plain literal would end.
    EXPECT_EQ(e.extra, std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11));
  }
  std::string rewritten = data;
  // Builds the expected document by replacing one reference after another. The loop ends because
  // the replacement does not contain the reference it replaces.
  for (std::size_t at; (at = rewritten.find(ref)) != std::string::npos;)
    rewritten.replace(at, ref.size(), "$prefix/" + entries[0].name);
  auto files = Unpacked(r.body, "pw");
  ASSERT_EQ(files.size(), 3u);
  // Compared with EXPECT_TRUE so that a mismatch does not print hundreds of raw bytes; the same is
  // done for the other images.
  EXPECT_TRUE(files[0].second == image);
  EXPECT_EQ(files[1].second, rewritten) << "the document is kept byte for byte but its references";
  EXPECT_TRUE(files[2].second == cut);

  // the package installs again as it was made
  auto back = Import(u1, "name=c2&password=pw", r.body);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["imgUrl"].get_string().value_or(""), "$prefix/" + entries[0].name);
  EXPECT_TRUE(ReadFile(Folder("u1") / "c2" / entries[0].name) == image);

  // no password, no reference, no cut image: one plain entry, the text unchanged
  auto plain = Post("/component/export", u1, Install(R"({"name":"c3"})", "c3"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  entries = Central(plain.body);
  ASSERT_EQ(entries.size(), 1u);
  // Without a password the encryption bit is clear, but the sizes still follow the data. Method 8
  // is plain deflate.
  EXPECT_EQ(entries[0].flags & 0x9u, 0x8u);
  EXPECT_EQ(entries[0].method, 8u);
  files = Unpacked(plain.body, "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, R"({"name":"c3"})");
}

TEST_P(ComponentPackageHttp, AnExportThatCannotBeMadeIsRefusedBeforeItsFirstByteAndBrokenOffAfter) {
  WriteFile(Mine("u1") / "a.png", Bytes(400, 3));
  // The link lies inside the file-server root while its target lies outside, so a check of the
  // path's text alone would let it through.
  std::filesystem::create_symlink("/etc/passwd", Files() / "link.png");
  const std::string small = R"({"imgUrl":"/rest)" + Url(Mine("u1") / "a.png") + R"("})";
  // cut images that name no file inside the file-server root
  for (const std::string bad : {"/etc/passwd", "/core/fileServer/../x", "/core/fileServer/media/../../../../etc/passwd",
                                "/core/fileServer/%2e%2e/%2e%2e/etc/passwd", "/core/fileServer/link.png",
                                "/core/fileServer/media"}) {
    SCOPED_TRACE(bad);
    auto r = Post("/component/export", u1, Install(small, "c1", R"(,"cutUrl":")" + bad + "\""));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), 400) << r.body;
    EXPECT_NE(r.message().find("获取图片["), std::string::npos) << r.body;
    // The password file has "root:" in it, so finding that text would mean the reply carried the
    // file's content.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // once the archive has begun, a failure leaves it without its end
  WriteFile(Mine("u1") / "big.png", Bytes(256 << 10, 4));
  const std::string big = R"({"imgUrl":"/rest)" + Url(Mine("u1") / "big.png") + R"("})";
  auto broken = Post("/component/export", u1, Install(big, "c1", R"(,"cutUrl":"/etc/passwd")"));
  // The reply's header is long gone, so the failure can only be shown by ending the transfer
  // early. The client reports such a reply as status 0.
  EXPECT_EQ(broken.status, 0) << "the transfer ended as if complete";
  EXPECT_TRUE(broken.body.starts_with("PK\x03\x04")) << broken.body.substr(0, 200);
  EXPECT_GT(broken.body.size(), 4096u);
  // These bytes open the record that closes a ZIP archive. Their absence means that a reader
  // cannot take the fragment for a complete package.
  EXPECT_EQ(broken.body.find(std::string("PK\x05\x06", 4)), std::string::npos) << "the archive was finished";

  // the body is bound, and a service's "none" needs a service's credential
  struct Refused {
    std::string body, token;
    std::vector<std::string> headers;
    long status;
    std::int64_t code;
  };
  // The first two bodies lack a required member and the third is not JSON. The name becomes part
  // of the Content-Disposition header, so one with a line break must be refused and must not show
  // up as a header of its own. The last row has valid content and fails on its credential.
  for (const auto& k : std::vector<Refused>{
           {R"({"data":"{}"})", u1, {}, 400, 400},
           {R"({"name":"c1"})", u1, {}, 400, 400},
           {"{", u1, {}, 400, 400},
           {Install("{}", "c\r\nX-Injected: 1"), u1, {}, 400, 400},
           {Install("{}", "c1"), "", {"Request-Type: service", "Request-Token: none"}, 401, 100010002},
       }) {
    SCOPED_TRACE(k.body);
    auto r = Post("/component/export", k.token, k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.code(), k.code) << r.body;
    EXPECT_EQ(r.header("x-injected"), "");
  }
}

TEST_P(ComponentPackageHttp, OnlineImportsFetchOnlyAllowedAddressesAndInstallWhatTheyGet) {
  const std::string doc = R"({"name":"c4","cells":{"k":2}})";
  // Three outcomes of a download: a good package, a success without any bytes, and an error
  // status.
  peer.Serve({{"/pkg", Peer::Answer("200 OK", Package({{"a.txt", "a"}, {"component.json", doc}}, "pw"))},
              {"/empty", Peer::Answer("200 OK", "")},
              {"/gone", Peer::Answer("404 Not Found", "no such package")}});
  const std::string at = "http://127.0.0.1:" + std::to_string(peer.Port());
  auto body = [](const std::string& url, const std::string& id) {
    return R"({"url":")" + url + R"(","id":")" + id + R"(","password":"pw"})";
  };
  auto ok = Post("/component/onlineImport", u1, body(at + "/pkg", "c4"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Text(ok.json()["cells"]), R"({"k":2})");
  EXPECT_EQ(ReadFile(Folder("u1") / "c4" / "a.txt"), "a");

  // The peer's status line is passed on in the message under the code for a failed download. The
  // empty answer below counts as downloaded and fails only at unpacking, hence its different code.
  auto gone = Post("/component/onlineImport", u1, body(at + "/gone", "c5"));
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.code(), 120050005) << gone.body;
  EXPECT_NE(gone.message().find("404 Not Found"), std::string::npos) << gone.body;
  auto empty = Post("/component/onlineImport", u1, body(at + "/empty", "c6"));
  EXPECT_EQ(empty.code(), 120050008) << empty.body;

  // Taken before the refusals, so that comparing it at the end shows that none of them opened a
  // request to the peer.
  const int seen = peer.Requests();
  struct Refused {
    std::string url;
    std::int64_t code;
  };
  for (const auto& k : std::vector<Refused>{
           {"http://localhost:" + std::to_string(peer.Port()) + "/pkg", 120050005},  // loopback, not listed
           {"file://" + (Folder("u1") / "c4" / "component.json").string(), 120050005},
           {"", 100020001}}) {
    SCOPED_TRACE(k.url);
    auto r = Post("/component/onlineImport", u1, body(k.url, "c7"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), k.code) << r.body;
    if (k.code == 120050005) {
      EXPECT_EQ(r.message(), "不允许的下载地址") << r.body;
    }
    EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "c7"));
  }
  // The address is an allowed one, so the missing token is all that can stop this request.
  EXPECT_EQ(Post("/component/onlineImport", "", body(at + "/pkg", "c8")).status, 401);
  EXPECT_EQ(peer.Requests(), seen) << "a refused download reached the peer";
  EXPECT_FALSE(std::filesystem::exists(Folder("") / "c8"));
}

TEST_P(ComponentPackageHttp, ASaveMakesTheFolderInTheAreaItsPathNames) {
  const std::string image = Bytes(500, 5);
  WriteFile(Mine("u1") / "a.png", image);
  WriteFile(Files() / "media" / project / "cut.png", "cut-bytes");
  const std::string ref = "/rest" + Url(Mine("u1") / "a.png");
  const std::string data = R"({"name":"s1","imgUrl":")" + ref + R"("})";
  // A componentDir that begins with 我的文件 stands for the caller's own folder, so this leads to the
  // same place as Folder in the import tests.
  const std::string more = R"(,"componentDir":"我的文件/自定义组件","cutUrl":")" +
                           Url(Files() / "media" / project / "cut.png") + "\"";
  const auto folder = Mine("u1") / "自定义组件" / "s1";
  // Saving twice under one name has to work: the document is replaced, while the cut image is
  // added beside the first.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto r = Post("/component/save", u1, Install(data, "s1", more));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string img = r.json()["imgUrl"].get_string().value_or("");
    ASSERT_TRUE(img.starts_with("$prefix/") && img.ends_with("a.png")) << r.body;
    // "$prefix/" has 8 characters, so substr(8) leaves the file's name within the component's
    // folder.
    EXPECT_TRUE(ReadFile(folder / img.substr(8)) == image);
    // The document on disk is the text sent, with nothing but the reference exchanged.
    EXPECT_EQ(ReadFile(folder / "component.json"), R"({"name":"s1","imgUrl":")" + img + R"("})");
  }
  // A save keeps the cut image's own file name, unlike an export, which calls it cut.jpg.
  EXPECT_EQ(ReadFile(folder / "cut.png"), "cut-bytes");
  EXPECT_EQ(ReadFile(folder / "cut_1.png"), "cut-bytes") << "the second cut image is numbered as every media copy";
  EXPECT_EQ(Do("GET", "/component", u1).body, "[]") << "a save writes no record";

  // refused before anything is written
  struct Refused {
    std::string dir;
    std::int64_t code;
    std::filesystem::path unwritten;
  };
  // The built-in area is refused with its own code. The others are malformed: two climb upwards,
  // and 我的文件abc only begins like the user's area, without a separator, and must not turn into a
  // neighbouring folder such as u1abc.
  for (const auto& k : std::vector<Refused>{
           {"内置资源/icons", 120100009, Files() / "builtin" / "icons" / "s9"},
           {"我的文件/../../u2", 400, Mine("u2") / "s9"},
           {"我的文件abc", 400, Files() / "media" / project / "users" / "u1abc" / "s9"},
           {"../../..", 400, Files() / "s9"}}) {
    SCOPED_TRACE(k.dir);
    auto r = Post("/component/save", u1, Install(data, "s9", R"(,"componentDir":")" + k.dir + "\""));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), k.code) << r.body;
    EXPECT_FALSE(std::filesystem::exists(k.unwritten));
  }
  // the project library, for a path of neither area
  auto lib = Post("/component/save", u1, Install(R"({"name":"s2"})", "s2", R"(,"componentDir":"pages")"));
  ASSERT_EQ(lib.status, 200) << lib.body;
  EXPECT_EQ(ReadFile(Files() / "media" / project / "pages" / "s2" / "component.json"), R"({"name":"s2"})");
  EXPECT_EQ(Post("/component/save", "", Install(data, "s3", more)).status, 401);
  EXPECT_FALSE(std::filesystem::exists(Mine("u1") / "自定义组件" / "s3"));
}

// Online imports from a peer that never answers, with four request workers
// and a request time of one second: at most two downloads run at once, each
// ending at its request's deadline, and neither the server time nor a
// worker's route waits on them.
class ComponentDownloadBoundsHttp : public ComponentImportHttp {
 protected:
  // Only the silent peer is allowed, and two downloads may run at a time. The Fetch key starts at
  // the margin, so it must follow the indented section.
  std::string ExtraConfig() override {
    return ComponentImportHttp::ExtraConfig() + "Fetch: {AllowHosts: [\"127.0.0.1:" + std::to_string(silent.Port()) +
           "\"], MaxConcurrent: 2}\n";
  }
  std::string ExtraHTTP() override { return "Workers: 4, Timeout: 1"; }
  // Blocks until the server replies, so the test calls it from threads of its own.
  support::Reply Download(const std::string& id) {
    const std::string body = R"({"url":"http://127.0.0.1:)" + std::to_string(silent.Port()) + R"(/pkg","id":")" + id +
                             R"(","password":""})";
    return nb::tests::CoreHttpTest::Do("POST", "/component/onlineImport", body, "",
                                       {"Content-Type: application/json", "Authorization: " + u1});
  }

  nb::tests::packages::Silent silent;
};

TEST_P(ComponentDownloadBoundsHttp, DownloadsThatNeverEndHoldNoMoreThanTheirSlotsAndEndAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // As many clients as the server has workers: if each import held a worker while it waited, none
  // would be left for the probes below.
  constexpr int kWorkers = 4;
  struct Ended {
    support::Reply reply;
    Clock::duration took{};
  };
  // Sized before the threads start, so each one writes its own element without a lock. The
  // elements are read only after the join; until then the test looks at done alone, which is
  // atomic.
  std::vector<Ended> ended(kWorkers);
  std::atomic<int> done{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kWorkers; ++i)
    clients.emplace_back([&, i] {
      ended[i].reply = Download("d" + std::to_string(i));
      // Measured from the common start and not from the thread's own, so time spent starting
      // threads counts too.
      ended[i].took = Clock::now() - start;
      ++done;
    });
  // the two slots are taken, the other imports answered at once
  ASSERT_TRUE(nb::tests::Eventually([&] { return silent.Taken() == 2 && done == 2; }, std::chrono::seconds(10)))
      << "downloads reaching the peer: " << silent.Taken() << ", answered: " << done;
  // while they hang, the server time and a worker's route answer
  for (int probe = 0; probe < 5; ++probe) {
    const auto asked = Clock::now();
    auto time = nb::tests::CoreHttpTest::Do("GET", "/time", "", "");
    EXPECT_EQ(time.status, 200) << time.body;
    // (well inside the downloads' hang, with room for a loaded machine)
    EXPECT_LT(Clock::now() - asked, milliseconds(300)) << "probe " << probe;
  }
  EXPECT_EQ(Do("GET", "/component", u1).status, 200);
  // An entry without a time is a connection still open. At least one must be open now, or the
  // probes ran on an idle server.
  const bool hanging = silent.Closed()[0] == std::nullopt || silent.Closed()[1] == std::nullopt;
  EXPECT_TRUE(hanging) << "the probes came after the downloads ended: they proved nothing";

  for (auto& t : clients) t.join();
  int refused = 0;
  for (const auto& e : ended) {
    if (e.reply.status != 429) continue;
    ++refused;
    EXPECT_EQ(e.reply.code(), 100030004) << e.reply.body;
    // Below the one-second request time, so an import that had queued for a slot until a download
    // timed out would be caught.
    EXPECT_LT(e.took, milliseconds(900)) << "a refused import waited";
  }
  EXPECT_EQ(refused, 2);
  for (const auto& e : ended) EXPECT_LT(e.took, std::chrono::seconds(4)) << e.reply.status << " " << e.reply.body;
  // the server let each download go at its request's deadline
  ASSERT_TRUE(nb::tests::Eventually(
      [&] {
        auto closed = silent.Closed();
        return closed.size() == 2 && closed[0] && closed[1];
      },
      std::chrono::seconds(10)));
  for (const auto& closed : silent.Closed()) {
    // The clock started before either connection was made, so the one-second deadline cannot fall
    // much earlier than this; 900 ms leaves a little slack.
    EXPECT_GE(*closed - start, milliseconds(900)) << "a download ended before its deadline";
    EXPECT_LT(*closed - start, std::chrono::seconds(4)) << "a download outlived its request";
  }
  // the slots came back
  auto again = Download("d9");
  EXPECT_NE(again.status, 429) << again.body;
  // Two from the first round and this one: the two refused imports never connected.
  EXPECT_EQ(silent.Taken(), 3u);
  EXPECT_FALSE(std::filesystem::exists(Folder("u1") / "d0"));
}

// Tests declared on a derived fixture form a suite of their own and need their own instantiation.
// The dialect becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, ComponentDownloadBoundsHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentPackageHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentImportHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

// This suite checks stored rows, including JSON and null columns, so it runs on all three
// databases; the suites above, which mostly check files and downloads, run on SQLite alone.
INSTANTIATE_TEST_SUITE_P(Dialects, ComponentHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
