/*
 * Declares one final class per service, all of one shape: a Deps struct with the frame and one
 * logic object, a New that hands out the instance, a Methods list and one override per call. The
 * private constructor stores the dependencies, and the handlers keep their own state in locals, so
 * calls running at the same time share only the frame and the logic object. A new method needs
 * both its override and its name in Methods.
 */
#pragma once
// The smaller gRPC services: catalogs, departments, operation logs,
// messages, roles, settings, system variables and time-series data, each on
// the logic object of its HTTP routes.

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/logs/b_log.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

// Declares one unary handler with the fixed context and response parameters, so that only the name
// and the request type vary. The override makes the compiler refuse a name or request type the
// router's base class does not have. The semicolon is part of the macro, so its uses go without
// one, and the macro is undefined at the end to keep it out of the files that include this one.
#define NB_GRPC_UNARY_OVERRIDE(M, Req) ::grpc::Status M(::grpc::ServerContext*, const Req*, ::api::Response*) override;

class CatalogProvider final : public router::CatalogProvider, public Rows {
 public:
  // The frame is held as a pointer to const, so many providers can share one and none can change
  // it through this pointer.
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Catalog> CatalogBll;
  };
  // Refuses without the frame, CatalogBll.
  static errors::Result<std::shared_ptr<CatalogProvider>> New(Deps d);
  // These plain strings repeat the names of the overrides below, and the compiler does not notice
  // when the two lists drift apart.
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)

 private:
  // Private, so that no provider is made without the checks in New.
  explicit CatalogProvider(Deps d) : d_(std::move(d)) {}
  // Shared ownership keeps the frame and the logic object alive for as long as the provider lives.
  Deps d_;
};

class DeptProvider final : public router::DeptProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Dept> DeptBll;
  };
  // Refuses without the frame, DeptBll.
  static errors::Result<std::shared_ptr<DeptProvider>> New(Deps d);
  // Departments can only be read over this service; there is no write among its methods.
  std::vector<std::string> Methods() const override { return {"Query", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)

 private:
  explicit DeptProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class LogProvider final : public router::LogProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Log> LogBll;
  };
  // Refuses without the frame, LogBll.
  static errors::Result<std::shared_ptr<LogProvider>> New(Deps d);
  // Logs are written and read one at a time here, without a list call.
  std::vector<std::string> Methods() const override { return {"Create", "Get"}; }
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)

 private:
  explicit LogProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class MessageProvider final : public router::MessageProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Message> MessageBll;
  };
  // Refuses without the frame, MessageBll.
  static errors::Result<std::shared_ptr<MessageProvider>> New(Deps d);
  // The only service here that offers no read at all.
  std::vector<std::string> Methods() const override { return {"Create"}; }
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)

 private:
  explicit MessageProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class RoleProvider final : public router::RoleProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Role> RoleBll;
  };
  // Refuses without the frame, RoleBll.
  static errors::Result<std::shared_ptr<RoleProvider>> New(Deps d);
  // AdminRoleCheck takes an EmptyRequest, so what it answers can rest on the caller but not on a
  // role named in the request.
  std::vector<std::string> Methods() const override { return {"Query", "Get", "AdminRoleCheck"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(AdminRoleCheck, ::api::EmptyRequest)

 private:
  explicit RoleProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class SettingProvider final : public router::SettingProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Setting> SettingBll;
  };
  // Refuses without the frame, SettingBll.
  static errors::Result<std::shared_ptr<SettingProvider>> New(Deps d);
  // Settings come back as one object and not as rows, so there is no Get by id beside Query.
  std::vector<std::string> Methods() const override { return {"Query"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)

 private:
  explicit SettingProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class SystemVariableProvider final : public router::SystemVariableProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::SystemVariable> SystemVariableBll;
  };
  // Refuses without the frame, SystemVariableBll.
  static errors::Result<std::shared_ptr<SystemVariableProvider>> New(Deps d);
  // Update and Replace share a request type, so a client tells them apart by the method name
  // alone.
  std::vector<std::string> Methods() const override { return {"Query", "Get", "Delete", "Update", "Replace", "Create"}; }
  NB_GRPC_UNARY_OVERRIDE(Query, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(Get, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(Delete, ::api::GetOrDeleteRequest)
  NB_GRPC_UNARY_OVERRIDE(Update, ::api::UpdateRequest)
  NB_GRPC_UNARY_OVERRIDE(Replace, ::api::UpdateRequest)
  NB_GRPC_UNARY_OVERRIDE(Create, ::api::CreateRequest)

 private:
  explicit SystemVariableProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class DataProvider final : public router::DataProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Tsdb> TsdbBll;
  };
  // Refuses without the frame, TsdbBll.
  static errors::Result<std::shared_ptr<DataProvider>> New(Deps d);
  // PostLatest and PostQuery take a CreateRequest for its data field, from which they fill a list;
  // GetQuery fills the same kind of list from the query field of a QueryRequest.
  std::vector<std::string> Methods() const override { return {"PostLatest", "GetQuery", "PostQuery"}; }
  NB_GRPC_UNARY_OVERRIDE(PostLatest, ::api::CreateRequest)
  NB_GRPC_UNARY_OVERRIDE(GetQuery, ::api::QueryRequest)
  NB_GRPC_UNARY_OVERRIDE(PostQuery, ::api::CreateRequest)

 private:
  explicit DataProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

#undef NB_GRPC_UNARY_OVERRIDE

}  // namespace nb::internal::app::provider
