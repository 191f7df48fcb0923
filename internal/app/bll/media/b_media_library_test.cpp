// The media library's logic on a real SQLite store and a private folder:
// the mapping of library paths with its refusals, the write guards, the
// row delete's attachment removal, the component logic's media files,
// categories, and the chunk form's readers.

#include "internal/app/bll/media/b_media_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/media/b_media_library_recycled.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/m_media_library.h"
#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/role_store_for_test.h"

namespace nb::internal::app::bll {
namespace {

namespace fs = std::filesystem;
using nb::pkg::filex::Leaf;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string, so comparing with non-empty content also proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary tree next to the test database. The file server's root is the
// "data" folder inside it, so whatever a test puts directly under root lies outside the server and
// shows whether a path escaped. The logic member uses settings that forbid changes to the built-in
// area; tests that need other settings build their own through Make.
class MediaLogic : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before db is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    std::string tmpl = (fs::temp_directory_path() / "media_logic_XXXXXX").string();
    // mkdtemp fills in the X characters within the string itself, so root is assigned only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // With these settings project p1 lives in data/media/p1, the personal folder of u1 in
    // data/media/p1/userFiles/u1, and the built-in area, shared by the projects, in data/default.
    conf = {.FileServer = (root / "data").string(), .MediaLibraryPath = "media", .SystemDefaultMediaLibrary = "default",
            .SystemDefaultMediaLibraryMod = false, .UserFilesPath = "userFiles"};
    logic = Make(conf);
    fs::create_directories(Area());
    fs::create_directories(root / "data" / "default" / "icons");
    std::ofstream(root / "data" / "default" / "icons" / "b.svg") << "<svg/>";
  }
  void TearDown() override {
    // remove_all deletes symbolic links as links, so the ones some tests create are not followed.
    fs::remove_all(root);
    Store::TearDown();
  }
  // Builds a second library over the same database and folders, so a test can change one setting
  // and compare the behaviour on the same files.
  std::shared_ptr<MediaLibrary> Make(const MediaSettings& c) {
    auto m = MediaLibrary::New({.FileServer = std::make_shared<nb::pkg::fileserver::LocalHostFileServer>(),
                                .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)}),
                                .Conf = c});
    EXPECT_TRUE(m);
    return *m;
  }
  fs::path Area() const { return root / "data" / "media" / "p1"; }

  fs::path root;
  MediaSettings conf;
  std::shared_ptr<MediaLibrary> logic;
};

