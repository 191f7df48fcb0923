#include "internal/app/bll/b_table_data.h"

#include <vector>

#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/user.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<TableData>> TableData::New(TableData parts) {
  if (auto r = module::Check("bll::TableData", {module::Required("RoleModel", parts.RoleModel),
                                                module::Required("TableSchemaModel", parts.TableSchemaModel),
                                                module::Required("TableDataModel", parts.TableDataModel),
                                                module::Required("Context", parts.Context),
                                                module::Required("Clock", parts.Clock)});
      !r)
    return errors::Err(r.error());
  return std::make_shared<TableData>(std::move(parts));
}

json::Time TableData::Now() const { return service::util::timex::Now(*Clock); }

namespace {

// The range reader of the permission context: the full read road of a row
// logic, as the root user on a service call.
class RootRangeRows final : public RangeRows {
 public:
  explicit RootRangeRows(std::shared_ptr<TableData> rows) : rows_(std::move(rows)) {}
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
    return std::move(rows->second);
  }

 private:
  std::shared_ptr<TableData> rows_;
};

}  // namespace

errors::Result<RowsOverContext> NewRows(RowContext::Deps context, TableData parts) {
  RowContext::Deps first = context;
  first.Ranges = nullptr;
  auto plain = RowContext::New(std::move(first));
  NB_TRY(plain);
  TableData rootParts = parts;
  rootParts.Context = *plain;
  auto root = TableData::New(std::move(rootParts));
  NB_TRY(root);
  context.Ranges = std::make_shared<RootRangeRows>(*root);
  auto real = RowContext::New(std::move(context));
  NB_TRY(real);
  parts.Context = *real;
  auto rows = TableData::New(std::move(parts));
  NB_TRY(rows);
  return RowsOverContext{.Context = *real, .Rows = *rows};
}

}  // namespace nb::internal::app::bll
