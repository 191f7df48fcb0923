// The peer contracts as registered: what a peer reads on the wire is the
// full method name and the field numbers, so those are what is checked.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/protos/protos.h"
#include "dataService/ds.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "report/report.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// "pkg.Service" -> its methods in declared order, as "Name:in>out" with
// "stream " marks.
std::vector<std::string> Methods(const std::string& service) {
  // The generated pool holds the files compiled into this program, so a lookup succeeds only if
  // the service's file was linked and registered.
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
  std::vector<std::string> out;
  // An unknown service gives an empty list, which then fails the comparison with a non-empty
  // expectation instead of crashing here.
  if (!s) return out;
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // For engine.PluginService this gives "Register:stream engine.FlowResponse>stream
    // engine.FlowRequest"; a unary method has neither mark, as in
    // "GetToken:api.TokenRequest>api.Response".
    out.push_back(m->name() + ":" + (m->client_streaming() ? "stream " : "") + m->input_type()->full_name() + ">" +
                  (m->server_streaming() ? "stream " : "") + m->output_type()->full_name());
  }
  return out;
}

TEST(PeerProtos, EveryFileIsRegistered) {
  // Linked counts the descriptor tables it names, nine of them, one for each entry of kFiles.
  // Calling it is also what keeps those objects in a statically linked test.
  EXPECT_EQ(nb::apiclient::protos::Linked(), 9);
  // Each path must match the registered name exactly, directory included: "dataService/ds.proto",
  // not "ds.proto".
  for (const char* f : nb::apiclient::protos::kFiles)
    EXPECT_TRUE(DescriptorPool::generated_pool()->FindFileByName(f)) << f;
}

TEST(PeerProtos, ServicesDeclareTheirMethodsInOrder) {
  // Asserted first, so that a file left out of the link stops the test here rather than showing up
  // as many empty method lists.
  ASSERT_EQ(nb::apiclient::protos::Linked(), 9);
  // Direction matters in these strings: RunStream takes driver.RunResult in and sends
  // driver.RunRequest out, so the side that opens the stream receives the requests and answers
  // with results. Swapping the two types would break the peers.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"spm.UserService", {"GetToken:api.TokenRequest>api.Response"}},
      {"spm.ProjectService",
       {"Query:api.QueryRequest>api.Response", "Get:api.GetOrDeleteRequest>api.Response",
        "Delete:api.GetOrDeleteRequest>api.Response", "Update:api.UpdateRequest>api.Response",
        "Replace:api.UpdateRequest>api.Response", "Create:api.CreateRequest>api.Response"}},
      {"spm.SettingService", {"Query:api.QueryRequest>api.Response"}},
      {"dataService.DataService", {"Proxy:dataService.Request>dataService.ProxyResponse"}},
      {"dataService.DataInterfaceService",
       {"Query:api.QueryRequest>api.Response", "Get:api.GetOrDeleteRequest>api.Response",
        "Delete:api.GetOrDeleteRequest>api.Response", "Update:api.UpdateRequest>api.Response",
        "Replace:api.UpdateRequest>api.Response", "Create:api.CreateRequest>api.Response",
        "CreateMany:api.CreateRequest>api.Response", "DeleteMany:api.QueryRequest>api.Response"}},
      {"engine.EngineService",
       {"Run:engine.RunRequest>engine.RunResponse", "Resume:engine.ResumeRequest>google.protobuf.Empty",
        "Fail:engine.FailRequest>google.protobuf.Empty"}},
      {"engine.PluginService",
       {"HealthCheck:engine.HealthCheckRequest>engine.HealthCheckResponse",
        "Register:stream engine.FlowResponse>stream engine.FlowRequest"}},
      {"flow.FlowService",
       {"Query:api.QueryRequest>api.Response", "Get:api.GetOrDeleteRequest>api.Response",
        "Update:api.UpdateRequest>api.Response", "BatchCreate:api.CreateRequest>api.Response",
        "Delete:api.GetOrDeleteRequest>api.Response", "Replace:api.UpdateRequest>api.Response"}},
      {"flow.FlowTriggerRecordService", {"Create:api.CreateRequest>api.Response"}},
      {"report.ReportCopyService",
       {"Query:api.QueryRequest>api.Response", "BatchCreate:api.CreateRequest>api.Response",
        "Update:api.UpdateRequest>api.Response", "Delete:api.GetOrDeleteRequest>api.Response",
        "Replace:api.UpdateRequest>api.Response"}},
      {"driver.DriverService",
       {"HealthCheck:driver.HealthCheckRequest>driver.HealthCheckResponse", "Event:driver.Request>driver.Response",
        "CommandLog:driver.Request>driver.Response", "UpdateTableData:driver.Request>driver.Response",
        "SchemaStream:stream driver.SchemaResult>stream driver.SchemaRequest",
        "StartStream:stream driver.StartResult>stream driver.StartRequest",
        "RunStream:stream driver.RunResult>stream driver.RunRequest",
        "WriteTagStream:stream driver.RunResult>stream driver.RunRequest",
        "BatchRunStream:stream driver.BatchRunResult>stream driver.BatchRunRequest",
        "DebugStream:stream driver.Debug>stream driver.Debug", "BatchCommand:api.CreateRequest>api.Response",
        "ChangeCommand:api.UpdateRequest>api.Response"}},
  };
  // Vector equality covers names, types, stream marks, order and length, so adding a method to one
  // of these services means extending its list above.
  for (const auto& [service, want] : cases) EXPECT_EQ(Methods(service), want) << service;
  // For this service and the next the number of methods alone is checked; a renamed method would
  // pass.
  EXPECT_EQ(Methods("report.ReportService").size(), 7u);
  EXPECT_EQ(Methods("flow.FlowTaskService").size(), 7u);
  // Two missing services would compare equal as empty lists, but the table above already requires
  // DataInterfaceService to have its eight methods.
  EXPECT_EQ(Methods("dataService.DataGroupService"), Methods("dataService.DataInterfaceService"));
}

