// The media library through the running server on SQLite, PostgreSQL and
// MariaDB: the root listing and its folders, uploads and their URLs, the
// write guards, every road refusing paths that leave their area (and
// writing or removing nothing outside it), archives and their logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ziparc/ziparc.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace support = nb::tests::support;
using support::Escape;

// Reads the file as raw bytes, so archives and chunk data compare byte for byte. A file that can't
// be opened yields an empty string rather than an error, so a comparison with expected text also
// fails when the file is missing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below root with its content ("<dir>" for folders, "-> x" for links).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The error code covers opening the root: a folder that doesn't exist gives the end iterator and
  // so an empty map, instead of an exception. Two snapshots of a missing folder are therefore
  // equal.
  std::error_code ec;
  // The iterator doesn't descend into linked folders by default. What lies behind a link is absent
  // from the result and needs a snapshot of its own, as the path test takes for its "outside"
  // folder.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The link test has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as "<dir>" and a changed target would go unnoticed.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = Slurp(it->path());
  }
  return out;
}

// Builds an archive in memory from name and content pairs. Names go to the writer as given, so
// tests can produce entries such as "../e.txt" or two entries with one name; the writer is
// expected to accept them, since refusing is the server's job when it unpacks.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  nb::pkg::ziparc::Writer w([&](std::string_view b) -> nb::errors::Result<void> {
    out.append(b);
    return {};
  });
  for (const auto& [name, data] : entries) EXPECT_TRUE(w.Add(name, data));
  // The writer hands its output to the callback, which appends to out. Closing must come before
  // out is returned, as a ZIP archive ends with its central directory and can't be read without
  // it.
  EXPECT_TRUE(w.Close());
  return out;
}

// Fixture for the library tests: a project with the users u1 and u2, a token for u1, and a file
// area on disk below dir. Requests go through the server, while the tests check the disk and the
// log table directly, so a correct reply with a wrong effect still fails.
class MediaHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("media");
    // A fatal assertion inside Start leaves Start but not its caller. Without this return the
    // setup would carry on with a database and project that may not be ready.
    if (HasFatalFailure()) return;
    std::vector<entitys::User> users(2);
    const char* ids[] = {"u1", "u2"};
    for (int i = 0; i < 2; ++i) {
      users[i].ID = ids[i];
      users[i].Name = std::string("name-") + ids[i];
      users[i].Phone = std::string("phone-") + ids[i];
      // A placeholder in the shape of a hash. The tests here never log in by password; they take
      // their token from Token() instead.
      users[i].Password = "$argon2id$not-a-real-hash";
    }
    ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, users));
    u1 = Token("u1");
  }
  // Places the built-in icon on disk directly, because the library refuses uploads into its
  // built-in area. The file listing in the first test counts on exactly this one built-in file.
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    fs::create_directories(Files() / "builtin" / "icons");
    std::ofstream(Files() / "builtin" / "icons" / "b.svg") << "<svg/>";
  }
  // The first line is indented because it continues the section the configuration has open at that
  // point; the lines after it start at column 0 and are top-level keys. Both FileServer settings
  // name the same folder. The other values fix the disk layout the tests rely on:
  // files/media/<project> for the library, files/builtin for the built-in area and
  // userFiles/<user> inside the project. Changing one means changing Area() and the expected URLs
  // too.
  std::string ExtraConfig() override {
    const std::string files = (dir / "files").string();
    return "  FileServer: {FileServer: \"" + files + "\"}\nFileServer: \"" + files +
           "\"\nMediaLibraryPath: media\nSystemDefaultMediaLibrary: builtin\nUserFilesPath: userFiles\n";
  }
  fs::path Files() const { return dir / "files"; }
  // The project's library folder on disk. The URL /core/fileServer/media/<project>/img/a.png
  // corresponds to Area() / "img" / "a.png".
  fs::path Area() const { return Files() / "media" / project; }

  support::Reply Req(const std::string& method, const std::string& path, const std::string& body = "",
                     std::vector<std::string> headers = {}) {
    return Do(method, path, body, u1, std::move(headers));
  }
  // A value that can't be marshalled is sent as an empty body, so such a mistake in a test shows
  // up as a refusal by the server.
  support::Reply Json(const std::string& method, const std::string& path, const json::Value& body) {
    return Req(method, path, json::MarshalValue(body).value_or(""), {"Content-Type: application/json"});
  }
  // Builds a multipart body with one file part by hand. The file name goes into the header
  // unescaped and the content unchanged, so the name must hold no double quote and the content
  // must not contain the boundary.
  support::Reply Form(const std::string& path, const std::string& fileName, const std::string& content) {
    const std::string b = "nbMediaBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return Req("POST", path, body, {"Content-Type: multipart/form-data; boundary=" + b});
  }
  // The served file at a URL of the library.
  support::Reply Served(const std::string& url) {
    // Library URLs already begin with /core, and base ends with it. The suffix is cut off first,
    // or the address would contain /core twice.
    return support::Call("GET", base.substr(0, base.size() - std::string("/core").size()) + url, "", {});
  }
  // Collects the "diff" column of the log table as display text, skipping rows that lack it.
  std::vector<std::string> Diffs() {
    std::vector<std::string> out;
    for (const auto& row : store->Rows("log")) {
      auto it = row.find("diff");
      if (it != row.end()) out.push_back(json::ToDisplayString(it->second));
    }
    return out;
  }
  // Looks for a row whose text equals diff as a whole, and looks once without waiting: the entry
  // must be stored by the time the reply has arrived. Any earlier row with the same text satisfies
  // it too, so a check is meaningful when its text is new in that test.
  bool Logged(const std::string& diff) {
    auto d = Diffs();
    return std::find(d.begin(), d.end(), diff) != d.end();
  }

  std::string u1;
};

