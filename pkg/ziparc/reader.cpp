/*
 * Unpacks a zip archive, from a file, a range of a file or a buffer, into a folder under size and
 * count limits. The entry points open the archive with libzip and hand it to UnpackOpen, which
 * checks names and declared sizes in a first pass and writes in a second. CopyPlain or CopyAES
 * pulls the data of one entry, charges each block to the shared Budget and passes it to an
 * UnpackOutput. A file is built under a temporary name and renamed once its copy has succeeded, so
 * a broken entry never appears under its own name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "pkg/ziparc/aes.h"
#include "pkg/ziparc/ziparc.h"

namespace nb::pkg::ziparc {

// Adds up the declared sizes before extraction, apart from total_, which counts the bytes really
// produced. A size equal to a limit still passes.
errors::Result<void> Budget::Declare(std::int64_t size) {
  if (size > limits_.maxEntryBytes) return errors::Err(errors::Errorf(kMsgTooLarge, limits_.maxEntryBytes));
  declaredTotal_ += size;
  if (declaredTotal_ > limits_.maxTotalBytes) return errors::Err(errors::Errorf(kMsgTooLarge, limits_.maxTotalBytes));
  return {};
}

// Must come before the first Add of an entry: it restarts the count of that entry, while total_
// runs on across the archive. With no declared size, the limits alone bound the entry.
errors::Result<void> Budget::Entry(std::optional<std::int64_t> declared) {
  if (++entries_ > limits_.maxEntries) return errors::Err(errors::Errorf(kMsgTooMany, limits_.maxEntries));
  entry_ = 0;
  declared_ = declared;
  return {};
}

// The copy loops call this before they write a block, so a block over the limit never reaches the
// output. With 100 bytes declared, blocks of 60 and 50 bring entry_ to 110, and the second one
// fails.
errors::Result<void> Budget::Add(std::size_t n) {
  entry_ += static_cast<std::int64_t>(n);
  total_ += static_cast<std::int64_t>(n);
  if (declared_ && entry_ > *declared_) return errors::Err(errors::Errorf(kMsgOverDeclared, *declared_));
  if (entry_ > limits_.maxEntryBytes) return errors::Err(errors::Errorf(kMsgTooLarge, limits_.maxEntryBytes));
  if (total_ > limits_.maxTotalBytes) return errors::Err(errors::Errorf(kMsgTooLarge, limits_.maxTotalBytes));
  return {};
}

namespace {

namespace fs = std::filesystem;

errors::ResponseError ZipErr(std::string_view t) { return errors::New(t); }

// The entry's name as a relative path inside the target ("\" a separator
// too); empty for a name that is only separators and dots. An absolute
// name or one with ".." is refused.
errors::Result<std::string> SafeName(std::string raw) {
  // Done first, so that the checks below have a single separator to look for.
  for (auto& ch : raw)
    if (ch == '\\') ch = '/';
  if (raw.empty() || raw[0] == '/' || raw.find('\0') != std::string::npos)
    return errors::Err(errors::Errorf("zip: unsafe entry name %s", raw));
  std::string out;
  std::size_t start = 0;
  // Rebuilds the name from its parts, dropping empty ones and dots: "a\.\b//c.txt" becomes
  // "a/b/c.txt". The last part sets end to the size, so start becomes size + 1 and the loop ends.
  while (start <= raw.size()) {
    auto end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    std::string part = raw.substr(start, end - start);
    if (part == "..") return errors::Err(errors::Errorf("zip: unsafe entry name %s", raw));
    if (!part.empty() && part != ".") {
      // Refuses a drive prefix such as "C:". It counts just in the first part that is kept, so
      // "a/b:c" passes.
      if (out.empty() && part.size() >= 2 && part[1] == ':')
        return errors::Err(errors::Errorf("zip: unsafe entry name %s", raw));
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// A file being written, or the bytes of the held entry.
class UnpackOutput {
 public:
  explicit UnpackOutput(int fd) : fd_(fd) {}
  explicit UnpackOutput(std::string* into) : into_(into) {}
  errors::Result<void> Write(const char* p, std::size_t n) {
    if (into_) {
      into_->append(p, n);
      return {};
    }
    // write may take fewer bytes than it was given, so the rest is offered again until nothing is
    // left.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) return errors::Err(errors::Errorf("zip: write failed: %s", std::strerror(errno)));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string* into_ = nullptr;
};

// Closes the entry on every way out of the copy functions, and so before the caller discards the
// archive.
struct ZipEntryFile {
  zip_file_t* f = nullptr;
  ~ZipEntryFile() {
    if (f) zip_fclose(f);
  }
  errors::Result<std::size_t> Read(char* buf, std::size_t n, bool crcIsChecksum) {
    auto got = zip_fread(f, buf, n);
    if (got < 0) {
      zip_error_t* e = zip_file_get_error(f);
      // libzip compares the CRC when the data ends, so a mismatch arrives as a read error. It gets
      // its own message for plain entries; for the raw read of an AES entry it stays a general
      // error.
      if (crcIsChecksum && zip_error_code_zip(e) == ZIP_ER_CRC) return errors::Err(ZipErr(kErrChecksum));
      return errors::Err(errors::Errorf("zip: %s", zip_error_strerror(e)));
    }
    return static_cast<std::size_t>(got);
  }
};

// opened turns true once the entry's data flows: a failure before is the
// entry's open failure.
errors::Result<void> CopyPlain(zip_t* za, zip_uint64_t i, UnpackOutput& out, Budget& budget, bool& opened) {
  ZipEntryFile f{zip_fopen_index(za, i, 0)};
  if (!f.f) return errors::Err(errors::Errorf("zip: %s", zip_error_strerror(zip_get_error(za))));
  opened = true;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    NB_ASSIGN_OR_RETURN(auto n, f.Read(buf.data(), buf.size(), true));
    if (n == 0) return {};
    NB_TRY(budget.Add(n));
    NB_TRY(out.Write(buf.data(), n));
  }
}

// CopyAES has refused all but AES-256 before it asks, so it gets 16 here, the salt length that
// Cipher::Init reads.
std::size_t SaltSize(zip_uint16_t em) {
  switch (em) {
    case ZIP_EM_AES_128: return 8;
    case ZIP_EM_AES_192: return 12;
    default: return 16;
  }
}

// The raw bytes of an AES entry: salt, password check, ciphertext, code.
errors::Result<void> CopyAES(zip_t* za, zip_uint64_t i, const zip_stat_t& st, const std::string& password,
                             UnpackOutput& out, Budget& budget, bool& opened) {
  if (st.encryption_method != ZIP_EM_AES_256) return errors::Err(ZipErr(kErrDecrypt));
  if (password.empty()) return errors::Err(ZipErr(kErrPassword));
  const std::size_t salt = SaltSize(st.encryption_method);
  // The least an entry can hold is 16 bytes of salt, 2 of password check and 10 of code: 28 in
  // all, with no ciphertext. Without a known compressed size the entry is refused too.
  if (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size < salt + aes::kVerifierSize + aes::kMacSize)
    return errors::Err(ZipErr(kErrDecrypt));
  // The flag asks libzip for the stored bytes, neither decrypted nor inflated; both are done
  // below.
  ZipEntryFile f{zip_fopen_index(za, i, ZIP_FL_ENCRYPTED)};
  if (!f.f) return errors::Err(errors::Errorf("zip: %s", zip_error_strerror(zip_get_error(za))));
  std::string head(salt + aes::kVerifierSize, '\0');
  std::size_t have = 0;
  // A read may return less than asked, so the head is gathered in steps; data ending early is a
  // decryption error.
  while (have < head.size()) {
    NB_ASSIGN_OR_RETURN(auto n, f.Read(head.data() + have, head.size() - have, false));
    if (n == 0) return errors::Err(ZipErr(kErrDecrypt));
    have += n;
  }
  aes::Cipher cipher;
  std::array<std::uint8_t, aes::kVerifierSize> verifier{};
  NB_TRY(cipher.Init(password, reinterpret_cast<const std::uint8_t*>(head.data()), verifier));
  // The check value has only two bytes, so a wrong password can match by chance. It then shows
  // later, as a broken deflate stream or a wrong code.
  if (static_cast<std::uint8_t>(head[salt]) != verifier[0] || static_cast<std::uint8_t>(head[salt + 1]) != verifier[1])
    return errors::Err(ZipErr(kErrPassword));
  // Set after the password check, so that a wrong password is reported as a failure to open the
  // entry.
  opened = true;

  const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
  if (!deflated && st.comp_method != ZIP_CM_STORE) return errors::Err(ZipErr(kErrDecrypt));
  z_stream z{};
  // Negative window bits mean raw deflate: zip data has no zlib header or trailer.
  if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return errors::Err(ZipErr(kErrDecrypt));
  // Frees the inflate state on each later return, but only if inflateInit2 was called for it.
  struct End {
    z_stream* z;
    bool on;
    ~End() {
      if (on) inflateEnd(z);
    }
  } end{&z, deflated};

  // Stored data has no end mark of its own, so it counts as finished from the start. Deflated data
  // must reach Z_STREAM_END.
  bool finished = !deflated;
  std::string inflated(64 * 1024, '\0');
  auto emit = [&](std::string chunk) -> errors::Result<void> {
    // The whole chunk goes through the cipher even when inflate has already finished, because the
    // code covers all of the ciphertext.
    NB_TRY(cipher.Decrypt(chunk));
    if (!deflated) {
      NB_TRY(budget.Add(chunk.size()));
      return out.Write(chunk.data(), chunk.size());
    }
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    while (z.avail_in > 0 && !finished) {
      z.next_out = reinterpret_cast<Bytef*>(inflated.data());
      z.avail_out = static_cast<uInt>(inflated.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return errors::Err(ZipErr(kErrDecrypt));
      std::size_t n = inflated.size() - z.avail_out;
      // Inflated bytes are charged buffer by buffer, so an entry that expands past its limit is
      // stopped with at most 64 KiB inflated and not written.
      NB_TRY(budget.Add(n));
      NB_TRY(out.Write(inflated.data(), n));
      if (rc == Z_STREAM_END) finished = true;
    }
    return {};
  };

  // the last ten bytes are the code, held back until the data ends
  std::string pending;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    NB_ASSIGN_OR_RETURN(auto n, f.Read(buf.data(), buf.size(), false));
    if (n == 0) break;
    pending.append(buf.data(), n);
    // A first read of 100 bytes passes on 90 and keeps 10. If the next read brings 5, pending
    // holds 15, the oldest 5 go out and 10 stay. The code is thus never decrypted, however the
    // reads fall.
    if (pending.size() > aes::kMacSize) {
      std::size_t take = pending.size() - aes::kMacSize;
      NB_TRY(emit(pending.substr(0, take)));
      pending.erase(0, take);
    }
  }
  if (pending.size() != aes::kMacSize) return errors::Err(ZipErr(kErrDecrypt));
  // Mac can be asked for only now, when all ciphertext has passed through Decrypt. The data is
  // already in the output by then, so the caller must drop that output when this comparison fails;
  // UnpackOpen does it by unlinking the temporary file.
  NB_ASSIGN_OR_RETURN(auto mac, cipher.Mac());
  if (std::memcmp(mac.data(), pending.data(), aes::kMacSize) != 0) return errors::Err(ZipErr(kErrAuth));
  if (!finished) return errors::Err(ZipErr(kErrDecrypt));
  return {};
}

// The first pass fills names, dirs and stats by entry index, and the second relies on them. The
// caller keeps ownership of za and discards it afterwards, whatever the result.
errors::Result<Unpacked> UnpackOpen(zip_t* za, const std::string& folder, const std::string& password,
                                    const UnpackRules& rules) {
  const Limits& limits = rules.limits;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return errors::Err(ZipErr(kErrNotZip));
  if (count > limits.maxEntries) return errors::Err(errors::Errorf(kMsgTooMany, limits.maxEntries));
  Budget budget{limits};
  // every name and every declared size is checked before anything is written
  std::vector<std::string> names(static_cast<std::size_t>(count));
  std::vector<bool> dirs(names.size());
  std::vector<zip_stat_t> stats(names.size());
  for (zip_int64_t i = 0; i < count; ++i) {
    // Takes the name bytes as they are stored, with no conversion of their encoding.
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) return errors::Err(ZipErr(kErrNotZip));
    std::string r(raw);
    // Must be read before SafeName, which drops the trailing separator that marks a folder.
    dirs[i] = !r.empty() && (r.back() == '/' || r.back() == '\\');
    NB_ASSIGN_OR_RETURN(names[i], SafeName(std::move(r)));
    if (rules.admit && !names[i].empty()) NB_TRY(rules.admit(names[i]));
    zip_stat_init(&stats[i]);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &stats[i]) != 0) return errors::Err(ZipErr(kErrNotZip));
    // An entry that declares no size adds nothing here; it is bounded later, when Budget::Add
    // counts its bytes.
    if (stats[i].valid & ZIP_STAT_SIZE) NB_TRY(budget.Declare(static_cast<std::int64_t>(stats[i].size)));
  }
  std::error_code ec;
  if (rules.makeFolders) {
    fs::create_directories(folder, ec);
  } else if (!fs::is_directory(folder, ec)) {
    // the target alone is made, with the parents it lacks
    fs::create_directories(folder, ec);
    // Set apart from the creation, where the umask may have taken bits away.
    if (!ec) fs::permissions(folder, fs::perms(0755), ec);
  }
  if (ec) return errors::Err(errors::Errorf("创建目录失败:%s", ec.message()));
  // Resolves links in the path of the target itself, so the check for links below looks only at
  // what lies under it.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return errors::Err(errors::Errorf("创建目录失败:%s", ec.message()));

  Unpacked result;
  std::vector<std::string>& written = result.written;
  std::vector<fs::path> made;
  // Runs in reverse order of creation, so that files go before the folders that hold them. remove
  // does not delete a folder with something in it, and such errors are ignored.
  auto undo = [&] {
    if (rules.keepWritten) return;
    std::error_code ignore;
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ignore);
  };
  auto saveFailed = [&](const std::string& name, std::string cause) {
    if (rules.saveFailed) return rules.saveFailed(name, cause);
    return errors::Errorf("zip: write failed: %s", cause);
  };
  // an entry's open failure, as the format reports it when the data is asked for
  auto opening = [](const errors::ResponseError& e) { return errors::Errorf("Open err: %s ", e.Error()); };
  for (zip_int64_t i = 0; i < count; ++i) {
    if (names[i].empty()) continue;
    const bool held = !dirs[i] && !rules.hold.empty() && names[i] == rules.hold;
    const fs::path dest = root / names[i];
    // an existing folder on the way must not lead outside (a link placed there)
    fs::path parent = dirs[i] && rules.makeFolders ? dest : dest.parent_path();
    // For "a/b/c.txt" this looks at a/b, then a, and stops at the root. It has to run before
    // folders are made or files opened, since both would follow a link.
    for (fs::path p = parent; p != root && p.has_relative_path(); p = p.parent_path()) {
      if (fs::is_symlink(p, ec)) {
        undo();
        return errors::Err(errors::Errorf("zip: unsafe entry name %s", names[i]));
      }
      if (p == p.parent_path()) break;
    }
    if (rules.makeFolders) {
      // Makes one level at a time, so that made lists just the folders that were not there before
      // and undo leaves the others alone.
      for (fs::path p = root; const auto& part : fs::relative(parent, root)) {
        p /= part;
        if (fs::exists(p, ec)) continue;
        if (!fs::create_directory(p, ec) || ec) {
          undo();
          return errors::Err(errors::Errorf("创建目录失败:%s", ec.message()));
        }
        fs::permissions(p, fs::perms(0755), ec);
        made.push_back(p);
      }
      if (dirs[i]) continue;
    } else if (dirs[i] && fs::is_directory(fs::symlink_status(dest, ec))) {
      continue;  // the folder is there: nothing to write
    }
    const zip_stat_t& st = stats[i];
    // Folders handled above have not been counted here; the number of all entries was already
    // compared with the limit at the top.
    if (auto r = budget.Entry((st.valid & ZIP_STAT_SIZE) ? std::optional<std::int64_t>(static_cast<std::int64_t>(st.size))
                                                         : std::nullopt);
        !r) {
      undo();
      return errors::Err(r.error());
    }
    // without folders made, a folder entry is an empty file of its name
    if (dirs[i]) {
      int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return errors::Err(saveFailed(names[i], std::strerror(errno)));
      ::close(fd);
      made.push_back(dest);
      written.push_back(names[i]);
      continue;
    }
    const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    // with a password every entry is read as an encrypted one
    if (!encrypted && !password.empty()) {
      undo();
      return errors::Err(opening(ZipErr(kErrDecrypt)));
    }
    bool opened = false;
    // The held entry is collected in memory and handed back in result.held. It is not written to
    // the folder and not listed in written, yet it is charged to the same budget.
    if (held) {
      std::string bytes;
      UnpackOutput out(&bytes);
      auto r = encrypted ? CopyAES(za, static_cast<zip_uint64_t>(i), st, password, out, budget, opened)
                         : CopyPlain(za, static_cast<zip_uint64_t>(i), out, budget, opened);
      if (!r) {
        undo();
        return errors::Err(opened ? r.error() : opening(r.error()));
      }
      result.held = std::move(bytes);
      continue;
    }
    // The temporary file lies in the folder of its destination, so the rename stays within one
    // file system. Process id and entry index keep the names apart, and O_EXCL refuses a name that
    // already exists.
    const fs::path temp = dest.parent_path() / (".nb-unpack-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Saved before undo, whose file calls may change errno.
      const int err = errno;
      undo();
      return errors::Err(saveFailed(names[i], std::strerror(err)));
    }
    UnpackOutput out(fd);
    auto r = encrypted ? CopyAES(za, static_cast<zip_uint64_t>(i), st, password, out, budget, opened)
                       : CopyPlain(za, static_cast<zip_uint64_t>(i), out, budget, opened);
    // Only a failure before the data flowed gets the opening text; later errors keep their own.
    if (!r && !opened) r = errors::Err(opening(r.error()));
    ::fchmod(fd, 0644);
    ::close(fd);
    // a folder of the name is kept, never replaced by the file
    if (r && fs::is_directory(fs::symlink_status(dest, ec)))
      r = errors::Err(saveFailed(names[i], std::strerror(EISDIR)));
    // rename replaces an existing file in one step. If a link stands at the name, the link itself
    // is replaced and its target is left alone.
    if (r && ::rename(temp.c_str(), dest.c_str()) != 0) r = errors::Err(saveFailed(names[i], std::strerror(errno)));
    if (!r) {
      ::unlink(temp.c_str());
      undo();
      return errors::Err(r.error());
    }
    made.push_back(dest);
    written.push_back(names[i]);
  }
  return result;
}

}  // namespace

// The size of the end-of-directory record: no archive is shorter.
constexpr std::uintmax_t kEndRecord = 22;

errors::Result<std::vector<std::string>> Unpack(const std::string& archivePath, const std::string& folder,
                                                const std::string& password, const Limits& limits) {
  // an empty file would open as an empty archive: every archive has its end record
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the comparison, so ec has to be
  // tested as well.
  if (std::filesystem::file_size(archivePath, ec) < kEndRecord || ec) return errors::Err(ZipErr(kErrNotZip));
  int err = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_RDONLY, &err);
  if (!za) return errors::Err(ZipErr(kErrNotZip));
  auto r = UnpackOpen(za, folder, password, UnpackRules{.limits = limits});
  // Closes the archive without writing to it, and comes before the result is tested so that both
  // outcomes release it.
  zip_discard(za);
  NB_TRY(r);
  return std::move(r->written);
}

// Reads an archive that lies inside a larger file. For a file of 1000 bytes, start 200 and no
// length give the 800 bytes up to its end.
errors::Result<Unpacked> UnpackWith(const std::string& archivePath, const std::string& folder,
                                    const std::string& password, const UnpackRules& rules, std::uint64_t start,
                                    std::optional<std::uint64_t> length) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(archivePath, ec);
  if (ec || start > size) return errors::Err(ZipErr(kErrNotZip));
  const std::uint64_t len = length.value_or(size - start);
  if (len < kEndRecord || start + len > size) return errors::Err(ZipErr(kErrNotZip));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_file_create(archivePath.c_str(), start, static_cast<zip_int64_t>(len), &error);
  if (!src) {
    zip_error_fini(&error);
    return errors::Err(ZipErr(kErrNotZip));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) {
    // libzip takes over the source only when the open succeeds; after a failure it still belongs
    // to this function.
    zip_source_free(src);
    return errors::Err(ZipErr(kErrNotZip));
  }
  auto r = UnpackOpen(za, folder, password, rules);
  zip_discard(za);
  return r;
}

errors::Result<std::vector<std::string>> UnpackBuffer(std::string_view archive, const std::string& folder,
                                                      const std::string& password, const Limits& limits) {
  auto r = UnpackBufferWith(archive, folder, password, UnpackRules{.limits = limits});
  NB_TRY(r);
  return std::move(r->written);
}

errors::Result<Unpacked> UnpackBufferWith(std::string_view archive, const std::string& folder,
                                          const std::string& password, const UnpackRules& rules) {
  if (archive.size() < kEndRecord) return errors::Err(ZipErr(kErrNotZip));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from the caller's bytes, so they
  // must stay in place until zip_discard.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) return errors::Err(ZipErr(kErrNotZip));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);
    return errors::Err(ZipErr(kErrNotZip));
  }
  auto r = UnpackOpen(za, folder, password, rules);
  zip_discard(za);
  return r;
}

}  // namespace nb::pkg::ziparc
