/*
 * Keeps a marker key per destroyed token, so a token counts as destroyed exactly while its key
 * exists. Set writes the marker, Check and CheckFor look for it and Delete removes it, all through
 * wrapperKey so that they agree on the name. CheckFor falls back on Check when there is nothing to
 * batch with.
 */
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

errors::Result<bool> Store::CheckFor(const logger::Context& ctx, std::string_view token, std::string_view project,
                                     std::string_view user) {
  if (!rider_) return Check(ctx, token);
  auto p = Cli->Pipeline();
  auto taken = rider_(ctx, *p, project, user);
  if (p->Len() == 0) return Check(ctx, token);
  // Queued behind the rider's reads; r is a handle whose value is there only once Exec has run.
  auto r = p->Exists(ctx, wrapperKey(token));
  auto done = p->Exec(ctx);
  // Called before the error check below, so the rider's step gets its turn even when the check
  // itself failed.
  if (taken) taken();
  if (r.Err()) return errors::Err(*r.Err());
  // the check's own reply decides; a rider's nil (nothing there yet) is no failure
  if (!done && !redisdb::IsNil(done.error())) logger::Dropped(ctx, done, "令牌检查同批读取");
  return r.Val() > 0;
}

errors::Result<bool> Store::Delete(const logger::Context& ctx, std::string_view token) {
  auto r = Cli->Del(ctx, wrapperKey(token));
  if (r.Err()) return errors::Err(*r.Err());
  return r.Val() > 0;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string keyPrefix, Rider rider) {
  return std::make_shared<Store>(std::move(cli), std::move(keyPrefix), std::move(rider));
}

}  // namespace nb::service::pkg::auth::jwtauth::redisx
