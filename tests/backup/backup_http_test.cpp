// The backup records and the database-configuration routes through the
// running server: who may call them, what a change may write, and what a
// deletion removes on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/ziparc/ziparc.h"
#include "service/entitys/backup.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/backup/backup_users.h"
#include "tests/support/core_http.h"

namespace nb::tests {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// Drives the backup, plan and database-configuration routes of a running server over HTTP and
// checks the reply, the stored rows and the files on disk. Exports and restores answer with a
// run's id at once, so tests poll that record until its status settles. Row and Folder place a
// record and its files separately, which lets a test make the two disagree. ZipOf and Declaring
// build upload archives, OtherServer is a second server for moving a backup between dialects, and
// Snapshot and ById turn rows into comparable form.
class BackupHttp : public CoreHttpTest {
 protected:
  void SetUp() override { Start("tbak"); }
  // The limits come from the virtual ArchiveConfig, so a derived fixture changes them without
  // repeating the folder settings. These folders are the ones the tests fill and inspect directly.
  std::string ExtraConfig() override {
    return "Backup: \"" + Backups().string() + "\"\nFileServer: \"" + (dir / "files").string() +
           "\"\nMediaLibraryPath: media\nHtml: \"" + (dir / "html").string() + "\"\n" + ArchiveConfig();
  }
  // The bounds of every unpack, the upload's included.
  virtual std::string ArchiveConfig() { return "Archive: {MaxEntryMB: 1}\n"; }
  fs::path Backups() const { return dir / "backups"; }

  // "admin" holds the administrator role, "plain" nothing.
  void Users() {
    // The export test expects this same literal back in user.json, so the two have to change
    // together.
    SeedAdminAndPlain(Db(), project, "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA");
  }
  // Writes the record straight into the store, so path may point anywhere, outside the backup
  // folder included. Tests rely on the name being "name-" plus the id. The assertion below returns
  // from Row only, not from the calling test.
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
    // Creates the files but no record; a test that needs both passes the returned path to Row.
    fs::path f = Backups() / project / id;
    fs::create_directories(f / "mongo");
    std::ofstream(f / "mongo" / "user.json") << "[]";
    return f;
  }
};

TEST_P(BackupHttp, OnlyRootAndAdministratorsReachAnyRoute) {
  Users();
  Row("b1", "export", Folder("b1").string());
  // A multipart body with two parts, a JSON file and the collection list. The boundary nbB must
  // match the one in formHeader, or the server finds no parts in it.
  const std::string form = "--nbB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n{}\r\n"
                           "--nbB\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"a\"]\r\n--nbB--\r\n";
  const std::vector<std::string> formHeader{"Content-Type: multipart/form-data; boundary=nbB"};
  struct Route {
    std::string method, path;
    std::string body;
    std::vector<std::string> headers;
  } routes[] = {
      {"GET", "/backup", "", {}},
      {"GET", "/backup/export?query=" + Escape(R"({"name":"x","item":{}})"), "", {}},
      {"GET", "/backup?query=notjson", "", {}},
      {"GET", "/backup/b1", "", {}},
      {"GET", "/backup/download/b1", "", {}},
      {"POST", "/backup/upload", form, formHeader},
      {"GET", "/backup/import?query=" + Escape(R"({"id":"b1","name":"r","moduleRules":{"table_data":0},"item":{"mongodb":true}})"), "", {}},
      {"PATCH", "/backup/b1", R"({"name":"taken"})", {}},
      {"DELETE", "/backup/b1", "", {}},
      {"GET", "/configDb/collectionNames", "", {}},
      {"POST", "/backupCycle", R"({"name":"p","fileName":"f","cycle":{"count":1,"unit":"h"}})", {}},
      {"GET", "/backupCycle", "", {}},
      {"GET", "/backupCycle/x", "", {}},
      {"PATCH", "/backupCycle/x", R"({"name":"p","disable":true})", {}},
      {"DELETE", "/backupCycle/x", "", {}},
      {"GET", "/configDb/download?collections=%5B%5D", "", {}},
      {"POST", "/configDb/upload", form, formHeader},
  };
  // Some of these requests are also malformed, such as query=notjson, yet they must answer 401:
  // the caller is judged before the input. Root's call of the same path further down gets the
  // query error 100020001 instead.
  for (const auto& r : routes) {
    auto plain = Do(r.method, r.path, r.body, Token("plain"), r.headers);
    EXPECT_EQ(plain.status, 401) << r.method << " " << r.path << " " << plain.body;
    EXPECT_EQ(plain.code(), 401) << r.path;
    EXPECT_EQ(plain.message(), "无访问权限") << r.path;
    auto anonymous = Do(r.method, r.path, r.body, "", r.headers);
    EXPECT_EQ(anonymous.status, 401) << r.path << " " << anonymous.body;
  }
  // nothing of the refused calls reached the records, the plans or the folder
  EXPECT_TRUE(store->Rows("backup_cycle").empty());
  // The list above held a PATCH to the name "taken" and a DELETE of b1. The old name and the file
  // still in place show that neither took effect.
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["name"]), "name-b1");
  EXPECT_TRUE(fs::exists(Backups() / project / "b1" / "mongo" / "user.json"));

  for (const std::string& who : {std::string("admin"), std::string(kRoot)}) {
    auto list = Do("GET", "/backup", "", Token(who));
    EXPECT_EQ(list.status, 200) << who << " " << list.body;
    // The total travels in the count header, not in the body; it is 1 for the single seeded
    // record.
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
  // The body is just the closing boundary, so it parses as a form without any part and must be
  // refused for the missing file.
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
  // Unlike path, an unread status is not a string at all in the reply, so the check is on the type
  // and not on an empty value.
  EXPECT_FALSE(first["status"].get_string()) << bare.body;

  auto projected = Do("GET", "/backup?query=" + Escape(R"({"project":{"status":1,"tableIds":1,"item":1}})"), "",
                      rootToken);
  ASSERT_EQ(projected.status, 200) << projected.body;
  EXPECT_EQ(projected.json()[0]["status"].get_string().value_or(""), "succeed") << projected.body;
  // In a list tableIds is a real JSON array, while the read of a single record below returns the
  // same column as text. A client has to handle both shapes.
  EXPECT_EQ(projected.json()[0]["tableIds"][0].get_string().value_or(""), "T") << projected.body;
  // Searched in the raw body because the order of the members counts here, which a comparison of
  // parsed objects would not show.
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
  // The body also asked for status "fail" and another path; both are ignored without an error, and
  // the reply is still OK.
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
  // As text this path starts with the project's own folder, but it resolves to the sibling
  // "other". A bare prefix comparison would accept it, so the path has to be normalised before it
  // is judged.
  Row("climb", "export", (Backups() / project / ".." / "other").string());
  Row("r1", "import", kept.string());
  // Its folder was not created, which stands for a backup whose files were already removed by
  // hand.
  Row("gone", "export", (Backups() / project / "gone").string());

  auto unknown = Do("DELETE", "/backup/nope", "", rootToken);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.code(), 120240007) << unknown.body;
  EXPECT_NE(unknown.body.find("资源不存在！"), std::string::npos) << unknown.body;

  for (const char* id : {"out", "climb"}) {
    auto refused = Do("DELETE", std::string("/backup/") + id, "", rootToken);
    EXPECT_EQ(refused.code(), 120240007) << id << " " << refused.body;
    // A refused deletion must keep the record as well as the files, so that the backup does not
    // drop out of the list while its folder stays.
    EXPECT_EQ(store->Rows("backup", "id = " + store->P(1), {json::Value(id)}).size(), 1u) << id;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // a restore's record goes without its folder
  ASSERT_EQ(Do("DELETE", "/backup/r1", "", rootToken).status, 200);
  // Records r1 and b1 share this folder. The check must come before b1 is deleted, since that
  // deletion removes the folder for good.
  EXPECT_TRUE(fs::exists(kept / "mongo" / "user.json"));
  // an export goes with its folder; one whose folder is gone goes too
  auto deleted = Do("DELETE", "/backup/b1", "", rootToken);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(kept));
  // The deletion stops at the backup's own folder; the project's folder above it stays for the
  // other backups.
  EXPECT_TRUE(fs::exists(Backups() / project));
  EXPECT_EQ(Do("DELETE", "/backup/gone", "", rootToken).status, 200);
  std::vector<std::string> left;
  for (auto& r : store->Rows("backup")) left.push_back(json::ToDisplayString(r["id"]));
  // The store gives no fixed order without a sort, so the ids are sorted before the comparison.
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
    // Four entries for six requests: out and climb failed, b1 and gone succeeded. The unknown id
    // and the restore record r1 leave no entry of this type.
    return ok == 1 && failed == 1 && logs.size() == 4;
  }));
}

