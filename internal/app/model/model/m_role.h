#pragma once
// Data access of roles and their member links ("role", "user_role"): the
// name check, the lists with optional members, the link reads both ways,
// the writes of a role with its links in one transaction, and the reads the
// permission context and the administrator check need.
//
// Built by Role::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/user.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::string_view kAdminRoleName = "超级管理员";
inline constexpr std::int64_t kCodeBlankRoleName = 120010002;
inline constexpr std::int64_t kCodeRoleNameTaken = 120010003;
inline constexpr std::int64_t kCodeEmptyMemberID = 120060001;
inline constexpr std::int64_t kCodeRoleLinkRead = 120050021;
inline constexpr std::int64_t kCodeRoleMemberRead = 120050011;

class Role {
 public:
  using Ctx = nb::logger::Context;
  using Links = std::vector<service::entitys::UserRole>;

  static errors::Result<std::shared_ptr<Role>> New(std::shared_ptr<service::reldb::Store> store);

  // True for a user whose isSuper is set or who holds the role named
  // "超级管理员" (disabled or not); false without error for a user id with
  // no row. A project without user records is the store's not-found error.
  // row: set to the user row the check read (empty for an id without row),
  // for a caller that tests more of the same row in the same request.
  errors::Result<bool> AdminRoleCheck(const Ctx& ctx, std::string_view project, std::string_view userId,
                                      service::entitys::User* row = nullptr);

  // Holds the role names of project: checking that one is free and the
  // write that takes it run under one hold, so concurrent writes never both
  // take it.
  service::threads::KeyedMutex::Hold HoldNames(std::string_view project) {
    return store_->HoldNames(project, "role");
  }
  // A blank name is 120010002; a name another role than id holds is
  // 120010003 "名称[%s]已被占用".
  errors::Result<void> CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name);
  // The roles of the option, always with "id" and "name" (never "uid"), and
  // only the projected columns. Projection keys "users" and "users.<field>"
  // attach each role's member users (id, name and those fields) in link order.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Role>>> Query(const Ctx& ctx,
                                                                                     std::string_view project,
                                                                                     service::reldb::QueryOption query);
  // The stored role with its member ids and member users (without password
  // hashes); an id without a row gives an empty record.
  errors::Result<service::entitys::Role> Get(const Ctx& ctx, std::string_view project, const std::string& id);
  // The links of the users (respectively of the roles), in store order.
  errors::Result<Links> QueryRoleUser(const Ctx& ctx, std::string_view project, const std::vector<std::string>& userIds);
  errors::Result<Links> QueryRoleUserByRole(const Ctx& ctx, std::string_view project,
                                            const std::vector<std::string>& roleIds);
  // The role ids linked to the user, in link order.
  errors::Result<std::vector<std::string>> RoleIDsOfUser(const Ctx& ctx, std::string_view project,
                                                         const std::string& userId);
  // Roles stored without a disabled flag get false.
  errors::Result<void> EnableUnflagged(const Ctx& ctx, std::string_view project);

  // Inserts the role and its links in one transaction (failure: 120020016
  // with the cause). The Wrap forms refuse a null record (120050015) and,
  // when the database, a table or a column is missing, create it and try
  // once more.
  errors::Result<void> CreateWrapTx(const Ctx& ctx, std::string_view project, service::entitys::Role& row,
                                    Links links);
  errors::Result<void> CreateWrap(const Ctx& ctx, std::string_view project, service::entitys::Role* row, Links links);
  // Writes the columns the record sets (texts that are not empty, values that
  // are present; never id and createTime) and, only when body has a users
  // list (even an empty one), replaces the role's links by it; a member
  // without id fails the transaction ("用户id为空").
  errors::Result<void> UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id,
                                    const service::entitys::Role& row, const service::entitys::RoleSchema& body);
  errors::Result<void> UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const service::entitys::Role* row, const service::entitys::RoleSchema& body);
  // Writes every column of the row (what it leaves out becomes empty) and
  // the links as UpdateWrapTx does, in one transaction without repair.
  errors::Result<void> Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                               service::entitys::Role row, const service::entitys::RoleSchema& body);
  // Deletes the role and all its links in one transaction (120020016).
  errors::Result<void> Delete(const Ctx& ctx, std::string_view project, const std::string& id);
  // Inserts the role (a new object id when it has none) and its links in a
  // transaction the caller owns; store errors come back as they are.
  static errors::Result<void> CreateByTx(service::reldb::Tx& tx, const Ctx& ctx, std::string_view project,
                                         service::entitys::Role* row, Links links);

  // The user row, its role links and the linked roles: what a permission
  // context is computed from. A user id with no row gives an empty user.
  struct UserRoles {
    service::entitys::User user;
    Links links;
    std::vector<service::entitys::Role> roles;
  };
  errors::Result<UserRoles> UserWithRoles(const Ctx& ctx, std::string_view project, const std::string& userId);

  // Writes only the role's permission list, inside the caller's transaction
  // (the definition delete drops its grants in its own transaction).
  static errors::Result<void> SetPermissionsTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                               std::string_view project, const std::string& id,
                                               const std::vector<std::string>& permissions);

 private:
  explicit Role(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  errors::Result<Links> linksBy(const Ctx& ctx, std::string_view project, const char* column,
                                const std::vector<std::string>& ids);
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
