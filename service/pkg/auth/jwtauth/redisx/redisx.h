#pragma once
// Destroyed tokens in Redis: the key is the prefix directly followed by the
// whole token, the value "1", the expiry the token's remaining lifetime.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::pkg::auth::jwtauth::redisx {

class Store final : public jwtauth::Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix) : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

  errors::Result<void> Set(const logger::Context& ctx, std::string_view token, std::chrono::nanoseconds expiry) override;
  // EXISTS: true when the key is there.
  errors::Result<bool> Check(const logger::Context& ctx, std::string_view token) override;
  // DEL: true when a key was removed.
  errors::Result<bool> Delete(const logger::Context& ctx, std::string_view token);

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;

 private:
  std::string wrapperKey(std::string_view token) const { return Prefix + std::string(token); }
};

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string keyPrefix);

}  // namespace nb::service::pkg::auth::jwtauth::redisx
