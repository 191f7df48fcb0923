/*
 * Reshapes a record query's filter into conditions on tables and rows, and sifts listed records by
 * online state, realtime values and page. Head renames id keys, converts top-level times and fills
 * the projection. Rewrite first moves online and realtime conditions out of the filter into State,
 * then asks the Neighbours callbacks which rows the related-record keys stand for and joins the
 * answers back as alternatives. A false result from Rewrite means that nothing can match, as
 * opposed to an error. KeptPositions works on records already listed and takes an online flag and
 * tagged conditions like those that Rewrite collects.
 */
#include "internal/app/bll/records/detail/b_table_record_filter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "pkg/utils/relate_query.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll::record_filter {

namespace formatx = service::util::formatx;
namespace timex = service::util::timex;
using service::reldb::QueryOption;

namespace {


// Matches anywhere in the text, not just at the start, so a key that merely contains "$or" also
// counts as a group key.
bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool HasOperatorKey(const json::Map& m) {
  return std::any_of(m.begin(), m.end(), [](const auto& e) { return Has(e.first, "$"); });
}

// A copy of the keys lets callers erase, rename or add entries of the map during the walk without
// touching a live iterator.
std::vector<std::string> KeysOf(const json::Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// The keys of the filter with the groups first: a join at the top level may
// move a top-level "$or" into "$and", and each condition must get its rules once.
std::vector<std::string> GroupsFirst(const json::Map& m) {
  std::vector<std::string> keys;
  for (const char* g : {"$and", "$or"})
    if (m.count(g)) keys.emplace_back(g);
  for (const auto& [k, v] : m)
    if (k != "$and" && k != "$or") keys.push_back(k);
  return keys;
}

// Each object element of the list under key.
template <class F>
void EachElement(json::Map& m, std::string_view key, F&& f) {
  // A missing key or a value that is not a list is skipped without error. The callback gets the
  // element itself and may change it, but must not resize the list being walked.
  json::Value* list = m.find(key) == m.end() ? nullptr : &m.find(key)->second;
  if (!list) return;
  json::Array* a = list->if_list();
  if (!a) return;
  for (auto& e : *a)
    if (json::Map* em = e.if_map()) f(*em);
}

// Every place the head walks: the top level, the elements of the top-level
// "$and", of the lists under its elements' keys holding "$or", and of the
// top-level "$or".
template <class F>
void EachPlace(json::Map& filter, F&& f) {
  f(filter, true);
  EachElement(filter, "$and", [&](json::Map& m) {
    f(m, false);
    // The keys are read after f has handled the element, so keys it renamed are seen under their
    // new names.
    for (const auto& k : KeysOf(m))
      if (Has(k, "$or")) EachElement(m, k, [&](json::Map& m2) { f(m2, false); });
  });
  EachElement(filter, "$or", [&](json::Map& m) { f(m, false); });
}

// The id-key rename: the key without its first "Id"; projection base.id and
// base.name (base.id only when onlyID); a text or an operator object moves.
void RenameIDKey(json::Map& m, const std::string& key, json::Map& project, bool onlyID) {
  auto it = m.find(key);
  if (it == m.end()) return;
  std::string base = key;
  // The key must contain "Id", because erase throws when find returns npos. For example
  // "tableDataId" becomes "tableData", which projects "tableData.id" and "tableData.name".
  base.erase(base.find("Id"), 2);
  project[base + ".id"] = json::kOne;
  if (!onlyID) project[base + ".name"] = json::kOne;
  const json::Map* om = it->second.if_map();
  // Other values, such as numbers, lists and objects without an operator, stay under the old key,
  // although the projection has already been extended.
  if (!it->second.if_string() && !(om && HasOperatorKey(*om))) return;
  // The value is moved out before the erase makes the iterator invalid. A value already standing
  // under the base key is replaced.
  json::Value v = std::move(it->second);
  m.erase(it);
  m[base] = std::move(v);
}

// The texts of the object's members read as local times.
errors::Result<void> TimesOf(json::Value& v) {
  json::Map* m = v.if_map();
  if (!m) return {};
  for (auto& [k, e] : *m) {
    // For an object such as {"$gte": text} the text is replaced by the parsed time, while members
    // that are not text stay as they are. The first unreadable text ends the loop with a 400
    // error, with earlier members already converted.
    const std::string* text = e.if_string();
    if (!text) continue;
    auto t = timex::ReadTimeText(*text, timex::Zone::Local());
    if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeText));
    e = json::Value(*t);
  }
  return {};
}

