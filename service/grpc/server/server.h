#pragma once
// The gRPC server of the service frame. grpc++ has no unary interceptors
// that can answer in place of a handler, so every unary method is served by a
// ChainedService that decodes the request and runs the middleware chain
// around the provider's method.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/clock/clock.h"
#include "service/config/config.h"
#include "service/grpc/middleware/middleware.h"

namespace nb::service::grpc::server {

using middleware::CallContext;

// The call being served on this thread (metadata as the middlewares left
// them), or nullptr outside a unary call. Providers read project and token here.
const CallContext* CurrentCall();

// How a provider method hands a business error to the middleware chain (the
// error conversion then answers it as a Response): return ProviderError(err).
::grpc::Status ProviderError(errors::ResponseError err);

// The caller's own deadline of a served call (on the steady clock), none
// when its client set none.
std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const ::grpc::ServerContext& sc);

// How a stream method ends with a business error: the error's text, and a
// status that keeps what the error says (NOT_FOUND for a missing resource,
// PERMISSION_DENIED for a refusal of access), UNKNOWN otherwise.
::grpc::Status StreamStatus(const errors::ResponseError& err);

// The generated default answers UNIMPLEMENTED without a text; the stream
// methods then name themselves as the unary ones do.
::grpc::Status Named(::grpc::Status st, const std::string& method);

// One service name, its unary methods through the chain, its streams direct.
// It shares ownership of every provider it calls, so a provider lives as long
// as the server that serves it.
class ChainedService final : public ::grpc::Service {
 public:
  explicit ChainedService(std::string fullName);

  template <class Svc, class Req>
  void Unary(const std::string& method, std::shared_ptr<Svc> owner,
             ::grpc::Status (Svc::*fn)(::grpc::ServerContext*, const Req*, ::api::Response*)) {
    Svc* provider = keep(std::move(owner));
    AddUnary(method, Req::default_instance(),
             [provider, fn](::grpc::ServerContext* sc, const google::protobuf::Message& req, ::api::Response* resp) {
               return (provider->*fn)(sc, static_cast<const Req*>(&req), resp);
             });
  }

  template <class Svc, class Req, class Resp>
  void ClientStream(const std::string& method, std::shared_ptr<Svc> owner,
                    ::grpc::Status (Svc::*fn)(::grpc::ServerContext*, ::grpc::ServerReader<Req>*, Resp*)) {
    Svc* provider = keep(std::move(owner));
    AddStream(method, ::grpc::internal::RpcMethod::CLIENT_STREAMING,
              new ::grpc::internal::ClientStreamingHandler<Svc, Req, Resp>(
                  [fn, method](Svc* s, ::grpc::ServerContext* c, ::grpc::ServerReader<Req>* r, Resp* o) {
                    return Named((s->*fn)(c, r, o), method);
                  },
                  provider));
  }

  template <class Svc, class Req, class Resp>
  void ServerStream(const std::string& method, std::shared_ptr<Svc> owner,
                    ::grpc::Status (Svc::*fn)(::grpc::ServerContext*, const Req*, ::grpc::ServerWriter<Resp>*)) {
    Svc* provider = keep(std::move(owner));
    AddStream(method, ::grpc::internal::RpcMethod::SERVER_STREAMING,
              new ::grpc::internal::ServerStreamingHandler<Svc, Req, Resp>(
                  [fn, method](Svc* s, ::grpc::ServerContext* c, const Req* r, ::grpc::ServerWriter<Resp>* w) {
                    return Named((s->*fn)(c, r, w), method);
                  },
                  provider));
  }

  // Set by the server before it serves.
  void SetChain(std::shared_ptr<const std::vector<middleware::Middleware>> mws, std::chrono::seconds timeout,
                std::shared_ptr<clock::Clock> clk);

  // "/<service>/<method>" of every method, unary and streams, as registered.
  std::vector<std::string> MethodPaths() const;

 private:
  template <class Svc>
  Svc* keep(std::shared_ptr<Svc> owner) {
    Svc* raw = owner.get();
    providers_.push_back(std::move(owner));
    return raw;
  }

  using Invoke = std::function<::grpc::Status(::grpc::ServerContext*, const google::protobuf::Message&,
                                              ::api::Response*)>;
  struct Method {
    std::string name, full;
    const google::protobuf::Message* prototype;
    middleware::UnaryHandler chained;
  };
  void AddUnary(const std::string& method, const google::protobuf::Message& prototype, Invoke invoke);
  void AddStream(const std::string& method, ::grpc::internal::RpcMethod::RpcType type,
                 ::grpc::internal::MethodHandler* handler);
  ::grpc::Status Call(std::size_t index, ::grpc::ServerContext* sc, const ::grpc::ByteBuffer* in,
                      ::grpc::ByteBuffer* out);

  std::string full_name_;
  std::vector<std::unique_ptr<std::string>> names_;  // method paths outlive the registration
  std::vector<Method> methods_;
  std::vector<Invoke> invokes_;
  std::vector<std::shared_ptr<void>> providers_;
  std::chrono::seconds timeout_{0};
  std::shared_ptr<clock::Clock> clock_;
};

// Collects the services a router offers.
class Registrar {
 public:
  ChainedService& Service(const std::string& fullName);
  std::vector<std::unique_ptr<ChainedService>>& services() { return services_; }

 private:
  std::vector<std::unique_ptr<ChainedService>> services_;
};

class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  virtual errors::Result<void> Register(Registrar& r) = 0;
};

class GrpcServer {
 public:
  ~GrpcServer();
  // Every method path the server offers besides health and reflection.
  std::vector<std::string> MethodPaths() const;
  // Listens and serves on threads of the library; fails when it cannot listen.
  errors::Result<void> Start();
  // Stops accepting, gives running calls 10 s, then returns.
  void Stop();
  int Port() const { return port_; }
  std::string Address() const { return address_; }

 private:
  friend errors::Result<std::unique_ptr<GrpcServer>> InitGrpcServer(const config::GRPCConf&, GrpcIRouter&,
                                                                    std::vector<middleware::Middleware>,
                                                                    const std::string&,
                                                                    std::shared_ptr<clock::Clock>);
  std::string address_;
  int port_ = 0;
  int limit_ = 0;
  std::vector<std::unique_ptr<ChainedService>> services_;
  std::unique_ptr<::grpc::Server> server_;
};

// Middlewares run in the order: the caller's, fault recovery, then the error
// conversion when localeDir exists. The call timeout is measured on clk.
errors::Result<std::unique_ptr<GrpcServer>> InitGrpcServer(const config::GRPCConf& conf, GrpcIRouter& router,
                                                           std::vector<middleware::Middleware> middlewares,
                                                           const std::string& localeDir,
                                                           std::shared_ptr<clock::Clock> clk = clock::System());

// Turns a fault escaping the inner chain into a failed call (INTERNAL).
middleware::Middleware Recovery();

}  // namespace nb::service::grpc::server
