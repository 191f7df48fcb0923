#pragma once
// Data access of roles and their member links ("role", "user_role"), with
// the reads the permission context and the administrator check need.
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
#include "service/reldb/client.h"

namespace nb::internal::app::model {

class Role {
 public:
  static errors::Result<std::shared_ptr<Role>> New(std::shared_ptr<service::reldb::Store> store);

  // True for a user whose isSuper is set or who holds the role named
  // "超级管理员"; false without error for a user id with no row. A project
  // without user records is the store's not-found error.
  errors::Result<bool> AdminRoleCheck(const nb::logger::Context& ctx, std::string_view project,
                                      std::string_view userId);
  // The stored role with its member links and member users (without
  // password hashes); an id without a row gives an empty record.
  errors::Result<service::entitys::Role> Get(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& id);
  // Roles stored without a disabled flag get false.
  errors::Result<void> EnableUnflagged(const nb::logger::Context& ctx, std::string_view project);
  // The role ids linked to the user, in link order.
  errors::Result<std::vector<std::string>> RoleIDsOfUser(const nb::logger::Context& ctx, std::string_view project,
                                                         const std::string& userId);
  // The roles of the option, with the count FindMany gives.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Role>>> Query(const nb::logger::Context& ctx,
                                                                                     std::string_view project,
                                                                                     service::reldb::QueryOption query);
  // Whether a role other than exceptId has the name.
  errors::Result<bool> NameTaken(const nb::logger::Context& ctx, std::string_view project, const std::string& name,
                                 const std::string& exceptId);
  // In one transaction: writes the role's non-empty columns (and
  // "disabled" whenever the record holds a value for it) and, when links is
  // given, replaces the role's member links by them.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project, const std::string& id,
                              const service::entitys::Role& row, const std::vector<service::entitys::UserRole>* links);

  // The user row, its role links and the linked roles: what a permission
  // context is computed from. A user id with no row gives an empty user.
  struct UserRoles {
    service::entitys::User user;
    std::vector<service::entitys::UserRole> links;
    std::vector<service::entitys::Role> roles;
  };
  errors::Result<UserRoles> UserWithRoles(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& userId);

  // Writes only the role's permission list, inside the caller's transaction
  // (the definition delete drops its grants in its own transaction).
  static errors::Result<void> SetPermissionsTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                               std::string_view project, const std::string& id,
                                               const std::vector<std::string>& permissions);

 private:
  explicit Role(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
