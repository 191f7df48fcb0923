// The local data gateway: its collaborators, the reads by table name and
// the queries by table name (users with their member conditions resolved,
// definitions by requested columns, settings, variables and the peers'
// records).

#include "internal/app/bll/b_interfaces.h"

#include <set>

#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

// The chain yields the first null collaborator in the order written, so when several are absent
// only that one is named. Keys and RootUserName are not checked here.
errors::Result<std::shared_ptr<DataLocalAcquire>> DataLocalAcquire::New(Deps d) {
  const char* missing = !d.DeptBll           ? "DeptBll"
                      : !d.TableModel        ? "TableModel"
                      : !d.TableDataModel    ? "TableDataModel"
                      : !d.TableRecordModel  ? "TableRecordModel"
                      : !d.SettingBll        ? "SettingBll"
                      : !d.SystemVariableBll ? "SystemVariableBll"
                      : !d.UserModel         ? "UserModel"
                      : !d.DashboardModel    ? "DashboardModel"
                      : !d.APIClient         ? "APIClient"
                      : !d.RoleBll           ? "RoleBll"
                      : !d.CatalogModel      ? "CatalogModel"
                      : !d.Context      ? "Context"
                                             : nullptr;
  if (missing) return errors::Err(model::MissingCollaborator("bll::DataLocalAcquire", missing));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<DataLocalAcquire>(new DataLocalAcquire(std::move(d)));
}

// The logic classes expect a caller, and the gateway has no user of its own, so role, department
// and setting reads are made as the configured root user with the request type "service".
Caller DataLocalAcquire::root(const Ctx& ctx, std::string_view project) const {
  Caller c;
  c.Ctx = ctx;
  c.ProjectID = std::string(project);
  c.UserID = d_.RootUserName;
  c.RequestType = "service";
  return c;
}

namespace {

errors::ResponseError gatewayErr(const errors::ResponseError& cause) {
  return errors::Wrap400Err(cause, kCodeGateway);
}

// The record encoded, decoded into result and returned as bytes.
template <class T>
errors::Result<std::string> answer(const T& record, const service::cache::Target& result) {
  // Both outputs come from the one encoded value, so the target and the returned bytes agree. The
  // bytes are made before the target is filled, so a record that cannot be encoded leaves the
  // target untouched.
  auto v = json::ToValue(record);
  NB_TRY(v);
  auto bytes = json::MarshalValue(*v);
  NB_TRY(bytes);
  NB_TRY(result.Read(*v));
  return bytes;
}

}  // namespace

errors::Result<void> DataLocalAcquire::decodeReply(const apiclient::Reply& reply, const Target& result) {
  // A peer that sends no result is a success, and the target keeps what it held before.
  if (reply.result.empty()) return {};
  return result.Decode(reply.result);
}

