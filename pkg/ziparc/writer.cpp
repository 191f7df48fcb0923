/*
 * Writes a zip archive front to back into a sink, without ever going back to change what was sent.
 * For each entry Begin sends the local header, Write the deflated data and End the descriptor with
 * the sizes; Close then sends the central directory built from the entries kept in State. Data
 * passes from deflateSome through data, which encrypts it if there is a password, to emit, which
 * counts the offset. One entry is open at a time, and once the sink has failed Begin, Write, End
 * and Close refuse to go on.
 */
#include <openssl/rand.h>
#include <zlib.h>

#include <ctime>

#include "pkg/ziparc/aes.h"
#include "pkg/ziparc/ziparc.h"

namespace nb::pkg::ziparc {

namespace {

constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAES = 99;
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUTF8 = 1 << 11;

void ZipPut16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Lowest byte first, as zip wants it: 0x04034b50 goes out as 50 4b 03 04.
void ZipPut32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The AES extra field: AE-2, vendor "AE", AES-256, the real method deflate.
std::string AESExtra() {
  std::string e;
  ZipPut16(e, 0x9901);
  // The length of what follows: 2 for the version, 2 for "AE", 1 for the strength and 2 for the
  // method make 7.
  ZipPut16(e, 7);
  ZipPut16(e, 2);
  e += "AE";
  e.push_back(3);
  ZipPut16(e, kMethodDeflate);
  return e;
}

// What Close needs of an entry once its data is gone.
struct WrittenEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0, size = 0, offset = 0;
};

}  // namespace

struct Writer::State {
  Sink sink;
  std::string password;
  std::uint16_t time = 0, date = 0;
  bool bare = false;  // version 20 throughout, no date or time
  std::uint16_t version(bool aes) const { return bare ? 20 : (aes ? 51 : 20); }
  std::uint64_t offset = 0;
  std::vector<WrittenEntry> entries;
  bool open = false, closed = false, failed = false;
  z_stream z{};
  bool zInit = false;
  aes::Cipher cipher;
  WrittenEntry cur;

  // All output goes through here, so offset stays equal to the length of the archive so far. It
  // moves on only after the sink has taken the bytes.
  errors::Result<void> emit(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (auto r = sink(bytes); !r) {
      failed = true;
      return r;
    }
    offset += bytes.size();
    return {};
  }
  // Compressed output of the entry: encrypted when there is a password.
  errors::Result<void> data(std::string chunk) {
    if (chunk.empty()) return {};
    if (!password.empty()) NB_TRY(cipher.Encrypt(chunk));
    // Counts the bytes as stored; the cipher does not change their number.
    cur.compressed += chunk.size();
    return emit(chunk);
  }
  errors::Result<void> deflateSome(std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string buf(64 * 1024, '\0');
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return errors::Err(errors::New("zip: compression failed"));
      std::size_t n = buf.size() - z.avail_out;
      NB_TRY(data(buf.substr(0, n)));
      // Without Z_FINISH, space left in the buffer shows that deflate has used up its input and
      // has no more output waiting. With Z_FINISH only Z_STREAM_END says so. Z_BUF_ERROR is no
      // failure here: it means there was nothing to do, as after an output that filled the buffer
      // exactly.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
    }
    return {};
  }
};

Writer::Writer(Sink sink, std::string password, Stamp stamp) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  s_->password = std::move(password);
  s_->bare = stamp == Stamp::Bare;
  if (s_->bare) return;  // no date, no time
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Seconds are kept in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15, which is 28079.
  s_->time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // Years count from 1980 and tm_year from 1900, hence the 80: 5 March 2024 gives 44 << 9 | 3 << 5
  // | 5, which is 22629.
  s_->date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

Writer::~Writer() {
  // Needed when the writer goes away with an entry still open; End has already freed the state of
  // a finished one.
  if (s_ && s_->zInit) deflateEnd(&s_->z);
}