TEST_P(MediaHttp, RootListingMakesTheFoldersAndUploadsAreServed) {
  auto root = Req("GET", "/mediaLibrary");
  ASSERT_EQ(root.status, 200) << root.body;
  auto list = root.json();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) names.push_back(list[i]["name"].get_string().value_or(""));
  // Comparing vectors fixes the order as well as the names; the indexes 0 and 1 used below depend
  // on it.
  EXPECT_EQ(names, (std::vector<std::string>{"内置资源", "我的文件", "共享自定义组件", "共享驱动模板"}));
  EXPECT_EQ(list[1]["filePath"].get_string().value_or(""), "/core/fileServer/media/" + project + "/userFiles/u1");
  EXPECT_EQ(list[0]["filePath"].get_string().value_or(""), "/core/fileServer/builtin");
  // The listing itself creates these two folders in the user's area. That is why the other library
  // tests request the listing before they take snapshots or use the folders.
  EXPECT_TRUE(fs::is_directory(Area() / "userFiles" / "u1" / "自定义组件"));
  EXPECT_TRUE(fs::is_directory(Area() / "userFiles" / "u1" / "驱动模板"));

  // With action=rename a name already taken gets a numbered suffix: the second a.png is stored as
  // a_1.png, and the first keeps its content.
  auto first = Form("/mediaLibrary/upload?catalog=img&action=rename", "a.png", "one");
  auto second = Form("/mediaLibrary/upload?catalog=img&action=rename", "a.png", "two");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string prefix = "/core/fileServer/media/" + project + "/img/";
  EXPECT_EQ(first.json()["url"].get_string().value_or(""), prefix + "a.png");
  EXPECT_EQ(second.json()["url"].get_string().value_or(""), prefix + "a_1.png");
  EXPECT_EQ(Served(prefix + "a_1.png").body, "two");
  EXPECT_TRUE(Logged("上传(a.png)到媒体库(img)"));

  // Without an action the same clash is an error. The file on disk must still read "one", so the
  // refusal has to come before anything is written, and the failure gets a log entry as well.
  auto again = Form("/mediaLibrary/upload?catalog=img", "a.png", "three");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.code(), 120100001);
  EXPECT_EQ(Slurp(Area() / "img" / "a.png"), "one");
  EXPECT_TRUE(Logged("文件上传到媒体库失败:文件创建失败,文件存在"));

  // the user's own area gets URLs of its disk folder; "/etc" is the project's "etc"
  auto mine = Form("/mediaLibrary/upload?catalog=" + Escape("我的文件/x"), "m.txt", "m");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.json()["url"].get_string().value_or(""), "/core/fileServer/media/" + project + "/userFiles/u1/x/m.txt");
  auto etc = Form("/mediaLibrary/upload?catalog=%2Fetc", "e.txt", "e");
  ASSERT_EQ(etc.status, 200) << etc.body;
  EXPECT_EQ(Slurp(Area() / "etc" / "e.txt"), "e");
  // the built-in area is read-only
  auto builtin = Form("/mediaLibrary/upload?catalog=" + Escape("内置资源/icons"), "n.svg", "n");
  EXPECT_EQ(builtin.code(), 120100009) << builtin.body;
  EXPECT_FALSE(fs::exists(Files() / "builtin" / "icons" / "n.svg"));

  auto all = Req("GET", "/mediaLibrary/all/file?category=img");
  ASSERT_EQ(all.status, 200) << all.body;
  std::set<std::string> paths;
  for (std::size_t i = 0; i < all.json().size(); ++i) paths.insert(all.json()[i]["path"].get_string().value_or(""));
  // The category goes by the kind of file and not by the folder: the built-in icons/b.svg is
  // found, while e.txt and m.txt, uploaded above, are left out. A set is used because the order of
  // the files is not part of the check.
  EXPECT_EQ(paths, (std::set<std::string>{"内置资源/icons/b.svg", "img/a.png", "img/a_1.png"}));
  auto dirs = Req("GET", "/mediaLibrary/all/dir");
  ASSERT_EQ(dirs.status, 200) << dirs.body;
  EXPECT_EQ(dirs.json()[0]["path"].get_string().value_or(""), "我的文件");
  // The folder list shows the user's area by its display name; the name of the disk folder behind
  // it must not appear anywhere in the reply.
  EXPECT_EQ(dirs.body.find("userFiles"), std::string::npos) << dirs.body;
  auto none = Req("GET", "/mediaLibrary/find?name=nothing-like-this");
  EXPECT_EQ(none.body, "[]");
}

