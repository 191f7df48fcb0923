#pragma once
// The two users of the backup suites: "admin" holds the administrator role,
// "plain" nothing; both with the stored password value given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/entitys/user.h"
#include "service/reldb/client.h"
#include "service/reldb/typed.h"

namespace nb::tests {

inline void SeedAdminAndPlain(service::reldb::DBClient& db, const std::string& project, const std::string& stored) {
  namespace entitys = service::entitys;
  std::vector<entitys::User> users(2);
  users[0].ID = users[0].Name = "admin";
  users[1].ID = users[1].Name = "plain";
  for (auto& u : users) u.Password = stored;
  ASSERT_TRUE(service::reldb::InsertAs(db, {}, project, users));
  std::vector<entitys::Role> roles(1);
  roles[0].ID = "r-admin";
  roles[0].Name = "超级管理员";
  ASSERT_TRUE(service::reldb::InsertAs(db, {}, project, roles));
  std::vector<entitys::UserRole> links(1);
  links[0].UserId = "admin";
  links[0].RoleId = "r-admin";
  ASSERT_TRUE(service::reldb::InsertAs(db, {}, project, links));
}

}  // namespace nb::tests
