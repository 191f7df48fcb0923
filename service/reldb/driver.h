#pragma once
// The three SQL drivers behind one connection interface, and the pool.
// Values are always bound; the drivers' error texts keep their own forms:
// MySQL "Error %d (%s): %s", PostgreSQL "ERROR: msg (SQLSTATE xxxxx)", SQLite
// the engine's message.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/reldb/statement.h"

namespace nb::service::reldb {

struct ExecResult {
  std::int64_t affected = 0;
  std::int64_t last_id = 0;
};

// Rows as a driver reads them: the column names once, then the cells row
// after row, so that reading costs no allocation per cell beyond long texts.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<json::Value> cells;

  std::size_t size() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
  bool empty() const { return cells.empty(); }
  const json::Value& at(std::size_t row, std::size_t col) const { return cells[row * columns.size() + col]; }
  json::Value& at(std::size_t row, std::size_t col) { return cells[row * columns.size() + col]; }
  // The position of a column; -1 when the result has none of that name.
  int ColumnIndex(std::string_view name) const;
  // Row i as a map of column name to cell.
  json::Map RowMap(std::size_t i) const;
  // Every row as a map; the cells move into the maps.
  std::vector<json::Map> TakeMaps();
};

// The number a count(*) statement read (its first cell), in whatever number
// or text form the driver gave it; 0 for no row.
std::int64_t CountOf(const ResultSet& rs);

// What tells, from another session, whether a transaction committed once
// the connection that sent its COMMIT was lost before the answer came.
struct CommitMark {
  std::int64_t session = 0;  // the lost session's id on the server
  std::int64_t txid = 0;     // PostgreSQL: the transaction's id; 0 before its first write
  std::string key;           // MariaDB: the connection's marker row ...
  std::int64_t seq = 0;      // ... and this transaction's value in it (0: none written)
  // PostgreSQL, a transaction sent whole with its BEGIN: its id comes back
  // with its first answers, and may never come when the link is lost. Then
  // the rows only it writes tell (each statement counts one of them by its
  // id: one once it committed), after its session, known by its id and its
  // start, has ended.
  bool follows = false;
  std::int64_t started = 0;  // the session's start, in microseconds
  std::vector<SQL> witnesses;
  // Nothing of the transaction was written: a lost commit stored nothing.
  bool empty() const { return txid == 0 && seq == 0 && !follows; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual errors::Result<ExecResult> Exec(const SQL& q) = 0;
  virtual errors::Result<ResultSet> Query(const SQL& q) = 0;
  // Runs qs in order, stopping at the first failure, whose place goes to
  // *failed. PostgreSQL sends them together and reads the answers once (one
  // wait for the server instead of one per statement); the others run them
  // one by one. rows, when given, gets the rows each statement answered
  // with (one entry per statement, empty for one not answered).
  virtual errors::Result<void> Pipeline(const std::vector<SQL>& qs, std::size_t* failed,
                                        std::vector<ResultSet>* rows = nullptr);
  // Whether the server ended this idle connection, by what it sent
  // meanwhile (its farewell, or the link's end), seen without asking it.
  virtual bool Gone() { return false; }
  virtual bool Ping() = 0;
  // True when the last statement failed at the connection level (the
  // connection was lost, aborted or reset, by the drivers' error codes): the
  // connection is of no further use and must be closed, never pooled.
  virtual bool Lost() const = 0;
  // True when the last statement failed for its size: a value or the
  // statement itself is larger than the server takes. Running it again, on
  // this connection or another, cannot help.
  virtual bool TooLarge() const { return false; }
  // The most bytes one bound value may hold on this connection; 0 when the
  // driver sets no bound the service reaches.
  virtual std::uint64_t ValueBound() const { return 0; }
  // Inside a transaction that wrote, right before its COMMIT is sent: fills
  // in what finds the commit's outcome later. PostgreSQL reads the
  // transaction's id (unless mark has it); MariaDB writes this transaction's
  // value into the connection's marker row, which commits with it. SQLite
  // has no connection to lose and leaves mark as it is.
  virtual errors::Result<void> MarkCommit(CommitMark&) { return {}; }
  // On another connection: whether mark's transaction committed. The lost
  // session, when the server still runs it (a link cut on the way), is ended
  // first, so that the answer is final.
  virtual errors::Result<bool> Committed(const CommitMark& mark);
};

// Opens one connection of the dialect ("mysql", "postgres"; anything else is
// SQLite with dsn as the file path).
errors::Result<std::unique_ptr<Conn>> OpenConn(std::string_view dialect, const std::string& dsn);

// The statements that make the tables Conn::MarkCommit writes, run once
// when the store is set up (MariaDB's marker rows; none elsewhere).
std::vector<SQL> CommitMarksSchema(std::string_view dialect);

// Time values travel as UTC wall-clock text with milliseconds.
std::string TimeText(const json::Time& t);
std::optional<json::Time> ParseDBTime(std::string_view s);

struct PoolLimits {
  std::int64_t max_open = 0;      // <= 0: no limit
  std::int64_t max_idle = 0;      // <= 0: none kept
  std::int64_t max_lifetime = 0;  // seconds; <= 0: no limit
};

class Pool {
 public:
  using Opener = std::function<errors::Result<std::unique_ptr<Conn>>()>;
  Pool(Opener open, PoolLimits limits) : opener_(std::move(open)), limits_(limits) {}
  ~Pool();

  struct Entry {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };
  class Lease {
   public:
    Lease() = default;
    Lease(Pool* p, Entry e) : pool_(p), e_(std::move(e)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), e_(std::move(o.e_)), broken_(o.broken_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        if (pool_) pool_->Put(std::move(e_), broken_);
        pool_ = o.pool_;
        e_ = std::move(o.e_);
        broken_ = o.broken_;
        o.pool_ = nullptr;
      }
      return *this;
    }
    ~Lease() {
      if (pool_) pool_->Put(std::move(e_), broken_);
    }
    Conn* operator->() { return e_.conn.get(); }
    Conn& operator*() { return *e_.conn; }
    void MarkBroken() { broken_ = true; }

   private:
    Pool* pool_ = nullptr;
    Entry e_;
    bool broken_ = false;
  };

  errors::Result<Lease> Get();
  // A newly opened connection, never an idle one (an idle connection
  // closes to make room when the pool is full).
  errors::Result<Lease> GetFresh();
  // Closes the idle connections: after one was found lost, those opened
  // beside it likely are too (a server restart, a killed session).
  void DropIdle();
  void Close();
  std::int64_t open_count();
  std::int64_t idle_count();
  // Connections opened over the pool's life.
  std::int64_t opened_count();

 private:
  errors::Result<Lease> Take(bool fresh);
  void Put(Entry e, bool broken);
  bool Expired(const Entry& e) const;

  Opener opener_;
  PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> idle_;
  std::int64_t open_ = 0;
  std::int64_t opened_ = 0;
  bool closed_ = false;
};

}  // namespace nb::service::reldb
