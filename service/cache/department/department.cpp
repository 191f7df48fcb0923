#include "service/cache/department/department.h"

namespace nb::service::cache::department {

namespace {
constexpr std::string_view kHash = "dept";
}

LocalCache& DeptCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<std::shared_ptr<const entitys::DeptSchema>> Get(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                          DataAquisitionClient& data, std::string_view project,
                                                          std::string_view id) {
  return GetRecord<entitys::DeptSchema>(DeptCache(), ctx, cli, data, project, kHash, "dept", id);
}

errors::Result<std::vector<std::shared_ptr<const entitys::DeptSchema>>> GetByList(const nb::logger::Context& ctx,
                                                                             redisdb::Client& cli,
                                                                             DataAquisitionClient& data,
                                                                             std::string_view project,
                                                                             const std::vector<std::string>& ids) {
  return GetList<entitys::DeptSchema>(ids, [&](const std::string& id) { return Get(ctx, cli, data, project, id); });
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                   std::string_view id) {
  return cache::TriggerDelete(DeptCache(), ctx, redis, project, kHash, id);
}

}  // namespace nb::service::cache::department
