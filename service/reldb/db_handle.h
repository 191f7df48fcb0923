#pragma once
// The database handle shared by the client and its transaction-bound copies:
// the pool, the dialect, the SQLite write queue and the statement log.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "logger/logger.h"
#include "service/reldb/client.h"

namespace nb::service::reldb {

// MariaDB compares a lower-cased key of a folded column through a generated
// column of this suffix (it has no expression indexes).
inline constexpr std::string_view kFoldedSuffix = "@lower";

// A column as the database's catalogue describes it.
struct ExistingColumn {
  std::string type;  // lower-case base type name
  std::int64_t length = 0;
  bool nullable = true;
  std::string collation;    // MySQL: the column's collation ("" for none)
  std::string column_type;  // MySQL: the full type ("varchar(191)")
};
using ExistingColumns = std::map<std::string, ExistingColumn>;

// What the migrations know of the tables and indexes of each database (on
// SQLite the one file), read once from the database's catalogue and kept
// up to date by this client's own schema changes: asking the catalogue by
// name scans the whole schema on SQLite. A change made elsewhere shows as
// an "already exists" or a missing table or column, after which the
// database's entry is read again; any other schema statement forgets all.
class Catalogue {
 public:
  struct Tables {
    std::set<std::string> tables;
    std::set<std::string> indexes;  // "table/name" on MySQL, else the name
    std::set<std::string> partial;  // those of them that index only some rows
  };
  // The key of a database: SQLite keeps every project in one file.
  static std::string Key(std::string_view dialect, std::string_view db) {
    return dialect == kSqlite ? std::string() : std::string(db);
  }
  // Whether the database has the table or index; nullopt until its names
  // were read.
  std::optional<bool> HasTable(const std::string& db, const std::string& table) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dbs_.find(db);
    if (it == dbs_.end() || !it->second.listed) return std::nullopt;
    return it->second.names.tables.count(table) > 0;
  }
  std::optional<bool> HasIndex(const std::string& db, const std::string& index) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dbs_.find(db);
    if (it == dbs_.end() || !it->second.listed) return std::nullopt;
    return it->second.names.indexes.count(index) > 0;
  }
  // Whether the index keeps only the rows of a condition; nullopt until the
  // names were read.
  std::optional<bool> IsPartial(const std::string& db, const std::string& index) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dbs_.find(db);
    if (it == dbs_.end() || !it->second.listed) return std::nullopt;
    return it->second.names.partial.count(index) > 0;
  }
  bool Listed(const std::string& db) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dbs_.find(db);
    return it != dbs_.end() && it->second.listed;
  }
  void Put(const std::string& db, Tables t) {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = dbs_[db];
    e.listed = true;
    e.names = std::move(t);
  }
  void AddTable(const std::string& db, const std::string& table) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = dbs_.find(db); it != dbs_.end() && it->second.listed) it->second.names.tables.insert(table);
  }
  void AddIndex(const std::string& db, const std::string& index, bool partial = false) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = dbs_.find(db); it != dbs_.end() && it->second.listed) {
      it->second.names.indexes.insert(index);
      if (partial) it->second.names.partial.insert(index);
      else it->second.names.partial.erase(index);
    }
  }
  // The columns of a table, when read before.
  std::optional<ExistingColumns> Columns(const std::string& db, const std::string& table) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dbs_.find(db);
    if (it == dbs_.end()) return std::nullopt;
    auto c = it->second.columns.find(table);
    if (c == it->second.columns.end()) return std::nullopt;
    return c->second;
  }
  void PutColumns(const std::string& db, const std::string& table, ExistingColumns c) {
    std::lock_guard<std::mutex> l(mu_);
    dbs_[db].columns[table] = std::move(c);
  }
  void ForgetColumns(const std::string& db, const std::string& table) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = dbs_.find(db); it != dbs_.end()) it->second.columns.erase(table);
  }
  void Forget(const std::string& db) {
    std::lock_guard<std::mutex> l(mu_);
    dbs_.erase(db);
  }
  void ForgetAll() {
    std::lock_guard<std::mutex> l(mu_);
    dbs_.clear();
  }

 private:
  struct Entry {
    bool listed = false;
    Tables names;
    std::map<std::string, ExistingColumns> columns;
  };
  std::mutex mu_;
  std::map<std::string, Entry> dbs_;
};

// Set while a migration runs its own schema statements on this thread: the
// migration keeps the catalogue itself.
inline thread_local int tls_own_schema_change = 0;

