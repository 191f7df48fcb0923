#pragma once
// The relational store addressed by (project id, table name). Rows travel as
// maps (column name to value) or, for reads of many rows, as result sets,
// beside the column layout of their row type; an empty layout means plain
// map rows.
//
// Two handles offer the same reads and writes (`Access`):
// - `Store`, what domains hold: every call that meets a missing database,
//   table or column (or PostgreSQL's stale cached plan) repairs it once and
//   runs once more; transactions are repaired and rerun as a whole.
// - `Tx`, the raw handle of one open transaction, handed only to the
//   transaction's callback: its calls never repair (a failure aborts the
//   transaction, which the store then repairs and reruns).
// Using the store itself inside one of its transaction callbacks is an error
// (the callback must use its handle), never a wait on itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/config/config.h"
#include "service/entitys/column.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"
#include "service/reldb/query_option.h"
#include "service/reldb/statement.h"
#include "service/threads/keyed_mutex.h"
#include "service/util/projectx/projectx.h"

namespace nb::service::reldb {

using Ctx = logger::Context;
using Row = json::Map;
using Rows = std::vector<json::Map>;
using Layout = std::vector<entitys::Column>;

// Classes of database errors (compared with errors::Is) and the values
// offered to callers.
extern const errors::ResponseError ErrDBNotExist;
extern const errors::ResponseError ErrTableNotExist;
extern const errors::ResponseError ErrUnknownColumn;
extern const errors::ResponseError ErrCachePlan;
extern const errors::ResponseError ErrLackColumn;
extern const errors::ResponseError ErrDBNil;
extern const errors::ResponseError ErrNotArray;
extern const errors::ResponseError ErrElementNotMap;
extern const errors::ResponseError ErrOrder;
// The store used inside one of its own transaction callbacks.
extern const errors::ResponseError ErrOuterClientInTransaction;

inline constexpr std::string_view kWhereRequired = "WHERE conditions required";

// The columns a partial update writes. With a layout:
// - NonEmpty(): the columns whose values are not empty (null, "", 0, false,
//   the zero time or id), for a body that carries only what changes, plus
//   the columns the layout stamps on every save;
// - NonEmptyAnd(names): those and the named columns whatever their values;
// - Only(names): exactly the named columns, whatever their values (a column
//   the row lacks is written NULL), and nothing else;
// - Sent(members): the columns of NonEmpty() and those named by the members
//   a partial body carried (its JSON member names, matched to column names
//   without regard to letter case), whatever their values: a false, 0 or ""
//   that was sent is written. A sent member the row holds no value for is
//   written NULL where the column takes NULL and left out where it does not;
//   key columns and creation stamps are never written this way.
// Key columns are written only when named. Map rows (empty layout) write
// every member they hold.
class Columns {
 public:
  static Columns NonEmpty() { return Columns(true, {}); }
  static Columns NonEmptyAnd(std::vector<std::string> names) { return Columns(true, std::move(names)); }
  static Columns Only(std::vector<std::string> names) { return Columns(false, std::move(names)); }
  static Columns Sent(std::vector<std::string> members) {
    Columns c(true, {});
    c.sent_ = std::move(members);
    return c;
  }

  bool non_empty() const { return non_empty_; }
  const std::vector<std::string>& named() const { return named_; }
  bool Names(std::string_view column) const;
  // Whether a member of the body names column (Sent only).
  bool Carries(std::string_view column) const;

 private:
  Columns(bool nonEmpty, std::vector<std::string> named) : non_empty_(nonEmpty), named_(std::move(named)) {}
  bool non_empty_;
  std::vector<std::string> named_;
  std::vector<std::string> sent_;
};

// A table with its record layout, as repairs migrate it. Every write names
// the layouts of its tables in case one must be repaired, so the columns are
// shared, never copied per call.
class TableLayout {
 public:
  // a layout built for the call, kept by the value
  TableLayout(std::string name, Layout columns)
      : name(std::move(name)), columns_(std::make_shared<const Layout>(std::move(columns))) {}
  // a layout kept alive by owner (a row's type, say)
  TableLayout(std::string name, std::shared_ptr<const Layout> columns)
      : name(std::move(name)), columns_(std::move(columns)) {}
  // a layout that lives as long as the program (a record type's own)
  static TableLayout Lasting(std::string name, const Layout& columns) {
    return TableLayout(std::move(name), std::shared_ptr<const Layout>(std::shared_ptr<const Layout>(), &columns));
  }
  const Layout& layout() const { return *columns_; }

  std::string name;

