#pragma once
// The wiring of the row objects: the permission context, the reads, the
// writes and the bulk writes over it, built so that none of them changes
// once built.

#include <memory>

#include "errors/errors.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"

namespace nb::internal::app::bll {

// The context reads the rows of "范围定义" settings through the read road,
// which needs the context; so five are built in order: a context without
// range reader, the reads for root reads over it (a root read never
// consults the range reader), the context whose range reader is those
// reads, and the reads and the writes over that context; then the bulk
// writes over the writes. reads.Context, rows.Context, rows.Reads,
// bulk.Writes, bulk.Reads and bulk.Context are replaced.
struct RowsOverContext {
  std::shared_ptr<RowContext> Context;
  std::shared_ptr<RowReads> Reads;
  std::shared_ptr<RowWrites> Writes;
  std::shared_ptr<RowBulk> Bulk;
};
errors::Result<RowsOverContext> NewRows(RowContext::Deps context, RowReads::Deps reads, RowWrites::Deps rows,
                                        RowBulk::Deps bulk);

}  // namespace nb::internal::app::bll
