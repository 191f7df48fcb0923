/*
 * Applies permission, naming, bin and logging rules to dashboard reads and writes, and leaves
 * storage to DashboardModel. Updates, replacements and deletes pass through May, which looks the
 * id up in the list Restriction finds for the caller; a copy asks for the view right on its
 * source. Names are checked before a row is written, and moving into or out of the bin goes
 * through moveBin. Create and Copy decide on the creator's grants before writing and refresh the
 * cached permission data afterwards. Log entries are written last, once the change itself has
 * succeeded.
 */
#include "internal/app/bll/dashboards/b_dashboard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_partial.h"
#include "internal/app/bll/b_relation_filter.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/model/model/dashboards/m_dashboard.h"
#include "internal/app/model/model/m_role.h"
#include "internal/app/model/model/users/m_user.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

using Action = std::pair<std::string_view, std::string_view>;
// The first text of each pair is the same string that Create, Copy, Update, Replace and Delete
// pass to WriteLog as the entry's type, so keep both places in step.
constexpr std::array<Action, 3> kDashboardActions{
    {{"新增画面", "add"}, {"编辑画面", "edit"}, {"删除画面", "delete"}}};

// The members a PATCH may clear with null: the stored columns other than
// the id, the name, the creator, the bin flag and the times.
constexpr std::array<std::string_view, 16> kClearable{"cover",    "needPermission", "remark",   "draftStatus",
                                                      "draft",    "data",           "dashboardModel", "notShowCode",
                                                      "settings", "autosave",       "applyStyle", "resource",
                                                      "catalog",  "site",           "table",    "tableData"};

// Such calls skip the edit and delete right checks, may come without a user id and write no log
// entries. The view right is still checked for them in May.
bool IsService(const Caller& c) { return c.RequestType == service::flow::kTriggerService; }

// Names the user-info member in which Restriction looks for the ids of one right.
const char* ListOf(Dashboard::Right r) {
  switch (r) {
    case Dashboard::Right::View: return "dashboardFilterViewPermission";
    case Dashboard::Right::Edit: return "dashboardFilterEditPermission";
    case Dashboard::Right::Delete: return "dashboardFilterDeletePermission";
  }
  return "";
}

// Null and an empty object both count as absent: {"table": null} and {"table": {}} give false,
// {"table": {"id": "t1"}} gives true. An empty string or an empty list still counts as present.
bool HasMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_map_kind() ? v.find(key) : nullptr;
  if (!m || m->is_null()) return false;
  if (const json::Map* o = m->if_map()) return !o->empty();
  return true;
}

// The cast is required: isalnum is undefined for a negative char, which bytes of UTF-8 text can be
// where char is signed.
bool IsKeyChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
}

}  // namespace

// Log entries keep this object's address in Kind, so it must outlive them; the function-local
// static is built on the first call and stays at one address.
const LogKind& DashboardLogs() {
  static const LogKind k{"dashboard", kDashboardActions};
  return k;
}

errors::Result<std::shared_ptr<Dashboard>> Dashboard::New(Deps d) {
  // Every dependency listed here is later dereferenced without a test, so a new mandatory one
  // belongs in this list too.
  NB_TRY(module::Check("bll::Dashboard", {module::Required("DashboardModel", d.DashboardModel),
                                          module::Required("RoleModel", d.RoleModel),
                                          module::Required("UserModel", d.UserModel), module::Required("Rows", d.Rows),
                                          module::Required("Logs", d.Logs), module::Required("Clock", d.Clock)}));
  return std::shared_ptr<Dashboard>(new Dashboard(std::move(d)));
}

// Only the edit refusal is a 400 response with a code of its own. View leaves the switch for the
// last return, which also serves a value outside the enumerators.
errors::ResponseError Dashboard::Refusal(Right right) {
  switch (right) {
    case Right::Edit: return errors::New400Response(kCodeDashboardNoEdit, kMsgDashboardNoEdit);
    case Right::Delete: return errors::New(kMsgDashboardNoDelete);
    case Right::View: break;
  }
  return errors::New(kMsgDashboardNoView);
}

