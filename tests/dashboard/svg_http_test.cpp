// The SVG symbol library through the running server: the built-in
// categories cached once listed, uploads of single files and of tar and
// zip archives into a project's category (only plain files, never outside
// it, never over an existing one), deletes by text, and the token on
// every write.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/core_http.h"

namespace {

namespace fs = std::filesystem;
namespace json = nb::json;
namespace support = nb::tests::support;

// The texts of a listing, each followed by ";".
std::string Texts(const support::Reply& r) {
  // A body that is no list gives an empty string, and an entry that is no text adds "?;", so
  // either shows up as a mismatch in the comparison. The list ["<svg a/>","<svg b/>"] becomes
  // "<svg a/>;<svg b/>;".
  std::string out;
  json::Value body = r.json();
  if (const json::Array* a = body.if_list())
    for (const auto& t : *a) out += t.get_string().value_or("?") + ";";
  return out;
}

void Put(const fs::path& p, const std::string& text) {
  // An ofstream makes no folders, so a missing parent would lose the file without any error here.
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the text can be
  // read by the server as soon as Put returns.
  std::ofstream(p, std::ios::binary) << text;
}

// A gzip-compressed tar of the entries: name, content, link target (a
// symbolic link when set).
struct TarEntry {
  // A set link decides the kind of the entry, and the content is then ignored.
  std::string name, content, link;
};
// Builds the archive in memory and returns its bytes, ready to be sent as an upload's content.
std::string TarGz(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The buffer is fixed at 1 MiB and libarchive does not grow it, so the compressed entries
  // together must fit.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      // Tar stores the size in the header ahead of the data, so it has to be set before
      // archive_write_header. A link has no data and needs none.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes the gzip filter and the end of the tar into buf and brings used to its final
  // value, so the result is cut out only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Writes the archive to the file at the given path and returns its bytes. A name ending in "/"
// becomes a folder entry, and its content is ignored.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& at) {
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z);
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // With the last argument 0 libzip neither copies nor frees the bytes. They are read in
    // zip_close, so the loop must bind the entries by reference and the caller's strings must live
    // until then.
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // Nothing is written to the path before zip_close, so the file is read back only after it.
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(at, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a server on a library folder below dir: BeforeStart fills the folder that ExtraConfig names
// in the configuration, and SetUp keeps the root token that the writes are sent with.
class SvgHttp : public nb::tests::CoreHttpTest {
 protected:
  void SetUp() override {
    Start("svg");
    // A fatal failure inside Start leaves only Start, so it has to be asked for here before the
    // token is used.
    if (HasFatalFailure()) return;
    root = rootToken;
  }
  void BeforeStart() override {
    // b.svg is made before a.svg, so a listing that starts with a.svg shows sorting and not the
    // order of creation.
    Put(dir / "svg" / "icons" / "b.svg", "<svg b/>");
    Put(dir / "svg" / "icons" / "a.svg", "<svg a/>");
    fs::create_directories(dir / "svg" / "empty");
    Put(dir / "svg" / "projects" / "other" / "x" / "p.svg", "<svg p/>");
  }
  std::string ExtraConfig() override { return "SVG: " + (dir / "svg").string() + "\n"; }

  // Where an upload to the category lands on disk, for checks that do not rely on the server's
  // answers.
  fs::path Category(const std::string& c) { return dir / "svg" / "projects" / project / c; }
  // Sends one file as a hand-made multipart form. The category goes into the path unescaped, so a
  // caller can send "%2e%2e" as it stands. The name must hold no quote and the content no "--XyZ"
  // line, since either would end its part early.
  support::Reply Upload(const std::string& category, const std::string& name, const std::string& content,
                        const std::string& token) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    return Do("POST", "/svg/" + category, body, token, {"Content-Type: multipart/form-data; boundary=XyZ"});
  }
  std::string root;
};

// The order of the requests is the test: the files of a built-in category can be asked for only
// after the categories were listed once.
TEST_P(SvgHttp, BuiltInCategoriesAreCachedOnceListed) {
  auto early = Do("GET", "/svg/icons/category/files", "", "");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.code(), 120130001) << early.body;
  EXPECT_NE(early.message().find("icons"), std::string::npos) << "the category fills the message: " << early.body;

