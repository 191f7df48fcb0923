#pragma once
// Login logic: the name and password check with per-client lock-out and
// captcha flag, the image captcha, project tokens of the project's lifetime,
// concurrent-login slots (at login and on every later request), the login
// result peers read from Redis, application logins and the service token.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <algorithm>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/users/m_auth.h"
#include "internal/app/model/model/dashboards/m_dashboard_get.h"
#include "internal/app/model/model/m_keys.h"
#include "internal/app/model/model/m_setting.h"
#include "internal/app/model/model/users/m_user.h"
#include "json/value.h"
#include "service/clock/clock.h"
#include "service/entitys/setting.h"
#include "service/entitys/user.h"
#include "service/pkg/auth/auth.h"

namespace nb::service::cron {
class Cron;
}

namespace nb::internal::app::executor {
class Executor;
}

namespace nb::internal::app::bll {

class RowReads;

class LogWriter;

inline constexpr std::int64_t kCodeNoUserName = 120020002;
inline constexpr std::int64_t kCodeNoPassword = 120020003;
inline constexpr std::int64_t kCodeFrozen = 120020004;
inline constexpr std::int64_t kCodeWrongPasswordLeft = 120020005;
inline constexpr std::int64_t kCodeUserDisabled = 120020006;
inline constexpr std::int64_t kCodeRoleDisabled = 120020007;
inline constexpr std::int64_t kCodeWrongAppSecret = 120020008;
inline constexpr std::int64_t kCodeNoCaptchaCookie = 120020009;
inline constexpr std::int64_t kCodeCaptchaSession = 120020010;
inline constexpr std::int64_t kCodeCaptchaWrong = 120020011;
inline constexpr std::int64_t kCodeCaptchaMissing = 120020012;
inline constexpr std::int64_t kCodeTooManyLogins = 120020013;
inline constexpr std::int64_t kCodeServiceTokenRead = 120020014;
inline constexpr std::int64_t kCodeServiceTokenDecode = 120020015;
inline constexpr std::int64_t kCodeWrongPassword = 120020024;
inline constexpr std::int64_t kCodeUserSleeping = 120020025;
inline constexpr std::int64_t kCodeUserClosed = 120020026;
inline constexpr std::int64_t kCodeGate = 123456789;
inline constexpr std::int64_t kCodeValidityOver = 120210029;

inline constexpr const char* kMsgNoUserName = "传入参数中没有用户名字段";
inline constexpr const char* kMsgNoPassword = "传入参数中没有密码字段";
inline constexpr const char* kMsgUserDisabled = "用户【%s】已被禁用,无法登录";
inline constexpr const char* kMsgRoleDisabled = "用户(%s)的角色(%s)被禁用,无法登录";
inline constexpr const char* kMsgAppDisabled = "第三方应用用户%s已被禁用,无法登录";
inline constexpr const char* kMsgAppRoleDisabled = "第三方应用用户(%s)的角色(%s)被禁用,无法登录";
inline constexpr const char* kMsgWrongAppSecret = "无效的第三方应用密码";
inline constexpr const char* kMsgNoCaptchaCookie = "未携带含sessionCaptchaId的cookie进行请求";
inline constexpr const char* kMsgCaptchaSession = "获取sessionId的信息失败";
inline constexpr const char* kMsgCaptchaWrong = "验证码错误";
inline constexpr const char* kMsgCaptchaMissing = "验证码不存在或不是字符串类型";
inline constexpr const char* kMsgWrongPassword = "密码错误，请重新输入";
inline constexpr const char* kMsgUserSleeping = "用户【%s】已处于休眠状态，无法登录";
inline constexpr const char* kMsgUserClosed = "用户【%s】已被注销，无法登录";
inline constexpr const char* kMsgTooMany = "用户(%s)超过同时的最大登录人数,当前为(%d),最大限制为(%d)";
inline constexpr const char* kMsgTooManyAdmin = "用户(%s)超过同时的最大登录人数(中台),当前为(%d),最大限制为(%d)";
inline constexpr const char* kMsgGateNoLogin = "获取当前用户权限信息失败:%s";
inline constexpr const char* kLogLogout = "用户登出";

// The client side of a login request.
struct LoginClient {
  std::string Address;  // the connection's address: lock-out and captcha key
  std::string UserAgent;
  std::vector<std::string> AccessPath;  // values of "X-Access-Path"
  std::string Fingerprint;              // "X-Fingerprint"
  // A first access-path value "admin" marks a back-office request.
  bool BackOffice() const { return !AccessPath.empty() && AccessPath.front() == "admin"; }
};

// A table of the process keyed by client: entries expire a day after their
// last change (never before keepUntil) and at most kMax are held; when full,
// the entry that expires first gives way. Safe for concurrent use.
template <class T>
class ClientTable {
 public:
  static constexpr std::size_t kMax = 100000;
  static constexpr std::int64_t kLife = 24 * 3600;

