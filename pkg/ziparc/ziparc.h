#pragma once
// Zip archives of packages (components, dashboards): a streaming writer (deflate, and with
// a password WinZip AES-256 in its AE-2 form: no CRC, an HMAC per entry,
// sizes in a data descriptor after the data, so nothing is sought back),
// and a reader that unpacks into a folder within bounds counted on the
// bytes actually inflated, never on what the archive declares.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::ziparc {

inline constexpr std::string_view kErrNotZip = "zip: not a valid zip file";
inline constexpr std::string_view kErrPassword = "zip: invalid password";
inline constexpr std::string_view kErrDecrypt = "zip: decryption error";
inline constexpr std::string_view kErrAuth = "zip: authentication failed";
inline constexpr std::string_view kErrChecksum = "zip: checksum error";

// Where the archive's bytes go, in order; a failure stops the writer.
using Sink = std::function<errors::Result<void>(std::string_view)>;

class Writer {
 public:
  // What the headers say besides the entries: the time of writing and the
  // versions of the method used (Now), or version 20 and no date or time
  // (Bare), so that the same folder always gives the same headers.
  enum class Stamp { Now, Bare };
  // With a password every entry is encrypted.
  explicit Writer(Sink sink, std::string password = "", Stamp stamp = Stamp::Now);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One entry at a time: Begin, any number of Write, End.
  errors::Result<void> Begin(std::string_view name);
  errors::Result<void> Write(std::string_view data);
  errors::Result<void> End();
  // Begin, Write, End.
  errors::Result<void> Add(std::string_view name, std::string_view data);
  // Writes the central directory; nothing may be added afterwards.
  errors::Result<void> Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct Limits {
  std::int64_t maxEntries = 100'000;
  std::int64_t maxEntryBytes = std::int64_t{1024} << 20;
  std::int64_t maxTotalBytes = std::int64_t{4096} << 20;
};

// An unpack refused for its size: the message names the bound.
inline constexpr std::string_view kMsgTooLarge = "压缩包解压后超过%d字节";
inline constexpr std::string_view kMsgTooMany = "压缩包条目超过%d个";
inline constexpr std::string_view kMsgOverDeclared = "压缩包条目解压后超过其声明的%d字节";

// What one unpack has cost against its limits. Every reader of archives
// (zip and tar; packages, media, backups, symbols) counts through it: the
// entries, and each entry's bytes as actually inflated, held against the
// bounds and against the size the entry declared, so a lying header stops
// the entry at the size it claimed.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}
  // A size an entry declares, checked before anything is written: past the
  // entry bound, or with the others past the total bound, it is refused.
  errors::Result<void> Declare(std::int64_t size);
  // The next entry begins; declared: its size as its headers give it.
  errors::Result<void> Entry(std::optional<std::int64_t> declared);
  // n more bytes of the current entry came out.
  errors::Result<void> Add(std::size_t n);
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::int64_t entries_ = 0;
  std::int64_t declaredTotal_ = 0;
  std::int64_t total_ = 0;
  std::int64_t entry_ = 0;
  std::optional<std::int64_t> declared_;
};

// Unpacks the archive at path into folder (made when missing). Names are
// read raw, "\" counts as a separator; an absolute name, one with "..", or
// one leaving the folder is refused. Entries are written under a temporary
// name and renamed once complete and verified; files get 0644, folders
// 0755; links and special entries become regular files. With a password
// every entry must be encrypted. Returns the names written, in order.
errors::Result<std::vector<std::string>> Unpack(const std::string& archivePath, const std::string& folder,
                                                const std::string& password, const Limits& limits);

// The same archive read from memory.
errors::Result<std::vector<std::string>> UnpackBuffer(std::string_view archive, const std::string& folder,
                                                      const std::string& password, const Limits& limits);

// What a caller adds to an unpack: its own refusal of names, and one entry
// read into memory instead of written, so that a record travelling with
// the files never lands in (or replaces a file of) the folder.
struct UnpackRules {
  Limits limits;
  // Called with each cleaned name before anything is written; a failure
  // ends the unpack with it.
  std::function<errors::Result<void>(const std::string& name)> admit;
  std::string hold;  // the cleaned name of the entry kept in memory; "" none
  // true: an entry's missing folders are made. false: only the target
  // folder is; an entry whose folder is not there fails, and a folder entry
  // is written as an empty file of its name (a folder already there stays).
  bool makeFolders = true;
  // true: what was written before a failing entry stays.
  bool keepWritten = false;
  // The error of an entry that could not be saved (its cleaned name and the
  // system's reason); unset: "zip: write failed: <reason>".
  std::function<errors::ResponseError(const std::string& name, const std::string& cause)> saveFailed;
};

struct Unpacked {
  std::vector<std::string> written;  // the names written, in order
  std::optional<std::string> held;   // the held entry's bytes, when the archive has it
};

// The archive at path (or the length bytes of it from start, as an
// archive sent inside a form), with the caller's rules.
errors::Result<Unpacked> UnpackWith(const std::string& archivePath, const std::string& folder,
                                    const std::string& password, const UnpackRules& rules, std::uint64_t start = 0,
                                    std::optional<std::uint64_t> length = std::nullopt);

errors::Result<Unpacked> UnpackBufferWith(std::string_view archive, const std::string& folder,
                                          const std::string& password, const UnpackRules& rules);

}  // namespace nb::pkg::ziparc
