/*
 * Checks passwords of accounts and applications under a lock-out, checks captchas, issues tokens
 * and keeps the list of clients an account is logged in from. A check runs in two halves with the
 * password comparison between them: the Begin half reads user and settings and refuses a frozen
 * client, the End half counts failures and refuses by account state. Login and LoginApp then go
 * through start(), which yields token, slot and result, and store that result under the user.
 * CheckRequestSlot reads the stored result back on later requests. Failure counts, application
 * freezes and captcha flags sit in maps that separate calls share, so both halves must build the
 * same key.
 */
#include "internal/app/bll/users/b_auth.h"
#include "internal/app/bll/rows/b_table_data_context.h"
#include "internal/app/executor/executor.h"
#include "json/json.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/util/hash/hash.h"
#include "logger/logger.h"
#include "pkg/utils/password.h"
#include "service/entitys/log.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace auth = service::pkg::auth;

namespace {

// One year in nanoseconds: what application logins answer as "expires".
constexpr std::int64_t kAppExpires = 31536000000000000;

// Accepts lower-case digits alone: a digest written with A to F is no match here, and
// VerifyStoredPassword hands it to CheckPassword instead.
bool IsSha1Hex(std::string_view s) {
  if (s.size() != 40) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}


// The login limit of the request kind when it is switched on.
const entitys::LoginLimit* ActiveLimit(const entitys::SettingSchema& s, bool backOffice) {
  const auto& l = backOffice ? s.LoginLimitAdmin : s.LoginLimit;
  // No limit, a limit of another type and a count of 0 all mean "not limited", so callers need to
  // test for nullptr alone.
  if (!l || l->Type != "limit" || l->Count == 0) return nullptr;
  // Borrowed from the settings: the caller must keep them alive as long as it uses the pointer.
  return l.get();
}

// One slot per fingerprint and user agent: a client that logs in again overwrites its own slot
// instead of taking a second one.
std::string SlotKey(const LoginClient& client) { return client.Fingerprint + "|" + client.UserAgent; }

// Drops the slots whose end lies before now; one that ends in this very second stays. erase()
// hands back the next element, so the loop must not advance after it.
void Prune(model::LoginSlots& slots, std::int64_t now) {
  for (auto it = slots.begin(); it != slots.end();) it = it->second < now ? slots.erase(it) : std::next(it);
}

// The message is passed as an argument of "%s", not as the format, so a percent sign in an error
// text is printed as it stands.
errors::ResponseError GateError(std::string message) {
  return errors::NewResponse(417, kCodeGate, errors::EmptyData(), "%s", message);
}

// The token members shared by the login result and the application answer. "token" is type and
// token joined by a blank, ready for a header: "Bearer" and "abc" give "Bearer abc".
json::Map TokenKeys(const LoginTokenInfo& t) {
  return json::Map{{"accessToken", json::Value(t.AccessToken)}, {"tokenType", json::Value(t.TokenType)},
                   {"expiresAt", json::Value(t.ExpiresAt)},     {"userId", json::Value(t.UserId)},
                   {"isAdmin", json::Value(t.IsAdmin)},         {"token", json::Value(t.TokenType + " " + t.AccessToken)}};
}

}  // namespace

// Tells the stored form by its shape and compares accordingly: first a password hash, then a SHA-1
// digest, and CheckPassword for the rest. An empty side is a plain mismatch and not an error, so
// an account without a password counts as a wrong password.
errors::Result<bool> VerifyStoredPassword(std::string_view stored, std::string_view password) {
  if (stored.empty() || password.empty()) return false;
  // a hash is verified on the bounded password work
  if (::nb::pkg::utils::IsPasswordHash(stored)) return ::nb::pkg::utils::CheckPassword(stored, password);
  if (IsSha1Hex(stored)) {
    // The typed password is hashed and the digests are compared with sodium_memcmp, whose time
    // does not depend on where they differ. It reads the same number of bytes from both sides, so
    // the sizes must be compared first.
    std::string digest = service::util::hash::SHA1(password);
    return digest.size() == stored.size() && sodium_memcmp(digest.data(), stored.data(), digest.size()) == 0;
  }
  return ::nb::pkg::utils::CheckPassword(stored, password);
}

// The callback form of VerifyStoredPassword, with the same outcome for the same texts. Only a
// password hash goes to CheckPasswordThen.
void VerifyStoredPasswordThen(std::string_view stored, std::string_view password,
                              std::function<void(errors::Result<bool>)> done) {
  if (!stored.empty() && !password.empty() && ::nb::pkg::utils::IsPasswordHash(stored))
    return ::nb::pkg::utils::CheckPasswordThen(stored, password, std::move(done));
  // Here `done` runs before this function returns, on the caller's own stack, so a caller must not
  // hold a lock that `done` needs.
  done(VerifyStoredPassword(stored, password));
}

// Refuses to build the object unless the dependencies used without a test are there. The optional
// ones (LoginPage, NewAuth, Logs, LoginFlows, Background) are not listed and are tested where they
// are used, so a new unconditional use belongs in this list.
errors::Result<std::shared_ptr<Auth>> Auth::New(Deps d) {
  NB_TRY(module::Check("bll::Auth",
                       {module::Required("UserModel", d.UserModel), module::Required("SettingModel", d.SettingModel),
                        module::Required("AuthModel", d.AuthModel), module::Required("Context", d.Context),
                        module::Required("Reads", d.Reads), module::Required("Token", d.Token),
                        module::Required("Clock", d.Clock), module::Need{"RedisDB", d.Keys && d.Keys->HasRedis()}}));
  // Expired is both the default token life and the length of a login slot; at 0 or below, both
  // would be over as soon as they were given out.
  if (d.Expired <= 0) return errors::Err(errors::New("组件[bll::Auth]缺少令牌有效期[Expired]"));
  return std::shared_ptr<Auth>(new Auth(std::move(d)));
}