// Where a resolved relation's conditions go.
enum class Place { Top, AndElement, OrElement };

// Works in two passes over the same filter: extraction takes out what the query itself cannot
// answer and records projections, then rewriting resolves relation keys. It holds references, so
// the query, state and callbacks must outlive it.
class Rewriter {
 public:
  Rewriter(QueryOption& q, State& st, const Neighbours& n) : q_(q), st_(st), n_(n) {}

  errors::Result<bool> Run() {
    json::Map& f = q_.Filter;
    // the top-level online filter
    if (auto it = f.find("online"); it != f.end() && it->second.is_bool()) {
      // Only a boolean is taken out; an "online" value of another type stays in the filter as an
      // ordinary key.
      st_.Online = *it->second.if_bool();
      f.erase(it);
    }
    // extraction
    for (const auto& k : GroupsFirst(f)) {
      // Looked up anew for each key, since a focus join rebuilds the filter and leaves older
      // iterators invalid.
      auto it = f.find(k);
      if (it == f.end()) continue;
      if (Has(k, "param-")) {
        std::string tag;
        // The tag is the text between the first two dashes, or all that follows the first when
        // there is no second. In "param-temp-1" the dashes are at 5 and 10, so substr(6, 4) gives
        // "temp"; "param-temp" gives the same tag, and the later of two equal tags replaces the
        // earlier.
        if (auto first = k.find('-'); first != std::string::npos) {
          auto second = k.find('-', first + 1);
          tag = k.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
        st_.Params[tag] = std::move(it->second);
        f.erase(it);
        continue;
      }
      if (Has(k, "focus")) {
        // the focus rule holds for every caller
        if (!n_.Focus) return errors::Err(errors::New("no focus reader"));
        auto conds = n_.Focus(it->second);
        NB_TRY(conds);
        // No focus conditions means no row can match, so the whole query ends with the empty
        // answer instead of running without the focus limit.
        if (conds->empty()) return false;
        // The key goes before the join, because RequireOneOf moves the filter's content away and
        // would carry the focus key along.
        f.erase(k);
        RequireOneOf(f, *conds);
        st_.HasFocus = true;
        continue;
      }
      ProjectRelated(k);
      if (k == "$and") {
        EachElement(f, "$and", [&](json::Map& m) {
          // Runs before the keys are copied, so a boolean "online" is gone from the walk. When
          // several places hold one, the last one visited decides st_.Online.
          OnlineRule(m);
          for (const auto& k2 : KeysOf(m)) {
            ProjectRelated(k2);
            if (Has(k2, "$or"))
              EachElement(m, k2, [&](json::Map& m2) {
                OnlineRule(m2);
                for (const auto& k3 : KeysOf(m2)) ProjectRelated(k3);
              });
          }
        });
      } else if (k == "$or") {
        EachElement(f, "$or", [&](json::Map& m) {
          m.erase("off");
          OnlineRule(m);
          for (const auto& k2 : KeysOf(m)) ProjectRelated(k2);
        });
      }
    }
    // rewriting
    for (const auto& k : GroupsFirst(f)) {
      // The key list was copied before the loop, and a rule may have consumed a neighbouring key
      // since: "parentId" erases "parentTableId".
      if (!f.count(k)) continue;
      auto done = RewriteKey(f, k, Place::Top, f);
      NB_TRY(done);
      if (!*done) return false;
      if (k == "$and") {
        auto r = AndStep();
        if (!r || !*r) return r;
      } else if (k == "$or") {
        auto r = OrGroup(f, "$or", true);
        if (!r || !*r) return r;
      }
    }
    return true;
  }

 private:
  void OnlineRule(json::Map& m) {
    if (auto it = m.find("online"); it != m.end() && it->second.is_bool()) {
      st_.Online = *it->second.if_bool();
      m.erase(it);
    }
  }

  void ProjectRelated(const std::string& k) {
    // The full dotted key is projected, not just its first part, so "parent.x" adds "parent.x" to
    // the projection.
    for (const char* p : {"department.", "tableInfo.", "parent.", "warning.", "users."})
      if (Has(k, p)) q_.Project[k] = json::kOne;
    for (const auto& d : st_.DeptTables)
      if (Has(k, d + ".")) q_.Project[k] = json::kOne;
  }

  // the "$and" elements; their scope groups are appended after the walk.
  errors::Result<bool> AndStep() {
    json::Map& f = q_.Filter;
    auto it = f.find("$and");
    if (it == f.end() || !it->second.if_list()) return true;
    std::vector<json::Array> groups;
    // While this is set, Join collects groups here. Joining at once would move the filter away
    // while m still points into its "$and" list. The vector is local, so every way out of the walk
    // resets the pointer.
    pending_ = &groups;
    std::size_t n = it->second.if_list()->size();
    for (std::size_t i = 0; i < n; ++i) {
      json::Map* m = (*f.find("$and")->second.if_list())[i].if_map();
      if (!m) continue;
      for (const auto& k2 : KeysOf(*m)) {
        if (!m->count(k2)) continue;
        auto done = RewriteKey(*m, k2, Place::AndElement, *m);
        if (!done || !*done) {
          pending_ = nullptr;
          return done;
        }
        if (Has(k2, "$or")) {
          auto r = OrGroup(*m, k2, false);
          if (!r || !*r) {
            pending_ = nullptr;
            return r;
          }
        }
      }
    }
    pending_ = nullptr;
    if (groups.empty()) return true;
    // The helper works on a json::Value, so the filter is wrapped for the calls and unwrapped
    // afterwards. Each group has its own call, which keeps groups from different conditions apart.
    json::Value whole = json::Value::Object(std::move(q_.Filter));
    for (auto& g : groups) nb::pkg::utils::RelateFieldQueryToTableDataQueryDeptAnd(whole, g);
    q_.Filter = whole.if_map() ? std::move(*whole.if_map()) : json::Map{};
    return true;
  }

  // The elements of an "$or" list (top: the top-level one).
  errors::Result<bool> OrGroup(json::Map& owner, const std::string& key, bool top) {
    auto it = owner.find(key);
    if (it == owner.end() || !it->second.if_list()) return true;
    json::Array& list = *it->second.if_list();
    for (auto& e : list) {
      json::Map* m = e.if_map();
      if (!m) continue;
      if (top) m->erase("off");
      // Joins may add "$or" or "$and" to this element during the loop. The copied keys keep those
      // finished groups from being walked as if they were input.
      for (const auto& k : KeysOf(*m)) {
        if (!m->count(k)) continue;
        auto done = RewriteKey(*m, k, Place::OrElement, *m);
        if (!done || !*done) return done;
      }
    }
    return true;
  }

  // The rule of one key of the map m at its place; false: empty answer.
  errors::Result<bool> RewriteKey(json::Map& m, const std::string& k, Place place, json::Map& level) {
    // Rules match the exact key name, and a key without a rule stays untouched and yields true.
    // The callers pass the same map as m and level, so "parentTableId" has to stand beside its
    // "parentId".
    if (k == "usersId") {
      Project("users");
      return Resolve(m, k, place, [&](const json::Array& ids) {
        // empty texts name no user
        std::vector<std::string> users;
        for (auto& u : formatx::InterfaceListToStringList(ids))
          if (!u.empty()) users.push_back(std::move(u));
        return n_.Users(users);
      });
    }
    if (k == "parentId") {
      Project("parent");
      auto pt = level.find("parentTableId");
      if (pt == level.end() || !pt->second.if_string())
        return errors::Err(
            errors::New400Response(kCodeNoParentTable, "查询子级记录时未指定父级工作表ID,即parentTableId"));
      // Copied before the erase, because the lookup below still needs the table id.
      std::string parentTable = *pt->second.if_string();
      // the parent table belongs to its "parentId": nothing of it is left
      level.erase(pt);
      return Resolve(m, k, place, [&](const json::Array& ids) { return n_.Children(parentTable, ids); });
    }
    if (k == "departmentId") {
      Project("department");
      std::string table = st_.HasDeptTable ? "department" : "";
      return Resolve(m, k, place, [&](const json::Array& ids) { return n_.Depts(table, ids); });
    }
    if (k == "warningId") {
      // At the top level only "warning.id" is projected; inside a group "warning.name" is added.
      RenameIDKey(m, k, q_.Project, place == Place::Top);
      return true;
    }
    // These have no rule here at the top level, where Head does the renaming.
    if (place != Place::Top && (k == "creatorId" || k == "tableDataId" || k == "tableInfoId")) {
      RenameIDKey(m, k, q_.Project, false);
      return true;
    }
    if (place == Place::Top && (k == "createTime" || k == "modifyTime" || k == "connectTime" || k == "timeoutTime")) {
      NB_TRY(TimesOf(m[k]));
      return true;
    }
    // Each department table brings its own key: for a table "x" the key "xId" is resolved through
    // Depts with "x" and projects "x.id" and "x.name".
    for (const auto& d : st_.DeptTables)
      if (k == d + "Id") {
        Project(d);
        return Resolve(m, k, place, [&](const json::Array& ids) { return n_.Depts(d, ids); });
      }
    return true;
  }

  void Project(const std::string& base) {
    q_.Project[base + ".id"] = json::kOne;
    q_.Project[base + ".name"] = json::kOne;
  }

  // The related-field rule: the key's value resolved into scope groups,
  // each joined where the key stood.
  template <class Ask>
  errors::Result<bool> Resolve(json::Map& m, const std::string& k, Place place, Ask&& ask) {
    // A copy, because ops and the operands point into it.
    json::Value v = m[k];
    // One id list per operator, each looked up separately. The text "a" gives [["a"]], and {"$in":
    // ["a", "b"]} gives [["a", "b"]].
    std::vector<json::Array> lists;
    bool remove = false;
    if (v.if_string()) {
      lists.push_back(json::Array{v});
      remove = true;
    } else if (const json::Map* ops = v.if_map(); ops && HasOperatorKey(*ops)) {
      for (const auto& [op, operand] : *ops) {
        if (!Has(op, "$")) continue;
        // Negations are refused before any lookup is made, since the groups built below name the
        // rows that match.
        if (op == "$nin" || op == "$ne" || op == "$not")
          return errors::Err(errors::New400ResponseWithField(k, errors::kCodeBodyParse,
                                                             "关联字段[%s]不支持%s", k, op));
        remove = true;
        if (const json::Array* a = operand.if_list())
          lists.push_back(*a);
        else if (op == "$in" || op == "$eq")
          lists.push_back(json::Array{operand});
      }
    } else {
      // A value that is neither text nor an operator object is no relation condition and stays in
      // the filter unchanged.
      return true;
    }
    std::vector<json::Array> groups;
    for (const auto& ids : lists) {
      // All lookups finish before the key is erased, so an error or an empty scope returns with
      // the key still in place. One empty scope is enough for the empty answer, because the groups
      // must hold together.
      auto scope = ask(ids);
      if (!scope) return errors::Err(errors::Wrap400Err(scope.error(), kCodeRelatedRead));
      if (scope->empty()) return false;
      groups.push_back(ScopeConditions(*scope));
    }
    if (remove) m.erase(k);
    for (auto& g : groups) Join(m, place, std::move(g));
    return true;
  }

  void Join(json::Map& m, Place place, json::Array group) {
    switch (place) {
      case Place::Top:
        RequireOneOf(q_.Filter, group);
        return;
      case Place::AndElement:
        // Only AndStep passes this place, and it has set pending_ by then.
        if (pending_) pending_->push_back(std::move(group));
        return;
      case Place::OrElement: {
        // required beside the element's other keys
        if (!m.count("$or")) {
          m["$or"] = json::Value::List(std::move(group));
          return;
        }
        // Reached when "$or" is already taken. With two groups the first becomes the element's
        // "$or" and the second is added to "$and" as {"$or": group}, so both are required and
        // neither overwrites the other.
        json::Value& all = m["$and"];
        if (!all.if_list()) all = json::Value::List();
        all.if_list()->push_back(json::Value::Object({{"$or", json::Value::List(std::move(group))}}));
        return;
      }
    }
  }

  QueryOption& q_;
  State& st_;
  const Neighbours& n_;
  // Points at AndStep's local vector during its walk and is null at other times.
  std::vector<json::Array>* pending_ = nullptr;
};

}  // namespace