 private:
  std::shared_ptr<const Layout> columns_;
};

// The reads and writes of both handles. On `Store` each repairs and runs once
// more; on `Tx` none does. The project id is checked before it becomes a name.
class Access {
 public:
  virtual ~Access() = default;
  virtual std::string_view Dialect() const = 0;

  // ---- reads ----
  // The number of matching rows (of groups when the filter groups).
  virtual errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption filter, const Layout& layout) = 0;
  // The row whose "id" is id; no such row is no error and leaves result as
  // it was. On Store a missing database or table is 404 (not found).
  virtual errors::Result<void> FindByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        const json::Value& id, Row& result, const Layout& layout) = 0;
  // The rows of the option; the count when the option asks for one (or for
  // no body), else 0. On Store a missing database or table reads as empty.
  virtual errors::Result<std::int64_t> FindMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                QueryOption query, ResultSet& result, const Layout& layout) = 0;
  // As FindMany, with the time-range rewriting and grouping of work-table
  // rows (columns: title to column description).
  virtual errors::Result<std::int64_t> FindManyTable(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, QueryOption query, ResultSet& result,
                                                     const json::Map& columns, const Layout& layout) = 0;

  // ---- writes ----
  // Inserts the rows in one statement; numbered keys and automatic times are
  // written back. On Store a missing database or table is created.
  virtual errors::Result<std::int64_t> Insert(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              Rows& rows, const Layout& layout) = 0;
  // Insert of rows given as their cells: one cell per column of the layout,
  // row after row.
  // The statement, the insert times and numbered keys written back (into
  // the cells) are Insert's for the same rows as maps; a batch of wide rows
  // is inserted without a map per row. By default the rows go through
  // Insert as maps.
  virtual errors::Result<std::int64_t> InsertCells(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, std::span<json::Value> cells,
                                                   const Layout& layout);
  // Partial writes of the named columns (see Columns). On Store a missing
  // database or table is 404 for UpdateByID and 0 rows for UpdateMany.
  virtual errors::Result<std::int64_t> UpdateByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  const json::Value& id, const Row& item, const Layout& layout,
                                                  const Columns& write) = 0;
  virtual errors::Result<std::int64_t> UpdateMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  QueryOption query, const Row& item, const Layout& layout,
                                                  const Columns& write) = 0;
  // Whole-row writes: every column of the layout; a row that is not there is
  // inserted (and the item gets the insert's automatic values).
  virtual errors::Result<std::int64_t> ReplaceByID(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, const json::Value& id, Row& item,
                                                   const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                   QueryOption query, Row& item, const Layout& layout) = 0;
  virtual errors::Result<void> DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id) = 0;
  // Refuses an option without conditions.
  virtual errors::Result<std::int64_t> DeleteMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  QueryOption query) = 0;
  // Adds each amount (column -> number) to its column of the row id in the
  // database (col = col + ?), so concurrent increments never lose one.
  virtual errors::Result<std::int64_t> IncrementByID(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, const json::Value& id,
                                                     const Row& amounts);
  // FindByID that holds a row lock until the transaction ends (FOR UPDATE;
  // SQLite's write transactions hold the whole database already).
  virtual errors::Result<void> FindByIDForUpdate(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                 const json::Value& id, Row& result, const Layout& layout);

  // ---- tables ----
  // Creates the table or adds its missing columns and indexes (and the
  // project's database or schema when missing); drops and narrows nothing.
  virtual errors::Result<void> UpdateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                           const Layout& layout) = 0;
  // Renames a table of the project; false (and no error) when it has no
  // table of that name. MySQL commits an open transaction before it renames.
  virtual errors::Result<bool> RenameTable(const Ctx& ctx, std::string_view projectId, std::string_view from,
                                           std::string_view to);
};

// The raw handle of one open transaction: one connection, no repairs.
class Tx : public Access {};

using TxFunc = std::function<errors::Result<void>(Tx&)>;
// A transaction waiting for the write turn of a SQLite file (client.cpp).
struct TxWaiter;