// Each road that takes a client path, with paths that try to leave the area.
TEST_P(MediaHttp, EveryRoadKeepsPathsInsideTheirArea) {
  // Creates the user's standard folders now, so that their creation can't appear later as a
  // difference between the snapshots.
  ASSERT_EQ(Req("GET", "/mediaLibrary").status, 200);
  ASSERT_EQ(Form("/mediaLibrary/upload?catalog=img", "a.png", "a").status, 200);
  // Real targets are laid out behind the hostile paths: another project, another user of the same
  // project and a folder outside the file area. A request that got through would find something to
  // read, overwrite or delete, so a refusal can't merely mean that the file is missing.
  fs::create_directories(Files() / "media" / "p2");
  std::ofstream(Files() / "media" / "p2" / "keep.txt") << "p2";
  fs::create_directories(Area() / "userFiles" / "u2");
  std::ofstream(Area() / "userFiles" / "u2" / "keep.txt") << "u2";
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret") << "secret";
  // A path through this link contains no dots at all. Checking the text of a path isn't enough to
  // catch it; the link has to be resolved.
  fs::create_directory_symlink(dir / "outside", Area() / "ln");
  const auto zip = Zip({{"z.txt", "z"}});

  // One way a client path enters the server. The call puts the path under test into the field that
  // road reads and fills the others with valid values, so the path is what gets refused.
  struct Road {
    std::string name;
    std::function<support::Reply(const std::string&)> call;
  };
  const std::vector<Road> roads = {
      {"list", [&](const std::string& p) { return Req("GET", "/mediaLibrary?catalog=" + Escape(p)); }},
      {"upload", [&](const std::string& p) { return Form("/mediaLibrary/upload?catalog=" + Escape(p), "z.png", "z"); }},
      {"mkdir", [&](const std::string& p) {
         return Json("POST", "/mediaLibrary/mkdir", json::Value::Object({{"catalog", json::Value(p)}, {"dirName", json::Value("nd")}}));
       }},
      {"mkdir name", [&](const std::string& p) {
         // Here the hostile path arrives in the name of the new folder, while the catalog is the
         // root.
         return Json("POST", "/mediaLibrary/mkdir", json::Value::Object({{"catalog", json::Value("")}, {"dirName", json::Value(p + "/nd")}}));
       }},
      {"move to", [&](const std::string& p) {
         return Json("PATCH", "/mediaLibrary/move", json::Value::Object({{"oldPath", json::Value("img/a.png")}, {"newPath", json::Value(p + "/m.png")}}));
       }},
      {"rename to", [&](const std::string& p) {
         return Json("PATCH", "/mediaLibrary/rename", json::Value::Object({{"oldPath", json::Value("img/a.png")}, {"newPath", json::Value(p + "/m.png")}}));
       }},
      {"copy to", [&](const std::string& p) {
         return Json("PATCH", "/mediaLibrary/copy", json::Value::Object({{"oldPath", json::Value("img/a.png")}, {"newPath", json::Value(p)}}));
       }},
      {"copy from", [&](const std::string& p) {
         return Json("PATCH", "/mediaLibrary/copy", json::Value::Object({{"oldPath", json::Value(p + "/keep.txt")}, {"newPath", json::Value("img")}}));
       }},
      {"move from", [&](const std::string& p) {
         return Json("PATCH", "/mediaLibrary/move", json::Value::Object({{"oldPath", json::Value(p + "/keep.txt")}, {"newPath", json::Value("img/k.txt")}}));
       }},
      {"delete", [&](const std::string& p) { return Req("DELETE", "/mediaLibrary?completeDelete=true&path=" + Escape(p + "/keep.txt")); }},
      {"delete folder", [&](const std::string& p) { return Req("DELETE", "/mediaLibrary?completeDelete=true&path=" + Escape(p)); }},
      {"uploadCompress", [&](const std::string& p) { return Form("/mediaLibrary/uploadCompress?catalog=" + Escape(p), "z.zip", zip); }},
      {"decompress", [&](const std::string& p) { return Req("PATCH", "/mediaLibrary/decompress?path=" + Escape(p + "/k.zip")); }},
  };
  // "ln" leads to a folder outside; as a link itself it may be removed (below)
  const std::vector<std::string> hostile = {"../p2", "我的文件/../../p2", "..\\p2", "userFiles/u2", "ln", "../../outside",
                                            "img/../../p2", "内置资源/../x"};
  // Gives the decompress road a real archive to find: "../p2/k.zip" and "ln/k.zip" both lead to
  // one. They must be written before the first snapshot is taken.
  std::ofstream(dir / "outside" / "k.zip", std::ios::binary) << zip;
  std::ofstream(Files() / "media" / "p2" / "k.zip", std::ios::binary) << zip;
  // The folder behind "ln" is added separately, because the snapshot of the file area doesn't
  // follow the link.
  auto trees = [&] {
    auto files = Snapshot(Files());
    files.merge(Snapshot(dir / "outside"));
    return files;
  };
  const auto before = trees();
  for (const auto& p : hostile) {
    for (const auto& road : roads) {
      if (p == "ln" && road.name == "delete folder") continue;
      // after the root's "/" the name is a plain project path, no area prefix
      if (p == "内置资源/../x" && road.name == "mkdir name") continue;
      // Eight paths on thirteen roads, less the two skipped pairs, make 102 requests, and each
      // must give the same code. For example "img/../../p2" resolves to files/media/p2, another
      // project, while "userFiles/u2" stays inside the project and is refused as another user's
      // folder.
      auto r = road.call(p);
      EXPECT_EQ(r.status, 400) << road.name << " " << p << ": " << r.body;
      EXPECT_EQ(r.code(), 120100021) << road.name << " " << p << ": " << r.body;
    }
  }
  // The replies alone don't prove that nothing happened. This comparison of names and contents
  // would also reveal a request that was answered with 400 after it had written or removed
  // something.
  EXPECT_EQ(trees(), before);
  // an area prefix counts at the start only, and then names that area
  for (const auto& p : {"我的文件abc", "内置资源x"}) {
    EXPECT_EQ(Req("GET", "/mediaLibrary?catalog=" + Escape(p)).code(), 120100021) << p;
    EXPECT_NE(Form("/mediaLibrary/upload?catalog=" + Escape(p), "z.png", "z").status, 200) << p;
  }
  EXPECT_EQ(trees(), before);
  // the link itself goes; what it led to stays
  auto gone = Req("DELETE", "/mediaLibrary?completeDelete=true&path=ln");
  EXPECT_EQ(gone.status, 200) << gone.body;
  // symlink_status examines the link itself. A plain exists() would follow it and also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Area() / "ln")));
  EXPECT_EQ(Slurp(dir / "outside" / "secret"), "secret");
  // the built-in area: a path that climbs out of it is no folder there
  auto climb = Req("GET", "/mediaLibrary?catalog=" + Escape("内置资源/../x"));
  EXPECT_EQ(climb.code(), 120100021) << climb.body;
}