// An empty optional means "not restricted"; a returned list is never empty and holds the only ids
// allowed. With the verify flag true and the list ["d1","d2"] the caller is held to those two;
// with the flag false or absent there is no restriction. A failed lookup is an error and must not
// be read as either answer.
errors::Result<std::optional<std::vector<std::string>>> Dashboard::Restriction(const Caller& c, Right right) {
  // Without the emptiness test, a caller with no user id would equal an unset root name and pass
  // as root.
  if (!d_.RootUserName.empty() && c.UserID == d_.RootUserName) return std::nullopt;
  auto admin = d_.RoleModel->AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(admin);
  if (*admin) return std::nullopt;
  auto user = d_.UserModel->Get(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(user);
  auto info = d_.Rows->GetUserInfo(c, *user);
  NB_TRY(info);
  auto detail = info->find("hasDetailDashboardVerify");
  if (detail == info->end() || !detail->second.if_bool() || !*detail->second.if_bool()) return std::nullopt;
  auto list = info->find(ListOf(right));
  if (list == info->end() || !list->second.if_list()) return std::nullopt;
  auto ids = service::util::formatx::InterfaceListToStringList(*list->second.if_list());
  // an empty list does not restrict
  if (ids.empty()) return std::nullopt;
  return std::optional<std::vector<std::string>>(std::move(ids));
}

// Answers from the lists alone and does not look whether the dashboard exists. With the list
// ["d1","d2"], "d1" gives true and "d3" gives false. The service shortcut leaves out View, so a
// service's read still goes through Restriction.
errors::Result<bool> Dashboard::May(const Caller& c, const std::string& id, Right right) {
  if (!d_.RootUserName.empty() && c.UserID == d_.RootUserName) return true;
  if (right != Right::View && IsService(c)) return true;
  auto lists = Restriction(c, right);
  NB_TRY(lists);
  if (!*lists) return true;
  return std::find((*lists)->begin(), (*lists)->end(), id) != (*lists)->end();
}

// ---- logs ----

void Dashboard::WriteLog(const Caller& c, const std::string& type, const entitys::Dashboard& stored,
                         const json::Value& content, const json::Value* old) {
  // The callers' own IsService tests before this call spare the extra reads and conversions; this
  // one keeps the rule for Delete's path and for new callers alike.
  if (IsService(c)) return;
  LogEntry e;
  e.Kind = &DashboardLogs();
  e.Type = type;
  e.Data = content.is_null() ? json::Value::Object() : content;
  e.Refs.Dashboard = std::make_shared<entitys::DashboardSchema>();
  e.Refs.Dashboard->ID = stored.ID;
  // The order decides: content with both members is logged as a table data change under
  // "dashboard.view". The table branch is reached only when tableData is absent, null or an empty
  // object, and only the first branch keeps the old form.
  if (HasMember(content, "tableData")) {
    e.Refs.TableData = json::Value::Object({{"id", json::Value(stored.TableDataID)}});
    e.Refs.NeedPermission = "dashboard.view";
    if (old) e.Old = *old;
  } else if (HasMember(content, "table")) {
    e.Refs.Table = std::make_shared<entitys::TableSchema>();
    e.Refs.Table->ID = stored.TableID;
    e.Refs.NeedPermission = "table.view";
  } else {
    e.Refs.NeedPermission = "dashboard.view";
  }
  d_.Logs->Write(c, std::move(e));
}

// ---- creator's grants ----

errors::Result<bool> Dashboard::wantsGrants(const Caller& c) {
  // True only for a caller who is not the root user, is not marked super and has per-dashboard
  // verification switched on. The root user is answered first, so his call does not depend on the
  // login context being readable.
  if (!d_.RootUserName.empty() && c.UserID == d_.RootUserName) return false;
  auto info = d_.Rows->LoginContext(c);
  if (!info) return errors::Err(errors::Wrap400Err(info.error(), kCodeLoginCache));
  // Three outcomes are kept apart: true, false, and no value for a missing or non-boolean member.
  // A missing "isSuper" therefore counts as not super, while a missing "hasDetailDashboardVerify"
  // means no grants are wanted.
  auto at = [&](const char* k) {
    auto it = info->find(k);
    const bool* b = it == info->end() ? nullptr : it->second.if_bool();
    return b ? std::optional<bool>(*b) : std::optional<bool>();
  };
  return at("isSuper") != std::optional<bool>(true) && at("hasDetailDashboardVerify") == std::optional<bool>(true);
}

void Dashboard::refreshGrants(const Caller& c, const std::vector<std::string>& roles) {
  // Runs after the dashboard has been written, so a failed refresh goes to logger::Dropped and
  // does not turn a finished write into an error. The caller's own info is refreshed even when no
  // role was touched.
  if (!roles.empty())
    logger::Dropped(c.Ctx, d_.Rows->RefreshRoleUserInfo(c, roles), "画面授权后的权限上下文刷新");
  logger::Dropped(c.Ctx, d_.Rows->RefreshUserInfo(c, {c.UserID}), "画面授权后的权限上下文刷新");
}

// ---- writes ----

errors::Result<void> Dashboard::moveBin(const Caller& c, entitys::DashboardSchema& doc, bool storedInBin) {
  // Does nothing unless the document states a bin flag that differs from the stored one: an absent
  // flag, or true for a dashboard already in the bin, returns at once.
  if (!doc.IsDelete || *doc.IsDelete == storedInBin) return {};
  if (*doc.IsDelete) {
    std::string newName;
    if (auto r = d_.DashboardModel->CheckNameRecoveryDeleted(c.Ctx, c.ProjectID, doc.ID, doc.Name, doc.Catalog.get(),
                                                             doc.Site.get(), newName);
        !r)
      return errors::Err(errors::WrapField(r.error(), "name"));
    // Moving into the bin may change the name, and the new one is put into the document. Callers
    // must therefore build the row from the document after this call, or the old name would be
    // written.
    if (!newName.empty()) doc.Name = newName;
    return {};
  }
  if (auto r = d_.DashboardModel->CheckName(c.Ctx, c.ProjectID, doc.ID, doc.Name, doc.Catalog.get(), doc.Site.get());
      !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  return {};
}

errors::Result<void> Dashboard::MayCreate(const Caller& c) {
  // every dashboard names its author; only another service's call has none
  if (c.UserID.empty() && !IsService(c)) return errors::Err(errors::ErrNoPerm);
  return {};
}

// Works on the caller's document in place: on return it holds the id, the author and the bin flag
// that were written. An author or a bin flag sent by the client is overwritten.
errors::Result<void> Dashboard::Create(const Caller& c, entitys::DashboardSchema& doc) {
  if (auto r = MayCreate(c); !r) return r;
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  if (auto r = d_.DashboardModel->CheckName(c.Ctx, c.ProjectID, doc.ID, doc.Name, doc.Catalog.get(), doc.Site.get());
      !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  doc.User = std::make_shared<entitys::UserSchema>();
  doc.User->ID = c.UserID;
  doc.IsDelete = false;
  // the context is read before anything is written: a refusal leaves nothing
  auto grants = wantsGrants(c);
  if (!grants) return errors::Err(grants.error());
  entitys::Dashboard row = doc.ToEntity();
  entitys::DashboardStatusFocus focus;
  focus.DashboardId = doc.ID;
  focus.UserId = c.UserID;
  focus.Focus = doc.Focus;
  // An empty user id tells the model that no grants are wanted. The answer is the list of roles
  // whose cached info refreshGrants then renews.
  auto roles = d_.DashboardModel->CreateGranting(c.Ctx, c.ProjectID, row, &focus, nullptr,
                                                 *grants ? c.UserID : std::string());
  if (!roles) return errors::Err(roles.error());
  if (*grants) refreshGrants(c, *roles);
  if (!IsService(c)) {
    // The dashboard exists by now, so a failed read or conversion costs only the log entry and
    // Create still succeeds.
    auto stored = d_.DashboardModel->Get(c.Ctx, c.ProjectID, doc.ID);
    auto content = json::ToValue(doc);
    if (stored && content) WriteLog(c, "新增画面", *stored, *content);
  }
  return {};
}

namespace {

// The stored record as the API form, for fill-ins and logs.
errors::Result<json::Value> StoredForm(const entitys::Dashboard& stored) {
  entitys::DashboardSchema s;
  NB_TRY(s.FromEntity(&stored));
  return json::ToValue(s);
}

}  // namespace

// A partial write that tells an absent member from a null one: {"site": null} clears the site,
// while {} keeps the stored one. Members the body leaves out are filled in from the stored record
// before the name check, the bin move and the write.
errors::Result<void> Dashboard::Update(const Caller& c, const std::string& id, json::Map body) {
  auto may = May(c, id, Right::Edit);
  if (!may) return errors::Err(may.error());
  if (!*may) return errors::Err(Refusal(Right::Edit));
  entitys::DashboardSchema doc;
  if (auto r = doc.UnmarshalJSON(json::Value(body)); !r) return errors::Err(r.error());
  // Holds the nulls of clearable members. The parsed document alone cannot show them, since a null
  // relation and an absent one both leave it empty; the fill-ins below consult this map so that a
  // cleared relation is not put back.
  json::Map itemMap;
  for (const auto& [k, v] : body)
    if (v.is_null() && std::find(kClearable.begin(), kClearable.end(), k) != kClearable.end()) itemMap[k] = v;
  doc.ID = id;
  auto stored = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  // nothing is written for a dashboard that is not there
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // The catalog and site are filled in ahead of CheckName, which takes both. Without this, a body
  // holding just a new name would be checked as if the dashboard had neither.
  if (!doc.Catalog && !stored->CatalogID.empty() && !itemMap.contains("catalog")) {
    doc.Catalog = std::make_shared<entitys::CatalogSchema>();
    doc.Catalog->ID = stored->CatalogID;
  }
  if (!doc.Site && !stored->SiteID.empty() && !itemMap.contains("site")) {
    doc.Site = std::make_shared<entitys::SiteSchema>();
    doc.Site->ID = stored->SiteID;
  }
  if (doc.Name.empty()) doc.Name = stored->Name;
  if (!doc.Table && stored->Table && !stored->Table->ID.empty() && !itemMap.contains("table")) {
    doc.Table = std::make_shared<entitys::TableSchema>();
    if (auto r = doc.Table->FromEntity(stored->Table.get()); !r) return errors::Err(r.error());
  }
  // The stored object is reused if it has an "id"; otherwise a bare reference is built from the
  // column, so TableDataID "td1" with no loaded object gives {"id": "td1"}.
  if (doc.TableData.is_null() && !stored->TableDataID.empty() && !itemMap.contains("tableData")) {
    doc.TableData = stored->TableData.is_map_kind() && stored->TableData.find("id")
                        ? stored->TableData
                        : json::Value::Object({{"id", json::Value(stored->TableDataID)}});
  }
  if (auto r = d_.DashboardModel->CheckName(c.Ctx, c.ProjectID, doc.ID, doc.Name, doc.Catalog.get(), doc.Site.get());
      !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  if (auto r = moveBin(c, doc, stored->IsDelete.value_or(false)); !r) return r;
  entitys::Dashboard row = doc.ToEntity();
  entitys::DashboardStatusFocus focus;
  focus.Focus = doc.Focus;
  // SentMembers works on the original body, not on the document, because the document by now also
  // carries members the client never sent.
  if (auto r = d_.DashboardModel->UpdateWrap(c.Ctx, c.ProjectID, c.UserID, id, &row, &focus, itemMap,
                                             SentMembers(body));
      !r)
    return r;
  if (!IsService(c)) {
    // The old form comes from the record read before the write, the new one from a fresh read. If
    // either cannot be had, the entry is left out and the update still counts as done.
    auto old = StoredForm(*stored);
    auto now = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
    auto content = json::ToValue(doc);
    if (old && now && content) WriteLog(c, "编辑画面", *now, *content, &*old);
  }
  return {};
}

// Unlike Update, this fills in no relation: a catalog, site, table or table data missing from the
// body is not carried over from the stored record. Only an empty name and the creation time fall
// back on what was stored.
errors::Result<void> Dashboard::Replace(const Caller& c, const std::string& id, json::Map body) {
  auto may = May(c, id, Right::Edit);
  if (!may) return errors::Err(may.error());
  if (!*may) return errors::Err(Refusal(Right::Edit));
  entitys::DashboardSchema doc;
  if (auto r = doc.UnmarshalJSON(json::Value(body)); !r) return errors::Err(r.error());
  doc.ID = id;
  auto stored = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  if (doc.Name.empty()) doc.Name = stored->Name;
  if (auto r = d_.DashboardModel->CheckName(c.Ctx, c.ProjectID, doc.ID, doc.Name, doc.Catalog.get(), doc.Site.get());
      !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  if (auto r = moveBin(c, doc, stored->IsDelete.value_or(false)); !r) return r;
  entitys::Dashboard row = doc.ToEntity();
  // Replacing the whole row would otherwise lose the creation time or take the client's. With no
  // stored record there is nothing to keep, and the document's value stands.
  if (!stored->ID.empty()) row.CreateTime = stored->CreateTime;
  entitys::DashboardStatusFocus focus;
  focus.Focus = doc.Focus;
  if (auto r = d_.DashboardModel->ReplaceWrap(c.Ctx, c.ProjectID, c.UserID, row, &focus); !r) return r;
  if (!IsService(c)) {
    auto old = StoredForm(*stored);
    auto now = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
    auto content = json::ToValue(doc);
    if (old && now && content) WriteLog(c, "编辑画面", *now, *content, &*old);
  }
  return {};
}

errors::Result<entitys::DashboardSchema> Dashboard::Get(const Caller& c, const std::string& id,
                                                       const std::string& requestToken) {
  auto stored = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  // The token "none" skips both the caller's focus mark and the view right check. Otherwise a
  // caller without the right gets an empty document and no error, so callers must look at its id.
  const bool checked = requestToken != "none";
  if (checked && !c.UserID.empty()) {
    auto marks = d_.DashboardModel->QueryDashboardFocus(c.Ctx, c.ProjectID, {id}, {c.UserID});
    NB_TRY(marks);
    // No mark for this user reads as false, not as unset.
    stored->Focus = marks->empty() ? false : marks->front().Focus.value_or(false);
  }
  if (checked) {
    auto may = May(c, id, Right::View);
    NB_TRY(may);
    if (!*may) return entitys::DashboardSchema{};
  }
  entitys::DashboardSchema out;
  NB_TRY(out.FromEntity(&*stored));
  return out;
}

errors::Result<void> Dashboard::Delete(const Caller& c, const std::string& id) {
  // Read before the delete because the row's table id goes into DeleteWrap and its content into
  // the log, and neither can be fetched afterwards. An id with no stored record still reaches
  // DeleteWrap but is not logged.
  auto stored = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  auto may = May(c, id, Right::Delete);
  NB_TRY(may);
  if (!*may) return errors::Err(Refusal(Right::Delete));
  NB_TRY(d_.DashboardModel->DeleteWrap(c.Ctx, c.ProjectID, id, stored->TableID));
  if (stored->ID.empty() || IsService(c)) return {};
  auto content = StoredForm(*stored);
  NB_TRY(content);
  WriteLog(c, "删除画面", *stored, *content);
  return {};
}

// For a delete that is part of the caller's transaction: the right check is the same, but it reads
// outside that transaction, and no log entry is written here.
errors::Result<void> Dashboard::DeleteTx(service::reldb::Tx& tx, const Caller& c, const std::string& id) {
  auto may = May(c, id, Right::Delete);
  NB_TRY(may);
  if (!*may) return errors::Err(Refusal(Right::Delete));
  return model::Dashboard::DeleteTx(tx, c.Ctx, c.ProjectID, id);
}

// ---- copy ----

errors::Result<std::string> RekeyCells(const std::string& data, const std::function<std::string()>& draw) {
  // Parsing serves only to find the keys; the replacement runs over the raw text. References to a
  // cell elsewhere in the document change with it, and all other bytes stay as they were. With the
  // key "node_1a2b" and a draw of "c3d4", both the cell and a "source":"node_1a2b" become
  // "node_c3d4".
  auto parsed = json::Parse(data);
  NB_TRY(parsed);
  if (!parsed->is_map_kind()) return errors::Err(errors::New("画面数据不是对象"));
  const json::Value* cells = parsed->find("cells");
  if (!cells || !cells->if_map()) return data;
  std::set<std::string> taken;
  for (const auto& [k, v] : *cells->if_map()) taken.insert(k);
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& [k, v] : *cells->if_map()) {
    // The part before the first underscore is kept as the prefix. "root" and keys without an
    // underscore keep their names.
    auto cut = k.find('_');
    if (k == "root" || cut == std::string::npos) continue;
    std::string fresh;
    // a new key never meets another key, old or new
    do fresh = k.substr(0, cut) + "_" + draw();
    while (taken.contains(fresh));
    // Recording the fresh key stops a later cell with the same prefix from drawing it too.
    taken.insert(fresh);
    renames.emplace_back(k, std::move(fresh));
  }
  // Longest first, because two keys can match at one place: "a_1" also stands whole at the start
  // of "a_1-b", since '-' is not a key character, and would otherwise win over the longer key.
  std::sort(renames.begin(), renames.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Each key is replaced where it stands whole, so that "node_a" never
  // changes inside "node_ab"; a replaced stretch is not looked at again.
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    bool done = false;
    // A key may start only at the beginning of the text or after a non-key character, so "node_a"
    // is not found inside "subnode_a". The test looks at the source text, not at the output built
    // so far.
    if (i == 0 || !IsKeyChar(data[i - 1])) {
      for (const auto& [from, to] : renames) {
        if (data.compare(i, from.size(), from) != 0) continue;
        std::size_t end = i + from.size();
        if (end < data.size() && IsKeyChar(data[end])) continue;
        out += to;
        i = end;
        done = true;
        break;
      }
    }
    // Also taken when no key fits here, which guarantees that the loop moves on by at least one
    // byte.
    if (!done) out += data[i++];
  }
  return out;
}

errors::Result<entitys::DashboardSchema> Dashboard::Copy(const Caller& c, const std::string& id,
                                                         entitys::DashboardSchema doc) {
  if (auto r = MayCreate(c); !r) return errors::Err(r.error());
  const std::string newId = json::ObjectID::New().Hex();
  auto source = d_.DashboardModel->Get(c.Ctx, c.ProjectID, id);
  if (!source) return errors::Err(source.error());
  if (source->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto may = May(c, id, Right::View);
  if (!may) return errors::Err(may.error());
  if (!*may) return errors::Err(Refusal(Right::View));
  if (doc.Name.empty())
    return errors::Err(errors::New400Response(kCodeDashboardCopyName, kMsgDashboardCopyName));
  // The copy starts as the whole stored row, then gets its own id, name and an unset modification
  // time. The request's other members travel separately as the overlay given to CreateGranting.
  entitys::Dashboard copy = *source;
  copy.ID = newId;
  copy.Name = doc.Name;
  copy.ModifyTime.reset();
  entitys::CatalogSchema catalog;
  catalog.ID = source->CatalogID;
  entitys::SiteSchema site;
  site.ID = source->SiteID;
  if (auto r = d_.DashboardModel->CheckName(c.Ctx, c.ProjectID, newId, copy.Name, &catalog, &site); !r)
    return errors::Err(r.error());
  // Empty data must bypass RekeyCells: an empty text is not valid JSON and would fail the whole
  // copy.
  if (copy.Data && !copy.Data->empty()) {
    std::random_device rd;
    // Two random bytes become four hex digits, high half first: 0x3f and 0xa0 give "3fa0".
    // RekeyCells calls this again whenever the resulting key is already taken.
    auto draw = [&rd] {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s;
      for (int i = 0; i < 2; ++i) {
        unsigned b = rd() & 0xffu;
        s += kHex[b >> 4];
        s += kHex[b & 0xfu];
      }
      return s;
    };
    auto rekeyed = RekeyCells(*copy.Data, draw);
    if (!rekeyed) return errors::Err(rekeyed.error());
    copy.Data = std::move(*rekeyed);
  }
  auto grants = wantsGrants(c);
  if (!grants) return errors::Err(grants.error());
  entitys::DashboardSchema written = doc;
  // The overlay carries no data of its own, so the cells written are the rekeyed ones in the copy.
  // The log entry further down still uses the document as it was sent.
  written.Data = json::Value();
  written.ID = newId;
  entitys::Dashboard overlay = written.ToEntity();
  auto roles = d_.DashboardModel->CreateGranting(c.Ctx, c.ProjectID, copy, nullptr, &overlay,
                                                 *grants ? c.UserID : std::string());
  if (!roles) return errors::Err(roles.error());
  if (*grants) refreshGrants(c, *roles);
  // Unlike in Create, this read supplies the answer as well as the log entry, so its failure is
  // returned even though the copy is already written.
  auto back = d_.DashboardModel->Get(c.Ctx, c.ProjectID, newId);
  if (!back) return errors::Err(back.error());
  if (!IsService(c)) {
    auto content = json::ToValue(doc);
    if (content) WriteLog(c, "新增画面", *back, *content);
  }
  entitys::DashboardSchema out;
  if (auto r = out.FromEntity(&*back); !r) return errors::Err(r.error());
  return out;
}

// ---- list ----

namespace {

// Adds {"id": {"$in": ids}} to the filter's "$and" list, moving a top-level
// "id" condition into it first.
void AndIdIn(json::Map& filter, const std::vector<std::string>& ids) {
  // With {"id": "a"} and the ids ["a","b"] the filter becomes {"$and": [{"id": "a"}, {"id":
  // {"$in": ["a","b"]}}]}, so both conditions hold. Further calls append to the same list, and
  // each narrows the result more.
  json::Array list;
  if (auto it = filter.find("$and"); it != filter.end() && it->second.if_list()) list = std::move(*it->second.if_list());
  if (auto it = filter.find("id"); it != filter.end()) {
    list.push_back(json::Value::Object({{"id", std::move(it->second)}}));
    filter.erase(it);
  }
  list.push_back(json::Value::Object({{"id", json::Value::Object({{"$in", json::Value::StringList(ids)}})}}));
  filter["$and"] = json::Value(std::move(list));
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<entitys::DashboardSchema>>> Dashboard::Query(
    const Caller& c, const std::string& requestToken, service::reldb::QueryOption& query) {
  using Out = std::pair<std::int64_t, std::vector<entitys::DashboardSchema>>;
  // The token "none" lifts the view restriction and leaves the caller's marks out. The caller's
  // query is rewritten in place either way, so it should not be reused as if unchanged.
  const bool none = requestToken == "none";
  json::Map& filter = query.Filter;
  if (!none) {
    auto lists = Restriction(c, Right::View);
    NB_TRY(lists);
    if (*lists) {
      json::Value in = json::Value::Object({{"$in", json::Value::StringList(**lists)}});
      auto id = filter.find("id");
      auto andList = filter.find("$and");
      // The allowed ids must be added to the client's own id condition, never replace it. A
      // request for "d3" by a caller held to ["d1","d2"] then finds nothing, whereas overwriting
      // the condition would list d1 and d2.
      if (id == filter.end()) {
        filter["id"] = std::move(in);
      } else if (andList == filter.end()) {
        filter["$and"] = json::Value(json::Array{json::Value::Object({{"id", id->second}}),
                                                 json::Value::Object({{"id", std::move(in)}})});
      } else if (json::Array* l = andList->second.if_list()) {
        l->push_back(json::Value::Object({{"id", std::move(in)}}));
      } else {
        // the narrowing cannot be merged into it: refused rather than widened
        return errors::Err(errors::New400Response(errors::kCodeBodyParse, "\"$and\"必须是列表"));
      }
    }
  }
  bool marks = false;
  if (!query.Project.empty()) marks = query.Project.contains("focus");
  if (!filter.empty()) {
    std::vector<std::string> focusKeys;
    // The keys are collected first because the next loop erases them from the filter, which must
    // not happen while iterating over it.
    for (const auto& [k, v] : filter)
      if (k.find("focus") != std::string::npos) focusKeys.push_back(k);
    for (const auto& k : focusKeys) {
      // Focus marks are kept per user apart from the dashboards, so the condition is answered
      // there first and turned into an id list. No matching mark means an empty page at once,
      // without asking for dashboards.
      auto rows = d_.DashboardModel->QueryDashboardFocusValue(c.Ctx, c.ProjectID, none ? std::string() : c.UserID,
                                                              filter.at(k));
      NB_TRY(rows);
      if (rows->empty()) return Out{0, {}};
      std::vector<std::string> ids;
      for (const auto& r : *rows) ids.push_back(r.DashboardId);
      filter.erase(k);
      AndIdIn(filter, ids);
      marks = true;
    }
    RelationKeys keys;
    keys.idOnly = {"warningId"};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count();
    NB_TRY(RewriteRelationKeys(query, keys, json::Time::FromUnixNano(ns, true)));
  }
  auto found = d_.DashboardModel->Query(c.Ctx, c.ProjectID, query);
  NB_TRY(found);
  auto& rows = found->second;
  // Marks are looked up only when the projection or the filter mentions focus; other lists spare
  // that read.
  if (!none && !c.UserID.empty() && marks && !rows.empty()) {
    // one read of the caller's marks for the whole page
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    auto got = d_.DashboardModel->QueryDashboardFocus(c.Ctx, c.ProjectID, ids, {c.UserID});
    NB_TRY(got);
    std::map<std::string, std::optional<bool>> of;
    // The first mark of a dashboard wins if there are several, as in Get, which takes the front
    // one.
    for (const auto& m : *got) of.try_emplace(m.DashboardId, m.Focus);
    for (auto& r : rows) {
      auto it = of.find(r.ID);
      r.Focus = it == of.end() ? std::optional<bool>(false) : it->second;
    }
  }
  // The count is the store's own, passed on as it came and not recomputed from the rows returned.
  Out out{found->first, {}};
  out.second.reserve(rows.size());
  for (const auto& r : rows) {
    entitys::DashboardSchema s;
    NB_TRY(s.FromEntity(&r));
    out.second.push_back(std::move(s));
  }
  return out;
}

}  // namespace nb::internal::app::bll