// Tries the table names one after another, each branch returning on its own. A record that is
// absent comes back from the logic or the model as one with an empty ID, which each of those
// branches turns into ErrNotFound. User and table return that error bare, while role, dept,
// catalog and systemVariable wrap it under the gateway's code.
errors::Result<std::string> DataLocalAcquire::Get(const Ctx& ctx, std::string_view tableName,
                                                  std::string_view project, std::string_view idView,
                                                  Target result) {
  std::string id(idView);
  if (tableName == "role") {
    auto role = d_.RoleBll->Get(root(ctx, project), id);
    if (!role) return errors::Err(gatewayErr(role.error()));
    if (role->ID.empty()) return errors::Err(gatewayErr(errors::ErrNotFound));
    return answer(*role, result);
  }
  if (tableName == "dept") {
    auto dept = d_.DeptBll->Get(root(ctx, project), id);
    if (!dept) return errors::Err(gatewayErr(dept.error()));
    if (dept->ID.empty()) return errors::Err(gatewayErr(errors::ErrNotFound));
    return answer(*dept, result);
  }
  if (tableName == "user") {
    auto row = d_.UserModel->Get(ctx, project, id);
    NB_TRY(row);
    // no such user: nothing for a cache to keep
    if (row->ID.empty()) return errors::Err(errors::ErrNotFound);
    // The password is blanked on the row before the conversion, and all four password fields are
    // blanked on the schema after it, because answer encodes whatever the schema still holds into
    // both the target and the returned bytes.
    row->Password.clear();
    entitys::UserSchema user;
    if (auto r = user.FromEntity(&*row); !r) return errors::Err(gatewayErr(r.error()));
    user.Password.clear();
    user.OldPassword.clear();
    user.NewPassword.clear();
    user.Password2.clear();
    return answer(user, result);
  }
  if (tableName == "flow") {
    auto reply = d_.APIClient->GetFlow(ctx, project, id);
    if (!reply) return errors::Err(gatewayErr(reply.error()));
    if (auto r = decodeReply(*reply, result); !r) return errors::Err(gatewayErr(r.error()));
    // The peer's own bytes are passed on as received, not encoded again from the target.
    return reply->result;
  }
  if (tableName == "table") {
    // The definition is read twice: the stored record is decoded first because GetDynamic needs it
    // as the layout for the run-time read, and it is used again below to correct that read's
    // result.
    auto row = d_.TableModel->Get(ctx, project, id);
    NB_TRY(row);
    if (row->ID.empty()) return errors::Err(errors::ErrNotFound);
    entitys::TableSchema def;
    NB_TRY(def.FromEntity(&*row));
    auto m = d_.TableModel->GetDynamic(ctx, project, id, def);
    if (!m) return errors::Err(gatewayErr(m.error()));
    // The run-time read gives a NULL feature list as empty text and has no
    // creation time; the stored record tells both.
    if (!row->Function) m->erase("function");
    if (row->CreateTime) (*m)["createTime"] = json::Value(row->CreateTime->RFC3339Nano());
    NB_TRY(model::DecodeDefinitionRow(*m, nullptr, true));
    return answer(json::Value::Object(std::move(*m)), result);
  }
  if (tableName == "catalog") {
    auto row = d_.CatalogModel->Get(ctx, project, id);
    if (!row) return errors::Err(gatewayErr(row.error()));
    if (row->ID.empty()) return errors::Err(gatewayErr(errors::ErrNotFound));
    entitys::CatalogSchema c;
    if (auto r = c.FromEntity(&*row); !r) return errors::Err(gatewayErr(r.error()));
    return answer(c, result);
  }
  if (tableName == "systemVariable") {
    auto v = d_.SystemVariableBll->Get(ctx, project, id);
    if (!v) return errors::Err(gatewayErr(v.error()));
    if (v->ID.empty()) return errors::Err(gatewayErr(errors::ErrNotFound));
    return answer(*v, result);
  }
  // An unknown table name is no error: the text is empty and the target is not touched, so a
  // caller cannot tell a misspelt name by the result's status.
  return std::string();
}

namespace {

// Ties a table name to the client method that answers it, so peers whose query methods share one
// signature need a row in the table below and no branch of their own.
struct PeerRoute {
  std::string_view table;
  apiclient::Client::R (apiclient::Client::*call)(const apiclient::Client::Ctx&, std::string_view,
                                                  const std::string&);
  const char* text;  // the failure's text; null: 400 / 120180001
};

const PeerRoute kPeerQueries[] = {
    {"flow", &apiclient::Client::QueryFlow, nullptr},
    {"rule", &apiclient::Client::QueryRule, "调用报警规则grpc错误,%s"},
    {"report", &apiclient::Client::QueryReport, "调用报表grpc错误,%s"},
    {"reportCopy", &apiclient::Client::QueryReportCopy, "调用报表副本grpc错误,%s"},
    {"flowTask", &apiclient::Client::QueryFlowTask, "调用流程任务 grpc错误,%s"},
};

// A text has its "%s" filled with the cause's message. Without a text, as for "flow", the cause is
// wrapped under the gateway's code instead.
errors::ResponseError peerErr(const char* text, const errors::ResponseError& e) {
  return text ? errors::Errorf(text, e.Error()) : gatewayErr(e);
}

}  // namespace

