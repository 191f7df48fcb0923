#pragma once
// System variables: named, typed values kept per project. Users change them
// over HTTP; the gateway reads them. Every write of a user request leaves an
// operation log and announces the variable on ["systemvariable", project,
// id]; updates, replaces and deletes drop its read-cache entries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/records/m_record_reads.h"
#include "logger/context.h"
#include "service/entitys/system_variable.h"
#include "service/reldb/query_option.h"

namespace nb::service::mq {
class MQ;
}

namespace nb::internal::app::bll {

class LogWriter;

inline constexpr std::int64_t kCodeVariableTypeEmpty = 120140002;
inline constexpr std::int64_t kCodeVariableUidEmpty = 120140003;
inline constexpr std::int64_t kCodeVariableValueEmpty = 120140004;
inline constexpr std::int64_t kCodeVariableValueType = 120140009;
inline constexpr const char* kMsgVariableTypeEmpty = "必填项[类型]为空";
inline constexpr const char* kMsgVariableUidEmpty = "必填项[编号]为空";
inline constexpr const char* kMsgVariableValueEmpty = "必填项[值]为空";
inline constexpr const char* kMsgVariableValueType = "存入值类型错误 %s";
// Workbook rows: a name without code, a name or code without type, a code twice.
inline constexpr std::int64_t kCodeVariableSheetUid = 120140005;
inline constexpr std::int64_t kCodeVariableSheetType = 120140006;
inline constexpr std::int64_t kCodeVariableSheetTwice = 120140007;

// The log type texts of the writes.
inline constexpr const char* kLogVariableAdd = "系统变量增加";
inline constexpr const char* kLogVariableEdit = "系统变量修改";
inline constexpr const char* kLogVariableDelete = "系统变量删除";

class SystemVariable {
 public:
  struct Deps {
    std::shared_ptr<model::SystemVariable> SystemVariableModel;
    // Optional: without Redis only this process's read cache is told.
    std::shared_ptr<model::Keys> Keys = std::make_shared<model::Keys>(nullptr);
    // The writes' log and announcement; the module requires both, the
    // gateway's reads (and their tests) need neither.
    std::shared_ptr<LogWriter> Logs;
    std::shared_ptr<service::mq::MQ> MQ;
  };
  static errors::Result<std::shared_ptr<SystemVariable>> New(Deps d);

  // An unknown id gives the empty record.
  errors::Result<service::entitys::SystemVariableSchema> Get(const nb::logger::Context& ctx,
                                                             std::string_view project, const std::string& id);
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::SystemVariableSchema>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption query);
  // Drops the variable from the read caches (this process and Redis).
  errors::Result<void> ForgetCached(const nb::logger::Context& ctx, std::string_view project, const std::string& id);

  // The writes answer the name of the field their refusal is about (also
  // set on the error where it names one). Every check runs before the write.
  // Create fills in the record's id.
  errors::Result<void> Create(const Caller& c, service::entitys::SystemVariableSchema& rec);
  errors::Result<void> Update(const Caller& c, const std::string& id, service::entitys::SystemVariableSchema rec);
  errors::Result<void> Replace(const Caller& c, const std::string& id, service::entitys::SystemVariableSchema rec);
  errors::Result<void> Delete(const Caller& c, const std::string& id);

  // The checks of a new variable (id, name, code, type, value) and its row;
  // the workbook import runs them on every row before it saves any.
  errors::Result<service::entitys::SystemVariable> CheckNew(const Caller& c,
                                                            service::entitys::SystemVariableSchema& rec);
  // The workbook uploads: every row is read and checked (codes, names and
  // ids against the store and the other rows, values against their types)
  // before the first is saved; each save is a Create or Update. A refusal
  // carries the row as "index". notSkip "true" updates the variables whose
  // code is taken, otherwise they are listed as failed.
  errors::Result<json::Map> ImportExcel(const Caller& c, const std::string& notSkip, const std::string& content,
                                        const std::string& fileName);
  errors::Result<json::Map> UpdateExcel(const Caller& c, const std::string& content, const std::string& fileName);

  // A workbook to download: its bytes (its file in "fileServer/excel" is
  // gone once they are read) and its download name.
  struct Workbook {
    std::string Name, Bytes;
  };
  // The listed variables (name, code, value); a value that is neither text
  // nor number fails the export.
  errors::Result<Workbook> ExportExcel(const nb::logger::Context& ctx, std::string_view project,
                                       service::reldb::QueryOption query);
  static errors::Result<Workbook> ImportTemplate();
  static errors::Result<Workbook> UpdateTemplate();

  // Logs a change of a user request and announces it; failures are logged.
  void Announce(const Caller& c, const char* type, const std::string& id, const json::Value& data,
                std::optional<json::Value> old);

 private:
  explicit SystemVariable(Deps d) : d_(std::move(d)) {}
  void forget(const Caller& c, const std::string& id);
  Deps d_;
};

// The row of a record, a value that does not fit its type refused with 120140009.
errors::Result<service::entitys::SystemVariable> VariableRow(service::entitys::SystemVariableSchema& rec);

}  // namespace nb::internal::app::bll
