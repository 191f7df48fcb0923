// The zip layer: archives written and read back plain and with AES (AE-2),
// the bytes of the AES form, a second reader (libarchive) on our output,
// wrong passwords and tampered data, and hostile archives (names leaving
// the folder, entries inflating past the bounds, too many entries).
#include "pkg/ziparc/ziparc.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace nb::pkg::ziparc {
namespace {

namespace fs = std::filesystem;

// Collects the sink's output in a string. A failed Add or Close is recorded without ending the
// test, so the caller still gets whatever bytes came out.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& password = "",
                Writer::Stamp stamp = Writer::Stamp::Now) {
  std::string out;
  Writer w([&](std::string_view b) -> errors::Result<void> {
    out.append(b);
    return {};
  }, password, stamp);
  for (const auto& [n, d] : entries) EXPECT_TRUE(w.Add(n, d)) << n;
  EXPECT_TRUE(w.Close());
  return out;
}

// The fixed seed gives the same bytes for the same n on each call, so a test can compare contents
// across passes. About one byte in seven is random and the rest are 'a', which leaves deflate
// something to shrink but no trivial run.
std::string Noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a');
  return s;
}

// Reads a little-endian field: bytes 50 4b give 0x4b50. The casts to uint8 keep a byte of 0x80 or
// more from being sign-extended over the other half. Nothing checks the range, so the caller must
// know that at + 1 is inside s.
std::uint16_t Get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}
// The high half is widened to 32 unsigned bits before the shift; as a plain promoted int, a half
// of 0x8000 or more would overflow.
std::uint32_t Get32(const std::string& s, std::size_t at) { return Get16(s, at) | std::uint32_t{Get16(s, at + 2)} << 16; }

// Gives each test its own folder, named by process and test, so that parallel runs do not meet.
// Only base is made here: target is left missing, so an unpack has to create it unless the test
// does.
class ZipArc : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() /
           ("nb-ziparc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run that got the same process number would spoil the checks on
    // what exists.
    fs::remove_all(base);
    fs::create_directories(base);
    target = base / "target";
  }
  void TearDown() override { fs::remove_all(base); }
  // A missing file reads as "", the same as an empty one, so a comparison with "" needs another
  // check that the file is there.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every path below base, relative to it.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base)) out.push_back(fs::relative(e.path(), base).string());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path base, target;
};

