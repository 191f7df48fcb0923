#pragma once
// gRPC rows of work tables and users: the row logic and the user logic the
// HTTP handlers hold.

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class TableDataProvider final : public router::TableDataProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::RowReads> Reads;  // the list and single-row reads
    std::shared_ptr<bll::RowWrites> Writes;  // the single-row writes
    std::shared_ptr<bll::RowBulk> BulkBll;         // the bulk writes
    std::shared_ptr<bll::RowContext> Context;  // the visibility scopes
  };
  // Refuses without the frame, Reads, Writes, BulkBll, Context.
  static errors::Result<std::shared_ptr<TableDataProvider>> New(Deps d);
  std::vector<std::string> Methods() const override;

  ::grpc::Status Query(::grpc::ServerContext*, const ::core::QueryDataRequest*, ::api::Response*) override;
  ::grpc::Status QueryByTableId(::grpc::ServerContext*, const ::core::QueryDataRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::core::GetOrDeleteDataRequest*, ::api::Response*) override;
  ::grpc::Status Delete(::grpc::ServerContext*, const ::core::GetOrDeleteDataRequest*, ::api::Response*) override;
  ::grpc::Status DeleteMany(::grpc::ServerContext*, const ::core::QueryDataRequest*, ::api::Response*) override;
  ::grpc::Status Update(::grpc::ServerContext*, const ::core::UpdateDataRequest*, ::api::Response*) override;
  ::grpc::Status Replace(::grpc::ServerContext*, const ::core::UpdateDataRequest*, ::api::Response*) override;
  ::grpc::Status Create(::grpc::ServerContext*, const ::core::CreateDataRequest*, ::api::Response*) override;
  ::grpc::Status CreateMany(::grpc::ServerContext*, const ::core::CreateDataRequest*, ::api::Response*) override;
  ::grpc::Status FindTableDataDeptByDeptIDs(::grpc::ServerContext*, const ::api::CreateRequest*,
                                            ::api::Response*) override;
  ::grpc::Status UpdateMany(::grpc::ServerContext*, const ::core::MultiUpdateDataRequest*, ::api::Response*) override;
  ::grpc::Status GetWarningFilterIDs(::grpc::ServerContext*, const ::api::EmptyRequest*, ::api::Response*) override;

 private:
  ::grpc::Status query(::grpc::ServerContext*, const ::core::QueryDataRequest*, ::api::Response*, bool byTable);
  explicit TableDataProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

class UserProvider final : public router::UserProvider, public Rows {
 public:
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::User> UserBll;
    std::shared_ptr<bll::RowContext> Context;  // the caller's permission context
  };
  // Refuses without the frame, UserBll, Context.
  static errors::Result<std::shared_ptr<UserProvider>> New(Deps d);
  std::vector<std::string> Methods() const override;

  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Update(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Replace(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Create(::grpc::ServerContext*, const ::api::CreateRequest*, ::api::Response*) override;
  ::grpc::Status GetCurrentUserInfo(::grpc::ServerContext*, const ::core::LoginUserRequest*,
                                    ::api::Response*) override;

 private:
  ::grpc::Status write(const ::api::UpdateRequest*, ::api::Response*, bool whole);
  explicit UserProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

// The user object a write hands the logic: the record's members that carry
// a value (empty texts, lists, objects and absent flags left out, nested
// records alike), plus "old_password", "new_password" and "password2",
// always present. data is the document as sent: the record does not write
// its password members.
errors::Result<json::Map> NormalisedUser(const service::entitys::UserSchemaNoStruct& rec, const std::string& data);

}  // namespace nb::internal::app::provider
