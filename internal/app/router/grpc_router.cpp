/*
 * Binds the gRPC methods declared in core/core.proto to the objects that serve them, holding the
 * descriptor, the generated handlers and the providers' rows against each other. Register first
 * compares the declared services with RegistrationOrder, then walks that order, takes the provided
 * object or a generated default for each service, and binds method by method. The handler table is
 * keyed by service full name, the providers by the type of the generated service class; the type
 * kept in each table entry links the two. Providers have to be added before Register runs, and the
 * first mismatch ends it with an error.
 */
#include "internal/app/router/grpc_router.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <functional>
#include <set>

namespace nb::internal::app::router {

namespace srv = service::grpc::server;

namespace {

enum class Kind { Unary, ClientStream, ServerStream, Bidi };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Unary: return "unary";
    case Kind::ClientStream: return "client stream";
    case Kind::ServerStream: return "server stream";
    case Kind::Bidi: return "bidirectional stream";
  }
  return "";
}

// Both flags are tested together first, since a bidirectional method also meets each single test
// and would be taken for a one-way stream.
Kind KindOf(const google::protobuf::MethodDescriptor& m) {
  if (m.client_streaming() && m.server_streaming()) return Kind::Bidi;
  if (m.client_streaming()) return Kind::ClientStream;
  if (m.server_streaming()) return Kind::ServerStream;
  return Kind::Unary;
}

// How one generated method is bound to its provider object.
struct Binder {
  Kind kind;
  // The pointer must hold the generated class of the same service: the bound code casts it back
  // statically, with no check at run time.
  std::function<void(srv::ChainedService&, const std::shared_ptr<void>&)> bind;
};
struct ServiceBinders {
  std::type_index type;
  std::function<std::shared_ptr<void>()> makeDefault;
  std::map<std::string, Binder> methods;
};

// The generated code's side of every method of core.proto, by service full
// name: request type, answer type and stream kind come with the member.
const std::map<std::string, ServiceBinders>& Generated() {
  static const std::map<std::string, ServiceBinders> kAll = [] {
    std::map<std::string, ServiceBinders> out;
// In the include, a service's own entry has to precede its methods, because at() throws for a name
// not yet in the map.
#define NB_GRPC_SERVICE(pkg, S)                                                                     \
  out.emplace(#pkg "." #S, ServiceBinders{std::type_index(typeid(::pkg::S::Service)),               \
                                          [] { return std::shared_ptr<void>(std::make_shared<::pkg::S::Service>()); }, \
                                          {}});
// The member pointer names a virtual method of the generated class, so a call through it reaches
// the provider's override where there is one.
#define NB_GRPC_BIND(pkg, S, M, K, Fn)                                                               \
  out.at(#pkg "." #S).methods.emplace(                                                               \
      #M, Binder{K, [](srv::ChainedService& s, const std::shared_ptr<void>& p) {                     \
                   s.Fn(#M, std::static_pointer_cast<::pkg::S::Service>(p), &::pkg::S::Service::M); \
                 }});
#define NB_GRPC_UNARY(pkg, S, M) NB_GRPC_BIND(pkg, S, M, Kind::Unary, Unary)
#define NB_GRPC_CLIENT_STREAM(pkg, S, M) NB_GRPC_BIND(pkg, S, M, Kind::ClientStream, ClientStream)
#define NB_GRPC_SERVER_STREAM(pkg, S, M) NB_GRPC_BIND(pkg, S, M, Kind::ServerStream, ServerStream)
#include "core/core_methods.inc"
#undef NB_GRPC_SERVICE
#undef NB_GRPC_BIND
#undef NB_GRPC_UNARY
#undef NB_GRPC_CLIENT_STREAM
#undef NB_GRPC_SERVER_STREAM
    return out;
  }();
  return kAll;
}

errors::ResponseError Refused(const std::string& what) { return errors::New("gRPC registration: " + what); }

}  // namespace

const std::vector<std::string>& RegistrationOrder() {
  static const std::vector<std::string> kOrder{
      "core.AppService",      "core.UserService",    "core.LogService",     "core.TableSchemaService",
      "core.TableRecordService", "core.TableDataService", "core.CatalogService", "core.DeptService",
      "core.DataQueryService", "core.MessageService", "core.RoleService",    "core.SettingService",
      "core.SystemVariableService", "core.BackupService"};
  return kOrder;
}

errors::Result<void> GrpcRouter::Register(srv::Registrar& r) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("core/core.proto");
  if (!file) return errors::Err(Refused("core/core.proto is not in the descriptor pool"));
  const auto& order = RegistrationOrder();
  // This catches a service added to the proto but not to the order; the loop below would pass over
  // it silently.
  for (int i = 0; i < file->service_count(); ++i)
    if (std::find(order.begin(), order.end(), file->service(i)->full_name()) == order.end())
      return errors::Err(Refused("service " + file->service(i)->full_name() + " has no place in the order"));
  if (!providers_.empty() && !frame_) return errors::Err(Refused("the provider frame was not set up"));

  const auto& generated = Generated();
  for (const auto& name : order) {
    // A file descriptor looks services up by their short name: "core.AppService" is cut after the
    // dot to "AppService".
    const auto* desc = file->FindServiceByName(name.substr(name.find('.') + 1));
    if (!desc) return errors::Err(Refused("service " + name + " is not declared"));
    auto g = generated.find(name);
    if (g == generated.end()) return errors::Err(Refused("service " + name + " has no generated code"));
    const ServiceBinders& binders = g->second;

    std::shared_ptr<void> impl;
    std::set<std::string> rows;
    bool provided = false;
    if (auto p = providers_.find(binders.type); p != providers_.end()) {
      if (!p->second.rows) return errors::Err(Refused("the provider of " + name + " declares no rows"));
      // Provide stored the pointer as the generated class before erasing its type, so the cast in
      // the binder gets back the same type.
      impl = p->second.impl;
      for (auto& m : p->second.rows->Methods()) rows.insert(std::move(m));
      provided = true;
    } else {
      impl = binders.makeDefault();
    }

    auto& svc = r.Service(name);
    std::set<std::string> declared;
    for (int j = 0; j < desc->method_count(); ++j) {
      const auto& m = *desc->method(j);
      declared.insert(m.name());
      auto b = binders.methods.find(m.name());
      if (b == binders.methods.end() || b->second.kind != KindOf(m))
        return errors::Err(Refused("method " + m.name() + " of " + name + " (" + KindName(KindOf(m)) +
                                   ") has no generated handler of its kind"));
      // A generated default has no rows to compare, so the check is limited to provided services.
      if (provided && !rows.count(m.name()))
        return errors::Err(Refused("method " + m.name() + " of " + name + " has no row in its provider"));
      b->second.bind(svc, impl);
    }
    // The reverse check waits until the method loop has filled declared. Bindings already made in
    // r are not undone on a refusal.
    for (const auto& row : rows)
      if (!declared.count(row))
        return errors::Err(Refused("row " + row + " of the provider of " + name + " names no method of it"));
  }
  return {};
}

}  // namespace nb::internal::app::router
