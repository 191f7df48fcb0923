/*
 * Runs the disk file server and the path helpers of filex against real files in a throwaway
 * directory tree. The helpers ahead of the fixture build zip and gzipped tar archives in memory
 * and read back file texts or sets of paths, so a test compares the disk with what it expects. The
 * fixture gives each test a new root with a working area and an outside folder whose one file must
 * keep its text. Tests driven by a table of disk cases empty the area before each case, so no case
 * sees another's files. Many checks compare error texts or codes exactly, so a changed message in
 * the server has to be changed here as well.
 */
#include "pkg/fileserver/fileserver.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/filex/filex.h"

namespace nb::pkg::fileserver {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a comparison with "" does not tell a missing file
// from an empty one; the tests compare with real text.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below root, links reported as themselves.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code form a missing root gives the end iterator and so an empty set, which lets
  // callers use Tree on a folder that was never made. Linked directories are listed but not
  // entered, the iterator's default.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// Entries are added in the given order and duplicates are passed on as they are, which the
// keep-existing test needs. The checks are EXPECT and not ASSERT because ASSERT returns without a
// value, which a function returning a string cannot do.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  ziparc::Writer w([&](std::string_view b) -> errors::Result<void> {
    out.append(b);
    return {};
  });
  for (const auto& [name, data] : entries) EXPECT_TRUE(w.Add(name, data));
  EXPECT_TRUE(w.Close());
  return out;
}

// The archive as an older packer writes it: names marked as not UTF-8
// (the writer marks every name with a byte above 0x7f).
std::string WithoutUTF8Flags(std::string zip) {
  // Finds each header by its signature and clears one flag bit in it. The flag field is two bytes,
  // low byte first, and the UTF-8 mark is 0x0800, so it sits as 0x08 in the second byte, hence at
  // + 1. The field begins at offset 6 in a local header and 8 in a central one; both are changed
  // so that they agree.
  auto clear = [&](std::string_view sig, std::size_t at) {
    for (std::size_t i = zip.find(sig); i != std::string::npos; i = zip.find(sig, i + 4))
      zip[i + at + 1] = static_cast<char>(zip[i + at + 1] & ~0x08);
  };
  clear(std::string_view("PK\x03\x04", 4), 6);
  clear(std::string_view("PK\x01\x02", 4), 8);
  return zip;
}

// The defaults describe a regular file. For other types data is ignored, and link matters only
// when it is not empty.
struct TarEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;
};

// The filter and the format have to be set before the open call, and each entry's header written
// before its data. The string is complete only after archive_write_close, which flushes what the
// gzip filter still holds.
std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        // self is the address of out, passed to the open call. Returning n tells libarchive that
        // the whole block was taken.
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    // The header's size must match the data that follows it, so entries that carry no data declare
    // 0.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The server here has default limits; the bounds test makes its own with small ones. area_ is
// where the calls are meant to act, and outside_ is its sibling, reachable only by climbing out or
// through a link.
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string, and root_ can be taken
    // from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "fileserver_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    area_ = root_ / "area";
    outside_ = root_ / "outside";
    fs::create_directories(area_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret") << "secret";
  }
  void TearDown() override { fs::remove_all(root_); }
  // Makes the missing parents and replaces an existing file. The stream is a temporary that closes
  // at the end of the statement, so the text is on disk before the next call looks at it.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_, area_, outside_;
  LocalHostFileServer server_;
};

