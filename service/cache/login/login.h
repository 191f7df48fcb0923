#pragma once
// The concurrent-login slots of a user: per user id, a JSON object of login
// fingerprint to expiry (Unix seconds), in "<project>:loginIPCache" for the
// front end and "<project>:loginIPCacheAdmin" for the back office. Redis
// only, no expiry.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::login {

using Slots = std::map<std::string, std::int64_t>;

// The stored text; a user without slots reads "{}".
errors::Result<std::string> GetByDB(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                    std::string_view id);
errors::Result<void> Get(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                         std::string_view id, Slots& result);
// Replaces the user's slots ("序列化数据错误, %v", "更新缓存数据错误, %v").
errors::Result<void> TriggerUpdate(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id, const Slots& data);

errors::Result<std::string> GetByDBAdmin(const nb::logger::Context& ctx, redisdb::Client& cli,
                                         std::string_view project, std::string_view id);
errors::Result<void> GetAdmin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id, Slots& result);
errors::Result<void> TriggerUpdateAdmin(const nb::logger::Context& ctx, redisdb::Client& cli,
                                        std::string_view project, std::string_view id, const Slots& data);

// Reads, changes and writes the user's slots as one step: the write is
// dropped and the whole cycle run again when another writer changed the hash
// meanwhile, so concurrent logins never lose each other's slot. change's
// error ends the call with nothing written.
using Change = std::function<errors::Result<void>(Slots&)>;
errors::Result<void> Modify(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view id, const Change& change);
errors::Result<void> ModifyAdmin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                 std::string_view id, const Change& change);

}  // namespace nb::service::cache::login