// Checks the mapping from the paths a client names to paths on disk, both for those that stay in
// their area and for those that must be refused.
TEST_P(MediaLogic, LibraryPathsMapIntoTheirAreaOrAreRefused) {
  const std::string data = (root / "data").string();
  struct Case {
    std::string project, user, path;
    std::string want;  // "" for 120100021
  };
  // The special names count only as a whole first component: "x/我的文件" is an ordinary folder, while
  // "内置资源x" is refused. A leading slash means the project's area, so "/etc/passwd" lands below it.
  // Naming userFiles directly is refused, also when it only appears after cleaning, as in
  // "a/../userFiles". The project and user ids are checked as well, since they become folder
  // names.
  const std::vector<Case> cases = {
      {"p1", "u1", "", data + "/media/p1"},
      {"p1", "u1", "/", data + "/media/p1"},
      {"p1", "u1", "img/a.png", data + "/media/p1/img/a.png"},
      {"p1", "u1", "我的文件", data + "/media/p1/userFiles/u1"},
      {"p1", "u2", "我的文件", data + "/media/p1/userFiles/u2"},
      {"p1", "u1", "我的文件/驱动模板/x.json", data + "/media/p1/userFiles/u1/驱动模板/x.json"},
      {"p2", "u9", "内置资源/icons/b.svg", data + "/default/icons/b.svg"},
      {"p1", "u1", "x/我的文件", data + "/media/p1/x/我的文件"},
      {"p1", "u1", "/etc/passwd", data + "/media/p1/etc/passwd"},
      {"p1", "u1", "内置资源/../x", ""},
      {"p1", "u1", "我的文件/../../p2", ""},
      {"p1", "u1", "../p2", ""},
      {"p1", "u1", "..\\p2", ""},
      {"p1", "u1", "内置资源x", ""},
      {"p1", "u1", "我的文件abc", ""},
      {"p1", "u1", "userFiles/u2", ""},
      {"p1", "u1", "a/../userFiles", ""},
      {"..", "u1", "x", ""},
      {"", "u1", "x", ""},
      {"p1", "../u2", "我的文件", ""},
  };
  for (const auto& c : cases) {
    auto r = logic->convFilePath(c.project, c.user, c.path, Leaf::Follow);
    // An empty want stands for a refusal, so the accepted cases must always spell out the full
    // path.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path << " -> " << *r;
      EXPECT_EQ(r.error().Code, kCodeMediaNoDir) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Error();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
  // with an empty library folder the projects lie right under the root
  auto flat = Make({.FileServer = data, .MediaLibraryPath = "", .SystemDefaultMediaLibrary = "default", .UserFilesPath = "u"});
  // The empty setting drops its path segment altogether: the result is data/p1/a, with no doubled
  // slash.
  EXPECT_EQ(*flat->convFilePath("p1", "u1", "a", Leaf::Follow), data + "/p1/a");
}

// Covers two guards: one for the built-in area, which a setting can open, and one for the fixed
// folders of a user's own area.
TEST_P(MediaLogic, WriteGuardsCompareCleanedPaths) {
  struct Case {
    std::vector<std::string> paths;
    bool mod;
    std::int64_t code;  // 0: allowed
  };
  // One protected path is enough to refuse the whole list, even when it comes second. "x/内置资源" is
  // allowed because the name is not at the top.
  for (const auto& c : std::vector<Case>{{{"a", "内置资源/x"}, false, kCodeMediaBuiltin},
                                         {{"/内置资源/x"}, false, kCodeMediaBuiltin},
                                         {{"a", "内置资源/x"}, true, 0},
                                         {{"x/内置资源"}, false, 0}}) {
    auto m = conf;
    m.SystemDefaultMediaLibraryMod = c.mod;
    auto r = Make(m)->cannotModDefaultFiles(c.paths);
    EXPECT_EQ(r ? 0 : r.error().Code, c.code) << c.paths.back();
  }
  // The personal folder and its fixed subfolders are protected themselves, but not what lies in
  // them. The spellings with a trailing or doubled slash must give the same answer as the plain
  // one.
  for (const auto& [path, refused] : std::vector<std::pair<std::string, bool>>{{"我的文件", true},
                                                                              {"我的文件/自定义组件", true},
                                                                              {"我的文件/驱动模板/", true},
                                                                              {"我的文件//自定义组件", true},
                                                                              {"我的文件/自定义组件/a.js", false},
                                                                              {"我的文件/x", false}}) {
    auto r = logic->cannotModUserFiles(path);
    EXPECT_EQ(!r, refused) << path;
    if (!r) {
      EXPECT_EQ(r.error().Code, kCodeMediaUserFolder);
    }
  }
}

// The row delete removes one regular file of the project area, and nothing else.
TEST_P(MediaLogic, RowAttachmentRemovesOneFileOfTheProjectOnly) {
  fs::create_directories(Area() / "img" / "sub");
  fs::create_directories(Area() / "userFiles" / "u1");
  fs::create_directories(root / "data" / "media" / "p2");
  for (const auto& f : {Area() / "img" / "x.png", Area() / "img" / "y.png", Area() / "userFiles" / "u1" / "a.png",
                        root / "data" / "media" / "p2" / "keep.png"})
    std::ofstream(f) << "keep";
  // The link sits inside the project but points to a file of another project, so both the link and
  // its target have to survive the delete.
  fs::create_symlink(root / "data" / "media" / "p2" / "keep.png", Area() / "img" / "ln.png");
  struct Case {
    std::string path;
    fs::path file;  // what must be gone (or stay)
    bool removed;
  };
  // Where the path names a folder, or nothing at all, the case watches a file inside img that a
  // recursive delete would take along. In the other refused cases it watches the file or link that
  // the path leads to.
  const std::vector<Case> cases = {
      {"img/x.png", Area() / "img" / "x.png", true},
      {"img", Area() / "img" / "y.png", false},
      {"", Area() / "img" / "y.png", false},
      {"userFiles/u1/a.png", Area() / "userFiles" / "u1" / "a.png", false},
      {"../p2/keep.png", root / "data" / "media" / "p2" / "keep.png", false},
      {"../../default/icons/b.svg", root / "data" / "default" / "icons" / "b.svg", false},
      {"img/ln.png", Area() / "img" / "ln.png", false},
      {"img\\y.png", Area() / "img" / "y.png", false},
  };
  for (const auto& c : cases) {
    auto r = logic->Delete(ctx, "p1", "root", "127.0.0.1", c.path);
    EXPECT_EQ(static_cast<bool>(r), c.removed) << c.path;
    // symlink_status looks at the link itself. Plain exists would follow "ln.png" to its target
    // and miss that the link had been removed.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.file)), c.removed) << c.path;
  }
  EXPECT_EQ(Slurp(root / "data" / "media" / "p2" / "keep.png"), "keep");
  // The "img" case must not have removed the folder's subfolders either.
  EXPECT_TRUE(fs::is_directory(Area() / "img" / "sub"));
}

TEST_P(MediaLogic, MediaFilesOfTheComponentLogic) {
  // Calls go through the base interface, so this covers the functions as the component logic
  // reaches them.
  MediaFiles& seam = *logic;
  fs::create_directories(Area() / "img");
  std::ofstream(Area() / "img" / "a.png") << "png";
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "secret") << "secret";
  // a file by its URL; escapes are decoded once, before the check
  auto f = seam.GetFile("/core/fileServer/media/p1/img/a.png");
  ASSERT_TRUE(f) << f.error().Error();
  EXPECT_EQ(*nb::pkg::fileserver::ReadAll(**f), "png");
  // The addresses climb with plain dots, with percent-encoded dots and with encoded backslashes;
  // the last one lacks the file server's prefix.
  for (const auto& url : {"/core/fileServer/../outside/secret", "/core/fileServer/%2E%2E/outside/secret",
                          "/core/fileServer/media/p1/img/%5C..%5C..", "/etc/passwd"})
    EXPECT_FALSE(seam.GetFile(url)) << url;
  EXPECT_EQ(seam.GetFile("/core/fileServer/media/p1/img").error().Error(), "不支持获取文件夹");

  // The destination folder does not exist yet, so the copy also has to create it. The answer is
  // the bare name of the new file, not its path.
  auto copied = seam.copyFile("p1", "u1", "/core/fileServer/media/p1/img/a.png", "我的文件/自定义组件/c");
  ASSERT_TRUE(copied) << copied.error().Error();
  EXPECT_EQ(*copied, "a.png");
  EXPECT_EQ(Slurp(Area() / "userFiles" / "u1" / "自定义组件" / "c" / "a.png"), "png");
  EXPECT_FALSE(seam.copyFile("p1", "u1", "/core/fileServer/../outside/secret", "img"));
  // The refused copy must not have left a file of that name in the destination.
  EXPECT_FALSE(fs::exists(Area() / "img" / "secret"));

  // "cover" replaces a file, never a folder
  fs::create_directories(Area() / "c" / "component.json");
  // A folder takes the name that the save wants to use, and its inner file shows whether the
  // folder was replaced.
  std::ofstream(Area() / "c" / "component.json" / "inner") << "kept";
  auto content = nb::pkg::fileserver::FromBytes("{}");
  EXPECT_FALSE(seam.saveFile("p1", "u1", "c", "component.json", *content));
  EXPECT_EQ(Slurp(Area() / "c" / "component.json" / "inner"), "kept");
  auto other = nb::pkg::fileserver::FromBytes("{}");
  EXPECT_EQ(seam.saveFile("p1", "u1", "内置资源/c", "x.json", *other).error().Code, kCodeMediaBuiltin);
  auto evil = nb::pkg::fileserver::FromBytes("{}");
  // Here the file name does the climbing, not the folder: from data/media/p1/c, "../../p2.json"
  // would end up as data/media/p2.json, which is the path checked next.
  EXPECT_FALSE(seam.saveFile("p1", "u1", "c", "../../p2.json", *evil));
  EXPECT_FALSE(fs::exists(root / "data" / "media" / "p2.json"));
  auto ok = nb::pkg::fileserver::FromBytes("{\"a\":1}");
  ASSERT_TRUE(seam.saveFile("p1", "u1", "我的文件/自定义组件/c", "component.json", *ok));
  EXPECT_EQ(Slurp(Area() / "userFiles" / "u1" / "自定义组件" / "c" / "component.json"), "{\"a\":1}");

  // Lists everything the steps above left behind, so a change to an earlier step changes the
  // expected list too.
  auto all = seam.QueryAllFile(ctx, "p1", "u1", "");
  ASSERT_TRUE(all) << all.error().Error();
  std::vector<std::string> paths;
  for (const auto& e : *all) paths.push_back(e.Path + " " + e.FilePath);
  // Order matters in this comparison: the built-in files come first, then the user's own, then the
  // rest of the project. The user's files appear once, under their special name, and not again
  // under userFiles. Each entry pairs the client's path with its address on the file server.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "内置资源/icons/b.svg /core/fileServer/default/icons/b.svg",
                       "我的文件/自定义组件/c/a.png /core/fileServer/media/p1/userFiles/u1/自定义组件/c/a.png",
                       "我的文件/自定义组件/c/component.json /core/fileServer/media/p1/userFiles/u1/自定义组件/c/component.json",
                       "c/component.json/inner /core/fileServer/media/p1/c/component.json/inner",
                       "img/a.png /core/fileServer/media/p1/img/a.png"}));
}

