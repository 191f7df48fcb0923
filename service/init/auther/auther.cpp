#include "service/init/auther/auther.h"

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/jwtauth/redisx/redisx.h"

namespace nb::service::init::auther {

namespace jwtauth = pkg::auth::jwtauth;

errors::Result<std::shared_ptr<pkg::auth::Auther>> NewAuth(std::shared_ptr<redisdb::Client> cli,
                                                           const config::JWTAuthConf& c,
                                                           std::shared_ptr<clock::Clock> clk,
                                                           pkg::auth::jwtauth::redisx::Rider rider) {
  if (c.Enable && c.SigningKey.empty())
    return errors::Err(errors::New("JWTAuth.SigningKey 未配置: 启用令牌服务(JWTAuth.Enable)时必须设置签名密钥"));
  if (c.Expired <= 0) return errors::Err(errors::New("JWTAuth.Expired 不能为0: 令牌有效期必须为正的秒数"));

  jwtauth::SigningMethod method = jwtauth::SigningMethod::HS512;
  if (c.SigningMethod == "HS256") method = jwtauth::SigningMethod::HS256;
  else if (c.SigningMethod == "HS384") method = jwtauth::SigningMethod::HS384;

  auto store = pkg::auth::jwtauth::redisx::NewStore(std::move(cli), c.RedisPrefix, std::move(rider));
  return std::shared_ptr<pkg::auth::Auther>(jwtauth::New(store, {
                                                                    jwtauth::SetExpired(c.Expired),
                                                                    jwtauth::SetSigningKey(c.SigningKey),
                                                                    jwtauth::SetKeyfunc(jwtauth::HMACKeyfunc(c.SigningKey)),
                                                                    jwtauth::SetSigningMethod(method),
                                                                    jwtauth::SetClock(std::move(clk)),
                                                                }));
}

}  // namespace nb::service::init::auther
