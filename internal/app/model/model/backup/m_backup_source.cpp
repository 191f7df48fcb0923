/*
 * Turns the stored rows of a project into JSON that a restore can read back. Typed tables go
 * through EachRow and ApiForms, which convert each row to its API form, reset the columns the row
 * left empty and then let a callback of the module add links. Asset records and work-table rows go
 * through DynPages instead, with a shape built from the table definition, so a caller needs a
 * TableSchema, as Definitions gives, before it can ask for either. The store pointer is the only
 * state, and the first failing read or conversion ends a call with its error.
 */
#include "internal/app/model/model/backup/m_backup_source.h"

#include <functional>
#include <map>
#include <type_traits>

#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/module/require.h"
#include "service/entitys/backup.h"
#include "service/entitys/catalog.h"
#include "service/entitys/component.h"
#include "service/entitys/cycle_config.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/oauth_app.h"
#include "service/entitys/report.h"
#include "service/entitys/script_setting.h"
#include "service/entitys/site.h"
#include "service/entitys/style.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/theme.h"
#include "service/entitys/user.h"
#include "service/reldb/dynamic.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// Completes a base option with the limit, offset and order of one page. The sort by id is what
// gives an offset its meaning: without a fixed order two pages could repeat or miss a row. A
// filter in base is kept, while a limit or sort already there is overwritten.
reldb::QueryOption Page(reldb::QueryOption base, std::int64_t skip) {
  base.Limit = kBackupPage;
  if (skip > 0) base.Skip = skip;
  base.Sort = {{"id", 1}};
  return base;
}

// Every row of R's table, page by page (a missing table has none).
template <class R>
errors::Result<void> EachRow(reldb::Store& s, const BackupSource::Ctx& ctx, std::string_view project,
                             const std::function<errors::Result<void>(R&)>& each) {
  // A page that is not full ends the loop: 2,500 rows take reads at 0, 1,000 and 2,000, the last
  // giving 500. With exactly 2,000 rows the third read gives none and ends it.
  for (std::int64_t skip = 0;; skip += kBackupPage) {
    std::vector<R> rows;
    NB_TRY(reldb::FindManyAs(s, ctx, project, Page({}, skip), rows));
    for (auto& r : rows) NB_TRY(each(r));
    if (static_cast<std::int64_t>(rows.size()) < kBackupPage) return {};
  }
}

// A read answers an empty or default object or list for a JSON column the
// row leaves empty; the export keeps it empty (null), so that a restore
// stores the column as it was instead of the read's default.
template <class R>
void KeepEmptyColumns(const R& row, json::Value& form) {
  json::Map* m = form.if_map();
  if (!m) return;
  // The raw column values are needed here, because the form no longer tells an empty column from
  // one that holds an empty object or list.
  const json::Map cells = row.ToValueRow();
  for (const auto& f : R::Def().fields()) {
    const auto& col = f.col;
    if (!col.stored()) continue;
    auto cell = cells.find(col.name);
    if (cell == cells.end()) continue;
    const std::string* text = cell->second.if_string();
    // Just null and the empty string count as empty. A cell with the text "{}" has content, so its
    // member stays an empty object.
    if (!cell->second.is_null() && !(text && text->empty())) continue;
    auto member = m->find(col.name);
    // Only object and list members are reset; a text or number member keeps the form's value. The
    // lookup goes by column name, so a member under another key is left alone.
    if (member == m->end() || !(member->second.if_map() || member->second.if_list())) continue;
    member->second = json::Value();
  }
}