// Runs saveFile and copyFile over the same folders, because each of them writes and both have to
// refuse with the same code.
TEST_P(MediaLogic, ComponentWritesStayInTheAreaTheirFolderNames) {
  MediaFiles& seam = *logic;
  fs::create_directories(Area() / "img");
  std::ofstream(Area() / "img" / "a.png") << "png";
  fs::create_directories(root / "outside");
  // The link is inside the project but leads out of the server's root, so "out/s" contains no dots
  // and only resolving the link reveals the escape.
  fs::create_symlink(root / "outside", Area() / "out");
  struct Case {
    std::string folder;
    std::int64_t code;
    fs::path unwritten;  // the folder a write would have made
  };
  // Several of the unwritten folders are what a plain text replacement would produce: "我的文件abc"
  // would turn into userFiles/u1abc, and "内置资源x" into defaultx. "../../../s" climbs from
  // data/media/p1 to the temporary root.
  const std::vector<Case> cases = {
      {"我的文件/../../u2/s", kCodeMediaNoDir, Area() / "userFiles" / "u2" / "s"},
      {"我的文件abc/s", kCodeMediaNoDir, Area() / "userFiles" / "u1abc" / "s"},
      {"../../../s", kCodeMediaNoDir, root / "s"},
      {"userFiles/u2/s", kCodeMediaNoDir, Area() / "userFiles" / "u2" / "s"},
      {"out/s", kCodeMediaNoDir, root / "outside" / "s"},
      {"内置资源/icons/s", kCodeMediaBuiltin, root / "data" / "default" / "icons" / "s"},
      {"内置资源x/s", kCodeMediaBuiltin, root / "data" / "defaultx" / "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto content = nb::pkg::fileserver::FromBytes("{}");
    auto saved = seam.saveFile("p1", "u1", c.folder, "component.json", *content);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Code, c.code);
    auto copied = seam.copyFile("p1", "u1", "/core/fileServer/media/p1/img/a.png", c.folder);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().Code, c.code);
    // A folder created before the refusal would show up here even if no file had been written into
    // it.
    EXPECT_FALSE(fs::exists(c.unwritten));
  }
  // the same folders are open while the built-in area may be changed
  auto mod = conf;
  mod.SystemDefaultMediaLibraryMod = true;
  auto open = Make(mod);
  auto content = nb::pkg::fileserver::FromBytes("{}");
  ASSERT_TRUE(open->saveFile("p1", "u1", "内置资源/icons/s", "component.json", *content));
  EXPECT_EQ(Slurp(root / "data" / "default" / "icons" / "s" / "component.json"), "{}");
  auto other = nb::pkg::fileserver::FromBytes("{}");
  // With the setting on, the built-in guard no longer answers for this name, so the path check
  // refuses it with its own code. With the setting off, the same folder gave the built-in code
  // above.
  EXPECT_EQ(open->saveFile("p1", "u1", "内置资源x/s", "component.json", *other).error().Code, kCodeMediaNoDir);
  EXPECT_FALSE(fs::exists(root / "data" / "defaultx"));
}