  // This listing loads the texts that the file request below is answered from.
  auto names = Do("GET", "/svg/category", "", "");
  ASSERT_EQ(names.status, 200) << names.body;
  EXPECT_EQ(names.body, R"(["icons"])") << "no empty folder, never projects";
  // the texts in file-name order, from memory: a file removed now stays listed
  fs::remove(dir / "svg" / "icons" / "a.svg");
  EXPECT_EQ(Texts(Do("GET", "/svg/icons/category/files", "", "")), "<svg a/>;<svg b/>;");

  // The only project folder made in BeforeStart belongs to "other", so this project has none yet.
  auto none = Do("GET", "/svg/categoryProject", "", "");
  EXPECT_EQ(none.status, 400) << "a project without uploads has no folder: " << none.body;
}

TEST_P(SvgHttp, UploadsWriteOnlyNewPlainFilesInsideTheCategory) {
  struct Refused {
    const char* what;
    std::string category, name, token;
    // A status of 0 accepts any answer from 400 up, and a code of 0 is not checked.
    long status;
    std::int64_t code;
  };
  // "%20" arrives as a single space and counts as blank. "zip" is a known ending without a name
  // and a dot before it.
  const Refused refused[] = {
      {"no token", "cat", "Star.svg", "", 401, 100010002},
      {"another kind", "cat", "a.tgz", root, 400, 120100006},
      {"too short a name", "cat", "zip", root, 400, 120100006},
      {"a blank category", "%20", "a.svg", root, 400, 120100004},
      // refused by the router's path rules or by the folder rule alike
      {"a category leaving the project", "..", "a.svg", root, 0, 0},
      {"an escaped parent", "%2e%2e", "a.svg", root, 0, 0},
      {"an escaped separator", "a%2Fb", "a.svg", root, 0, 0},
  };
  for (const auto& r : refused) {
    auto got = Upload(r.category, r.name, "<svg/>", r.token);
    if (r.status) EXPECT_EQ(got.status, r.status) << r.what << " " << got.body;
    else EXPECT_GE(got.status, 400) << r.what << " " << got.body;
    if (r.code) { EXPECT_EQ(got.code(), r.code) << r.what << " " << got.body; }
  }
  // Holds only while no upload has succeeded, so the refused cases must run before the first good
  // one.
  EXPECT_FALSE(fs::exists(dir / "svg" / "projects" / project)) << "a refused upload wrote something";
  // The category ".." would resolve to the folder above the project's own, which is where this
  // file would appear.
  EXPECT_FALSE(fs::exists(dir / "svg" / "projects" / "a.svg"));

  // The ending is matched without regard to case, and the first upload makes the category's
  // folder.
  ASSERT_EQ(Upload("cat", "Star.SVG", "<svg star/>", root).status, 200);
  EXPECT_TRUE(fs::exists(Category("cat") / "Star.SVG")) << "the name as sent";
  struct stat st {};
  ASSERT_EQ(::stat((Category("cat") / "Star.SVG").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner reads and writes,
  // others only read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The second upload carries another text, so reading the file back tells a kept file from a
  // replaced one.
  auto again = Upload("cat", "Star.SVG", "<svg other/>", root);
  EXPECT_EQ(again.code(), 120090003) << again.body;
  std::ifstream in(Category("cat") / "Star.SVG");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<svg star/>") << "never overwritten";

  EXPECT_EQ(Do("GET", "/svg/categoryProject", "", "").body, R"(["cat"])");
  EXPECT_EQ(Texts(Do("GET", "/svg/cat/categoryProject/files", "", "")), "<svg star/>;");

  // deletes name the symbol by its text; an unknown text is no error
  EXPECT_EQ(Do("DELETE", "/svg/cat?file=" + support::Escape("<svg star/>"), "", "").status, 401);
  EXPECT_TRUE(fs::exists(Category("cat") / "Star.SVG"));
  // The text holds "<", ">" and a space, so it must be escaped to travel in the query.
  EXPECT_EQ(Do("DELETE", "/svg/cat?file=" + support::Escape("<svg none/>"), "", root).status, 200);
  ASSERT_EQ(Do("DELETE", "/svg/cat?file=" + support::Escape("<svg star/>"), "", root).status, 200);
  EXPECT_FALSE(fs::exists(Category("cat") / "Star.SVG"));
}

// One archive mixes a good entry with refused ones. The answer is 400 and names each refused
// entry, while the good one is still written, so a 400 here does not mean that nothing changed.
TEST_P(SvgHttp, ArchivesWriteTheirPlainSvgEntriesAndNameTheRest) {
  fs::create_directories(Category("t"));
  Put(Category("t") / "old.svg", "<svg old/>");
  // After b.svg each entry meets another refusal: a link, a path out of the category, a name
  // already taken and a file of another kind.
  const std::string tar = TarGz({{"b.svg", "<svg b/>", ""},
                                 {"l.svg", "", "/etc/passwd"},
                                 {"../evil.svg", "<svg evil/>", ""},
                                 {"old.svg", "<svg new/>", ""},
                                 {"note.txt", "x", ""}});
  auto r = Upload("t", "pack.tar.gz", tar, root);
  EXPECT_EQ(r.status, 400) << r.body;
  for (const char* line : {"文件 l.svg 类型不正确", "写 ../evil.svg 文件错误, 路径超出目录范围",
                           "写 old.svg 文件错误, 文件创建失败,文件存在", "note.txt 非svg格式,"})
    EXPECT_NE(r.body.find(line), std::string::npos) << line << " in " << r.body;
  EXPECT_TRUE(fs::exists(Category("t") / "b.svg")) << "the good entry is written";
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Category("t") / "l.svg"))) << "no link made";
  EXPECT_FALSE(fs::exists(Category("t").parent_path() / "evil.svg"));
  std::ifstream old(Category("t") / "old.svg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "<svg old/>");

  // Half of the compressed stream ends in the middle, so the reader meets an error and not a clean
  // end.
  auto broken = Upload("t", "cut.tar.gz", tar.substr(0, tar.size() / 2), root);
  EXPECT_EQ(broken.status, 400) << broken.body;

  const std::string zip = Zip({{"icons/", ""}, {"icons/a.svg", "<svg a/>"}, {"c.svg", "<svg c/>"}}, dir / "z.zip");
  // Category z does not exist before. The upload makes that folder but none named inside the
  // archive, so c.svg is written and icons/a.svg fails.
  auto z = Upload("z", "pack.ZIP", zip, root);
  EXPECT_EQ(z.status, 400) << z.body;
  EXPECT_NE(z.body.find("icons/ 非svg格式,"), std::string::npos) << z.body;
  EXPECT_NE(z.body.find("写 icons/a.svg 文件错误"), std::string::npos) << "no folder is made: " << z.body;
  EXPECT_TRUE(fs::exists(Category("z") / "c.svg"));
  EXPECT_FALSE(fs::exists(Category("z") / "icons"));
}