// Builds one alternative per scope entry. Table "t1" with rows ["r1", "r2"] gives {"tableInfo":
// "t1", "tableData": {"$in": ["r1", "r2"]}}, while an entry with All set carries the table
// condition alone.
json::Array ScopeConditions(const Scope& scope) {
  json::Array out;
  for (const auto& e : scope) {
    json::Map c{{"tableInfo", json::Value(e.TableId)}};
    if (!e.All) {
      // Data that is not a list becomes an empty "$in" instead of dropping the row condition,
      // which would open the whole table.
      json::Value rows = e.Data.if_list() ? e.Data : json::Value::List();
      c["tableData"] = json::Value::Object({{"$in", std::move(rows)}});
    }
    out.push_back(json::Value::Object(std::move(c)));
  }
  return out;
}

// The content is moved out and put back into the same map object, so references to the filter
// survive the call but iterators and pointers into it do not.
void RequireOneOf(json::Map& filter, const json::Array& alternatives) {
  json::Value v = json::Value::Object(std::move(filter));
  nb::pkg::utils::RelateFieldQueryToTableDataQueryOr(v, alternatives);
  filter = v.if_map() ? std::move(*v.if_map()) : json::Map{};
}

errors::Result<void> Head(QueryOption& q) {
  if (q.Filter.empty()) return {};
  // This walk must come before the renaming. Afterwards a former "creatorId" would stand as
  // "creator" and be projected whole beside "creator.id" and "creator.name".
  EachPlace(q.Filter, [&](json::Map& m, bool) {
    for (const auto& [k, v] : m) {
      // The part before the first dot decides, and a key without a dot is its own head; the full
      // key is what gets projected.
      std::string head = k.substr(0, k.find('.'));
      if (head == "creator" || head == "modifyUser" || head == "tableData" || head == "tableInfo") q.Project[k] = json::kOne;
    }
  });
  EachPlace(q.Filter, [&](json::Map& m, bool) {
    for (const char* k : {"creatorId", "tableDataId", "tableInfoId", "modifyUserId"}) RenameIDKey(m, k, q.Project, false);
  });
  for (const char* k : {"createTime", "modifyTime"})
    if (auto it = q.Filter.find(k); it != q.Filter.end())
      if (auto r = TimesOf(it->second); !r) return r;
  return {};
}

