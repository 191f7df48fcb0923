/*
 * Checks department writes, narrows reads to what the caller may see, and hands both to the
 * department model. Create, Update, Change and Replace check ids, names or parents first, keep the
 * HoldNames result alive until the model has stored the row, then drop cache entries and refresh
 * user info where the change calls for it. Reads go through visible(), where no list means no
 * narrowing and an empty list means nothing is visible. A list query also passes its filter
 * through Rewrite, which replaces relation keys such as "usersId" by conditions on department ids
 * before the model runs it.
 */
#include "internal/app/bll/b_dept.h"

#include <algorithm>
#include <unordered_set>

#include "internal/app/model/model/depts/m_dept_walk.h"
#include "internal/app/model/model/m_wrap.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;

namespace {


// The text "id" of a "parent" object; nullopt for anything else.
std::optional<std::string> ParentID(const std::optional<json::Value>& parent) {
  // Only an object with a text id counts as a move: {"id":"A"} gives "A" and {"id":""} gives an
  // empty text, while plain "A" or {"id":5} gives nullopt, so that the callers skip the cycle
  // check.
  if (!parent || !parent->is_map_kind()) return std::nullopt;
  const json::Value* id = parent->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return *id->if_string();
}

// Looks at the first level only: {"$in":["A"]} is an operator object, {"id":"A"} is not.
bool HasDollarKey(const json::Value& v) {
  if (!v.is_map_kind()) return false;
  for (const auto& [k, _] : *v.if_map())
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// The name is copied to *field before it is moved into the error. With ownField false the error
// keeps its own Field, and only the out parameter tells which member was refused.
errors::Result<void> Refuse(std::string* field, std::string name, const errors::ResponseError& e, bool ownField) {
  if (field) *field = name;
  return errors::Err(ownField ? errors::WrapField(e, std::move(name)) : e);
}

}  // namespace

// These three are tested once here, so the methods use them without asking again. The private
// constructor rules out make_shared, hence the plain new.
errors::Result<std::shared_ptr<Dept>> Dept::New(Deps d) {
  if (!d.DeptModel) return errors::Err(model::MissingCollaborator("bll::Dept", "DeptModel"));
  if (!d.RoleModel) return errors::Err(model::MissingCollaborator("bll::Dept", "RoleModel"));
  if (!d.QueryTableDataDept) return errors::Err(model::MissingCollaborator("bll::Dept", "QueryTableDataDept"));
  return std::shared_ptr<Dept>(new Dept(std::move(d)));
}

void Dept::dropCache(const Caller& c, const std::string& id) {
  // A failed drop only costs a later cache miss.
  if (auto r = d_.Keys->DropDept(c.Ctx, c.ProjectID, id); !r)
    logger::WithContext(c.Ctx).Debugf("删除部门缓存失败:%s", r.error().Error());
}

// The callback is optional, so every refresh goes through this test instead of calling it
// directly.
void Dept::refresh(const Caller& c) {
  if (d_.RefreshUserInfo) d_.RefreshUserInfo(c);
}

// The set starts with id itself, so a department is refused as its own parent as well. With A ->
// A1 -> A2 and id "A", the candidates "A", "A1" and "A2" are refused and "d0" passes.
errors::Result<void> Dept::refuseInSubtree(const Caller& c, const std::string& id, const std::string& candidate) {
  model::Visited subtree({id});
  NB_TRY(d_.DeptModel->Below(c.Ctx, c.ProjectID, subtree, id));
  if (subtree.Contains(candidate)) return errors::Err(errors::New400Response(kCodeDeptCycle, kMsgDeptCycle));
  return {};
}

// The root user is recognised without a store read. A failed administrator check fails the whole
// call instead of treating the caller as an ordinary user.
errors::Result<std::optional<std::vector<std::string>>> Dept::visible(const Caller& c) {
  if (isRoot(c.UserID)) return std::nullopt;
  auto admin = d_.RoleModel->AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(admin);
  if (*admin) return std::nullopt;
  auto ids = d_.DeptModel->GetFilterDeptIDs(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(ids);
  return std::optional{std::move(*ids)};
}

errors::Result<void> Dept::Create(const Caller& c, Doc& doc, std::string* field) {
  // The id has to exist before the checks, since CheckID, CheckName and LinksOf all take it. It
  // stays in the caller's doc even when a later check refuses.
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  // From the id and name checks until the department is stored.
  auto names = d_.DeptModel->HoldNames(c.ProjectID);
  // The last argument is the number the department has now: "" here because nothing is stored yet,
  // the old id in Change.
  if (auto r = d_.DeptModel->CheckID(c.Ctx, c.ProjectID, doc.ID, ""); !r) return Refuse(field, "id", r.error(), true);
  if (auto r = d_.DeptModel->CheckName(c.Ctx, c.ProjectID, doc.ID, doc.Name); !r)
    return Refuse(field, "name", r.error(), true);
  // Building the links before the store call means that a member with an empty id refuses the
  // department before its row is written.
  auto links = model::Dept::LinksOf(doc, doc.ID);
  if (!links) return Refuse(field, "user", links.error(), false);
  auto row = doc.ToEntity();
  NB_TRY(row);
  // Must be read before links is moved into CreateWrap; it decides whether a refresh follows.
  bool linked = !links->empty();
  if (auto r = d_.DeptModel->CreateWrap(c.Ctx, c.ProjectID, &*row, std::move(*links)); !r) return r;
  if (linked) refresh(c);
  return {};
}

errors::Result<void> Dept::Update(const Caller& c, const std::string& id, Doc doc, std::string* field) {
  // Dropped here and again after the write: a read in between can cache the old row once more, and
  // only the second drop removes that entry.
  dropCache(c, id);
  // The id argument wins over an id in the document, so this method cannot renumber; Change does
  // that.
  doc.ID = id;
  auto stored = d_.DeptModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto parent = ParentID(doc.Parent);
  if (parent)
    if (auto r = refuseInSubtree(c, id, *parent); !r) return r;
  // The variable is not read again; its lifetime is the point. It lasts past UpdateWrap, so the
  // name stays held between the check and the write.
  auto names = d_.DeptModel->HoldNames(c.ProjectID);
  // An empty name means that none was sent and the stored one stays, so there is nothing to check.
  if (!doc.Name.empty())
    if (auto r = d_.DeptModel->CheckName(c.Ctx, c.ProjectID, id, doc.Name); !r)
      return Refuse(field, "name", r.error(), true);
  auto row = doc.ToEntity();
  NB_TRY(row);
  if (auto r = d_.DeptModel->UpdateWrap(c.Ctx, c.ProjectID, id, &*row, doc); !r) return r;
  dropCache(c, id);
  // Users counts when it is present, even as an empty list, because that removes the members. A
  // parent counts only with a non-empty id.
  if (doc.Users || (parent && !parent->empty())) refresh(c);
  return {};
}

errors::Result<void> Dept::Change(const Caller& c, const std::string& id, const json::Map& body, std::string* field) {
  auto it = body.find("id");
  // A missing, null or empty id shares one error code, and a value of another type such as 5 gets
  // its own below. A blank text such as " " passes both tests and is left to CheckID.
  if (it == body.end() || it->second.is_null() || (it->second.is_string() && it->second.if_string()->empty()))
    return Refuse(field, "id", errors::Wrap400Err(std::nullopt, model::kCodeDeptWrite), false);
  if (!it->second.is_string())
    return Refuse(field, "id", errors::New400Response(kCodeDeptNewIDNotText, kMsgDeptNewIDNotText), false);
  const std::string newId = *it->second.if_string();
  auto names = d_.DeptModel->HoldNames(c.ProjectID);
  // Passing the present id lets a department keep its own number, which would otherwise count as
  // taken.
  if (auto r = d_.DeptModel->CheckID(c.Ctx, c.ProjectID, newId, id); !r) return Refuse(field, "id", r.error(), false);
  auto stored = d_.DeptModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  // This comes after the check of the new number, so a taken number is reported before an unknown
  // department.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (auto r = d_.DeptModel->ChangeWrap(c.Ctx, c.ProjectID, id, newId); !r) return r;
  // Entries under either number would now be wrong.
  dropCache(c, id);
  dropCache(c, newId);
  // With an unchanged number no link or child points anywhere else, so cached contexts stay right.
  if (newId != id) refresh(c);
  return {};
}

errors::Result<void> Dept::Replace(const Caller& c, const std::string& id, Doc doc, std::string* field) {
  dropCache(c, id);
  doc.ID = id;
  // An unknown id is not noticed here; it gets ErrNotFound from the read further down.
  if (auto parent = ParentID(doc.Parent))
    if (auto r = refuseInSubtree(c, id, *parent); !r) return r;
  auto names = d_.DeptModel->HoldNames(c.ProjectID);
  if (!doc.Name.empty())
    if (auto r = d_.DeptModel->CheckName(c.Ctx, c.ProjectID, id, doc.Name); !r)
      return Refuse(field, "name", r.error(), true);
  auto stored = d_.DeptModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto row = doc.ToEntity();
  NB_TRY(row);
  // The whole row is rewritten, so the creation time has to be carried over from the stored row; a
  // value sent by the caller is overridden.
  row->CreateTime = stored->CreateTime;
  // Three cases must stay apart: without users this stays nullopt and ReplaceWrap gets a null
  // pointer, which keeps the links; an empty list gives a present but empty set; a filled list
  // gives the new members.
  std::optional<model::Dept::Links> links;
  if (doc.Users) {
    auto built = model::Dept::LinksOf(doc, id);
    // The member check belongs to the write: it fails as the write does.
    if (!built) return errors::Err(errors::Wrap400Err(built.error(), model::kCodeDeptWrite));
    links = std::move(*built);
  }
  if (auto r = d_.DeptModel->ReplaceWrap(c.Ctx, c.ProjectID, id, std::move(*row), links ? &*links : nullptr); !r)
    return r;
  dropCache(c, id);
  // Unconditional, unlike in Update: leaving out the parent already moves the department to the
  // top, so the tree may change even when no users were sent.
  refresh(c);
  return {};
}

errors::Result<Dept::Doc> Dept::Get(const Caller& c, const std::string& id) {
  auto ids = visible(c);
  NB_TRY(ids);
  // A department outside the caller's list answers with an empty document and no error, and its
  // row is not read.
  if (*ids && std::find(ids->value().begin(), ids->value().end(), id) == ids->value().end()) return Doc{};
  auto d = d_.DeptModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(d);
  Doc doc;
  NB_TRY(doc.FromEntity(&*d));
  return doc;
}

errors::Result<void> Dept::Delete(const Caller& c, const std::string& id, const std::string& heir) {
  auto stored = d_.DeptModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // An empty heir skips both checks, since the children then go to the top. The subtree check also
  // refuses the department as its own heir.
  if (!heir.empty()) {
    // An heir inside the subtree would close a cycle or vanish with it.
    if (auto r = refuseInSubtree(c, id, heir); !r) return r;
    auto h = d_.DeptModel->Get(c.Ctx, c.ProjectID, heir);
    NB_TRY(h);
    if (h->ID.empty()) return errors::Err(errors::ErrNotFound);
  }
  if (auto r = d_.DeptModel->DeleteWrap(c.Ctx, c.ProjectID, id, heir); !r) return r;
  dropCache(c, id);
  refresh(c);
  return {};
}

// The answer is one flat list without tree shape; with no ids it is {"data": []}.
errors::Result<json::Value> Dept::RecursionFindDept(const Caller& c, const std::vector<std::string>& ids) {
  auto found = d_.DeptModel->WithBelow(c.Ctx, c.ProjectID, ids);
  NB_TRY(found);
  json::Map out;
  out.emplace("data", json::Value::StringList(*found));
  return json::Value(std::move(out));
}

// ---- the list query -----------------------------------------------------------------

// The filter rewrites of one list query: relation keys into id conditions,
// "parentId" into "parent", time texts into times.
struct Dept::Rewrite {
  // As a nested type this may use the private d_ of Dept.
  Dept& self;
  const Caller& c;
  json::Value filter;  // a map
  // Refers to the query's own projection, so the joined fields requested during the rewrite reach
  // the store. The query must not be moved while this object is in use.
  json::Map& project;
  // Copied out before any rewriting, because relations() may erase the key while entries of "$and"
  // and "$or" still need its value.
  std::optional<std::string> tableId;  // the top-level "tableId" text
  bool tableIdUsed = false;

  // The operator is kept and the ids are already departments: {"usersId":{"$nin":["u1"]}} with u1
  // in d1 becomes "$nin" with ["d1"]. An empty list still counts: "$in" then matches nothing and
  // "$nin" everything.
  struct Cond {
    std::string op;
    std::vector<std::string> ids;
  };

  // Gives each department once, in the order of its first link: two users who share d1 yield a
  // single "d1".
  errors::Result<std::vector<std::string>> deptsOfUsers(const std::vector<std::string>& users) {
    auto links = self.d_.DeptModel->QueryDeptUser(c.Ctx, c.ProjectID, users);
    if (!links) return errors::Err(errors::Wrap400Err(links.error(), kCodeDeptReadUserLinks));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& l : *links)
      if (seen.insert(l.DepartmentId).second) out.push_back(l.DepartmentId);
    return out;
  }

  // nullopt, for a query without a table, means no condition. That differs from an empty list,
  // which under "$in" matches no department.
  errors::Result<std::optional<std::vector<std::string>>> deptsOfRows(const std::vector<std::string>& rows) {
    if (!tableId) return std::nullopt;
    tableIdUsed = true;
    auto t = self.d_.DeptModel->Definition(c.Ctx, c.ProjectID, *tableId);
    NB_TRY(t);
    entitys::TableSchema def;
    // For an unknown table the definition stays empty, and the reader is still asked with it.
    if (!t->ID.empty())
      NB_TRY(def.FromEntity(&*t));
    auto ids = self.d_.QueryTableDataDept(c.Ctx, c.ProjectID, rows, def);
    if (!ids) return errors::Err(errors::Wrap400Err(ids.error(), kCodeDeptReadRowDepts));
    return std::optional{std::move(*ids)};
  }

  // Empty texts are dropped, so ["u1",""] becomes ["u1"]; a value that is not a list gives no
  // texts.
  static std::vector<std::string> Texts(const json::Value& list) {
    std::vector<std::string> out;
    if (const json::Array* a = list.if_list())
      for (auto& s : formatx::InterfaceListToStringList(*a))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
  }

  // The conditions of a relation value: a text is one id ("$in"), an
  // object maps operators to id lists; false when the key stays. resolve
  // gives the departments of ids, nullopt for no condition.
  template <class Resolve>
  errors::Result<bool> conditions(const json::Value& v, std::vector<Cond>& out, Resolve resolve) {
    // Each operator is resolved on its own and yields its own condition:
    // {"$in":["u1"],"$nin":["u2"]} gives two entries in out, not one merged list.
    auto add = [&](const std::string& op, const std::vector<std::string>& ids) -> errors::Result<void> {
      errors::Result<std::optional<std::vector<std::string>>> depts = resolve(ids);
      NB_TRY(depts);
      if (*depts) out.push_back({op, std::move(**depts)});
      return {};
    };
    if (v.is_string()) {
      NB_TRY(add("$in", {*v.if_string()}));
      return true;
    }
    if (!v.is_map_kind()) return false;
    for (const auto& [op, list] : *v.if_map()) {
      // A skipped member adds no condition, yet the key still counts as handled and is removed:
      // {"usersId":{"$in":"u1"}} restricts nothing.
      if (op.find('$') == std::string::npos || !list.is_list_kind()) continue;
      NB_TRY(add(op, Texts(list)));
    }
    return true;
  }
  // The result is wrapped only to fit the resolver's type and is never nullopt, so users without a
  // department still give a condition with an empty list.
  errors::Result<bool> users(const json::Value& v, std::vector<Cond>& out) {
    return conditions(v, out, [this](const std::vector<std::string>& ids)
                                  -> errors::Result<std::optional<std::vector<std::string>>> {
      auto depts = deptsOfUsers(ids);
      NB_TRY(depts);
      return std::optional{std::move(*depts)};
    });
  }
  errors::Result<bool> rows(const json::Value& v, std::vector<Cond>& out) {
    return conditions(v, out, [this](const std::vector<std::string>& ids) { return deptsOfRows(ids); });
  }

  // "parentId" of obj becomes "parent".
  void parentId(json::Value& obj) {
    json::Value* v = obj.find("parentId");
    if (!v) return;
    project["parent.id"] = json::kOne;
    project["parent.name"] = json::kOne;
    // Only a text or an operator object can stand as a condition on "parent"; any other value
    // keeps its key.
    if (v->is_string() || HasDollarKey(*v)) {
      // v points into obj, so the value is moved out before the erase, and v must not be used
      // afterwards.
      json::Value moved = std::move(*v);
      obj.erase("parentId");
      obj["parent"] = std::move(moved);
    }
  }

  // The relation keys of one object: its conditions are collected in out
  // and the keys removed.
  errors::Result<void> relations(json::Value& obj, std::vector<Cond>& out) {
    parentId(obj);
    if (const json::Value* v = obj.find("usersId")) {
      project["users.id"] = json::kOne;
      project["users.name"] = json::kOne;
      auto done = users(*v, out);
      NB_TRY(done);
      if (*done) obj.erase("usersId");
    }
    if (const json::Value* v = obj.find("tableDataId")) {
      auto done = rows(*v, out);
      NB_TRY(done);
      // A value that is neither a text nor an object leaves both keys where they are.
      if (*done) {
        obj.erase("tableDataId");
        obj.erase("tableId");
      }
    }
    return {};
  }

  // Puts the conditions back into the alternative they came from. In a nested "$or" of
  // {"usersId":"u1"} and {"parentId":"A1"}, the user condition must limit its own branch only, not
  // the whole query.
  static void JoinOr(json::Value& obj, const std::vector<Cond>& conds) {
    if (conds.empty()) return;
    if (const json::Value* alts = obj.find("$or"); alts && !alts->is_list_kind()) return;
    for (const auto& k : conds) nb::pkg::utils::RelateFieldQueryToIDQueryOrInAnd(obj, k.op, k.ids);
  }

  // Converts the texts under operators in place: {"$gte":"2000-01-02"} compares with local
  // midnight of that day. Other member types, and a value that is not an object, pass unchanged.
  errors::Result<void> times(json::Value& v) {
    if (!v.is_map_kind()) return {};
    for (auto& [op, member] : *v.if_map()) {
      const std::string* text = member.if_string();
      if (!text) continue;
      auto t = timex::ReadTimeText(*text, timex::Zone::Local());
      // One unreadable text fails the whole list query instead of dropping the condition.
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeDeptTimeText));
      member = json::Value(*t);
    }
    return {};
  }

  // Keys naming joined fields make the store join them.
  void projectJoined(const json::Value& obj) {
    if (!obj.is_map_kind()) return;
    for (const auto& [k, _] : *obj.if_map())
      if (k.find("parent.") != std::string::npos || k.find("users.") != std::string::npos) project[k] = json::kOne;
  }

  // True for {} only; null and an empty list do not count.
  static bool Emptied(const json::Value& v) { return v.is_map_kind() && v.empty(); }

  errors::Result<void> run() {
    // Query replaces any filter that is not a map before it calls run(), which this dereference
    // relies on.
    json::Map& top = *filter.if_map();
    if (auto it = top.find("tableId"); it != top.end() && it->second.is_string()) tableId = *it->second.if_string();

    // Joined fields at the four places relation keys are read.
    projectJoined(filter);
    if (json::Value* ands = filter.find("$and"); ands && ands->is_list_kind())
      for (std::size_t i = 0; i < ands->size(); ++i) {
        const json::Value& e = *ands->at(i);
        projectJoined(e);
        if (!e.is_map_kind()) continue;
        for (const auto& [k, list] : *e.if_map())
          if (k.find("$or") != std::string::npos && list.is_list_kind())
            for (std::size_t j = 0; j < list.size(); ++j) projectJoined(*list.at(j));
      }
    if (json::Value* ors = filter.find("$or"); ors && ors->is_list_kind())
      for (std::size_t i = 0; i < ors->size(); ++i) projectJoined(*ors->at(i));

    // Conditions are gathered during the walks and joined to the filter only at the end, since
    // joining changes the filter that the loops hold references into.
    std::vector<Cond> andConds, orConds;
    // Top-level keys.
    if (auto r = relations(filter, andConds); !r) return r;
    for (const char* key : {"createTime", "modifyTime"})
      if (json::Value* v = filter.find(key))
        if (auto r = times(*v); !r) return r;

    // Objects of "$and", and of the "$or" lists inside them.
    if (json::Value* ands = filter.find("$and"); ands && ands->is_list_kind()) {
      // Every entry of "$and" has to hold, so conditions found in it can join those of the top
      // level without changing the meaning.
      for (std::size_t i = 0; i < ands->size(); ++i) {
        json::Value& e = *ands->at(i);
        if (!e.is_map_kind()) continue;
        if (auto r = relations(e, andConds); !r) return r;
        for (auto& [k, list] : *e.if_map()) {
          if (k.find("$or") == std::string::npos || !list.is_list_kind()) continue;
          for (std::size_t j = 0; j < list.size(); ++j) {
            json::Value& f = *list.at(j);
            if (!f.is_map_kind()) continue;
            // Fresh for each alternative, so that no condition leaks into its neighbour.
            std::vector<Cond> own;
            if (auto r = relations(f, own); !r) return r;
            JoinOr(f, own);
          }
        }
      }
    }
    // Objects of the top-level "$or": an alternative emptied by its rewrite
    // is dropped, its condition becomes an alternative of its own.
    if (json::Value* ors = filter.find("$or"); ors && ors->is_list_kind()) {
      // For [{"usersId":"u1"},{"name":"n-A"}] the first entry becomes {} and is dropped, and "$in"
      // ["d1"] joins the "$or" later. Left in place, the {} would match every department.
      json::Array kept;
      for (std::size_t i = 0; i < ors->size(); ++i) {
        json::Value& e = *ors->at(i);
        // Has to be read before relations() changes the entry: a {} sent by the caller is kept,
        // one produced by the rewrite is not.
        bool wasEmpty = Emptied(e);
        if (e.is_map_kind())
          if (auto r = relations(e, orConds); !r) return r;
        if (wasEmpty || !Emptied(e)) kept.push_back(std::move(e));
      }
      // Nothing left to choose from is no condition at all.
      if (kept.empty() && orConds.empty()) filter.erase("$or");
      else *ors = json::Value(std::move(kept));
    }
    // Once used, the table id has done its work and must not reach the store as a condition on
    // departments. This also covers the case where only a nested entry asked for rows.
    if (tableIdUsed) filter.erase("tableId");

    for (const auto& k : andConds)
      nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", k.op, k.ids);
    for (const auto& k : orConds)
      nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "or", k.op, k.ids);
    return {};
  }
};

