#pragma once
// The service token every peer call carries: fetched from the tenant
// management service ("tenant") or from the core's application service
// ("project") with the configured keys, kept while the clock is before its
// end, fetched again after. One lock over every read and fetch, so calls
// that arrive during a fetch wait for it and reuse its token.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "errors/errors.h"
#include "service/clock/clock.h"

namespace nb::apiclient::peer {
class ServiceClient;
}

namespace nb::apiclient::auth {

struct Token {
  std::string TokenType;       // "tokenType"
  std::int64_t ExpiresAt = 0;  // "expiresAt", Unix seconds
  std::string AccessToken;     // "accessToken"
};

inline constexpr const char* kSpmGetToken = "/spm.UserService/GetToken";
inline constexpr const char* kCoreGetToken = "/core.AppService/GetToken";

class Client {
 public:
  Client(config::Config cfg, std::shared_ptr<service::clock::Clock> clock = service::clock::System());
  // The two peers tokens come from (set once both are built).
  void SetClient(std::shared_ptr<peer::ServiceClient> spm, std::shared_ptr<peer::ServiceClient> core);
  // The cached access token while now < its end, else a new one.
  nb::errors::Result<std::string> Token();

 private:
  nb::errors::Result<auth::Token> getToken();

  std::mutex lock_;
  bool hasToken_ = false;
  auth::Token authToken_;
  config::Config cfg_;
  std::shared_ptr<service::clock::Clock> clock_;
  std::shared_ptr<peer::ServiceClient> spmClient_, coreClient_;
};

using GetAuthClient = std::function<std::shared_ptr<Client>()>;

// The per-call credential: nothing for the two token methods and for a call
// that carries a non-empty "authorization" of its own; otherwise
// {"Authorization": the bare service token}, or the fetch's failure.
conn::Credential CustomCredential(GetAuthClient f);

}  // namespace nb::apiclient::auth
