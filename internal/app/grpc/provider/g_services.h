#pragma once
// The smaller gRPC services: catalogs, departments, operation logs,
// messages, roles, settings, system variables and time-series data, each on
// the logic object of its HTTP routes.

#include <memory>
#include <utility>

#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/b_log.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/b_tsdb.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

#define NB_GRPC_UNARY_OVERRIDE(M, Req) ::grpc::Status M(::grpc::ServerContext*, const Req*, ::api::Response*) override;

class CatalogProvider final : public router::CatalogProvider, public Rows {
 public:
  CatalogProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Catalog> l)
      : F(std::move(f)), CatalogBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Catalog> CatalogBll;
};

class DeptProvider final : public router::DeptProvider, public Rows {
 public:
  DeptProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Dept> l) : F(std::move(f)), DeptBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Dept> DeptBll;
};

class LogProvider final : public router::LogProvider, public Rows {
 public:
  LogProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Log> l) : F(std::move(f)), LogBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Create", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Log> LogBll;
};

class MessageProvider final : public router::MessageProvider, public Rows {
 public:
  MessageProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Message> l)
      : F(std::move(f)), MessageBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Create"}; }
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Message> MessageBll;
};

class RoleProvider final : public router::RoleProvider, public Rows {
 public:
  RoleProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Role> l) : F(std::move(f)), RoleBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get", "AdminRoleCheck"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(AdminRoleCheck, ::api::EmptyRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Role> RoleBll;
};

class SettingProvider final : public router::SettingProvider, public Rows {
 public:
  SettingProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Setting> l)
      : F(std::move(f)), SettingBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Query"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Setting> SettingBll;
};

class SystemVariableProvider final : public router::SystemVariableProvider, public Rows {
 public:
  SystemVariableProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::SystemVariable> l)
      : F(std::move(f)), SystemVariableBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"Query", "Get", "Delete", "Update", "Replace", "Create"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(Delete, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(Update, ::api::UpdateRequest)
  NB_GRPC_UNARY_OVERRIDE(Replace, ::api::UpdateRequest)
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::SystemVariable> SystemVariableBll;
};

class DataProvider final : public router::DataProvider, public Rows {
 public:
  DataProvider(std::shared_ptr<const Frame> f, std::shared_ptr<bll::Tsdb> l) : F(std::move(f)), TsdbBll(std::move(l)) {}
  std::vector<std::string> Methods() const override { return {"PostLatest", "GetQuery", "PostQuery"}; }
  NB_GRPC_UNARY_OVERRIDE(PostLatest, ::api::CreateRequest)
  NB_GRPC_UNARY_OVERRIDE(GetQuery, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(PostQuery, ::api::CreateRequest)
  std::shared_ptr<const Frame> F;
  std::shared_ptr<bll::Tsdb> TsdbBll;
};

#undef NB_GRPC_UNARY_OVERRIDE

}  // namespace nb::internal::app::provider
