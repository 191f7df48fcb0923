#pragma once
// Data access of the department tree: the rows of "dept" (the tree given by
// each row's "parent", "" at the top) and the member links of "user_dept";
// also the walk down the rows of a department-type work table.
// Writes of a department and its links run in one transaction with the
// store's one repair and one rerun.
//
// Built by Dept::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/depts/m_dept_walk.h"
#include "logger/context.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeDeptNameBlank = 120010002;
inline constexpr std::int64_t kCodeDeptNameTaken = 120010003;  // "名称[%s]已被占用"
inline constexpr std::int64_t kCodeDeptIDBlank = 120010004;
inline constexpr std::int64_t kCodeDeptIDTaken = 120010005;  // "编号[%s]已被占用"
inline constexpr std::int64_t kCodeDeptNoRecord = 120050015;
inline constexpr std::int64_t kCodeDeptUserIDEmpty = 120060001;  // "用户id为空"
inline constexpr std::int64_t kCodeDeptWrite = 120020016;
inline constexpr std::int64_t kCodeDeptReadLinks = 120060006;
inline constexpr std::int64_t kCodeDeptReadParents = 120060007;
inline constexpr std::int64_t kCodeDeptReadMembers = 120050011;
inline constexpr std::string_view kMsgDeptUserIDEmpty = "用户id为空";

class Dept {
 public:
  using Links = std::vector<service::entitys::UserDept>;

  static errors::Result<std::shared_ptr<Dept>> New(std::shared_ptr<service::reldb::Store> store);

  // Appends every department below id that visited has not met.
  errors::Result<void> Below(const nb::logger::Context& ctx, std::string_view project, Visited& visited,
                             const std::string& id);
  // The given ids (in order, repeats kept), then every department below
  // them, each once.
  errors::Result<std::vector<std::string>> WithBelow(const nb::logger::Context& ctx, std::string_view project,
                                                     const std::vector<std::string>& ids);
  // The given rows of a department-type work table, then every row below
  // them (by the definition's parent-link property).
  errors::Result<std::vector<std::string>> TableRowsWithBelow(const nb::logger::Context& ctx,
                                                              std::string_view project,
                                                              const std::vector<std::string>& ids,
                                                              const service::entitys::TableSchema& def);
  // The department rows of these ids alone (no parents, no members), in
  // store order.
  errors::Result<std::vector<service::entitys::Dept>> Rows(const nb::logger::Context& ctx, std::string_view project,
                                                           const json::Array& ids);
  // The definition record of a work table (an empty record when none).
  errors::Result<service::entitys::Table> Definition(const nb::logger::Context& ctx, std::string_view project,
                                                     const std::string& tableId);

  // Holds the department ids and names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "dept");
  }
  // The id is free (the old id itself passes unread).
  errors::Result<void> CheckID(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                               const std::string& oldId);
  // No department other than id holds the name.
  errors::Result<void> CheckName(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The department with its parent (one level; an empty record for a
  // top-level department or an unknown parent) and members. An id without
  // a row gives an empty record with an empty parent.
  errors::Result<service::entitys::Dept> Get(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // The user's departments (links of any table) and all below them; a user
  // without links has none.
  errors::Result<std::vector<std::string>> GetFilterDeptIDs(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& userId);
  errors::Result<Links> QueryDeptUser(const nb::logger::Context& ctx, std::string_view project,
                                      const std::vector<std::string>& userIds);
  errors::Result<Links> QueryDeptUserByDept(const nb::logger::Context& ctx, std::string_view project,
                                            const std::vector<std::string>& deptIds);
  // The departments of the option, with parents joined for "parent" /
  // "parent.<f>" and members for "users" / "users.<f>" in the projection;
  // "id" and "name" are always read.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Dept>>> Query(const nb::logger::Context& ctx,
                                                                                     std::string_view project,
                                                                                     service::reldb::QueryOption query);
  // The row and its links.
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                  service::entitys::Dept* row, Links links);
  errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                    service::entitys::Dept& row, Links& links);
  // The row's non-empty columns; the links replaced by doc's users when the
  // document has them (also none).
  errors::Result<void> UpdateWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const service::entitys::Dept* row, const service::entitys::DeptSchemaNoStruct& doc);
  errors::Result<void> UpdateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                    const std::string& id, const service::entitys::Dept& row,
                                    const service::entitys::DeptSchemaNoStruct& doc);
  // The whole row (every column from row) and, when links is given, the
  // links replaced by them.
  errors::Result<void> ReplaceWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                   service::entitys::Dept row, const Links* links);
  // Renumbers the department: its row, its links and its children's parent.
  errors::Result<void> ChangeWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const std::string& newId);
  // Deletes the row and its links; its direct children move under heir
  // ("": to the top).
  errors::Result<void> DeleteWrap(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                                  const std::string& heir);
  // The member links of doc's users for department deptId; a user without
  // id fails with 120060001.
  static errors::Result<Links> LinksOf(const service::entitys::DeptSchemaNoStruct& doc, const std::string& deptId);

 private:
  explicit Dept(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  errors::Result<void> write(std::string_view project, const service::reldb::TxFunc& fc);
  // The links whose field is one of ids (none for no ids).
  errors::Result<Links> linksWhere(const nb::logger::Context& ctx, std::string_view project, const char* field,
                                   const std::vector<std::string>& ids);
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
