#pragma once
// User logic, part one: creating users and applications with their role and
// department links, custom properties and memberships in department-type
// rows; the bootstrap of a new project with its first administrator; the
// user change and login logs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/b_outside.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"  // kSuperRoleName
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/users/m_user.h"
#include "json/value.h"
#include "service/clock/clock.h"
#include "service/entitys/user.h"
#include "service/pkg/auth/auth.h"

namespace nb::internal::app::bll {

class LogWriter;

inline constexpr std::int64_t kCodePasswordEmpty = 120190005;
inline constexpr std::int64_t kCodeHasUsers = 120190012;
inline constexpr std::int64_t kCodeDingTalkLookup = 120190008;
inline constexpr std::int64_t kCodeWechatEELookup = 120190020;
inline constexpr std::int64_t kCodeChannelToken = 120190019;
inline constexpr std::int64_t kCodeDeptIDEmpty = 120190010;
inline constexpr std::int64_t kCodeDeptTypeIDEmpty = 120190011;
inline constexpr std::int64_t kCodeNoChangeDefaultApp = 120190013;
inline constexpr std::int64_t kCodePasswordMismatch = 120190014;
inline constexpr std::int64_t kCodePasswordRepeated = 120190015;
inline constexpr std::int64_t kCodeNoDeleteDefaultApp = 120190016;
inline constexpr std::int64_t kCodeNoDeleteRoot = 120190017;
inline constexpr std::int64_t kCodeUserTransaction = 120020016;
inline constexpr std::int64_t kCodeRelateRead = 120060004;

inline constexpr const char* kMsgPasswordEmpty = "传入参数中password字段为空";
inline constexpr const char* kMsgHasUsers = "包含用户数据";
inline constexpr const char* kMsgDeptIDEmpty = "部门id为空";
inline constexpr const char* kMsgDeptTypeIDEmpty = "部门类型表(%s)id为空";
inline constexpr const char* kMsgNoChangeDefaultApp = "不允许修改默认第三方应用";
inline constexpr const char* kMsgPasswordMismatch = "两次输入的新密码不一致";
inline constexpr const char* kMsgPasswordRepeated = "新密码与旧密码重复,请重新设定";
inline constexpr const char* kMsgNoDeleteDefaultApp = "不允许删除默认第三方应用";
inline constexpr const char* kMsgNoDeleteRoot = "不允许删除超级管理员";
inline constexpr const char* kMsgOwnPasswordRight = "传入参数中旧密码正确";
inline constexpr const char* kMsgOwnPasswordWrong = "传入参数中旧密码不正确";
inline constexpr const char* kMsgStoredPasswordMissing = "用户信息中密码字段不存在或类型错误";
inline constexpr const char* kMsgOldPasswordMissing = "传入参数中旧密码字段不存在或类型错误";
inline constexpr const char* kMsgNewPasswordMissing = "传入参数中新密码字段不存在或类型错误";
inline constexpr const char* kMsgNoDefaultApp = "项目default缺少配置DefaultAppKey或DefaultAppSecret";
inline constexpr const char* kLogUserAdd = "用户增加";
inline constexpr const char* kLogUserEdit = "用户修改";
inline constexpr const char* kLogPassword = "密码修改";
inline constexpr const char* kLogUserDelete = "用户删除";
inline constexpr const char* kLogLogin = "用户登录";
inline constexpr const char* kDefaultSiteID = "641d3aab05587f4e04934334";

// The time a period of seconds after from ends. A period that would carry it
// beyond what a time value holds (the years 1678 to 2261) is refused under
// field (400, 120050006), before anything is stored.
errors::Result<json::Time> PeriodEnd(const json::Time& from, std::int64_t seconds, const char* field);
inline constexpr const char* kDefaultAppID = "defaultApp";

// Whether a call made with the token of a user of this kind acts as another
// platform service: an application that root or an administrator made (and
// the built-in application the bootstrap gives project "default"). An
// application somebody else made acts as its own user.
bool ActsAsService(std::string_view project, const std::string& userId, const model::User::Kind& kind);

// The token answer of GenerateToken.
struct LoginTokenInfo {
  std::string AccessToken, TokenType;
  std::int64_t ExpiresAt = 0;
  std::string UserId;
  bool IsAdmin = false;
};

class User {
 public:
  struct Deps {
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<model::Setting> SettingModel;
    std::shared_ptr<model::TableSchema> TableModel;  // the department-type tables
    std::shared_ptr<model::Role> RoleModel;          // the administrator check
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<model::Keys> Keys;  // login results, channel tokens, the user read cache
    std::shared_ptr<service::clock::Clock> Clock;  // validity and password periods start now
    std::shared_ptr<LogWriter> Logs;    // optional: no logs without it
    std::shared_ptr<model::TableData> TableDataModel;   // the user fields of visible rows
    std::shared_ptr<RowContext> Context;          // the caller's visibility inputs
    std::string RootUserName;
    std::string Warningkind;       // JSON list of warning kinds replacing the defaults
    std::string DefaultAppKey;     // the built-in application of project "default"
    std::string DefaultAppSecret;
    // Optional: the outside channels; without them every user-id lookup fails.
    std::shared_ptr<const Outside> Channels;
    // Optional: recomputes the cached permission context of a changed user
    // (roles, permissions, department links, data settings); logs failures.
    std::function<void(const Caller&, const std::vector<std::string>& userIds)> RefreshContexts;
  };
  // The wiring's constructor: refuses without the user, setting, definition
  // or role data access, the token service, the clock or Redis, naming the
  // missing one.
  static errors::Result<std::shared_ptr<User>> New(Deps d);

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

