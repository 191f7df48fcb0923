// What a caller may see of a work table's rows: who is narrowed at all, the
// view and edit conditions of a definition's permission settings, the
// visible-row scope of the login cache, and the column map the filters are
// read against.

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_read.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/cache/cache.h"
#include "service/redisdb/redisdb.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;

using read::Find;
using read::TextAt;

namespace {

// The ids of a "roles" list (texts, or objects with a text "id").
errors::Result<std::vector<std::string>> IdsOf(const json::Value& list) {
  std::vector<std::string> out;
  const json::Array* a = list.if_list();
  if (!a) return out;
  for (const auto& e : *a) {
    if (const std::string* s = e.if_string()) {
      out.push_back(*s);
    } else if (const std::string* id = TextAt(e, "id")) {
      out.push_back(*id);
    } else {
      return errors::Err(errors::New400Response(120210021, ""));
    }
  }
  return out;
}

json::Map EmptyCreator() { return json::Map{{"creator", json::Value::List()}}; }

}  // namespace

errors::Result<bool> TableData::Narrowed(const nb::logger::Context& ctx, std::string_view project,
                                         const std::string& userId) {
  if (!userId.empty() && userId == RootUserName) return false;
  auto admin = RoleModel->AdminRoleCheck(ctx, project, userId);
  if (!admin) return errors::Err(admin.error());
  return !*admin;
}

errors::Result<json::Map> TableData::ContextOf(const nb::logger::Context& ctx, std::string_view project,
                                               const std::string& userId) {
  if (RedisDB) {
    auto cached = RedisDB->HGet(ctx, service::cache::GetKey({project, "loginInfo"}), userId);
    bool missing = service::redisdb::IsNil(cached.Err());
    if (cached.Err() && !missing) return errors::Err(errors::Wrap400Err(*cached.Err(), kCodeLoginCache));
    if (!missing && !cached.Val().empty()) {
      auto v = json::Parse(cached.Val());
      if (!v) return errors::Err(errors::Wrap400Err(v.error(), kCodeLoginCache));
      if (json::Map* m = v->if_map(); m && !m->empty()) return std::move(*m);
    }
  }
  return GetCurrentUserInfo(ctx, project, userId);
}

errors::Result<std::vector<entitys::FilterTableAndData>> TableData::GetFilterIDs(const nb::logger::Context& ctx,
                                                                                 std::string_view project,
                                                                                 const std::string& userId) {
  auto info = ContextOf(ctx, project, userId);
  if (!info) return errors::Err(info.error());
  std::vector<entitys::FilterTableAndData> out;
  const json::Value* scope = Find(*info, "nodeInUser");
  if (!scope || !scope->if_list()) return out;
  for (const auto& e : *scope->if_list()) {
    entitys::FilterTableAndData f;
    if (!e.if_map()) continue;
    if (const std::string* t = TextAt(e, "tableId")) f.TableId = *t;
    if (const json::Value* d = Find(*e.if_map(), "data")) f.Data = *d;
    if (const json::Value* all = Find(*e.if_map(), "all"); all && all->if_bool()) f.All = *all->if_bool();
    out.push_back(std::move(f));
  }
  return out;
}