// Peer tables are tried first, then the local ones. Only the routes in kPeerQueries return the
// peer's count; "warning" and the local tables return 0 whatever they found, so their callers must
// go by the target. An unknown name also returns 0 and leaves the target alone.
errors::Result<std::int64_t> DataLocalAcquire::Query(const Ctx& ctx, std::string_view tableName,
                                                     std::string_view project, const json::Value& queryRaw,
                                                     Target result) {
  // The caller's option is read into a copy of its own; nothing here changes it.
  QueryOption query;
  NB_TRY(json::Read(queryRaw, query));
  // Peers receive the parsed option encoded again, not the caller's raw value. The lambda holds
  // query by reference, so it must run before a branch moves query away; the branches that call it
  // return without doing so.
  auto queryText = [&]() { return json::Marshal(query); };

  for (const auto& route : kPeerQueries) {
    if (tableName != route.table) continue;
    auto text = queryText();
    NB_TRY(text);
    auto reply = ((*d_.APIClient).*route.call)(ctx, project, *text);
    if (!reply) return errors::Err(peerErr(route.text, reply.error()));
    if (auto r = decodeReply(*reply, result); !r) return errors::Err(peerErr(route.text, r.error()));
    return reply->count;
  }
  // Kept out of kPeerQueries because QueryWarn also takes a token and an archive, both sent empty
  // from here.
  if (tableName == "warning") {
    auto text = queryText();
    NB_TRY(text);
    auto reply = d_.APIClient->QueryWarn(ctx, project, "", "", *text);
    if (!reply) return errors::Err(errors::Errorf("调用报警 grpc错误,%s", reply.error().Error()));
    if (auto r = decodeReply(*reply, result); !r)
      return errors::Err(errors::Errorf("调用报警 grpc错误,%s", r.error().Error()));
    return std::int64_t{0};
  }
  if (tableName == "user") return queryUsers(ctx, project, std::move(query), result);
  if (tableName == "table") return queryTables(ctx, project, std::move(query), result);
  if (tableName == "setting") {
    auto got = d_.SettingBll->Query(root(ctx, project), std::move(query));
    if (!got) return errors::Err(gatewayErr(got.error()));
    // The bytes that answer returns are dropped, as a query hands its rows over through the target
    // alone.
    NB_TRY(answer(got->second, result));
    return std::int64_t{0};
  }
  if (tableName == "systemVariable") {
    auto got = d_.SystemVariableBll->Query(ctx, project, std::move(query));
    if (!got) return errors::Err(gatewayErr(got.error()));
    NB_TRY(answer(got->second, result));
    return std::int64_t{0};
  }
  return std::int64_t{0};
}

// Differs from the "warning" branch of Query in three ways: the query is sent as given without
// passing through QueryOption, the token and archive are the caller's, and the peer's count is
// returned. Failures are wrapped under the gateway's code.
errors::Result<std::int64_t> DataLocalAcquire::QueryWarn(const Ctx& ctx, std::string_view project,
                                                         std::string_view token, std::string_view archive,
                                                         const json::Value& query, Target result) {
  auto text = json::MarshalValue(query);
  NB_TRY(text);
  auto reply = d_.APIClient->QueryWarn(ctx, project, token, archive, *text);
  if (!reply) return errors::Err(gatewayErr(reply.error()));
  if (auto r = decodeReply(*reply, result); !r) return errors::Err(gatewayErr(r.error()));
  return reply->count;
}

// ---- users ----

