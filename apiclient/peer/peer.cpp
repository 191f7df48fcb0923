/*
 * Dials one peer and hands out stubs that share its single connection. New dials before returning,
 * so a dial failure reaches its caller and no client. Get copies the connection pointer under the
 * lock, then checks the service name against the list given at construction. The lock guards conn_
 * alone, and calls made through a stub do not hold it.
 */
#include "apiclient/peer/peer.h"

#include <algorithm>

#include "apiclient/errors/errors.h"
#include "logger/logger.h"

namespace nb::apiclient::peer {

ServiceClient::ServiceClient(std::string name, std::vector<std::string> services, config::Config cfg,
                             std::shared_ptr<conn::Discovery> registry, conn::DialOptions opts)
    : name_(std::move(name)),
      services_(std::move(services)),
      config_(std::move(cfg)),
      registry_(std::move(registry)),
      opts_(std::move(opts)) {}

nb::errors::Result<std::pair<std::shared_ptr<ServiceClient>, Cleanup>> ServiceClient::New(
    std::string name, std::vector<std::string> services, const config::Config& cfg,
    std::shared_ptr<conn::Discovery> registry, conn::DialOptions opts) {
  std::shared_ptr<ServiceClient> c(
      new ServiceClient(std::move(name), std::move(services), cfg, std::move(registry), std::move(opts)));
  NB_TRY(c->createConn());
  // The lambda owns a reference to the client, so client and connection last at least as long as
  // the cleanup does. Close runs on a copied pointer, outside the lock.
  Cleanup cleanup = [c] {
    std::shared_ptr<conn::Conn> conn;
    {
      std::lock_guard l(c->lock_);
      conn = c->conn_;
    }
    if (!conn) return;
    if (auto r = conn->Close(); !r) logger::Errorf("grpc close error: %s", r.error().Error());
  };
  return std::pair{c, cleanup};
}

nb::errors::Result<void> ServiceClient::createConn() {
  // Held across the dial: a second caller waits, then finds conn_ set and returns without dialling
  // again.
  std::lock_guard l(lock_);
  if (conn_) return {};
  logger::Infof("grpc client %s config: %s", name_, config_.String());
  auto c = conn::CreateConn(name_, config_, registry_, opts_);
  if (!c) return nb::errors::Err(apiclient::errors::NewMsg("grpc.Dial error: %s", c.error().Error()).ToError());
  conn_ = *c;
  return {};
}

nb::errors::Result<Stub> ServiceClient::Get(std::string_view service) {
  std::shared_ptr<conn::Conn> c;
  {
    std::lock_guard l(lock_);
    c = conn_;
  }
  // The lock is released first because createConn takes the same non-recursive mutex.
  if (!c) {
    NB_TRY(createConn());
    std::lock_guard l(lock_);
    c = conn_;
  }
  if (std::find(services_.begin(), services_.end(), service) == services_.end())
    return nb::errors::Err(apiclient::errors::NewMsg("客户端是空").ToError());
  // The stub keeps a bare pointer, so the ServiceClient must outlive it.
  return Stub(c.get(), std::string(service));
}

bool ServiceClient::Unlisted() {
  std::lock_guard l(lock_);
  return conn_ && conn_->Unlisted();
}

}  // namespace nb::apiclient::peer