// The visibility condition goes in first with "and", so the caller's own filter can only narrow it
// further. A caller without departments gets "$in" with an empty list and so an empty result.
errors::Result<std::pair<std::int64_t, std::vector<Dept::Doc>>> Dept::Query(const Caller& c,
                                                                            reldb::QueryOption query) {
  json::Value filter(std::move(query.Filter));
  auto ids = visible(c);
  NB_TRY(ids);
  if (*ids)
    nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", "$in", **ids);
  // Both run() and the move below dereference if_map(), so anything else is replaced by an empty
  // map here.
  if (!filter.is_map_kind()) filter = json::Value(json::Map{});
  if (!filter.empty()) {
    // The projection is passed by reference, so the query may be moved into the model only after
    // run() has finished.
    Rewrite rw{*this, c, std::move(filter), query.Project};
    NB_TRY(rw.run());
    filter = std::move(rw.filter);
  }
  query.Filter = std::move(*filter.if_map());

  auto found = d_.DeptModel->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<Doc> docs(found->second.size());
  for (std::size_t i = 0; i < docs.size(); ++i)
    NB_TRY(docs[i].FromEntity(&found->second[i]));
  // The count is passed on as the model returned it and is not derived from the number of
  // documents.
  return std::pair{found->first, std::move(docs)};
}

}  // namespace nb::internal::app::bll