// The repairing store domains use.
class Store : public Access {
 public:
  // Runs fc in one transaction on one connection. When it fails on a
  // missing database, table or column, the project's database and the
  // repair tables are migrated and fc runs once more in a fresh
  // transaction; every other failure (fc's own errors included) comes back
  // unchanged after the rollback. An exception of fc is a failure too.
  virtual errors::Result<void> Transaction(std::string_view projectId, const std::vector<TableLayout>& repair,
                                           const TxFunc& fc) = 0;
  // Transaction for a callback that returns every failure of the store it
  // meets: its inserts may wait to go to the store with its next statement
  // or its commit, all in one exchange (PostgreSQL). Should one of them fail,
  // fc runs once more with each statement sent on its own, so that it meets
  // that failure where it always did.
  virtual errors::Result<void> TransactionInsertsTogether(std::string_view projectId,
                                                          const std::vector<TableLayout>& repair, const TxFunc& fc) {
    return Transaction(projectId, repair, fc);
  }
  // This thread runs the callback of one of the store's transactions (a
  // statement of the store itself would wait for what that transaction holds).
  virtual bool InTransactionCallback() const { return false; }
  // The most bytes one bound value may hold (MySQL and MariaDB: the
  // server's max_allowed_packet); 0 when the store sets no bound the
  // service reaches.
  virtual std::uint64_t ValueBound() const { return 0; }

  virtual errors::Result<void> CreateDB(std::string_view dbName) = 0;
  virtual errors::Result<void> DropDB(std::string_view dbName) = 0;
  virtual errors::Result<bool> TableExists(std::string_view dbName, std::string_view tableName) = 0;
  // Drops the lower-cased key a folded column was given (its expression
  // index; on MariaDB the generated column and its index): true when there
  // was one. The column and the rows stay. A store without indexes has none.
  virtual errors::Result<bool> DropFoldedKey(const Ctx& /*ctx*/, std::string_view /*dbName*/,
                                             std::string_view /*tableName*/, std::string_view /*column*/) {
    return false;
  }

  // The check that a name is free (a definition title or id, a role name, a
  // user name ...) and the write that takes it run under one hold of the
  // project and the kind of name, so that concurrent writers never both
  // find the name free. Holds exclude each other within this process and,
  // through the store itself, between processes sharing it.
  threads::KeyedMutex::Hold HoldNames(std::string_view projectId, std::string_view kind) {
    auto hold = names_.Lock(std::string(projectId) + '\n' + std::string(kind));
    if (hold.owns()) hold.Also(HoldInStore(hold.key()));
    return hold;
  }

  // A scheduled run that moves or removes data (an archive, a clean, a
  // backup) holds its project and job for the whole run, so that of the
  // processes sharing the store only one runs it: nothing when another run
  // holds them now (or the store could not be asked; that is logged).
  std::optional<threads::KeyedMutex::Hold> TryHoldRun(std::string_view projectId, std::string_view job) {
    auto hold = runs_.TryLock("run\n" + std::string(projectId) + '\n' + std::string(job));
    if (!hold) return std::nullopt;
    auto inStore = TryHoldInStore(hold->key());
    if (!inStore) return std::nullopt;
    hold->Also(std::move(*inStore));
    return hold;
  }

 protected:
  // Holds key in the store for every process sharing it (waiting while
  // another holds it); the returned function lets go. None by default.
  virtual std::function<void()> HoldInStore(const std::string& /*key*/) { return {}; }
  // As HoldInStore without waiting: nothing when another process holds key;
  // the function lets go (empty where one process owns the store).
  virtual std::optional<std::function<void()>> TryHoldInStore(const std::string& /*key*/) {
    return std::function<void()>{};
  }

 private:
  threads::KeyedMutex names_;
  threads::KeyedMutex runs_;
};

// ---- construction ----------------------------------------------------------------

struct Config {
  bool Debug = false;
  std::int64_t LogLevel = 0;
  std::string DBType;
  std::string DSN;
  std::int64_t MaxLifetime = 0, MaxOpenConns = 0, MaxIdleConns = 0;
  std::string TablePrefix;
};

// Whether err is an insert's refusal of a primary key value stored already
// (key: the key's column), in each driver's words.
bool KeyTaken(const errors::ResponseError& err, std::string_view key);

// Connection texts; values of the PostgreSQL text are quoted.
std::string MySQLDSN(const config::MySQLConf& c);
std::string PostgresDSN(const config::PostgresConf& c);
std::string Sqlite3DSN(const config::Sqlite3Conf& c);

// The database handle: the pool, the dialect and the statement log.
class DB;
using Cleanup = std::function<void()>;

errors::Result<std::pair<std::shared_ptr<DB>, Cleanup>> New(const Config& c);

class DBClient;
errors::Result<std::pair<std::shared_ptr<DBClient>, Cleanup>> NewDB(const config::RelDBConf& cfg);

// The one implementation of Store (and, inside transactions, of Tx).
class DBClient final : public Store {
 public:
  explicit DBClient(std::shared_ptr<DB> db);
  ~DBClient() override;