errors::Result<void> Writer::Begin(std::string_view name) {
  auto& s = *s_;
  if (s.failed || s.closed || s.open) return errors::Err(errors::New("zip: writer not ready"));
  // The header holds the name length in 16 bits.
  if (name.empty() || name.size() > 0xffff) return errors::Err(errors::New("zip: bad entry name"));
  s.cur = WrittenEntry{};
  s.cur.name = std::string(name);
  // Taken before the header is sent, because the directory must point at the header's first byte.
  s.cur.offset = s.offset;
  const bool aes = !s.password.empty();
  s.cur.flags = kFlagDescriptor | (aes ? kFlagEncrypted : 0);
  // One byte outside ASCII is enough to mark the name as UTF-8.
  for (unsigned char ch : name)
    if (ch >= 0x80) s.cur.flags |= kFlagUTF8;
  const std::string extra = aes ? AESExtra() : std::string();
  std::string h;
  ZipPut32(h, 0x04034b50);
  ZipPut16(h, s.version(aes));
  ZipPut16(h, s.cur.flags);
  ZipPut16(h, aes ? kMethodAES : kMethodDeflate);
  ZipPut16(h, s.time);
  ZipPut16(h, s.date);
  ZipPut32(h, 0);  // CRC, sizes: in the data descriptor
  ZipPut32(h, 0);
  ZipPut32(h, 0);
  ZipPut16(h, static_cast<std::uint16_t>(name.size()));
  ZipPut16(h, static_cast<std::uint16_t>(extra.size()));
  h += name;
  h += extra;
  NB_TRY(s.emit(h));
  if (aes) {
    std::string head(aes::kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(head.data()), static_cast<int>(head.size())) != 1)
      return errors::Err(errors::New("zip: no random salt"));
    std::array<std::uint8_t, aes::kVerifierSize> verifier{};
    NB_TRY(s.cipher.Init(s.password, reinterpret_cast<const std::uint8_t*>(head.data()), verifier));
    head.push_back(static_cast<char>(verifier[0]));
    head.push_back(static_cast<char>(verifier[1]));
    // Salt and check value count as compressed data, 18 bytes here and 10 more for the code in
    // End. An encrypted entry is therefore 28 bytes longer than its deflate stream.
    s.cur.compressed += head.size();
    NB_TRY(s.emit(head));
  }
  s.z = z_stream{};
  if (deflateInit2(&s.z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return errors::Err(errors::New("zip: compression failed"));
  s.zInit = true;
  s.open = true;
  return {};
}

errors::Result<void> Writer::Write(std::string_view data) {
  auto& s = *s_;
  if (!s.open || s.failed) return errors::Err(errors::New("zip: no open entry"));
  s.cur.size += data.size();
  if (s.password.empty())
    s.cur.crc = static_cast<std::uint32_t>(
        crc32_z(s.cur.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  return s.deflateSome(data, Z_NO_FLUSH);
}

errors::Result<void> Writer::End() {
  auto& s = *s_;
  if (!s.open || s.failed) return errors::Err(errors::New("zip: no open entry"));
  // Flushes what deflate still holds. It must run before Mac, since these last bytes are encrypted
  // and authenticated too.
  NB_TRY(s.deflateSome({}, Z_FINISH));
  deflateEnd(&s.z);
  s.zInit = false;
  if (!s.password.empty()) {
    auto mac = s.cipher.Mac();
    NB_TRY(mac);
    std::string m(mac->begin(), mac->end());
    s.cur.compressed += m.size();
    NB_TRY(s.emit(m));
  }
  // entries past 4 GiB would need ZIP64, which packages never reach
  if (s.cur.size >= 0xffffffffULL || s.cur.compressed >= 0xffffffffULL || s.offset >= 0xffffffffULL)
    return errors::Err(errors::New("zip: entry too large"));
  std::string d;
  ZipPut32(d, 0x08074b50);
  ZipPut32(d, s.cur.crc);  // AE-2 stores no CRC
  ZipPut32(d, static_cast<std::uint32_t>(s.cur.compressed));
  ZipPut32(d, static_cast<std::uint32_t>(s.cur.size));
  NB_TRY(s.emit(d));
  // Recorded only when the entry is complete, so the directory never lists one that failed midway.
  s.entries.push_back(s.cur);
  s.open = false;
  return {};
}

errors::Result<void> Writer::Add(std::string_view name, std::string_view data) {
  NB_TRY(Begin(name));
  NB_TRY(Write(data));
  return End();
}

errors::Result<void> Writer::Close() {
  auto& s = *s_;
  if (s.open || s.failed || s.closed) return errors::Err(errors::New("zip: writer not ready"));
  // The end record holds the number of entries in 16 bits.
  if (s.entries.size() > 0xffff) return errors::Err(errors::New("zip: too many entries"));
  // Noted before the directory is sent, as emit will move the offset past it.
  const std::uint64_t start = s.offset;
  const bool aes = !s.password.empty();
  const std::string extra = aes ? AESExtra() : std::string();
  std::string cd;
  // Flags, version and method repeat those of the local header, since readers may compare the two.
  // The date and time come from the constructor and are the same for all entries.
  for (const auto& e : s.entries) {
    ZipPut32(cd, 0x02014b50);
    ZipPut16(cd, s.bare ? 20 : 0x033f);  // made by: 2.0, or unix 6.3
    ZipPut16(cd, s.version(aes));
    ZipPut16(cd, e.flags);
    ZipPut16(cd, aes ? kMethodAES : kMethodDeflate);
    ZipPut16(cd, s.time);
    ZipPut16(cd, s.date);
    ZipPut32(cd, e.crc);
    ZipPut32(cd, static_cast<std::uint32_t>(e.compressed));
    ZipPut32(cd, static_cast<std::uint32_t>(e.size));
    ZipPut16(cd, static_cast<std::uint16_t>(e.name.size()));
    ZipPut16(cd, static_cast<std::uint16_t>(extra.size()));
    ZipPut16(cd, 0);  // comment
    ZipPut16(cd, 0);  // disk
    ZipPut16(cd, 0);  // internal attributes
    ZipPut32(cd, 0);  // external attributes
    ZipPut32(cd, static_cast<std::uint32_t>(e.offset));
    cd += e.name;
    cd += extra;
  }
  if (start + cd.size() >= 0xffffffffULL) return errors::Err(errors::New("zip: archive too large"));
  // Taken before the end record is appended to the same string, so that it covers the directory
  // alone.
  const auto cdSize = static_cast<std::uint32_t>(cd.size());
  ZipPut32(cd, 0x06054b50);
  ZipPut16(cd, 0);
  ZipPut16(cd, 0);
  ZipPut16(cd, static_cast<std::uint16_t>(s.entries.size()));
  ZipPut16(cd, static_cast<std::uint16_t>(s.entries.size()));
  ZipPut32(cd, cdSize);
  ZipPut32(cd, static_cast<std::uint32_t>(start));
  ZipPut16(cd, 0);
  NB_TRY(s.emit(cd));
  s.closed = true;
  return {};
}

}  // namespace nb::pkg::ziparc
