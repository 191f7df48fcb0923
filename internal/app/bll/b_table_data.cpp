/*
 * Builds the row logic of work tables together with the permission context it depends on. The two
 * need each other: the context reads rows to resolve ranges, and row reads ask the context.
 * NewRows breaks the circle by building each twice, first a plain pair without range reading, then
 * the real pair whose context reads its ranges through the plain one.
 */
#include "internal/app/bll/b_table_data.h"

#include <vector>

#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<TableData>> TableData::New(Deps deps) {
  if (auto r = module::Check("bll::TableData", {module::Required("RoleModel", deps.RoleModel),
                                                module::Required("TableSchemaModel", deps.TableSchemaModel),
                                                module::Required("TableDataModel", deps.TableDataModel),
                                                module::Required("Context", deps.Context),
                                                module::Required("Clock", deps.Clock)});
      !r)
    return errors::Err(r.error());
  return std::shared_ptr<TableData>(new TableData(std::move(deps)));
}

json::Time TableData::Now() const { return service::util::timex::Now(*d_.Clock); }

namespace {

// The range reader of the permission context: the full read road of a row
// logic, as the root user on a service call.
class RootRangeRows final : public RangeRows {
 public:
  explicit RootRangeRows(std::shared_ptr<TableData> rows) : rows_(std::move(rows)) {}
  errors::Result<std::vector<json::Map>> RootQuery(const Caller& root, const std::string& tableId,
                                                   const std::string& queryText,
                                                   service::reldb::QueryOption query) override {
    // Identity and request type come from the root caller passed in, so the read runs under that
    // user and not under the one whose context is being built.
    entity::InputParam in;
    in.ProjectID = root.ProjectID;
    in.UserID = root.UserID;
    in.RequestType = root.RequestType;
    in.TableId = tableId;
    in.QueryString = queryText;
    in.Query = std::move(query);
    auto rows = rows_->Query(root, std::move(in));
    NB_TRY(rows);
    // Query answers a count and the rows; ranges need only the rows.
    return std::move(rows->second);
  }

 private:
  std::shared_ptr<TableData> rows_;
};

}  // namespace

errors::Result<RowsOverContext> NewRows(RowContext::Deps context, TableData::Deps rows) {
  RowContext::Deps first = context;
  // Cleared on a copy, so this first context cannot call back into row reads.
  first.Ranges = nullptr;
  auto plain = RowContext::New(std::move(first));
  NB_TRY(plain);
  TableData::Deps rootRows = rows;
  rootRows.Context = *plain;
  auto root = TableData::New(std::move(rootRows));
  NB_TRY(root);
  // Ownership runs one way, from the real context to the range reader, the root rows and the plain
  // context, so the shared pointers form no cycle.
  context.Ranges = std::make_shared<RootRangeRows>(*root);
  auto real = RowContext::New(std::move(context));
  NB_TRY(real);
  rows.Context = *real;
  auto logic = TableData::New(std::move(rows));
  NB_TRY(logic);
  return RowsOverContext{.Context = *real, .Rows = *logic};
}

}  // namespace nb::internal::app::bll