errors::Result<json::Map> TableData::filterPermissionDataSQLV2(const nb::logger::Context&, std::string_view,
                                                               const std::string& queryText, const json::Map& userInfo,
                                                               const json::Array& permissions,
                                                               const std::string& operation) {
  const json::Value* roles = Find(userInfo, "roles");
  if (!roles || !roles->if_list())
    return errors::Err(errors::New400Response(kCodeRolesOfContext, "用户的角色ID列表字段不存在或格式错误"));
  auto roleIds = IdsOf(*roles);
  if (!roleIds) return errors::Err(roleIds.error());
  json::Map ownDepts;
  if (const json::Value* d = Find(userInfo, "department"); d && d->if_map()) ownDepts = *d->if_map();
  const json::Value* uid = Find(userInfo, "id");
  if (!uid || !uid->if_string())
    return errors::Err(errors::New400Response(kCodeIDOfContext, "用户缓存中用户id字段不存在或类型错误"));

  json::Map doc;
  if (!queryText.empty()) {
    auto v = json::Parse(queryText);
    if (!v) return errors::Err(v.error());
    if (json::Map* m = v->if_map()) doc = std::move(*m);
  }

  json::Array alternatives;
  for (const auto& p : permissions) {
    const json::Map* pm = p.if_map();
    if (!pm) continue;
    const json::Value* entry = Find(*pm, operation);
    if (!entry || !entry->if_map()) continue;
    const json::Value* limits = Find(*entry->if_map(), "permissionLimit");
    if (!limits || !limits->if_list()) continue;
    for (const auto& rule : formatx::InterfaceListToStringList(*limits->if_list())) {
      if (rule == "public") return doc;
      if (rule == "self") {
        alternatives.emplace_back(json::Value::Object({{"creatorId", *uid}}));
      } else if (rule == "specificRole") {
        const json::Value* listed = Find(*entry->if_map(), "roles");
        auto ids = listed ? IdsOf(*listed) : errors::Result<std::vector<std::string>>{};
        if (!ids) return errors::Err(ids.error());
        bool holds = false;
        for (const auto& r : *ids)
          for (const auto& mine : *roleIds) holds = holds || r == mine;
        if (!holds) alternatives.emplace_back(json::Value::Object(EmptyCreator()));
      } else if (rule == "specificDepartment") {
        const json::Value* listed = Find(*entry->if_map(), "department");
        bool member = false;
        if (listed && listed->if_map())
          for (const auto& [table, ids] : *listed->if_map()) {
            const json::Value* mine = Find(ownDepts, table);
            if (!mine || !mine->if_list() || !ids.if_list()) continue;
            for (const auto& a : formatx::InterfaceListToStringList(*ids.if_list()))
              for (const auto& b : formatx::InterfaceListToStringList(*mine->if_list())) member = member || a == b;
          }
        if (!member) alternatives.emplace_back(json::Value::Object(EmptyCreator()));
      } else if (rule == "sameRole" || rule == "sameDepartment" || rule == "cascadeDepartment") {
        // The member reads of these rules come with the visibility work;
        // until then they admit nobody rather than everybody.
        alternatives.emplace_back(json::Value::Object(EmptyCreator()));
      }
    }
  }
  if (alternatives.empty()) return doc;
  json::Value any = json::Value::List(std::move(alternatives));
  auto f = doc.find("filter");
  if (f == doc.end() || !f->second.if_map()) {
    doc["filter"] = json::Value::Object({{"$or", std::move(any)}});
    return doc;
  }
  json::Map& filter = *f->second.if_map();
  if (!filter.count("$or")) {
    filter["$or"] = std::move(any);
    return doc;
  }
  json::Value& all = filter["$and"];
  if (!all.if_list()) all = json::Value::List();
  all.if_list()->push_back(json::Value::Object({{"$or", std::move(any)}}));
  return doc;
}

errors::Result<bool> TableData::NarrowRowFilter(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& userId, const std::string& queryText,
                                                const entitys::TableSchema& def, json::Map& filter,
                                                const std::string& operation) {
  auto info = ContextOf(ctx, project, userId);
  if (!info) return errors::Err(info.error());
  if (def.Permission.if_map()) {
    auto narrowed = filterPermissionDataSQLV2(ctx, project, queryText, *info, json::Array{def.Permission}, operation);
    if (!narrowed) return errors::Err(narrowed.error());
    if (const json::Value* f = Find(*narrowed, "filter"); f && f->if_map()) filter = *f->if_map();
  }
  auto narrow = [&](const std::vector<std::string>& ids) -> errors::Result<bool> {
    json::Value v = json::Value::Object(std::move(filter));
    if (auto r = pkg::utils::RelateFieldQueryToIDQuery(v, "and", "$in", ids); !r) return errors::Err(r.error());
    filter = v.if_map() ? std::move(*v.if_map()) : json::Map{};
    return true;
  };
  if (def.Function && std::find(def.Function->begin(), def.Function->end(), "dataAuth") != def.Function->end()) {
    // a department-type table: the caller's own departments of it
    std::vector<std::string> ids;
    if (const json::Value* list = Find(*info, "departmentIDList"); list && list->if_map())
      if (const json::Value* mine = Find(*list->if_map(), def.ID); mine && mine->if_list())
        ids = formatx::InterfaceListToStringList(*mine->if_list());
    if (ids.empty()) return false;
    return narrow(ids);
  }
  auto scope = GetFilterIDs(ctx, project, userId);
  if (!scope) return errors::Err(scope.error());
  for (const auto& entry : *scope) {
    if (entry.TableId != def.ID) continue;
    if (entry.All) return true;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    if (const json::Array* data = entry.Data.if_list())
      for (const auto& id : formatx::InterfaceListToStringList(*data))
        if (seen.insert(id).second) ids.push_back(id);
    if (ids.empty()) return false;
    return narrow(ids);
  }
  return false;
}

