/*
 * Takes files uploaded in chunks, and removes or restores recycled items on the local disk. Form
 * values become a chunk record, whose name, index and byte range are checked before anything is
 * written. VerifyContentHash has to come before WriteChunk for a file: it remembers the catalog
 * under project, user and hash, and WriteChunk looks it up there. WriteChunk puts the bytes at
 * their offset and records SUCCESS or FAILED, and a later VerifyContentHash reads those rows to
 * tell which chunks are in place. The remembered catalogs live only in memory, behind a shared
 * mutex. Delete and Recovery work from an item map supplied by an optional loader.
 */
#include "internal/app/bll/media/b_media_library_recycled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/model/model/m_media_library.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

// Takes off the sign, then the base prefix, then the underscores, and hands the bare digits to
// from_chars. A returned 0 can mean either a real zero or unreadable text, so callers cannot tell
// them apart.
std::int64_t ParseIntBase(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, prefixed = true;
  else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, prefixed = true;
  else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, prefixed = true;
  else if (s.size() >= 2 && s[0] == '0') base = 8;
  // A two-character prefix and a bare leading zero are cut differently: "0x1f" leaves "1f" in base
  // 16, "017" leaves "17" in base 8, which is 15.
  if (prefixed) s.remove_prefix(2);
  else if (base == 8) s.remove_prefix(1);
  // "_" only between digits (or right after a prefix)
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // With "1_000" the underscore follows a digit and is dropped; "1__0" and "1_" fail on what
      // comes next, and "_1" fails because nothing precedes it. "0x_ff" passes through the prefix
      // rule.
      const bool afterDigit = i > 0 && s[i - 1] != '_';
      const bool afterPrefix = i == 0 && (prefixed || base == 8);
      if ((!afterDigit && !afterPrefix) || i + 1 >= s.size() || s[i + 1] == '_') return 0;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops quietly at the first character that is no digit of the base, so the end
  // pointer must be compared too: "12z" would otherwise read as 12.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  // The negative side reaches one further than the positive: a magnitude of 2^63 is INT64_MIN.
  // Negating while still unsigned wraps instead of overflowing.
  if (neg && v > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

namespace {

// A decimal of 32 bits; 0 when it does not read.
std::int64_t Decimal32(std::string_view s) {
  std::int32_t v = 0;
  // from_chars accepts a minus but no plus, so a leading plus is skipped by hand. There are no
  // base prefixes here: "0x3" stops at the x and gives 0.
  auto [p, ec] = std::from_chars(s.data() + (!s.empty() && s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool MediaLibraryFileChunk::Validate() const {
  // Index may equal ChunkNum, so numbering from 0 and from 1 both fit. The byte range is half
  // open, with 0 <= Start <= End <= Total, and the name must be the file name, an underscore and
  // the index, such as "a.bin_2".
  return !ChunkName.empty() && Index >= 0 && Index <= ChunkNum && Start <= End && Start <= Total && End <= Total &&
         Start >= 0 && ChunkName == FileName + "_" + std::to_string(Index);
}

std::optional<entitys::MediaLibraryFileChunk> MediaLibraryFileChunk::ToEntity(std::string id, const std::string& catalog,
                                                                              const std::string& status) const {
  if (!Validate()) return std::nullopt;
  entitys::MediaLibraryFileChunk row;
  // An empty id means a new row and draws a fresh one; a given id keeps the stored row's identity.
  // The struct's own ID, Status and Catalog are not used here.
  row.ID = id.empty() ? json::ObjectID::New().Hex() : std::move(id);
  row.FileHash = FileHash;
  row.ChunkName = ChunkName;
  row.FileName = FileName;
  row.Status = status;
  row.Catalog = catalog;
  row.ChunkNum = ChunkNum;
  row.Start = Start;
  row.End = End;
  row.Total = Total;
  row.Index = Index;
  return row;
}

MediaLibraryFileChunk MediaLibraryFileChunk::FromEntity(const entitys::MediaLibraryFileChunk& row) {
  MediaLibraryFileChunk c;
  c.ID = row.ID;
  c.FileHash = row.FileHash;
  // The nullable columns flatten to empty strings, so a missing value and an empty one look the
  // same afterwards.
  c.ChunkName = row.ChunkName.value_or("");
  c.ChunkNum = row.ChunkNum;
  c.Start = row.Start;
  c.End = row.End;
  c.Total = row.Total;
  c.Index = row.Index;
  c.FileName = row.FileName.value_or("");
  c.Status = row.Status.value_or("");
  c.Catalog = row.Catalog.value_or("");
  return c;
}

json::Value MediaLibraryFileChunk::ToValue() const {
  json::Map m{{"id", json::Value(ID)},          {"fileHash", json::Value(FileHash)}, {"chunkName", json::Value(ChunkName)},
              {"chunkNum", json::Value(ChunkNum)}, {"start", json::Value(Start)},      {"end", json::Value(End)},
              {"total", json::Value(Total)},    {"index", json::Value(Index)},       {"fileName", json::Value(FileName)}};
  if (!Status.empty()) m["status"] = json::Value(Status);
  if (!Catalog.empty()) m["catalog"] = json::Value(Catalog);
  return json::Value::Object(std::move(m));
}

std::optional<MediaLibraryFileChunk> GetChunkFromValue(const FormValues& values) {
  if (values.empty()) return std::nullopt;
  // A form field may be repeated; its first value counts. A missing field reads as empty text,
  // which the number readers turn into 0, so the result still has to pass Validate.
  auto first = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? "" : it->second.front();
  };
  MediaLibraryFileChunk c;
  c.FileHash = first("fileHash");
  c.ChunkName = first("chunkName");
  // The count and the index are plain 32-bit decimals, while the byte positions below also accept
  // base prefixes.
  c.ChunkNum = Decimal32(first("chunkNum"));
  c.Start = ParseIntBase(first("start"));
  c.End = ParseIntBase(first("end"));
  c.Total = ParseIntBase(first("total"));
  c.Index = Decimal32(first("index"));
  c.FileName = first("fileName");
  return c;
}

errors::Result<std::shared_ptr<MediaLibraryRecycled>> MediaLibraryRecycled::New(Deps d) {
  if (!d.Model) return errors::Err(errors::Errorf("组件[%s]缺少必需的协作者[%s]", "bll::MediaLibraryRecycled", "Model"));
  return std::shared_ptr<MediaLibraryRecycled>(new MediaLibraryRecycled(std::move(d)));
}

std::optional<std::string> MediaLibraryRecycled::catalogOf(const Key& k) const {
  std::shared_lock lock(mu_);
  auto it = catalogs_.find(k);
  if (it == catalogs_.end()) return std::nullopt;
  return it->second;
}

void MediaLibraryRecycled::remember(const Key& k, const std::string& catalog) {
  std::unique_lock lock(mu_);
  // A key that is already known gets the new catalog but keeps its place in the queue, so order_
  // holds each key of catalogs_ exactly once.
  auto [it, fresh] = catalogs_.insert_or_assign(k, catalog);
  if (!fresh) return;
  order_.push_back(k);
  // Eviction follows first insertion, not last use. Both containers shrink together, or a stale
  // key in order_ would later evict the wrong entry.
  while (catalogs_.size() > kMaxCatalogs) {
    catalogs_.erase(order_.front());
    order_.pop_front();
  }
}

errors::Result<std::pair<std::vector<MediaLibraryFileChunk>, bool>> MediaLibraryRecycled::VerifyContentHash(
    const logger::Context& ctx, const std::string& project, const std::string& user, const std::string& catalog,
    const std::string& hash, std::int64_t fileSize) {
  NB_TRY(MediaProjectPath(d_.Conf, project, catalog, nb::pkg::filex::Leaf::Follow));
  // Remembered only after the path check has passed, so a refused catalog is not kept for later
  // chunks.
  remember({project, user, hash}, catalog);
  std::pair<std::vector<MediaLibraryFileChunk>, bool> out{{}, false};
  auto rows = d_.Model->QueryFileChunk(ctx, project, catalog, hash);
  // A failed query is answered like a file with no chunks: nothing listed, not complete.
  if (!rows || rows->second.empty()) return out;
  bool sized = false, allGood = true;
  std::int64_t good = 0;
  for (const auto& r : rows->second) {
    if (r.End == fileSize) sized = true;
    if (r.Status.value_or("") == "SUCCESS") {
      ++good;
      out.first.push_back(MediaLibraryFileChunk::FromEntity(r));
    } else {
      allGood = false;
    }
  }
  // Complete needs a chunk ending exactly at the file size, no row in another state, and as many
  // good rows as the last row's ChunkNum. Three SUCCESS rows with ChunkNum 3 and a last End of 10
  // complete a file of 10 bytes.
  out.second = sized && allGood && good == rows->second.back().ChunkNum;
  return out;
}

errors::Result<void> MediaLibraryRecycled::WriteChunk(const logger::Context& ctx, const std::string& project,
                                                      const std::string& user, const MediaLibraryFileChunk& chunk,
                                                      const std::map<std::string, std::vector<std::string>>& files) {
  if (!chunk.Validate()) return errors::Err(errors::New("FileChunk 无效"));
  if (files.empty()) return errors::Err(errors::New("FileInfo 无效"));
  auto part = files.find("chunk");
  if (part == files.end()) return errors::Err(errors::New("FileInfo 不包含chunk"));
  if (part->second.empty()) return errors::Err(errors::New("FileInfo 无效"));
  const std::string& bytes = part->second.front();
  // Validate has already ensured 0 <= Start <= End, so this subtraction can neither overflow nor
  // go negative.
  if (static_cast<std::int64_t>(bytes.size()) != chunk.End - chunk.Start) return errors::Err(errors::New("文件大小不匹配"));
  // what a client can size is bounded before anything is written
  if (chunk.Total > d_.MaxMB * 1024 * 1024) return errors::Err(errors::Errorf("文件大于%dMB", d_.MaxMB));
  if (chunk.ChunkNum > kMaxChunkNum) return errors::Err(errors::Errorf("切片数超过%d", kMaxChunkNum));
  // The chunk form carries no catalog. An upload whose hash was not remembered, or was evicted
  // since, goes on with an empty one.
  const std::string catalog = catalogOf({project, user, chunk.FileHash}).value_or("");
  NB_ASSIGN_OR_RETURN(auto found, d_.Model->GetFileChunk(ctx, project, catalog, chunk.FileHash, chunk.Index));
  const bool exists = found.has_value();
  // Reusing the stored id makes a repeated chunk update its row instead of adding a second one.
  const std::string keptId = exists ? found->ID : "";
  // the chunk was validated above, so its row always converts
  auto record = [&](const char* status) -> errors::Result<void> {
    auto row = chunk.ToEntity(keptId, catalog, status);
    if (!row) return errors::Err(errors::New("FileChunk 无效"));
    return d_.Model->ReplaceFileChunk(ctx, project, *row, exists);
  };
  // the upload's own failure is the answer; a record that could not say so
  // is logged beside it
  auto failed = [&](errors::ResponseError e) -> errors::Result<void> {
    // The FAILED row keeps VerifyContentHash from calling the file complete until this chunk is
    // sent again.
    logger::Dropped(ctx, record("FAILED"), "切片失败状态的记录");
    return errors::Err(std::move(e));
  };
  // The name is joined to the catalog below, so it must be a single path component: a separator or
  // ".." would choose another folder.
  const bool plainName = !chunk.FileName.empty() && chunk.FileName != "." && chunk.FileName != ".." &&
                         chunk.FileName.find_first_of("/\\") == std::string::npos;
  if (!plainName) return failed(errors::New("切片目标文件名无效"));
  auto target = MediaProjectPath(d_.Conf, project, catalog + "/" + chunk.FileName, nb::pkg::filex::Leaf::Own);
  if (!target) return failed(target.error());
  // There is no O_TRUNC because other chunks of the same file may already be in it. O_NOFOLLOW
  // makes the open fail when the last component is a symbolic link.
  int fd = ::open(target->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errors::New(std::strerror(errno)));
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // Positioned writes let chunks arrive in any order: a chunk with Start 4 lands at byte 4 whether
  // or not the first four bytes are there.
  off_t at = static_cast<off_t>(chunk.Start);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failed(errors::New(std::strerror(err)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  // Some file systems report a failed write only on close, so its result decides as well.
  if (::close(fd) != 0) return failed(errors::New(std::strerror(errno)));
  // a chunk whose record is not stored is not uploaded: prepare would not
  // list it, so the client must send it again
  return record("SUCCESS");
}

namespace {

errors::ResponseError Refused(const std::string& why) {
  return errors::Wrap400Response(errors::New(why), kCodeRecycled, "");
}

// The text member key of an item: missing and wrong-kind refusals.
errors::Result<std::string> ItemText(const json::Map& item, const char* key, const std::string& missing,
                                     const std::string& wrongKind) {
  auto it = item.find(key);
  if (it == item.end()) return errors::Err(Refused(missing));
  if (const auto* s = it->second.if_string()) return *s;
  return errors::Err(Refused(wrongKind));
}

}  // namespace

errors::Result<void> MediaLibraryRecycled::Delete(const logger::Context& ctx, const std::string& project,
                                                  const std::string& id) {
  json::Map item;
  if (d_.Items) {
    NB_ASSIGN_OR_RETURN(item, d_.Items(ctx, project, id));
  }
  // This comes after the item is loaded, so a loader error is still returned for this server type.
  if (d_.FileServerType == "minio") return {};
  NB_ASSIGN_OR_RETURN(auto real, ItemText(item, "newRealPath", "未查询到要删除文件的实际地址", "要删除文件的实际地址类型错误"));
  // the item's disk path must lie below the file-server root
  auto in = nb::pkg::filex::Contained(d_.Conf.FileServer, real, real, nb::pkg::filex::Leaf::Own);
  // The root itself counts as contained, so it is refused separately; otherwise remove_all would
  // empty the whole file server.
  if (!in || *in == nb::pkg::filex::Join({d_.Conf.FileServer})) return errors::Err(MediaNoDir());
  std::error_code ec;
  // A path that no longer exists is no error to remove_all, so deleting twice succeeds.
  std::filesystem::remove_all(*in, ec);
  if (ec) return errors::Err(Refused(errors::Sprintf("从本地彻底删除文件错误: %s", ec.message())));
  return {};
}

errors::Result<void> MediaLibraryRecycled::Recovery(const logger::Context& ctx, const std::string& project,
                                                    const std::string& user, const std::string& remoteAddr,
                                                    const std::string& id) {
  std::string diff;
  // Running the steps in a lambda lets each early return land in r, and the log below is written
  // from one place. diff stays empty unless the rename succeeded.
  auto r = [&]() -> errors::Result<void> {
    json::Map item;
    if (d_.Items) {
    NB_ASSIGN_OR_RETURN(item, d_.Items(ctx, project, id));
  }
    if (d_.FileServerType == "minio") return {};
    NB_ASSIGN_OR_RETURN(auto name, ItemText(item, "name", "未查询到要恢复文件的原名称", "要恢复文件的原名称类型错误"));
    NB_ASSIGN_OR_RETURN(auto before, ItemText(item, "beforePath", "未查询到要恢复文件的当前地址", "要恢复文件的实际地址类型错误"));
    NB_ASSIGN_OR_RETURN(auto recycled, ItemText(item, "recycledPath", "未查询到要恢复文件的实际地址", "要恢复文件的实际地址类型错误"));
    auto from = nb::pkg::filex::Inside(d_.Conf.FileServer, recycled, nb::pkg::filex::Leaf::Own);
    auto to = nb::pkg::filex::Inside(d_.Conf.FileServer, before, nb::pkg::filex::Leaf::Own);
    if (!from || !to) return errors::Err(MediaNoDir());
    std::string target = *to;
    NB_ASSIGN_OR_RETURN(auto exists, FileExist(target));
    if (exists.first) {
      const std::string folder = target.substr(0, target.rfind('/'));
      const std::string base = target.substr(target.rfind('/') + 1);
      // For "a.PNG" the stem is "a" and the ending becomes ".png", so the first candidate is
      // "a_1.png". A target that is free keeps its own spelling.
      std::string stem = base, ending;
      if (auto dot = base.rfind('.'); dot != std::string::npos) {
        stem = base.substr(0, dot);
        ending = base.substr(dot);
        for (auto& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      for (std::int64_t n = 1;; ++n) {
        std::string candidate = folder + "/" + stem + "_" + std::to_string(n) + ending;
        auto e = FileExist(candidate);
        // An error other than "not there" ends the search; it could otherwise repeat for every
        // number.
        if (!e) return errors::Err(Refused(errors::Sprintf("判断文件存在失败: %s", e.error().Error())));
        if (!e->first) {
          target = candidate;
          break;
        }
      }
    }
    // rename replaces an existing file without asking, which is why a free name is searched for
    // first.
    if (::rename(from->c_str(), target.c_str()) != 0)
      return errors::Err(Refused(errors::Sprintf("从本地恢复文件错误: %s", std::strerror(errno))));
    diff = errors::Sprintf("从回收站恢复文件(%s)", name);
    return {};
  }();
  if (!diff.empty() && d_.Logs) {
    // written in process by the operation-log logic, as every other log
    service::entitys::LogSchema log;
    log.Type = log.Message = "媒体库恢复文件";
    log.RemoteAddr = remoteAddr;
    log.User = std::make_shared<service::entitys::UserSchema>();
    log.User->ID = user;
    log.Diff = diff;
    // The file is already back in place, so a log that cannot be stored is only reported and
    // leaves the result alone.
    if (auto w = d_.Logs->Store(ctx, project, log); !w)
      logger::WithContext(ctx).Errorf("项目[%s]保存操作日志失败:%s", project, w.error().Error());
  }
  return r;
}

errors::Result<std::pair<bool, bool>> MediaLibraryRecycled::FileExist(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::pair{true, S_ISDIR(st.st_mode)};
  // Only ENOENT means absent. Other failures, such as a file standing where a folder is expected,
  // are returned as errors.
  if (errno == ENOENT) return std::pair{false, false};
  return errors::Err(errors::New(std::strerror(errno)));
}

}  // namespace nb::internal::app::bll
