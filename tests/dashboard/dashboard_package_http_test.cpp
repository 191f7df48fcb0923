// Dashboard packages through the running server: the export streams the
// record first and then the project library's files it names (never the
// users' areas, never links), encrypted with a password; the imports
// unpack into the importing project's library, answer the record with that
// project put in, and refuse hostile or undecryptable packages and callers
// who may not make a dashboard, writing nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/ziparc/ziparc.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"
#include "tests/support/packages.h"

namespace {

namespace reldb = nb::service::reldb;
namespace entitys = nb::service::entitys;
namespace json = nb::json;
namespace fs = std::filesystem;
namespace support = nb::tests::support;
using nb::tests::packages::Bytes;
using nb::tests::packages::Central;
using nb::tests::packages::Package;
using nb::tests::packages::Peer;
using nb::tests::packages::ReadFile;
using nb::tests::packages::WriteFile;

// Import sends this boundary in the Content-Type header and also hands it to FormBody, so header
// and body have to agree on it.
constexpr const char* kBoundary = "nbDashboardPkg";
// The length is passed because the bytes contain zeros: built from the pointer alone, the string
// would end before the first zero, after three bytes. The export test compares it with the whole
// extra field of an encrypted entry.
const std::string kAE2 = std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11);

// Uses lstat, so a link reports its own mode and not its target's. A path that can't be read gives
// 0, which fails a comparison with 0644 or 0755. The mask keeps the setuid, setgid and sticky
// bits, so a match also shows that those are clear.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a server for one project database with the users kRoot and u1, next to a peer that serves
// packages for online imports. The second project, other, is just an id with a library folder: the
// fixture creates no database and no user rows for it.
class DashboardPackageHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("dpk");
    // A fatal assertion ends just the function it stands in, so a failed Start would otherwise
    // fall through to the inserts below.
    if (HasFatalFailure()) return;
    for (const char* id : {kRoot, "u1"}) {
      std::vector<entitys::User> u(1);
      u[0].ID = id;
      u[0].Name = std::string("name-") + id;
      u[0].Password = "$argon2id$not-a-real-hash";
      auto r = reldb::InsertAs(Db(), {}, project, u);
      ASSERT_TRUE(r) << r.error().Error();
    }
    other = project + "_p2";
    u1 = Token("u1");
  }
  void BeforeStart() override {
    ASSERT_TRUE(Db().CreateDB(project));
    ClearRedis();
  }
  void AfterStop() override { ClearRedis(); }
  // The keys carry the project's name and are removed both before the start and after the stop, so
  // cached login, user and role data doesn't pass from one run to another. The result is dropped
  // on purpose: a key that isn't there is no failure.
  void ClearRedis() { (void)Redis().Del({}, project + ":loginInfo", project + ":user", project + ":role"); }
  std::string ExtraConfig() override {
    const std::string files = (dir / "files").string();
    return "  FileServer: {FileServer: \"" + files + "\", MediaLibraryPath: media, UserFilesPath: userFiles}\n" +
           "FileServer: \"" + files + "\"\nMediaLibraryPath: media\nUserFilesPath: userFiles\n" +
           "Fetch: {AllowHosts: [\"127.0.0.1:" + std::to_string(peer.Port()) + "\"]}\n";
  }
  fs::path Library(const std::string& p) const { return dir / "files" / "media" / p; }

  // A request of the token's user on project p (this test's by default).
  support::Reply On(const std::string& p, const std::string& method, const std::string& path,
                    const std::string& token, const std::string& body = "", std::vector<std::string> headers = {}) {
    // The header names the project independently of the token, which lets a test pair one
    // project's token with another project.
    headers.push_back("x-request-project: " + (p.empty() ? project : p));
    return nb::tests::CoreHttpTest::Do(method, path, body, token, std::move(headers));
  }
  support::Reply Import(const std::string& p, const std::string& token, const std::string& archive,
                        const std::string& password = "", std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
    // The password goes into the query without escaping, so callers must pass one that needs none.
    // An empty password leaves the parameter out altogether.
    return On(p, "POST", "/dashboard/offlineImport" + (password.empty() ? "" : "?password=" + password), token,
              nb::tests::packages::FormBody(kBoundary, archive), std::move(headers));
  }
  support::Reply Online(const std::string& p, const std::string& token, const std::string& body,
                        std::vector<std::string> headers = {}) {
    return On(p, "POST", "/dashboard/onlineImport", token, body, std::move(headers));
  }
  // Every file (no folder) below the files root, relative to it.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator doesn't throw when the folder is missing: the loop is
    // skipped and the result is empty, so "no file written" also holds when the folder was never
    // made.
    for (auto it = fs::recursive_directory_iterator(dir / "files", ec); !ec && it != fs::end(it); it.increment(ec))
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir / "files").generic_string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Constructed with the fixture, hence before SetUp, so ExtraConfig can already ask for its port.
  Peer peer;
  std::string other, u1;
};