// A client's path either lands inside its root or is refused, whatever its text.
TEST_F(FileServerTest, ContainmentRefusesEveryWayOut) {
  fs::create_directory_symlink(outside_, area_ / "ln");
  fs::create_directories(area_ / "sub");
  struct Case {
    std::string rel;
    filex::Leaf leaf;
    std::string want;  // "" for a refusal
  };
  // The paths are judged after cleaning: "sub/../c" stays inside as "c", while "a/../../outside"
  // climbs one level too far. A backslash is refused even where the path would stay inside, as in
  // "sub\x". Leaf::Own leaves only the last element unresolved, so "ln" passes but "ln/secret"
  // does not, because its parent already leads outside.
  const std::vector<Case> cases = {
      {"a/b.png", filex::Leaf::Follow, "a/b.png"},
      {"", filex::Leaf::Follow, "."},
      {"/etc", filex::Leaf::Follow, "etc"},
      {"//x//./y/", filex::Leaf::Follow, "x/y"},
      {"sub/../c", filex::Leaf::Follow, "c"},
      {"../outside/secret", filex::Leaf::Follow, ""},
      {"a/../../outside", filex::Leaf::Follow, ""},
      {"..\\outside", filex::Leaf::Follow, ""},
      {"sub\\x", filex::Leaf::Follow, ""},
      {std::string("a\0b", 3), filex::Leaf::Follow, ""},
      {"ln", filex::Leaf::Follow, ""},
      {"ln/secret", filex::Leaf::Follow, ""},
      {"ln/secret", filex::Leaf::Own, ""},
      {"ln", filex::Leaf::Own, "ln"},  // the link itself may be removed
      {"ln/new/deeper", filex::Leaf::Own, ""},
  };
  for (const auto& c : cases) {
    auto r = filex::Inside(area_.string(), c.rel, c.leaf);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.rel << " -> " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().Error();
      // "." stands for the root itself, since "" already means a refusal. It is mapped by hand
      // because area_ / "." would keep the dot in its text.
      EXPECT_EQ(*r, c.want == "." ? area_.string() : (area_ / c.want).string()) << c.rel;
    }
  }
  // a root reached through a link is compared by where it leads
  fs::create_directory_symlink(area_, root_ / "alias");
  EXPECT_TRUE(filex::Inside((root_ / "alias").string(), "sub", filex::Leaf::Follow));
  EXPECT_EQ(filex::Join({"/data/lib", "a/../b.txt"}), "/data/lib/b.txt");
  // The first ".." removes "data"; the second finds nothing left and is dropped, because an
  // absolute path cannot go above "/".
  EXPECT_EQ(filex::Join({"/data", "../../x"}), "/x");
  auto decoded = filex::PercentDecode("a%2F..%2fb%E4%B8%AD");
  ASSERT_TRUE(decoded);
  // Decoding only turns escapes into bytes and leaves the ".." in place, so a containment check
  // has to come after it, not before.
  EXPECT_EQ(*decoded, "a/../b\xE4\xB8\xAD");
  EXPECT_FALSE(filex::PercentDecode("a%2"));
  EXPECT_FALSE(filex::PercentDecode("a%zz"));
}

// The action counts only when the name is taken; with a free name even an unknown one stores the
// file. Actions are matched by exact case, so "Cover" is refused like no action at all.
TEST_F(FileServerTest, UploadFixedSettlesNameConflictsByAction) {
  struct Case {
    std::string existing;  // "file", "dir" or ""
    std::string action;
    std::string wantName;  // "" for a refusal
    std::string wantText;  // the stored file's text (or the error's text on refusal)
  };
  const std::vector<Case> cases = {
      {"", "", "notes.txt", "new"},
      {"", "whatever", "notes.txt", "new"},
      {"file", "", "", std::string(kMsgFileExists)},
      {"file", "Cover", "", std::string(kMsgFileExists)},
      {"file", "cover", "notes.txt", "new"},
      {"file", "append", "notes.txt", "oldnew"},
      {"file", "rename", "notes_1.txt", "new"},
      {"dir", "cover", "", std::string(kMsgFileExists)},  // a folder is never replaced
  };
  for (const auto& c : cases) {
    // The folder is gone in the cases with nothing existing, so the upload also has to make
    // "deep/er" itself.
    fs::remove_all(area_);
    const fs::path folder = area_ / "deep" / "er";
    if (c.existing == "file") Write(folder / "notes.txt", "old");
    if (c.existing == "dir") Write(folder / "notes.txt" / "inner", "kept");
    // Made anew for each case, because a stream that was read to its end has nothing more to give.
    auto content = FromBytes("new");
    auto r = server_.UploadFixed(folder.string(), "notes.txt", c.action, *content);
    if (c.wantName.empty()) {
      ASSERT_FALSE(r) << c.existing << "/" << c.action;
      EXPECT_EQ(r.error().Error(), c.wantText);
      // A refusal must leave what was there untouched, not merely report an error.
      if (c.existing == "file") {
        EXPECT_EQ(Slurp(folder / "notes.txt"), "old");
      }
      if (c.existing == "dir") {
        EXPECT_EQ(Slurp(folder / "notes.txt" / "inner"), "kept");
      }
      continue;
    }
    ASSERT_TRUE(r) << c.existing << "/" << c.action << ": " << r.error().Error();
    EXPECT_EQ(*r, c.wantName);
    EXPECT_EQ(Slurp(folder / c.wantName), c.wantText) << c.action;
  }
  // a link at the target is not followed by the write
  fs::remove_all(area_);
  fs::create_directories(area_);
  fs::create_symlink(outside_ / "secret", area_ / "s.txt");
  auto content = FromBytes("evil");
  // Append is tried because it builds on the existing target, where a followed link would add to
  // the file outside. The call must fail and that file keep its text.
  EXPECT_FALSE(server_.UploadFixed(area_.string(), "s.txt", "append", *content));
  EXPECT_EQ(Slurp(outside_ / "secret"), "secret");
}