// Every file as (path, content or link target), the tree below root, links
// not followed: what a refused request must leave as it was.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // By default this iterator does not descend into links to folders, so a linked folder appears as
  // a single entry.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      // Recording the target means that a link pointed elsewhere, or replaced by a real file,
      // changes the snapshot.
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      // Folders get an entry of their own, so an empty one left by a refused request is noticed as
      // well.
      out[rel] = "/";
    } else {
      out[rel] = Slurp(it->path());
    }
  }
  return out;
}

// Builds an archive with one entry in memory; the writer hands its bytes to the callback, which
// appends them.
std::string ZipWith(const std::string& name, const std::string& data) {
  std::string zip;
  nb::pkg::ziparc::Writer w([&](std::string_view b) -> errors::Result<void> {
    zip.append(b);
    return {};
  });
  EXPECT_TRUE(w.Add(name, data));
  // A zip archive ends with its central directory, so the string is complete only after Close.
  EXPECT_TRUE(w.Close());
  return zip;
}

// Each route of the library with each path that leaves its area: refused as
// "未找到此目录" and nothing on disk changes, the routes that read the area
// prefix literally (archives, chunk prepare) included.
TEST_P(MediaLogic, EveryRouteRefusesPathsLeavingTheirArea) {
  // This folder stands beside the server's root, and both links created below lead into it: one
  // from the project's area, one from the personal folder of u1.
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(Area() / "img");
  fs::create_directories(Area() / "x");
  fs::create_directories(Area() / "userFiles" / "u1");
  fs::create_directories(Area() / "userFiles" / "u2");
  fs::create_directories(root / "data" / "media" / "p2");
  std::ofstream(Area() / "img" / "a.png") << "png";
  fs::create_directory_symlink(outside, Area() / "lnk");
  fs::create_directory_symlink(outside, Area() / "userFiles" / "u1" / "lnk");
  // an archive wherever a hostile path could lead an unpack to
  const std::string zip = ZipWith("z.txt", "z");
  // With a real archive at these places, a route that did follow the path would find something to
  // unpack, copy or delete. The refusal then cannot simply come from a missing file.
  for (const auto& at : {outside, Area() / "x", Area() / "userFiles" / "u2", root / "data" / "media" / "p2",
                         root / "data" / "default", root / "data"})
    std::ofstream(at / "a.zip", std::ios::binary) << zip;
  std::ofstream(outside / "keep") << "keep";

  auto recycled = *MediaLibraryRecycled::New({.Model = *model::MediaLibraryRecycled::New(db), .Conf = conf});
  Caller c;
  c.Ctx = ctx;
  c.ProjectID = "p1";
  c.UserID = "u1";
  using Route = std::function<errors::Result<void>(const std::string&)>;
  // Drops the value of a result and keeps its error, so routes with different return types fit
  // into one table.
  auto done = [](auto r) -> errors::Result<void> {
    if (!r) return errors::Err(r.error());
    return {};
  };
  // Each route varies only the path under test; the other arguments are valid ones, such as the
  // existing "img/a.png", so a refusal can be put down to that path.
  const std::vector<std::pair<std::string, Route>> routes = {
      {"list", [&](const std::string& p) { return done(logic->Query(ctx, "p1", "u1", p)); }},
      {"upload", [&](const std::string& p) { return done(logic->Upload(c, p, "", "f.txt", "f")); }},
      {"mkdir", [&](const std::string& p) { return logic->MkDir(c, p, "d"); }},
      {"rename from", [&](const std::string& p) { return logic->RenameFile(c, p, "img/r.png"); }},
      {"rename to", [&](const std::string& p) { return logic->RenameFile(c, "img/a.png", p + "/r.png"); }},
      {"move from", [&](const std::string& p) { return logic->MoveFile(c, p, "img"); }},
      {"move to", [&](const std::string& p) { return logic->MoveFile(c, "img/a.png", p + "/m.png"); }},
      {"copy from", [&](const std::string& p) { return logic->CopyFile(c, p + "/a.zip", "img"); }},
      {"copy to", [&](const std::string& p) { return logic->CopyFile(c, "img/a.png", p); }},
      {"delete", [&](const std::string& p) { return logic->Delete(c, p + "/a.zip", true); }},
      {"uploadCompress", [&](const std::string& p) { return logic->UploadCompressFile(c, p, "a.zip", zip); }},
      {"decompress", [&](const std::string& p) { return logic->CompressFile(c, p + "/a.zip"); }},
      {"prepare", [&](const std::string& p) { return done(recycled->VerifyContentHash(ctx, "p1", "u1", p, "h", 1)); }},
  };
  // These leave by dots, by backslashes, through a link, by naming userFiles directly, or by a
  // name that merely begins like the built-in area.
  const std::vector<std::string> hostile = {"../p2",   "内置资源/../x", "我的文件/../../p2", "..\\p2",  "userFiles/u2",
                                            "lnk/sub", "内置资源x",     "../../default",     "/../../.."};
  // only where "我的文件" is the caller's own folder does this lead out
  const std::string ownLink = "我的文件/lnk/sub";
  // To these routes the special names are ordinary folder names, so ownLink does not lead through
  // the link for them and is left out of their list.
  const std::set<std::string> literal = {"uploadCompress", "decompress", "prepare"};
  // the routes that go into the folder they are given (the link itself,
  // renamed or removed, is an object of the project)
  const std::set<std::string> into = {"list", "upload", "uploadCompress", "copy to", "prepare"};
  // the built-in area's own guards answer first for a path that names it
  const std::map<std::string, std::int64_t> guarded = {
      {"upload", kCodeMediaBuiltin},    {"mkdir", kCodeMediaBuiltin},     {"rename from", kCodeMediaBuiltin},
      {"rename to", kCodeMediaBuiltin}, {"move from", kCodeMediaBuiltin}, {"move to", kCodeMediaBuiltin},
      {"copy from", kCodeMediaBuiltin}, {"copy to", kCodeMediaBuiltin},   {"delete", kCodeMediaUserFolder}};
  // Taken once for the whole loop: since all calls must be refused, the tree has to equal this
  // same snapshot after each of them.
  const auto before = Snapshot(root);
  for (const auto& [route, call] : routes) {
    auto paths = hostile;
    if (!literal.contains(route)) paths.push_back(ownLink);
    if (into.contains(route)) paths.push_back("lnk");
    for (const auto& path : paths) {
      SCOPED_TRACE(route + " " + path);
      auto r = call(path);
      ASSERT_FALSE(r);
      // Which code is expected depends on route and path. "内置资源x" gives upload the built-in code
      // but list the "no directory" one, as list has no such guard. "内置资源/../x" no longer names
      // the area once cleaned, so it gets the "no directory" code on each route.
      const bool builtin = path.starts_with("内置资源") && !path.starts_with("内置资源/..") && guarded.contains(route);
      EXPECT_EQ(r.error().Code, builtin ? guarded.at(route) : kCodeMediaNoDir) << r.error().Error();
      // Compared after each call rather than at the end, so a failure names the route and path
      // that caused it.
      EXPECT_EQ(Snapshot(root), before);
    }
  }
  // the same routes do write when the path stays inside: an area name is
  // a plain folder of the project to the archive routes
  ASSERT_TRUE(logic->UploadCompressFile(c, "内置资源", "a.zip", zip));
  // The file lands in a folder of that name inside the project, not in data/default, where the
  // same name leads on other routes.
  EXPECT_EQ(Slurp(Area() / "内置资源" / "z.txt"), "z");
  ASSERT_TRUE(logic->CompressFile(c, "x/a.zip"));
  // This route unpacks into a new folder named after the archive, here "a" beside "a.zip", while
  // the upload above unpacked straight into the folder it was given.
  EXPECT_EQ(Slurp(Area() / "x" / "a" / "z.txt"), "z");
  ASSERT_TRUE(logic->MkDir(c, "我的文件", "d"));
  EXPECT_TRUE(fs::is_directory(Area() / "userFiles" / "u1" / "d"));
  // The file behind the links must also have survived the calls that were allowed to write.
  EXPECT_EQ(Slurp(outside / "keep"), "keep");
}

