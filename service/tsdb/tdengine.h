#pragma once
// The TDengine client over the server's REST connector: every statement is
// one POST of SQL text to "<Addr>/rest/sql" with basic authentication, the
// answer JSON {"code": 0, "column_meta", "data", "rows"} or a code and
// "desc". Each project is a database; each table a super table with the
// tags id and department and the time column ts; each row goes into the
// sub-table its INSERT creates on first use. Addr carries the credentials
// ("http[s]://user:password@host:port") and is never logged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/tsdb/http_client.h"
#include "service/tsdb/tsdb.h"

namespace nb::service::tsdb {

inline constexpr const char* kMsgTaosDriver = "创建tdengine客户端错误,%s";
inline constexpr const char* kMsgTaosCreateDB = "创建tdengine数据库 %s 错误,%s";
inline constexpr const char* kMsgTaosClose = "关闭tdengine客户端错误,%s";
inline constexpr const char* kMsgTaosBatchSize = "TDengine.WriteBatchSize 不能为负数: %d";
inline constexpr const char* kMsgTaosTimeout = "执行插入超时";
inline constexpr const char* kMsgTaosNothing = "无插入的数据";
inline constexpr const char* kMsgTaosInsert = "插入 %s 数据错误,%s";
inline constexpr const char* kMsgTaosAffected = "获取插入行数错误,%s";
inline constexpr const char* kMsgTaosRowCount = "插入行数 %d 与插入结果行数 %d 不符";
inline constexpr const char* kMsgTaosRow = "表操作错误,%s";
inline constexpr const char* kMsgTaosKind = "未知数据类型";
inline constexpr const char* kMsgTaosCountDB = "查询数据库 %s 错误, %s";
inline constexpr const char* kMsgTaosMakeDB = "创建数据库 %s 错误,%s";
inline constexpr const char* kMsgTaosCachedType = "当前数据类型 %s 与缓存中数据库中类型 %s 不匹配";
inline constexpr const char* kMsgTaosType = "当前数据类型 %s 与数据库中类型 %s 不匹配";
inline constexpr const char* kMsgTaosCachedAlter = "缓存中不存在列修改表 %s 错误,%s";
inline constexpr const char* kMsgTaosAlter = "修改表 %s 错误,%s";
inline constexpr const char* kMsgTaosColumns = "查询列类型 %s 错误, %s";
inline constexpr const char* kMsgTaosCreate = "创建表 %s 错误,%s";
inline constexpr const char* kMsgTaosQuery = "查询错误: %s";
inline constexpr const char* kMsgTaosFieldName = "字段名[%s]不合法";

// What a query answers: column names, server type names and rows.
struct SqlRows {
  std::vector<std::string> Names, Types;
  std::vector<json::Array> Rows;
};

// The SQL handle of the client: statements with a call's deadline.
class SqlHandle {
 public:
  virtual ~SqlHandle() = default;
  virtual errors::Result<std::int64_t> Exec(const Call& c, const std::string& statement) = 0;
  virtual errors::Result<SqlRows> Query(const Call& c, const std::string& statement) = 0;
  virtual errors::Result<void> Close() = 0;
};

// The REST connector: DriverName "rest" in any case; Addr
// http[s]://user:password@host:port (user and password percent-decoded).
errors::Result<std::unique_ptr<SqlHandle>> OpenTaosRest(const std::string& driver, const std::string& addr);
// The answer of /rest/sql; its refusal is "[0x<code>] <desc>".
errors::Result<SqlRows> ParseTaosAnswer(long status, std::string_view body);

// Literals of a row clause: shortest floats (exponent from 1e+06 and
// below 1e-04), texts in single quotes with ' and \ escaped, times as
// 'YYYY-MM-DD hh:mm:ss.mmm' in their own offset.
std::string TaosFloat(double v);
std::string TaosText(std::string_view s);
std::string TaosTime(const json::Time& t);
// A text cell of an answer: a date and time with one to three decimals
// becomes "YYYY-MM-DDThh:mm:ss.mmm+08:00" (fractions widened on the right),
// anything else loses its NUL characters.
std::string TaosCell(std::string_view s);

class TDengine : public TSDB {
 public:
  // With the handle already open: runs "create database if not exists
  // <DBName>" within Timeout seconds (0: already run out).
  static Built New(const config::TSDBConf& conf, std::unique_ptr<SqlHandle> handle);
  // The REST connector of the section.
  static Built New(const config::TSDBConf& conf);

  errors::Result<std::vector<QueryResult>> Query(const Call& c, const std::string& project,
                                                 const std::string& statement) override;
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const Call& c, const std::string& project,
                                                                             const std::string& table) override;
  errors::Result<std::vector<QueryResult>> QueryFilter(const Call&, const std::string&,
                                                       const std::vector<json::Map>&) override {
    return std::vector<QueryResult>{};
  }
  errors::Result<void> Write(const Call& c, const std::string& project, const std::vector<Row>& rows) override;

 private:
  TDengine() = default;
  errors::Result<void> insertControl(const Call& c, const std::string& project, const Row* rows, std::size_t n);
  errors::Result<void> insertMany(const Call& c, const std::string& project, const Row* rows, std::size_t n);
  errors::Result<std::string> insertOne(const Call& c, const std::string& project, const Row& row);
  errors::Result<void> verifyColumn(const Call& c, const std::string& project, const std::string& table,
                                    const std::map<std::string, json::Value>& fields);
  errors::Result<void> verifyDB(const Call& c, const std::string& project);
  errors::Result<SqlRows> query(const Call& c, const std::string& statement);
  void acquire();
  void release();

  std::mutex lock_;  // every column check
  std::unique_ptr<SqlHandle> cli_;
  std::int64_t maxConn_ = 1, writeBatchSize_ = 10;
  std::string database_;
  // a place per batch in progress, shared by all callers
  std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  std::int64_t busy_ = 0;
  // project -> table -> column -> type
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> tableColumns_;
};

}  // namespace nb::service::tsdb