// Every file of a folder tree, relative, with its permission bits.
std::map<std::string, fs::perms> Tree(const fs::path& top) {
  std::map<std::string, fs::perms> out;
  // The iterator does not follow directory links, and symlink_status reads the bits of a link
  // itself and not those of its target. The mask strips the file type, leaving just permission
  // bits to compare.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
    out[fs::relative(it->path(), top).string()] = it->symlink_status().permissions() & fs::perms::all;
  return out;
}

TEST_P(BackupHttp, ExportWritesModuleFilesAndTreeCopies) {
  Users();
  ASSERT_EQ(Do("POST", "/t/schema",
               R"({"id":"T","title":"设备","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})",
               rootToken)
                .status,
            200);
  reldb::Rows rows;
  // The table must exist before this insert, which goes directly to the store and spares 2500 HTTP
  // calls.
  for (int i = 0; i < 2500; ++i)
    rows.push_back(Obj(R"({"id":"r)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) + R"("})"));
  ASSERT_TRUE(Db().Insert({}, project, "T", rows, {}));
  // Three sources with different layouts: files/<project> is copied to fileServer,
  // files/media/<project> to media, and the html folder, which has no project level, to html.
  fs::create_directories(dir / "files" / project / "pics");
  std::ofstream(dir / "files" / project / "pics" / "a.png") << "png";
  fs::create_directories(dir / "files" / "media" / project);
  std::ofstream(dir / "files" / "media" / project / "m.svg") << "<svg/>";
  fs::create_directories(dir / "html");
  std::ofstream(dir / "html" / "index.html") << "<html/>";

  auto started = Do("GET",
                    "/backup/export?query=" +
                        Escape(R"({"name":"b1","item":{"mongodb":true,"fileServer":true,"html":true}})"),
                    "", Token("admin"));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["id"].get_string().value_or("");
  ASSERT_EQ(id.size(), 24u) << started.body;
  json::Value record;
  ASSERT_TRUE(Eventually([&] {
    auto r = Do("GET", "/backup/" + id, "", rootToken);
    record = r.json();
    // An empty status is treated as not finished, so a reply without the record keeps the poll
    // going. A "fail" ends it as well; the check after the loop then reports the whole record at
    // once instead of a timeout.
    return record["status"].get_string().value_or("") != "running" && r.status == 200 &&
           !record["status"].get_string().value_or("").empty();
  })) << json::Marshal(record).value_or("");
  EXPECT_EQ(record["status"].get_string().value_or(""), "succeed") << json::Marshal(record).value_or("");
  EXPECT_EQ(record["type"].get_string().value_or(""), "export");
  EXPECT_EQ(record["tableIds"].get_string().value_or(""), R"(["T"])");
  EXPECT_EQ(record["tableTitles"].get_string().value_or(""), R"(["设备"])");
  const std::string log = record["log"].get_string().value_or("");
  EXPECT_EQ(log.rfind("完成备份！", 0), 0u) << log;
  // None of these six files is in the list of written modules below, but the log must still name
  // them, so that a reader of a succeeded backup can see them mentioned.
  for (const char* peer : {"data_group.json", "data_interface.json", "rule.json", "report.json", "flow.json",
                           "flow_task.json"})
    EXPECT_NE(log.find(peer), std::string::npos) << peer << " " << log;

  const fs::path out = Backups() / project / id;
  EXPECT_EQ(record["path"].get_string().value_or(""), out.string());
  auto tree = Tree(out);
  std::vector<std::string> modules;
  // The map is sorted by path, so modules comes out in order without a sort; T.json leads because
  // upper-case letters sort before lower-case ones.
  for (const auto& [name, bits] : tree) {
    // owner-only, whatever the source's bits
    const bool folder = fs::is_directory(out / name);
    EXPECT_EQ(bits, folder ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write)) << name;
    // The six characters of "mongo/" are cut off, so "mongo/T.json" becomes "T.json".
    if (name.rfind("mongo/", 0) == 0) modules.push_back(name.substr(6));
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"T.json", "catalog.json", "component.json", "cron.json",
                                               "dashboard.json", "data_record.json", "dept.json", "message.json",
                                               "oauth_app.json", "resource_type.json", "role.json",
                                               "script_setting.json", "setting.json", "site.json", "style.json",
                                               "system_variable.json", "table.json", "table_record.json",
                                               "theme.json", "user.json"}));
  EXPECT_TRUE(tree.count("fileServer/pics/a.png"));
  EXPECT_TRUE(tree.count("media/m.svg"));
  EXPECT_TRUE(tree.count("html/index.html"));

  // Unreadable JSON is recorded as a failure and read on as a null value, so callers check if_list
  // before they walk the result.
  auto read = [&](const std::string& file) {
    std::ifstream in(out / "mongo" / file);
    auto v = json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(v) << file;
    return v ? *v : json::Value();
  };
  auto tableRows = read("T.json");
  ASSERT_TRUE(tableRows.if_list());
  // The set and the list size are checked together: with 2500 entries and 2500 different ids no
  // row can be missing or written twice. The list size alone would miss a duplicate that hides a
  // lost row.
  std::set<std::string> ids;
  for (const auto& r : *tableRows.if_list()) ids.insert(r["id"].get_string().value_or(""));
  EXPECT_EQ(tableRows.if_list()->size(), 2500u);
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_TRUE(ids.count("r0") && ids.count("r2499"));
  // users carry the stored password value and their roles
  bool sawAdmin = false;
  const json::Value users = read("user.json");
  ASSERT_TRUE(users.if_list());
  for (const auto& u : *users.if_list())
    if (u["id"].get_string().value_or("") == "admin") {
      sawAdmin = true;
      EXPECT_EQ(u["password"].get_string().value_or(""), "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA");
      EXPECT_EQ(u["rolesIds"][0].get_string().value_or(""), "r-admin");
    }
  EXPECT_TRUE(sawAdmin);
  EXPECT_EQ(read("table.json")[0]["id"].get_string().value_or(""), "T");
  const json::Value setting = read("setting.json");
  ASSERT_TRUE(setting.if_list());
  // The file is still written, as an empty list, when the project has no such record.
  EXPECT_TRUE(setting.if_list()->empty()) << "a project without its setting record has none to save";

  // the run leaves one operation log
  EXPECT_TRUE(Eventually([&] {
    auto logs = store->Rows("log", "type = " + store->P(1), {json::Value("备份数据")});
    return logs.size() == 1 && json::ToDisplayString(logs[0]["diff"]) == "[b1]备份成功！";
  }));
  // the gate is free again; a start without a query is a request error
  auto again = Do("GET", "/backup/export?query=" + Escape(R"({"name":"b2"})"), "", rootToken);
  // The query lacks "item", which is not an error of the request: the start answers 200, and the
  // run itself then ends as "fail" with the reason in its log. A start with no query at all is
  // refused directly.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Do("GET", "/backup/export", "", rootToken).code(), 100020001);
  ASSERT_TRUE(Eventually([&] {
    auto r = Do("GET", "/backup?query=" + Escape(R"({"filter":{"name":"b2"},"project":{"status":1,"log":1}})"), "",
                rootToken);
    return r.json()[0]["status"].get_string().value_or("") == "fail" &&
           r.json()[0]["log"].get_string().value_or("") == "备份项目不能为空！";
  }));
}

