/*
 * Reads and writes OAuth application rows through one shared store. Record work goes to the
 * records helpers, and only the name check is spelled out here. CheckName looks and a later Save,
 * Update or Replace writes, in separate calls that do not check the name again, so a caller has to
 * keep HoldNames held from the check to the end of the write.
 */
#include "internal/app/model/model/m_oauth_app.h"

#include "internal/app/model/model/m_i18n.h"  // the name codes
#include "internal/app/model/model/records/m_record_store.h"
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
  // Trim serves the blank test alone: a name of two spaces is refused, while " a " passes and is
  // compared below with its spaces kept.
  if (nb::text::Trim(name).empty()) return errors::Err(errors::New400Response(kCodePackNameEmpty, ""));
  reldb::QueryOption q;
  // Leaving out the row's own id lets a record be saved again under the name it has. If "a1" is
  // named "x", checking "x" for "a1" counts 0 and passes, and checking it for "b2" counts 1 and is
  // refused.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  q.Filter["name"] = json::Value(name);
  auto n = reldb::CountAs<Record>(*store_, ctx, project, std::move(q));
  NB_TRY(n);
  if (*n > 0)
    return errors::Err(errors::New400ErrResponse(kCodePackNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 kMsgPackNameTaken, name));
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<OauthApp::Record>>> OauthApp::Query(const Ctx& ctx, std::string_view project,
                                                                        reldb::QueryOption query) {
  return records::Query<Record>(*store_, ctx, project, std::move(query), {"id", "name"});
}

errors::Result<OauthApp::Record> OauthApp::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  return records::Get<Record>(*store_, ctx, project, id);
}

errors::Result<void> OauthApp::Save(const Ctx& ctx, std::string_view project, Record& row) {
  return records::Save(*store_, ctx, project, row);
}

errors::Result<void> OauthApp::Update(const Ctx& ctx, std::string_view project, const Record& row) {
  return records::Update(*store_, ctx, project, row);
}

errors::Result<void> OauthApp::Replace(const Ctx& ctx, std::string_view project, Record row) {
  return records::Replace(*store_, ctx, project, std::move(row));
}

errors::Result<void> OauthApp::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return records::Delete<Record>(*store_, ctx, project, id);
}

}  // namespace nb::internal::app::model