TEST_P(MediaHttp, GuardsOfFoldersCopiesAndDeletes) {
  ASSERT_EQ(Req("GET", "/mediaLibrary").status, 200);
  auto mk = [&](const std::string& catalog, const std::string& name) {
    return Json("POST", "/mediaLibrary/mkdir", json::Value::Object({{"catalog", json::Value(catalog)}, {"dirName", json::Value(name)}}));
  };
  // The name of an area is reserved at the root alone. Below "a" the same name is an ordinary
  // folder, and creating it there also creates the missing "a".
  EXPECT_EQ(mk("", "内置资源").code(), 120100010);
  EXPECT_EQ(mk("a", "内置资源").status, 200);
  EXPECT_EQ(mk("", "x").status, 200);
  auto again = mk("", "x");
  EXPECT_EQ(again.code(), 120100012) << again.body;
  EXPECT_TRUE(Logged("创建文件夹x"));
  EXPECT_EQ(mk("", "").code(), 120100004);

  ASSERT_EQ(Form("/mediaLibrary/upload?catalog=a", "b.png", "src").status, 200);
  ASSERT_EQ(Form("/mediaLibrary/upload?catalog=dest", "b.png", "old").status, 200);
  // For a copy, newPath names the target folder and the file keeps its name. As dest/b.png is
  // taken, the copy becomes b_1.png, and the log entry gives that final name rather than the
  // requested one.
  auto copy = Json("PATCH", "/mediaLibrary/copy", json::Value::Object({{"oldPath", json::Value("a/b.png")}, {"newPath", json::Value("dest")}}));
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(Slurp(Area() / "dest" / "b_1.png"), "src");
  EXPECT_TRUE(Logged("复制文件(a/b.png)到(dest/b_1.png)"));

  // For a move, newPath is the full path of the target, and an existing file there is neither
  // replaced nor avoided by a suffix. The log entry is written although the move was refused.
  auto move = Json("PATCH", "/mediaLibrary/move", json::Value::Object({{"oldPath", json::Value("a/b.png")}, {"newPath", json::Value("dest/b.png")}}));
  EXPECT_EQ(move.status, 400);
  EXPECT_EQ(move.message(), "同名称的文件已存在") << move.body;
  EXPECT_TRUE(Logged("移动文件(a/b.png)到(dest/b.png)"));
  // This is one of the folders the root listing creates. They can't be renamed, and the deletes
  // below get the same code for them.
  auto rename = Json("PATCH", "/mediaLibrary/rename", json::Value::Object({{"oldPath", json::Value("我的文件/驱动模板")}, {"newPath", json::Value("y")}}));
  EXPECT_EQ(rename.code(), 120100023);

  // No case in the table may change the disk, including those answered with OK, so one comparison
  // after the loop covers them together.
  const auto before = Snapshot(Files());
  struct Case {
    std::string query;
    std::int64_t code;  // 0: {"status":"OK"}
  };
  // An empty path and "/" both mean the root. A trailing or doubled slash must not hide a
  // protected folder from the guard. Without completeDelete=true a delete is answered with OK but
  // removes nothing, which is also why a missing path succeeds here.
  for (const auto& c : std::vector<Case>{{"path=&completeDelete=true", 120100024},
                                         {"path=%2F&completeDelete=true", 120100024},
                                         {"path=" + Escape("我的文件/驱动模板/") + "&completeDelete=true", 120100023},
                                         {"path=" + Escape("我的文件//自定义组件") + "&completeDelete=true", 120100023},
                                         {"path=" + Escape("内置资源/icons") + "&completeDelete=true", 120100023},
                                         {"path=a%2Fb.png", 0},
                                         {"path=a%2Fb.png&completeDelete=false", 0},
                                         {"path=missing", 0}}) {
    auto r = Req("DELETE", "/mediaLibrary?" + c.query);
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
      EXPECT_EQ(r.body, "{\"status\":\"OK\"}");
    } else {
      EXPECT_EQ(r.code(), c.code) << c.query << ": " << r.body;
    }
  }
  EXPECT_EQ(Snapshot(Files()), before);
  // A value that isn't a boolean is an error of its own; it is not quietly read as false.
  auto yes = Req("DELETE", "/mediaLibrary?path=a%2Fb.png&completeDelete=yes");
  EXPECT_EQ(yes.message(), "彻底删除字段转布尔值失败") << yes.body;
  auto done = Req("DELETE", "/mediaLibrary?path=a%2Fb.png&completeDelete=true");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(fs::exists(Area() / "a" / "b.png"));
  EXPECT_TRUE(Logged("彻底删除文件(a/b.png)"));
}

