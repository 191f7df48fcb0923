#pragma once
// The client facade to the platform's other services, as the core's logic
// calls it: requests and replies carry JSON text (the query option, the
// record or list to write), replies the service's count and JSON result.
//
// Only the warning rules have a real client yet; every other call of the
// facade the wiring builds fails with "获取客户端错误,%s" until its service
// client exists.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"

namespace nb::apiclient {

namespace warning {
class RuleClient;
}

struct Reply {
  std::int64_t count = 0;
  std::string result;  // the reply's JSON result
};

class Client {
 public:
  using Ctx = nb::logger::Context;
  using R = nb::errors::Result<Reply>;
  virtual ~Client() = default;

  // flow service
  virtual R GetFlow(const Ctx& ctx, std::string_view project, std::string_view id) = 0;
  virtual R QueryFlow(const Ctx& ctx, std::string_view project, const std::string& query) = 0;
  virtual R UpdateFlow(const Ctx& ctx, std::string_view project, std::string_view id, const std::string& data) = 0;
  virtual R BatchCreateFlow(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  // flow engine
  virtual R QueryFlowTask(const Ctx& ctx, std::string_view project, const std::string& query) = 0;
  virtual R CreateFlowTask(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R BatchCreateFlowTask(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R CreateFlowTriggerRecord(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  // warning service
  virtual R QueryRule(const Ctx& ctx, std::string_view project, const std::string& query) = 0;
  virtual R BatchCreateRule(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R QueryWarn(const Ctx& ctx, std::string_view project, std::string_view token, std::string_view archive,
                      const std::string& query) = 0;
  // one warning by id, live (archive "") or archived
  virtual R GetWarn(const Ctx& ctx, std::string_view project, std::string_view archive, std::string_view id) = 0;
  virtual R CreateWarn(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R BatchCreateWarn(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  // report service
  virtual R QueryReport(const Ctx& ctx, std::string_view project, const std::string& query) = 0;
  virtual R CreateReport(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R BatchCreateReport(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
  virtual R QueryReportCopy(const Ctx& ctx, std::string_view project, const std::string& query) = 0;
  virtual R BatchCreateReportCopy(const Ctx& ctx, std::string_view project, const std::string& data) = 0;
};

// The facade while the service clients are missing: the rule query goes to
// the rule client when one is given; every other call fails with
// "获取客户端错误,%s" naming the service.
class PendingClient : public Client {
 public:
  explicit PendingClient(std::shared_ptr<warning::RuleClient> rules = nullptr) : rules_(std::move(rules)) {}

  R GetFlow(const Ctx&, std::string_view, std::string_view) override { return missing("flow"); }
  R QueryFlow(const Ctx&, std::string_view, const std::string&) override { return missing("flow"); }
  R UpdateFlow(const Ctx&, std::string_view, std::string_view, const std::string&) override { return missing("flow"); }
  R BatchCreateFlow(const Ctx&, std::string_view, const std::string&) override { return missing("flow"); }
  R QueryFlowTask(const Ctx&, std::string_view, const std::string&) override { return missing("flowEngine"); }
  R CreateFlowTask(const Ctx&, std::string_view, const std::string&) override { return missing("flowEngine"); }
  R BatchCreateFlowTask(const Ctx&, std::string_view, const std::string&) override { return missing("flowEngine"); }
  R CreateFlowTriggerRecord(const Ctx&, std::string_view, const std::string&) override {
    return missing("flowEngine");
  }
  R QueryRule(const Ctx& ctx, std::string_view project, const std::string& query) override;
  R BatchCreateRule(const Ctx&, std::string_view, const std::string&) override { return missing("warning"); }
  R QueryWarn(const Ctx&, std::string_view, std::string_view, std::string_view, const std::string&) override {
    return missing("warning");
  }
  R GetWarn(const Ctx&, std::string_view, std::string_view, std::string_view) override { return missing("warning"); }
  R CreateWarn(const Ctx&, std::string_view, const std::string&) override { return missing("warning"); }
  R BatchCreateWarn(const Ctx&, std::string_view, const std::string&) override { return missing("warning"); }
  R QueryReport(const Ctx&, std::string_view, const std::string&) override { return missing("report"); }
  R CreateReport(const Ctx&, std::string_view, const std::string&) override { return missing("report"); }
  R BatchCreateReport(const Ctx&, std::string_view, const std::string&) override { return missing("report"); }
  R QueryReportCopy(const Ctx&, std::string_view, const std::string&) override { return missing("report"); }
  R BatchCreateReportCopy(const Ctx&, std::string_view, const std::string&) override { return missing("report"); }

 private:
  static R missing(std::string_view service);
  std::shared_ptr<warning::RuleClient> rules_;
};

}  // namespace nb::apiclient
