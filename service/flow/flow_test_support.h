#pragma once
// The flow engine and the tenant service (for the service token) on one
// local gRPC server, reached through the peer facade: what the triggers'
// tests start their flows on.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/client/client.h"
#include "apiclient/conn/discovery.h"
#include "engine/engine.grpc.pb.h"
#include "json/json.h"
#include "spm/spm.grpc.pb.h"

namespace nb::service::flow::testsupport {

class LocalPeers {
 public:
  struct Engine final : ::engine::EngineService::Service {
    std::mutex mu;
    std::vector<::engine::RunRequest> runs;
    std::map<std::string, std::string> md;  // of the last run
    grpc::Status Run(grpc::ServerContext* ctx, const ::engine::RunRequest* r, ::engine::RunResponse* res) override {
      std::lock_guard l(mu);
      runs.push_back(*r);
      md.clear();
      for (const auto& [k, v] : ctx->client_metadata())
        md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      res->set_job("j1");
      return grpc::Status::OK;
    }
  };
  struct Tokens final : ::spm::UserService::Service {
    grpc::Status GetToken(grpc::ServerContext*, const ::api::TokenRequest*, ::api::Response* res) override {
      res->set_status(true);
      res->set_result(R"({"accessToken":"svc","expiresAt":4102444800})");
      return grpc::Status::OK;
    }
  };

  ::testing::AssertionResult Start() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&engine);
    b.RegisterService(&tokens_);
    server_ = b.BuildAndStart();
    if (!server_) return ::testing::AssertionFailure() << "the local peers do not start";
    auto reg = std::make_shared<apiclient::conn::StaticDiscovery>();
    for (const char* name : {"spm", "flow-engine"})
      reg->Set(name, {{"i", name, "v", {}, {"grpc://127.0.0.1:" + std::to_string(port_)}}});
    auto built = apiclient::NewClientOver(reg, {.Type = "tenant", .Timeout = 5});
    if (!built) return ::testing::AssertionFailure() << built.error().Error();
    peers = built->first;
    return ::testing::AssertionSuccess();
  }
  // The peers stop answering: calls after it fail.
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  ~LocalPeers() { Stop(); }

  // The ids of the started flows, in start order.
  std::vector<std::string> Started() {
    std::vector<std::string> out;
    for (const auto& r : Runs()) out.push_back(Element(r)["id"].get_string().value_or("?"));
    return out;
  }
  // The start element and the trigger data of the last start of a flow.
  json::Value ElementOf(const std::string& flowId) { return Last(flowId).first; }
  json::Value DataOf(const std::string& flowId) { return Last(flowId).second; }

  Engine engine;
  std::shared_ptr<apiclient::Client> peers;

 private:
  std::vector<::engine::RunRequest> Runs() {
    std::lock_guard l(engine.mu);
    return engine.runs;
  }
  static json::Value Element(const ::engine::RunRequest& r) { return json::Parse(r.element()).value_or(json::Value()); }
  std::pair<json::Value, json::Value> Last(const std::string& flowId) {
    std::pair<json::Value, json::Value> out;
    for (const auto& r : Runs()) {
      json::Value e = Element(r);
      if (e["id"].get_string() != flowId) continue;
      json::Value vars = json::Parse(r.variables()).value_or(json::Value());
      out = {e, vars[flowId]};
    }
    return out;
  }

  Tokens tokens_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace nb::service::flow::testsupport
