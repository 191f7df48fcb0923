#pragma once
// Records of the record catalogue through either store handle: the table is
// the record's own (R::TableName()), its column list is the layout, and rows
// convert through its value rows.

#include <span>
#include <utility>
#include <vector>

#include "service/reldb/client.h"

namespace nb::service::reldb {

template <class R>
const Layout& LayoutOf() {
  return R::GetColumns();
}

// The record's table as repairs migrate it.
template <class R>
TableLayout TableOf() {
  return TableLayout::Lasting(R::TableName(), R::GetColumns());
}

namespace detail {
// Moves row i of a result set into row, whose nodes are kept from row to
// row, so that converting a page allocates per column, not per cell.
inline void MoveRow(ResultSet& rs, std::size_t i, Row& row) {
  for (std::size_t c = 0; c < rs.columns.size(); ++c) row.insert_or_assign(rs.columns[c], std::move(rs.at(i, c)));
}
}  // namespace detail

// Inserts the records; numbered keys and automatic times are written back
// into them.
// The records travel as cells in column order: a batch of wide records
// built a map per record and read every column of it back.
template <class R>
errors::Result<std::int64_t> InsertAs(Access& s, const Ctx& ctx, std::string_view projectId, std::span<R> records) {
  const Layout& layout = LayoutOf<R>();
  const std::size_t width = layout.size();
  std::vector<json::Value> cells(records.size() * width);
  // the records lend their texts to the statement and take them back
  // whatever it gave
  constexpr bool kLends = requires(R& r, json::Value* c) { r.LendCells(c); };
  struct GivenBack {
    std::span<R> records;
    json::Value* cells;
    std::size_t width;
    ~GivenBack() {
      if constexpr (kLends)
        for (std::size_t i = 0; i < records.size(); ++i) records[i].ReturnCells(cells + i * width);
    }
  };
  errors::Result<std::int64_t> n;
  {
    GivenBack back{records, cells.data(), width};
    for (std::size_t i = 0; i < records.size(); ++i) {
      if constexpr (kLends) records[i].LendCells(cells.data() + i * width);
      else records[i].ToCells(cells.data() + i * width);
    }
    n = s.InsertCells(ctx, projectId, R::TableName(), cells, layout);
  }
  if (!n) return n;
  for (std::size_t i = 0; i < records.size(); ++i) NB_TRY(records[i].FromInsertedCells(cells.data() + i * width));
  return n;
}
template <class R>
errors::Result<std::int64_t> InsertAs(Access& s, const Ctx& ctx, std::string_view projectId, std::vector<R>& records) {
  return InsertAs(s, ctx, projectId, std::span<R>(records));
}

// No matching row leaves the record as it was.
template <class R>
errors::Result<void> FindByIDAs(Access& s, const Ctx& ctx, std::string_view projectId, const json::Value& id,
                                R& record) {
  Row row;
  if (auto r = s.FindByID(ctx, projectId, R::TableName(), id, row, LayoutOf<R>()); !r) return r;
  if (row.empty()) return {};
  return record.FromValueRow(row);
}

// The records of the option (none read with "withoutBody"); the count as
// FindMany gives it.
template <class R>
errors::Result<std::int64_t> FindManyAs(Access& s, const Ctx& ctx, std::string_view projectId, QueryOption query,
                                        std::vector<R>& records) {
  ResultSet rs;
  bool without_body = query.WithoutBody.value_or(false);
  auto n = s.FindMany(ctx, projectId, R::TableName(), std::move(query), rs, LayoutOf<R>());
  if (!n) return n;
  std::vector<R> out(rs.size());
  Row row;
  for (std::size_t i = 0; i < out.size(); ++i) {
    detail::MoveRow(rs, i, row);
    NB_TRY(out[i].FromValueRow(row));
  }
  if (!without_body) records = std::move(out);
  return n;
}

template <class R>
errors::Result<std::int64_t> CountAs(Access& s, const Ctx& ctx, std::string_view projectId, QueryOption filter) {
  return s.Count(ctx, projectId, R::TableName(), std::move(filter), LayoutOf<R>());
}

// Partial writes of the record's columns that `write` names (see Columns).
template <class R>
errors::Result<std::int64_t> UpdateByIDAs(Access& s, const Ctx& ctx, std::string_view projectId, const json::Value& id,
                                          const R& record, const Columns& write) {
  return s.UpdateByID(ctx, projectId, R::TableName(), id, record.ToValueRow(), LayoutOf<R>(), write);
}

template <class R>
errors::Result<std::int64_t> UpdateManyAs(Access& s, const Ctx& ctx, std::string_view projectId, QueryOption query,
                                          const R& record, const Columns& write) {
  return s.UpdateMany(ctx, projectId, R::TableName(), std::move(query), record.ToValueRow(), LayoutOf<R>(), write);
}

template <class R>
errors::Result<std::int64_t> DeleteManyAs(Access& s, const Ctx& ctx, std::string_view projectId, QueryOption query) {
  return s.DeleteMany(ctx, projectId, R::TableName(), std::move(query));
}

}  // namespace nb::service::reldb
