#include "service/cache/role/role.h"

namespace nb::service::cache::role {

namespace {
constexpr std::string_view kHash = "role";
}

LocalCache& RoleCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<std::shared_ptr<const entitys::RoleSchema>> Get(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                          DataAquisitionClient& data, std::string_view project,
                                                          std::string_view id) {
  return GetRecord<entitys::RoleSchema>(RoleCache(), ctx, cli, data, project, kHash, "role", id);
}

errors::Result<std::vector<std::shared_ptr<const entitys::RoleSchema>>> GetByList(const nb::logger::Context& ctx,
                                                                             redisdb::Client& cli,
                                                                             DataAquisitionClient& data,
                                                                             std::string_view project,
                                                                             const std::vector<std::string>& ids) {
  return GetList<entitys::RoleSchema>(ids, [&](const std::string& id) { return Get(ctx, cli, data, project, id); });
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id) {
  return cache::TriggerDelete(RoleCache(), ctx, redis, project, kHash, id);
}

}  // namespace nb::service::cache::role