TEST_P(DashboardPackageHttp, AnExportCarriesTheRecordFirstAndAnImportPutsItsFilesIntoAnotherProject) {
  const fs::path lib = Library(project);
  // Three different sizes, so a mix-up between the two files called a.png shows in the
  // comparisons.
  const std::string data = Bytes(3000, 1), a = Bytes(500, 2), otherA = Bytes(700, 3);
  WriteFile(lib / "img" / "data.png", data);
  WriteFile(lib / "img" / "a.png", a);  // its name lies inside "data.png": taken too
  // The record names neither this path nor this folder, yet the file is expected in the package:
  // the match is on the bare file name, and "a.png" occurs inside "data.png".
  WriteFile(lib / "other" / "a.png", otherA);
  WriteFile(lib / "img" / "unused.png", "not named");
  // Has the same file name as the image the record names, so it is its place under userFiles that
  // keeps it out, not a missing match.
  WriteFile(lib / "userFiles" / "u1" / "data.png", "a user's own");
  // Would collide with the record's own entry name in the package. It is also checked after the
  // import back, to show that the import leaves it as it was.
  WriteFile(lib / "dashboard.json", "the library's own");
  fs::create_directories(lib / "linked");
  // One link to a file and one to a folder. Followed, they would add linked/data.png,
  // alias/data.png and alias/a.png to the entries expected below.
  fs::create_symlink(lib / "img" / "data.png", lib / "linked" / "data.png");
  fs::create_symlink(lib / "img", lib / "alias");

  // the body's project id is stored as the placeholder
  const std::string ref = "/core/fileServer/media/" + project + "/img/data.png";
  auto made = On("", "POST", "/dashboard", u1, R"({"name":"D1","remark":")" + ref + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["InsertedID"].get_string().value_or("");

  auto r = On("", "GET", "/dashboard/export/" + id + "?password=pw", u1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=" + id + ".zip");
  EXPECT_EQ(r.header("content-transfer-encoding"), "binary");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  const auto entries = Central(r.body);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    SCOPED_TRACE(e.name);
    // Bit 0 marks an encrypted entry and bit 3 sizes that follow the data, so 0x9 asks for both
    // and ignores the other flags.
    EXPECT_EQ(e.flags & 0x9u, 0x9u) << "encrypted, sizes after the data";
    EXPECT_EQ(e.method, 99u);
    EXPECT_EQ(e.crc, 0u);
    EXPECT_EQ(e.external, 0u) << "no mode bits recorded";
    EXPECT_EQ(e.extra, kAE2);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dashboard.json", "img/a.png", "img/data.png", "other/a.png"}))
      << "the record first, then the walk's order; no user area, link or the library's own dashboard.json";

  const fs::path unpacked = dir / "unpacked";
  auto got = nb::pkg::ziparc::UnpackBuffer(r.body, unpacked.string(), "pw", {});
  ASSERT_TRUE(got) << got.error().Error();
  auto record = json::Parse(ReadFile(unpacked / "dashboard.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["name"].get_string().value_or(""), "D1");
  // The export leaves the placeholder in place; the id is put in by the import, which is why one
  // package can serve different projects.
  EXPECT_EQ((*record)["remark"].get_string().value_or(""), "/core/fileServer/media/__project_id__/img/data.png")
      << "the record as stored";
  EXPECT_TRUE(ReadFile(unpacked / "img" / "data.png") == data);
  EXPECT_TRUE(ReadFile(unpacked / "other" / "a.png") == otherA);

  // into another project: its id in the record, the files at the same paths
  auto in = Import(other, Token("u1", other), r.body, "pw");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json()["name"].get_string().value_or(""), "D1");
  EXPECT_EQ(in.json()["remark"].get_string().value_or(""), "/core/fileServer/media/" + other + "/img/data.png");
  const fs::path into = Library(other);
  EXPECT_TRUE(ReadFile(into / "img" / "data.png") == data);
  EXPECT_TRUE(ReadFile(into / "img" / "a.png") == a);
  EXPECT_TRUE(ReadFile(into / "other" / "a.png") == otherA);
  // The package records no mode bits, so these modes are set on the importing side.
  for (const auto& f : {into / "img" / "data.png", into / "img" / "a.png", into / "other" / "a.png"})
    EXPECT_EQ(ModeOf(f), 0644u) << f;
  for (const auto& d : {into / "img", into / "other"}) EXPECT_EQ(ModeOf(d), 0755u) << d;
  EXPECT_FALSE(fs::exists(into / "dashboard.json")) << "the record is read in memory";

  // back into the exporting project: files replaced, the library's own record file kept
  WriteFile(lib / "img" / "a.png", "changed since");
  // The same package again, now with the exporting project's id put in, so the remark has to equal
  // the original ref.
  auto back = Import("", u1, r.body, "pw");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["remark"].get_string().value_or(""), ref);
  EXPECT_TRUE(ReadFile(lib / "img" / "a.png") == a);
  EXPECT_EQ(ReadFile(lib / "dashboard.json"), "the library's own");
  // A failed count becomes -1 and can't pass. The one row is the dashboard posted at the start of
  // the test.
  EXPECT_EQ(Db().CountWhere({}, project, "dashboard", "1 = 1", {}).value_or(-1), 1) << "an import stores no record";

  // without a password: deflate, no encryption
  auto plain = On("", "GET", "/dashboard/export/" + id, u1);
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto plainEntries = Central(plain.body);
  // Fatal on purpose: with an empty list the loop below would check nothing and pass.
  ASSERT_EQ(plainEntries.size(), 4u);
  for (const auto& e : plainEntries) {
    // Same mask as for the encrypted package: bit 0 is now clear, while the sizes still follow the
    // data.
    EXPECT_EQ(e.flags & 0x9u, 0x8u) << e.name;
    EXPECT_EQ(e.method, 8u) << e.name;
  }
}

// A caller without the right to view still gets 200, but the record is packed as "{}". An empty
// record names no files, so the library's files stay out of the package as well.
TEST_P(DashboardPackageHttp, AnExportOfWhatTheCallerMayNotViewPacksAnEmptyRecord) {
  std::vector<entitys::User> u(1);
  u[0].ID = "u2";
  u[0].Name = "name-u2";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, u));
  std::vector<entitys::Role> role(1);
  role[0].ID = "lists";
  role[0].Name = "lists";
  // The view entry is for X and not for the dashboard made below, so u2 has a view list that
  // doesn't contain it.
  role[0].Permission = R"(["dashboard_detailFilter","dashboard_X.view"])";
  role[0].Disabled = false;
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, role));
  std::vector<entitys::UserRole> link(1);
  link[0].UserId = "u2";
  link[0].RoleId = "lists";
  ASSERT_TRUE(reldb::InsertAs(Db(), {}, project, link));
  WriteFile(Library(project) / "secret.png", "named by the record");
  // The remark is a bare file name without a media path, which is enough for the file to be
  // packed.
  auto made = On("", "POST", "/dashboard", rootToken, R"({"name":"D1","remark":"secret.png"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["InsertedID"].get_string().value_or("");

  struct Case {
    std::string who, token;
    std::vector<std::string> headers;
    std::vector<std::string> entries;
  };
  int round = 0;
  for (const auto& k : std::vector<Case>{
           {"u2, outside his view list", Token("u2"), {}, {"dashboard.json"}},
           {"a service's none skips the check", tokens.Of("", project, "spm"),
            {"Request-Type: service", "Request-Token: none"}, {"dashboard.json", "secret.png"}},
           {"root", rootToken, {}, {"dashboard.json", "secret.png"}}}) {
    SCOPED_TRACE(k.who);
    auto r = On("", "GET", "/dashboard/export/" + id, k.token, "", k.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& e : Central(r.body)) names.push_back(e.name);
    EXPECT_EQ(names, k.entries);
    // Each case unpacks into a folder of its own (unpacked-1, unpacked-2 and so on), so a
    // dashboard.json left by an earlier case can't be read by mistake.
    const fs::path out = dir / ("unpacked-" + std::to_string(++round));
    ASSERT_TRUE(nb::pkg::ziparc::UnpackBuffer(r.body, out.string(), "", {}));
    // Compares two conditions: the record is "{}" exactly when it is the sole entry. For u2 both
    // sides are true; for root both are false, as secret.png makes two entries.
    EXPECT_EQ(ReadFile(out / "dashboard.json") == "{}", names.size() == 1) << ReadFile(out / "dashboard.json");
  }
  // a user's "Request-Token: none" is no service call; no token is no caller
  auto none = On("", "GET", "/dashboard/export/" + id, Token("u2"), "", {"Request-Type: service", "Request-Token: none"});
  EXPECT_EQ(Central(none.body).size(), 1u);
  EXPECT_EQ(On("", "GET", "/dashboard/export/" + id, "").status, 401);
}