TEST_P(MediaHttp, ArchivesUnpackInsideAndLog) {
  ASSERT_EQ(Req("GET", "/mediaLibrary").status, 200);
  // One refused entry turns the reply into 400, but the acceptable entries are still unpacked. The
  // leading slash of "/abs.txt" is dropped, so that file lands in "u" like ok.txt.
  auto up = Form("/mediaLibrary/uploadCompress?catalog=u", "pack.zip",
                 Zip({{"ok.txt", "ok"}, {"../e.txt", "e"}, {"..\\f.txt", "f"}, {"/abs.txt", "a"}}));
  EXPECT_EQ(up.status, 400) << up.body;
  // the refused entries are named (a backslash stands escaped in the JSON reply)
  for (const auto* n : {"../e.txt", "..\\\\f.txt"}) EXPECT_NE(up.body.find(n), std::string::npos) << n << " in " << up.body;
  EXPECT_EQ(Slurp(Area() / "u" / "ok.txt"), "ok");
  EXPECT_EQ(Slurp(Area() / "u" / "abs.txt"), "a");
  // Unpacked into "u", "../e.txt" would land one level up, directly in the project's folder; that
  // is where these two checks look.
  EXPECT_FALSE(fs::exists(Area() / "e.txt"));
  EXPECT_FALSE(fs::exists(Area() / "f.txt"));
  auto noCatalog = Form("/mediaLibrary/uploadCompress", "pack.zip", Zip({{"ok.txt", "ok"}}));
  EXPECT_EQ(noCatalog.code(), 120100004);
  EXPECT_TRUE(Logged("压缩文件上传到媒体库失败:目录名为空"));

  // Two entries share a name. The archive a/b.zip unpacks into a/b, and the first entry wins: the
  // second must not overwrite it.
  ASSERT_EQ(Form("/mediaLibrary/upload?catalog=a", "b.zip", Zip({{"one.txt", "first"}, {"one.txt", "second"}})).status, 200);
  auto unpack = Req("PATCH", "/mediaLibrary/decompress?path=a%2Fb.zip");
  EXPECT_EQ(unpack.status, 200) << unpack.body;
  EXPECT_EQ(Slurp(Area() / "a" / "b" / "one.txt"), "first");
  // The folder a/b now exists, so a second run is refused instead of being merged into it.
  auto exists = Req("PATCH", "/mediaLibrary/decompress?path=a%2Fb.zip");
  EXPECT_EQ(exists.code(), 120100008) << exists.body;
  EXPECT_EQ(Req("PATCH", "/mediaLibrary/decompress?path=a%2Fmissing.zip").code(), 120100007);
  auto logs = Diffs();
  // The texts must match exactly, so the request for missing.zip doesn't count. Two entries mean
  // that the refused second run on b.zip was logged as well as the successful one.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "解压(a/b.zip)"), 2);
}