  // ---- reads under the caller's visibility ----
  // One user; an empty record when the caller may not see it. Visibility
  // computed from the store.
  errors::Result<service::entitys::UserSchemaNoStruct> Get(const Caller& caller, const std::string& id);
  // One user as an object with its relations and custom properties; {}
  // when the caller may not see it. Visibility from the caller's context.
  errors::Result<json::Map> GetV2(const Caller& caller, const std::string& id);
  // The visible users of the option (changed in place: relation filters
  // rewritten, projection widened).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::UserSchemaNoStruct>>> Query(
      const Caller& caller, service::reldb::QueryOption& query);
  errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> QueryV2(const Caller& caller,
                                                                         service::reldb::QueryOption& query);

  // User ids of the DingTalk and WeChat Work organisations by mobile number
  // (b_user_channel.cpp), with the access tokens cached in Redis. The cached
  // reads wrap a failed token request as 120190019.
  errors::Result<GetUserIDResponse> GetDingTalkUserIDByPhone(const Caller& caller, const std::string& mobile);
  errors::Result<std::string> GetDingTalkAccessToken(const Caller& caller);
  errors::Result<std::string> GetDingTalkAccessTokenRequest(const Caller& caller);
  errors::Result<GetWechatEEUserIDResponse> GetWechatEEUserIDByPhone(const Caller& caller, const std::string& mobile);
  errors::Result<std::string> GetWeChatEEAccessToken(const Caller& caller);
  errors::Result<std::string> GetWeChatEEAccessTokenRequest(const Caller& caller);

  // ---- changes ----
  // The partial change of user id (PATCH); doc is changed in place (dotted
  // keys merged, department-type values rewritten, custom keys moved).
  errors::Result<void> Update(const Caller& caller, const std::string& id, json::Map& doc,
                              std::string* field = nullptr);
  // The whole change of user id (PUT); an id without a user is created as
  // by Create (app receives a new application's credentials).
  errors::Result<void> Replace(const Caller& caller, const std::string& id, json::Map& doc,
                               std::string* field = nullptr, AppCredentials* app = nullptr);
  // The writes of a restore: the user as a backup holds him, with every
  // check of Create and Replace, but his stored password value, key,
  // administrator flag, account state and periods kept as they are (the
  // password never hashed again) and no outside-channel lookups.
  errors::Result<void> CreateRestored(const Caller& caller, json::Map& doc);
  errors::Result<void> ReplaceRestored(const Caller& caller, const std::string& id, json::Map& doc);
  // The caller's own password: verify mode ("password" only) or change
  // mode ("old_password", "new_password").
  errors::Result<void> UpdateCurrentUserPassword(const Caller& caller, const service::entitys::UserSchema& body);
  // Removes user id with its links; its logs lose their row reference.
  errors::Result<void> Delete(const Caller& caller, const std::string& id);

  // The root user or an administrator by the administrator check.
  errors::Result<bool> IsAdministrator(const Caller& caller) { return isAdmin(caller); }
  // The department-type work tables of the caller's project (the links a
  // user document may carry).
  errors::Result<std::vector<service::entitys::TableSchema>> DeptTypeTables(const Caller& caller) {
    return d_.TableModel->GetDeptTypeTable(caller.Ctx, caller.ProjectID);
  }

  // What one write does to one user, as the privilege rules read it.
  struct UserEffect {
    std::string ID;                                    // the user written
    const service::entitys::User* Stored = nullptr;    // as stored before the write; null (or empty): a new user
    bool Delete = false;
    bool IsSuper = false;                              // "isSuper" after the write
    std::optional<std::vector<std::string>> RoleIDs;   // role ids after the write; none: the stored links stay
    bool PasswordWithoutOld = false;                   // sets a password the rules reserve to administrators
    bool MakesApp = false;                             // creates an application or makes the user one
  };
  // The privilege gate of every write of a user (creates, changes, deletes,
  // share users): a new user never takes the root user's id; administrator
  // rights after the write (isSuper, the super-administrator role), a user
  // who holds them before it (the root user included), a password set
  // without the old one and an application (an identity gRPC serves as a
  // platform service) need an administrator. Others get ErrNoPerm.
  // "service" requests pass, except for the root user's id.
  errors::Result<void> CheckPrivilege(const Caller& caller, const UserEffect& effect);