// Nothing is put into the library beforehand, so an empty Files() after each refusal means that
// the import left nothing behind. Keep it that way when adding cases.
TEST_P(DashboardPackageHttp, RefusedPackagesWriteNothing) {
  const std::string record = R"({"name":"D9","remark":"/media/__project_id__/ok.txt"})";
  const std::string locked = Package({{"dashboard.json", record}, {"ok.txt", "fine"}}, "pw");
  const std::string plain = Package({{"dashboard.json", record}, {"ok.txt", "fine"}}, "");
  struct Case {
    const char* what;
    std::string archive, password, detail;
  };
  // In several cases ok.txt stands before the refused entry, so a check made entry by entry while
  // writing would leave it on disk. The backslash case expects the message to show userFiles/u9/x,
  // the form with the leading "./" dropped and the separators turned round.
  for (const auto& k : std::vector<Case>{
           {"no password", locked, "", "Open err: zip: invalid password"},
           {"wrong password", locked, "nope", "zip: invalid password"},
           {"a plain package under a password", plain, "pw", "zip: decryption error"},
           {"a name leaving the library", Package({{"ok.txt", "fine"}, {"../evil.txt", "evil"}, {"dashboard.json", record}}, ""), "", "unsafe entry name"},
           {"a user's area", Package({{"ok.txt", "fine"}, {"userFiles/u9/x", "evil"}, {"dashboard.json", record}}, ""), "", "userFiles/u9/x"},
           {"a user's area, spelt with \\", Package({{"ok.txt", "fine"}, {"./userFiles\\u9\\x", "evil"}}, ""), "", "userFiles/u9/x"},
           {"no zip", "hello, not a zip at all", "", "zip: not a valid zip file"}}) {
    SCOPED_TRACE(k.what);
    auto r = Import("", u1, k.archive, k.password);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), 120050008) << r.body;
    EXPECT_NE(r.body.find(k.detail), std::string::npos) << r.body;
    EXPECT_EQ(Files(), std::vector<std::string>{}) << "no file written";
  }
  // Where the entry would land if it were followed: "../evil.txt" from media/<project> leads to
  // media/evil.txt.
  EXPECT_FALSE(fs::exists(dir / "files" / "media" / "evil.txt"));
  EXPECT_FALSE(fs::exists(Library(project) / "userFiles"));
  EXPECT_FALSE(fs::exists(Library(project) / "ok.txt")) << "an entry before the refused one stays unwritten";

  // a package without its record keeps its files and answers the read's error
  auto bare = Import("", u1, Package({{"ok.txt", "fine"}}, ""));
  EXPECT_EQ(bare.status, 400) << bare.body;
  EXPECT_EQ(bare.code(), 400) << bare.body;
  EXPECT_NE(bare.body.find("dashboard.json"), std::string::npos) << bare.body;
  EXPECT_EQ(ReadFile(Library(project) / "ok.txt"), "fine");
  // One record that is not valid JSON and one whose name has the wrong type; both get the same
  // answer as a missing record.
  for (const std::string bad : {"{", R"({"name":7})"}) {
    auto r = Import("", u1, Package({{"dashboard.json", bad}}, ""));
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
    EXPECT_EQ(r.code(), 400) << bad << " " << r.body;
  }
  // no form file
  auto noFile = On("", "POST", "/dashboard/offlineImport", u1, "{}");
  EXPECT_EQ(noFile.status, 400) << noFile.body;
}