// Checks names, contents and permissions for both forms. The archive has no entry for the folder
// img, so its mode shows how implied folders are made.
TEST_F(ZipArc, RoundTripsPlainAndEncrypted) {
  const std::string big = Noise(300 * 1024);
  for (const std::string password : {"", "pw"}) {
    // Without this the files of the plain pass could satisfy the reads of the encrypted one.
    fs::remove_all(target);
    auto z = Zip({{"component.json", R"({"a":1})"}, {"img/自定义.png", big}, {"empty.txt", ""}}, password);
    auto names = UnpackBuffer(z, target.string(), password, {});
    ASSERT_TRUE(names) << password << ": " << names.error().Error();
    EXPECT_EQ(*names, (std::vector<std::string>{"component.json", "img/自定义.png", "empty.txt"}));
    EXPECT_EQ(Read(target / "component.json"), R"({"a":1})");
    EXPECT_EQ(Read(target / "img/自定义.png"), big);
    EXPECT_EQ(Read(target / "empty.txt"), "");
    struct stat st {};
    ASSERT_EQ(::stat((target / "empty.txt").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The stat before it also proves
    // that the empty file exists.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((target / "img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// Reads the fields at their fixed places in the local header, whose name starts at byte 30 with
// the extra field right after it, and then in the descriptor and the central record.
TEST_F(ZipArc, EncryptedEntriesHaveTheAE2Form) {
  auto z = Zip({{"a.txt", "hello hello hello"}}, "pw");
  ASSERT_EQ(Get32(z, 0), 0x04034b50u);
  const std::uint16_t flags = Get16(z, 6);
  EXPECT_TRUE(flags & 1) << "encrypted";
  EXPECT_TRUE(flags & 8) << "sizes after the data";
  EXPECT_EQ(Get16(z, 8), 99) << "the AES method";
  EXPECT_EQ(Get32(z, 14), 0u) << "no CRC";
  const std::uint16_t nameLen = Get16(z, 26), extraLen = Get16(z, 28);
  // An assertion, because the cut and comparison below rest on this length.
  ASSERT_EQ(extraLen, 11);
  const std::string extra = z.substr(30 + nameLen, extraLen);
  // The length 11 is given because the literal holds zero bytes, which would otherwise end the
  // string early. The literal is split before AE because A and E are hex digits and would be taken
  // into the \x00 escape.
  EXPECT_EQ(extra, std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11));
  // the descriptor's CRC stays 0; the central record has no external attributes
  const std::size_t cd = z.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  // Searching backwards from the central directory finds the descriptor nearest to it, which is
  // that of the only entry. Its CRC follows the four signature bytes, hence desc + 4.
  const std::size_t desc = z.rfind("PK\x07\x08", cd);
  ASSERT_NE(desc, std::string::npos);
  EXPECT_EQ(Get32(z, desc + 4), 0u);
  EXPECT_EQ(Get32(z, cd + 16), 0u);
  EXPECT_EQ(Get32(z, cd + 38), 0u);
}

TEST_F(ZipArc, BareHeadersSayVersion20AndNoTimeAndStillOpenFromAFile) {
  for (const std::string password : {"", "pw"}) {
    auto z = Zip({{"log.json", "{}"}, {"mongo/a.json", "[1,2]"}}, password, Writer::Stamp::Bare);
    EXPECT_EQ(Get16(z, 4), 20) << "needed to extract";
    // One 32-bit read covers two neighbouring 16-bit fields, the time at 10 and the date at 12.
    EXPECT_EQ(Get32(z, 10), 0u) << "no time or date";
    std::size_t cd = z.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    int records = 0;
    // The search resumes four bytes on, past the signature just found; from cd itself it would
    // find the same record forever.
    for (; cd != std::string::npos; cd = z.find("PK\x01\x02", cd + 4), ++records) {
      EXPECT_EQ(Get16(z, cd + 4), 20) << "made by";
      EXPECT_EQ(Get16(z, cd + 6), 20) << "needed";
      EXPECT_EQ(Get32(z, cd + 12), 0u) << "no time or date";
      // Method 8 is deflate; 99 marks an AES entry, whose real method stands in the extra field.
      EXPECT_EQ(Get16(z, cd + 10), password.empty() ? 8 : 99);
    }
    EXPECT_EQ(records, 2);
    const fs::path file = base / "a.zip";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before UnpackWith opens it.
    std::ofstream(file, std::ios::binary) << z;
    fs::remove_all(target);
    // The held entry goes to held and is left out of written, which is why only one of the two
    // names is expected below.
    auto got = UnpackWith(file.string(), target.string(), password, UnpackRules{.hold = "log.json"});
    ASSERT_TRUE(got) << got.error().Error();
    EXPECT_EQ(got->written, (std::vector<std::string>{"mongo/a.json"}));
    EXPECT_EQ(got->held.value_or(""), "{}");
    EXPECT_EQ(Read(target / "mongo" / "a.json"), "[1,2]");
  }
}

// Reading with libarchive catches an error that our writer and reader share, which a round trip
// through both would hide.
TEST_F(ZipArc, AnotherReaderExtractsOurArchives) {
  const std::string big = Noise(100 * 1024);
  for (const std::string password : {"", "pw"}) {
    auto z = Zip({{"a.txt", "first"}, {"b/c.bin", big}}, password);
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (!password.empty()) archive_read_add_passphrase(a, password.c_str());
    ASSERT_EQ(archive_read_open_memory(a, z.data(), z.size()), ARCHIVE_OK) << archive_error_string(a);
    std::map<std::string, std::string> got;
    archive_entry* e = nullptr;
    // The loop ends on an error as well as at the end of the archive. A lost entry still shows,
    // since got[...] below yields "" for a missing name.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
      // The read loop stops at 0 for the end of the data and at a negative value for an error;
      // this tells them apart.
      EXPECT_GE(n, 0) << password << ": " << archive_error_string(a);
      got[archive_entry_pathname(e)] = data;
    }
    archive_read_free(a);
    EXPECT_EQ(got["a.txt"], "first") << password;
    EXPECT_EQ(got["b/c.bin"], big) << password;
  }
}

TEST_F(ZipArc, WrongPasswordsAndTamperedDataWriteNothing) {
  auto z = Zip({{"a.txt", Noise(5000)}}, "pw");
  auto plain = Zip({{"a.txt", "plain"}});
  // the first byte of the ciphertext: after the local header, salt and check value
  std::string flipped = z;
  // 30 bytes of header, 5 of name, 11 of extra field, 16 of salt and 2 of check value make offset
  // 64. Salt and check value stay intact, so the password is accepted and the failure has to come
  // from the authentication.
  flipped[30 + 5 + 11 + 16 + 2] ^= 0x01;
  std::string badCrc = plain;
  // Changes the CRC in the central record and leaves the data alone, so the entry inflates well
  // and fails only when its checksum is compared.
  badCrc[plain.find("PK\x01\x02") + 16] ^= 0x01;
  // a failure to open an entry names itself so; one while reading its data does not
  const std::string noPassword = "Open err: " + std::string(kErrPassword) + " ";
  const std::string notEncrypted = "Open err: " + std::string(kErrDecrypt) + " ";
  struct Case {
    const char* what;
    std::string archive, password;
    // Only a view: noPassword and notEncrypted are declared before the table and so outlive it.
    std::string_view error;
  } cases[] = {
      {"no password", z, "", noPassword},
      {"wrong password", z, "nope", noPassword},
      {"flipped ciphertext", flipped, "pw", kErrAuth},
      {"plain entry under a password", plain, "pw", notEncrypted},
      {"checksum", badCrc, "", kErrChecksum},
      {"not a zip", "hello, not a zip at all", "", kErrNotZip},
      {"nothing at all", "", "", kErrNotZip},
  };
  for (const auto& c : cases) {
    auto r = UnpackBuffer(c.archive, target.string(), c.password, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(target / "a.txt")) << c.what;
    // Some failures may come before the folder is made, so its absence is accepted; when it is
    // there it must be empty.
    if (fs::exists(target)) {
      EXPECT_TRUE(fs::is_empty(target)) << c.what << ": no temporary file is left";
    }
  }
  // an empty file is no archive either
  const auto empty = target.parent_path() / "empty.zip";
  std::ofstream(empty).close();
  auto r = Unpack(empty.string(), target.string(), "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), kErrNotZip);
}

TEST_F(ZipArc, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  for (const char* bad : {"../x", "a/../../x", "/abs", "..\\x", "a\\..\\..\\x", "C:/x"}) {
    // The good entry comes first, so a reader that checked names one by one while writing would
    // leave ok.txt behind.
    auto z = Zip({{"ok.txt", "fine"}, {bad, "evil"}});
    auto r = UnpackBuffer(z, target.string(), "", {});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Error().find("unsafe entry name"), std::string::npos) << bad;
    // SetUp makes only base, so an empty tree means that not even the target folder was created.
    EXPECT_EQ(Tree(), (std::vector<std::string>{})) << bad << ": nothing inside or outside";
  }
  // "\" separates, "." and empty parts drop out
  auto z = Zip({{"a\\b.txt", "1"}, {"./c//d.txt", "2"}});
  auto r = UnpackBuffer(z, target.string(), "", {});
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Read(target / "a/b.txt"), "1");
  EXPECT_EQ(Read(target / "c/d.txt"), "2");
  // a link already in the folder is not followed
  fs::remove_all(target);
  fs::create_directories(target);
  fs::create_directories(base / "outside");
  // If the link were followed, l/x.txt would be written to outside/x.txt.
  fs::create_symlink(base / "outside", target / "l");
  auto viaLink = UnpackBuffer(Zip({{"l/x.txt", "evil"}}), target.string(), "", {});
  EXPECT_FALSE(viaLink);
  EXPECT_FALSE(fs::exists(base / "outside" / "x.txt"));
}

TEST_F(ZipArc, BoundsCountInflatedBytesNotDeclaredOnes) {
  const std::string zeros(1 << 20, '\0');
  // Each case below crosses one bound and stays within the others.
  Limits small{.maxEntries = 2, .maxEntryBytes = 1000, .maxTotalBytes = 1500};
  for (const std::string password : {"", "pw"}) {
    auto z = Zip({{"bomb.bin", zeros}}, password);
    // the central record claims 100 bytes
    const std::size_t cd = z.find("PK\x01\x02");
    // Sets the uncompressed size, at offset 24 of the central record, to 100 in little-endian
    // order. That is within both byte bounds, so only counting the output can stop the 1048576
    // zeros.
    for (int i = 0; i < 4; ++i) z[cd + 24 + i] = "\x64\x00\x00\x00"[i];
    auto r = UnpackBuffer(z, target.string(), password, small);
    ASSERT_FALSE(r) << password;
    EXPECT_EQ(r.error().Error(), "压缩包条目解压后超过其声明的100字节") << password << ": held against what it declares";
    EXPECT_TRUE(fs::is_empty(target)) << password << ": no file";
  }
  // 1001 bytes is one past the entry bound and still within the total of 1500.
  auto entry = UnpackBuffer(Zip({{"big.bin", std::string(1001, 'x')}}), target.string(), "", small);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().Error(), "压缩包解压后超过1000字节");
  // Each entry is under 1000, but 800 + 800 = 1600 passes 1500, so the second one fails and the
  // first must be removed too.
  auto total = UnpackBuffer(Zip({{"a.bin", std::string(800, 'x')}, {"b.bin", std::string(800, 'y')}}),
                            target.string(), "", small);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().Error(), "压缩包解压后超过1500字节");
  EXPECT_TRUE(fs::is_empty(target)) << "what was written before is taken back";
  auto many = UnpackBuffer(Zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}), target.string(), "", small);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Error(), "压缩包条目超过2个");
}

