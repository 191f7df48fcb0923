/*
 * Speaks version 4 of the CQL binary protocol over Boost.Asio: it encodes values and requests,
 * decodes results into JSON values and pools connections. A Session call borrows a Conn through
 * with(), which takes an idle one or opens a new one and gives it back afterwards. The Conn sends
 * one request and reads frames until the answer on its stream arrives. A Conn left in an unknown
 * state is marked broken, and give() then drops it. mu_ guards the pool's state but is not held
 * during network work; a borrowed Conn belongs to one caller and has no lock.
 */
#include "service/tsdb/cql.h"

#include <boost/asio.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "errors/format.h"

namespace nb::service::tsdb::cql {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The protocol's integers are big-endian, so the high byte goes first: 0x0102 is written as 01 02.
void PutShort(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}
void PutInt(std::string& b, std::int32_t v) {
  // Shifted as unsigned, so a negative number gives its two's complement bytes: -1 becomes ff ff
  // ff ff.
  auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((u >> s) & 0xff));
}
void PutLong(std::string& b, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((u >> s) & 0xff));
}
// The length prefix has 16 bits, so s must not exceed 65535 bytes; longer text such as a query
// goes through PutLongString.
void PutString(std::string& b, std::string_view s) {
  PutShort(b, static_cast<std::uint16_t>(s.size()));
  b += s;
}
void PutLongString(std::string& b, std::string_view s) {
  PutInt(b, static_cast<std::int32_t>(s.size()));
  b += s;
}
// Length -1 stands for null, which keeps it apart from an empty value with length 0.
void PutBytes(std::string& b, const Bytes& v) {
  if (!v) {
    PutInt(b, -1);
    return;
  }
  PutLongString(b, *v);
}

// Builds the nine bytes ahead of every request body: version 4, no flags, the stream number, the
// opcode and the length of the body.
std::string Header(std::int16_t stream, std::uint8_t op, std::size_t len) {
  std::string h;
  h.push_back(0x04);
  h.push_back(0x00);
  PutShort(h, static_cast<std::uint16_t>(stream));
  h.push_back(static_cast<char>(op));
  PutInt(h, static_cast<std::int32_t>(len));
  return h;
}