TEST_P(DashboardPackageHttp, OnlyACallerWhoMayMakeADashboardImportsOne) {
  const std::string record = R"({"name":"D5"})";
  const std::string pkg = Package({{"dashboard.json", record}, {"img/n.png", "new"}}, "");
  // a path naming the project and a password with a quote: both as sent, not rewritten as bodies are
  const std::string quoted = "p'w";
  // The second route contains the project's id. If the url were rewritten with the placeholder as
  // stored bodies are, the request would miss this route and the import would fail.
  peer.Serve({{"/pkg", Peer::Answer("200 OK", pkg)},
              {"/" + project + "/locked", Peer::Answer("200 OK", Package({{"dashboard.json", record}}, quoted))},
              {"/gone", Peer::Answer("404 Not Found", "no such package")}});
  const std::string at = "http://127.0.0.1:" + std::to_string(peer.Port());
  // The url is pasted into the JSON without escaping, so it must hold no quote or backslash. The
  // empty password has to work like none at all, since /pkg is a plain package.
  auto body = [](const std::string& url) { return R"({"url":")" + url + R"(","id":"x","password":""})"; };

  // the create's checks refuse each road alike, before anything is read
  struct Refused {
    const char* what;
    std::string token;
    long status;
    // A negative code means that just the status is compared.
    std::int64_t code;
  };
  for (const auto& k : std::vector<Refused>{{"no token", "", 401, 100010002},
                                            {"another project's token", Token("u1", other), 401, -1},
                                            {"a token that does not verify", u1 + "x", 401, -1}}) {
    SCOPED_TRACE(k.what);
    // The offline import, the online import and the plain create are all sent before the loop body
    // runs, and they must give the same answer for the same token.
    for (auto r : {Import("", k.token, pkg), Online("", k.token, body(at + "/pkg")),
                   On("", "POST", "/dashboard", k.token, record)}) {
      EXPECT_EQ(r.status, k.status) << r.body;
      if (k.code >= 0) {
        EXPECT_EQ(r.code(), k.code) << r.body;
      }
    }
  }
  EXPECT_EQ(Files(), std::vector<std::string>{}) << "nothing unpacked";
  EXPECT_EQ(peer.Requests(), 0) << "nothing fetched";
  EXPECT_TRUE(store->Rows("dashboard").empty()) << "no dashboard made";

  // another platform service's call may
  auto service = Import("", tokens.Of("", project, "spm"), pkg, "", {"Request-Type: service"});
  ASSERT_EQ(service.status, 200) << service.body;
  EXPECT_EQ(ReadFile(Library(project) / "img" / "n.png"), "new");

  auto ok = Online("", u1, body(at + "/pkg"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["name"].get_string().value_or(""), "D5");
  auto raw = Online("", u1, R"({"url":")" + at + "/" + project + R"(/locked","password":")" + quoted + R"("})");
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.json()["name"].get_string().value_or(""), "D5");
  // Taken after the two successful fetches and before /gone, so that the final comparison counts
  // from here.
  const int seen = peer.Requests();
  auto gone = Online("", u1, body(at + "/gone"));
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.code(), 120050005) << gone.body;
  EXPECT_NE(gone.body.find("404 Not Found"), std::string::npos) << gone.body;
  struct Bad {
    std::string body;
    std::int64_t code;
  };
  // The first two bodies parse but name an address that may not be fetched: localhost isn't the
  // listed spelling, although the port is the peer's, and file is no web address. The last two
  // give no usable url, one lacking the field and one being broken JSON, and get a different code.
  for (const auto& k : std::vector<Bad>{{body("http://localhost:" + std::to_string(peer.Port()) + "/pkg"), 120050005},
                                        {body("file:///etc/passwd"), 120050005},
                                        {R"({"id":"x"})", 100020001},
                                        {"{", 100020001}}) {
    SCOPED_TRACE(k.body);
    auto r = Online("", u1, k.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), k.code) << r.body;
  }
  // The one extra request is /gone, which did reach the peer and got its 404. The localhost case
  // would have raised the count too, as it points at the same port.
  EXPECT_EQ(peer.Requests(), seen + 1) << "only the listed address was fetched";
}