TEST_P(BackupHttp, DownloadStreamsTheRecordThenEveryFile) {
  const fs::path folder = Folder("b1");
  fs::create_directories(folder / "fileServer" / "pics");
  fs::create_directories(folder / "empty");
  std::ofstream(folder / "fileServer" / "pics" / "a.png") << std::string(200000, 'x');
  // The link points to a file that does not exist. Neither it nor the empty folder may turn up in
  // the archive, as the exact list of unpacked names below shows.
  fs::create_symlink(dir / "elsewhere.txt", folder / "link.txt");
  Row("b1", "export", folder.string());

  for (const std::string password : {"", "pw"}) {
    std::vector<std::string> headers;
    // Here the password goes in a header; further down it is given as a query parameter, and both
    // ways must work.
    if (!password.empty()) headers.push_back("X-Backup-Password: " + password);
    auto r = Do("GET", "/backup/download/b1", "", rootToken, headers);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=b1.zip");
    EXPECT_EQ(r.header("content-transfer-encoding"), "binary");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    const std::string& z = r.body;
    ASSERT_GT(z.size(), 30u);
    // Zip numbers are little-endian: the bytes 14 00 in hexadecimal read as 20. The casts to
    // unsigned char keep bytes above 127 from turning negative before the shift.
    auto u16 = [&](std::size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8);
    };
    EXPECT_EQ(z.substr(0, 4), std::string("PK\x03\x04"));
    EXPECT_EQ(u16(4), 20u) << "version";
    // Offsets are those of a zip local file header. Method 8 is deflate; 99 marks an AES-encrypted
    // entry, whose real method is kept in its extra field.
    EXPECT_EQ(u16(8), password.empty() ? 8u : 99u) << "method";
    EXPECT_EQ(u16(10), 0u) << "time";
    EXPECT_EQ(u16(12), 0u) << "date";
    // The name starts at byte 30 and its length is at byte 26. The record must be the first entry,
    // ahead of the files.
    EXPECT_EQ(z.substr(30, u16(26)), "log.json");
    // The extra field follows the name directly: id 0x9901 and then length 7, both little-endian.
    // The explicit length 4 is needed because the literal holds a zero byte, at which the plain
    // constructor would stop.
    if (!password.empty()) { EXPECT_EQ(z.substr(30 + u16(26), 4), std::string("\x01\x99\x07\x00", 4)); }

    const fs::path got = dir / ("got" + password);
    // The entry named in hold is returned in memory instead of being written, which is why
    // log.json is missing from the written list.
    auto unpacked = pkg::ziparc::UnpackBufferWith(z, got.string(), password, {.hold = "log.json"});
    ASSERT_TRUE(unpacked) << unpacked.error().Error();
    EXPECT_EQ(unpacked->written, (std::vector<std::string>{"fileServer/pics/a.png", "mongo/user.json"}));
    auto log = json::Parse(unpacked->held.value_or(""));
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)["id"].get_string().value_or(""), "b1");
    EXPECT_EQ((*log)["tableIds"].get_string().value_or(""), R"(["T"])");
    std::ifstream in(got / "fileServer" / "pics" / "a.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(200000, 'x'));
  }
  auto wrong = Do("GET", "/backup/download/b1?password=pw", "", rootToken);
  ASSERT_EQ(wrong.status, 200);
  // An archive opened with another password must fail to unpack; otherwise the query parameter
  // would have had no effect on the encryption.
  EXPECT_FALSE(pkg::ziparc::UnpackBuffer(wrong.body, (dir / "wrong").string(), "other", {}));

  // The second id is the escaped form of "..". It must end in the same error as an unknown id and
  // not be taken as a folder above the project.
  for (const char* id : {"nope", "%2E%2E"}) {
    auto unknown = Do("GET", std::string("/backup/download/") + id, "", rootToken);
    EXPECT_EQ(unknown.status, 400) << id;
    EXPECT_EQ(unknown.code(), 120240005) << id << " " << unknown.body;
  }
  // the detail names the backup that is not there
  auto missing = Do("GET", "/backup/download/nope", "", rootToken);
  EXPECT_NE(missing.body.find("备份文件夹[nope]不存在"), std::string::npos) << missing.body;
}

// Collects in memory what the writer passes to its sink. Entries keep the given order, and an
// empty password makes a plain archive. Close has to run before the result is used, because it
// writes the central directory that readers need.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& password = "") {
  std::string out;
  pkg::ziparc::Writer w(
      [&](std::string_view b) -> errors::Result<void> {
        out.append(b);
        return {};
      },
      password);
  for (const auto& [n, d] : entries) EXPECT_TRUE(w.Add(n, d)) << n;
  EXPECT_TRUE(w.Close());
  return out;
}

TEST_P(BackupHttp, UploadTakesAnArchiveBackUnderItsOwnId) {
  const fs::path folder = Folder("b1");
  fs::create_directories(folder / "fileServer");
  std::ofstream(folder / "fileServer" / "a.txt") << "aaa";
  Row("b1", "export", folder.string());
  auto archive = Do("GET", "/backup/download/b1?password=pw", "", rootToken);
  ASSERT_EQ(archive.status, 200);
  ASSERT_EQ(Do("DELETE", "/backup/b1", "", rootToken).status, 200);
  ASSERT_FALSE(fs::exists(folder));

  // The "note" part stands before the file on purpose of the check that the server picks the part
  // by its name and not by its position. The query is appended as given, so it brings its own
  // question mark.
  auto upload = [&](const std::string& zip, const std::string& query) {
    const std::string b = "nbUp";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n" +
                       "Content-Type: application/zip\r\n\r\n" + zip + "\r\n--" + b + "--\r\n";
    return Do("POST", "/backup/upload" + query, body, rootToken, {"Content-Type: multipart/form-data; boundary=" + b});
  };
  auto taken = upload(archive.body, "?password=pw");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, R"({"status":"OK"})");
  auto rows = store->Rows("backup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(rows[0]["id"]), "b1");
  EXPECT_EQ(json::ToDisplayString(rows[0]["projectId"]), project);
  // The record points to the folder where the upload was unpacked, and the file below is read from
  // there.
  EXPECT_EQ(json::ToDisplayString(rows[0]["path"]), folder.string());
  EXPECT_EQ(json::ToDisplayString(rows[0]["name"]), "name-b1");
  std::ifstream in(folder / "fileServer" / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "aaa");
  for (const auto& [name, bits] : Tree(folder))
    EXPECT_EQ(bits, fs::is_directory(folder / name) ? fs::perms::owner_all
                                                    : (fs::perms::owner_read | fs::perms::owner_write))
        << name;

  // No stored record has the id b9, so a case using it is refused for its own defect and not as a
  // duplicate.
  const std::string log = R"({"id":"b9","name":"n"})";
  // Every case must give the same status and code, so the message fragment is what proves that the
  // intended check refused it. The 2 MiB of zeros deflate to very little, so that case is caught
  // only by counting inflated bytes against the 1 MB entry limit.
  struct Case {
    const char* what;
    std::string zip, query, message;  // message: a part of the reply's
  } cases[] = {
      {"the same id again", archive.body, "?password=pw", "已存在"},
      {"a plain archive with a password", ZipOf({{"log.json", log}, {"a.txt", "a"}}), "?password=x",
       "zip: decryption error"},
      {"an encrypted one without", ZipOf({{"log.json", log}, {"a.txt", "a"}}, "pw"), "", "zip: invalid password"},
      {"a climbing name", ZipOf({{"log.json", log}, {"../x", "a"}}), "", "存储压缩包文件到磁盘错误"},
      {"a climbing name with backslashes", ZipOf({{"log.json", log}, {"..\\x", "a"}}), "", "存储压缩包文件到磁盘错误"},
      {"more inflated bytes than allowed", ZipOf({{"log.json", log}, {"zero", std::string(2 << 20, '\0')}}), "",
       "压缩包解压后超过"},
      {"no record", ZipOf({{"a.txt", "a"}}), "", "log.json"},
      {"a record without id", ZipOf({{"log.json", R"({"name":"n"})"}}), "", "id"},
      {"a record whose id climbs", ZipOf({{"log.json", R"({"id":".."})"}}), "", "不合法"},
      {"no archive", "not a zip", "", "存储压缩包文件到磁盘错误"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.zip, c.query);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(r.code(), 120240004) << c.what << " " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << " " << r.body;
  }
  EXPECT_EQ(store->Rows("backup").size(), 1u);
  // only the one backup's folder is left: no unpacked folder, no spooled body
  // (a spooled body goes once its reply is out)
  std::vector<std::string> left;
  EXPECT_TRUE(Eventually([&] {
    // Cleared on each attempt, since names from an earlier attempt would otherwise pile up and the
    // comparison could not succeed.
    left.clear();
    for (const auto& e : fs::directory_iterator(Backups() / project)) left.push_back(e.path().filename().string());
    return left == std::vector<std::string>{"b1"};
  })) << ::testing::PrintToString(left);
  // These are places where the "../x" entry would land if its name were joined to an unpack folder
  // unchecked.
  EXPECT_FALSE(fs::exists(Backups() / "x"));
  EXPECT_FALSE(fs::exists(Backups() / project / "x"));

  auto noFile = Do("POST", "/backup/upload", "--nbUp--\r\n", rootToken,
                   {"Content-Type: multipart/form-data; boundary=nbUp"});
  EXPECT_EQ(noFile.code(), 100020001) << noFile.body;
}

// The archive with the central directory's uncompressed size of entry set
// to size: what a bomb declares while it inflates to far more.
std::string Declaring(std::string zip, const std::string& entry, std::uint32_t size) {
  // Walks the central directory headers by their signature. In such a header the uncompressed size
  // is at offset 24, the name's length at 28 and the name at 46. Only this declared size changes;
  // the compressed data stays as it was, so it still inflates to the full content.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    const auto u16 = [&](std::size_t o) { return static_cast<unsigned char>(zip[o]) | static_cast<unsigned char>(zip[o + 1]) << 8; };
    if (zip.compare(at + 46, u16(at + 28), entry) != 0) continue;
    // Written lowest byte first: 1024 is 0x400 and becomes the bytes 00 04 00 00.
    for (int i = 0; i < 4; ++i) zip[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return zip;
  }
  // Reached when no header carries the name. The archive is then returned unchanged, and the
  // recorded failure keeps the test from passing on an archive that declares its true size.
  ADD_FAILURE() << "no entry " << entry;
  return zip;
}

class BackupBoundsHttp : public BackupHttp {
 protected:
  // Replaces the base's limits with smaller ones, so that few and small entries are enough to
  // reach each bound.
  std::string ArchiveConfig() override { return "Archive: {MaxEntries: 4, MaxEntryMB: 1, MaxTotalMB: 2}\n"; }
};

