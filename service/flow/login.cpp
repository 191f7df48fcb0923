/*
 * Starts the flows that a user's login sets off. The cached login flows are walked one by one:
 * each must pass the eligibility check, then its recipients must include the user, and only then
 * is its data map built from the login record plus role, department and user references and handed
 * to StartFlow. Recipients come in three forms: everyone, department and role settings, or a list
 * of user ids. The recipient checks rewrite the settings they read, so each flow works on its own
 * copy, and that rewritten copy is what StartFlow receives.
 */
#include "service/flow/login.h"

#include <algorithm>

#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/flow/flow.h"
#include "service/cache/gateway.h"
#include "service/cache/role/role.h"
#include "service/cache/user/user.h"
#include "service/flow/flow.h"
#include "service/flow/start.h"
#include "service/util/formatx/formatx.h"

namespace nb::service::flow {

namespace {

// Elements that are not texts are dropped, and a null pointer or a non-list gives an empty result.
// Callers that must tell a bad list from an empty one ask AllTexts first.
std::vector<std::string> Texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->if_list()) return out;
  for (const auto& e : *v->if_list())
    if (const std::string* s = e.if_string()) out.push_back(*s);
  return out;
}

// An empty list passes, since all_of holds on an empty range; a null pointer or a non-list does
// not.
bool AllTexts(const json::Value* v) {
  if (!v || !v->if_list()) return false;
  return std::all_of(v->if_list()->begin(), v->if_list()->end(), [](const json::Value& e) { return e.is_string(); });
}

json::Value Ref(const std::string& id, const std::string& table) {
  return json::Value(json::Map{{"id", json::Value(id)}, {"_tableName", json::Value(table)}});
}

// The recipients of a "deptRole" flow hold the user; false skips the flow.
bool DeptRoleHolds(const logger::Context& ctx, redisdb::Client& redis, cache::DataAquisitionClient& gateway,
                   std::string_view project, json::Value& settings, const DeptMemberships& memberships,
                   const std::string& userId) {
  auto log = logger::WithContext(ctx);
  const json::Value* dep = settings.find("department");
  // A department given as a map (table id to row ids) is kept as it is. Other shapes are rewritten
  // under the same key into a list of ids.
  if (!(dep && dep->is_map_kind()))
    if (auto r = util::formatx::FormatObjectToIDListMap(settings, "department", "id"); !r) {
      log.Warnf("流程配置的部门对象中id字段不存在或类型错误");
      return false;
    }
  if (auto r = util::formatx::FormatObjectToIDListMap(settings, "role", "id"); !r) return false;
  // Looked up again, because the formatting calls above take settings by reference and may have
  // replaced the value the old pointer named.
  dep = settings.find("department");
  std::vector<std::string> depts;
  bool holds = true;
  if (AllTexts(dep)) {
    depts = Texts(dep);
  } else if (dep && dep->if_map()) {
    // An empty map sets no condition. Otherwise one shared row in one table is enough:
    // {"dt":["row9"]} against a user whose "dt" rows are {"row1"} gives false. This branch leaves
    // depts empty, so the roles alone choose the recipients below.
    holds = dep->if_map()->empty();
    for (const auto& [table, rows] : *dep->if_map()) {
      auto mine = memberships.find(std::string(table));
      if (mine == memberships.end()) continue;
      for (const auto& row : Texts(&rows))
        if (mine->second.count(row)) holds = true;
    }
  }
  if (!holds) return false;
  const json::Value* role = settings.find("role");
  std::vector<std::string> roles = AllTexts(role) ? Texts(role) : std::vector<std::string>{};
  std::vector<std::string> recipients;
  // Keeps the first occurrence of each user id, in the order of the answer.
  auto ids = [](const std::vector<entitys::UserSchema>& users) {
    std::vector<std::string> out;
    for (const auto& u : users)
      if (std::find(out.begin(), out.end(), u.ID) == out.end()) out.push_back(u.ID);
    return out;
  };
  // With both settings given, a recipient must be in one of the departments and also hold one of
  // the roles. A failed lookup on either side skips the flow.
  if (!depts.empty() && !roles.empty()) {
    auto byDept = cache::user::GetByDept(ctx, redis, gateway, project, depts);
    auto byRole = cache::user::GetByRole(ctx, redis, gateway, project, roles);
    if (!byDept || !byRole) return false;
    auto inDept = ids(*byDept);
    for (const auto& id : ids(*byRole))
      if (std::find(inDept.begin(), inDept.end(), id) != inDept.end()) recipients.push_back(id);
  } else if (!depts.empty()) {
    auto byDept = cache::user::GetByDept(ctx, redis, gateway, project, depts);
    if (!byDept) return false;
    recipients = ids(*byDept);
  } else if (!roles.empty()) {
    auto byRole = cache::user::GetByRole(ctx, redis, gateway, project, roles);
    if (!byRole) return false;
    recipients = ids(*byRole);
  } else {
    // Neither a department list nor a role list names anybody, so there is no one to compare the
    // user with.
    return false;
  }
  // the user must be among them, as the users' list of other flows requires
  return std::find(recipients.begin(), recipients.end(), userId) != recipients.end();
}

}  // namespace