TEST_P(MediaHttp, CategoryUploadsAndIcons) {
  // Differs from Form in that the method can be chosen, as replacing a fixed file needs PUT, and
  // in that the part carries no content type.
  auto upload = [&](const std::string& path, const std::string& name, const std::string& content,
                    const std::string& method = "POST") {
    const std::string b = "nbMediaBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return Req(method, path, body, {"Content-Type: multipart/form-data; boundary=" + b});
  };
  // The bound is 5242880 bytes and applies to the file, not to the whole request: a file of
  // exactly this size passes although the multipart headers make the body larger. One more byte is
  // refused.
  const std::size_t limit = 5 * 1024 * 1024;
  auto big = upload("/media/sound", "song.Wav", std::string(limit + 1, 'x'));
  EXPECT_EQ(big.code(), 120090002) << big.body;
  auto fits = upload("/media/sound", "song.wav", std::string(limit, 'x'));
  ASSERT_EQ(fits.status, 200) << fits.body;
  const std::string url = fits.json()["url"].get_string().value_or("");
  const std::string head = "/core/fileServer/" + project + "/sound/";
  ASSERT_EQ(url.rfind(head, 0), 0u) << url;
  const std::string name = url.substr(head.size());
  // A generated id of 36 characters plus ".wav" gives 40; the client's own name is not kept.
  EXPECT_EQ(name.size(), 36u + 4u) << name;
  // The version digit of a UUID follows two groups and their hyphens: 8 + 1 + 4 + 1 = 14, counted
  // from zero.
  EXPECT_EQ(name[14], '4') << name;  // a version-4 id
  EXPECT_EQ(fs::file_size(Files() / project / "sound" / name), limit);
  // A name without an extension is refused.
  EXPECT_EQ(upload("/media/sound", "README", "r").code(), 120090001);

  // The fixed route keeps the client's file name. A second POST of that name is therefore a
  // conflict, while PUT replaces the content.
  auto first = upload("/media/fixed/icon", "logo.png", "one");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["url"].get_string().value_or(""), "/core/fileServer/" + project + "/icon/logo.png");
  EXPECT_EQ(upload("/media/fixed/icon", "logo.png", "two").code(), 120090003);
  EXPECT_EQ(upload("/media/fixed/icon", "logo.png", "three", "PUT").status, 200);
  EXPECT_EQ(Slurp(Files() / project / "icon" / "logo.png"), "three");

  // a category or a project that is not one plain folder name writes nothing
  const auto before = Snapshot(dir);
  // Decoded, the paths hold ".." and "a\b". The escapes keep the dots from being resolved as part
  // of the URL before the server sees them as a category.
  for (const auto& path : {"/media/%2E%2E", "/media/fixed/%2E%2E", "/media/a%5Cb"})
    EXPECT_EQ(upload(path, "x.png", "x").code(), 120100021) << path;
  // a project named like the library's folder would write into the library
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n\r\nx\r\n--B--\r\n";
  // Category files are stored under files/<project>/<category>. For a project called "media" that
  // would be files/media/icon, inside the folder that holds the libraries. The token is issued for
  // that project too, so that it matches the header.
  auto reserved = Do("POST", "/media/icon", form, Token("u1", "media"),
                     {"x-request-project: media", "Content-Type: multipart/form-data; boundary=B"});
  EXPECT_EQ(reserved.code(), 120100021) << reserved.body;
  EXPECT_FALSE(fs::exists(Files() / "media" / "icon"));
  // Compares the number of paths below the whole test folder, so a new file beside the file area
  // counts too, while a file whose content changed in the meantime doesn't.
  EXPECT_EQ(Snapshot(dir).size(), before.size());

  // The icon listing reads files/icons, a folder outside the project's own. The subfolder is there
  // to show that folders are left out; the size 2 is the length of "bb". A folder that doesn't
  // exist gives an empty list rather than an error.
  fs::create_directories(Files() / "icons" / "sub");
  std::ofstream(Files() / "icons" / "b.png") << "bb";
  auto icons = Req("GET", "/media/icons");
  ASSERT_EQ(icons.status, 200) << icons.body;
  EXPECT_EQ(icons.body, "[{\"fileName\":\"b.png\",\"size\":2,\"url\":\"/core/fileServer/icons/b.png\"}]");
  EXPECT_EQ(Req("GET", "/media/none").body, "[]");
}