// An upload unpacks within the bounds of every unpack, counted on what
// comes out: refused naming the bound passed, nothing stored, nothing left.
TEST_P(BackupBoundsHttp, AnUploadPastTheArchiveBoundsIsRefusedAndLeavesNothing) {
  auto upload = [&](const std::string& zip) {
    const std::string b = "nbUp";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n" +
                       "Content-Type: application/zip\r\n\r\n" + zip + "\r\n--" + b + "--\r\n";
    return Do("POST", "/backup/upload", body, rootToken, {"Content-Type: multipart/form-data; boundary=" + b});
  };
  const std::string log = R"({"id":"b7","name":"n"})";
  // One such entry has 921600 bytes, below the entry limit of 1048576. Two make 1843200 and fit
  // the total of 2097152, while three make 2764800 and do not.
  const std::string kib900(900 << 10, '\0');
  // Each archive passes just one bound. The oversized entry is one byte over the limit. The
  // archive for the total has four entries, exactly the number allowed, so the count cannot refuse
  // it first. The last has log.json and four more, and five is over four, so the record counts as
  // an entry.
  struct Case {
    const char* what;
    std::string zip, bound;
  } cases[] = {
      {"an entry inflating past what it declares",
       Declaring(ZipOf({{"log.json", log}, {"zero", kib900}}), "zero", 1024), "压缩包条目解压后超过其声明的1024字节"},
      {"an entry past MaxEntryMB", ZipOf({{"log.json", log}, {"zero", std::string((1 << 20) + 1, '\0')}}),
       "压缩包解压后超过1048576字节"},
      {"entries past MaxTotalMB", ZipOf({{"log.json", log}, {"a", kib900}, {"b", kib900}, {"c", kib900}}),
       "压缩包解压后超过2097152字节"},
      {"entries past MaxEntries", ZipOf({{"log.json", log}, {"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}}),
       "压缩包条目超过4个"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.zip);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(r.code(), 120240004) << c.what << " " << r.body;
    EXPECT_NE(r.body.find(c.bound), std::string::npos) << c.what << " " << r.body;
  }
  EXPECT_TRUE(store->Rows("backup").empty());
  std::vector<std::string> left;
  EXPECT_TRUE(Eventually([&] {
    left.clear();
    // With an error code the iterator ends at once when the backup folder does not exist, instead
    // of throwing. That counts as nothing left, and so does a bare project folder.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Backups(), ec)) left.push_back(e.path().string());
    return left.empty() || left == std::vector<std::string>{(Backups() / project).string()};
  })) << ::testing::PrintToString(left);
  // within the bounds the same road takes the archive
  auto ok = upload(ZipOf({{"log.json", log}, {"a", kib900}, {"b", kib900}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(BackupHttp, RestoreWritesRowsBackUnderEachRule) {
  Users();
  ASSERT_EQ(Do("POST", "/t/schema",
               R"({"id":"T","title":"设备","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})",
               rootToken)
                .status,
            200);
  for (const char* doc : {R"({"id":"r1","name":"one"})", R"({"id":"r2","name":"two"})", R"({"id":"r3","name":"three"})"})
    ASSERT_EQ(Do("POST", "/t/T/d", doc, rootToken).status, 200) << doc;
  auto started = Do("GET", "/backup/export?query=" + Escape(R"({"name":"b","item":{"mongodb":true}})"), "", rootToken);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string backup = started.json()["id"].get_string().value_or("");
  ASSERT_TRUE(Eventually([&] {
    return Do("GET", "/backup/" + backup, "", rootToken).json()["status"].get_string().value_or("") == "succeed";
  }));
  // the live table moves on: r1 changed, r2 gone, r9 new
  ASSERT_EQ(Do("PATCH", "/t/T/d/r1", R"({"name":"changed"})", rootToken).status, 200);
  ASSERT_EQ(Do("DELETE", "/t/T/d/r2", "", rootToken).status, 200);
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r9","name":"nine"})", rootToken).status, 200);

  // Reads the table from the store and not through the API, so the comparison shows what was
  // really written. A map makes it independent of row order.
  auto names = [&] {
    std::map<std::string, std::string> out;
    for (auto& r : store->Rows("T")) out[json::ToDisplayString(r["id"])] = json::ToDisplayString(r["name"]);
    return out;
  };
  // a run to its end: its record
  auto restore = [&](const std::string& rules, const std::string& who) {
    // rules is pasted in as a JSON object, unquoted. The checks in this lambda are EXPECT, because
    // ASSERT returns without a value and cannot be used where a record is returned.
    auto r = Do("GET",
                "/backup/import?query=" + Escape(R"({"id":")" + backup + R"(","name":"r","moduleRules":)" + rules +
                                                 R"(,"item":{"mongodb":true}})"),
                "", Token(who));
    EXPECT_EQ(r.status, 200) << rules << " " << r.body;
    const std::string run = r.json()["id"].get_string().value_or("");
    json::Value rec;
    EXPECT_TRUE(Eventually([&] {
      rec = Do("GET", "/backup/" + run, "", rootToken).json();
      const std::string st = rec["status"].get_string().value_or("");
      // Only the two final states end the wait. A run that fails is returned as well, since some
      // callers expect "fail".
      return st == "succeed" || st == "fail";
    })) << rules;
    EXPECT_EQ(rec["type"].get_string().value_or(""), "import");
    return rec;
  };
  using Names = std::map<std::string, std::string>;
  const Names moved{{"r1", "changed"}, {"r3", "three"}, {"r9", "nine"}};
  ASSERT_EQ(names(), moved);

  // the definitions left alone, the missing row added, the others kept
  auto added = restore(R"({"table":3,"table_data":1})", "admin");
  // Rule 3 for the definitions writes none of them but still lets table_data find T. Rule 1 adds
  // missing rows only: of r1, r2 and r3 just r2 is absent, hence one created and none replaced,
  // and r1 keeps "changed".
  EXPECT_EQ(added["status"].get_string().value_or(""), "succeed") << json::Marshal(added).value_or("");
  EXPECT_NE(added["log"].get_string().value_or("").find("table_data[创建1,替换0,删除0,失败0]"), std::string::npos)
      << json::Marshal(added).value_or("");
  EXPECT_EQ(names(), (Names{{"r1", "changed"}, {"r2", "two"}, {"r3", "three"}, {"r9", "nine"}}));
  // rows come back only for the definitions of a restored "table.json"
  auto none = restore(R"({"table_data":0})", "admin");
  EXPECT_EQ(none["status"].get_string().value_or(""), "succeed") << json::Marshal(none).value_or("");
  // Without a rule for "table" no definition is taken up, so the covering rule has no table to
  // work on. The run still succeeds, and r1 stays "changed" instead of going back to "one".
  EXPECT_EQ(names(), (Names{{"r1", "changed"}, {"r2", "two"}, {"r3", "three"}, {"r9", "nine"}}));
  // cover: the backup's values over the live ones
  auto covered = restore(R"({"table":3,"table_data":0})", "admin");
  EXPECT_EQ(covered["status"].get_string().value_or(""), "succeed") << json::Marshal(covered).value_or("");
  // Covering replaces r1 with the saved value but leaves r9, which the backup does not know. The
  // clearing rule after it is what removes r9.
  EXPECT_EQ(names(), (Names{{"r1", "one"}, {"r2", "two"}, {"r3", "three"}, {"r9", "nine"}}));
  // clear: what the file lacks goes
  auto cleared = restore(R"({"table":3,"table_data":2})", kRoot);
  EXPECT_EQ(cleared["status"].get_string().value_or(""), "succeed") << json::Marshal(cleared).value_or("");
  EXPECT_EQ(names(), (Names{{"r1", "one"}, {"r2", "two"}, {"r3", "three"}}));

  // definitions go back through the definition logic: replaced in place
  auto defs = restore(R"({"table":0})", kRoot);
  EXPECT_EQ(defs["status"].get_string().value_or(""), "succeed") << json::Marshal(defs).value_or("");
  EXPECT_NE(defs["log"].get_string().value_or("").find("table[创建0,替换1,删除0,失败0]"), std::string::npos)
      << json::Marshal(defs).value_or("");
  // Replacing the definition must not empty its table, so the three rows are counted again.
  EXPECT_EQ(names().size(), 3u);

  // a broken file ends the run before anything is written
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r9","name":"nine"})", rootToken).status, 200);
  const fs::path file = Backups() / project / backup / "mongo" / "T.json";
  std::string text;
  {
    // The inner scope closes the input file before the same file is truncated and rewritten below.
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Half of the text is not valid JSON. With a clearing rule this is the dangerous moment: had the
  // run deleted rows before it parsed the file, r9 and perhaps the others would be gone.
  std::ofstream(file, std::ios::trunc) << text.substr(0, text.size() / 2);
  auto broken = restore(R"({"table":0,"table_data":2})", kRoot);
  EXPECT_EQ(broken["status"].get_string().value_or(""), "fail");
  EXPECT_NE(broken["log"].get_string().value_or("").find("T.json"), std::string::npos)
      << json::Marshal(broken).value_or("");
  EXPECT_EQ(names(), (Names{{"r1", "one"}, {"r2", "two"}, {"r3", "three"}, {"r9", "nine"}}));
  // The key is the plural of a real one. An unknown module fails the run instead of being skipped,
  // so a misspelt rule does not look like a finished restore.
  auto unknown = restore(R"({"dashboards":2})", kRoot);
  EXPECT_EQ(unknown["status"].get_string().value_or(""), "fail");
  EXPECT_EQ(names().size(), 4u);

  // A dashboard made after the backup: a rule that writes nothing keeps it,
  // and so does a clearing rule whose file is broken.
  ASSERT_EQ(Do("POST", "/site", R"({"id":"s1","name":"站点1"})", rootToken).status, 200);
  auto made = Do("POST", "/dashboard", R"({"id":"db1","name":"画面1","site":{"id":"s1"}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  auto dashboards = [&] { return store->Rows("dashboard").size(); };
  // The number is taken from the store and not assumed to be 1, because the project may hold other
  // dashboards than the one made here.
  const std::size_t before = dashboards();
  ASSERT_GE(before, 1u);
  auto looked = restore(R"({"dashboard":3})", kRoot);
  EXPECT_EQ(looked["status"].get_string().value_or(""), "succeed") << json::Marshal(looked).value_or("");
  EXPECT_EQ(dashboards(), before);
  // The file stops in the middle of an object. Clearing dashboards from it must fail before the
  // live ones are touched, as with the table above.
  std::ofstream(Backups() / project / backup / "mongo" / "dashboard.json", std::ios::trunc) << "[{\"id\":\"x\",";
  auto truncated = restore(R"({"dashboard":2})", kRoot);
  EXPECT_EQ(truncated["status"].get_string().value_or(""), "fail");
  EXPECT_NE(truncated["log"].get_string().value_or("").find("dashboard.json"), std::string::npos)
      << json::Marshal(truncated).value_or("");
  EXPECT_EQ(dashboards(), before);
  EXPECT_EQ(names().size(), 4u);

  // refused callers start nothing
  const std::size_t runs = store->Rows("backup").size();
  // An HTML restore, which "admin" may not start although he could run the restores above. The run
  // count, taken before, proves that no record was made for the refused calls.
  const std::string html = "/backup/import?query=" + Escape(R"({"id":")" + backup +
                                                            R"(","name":"h","moduleRules":{},"item":{"html":true}})");
  EXPECT_EQ(Do("GET", html, "", Token("admin")).status, 401) << "the shared HTML folder is root's";
  EXPECT_EQ(Do("GET", html, "", Token("plain")).status, 401);
  EXPECT_EQ(store->Rows("backup").size(), runs);
  EXPECT_EQ(Do("GET", "/backup/import", "", rootToken).code(), 100020001);
}

// A second server on another dialect, with a project of its own, for a
// backup that moves between stores.
class OtherServer {
 public:
  // Goes round in a circle, sqlite to postgres to mariadb to sqlite. Over the three parameters
  // each dialect is therefore once the source and once the target, and the two are always
  // different.
  static std::string DialectAfter(const std::string& d) {
    return d == "sqlite" ? "postgres" : d == "postgres" ? "mariadb" : "sqlite";
  }
  // The assertions return from here only, so the caller must check HasFatalFailure before it uses
  // the server. The steps depend on each other: the configuration names the store, old tables are
  // dropped before the server starts, and the tokens are opened before any request needs one.
  void Start(const std::string& dialect, const fs::path& folder) {
    // Set first, so that the destructor clears the folder even when a later step fails.
    dir = folder;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The process id keeps two test runs against the same database from sharing tables.
    project = "tbak2_" + dialect + "_" + std::to_string(getpid());
    auto conf = support::StoreConf(dialect == "mariadb" ? service::reldb::kMySQL : dialect, dir);
    ASSERT_TRUE(conf);
    // The test parameter is "mariadb", but the store layer knows it under its MySQL name, so the
    // name is mapped both here and for the configuration above.
    const std::string d = dialect == "mariadb" ? std::string(service::reldb::kMySQL)
                          : dialect == "postgres" ? std::string(service::reldb::kPostgres)
                                                  : std::string(service::reldb::kSqlite);
    store = std::make_unique<Store>(d,
                                    conf->DBType == "sqlite3"    ? conf->Sqlite3.Path
                                    : conf->DBType == "postgres" ? service::reldb::PostgresDSN(conf->Postgres)
                                                                 : service::reldb::MySQLDSN(conf->MySQL),
                                    project);
    store->Drop();
    ASSERT_TRUE(tokens.Open());
    ASSERT_TRUE(core.Start(dir, "core-tbak2",
                           support::StoreYaml(*conf) + "  Root: {UserName: rootadmin}\nBackup: \"" +
                               (dir / "backups").string() + "\"\nFileServer: \"" + (dir / "files").string() +
                               "\"\nMediaLibraryPath: media\nHtml: \"" + (dir / "html").string() + "\"\n"))
        << core.Output();
  }
  // The server is stopped before its tables and folder go, so it cannot write to them in between.
  // The two checks cover a Start that failed early or was not called: the store may be null and
  // the folder unset.
  ~OtherServer() {
    core.Stop();
    if (store) store->Drop();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Takes a user's name, unlike the fixture's Do, which takes a finished token. The token is
  // issued for this server's project, and an empty name sends the request without one.
  Reply Do(const std::string& method, const std::string& path, const std::string& body, const std::string& user,
           std::vector<std::string> headers = {}) {
    headers.push_back("x-request-project: " + project);
    if (!user.empty()) headers.push_back("Authorization: Bearer " + tokens.Of(user, project));
    return Call(method, core.Base() + path, body, headers);
  }
  fs::path dir;
  std::string project;
  std::unique_ptr<Store> store;
  support::Tokens tokens;
  support::Core core;
};

// A module file's records by id, without the members every write sets anew.
std::map<std::string, json::Map> ById(const json::Value& list) {
  // These members differ between a record and its restored copy by their nature, so keeping them
  // would make each comparison fail.
  static const std::set<std::string> kFresh{"createTime", "updateTime", "modifyTime", "lastEdit", "clientid",
                                            "clientsecret", "user", "creator", "editTime", "lastLoginTime"};
  std::map<std::string, json::Map> out;
  // Anything but a list, such as the null value of an unreadable file, gives an empty map. The
  // caller's check for an empty source then reports it.
  if (!list.if_list()) return out;
  for (const auto& r : *list.if_list()) {
    if (!r.if_map()) continue;
    json::Map m;
    // a null member is an absent one; JSON kept as text compares as JSON
    for (const auto& [k, v] : *r.if_map()) {
      if (v.is_null() || kFresh.count(k) || json::MarshalValue(v).value_or("") == "null") continue;
      const std::string* text = v.if_string();
      // Dialects may return the same JSON column with other spacing or member order, and once as
      // text and once as a value. Text starting with a brace or bracket is therefore parsed; if
      // that fails, the text itself is compared.
      auto parsed = text && !text->empty() && (text->front() == '{' || text->front() == '[') ? json::Parse(*text)
                                                                                            : errors::Result<json::Value>(v);
      m[k] = parsed ? *parsed : v;
    }
    // an asset record is its row's: the row's restore may have made it under its own id
    std::string key = json::ToDisplayString(m["id"]);
    // Such a record is keyed by the row it belongs to, for example "T/row1", and its own id is
    // dropped, because the id may differ after a restore while the pair does not.
    if (m.count("tableInfo") && m.count("tableData")) {
      key = json::ToDisplayString(m["tableInfo"]) + "/" + json::ToDisplayString(m["tableData"]);
      m.erase("id");
    }
    out[key] = std::move(m);
  }
  return out;
}

TEST_P(BackupHttp, WholeProjectGoesBackIntoAnotherProjectOnAnotherDialect) {
  ASSERT_EQ(Do("POST", "/register/admin", R"({"password":"abcd1234"})", "").status, 200);
  // The order matters where one entry names another: the site comes before its dashboard, and the
  // schema of T before its rows.
  struct Seed {
    const char* path;
    const char* body;
  } seeds[] = {
      {"/user", R"({"id":"u1","name":"u1","password":"pw-1","phone":"130"})"},
      {"/role", R"({"id":"r1","name":"操作员","description":"ops"})"},
      {"/department", R"({"id":"d1","name":"部门1"})"},
      {"/catalog", R"({"id":"c1","name":"目录1"})"},
      {"/site", R"({"id":"s1","name":"站点1"})"},
      {"/dashboard", R"({"id":"db1","name":"画面1","site":{"id":"s1"}})"},
      {"/component", R"({"id":"cp1","name":"组件1"})"},
      {"/dataRecord", R"({"id":"dr1","name":"记录1"})"},
      {"/message", R"({"id":"m1","title":"站内信1"})"},
      {"/oauthApp", R"({"id":"o1","name":"应用1"})"},
      {"/resourceType", R"({"id":"rt1","name":"类型1"})"},
      {"/scriptSetting", R"({"id":"ss1","name":"脚本1"})"},
      {"/style", R"({"id":"st1","name":"风格1"})"},
      {"/theme", R"({"id":"th1","name":"主题1"})"},
      {"/systemVariable", R"({"id":"sv1","name":"变量1","uid":"v1","type":"string","value":"1"})"},
      {"/cleancycle",
       R"({"name":"w","cycle":2,"cycle_type":"week","time_config":{"weekday":"MON","hms":"03:00:00"},"type":["表增加"]})"},
      {"/t/schema",
       R"({"id":"T","title":"设备","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})"},
      {"/t/T/d", R"({"id":"row1","name":"one"})"},
      {"/t/T/d", R"({"id":"row2","name":"two"})"},
  };
  for (const auto& s : seeds) {
    auto r = Do("POST", s.path, s.body, rootToken);
    EXPECT_EQ(r.status, 200) << s.path << " " << r.body;
  }
  // the user to the role, as a change of his
  ASSERT_EQ(Do("PATCH", "/user/u1", R"({"roles":[{"id":"r1"}]})", rootToken).status, 200);

  using Ask = std::function<Reply(const std::string&, const std::string&, const std::string&, const std::string&)>;
  // The way of asking is passed in, so the same export runs against the first server and later
  // against the second.
  auto exportOf = [](const Ask& ask, const std::string& user) {
    auto started = ask("GET", "/backup/export?query=" + Escape(R"({"name":"b","item":{"mongodb":true}})"), "", user);
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = started.json()["id"].get_string().value_or("");
    json::Value rec;
    EXPECT_TRUE(Eventually([&] {
      rec = ask("GET", "/backup/" + id, "", user).json();
      // A missing status falls back to "running", so a reply without the record keeps the poll
      // going instead of ending it.
      return rec["status"].get_string().value_or("running") != "running";
    }));
    EXPECT_EQ(rec["status"].get_string().value_or(""), "succeed") << json::Marshal(rec).value_or("");
    return id;
  };
  Ask self = [this](const std::string& m, const std::string& p, const std::string& b, const std::string& user) {
    return Do(m, p, b, Token(user));
  };
  const std::string backup = exportOf(self, kRoot);
  auto archive = Do("GET", "/backup/download/" + backup + "?password=pw", "", rootToken);
  ASSERT_EQ(archive.status, 200);

  OtherServer other;
  other.Start(OtherServer::DialectAfter(GetParam()), dir / "other");
  if (HasFatalFailure()) return;
  // The second project's root gets another password, which keeps the two projects' root accounts
  // distinct when the user module is restored.
  ASSERT_EQ(other.Do("POST", "/register/admin", R"({"password":"other-pw-9"})", "").status, 200);
  const std::string b = "nbUp";
  auto up = other.Do("POST", "/backup/upload?password=pw",
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n\r\n" +
                         archive.body + "\r\n--" + b + "--\r\n",
                     kRoot, {"Content-Type: multipart/form-data; boundary=" + b});
  ASSERT_EQ(up.status, 200) << up.body;
  // The archive was made in the first project, but the record must belong to the project that
  // received the upload.
  EXPECT_EQ(json::ToDisplayString(other.store->Rows("backup").at(0)["projectId"]), other.project);

  // Rule 0, covering, is set for all modules. A key left out would mean a module that is not
  // restored.
  json::Map rules;
  for (const char* key : {"catalog", "dashboard", "component", "site", "cron", "data_record", "dept", "message",
                          "oauth_app", "resource_type", "user", "role", "script_setting", "setting", "style",
                          "system_variable", "theme", "table", "table_data", "table_record"})
    rules[key] = json::Value(std::int64_t{0});
  auto run = other.Do("GET",
                      "/backup/import?query=" +
                          Escape(R"({"id":")" + backup + R"(","name":"r","moduleRules":)" +
                                 json::MarshalValue(json::Value(rules)).value_or("") + R"(,"item":{"mongodb":true}})"),
                      "", kRoot);
  ASSERT_EQ(run.status, 200) << run.body;
  json::Value rec;
  ASSERT_TRUE(Eventually([&] {
    rec = other.Do("GET", "/backup/" + run.json()["id"].get_string().value_or(""), "", kRoot).json();
    return rec["status"].get_string().value_or("running") != "running" && !rec["status"].is_null();
  }));
  ASSERT_EQ(rec["status"].get_string().value_or(""), "succeed") << json::Marshal(rec).value_or("");
  // One user is created, u1. The target already has its own root user, which is not counted as
  // created.
  EXPECT_NE(rec["log"].get_string().value_or("").find("user[创建1,"), std::string::npos)
      << json::Marshal(rec).value_or("");

  // The target's own export holds what the source's did, module by module
  // (the root user and the super-administrator role stay each project's).
  const std::string again = exportOf(
      [&](const std::string& m, const std::string& p, const std::string& b, const std::string& user) {
        return other.Do(m, p, b, user);
      },
      kRoot);
  const fs::path from = Backups() / project / backup / "mongo", to = other.dir / "backups" / other.project / again / "mongo";
  auto read = [](const fs::path& f) {
    std::ifstream in(f);
    auto v = json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    return v ? *v : json::Value();
  };
  for (const char* file : {"catalog.json", "dashboard.json", "component.json", "site.json", "cron.json",
                           "data_record.json", "dept.json", "message.json", "oauth_app.json", "resource_type.json",
                           "user.json", "role.json", "script_setting.json", "style.json", "system_variable.json",
                           "theme.json", "table.json", "T.json", "table_record.json"}) {
    // Both exports are reduced to maps by id, so the order of records in the files has no
    // influence.
    auto source = ById(read(from / file)), target = ById(read(to / file));
    // An empty source would make the comparison pass without comparing anything. Only
    // table_record.json may be empty, as no asset record was seeded here.
    EXPECT_TRUE(!source.empty() || std::string(file) == "table_record.json") << file << " holds nothing";
    for (auto& [id, m] : source) {
      auto name = m.find("name");
      // The root user and the super-administrator role exist in both projects with their own
      // values, so they are left out.
      if (id == kRoot || (name != m.end() && json::ToDisplayString(name->second) == "超级管理员")) continue;
      // The comparison goes one way: all source records must be in the target, while further
      // records there, which the target may have had before, are not reported.
      auto it = target.find(id);
      ASSERT_NE(it, target.end()) << file << " " << id;
      EXPECT_EQ(json::MarshalValue(json::Value(m)).value_or(""), json::MarshalValue(json::Value(it->second)).value_or(""))
          << file << " " << id;
    }
  }
  // the restored user logs in with the password he had
  auto login = other.Do("POST", "/auth/login", R"({"username":"u1","password":"pw-1"})", "");
  // The login proves that the stored hash was taken over as it was. Had the restore hashed it
  // again, "pw-1" would no longer match.
  EXPECT_EQ(login.status, 200) << login.body;

  // Clearing users and roles leaves the root user and the super-administrator
  // role (skipped, no failure) and puts the backup's back.
  auto clear = other.Do("GET",
                        "/backup/import?query=" + Escape(R"({"id":")" + backup +
                                                         R"(","name":"c","moduleRules":{"user":2,"role":2},"item":{"mongodb":true}})"),
                        "", kRoot);
  ASSERT_EQ(clear.status, 200) << clear.body;
  ASSERT_TRUE(Eventually([&] {
    rec = other.Do("GET", "/backup/" + clear.json()["id"].get_string().value_or(""), "", kRoot).json();
    return rec["status"].get_string().value_or("running") != "running" && !rec["status"].is_null();
  }));
  EXPECT_EQ(rec["status"].get_string().value_or(""), "succeed") << json::Marshal(rec).value_or("");
  // Rule 2 removes u1 and creates him again from the backup, hence one deleted, one created and
  // none replaced. The zero failures show that keeping root does not count as an error.
  EXPECT_NE(rec["log"].get_string().value_or("").find("user[创建1,替换0,删除1,失败0]"), std::string::npos)
      << json::Marshal(rec).value_or("");
  EXPECT_EQ(other.store->Rows("user", "id = " + other.store->P(1), {json::Value(kRoot)}).size(), 1u);
  EXPECT_EQ(other.store->Rows("role", "name = " + other.store->P(1), {json::Value("超级管理员")}).size(), 1u);
  auto relogin = other.Do("POST", "/auth/login", R"({"username":"u1","password":"pw-1"})", "");
  EXPECT_EQ(relogin.status, 200) << relogin.body;
  // A wrong password must still be refused, or the successful logins would say nothing about the
  // restored hash.
  EXPECT_EQ(other.Do("POST", "/auth/login", R"({"username":"u1","password":"pw-2"})", "").status, 400);
}

