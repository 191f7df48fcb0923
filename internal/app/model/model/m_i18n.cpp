#include "internal/app/model/model/m_i18n.h"

#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "json/text.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

errors::Result<std::shared_ptr<I18N>> I18N::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::I18N", "DB"));
  return std::shared_ptr<I18N>(new I18N(std::move(store)));
}

// The store's containment operator passes LIKE wildcards through and the
// dialects escape quotes in the stored JSON differently, so the read only
// narrows to packs whose basic names the member at all; the decoded value
// then decides, exactly.
errors::Result<bool> I18N::taken(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& member, const std::string& value) {
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["basic"] = json::Value(json::Map{{"$regex", json::Value("\"" + member + "\":")}});
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"basic", json::Value(std::int64_t{1})}};
  std::vector<Record> found;
  if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), found); !r) return errors::Err(r.error());
  for (const auto& rec : found) {
    if (!rec.Basic) continue;
    auto basic = json::Parse(*rec.Basic);
    if (!basic) continue;  // a pack this service did not write cannot hold the value
    if (const auto* v = basic->find(member); v && v->if_string() && *v->if_string() == value) return true;
  }
  return false;
}

errors::Result<void> I18N::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const std::string& code) {
  if (nb::text::Trim(code).empty()) return errors::Err(errors::New400Response(kCodePackCodeEmpty, ""));
  auto t = taken(ctx, project, id, "code", code);
  if (!t) return errors::Err(t.error());
  if (*t) return errors::Err(errors::New400Response(kCodePackCodeTaken, kMsgPackCodeTaken, code));
  return {};
}

errors::Result<void> I18N::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  if (nb::text::Trim(name).empty()) return errors::Err(errors::New400Response(kCodePackNameEmpty, ""));
  auto t = taken(ctx, project, id, "name", name);
  if (!t) return errors::Err(t.error());
  if (*t) return errors::Err(errors::New400Response(kCodePackNameTaken, kMsgPackNameTaken, name));
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<I18N::Record>>> I18N::Query(const Ctx& ctx,
                                                                               std::string_view project,
                                                                               reldb::QueryOption query) {
  query.Project["id"] = json::Value(std::int64_t{1});
  std::vector<Record> records;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), records);
  if (!n) return errors::Err(n.error());
  return std::pair{*n, std::move(records)};
}

errors::Result<I18N::Record> I18N::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  Record rec;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), rec); !r) return errors::Err(r.error());
  return rec;
}

errors::Result<void> I18N::Save(const Ctx& ctx, std::string_view project, Record& row) {
  std::vector<Record> rows{row};
  if (auto r = reldb::InsertAs(*store_, ctx, project, rows); !r) return errors::Err(r.error());
  row = std::move(rows[0]);
  return {};
}

errors::Result<void> I18N::Update(const Ctx& ctx, std::string_view project, const Record& row) {
  if (auto r = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()); !r)
    return errors::Err(r.error());
  return {};
}

errors::Result<void> I18N::Replace(const Ctx& ctx, std::string_view project, Record row) {
  reldb::Row item = row.ToValueRow();
  if (auto r = store_->ReplaceByID(ctx, project, Record::TableName(), json::Value(row.ID), item,
                                   reldb::LayoutOf<Record>());
      !r)
    return errors::Err(r.error());
  return {};
}

errors::Result<void> I18N::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, Record::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model