TEST_F(ZipArc, TheCallersRulesRefuseNamesAndHoldOneEntryInMemory) {
  fs::create_directories(target);
  // A file of the held entry's name is put there beforehand, so that writing the entry to disk
  // would show as changed contents.
  std::ofstream(target / "record.json") << "the folder's own";
  const std::string record = Noise(5000);
  UnpackRules rules{.limits = {},
                    .admit =
                        [](const std::string& name) -> errors::Result<void> {
                          if (name.starts_with("private/")) return errors::Err(errors::New("refused " + name));
                          return {};
                        },
                    .hold = "record.json"};
  // The target is not cleared between passes, so the second one also writes a/b.txt over an
  // existing file.
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    auto r = UnpackBufferWith(Zip({{"record.json", record}, {"a/b.txt", "b"}}, password), target.string(), password, rules);
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(r->written, (std::vector<std::string>{"a/b.txt"}));
    ASSERT_TRUE(r->held);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 5000 bytes of noise.
    EXPECT_TRUE(*r->held == record);
    EXPECT_EQ(Read(target / "record.json"), "the folder's own") << "the held entry is not written";
  }
  auto missing = UnpackBufferWith(Zip({{"c.txt", "c"}}), target.string(), "", rules);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->held);
  // "\" and "." parts are cleaned before the rule sees the name; nothing is written
  for (const char* bad : {"private/x", "./private\\y", "private//z"}) {
    // d.txt precedes the refused name; its absence afterwards shows that the rule sees all the
    // names before the first write.
    auto r = UnpackBufferWith(Zip({{"d.txt", "d"}, {bad, "evil"}}), target.string(), "", rules);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(r.error().Error().rfind("refused private/", 0), 0u) << r.error().Error();
    EXPECT_FALSE(fs::exists(target / "d.txt")) << bad;
    EXPECT_FALSE(fs::exists(target / "private")) << bad;
  }
  // the held entry counts against the bounds as any other
  rules.limits.maxEntryBytes = 1000;
  auto big = UnpackBufferWith(Zip({{"record.json", record}}), target.string(), "", rules);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Error(), "压缩包解压后超过1000字节");
}