// The stored rows of every module a backup holds, table by table: rows
// by id, link rows (whose ids the store numbers) by their content; the
// columns named in leave are left out.
using StoredRows = std::map<std::string, std::map<std::string, std::string>>;
// Used both to take snapshots and to empty the tables, so a table added here is covered by both.
// The last two are link tables and have no module file of their own.
const char* const kModuleTables[] = {"dashboard", "catalog",    "component", "cron",  "data_record",     "dept",
                                     "message",   "oauth_app",  "resource_type", "role", "script_setting", "setting",
                                     "site",      "style",      "system_variable", "table", "theme",       "table_record",
                                     "T",         "user",       "user_role", "user_dept"};
// The ids of these rows are given out anew when links are written again, so they cannot serve as
// keys.
bool NumberedLinks(const std::string& table) { return table == "user_role" || table == "user_dept"; }

// A name in leave is either a bare column, dropped from all tables, or "table.column", dropped
// from that table only; "site.name" would hide the name of sites and leave the others' alone.
StoredRows Snapshot(Store& s, const std::set<std::string>& leave) {
  StoredRows out;
  for (const std::string table : kModuleTables) {
    // Creates the table's entry even when it has no rows, so that later lookups with at() do not
    // throw for an empty table.
    auto& rows = out[table];
    for (auto& r : s.Rows(table)) {
      std::string key = json::ToDisplayString(r["id"]);
      if (NumberedLinks(table)) r.erase("id");
      // an asset record is its row's: a restored row may have made it under
      // an id of its own, which the record's restore then keeps
      if (table == "table_record") {
        // The key is built before the id is removed, and from columns that survive a restore: the
        // record of row1 in T becomes "T/row1".
        key = json::ToDisplayString(r["tableInfo"]) + "/" + json::ToDisplayString(r["tableData"]);
        r.erase("id");
      }
      for (const auto& c : leave) {
        r.erase(c);
        if (c.rfind(table + ".", 0) == 0) r.erase(c.substr(table.size() + 1));
      }
      const std::string text = json::MarshalValue(json::Value(r)).value_or("?");
      // A link row has no usable id, so its whole text is the key. A changed link therefore shows
      // up as one lost and one gained row, not as a difference.
      rows[NumberedLinks(table) ? text : key] = text;
    }
  }
  return out;
}

