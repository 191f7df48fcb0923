/*
 * Runs gRPC services whose unary methods pass through a shared middleware chain. InitGrpcServer
 * assembles the chain, lets the router register its methods, and hands the chain to each service;
 * only then may Start open the port. For a unary call, Call decodes the bytes, builds a
 * CallContext and enters the chain, at whose end the registered function runs. Thread-local
 * variables carry the server context, the call context and a detailed error past signatures that
 * have no room for them, so the chain must stay on one thread.
 */
#include "service/grpc/server/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "service/threads/threads.h"

namespace nb::service::grpc::server {

namespace {
thread_local const CallContext* tls_call = nullptr;
thread_local ::grpc::ServerContext* tls_server = nullptr;
thread_local std::optional<errors::ResponseError> tls_error;

// The machine's CPU count sets the number: 8 usable CPUs keep 32 threads.
int KeptThreads() { return 4 * static_cast<int>(threads::UsableCPUs()); }
}  // namespace

::grpc::Status ProviderError(errors::ResponseError err) {
  // The text is taken before err is moved away. A gRPC status holds just a code and text, so the
  // full error waits in tls_error until the innermost handler set up by SetChain collects it.
  std::string text = err.Error();
  tls_error = std::move(err);
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, text);
}

const CallContext* CurrentCall() { return tls_call; }

