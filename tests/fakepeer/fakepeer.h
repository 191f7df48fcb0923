#pragma once
// Fake peer services for the end-to-end suites: one local gRPC server that
// answers the calls the core makes on the tenant, flow, flow-engine,
// warning and data services, registered in the test etcd under those names
// with metadata and a 15 s lease. Every call is journaled (method, call
// metadata, the request's JSON fields) in memory and, when a path is given,
// as JSON lines. Replies can be scripted to fail (status false with a code
// and detail, a transport error) or to wait first.
//
// These are fakes of the peers' contracts as the core uses them, nothing more.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataService/ds.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "json/json.h"
#include "service/etcd/etcd.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace nb::tests::fakepeer {

struct Call {
  std::string method;
  std::map<std::string, std::string> md;
  std::map<std::string, std::string> fields;  // request fields by name (bytes as sent)
};

// How one method answers next.
struct Script {
  bool fail = false;  // status false
  int code = 0;
  std::string info, detail;
  bool transport = false;  // a gRPC error instead of a reply
  bool hold = false;  // a peer that never answers: the reply waits until the fake stops
};

class Peers {
 public:
  std::mutex mu;
  std::vector<Call> journal;
  std::map<std::string, Script> scripts;                 // by full method
  std::map<std::string, std::string> flowsByType;        // "project|type" -> JSON list of flows
  std::map<std::string, std::string> rulesByProject;     // project -> JSON list of rules
  std::map<std::string, std::string> proxyBody;          // "project|key" -> body
  std::string tokenJSON = R"({"accessToken":"svc-token","tokenType":"Bearer","expiresAt":4102444800})";
  std::string journalPath;  // JSON lines, when set