// Every stored row of every module comes back column for column, through a
// restore over the live rows (each replaced) and into emptied tables (each
// created): dashboards on their sites and catalogs, the row's own focus
// column, sites without settings, users with their stored hash and links.
TEST_P(BackupHttp, RestoreGivesBackEveryStoredRowColumnForColumn) {
  ASSERT_EQ(Do("POST", "/register/admin", R"({"password":"abcd1234"})", "").status, 200);
  // Parents are seeded before what refers to them: departments and roles before the user is linked
  // to them, catalogs and sites before the dashboards. D3 has no catalog, D4 neither site nor
  // catalog, and D4 is marked deleted but remains a row, so these forms must survive as well.
  struct Seed {
    const char* method;
    const char* path;
    const char* body;
  } seeds[] = {
      {"POST", "/role", R"({"id":"r1","name":"操作员","description":"ops"})"},
      {"POST", "/department", R"({"id":"d1","name":"部门1"})"},
      {"POST", "/department", R"({"id":"d2","name":"部门2","parent":{"id":"d1"}})"},
      {"POST", "/user", R"({"id":"u1","name":"u1","password":"pw-1","phone":"130","email":"u1@x.cn"})"},
      {"PATCH", "/user/u1", R"({"roles":[{"id":"r1"}],"department":[{"id":"d2"}]})"},
      {"POST", "/catalog", R"({"id":"c1","name":"目录1"})"},
      {"POST", "/catalog", R"({"id":"c2","name":"目录2","parent":{"id":"c1"}})"},
      {"POST", "/site",
       R"({"id":"X1","name":"站点1","terminal":"pc","terminalType":"web","terminalSize":{"w":1920},"routes":[{"p":"/a"}],"homeRoute":{"p":"/a"},"settings":{"k":1},"isDefault":true})"},
      {"POST", "/site", R"({"id":"X2","name":"站点2"})"},
      {"POST", "/dashboard",
       R"({"id":"D1","name":"画面1","site":{"id":"X1"},"catalog":{"id":"c1"},"cover":"/c.png","remark":"r","needPermission":"p","draftStatus":"s","draft":"d","data":"{\"a\":1}","dashboardModel":"m","notShowCode":true,"settings":{"w":1},"autosave":true,"applyStyle":"st1","resource":"res"})"},
      {"POST", "/dashboard", R"({"id":"D2","name":"画面2","site":{"id":"X2"},"catalog":{"id":"c2"},"cover":"/d.png"})"},
      {"POST", "/dashboard", R"({"id":"D3","name":"画面3","site":{"id":"X2"}})"},
      {"POST", "/dashboard", R"({"id":"D4","name":"画面4"})"},
      {"PATCH", "/dashboard/D4", R"({"isDelete":true})"},
      {"POST", "/component", R"({"id":"cp1","name":"组件1"})"},
      {"POST", "/dataRecord", R"({"id":"dr1","name":"记录1"})"},
      {"POST", "/message", R"({"id":"m1","title":"站内信1"})"},
      {"POST", "/oauthApp", R"({"id":"o1","name":"应用1"})"},
      {"POST", "/resourceType", R"({"id":"rt1","name":"类型1"})"},
      {"POST", "/scriptSetting", R"({"id":"ss1","name":"脚本1"})"},
      {"POST", "/style", R"({"id":"st1","name":"风格1","isDark":true})"},
      {"POST", "/theme", R"({"id":"th1","name":"主题1"})"},
      {"POST", "/systemVariable", R"({"id":"sv1","name":"变量1","uid":"v1","type":"string","value":"1"})"},
      {"POST", "/cleancycle",
       R"({"name":"w","cycle":2,"cycle_type":"week","time_config":{"weekday":"MON","hms":"03:00:00"},"type":["表增加"]})"},
      {"PATCH", "/setting", R"({"errorLogin":{"count":3,"duration":{"time":300}}})"},
      {"POST", "/t/schema",
       R"({"id":"T","title":"设备","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})"},
      {"POST", "/t/T/d", R"({"id":"row1","name":"one"})"},
      {"POST", "/t/T/d", R"({"id":"row2","name":"two"})"},
      {"POST", "/t/record", R"({"tableInfo":"T","tableData":"row1","warning":{"a":1}})"},
  };
  for (const auto& s : seeds) {
    auto r = Do(s.method, s.path, s.body, rootToken);
    // Fatal, because a seed that is missing would make the later comparisons cover less than they
    // claim.
    ASSERT_EQ(r.status, 200) << s.method << " " << s.path << " " << r.body;
  }
  // a favourite flag kept on the dashboard row itself
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("dashboard") + " SET " + store->Quote("focus") + " = " +
                              store->P(1) + " WHERE id = " + store->P(2),
                          {json::Value(true), json::Value("D2")}));
  // Columns that every write sets anew: the modification times, and the
  // OAuth credentials that each create or replace issues afresh.
  const std::set<std::string> fresh{"modifyTime", "updateTime", "lastEdit", "clientid", "clientsecret"};
  // A create stores its own creation time (the conversions do not copy it);
  // a replace keeps the stored one.
  std::set<std::string> created = fresh;
  created.insert("createTime");
  // Two views of the same state, both taken before the export. The first keeps createTime and
  // serves the run that replaces rows; the second leaves it out for the run that creates them.
  const StoredRows before = Snapshot(*store, fresh), beforeCreated = Snapshot(*store, created);
  // An empty table would compare equal to an empty table, so the important ones must hold rows
  // before the comparison means anything.
  for (const char* t : {"dashboard", "catalog", "site", "user", "user_role", "user_dept", "T", "table_record"})
    ASSERT_FALSE(before.at(t).empty()) << t;
  const auto user = store->Rows("user", "id = " + store->P(1), {json::Value("u1")});
  ASSERT_EQ(user.size(), 1u);
  const std::string hash = json::ToDisplayString(user[0].at("password"));
  ASSERT_NE(hash, "pw-1") << "the password is stored hashed";

  auto started = Do("GET", "/backup/export?query=" + Escape(R"({"name":"b","item":{"mongodb":true}})"), "", rootToken);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string backup = started.json()["id"].get_string().value_or("");
  json::Value rec;
  ASSERT_TRUE(Eventually([&] {
    rec = Do("GET", "/backup/" + backup, "", rootToken).json();
    return rec["status"].get_string().value_or("running") != "running" && !rec["status"].is_null();
  }));
  ASSERT_EQ(rec["status"].get_string().value_or(""), "succeed") << json::Marshal(rec).value_or("");

  json::Map rules;
  for (const auto& key : {"catalog", "dashboard", "component", "site", "cron", "data_record", "dept", "message",
                          "oauth_app", "resource_type", "user", "role", "script_setting", "setting", "style",
                          "system_variable", "theme", "table", "table_data", "table_record"})
    rules[key] = json::Value(std::int64_t{0});
  // The assertions inside return from this lambda only, so each call is followed by a
  // HasFatalFailure check before the results are compared.
  auto restore = [&](const std::string& what) {
    auto run = Do("GET",
                  "/backup/import?query=" +
                      Escape(R"({"id":")" + backup + R"(","name":"r","moduleRules":)" +
                             json::MarshalValue(json::Value(rules)).value_or("") + R"(,"item":{"mongodb":true}})"),
                  "", rootToken);
    ASSERT_EQ(run.status, 200) << what << " " << run.body;
    json::Value done;
    ASSERT_TRUE(Eventually([&] {
      done = Do("GET", "/backup/" + run.json()["id"].get_string().value_or(""), "", rootToken).json();
      return done["status"].get_string().value_or("running") != "running" && !done["status"].is_null();
    }));
    ASSERT_EQ(done["status"].get_string().value_or(""), "succeed") << what << " " << json::Marshal(done).value_or("");
  };
  // Compares in both directions: the first loop finds rows lost or changed, the second finds rows
  // that were not there before. Differences are collected without stopping, so one run shows all
  // affected tables.
  auto same = [&](const std::string& what, const StoredRows& want, const std::set<std::string>& leave) {
    const StoredRows after = Snapshot(*store, leave);
    for (const auto& [table, rows] : want) {
      const auto& got = after.at(table);
      for (const auto& [key, row] : rows) {
        auto it = got.find(key);
        if (it == got.end()) {
          ADD_FAILURE() << what << ": " << table << " lost " << key << " " << row;
          continue;
        }
        EXPECT_EQ(it->second, row) << what << ": " << table << " " << key;
      }
      for (const auto& [key, row] : got)
        EXPECT_TRUE(rows.count(key)) << what << ": " << table << " gained " << key << " " << row;
    }
    // Checked apart from the snapshot so that a password hashed a second time is named as such.
    const auto back = store->Rows("user", "id = " + store->P(1), {json::Value("u1")});
    ASSERT_EQ(back.size(), 1u) << what;
    EXPECT_EQ(json::ToDisplayString(back[0].at("password")), hash) << what << ": the stored hash as it was";
  };

  // Over the live rows, changed since the export: every row is replaced.
  for (const auto& s : std::vector<Seed>{
           {"PATCH", "/dashboard/D1", R"({"site":{"id":"X2"},"catalog":{"id":"c2"},"cover":"/other.png"})"},
           {"PATCH", "/site/X1", R"({"isDefault":false,"terminal":"mobile"})"},
           {"PATCH", "/catalog/c2", R"({"name":"目录2改"})"},
           {"PATCH", "/user/u1", R"({"phone":"139","roles":[],"department":[{"id":"d1"}]})"},
           {"PATCH", "/t/T/d/row1", R"({"name":"changed"})"}}) {
    auto r = Do(s.method, s.path, s.body, rootToken);
    ASSERT_EQ(r.status, 200) << s.path << " " << r.body;
  }
  // Clears the flag on all dashboards after the export, so D2 can only get its value back from the
  // backup.
  ASSERT_TRUE(store->Exec("UPDATE " + store->Table("dashboard") + " SET " + store->Quote("focus") + " = NULL"));
  // Makes sure the live state really differs from the saved one; if the changes had not reached
  // the store, a restore that does nothing would pass.
  ASSERT_NE(Snapshot(*store, fresh), before);
  restore("over the live rows");
  if (HasFatalFailure()) return;
  same("over the live rows", before, fresh);

  // Into emptied tables: every row is created (the root user, the built-in
  // application and the super-administrator role stay the project's own).
  for (const std::string table : kModuleTables) {
    // The condition depends on the table and stays empty for most, which deletes all rows. Users,
    // roles and links keep those of the built-in accounts, because the restore skips them and they
    // would be reported as lost.
    std::string where;
    if (table == "user") where = " WHERE id NOT IN ('" + std::string(kRoot) + "', 'defaultApp')";
    if (table == "role") where = " WHERE name <> '超级管理员'";
    if (NumberedLinks(table)) where = " WHERE " + store->Quote("userId") + " NOT IN ('" + std::string(kRoot) + "', 'defaultApp')";
    ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table(table) + where)) << table;
  }
  // and what the modules keep beside their rows: favourites, recipients
  for (const char* table : {"dashboard_focus", "message_user", "data_record_user", "data_record_dept"})
    if (!store->Columns(table).empty()) { ASSERT_TRUE(store->Exec("DELETE FROM " + store->Table(table))) << table; }
  restore("into emptied tables");
  if (HasFatalFailure()) return;
  same("into emptied tables", beforeCreated, created);
}

