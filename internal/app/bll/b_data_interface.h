#pragma once
// The rows of work tables bound to data interfaces, through the data
// service's proxy of the peer facade: the body the interface answered.

#include <memory>

#include "internal/app/bll/rows/b_rows.h"

namespace nb::apiclient {
class Client;
}

namespace nb::internal::app::bll {

class PeerDataInterface final : public DataInterface {
 public:
  explicit PeerDataInterface(std::shared_ptr<apiclient::Client> peers) : peers_(std::move(peers)) {}
  // body as JSON (an absent body is sent as {}); the reply's body, whatever
  // HTTP status the interface answered; a failed call or reply as it came.
  errors::Result<std::string> DataInterfaceProxy(const nb::logger::Context& ctx, std::string_view project,
                                                 const std::string& key, const json::Value& body) override;

 private:
  std::shared_ptr<apiclient::Client> peers_;
};

}  // namespace nb::internal::app::bll