std::int64_t Auth::NowUnix() const { return service::clock::UnixSeconds(*d_.Clock); }

// Reads the first settings row of the project. A project without a row gets a default
// SettingSchema and no error, so callers must expect every optional setting to be absent.
errors::Result<entitys::SettingSchema> Auth::settings(const Caller& caller) {
  auto rows = d_.SettingModel->Query(caller.Ctx, caller.ProjectID, {});
  NB_TRY(rows);
  entitys::SettingSchema s;
  if (!rows->second.empty())
    NB_TRY(s.FromEntity(&rows->second.front()));
  return s;
}

errors::Result<bool> Auth::HasUsers(const Caller& caller) {
  auto n = d_.UserModel->Count(caller.Ctx, caller.ProjectID);
  NB_TRY(n);
  return *n > 0;
}

// ---- verification ----

errors::Result<entitys::User> Auth::Verify(const Caller& caller, const LoginClient& client, const json::Map& body,
                                           std::string* field) {
  // The blocking form of the check. The comparison's result is handed on unopened, since EndVerify
  // decides what a failed comparison means.
  auto pending = BeginVerify(caller, client, body, field);
  NB_TRY(pending);
  auto verified = VerifyStoredPassword(pending->User.Password, pending->Password);
  return EndVerify(caller, client, std::move(*pending), std::move(verified), field);
}

namespace {
// The answer of a frozen client (or application key), for seconds more.
errors::ResponseError FrozenFor(std::int64_t seconds) {
  return errors::New400ErrResponse(
      kCodeFrozen, json::Value(json::Map{{"time", json::Value(service::util::timex::GetFormatTimeSpanString(seconds))}}),
      "");
}

// The seconds a lock-out of span freezes from now (a minute for 0); one
// longer than a time value can hold ends at the last second it holds.
std::int64_t FreezeLength(std::int64_t span, std::int64_t now) {
  // The last second whose nanoseconds fit in 64 bits, 9223372036. EndVerify multiplies now +
  // length by 1'000'000'000, which would overflow past it. With now at 1700000000 the longest
  // freeze is 7523372036 seconds.
  constexpr std::int64_t kLastUnix = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return std::min<std::int64_t>(span == 0 ? 60 : span, kLastUnix - now);
}

// The client's key of the lock-out counters and captcha flags.
std::string ClientKey(const Caller& caller, const LoginClient& client) {
  // The user name is not part of the key: failures on different names from one client add up in
  // one counter.
  return caller.ProjectID + client.Address + client.UserAgent;
}
}  // namespace

errors::Result<Auth::PendingVerify> Auth::BeginVerify(const Caller& caller, const LoginClient& client,
                                                      const json::Map& body, std::string* field) {
  auto setField = [&](const char* f) {
    // `field` is optional; it tells the caller which input or state caused the refusal.
    if (field) *field = f;
  };
  // Cleared first, so that a name left from an earlier call is not taken for this one's.
  if (field) field->clear();
  auto nameIt = body.find("username");
  // A member that is absent and one that is no text are treated alike; both are refused before
  // anything is read from the database.
  const std::string* name = nameIt == body.end() ? nullptr : nameIt->second.if_string();
  if (!name) {
    setField("username");
    return errors::Err(errors::New400ResponseWithField("username", kCodeNoUserName, kMsgNoUserName));
  }
  auto pwIt = body.find("password");
  const std::string* password = pwIt == body.end() ? nullptr : pwIt->second.if_string();
  if (!password) {
    setField("password");
    return errors::Err(errors::New400ResponseWithField("password", kCodeNoPassword, kMsgNoPassword));
  }
  auto user = d_.UserModel->GetByName(caller.Ctx, caller.ProjectID, *name);
  if (!user) {
    // Marks any failure of the lookup, a database error as well as an unknown name.
    setField("user");
    return errors::Err(user.error());
  }
  auto s = settings(caller);
  NB_TRY(s);

  // Back office and front office have separate settings, counters and freeze columns. EndVerify
  // makes the same choice again; if the two differed, failures would be counted in one place and
  // checked in another.
  const bool back = client.BackOffice();
  const auto& lockout = back ? s->ErrorLoginAdmin : s->ErrorLogin;
  auto& counters = back ? *ErrorLoginAdminMap : *ErrorLoginMap;
  const auto& freeze = back ? user->ErrorLoginTimeouttimeAdmin : user->ErrorLoginTimeouttime;
  const std::string key = ClientKey(caller, client);
  // Without a lock-out setting the limit is 0, which switches off the counting here and in
  // EndVerify.
  const std::int64_t limit = lockout ? lockout->Count : 0;
  const std::int64_t now = NowUnix();

  std::int64_t n = 0;
  if (limit > 0) {
    n = counters.Get(key, now).value_or(0);
    // A refusal needs both the client's full counter and the account's freeze time. With a full
    // counter but no freeze time the attempt goes on, and a wrong password then freezes at once,
    // since n + 1 is past the limit.
    if (n >= limit && freeze) {
      const std::int64_t until = freeze->Unix();
      // The end second still counts as frozen: with until equal to now the answer carries a span
      // of 0 seconds.
      if (until >= now)
        return errors::Err(FrozenFor(until - now));
      // The freeze is over, so the count starts anew; if it stayed full, the next wrong password
      // would freeze again at once.
      counters.Erase(key);
      n = 0;
    }
  }
  // The count and the time travel with the pending check, so EndVerify works with the values seen
  // here however long the comparison takes.
  return PendingVerify{std::move(*user), std::move(*s), *password, n, now};
}

