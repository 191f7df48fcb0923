/*
 * Ties the permission context and the row reads together in two passes, since each needs the
 * other. Pointers are handed only to objects built later, so the shared ownership forms no cycle:
 * the final context gets the adapter, which holds the root reads built over the plain context. The
 * first failing step returns its error and no partial set.
 */
#include "internal/app/bll/rows/b_new_rows.h"

#include <utility>
#include <vector>

namespace nb::internal::app::bll {

namespace {

// The range reader of the permission context: the full read road, as the
// root user on a service call.
class RootRangeRows final : public RangeRows {
 public:
  explicit RootRangeRows(std::shared_ptr<RowReads> rows) : rows_(std::move(rows)) {}
  errors::Result<std::vector<json::Map>> RootQuery(const Caller& root, const std::string& tableId,
                                                   const std::string& queryText,
                                                   service::reldb::QueryOption query) override {
    entity::InputParam in;
    in.ProjectID = root.ProjectID;
    in.UserID = root.UserID;
    in.RequestType = root.RequestType;
    in.TableId = tableId;
    in.QueryString = queryText;
    in.Query = std::move(query);
    auto rows = rows_->Query(root, std::move(in));
    NB_TRY(rows);
    // Only the rows of the result pair are passed on; its first half is dropped.
    return std::move(rows->second);
  }

 private:
  std::shared_ptr<RowReads> rows_;
};

}  // namespace

errors::Result<RowsOverContext> NewRows(RowContext::Deps context, RowReads::Deps reads, RowWrites::Deps rows,
                                        RowBulk::Deps bulk) {
  // Works on a copy, because context is still needed for the second build, where Ranges is set.
  RowContext::Deps first = context;
  first.Ranges = nullptr;
  auto plain = RowContext::New(std::move(first));
  NB_TRY(plain);
  // Copied for the same reason: reads is moved only into the final reader.
  RowReads::Deps rootReads = reads;
  rootReads.Context = *plain;
  auto root = RowReads::New(std::move(rootReads));
  NB_TRY(root);
  context.Ranges = std::make_shared<RootRangeRows>(*root);
  auto real = RowContext::New(std::move(context));
  NB_TRY(real);
  reads.Context = *real;
  auto reader = RowReads::New(std::move(reads));
  NB_TRY(reader);
  // Writes and bulk share this same context and reader, not the root pair.
  rows.Context = *real;
  rows.Reads = *reader;
  auto logic = RowWrites::New(std::move(rows));
  NB_TRY(logic);
  bulk.Writes = *logic;
  bulk.Reads = *reader;
  bulk.Context = *real;
  auto many = RowBulk::New(std::move(bulk));
  NB_TRY(many);
  return RowsOverContext{.Context = *real, .Reads = *reader, .Writes = *logic, .Bulk = *many};
}

}  // namespace nb::internal::app::bll
