#pragma once
// The Redis entries of the domains, each behind a named operation: logic
// never composes a key or calls Redis itself. Captcha answers, login
// results and the concurrent-login slots, the users' login contexts (the
// permission contexts), the service token, the access
// tokens of the message channels, the WeChat nonces, the names cached for
// definitions and rows, and the drops of the read caches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/user.h"

namespace nb::service::redisdb {
class Client;
class Pipeliner;
}
namespace nb::service::cache::user {
class LoginContexts;
}

namespace nb::internal::app::model {

// True when err is Redis's answer for a key or field that is not there.
bool IsMissing(const errors::ResponseError& err);

// The channels whose access tokens are kept until they expire.
enum class Channel { DingTalk, WechatEE, Wechat };

// A user's login slots of one kind (back office or front): the client key
// to the Unix second its token expires.
using LoginSlots = std::map<std::string, std::int64_t>;

class Keys {
 public:
  // redis may be absent: the read caches of this process are then the only
  // ones dropped, and every other operation fails naming it.
  explicit Keys(std::shared_ptr<service::redisdb::Client> redis) : redis_(std::move(redis)) {}
  // With the decoded login contexts this process keeps: the login-context
  // reads are served from them while their Redis entry stands.
  Keys(std::shared_ptr<service::redisdb::Client> redis, std::shared_ptr<service::cache::user::LoginContexts> kept)
      : redis_(std::move(redis)), kept_(std::move(kept)) {}
  bool HasRedis() const { return static_cast<bool>(redis_); }

  // ---- read with the token check ----
  // What a request of project by user reads in its token check's round trip
  // (the token service's rider): the definition stamp of RowView, the same
  // stamp for the check of the user's permission context (DefinitionStamp)
  // and the stamp of his login context, each served once to the same
  // request.
  static std::function<void()> ReadWithToken(const logger::Context& ctx, service::redisdb::Pipeliner& p,
                                             std::string_view project, std::string_view user);

  // ---- captcha ----
  errors::Result<void> PutCaptcha(const logger::Context& ctx, std::string_view project, std::string_view sessionId,
                                  const std::string& answer, std::chrono::seconds ttl);
  // Reads the answer and removes it in one step (IsMissing when none).
  errors::Result<std::string> TakeCaptcha(const logger::Context& ctx, std::string_view project,
                                          std::string_view sessionId);

  // ---- login results and slots ----
  // The login result of a user as JSON text, read by every later request.
  errors::Result<void> SetLoginResult(const logger::Context& ctx, std::string_view project, const std::string& userId,
                                      const std::string& text);
  errors::Result<void> DropLoginResult(const logger::Context& ctx, std::string_view project,
                                       const std::string& userId);
  // The stored login result (IsMissing when none; a decoding error when it is
  // no JSON object).
  errors::Result<json::Map> LoginResult(const logger::Context& ctx, std::string_view project,
                                        const std::string& userId);
  // No stored slots are none.
  errors::Result<LoginSlots> Slots(const logger::Context& ctx, std::string_view project, bool backOffice,
                                   const std::string& userId);
  errors::Result<void> SetSlots(const logger::Context& ctx, std::string_view project, bool backOffice,
                                const std::string& userId, const LoginSlots& slots);

  // ---- the service token ----
  // The JSON text of the project's service token (IsMissing when none).
  errors::Result<std::string> ServiceToken(const logger::Context& ctx, std::string_view project);
  errors::Result<void> SetServiceToken(const logger::Context& ctx, std::string_view project, const std::string& text);

  // ---- channels ----
  // The kept access token (IsMissing when none or expired).
  errors::Result<std::string> ChannelToken(const logger::Context& ctx, std::string_view project, Channel channel);
  errors::Result<void> SetChannelToken(const logger::Context& ctx, std::string_view project, Channel channel,
                                       const std::string& token, std::chrono::seconds ttl);
  // True when the nonce was not seen within ttl (it is then kept with the
  // time of its request); false for a replay.
  errors::Result<bool> ClaimWechatNonce(const logger::Context& ctx, std::string_view project, const std::string& nonce,
                                        const std::string& timestamp, std::chrono::seconds ttl);

  // ---- names and read caches ----
  // The display name the data services cache for a definition or row id
  // ("<id>_Cache", no project prefix: a JSON object with a text "name");
  // "" when there is none or it cannot be read.
  std::string CachedName(const logger::Context& ctx, const std::string& id) const;
  // The user's login context ("<project>:loginInfo"), as the user read
  // cache keeps it.
  errors::Result<void> SetUserLogin(const logger::Context& ctx, std::string_view project, std::string_view id,
                                    const json::Value& context);
  // The stored login context ({} when none); a copy of the kept one when
  // this process keeps them.
  errors::Result<json::Map> UserLogin(const logger::Context& ctx, std::string_view project, std::string_view id);
  // The same without a copy: the kept context, or one decoded now.
  errors::Result<std::shared_ptr<const json::Map>> SharedUserLogin(const logger::Context& ctx,
                                                                   std::string_view project, std::string_view id);
  // The project's definition stamp as the check of a cached permission
  // context reads it (a new one is put by every definition write).
  errors::Result<std::string> DefinitionStamp(const logger::Context& ctx, std::string_view project);
  // Every stored login context of the project: user id to its JSON text.
  errors::Result<std::map<std::string, std::string>> UserLogins(const logger::Context& ctx, std::string_view project);
  // Forgets the user's login context (in every process).
  errors::Result<void> DropUserLogin(const logger::Context& ctx, std::string_view project, std::string_view id);
  // Rewrites the user's entries of the user read cache.
  errors::Result<void> UpdateUser(const logger::Context& ctx, std::string_view project, std::string_view id,
                                  const service::entitys::UserSchema& user);
  // Each forgets the entry in the read cache of every process (and here).
  errors::Result<void> DropUser(const logger::Context& ctx, std::string_view project, std::string_view id);
  // Without Redis only this process's entry goes.
  errors::Result<void> DropRole(const logger::Context& ctx, std::string_view project, const std::string& id);
  // Without Redis nothing is dropped (no process keeps departments then).
  errors::Result<void> DropDept(const logger::Context& ctx, std::string_view project, const std::string& id);
  // Without Redis only this process's entry goes.
  errors::Result<void> DropTable(const logger::Context& ctx, std::string_view project, const std::string& id);
  // Without Redis only this process's entry goes.
  errors::Result<void> DropSystemVariable(const logger::Context& ctx, std::string_view project,
                                          const std::string& id);

 private:
  errors::Result<service::redisdb::Client*> redis() const;
  std::shared_ptr<service::redisdb::Client> redis_;
  std::shared_ptr<service::cache::user::LoginContexts> kept_;  // optional
};

}  // namespace nb::internal::app::model