namespace {


// This is a substring test, not a prefix test, so looking for "$or" also accepts a key such as
// "$or1".
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The maps of the filter a key may stand in, with how a condition made for
// it joins the filter.
enum class Join { And, Or, ElementOr };

// Appends cond to the list under key of m (created when absent); joining
// the top level's "$and" or "$or" first moves a top-level "id" condition
// into "$and".
void appendTo(json::Map& m, const std::string& key, json::Value cond, bool moveID) {
  if (moveID)
    if (auto id = m.find("id"); id != m.end()) {
      // With moveID, {"id":"u1"} joined under "$and" becomes {"$and":[{"id":"u1"},cond]}. The id's
      // value is moved out before the erase, which ends the iterator's life.
      json::Value idCond = json::Value::Object({{"id", std::move(id->second)}});
      m.erase(id);
      auto& andList = m["$and"];
      if (!andList.is_list_kind()) andList = json::Value::List({});
      andList.if_list()->push_back(std::move(idCond));
    }
  // Looked up only after the id has moved, since for "$and" both steps work on the same list and
  // the id must already stand in it. A value under the key that is not a list gives way to an
  // empty one.
  auto& list = m[key];
  if (!list.is_list_kind()) list = json::Value::List({});
  list.if_list()->push_back(std::move(cond));
}

}  // namespace