errors::Result<void> TriggerLoginFlow(const logger::Context& ctx, redisdb::Client& redis,
                                      cache::DataAquisitionClient& gateway, apiclient::Client& peers,
                                      std::string_view project, const json::Map& input,
                                      const DeptMemberships& memberships) {
  auto flows = cache::flow::GetByType(gateway, project, "用户登录");
  if (!flows) return errors::Err(errors::Errorf("获取用户登录流程失败:%s", flows.error().Error()));
  auto log = logger::WithContext(ctx);
  std::string userId;
  if (auto it = input.find("user"); it != input.end() && it->second.if_string()) userId = *it->second.if_string();
  // Marks a flow invalid in the store. It is only handed to Eligible and holds the gateway by
  // reference, so it must not outlive this call.
  Invalidator invalidate = [&gateway](const logger::Context& c, std::string_view p,
                                      const std::string& id) -> errors::Result<void> {
    json::Map result;
    return gateway.Update(c, "flow", p, id, json::Value(json::Map{{"invalid", json::Value(true)}}), &result);
  };

  for (const auto& record : **flows) {
    // Eligible reads a plain JSON map, so the typed record goes through text once to become one.
    auto text = json::Marshal(record);
    auto parsed = text ? json::Parse(*text) : errors::Result<json::Value>(errors::Err(text.error()));
    if (!parsed || !parsed->if_map()) {
      log.Warnf("流程(%s)的配置无法解析,已跳过", record.ID);
      continue;
    }
    const json::Map& flow = *parsed->if_map();
    if (!Eligible(ctx, project, flow, invalidate)) continue;
    // A copy, because the recipient checks change it in place. Settings that are not a map become
    // an empty one, which has no sendTo and ends in the user list check.
    json::Value settings = record.Settings.is_map_kind() ? record.Settings : json::Value(json::Map{});
    const json::Value* sendTo = settings.find("sendTo");
    const std::string to = sendTo && sendTo->if_string() ? *sendTo->if_string() : std::string();
    if (to == "deptRole") {
      if (!DeptRoleHolds(ctx, redis, gateway, project, settings, memberships, userId)) continue;
    } else if (to != "all") {
      // Reached for a missing sendTo as well as for other values: the user must then be listed by
      // id, so [{"id":"u1"}] admits u1.
      if (auto r = util::formatx::FormatObjectToIDListMap(settings, "users", "id"); !r) continue;
      const json::Value* users = settings.find("users");
      if (!AllTexts(users)) continue;
      auto list = Texts(users);
      if (std::find(list.begin(), list.end(), userId) == list.end()) continue;
    }

    // Copied per flow, so keys added for one flow do not show up in the next one.
    json::Map data = input;
    cache::user::User user;
    // A failed lookup does not stop the flow: it starts with an empty user name and no role
    // references.
    if (auto u = cache::user::Get(ctx, redis, gateway, project, userId)) user = *u;
    std::vector<std::string> roleIds = user && user->RolesIds ? *user->RolesIds : std::vector<std::string>{};
    if (!roleIds.empty()) {
      std::string names;
      if (auto roles = cache::role::GetByList(ctx, redis, gateway, project, roleIds)) {
        for (std::size_t i = 0; i < roles->size(); ++i) names += (i ? "；" : "") + (*roles)[i]->Name;
      }
      data["roleName"] = json::Value(names);
    }
    if (!memberships.empty()) {
      // One key per department table: rows {"row1"} of table "dt" become "#$dt" with a reference
      // under "row1".
      for (const auto& [table, rows] : memberships) {
        json::Map refs;
        for (const auto& row : rows) refs[row] = Ref(row, table);
        data["#$" + table] = json::Value(std::move(refs));
      }
    } else {
      // without department-table rows the key is always there: the user's
      // platform departments, none at all an empty map
      json::Map refs;
      // A department that is not a list is ignored, which leaves the empty map.
      if (auto d = input.find("department"); d != input.end() && d->second.if_list())
        for (const auto& id : util::formatx::InterfaceListToStringList(*d->second.if_list())) refs[id] = Ref(id, "dept");
      data["#$department"] = json::Value(std::move(refs));
    }
    json::Map roleRefs;
    for (const auto& id : roleIds) roleRefs[id] = Ref(id, "role");
    data["#$role"] = json::Value(std::move(roleRefs));
    data["#$user"] = json::Value(json::Map{{"id", json::Value(userId)},
                                           {"_tableName", json::Value("user")},
                                           {"name", json::Value(user ? user->Name : std::string())}});
    data["flowTriggerUser"] = json::Value(userId);

    // A start that fails is only logged, and the loop goes on with the next flow.
    auto r = StartFlow(ctx, peers, record.PublishFlow, project, kElementLogin, record.ID, std::string(kTriggerUser),
                       userId, data, settings);
    if (!r)
      log.Debugf("流程推进到下一阶段失败:%s,%s", record.Name, r.error().Error());
    else
      log.Debugf("流程(%s)推进到下一阶段成功", record.Name);
  }
  return {};
}

}  // namespace nb::service::flow
