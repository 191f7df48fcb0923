/*
 * Composes the Redis keys of captchas, login slots, channel tokens and nonces, and hands login
 * contexts, stamps and cache drops on to the service caches. Operations that cannot do without
 * Redis get the client from redis(), which turns an absent one into an error. The drops of roles,
 * departments, tables and system variables test redis_ themselves and succeed without it. A
 * missing key usually travels on as an error that IsMissing recognises, though Slots answers it
 * with an empty map and CachedName with an empty text. When kept_ is set, it serves the login
 * context reads.
 */
#include "internal/app/model/model/m_keys.h"

#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "service/cache/cache.h"
#include "service/cache/department/department.h"
#include "service/cache/role/role.h"
#include "service/cache/stamp.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/cache/table/table.h"
#include "service/cache/user/user.h"
#include "service/pkg/tokenx/tokenx.h"
#include "service/redisdb/redisdb.h"
#include "service/util/projectx/projectx.h"

namespace nb::internal::app::model {

namespace redisdb = service::redisdb;
namespace cache = service::cache;

namespace {

// The hash of the service tokens, one field per project.
constexpr const char* kServiceTokenHash = "authToken";
// The keys of the channels' access tokens, after the project id.
constexpr std::string_view kDingTalkTokenKey = "@#$dingtalk_access_token";
constexpr std::string_view kWechatEETokenKey = "@#$wechatee_access_token";
constexpr std::string_view kWechatTokenKey = "@#$access_token";
// The reader of the definition stamp that checks the permission contexts.
constexpr std::string_view kContextReader = "context";

// Project "p1" and session "s9" give "captcha:p1:s9"; PutCaptcha and TakeCaptcha must both build
// the key here to meet.
std::string captchaKey(std::string_view project, std::string_view sessionId) {
  return "captcha:" + std::string(project) + ":" + std::string(sessionId);
}

// Back office and front logins live in separate hashes, "p1:loginIPCacheAdmin" and
// "p1:loginIPCache", so the slots of one never count for the other.
std::string slotHash(std::string_view project, bool backOffice) {
  return std::string(project) + (backOffice ? ":loginIPCacheAdmin" : ":loginIPCache");
}

// Whatever is neither DingTalk nor WechatEE falls through to the WeChat key, so a channel added to
// the enum needs its own branch here or it would share that token.
std::string channelKey(std::string_view project, Channel channel) {
  std::string_view suffix = channel == Channel::DingTalk   ? kDingTalkTokenKey
                            : channel == Channel::WechatEE ? kWechatEETokenKey
                                                           : kWechatTokenKey;
  return std::string(project) + std::string(suffix);
}

// Turns the optional error of a Redis command into a Result for the writes whose reply carries
// nothing the caller needs.
errors::Result<void> done(const errors::OptErr& err) {
  if (err) return errors::Err(*err);
  return {};
}

}  // namespace

bool IsMissing(const errors::ResponseError& err) { return redisdb::IsNil(err); }

// The pointer is borrowed: the client stays owned by redis_ and must not be deleted or kept beyond
// this object.
errors::Result<redisdb::Client*> Keys::redis() const {
  if (!redis_) return errors::Err(MissingCollaborator("model::Keys", "RedisDB"));
  return redis_.get();
}

errors::Result<void> Keys::PutCaptcha(const logger::Context& ctx, std::string_view project, std::string_view sessionId,
                                      const std::string& answer, std::chrono::seconds ttl) {
  auto r = redis();
  NB_TRY(r);
  // A second captcha for the same session overwrites the first and starts a new ttl.
  return done((*r)->Set(ctx, captchaKey(project, sessionId), redisdb::Arg(answer), ttl).Err());
}

errors::Result<std::string> Keys::TakeCaptcha(const logger::Context& ctx, std::string_view project,
                                              std::string_view sessionId) {
  auto r = redis();
  NB_TRY(r);
  // Reading and deleting are one command, so of two concurrent requests only one gets the answer.
  // A wrong guess uses the captcha up as well, since the entry is gone before the caller compares.
  return (*r)->GetDel(ctx, captchaKey(project, sessionId)).Result();
}

errors::Result<void> Keys::SetLoginResult(const logger::Context& ctx, std::string_view project,
                                          const std::string& userId, const std::string& text) {
  auto r = redis();
  NB_TRY(r);
  // The hash name comes from tokenx, and LoginResult reads through tokenx too, so a change of the
  // key's form belongs there.
  return done(
      (*r)->HMSet(ctx, service::pkg::tokenx::LoginHash(project), redisdb::Arg(userId), redisdb::Arg(text)).Err());
}

errors::Result<void> Keys::DropLoginResult(const logger::Context& ctx, std::string_view project,
                                           const std::string& userId) {
  auto r = redis();
  NB_TRY(r);
  return done((*r)->HDel(ctx, service::pkg::tokenx::LoginHash(project), userId).Err());
}

errors::Result<json::Map> Keys::LoginResult(const logger::Context& ctx, std::string_view project,
                                            const std::string& userId) {
  auto r = redis();
  NB_TRY(r);
  return service::pkg::tokenx::GetUserInfo(ctx, **r, project, userId);
}

errors::Result<LoginSlots> Keys::Slots(const logger::Context& ctx, std::string_view project, bool backOffice,
                                       const std::string& userId) {
  auto r = redis();
  NB_TRY(r);
  auto text = (*r)->HGet(ctx, slotHash(project, backOffice), userId);
  if (text.Err()) {
    // A user without stored slots is the normal first login and gives an empty map; other Redis
    // errors go to the caller, so an outage is not taken for "no logins".
    if (redisdb::IsNil(text.Err())) return LoginSlots{};
    return errors::Err(*text.Err());
  }
  auto v = json::Parse(text.Val());
  NB_TRY(v);
  LoginSlots out;
  // Entries that are not integers are skipped one by one, and JSON that is no object gives no
  // slots; only text that does not parse is an error.
  if (const auto* m = v->if_map())
    for (const auto& [k, e] : *m)
      if (auto n = e.get_int()) out[k] = *n;
  return out;
}

// The map replaces the user's whole field: a slot missing from it is forgotten, so adding one
// login means reading Slots, changing the map and writing all of it back.
errors::Result<void> Keys::SetSlots(const logger::Context& ctx, std::string_view project, bool backOffice,
                                    const std::string& userId, const LoginSlots& slots) {
  auto r = redis();
  NB_TRY(r);
  json::Map m;
  for (const auto& [k, e] : slots) m[k] = json::Value(e);
  auto text = json::MarshalValue(json::Value(std::move(m)));
  NB_TRY(text);
  return done((*r)->HSet(ctx, slotHash(project, backOffice), redisdb::Arg(userId), redisdb::Arg(*text)).Err());
}

errors::Result<std::string> Keys::ServiceToken(const logger::Context& ctx, std::string_view project) {
  auto r = redis();
  NB_TRY(r);
  return (*r)->HGet(ctx, kServiceTokenHash, std::string(project)).Result();
}

errors::Result<void> Keys::SetServiceToken(const logger::Context& ctx, std::string_view project,
                                           const std::string& text) {
  auto r = redis();
  NB_TRY(r);
  // All projects share this one hash, with the project id as the field, and no expiry is set here,
  // unlike for the channel tokens.
  return done((*r)->HSet(ctx, kServiceTokenHash, redisdb::Arg(project), redisdb::Arg(text)).Err());
}

errors::Result<std::string> Keys::ChannelToken(const logger::Context& ctx, std::string_view project,
                                               Channel channel) {
  auto r = redis();
  NB_TRY(r);
  return (*r)->Get(ctx, channelKey(project, channel)).Result();
}

errors::Result<void> Keys::SetChannelToken(const logger::Context& ctx, std::string_view project, Channel channel,
                                           const std::string& token, std::chrono::seconds ttl) {
  auto r = redis();
  NB_TRY(r);
  return done((*r)->Set(ctx, channelKey(project, channel), redisdb::Arg(token), ttl).Err());
}

errors::Result<bool> Keys::ClaimWechatNonce(const logger::Context& ctx, std::string_view project,
                                            const std::string& nonce, const std::string& timestamp,
                                            std::chrono::seconds ttl) {
  auto r = redis();
  NB_TRY(r);
  // SetNX writes only when the key is absent, so checking and claiming cannot be split by another
  // request. For nonce "abc" the first call stores "p1@#$wechat_nonce:abc" and gives true; a
  // repeat within ttl gives false and leaves the stored time and expiry as they were.
  return (*r)->SetNX(ctx, std::string(project) + "@#$wechat_nonce:" + nonce, redisdb::Arg(timestamp), ttl).Result();
}

// The name is only for display, so an absent client, a failed read, broken JSON and a name that is
// no text all end in "" rather than an error.
std::string Keys::CachedName(const logger::Context& ctx, const std::string& id) const {
  auto r = redis();
  if (!r) return "";
  auto got = (*r)->Get(ctx, id + "_Cache");
  if (got.Err()) return "";
  auto v = json::Parse(got.Val());
  if (!v || !v->if_map()) return "";
  const json::Value* name = v->find("name");
  const std::string* s = name ? name->if_string() : nullptr;
  return s ? *s : "";
}

errors::Result<void> Keys::SetUserLogin(const logger::Context& ctx, std::string_view project, std::string_view id,
                                        const json::Value& context) {
  auto r = redis();
  NB_TRY(r);
  return cache::user::SetLogin(ctx, **r, project, id, context);
}

errors::Result<json::Map> Keys::UserLogin(const logger::Context& ctx, std::string_view project, std::string_view id) {
  auto r = redis();
  NB_TRY(r);
  if (kept_) {
    auto shared = kept_->Get(ctx, **r, project, id);
    NB_TRY(shared);
    // Copies the map out of the shared pointer, so the caller may change its result without
    // touching the context other requests read.
    return **shared;
  }
  return cache::user::GetLogin(ctx, **r, project, id);
}

// With kept_ the result may be shared with other requests, hence the const map; without it a
// freshly decoded one is wrapped, and callers need not know which they got.
errors::Result<std::shared_ptr<const json::Map>> Keys::SharedUserLogin(const logger::Context& ctx,
                                                                       std::string_view project, std::string_view id) {
  auto r = redis();
  NB_TRY(r);
  if (kept_) return kept_->Get(ctx, **r, project, id);
  auto m = cache::user::GetLogin(ctx, **r, project, id);
  NB_TRY(m);
  return std::make_shared<const json::Map>(std::move(*m));
}

errors::Result<std::string> Keys::DefinitionStamp(const logger::Context& ctx, std::string_view project) {
  auto r = redis();
  NB_TRY(r);
  // ReadWithToken reads ahead under the same kind and reader name; the two must stay equal for
  // that stamp to be found here.
  return cache::CurrentStamp(ctx, **r, project, cache::table::kStampKind, kContextReader);
}

errors::Result<std::map<std::string, std::string>> Keys::UserLogins(const logger::Context& ctx,
                                                                    std::string_view project) {
  auto r = redis();
  NB_TRY(r);
  return cache::user::GetLogins(ctx, **r, project);
}

errors::Result<void> Keys::DropUserLogin(const logger::Context& ctx, std::string_view project, std::string_view id) {
  auto r = redis();
  NB_TRY(r);
  return cache::user::DelLogin(ctx, **r, project, id);
}

errors::Result<void> Keys::UpdateUser(const logger::Context& ctx, std::string_view project, std::string_view id,
                                      const service::entitys::UserSchema& user) {
  auto r = redis();
  NB_TRY(r);
  return cache::user::TriggerUpdate(ctx, **r, project, id, user);
}

errors::Result<void> Keys::DropUser(const logger::Context& ctx, std::string_view project, std::string_view id) {
  auto r = redis();
  NB_TRY(r);
  return cache::user::TriggerDelete(ctx, **r, project, id);
}

// Without Redis the local entry is erased directly. The key must be built just as the role cache
// builds it, here with GetKey, whereas tables and system variables use LocalKey.
errors::Result<void> Keys::DropRole(const logger::Context& ctx, std::string_view project, const std::string& id) {
  if (redis_) return cache::role::TriggerDelete(ctx, *redis_, project, id);
  cache::role::RoleCache().Delete(cache::GetKey({project, id}));
  return {};
}

errors::Result<void> Keys::DropDept(const logger::Context& ctx, std::string_view project, const std::string& id) {
  if (!redis_) return {};
  return cache::department::TriggerDelete(ctx, *redis_, project, id);
}

// Only queues the reads on p; running the pipeline is the caller's part, and the returned function
// is to be called after that, to take in the replies.
std::function<void()> Keys::ReadWithToken(const logger::Context& ctx, redisdb::Pipeliner& p,
                                          std::string_view project, std::string_view user) {
  // An invalid project id queues nothing and gives an empty function, which the caller must test
  // before calling.
  if (!service::util::projectx::ValidProjectID(project)) return {};
  auto table = cache::ReadStampAhead(ctx, p, project, cache::table::kStampKind);
  std::function<void()> login, defs;
  // Without a user there is no login context to check, so only the table stamp is read. With one,
  // the same stamp kind is queued a second time under the context reader, because each read is
  // served once.
  if (!user.empty()) {
    login = cache::user::LoginContexts::ReadAhead(ctx, p, project, user);
    defs = cache::ReadStampAhead(ctx, p, project, cache::table::kStampKind, kContextReader);
  }
  // Each part may itself be empty, and calling an empty std::function throws, hence the tests.
  return [table = std::move(table), login = std::move(login), defs = std::move(defs)] {
    if (table) table();
    if (login) login();
    if (defs) defs();
  };
}

errors::Result<void> Keys::DropTable(const logger::Context& ctx, std::string_view project, const std::string& id) {
  if (redis_) return cache::table::TriggerDelete(ctx, *redis_, project, id);
  cache::table::TableCache().Delete(cache::LocalKey(project, {id}));
  return {};
}

errors::Result<void> Keys::DropSystemVariable(const logger::Context& ctx, std::string_view project,
                                              const std::string& id) {
  if (redis_) return cache::system_variable::TriggerDelete(ctx, *redis_, project, id);
  cache::system_variable::SystemVariableCache().Delete(cache::LocalKey(project, {id}));
  return {};
}

}  // namespace nb::internal::app::model