TEST_F(FileServerTest, NumberedNamesAndTheirBounds) {
  struct Case {
    std::string name;
    bool whole;
    std::vector<std::string> taken;
    std::string want;
  };
  // Only the last dot splits the name, so "a.tar.gz" is numbered before ".gz", and ".env" has an
  // empty stem and becomes "_1.env". The suffix is lower-cased before the search, so "Photo.JPG"
  // collides with "Photo_1.jpg". With whole set the dot in "album.2023" does not split.
  const std::vector<Case> cases = {
      {"Photo.JPG", false, {}, "Photo_1.jpg"},
      {"Photo.JPG", false, {"Photo_1.jpg", "Photo_2.jpg"}, "Photo_3.jpg"},
      {"a.tar.gz", false, {}, "a.tar_1.gz"},
      {"README", false, {}, "README_1"},
      {".env", false, {}, "_1.env"},
      {"album.2023", true, {}, "album.2023_1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(area_);
    fs::create_directories(area_);
    for (const auto& t : c.taken) Write(area_ / t, "");
    auto r = NumberedName(area_.string(), c.name, 10, c.whole, "full");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want);
  }
  fs::remove_all(area_);
  fs::create_directories(area_);
  // Takes each number from 1 to 10001 together with the plain name, so the upload's rename has no
  // free name left to find.
  for (int i = 1; i <= 10001; ++i) Write(area_ / ("p_" + std::to_string(i) + ".png"), "");
  Write(area_ / "p.png", "");
  auto content = FromBytes("x");
  auto r = server_.UploadFixed(area_.string(), "p.png", "rename", *content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "覆盖文件时,重命名文件失败,同名文件过多");
  // the copy gives up one number earlier
  fs::create_directories(root_ / "src");
  Write(root_ / "src" / "p.png", "");
  // p_10001 is free again, yet the copy must still fail: with 1 to 10000 taken, this shows that it
  // never tries 10001.
  fs::remove(area_ / "p_10001.png");
  auto copy = server_.CopyFile((root_ / "src" / "p.png").string(), area_.string());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().Error(), kMsgSuffixTooLarge);
}