// A multipart body of text fields and one file part "chunk".
std::string ChunkForm(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* chunk) {
  std::string body;
  for (const auto& [k, v] : fields) body += "--B\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  // A null chunk leaves the file part out, as the prepare request needs; an empty string would
  // still send a part, with no bytes in it.
  if (chunk) body += "--B\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"blob\"\r\n\r\n" + *chunk + "\r\n";
  return body + "--B--\r\n";
}

TEST_P(MediaHttp, ChunksWrittenInParallelMakeTheFile) {
  ASSERT_EQ(Req("GET", "/mediaLibrary").status, 200);
  fs::create_directories(Area() / "big");
  const std::vector<std::string> form{"Content-Type: multipart/form-data; boundary=B"};
  // Asks the server what it already holds for this hash. The test calls it before the upload, when
  // the list must be empty, and again afterwards, when it must report the file as complete.
  auto prepare = [&](const std::string& catalog, const std::string& hash, std::int64_t size) {
    return Req("POST", "/mediaLibrary/prepare",
               ChunkForm({{"fileSize", std::to_string(size)}, {"contentHash", hash}, {"catalog", catalog}}, nullptr), form);
  };
  const int n = 200;
  // 200 pieces of 997 bytes make 199400 bytes. Neighbouring pieces hold different letters, so a
  // piece written at the wrong offset shows in the final comparison, unless it is off by a
  // multiple of 26 pieces.
  const std::size_t piece = 997;
  std::string whole;
  for (int i = 0; i < n; ++i) whole += std::string(piece, static_cast<char>('a' + i % 26));
  auto fresh = prepare("big", "h1", static_cast<std::int64_t>(whole.size()));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, "{\"uploaded\":false,\"uploadedChunkList\":[]}");
  // Announces the range with an exclusive end: piece 7 covers 6979 to 7976. shortBy shortens the
  // bytes but not the announced range, so send(7, 1) carries 996 bytes for a range of 997.
  auto send = [&](int i, std::size_t shortBy) {
    std::string bytes = whole.substr(i * piece, piece - shortBy);
    return Req("POST", "/mediaLibrary/uploadChunk",
               ChunkForm({{"fileHash", "h1"}, {"chunkName", "f.bin_" + std::to_string(i)}, {"chunkNum", std::to_string(n)},
                          {"start", std::to_string(i * piece)}, {"end", std::to_string((i + 1) * piece)},
                          {"total", std::to_string(whole.size())}, {"index", std::to_string(i)}, {"fileName", "f.bin"}},
                         &bytes),
               form);
  };
  // one part a byte short is refused before anything is recorded
  auto shortPart = send(7, 1);
  EXPECT_EQ(shortPart.code(), 120100030) << shortPart.body;
  // Had the short piece left a row, the server could later take piece 7 as uploaded.
  EXPECT_TRUE(store->Rows("media_library_file_chunk").empty());
  // Sized before the threads start, and each thread writes its own elements, so no lock is needed.
  std::vector<long> status(n);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      // Worker w sends the pieces w, w + 8, w + 16 and so on, 25 in all. Pieces of one file thus
      // arrive at the same time and out of order, and each has to land at its own offset.
      for (int i = w; i < n; i += 8) status[i] = send(i, 0).status;
    });
  for (auto& t : workers) t.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(status[i], 200) << i;
  auto done = prepare("big", "h1", static_cast<std::int64_t>(whole.size()));
  ASSERT_EQ(done.status, 200);
  const auto doneJson = done.json();
  const bool* uploaded = doneJson["uploaded"].if_bool();
  EXPECT_TRUE(uploaded && *uploaded) << done.body.substr(0, 300);
  EXPECT_EQ(done.json()["uploadedChunkList"].size(), static_cast<std::size_t>(n));
  // The list of pieces shows what was recorded; this shows that the bytes are right as well.
  EXPECT_EQ(Slurp(Area() / "big" / "f.bin"), whole);

  // refusals: a body that is no form, a chunk past the size bound, a catalog outside
  auto json = Req("POST", "/mediaLibrary/uploadChunk", "{\"fileHash\":\"h1\"}", {"Content-Type: application/json"});
  EXPECT_EQ(json.code(), 120100028) << json.body;
  std::string one = "x";
  // The announced total is 17179869185 bytes, one more than 16 GiB, though a single byte is sent:
  // the announcement is enough to be refused. The shift is done in 64 bits because the result
  // doesn't fit in an int.
  auto huge = Req("POST", "/mediaLibrary/uploadChunk",
                  ChunkForm({{"fileHash", "h2"}, {"chunkName", "g.bin_0"}, {"chunkNum", "1"}, {"start", "0"}, {"end", "1"},
                             {"total", std::to_string((std::int64_t{16384} << 20) + 1)}, {"index", "0"}, {"fileName", "g.bin"}},
                            &one),
                  form);
  EXPECT_EQ(huge.code(), 120100030) << huge.body;
  EXPECT_FALSE(fs::exists(Area() / "g.bin"));
  const auto before = Snapshot(Files());
  for (const auto& p : {"../p2", "userFiles/u2", "..\\p2", "我的文件/../../p2"})
    EXPECT_EQ(prepare(p, "h3", 1).code(), 120100021) << p;
  EXPECT_EQ(Snapshot(Files()), before);
}

