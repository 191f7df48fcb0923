/*
 * Declares two providers that implement the router's gRPC interfaces, one for table definitions
 * and one for table records. Both follow the same pattern: New checks the dependencies and is the
 * only way to an instance, and the overrides then work on the stored Deps. They share no state
 * with each other unless the caller gives both the same Frame.
 */
#pragma once
// gRPC work-table definitions and asset records: the definition logic and
// the asset-record logic the HTTP handlers hold.

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class TableSchemaProvider final : public router::TableSchemaProvider, public Rows {
 public:
  // Shared pointers, so the provider keeps the frame and the logic alive for as long as it lives
  // itself. The frame is const: handlers may use it but not change it through here.
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::TableSchema> TableBll;
  };
  // Refuses without the frame, TableBll.
  static errors::Result<std::shared_ptr<TableSchemaProvider>> New(Deps d);
  // Must list the same names as the overrides below, currently nine.
  std::vector<std::string> Methods() const override;

  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status QueryDeviceByDriverAndGroup(::grpc::ServerContext*, const ::core::GetDeviceRequest*,
                                             ::api::Response*) override;
  ::grpc::Status QueryEmulator(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Update(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Replace(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Create(::grpc::ServerContext*, const ::api::CreateRequest*, ::api::Response*) override;
  ::grpc::Status StatsQuery(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;

 private:
  // Private so that no provider can be made around the checks in New.
  explicit TableSchemaProvider(Deps d) : d_(std::move(d)) {}
  // Set once at construction and not reassigned by the handlers, which may run on several threads
  // at a time.
  Deps d_;
};

// Offers six calls; the driver and group lookup, the emulator query and the statistics exist only
// for definitions.
class TableRecordProvider final : public router::TableRecordProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::TableRecord> TableRecordBll;
  };
  // Refuses without the frame, TableRecordBll.
  static errors::Result<std::shared_ptr<TableRecordProvider>> New(Deps d);
  // Must list the same names as the six overrides below.
  std::vector<std::string> Methods() const override;

  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Update(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Replace(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Create(::grpc::ServerContext*, const ::api::CreateRequest*, ::api::Response*) override;

 private:
  explicit TableRecordProvider(Deps d) : d_(std::move(d)) {}
  // Both pointers are non-null here, since New has checked them before the constructor runs.
  Deps d_;
};

}  // namespace nb::internal::app::provider