// A route that fails on the disk answers the client's own names, never the
// folders of the server.
TEST_P(MediaLogic, DiskFailuresNameNoFolderOfTheServer) {
  fs::create_directories(Area() / "img");
  std::ofstream(Area() / "f.txt") << "f";
  std::ofstream(Area() / "img" / "a.png") << "png";
  Caller c;
  c.Ctx = ctx;
  c.ProjectID = "p1";
  c.UserID = "u1";
  // Each call uses a path that is allowed but fails on the disk, for example by treating the file
  // "f.txt" as a folder. The refusals of the path check are not what is tested here.
  const std::vector<std::pair<std::string, std::function<errors::Result<void>()>>> failing = {
      {"mkdir below a file", [&] { return logic->MkDir(c, "f.txt", "d"); }},
      {"move over nothing", [&] { return logic->MoveFile(c, "img/none.png", "img/b.png"); }},
      {"delete of nothing", [&] { return logic->Delete(c, "img/none.png", true); }},
      {"list of a file", [&] {
         // Query returns a list, so only its error is passed on to fit the table.
         auto r = logic->Query(ctx, "p1", "u1", "f.txt/x");
         return r ? errors::Result<void>{} : errors::Result<void>(errors::Err(r.error()));
       }},
  };
  for (const auto& [what, call] : failing) {
    auto r = call();
    ASSERT_FALSE(r) << what;
    // Two searches are needed: a message could leave out the absolute root and still show the
    // layout below it.
    EXPECT_EQ(r.error().Error().find(root.string()), std::string::npos) << what << ": " << r.error().Error();
    EXPECT_EQ(r.error().Error().find("media/p1"), std::string::npos) << what << ": " << r.error().Error();
  }
}