// A row deleted with its attachments takes the library file an attachment
// names (by "url", or the "url" of its "response"), whether the address came
// with the placeholder or with the project's id; an attachment naming a
// folder leaves it, and a row deleted without asking leaves its file.
TEST_P(MediaHttp, ARowDeletedWithItsAttachmentsTakesItsFilesButNoFolder) {
  ASSERT_EQ(Req("GET", "/mediaLibrary").status, 200);
  fs::create_directories(Area() / "img");
  for (const char* f : {"x.png", "y.png", "z.png", "kept.png"}) std::ofstream(Area() / "img" / f) << "png";
  const std::vector<std::string> js{"Content-Type: application/json"};
  auto def = Do("POST", "/t/schema",
                R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},)"
                R"("doc":{"type":"object","title":"附件","fieldType":"attachment"},)"
                R"("pics":{"type":"array","title":"图片","fieldType":"attachments"}}}})",
                rootToken, js);
  ASSERT_EQ(def.status, 200) << def.body;
  const std::string lib = "/core/fileServer/media/__project_id__/img";
  // doc and pics are JSON text and are pasted in unquoted; the id is placed inside quotes.
  auto row = [&](const std::string& id, const std::string& doc, const std::string& pics) {
    auto r = Do("POST", "/t/T/d", R"({"id":")" + id + R"(","name":"n","doc":)" + doc + R"(,"pics":)" + pics + "}",
                rootToken, js);
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
  };
  // One row covers both places an address can stand: x.png in the "url" of the single attachment,
  // y.png in the "response" of a list entry. Deleting the row must remove both files.
  row("r1", R"({"name":"x.png","url":")" + lib + R"(/x.png"})", R"([{"response":{"url":")" + lib + R"(/y.png"}}])");
  // The address ends at the folder img, which still holds kept.png when this row is deleted; a
  // recursive removal would take that file along.
  row("r2", R"({"name":"img","url":")" + lib + R"("})", "[]");
  row("r3", R"({"name":"kept.png","url":")" + lib + R"(/kept.png"})", "[]");
  // the address as the upload answers it, with the project's id: the write
  // stores it with the placeholder
  row("r4", R"({"name":"z.png","url":"/core/fileServer/media/)" + project + R"(/img/z.png"})", "[]");

  auto gone = Do("DELETE", "/t/T/d/r1?attachment=true", "", rootToken);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(Area() / "img" / "x.png"));
  EXPECT_FALSE(fs::exists(Area() / "img" / "y.png"));
  EXPECT_TRUE(Logged("彻底删除文件(img/x.png)"));
  auto folder = Do("DELETE", "/t/T/d/r2?attachment=true", "", rootToken);
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_TRUE(fs::is_directory(Area() / "img")) << "an attachment naming a folder removes nothing";
  EXPECT_TRUE(fs::exists(Area() / "img" / "kept.png"));
  ASSERT_EQ(Do("DELETE", "/t/T/d/r4?attachment=true", "", rootToken).status, 200);
  EXPECT_FALSE(fs::exists(Area() / "img" / "z.png"));
  // Without attachment=true the row goes and its file stays, although the row names it just as r1
  // named its own.
  ASSERT_EQ(Do("DELETE", "/t/T/d/r3", "", rootToken).status, 200);
  EXPECT_TRUE(fs::exists(Area() / "img" / "kept.png")) << "only when asked";
}

// The dialect becomes the suffix of the test's name, for which GoogleTest accepts letters, digits
// and underscores; a new value has to keep to that and be unique.
INSTANTIATE_TEST_SUITE_P(Dialects, MediaHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