// Turns conditions on roles and departments into conditions on user ids, then runs the query. The
// filter is walked twice, first to add the joined columns and then to resolve the member keys, and
// the resolved conditions are added after the second walk. The option is taken by value, so the
// rewriting stays within this call.
errors::Result<std::int64_t> DataLocalAcquire::queryUsers(const Ctx& ctx, std::string_view project, QueryOption query,
                                                          const Target& result) {
  auto deptTables = d_.TableModel->GetDeptTypeTable(ctx, project);
  NB_TRY(deptTables);
  std::vector<std::string> tables;
  // Each department-type table brings member keys of its own: a table with id "t1" makes "t1Id" a
  // member key and "t1." a linked prefix.
  for (const auto& t : *deptTables) tables.push_back(t.ID);
  json::Map& filter = query.Filter;
  json::Map& proj = query.Project;

  // Calls fn on each map a member key may stand in: the top level, the
  // elements of "$and" (and of the "$or" lists inside them), the elements of
  // "$or". Conditions are appended only after a walk, so the lists stay put.
  auto eachMap = [&](auto&& fn) {
    // The third argument is null except for Join::ElementOr, where it is the "$and" element that
    // holds the "$or" list, so that a condition can be put back beside its alternatives.
    fn(filter, Join::And, nullptr);
    if (auto a = filter.find("$and"); a != filter.end() && a->second.is_list_kind()) {
      for (json::Value& e : *a->second.if_list()) {
        json::Map* em = e.if_map();
        if (!em) continue;
        // fn may erase keys from this map, so it runs before the loop over the same map's entries
        // begins.
        fn(*em, Join::And, nullptr);
        for (auto& [k, v] : *em)
          if (contains(k, "$or") && v.is_list_kind())
            for (json::Value& o : *v.if_list())
              if (json::Map* om = o.if_map()) fn(*om, Join::ElementOr, em);
      }
    }
    if (auto o = filter.find("$or"); o != filter.end() && o->second.is_list_kind())
      for (json::Value& e : *o->second.if_list())
        if (json::Map* om = e.if_map()) fn(*om, Join::Or, nullptr);
  };

  if (!filter.empty()) {
    // Projection pass: keys that name linked records join them.
    std::vector<std::string> seen;
    eachMap([&](json::Map& m, Join, json::Map*) {
      for (const auto& [k, _] : m) seen.push_back(k);
    });
    // A filter on "roles.name" adds "roles.name" to the projection, and with a department table
    // "t1" the key "t1.name" is added likewise. Keys without such a part add nothing.
    for (const auto& k : seen) {
      bool linked = contains(k, "node.") || contains(k, "roles.") || contains(k, "department.");
      for (const auto& t : tables) linked = linked || contains(k, t + ".");
      if (linked) proj[k] = json::kOne;
    }

    // Rewriting pass: member keys become id conditions.
    struct Pending {
      json::Value cond;
      Join join;
      json::Map* element;
    };
    std::vector<Pending> pending;
    errors::OptErr failed;
    // Resolves role or department ids to the ids of their users, in the order found. A user who
    // holds two of the roles asked for is listed once. An empty table name stands for the ordinary
    // departments.
    auto members = [&](const std::string& key, const std::string& table,
                       const std::vector<std::string>& ids) -> errors::Result<json::Array> {
      json::Array out;
      std::set<std::string> once;
      auto add = [&](const std::string& u) {
        // insert reports true only for an id not met before, which keeps the list free of repeats
        // while std::set alone would lose the order.
        if (once.insert(u).second) out.emplace_back(u);
      };
      if (key == "rolesId") {
        auto links = d_.UserModel->QueryRoleUser(ctx, project, ids);
        if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeMemberLookup));
        for (const auto& l : *links) add(l.UserId);
      } else {
        auto links = d_.UserModel->QueryDeptUser(ctx, project, table, ids);
        if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeMemberLookup));
        for (const auto& l : *links) add(l.UserId);
      }
      return out;
    };
    eachMap([&](json::Map& m, Join join, json::Map* element) {
      // eachMap cannot be stopped midway, so after a failed lookup the remaining calls return at
      // once and the first error is kept.
      if (failed) return;
      // The matching keys are copied out first because the loop below erases from the same map.
      std::vector<std::pair<std::string, std::string>> keys;  // key, department table ("" for departments)
      for (const auto& [k, _] : m) {
        if (k == "rolesId") keys.emplace_back(k, "");
        else if (k == "departmentId") keys.emplace_back(k, "");
        else
          for (const auto& t : tables)
            if (k == t + "Id") keys.emplace_back(k, t);
      }
      for (const auto& [k, table] : keys) {
        // The joined id and name are projected along with the condition: "rolesId" adds "roles.id"
        // and "roles.name", and "t1Id" adds "t1.id" and "t1.name".
        std::string base = k == "rolesId" ? "roles" : k == "departmentId" ? "department" : table;
        proj[base + ".id"] = json::kOne;
        proj[base + ".name"] = json::kOne;
        json::Value& v = m[k];
        // A plain id becomes a list of users: {"rolesId":"r1"} with members u1 and u2 gives
        // {"id":{"$in":["u1","u2"]}}. A role without members gives an empty list, so the condition
        // is still added and does not vanish.
        if (const std::string* s = v.if_string()) {
          auto ids = members(k, table, {*s});
          if (!ids) {
            failed = ids.error();
            return;
          }
          pending.push_back({json::Value::Object({{"id", json::Value::Object({{"$in", json::Value::List(std::move(*ids))}})}}),
                             join, element});
          // The key must leave the filter, as its meaning now lives in the pending id condition.
          m.erase(k);
        } else if (json::Map* vm = v.if_map()) {
          bool anyOp = false;
          json::Map conds;
          for (const auto& [op, list] : *vm) {
            if (!contains(op, "$")) continue;
            anyOp = true;
            if (!list.is_list_kind()) continue;
            auto ids = members(k, table, service::util::formatx::InterfaceListToStringList(*list.if_list()));
            if (!ids) {
              failed = ids.error();
              return;
            }
            // The operator is carried over to the user ids and each one makes its own condition:
            // {"departmentId":{"$nin":["d1"]}} becomes {"id":{"$nin":[...]}} with the members of
            // d1.
            pending.push_back({json::Value::Object({{"id", json::Value::Object({{op, json::Value::List(std::move(*ids))}})}}),
                               join, element});
          }
          // A map without any operator was not resolved, so its key stays in the filter as it
          // came.
          if (anyOp) m.erase(k);
        }
      }
    });
    if (failed) return errors::Err(*failed);
    // Each condition returns to the level its key came from, so an alternative of "$or" stays an
    // alternative and does not narrow the whole query.
    for (auto& p : pending) {
      switch (p.join) {
        case Join::And: appendTo(filter, "$and", std::move(p.cond), true); break;
        case Join::Or: appendTo(filter, "$or", std::move(p.cond), true); break;
        case Join::ElementOr: appendTo(*p.element, "$or", std::move(p.cond), false); break;
      }
    }
    // Only a top-level createTime given as a map of operators is converted, text by text, into
    // time values. One text that does not parse refuses the whole query rather than dropping the
    // bound.
    if (auto ct = filter.find("createTime"); ct != filter.end())
      if (json::Map* m = ct->second.if_map())
        for (auto& [op, v] : *m)
          if (const std::string* s = v.if_string()) {
            auto t = read::ParseTime(*s);
            if (!t) return errors::Err(errors::Wrap400Err(errors::Errorf("parsing time %s", *s), kCodeTimeCondition));
            v = json::Value(*t);
          }
  }

  auto users = d_.UserModel->Query(ctx, project, query);
  if (!users) return errors::Err(gatewayErr(users.error()));
  std::vector<entitys::UserSchema> out(users->second.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Blanked before the conversion and again after it, so neither the row nor the schema brings a
    // password into the answer.
    users->second[i].Password.clear();
    NB_TRY(out[i].FromEntity(&users->second[i]));
    out[i].Password.clear();
  }
  NB_TRY(answer(out, result));
  return std::int64_t{0};
}