  Peers() {
    user_.p = flow_.p = engine_.p = rules_.p = data_.p = this;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : std::initializer_list<grpc::Service*>{&user_, &flow_, &engine_, &rules_, &data_})
      b.RegisterService(s);
    server_ = b.BuildAndStart();
  }
  ~Peers() { Stop(); }
  bool Up() const { return server_ != nullptr; }
  // How many calls of a held method are waiting now (mu held).
  int Held() const { return held_; }
  std::string Endpoint() const { return "grpc://127.0.0.1:" + std::to_string(port_); }
  void Stop() {
    {
      std::lock_guard l(mu);
      stopping_ = true;
    }
    stopping_cv_.notify_all();
    Deregister();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }

  // Registers the server under each name with md, on a lease of 15 s kept alive.
  errors::Result<void> Register(std::shared_ptr<service::etcd::Client> etcd, const std::string& id,
                                const std::vector<std::string>& names, const std::map<std::string, std::string>& md) {
    etcd_ = etcd;
    auto lease = etcd->Grant(15);
    NB_TRY(lease);
    auto keeper = etcd->KeepAlive(*lease);
    NB_TRY(keeper);
    keeper_ = *keeper;
    lease_ = *lease;
    for (const auto& name : names) {
      json::Map meta;
      for (const auto& [k, v] : md) meta[k] = json::Value(v);
      json::Map entry{{"id", json::Value(id)},
                      {"name", json::Value(name)},
                      {"version", json::Value("fake")},
                      {"metadata", json::Value(meta)},
                      {"endpoints", json::Value(json::Array{json::Value(Endpoint())})}};
      auto text = json::Marshal(entry);
      NB_TRY(text);
      std::string key = "/microservices/" + name + "/" + id;
      NB_TRY(etcd->Put(key, *text, *lease));
      keys_.push_back(key);
    }
    return {};
  }
  void Deregister() {
    if (!etcd_) return;
    if (keeper_) keeper_->Stop();
    for (const auto& k : keys_)
      if (auto r = etcd_->Delete(k); !r) {
      }
    if (lease_)
      if (auto r = etcd_->Revoke(lease_); !r) {
      }
    keys_.clear();
    etcd_.reset();
    lease_ = 0;
  }

  std::vector<Call> Calls(const std::string& method) {
    std::lock_guard l(mu);
    std::vector<Call> out;
    for (const auto& c : journal)
      if (c.method == method) out.push_back(c);
    return out;
  }

 private:
  // Notes the call; the scripted failure as a status (OK: answer normally).
  grpc::Status note(grpc::ServerContext* ctx, const std::string& method, std::map<std::string, std::string> fields,
                    ::api::Response* res) {
    Script s;
    {
      std::lock_guard l(mu);
      Call c{method, {}, std::move(fields)};
      for (const auto& [k, v] : ctx->client_metadata())
        c.md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      journal.push_back(c);
      if (!journalPath.empty()) {
        json::Map line{{"method", json::Value(method)}};
        json::Map md, fs;
        for (const auto& [k, v] : c.md) md[k] = json::Value(v);
        for (const auto& [k, v] : c.fields) fs[k] = json::Value(v);
        line["metadata"] = json::Value(md);
        line["fields"] = json::Value(fs);
        std::ofstream(journalPath, std::ios::app) << json::Marshal(line).value_or("{}") << "\n";
      }
      if (auto it = scripts.find(method); it != scripts.end()) s = it->second;
    }
    if (s.hold) {
      std::unique_lock l(mu);
      ++held_;
      stopping_cv_.wait(l, [&] { return stopping_; });
      --held_;
    }
    if (s.transport) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted transport failure");
    if (res) {
      res->set_status(!s.fail);
      res->set_code(s.code);
      res->set_info(s.info);
      res->set_detail(s.detail);
    }
    return grpc::Status::OK;
  }
  // The project's rules as a list (mu held).
  json::Array rulesOf(const std::string& project) {
    auto it = rulesByProject.find(project);
    if (it == rulesByProject.end()) return {};
    auto v = json::Parse(it->second);
    return v && v->if_list() ? *v->if_list() : json::Array{};
  }
  static std::string project(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("x-request-project");
    return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
  }

  struct User final : ::spm::UserService::Service {
    Peers* p = nullptr;
    grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/spm.UserService/GetToken", {{"ak", r->ak()}, {"sk", r->sk()}}, res);
      std::lock_guard l(p->mu);
      if (st.ok() && res->status()) res->set_result(p->tokenJSON);
      return st;
    }
  };
  struct Flow final : ::flow::FlowService::Service {
    Peers* p = nullptr;
    grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/flow.FlowService/Query", {{"query", r->query()}}, res);
      if (!st.ok() || !res->status()) return st;
      // flows by "type" of the query's filter
      std::string type;
      if (auto q = json::Parse(r->query()))
        if (const json::Value* f = q->find("filter"))
          if (const json::Value* t = f->find("type"); t && t->if_string()) type = *t->if_string();
      std::lock_guard l(p->mu);
      auto it = p->flowsByType.find(project(ctx) + "|" + type);
      res->set_result(it == p->flowsByType.end() ? "[]" : it->second);
      return st;
    }
    grpc::Status Update(grpc::ServerContext* ctx, const ::api::UpdateRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/flow.FlowService/Update", {{"id", r->id()}, {"data", r->data()}}, res);
      if (st.ok()) res->set_result("{}");
      return st;
    }
  };
  struct Engine final : ::engine::EngineService::Service {
    Peers* p = nullptr;
    grpc::Status Run(grpc::ServerContext* ctx, const ::engine::RunRequest* r, ::engine::RunResponse* res) override {
      ::api::Response ignored;
      auto st = p->note(ctx, "/engine.EngineService/Run",
                        {{"projectId", r->projectid()}, {"config", r->config()}, {"element", r->element()},
                         {"variables", r->variables()}},
                        &ignored);
      res->set_job("job-" + std::to_string(p->journal.size()));
      return st;
    }
  };
  struct Rules final : ::warning::RuleService::Service {
    Peers* p = nullptr;
    grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/warning.RuleService/Query", {{"query", r->query()}}, res);
      if (!st.ok() || !res->status()) return st;
      std::lock_guard l(p->mu);
      auto it = p->rulesByProject.find(project(ctx));
      res->set_result(it == p->rulesByProject.end() ? "[]" : it->second);
      return st;
    }
    // The writes change the project's list as a rule service would.
    grpc::Status BatchCreate(grpc::ServerContext* ctx, const ::api::CreateRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/warning.RuleService/BatchCreate", {{"data", r->data()}}, res);
      if (!st.ok() || !res->status()) return st;
      std::lock_guard l(p->mu);
      json::Array held = p->rulesOf(project(ctx));
      if (auto added = json::Parse(r->data()); added && added->if_list())
        for (const auto& e : *added->if_list()) held.push_back(e);
      p->rulesByProject[project(ctx)] = json::MarshalValue(json::Value::List(std::move(held))).value_or("[]");
      res->set_result("{}");
      return st;
    }
    grpc::Status Replace(grpc::ServerContext* ctx, const ::api::UpdateRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/warning.RuleService/Replace", {{"id", r->id()}, {"data", r->data()}}, res);
      if (!st.ok() || !res->status()) return st;
      std::lock_guard l(p->mu);
      json::Array held;
      for (auto& e : p->rulesOf(project(ctx)))
        held.push_back(e["id"].get_string().value_or("") == r->id() ? json::Parse(r->data()).value_or(e) : e);
      p->rulesByProject[project(ctx)] = json::MarshalValue(json::Value::List(std::move(held))).value_or("[]");
      res->set_result("{}");
      return st;
    }
    grpc::Status Delete(grpc::ServerContext* ctx, const ::api::GetOrDeleteRequest* r, ::api::Response* res) override {
      auto st = p->note(ctx, "/warning.RuleService/Delete", {{"id", r->id()}}, res);
      if (!st.ok() || !res->status()) return st;
      std::lock_guard l(p->mu);
      json::Array held;
      for (auto& e : p->rulesOf(project(ctx)))
        if (e["id"].get_string().value_or("") != r->id()) held.push_back(e);
      p->rulesByProject[project(ctx)] = json::MarshalValue(json::Value::List(std::move(held))).value_or("[]");
      res->set_result("{}");
      return st;
    }
  };
  struct Data final : ::dataService::DataService::Service {
    Peers* p = nullptr;
    grpc::Status Proxy(grpc::ServerContext* ctx, const ::dataService::Request* r,
                       ::dataService::ProxyResponse* res) override {
      ::api::Response head;
      auto st = p->note(ctx, "/dataService.DataService/Proxy", {{"key", r->key()}, {"data", r->data()}}, &head);
      res->set_status(head.status());
      res->set_code(head.code());
      res->set_detail(head.detail());
      if (st.ok() && head.status()) {
        std::lock_guard l(p->mu);
        auto it = p->proxyBody.find(project(ctx) + "|" + r->key());
        res->set_http_code(200);
        res->set_result(it == p->proxyBody.end() ? "{}" : it->second);
      }
      return st;
    }
  };

  User user_;
  Flow flow_;
  Engine engine_;
  Rules rules_;
  Data data_;
  int port_ = 0;
  bool stopping_ = false;
  int held_ = 0;
  std::condition_variable stopping_cv_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<service::etcd::Client> etcd_;
  std::shared_ptr<service::etcd::LeaseKeeper> keeper_;
  std::int64_t lease_ = 0;
  std::vector<std::string> keys_;
};

}  // namespace nb::tests::fakepeer