// Reads protocol fields one after another from a buffer it does not own, which must outlive it.
// The first read past the end clears ok_, and from then on every read gives zero or empty without
// moving. Callers can therefore read several fields and check ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  std::uint8_t Byte() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(b_[i_++]);
  }
  std::uint16_t Short() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b_[i_]) << 8) | static_cast<std::uint8_t>(b_[i_ + 1]));
    i_ += 2;
    return v;
  }
  std::int32_t Int() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(b_[i_ + k]);
    i_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string String() {
    auto n = Short();
    if (!need(n)) return {};
    std::string s(b_.substr(i_, n));
    i_ += n;
    return s;
  }
  // Both a null value and a truncated one give nullopt; ok() tells them apart.
  Bytes BytesValue() {
    auto n = Int();
    if (!ok_ || n < 0) return std::nullopt;
    if (!need(static_cast<std::size_t>(n))) return std::nullopt;
    std::string s(b_.substr(i_, static_cast<std::size_t>(n)));
    i_ += static_cast<std::size_t>(n);
    return s;
  }
  // A [bytes] value without copying it; false for null.
  bool BytesView(std::string_view* out) {
    auto n = Int();
    if (!ok_ || n < 0) return false;
    if (!need(static_cast<std::size_t>(n))) return false;
    *out = b_.substr(i_, static_cast<std::size_t>(n));
    // The view points into the reader's buffer, so it is valid only as long as that buffer is.
    i_ += static_cast<std::size_t>(n);
    return true;
  }
  // A type option, named as CQL names it.
  std::string Type(int depth = 0) {
    // A nested type costs just two bytes of input per level, so without a limit a short reply
    // could recurse until the stack is used up.
    if (depth > 16) {
      ok_ = false;
      return {};
    }
    auto id = Short();
    switch (id) {
      // A custom type carries its name as a string, lower-cased here like the built-in names.
      case 0x0000: {
        std::string s = String();
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      }
      case 0x01: return "ascii";
      case 0x02: return "bigint";
      case 0x03: return "blob";
      case 0x04: return "boolean";
      case 0x05: return "counter";
      case 0x06: return "decimal";
      case 0x07: return "double";
      case 0x08: return "float";
      case 0x09: return "int";
      case 0x0B: return "timestamp";
      case 0x0C: return "uuid";
      case 0x0D: return "varchar";
      case 0x0E: return "varint";
      case 0x0F: return "timeuuid";
      case 0x10: return "inet";
      case 0x11: return "date";
      case 0x12: return "time";
      case 0x13: return "smallint";
      case 0x14: return "tinyint";
      case 0x15: return "duration";
      case 0x20: return "list<" + Type(depth + 1) + ">";
      case 0x22: return "set<" + Type(depth + 1) + ">";
      case 0x21: {
        // Read into a variable first, because both calls move the reader and the key type comes
        // before the value type; within one expression their order would not be fixed.
        std::string k = Type(depth + 1);
        return "map<" + k + ", " + Type(depth + 1) + ">";
      }
      // A user-defined type: keyspace, name, then a name and a type for each field. The result
      // keeps the type's name alone, but the rest must be read to reach whatever follows.
      case 0x30: {
        String();
        std::string name = String();
        auto n = Short();
        for (std::uint16_t k = 0; k < n && ok_; ++k) {
          String();
          Type(depth + 1);
        }
        return name;
      }
      case 0x31: {
        auto n = Short();
        std::string out = "tuple<";
        // Checking ok_ ends the loop at the first failed read instead of going on to the announced
        // count, which can be up to 65535.
        for (std::uint16_t k = 0; k < n && ok_; ++k) out += (k ? ", " : "") + Type(depth + 1);
        return out + ">";
      }
      default:
        ok_ = false;
        return {};
    }
  }

 private:
  bool need(std::size_t n) {
    // i_ never passes the end, so the subtraction cannot wrap, whereas i_ + n could for a large n.
    if (!ok_ || b_.size() - i_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view b_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

// Reads a signed integer of up to eight bytes. The single byte ff is extended to -1, while 7f
// stays 127. Eight bytes need no extension, and shifting by 64 bits would be undefined.
std::int64_t BigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (unsigned char ch : s) v = (v << 8) | ch;
  // sign-extend from the width of the value
  if (!s.empty() && s.size() < 8 && (static_cast<unsigned char>(s[0]) & 0x80))
    v |= ~std::uint64_t{0} << (8 * s.size());
  return static_cast<std::int64_t>(v);
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char ch : s) {
    out.push_back(d[ch >> 4]);
    out.push_back(d[ch & 15]);
  }
  return out;
}

// How the cells of a column are read, worked out once per page.
enum class CellKind { Text, Bool, Integer, Double, Float, Uuid, Other };

// A timestamp is read as its integer, milliseconds since the epoch. Types not named here, such as
// blob, decimal or the collections, become Other and are shown as hex.
CellKind KindOf(const std::string& type) {
  if (type == "varchar" || type == "ascii" || type == "text") return CellKind::Text;
  if (type == "boolean") return CellKind::Bool;
  if (type == "int" || type == "smallint" || type == "tinyint" || type == "bigint" || type == "counter" ||
      type == "timestamp")
    return CellKind::Integer;
  if (type == "double") return CellKind::Double;
  if (type == "float") return CellKind::Float;
  if (type == "uuid" || type == "timeuuid") return CellKind::Uuid;
  return CellKind::Other;
}

// Turns one non-null cell into a JSON value. A cell whose length does not fit its kind leaves the
// switch and is returned as hex text, so one odd cell does not fail the page.
json::Value Cell(std::string_view s, CellKind kind) {
  switch (kind) {
    case CellKind::Text: return json::Value(std::string(s));
    case CellKind::Bool: return json::Value(!s.empty() && s[0] != 0);
    case CellKind::Integer:
      if (s.size() == 1 || s.size() == 2 || s.size() == 4 || s.size() == 8) return json::Value(BigEndian(s));
      break;
    case CellKind::Double:
      if (s.size() == 8) {
        // BigEndian puts the bytes in the host's order, and memcpy then reads the same bits as a
        // double without breaking the aliasing rules.
        auto u = static_cast<std::uint64_t>(BigEndian(s));
        double d;
        std::memcpy(&d, &u, 8);
        return json::Value(d);
      }
      break;
    case CellKind::Float:
      if (s.size() == 4) {
        // BigEndian extends the sign when the top bit is set, as for a negative float; the cast to
        // 32 bits drops that extension again.
        auto u = static_cast<std::uint32_t>(BigEndian(s));
        float f;
        std::memcpy(&f, &u, 4);
        return json::Value(static_cast<double>(f));
      }
      break;
    case CellKind::Uuid:
      if (s.size() == 16) {
        // Without the 0x prefix 32 digits remain, grouped 8-4-4-4-12.
        std::string h = Hex(s).substr(2);
        return json::Value(h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                           h.substr(20));
      }
      break;
    case CellKind::Other: break;
  }
  return json::Value(Hex(s));
}

