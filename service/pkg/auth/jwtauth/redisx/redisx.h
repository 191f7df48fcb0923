#pragma once
// Destroyed tokens in Redis: the key is the prefix directly followed by the
// whole token, the value "1", the expiry the token's remaining lifetime.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::pkg::auth::jwtauth::redisx {

// Reads that go with the destroyed check in its round trip, for later steps
// of the same request: queued on p for the token's project and user; the
// step returned (empty when nothing was queued) takes their replies once p
// ran.
using Rider = std::function<std::function<void()>(const logger::Context& ctx, redisdb::Pipeliner& p,
                                                  std::string_view project, std::string_view user)>;

class Store final : public jwtauth::Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix, Rider rider = nullptr)
      : Cli(std::move(cli)), Prefix(std::move(prefix)), rider_(std::move(rider)) {}

  errors::Result<void> Set(const logger::Context& ctx, std::string_view token, std::chrono::nanoseconds expiry) override;
  // EXISTS: true when the key is there.
  errors::Result<bool> Check(const logger::Context& ctx, std::string_view token) override;
  // EXISTS, with the rider's reads in the same round trip.
  errors::Result<bool> CheckFor(const logger::Context& ctx, std::string_view token, std::string_view project,
                                std::string_view user) override;
  // DEL: true when a key was removed.
  errors::Result<bool> Delete(const logger::Context& ctx, std::string_view token);

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;

 private:
  std::string wrapperKey(std::string_view token) const { return Prefix + std::string(token); }
  Rider rider_;  // optional
};

std::shared_ptr<Store> NewStore(std::shared_ptr<redisdb::Client> cli, std::string keyPrefix, Rider rider = nullptr);

}  // namespace nb::service::pkg::auth::jwtauth::redisx
