/*
 * Each accepted connection becomes a Session that reads one frame, passes its body to Answer,
 * writes the reply and only then reads the next. Answer decodes the body with In, records it as a
 * CqlSeen, asks the handler for a CqlReply and encodes that through RowsBody and Frame. Sockets
 * and handler calls run on the fake's own thread while a test reads from another, so the records
 * and the handler sit behind one mutex and the counters are atomic.
 */
#pragma once
// For tests and benchmarks: a server speaking the CQL native protocol v4
// on a loopback port. It answers STARTUP with READY, or with AUTHENTICATE
// when credentials are set (then expects AUTH_RESPONSE); every QUERY and
// BATCH is recorded and answered by the handler: void, rows (cut into pages
// of the request's page size, the paging state being the next row's index),
// set keyspace, schema change or an error. Many connections, one thread.

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nb::tests::support {

using CqlBytes = std::optional<std::string>;

// One decoded request. Fields that its opcode does not carry keep their defaults, so check opcode
// before reading the rest.
struct CqlSeen {
  std::uint8_t opcode = 0;
  std::string query;  // QUERY
  std::uint16_t consistency = 0;
  std::vector<CqlBytes> values;
  // Stays 0 when the request named no page size; the rows then go out in one page unless PageLimit
  // caps them.
  std::int32_t pageSize = 0;
  std::string paging;
  std::uint8_t batchType = 0;  // BATCH
  std::vector<std::pair<std::string, std::vector<CqlBytes>>> batch;
  std::string auth;  // AUTH_RESPONSE token
};

// The type is a bare 16-bit id, so types that need further parameters on the wire, such as lists
// and maps, cannot be described here.
struct CqlColumn {
  std::string name;
  std::uint16_t type;  // 0x0D varchar, 0x07 double, 0x09 int, 0x0B timestamp, 0x04 boolean
};

// What a handler returns: columns and rows count only for Rows, code and message only for Error.
// For Rows, give the whole result each time: the handler runs again for every page and Answer cuts
// the page out, so the rows must stay the same between pages.
struct CqlReply {
  enum Kind { Void, Rows, Keyspace, Schema, Error } kind = Void;
  std::vector<CqlColumn> columns;
  std::vector<std::vector<CqlBytes>> rows;
  std::int32_t code = 0x2200;  // Error: invalid query
  std::string message;
};

inline CqlBytes CqlText(const std::string& s) { return s; }
// Eight bytes, most significant first, as bigint and timestamp cells travel: 258 becomes six zero
// bytes, then 01 02.
inline CqlBytes CqlBig(std::int64_t v) {
  std::string b(8, '\0');
  for (int k = 0; k < 8; ++k) b[static_cast<std::size_t>(k)] = static_cast<char>((static_cast<std::uint64_t>(v) >> (56 - 8 * k)) & 0xff);
  return b;
}
// Copies the bit pattern rather than converting the number, so 1.0 goes out as 3F F0 and six zero
// bytes.
inline CqlBytes CqlDouble(double d) {
  std::int64_t u;
  std::memcpy(&u, &d, 8);
  return CqlBig(u);
}

class CqlFake {
 public:
  using Handler = std::function<CqlReply(const CqlSeen&)>;
  CqlFake(Handler h, std::string user = "", std::string password = "")
      : handler_(std::move(h)), user_(std::move(user)), password_(std::move(password)) {
    // Port 0 lets the system pick a free port, so fakes can run side by side; the real number is
    // read back after the bind.
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~CqlFake() {
    // Ends run() without waiting for clients. The join must come before the members go, as running
    // callbacks use them.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CqlFake(const CqlFake&) = delete;
  CqlFake& operator=(const CqlFake&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short Port() const { return port_; }
  std::vector<CqlSeen> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  // QUERY texts only, in order of arrival; statements inside a BATCH are not included.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& s : Seen())
      if (s.opcode == 0x07) out.push_back(s.query);
    return out;
  }
  // Connections accepted so far; closing one does not lower it, nor does Reset.
  int Connections() const { return connections_; }
  // Pages no longer than n rows, whatever the client asks for (0: no cap).
  void PageLimit(std::size_t n) { pageLimit_ = n; }
  void Reset() {
    std::lock_guard l(mu_);
    seen_.clear();
  }
  // Applies from the next request on; a call already under way finishes with the handler it
  // copied.
  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }

  // The body of a RESULT rows page.
  static std::string RowsBody(const std::vector<CqlColumn>& cols, const std::vector<std::vector<CqlBytes>>& rows,
                              std::size_t from, std::size_t to, const std::string& paging) {
    std::string b;
    Int(b, 2);
    // Flag 0x0001 says keyspace and table are given once for all columns; 0x0002 announces a
    // paging state, which must then follow the column count directly.
    Int(b, 0x0001 | (paging.empty() ? 0 : 0x0002));
    Int(b, static_cast<std::int32_t>(cols.size()));
    if (!paging.empty()) Bytes(b, paging);
    Str(b, "ks");
    Str(b, "t");
    for (const auto& c : cols) {
      Str(b, c.name);
      Short(b, c.type);
    }
    Int(b, static_cast<std::int32_t>(to - from));
    // Cells carry no column number, so each row needs exactly one cell per column, in column
    // order.
    for (std::size_t i = from; i < to; ++i)
      for (const auto& cell : rows[i]) Bytes(b, cell);
    return b;
  }
  static std::string Frame(std::int16_t stream, std::uint8_t op, const std::string& body) {
    std::string h;
    // 0x84 is protocol version 4 with the top bit marking a response.
    h.push_back(static_cast<char>(0x84));
    h.push_back(0);
    Short(h, static_cast<std::uint16_t>(stream));
    h.push_back(static_cast<char>(op));
    Int(h, static_cast<std::int32_t>(body.size()));
    return h + body;
  }

 private:
  static void Short(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  }
  static void Int(std::string& b, std::int32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> s) & 0xff));
  }
  static void Str(std::string& b, const std::string& s) {
    Short(b, static_cast<std::uint16_t>(s.size()));
    b += s;
  }
  // A null is length -1 with no bytes after it; an empty value is length 0.
  static void Bytes(std::string& b, const CqlBytes& v) {
    if (!v) {
      Int(b, -1);
      return;
    }
    Int(b, static_cast<std::int32_t>(v->size()));
    b += *v;
  }

  // A cursor over a request body. It only views the bytes, so the string must outlive it. After
  // the first read past the end, ok stays false and every later read gives zero or an empty value.
  struct In {
    std::string_view b;
    std::size_t i = 0;
    bool ok = true;
    // Since i never passes the end, the subtraction cannot wrap around.
    bool need(std::size_t n) { return ok = ok && b.size() - i >= n; }
    std::uint8_t Byte() { return need(1) ? static_cast<std::uint8_t>(b[i++]) : 0; }
    std::uint16_t Short() {
      if (!need(2)) return 0;
      auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[i]) << 8) | static_cast<std::uint8_t>(b[i + 1]));
      i += 2;
      return v;
    }
    std::int32_t Int() {
      if (!need(4)) return 0;
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(b[i + static_cast<std::size_t>(k)]);
      i += 4;
      return static_cast<std::int32_t>(v);
    }
    std::string Take(std::size_t n) {
      if (!need(n)) return {};
      std::string s(b.substr(i, n));
      i += n;
      return s;
    }
    // A negative length is null. A length that could not be read comes back as 0, so truncated
    // input gives an empty value instead.
    CqlBytes Bytes() {
      auto n = Int();
      if (n < 0) return std::nullopt;
      return Take(static_cast<std::size_t>(n));
    }
    std::string LongString() { return Take(static_cast<std::size_t>(Int())); }
  };

  // Each pending callback holds a shared pointer to the session. When a read or write fails, none
  // is queued again, the last reference goes and the socket closes.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(CqlFake* f, boost::asio::ip::tcp::socket s) : fake(f), sock(std::move(s)) {}
    CqlFake* fake;
    boost::asio::ip::tcp::socket sock;
    char head[9];
    // Members, not locals, because the asynchronous calls use these buffers after Read has
    // returned.
    std::string body, out;
    void Read() {
      auto self = shared_from_this();
      boost::asio::async_read(sock, boost::asio::buffer(head, 9), [self](auto ec, auto) {
        if (ec) return;
        std::uint32_t len = 0;
        // Bytes 5 to 8 of the header hold the body length, high byte first: 00 00 01 02 is 258.
        for (int k = 5; k < 9; ++k) len = (len << 8) | static_cast<std::uint8_t>(self->head[k]);
        self->body.assign(len, '\0');
        boost::asio::async_read(self->sock, boost::asio::buffer(self->body), [self](auto ec2, auto) {
          if (ec2) return;
          // The stream id goes back unchanged, as the client matches replies to requests by it.
          auto stream = static_cast<std::int16_t>((static_cast<std::uint8_t>(self->head[2]) << 8) |
                                                  static_cast<std::uint8_t>(self->head[3]));
          self->out = self->fake->Answer(stream, static_cast<std::uint8_t>(self->head[4]), self->body);
          boost::asio::async_write(self->sock, boost::asio::buffer(self->out), [self](auto ec3, auto) {
            if (!ec3) self->Read();
          });
        });
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (!ec) {
        ++connections_;
        boost::system::error_code ignored;
        s.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        std::make_shared<Session>(this, std::move(s))->Read();
      }
      // Accepts again even after an error, so one failed connection does not end the listening.
      if (acceptor_.is_open()) accept();
    });
  }

  std::string Answer(std::int16_t stream, std::uint8_t op, const std::string& body) {
    In in{body};
    CqlSeen seen;
    seen.opcode = op;
    if (op == 0x01) {  // STARTUP
      {
        std::lock_guard l(mu_);
        seen_.push_back(seen);
      }
      // An empty user turns authentication off, even if a password was given.
      if (user_.empty()) return Frame(stream, 0x02, "");
      std::string b;
      Str(b, "org.apache.cassandra.auth.PasswordAuthenticator");
      return Frame(stream, 0x03, b);
    }
    if (op == 0x0F) {  // AUTH_RESPONSE
      auto token = in.Bytes();
      seen.auth = token.value_or("");
      {
        std::lock_guard l(mu_);
        seen_.push_back(seen);
      }
      // The expected token is a zero byte, the user, a zero byte, the password. The explicit
      // length 1 is needed, since a plain "\0" literal would make an empty string.
      if (seen.auth != std::string("\0", 1) + user_ + std::string("\0", 1) + password_) {
        std::string b;
        Int(b, 0x0100);
        Str(b, "Provided username and/or password are incorrect");
        return Frame(stream, 0x00, b);
      }
      std::string b;
      Int(b, -1);
      return Frame(stream, 0x10, b);
    }
    if (op == 0x07) {  // QUERY
      seen.query = in.LongString();
      seen.consistency = in.Short();
      // The flags tell which optional parts follow, and they must be read in this order because
      // nothing else marks where one begins.
      auto flags = in.Byte();
      if (flags & 0x01) {
        auto n = in.Short();
        for (std::uint16_t k = 0; k < n; ++k) seen.values.push_back(in.Bytes());
      }
      if (flags & 0x04) seen.pageSize = in.Int();
      if (flags & 0x08) seen.paging = in.Bytes().value_or("");
    } else if (op == 0x0D) {  // BATCH
      seen.batchType = in.Byte();
      auto n = in.Short();
      // Checking ok stops a truncated batch from filling the record with empty statements up to
      // the announced count.
      for (std::uint16_t k = 0; k < n && in.ok; ++k) {
        // Skips the entry's kind byte; what follows is read as query text.
        in.Byte();
        std::string q = in.LongString();
        std::vector<CqlBytes> vals;
        auto m = in.Short();
        for (std::uint16_t j = 0; j < m; ++j) vals.push_back(in.Bytes());
        seen.batch.emplace_back(std::move(q), std::move(vals));
      }
      seen.consistency = in.Short();
    } else {
      // Any other opcode is refused here, before it is recorded, so it does not show up in Seen.
      std::string b;
      Int(b, 0x000A);
      Str(b, "unsupported opcode");
      return Frame(stream, 0x00, b);
    }
    Handler h;
    {
      std::lock_guard l(mu_);
      seen_.push_back(seen);
      // Copied so that the call happens outside the lock: a handler may then use Seen or
      // SetHandler, which take the same mutex.
      h = handler_;
    }
    CqlReply r;
    // USE is recorded but answered without the handler, with the keyspace name "ks" whatever was
    // asked.
    if (seen.query.starts_with("USE ")) r.kind = CqlReply::Keyspace;
    else if (h) r = h(seen);
    std::string b;
    switch (r.kind) {
      case CqlReply::Void: Int(b, 1); break;
      case CqlReply::Keyspace: Int(b, 3); Str(b, "ks"); break;
      case CqlReply::Schema:
        Int(b, 5);
        Str(b, "CREATED");
        Str(b, "TABLE");
        Str(b, "ks");
        Str(b, "t");
        break;
      case CqlReply::Error:
        Int(b, r.code);
        Str(b, r.message);
        return Frame(stream, 0x00, b);
      case CqlReply::Rows: {
        std::size_t from = 0;
        // The paging state is the 4-byte index written below; one of another length starts from
        // the first row.
        if (seen.paging.size() == 4) {
          In p{seen.paging};
          from = static_cast<std::size_t>(p.Int());
        }
        std::size_t size = seen.pageSize > 0 ? static_cast<std::size_t>(seen.pageSize) : r.rows.size();
        if (pageLimit_ > 0 && pageLimit_ < size) size = pageLimit_;
        // With 5 rows and page size 2, the pages are rows 0-1, 2-3 and 4; the states sent are 2
        // and 4, and the last page has none, which ends the paging.
        std::size_t to = std::min(r.rows.size(), from + size);
        std::string next;
        if (to < r.rows.size()) Int(next, static_cast<std::int32_t>(to));
        return Frame(stream, 0x08, RowsBody(r.columns, r.rows, from, to, next));
      }
    }
    return Frame(stream, 0x08, b);
  }

  // Declared first so that it is destroyed last: the acceptor and the sockets are built on it.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  std::vector<CqlSeen> seen_;
  Handler handler_;
  std::string user_, password_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> pageLimit_{0};
  std::thread thread_;
};

}  // namespace nb::tests::support
