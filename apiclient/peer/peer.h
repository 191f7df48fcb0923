#pragma once
// One peer service's client: its connection (dialled once, never replaced)
// and the typed clients of the gRPC services it offers, each a service name
// over that connection.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "errors/errors.h"

namespace nb::apiclient::peer {

using Cleanup = std::function<void()>;

// A typed client: the calls of one gRPC service ("flow.FlowService").
class Stub {
 public:
  Stub(conn::Conn* c, std::string service) : c_(c), service_(std::move(service)) {}
  // Full name "/flow.FlowService/Query" of one of its methods.
  std::string Method(std::string_view method) const { return "/" + service_ + "/" + std::string(method); }
  // at: the caller's own deadline, when it comes before the connection's.
  template <class Req, class Resp>
  grpc::Status Call(std::string_view method, const conn::MD& md, const Req& req, Resp* resp,
                    std::optional<std::chrono::system_clock::time_point> at = std::nullopt) const {
    return c_->Unary(Method(method), md, req, resp, at);
  }
  // A bidirectional stream of one of its methods.
  template <class W, class R>
  nb::errors::Result<std::unique_ptr<conn::Stream<W, R>>> OpenStream(std::string_view method,
                                                                      const conn::MD& md) const {
    return c_->OpenStream<W, R>(Method(method), md);
  }
  const std::string& Service() const { return service_; }

 private:
  conn::Conn* c_;
  std::string service_;
};

class ServiceClient {
 public:
  // name: the discovery name; services: the gRPC services of the peer
  // ("flow.FlowService", ...). Dials at once: the dial's error is returned.
  static nb::errors::Result<std::pair<std::shared_ptr<ServiceClient>, Cleanup>> New(
      std::string name, std::vector<std::string> services, const config::Config& cfg,
      std::shared_ptr<conn::Discovery> registry, conn::DialOptions opts);

  // The typed client of service; "客户端是空" when this peer has none.
  nb::errors::Result<Stub> Get(std::string_view service);
  const std::string& Name() const { return name_; }
  // True while its calls fail at once for want of an instance
  // (conn::Conn::Unlisted); false before the first dial.
  bool Unlisted();

 private:
  ServiceClient(std::string name, std::vector<std::string> services, config::Config cfg,
                std::shared_ptr<conn::Discovery> registry, conn::DialOptions opts);
  // Dials when there is no connection yet ("grpc.Dial error: %s").
  nb::errors::Result<void> createConn();

  std::string name_;
  std::vector<std::string> services_;
  config::Config config_;
  std::shared_ptr<conn::Discovery> registry_;
  conn::DialOptions opts_;
  std::mutex lock_;
  std::shared_ptr<conn::Conn> conn_;  // set once
};

}  // namespace nb::apiclient::peer