TEST(PeerProtos, FieldsKeepTheirNumbersAndTypes) {
  ASSERT_EQ(nb::apiclient::protos::Linked(), 9);
  struct Case {
    std::string message, field;
    int number;
    FieldDescriptor::Type type;
  };
  // The wire carries the field number and not the name, so a renumbered field would be skipped or
  // misread by a peer built with the old number. The type matters too: TYPE_STRING and TYPE_BYTES
  // share a wire format, yet proto3 requires valid UTF-8 in a string.
  const std::vector<Case> cases = {
      {"dataService.ProxyResponse", "http_code", 7, FieldDescriptor::TYPE_INT32},
      {"dataService.ProxyResponse", "headers", 8, FieldDescriptor::TYPE_BYTES},
      {"dataService.Request", "data", 2, FieldDescriptor::TYPE_BYTES},
      {"engine.RunRequest", "config", 2, FieldDescriptor::TYPE_STRING},
      {"engine.RunRequest", "element", 3, FieldDescriptor::TYPE_BYTES},
      {"engine.RunRequest", "variables", 4, FieldDescriptor::TYPE_BYTES},
      {"engine.FailRequest", "errorMessage", 4, FieldDescriptor::TYPE_STRING},
      {"engine.FlowRequest", "config", 6, FieldDescriptor::TYPE_BYTES},
      {"driver.Request", "project", 1, FieldDescriptor::TYPE_STRING},
      {"driver.Request", "data", 4, FieldDescriptor::TYPE_BYTES},
      {"driver.BatchRunRequest", "id", 3, FieldDescriptor::TYPE_STRING},
      {"warning.QueryWarningRequest", "archive", 2, FieldDescriptor::TYPE_STRING},
  };
  for (const auto& c : cases) {
    const auto* m = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    // Fatal, because the lookup answers null for an unknown message and the next statement
    // dereferences it. The same holds for the field below.
    ASSERT_TRUE(m) << c.message;
    const auto* f = m->FindFieldByName(c.field);
    ASSERT_TRUE(f) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.message << "." << c.field;
    EXPECT_EQ(f->type(), c.type) << c.message << "." << c.field;
  }
  // The table above pins project to 1 and data to 4. With a count of two those are all the fields,
  // and numbers 2 and 3 stay unused, so a new field that takes either number fails here.
  const auto* req = DescriptorPool::generated_pool()->FindMessageTypeByName("driver.Request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->field_count(), 2);
  EXPECT_TRUE(req->FindFieldByNumber(2) == nullptr && req->FindFieldByNumber(3) == nullptr);
  // field(2) is a zero-based position in declaration order, so this is the third declared field,
  // whatever its number; FindFieldByNumber is the lookup by number.
  EXPECT_TRUE(DescriptorPool::generated_pool()->FindMessageTypeByName("driver.BatchRunRequest")->field(2)->is_repeated());
  // The JSON name is what protobuf's JSON printer writes by default: http_code on the proto side
  // becomes httpCode in JSON.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName("dataService.ProxyResponse")->FindFieldByName("http_code")->json_name(), "httpCode");
  // the nested enums the engine and the driver answer with
  EXPECT_EQ(engine::HealthCheckResponse::SERVICE_UNKNOWN, 3);
  // Enums travel as their numbers, so inserting a value ahead of these and shifting them would
  // change what a peer understands.
  EXPECT_EQ(driver::Error::Health, 6);
  EXPECT_EQ(engine::Error::Debug, 5);
}

}  // namespace