// On false or an error the filter and state may be partly rewritten, so the query should not be
// run with them. An empty filter returns true with the state untouched.
errors::Result<bool> Rewrite(QueryOption& q, State& st, const Neighbours& n) {
  if (q.Filter.empty()) return true;
  Rewriter w(q, st, n);
  return w.Run();
}

errors::Result<std::optional<std::pair<std::string, std::string>>> RecordKey(const json::Map& rec) {
  auto t = rec.find("tableInfo");
  auto d = rec.find("tableData");
  return RecordKey(t == rec.end() ? nullptr : &t->second, d == rec.end() ? nullptr : &d->second);
}

// Gives no key when the table is missing or null. Table and row may be plain texts or objects, and
// an object without a text "id" is an error. A missing or null row leaves the row part empty:
// {"id": "t1"} with "r1" gives ("t1", "r1"), and without a row ("t1", "").
errors::Result<std::optional<std::pair<std::string, std::string>>> RecordKey(const json::Value* t,
                                                                            const json::Value* d) {
  using Key = std::optional<std::pair<std::string, std::string>>;
  if (!t || t->is_null()) return Key{};
  std::string table;
  if (const std::string* s = t->if_string()) {
    table = *s;
  } else if (const json::Map* m = t->if_map()) {
    auto id = m->find("id");
    if (id == m->end() || !id->second.if_string())
      return errors::Err(errors::New400Response(kCodeNoTableID, "返回结果中不存在工作表ID字段"));
    table = *id->second.if_string();
  }
  std::string row;
  if (d) {
    if (const json::Map* m = d->if_map()) {
      auto id = m->find("id");
      if (id == m->end() || !id->second.if_string())
        return errors::Err(errors::New400Response(kCodeNoRowID, "返回结果中不存在工作表记录ID字段"));
      row = *id->second.if_string();
    } else if (!d->is_null()) {
      row = formatx::InterfaceTypeToString(*d);
    }
  }
  return Key{std::pair{std::move(table), std::move(row)}};
}

