#pragma once
// The read cache of a project's settings: an in-process entry per project in
// front of the Redis hash "<project>:setting" (one field "setting").

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"
#include "service/entitys/setting.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::service::cache::setting {

LocalCache& SettingCache();

// The settings; on a double miss the gateway's Query("setting") with a
// projection of every settings member.
errors::Result<std::shared_ptr<const entitys::SettingSchema>> Get(const nb::logger::Context& ctx,
                                                                  redisdb::Client& cli, DataAquisitionClient& data,
                                                                  std::string_view project);
// The id of the warning kind named name in the settings' "warningkind" list
// ("未找到数据" when none carries it with a text id).
errors::Result<std::string> GetByWarnKindName(const nb::logger::Context& ctx, redisdb::Client& cli,
                                              DataAquisitionClient& data, std::string_view project,
                                              std::string_view name);
// Forgets the settings here and drops the key "<project>:setting".
errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project);

}  // namespace nb::service::cache::setting