  const std::shared_ptr<DB>& Handle() const { return db_; }
  std::string_view Dialect() const override;
  std::uint64_t ValueBound() const override;

  errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                     QueryOption filter, const Layout& layout) override;
  errors::Result<void> FindByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                const json::Value& id, Row& result, const Layout& layout) override;
  errors::Result<std::int64_t> FindMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        QueryOption query, ResultSet& result, const Layout& layout) override;
  errors::Result<std::int64_t> FindManyTable(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption query, ResultSet& result, const json::Map& columns,
                                             const Layout& layout) override;
  errors::Result<std::int64_t> Insert(const Ctx& ctx, std::string_view projectId, std::string_view tableId, Rows& rows,
                                      const Layout& layout) override;
  errors::Result<std::int64_t> InsertCells(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           std::span<json::Value> cells, const Layout& layout) override;
  errors::Result<std::int64_t> UpdateByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id, const Row& item, const Layout& layout,
                                          const Columns& write) override;
  errors::Result<std::int64_t> UpdateMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          QueryOption query, const Row& item, const Layout& layout,
                                          const Columns& write) override;
  errors::Result<std::int64_t> ReplaceByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           const json::Value& id, Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           QueryOption query, Row& item, const Layout& layout) override;
  errors::Result<void> DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                  const json::Value& id) override;
  errors::Result<std::int64_t> DeleteMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          QueryOption query) override;
  errors::Result<std::int64_t> IncrementByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             const json::Value& id, const Row& amounts) override;
  errors::Result<void> FindByIDForUpdate(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         const json::Value& id, Row& result, const Layout& layout) override;
  errors::Result<void> UpdateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                   const Layout& layout) override;

  errors::Result<void> Transaction(std::string_view projectId, const std::vector<TableLayout>& repair,
                                   const TxFunc& fc) override;
  errors::Result<void> TransactionInsertsTogether(std::string_view projectId, const std::vector<TableLayout>& repair,
                                                  const TxFunc& fc) override;
  bool InTransactionCallback() const override;
  errors::Result<void> CreateDB(std::string_view dbName) override;
  errors::Result<void> DropDB(std::string_view dbName) override;
  errors::Result<bool> TableExists(std::string_view dbName, std::string_view tableName) override;
  errors::Result<bool> DropFoldedKey(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                     std::string_view column) override;
  errors::Result<bool> RenameTable(const Ctx& ctx, std::string_view projectId, std::string_view from,
                                   std::string_view to) override;

 protected:
  std::function<void()> HoldInStore(const std::string& key) override;
  std::optional<std::function<void()>> TryHoldInStore(const std::string& key) override;

 public:
  // Outside the interfaces: names, classification and reads for tests and
  // tools. FindWhere and CountWhere select by a program's own SQL condition
  // with bound arguments (never client text) and repair nothing.
  std::string GetField(std::string_view field) const;
  std::string GetTableName(std::string_view projectID, std::string_view table) const;
  std::string GetFieldByValue(std::string_view field, const json::Value& value) const;
  errors::Result<void> FindWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId, Rows& result,
                                 const std::string& where, std::vector<json::Value> args);
  errors::Result<std::int64_t> CountWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const std::string& where, std::vector<json::Value> args);
  // ErrDBNotExist, ErrTableNotExist, ErrUnknownColumn or ErrCachePlan for
  // the database errors of those classes, else err itself.
  errors::ResponseError CheckErr(std::string_view dbName, const errors::ResponseError& err) const;
  // Creates the table unless it exists (and the database when missing).
  errors::Result<void> CreateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                   const Layout& layout);

 private:
  struct Conn;
  class TxHandle;
  enum class Missing;
  // A connection with a transaction begun on it, holding the write turn on
  // SQLite; a pooled connection lost meanwhile is replaced once by a fresh
  // one, since nothing of the transaction ran yet.
  // defer: the transaction's inserts will wait (PostgreSQL reads its id
  // with the BEGIN).
  errors::Result<std::shared_ptr<Conn>> beginTransaction(bool defer);
  // Ends conn's transaction; a connection whose end failed is not pooled again.
  static void rollback(Conn& conn);
  // A failure is answered only when nothing was committed.
  errors::Result<void> commit(Conn& conn);
  // The COMMIT's connection was lost before its answer (err): on a fresh
  // connection, whether it committed; unknown is an error of its own.
  errors::Result<void> commitLost(Conn& conn, const errors::ResponseError& err);
  // One run of fc in a transaction of its own (Transaction without repair);
  // together: its inserts may wait (TransactionInsertsTogether).
  errors::Result<void> transactionAlone(const TxFunc& fc, bool together = false);
  errors::Result<void> transaction(std::string_view projectId, const std::vector<TableLayout>& repair,
                                   const TxFunc& fc, bool together);
  // One try of it; defer lets inserts wait (PostgreSQL), and again says the
  // try was spoiled by one of them and must run once more without.
  errors::Result<void> transactionRun(const TxFunc& fc, bool defer, bool& again);
  // Sends conn's waiting inserts, and its commit when withCommit.
  errors::Result<void> sendLater(Conn& conn, bool withCommit);
  // A waiting insert is a row or a few: a batch goes at once, not copied.
  static constexpr std::size_t kLaterValues = 256;
  // SQLite: the waiting transactions in one transaction of the write turn,
  // each in a savepoint of its own, committed together.
  void transactionGroup(std::vector<TxWaiter*>& group);
  DBClient(std::shared_ptr<DB> db, std::shared_ptr<Conn> tx);

  // What every repairing call shares: run, classify, repair, run once more.
  template <class T, class Op, class Fix>
  errors::Result<T> Repaired(std::string_view projectId, Missing missing, Op&& op, Fix&& migrate);

  errors::Result<ExecResult> Exec(const Ctx& ctx, const SQL& q);
  errors::Result<ResultSet> Query(const Ctx& ctx, const SQL& q);
  errors::Result<std::string> Table(std::string_view projectId, std::string_view tableId) const;
  errors::Result<void> Migrate(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                               const Layout& layout);
  bool CheckDBErr(std::string_view dbName, const errors::ResponseError& err) const;
  bool CheckTableErr(const errors::ResponseError& err) const;
  bool CheckColumnErr(const errors::ResponseError& err) const;
  bool CheckCacheErr(const errors::ResponseError& err) const;
  // The store chose the transaction as a deadlock's (or a serialization
  // conflict's) victim and rolled it back whole: running it again is sound.
  bool CheckDeadlockErr(const errors::ResponseError& err) const;
  errors::Result<void> CreateSchemaWithPostgres(std::string_view schemaName);
  errors::Result<void> DropSchemaWithPostgres(std::string_view schemaName);
  errors::Result<void> CreateDatabaseWithMySQL(std::string_view dbName);
  errors::Result<void> DropDatabaseWithMysql(std::string_view dbName);

  // The single statements behind both handles (no repair).
  errors::Result<std::int64_t> CountOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         QueryOption& filter, const Layout* layout = nullptr);
  errors::Result<void> FindByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const json::Value& id, Row& result, const Layout& layout);
  errors::Result<std::int64_t> FindManyOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            QueryOption& query, ResultSet& result, const json::Map* columns,
                                            const Layout& layout);
  errors::Result<std::int64_t> InsertOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          Rows& rows, const Layout& layout);
  errors::Result<std::int64_t> InsertCellsOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                               std::span<json::Value> cells, const Layout& layout);
  // The statement of both inserts: n rows of the named columns, row r's
  // cell of column i at cells[r * cols.size() + i] (null: NULL). auto_col
  // names a numbered key the store makes; each row's number goes to
  // numbered.
  errors::Result<std::int64_t> InsertStatement(const Ctx& ctx, const std::string& table,
                                               const std::vector<std::string>& cols,
                                               const std::vector<const json::Value*>& cells, std::size_t n,
                                               const std::string& auto_col,
                                               const std::function<void(std::size_t, json::Value)>& numbered);
  errors::Result<std::int64_t> PartialWrite(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            Stmt cond, const Row& item, const Layout& layout, const Columns& write);
  errors::Result<std::int64_t> WholeWrite(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          Stmt cond, Row& item, const Layout& layout);
  errors::Result<void> DeleteByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                      const json::Value& id);
  errors::Result<std::int64_t> DeleteManyOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              QueryOption& query);
  errors::Result<std::int64_t> IncrementOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             const json::Value& id, const Row& amounts);
  errors::Result<void> FindByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const json::Value& id, Row& result, const Layout& layout, bool lock);
  Stmt ByID(const json::Value& id) const;
  // With the table's layout the conditions know its columns (see
  // Stmt::filled_columns).
  Stmt ByFilter(QueryOption& query, const Layout* layout = nullptr) const;

  std::shared_ptr<DB> db_;
  std::shared_ptr<Conn> tx_;
};

}  // namespace nb::service::reldb