// The columns of one table as the catalogue lists them (none when the table
// does not exist).
errors::Result<ExistingColumns> ReadColumns(std::string_view dialect, std::string_view db, std::string_view table,
                                            const std::function<errors::Result<ResultSet>(const SQL&)>& query);

class DB {
 public:
  DB(std::string dialect, const Config& c, std::unique_ptr<Pool> pool)
      : dialect(std::move(dialect)), debug(c.Debug), level(c.LogLevel == 0 ? 3 : c.LogLevel), pool(std::move(pool)) {}
  std::string dialect;
  bool debug;
  std::int64_t level;
  std::unique_ptr<Pool> pool;
  // The most bytes one bound value may hold, as the last connection opened
  // read it (Conn::ValueBound); none when unset.
  std::shared_ptr<std::atomic<std::uint64_t>> value_bound;
  // SQLite allows one writer at a time; the client queues its writes here.
  std::mutex write_mu;
  // On a SQLite file, the connection of the write turn: a connection reads
  // again every page it needs after another one wrote the file, so the
  // writes keep one of their own, whose pages stay current from turn to
  // turn. Used only while write_mu is held; none for a database in memory
  // (each connection of it is a database of its own).
  std::unique_ptr<Pool> writer;
  Pool& WritePool() { return writer ? *writer : *pool; }
  // SQLite transactions waiting for the write turn: the first that finds no
  // group under way runs every waiting one in one transaction and one commit
  // (each file commit writes every page it touched, shared or not).
  struct TxGroups {
    std::mutex mu;
    std::vector<TxWaiter*> queued;  // in order of arrival
    bool running = false;
  } tx_groups;
  // When a statement last changed the schema (steady-clock nanoseconds),
  // and how long after it reads on a SQLite file prefer the writer's
  // connection (the pooled ones are behind meanwhile).
  std::atomic<std::int64_t> schema_changed{0};
  std::chrono::nanoseconds schema_settles{std::chrono::seconds(2)};
  Catalogue catalogue;

  // Name holds in the store (Store::HoldNames). PostgreSQL and MariaDB hold
  // a session lock on a connection of their own, apart from the pool, so
  // that a held name never waits for a connection its holder needs. SQLite
  // holds a byte of the file beside the database (names_path; empty for a
  // database in memory), by a lock of the open file that excludes other
  // handles of this process too.
  std::unique_ptr<Pool> name_locks;
  // Run holds (Store::TryHoldRun) keep a session lock for a whole run, which
  // may last hours: each takes a connection of its own, opened for it.
  std::function<errors::Result<std::unique_ptr<Conn>>()> open_run_lock;
  std::string names_path;
  std::mutex names_mu;
  int names_fd = -1;
  ~DB();

  // The error as the statement log shows it: server messages may quote the
  // values of the statement (a duplicate entry, a value of the wrong type),
  // so MySQL and PostgreSQL errors are logged by their numbers and states.
  static std::string ErrorCode(const std::string& text) {
    if (text.rfind("Error ", 0) == 0) {
      auto p = text.find(": ");
      return p == std::string::npos ? text : text.substr(0, p);
    }
    if (auto p = text.rfind(" (SQLSTATE "); p != std::string::npos) {
      auto colon = text.find(": ");
      return (colon == std::string::npos ? std::string("ERROR") : text.substr(0, colon)) + text.substr(p);
    }
    return text;
  }

  // One entry per statement, the SQL text with placeholders only. A read
  // of a table not made yet (expected) is answered as empty or not found by
  // its caller: no fault of the store, so it is logged only as a statement.
  void Log(const Ctx& ctx, const SQL& q, std::chrono::steady_clock::duration took, std::int64_t rows,
           const errors::ResponseError* err, bool expected = false) const {
    double ms = std::chrono::duration<double, std::milli>(took).count();
    if (err && expected) {
      if (debug || level >= 4)
        logger::WithContext(ctx).Infof("%s [%.3fms] [rows:0] %s", ErrorCode(err->Error()), ms, q.text);
    } else if (err && level >= 2) {
      logger::WithContext(ctx).Errorf("%s [%.3fms] [rows:%d] %s", ErrorCode(err->Error()), ms, rows, q.text);
    } else if (!err && ms > 200 && level >= 3) {
      logger::WithContext(ctx).Warnf("SLOW SQL >= 200ms [%.3fms] [rows:%d] %s", ms, rows, q.text);
    } else if (debug || level >= 4) {
      logger::WithContext(ctx).Infof("[%.3fms] [rows:%d] %s", ms, rows, q.text);
    }
  }
};

}  // namespace nb::service::reldb