// Equality is that of the texts table + "|" + row, checked without building them. Equal table
// lengths allow a direct comparison. Otherwise the separator may fall at different places: ("a|b",
// "c") and ("a", "b|c") both read "a|b|c" and count as the same key.
bool SameKey(std::string_view table, std::string_view row, const std::pair<std::string, std::string>& key) {
  if (table.size() + row.size() != key.first.size() + key.second.size()) return false;
  if (table.size() == key.first.size()) return table == key.first && row == key.second;
  // the joined texts compared as one
  auto at = [](std::string_view a, std::string_view b, std::size_t i) {
    return i < a.size() ? a[i] : i == a.size() ? '|' : b[i - a.size() - 1];
  };
  // The bound is inclusive because the separator makes the joined text one character longer than
  // the two parts.
  for (std::size_t i = 0; i <= table.size() + row.size(); ++i)
    if (at(table, row, i) != at(key.first, key.second, i)) return false;
  return true;
}

namespace {

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return "[" + out + "]";
}

// The realtime value of the data point in a row's hash; none when absent,
// undecodable or not a number (logged).
std::optional<double> PointValue(const model::TableRecord::RowState& s, const std::string& tag) {
  auto f = s.Values.find(tag);
  // An empty text counts as absent and is logged at debug level only, unlike the broken values
  // below, which are logged as errors.
  if (f == s.Values.end() || f->second.empty()) {
    logger::WithContext().Debugf("redis查询结果未包含数据点 %s 的数据", tag);
    return std::nullopt;
  }
  auto doc = json::Parse(f->second);
  if (!doc || !doc->if_map()) {
    logger::WithContext().Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", Joined(s.Args),
                                 doc ? std::string("not an object") : doc.error().Error());
    return std::nullopt;
  }
  const json::Value* v = doc->find("value");
  // An integer that does not fit the signed type is read as unsigned. A number written as JSON
  // text, such as "12", is not accepted.
  if (v && v->is_integer()) return v->if_int() ? static_cast<double>(*v->if_int()) : static_cast<double>(*v->if_uint());
  if (v && v->is_float()) return *v->if_double();
  logger::WithContext().Errorf("Redis批量查询中查询条件为%+v的查询结果不是数字:%s", Joined(s.Args),
                               f->second);
  return std::nullopt;
}

