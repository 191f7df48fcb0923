#include "internal/app/model/model/m_oauth_app.h"

#include "internal/app/model/model/m_i18n.h"  // the name codes
#include "internal/app/model/model/m_wrap.h"
#include "json/text.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

errors::Result<std::shared_ptr<OauthApp>> OauthApp::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::OauthApp", "DB"));
  return std::shared_ptr<OauthApp>(new OauthApp(std::move(store)));
}

errors::Result<void> OauthApp::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                         const std::string& name) {
  if (nb::text::Trim(name).empty()) return errors::Err(errors::New400Response(kCodePackNameEmpty, ""));
  reldb::QueryOption q;
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<Record>(*store_, ctx, project, std::move(q));
  if (!n) return errors::Err(n.error());
  if (*n > 0) return errors::Err(errors::New400Response(kCodePackNameTaken, kMsgPackNameTaken, name));
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<OauthApp::Record>>> OauthApp::Query(const Ctx& ctx,
                                                                                       std::string_view project,
                                                                                       reldb::QueryOption query) {
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project["name"] = json::Value(std::int64_t{1});
  std::vector<Record> records;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(query), records);
  if (!n) return errors::Err(n.error());
  return std::pair{*n, std::move(records)};
}

errors::Result<OauthApp::Record> OauthApp::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  Record rec;
  if (auto r = reldb::FindByIDAs(*store_, ctx, project, json::Value(id), rec); !r) return errors::Err(r.error());
  return rec;
}

errors::Result<void> OauthApp::Save(const Ctx& ctx, std::string_view project, Record& row) {
  std::vector<Record> rows{row};
  if (auto r = reldb::InsertAs(*store_, ctx, project, rows); !r) return errors::Err(r.error());
  row = std::move(rows[0]);
  return {};
}

errors::Result<void> OauthApp::Update(const Ctx& ctx, std::string_view project, const Record& row) {
  if (auto r = reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()); !r)
    return errors::Err(r.error());
  return {};
}

errors::Result<void> OauthApp::Replace(const Ctx& ctx, std::string_view project, Record row) {
  reldb::Row item = row.ToValueRow();
  if (auto r = store_->ReplaceByID(ctx, project, Record::TableName(), json::Value(row.ID), item,
                                   reldb::LayoutOf<Record>());
      !r)
    return errors::Err(r.error());
  return {};
}

errors::Result<void> OauthApp::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return store_->DeleteByID(ctx, project, Record::TableName(), json::Value(id));
}

}  // namespace nb::internal::app::model