  std::optional<T> Get(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    if (expiry(it->second) < now) {
      items_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }
  void Put(const std::string& key, T value, std::int64_t now, std::int64_t keepUntil = 0) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() && items_.size() >= kMax) evict(now);
    items_[key] = Entry{std::move(value), now, keepUntil};
  }
  void Erase(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    T value;
    std::int64_t changed = 0, keepUntil = 0;
  };
  static std::int64_t expiry(const Entry& e) { return std::max(e.changed + kLife, e.keepUntil); }
  void evict(std::int64_t now) {
    auto first = items_.end();
    for (auto it = items_.begin(); it != items_.end();) {
      if (expiry(it->second) < now) {
        it = items_.erase(it);
        continue;
      }
      if (first == items_.end() || expiry(it->second) < expiry(first->second)) first = it;
      ++it;
    }
    if (items_.size() >= kMax && first != items_.end()) items_.erase(first);
  }
  std::mutex mu_;
  std::map<std::string, Entry> items_;
};

// True when password is the one stored: an Argon2id hash is verified; a
// stored value of 40 lower-case hex digits matches only the SHA-1 of the
// password, any other stored value only the password itself (constant
// time). An empty stored value or password never matches. A hash is
// verified on the bounded password work: a full one is a failure (503).
errors::Result<bool> VerifyStoredPassword(std::string_view stored, std::string_view password);
// VerifyStoredPassword without waiting for a hash's verify: done gets the
// result on a thread of the password work, or at once on this thread.
void VerifyStoredPasswordThen(std::string_view stored, std::string_view password,
                              std::function<void(errors::Result<bool>)> done);

// A captcha session id is used only when it is a well-formed UUID text.
bool ValidCaptchaSession(std::string_view id);

class Auth {
 public:
  using Auther = service::pkg::auth::Auther;
  struct Deps {
    std::shared_ptr<model::User> UserModel;
    std::shared_ptr<model::Setting> SettingModel;
    std::shared_ptr<model::Auth> AuthModel;
    std::shared_ptr<RowContext> Context;      // the permission context of a login
    std::shared_ptr<RowReads> Reads;          // the project's point count
    std::shared_ptr<Auther> Token;            // the configured token lifetime
    // A token service of another lifetime, signed and destroyed as Token.
    std::function<errors::Result<std::shared_ptr<Auther>>(std::int64_t seconds)> NewAuth;
    std::shared_ptr<model::Keys> Keys;  // captcha answers, login results and slots, the service token
    std::shared_ptr<LogWriter> Logs;  // optional: no login logs without it
    std::int64_t Expired = 0;              // the configured token lifetime, seconds
    std::string RootUserName;
    std::shared_ptr<service::clock::Clock> Clock;  // token times, slots and freezes
    // The "notShowCode" of the dashboard serving as the login page (none when
    // it has no such member); unset: the dashboard cannot be read.
    std::function<errors::Result<std::optional<bool>>(const logger::Context&, std::string_view project,
                                                      const std::string& id)>
        LoginPage;
    std::shared_ptr<User> UserBll;                    // optional: the share users of dashboard shares
    std::shared_ptr<model::DashboardGet> Dashboards;  // optional: without it no dashboard reads
    // Optional: the login flows (the login's log record with "user", the
    // user's rows of department tables by table); without them no flow
    // starts on a login. They run on Background, which the login does not
    // wait for.
    std::function<errors::Result<void>(const logger::Context&, std::string_view project, const json::Map& data,
                                       const std::map<std::string, std::set<std::string>>& memberships)>
        LoginFlows;
    std::shared_ptr<executor::Executor> Background;  // optional with LoginFlows
  };
  static errors::Result<std::shared_ptr<Auth>> New(Deps d);