// A flat unpack makes the target alone: an entry whose folder is missing
// fails through the caller's error, what came before stays, and a folder
// entry is an empty file unless the folder is there.
TEST_F(ZipArc, AFlatUnpackMakesOnlyTheTargetAndKeepsWhatCameBefore) {
  UnpackRules rules{.limits = {},
                    .makeFolders = false,
                    .keepWritten = true,
                    .saveFailed = [](const std::string& name, const std::string& cause) {
                      return errors::New("save " + name + ": " + cause);
                    }};
  // The middle entry fails for want of img, so one unpack shows both what stays from before and
  // that nothing follows.
  auto r = UnpackBufferWith(Zip({{"a.txt", "a"}, {"img/b.png", "b"}, {"c.txt", "c"}}), target.string(), "", rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "save img/b.png: No such file or directory");
  EXPECT_EQ(Read(target / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(target / "img"));
  EXPECT_FALSE(fs::exists(target / "c.txt")) << "the first failure ends the unpack";

  fs::create_directories(target / "img");
  // With img present, its folder entry is passed over and not reported; d/ has no folder, so it
  // becomes an empty file, reported without the slash.
  auto there = UnpackBufferWith(Zip({{"img/", ""}, {"img/b.png", "b"}, {"d/", ""}}), target.string(), "", rules);
  ASSERT_TRUE(there) << there.error().Error();
  EXPECT_EQ(there->written, (std::vector<std::string>{"img/b.png", "d"}));
  EXPECT_EQ(Read(target / "img" / "b.png"), "b");
  EXPECT_TRUE(fs::is_regular_file(target / "d"));

  // a file never replaces a folder of its name
  fs::create_directories(target / "e");
  auto folder = UnpackBufferWith(Zip({{"e", "e"}}), target.string(), "", rules);
  ASSERT_FALSE(folder);
  // Only the prefix is checked, as the rest is the system's own wording.
  EXPECT_EQ(folder.error().Error().rfind("save e: ", 0), 0u) << folder.error().Error();
  EXPECT_TRUE(fs::is_directory(target / "e"));
}

// The sink takes its first call and fails each later one, as a connection lost midway would.
TEST_F(ZipArc, AFailingSinkStopsTheWriter) {
  int calls = 0;
  Writer w([&](std::string_view) -> errors::Result<void> {
    if (++calls > 1) return errors::Err(errors::New("gone"));
    return {};
  });
  ASSERT_TRUE(w.Begin("a"));
  auto r = w.Write(Noise(200 * 1024));
  // Buffering decides whether the failure shows in Write or only in End, so the first one to
  // report it is taken.
  auto e = r ? w.End() : r;
  ASSERT_FALSE(e);
  EXPECT_FALSE(w.Close()) << "no central directory after a failure";
}

}  // namespace
}  // namespace nb::pkg::ziparc
