#pragma once
// Department logic: create, update, renumber, replace, read, delete and list
// departments. Ids and names are unique, a new parent may not lie in the
// department's own subtree, member links change with the department in one
// transaction, a deleted department's children move to an heir, and the
// department's read-cache entry is dropped around every change. Callers who
// are neither the root user nor administrators see their departments and
// those below them only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/depts/m_dept.h"
#include "internal/app/model/model/m_role.h"
#include "json/value.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/reldb/query_option.h"


namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeDeptCycle = 120060002;         // "父子部门循环错误"
inline constexpr std::int64_t kCodeDeptNewIDNotText = 120060003;  // "传入的新部门编号不是字符串"
inline constexpr std::int64_t kCodeDeptReadUserLinks = 120060004;
inline constexpr std::int64_t kCodeDeptReadRowDepts = 120060005;
inline constexpr std::int64_t kCodeDeptTimeText = 120050006;
inline constexpr std::string_view kMsgDeptCycle = "父子部门循环错误";
inline constexpr std::string_view kMsgDeptNewIDNotText = "传入的新部门编号不是字符串";

class Dept {
 public:
  using Doc = service::entitys::DeptSchemaNoStruct;
  // The distinct department ids that the rows hold in the definition's
  // Department relation property.
  using RowDepartments = std::function<errors::Result<std::vector<std::string>>(
      const nb::logger::Context& ctx, std::string_view project, const std::vector<std::string>& rowIds,
      const service::entitys::TableSchema& def)>;
  // Told after member links or the tree changed, so that cached permission
  // contexts are recomputed.
  using Refresh = std::function<void(const Caller& c)>;

  struct Deps {
    std::shared_ptr<model::Dept> DeptModel;
    std::shared_ptr<model::Role> RoleModel;  // the administrator check
    RowDepartments QueryTableDataDept;       // "tableDataId" conditions
    // Optional: without Redis no cache entry is dropped.
    std::shared_ptr<model::Keys> Keys = std::make_shared<model::Keys>(nullptr);
    Refresh RefreshUserInfo;   // optional
    std::string RootUserName;  // the configured root user: never narrowed
  };
  // The wiring's constructor: refuses without the department or role data
  // access or the row-department reader, naming the missing one.
  static errors::Result<std::shared_ptr<Dept>> New(Deps d);

  // *field names the refused member ("id", "name", "user") where there is one.
  // Fills doc.ID with a new object id when it has none.
  errors::Result<void> Create(const Caller& c, Doc& doc, std::string* field = nullptr);
  // Writes the non-empty members; "parent" {"id": P} moves the department.
  errors::Result<void> Update(const Caller& c, const std::string& id, Doc doc, std::string* field = nullptr);
  // Renumbers the department to body["id"].
  errors::Result<void> Change(const Caller& c, const std::string& id, const json::Map& body,
                              std::string* field = nullptr);
  // Rewrites the whole department (an absent parent makes it top-level).
  errors::Result<void> Replace(const Caller& c, const std::string& id, Doc doc, std::string* field = nullptr);
  // The department, or an empty document when the caller may not see it.
  errors::Result<Doc> Get(const Caller& c, const std::string& id);
  // Deletes the department and its links; its children move under heir
  // ("": to the top).
  errors::Result<void> Delete(const Caller& c, const std::string& id, const std::string& heir);
  // The departments the caller may see that match the option.
  errors::Result<std::pair<std::int64_t, std::vector<Doc>>> Query(const Caller& c, service::reldb::QueryOption query);
  // {"data": [the ids, then every department below them]}.
  errors::Result<json::Value> RecursionFindDept(const Caller& c, const std::vector<std::string>& ids);

 private:
  explicit Dept(Deps d) : d_(std::move(d)) {}
  Deps d_;
  bool isRoot(const std::string& userId) const { return !d_.RootUserName.empty() && userId == d_.RootUserName; }
  // The department ids the caller may see; nullopt for all.
  errors::Result<std::optional<std::vector<std::string>>> visible(const Caller& c);
  // 120060002 when candidate is id or lies below it.
  errors::Result<void> refuseInSubtree(const Caller& c, const std::string& id, const std::string& candidate);
  void dropCache(const Caller& c, const std::string& id);
  void refresh(const Caller& c);
  struct Rewrite;
};

}  // namespace nb::internal::app::bll