TEST_P(MediaLogic, RecycleBinOutline) {
  auto model = *model::MediaLibraryRecycled::New(db);
  // The loader below captures this map by reference, so entries can be added after an instance has
  // been made.
  std::map<std::string, json::Map> items;
  // Builds the recycle bin for a given server type, with or without a loader, over the same chunk
  // model and settings.
  auto make = [&](std::string type, bool withItems) {
    return *MediaLibraryRecycled::New({.Model = model,
                                       .Conf = conf,
                                       .FileServerType = std::move(type),
                                       .Items = withItems ? RecycledItems([&](const logger::Context&, const std::string&,
                                                                              const std::string& id) -> errors::Result<json::Map> {
                                         auto it = items.find(id);
                                         // An unknown id gives an empty map rather than an error,
                                         // which is also what Delete and Recovery see without a
                                         // loader.
                                         return it == items.end() ? json::Map{} : it->second;
                                       })
                                                          : RecycledItems{},
                                       .Logs = *LogWriter::New({.LogModel = *model::Log::New(db)})});
  };
  // the store keeps nothing: every item reads empty
  auto empty = make("", false);
  // Without a loader the item has no members, so Delete stops at the first one it needs; Recovery
  // below stops at the name in the same way.
  EXPECT_EQ(empty->Delete(ctx, project, "x").error().Error(), "未查询到要删除文件的实际地址");
  EXPECT_EQ(empty->Delete(ctx, project, "x").error().Code, kCodeRecycled);
  EXPECT_EQ(empty->Recovery(ctx, project, "u1", "1.2.3.4", "x").error().Error(), "未查询到要恢复文件的原名称");
  // This server type returns before the item's members are read, so even an empty item succeeds.
  EXPECT_TRUE(make("minio", false)->Delete(ctx, project, "x"));

  const fs::path data = root / "data";
  fs::create_directories(data / "bin");
  fs::create_directories(data / "media" / "p1" / "img");
  std::ofstream(data / "bin" / "r1") << "restored";
  std::ofstream(data / "media" / "p1" / "img" / "a.PNG") << "a";
  // With "a.PNG" and "a_1.png" both taken, the restore has to go on to number 2. The ending in the
  // new name is in lower case.
  std::ofstream(data / "media" / "p1" / "img" / "a_1.png") << "a1";
  std::ofstream(root / "outside") << "keep";
  items["r1"] = {{"name", json::Value("a.PNG")}, {"beforePath", json::Value("media/p1/img/a.PNG")},
                 {"recycledPath", json::Value("bin/r1")}};
  // This item has its original path as a number, which must be told apart from a missing one.
  items["bad"] = {{"name", json::Value("a")}, {"beforePath", json::Value(1)}, {"recycledPath", json::Value("bin/r1")}};
  // The disk path exists but lies beside the server's root, so a delete that skipped the
  // containment check would really remove it.
  items["out"] = {{"newRealPath", json::Value((root / "outside").string())}};
  items["climb"] = {{"name", json::Value("a")}, {"beforePath", json::Value("../outside2")}, {"recycledPath", json::Value("bin/r1")}};
  auto bin = make("", true);
  EXPECT_EQ(bin->Recovery(ctx, project, "u1", "1.2.3.4", "bad").error().Error(), "要恢复文件的实际地址类型错误");
  // These refusals come before the rename and so leave "bin/r1" where it is, which the successful
  // restore further down depends on.
  EXPECT_EQ(bin->Recovery(ctx, project, "u1", "1.2.3.4", "climb").error().Code, kCodeMediaNoDir);
  EXPECT_FALSE(fs::exists(root / "outside2"));
  EXPECT_FALSE(bin->Delete(ctx, project, "out"));
  EXPECT_EQ(Slurp(root / "outside"), "keep");
  ASSERT_TRUE(bin->Recovery(ctx, project, "u1", "1.2.3.4", "r1"));
  // The restored content under this name shows that neither existing file was overwritten.
  EXPECT_EQ(Slurp(data / "media" / "p1" / "img" / "a_2.png"), "restored");
  // The file was moved, not copied, so the recycle bin no longer holds it.
  EXPECT_FALSE(fs::exists(data / "bin" / "r1"));
}