// ---- column map ----

namespace {

struct FixedRelation {
  const char* to;
  const char* name;
};

const std::map<std::string, FixedRelation, std::less<>>& FixedRelations() {
  static const std::map<std::string, FixedRelation, std::less<>> k{
      {"Node", {"node", "name"}},     {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}},   {"Warning", {"warning", "desc"}},
  };
  return k;
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

errors::Result<json::Map> TableData::getTableSchemaColsNameMap(const nb::logger::Context& ctx,
                                                               std::string_view project, const std::string& tableId) {
  QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["schema"] = json::Value(std::int64_t{1});
  auto found = TableSchemaModel->Query(ctx, project, std::move(q));
  if (!found) return errors::Err(found.error());
  if (found->second.empty()) return json::Map{};
  entitys::TableSchema def;
  if (auto c = def.FromEntity(&found->second.front()); !c) return errors::Err(c.error());
  return ColumnMapOf(def);
}

errors::Result<json::Map> TableData::ColumnMapOf(const entitys::TableSchema& def) {
  json::Map out;
  const json::Map* schema = def.Schema.if_map();
  const json::Value* props = schema ? Find(*schema, "properties") : nullptr;
  if (!props || !props->if_map()) return out;
  for (const auto& [k, p] : *props->if_map()) {
    const json::Map* pm = p.if_map();
    const std::string* type = TextAt(p, "type");
    if (!pm || !type) continue;
    entitys::ExcelColNameTypeExt col;
    col.Name = k;
    col.Type = *type;
    if (const json::Value* need = Find(*pm, "need"); need && need->if_bool()) col.Required = *need->if_bool();
    if (const std::string* ft = TextAt(p, "fieldType")) col.FieldType = *ft;
    if (col.FieldType == "select") {
      // option texts, empty ones left out
      auto texts = [&](const char* key) {
        std::vector<std::string> out;
        if (const json::Value* e = Find(*pm, key); e && e->if_list())
          for (auto& t : formatx::InterfaceListToStringList(*e->if_list()))
            if (!t.empty()) out.push_back(std::move(t));
        return out;
      };
      col.Enum1 = texts("enum1");
      col.EnumTitle1 = texts("enum_title1");
    } else if (col.Type == "array" || col.Type == "object") {
      const json::Value* relate = Find(*pm, "relate");
      if (const std::string* to = TextAt(p, "relateTo")) {
        if (auto f = FixedRelations().find(*to); f != FixedRelations().end()) {
          col.RelateTo = f->second.to;
          col.RelateName = f->second.name;
        }
        col.FieldType = Lower(*to);
      } else if (relate && relate->if_map()) {
        const json::Value* fields = Find(*relate->if_map(), "fields");
        if (const std::string* id = TextAt(*relate, "id")) {
          col.RelateTo = *id;
          col.FieldType = *id;
          if (fields && fields->if_list())
            for (const auto& f : *fields->if_list())
              if (const std::string* key = TextAt(f, "key")) col.RelateField = *key;
        }
        if (const std::string* name = TextAt(*relate, "relateName")) {
          col.RelateName = *name;
        } else if (fields && fields->if_list()) {
          for (const auto& f : *fields->if_list())
            if (const std::string* key = TextAt(f, "key")) {
              col.RelateName = *key;
              break;
            }
        }
      } else if (const std::string* ft = TextAt(p, "fieldType")) {
        col.SpecialObj = *ft;
      }
    } else if (col.Type == "number") {
      if (const std::string* db = TextAt(p, "dbType")) col.DbType = *db;
    } else if (col.Type == "string") {
      if (const std::string* fmt = TextAt(p, "format")) {
        col.Format = *fmt;
        if (*fmt == "custom")
          if (const std::string* layout = TextAt(p, "layout")) col.Layout = *layout;
      }
    }
    if (const json::Value* u = Find(*pm, "unique"); u && u->if_bool() && *u->if_bool()) col.Unique = true;
    auto text = json::Marshal(col);
    if (!text) return errors::Err(text.error());
    auto v = json::Parse(*text);
    if (!v) return errors::Err(v.error());
    const std::string* key = TextAt(p, "key");
    out[key ? *key : k] = std::move(*v);
  }
  return out;
}

}  // namespace nb::internal::app::bll
