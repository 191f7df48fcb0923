#pragma once
// gRPC backups: the backup logic the HTTP routes hold. The unary methods run
// in the provider frame; the two streams, which no middleware sees, check
// project, token and the administrator rule themselves before they take or
// give a byte.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/backup/b_backup.h"
#include "internal/app/grpc/provider/frame.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::provider {

class BackupProvider final : public router::BackupProvider, public Rows {
 public:
  struct Limits {
    std::uint64_t UploadBytes = std::uint64_t{16384} << 20;  // an upload's archive at most
    std::size_t MessageBytes = 1 << 20;                      // a download message's data at most
  };
  struct Deps {
    std::shared_ptr<const Frame> F;
    std::shared_ptr<bll::Backup> BackupBll;
    Limits L{};
  };
  // Refuses without the frame, BackupBll.
  static errors::Result<std::shared_ptr<BackupProvider>> New(Deps d);
  std::vector<std::string> Methods() const override;

  ::grpc::Status Query(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*, ::api::Response*) override;
  ::grpc::Status Update(::grpc::ServerContext*, const ::api::UpdateRequest*, ::api::Response*) override;
  ::grpc::Status Import(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Export(::grpc::ServerContext*, const ::api::QueryRequest*, ::api::Response*) override;
  ::grpc::Status Upload(::grpc::ServerContext*, ::grpc::ServerReader<::core::UploadFileRequest>*,
                        ::api::Response*) override;
  ::grpc::Status Download(::grpc::ServerContext*, const ::api::GetOrDeleteRequest*,
                          ::grpc::ServerWriter<::core::DownloadFileResponse>*) override;

 private:
  // The caller of a stream, as the token middleware and the frame would
  // make him, and the call's password.
  errors::Result<std::pair<bll::Caller, std::string>> streamCaller(::grpc::ServerContext* sc);
  explicit BackupProvider(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::provider