// A chunk counts as uploaded only once its record is stored: a record that
// cannot be written (created or updated) fails the upload, and a failed
// upload answers its own failure even when its record fails too.
TEST_P(MediaLogic, ChunkUploadFailsWhenItsRecordIsNotStored) {
  // Wraps the real store, so reads and writes work as usual until the hook below refuses one.
  auto counting = std::make_shared<model::testing_store::CountingClient>(db);
  bool refuse = false;
  counting->failWrite = [&](std::string_view table) -> errors::OptErr {
    // Only writes to the chunk table fail. The flag is captured by reference, so the test can
    // switch the failure on and off between calls.
    if (refuse && table == "media_library_file_chunk") return errors::New("chunk table refused");
    return std::nullopt;
  };
  auto chunks = *MediaLibraryRecycled::New({.Model = *model::MediaLibraryRecycled::New(counting), .Conf = conf});
  const fs::path folder = root / "data" / "media" / project / "up";
  // WriteChunk's open call creates the target file but not the folder it goes into.
  fs::create_directories(folder);
  // This call makes the store remember the catalog "up" for this project, user and hash. Without
  // it the writes below would use an empty catalog and miss the folder.
  ASSERT_TRUE(chunks->VerifyContentHash(ctx, project, "u1", "up", "h1", 4));
  // A valid chunk that is the whole file: four bytes from 0 to 4, with the name "f.bin_0" matching
  // file name and index.
  const MediaLibraryFileChunk chunk{.FileHash = "h1", .ChunkName = "f.bin_0", .ChunkNum = 1, .Start = 0, .End = 4,
                                    .Total = 4, .Index = 0, .FileName = "f.bin"};
  const std::map<std::string, std::vector<std::string>> bytes{{"chunk", {"abcd"}}};
  // Counts the chunks reported as uploaded. A failed query inside would look like 0, while 99
  // marks a call that itself failed and matches neither expected count.
  auto listed = [&] {
    auto p = chunks->VerifyContentHash(ctx, project, "u1", "up", "h1", 4);
    EXPECT_TRUE(p);
    return p ? p->first.size() : std::size_t(99);
  };

  refuse = true;
  // No row exists yet, so this exercises the path that creates one.
  auto created = chunks->WriteChunk(ctx, project, "u1", chunk, bytes);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Error().find("chunk table refused"), std::string::npos) << created.error().Error();
  EXPECT_EQ(listed(), 0u);
  EXPECT_GT(counting->finds.load(), 0) << "the chunk store is the one refusing";

  refuse = false;
  // Sending the same chunk again after the failure must work, as a client is expected to do.
  auto stored = chunks->WriteChunk(ctx, project, "u1", chunk, bytes);
  ASSERT_TRUE(stored) << stored.error().Error();
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(Slurp(folder / "f.bin"), "abcd");

  // the stored row is updated now, and that update fails as well
  refuse = true;
  auto updated = chunks->WriteChunk(ctx, project, "u1", chunk, bytes);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().Error().find("chunk table refused"), std::string::npos) << updated.error().Error();

  MediaLibraryFileChunk climbing = chunk;
  // The chunk name is changed along with the file name so that Validate still passes; otherwise
  // the call would end there and not reach the check of the target name.
  climbing.FileName = "..", climbing.ChunkName = ".._0";
  auto refused = chunks->WriteChunk(ctx, project, "u1", climbing, bytes);
  ASSERT_FALSE(refused);
  // The chunk table still refuses writes, so storing the FAILED row fails too, yet the answer is
  // the upload's own error and not the table's.
  EXPECT_EQ(refused.error().Error(), "切片目标文件名无效");
}