// A whole number of the page (integers of any width, or a float without fraction).
std::optional<std::int64_t> WholeOf(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const std::int64_t* i = v->if_int()) return *i;
  // Unsigned values above INT64_MAX are capped there, so a huge limit stays a huge limit instead
  // of turning negative.
  if (const std::uint64_t* u = v->if_uint())
    return *u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*u);
  // The round trip through an integer detects fractions: 20.0 gives 20, while 2.5 becomes 2,
  // differs and is rejected.
  if (const double* d = v->if_double(); d && *d == static_cast<double>(static_cast<std::int64_t>(*d)))
    return static_cast<std::int64_t>(*d);
  if (const std::string* t = v->if_number_text()) {
    char* end = nullptr;
    // The whole text has to be consumed: "20" passes, while "2.5" stops at the dot and yields
    // nothing.
    long long n = std::strtoll(t->c_str(), &end, 10);
    if (end && *end == '\0') return n;
  }
  return std::nullopt;
}

}  // namespace

// Returns the total and the indexes into records that pass, in their listed order. A bad condition
// fails the whole call, not just the record at hand.
errors::Result<std::pair<std::int64_t, std::vector<std::size_t>>> KeptPositions(
    std::optional<bool> online, const std::vector<Listed>& records, const std::map<std::string, json::Value>& params,
    const json::Map& page, std::int64_t count, std::int64_t nowMilli) {
  using Out = std::pair<std::int64_t, std::vector<std::size_t>>;
  std::vector<std::size_t> kept;
  kept.reserve(records.size());
  // With nothing to filter by, all positions are returned with the given count, and page is not
  // looked at.
  if (params.empty() && !online) {
    for (std::size_t i = 0; i < records.size(); ++i) kept.push_back(i);
    return Out{count, std::move(kept)};
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Listed& rec = records[i];
    if (!rec.key) continue;
    bool pass = true;
    for (const auto& [tag, logic] : params) {
      if (!logic.if_map())
        return errors::Err(errors::New400Response(kCodeLogicKind, "实时数据筛选用的逻辑对象类型错误"));
      std::optional<double> v;
      // Without values read for the record there is no number to test, so the record fails the
      // condition. All tags have to pass, and the first failure ends the loop.
      if (rec.state && rec.state->ValuesRead) v = PointValue(*rec.state, tag);
      if (!v) {
        pass = false;
        break;
      }
      auto ok = nb::pkg::utils::AnalyzeRealValueByLogicRelation(logic, *v);
      if (!ok) return errors::Err(errors::Wrap400Err(ok.error(), kCodeLogicValue));
      if (!*ok) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;
    if (online) {
      // A record without an online state is dropped whether online or offline records are wanted.
      if (!rec.state || !rec.state->Online) continue;
      const auto& o = *rec.state->Online;
      if (!SameKey(o.TableId, o.ID, *rec.key)) continue;
      // A record counts as online up to and including its timeout. With nowMilli 1000, a timeout
      // of 1000 is online and 999 is offline, so online = false keeps only the latter.
      if ((o.TimeoutTime >= nowMilli) != *online) continue;
    }
    kept.push_back(i);
  }
  // Realtime conditions make the total the number kept before paging. With the online flag alone
  // the given count is passed on.
  std::int64_t total = params.empty() ? count : static_cast<std::int64_t>(kept.size());
  if (page.empty()) return Out{total, std::move(kept)};
  auto limit = WholeOf(page.count("limit") ? &page.at("limit") : nullptr);
  if (!limit) return errors::Err(errors::New400Response(kCodePageLimit, "分页时缺少limit字段或不是整数"));
  // a page never reaches outside the list
  std::int64_t skip = std::max<std::int64_t>(WholeOf(page.count("skip") ? &page.at("skip") : nullptr).value_or(0), 0);
  std::int64_t n = std::max<std::int64_t>(*limit, 0);
  auto size = static_cast<std::int64_t>(kept.size());
  // A skip equal to the size is allowed and gives an empty page. Beyond it the iterators below
  // would leave the vector.
  if (skip > size) return errors::Err(errors::New400Response(kCodePageSkip, "分页时skip字段超过返回结果总量"));
  // The limit is capped to the size before the addition, so a limit near INT64_MAX cannot
  // overflow. With 25 kept, skip 20 and limit 10, the end is min(25, 30) = 25 and five positions
  // remain.
  std::int64_t end = std::min(size, skip + std::min(n, size));
  return Out{total, std::vector<std::size_t>(kept.begin() + skip, kept.begin() + end)};
}

}  // namespace nb::internal::app::bll::record_filter
