#pragma once
// The relational store client addressed by (project id, table name). Rows
// travel as dynamic rows (column name to value) beside the column layout of
// their row type; an empty layout means plain map rows. Most reads and writes
// of Client repair a missing database, table or column and retry once;
// Transaction hands its callback the narrower SimpleClient.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

inline constexpr std::string_view kWhereRequired = "WHERE conditions required";

class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
  virtual errors::ResponseError CheckErr(std::string_view dbName, const errors::ResponseError& err) = 0;
  // Inserts rows (all in one statement); numbered keys are written back.
  virtual errors::Result<std::int64_t> Create(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              Rows& rows, const Layout& layout) = 0;
  virtual errors::Result<void> CreateDB(std::string_view dbName) = 0;
  virtual errors::Result<void> CreateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                           const Layout& layout) = 0;
  virtual errors::Result<void> DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id) = 0;
  virtual errors::Result<std::int64_t> DeleteFilter(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, QueryOption query) = 0;
  virtual errors::Result<void> DropDB(std::string_view dbName) = 0;
  // No matching row is no error and leaves result as it was.
  virtual errors::Result<void> Find(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const json::Value& id, Row& result, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> FindCount(const Ctx& ctx, std::string_view projectId,
                                                 std::string_view tableId, QueryOption filter) = 0;
  virtual errors::Result<std::int64_t> FindMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                QueryOption query, Rows& result, const Layout& layout) = 0;
  virtual std::string GetField(std::string_view field) = 0;
  virtual errors::Result<std::int64_t> Replace(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                               const json::Value& id, Row& item, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceMany(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, QueryOption query, Row& item,
                                                   const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceOne(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, Row& item, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> Update(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              const json::Value& id, const Row& item, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> UpdateMany(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, QueryOption query, const Row& item,
                                                  const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> UpdateOne(const Ctx& ctx, std::string_view projectId,
                                                 std::string_view tableId, const Row& item, const Layout& layout) = 0;
  virtual errors::Result<void> UpdateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                           const Layout& layout) = 0;
};

class Client : public SimpleClient {
 public:
  virtual errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption filter, const Layout& dataType) = 0;
  virtual errors::Result<void> FindByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        const json::Value& id, Row& result, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> FindFilter(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, QueryOption query, Rows& result,
                                                  const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> FindFilterTable(const Ctx& ctx, std::string_view projectId,
                                                       std::string_view tableId, QueryOption query, Rows& result,
                                                       const json::Map& columns, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceByID(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, const json::Value& id, Row& item,
                                                   const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceFilter(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, QueryOption query, Row& item,
                                                     const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> ReplaceModel(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, Row& item, const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> Save(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            Rows& rows, const Layout& layout) = 0;
  virtual errors::Result<void> Transaction(const std::function<errors::Result<void>(SimpleClient&)>& fc) = 0;
  virtual errors::Result<std::int64_t> UpdateByID(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, const json::Value& id, const Row& item,
                                                  const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> UpdateFilter(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, QueryOption query, const Row& item,
                                                    const Layout& layout) = 0;
  virtual errors::Result<std::int64_t> UpdateModel(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, const Row& item,
                                                   const Layout& layout) = 0;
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

// The one implementation of Client (and, bound to a transaction, SimpleClient).
class DBClient final : public Client {
 public:
  explicit DBClient(std::shared_ptr<DB> db);
  ~DBClient() override;

  const std::shared_ptr<DB>& Handle() const { return db_; }
  std::string_view Dialect() const;

  // SimpleClient
  errors::ResponseError CheckErr(std::string_view dbName, const errors::ResponseError& err) override;
  errors::Result<std::int64_t> Create(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                      Rows& rows, const Layout& layout) override;
  errors::Result<void> CreateDB(std::string_view dbName) override;
  errors::Result<void> CreateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                   const Layout& layout) override;
  errors::Result<void> DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                  const json::Value& id) override;
  errors::Result<std::int64_t> DeleteFilter(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            QueryOption query) override;
  errors::Result<void> DropDB(std::string_view dbName) override;
  errors::Result<void> Find(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                            const json::Value& id, Row& result, const Layout& layout) override;
  errors::Result<std::int64_t> FindCount(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         QueryOption filter) override;
  errors::Result<std::int64_t> FindMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        QueryOption query, Rows& result, const Layout& layout) override;
  std::string GetField(std::string_view field) override;
  errors::Result<std::int64_t> Replace(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                       const json::Value& id, Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           QueryOption query, Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceOne(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> Update(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                      const json::Value& id, const Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> UpdateMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          QueryOption query, const Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> UpdateOne(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         const Row& item, const Layout& layout) override;
  errors::Result<void> UpdateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                   const Layout& layout) override;

  // Client
  errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                     QueryOption filter, const Layout& dataType) override;
  errors::Result<void> FindByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                const json::Value& id, Row& result, const Layout& layout) override;
  errors::Result<std::int64_t> FindFilter(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          QueryOption query, Rows& result, const Layout& layout) override;
  errors::Result<std::int64_t> FindFilterTable(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                               QueryOption query, Rows& result, const json::Map& columns,
                                               const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           const json::Value& id, Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceFilter(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption query, Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> ReplaceModel(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> Save(const Ctx& ctx, std::string_view projectId, std::string_view tableId, Rows& rows,
                                    const Layout& layout) override;
  errors::Result<void> Transaction(const std::function<errors::Result<void>(SimpleClient&)>& fc) override;
  errors::Result<std::int64_t> UpdateByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id, const Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> UpdateFilter(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            QueryOption query, const Row& item, const Layout& layout) override;
  errors::Result<std::int64_t> UpdateModel(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                           const Row& item, const Layout& layout) override;

  // Outside both interfaces.
  std::string GetTableName(std::string_view projectID, std::string_view table) const;
  std::string GetFieldByValue(std::string_view field, const json::Value& value) const;
  static std::vector<std::string> GetColumns(const Layout& layout) { return reldb::GetColumns(layout); }
  errors::Result<std::int64_t> FindManyTable(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption query, Rows& result, const json::Map& columns,
                                             const Layout& layout);
  // Rows and counts selected by a program's own SQL condition with bound
  // arguments (never client text).
  errors::Result<void> FindWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId, Rows& result,
                                 const std::string& where, std::vector<json::Value> args);
  errors::Result<std::int64_t> CountWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const std::string& where, std::vector<json::Value> args);
  errors::Result<std::int64_t> FindManyWithType(const Ctx& ctx, std::string_view projectId,
                                                 std::string_view tableId, QueryOption query,
                                                 const Layout& dataType, Rows& result, const Layout& layout);

  bool CheckDBErr(std::string_view dbName, const errors::ResponseError& err) const;
  bool CheckTableErr(const errors::ResponseError& err) const;
  bool CheckColumnErr(const errors::ResponseError& err) const;
  bool CheckCacheErr(const errors::ResponseError& err) const;
  errors::Result<void> CreateDBOnErr(std::string_view dbName, const errors::ResponseError& err);
  errors::Result<void> CreateDatabaseWithMySQL(std::string_view dbName);
  errors::Result<void> DropDatabaseWithMysql(std::string_view dbName);
  errors::Result<void> CreateSchemaWithPostgres(std::string_view schemaName);
  errors::Result<void> DropSchemaWithPostgres(std::string_view schemaName);
  errors::Result<bool> TableExists(std::string_view dbName, std::string_view tableName);

 private:
  struct Tx;
  DBClient(std::shared_ptr<DB> db, std::shared_ptr<Tx> tx);

  errors::Result<ExecResult> Exec(const Ctx& ctx, const SQL& q);
  errors::Result<ResultSet> Query(const Ctx& ctx, const SQL& q);
  errors::Result<std::string> Table(std::string_view projectId, std::string_view tableId) const;
  errors::Result<void> Migrate(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                               const Layout& layout);
  errors::Result<std::int64_t> WholeWrite(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          Stmt cond, Row& item, const Layout& layout, bool wrap);
  errors::Result<std::int64_t> PartialWrite(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            Stmt cond, const Row& item, const Layout& layout);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Tx> tx_;
};

}  // namespace nb::service::reldb