// The API form S of each row of R (S = R: the row's own JSON form).
template <class R, class S>
errors::Result<json::Array> ApiForms(reldb::Store& s, const BackupSource::Ctx& ctx, std::string_view project,
                                     const std::function<void(const R&, json::Value&)>& add = {}) {
  json::Array out;
  NB_TRY(EachRow<R>(s, ctx, project, [&](R& row) -> errors::Result<void> {
    json::Value v;
    // With S = R the row is serialised directly, as for cron and resource_type. The branch is
    // chosen at compile time, so such a type needs no FromEntity.
    if constexpr (std::is_same_v<R, S>) {
      NB_ASSIGN_OR_RETURN(v, json::ToValue(row));
    } else {
      S form;
      NB_TRY(form.FromEntity(&row));
      NB_ASSIGN_OR_RETURN(v, json::ToValue(form));
    }
    // The reset comes before add, so what add writes to a member is final.
    KeepEmptyColumns(row, v);
    if (add) add(row, v);
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

// Every row of a work-table-shaped table (rows or records) as its map.
errors::Result<json::Array> DynPages(reldb::Store& s, const BackupSource::Ctx& ctx, std::string_view project,
                                     std::string_view table, const reldb::DynRows& shape, reldb::QueryOption base) {
  json::Array out;
  for (std::int64_t skip = 0;; skip += kBackupPage) {
    // Each page starts from a fresh copy of the shape, so it does not carry the rows of the page
    // before.
    reldb::DynRows rows = shape;
    NB_TRY(reldb::FindManyDyn(s, ctx, project, table, Page(base, skip), rows));
    NB_ASSIGN_OR_RETURN(auto maps, rows.ToMaps());
    for (auto& m : maps) out.push_back(json::Value(std::move(m)));
    // The loop above moved the elements out but not the vector, so maps.size() is still the number
    // of rows read.
    if (static_cast<std::int64_t>(maps.size()) < kBackupPage) return out;
  }
}

// The API form of a row read alone names its links only through the records
// a read would attach (the site, the catalog, the owner ...). The export
// carries every column, so each link column of the row (a column keyed
// "<name>ID" in the row's JSON) that holds an id and that the form does not
// name becomes the {"id": ...} object the form reads back.
template <class R>
void NameLinks(const R& row, json::Value& form) {
  json::Map* m = form.if_map();
  if (!m) return;
  const json::Map cells = row.ToValueRow();
  for (const auto& f : R::Def().fields()) {
    const auto& col = f.col;
    // A link is recognised by its two names: a column "x" keyed "xID" or "xId" is one, while a
    // column whose JSON key equals its name is not.
    if (!col.stored() || col.json_key == col.name) continue;
    if (!col.json_key.ends_with("ID") && !col.json_key.ends_with("Id")) continue;
    auto cell = cells.find(col.name);
    if (cell == cells.end() || !cell->second.is_string() || cell->second.if_string()->empty()) continue;
    // A link that the form already names with a non-empty id keeps its object and whatever else
    // that carries. A missing member, or one without a usable id, is replaced whole by the stored
    // id.
    auto named = m->find(col.name);
    const json::Value* id = named == m->end() ? nullptr : named->second.find("id");
    if (id && id->is_string() && !id->if_string()->empty()) continue;
    (*m)[col.name] = json::Value(json::Map{{"id", cell->second}});
  }
}

// A null ids stands for a user without links and gives an empty list, so the member is present
// either way.
void SetIds(json::Value& user, const char* key, const std::vector<std::string>* ids) {
  json::Map* m = user.if_map();
  if (!m) return;
  json::Array list;
  if (ids)
    for (const auto& id : *ids) list.push_back(json::Value(id));
  (*m)[key] = json::Value::List(std::move(list));
}

}  // namespace

errors::Result<std::shared_ptr<BackupSource>> BackupSource::New(std::shared_ptr<reldb::Store> store) {
  // A failed check returns before the object is built, so the methods can dereference store_
  // without testing it.
  NB_TRY(module::Check("model::BackupSource", {module::Required("DB", store)}));
  return std::shared_ptr<BackupSource>(new BackupSource(std::move(store)));
}

// Each name here has its branch in Module. A name added to this list alone would make Module
// answer with its unknown-module error.
const std::vector<std::string>& BackupSource::StoredModules() {
  static const std::vector<std::string> kNames{
      "dashboard", "catalog",        "component", "cron",  "data_record",     "dept",  "message",
      "oauth_app", "resource_type", "role",      "script_setting", "site", "style", "system_variable",
      "theme",     "user"};
  return kNames;
}

// The entity and form types are template arguments and cannot be picked by a run-time string,
// hence the chain of comparisons. The result holds the whole module in memory, not one page.
errors::Result<json::Array> BackupSource::Module(const Ctx& ctx, std::string_view project, const std::string& name) {
  reldb::Store& s = *store_;
  if (name == "dashboard")
    return ApiForms<entitys::Dashboard, entitys::DashboardSchema>(
        s, ctx, project, [](const entitys::Dashboard& d, json::Value& v) { NameLinks(d, v); });
  if (name == "catalog")
    return ApiForms<entitys::Catalog, entitys::CatalogSchema>(
        s, ctx, project, [](const entitys::Catalog& c, json::Value& v) {
          NameLinks(c, v);
          // the parent is read back from an object that names it
          if (json::Map* m = v.if_map(); m && !c.Parent.empty())
            (*m)["parent"] = json::Value(json::Map{{"id", json::Value(c.Parent)}});
        });
  if (name == "component") return ApiForms<entitys::Component, entitys::ComponentSchema>(s, ctx, project);
  if (name == "cron") return ApiForms<entitys::CycleConfig, entitys::CycleConfig>(s, ctx, project);
  if (name == "data_record") return ApiForms<entitys::DataRecord, entitys::DataRecordSchema>(s, ctx, project);
  // Sets the parent by hand and does not call NameLinks. A dept with an empty Parent keeps
  // whatever the form gave.
  if (name == "dept")
    return ApiForms<entitys::Dept, entitys::DeptSchemaNoStruct>(
        s, ctx, project, [](const entitys::Dept& d, json::Value& v) {
          // the parent is read back from an object that names it
          if (json::Map* m = v.if_map(); m && !d.Parent.empty())
            (*m)["parent"] = json::Value(json::Map{{"id", json::Value(d.Parent)}});
        });
  if (name == "message") return ApiForms<entitys::Message, entitys::MessageSchema>(s, ctx, project);
  if (name == "oauth_app") return ApiForms<entitys::OauthApp, entitys::OauthAppSchema>(s, ctx, project);
  if (name == "resource_type") return ApiForms<entitys::ResourceType, entitys::ResourceType>(s, ctx, project);
  if (name == "role") return ApiForms<entitys::Role, entitys::RoleSchema>(s, ctx, project);
  if (name == "script_setting") return ApiForms<entitys::ScriptSetting, entitys::ScriptSettingSchema>(s, ctx, project);
  if (name == "site")
    return ApiForms<entitys::Site, entitys::SiteSchema>(
        s, ctx, project, [](const entitys::Site& x, json::Value& v) { NameLinks(x, v); });
  if (name == "style") return ApiForms<entitys::Style, entitys::StyleSchema>(s, ctx, project);
  if (name == "system_variable")
    return ApiForms<entitys::SystemVariable, entitys::SystemVariableSchema>(s, ctx, project);
  if (name == "theme") return ApiForms<entitys::Theme, entitys::ThemeSchema>(s, ctx, project);
  if (name == "user") {
    // The links first, so that each user carries its ids; the stored
    // password value travels as it is (backups carry the hash).
    std::map<std::string, std::vector<std::string>> roles, depts;
    // One pass over each link table builds an index by user id, which spares a read per user.
    // Links arrive in the order of their own ids, and the id lists keep that order.
    NB_TRY(EachRow<entitys::UserRole>(s, ctx, project, [&](entitys::UserRole& l) -> errors::Result<void> {
      roles[l.UserId].push_back(l.RoleId);
      return {};
    }));
    NB_TRY(EachRow<entitys::UserDept>(s, ctx, project, [&](entitys::UserDept& l) -> errors::Result<void> {
      depts[l.UserId].push_back(l.DepartmentId);
      return {};
    }));
    // ApiForms calls back only while it runs, so the references to the local maps stay valid.
    return ApiForms<entitys::User, entitys::UserSchemaNoStruct>(
        s, ctx, project, [&](const entitys::User& u, json::Value& v) {
          if (json::Map* m = v.if_map()) (*m)["password"] = json::Value(u.Password);
          auto r = roles.find(u.ID);
          SetIds(v, "rolesIds", r == roles.end() ? nullptr : &r->second);
          auto d = depts.find(u.ID);
          SetIds(v, "departmentIds", d == depts.end() ? nullptr : &d->second);
        });
  }
  // An unknown name is an error and not an empty list, so it cannot pass for a module without
  // records.
  return errors::Err(errors::Errorf("未知的备份模块[%s]", name));
}

errors::Result<std::vector<entitys::TableSchema>> BackupSource::Definitions(const Ctx& ctx, std::string_view project) {
  std::vector<entitys::TableSchema> out;
  NB_TRY(EachRow<entitys::Table>(*store_, ctx, project, [&](entitys::Table& t) -> errors::Result<void> {
    entitys::TableSchema def;
    // A definition that cannot be converted fails the whole call instead of being left out of the
    // result.
    NB_TRY(def.FromEntity(&t));
    out.push_back(std::move(def));
    return {};
  }));
  return out;
}

errors::Result<json::Array> BackupSource::Records(const Ctx& ctx, std::string_view project,
                                                  const entitys::TableSchema& def) {
  reldb::QueryOption q;
  // Asset records of all work tables share "table_record", so this filter picks those of one
  // definition. Page leaves the filter in place for every page.
  q.Filter["tableInfo"] = json::Value(def.ID);
  return DynPages(*store_, ctx, project, "table_record", TableRecord::GetTableEmptyStructList(def), std::move(q));
}

errors::Result<std::vector<std::string>> BackupSource::Ids(const Ctx& ctx, std::string_view project,
                                                          const std::string& table) {
  std::vector<std::string> out;
  for (std::int64_t skip = 0;; skip += kBackupPage) {
    // The option is rebuilt on each pass because FindMany below takes it by move. Asking for the
    // id column alone keeps full rows out of the read.
    reldb::QueryOption q = Page({}, skip);
    q.Project["id"] = json::Value(std::int64_t{1});
    reldb::ResultSet rs;
    NB_TRY(store_->FindMany(ctx, project, table, std::move(q), rs, {}));
    for (std::size_t i = 0; i < rs.size(); ++i) {
      auto row = rs.RowMap(i);
      out.push_back(json::ToDisplayString(row["id"]));
    }
    if (static_cast<std::int64_t>(rs.size()) < kBackupPage) return out;
  }
}

errors::Result<json::Array> BackupSource::Rows(const Ctx& ctx, std::string_view project,
                                               const entitys::TableSchema& def) {
  // The rows of a work table lie in a table named by the definition's id, so no filter is needed
  // here, unlike in Records.
  return DynPages(*store_, ctx, project, def.ID, TableData::GetTableEmptyStructList(def), {});
}

}  // namespace nb::internal::app::model