// The Archive settings bound the unpack of an import.
class DashboardPackageBoundsHttp : public DashboardPackageHttp {
 protected:
  std::string ExtraConfig() override {
    return DashboardPackageHttp::ExtraConfig() + "Archive: {MaxEntries: 3, MaxEntryMB: 1}\n";
  }
};

TEST_P(DashboardPackageBoundsHttp, AnImportStopsAtTheArchiveSettings) {
  const std::string record = R"({"name":"D7"})";
  struct Case {
    const char* what;
    std::string archive, detail;
  };
  // Each archive is just past one limit: four entries against 3, and 1048577 bytes against
  // 1048576. The expected messages say that the archive has more than 3 entries, and that it
  // exceeds 1048576 bytes once unpacked.
  for (const auto& k : std::vector<Case>{
           {"four entries", Package({{"dashboard.json", record}, {"a", "1"}, {"b", "2"}, {"c", "3"}}, ""),
            "压缩包条目超过3个"},
           {"an entry past a MiB", Package({{"dashboard.json", record}, {"big.bin", std::string((1 << 20) + 1, 'x')}}, ""),
            "压缩包解压后超过1048576字节"}}) {
    SCOPED_TRACE(k.what);
    auto r = Import("", u1, k.archive);
    EXPECT_EQ(r.code(), 120050008) << r.body;
    EXPECT_NE(r.body.find(k.detail), std::string::npos) << r.body;
    // Holds although acceptable entries come before the one that breaks the limit.
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
  // Exactly three entries, so the limit is inclusive and dashboard.json counts towards it. Two
  // files result, because the record is not written to the library.
  auto ok = Import("", u1, Package({{"dashboard.json", record}, {"a", "1"}, {"b", "2"}}, ""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Files().size(), 2u);
}

// The parameter doubles as the test name's suffix, so values must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, DashboardPackageBoundsHttp, ::testing::Values("sqlite"),
                         [](const auto& i) { return i.param; });

// Runs each of this fixture's tests once per database, so the server has to give the same answers
// on all three.
INSTANTIATE_TEST_SUITE_P(Dialects, DashboardPackageHttp, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& i) { return i.param; });

}  // namespace
