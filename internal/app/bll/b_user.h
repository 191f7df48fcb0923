#pragma once
// User logic, part one: creating users and applications with their role and
// department links, custom properties and memberships in department-type
// rows; the bootstrap of a new project with its first administrator; the
// user change and login logs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/b_table_schema_rules.h"  // kSuperRoleName
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_log.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/m_table_schema.h"
#include "internal/app/model/model/m_user.h"
#include "json/value.h"
#include "service/entitys/user.h"
#include "service/mq/mq.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodePasswordEmpty = 120190005;
inline constexpr std::int64_t kCodeHasUsers = 120190012;
inline constexpr std::int64_t kCodeDingTalkLookup = 120190008;
inline constexpr std::int64_t kCodeWechatEELookup = 120190020;
inline constexpr std::int64_t kCodeChannelToken = 120190019;
inline constexpr std::int64_t kCodeDeptIDEmpty = 120190010;
inline constexpr std::int64_t kCodeDeptTypeIDEmpty = 120190011;

inline constexpr const char* kMsgPasswordEmpty = "传入参数中password字段为空";
inline constexpr const char* kMsgHasUsers = "包含用户数据";
inline constexpr const char* kMsgDeptIDEmpty = "部门id为空";
inline constexpr const char* kMsgDeptTypeIDEmpty = "部门类型表(%s)id为空";
inline constexpr const char* kMsgNoDefaultApp = "项目default缺少配置DefaultAppKey或DefaultAppSecret";
inline constexpr const char* kLogUserAdd = "用户增加";
inline constexpr const char* kLogUserEdit = "用户修改";
inline constexpr const char* kLogPassword = "密码修改";
inline constexpr const char* kLogUserDelete = "用户删除";
inline constexpr const char* kLogLogin = "用户登录";
inline constexpr const char* kDefaultSiteID = "641d3aab05587f4e04934334";
inline constexpr const char* kDefaultAppID = "defaultApp";

// The token answer of GenerateToken.
struct LoginTokenInfo {
  std::string AccessToken, TokenType;
  std::int64_t ExpiresAt = 0;
  std::string UserId;
  bool IsAdmin = false;
};

class User {
 public:
  std::shared_ptr<model::User> UserModel;
  std::shared_ptr<model::Setting> SettingModel;
  std::shared_ptr<model::TableSchema> TableModel;  // the department-type tables
  std::shared_ptr<model::Role> RoleModel;          // the administrator check
  std::shared_ptr<service::pkg::auth::Auther> Auth;
  std::shared_ptr<service::redisdb::Client> RedisDB;  // the login-result hash
  std::shared_ptr<model::Log> LogModel;               // optional: no logs without it
  std::shared_ptr<service::mq::MQ> MQ;                // optional: no log publications without it
  std::string RootUserName;
  std::string Warningkind;       // JSON list of warning kinds replacing the defaults
  std::string DefaultAppKey;     // the built-in application of project "default"
  std::string DefaultAppSecret;
  // Optional: the outside channels; without them every user-id lookup fails.
  std::shared_ptr<const Outside> Channels;

  static errors::Result<std::shared_ptr<User>> New(User parts);

  // The generated key and secret of a new application, shown once.
  struct AppCredentials {
    std::string Key, Secret;
  };
  // Creates the user (or application, type "app") of doc. field names the
  // request key of a refusal; app receives a new application's credentials.
  errors::Result<void> Create(const Caller& caller, json::Map& doc, std::string* field = nullptr,
                              AppCredentials* app = nullptr);
  errors::Result<LoginTokenInfo> GenerateToken(const Caller& caller, const std::string& userId);

  struct Registered {
    json::Map LoginResult;
    std::string Token;  // token type, a blank, the access token
  };
  // Sets a project up on first use and logs its administrator in.
  errors::Result<Registered> RegisterAdmin(const Caller& caller, service::entitys::UserSchema body,
                                           std::string* field = nullptr);
  // The seeding of RegisterAdmin in one transaction.
  errors::Result<void> RegisterAdminTx(const Caller& caller, service::entitys::User admin);

  // User ids of the DingTalk and WeChat Work organisations by mobile number
  // (b_user_channel.cpp), with the access tokens cached in Redis. The cached
  // reads wrap a failed token request as 120190019.
  errors::Result<GetUserIDResponse> GetDingTalkUserIDByPhone(const Caller& caller, const std::string& mobile);
  errors::Result<std::string> GetDingTalkAccessToken(const Caller& caller);
  errors::Result<std::string> GetDingTalkAccessTokenRequest(const Caller& caller);
  errors::Result<GetWechatEEUserIDResponse> GetWechatEEUserIDByPhone(const Caller& caller, const std::string& mobile);
  errors::Result<std::string> GetWeChatEEAccessToken(const Caller& caller);
  errors::Result<std::string> GetWeChatEEAccessTokenRequest(const Caller& caller);

  // Log writers; they never fail the caller.
  void writeUserLog(const Caller& caller, const std::string& message, const std::string& logType,
                    const std::string& userId, const json::Value& data, const json::Value& oldData);
  void writeLoginLog(const Caller& caller, const std::string& message, const std::string& logType,
                     const std::string& userId, const json::Value& data);
  // Moves the custom property keys of doc into the returned object.
  static json::Map getUserCustom(const json::Value& userExpand, json::Map& doc);

 private:
  errors::Result<bool> isAdmin(const Caller& caller);
  errors::Result<service::entitys::SettingSchemaNoStruct> setting(const Caller& caller);
};

}  // namespace nb::internal::app::bll