// ---- definitions ----

errors::Result<std::int64_t> DataLocalAcquire::queryTables(const Ctx& ctx, std::string_view project,
                                                           QueryOption query, const Target& result) {
  // A creator condition reads the creator's id and name.
  auto creatorIn = [](const json::Map& m) { return m.contains("creatorId"); };
  // The creator is looked for in the places where queryUsers looks for member keys: the top level,
  // the elements of "$and" and "$or", and the "$or" lists inside "$and" elements.
  bool creator = creatorIn(query.Filter);
  for (const char* list : {"$and", "$or"})
    if (auto it = query.Filter.find(list); it != query.Filter.end() && it->second.if_list())
      for (const auto& e : *it->second.if_list()) {
        const json::Map* m = e.if_map();
        if (!m) continue;
        creator = creator || creatorIn(*m);
        // Nested "$or" lists are followed only below "$and"; an element of the top-level "$or" is
        // checked for its own keys alone.
        if (std::string_view(list) != "$and") continue;
        for (const auto& [k, v] : *m)
          if (contains(k, "$or") && v.if_list())
            for (const auto& o : *v.if_list())
              if (const json::Map* om = o.if_map()) creator = creator || creatorIn(*om);
      }
  if (creator) {
    query.Project["creator.id"] = json::kOne;
    query.Project["creator.name"] = json::kOne;
  }
  NB_TRY(RewriteDefinitionFilter(query.Filter));
  // Copied after the creator columns were added, so they count as requested, but before "function"
  // is, which is read for the layout's sake. DecodeDefinitionRow is given this copy and so can
  // tell the two apart.
  json::Map requested = query.Project;
  requested["id"] = json::kOne;
  requested["title"] = json::kOne;
  query.Project["function"] = json::kOne;
  // The first of two reads: it finds the matching definitions, whose features are united into one
  // layout, and QueryDynamic then reads the same definitions through that layout. One layout has
  // to serve all the rows, however their features differ.
  auto defs = d_.TableModel->Query(ctx, project, query);
  NB_TRY(defs);
  auto features = model::TableSchema::FeatureUnion(defs->second);
  NB_TRY(features);
  entitys::TableSchema layout;
  layout.Function = std::move(*features);
  // Taken after RewriteDefinitionFilter, so both reads run with the same rewritten filter.
  QueryOption dyn = query;
  dyn.Project = requested;
  dyn.Project["function"] = json::kOne;
  auto rows = d_.TableModel->QueryDynamic(ctx, project, std::move(dyn), layout);
  if (!rows) return errors::Err(gatewayErr(rows.error()));
  json::Array out;
  for (auto& row : rows->second) {
    NB_TRY(model::DecodeDefinitionRow(row, &requested, true));
    out.push_back(json::Value::Object(std::move(row)));
  }
  NB_TRY(answer(json::Value::List(std::move(out)), result));
  return std::int64_t{0};
}

}  // namespace nb::internal::app::bll