// Only the text after the last dot decides, in either case: "a.tar.gz" goes by "gz" and
// "archive.TGZ" by "tgz". A name that is nothing but an ending, such as ".png", still counts, and
// a name without a dot has no category.
TEST(MediaCategory, ByTheLastExtension) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"archive.TGZ", "compressed"}, {"pics.zip", "compressed"}, {"a.tar.gz", "compressed"}, {".png", "img"},
           {"README", "undefined"}, {"x.bmp", "undefined"}, {"x.bpm", "img"}, {"m.avl", "video"}, {"m.avi", "undefined"},
           {"f.woff2", "undefined"}, {"s.OPUS", "audio"}, {"d.xlx", "document"}, {"m.gltf", "3d"}, {"f.ttc", "font"}})
    EXPECT_EQ(fileCategory(name), want) << name;
}

TEST(MediaChunkForm, NumbersValidationAndFields) {
  // Covers each base prefix and the places an underscore may stand. The value 9223372036854775808
  // is one above the largest signed 64-bit number, so it reads as 0 instead of wrapping to a
  // negative.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"1234", 1234}, {"0x1f", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"1_000_000", 1000000},
           {"-5", -5}, {"1__0", 0}, {"_1", 0}, {"1_", 0}, {"abc", 0}, {"", 0}, {"9223372036854775808", 0},
           {"0x_ff", 255}})
    EXPECT_EQ(ParseIntBase(text), want) << text;
  // The valid starting point from which each case below departs.
  MediaLibraryFileChunk c{.ChunkName = "a.bin_2", .ChunkNum = 3, .Start = 0, .End = 10, .Total = 10, .Index = 2,
                          .FileName = "a.bin"};
  EXPECT_TRUE(c.Validate());
  struct Break {
    const char* what;
    std::function<void(MediaLibraryFileChunk&)> change;
  };
  // Each change is meant to break one rule only. The cases that alter the index also adjust the
  // chunk name, or the name check would fail first and hide whether the index range is tested.
  for (const auto& b : std::vector<Break>{{"name", [](auto& x) { x.ChunkName = "a.bin_1"; }},
                                          {"end before start", [](auto& x) { x.Start = 11; }},
                                          {"end past total", [](auto& x) { x.Total = 9; }},
                                          {"index past count", [](auto& x) { x.Index = 4, x.ChunkName = "a.bin_4"; }},
                                          {"negative", [](auto& x) { x.Index = -1, x.ChunkName = "a.bin_-1"; }},
                                          {"empty name", [](auto& x) { x.ChunkName = ""; }}}) {
    // Works on a copy, so one case does not carry over into the next.
    auto broken = c;
    b.change(broken);
    EXPECT_FALSE(broken.Validate()) << b.what;
    // ToEntity runs the same validation itself, so a broken chunk cannot become a row even if the
    // caller forgets to check.
    EXPECT_FALSE(broken.ToEntity("", "", "SUCCESS")) << b.what;
  }
  auto equalCount = c;
  // The upper limit is inclusive: index 3 with a count of 3 passes, while the 4 used above does
  // not.
  equalCount.Index = 3, equalCount.ChunkName = "a.bin_3";
  EXPECT_TRUE(equalCount.Validate());
  // Only an entirely empty form gives no chunk; the form below lacks several fields and is still
  // read.
  EXPECT_FALSE(GetChunkFromValue({}));
  auto read = GetChunkFromValue({{"fileHash", {"h", "ignored"}}, {"start", {"0x10"}}, {"chunkNum", {"0x3"}}, {"index", {"2"}}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->FileHash, "h");
  // The start accepts a base prefix, so "0x10" reads as 16.
  EXPECT_EQ(read->Start, 16);
  EXPECT_EQ(read->ChunkNum, 0);  // decimal only
  EXPECT_EQ(read->Index, 2);
}

// The tests of the fixture run once for each store named here, and the store's name becomes the
// last part of the test name.
INSTANTIATE_TEST_SUITE_P(Store, MediaLogic, ::testing::Values("sqlite"), [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace nb::internal::app::bll