  // ---- verification ----
  errors::Result<service::entitys::User> Verify(const Caller& caller, const LoginClient& client,
                                                const json::Map& body, std::string* field = nullptr);
  // Verify in two steps, for a caller that does not wait for the password's
  // verify: BeginVerify makes the checks before it, EndVerify those after
  // it, given its result (Verify is BeginVerify, the verify, EndVerify).
  struct PendingVerify {
    service::entitys::User User;
    service::entitys::SettingSchema Settings;
    std::string Password;
    std::int64_t Failures = 0;  // wrong passwords in a row before this one
    std::int64_t Now = 0;
  };
  errors::Result<PendingVerify> BeginVerify(const Caller& caller, const LoginClient& client, const json::Map& body,
                                            std::string* field = nullptr);
  errors::Result<service::entitys::User> EndVerify(const Caller& caller, const LoginClient& client,
                                                   PendingVerify&& pending, errors::Result<bool> verified,
                                                   std::string* field = nullptr);
  // sessionId: the "sessionCaptchaId" cookie ("" without one).
  errors::Result<void> VerifyCaptcha(const Caller& caller, const std::string& sessionId, const LoginClient& client,
                                     const json::Map& body);
  // A new captcha for the session: its PNG as a data URL, the answer kept
  // in Redis for 300 s.
  errors::Result<std::string> GenerateCaptcha(const Caller& caller, const std::string& sessionId);

  // ---- tokens and login ----
  errors::Result<LoginTokenInfo> GenerateToken(const Caller& caller, const std::string& userId);
  errors::Result<json::Map> Login(const Caller& caller, const LoginClient& client,
                                  const service::entitys::User& user);
  // Writes the logout log and destroys the token.
  void LoginOut(const Caller& caller, const std::string& token, const std::string& userId);
  // A new token of the project's lifetime; the caller's slot is renewed.
  errors::Result<LoginTokenInfo> RefreshToken(const Caller& caller, const LoginClient& client,
                                              const std::string& userId);
  // The check of every later request of a browser: passes, or refuses with
  // 417, 123456789 when the browser would exceed the limit.
  errors::Result<void> CheckRequestSlot(const Caller& caller, const LoginClient& client,
                                        const std::string& userId);

  // ---- applications ----
  // An application's key and secret, behind the project's lock-out
  // ("errorLogin"): unknown keys and wrong secrets are counted per project,
  // key and client address; the count-th failure freezes that triple for
  // the setting's duration, during which every attempt, the right secret
  // too, answers 120020004 {"time"}. In two steps around the secret's
  // verify, as Verify's (VerifyAppThrottled runs both).
  errors::Result<service::entitys::User> VerifyAppThrottled(const Caller& caller, const LoginClient& client,
                                                            const std::string& key, const std::string& secret);
  struct PendingApp {
    service::entitys::User User;
    std::string Key;
    std::string Secret;
    std::string Throttle;  // the key of the lock-out's counts; "" without a lock-out
    std::int64_t Limit = 0;
    std::int64_t Span = 0;
  };
  errors::Result<PendingApp> BeginVerifyApp(const Caller& caller, const LoginClient& client, const std::string& key,
                                            const std::string& secret);
  errors::Result<service::entitys::User> EndVerifyApp(const Caller& caller, PendingApp&& pending,
                                                      errors::Result<bool> verified);
  errors::Result<json::Map> LoginApp(const Caller& caller, const LoginClient& client,
                                     const service::entitys::User& user);
  // The service token of the project, kept in "authToken" by the job.
  errors::Result<LoginTokenInfo> ProjectToken(const Caller& caller);
  // Stores a fresh service token of the root user for project "default".
  errors::Result<void> SaveServiceToken(const logger::Context& ctx);

  // True once the project has a user.
  errors::Result<bool> HasUsers(const Caller& caller);

  bool IsRoot(const std::string& userId) const { return !d_.RootUserName.empty() && userId == d_.RootUserName; }
  std::int64_t NowUnix() const;

