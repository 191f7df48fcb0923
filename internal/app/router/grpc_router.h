#pragma once
// The gRPC services of package core, each served by its provider. A provider
// builds on the generated service class; a method it does not override answers
// UNIMPLEMENTED.

#include <memory>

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

class GrpcRouter final : public service::grpc::server::GrpcIRouter {
 public:
  std::shared_ptr<AppProvider> AppProvider_ = std::make_shared<AppProvider>();
  std::shared_ptr<UserProvider> UserProvider_ = std::make_shared<UserProvider>();
  std::shared_ptr<LogProvider> LogProvider_ = std::make_shared<LogProvider>();
  std::shared_ptr<TableSchemaProvider> TableSchemaProvider_ = std::make_shared<TableSchemaProvider>();
  std::shared_ptr<TableRecordProvider> TableRecordProvider_ = std::make_shared<TableRecordProvider>();
  std::shared_ptr<TableDataProvider> TableDataProvider_ = std::make_shared<TableDataProvider>();
  std::shared_ptr<CatalogProvider> CatalogProvider_ = std::make_shared<CatalogProvider>();
  std::shared_ptr<DeptProvider> DeptProvider_ = std::make_shared<DeptProvider>();
  std::shared_ptr<DataProvider> DataProvider_ = std::make_shared<DataProvider>();
  std::shared_ptr<MessageProvider> MessageProvider_ = std::make_shared<MessageProvider>();
  std::shared_ptr<RoleProvider> RoleProvider_ = std::make_shared<RoleProvider>();
  std::shared_ptr<SettingProvider> SettingProvider_ = std::make_shared<SettingProvider>();
  std::shared_ptr<SystemVariableProvider> SystemVariableProvider_ = std::make_shared<SystemVariableProvider>();
  std::shared_ptr<BackupProvider> BackupProvider_ = std::make_shared<BackupProvider>();

  // Registers the fourteen services in their fixed order; never fails.
  errors::Result<void> Register(service::grpc::server::Registrar& r) override;
};

}  // namespace nb::internal::app::router
