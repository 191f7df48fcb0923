#include "service/pkg/auth/jwtauth/redisx/redisx.h"

namespace nb::service::pkg::auth::jwtauth::redisx {

errors::Result<void> Store::Set(const logger::Context& ctx, std::string_view token, std::chrono::nanoseconds expiry) {
  auto r = Cli->Set(ctx, wrapperKey(token), "1", expiry);
  if (r.Err()) return errors::Err(*r.Err());
  return {};
}

errors::Result<bool> Store::Check(const logger::Context& ctx, std::string_view token) {
  auto r = Cli->Exists(ctx, wrapperKey(token));
  if (r.Err()) return errors::Err(*r.Err());
  return r.Val() > 0;
}

errors::Result<bool> Store::Delete(const logger::Context& ctx, std::string_view token) {
  auto r = Cli->Del(ctx, wrapperKey(token));
  if (r.Err()) return errors::Err(*r.Err());
  return r.Val() > 0;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string keyPrefix) {
  return std::make_shared<Store>(std::move(cli), std::move(keyPrefix));
}

}  // namespace nb::service::pkg::auth::jwtauth::redisx
