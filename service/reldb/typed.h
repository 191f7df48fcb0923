#pragma once
// Row records of the record catalogue through the store client: the record's
// column list is its layout, and rows convert through its value rows.

#include <vector>

#include "service/reldb/client.h"

namespace nb::service::reldb {

template <class R>
const Layout& LayoutOf() {
  return R::GetColumns();
}

// Inserts the records (creating what is missing); numbered keys and automatic
// times are written back into them.
template <class R>
errors::Result<std::int64_t> SaveAs(Client& c, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    std::vector<R>& records) {
  Rows rows;
  for (const auto& r : records) rows.push_back(r.ToValueRow());
  auto n = c.Save(ctx, projectId, tableId, rows, LayoutOf<R>());
  if (!n) return n;
  for (std::size_t i = 0; i < rows.size() && i < records.size(); ++i)
    if (auto f = records[i].FromValueRow(rows[i]); !f) return errors::Err(f.error());
  return n;
}

// No matching row leaves the record as it was.
template <class R>
errors::Result<void> FindByIDAs(Client& c, const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                const json::Value& id, R& record) {
  Row row;
  if (auto r = c.FindByID(ctx, projectId, tableId, id, row, LayoutOf<R>()); !r) return r;
  if (row.empty()) return {};
  return record.FromValueRow(row);
}

template <class R>
errors::Result<std::int64_t> FindFilterAs(Client& c, const Ctx& ctx, std::string_view projectId,
                                          std::string_view tableId, QueryOption query, std::vector<R>& records) {
  Rows rows;
  bool without_body = query.WithoutBody.value_or(false);
  auto n = c.FindFilter(ctx, projectId, tableId, std::move(query), rows, LayoutOf<R>());
  if (!n) return n;
  std::vector<R> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto f = out[i].FromValueRow(rows[i]); !f) return errors::Err(f.error());
  if (!without_body) records = std::move(out);
  return n;
}

}  // namespace nb::service::reldb