TEST_F(FileServerTest, CopyMoveDeleteAndList) {
  Write(area_ / "report.pdf", "r");
  Write(area_ / "dest" / "report.pdf", "");
  Write(area_ / "dest" / "report_1.pdf", "");
  Write(area_ / "photos" / "x.png", "x");
  Write(area_ / "dest" / "photos" / "y", "");
  Write(area_ / "x.nmbc" / "k", "");
  Write(area_ / "dest" / "x.nmbc" / "k", "");
  struct Case {
    std::string src;
    std::string want;
  };
  // dest already holds report.pdf and report_1.pdf, so the next free number is 2. x.nmbc is a
  // folder, yet its number goes before the suffix as for a file, and not after the whole name as
  // "x.nmbc_1".
  for (const auto& c : std::vector<Case>{{"report.pdf", "report_2.pdf"}, {"photos", "photos_1"}, {"x.nmbc", "x_1.nmbc"}}) {
    auto r = server_.CopyFile((area_ / c.src).string(), (area_ / "dest").string());
    ASSERT_TRUE(r) << c.src << ": " << r.error().Error();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(Slurp(area_ / "dest" / "photos_1" / "x.png"), "x");
  // a folder into itself
  auto self = server_.CopyFile((area_ / "photos").string(), (area_ / "photos").string());
  // The message speaks of a subfolder, but the source folder itself as the destination is refused
  // with it too.
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Error(), "目标文件夹不能是源文件夹的子文件夹");
  auto missing = server_.CopyFile((area_ / "nope").string(), area_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), kMsgCopyMissing);
  // moves never replace
  auto onto = server_.MoveFile((area_ / "report.pdf").string(), (area_ / "dest" / "report.pdf").string());
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Error(), kMsgSameName);
  // The refused move must also leave the source where it was.
  EXPECT_EQ(Slurp(area_ / "report.pdf"), "r");
  ASSERT_TRUE(server_.RenameFile((area_ / "report.pdf").string(), (area_ / "moved.pdf").string()));
  EXPECT_EQ(Slurp(area_ / "moved.pdf"), "r");
  // byte order of names, links listed as themselves
  fs::create_directories(area_ / "order");
  for (auto n : {"b", "B", "a"}) Write(area_ / "order" / n, "");
  fs::create_directory_symlink(outside_, area_ / "order" / "ln");
  auto list = server_.ReadDir((area_ / "order").string());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  // The slash marks entries reported as folders, so a plain "ln" in the expected list proves that
  // a link to a folder is not reported as one. "B" comes first because its byte, 0x42, is below
  // that of "a", 0x61.
  for (const auto& e : *list) names.push_back(e.Name() + (e.IsDir() ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "ln"}));
  // a deleted link goes alone; what it leads to stays
  ASSERT_TRUE(server_.DeleteFile((area_ / "order" / "ln").string()));
  EXPECT_EQ(Slurp(outside_ / "secret"), "secret");
  // Deleting a path that does not exist is an error and not a silent success.
  EXPECT_FALSE(server_.DeleteFile((area_ / "nope").string()));
  ASSERT_TRUE(server_.DeleteFile((area_ / "dest").string()));
  EXPECT_FALSE(fs::exists(area_ / "dest"));
  auto folder = server_.GetFile((area_ / "photos").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Error(), kMsgIsDir);
  auto gone = server_.GetFile((area_ / "nope").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Error(), kMsgNotExist);
}