// Finishes what BeginVerify started: counts or clears failures, then refuses by account and role
// state. The caller and client must be those given to BeginVerify, because the counter key is
// built from them again.
errors::Result<entitys::User> Auth::EndVerify(const Caller& caller, const LoginClient& client, PendingVerify&& pending,
                                              errors::Result<bool> verified, std::string* field) {
  auto setField = [&](const char* f) {
    if (field) *field = f;
  };
  if (field) field->clear();
  auto* user = &pending.User;
  auto* s = &pending.Settings;
  const bool back = client.BackOffice();
  const auto& lockout = back ? s->ErrorLoginAdmin : s->ErrorLogin;
  auto& counters = back ? *ErrorLoginAdminMap : *ErrorLoginMap;
  auto& freeze = back ? user->ErrorLoginTimeouttimeAdmin : user->ErrorLoginTimeouttime;
  const char* freezeColumn = back ? "errorLoginTimeouttimeAdmin" : "errorLoginTimeouttime";
  const std::string key = ClientKey(caller, client);
  const std::int64_t limit = lockout ? lockout->Count : 0;
  const std::int64_t span = lockout ? lockout->Duration.Time : 0;
  const std::int64_t now = pending.Now;
  const std::int64_t n = pending.Failures;

  // A comparison that could not be carried out is returned before any counting, so it costs the
  // client no attempt.
  NB_TRY(verified);
  if (!*verified) {
    // Decides whether the client must solve a captcha from now on; this applies to the front
    // office alone.
    if (!back) {
      bool flag = false;
      if (s->RectptionLoginPage && !s->RectptionLoginPage->ID.empty()) {
        if (!d_.LoginPage) {
          // Trouble with the login page is logged and leaves the flag down; the client still gets
          // the answer about its password.
          logger::WithContext(caller.Ctx).Errorf("获取登录页详情失败:%s", "无登录页数据");
        } else if (auto page = d_.LoginPage(caller.Ctx, caller.ProjectID, s->RectptionLoginPage->ID); !page) {
          logger::WithContext(caller.Ctx).Errorf("获取登录页详情失败:%s", page.error().Error());
        } else {
          // Raised only by an explicit false from the page; a page that gives no value leaves it
          // down.
          flag = page->has_value() && !**page;
        }
      } else {
        // With no login page chosen, the project's own setting decides, and a captcha is asked for
        // unless NotShowCode is set.
        flag = !s->NotShowCode;
      }
      // VerifyCaptcha looks the flag up under the same key and then refuses this client without an
      // answer.
      if (flag) CheckCodeMap->Put(key, true, now);
    }
    if (limit <= 0) return errors::Err(errors::New400Response(kCodeWrongPassword, kMsgWrongPassword));
    const std::string spanText = service::util::timex::GetFormatTimeSpanString(span);
    // With a limit of 5 and 2 earlier failures, 3 is stored and the answer says 2 attempts are
    // left (5 - 2 - 1). With 4 earlier failures 5 < 5 fails, and the freeze below begins.
    if (n + 1 < limit) {
      counters.Put(key, n + 1, now);
      return errors::Err(errors::New400ErrResponse(
          kCodeWrongPasswordLeft,
          json::Value(json::Map{{"count", json::Value(limit - n - 1)}, {"time", json::Value(spanText)}}), ""));
    }
    const std::int64_t length = FreezeLength(span, now);
    // The full count is kept with the end of the freeze, since BeginVerify refuses only while it
    // still finds the counter at the limit.
    counters.Put(key, n + 1, now, now + length);
    entitys::User row;
    // `freeze` refers to the pending user's column, and the same time goes into the otherwise
    // blank row. Only the named column is handed over for writing, so the blank members do not
    // matter.
    freeze = json::Time::FromUnixNano((now + length) * 1'000'000'000);
    (back ? row.ErrorLoginTimeouttimeAdmin : row.ErrorLoginTimeouttime) = freeze;
    NB_TRY(d_.AuthModel->SetUserColumns(caller.Ctx, caller.ProjectID, user->ID, row, {freezeColumn}));
    return errors::Err(FrozenFor(length));
  }
  // A right password clears the failures even when the account's state refuses the login below.
  counters.Erase(key);

  // Disabled is read only for an account without a status; otherwise the status decides. An
  // account with status "close" that is also disabled is answered as closed.
  const std::string status = user->Status.value_or("");
  if (status.empty() && user->Disabled.value_or(false)) {
    setField("disabled");
    return errors::Err(errors::New400ErrResponse(
        kCodeUserDisabled, json::Value(json::Map{{"name", json::Value(user->Name)}}), kMsgUserDisabled, user->Name));
  }
  if (status == "close") {
    setField("status");
    return errors::Err(errors::New400ErrResponse(kCodeUserClosed, json::Value(json::Map{{"name", json::Value(user->Name)}}),
                                                 kMsgUserClosed, user->Name));
  }
  if (status == "sleep") {
    setField("status");
    return errors::Err(errors::New400ErrResponse(kCodeUserSleeping,
                                                 json::Value(json::Map{{"name", json::Value(user->Name)}}),
                                                 kMsgUserSleeping, user->Name));
  }
  // A single disabled role is enough to refuse, even beside enabled ones; the first one found is
  // named in the answer.
  for (const auto& role : user->Roles)
    if (role.Disabled.value_or(false)) {
      setField("disabled");
      return errors::Err(errors::New400ErrResponse(
          kCodeRoleDisabled, json::Value::Object({{"name", json::Value(user->Name)}, {"role", json::Value(role.Name)}}),
          kMsgRoleDisabled, user->Name, role.Name));
    }
  // Comes last, so that only an admitted login rewrites its stored password.
  rehash(caller, *user, pending.Password);
  return std::move(*user);
}

// Replaces a stored password that PasswordNeedsRehash finds outdated with a fresh hash. This can
// happen only at a login, where the plain text is at hand.
void Auth::rehash(const Caller& caller, const entitys::User& user, const std::string& password) {
  if (!::nb::pkg::utils::PasswordNeedsRehash(user.Password)) return;
  auto hash = ::nb::pkg::utils::HashPassword(password);
  // Failing to hash or to store is no reason to refuse: the old stored form is still there and has
  // just been verified.
  if (!hash) return;
  entitys::User row;
  row.Password = *hash;
  if (auto r = d_.AuthModel->SetUserColumns(caller.Ctx, caller.ProjectID, user.ID, row, {"password"}); !r)
    logger::WithContext(caller.Ctx).Errorf("更新用户密码失败:%s", r.error().Error());
}

errors::Result<void> Auth::VerifyCaptcha(const Caller& caller, const std::string& sessionId,
                                         const LoginClient& client, const json::Map& body) {
  const std::string key = ClientKey(caller, client);
  auto it = body.find("verifyCode");
  const std::string* answer = it == body.end() ? nullptr : it->second.if_string();
  // Without an answer the check passes unless EndVerify has flagged this client. An answer that is
  // sent is checked even when none was asked for.
  if (!answer) {
    if (CheckCodeMap->Get(key, NowUnix()))
      return errors::Err(errors::New400Response(kCodeCaptchaMissing, kMsgCaptchaMissing));
    return {};
  }
  if (!ValidCaptchaSession(sessionId))
    return errors::Err(errors::New400Response(kCodeNoCaptchaCookie, kMsgNoCaptchaCookie));
  // The answer is taken out with the read: each captcha allows one attempt.
  auto stored = d_.Keys->TakeCaptcha(caller.Ctx, caller.ProjectID, sessionId);
  // A captcha that is gone is not reported as a read error: it goes on as an empty expected text
  // and ends as a wrong answer.
  if (!stored && !model::IsMissing(stored.error()))
    return errors::Err(errors::Wrap400Response(stored.error(), kCodeCaptchaSession, kMsgCaptchaSession));
  const std::string expected = stored ? *stored : std::string();
  // The test for an empty expected text matters: without it an empty answer would match a captcha
  // that is gone.
  bool match = !expected.empty() && expected.size() == answer->size();
  // Upper and lower case are equal. The casts are needed because std::tolower is undefined for the
  // negative values a char may hold.
  for (std::size_t i = 0; match && i < expected.size(); ++i)
    match = std::tolower(static_cast<unsigned char>(expected[i])) == std::tolower(static_cast<unsigned char>((*answer)[i]));
  if (!match) return errors::Err(errors::New400Response(kCodeCaptchaWrong, kMsgCaptchaWrong));
  // Only a right answer lifts the demand; after a wrong one the client stays flagged.
  CheckCodeMap->Erase(key);
  return {};
}

// Checks for the written form of a UUID: 36 characters, hyphens at 8, 13, 18 and 23 and hex digits
// of either case elsewhere. The version and variant digits are not looked at.
bool ValidCaptchaSession(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  return true;
}

// ---- tokens ----

errors::Result<std::shared_ptr<auth::Auther>> Auth::tokenService(std::int64_t seconds) {
  // The default life uses the shared service. Without a factory every life falls back to it, so a
  // project's own duration then has no effect.
  if (seconds == d_.Expired || !d_.NewAuth) return d_.Token;
  // Held while the service is built too, so two requests with the same new life do not build it
  // twice.
  std::lock_guard lock(TokenServices->mu);
  if (auto it = TokenServices->byLife.find(seconds); it != TokenServices->byLife.end()) return it->second;
  auto a = d_.NewAuth(seconds);
  NB_TRY(a);
  // Lifetimes are few (one per project setting); past a bound they are
  // built per request instead of kept.
  if (TokenServices->byLife.size() < 256) TokenServices->byLife[seconds] = *a;
  return *a;
}

errors::Result<LoginTokenInfo> Auth::issue(const Caller& caller, const entitys::SettingSchema& s,
                                           const std::string& userId) {
  // A duration of 0 means "not set" and gives the default life, not a token that is over at once.
  const std::int64_t life = s.LoginDuration && s.LoginDuration->Time != 0 ? s.LoginDuration->Time : d_.Expired;
  auto service = tokenService(life);
  NB_TRY(service);
  auto t = (*service)->GenerateToken(caller.Ctx, auth::Custom{std::string(auth::kTokenTypeProject)}, caller.ProjectID,
                                     userId);
  if (!t) return errors::Err(errors::WithStack(t.error()));
  LoginTokenInfo out;
  out.AccessToken = (*t)->GetAccessToken();
  out.TokenType = (*t)->GetTokenType();
  out.ExpiresAt = (*t)->GetExpiresAt();
  out.UserId = userId;
  out.IsAdmin = IsRoot(userId);
  return out;
}

// Issues a token under the project's settings and nothing more: no slot is taken and no login
// result is stored.
errors::Result<LoginTokenInfo> Auth::GenerateToken(const Caller& caller, const std::string& userId) {
  auto s = settings(caller);
  NB_TRY(s);
  return issue(caller, *s, userId);
}

// Enters the client in the account's slot list and refuses when the list grows past the limit. The
// root user and service requests are not limited and leave no slot.
errors::Result<void> Auth::reserveSlot(const Caller& caller, const LoginClient& client, const entitys::SettingSchema& s,
                                       const std::string& userId, const std::string& userName) {
  if (IsRoot(userId) || caller.RequestType == "service") return {};
  const bool back = client.BackOffice();
  const auto* limit = ActiveLimit(s, back);
  if (!limit) return {};
  auto slots = d_.Keys->Slots(caller.Ctx, caller.ProjectID, back, userId);
  NB_TRY(slots);
  const std::int64_t now = NowUnix();
  // Slots that have run out must go before the count, or they would keep new clients out.
  Prune(*slots, now);
  (*slots)[SlotKey(client)] = now + d_.Expired;
  // The count includes this client. With a limit of 2 and two other live clients it is 3 and the
  // login is refused; a client already listed keeps it at 2 and gets in. A refusal returns before
  // SetSlots, so the stored list stays as it was.
  const auto count = static_cast<std::int64_t>(slots->size());
  // The back office's own wording has no catalogue text: it keeps its message.
  if (count > limit->Count)
    return errors::Err(errors::New400ErrResponse(kCodeTooManyLogins,
                                                 back ? errors::EmptyData()
                                                      : json::Value::Object({{"name", json::Value(userName)},
                                                                             {"count", json::Value(count)},
                                                                             {"limit", json::Value(limit->Count)}}),
                                                 back ? kMsgTooManyAdmin : kMsgTooMany, userName, count, limit->Count));
  return d_.Keys->SetSlots(caller.Ctx, caller.ProjectID, back, userId, *slots);
}

errors::Result<json::Map> Auth::loginResult(const Caller& caller, const LoginTokenInfo& t,
                                            const entitys::User& user) {
  // An account whose validity has run out gets no login (administrators
  // aside); the context is computed and cached here.
  if (!context::IsAdministrator(user, d_.RootUserName) && user.TimeoutTimeUse &&
      user.TimeoutTimeUse->Unix() < NowUnix())
    return errors::Err(errors::NewResponse(423, kCodeValidityOver, errors::EmptyData(), ""));
  auto info = d_.Context->GetUserInfoInit(caller, user);
  NB_TRY(info);
  // Members meant for the cache are taken out here, before the map is answered and stored as the
  // login result.
  RowContext::StripCacheMembers(*info);
  // Written last, so the token members win over members of the same name in the user information.
  for (auto& [k, v] : TokenKeys(t)) (*info)[k] = std::move(v);
  return info;
}

// The part Login and LoginApp share. `check` may be empty; it runs before the token is issued, so
// a setting it refuses leaves neither token nor slot behind.
errors::Result<Auth::Started> Auth::start(const Caller& caller, const LoginClient& client, const entitys::User& user,
                                          const std::function<errors::Result<void>(const entitys::SettingSchema&)>& check) {
  auto s = settings(caller);
  NB_TRY(s);
  if (check)
    NB_TRY(check(*s));
  auto t = issue(caller, *s, user.ID);
  NB_TRY(t);
  // The slot comes before the result: a client over the limit is refused before the user
  // information is computed.
  NB_TRY(reserveSlot(caller, client, *s, user.ID, user.Name));
  auto result = loginResult(caller, *t, user);
  NB_TRY(result);
  return Started{std::move(*s), std::move(*t), std::move(*result)};
}

errors::Result<json::Map> Auth::Login(const Caller& caller, const LoginClient& client, const entitys::User& user) {
  // the no-operation deadlines are worked out (a period out of range is
  // refused under its setting) before the login writes anything
  entitys::User row;
  // Filled by the lambda below while start() runs, and written only after it has succeeded.
  std::vector<std::string> cols;
  auto deadlines = [&](const entitys::SettingSchema& s) -> errors::Result<void> {
    if (caller.RequestType == "service") return {};
    const json::Time now = json::Time::FromUnixNano(NowUnix() * 1'000'000'000);
    // Both deadlines are set whichever side the login comes from, each only when the project has
    // the setting.
    if (s.NoOpExpire) {
      auto until = PeriodEnd(now, *s.NoOpExpire, "noOpExpire");
      NB_TRY(until);
      row.NoOpTimeouttime = *until;
      cols.push_back("noOpTimeouttime");
    }
    if (s.NoOpExpireAdmin) {
      auto until = PeriodEnd(now, *s.NoOpExpireAdmin, "noOpExpireAdmin");
      NB_TRY(until);
      row.NoOpTimeouttimeAdmin = *until;
      cols.push_back("noOpTimeouttimeAdmin");
    }
    return {};
  };
  auto started = start(caller, client, user, deadlines);
  NB_TRY(started);
  auto* result = &started->Result;

  // Skipped when no deadline was set, as with service requests, so no empty update is sent.
  if (!cols.empty()) NB_TRY(d_.AuthModel->SetUserColumns(caller.Ctx, caller.ProjectID, user.ID, row, std::move(cols)));

  (*result)["isFirstLogin"] = json::Value(user.IsFirstLogin.value_or(false));
  if (user.PwdExpireConfig && user.PwdTimeouttime) {
    // A config text that cannot be parsed, or whose hasPwdExpire is not true, just leaves
    // "pwdTimeouttime" out; the login goes on.
    auto cfg = json::Parse(*user.PwdExpireConfig);
    const json::Value* has = cfg && cfg->if_map() ? cfg->find("hasPwdExpire") : nullptr;
    if (has && has->if_bool() && *has->if_bool()) (*result)["pwdTimeouttime"] = json::Value(user.PwdTimeouttime->RFC3339());
  }
  // Stored after the last member is added, so the stored result equals the answered one.
  // CheckRequestSlot later needs its "expiresAt".
  auto text = json::MarshalValue(json::Value(*result));
  NB_TRY(text);
  NB_TRY(d_.Keys->SetLoginResult(caller.Ctx, caller.ProjectID, user.ID, *text));
  // Points into the result, so the log must be written before the result is moved out below.
  const json::Value* depts = nullptr;
  if (auto it = result->find("departmentIDList"); it != result->end()) depts = &it->second;
  writeLoginLog(caller, kLogLogin, user.ID, user.Name, depts);
  return std::move(*result);
}

void Auth::writeLoginLog(const Caller& caller, const std::string& type, const std::string& userId,
                         const std::string& userName) {
  writeLoginLog(caller, type, userId, userName, nullptr);
}

// Writes the log entry and, for a login, starts the login flows in the background. Nothing is
// returned: a failure here does not undo a login or logout.
void Auth::writeLoginLog(const Caller& caller, const std::string& type, const std::string& userId,
                         const std::string& /*userName*/, const json::Value* deptIDList) {
  // The flows are fed from the written entry, so without a log writer they do not start either.
  if (!d_.Logs) return;
  LogEntry entry{.Kind = type == kLogLogin ? &LoginLogs() : &LogoutLogs(), .Type = type, .Data = json::Value::Object()};
  entry.UserID = userId;
  auto logged = d_.Logs->Write(caller, std::move(entry));
  // Only a login starts flows (not a logout, nor the first start's registration).
  if (!logged || type != kLogLogin || !d_.LoginFlows || !d_.Background) return;
  // The entry is turned into text and parsed back to get a plain JSON map that the flows can read.
  auto text = json::Marshal(*logged);
  auto record = text ? json::Parse(*text) : errors::Result<json::Value>(errors::Err(text.error()));
  if (!record || !record->if_map()) return;
  json::Map data = *record->if_map();
  data["user"] = json::Value(userId);
  std::map<std::string, std::set<std::string>> memberships;
  // Turns the department lists into sets by table name: {"a": ["1", "1", 2]} becomes a -> {"1"}.
  // Duplicates merge, and ids that are no text or tables without a list are skipped.
  if (deptIDList && deptIDList->if_map())
    for (const auto& [table, ids] : *deptIDList->if_map()) {
      if (!ids.if_list()) continue;
      auto& set = memberships[std::string(table)];
      for (const auto& id : *ids.if_list())
        if (const std::string* s = id.if_string()) set.insert(*s);
    }
  // The task may run after the request has ended, so it owns its data and makes its own logging
  // context; capturing `caller` by reference would leave it dangling.
  auto task = [flows = d_.LoginFlows, project = std::string(caller.ProjectID), data = std::move(data),
               memberships = std::move(memberships)] {
    nb::logger::Context bg;
    if (auto r = flows(bg, project, data, memberships); !r)
      logger::WithContext(bg).Debugf("用户登录流程触发失败, %s", r.error().Error());
  };
  // A task that is not accepted is logged; the login has already succeeded.
  if (auto r = d_.Background->Submit(std::move(task)); !r)
    logger::WithContext(caller.Ctx).Errorf("用户登录流程未能启动, %s", r.error().Error());
}

// Goes on after a failed token destruction, so that the logout is still logged; the caller learns
// of failures through the log alone.
void Auth::LoginOut(const Caller& caller, const std::string& token, const std::string& userId) {
  if (auto r = d_.Token->DestroyToken(caller.Ctx, token); !r)
    logger::WithContext(caller.Ctx).Errorf("销毁令牌失败:%s", r.error().Error());
  auto user = d_.UserModel->Get(caller.Ctx, caller.ProjectID, userId);
  if (!user) {
    logger::WithContext(caller.Ctx).Errorf("获取用户%s的详情失败:%s", userId, user.error().Error());
    return;
  }
  // Falls back to the given id when the user record carries none.
  writeLoginLog(caller, kLogLogout, user->ID.empty() ? userId : user->ID, user->Name);
}

// Issues a new token for a known user and prolongs the client's slot, where a limit is active.
errors::Result<LoginTokenInfo> Auth::RefreshToken(const Caller& caller, const LoginClient& client,
                                                  const std::string& userId) {
  auto s = settings(caller);
  NB_TRY(s);
  auto t = issue(caller, *s, userId);
  NB_TRY(t);
  if (IsRoot(userId)) return t;
  const bool back = client.BackOffice();
  if (!ActiveLimit(*s, back)) return t;
  // The slot is set without pruning or counting: a refresh is not refused for being over the
  // limit, even when the client's old slot is gone.
  auto slots = d_.Keys->Slots(caller.Ctx, caller.ProjectID, back, userId);
  NB_TRY(slots);
  (*slots)[SlotKey(client)] = NowUnix() + d_.Expired;
  NB_TRY(d_.Keys->SetSlots(caller.Ctx, caller.ProjectID, back, userId, *slots));
  return t;
}

// Checks on a request that its client holds a login slot, and enters one that has none while there
// is room. A client can lack a slot when the limit was switched on after its login, since
// reserveSlot stores nothing without a limit.
errors::Result<void> Auth::CheckRequestSlot(const Caller& caller, const LoginClient& client,
                                            const std::string& userId) {
  if (caller.RequestType == "service" || IsRoot(userId)) return {};
  // read once per change of the settings, not on every request
  auto rows = d_.SettingModel->Current(caller.Ctx, caller.ProjectID);
  if (!rows) return {};
  entitys::SettingSchema s;
  if (!(*rows)->empty())
    NB_TRY(s.FromEntity(&(*rows)->front()));
  const bool back = client.BackOffice();
  const auto* limit = ActiveLimit(s, back);
  if (!limit) return {};
  auto slots = d_.Keys->Slots(caller.Ctx, caller.ProjectID, back, userId);
  // From here on failures to read or write the lists are answered as gate errors (417), so the
  // caller sees one kind of refusal.
  if (!slots) return errors::Err(GateError(slots.error().Error()));
  const std::string key = SlotKey(client);
  // The usual case ends here, with no pruning and no write.
  if (slots->count(key)) return {};
  Prune(*slots, NowUnix());
  // The new slot lasts as long as the token of the stored login, so its end is taken from there.
  auto info = d_.Keys->LoginResult(caller.Ctx, caller.ProjectID, userId);
  if (!info) return errors::Err(GateError(errors::Sprintf(kMsgGateNoLogin, info.error().Error())));
  auto it = info->find("expiresAt");
  if (it == info->end() || !it->second.is_number()) return {};
  std::int64_t expires = 0;
  // The parsed number may be held as a double or as a whole number; both are read as seconds.
  if (const auto* d = it->second.if_double()) expires = static_cast<std::int64_t>(*d);
  else expires = it->second.get_int().value_or(0);
  (*slots)[key] = expires;
  // As in reserveSlot, the count includes the client just entered, and the list is stored only
  // when it fits.
  const auto count = static_cast<std::int64_t>(slots->size());
  if (count > limit->Count)
    return errors::Err(GateError(errors::Sprintf(back ? kMsgTooManyAdmin : kMsgTooMany, userId, count, limit->Count)));
  if (auto r = d_.Keys->SetSlots(caller.Ctx, caller.ProjectID, back, userId, *slots); !r)
    return errors::Err(GateError(r.error().Error()));
  return {};
}

// ---- applications ----

errors::Result<entitys::User> Auth::VerifyAppThrottled(const Caller& caller, const LoginClient& client,
                                                       const std::string& key, const std::string& secret) {
  // The blocking form for applications, in the same three steps as Verify.
  auto pending = BeginVerifyApp(caller, client, key, secret);
  NB_TRY(pending);
  auto verified = VerifyStoredPassword(pending->User.Password, pending->Secret);
  return EndVerifyApp(caller, std::move(*pending), std::move(verified));
}

// Works like BeginVerify, but the freeze is kept in a map and not in the user's row, so a key that
// belongs to no user can be frozen too.
errors::Result<Auth::PendingApp> Auth::BeginVerifyApp(const Caller& caller, const LoginClient& client,
                                                      const std::string& key, const std::string& secret) {
  auto s = settings(caller);
  NB_TRY(s);
  PendingApp pending;
  pending.Key = key;
  pending.Secret = secret;
  // Applications follow the front office's lock-out setting. With a limit of 0 the throttle key
  // stays empty, which EndVerifyApp and appFailure take as "do not count".
  pending.Limit = s->ErrorLogin ? s->ErrorLogin->Count : 0;
  if (pending.Limit > 0) {
    pending.Span = s->ErrorLogin->Duration.Time;
    pending.Throttle = caller.ProjectID;
    // The separator keeps the parts apart: without it key "a1" at address "2" and key "a" at
    // address "12" would share a counter.
    for (const std::string* part : {&key, &client.Address}) {
      pending.Throttle += '\x1f';
      pending.Throttle += *part;
    }
    const std::int64_t now = NowUnix();
    // Checked before the user is read, so a frozen client costs no lookup. The freeze ends at
    // `until` itself, since only a later time refuses.
    if (auto until = AppFrozenMap->Get(pending.Throttle, now); until && *until > now)
      return errors::Err(FrozenFor(*until - now));
  }
  auto user = d_.UserModel->GetByName(caller.Ctx, caller.ProjectID, key);
  if (!user) return errors::Err(appFailure(pending, user.error()));
  pending.User = std::move(*user);
  return pending;
}

errors::Result<entitys::User> Auth::EndVerifyApp(const Caller& caller, PendingApp&& pending,
                                                 errors::Result<bool> verified) {
  // A comparison that could not be carried out is no wrong guess, so it returns before appFailure
  // can count it.
  NB_TRY(verified);
  auto* user = &pending.User;
  if (!*verified)
    return errors::Err(appFailure(
        pending, errors::New400ResponseWithField("password", kCodeWrongAppSecret, kMsgWrongAppSecret)));
  // a disabled application is no guess: it does not count
  if (user->Disabled.value_or(false))
    return errors::Err(errors::New400Response(kCodeUserDisabled, kMsgAppDisabled, pending.Key));
  for (const auto& role : user->Roles)
    if (role.Disabled.value_or(false))
      return errors::Err(errors::New400Response(kCodeRoleDisabled, kMsgAppRoleDisabled, pending.Key, role.Name));
  // Reached only when secret, application and roles have all passed; earlier refusals leave the
  // counter as it is.
  if (!pending.Throttle.empty()) AppFailureMap->Erase(pending.Throttle);
  rehash(caller, *user, pending.Secret);
  return std::move(*user);
}

// Counts one failure and picks the answer: the given reason below the limit, the freeze at it.
// With a limit of 3 the first two failures return `why`, and the third starts the freeze and
// returns its length instead.
errors::ResponseError Auth::appFailure(const PendingApp& pending, errors::ResponseError why) {
  // Only unknown keys and wrong secrets count, under the project's lock-out.
  if (pending.Throttle.empty()) return why;
  const std::int64_t now = NowUnix();
  const std::int64_t n = AppFailureMap->Get(pending.Throttle, now).value_or(0) + 1;
  if (n < pending.Limit) {
    AppFailureMap->Put(pending.Throttle, n, now);
    return why;
  }
  const std::int64_t length = FreezeLength(pending.Span, now);
  // The freeze has its own map, so the counter can go now; when the freeze ends, the client has
  // all its attempts again.
  AppFailureMap->Erase(pending.Throttle);
  AppFrozenMap->Put(pending.Throttle, now + length, now, now + length);
  return FrozenFor(length);
}

// Passes no check to start(), so an application gets no idle deadlines, and no login log is
// written.
errors::Result<json::Map> Auth::LoginApp(const Caller& caller, const LoginClient& client, const entitys::User& user) {
  auto started = start(caller, client, user);
  NB_TRY(started);
  auto* t = &started->Token;
  auto* result = &started->Result;
  (*result)["isApp"] = json::Value(true);
  auto text = json::MarshalValue(json::Value(*result));
  NB_TRY(text);
  NB_TRY(d_.Keys->SetLoginResult(caller.Ctx, caller.ProjectID, user.ID, *text));
  // The full result is stored for CheckRequestSlot, while the application is answered with the
  // token members and "expires" alone. "expires" is a fixed span and does not follow the token's
  // "expiresAt".
  json::Map answer = TokenKeys(*t);
  answer["expires"] = json::Value(kAppExpires);
  return answer;
}

errors::Result<LoginTokenInfo> Auth::ProjectToken(const Caller& caller) {
  auto text = d_.Keys->ServiceToken(caller.Ctx, caller.ProjectID);
  if (!text) {
    // Passed on unwrapped, so a caller can still tell a token that was never saved from a failed
    // read.
    if (model::IsMissing(text.error())) return errors::Err(text.error());
    return errors::Err(errors::Wrap400Err(text.error(), kCodeServiceTokenRead));
  }
  auto v = json::Parse(*text);
  const json::Map* m = v ? v->if_map() : nullptr;
  // Text that is no JSON and JSON that is no object share one code; the wrapped error tells them
  // apart.
  if (!m) return errors::Err(errors::Wrap400Err(v ? errors::New("服务令牌不是对象") : v.error(), kCodeServiceTokenDecode));
  LoginTokenInfo out;
  // A member that is absent or no text reads as empty, so an incomplete record is not refused
  // here.
  auto text_of = [&](const char* k) {
    auto it = m->find(k);
    const std::string* s = it == m->end() ? nullptr : it->second.if_string();
    return s ? *s : std::string();
  };
  out.AccessToken = text_of("accessToken");
  out.TokenType = text_of("tokenType");
  out.UserId = text_of("userId");
  if (auto it = m->find("expiresAt"); it != m->end()) out.ExpiresAt = it->second.get_int().value_or(0);
  if (auto it = m->find("isAdmin"); it != m->end() && it->second.if_bool()) out.IsAdmin = *it->second.if_bool();
  return out;
}

// Issues a token for the root user under the project "default" and stores it as a record.
// ProjectToken reads the same five member names back, so both must change together.
errors::Result<void> Auth::SaveServiceToken(const logger::Context& ctx) {
  auto t = d_.Token->GenerateToken(ctx, auth::Custom{std::string(auth::kTokenTypeProject)}, "default", d_.RootUserName);
  if (!t) return errors::Err(errors::WithStack(t.error()));
  json::Map record{{"accessToken", json::Value((*t)->GetAccessToken())},
                   {"tokenType", json::Value((*t)->GetTokenType())},
                   {"expiresAt", json::Value((*t)->GetExpiresAt())},
                   {"userId", json::Value("")},
                   {"isAdmin", json::Value(false)}};
  auto text = json::MarshalValue(json::Value(std::move(record)));
  NB_TRY(text);
  return d_.Keys->SetServiceToken(ctx, "default", *text);
}

}  // namespace nb::internal::app::bll
