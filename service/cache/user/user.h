#pragma once
// The read cache of users: an in-process entry per "<project>:<id>" in front
// of the Redis hash "<project>:user", whose fills are guarded by the lock hash
// "<project>:user:lock" and also write the member hashes
// "<project>:<dept>:dept" and "<project>:<role>:role" (each with its lock).
// Also the members of departments and roles, and the login context kept in
// "<project>:loginInfo". No entry carries a password.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/user.h"

namespace nb::service::redisdb {
class Client;
class Pipeliner;
}

namespace nb::service::cache::user {

using User = std::shared_ptr<const entitys::UserSchema>;
using Members = std::shared_ptr<const std::vector<entitys::UserSchema>>;

LocalCache& UserCache();
// Members of one department, keyed "<project>:<dept>".
LocalCache& UserDeptCache();

// One user by id; the source is the gateway's Get("user"), written back by
// the guarded fill.
errors::Result<User> Get(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                         std::string_view project, std::string_view id);
// The guarded fill: each entry (the user's in "<project>:<tableName>", then
// its departments' and roles' member entries) is written only when its lock
// field could be created.
errors::Result<void> Set(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                         std::string_view tableName, std::string_view id, const entitys::UserSchema& userInfo);
// Members of departments (each once, in order of first appearance).
errors::Result<std::vector<entitys::UserSchema>> GetByDept(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                           DataAquisitionClient& data, std::string_view project,
                                                           const std::vector<std::string>& ids);
errors::Result<Members> GetByDeptOne(DataAquisitionClient& data, std::string_view project, std::string_view deptID);
// Members of roles, always from the gateway.
errors::Result<std::vector<entitys::UserSchema>> GetByRole(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                           DataAquisitionClient& data, std::string_view project,
                                                           const std::vector<std::string>& ids);
// Rewrites the user's Redis entries in one transaction; the in-process entry
// stays.
errors::Result<void> TriggerUpdate(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id, const entitys::UserSchema& userInfo);
// Forgets the user here and, by the stored user's departments and roles, in
// every hash. A user not in Redis: "查询数据错误, %v".
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id);

// The login context of a user as JSON text.
errors::Result<void> SetLoginJSON(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                  std::string_view id, const std::string& json);
template <class T>
errors::Result<void> SetLogin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id, const T& data) {
  auto b = json::Marshal(data);
  if (!b) return errors::Err(errors::Errorf("序列化数据错误, %v", b.error().Error()));
  return SetLoginJSON(ctx, cli, project, id, *b);
}
// An absent context is an empty map.
errors::Result<json::Map> GetLogin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id);
// Every stored context of the project: user id to its JSON text.
errors::Result<std::map<std::string, std::string>> GetLogins(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                             std::string_view project);
// Forgets the user's context.
errors::Result<void> DelLogin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id);

// The decoded login contexts one process keeps. SetLogin and DelLogin put a
// fresh stamp beside each entry (or drop it) in the same transaction; a kept
// context is served while the stamp and the entry's length in Redis are
// still those it was decoded with, so a rewrite or removal by any process is
// seen by the next read, and the read costs two small replies instead of
// the entry. An entry without a stamp (written by someone else) is decoded
// on every read, as is everything when Redis cannot be asked.
class LoginContexts {
 public:
  // Queues the reads of the next Get's check (the entry's stamp and length)
  // on p, which the caller sends with a read of its own; the step returned
  // keeps them in the ReadAhead of ctx once p ran, and Get in the same
  // request checks against them instead of asking. Without a ReadAhead in
  // ctx nothing is queued.
  static std::function<void()> ReadAhead(const nb::logger::Context& ctx, redisdb::Pipeliner& p,
                                         std::string_view project, std::string_view id);
  using Context = std::shared_ptr<const json::Map>;
  // GetLogin's answer and errors, shared.
  errors::Result<Context> Get(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id);
  // The number of contexts kept here.
  std::size_t Size() { return local_.Size(); }

 private:
  LocalCache local_;
};

}  // namespace nb::service::cache::user