TEST_P(BackupHttp, PlansAreCheckedAndStored) {
  // A count of 0 gives no interval to run in. The plan is refused and not stored, as the total of
  // 2 in the list further down confirms.
  auto zero = Do("POST", "/backupCycle", R"({"name":"p","fileName":"f","cycle":{"count":0,"unit":"h"}})", rootToken);
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.code(), 120250001) << zero.body;
  EXPECT_NE(zero.body.find("创建的BackupCycle的周期的数值[0]不能小于等于0"), std::string::npos) << zero.body;
  auto made = Do("POST", "/backupCycle",
                 R"({"name":"p","fileName":"daily","cycle":{"count":2,"unit":"d"},"item":{"mongodb":true}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  // The reply is an empty JSON string and not the new id, so the test has to find the id through
  // the list.
  EXPECT_EQ(made.body, R"("")");
  auto taken = Do("POST", "/backupCycle", R"({"name":"p","fileName":"f","cycle":{"count":1,"unit":"h"}})", rootToken);
  // The interval of this plan is valid; it is refused because the name "p" is already taken.
  EXPECT_EQ(taken.code(), 120250001) << taken.body;
  // a disabled plan is stored without the interval's checks
  ASSERT_EQ(Do("POST", "/backupCycle", R"({"name":"off","disable":true})", rootToken).status, 200);

  auto list = Do("GET", "/backupCycle?query=" + Escape(R"({"project":{"name":1,"cycle":1}})"), "", rootToken);
  ASSERT_EQ(list.status, 200) << list.body;
  // Two plans were stored, "p" and the disabled "off"; the refused ones are not counted.
  EXPECT_EQ(list.header("count"), "2");
  std::string id;
  const json::Value plans = list.json();
  ASSERT_TRUE(plans.if_list()) << list.body;
  for (const auto& p : *plans.if_list())
    if (p["name"].get_string().value_or("") == "p") id = p["id"].get_string().value_or("");
  ASSERT_EQ(id.size(), 24u) << list.body;
  auto one = Do("GET", "/backupCycle/" + id, "", rootToken);
  EXPECT_EQ(one.json()["cycle"]["count"].get_int().value_or(0), 2) << one.body;
  EXPECT_EQ(one.json()["fileName"].get_string().value_or(""), "daily") << one.body;

  // disabling needs the name in the body
  auto blank = Do("PATCH", "/backupCycle/" + id, R"({"disable":true})", rootToken);
  EXPECT_EQ(blank.code(), 120250003) << blank.body;
  auto badUnit = Do("PATCH", "/backupCycle/" + id, R"({"name":"p","fileName":"f","cycle":{"count":1,"unit":"w"}})",
                    rootToken);
  // The server accepts the units h and d. The name is in the body here, so the unit is what the
  // change is refused for.
  EXPECT_NE(badUnit.body.find("修改的BackupCycle的周期的时间单位[w]不是小时h或者天d"), std::string::npos)
      << badUnit.body;
  ASSERT_EQ(Do("PATCH", "/backupCycle/" + id, R"({"name":"p","disable":true})", rootToken).status, 200);
  const json::Value off = Do("GET", "/backupCycle/" + id, "", rootToken).json();
  EXPECT_TRUE(off["disable"].if_bool() && *off["disable"].if_bool()) << json::Marshal(off).value_or("");
  EXPECT_EQ(Do("GET", "/backupCycle/nope", "", rootToken).body, "{}");
  // Deleting an unknown plan succeeds, whereas deleting an unknown backup record is an error.
  EXPECT_EQ(Do("DELETE", "/backupCycle/nope", "", rootToken).body, R"({"status":"OK"})");
  EXPECT_EQ(Do("DELETE", "/backupCycle/" + id, "", rootToken).status, 200);
  // The row that remains is the disabled plan "off".
  EXPECT_EQ(store->Rows("backup_cycle").size(), 1u);
}

// Each test of the fixture runs once per name; the name is the test parameter, from which the
// cross-dialect test also derives its second server.
INSTANTIATE_TEST_SUITE_P(Dialects, BackupHttp, ::testing::Values("sqlite", "postgres", "mariadb"));
// The derived fixture has its own test and needs its own line here; without it that test would not
// be run with any parameter.
INSTANTIATE_TEST_SUITE_P(Dialects, BackupBoundsHttp, ::testing::Values("sqlite"));

}  // namespace
}  // namespace nb::tests