// Builds the body of a QUERY. The flags byte announces the optional parts, which must follow in
// the order values, page size, paging state. With bound values and a page size but no paging state
// the flags are 0x01 | 0x04 = 0x05.
std::string QueryBody(const Statement& s, std::uint16_t consistency, std::int32_t pageSize,
                      const std::string& paging) {
  std::string b;
  PutLongString(b, s.Query);
  PutShort(b, consistency);
  std::uint8_t flags = 0;
  if (!s.Values.empty()) flags |= 0x01;
  if (pageSize > 0) flags |= 0x04;
  if (!paging.empty()) flags |= 0x08;
  b.push_back(static_cast<char>(flags));
  if (!s.Values.empty()) {
    PutShort(b, static_cast<std::uint16_t>(s.Values.size()));
    for (const auto& v : s.Values) PutBytes(b, v);
  }
  if (pageSize > 0) PutInt(b, pageSize);
  if (!paging.empty()) PutLongString(b, paging);
  return b;
}

// Quoting keeps the keyspace name a single identifier and preserves its letter case, since CQL
// folds unquoted names to lower case.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

}  // namespace

// Ignores case, so local_quorum gives 0x0006. An unknown name gives nullopt, which Cassandra::New
// turns into an error.
std::optional<std::uint16_t> Consistency(std::string_view name) {
  std::string u(name);
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static const std::map<std::string, std::uint16_t> kLevels = {
      {"", 0x0004},       {"ANY", 0x0000},         {"ONE", 0x0001},         {"TWO", 0x0002},
      {"THREE", 0x0003},  {"QUORUM", 0x0004},      {"ALL", 0x0005},         {"LOCAL_QUORUM", 0x0006},
      {"EACH_QUORUM", 0x0007}, {"LOCAL_ONE", 0x000A}};
  auto it = kLevels.find(u);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

Bytes Text(std::string_view s) { return std::string(s); }
Bytes Int(std::int32_t v) {
  std::string b;
  PutInt(b, v);
  return b;
}
Bytes Bigint(std::int64_t v) {
  std::string b;
  PutLong(b, v);
  return b;
}
// Sends the bits of the double as a big-endian long: 1.5 becomes 3f f8 followed by six zero bytes.
Bytes Double(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  return Bigint(static_cast<std::int64_t>(u));
}
Bytes Bool(bool v) { return std::string(1, v ? '\x01' : '\x00'); }

// Encodes v in the layout of the column's type, whose letter case does not matter. Kinds are not
// converted into each other: an integer for a double column is refused, not widened. Null is
// accepted for every type, since it has no layout.
errors::Result<Bytes> Encode(const json::Value& v, std::string_view typeIn) {
  std::string type(typeIn);
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto refuse = [&] {
    return errors::Err(errors::Errorf("值的类型 %s 不能写入 %s 列", json::KindName(v.kind()), type));
  };
  if (v.is_null()) return Bytes{};
  if (type == "varchar" || type == "text" || type == "ascii") {
    if (const auto* s = v.if_string()) return Text(*s);
    return refuse();
  }
  if (type == "boolean") {
    if (const auto* b = v.if_bool()) return Bool(*b);
    return refuse();
  }
  if (type == "double" || type == "float") {
    const double* d = v.if_double();
    if (!d) return refuse();
    if (type == "double") return Double(*d);
    float f = static_cast<float>(*d);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    // Int serves here just to write the four bytes of the float's bit pattern.
    return Int(static_cast<std::int32_t>(u));
  }
  // An integer is taken to be milliseconds since the epoch already, the unit that a time is
  // converted to.
  if (type == "timestamp") {
    if (const auto* t = v.if_time()) return Bigint(t->UnixMilli());
    if (const auto* i = v.if_int()) return Bigint(*i);
    return refuse();
  }
  // An unsigned value above INT64_MAX leaves n empty and is refused, as is a value that is no
  // integer.
  std::optional<std::int64_t> n;
  if (const auto* i = v.if_int()) n = *i;
  else if (const auto* u = v.if_uint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(*u);
  if (!n) return refuse();
  if (type == "int") {
    // Refused instead of wrapped: 2147483648 does not fit an int column.
    if (*n < INT32_MIN || *n > INT32_MAX) return refuse();
    return Int(static_cast<std::int32_t>(*n));
  }
  if (type == "bigint" || type == "counter") return Bigint(*n);
  // Column types without an encoding here, smallint and uuid among them, end in a refusal.
  return refuse();
}

std::string QueryFrame(std::int16_t stream, const Statement& s, std::uint16_t consistency, std::int32_t pageSize,
                       const std::string& pagingState) {
  std::string body = QueryBody(s, consistency, pageSize, pagingState);
  return Header(stream, kQuery, body.size()) + body;
}

// Appends one page of rows to into and returns the state for asking for the next page, empty after
// the last. body starts behind the result kind, which kindOf has cut off. A page sent without
// column metadata uses the columns already in into.
errors::Result<std::string> DecodeRowsInto(std::string_view body, Rows& into) {
  Reader r(body);
  auto flags = r.Int();
  auto count = r.Int();
  std::string paging;
  if (flags & 0x0002) {
    auto p = r.BytesValue();
    if (p) paging = *p;
  }
  if (!(flags & 0x0004)) {
    // With this bit set, keyspace and table stand once before the columns; otherwise they precede
    // each column. They are read only to get past them.
    const bool global = flags & 0x0001;
    if (global) {
      r.String();
      r.String();
    }
    std::vector<Column> cols;
    for (std::int32_t k = 0; k < count && r.ok(); ++k) {
      if (!global) {
        r.String();
        r.String();
      }
      Column c;
      c.Name = r.String();
      c.Type = r.Type();
      cols.push_back(std::move(c));
    }
    into.Columns = std::move(cols);
  }
  auto n = r.Int();
  // A negative count has to be caught before the cast to size_t below, which would make it huge.
  if (!r.ok() || n < 0) return errors::Err(errors::New("cql: malformed rows result"));
  const std::size_t width = into.Columns.size();
  std::vector<CellKind> kinds;
  kinds.reserve(width);
  for (const auto& c : into.Columns) kinds.push_back(KindOf(c.Type));
  into.Values.reserve(into.Values.size() + static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n && r.ok(); ++k) {
    json::Array row;
    row.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
      std::string_view cell;
      row.push_back(r.BytesView(&cell) ? Cell(cell, kinds[c]) : json::Value());
    }
    into.Values.push_back(std::move(row));
  }
  // into may hold part of the page at this point; Session::Query throws the whole result away on
  // this error.
  if (!r.ok()) return errors::Err(errors::New("cql: malformed rows result"));
  return paging;
}

// ---- one connection ----

struct Frame {
  std::uint8_t op = 0;
  std::string body;
};

// One TCP connection with an io_context of its own, which makes progress only while run() drives
// it on the caller's thread. Asynchronous operations are used so that each can be given a
// deadline. Requests go one at a time, each waiting for its answer.
class Conn {
 public:
  // Set after a timeout, a transport error or a malformed frame, when the position in the byte
  // stream is no longer known. An error answer from the server leaves it false.
  bool broken = false;

  // Connects and goes through STARTUP, authentication if the server asks for it, and USE. On any
  // failure the unfinished Conn is destroyed, which closes its socket.
  static errors::Result<std::unique_ptr<Conn>> Open(const Options& o, const std::string& hostPort, Deadline d) {
    auto c = std::make_unique<Conn>();
    c->maxFrame_ = o.MaxFrame;
    std::string host = hostPort, port = "9042";
    // Splits at the colon only when there is exactly one: db:9043 gives db and 9043, while ::1 is
    // taken whole with port 9042. An IPv6 address with a port needs brackets, so [::1]:9043 goes
    // to the next branch.
    if (auto colon = hostPort.rfind(':'); colon != std::string::npos && hostPort.find(']') == std::string::npos &&
                                          hostPort.find(':') == colon) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    } else if (hostPort.starts_with('[')) {
      auto close = hostPort.find(']');
      host = hostPort.substr(1, close - 1);
      if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') port = hostPort.substr(close + 2);
    }
    // Connecting stops at ConnectTimeout or at the call's own deadline, whichever comes first.
    auto connectBy = std::chrono::steady_clock::now() + o.ConnectTimeout;
    if (d && *d < connectBy) connectBy = *d;
    boost::system::error_code ec;
    tcp::resolver resolver(c->ioc_);
    auto eps = resolver.resolve(host, port, ec);
    if (ec) return errors::Err(errors::Errorf("cql: resolve %s: %s", hostPort, ec.message()));
    NB_TRY(c->run(connectBy, [&](auto done) { asio::async_connect(c->sock_, eps, [done](auto e, auto&&) { done(e); }); },
                  "connect " + hostPort));
    // Sends small requests at once instead of letting TCP gather them; the error is ignored
    // because the connection works without the option.
    c->sock_.set_option(tcp::no_delay(true), ec);
    // handshake
    std::string startup;
    // The body is a string map: the number of entries, then each key with its value.
    PutShort(startup, 1);
    PutString(startup, "CQL_VERSION");
    PutString(startup, "3.0.0");
    auto f = c->request(kStartup, startup, d);
    NB_TRY(f);
    if (f->op == kAuthenticate) {
      if (o.Username.empty() || o.Password.empty())
        return errors::Err(errors::New("cql: the server asks for authentication, no Username and Password are set"));
      // The SASL PLAIN form: an empty identity, NUL, the user, NUL, the password. User u with
      // password pw gives five bytes.
      std::string token;
      token.push_back('\0');
      token += o.Username;
      token.push_back('\0');
      token += o.Password;
      std::string body;
      PutBytes(body, token);
      f = c->request(kAuthResponse, body, d);
      NB_TRY(f);
      if (f->op != kAuthSuccess) return errors::Err(errors::Errorf("cql: authentication answered opcode %d", f->op));
    } else if (f->op != kReady) {
      return errors::Err(errors::Errorf("cql: STARTUP answered opcode %d", f->op));
    }
    // The keyspace chosen by USE belongs to the connection, so each new one has to choose it
    // before it is pooled.
    if (!o.Keyspace.empty()) {
      auto use = c->Result(Statement{.Query = "USE " + Quoted(o.Keyspace)}, o.Consistency, 0, "", d);
      NB_TRY(use);
    }
    return c;
  }

  // A QUERY and its RESULT: the result kind and the rest of its body.
  errors::Result<std::pair<std::int32_t, std::string>> Result(const Statement& s, std::uint16_t consistency,
                                                              std::int32_t pageSize, const std::string& paging,
                                                              Deadline d) {
    auto f = request(kQuery, QueryBody(s, consistency, pageSize, paging), d);
    NB_TRY(f);
    return kindOf(*f);
  }

  // Sends the statements as one unlogged BATCH. Each goes as query text (kind byte 0) with its own
  // values, and unlike in a QUERY the consistency comes after them.
  errors::Result<std::pair<std::int32_t, std::string>> BatchResult(const std::vector<Statement>& ss,
                                                                   std::uint16_t consistency, Deadline d) {
    std::string b;
    b.push_back(0x01);  // unlogged
    PutShort(b, static_cast<std::uint16_t>(ss.size()));
    for (const auto& s : ss) {
      b.push_back(0x00);
      PutLongString(b, s.Query);
      PutShort(b, static_cast<std::uint16_t>(s.Values.size()));
      for (const auto& v : s.Values) PutBytes(b, v);
    }
    PutShort(b, consistency);
    b.push_back(0x00);
    auto f = request(kBatch, b, d);
    NB_TRY(f);
    return kindOf(*f);
  }

  void Close() {
    // Errors are collected and dropped, so closing a socket that is already closed, as the
    // destructor does after a timeout, does not throw.
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  ~Conn() { Close(); }

 private:
  // Starts one asynchronous operation and drives ioc_ until it completes or d passes. The handler
  // fills got, so an empty got afterwards means that time ran out.
  template <class Start>
  errors::Result<void> run(Deadline d, Start start, const std::string& what) {
    std::optional<boost::system::error_code> got;
    start([&got](boost::system::error_code e) { got = e; });
    // The context stops once it has run out of work; without a restart the next run would return
    // at once and look like a timeout.
    ioc_.restart();
    if (d) ioc_.run_until(*d);
    else ioc_.run();
    if (!got) {
      // out of time: the operation is cancelled and the connection given up
      broken = true;
      boost::system::error_code ec;
      // Closing aborts the pending operation, and the second run lets its handler finish while got
      // and the caller's buffers still exist. Returning earlier would leave the handler with
      // dangling references.
      sock_.close(ec);
      ioc_.restart();
      ioc_.run();
      return errors::Err(errors::Errorf("cql: %s: context deadline exceeded", what));
    }
    if (*got) {
      broken = true;
      return errors::Err(errors::Errorf("cql: %s: %s", what, got->message()));
    }
    return {};
  }

  // Sends one frame and reads frames until one answers on the same stream. An ERROR frame becomes
  // an error with the server's message, and the connection remains usable.
  errors::Result<Frame> request(std::uint8_t op, const std::string& body, Deadline d) {
    const std::int16_t stream = stream_;
    // Stays within 0 to 32767, because negative stream numbers are left to the server, which sends
    // events on -1.
    stream_ = static_cast<std::int16_t>(stream_ == 32767 ? 0 : stream_ + 1);
    out_ = Header(stream, op, body.size());
    out_ += body;
    NB_TRY(run(d, [&](auto done) { asio::async_write(sock_, asio::buffer(out_), [done](auto e, auto) { done(e); }); },
               "write"));
    for (;;) {
      char h[9];
      NB_TRY(run(d, [&](auto done) { asio::async_read(sock_, asio::buffer(h, 9), [done](auto e, auto) { done(e); }); },
                 "read"));
      // The top bit marks a response, so version 4 arrives as 0x80 | 0x04 = 0x84.
      if (static_cast<std::uint8_t>(h[0]) != 0x84) {
        broken = true;
        return errors::Err(errors::Errorf("cql: unexpected protocol version 0x%x", static_cast<std::uint8_t>(h[0])));
      }
      // Skips the version and flags bytes; the remaining seven hold the stream (2), the opcode (1)
      // and the length (4).
      Reader hr(std::string_view(h + 2, 7));
      auto got = static_cast<std::int16_t>(hr.Short());
      Frame f;
      f.op = hr.Byte();
      auto len = hr.Int();
      // Checked before the resize, so a wrong length cannot ask for more memory than maxFrame_.
      if (len < 0 || static_cast<std::size_t>(len) > maxFrame_) {
        broken = true;
        return errors::Err(errors::Errorf("cql: frame of %d bytes", static_cast<std::int64_t>(len)));
      }
      f.body.resize(static_cast<std::size_t>(len));
      if (len > 0)
        NB_TRY(run(d, [&](auto done) { asio::async_read(sock_, asio::buffer(f.body), [done](auto e, auto) { done(e); }); },
                   "read"));
      if (h[1] & 0x01) {
        broken = true;
        return errors::Err(errors::New("cql: compressed frames are not supported"));
      }
      // The body has been read by now, so the next header starts at the right byte.
      if (got != stream) continue;  // an event or another stream
      if (f.op == kError) {
        Reader r(f.body);
        auto code = r.Int();
        auto msg = r.String();
        if (!r.ok()) {
          broken = true;
          return errors::Err(errors::New("cql: malformed error"));
        }
        // The server's own text becomes the error, which lets Cassandra::verifyColumn look for
        // "unconfigured table" in it.
        return errors::Err(errors::Plain(msg.empty() ? errors::Sprintf("cql error 0x%x", code) : msg));
      }
      return f;
    }
  }

  // Splits a RESULT into its kind and the rest. The four bytes cut off are the kind itself, so
  // DecodeRowsInto starts at the metadata flags.
  static errors::Result<std::pair<std::int32_t, std::string>> kindOf(const Frame& f) {
    if (f.op != kResult) return errors::Err(errors::Errorf("cql: expected RESULT, got opcode %d", f.op));
    Reader r(f.body);
    auto kind = r.Int();
    if (!r.ok()) return errors::Err(errors::New("cql: malformed result"));
    return std::pair<std::int32_t, std::string>{kind, f.body.substr(4)};
  }

 public:
  Conn() = default;

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  std::int16_t stream_ = 0;
  std::string out_;
  std::size_t maxFrame_ = 0;
};

// ---- the pool ----

Session::Session(Options o) : opt_(std::move(o)) {
  // With 0 the limit in take() would be 0 connections, and callers would wait for one that can
  // never be opened.
  if (opt_.PerHost == 0) opt_.PerHost = 1;
}
// Defined here because destroying the idle connections needs the complete Conn type.
Session::~Session() = default;

// Hands out an idle connection, or opens one if the limit allows, and otherwise waits for give()
// or for the deadline.
errors::Result<std::unique_ptr<Conn>> Session::take(Deadline d) {
  if (opt_.Hosts.empty()) return errors::Err(errors::New("cql: no hosts are configured"));
  std::string host;
  {
    std::unique_lock l(mu_);
    // The limit covers all hosts together: PerHost 2 with 3 hosts allows 6 open connections, with
    // new ones going to the hosts in turn.
    auto ready = [&] { return !idle_.empty() || open_ < opt_.PerHost * opt_.Hosts.size(); };
    if (d) {
      if (!cv_.wait_until(l, *d, ready)) return errors::Err(errors::New("cql: no free connection: context deadline exceeded"));
    } else {
      cv_.wait(l, ready);
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // The slot is counted before the lock is dropped, so parallel callers cannot pass the limit
    // while Open runs without it. If Open fails, the slot is returned and one waiter is woken to
    // try.
    ++open_;
    host = opt_.Hosts[next_++ % opt_.Hosts.size()];
  }
  auto c = Conn::Open(opt_, host, d);
  if (!c) {
    std::lock_guard l(mu_);
    --open_;
    cv_.notify_one();
    return errors::Err(c.error());
  }
  return std::move(*c);
}

// Ends a loan. A broken connection gives up its slot and is destroyed, a usable one becomes idle,
// and either way one waiter in take() can go on.
void Session::give(std::unique_ptr<Conn> c) {
  std::lock_guard l(mu_);
  if (c->broken) {
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

// Runs f on a borrowed connection and gives it back before returning f's result, failed or not. If
// no connection can be had, f is not called and the error of take() is returned.
template <class F>
auto Session::with(Deadline d, F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto c = take(d);
  NB_TRY(c);
  auto r = f(**c);
  give(std::move(*c));
  return r;
}

// Sends the same statement again with each paging state until a page comes without one, and
// gathers all rows in one result. The pages share one connection, and d limits them all together,
// not each page.
errors::Result<Rows> Session::Query(const Statement& s, Deadline d) {
  return with(d, [&](Conn& c) -> errors::Result<Rows> {
    Rows out;
    std::string paging;
    for (;;) {
      auto r = c.Result(s, opt_.Consistency, opt_.PageSize, paging, d);
      NB_TRY(r);
      if (r->first != 2) return out;  // no rows: void, keyspace, schema change
      auto next = DecodeRowsInto(r->second, out);
      if (!next) {
        // The frame was complete but its content made no sense, so the connection is not used
        // again.
        c.broken = true;
        return errors::Err(next.error());
      }
      if (next->empty()) return out;
      paging = std::move(*next);
    }
  });
}

errors::Result<void> Session::Exec(const Statement& s, Deadline d) {
  return with(d, [&](Conn& c) -> errors::Result<void> {
    // Page size 0 leaves the page size out of the request; the result's kind is not looked at,
    // only whether the statement failed.
    auto r = c.Result(s, opt_.Consistency, 0, "", d);
    NB_TRY(r);
    return {};
  });
}

errors::Result<void> Session::Batch(const std::vector<Statement>& ss, Deadline d) {
  return with(d, [&](Conn& c) -> errors::Result<void> {
    auto r = c.BatchResult(ss, opt_.Consistency, d);
    NB_TRY(r);
    return {};
  });
}

// Closes the idle connections and frees their slots. One that is in use is not touched and comes
// back through give() as usual.
void Session::Close() {
  std::lock_guard l(mu_);
  open_ -= idle_.size();
  idle_.clear();
}

}  // namespace nb::service::tsdb::cql
