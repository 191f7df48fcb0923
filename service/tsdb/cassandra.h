#pragma once
// The Cassandra client over our CQL v4 client: every table of a project is
// "s_<project>_<table>" (double-quoted in every statement) in the keyspace
// DBName, with the columns id text, time timestamp and one per field, the
// primary key (id, time). Connections open on first use; the writer fits
// the table to each row's fields against a column cache and sends all rows
// of a call as one unlogged batch.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/tsdb/cql.h"
#include "service/tsdb/tsdb.h"

namespace nb::service::tsdb {

inline constexpr const char* kMsgCqlConsistency = "Cassandra.Consistency [%s] 不是一致性级别";
inline constexpr const char* kMsgCqlRow = "表操作错误,%s";
inline constexpr const char* kMsgCqlKind = "未知数据类型";
inline constexpr const char* kMsgCqlType = "当前数据类型 %s 与数据库中类型 %s 不匹配";
inline constexpr const char* kMsgCqlCachedAlter = "缓存中不存在列修改表 %s 错误,%s";
inline constexpr const char* kMsgCqlAlter = "修改表 %s 错误,%s";
inline constexpr const char* kMsgCqlColumns = "查询列类型 %s 错误, %s";
inline constexpr const char* kMsgCqlCreate = "创建表 %s 错误,%s";
inline constexpr const char* kMsgCqlFieldName = "字段名[%s]不合法";

class Cassandra : public TSDB {
 public:
  // Refuses an unknown Consistency; connects nothing.
  static Built New(const config::TSDBConf& conf);

  errors::Result<std::vector<QueryResult>> Query(const Call& c, const std::string& project,
                                                 const std::string& statement) override;
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const Call&, const std::string&,
                                                                             const std::string&) override {
    return std::map<std::string, std::vector<std::string>>{};
  }
  errors::Result<std::vector<QueryResult>> QueryFilter(const Call&, const std::string&,
                                                       const std::vector<json::Map>&) override {
    return errors::Err(errors::New("implement me"));
  }
  errors::Result<void> Write(const Call& c, const std::string& project, const std::vector<Row>& rows) override;

 private:
  Cassandra() = default;
  errors::Result<void> verifyColumn(const Call& c, const std::string& table,
                                    const std::map<std::string, json::Value>& fields);

  std::mutex lock_;  // every column check
  std::unique_ptr<cql::Session> session_;
  // table ("s_<project>_<table>") -> column -> type
  std::map<std::string, std::map<std::string, std::string>> tableColumns_;
};

}  // namespace nb::service::tsdb
