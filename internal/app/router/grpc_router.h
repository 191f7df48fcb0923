#pragma once
// The gRPC services of package core, each served by its provider. A provider
// builds on the generated service class; a method it does not override answers
// UNIMPLEMENTED.

#include <map>
#include <memory>
#include <typeindex>

#include "core/core.grpc.pb.h"
#include "service/grpc/server/server.h"

namespace nb::internal::app::router {

using AppProvider = ::core::AppService::Service;
using UserProvider = ::core::UserService::Service;
using LogProvider = ::core::LogService::Service;
using TableSchemaProvider = ::core::TableSchemaService::Service;
using TableRecordProvider = ::core::TableRecordService::Service;
using TableDataProvider = ::core::TableDataService::Service;
using CatalogProvider = ::core::CatalogService::Service;
using DeptProvider = ::core::DeptService::Service;
using DataProvider = ::core::DataQueryService::Service;
using MessageProvider = ::core::MessageService::Service;
using RoleProvider = ::core::RoleService::Service;
using SettingProvider = ::core::SettingService::Service;
using SystemVariableProvider = ::core::SystemVariableService::Service;
using BackupProvider = ::core::BackupService::Service;

// Modules hand their providers over with Provide; a service nobody provides
// is served by its generated default. The server shares ownership of every
// provider it calls.
class GrpcRouter final : public service::grpc::server::GrpcIRouter {
 public:
  // P is one of the provider types above (the generated service class); impl
  // is the module's subclass of it. A second provider of the same service
  // replaces the first.
  template <class P>
  void Provide(std::shared_ptr<P> impl) {
    providers_[std::type_index(typeid(P))] = std::move(impl);
  }
  // The provider serving P: the one provided, or a default one.
  template <class P>
  std::shared_ptr<P> Get() const {
    if (auto it = providers_.find(std::type_index(typeid(P))); it != providers_.end())
      return std::static_pointer_cast<P>(it->second);
    return std::make_shared<P>();
  }

  // Registers every service and method of core.proto, in its order; never fails.
  errors::Result<void> Register(service::grpc::server::Registrar& r) override;

 private:
  std::map<std::type_index, std::shared_ptr<void>> providers_;
};

}  // namespace nb::internal::app::router
