/*
 * Looks up a name in Redis under the id followed by "_Cache", where the value is a JSON object
 * with a "name" string. A missing key, a failed read, malformed JSON or another shape gives an
 * empty string, so callers cannot tell these apart.
 */
#include "internal/app/model/model/m_name_cache.h"

#include "json/json.h"
#include "service/redisdb/redisdb.h"

namespace nb::internal::app::model {

errors::Result<std::shared_ptr<NameCache>> NameCache::New(std::shared_ptr<service::redisdb::Client> redis) {
  if (!redis) return errors::Err(errors::New("组件[model::NameCache]缺少必需的协作者[RedisDB]"));
  auto c = std::make_shared<NameCache>();
  c->redis_ = std::move(redis);
  return c;
}

std::string NameCache::Name(const logger::Context& ctx, const std::string& id) const {
  auto got = redis_->Get(ctx, id + "_Cache");
  if (got.Err()) return "";
  auto v = json::Parse(got.Val());
  if (!v || !v->if_map()) return "";
  const json::Value* name = v->find("name");
  const std::string* s = name ? name->if_string() : nullptr;
  return s ? *s : "";
}

}  // namespace nb::internal::app::model
