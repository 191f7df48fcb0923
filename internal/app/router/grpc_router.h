#pragma once
// The gRPC services of package core, each served by its provider. A provider
// builds on the generated service class and declares the methods it serves
// (provider::Rows); registration walks every service's descriptor in the
// generated pool and binds each declared method. A method without a row, or
// a row naming no method of its service, stops the start with both names.
// A service nobody provides is served by the generated default (every
// method answers UNIMPLEMENTED).

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "core/core.grpc.pb.h"
#include "internal/app/grpc/provider/frame.h"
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

// The services in the order the server registers them.
const std::vector<std::string>& RegistrationOrder();

class GrpcRouter final : public service::grpc::server::GrpcIRouter {
 public:
  // frame: the one every provider runs its methods in (built by the wiring
  // before the modules); without it no provider registers.
  explicit GrpcRouter(std::shared_ptr<const provider::Frame> frame = nullptr) : frame_(std::move(frame)) {}

  // P is one of the provider types above (the generated service class); impl
  // is the module's subclass of it, which declares its rows. A second
  // provider of the same service replaces the first.
  template <class P, class Impl>
  void Provide(std::shared_ptr<Impl> impl) {
    static_assert(std::is_base_of_v<P, Impl>);
    const provider::Rows* rows = nullptr;
    if constexpr (std::is_base_of_v<provider::Rows, Impl>) rows = impl.get();
    providers_[std::type_index(typeid(P))] = Entry{std::static_pointer_cast<P>(impl), rows};
  }

  // The frame every provider runs its methods in.
  const std::shared_ptr<const provider::Frame>& Frame() const { return frame_; }

  // Registers every service of core.proto in RegistrationOrder; fails on a
  // method without a row, a row without a method, a service the order does
  // not place, or providers without a frame.
  errors::Result<void> Register(service::grpc::server::Registrar& r) override;

 private:
  struct Entry {
    std::shared_ptr<void> impl;
    const provider::Rows* rows = nullptr;
  };
  std::map<std::type_index, Entry> providers_;
  std::shared_ptr<const provider::Frame> frame_;
};

}  // namespace nb::internal::app::router
