/*
 * Guards the reads and writes of stored dashboard drafts with the caller's row scope, and leaves
 * storage itself to the draft model. Visible turns the caller into a set of dashboard ids, or into
 * no set at all when nothing restricts him. Get and Query apply that set to what they answer,
 * while Update, Replace and Delete load the stored row first and pass it to mayWrite. Nothing is
 * cached between calls, so each call works the scope out again.
 */
#include "internal/app/bll/dashboards/b_dashboard_draft.h"

#include <chrono>

#include "internal/app/bll/b_relation_filter.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/dashboards/m_dashboard_draft.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/module/require.h"
#include "service/entitys/table.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<DashboardDraft>> DashboardDraft::New(Deps d) {
  NB_TRY(module::Check("bll::DashboardDraft",
                       {module::Required("DraftModel", d.DraftModel), module::Required("RoleModel", d.RoleModel),
                        module::Required("Rows", d.Rows), module::Required("Clock", d.Clock)}));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<DashboardDraft>(new DashboardDraft(std::move(d)));
}

// The answer has three states that callers must keep apart: no set means unrestricted, an empty
// set admits nothing, and a filled set admits just its ids. A failed role, scope or binding lookup
// is returned as an error, never as one of these states.
errors::Result<std::optional<std::set<std::string>>> DashboardDraft::Visible(const Caller& c) {
  using Out = std::optional<std::set<std::string>>;
  // Without the empty check, an unset root name would match a caller whose UserID is empty and
  // lift every restriction for him.
  if (!d_.RootUserName.empty() && c.UserID == d_.RootUserName) return Out{};
  auto admin = d_.RoleModel->AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(admin);
  if (*admin) return Out{};
  auto scope = d_.Rows->GetFilterIDs(c);
  NB_TRY(scope);
  std::vector<model::DashboardDraft::Bound> bound;
  for (const auto& e : *scope) {
    model::DashboardDraft::Bound b{.table = e.TableId, .all = e.All};
    // An entry whose Data is no list keeps rows empty, so only its all flag can then admit
    // anything.
    if (const json::Array* rows = e.Data.if_list()) b.rows = service::util::formatx::InterfaceListToStringList(*rows);
    bound.push_back(std::move(b));
  }
  auto ids = d_.DraftModel->DashboardsBoundTo(c.Ctx, c.ProjectID, bound);
  NB_TRY(ids);
  return Out(std::set<std::string>(ids->begin(), ids->end()));
}

errors::Result<void> DashboardDraft::mayWrite(const Caller& c, const entitys::DashboardDraft& stored) {
  // Service calls pass before any scope is computed; Get and Query have no such shortcut and go
  // through Visible whoever calls.
  if (c.RequestType == service::flow::kTriggerService) return {};
  auto v = Visible(c);
  NB_TRY(v);
  if (*v && !(*v)->contains(stored.DashboardId)) return errors::Err(errors::ErrNoPerm);
  return {};
}

errors::Result<void> DashboardDraft::Create(const Caller& c, entitys::DashboardDraftSchema& rec) {
  // rec is the caller's own object, so a generated id and the author set below are visible to him
  // after the call.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  rec.User = std::make_shared<entitys::UserSchema>();
  rec.User->ID = c.UserID;
  auto row = rec.ToEntity();
  return d_.DraftModel->Create(c.Ctx, c.ProjectID, row);
}

errors::Result<void> DashboardDraft::Update(const Caller& c, const std::string& id,
                                            entitys::DashboardDraftSchema rec, std::vector<std::string> sent) {
  // The id argument wins over an id carried in the record.
  rec.ID = id;
  auto stored = d_.DraftModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  // nothing is written for a version that is not there
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  NB_TRY(mayWrite(c, *stored));
  return d_.DraftModel->Update(c.Ctx, c.ProjectID, id, rec.ToEntity(), sent);
}

errors::Result<void> DashboardDraft::Replace(const Caller& c, const std::string& id,
                                             entitys::DashboardDraftSchema rec) {
  rec.ID = id;
  auto stored = d_.DraftModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (!stored->ID.empty()) NB_TRY(mayWrite(c, *stored));
  auto row = rec.ToEntity();
  // On an insert there is no stored time, so the record's own creation time goes to the model.
  if (!stored->ID.empty()) row.CreateTime = stored->CreateTime;
  return d_.DraftModel->Replace(c.Ctx, c.ProjectID, id, std::move(row));
}

errors::Result<void> DashboardDraft::Delete(const Caller& c, const std::string& id) {
  auto stored = d_.DraftModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return {};
  NB_TRY(mayWrite(c, *stored));
  return d_.DraftModel->Delete(c.Ctx, c.ProjectID, id);
}

errors::Result<entitys::DashboardDraftSchema> DashboardDraft::Get(const Caller& c, const std::string& id) {
  auto v = Visible(c);
  NB_TRY(v);
  if (*v && (*v)->empty()) return entitys::DashboardDraftSchema{};
  auto row = d_.DraftModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(row);
  // Unknown and hidden drafts give the same empty record, so the answer does not reveal that a
  // hidden one exists.
  if (row->ID.empty() || (*v && !(*v)->contains(row->DashboardId))) return entitys::DashboardDraftSchema{};
  // Cleared before the conversion, so the password cannot reach the answered schema.
  if (row->User) row->User->Password.clear();
  entitys::DashboardDraftSchema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::DashboardDraftSchema>>> DashboardDraft::Query(
    const Caller& c, service::reldb::QueryOption& query) {
  using Out = std::pair<std::int64_t, std::vector<entitys::DashboardDraftSchema>>;
  auto v = Visible(c);
  NB_TRY(v);
  // An empty set ends here with count 0 and without a read, so the $in list built below is never
  // empty.
  if (*v && (*v)->empty()) return Out{0, {}};
  if (!query.Filter.empty()) {
    RelationKeys keys;
    keys.prefixes = {"dashboard.", "user."};
    keys.keys = {"userId", "dashboardId"};
    keys.timeKeys = {"createTime"};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count();
    // Runs before the narrowing is added, so it meets only the caller's own conditions.
    NB_TRY(RewriteRelationKeys(query, keys, json::Time::FromUnixNano(ns, true)));
  }
  if (*v) {
    // narrowed in the store, so that paging and the count see only these
    json::Array list;
    // The caller's conditions are kept beside the narrowing. With d1 visible, a list [A] becomes
    // [A, {dashboard: {$in: [d1]}}]; a $and that is no list is wrapped whole as one element,
    // {$and: value}, ahead of the narrowing. The moved-from value is overwritten below.
    if (auto it = query.Filter.find("$and"); it != query.Filter.end() && it->second.if_list())
      list = std::move(*it->second.if_list());
    else if (it != query.Filter.end())
      list.push_back(json::Value::Object({{"$and", std::move(it->second)}}));
    std::vector<std::string> ids((*v)->begin(), (*v)->end());
    list.push_back(json::Value::Object({{"dashboard", json::Value::Object({{"$in", json::Value::StringList(ids)}})}}));
    query.Filter["$and"] = json::Value(std::move(list));
  }
  auto found = d_.DraftModel->Query(c.Ctx, c.ProjectID, query);
  NB_TRY(found);
  Out out{found->first, {}};
  for (auto& row : found->second) {
    if (row.User) row.User->Password.clear();
    entitys::DashboardDraftSchema s;
    NB_TRY(s.FromEntity(&row));
    out.second.push_back(std::move(s));
  }
  return out;
}

}  // namespace nb::internal::app::bll