TEST_F(FileServerTest, ArchiveEntriesStayInsideTheFolder) {
  const std::string gbName = "\xD6\xD0\xCE\xC4.txt";  // "中文.txt" in GB18030
  struct Case {
    std::string name;
    std::string archive;
    std::set<std::string> want;
    std::vector<std::string> named;  // entries the error must name
  };
  // The two kinds differ on purpose in the expected sets. In the zip, "docs/a.txt" fails because
  // no entry made its folder, and the __MACOSX entry leaves nothing on disk; the tar makes missing
  // folders and writes both. "/abs.txt" lands inside as "abs.txt". "up.TGZ" also checks that the
  // ending is matched without regard to case.
  const std::vector<Case> cases = {
      {"up.zip",
       WithoutUTF8Flags(Zip({{"ok.txt", "ok"}, {"../e.txt", "e"}, {"..\\f.txt", "f"}, {"/abs.txt", "a"},
                             {"__MACOSX/._a.png", "m"}, {"docs/a.txt", "d"}, {gbName, "g"}})),
       {"ok.txt", "abs.txt", "中文.txt"},
       {"../e.txt", "..\\f.txt", "docs/a.txt"}},
      {"up.TGZ",
       TarGz({{"ok.txt", "ok"},
              {"../e.txt", "e"},
              {"__MACOSX/._a.png", "m"},
              {"docs/a.txt", "d"},
              {"ln", "", AE_IFLNK, "/etc/passwd"},
              {"sub", "", AE_IFDIR}}),
       {"ok.txt", "__MACOSX", "__MACOSX/._a.png", "docs", "docs/a.txt", "ln", "sub"},
       {"../e.txt"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(area_);
    auto r = server_.UploadCompressFile((area_ / "x").string(), c.name, c.archive, static_cast<std::int64_t>(c.archive.size()));
    EXPECT_EQ(Tree(area_ / "x"), c.want) << c.name;
    if (c.named.empty()) {
      EXPECT_TRUE(r) << r.error().Error();
    } else {
      ASSERT_FALSE(r) << c.name;
      for (const auto& n : c.named) EXPECT_NE(r.error().Error().find(n), std::string::npos) << n << " in " << r.error().Error();
    }
    std::set<std::string> beside;  // what lies outside the unpack's folder
    // Keeps the paths that do not begin with "area/x/". The folder "area/x" itself has no trailing
    // slash, so it stays in the set and is expected below.
    for (const auto& p : Tree(root_))
      if (p.rfind("area/x/", 0) != 0) beside.insert(p);
    EXPECT_EQ(beside, (std::set<std::string>{"area", "area/x", "outside", "outside/secret"})) << c.name;
    EXPECT_FALSE(fs::exists(area_ / "e.txt"));
    EXPECT_FALSE(fs::exists(root_ / "e.txt"));
    EXPECT_FALSE(fs::exists(root_ / "f.txt"));
    EXPECT_FALSE(fs::exists(root_ / "abs.txt"));
  }
  // the link entry became a regular empty file
  struct stat st {};
  // lstat does not follow a link, so a symlink written here would fail the regular-file check
  // instead of being judged by its target.
  ASSERT_EQ(::lstat((area_ / "x" / "ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileServerTest, ArchiveKindsAndBounds) {
  struct Case {
    std::string name;
    std::string archive;
    std::int64_t code;
  };
  // "zip" has no dot before it and so is no known ending. "a.gz" is accepted by name as a gzipped
  // tar, so its failure comes from reading and carries the other code.
  const std::vector<Case> cases = {
      {"x.rar", "data", kCodeArchiveKind},
      {"zip", "data", kCodeArchiveKind},
      {"a.gz", [] {
         // a gzip stream that is not a tar
         std::string out;
         archive* a = archive_write_new();
         archive_write_add_filter_gzip(a);
         // The raw format stores the bytes without any archive header, so after inflating there is
         // only the text.
         archive_write_set_format_raw(a);
         archive_write_open(a, &out, nullptr,
                            [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
                              static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
                              return static_cast<la_ssize_t>(n);
                            },
                            nullptr);
         archive_entry* en = archive_entry_new();
         archive_entry_set_filetype(en, AE_IFREG);
         archive_entry_set_pathname(en, "plain");
         archive_write_header(a, en);
         std::string text(4096, 'x');
         archive_write_data(a, text.data(), text.size());
         archive_entry_free(en);
         archive_write_close(a);
         archive_write_free(a);
         return out;
       }(), kCodeArchiveRead},
  };
  for (const auto& c : cases) {
    fs::remove_all(area_);
    auto r = server_.UploadCompressFile(area_.string(), c.name, c.archive, static_cast<std::int64_t>(c.archive.size()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name << ": " << r.error().Error();
  }
  // bounds count inflated bytes: zeros far past the bound stop the walk
  ziparc::Limits small{.maxEntries = 3, .maxEntryBytes = 1 << 20, .maxTotalBytes = 2 << 20};
  LocalHostFileServer bounded(small);
  const std::string zeros(4 << 20, '\0');
  // The bounds are 3 entries, 1 MiB for one entry and 2 MiB in total. "big" inflates to 4 MiB and
  // passes the entry bound in both kinds, and n.zip passes the count with its fourth empty entry.
  // In t.tar.gz each entry has 900 KiB and is allowed alone, but the third brings the sum to 2700
  // KiB, over the 2048 KiB total.
  for (const auto& [name, archive] : std::vector<std::pair<std::string, std::string>>{
           {"z.tar.gz", TarGz({{"big", zeros}})},
           {"z.zip", Zip({{"big", zeros}})},
           {"n.zip", Zip({{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}})},
           {"t.tar.gz", TarGz({{"a", std::string(900 << 10, '\0')}, {"b", std::string(900 << 10, '\0')},
                               {"c", std::string(900 << 10, '\0')}})}}) {
    fs::remove_all(area_);
    auto r = bounded.UploadCompressFile(area_.string(), name, archive, static_cast<std::int64_t>(archive.size()));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Code, kCodeArchiveRead) << name;
    EXPECT_FALSE(fs::exists(area_ / "big")) << name;
    // An entry cut off midway must not leave its temporary file behind either.
    for (const auto& p : Tree(area_)) EXPECT_EQ(p.find(".nb-part"), std::string::npos) << p;
  }
  // an entry is held against the size it declares: a bomb claiming 1 KiB
  // stops there, well below the bounds
  {
    // 900 KiB is below the 1 MiB entry bound, so only the declared size can stop this entry.
    std::string bomb = Zip({{"big", std::string(900 << 10, '\0')}});
    const std::size_t cd = bomb.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    // The uncompressed size is a four-byte field at offset 24 of the central header, low byte
    // first, so 00 04 00 00 reads as 0x400 = 1024.
    for (int i = 0; i < 4; ++i) bomb[cd + 24 + i] = "\x00\x04\x00\x00"[i];
    fs::remove_all(area_);
    auto r = bounded.UploadCompressFile(area_.string(), "b.zip", bomb, static_cast<std::int64_t>(bomb.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, kCodeArchiveRead);
    EXPECT_EQ(r.error().Error(), "压缩包条目解压后超过其声明的1024字节");
    EXPECT_TRUE(Tree(area_).empty()) << ::testing::PrintToString(Tree(area_));
  }
  // an empty archive writes nothing and succeeds
  fs::remove_all(area_);
  auto empty = TarGz({});
  EXPECT_TRUE(server_.UploadCompressFile(area_.string(), "e.tgz", empty, static_cast<std::int64_t>(empty.size())));
  EXPECT_TRUE(Tree(area_).empty());
}

// An entry is skipped also when an earlier entry of the same archive made the file: the second
// "b.txt" does not replace the first. Skips add no line, so lines stays empty.
TEST_F(FileServerTest, UnpackKeepsExistingFilesWhenAsked) {
  Write(area_ / "a.txt", "first");
  auto zip = Zip({{"a.txt", "second"}, {"b.txt", "b"}, {"b.txt", "again"}});
  std::vector<std::string> lines;
  ASSERT_TRUE(Unpack(zip, "k.zip", area_.string(),
                     UnpackRules{.keepExisting = true, .zipMakesParents = true, .zipCreateFailed = "创建 %s 文件错误, %s"},
                     {}, lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Slurp(area_ / "a.txt"), "first");
  EXPECT_EQ(Slurp(area_ / "b.txt"), "b");
}

TEST(NewFileServer, EveryTypeGivesTheDiskServer) {
  // Neither case, an empty type nor another name changes the outcome: each of the four gives the
  // disk server.
  for (const char* type : {"localhost", "LOCALHOST", "", "minio"}) {
    service::config::FileServerConf c;
    c.FileServerType = type;
    auto [server, cleanup] = NewFileServer(c);
    EXPECT_NE(dynamic_cast<LocalHostFileServer*>(server.get()), nullptr) << type;
    // The cleanup has to be callable in each case, so callers need not test it first.
    cleanup();
  }
}

}  // namespace
}  // namespace nb::pkg::fileserver