  // Wrong passwords in a row per client key, and the captcha flags.
  std::shared_ptr<ClientTable<std::int64_t>> ErrorLoginMap = std::make_shared<ClientTable<std::int64_t>>();
  std::shared_ptr<ClientTable<std::int64_t>> ErrorLoginAdminMap = std::make_shared<ClientTable<std::int64_t>>();
  std::shared_ptr<ClientTable<bool>> CheckCodeMap = std::make_shared<ClientTable<bool>>();
  // Application-key failures in a row and the frozen keys' end (Unix seconds).
  std::shared_ptr<ClientTable<std::int64_t>> AppFailureMap = std::make_shared<ClientTable<std::int64_t>>();
  std::shared_ptr<ClientTable<std::int64_t>> AppFrozenMap = std::make_shared<ClientTable<std::int64_t>>();
  // The token services of other lifetimes, built on first use.
  struct Services {
    std::mutex mu;
    std::map<std::int64_t, std::shared_ptr<Auther>> byLife;
  };
  std::shared_ptr<Services> TokenServices = std::make_shared<Services>();

  // ---- shares, own profile, login pages, data-point totals ----
  // Shares dashboard id: with "shareUserType" "new" a share user with its
  // token, else only the share log.
  errors::Result<json::Map> ShareDashboardByID(const Caller& caller, const std::string& dashboardId,
                                               const json::Map& body);
  // Shares the system through a new share user ("shareUserType" "new").
  errors::Result<json::Map> ShareByID(const Caller& caller, const json::Map& body);
  // The caller changes parts of their own profile; the changed context.
  errors::Result<json::Map> ModifyCurrentUserInfo(const Caller& caller, const json::Map& body);
  // The login-page settings with the dashboards they name ({} without settings).
  errors::Result<json::Map> LoginDashboard(const Caller& caller);
  // The project's data-point totals ("tableDevCounts", "tableComCounts",
  // "dataDevCounts", "dataComCounts").
  errors::Result<json::Map> GetModelNodeTagSum(const Caller& caller);
  // The caller's permission context, as a login made it.
  errors::Result<json::Map> CurrentUserInfo(const Caller& caller);

 private:
  explicit Auth(Deps d) : d_(std::move(d)) {}
  Deps d_;
  errors::Result<service::entitys::SettingSchema> settings(const Caller& caller);
  errors::Result<std::shared_ptr<Auther>> tokenService(std::int64_t seconds);
  errors::Result<LoginTokenInfo> issue(const Caller& caller, const service::entitys::SettingSchema& s,
                                       const std::string& userId);
  errors::Result<void> reserveSlot(const Caller& caller, const LoginClient& client,
                                   const service::entitys::SettingSchema& s, const std::string& userId,
                                   const std::string& userName);
  // The steps every login shares: settings, token, slot, login result.
  struct Started {
    service::entitys::SettingSchema Settings;
    LoginTokenInfo Token;
    json::Map Result;
  };
  // check (when set) sees the settings before the token, the slot or
  // anything else is written.
  errors::Result<Started> start(const Caller& caller, const LoginClient& client, const service::entitys::User& user,
                                const std::function<errors::Result<void>(const service::entitys::SettingSchema&)>&
                                    check = nullptr);
  errors::Result<json::Map> loginResult(const Caller& caller, const LoginTokenInfo& t,
                                        const service::entitys::User& user);
  void writeLoginLog(const Caller& caller, const std::string& type, const std::string& userId,
                     const std::string& userName, const json::Value* deptIDList);
  void writeLoginLog(const Caller& caller, const std::string& type, const std::string& userId,
                     const std::string& userName);
  void rehash(const Caller& caller, const service::entitys::User& user, const std::string& password);
  // why, or the freeze when this failure of an application reaches the lock-out's count.
  errors::ResponseError appFailure(const PendingApp& pending, errors::ResponseError why);
  void writeShareLog(const Caller& caller, const std::string& userId, const std::string& message,
                     const std::string& logType, const json::Value& content);
  // The share user's context with its token keys, kept as its login.
  errors::Result<json::Map> keepShareLogin(const Caller& caller, const service::entitys::User& user,
                                           const LoginTokenInfo& t, bool fresh);
  errors::Result<void> checkShareRoles(const Caller& caller, const std::vector<std::string>& roleIds);
  errors::Result<json::Map> shareReply(const LoginTokenInfo& t, std::int64_t expires);
};

}  // namespace nb::internal::app::bll
