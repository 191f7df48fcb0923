#pragma once
// One connection to a peer service named by its discovery name: the
// instances come from the discovery, each with a channel of its own; every
// call picks one of those its node filter keeps, in smooth weighted
// rotation, and runs with the connection's deadline.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/discovery.h"
#include "apiclient/conn/filter.h"
#include "errors/errors.h"

namespace nb::apiclient::conn {

// Outgoing call metadata, keys in lower case.
using MD = std::map<std::string, std::string>;

// The per-call credential: (full method, the call's metadata) -> entries to
// add, or the error that fails the call without sending it (Unauthenticated).
using Credential = std::function<nb::errors::Result<MD>(const std::string& method, const MD& outgoing)>;

struct DialOptions {
  Credential PerCall;  // none: nothing added
};

inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::chrono::seconds kWatchTimeout{10};

// One open bidirectional stream: Send one message, Recv the next (false at
// the end of the stream or on failure), CloseSend ends the sending side,
// Finish gives the call's status; Context gives headers, trailers and
// cancellation.
template <class W, class R>
class Stream {
 public:
  bool Send(const W& m) { return rw_->Write(m); }
  bool Recv(R* m) { return rw_->Read(m); }
  bool CloseSend() { return rw_->WritesDone(); }
  grpc::Status Finish() { return rw_->Finish(); }
  grpc::ClientContext& Context() { return *ctx_; }

 private:
  friend class Conn;
  Stream() = default;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw_;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One unary call of method ("/pkg.Service/Method") with exactly md as its
  // metadata (plus what the credential adds). Waits for a first instance
  // until the deadline (the connection's, or the caller's own `at` when that
  // comes first); none kept by the filter: UNAVAILABLE at once; an
  // exception inside the call: INTERNAL.
  template <class Req, class Resp>
  grpc::Status Unary(const std::string& method, const MD& md, const Req& req, Resp* resp,
                     std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
    return call(method, md, at, [&](grpc::ChannelInterface* ch, grpc::ClientContext* ctx) {
      grpc::internal::RpcMethod m(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
      return grpc::internal::BlockingUnaryCall<Req, Resp, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
          ch, m, ctx, req, resp);
    });
  }

  // A bidirectional stream of method with md as its metadata (plus what the
  // credential adds): W the messages sent, R those received. The stream has
  // no deadline of its own (it lives as long as its holder keeps it); only
  // the wait for a first instance is bounded by the connection's deadline.
  template <class W, class R>
  nb::errors::Result<std::unique_ptr<Stream<W, R>>> OpenStream(const std::string& method, const MD& md) {
    auto st = std::unique_ptr<Stream<W, R>>(new Stream<W, R>());
    st->ctx_ = std::make_unique<grpc::ClientContext>();
    if (auto s = open(method, md, *st->ctx_, st->channel_); !s.ok())
      return nb::errors::Err(nb::errors::New(s.error_message()));
    grpc::internal::RpcMethod m(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
    st->rw_.reset(grpc::internal::ClientReaderWriterFactory<W, R>::Create(st->channel_.get(), m, st->ctx_.get()));
    return st;
  }
  std::chrono::seconds Timeout() const { return timeout_; }
  const std::string& Service() const { return service_; }
  // The nodes known now (after the last usable update).
  std::vector<Node> Nodes() const;
  // True while every call fails at once for want of an instance: the
  // discovery answered and has listed none yet, or the connection is
  // closed. A listing with an instance, on any process, ends it here too.
  bool Unlisted() const;
  // Stops following the discovery and drops the channels; later calls fail.
  nb::errors::Result<void> Close();

  struct State;

 private:
  friend nb::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string&, const config::Config&,
                                                         std::shared_ptr<Discovery>, DialOptions);
  Conn(std::string service, MD filter, std::chrono::seconds timeout, DialOptions opts);
  grpc::Status call(const std::string& method, const MD& md, std::optional<std::chrono::system_clock::time_point> at,
                    const std::function<grpc::Status(grpc::ChannelInterface*, grpc::ClientContext*)>& send);
  // The instance a call goes to (by the filter and the rotation).
  grpc::Status pick(const std::string& method, std::chrono::system_clock::time_point deadline,
                    std::shared_ptr<grpc::Channel>& channel);
  grpc::Status addMetadata(const std::string& method, const MD& md, grpc::ClientContext& ctx);
  grpc::Status open(const std::string& method, const MD& md, grpc::ClientContext& ctx,
                    std::shared_ptr<grpc::Channel>& channel);

  std::string service_;
  NodeFilter filter_;
  std::chrono::seconds timeout_;
  DialOptions opts_;
  // What discovery updates: held apart from the connection, so that an
  // update running while the connection goes never stops its own watch.
  std::shared_ptr<State> st_;
  std::mutex sub_mu_;
  std::shared_ptr<Subscription> sub_;
};

// Dials service through registry: the filter is the service's own metadata
// in cfg.Services when it has a key, else cfg.Metadata; the deadline of each
// call is cfg.Timeout seconds (0: 60). Fails only when the discovery cannot
// follow the service within 10 s.
nb::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service, const config::Config& cfg,
                                                 std::shared_ptr<Discovery> registry, DialOptions opts = {});

// "host:port" of a "grpc://host:port[/...]" endpoint, or "" for other schemes.
std::string GrpcAddress(const std::string& endpoint);

}  // namespace nb::apiclient::conn
