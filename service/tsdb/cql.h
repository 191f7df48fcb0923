#pragma once
// A client of the CQL native protocol, version 4, over Boost.Asio: frames
// of a 9-byte header (version, flags, stream id, opcode, body length) and a
// body; STARTUP, then READY or AUTHENTICATE answered by SASL PLAIN; "USE"
// of the keyspace on every connection; QUERY with typed values and paging
// followed to the last page; unlogged BATCH; RESULT kinds void, rows, set
// keyspace and schema change; ERROR. Each connection carries one request
// at a time; a pool holds up to MaxConn connections per host, opened on
// first use. A connection whose transfer failed is closed, never reused.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::service::tsdb::cql {

enum Opcode : std::uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kQuery = 0x07,
  kResult = 0x08,
  kBatch = 0x0D,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

// The consistency code of a level name in any case ("" : QUORUM).
std::optional<std::uint16_t> Consistency(std::string_view name);

// A value bound to a statement, encoded by its column's type.
using Bytes = std::optional<std::string>;  // nullopt: null
Bytes Text(std::string_view s);
Bytes Int(std::int32_t v);
Bytes Bigint(std::int64_t v);
Bytes Double(double v);
Bytes Bool(bool v);
// A value of kind text, float, boolean, integer or time as the CQL type
// names it ("varchar"/"text", "double", "boolean", "int", "bigint",
// "timestamp", ...); a kind the type cannot hold is refused.
errors::Result<Bytes> Encode(const json::Value& v, std::string_view type);

struct Column {
  std::string Name, Type;  // the type as CQL names it, lower case
};

struct Rows {
  std::vector<Column> Columns;
  std::vector<json::Array> Values;  // cells by column; a timestamp as Unix ms
};

struct Statement {
  std::string Query;
  std::vector<Bytes> Values;
};

struct Options {
  std::vector<std::string> Hosts;  // host[:port], 9042 by default
  std::string Keyspace;
  std::uint16_t Consistency = 0x0004;
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::size_t PerHost = 1;
  std::string Username, Password;  // SASL PLAIN when both are set
  std::int32_t PageSize = 5000;
  std::size_t MaxFrame = std::size_t{256} << 20;
};

class Conn;

// One request and its answer as the caller sees it: a deadline for the
// whole call (none: none).
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Session {
 public:
  explicit Session(Options o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Every page of the statement's rows.
  errors::Result<Rows> Query(const Statement& s, Deadline d);
  // A statement whose answer is no rows (void, set keyspace, schema change).
  errors::Result<void> Exec(const Statement& s, Deadline d);
  // An unlogged batch of statements, as one request.
  errors::Result<void> Batch(const std::vector<Statement>& s, Deadline d);
  // Closes every connection; later calls open new ones.
  void Close();

 private:
  errors::Result<std::unique_ptr<Conn>> take(Deadline d);
  void give(std::unique_ptr<Conn> c);
  template <class F>
  auto with(Deadline d, F&& f) -> decltype(f(std::declval<Conn&>()));

  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;  // idle and leased
  std::size_t next_ = 0;  // host of the next connection
};

// The frames of a QUERY request and of its answer, for tools that speak the
// protocol themselves (the benchmark's bare loop).
std::string QueryFrame(std::int16_t stream, const Statement& s, std::uint16_t consistency, std::int32_t pageSize,
                       const std::string& pagingState);
// The body of a RESULT rows page: its rows, and the paging state of the next
// page ("" when it is the last).
errors::Result<std::string> DecodeRowsInto(std::string_view body, Rows& into);

}  // namespace nb::service::tsdb::cql