std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const ::grpc::ServerContext& sc) {
  const auto at = sc.deadline();
  // a call without a deadline reads as the end of time
  if (at >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) return std::nullopt;
  // The wall-clock deadline is carried over as a remaining time, so later clock changes do not
  // shift it: 5 s left becomes steady now plus 5 s. A deadline already passed gives a negative
  // rest and a point in the past.
  const auto left = at - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

::grpc::Status StreamStatus(const errors::ResponseError& err) {
  auto code = ::grpc::StatusCode::UNKNOWN;
  // The not-found code is tested first, so it wins over a 401 status; anything else stays UNKNOWN.
  if (err.Code == errors::kCodeNotFound) code = ::grpc::StatusCode::NOT_FOUND;
  else if (err.StatusCode == 401) code = ::grpc::StatusCode::PERMISSION_DENIED;
  return ::grpc::Status(code, err.Error());
}

::grpc::Status Named(::grpc::Status st, const std::string& method) {
  // Only an empty message is filled in, so a handler that explains its own UNIMPLEMENTED keeps its
  // words.
  if (st.error_code() == ::grpc::StatusCode::UNIMPLEMENTED && st.error_message().empty())
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not implemented");
  return st;
}

ChainedService::ChainedService(std::string fullName) : full_name_(std::move(fullName)) {}

void ChainedService::AddUnary(const std::string& method, const google::protobuf::Message& prototype,
                              Invoke invoke) {
  std::size_t index = methods_.size();
  // Each path is allocated on its own because gRPC is given its c_str(): growing names_ moves the
  // pointers but not the characters.
  names_.push_back(std::make_unique<std::string>("/" + full_name_ + "/" + method));
  // methods_ and invokes_ grow together and share the index the handler captures. The null chain
  // is filled by SetChain, which must run before the first call arrives.
  methods_.push_back(Method{method, *names_.back(), &prototype, nullptr});
  invokes_.push_back(std::move(invoke));
  // AddMethod takes ownership of the method object, which in turn owns its handler. Using
  // ByteBuffer on both sides makes gRPC pass raw bytes, leaving decoding and encoding to Call.
  AddMethod(new ::grpc::internal::RpcServiceMethod(
      names_.back()->c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC,
      new ::grpc::internal::RpcMethodHandler<ChainedService, ::grpc::ByteBuffer, ::grpc::ByteBuffer, ::grpc::ByteBuffer, ::grpc::ByteBuffer>(
          [index](ChainedService* s, ::grpc::ServerContext* sc, const ::grpc::ByteBuffer* in,
                  ::grpc::ByteBuffer* out) { return s->Call(index, sc, in, out); },
          this)));
}

void ChainedService::AddStream(const std::string& method, ::grpc::internal::RpcMethod::RpcType type,
                               ::grpc::internal::MethodHandler* handler) {
  // A stream adds its path to names_ but nothing to methods_, so positions in the two lists need
  // not agree. Its handler is called by gRPC directly and does not pass through the middleware
  // chain.
  names_.push_back(std::make_unique<std::string>("/" + full_name_ + "/" + method));
  AddMethod(new ::grpc::internal::RpcServiceMethod(names_.back()->c_str(), type, handler));
}

void ChainedService::SetChain(std::shared_ptr<const std::vector<middleware::Middleware>> mws,
                              std::chrono::seconds timeout, std::shared_ptr<clock::Clock> clk) {
  timeout_ = timeout;
  clock_ = std::move(clk);
  for (std::size_t i = 0; i < methods_.size(); ++i) {
    // The function and name are copied into the closure, so it holds no reference into the
    // vectors.
    Invoke invoke = invokes_[i];
    std::string name = methods_[i].name;
    methods_[i].chained = middleware::Chain(
        *mws, [invoke, name](CallContext& ctx, const middleware::Request& req) -> errors::Result<api::Response> {
          api::Response resp;
          // The outer value is put back on both the normal and the throwing path, so CurrentCall
          // does not point at a finished call's context.
          const CallContext* saved = tls_call;
          tls_call = &ctx;
          // An error left by earlier work on this thread would otherwise be taken for this call's
          // own.
          tls_error.reset();
          ::grpc::Status st;
          try {
            st = invoke(tls_server, req, &resp);
          } catch (...) {
            tls_call = saved;
            throw;
          }
          tls_call = saved;
          if (tls_error) {
            auto e = std::move(*tls_error);
            tls_error.reset();
            // The stored error counts only with a failed status; if the function built one and
            // then succeeded, it is dropped. Returned this way, grpcCode stays unset, so the error
            // middleware may turn it into a reply.
            if (!st.ok()) return errors::Err(std::move(e));
          }
          if (!st.ok()) {
            // A status without a stored error keeps its code in ctx, which makes the error
            // middleware pass it on and lets Call send the same code.
            ctx.grpcCode = st.error_code();
            std::string msg = st.error_message();
            if (msg.empty() && st.error_code() == ::grpc::StatusCode::UNIMPLEMENTED)
              msg = "method " + name + " not implemented";
            return errors::Err(errors::Plain(msg));
          }
          return resp;
        });
  }
}

::grpc::Status ChainedService::Call(std::size_t index, ::grpc::ServerContext* sc, const ::grpc::ByteBuffer* in,
                                    ::grpc::ByteBuffer* out) {
  const Method& m = methods_[index];
  auto start = clock_->Now();
  // The prototype supplies the concrete message type, so one Call serves methods with different
  // requests.
  std::unique_ptr<google::protobuf::Message> req(m.prototype->New());
  // The request is decoded from the received slices themselves (the copy
  // of the buffer only refers to them); no buffer is the empty message.
  if (::grpc::ByteBuffer received(*in); received.Valid()) {
    ::grpc::ProtoBufferReader reader(&received);
    if (!req->ParseFromZeroCopyStream(&reader) || !reader.status().ok())
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
  }
  CallContext ctx;
  ctx.method = m.full;
  ctx.deadline = DeadlineOf(*sc);
  // The map is created even when the client sends no metadata, and keys are lowered for lookups by
  // lowercase name. If two entries share a key, emplace keeps the first.
  ctx.incoming.emplace();
  for (const auto& [k, v] : sc->client_metadata())
    ctx.incoming->emplace(apiclient::metadata::LowerKey(std::string(k.data(), k.size())),
                          std::string(v.data(), v.size()));
  ::grpc::ServerContext* saved = tls_server;
  // The handler at the end of the chain reads this, since middlewares are not given the
  // ServerContext.
  tls_server = sc;
  auto res = m.chained(ctx, *req);
  tls_server = saved;
  // The limit is measured once the chain has returned and does not interrupt it. With a timeout of
  // 5 s, a call that took 6 s has its answer replaced by this status, one of exactly 5 s keeps it,
  // and 0 turns the limit off.
  if (timeout_.count() > 0 && clock_->Now() - start > timeout_)
    return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  if (!res) {
    // Zero means no layer chose a code, so the error goes out as UNKNOWN.
    auto code = ctx.grpcCode ? static_cast<::grpc::StatusCode>(ctx.grpcCode) : ::grpc::StatusCode::UNKNOWN;
    return ::grpc::Status(code, res.error().Error());
  }
  // The answer (its result text is most of it) is encoded once, straight
  // into the slice that is sent.
  ::grpc::Slice slice(res->ByteSizeLong());
  // ByteSizeLong above also stored the nested sizes this call relies on, so the answer must not
  // change in between. The slice is new and not yet shared, which allows writing through the
  // const_cast.
  res->SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
  *out = ::grpc::ByteBuffer(&slice, 1);
  return ::grpc::Status::OK;
}

std::vector<std::string> ChainedService::MethodPaths() const {
  // Built from names_, so the list holds unary and stream paths in the order they were added.
  std::vector<std::string> out;
  for (const auto& n : names_) out.push_back(*n);
  return out;
}

std::vector<std::string> GrpcServer::MethodPaths() const {
  std::vector<std::string> out;
  for (const auto& s : services_)
    for (auto& p : s->MethodPaths()) out.push_back(std::move(p));
  return out;
}

ChainedService& Registrar::Service(const std::string& fullName) {
  services_.push_back(std::make_unique<ChainedService>(fullName));
  // The service lives on the heap, so the reference stays valid when later registrations grow
  // services_.
  return *services_.back();
}

// Catches exceptions from the inner chain and answers INTERNAL with a fixed text; the exception's
// own message goes to the log and not to the client.
middleware::Middleware Recovery() {
  return [](middleware::UnaryHandler next) -> middleware::UnaryHandler {
    return [next](CallContext& ctx, const middleware::Request& req) -> errors::Result<api::Response> {
      try {
        return next(ctx, req);
      } catch (const std::exception& ex) {
        logger::WithContext(ctx.log).Errorf("grpc panic recovered: %s %s", ctx.method, ex.what());
      } catch (...) {
        logger::WithContext(ctx.log).Errorf("grpc panic recovered: %s", ctx.method);
      }
      ctx.grpcCode = ::grpc::StatusCode::INTERNAL;
      return errors::Err(errors::Plain("internal error"));
    };
  };
}

errors::Result<std::unique_ptr<GrpcServer>> InitGrpcServer(const config::GRPCConf& conf, GrpcIRouter& router,
                                                           std::vector<middleware::Middleware> middlewares,
                                                           const std::string& localeDir,
                                                           std::shared_ptr<clock::Clock> clk) {
  // The project id of the metadata is checked before any other middleware
  // or handler reads it.
  std::vector<middleware::Middleware> mws{middleware::ProjectIDMiddleware()};
  for (auto& m : middlewares) mws.push_back(std::move(m));
  // Exceptions thrown by the middlewares placed before this one are outside its reach.
  mws.push_back(Recovery());
  std::error_code ec;
  // An empty or absent folder means no localized replies, and errors then reach the client as gRPC
  // statuses. A folder that exists but cannot be loaded fails the start.
  if (!localeDir.empty() && std::filesystem::exists(localeDir, ec)) {
    auto ue = middleware::UnaryError(localeDir);
    NB_TRY(ue);
    // As the last entry it sits directly around the handler: handler errors become replies, while
    // refusals by earlier middlewares leave as statuses.
    mws.push_back(std::move(*ue));
  }
  auto shared = std::make_shared<const std::vector<middleware::Middleware>>(std::move(mws));
  auto srv = std::unique_ptr<GrpcServer>(new GrpcServer());
  std::string host = conf.Host;
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 9000 gives
  // "[::1]:9000".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  srv->address_ = host + ":" + std::to_string(conf.Port);
  // The limit is configured in MiB with 0 standing for 16, and the shift turns it into bytes: 16
  // << 20 is 16777216.
  std::int64_t mb = conf.Limit == 0 ? 16 : conf.Limit;
  srv->limit_ = static_cast<int>(mb << 20);
  Registrar reg;
  NB_TRY(router.Register(reg));
  // The services exist only after Register, and each gets the same chain before it is moved into
  // the server.
  for (auto& s : reg.services()) s->SetChain(shared, std::chrono::seconds(conf.Timeout), clk);
  srv->services_ = std::move(reg.services());
  return srv;
}

errors::Result<void> GrpcServer::Start() {
  ::grpc::EnableDefaultHealthCheckService(true);
  ::grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  ::grpc::ServerBuilder b;
  // port_ is written during BuildAndStart, not here; if the configured port is 0, it receives the
  // one the system chose.
  b.AddListeningPort(address_, ::grpc::InsecureServerCredentials(), &port_);
  // The library would share the port with any other process that listens
  // on it the same way: a second server there would take half the calls
  // instead of failing its start.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(limit_);
  b.SetMaxSendMessageSize(limit_);
  // The builder gets raw pointers, so services_ must outlive server_.
  for (auto& s : services_) b.RegisterService(s.get());
  // Handlers block on the store, so many calls run at once. The library
  // keeps at most two threads waiting for calls by default and ends every
  // other one when its call is done, which under load starts and ends
  // threads all the time and lengthens every call. Keep as many waiting as
  // the HTTP side has workers by default (four per core); idle ones still
  // end after the library's wait of 10 s.
  b.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, KeptThreads());
  server_ = b.BuildAndStart();
  // A server object can exist although the address was not bound, which shows as port 0; both
  // cases count as failure, and the reset lets Stop return at once.
  if (!server_ || port_ == 0) {
    server_.reset();
    return errors::Err(errors::Errorf("grpc server cannot listen on %s", address_));
  }
  logger::Infof("GRPC server is running at %s (port %d).", address_, port_);
  return {};
}

void GrpcServer::Stop() {
  if (!server_) return;
  // New calls are refused at once and running ones get up to 10 s before they are cancelled. Wait
  // then returns when the shutdown is complete, and only after that is the server destroyed.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
  server_->Wait();
  server_.reset();
}

// Stopping here ends the calls before the members, among them the services gRPC points to, are
// destroyed; after an explicit Stop it does nothing.
GrpcServer::~GrpcServer() { Stop(); }

}  // namespace nb::service::grpc::server
