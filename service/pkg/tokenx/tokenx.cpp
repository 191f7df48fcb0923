/*
 * Reads a user's stored login result from the project's Redis hash and decodes it, passing on the
 * first error met on the way.
 */
#include "service/pkg/tokenx/tokenx.h"

#include "json/json.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::pkg::tokenx {

std::string LoginHash(std::string_view project) { return std::string(project) + "/login"; }

errors::Result<json::Map> GetUserInfo(const logger::Context& ctx, redisdb::Client& redis, std::string_view project,
                                      const std::string& userId) {
  auto text = redis.HGet(ctx, LoginHash(project), userId);
  if (text.Err()) return errors::Err(*text.Err());
  auto v = json::Parse(text.Val());
  NB_TRY(v);
  auto* m = v->if_map();
  if (!m) return errors::Err(errors::New("登录信息不是对象"));
  // m points into v, which ends here, so the map is moved out rather than copied.
  return std::move(*m);
}

}  // namespace nb::service::pkg::tokenx