  // Log writers; they never fail the caller.
  void writeUserLog(const Caller& caller, const std::string& message, const std::string& logType,
                    const std::string& userId, const json::Value& data, const json::Value& oldData);
  void writeLoginLog(const Caller& caller, const std::string& message, const std::string& logType,
                     const std::string& userId, const json::Value& data);
  // Moves the custom property keys of doc into the returned object.
  static json::Map getUserCustom(const json::Value& userExpand, json::Map& doc);
  void writeUserDeleteLog(const Caller& caller, const std::string& message, const std::string& logType,
                          const std::string& userId, const json::Value& data);

 private:
  errors::Result<void> create(const Caller& caller, json::Map& doc, std::string* field, AppCredentials* app,
                              bool restored);
  errors::Result<void> replace(const Caller& caller, const std::string& id, json::Map& doc, std::string* field,
                               AppCredentials* app, bool restored);
  errors::Result<bool> isAdmin(const Caller& caller);
  // The gate of a change of user id by the caller himself: one who is
  // neither root, an administrator nor a service keeps his roles, type,
  // scopes and department links as stored; a document that would change
  // one of them is refused with ErrNoPerm, nothing written. True when the
  // caller is so held (a whole replace then keeps the stored members).
  errors::Result<bool> holdOwnAccess(const Caller& caller, const std::string& id,
                                     const service::entitys::User& stored, const json::Map& doc,
                                     const service::entitys::UserSchemaNoStruct& view, bool whole);
  // Who is recorded as the maker of an application the caller creates.
  std::string appMaker(const Caller& caller) const;
  errors::Result<service::entitys::SettingSchemaNoStruct> setting(const Caller& caller);

  // The users the caller may see: All (no narrowing), or the ids (none:
  // nothing visible). cached: the inputs of the caller's context.
  struct Visible {
    bool All = false;
    std::vector<std::string> IDs;
  };
  errors::Result<Visible> visibleUsers(const Caller& caller, bool cached);
  // The relation keys of the user list and how each resolves.
  struct Relations {
    bool V2 = false;
    bool DeptTable = false;                // a department-type table has the id "department"
    std::vector<std::string> Tables;       // department-type table ids
    std::vector<std::string> CustomKeys;   // requested custom properties
  };
  errors::Result<void> rewriteFilter(const Caller& caller, service::reldb::QueryOption& query, const Relations& rel);

  // What the checks and completions of a change give the write.
  struct Change {
    std::vector<service::entitys::UserDept> Depts;  // the new department links
    bool DeptGiven = false;
    std::vector<service::entitys::UserDept> Before;  // the links before the change
    std::vector<std::string> NamedTables;           // department-type tables the document names
    service::entitys::SettingSchemaNoStruct Setting;
  };
  // Whether one of the role ids is the super-administrator role.
  errors::Result<bool> grantsSuperRole(const Caller& caller, const std::vector<std::string>& roleIds);
  // The root user, or a user with "isSuper" or the super-administrator role.
  bool holdsAdmin(const service::entitys::User& user) const;
  // The checks of a new password sent with "password2" (its repetition);
  // view.Password becomes its hash (and the deadline is set), nothing is
  // written.
  errors::Result<void> newPassword(service::entitys::UserSchemaNoStruct& view, const service::entitys::User& stored,
                                   std::string* field);
  // The password change of a PATCH carrying "password2": the password
  // with "isFirstLogin" and the deadline.
  errors::Result<void> changePassword(const Caller& caller, const std::string& id,
                                      service::entitys::UserSchemaNoStruct& view,
                                      const service::entitys::User& stored, std::string* field);
  errors::Result<void> lookupChannels(const Caller& caller, service::entitys::UserSchemaNoStruct& view,
                                      const service::entitys::User& stored);
  errors::Result<void> validity(service::entitys::UserSchemaNoStruct& view, const service::entitys::User& stored);
  errors::Result<void> passwordDeadline(service::entitys::UserSchemaNoStruct& view,
                                        const service::entitys::User& stored);
  errors::Result<Change> links(const Caller& caller, const std::string& id, service::entitys::UserSchemaNoStruct& view,
                               json::Map& doc);
  errors::Result<void> customProperties(const Caller& caller, const std::string& id, Change& change,
                                        service::entitys::UserSchemaNoStruct& view, json::Map& doc);
  void logChange(const Caller& caller, const std::string& id, const service::entitys::UserSchemaNoStruct& view,
                 const Change& change);
  errors::Result<void> syncDeptRows(const Caller& caller, const std::string& id, const Change& change);
  void dropCache(const Caller& caller, const std::string& id);
  void dropLogin(const Caller& caller, const std::string& id);
  void refreshContext(const Caller& caller, const std::string& id);
  explicit User(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::bll
