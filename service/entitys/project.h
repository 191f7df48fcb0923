#pragma once
// The platform's project registry and its management accounts. Project
// lists reach this service in the twin form.

#include "service/entitys/general.h"

namespace nb::service::entitys {

inline constexpr std::int64_t kCodeProjectField = 110050025;
inline constexpr std::int64_t kCodeProjectNil = 110050026;
inline constexpr std::int64_t kCodeSpmUserField = 110080020;
inline constexpr std::int64_t kCodeSpmUserNil = 110080021;

// UserType
inline constexpr std::int64_t Personal = 0;
inline constexpr std::int64_t Enterprise = 1;
// UserPrivileges
inline constexpr std::int64_t Ulimit = 0;
inline constexpr std::int64_t MyselfTemplate = 1;
inline constexpr std::int64_t MarketTemplate = 2;
inline constexpr std::int64_t Empty = 3;

struct Project : RowBase<Project> {
  std::string ID;
  std::string Name;
  std::string User;  // id of the owning platform user
  OptStr Industry;
  OptStr Remarks;
  OptTime CreateTime;
  OptBool Default;
  OptBool Status;
  OptStr BgColor;
  OptStr ProjectType;
  OptStr PlanId;
  static std::string TableName() { return "project"; }
  static const RecordDef<Project>& Def();
};

// The platform's management account; its table shares the name "user" with
// the project user, which is the one this service stores.
struct SpmUser : RowBase<SpmUser> {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Ak;
  std::string Sk;
  OptInt Type;
  OptStr Industry;
  OptStr Telephone;
  OptStr Company;
  OptStr Remarks;
  OptStr Privileges;
  OptTime CreateTime;
  OptBool Status;
  static std::string TableName() { return "user"; }
  static const RecordDef<SpmUser>& Def();
};

struct ProjectSchema;

struct SpmUserSchema : JsonBase<SpmUserSchema> {
  std::string ID;
  std::string Name;
  std::string Password;   // read from requests, never written out
  std::string Password1;  // repetition of a new password
  std::string Ak;
  std::string Sk;
  OptInt Type;
  OptStr Industry;
  OptStr Telephone;
  OptStr Company;
  OptStr Remarks;
  std::string CreateTime;
  OptBool Status;
  std::optional<std::vector<std::int64_t>> Privileges;
  std::vector<ProjectSchema> Projects;
  static const RecordDef<SpmUserSchema>& Def();
  errors::Result<SpmUser> ToEntity() const;
  errors::Result<SpmUserSchema*> FromEntity(const SpmUser* row);
};

struct ProjectSchema : JsonBase<ProjectSchema> {
  std::string ID;
  std::string Name;
  std::shared_ptr<SpmUserSchema> User;
  OptStr Industry;
  OptBool Status;
  OptStr Remarks;
  OptStr BgColor;
  OptStr ProjectType;
  OptStr PlanId;
  std::string CreateTime;
  OptBool Default;
  std::string Url;
  Strings Collections;
  static const RecordDef<ProjectSchema>& Def();
  errors::Result<Project> ToEntity() const;
  errors::Result<ProjectSchema*> FromEntity(const Project* row);
};

}  // namespace nb::service::entitys