// With the library's folder missing, the listings fail; their answers name
// what the client asked for, never a folder of the server.
class SvgMissingHttp : public SvgHttp {
 protected:
  // Overridden to do nothing, so the base's files are not made and "nosvg" is absent when the
  // server starts.
  void BeforeStart() override {}
  std::string ExtraConfig() override { return "SVG: " + (dir / "nosvg").string() + "\n"; }
};

TEST_P(SvgMissingHttp, FailuresNameNoFolderOfTheServer) {
  for (const char* path : {"/svg/category", "/svg/categoryProject", "/svg/icons/categoryProject/files"}) {
    auto r = Do("GET", path, "", "");
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
    EXPECT_EQ(r.body.find(dir.string()), std::string::npos) << path << " " << r.body;
    // Looks for the folder's own name as well, which also catches a relative path that the check
    // for dir would let through.
    EXPECT_EQ(r.body.find("nosvg"), std::string::npos) << path << " " << r.body;
  }
  // a write that fails on the disk: the category's place is taken by a file
  Put(dir / "nosvg" / "projects" / project / "taken", "x");
  // The upload needs a folder where the plain file "taken" stands, so it fails on the disk and not
  // on a rule about names.
  auto up = Upload("taken", "a.svg", "<svg/>", root);
  EXPECT_EQ(up.status, 400) << up.body;
  EXPECT_EQ(up.body.find(dir.string()), std::string::npos) << up.body;
}

// The lambda names the instance after its parameter, so the test shows as ".../sqlite" and not
// ".../0".
INSTANTIATE_TEST_SUITE_P(Store, SvgHttp, ::testing::Values("sqlite"), [](const auto& i) { return i.param; });
// A derived fixture does not inherit the TEST_P cases of its base, so only the case written for
// SvgMissingHttp runs here.
INSTANTIATE_TEST_SUITE_P(Store, SvgMissingHttp, ::testing::Values("sqlite"), [](const auto& i) { return i.param; });

}  // namespace
