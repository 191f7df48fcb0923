// The list query of a work table's rows: the definition and the caller's
// narrowing, the rewriting of relation, time and focus conditions into what
// the row store reads, the plain read with its decorations (each per-request
// input read once per page), and the data-interface road.

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <set>

#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "json/json.h"
#include "json/text.h"
#include "logger/logger.h"
#include "pkg/utils/relate_query.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/util/formatx/time_range.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;
using reldb::QueryOption;

namespace read {

// The pointer reaches into v and lives as long as that value does. A value that is no object, a
// missing key and a member that is not text all give null, so callers need a single check.
const std::string* TextAt(const json::Value& v, std::string_view key) {
  const json::Map* m = v.if_map();
  if (!m) return nullptr;
  const json::Value* x = json::Member(*m, key);
  return x ? x->if_string() : nullptr;
}

bool HasFunction(const entitys::TableSchema& def, std::string_view f) {
  return def.Function && std::find(def.Function->begin(), def.Function->end(), f) != def.Function->end();
}

// An unknown table is an empty optional and not an error, which lets each caller choose how to
// answer it. The view is copied, so the caller owns the result and may move from it.
errors::Result<std::optional<entitys::TableSchema>> Definition(model::TableSchema& defs, const Ctx& ctx,
                                                               std::string_view project, const std::string& id) {
  auto view = defs.RowView(ctx, project, id);
  NB_TRY(view);
  if (!*view) return std::optional<entitys::TableSchema>();
  return std::optional<entitys::TableSchema>(**view);
}

errors::Result<entitys::TableSchema> CheckedDefinition(model::TableSchema& defs, const Ctx& ctx,
                                                       std::string_view project, const std::string& id) {
  // Blank ids are refused before any read. Trimming serves this test alone: the id is looked up
  // exactly as it was given.
  if (nb::text::TrimView(id).empty()) return errors::Err(errors::New400Response(model::kCodeTableIDEmpty, "表id为空"));
  auto def = Definition(defs, ctx, project, id);
  NB_TRY(def);
  if (!*def)
    return errors::Err(errors::New400ErrResponse(model::kCodeTableNotFound,
                                                 json::Value::Object({{"id", json::Value(id)}}), "表ID[%s]不存在", id));
  return std::move(**def);
}

// Collects per field what it points at (targets), which member stands for the related record
// (show) and which fields hold warnings, plus the table's own label. The filter and projection
// passes consult this and never the raw schema relations.
Relations RelationsOf(const entitys::TableSchema& def) {
  static const std::map<std::string, std::string, std::less<>> kTargets{
      {"Node", "node"}, {"Model", "model"}, {"User", "user"}, {"Department", "dept"}, {"Role", "role"},
      {"Warning", "warning"}};
  Relations out;
  const json::Map* schema = def.Schema.if_map();
  if (!schema) return out;
  if (const json::Value* props = json::Member(*schema, "properties"); props && props->if_map()) {
    for (const auto& [k, p] : *props->if_map()) {
      const std::string* type = TextAt(p, "type");
      // Relations are kept in array or object fields. A relateTo on a text field is ignored.
      if (!type || (*type != "array" && *type != "object")) continue;
      if (const std::string* to = TextAt(p, "relateTo")) {
        auto known = kTargets.find(*to);
        // Built-in targets get their short name, for example Department becomes dept. A target
        // outside the list is kept as written and gets no show entry, so lookups in show must
        // allow for a missing key.
        out.targets[k] = known == kTargets.end() ? *to : known->second;
        if (*to == "Warning") {
          out.warnings.insert(k);
        } else if (known != kTargets.end()) {
          const std::string* sf = TextAt(p, "showField");
          out.show[k] = sf ? *sf : "name";
        }
        // relateTo takes precedence: a field that has it is finished here, and its relate member
        // is not looked at.
        continue;
      }
      const json::Value* relate = p.if_map() ? json::Member(*p.if_map(), "relate") : nullptr;
      const std::string* id = relate ? TextAt(*relate, "id") : nullptr;
      if (!id) continue;
      out.targets[k] = *id;
      // An empty relateName is still a text and is stored as an empty show entry, which is why the
      // users of show test for emptiness as well as presence.
      if (const std::string* name = TextAt(*relate, "relateName")) {
        out.show[k] = *name;
      } else if (const json::Value* fields = json::Member(*relate->if_map(), "fields"); fields && fields->if_list()) {
        // Without relateName the first listed field that has a text key stands for the related
        // record.
        for (const auto& f : *fields->if_list())
          if (const std::string* key = TextAt(f, "key")) {
            out.show[k] = *key;
            break;
          }
      }
    }
  }
  if (!def.ShowField.empty()) {
    out.label = def.ShowField;
  } else if (const json::Value* form = json::Member(*schema, "form"); form && form->if_list() && !form->if_list()->empty()) {
    if (const std::string* first = form->if_list()->front().if_string()) out.label = *first;
  }
  return out;
}

namespace {
// A column's own pattern reads its texts; without one a text names the
// instant of its zone, or the local wall time it shows.
errors::Result<json::Time> ReadTime(const std::string& text, std::string_view pattern) {
  if (pattern.empty()) return timex::ReadTimeText(text, timex::Zone::Local());
  return timex::ConvertStringToTime(pattern, text, timex::Zone::Local());
}
}  // namespace

// Drops the reason of a failure. TimesIn reads the text again when it has to report one.
std::optional<json::Time> ParseTime(const std::string& text, std::string_view pattern) {
  auto t = ReadTime(text, pattern);
  if (!t) return std::nullopt;
  return *t;
}

namespace {

// Tells an operator object such as {"$in": [...]} from plain data. Only the keys of this level are
// examined.
bool HasDollarKey(const json::Value& v) {
  const json::Map* m = v.if_map();
  if (!m) return false;
  for (const auto& [k, _] : *m)
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// "dept.name" gives "dept". Without a dot find returns npos, and substr then keeps the whole key.
std::string RootOf(const std::string& key) { return key.substr(0, key.find('.')); }

std::string WithoutAll(std::string s, std::string_view what) {
  // The search restarts at the front after each cut, so a match formed by joining the two ends is
  // removed as well. The text to remove must not be empty, because an empty text is found forever.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
  return s;
}

// Parses the text members of an object value (or a text value) as times;
// strict: a text that does not parse fails.
errors::Result<void> TimesIn(json::Value& v, bool strict, std::string_view pattern = {}) {
  auto one = [&](json::Value& x) -> errors::Result<void> {
    const std::string* s = x.if_string();
    if (!s) return {};
    auto t = ParseTime(*s, pattern);
    if (t) {
      x = json::Value(*t);
    } else if (strict) {
      // ParseTime has thrown the reason away, so the text is read once more to put it into the
      // error.
      auto why = ReadTime(*s, pattern);
      return errors::Err(errors::Wrap400Err(why ? errors::New("time") : why.error(), kCodeTimeCondition));
    }
    return {};
  };
  if (json::Map* m = v.if_map()) {
    for (auto& [_, x] : *m)
      if (auto r = one(x); !r) return r;
    return {};
  }
  // Strict mode covers operator objects alone; a bare value passes through unconverted. Lenient
  // mode converts a bare text too.
  if (strict) return {};
  return one(v);
}

}  // namespace

// Pass 1 for one key of a filter object.
void ProjectFor(const std::string& key, const Relations& rel, json::Map& proj) {
  // A condition on a related field needs the field and its show member in the projection. For
  // creator and modifyUser the key is projected with its full path, so "creator.name" stays
  // "creator.name".
  std::string r = RootOf(key);
  if (rel.targets.count(r)) {
    proj[r] = json::kOne;
    if (auto s = rel.show.find(r); s != rel.show.end() && !s->second.empty()) proj[r + "." + s->second] = json::kOne;
  } else if (r == "creator" || r == "modifyUser") {
    proj[key] = json::kOne;
  }
}

// Looks at the top level, at the members of $and and $or, and at an $or inside an $and.
// RewritePass walks the same levels, so a change of depth belongs in both.
void ProjectPass(const json::Map& filter, const Relations& rel, json::Map& proj) {
  for (const auto& [k, v] : filter) {
    ProjectFor(k, rel, proj);
    if ((k == "$and" || k == "$or") && v.if_list())
      for (const auto& e : *v.if_list()) {
        const json::Map* m = e.if_map();
        if (!m) continue;
        for (const auto& [k2, v2] : *m) {
          ProjectFor(k2, rel, proj);
          if (k == "$and" && k2.find("$or") != std::string::npos && v2.if_list())
            for (const auto& e2 : *v2.if_list())
              if (const json::Map* m2 = e2.if_map())
                for (const auto& [k3, _] : *m2) ProjectFor(k3, rel, proj);
        }
      }
  }
}

namespace {

// (a) and (b) of one object: relation id keys and creator/modifier ids move
// to their relation field.
void RelationKeys(json::Map& obj, const Relations& rel, json::Map& proj) {
  // The keys are copied first because the loop erases and inserts entries in the object it works
  // on.
  std::vector<std::string> keys;
  for (const auto& [k, _] : obj) keys.push_back(k);
  for (const auto& k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    std::string n;
    if (k == "creatorId" || k == "modifyUserId") {
      // Cutting the last two characters turns creatorId into creator and modifyUserId into
      // modifyUser.
      n = k.substr(0, k.size() - 2);
      // the field itself is read too, so that it can be answered as its record
      proj[n] = json::kOne;
      proj[n + ".id"] = json::kOne;
      proj[n + ".name"] = json::kOne;
    } else {
      // "deptId" becomes "dept" and counts only if dept is a known relation. A key that already is
      // "dept" maps to itself: it gets its projection here and is not moved.
      n = WithoutAll(k, "Id");
      if (!rel.targets.count(n)) continue;
      proj[n] = json::kOne;
      proj[n + ".id"] = json::kOne;
      if (auto s = rel.show.find(n); s != rel.show.end() && !s->second.empty()) proj[n + "." + s->second] = json::kOne;
    }
    if (n == k) continue;
    // {"deptId": "d1"} becomes {"dept": "d1"}, and an operator object moves the same way. Other
    // values, a bare list for one, stay under their old key.
    if (it->second.is_string() || HasDollarKey(it->second)) {
      // The value is taken out before the erase, which destroys the entry and invalidates the
      // iterator. A condition already present under the new key is replaced.
      json::Value v = std::move(it->second);
      obj.erase(it);
      obj[n] = std::move(v);
    }
  }
}

// (f) of one object: column formats, lenient.
void ColumnFormats(json::Map& obj, const json::Map& cols) {
  for (auto& [k, v] : obj) {
    const json::Value* col = json::Member(cols, k);
    const std::string* fmt = col ? TextAt(*col, "format") : nullptr;
    if (!fmt || fmt->empty()) continue;
    // Lenient conversion leaves a text it cannot read in place, so the condition goes on as plain
    // text instead of failing the query.
    logger::Dropped(TimesIn(v, false), "时间条件的转换");
  }
}

}  // namespace

// Relation keys are renamed before the loop, since renaming changes the map and could not be done
// while iterating over it. An error leaves the filter partly rewritten, so the caller must give it
// up.
errors::Result<void> RewritePass(json::Map& filter, const Relations& rel, const json::Map& cols, json::Map& proj) {
  RelationKeys(filter, rel, proj);
  for (auto& [k, v] : filter) {
    // The system time columns are strict: an unreadable bound in {"createTime": {"$gte": ...}}
    // fails the query. A bare value is not an object and is not handled by this branch.
    if ((k == "createTime" || k == "modifyTime" || k == "createTime_default") && v.if_map()) {
      if (auto r = TimesIn(v, true); !r) return r;
    } else if ((k == "$and" || k == "$or") && v.if_list()) {
      for (auto& e : *v.if_list()) {
        json::Map* m = e.if_map();
        if (!m) continue;
        RelationKeys(*m, rel, proj);
        ColumnFormats(*m, cols);
        // Only an $and is searched one level deeper, for an $or among its members.
        if (k != "$and") continue;
        for (auto& [k2, v2] : *m)
          if (k2.find("$or") != std::string::npos && v2.if_list())
            for (auto& e2 : *v2.if_list())
              if (json::Map* m2 = e2.if_map()) {
                RelationKeys(*m2, rel, proj);
                ColumnFormats(*m2, cols);
              }
      }
    }
  }
  // Runs after the strict conversion. Values that became times are no longer texts and pass
  // through here untouched.
  ColumnFormats(filter, cols);
  return {};
}

// Handles the top-level conditions on text fields with a format. It must run before RewritePass,
// whose column step reads texts without a pattern: once converted here, a value is not parsed a
// second time.
void PropertyFormats(json::Map& filter, const entitys::TableSchema& def) {
  const json::Map* schema = def.Schema.if_map();
  const json::Value* props = schema ? json::Member(*schema, "properties") : nullptr;
  if (!props || !props->if_map()) return;
  for (const auto& [k, p] : *props->if_map()) {
    const std::string* type = TextAt(p, "type");
    const std::string* fmt = TextAt(p, "format");
    if (!type || *type != "string" || !fmt) continue;
    auto it = filter.find(k);
    if (it == filter.end()) continue;
    if (*fmt == "custom") {
      // texts in the field's own layout name the instants it stores
      const std::string* layout = TextAt(p, "layout");
      if (!layout) continue;
      // A text that does not fit the layout stays a text, so a filter written in another form is
      // still passed on.
      auto read = [&](json::Value& x) {
        if (const std::string* s = x.if_string())
          if (auto t = write::ParseLayout(*layout, *s, timex::Zone::Local())) x = json::Value(*t);
      };
      if (json::Map* m = it->second.if_map()) {
        for (auto& [_, x] : *m) read(x);
      } else {
        read(it->second);
      }
      continue;
    }
    // For the standard formats only operator objects are converted. A bare "2024-03-05" keeps
    // comparing as text.
    if (!it->second.if_map()) continue;
    // For datetime the pattern stays empty, which makes ReadTime take the general reading. Formats
    // not named here leave the condition alone.
    std::string pattern;
    if (*fmt == "date") pattern = "{YYYY}-{MM}-{DD}";
    else if (*fmt == "time") pattern = "{H}:{mm}:{ss}";
    else if (*fmt != "datetime") continue;
    logger::Dropped(TimesIn(it->second, false, pattern), "时间条件的转换");
  }
}

// Works on grouped rows, whose id is an object of group values; a plain text id is left as it is.
// For example {"day": "2024-03-31"} becomes {"day": "2024-04-01"}.
errors::Result<void> ShiftDateId(json::Map& row) {
  auto id = row.find("id");
  if (id == row.end() || !id->second.if_map()) return {};
  for (auto& [_, v] : *id->second.if_map()) {
    const std::string* s = v.if_string();
    if (!s || s->size() != 10) continue;
    bool form = true;
    // Accepts digits with a dash at positions 4 and 7, so other ten-character group values are not
    // taken for days. A text of this shape that is no readable date fails the call at the
    // conversion.
    for (std::size_t i = 0; i < 10; ++i)
      form = form && (i == 4 || i == 7 ? (*s)[i] == '-' : std::isdigit(static_cast<unsigned char>((*s)[i])) != 0);
    if (!form) continue;
    auto day = timex::ConvertStringToTime("{YYYY}-{MM}-{DD}", *s, timex::Zone::Local());
    NB_TRY(day);
    // a grouped day shown as the day after it (the grouping's day ends there)
    auto next = timex::GetFutureDayTime(*day, 1);
    auto c = timex::CivilOf(next);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
    v = json::Value(std::string(buf));
  }
  return {};
}

// Rows without a text id are skipped, so the list can be shorter than the page and must not be
// matched to the rows by position.
json::Array IdsOfRows(const Rows& rows) {
  json::Array ids;
  for (const auto& r : rows)
    if (const json::Value* id = json::Member(r, "id"); id && id->is_string()) ids.push_back(*id);
  return ids;
}

}  // namespace read

using namespace read;


errors::Result<CountRows> RowReads::QueryByTableId(const Caller& c, entity::InputParam in) {
  if (in.TableId.empty()) return errors::Err(errors::New400Response(model::kCodeTableIDEmpty, "表id为空"));
  auto def = d_.TableSchemaModel->Get(c.Ctx, in.ProjectID, in.TableId);
  NB_TRY(def);
  // From here on the input carries the definition's own ID, and Query reads the definition again
  // under it.
  in.TableId = def->ID;
  return Query(c, std::move(in));
}

errors::Result<CountRows> RowReads::Query(const Caller& c, entity::InputParam in) {
  return Query(c, std::move(in), nullptr);
}

errors::Result<ListPage> RowReads::QueryText(const Caller& c, entity::InputParam in) {
  ListPage page;
  // Query fills page.text when the page could be written directly. In that case rows stays empty,
  // so a reader of ListPage has to look at text first.
  auto r = Query(c, std::move(in), &page.text);
  NB_TRY(r);
  page.count = r->first;
  page.rows = std::move(r->second);
  return page;
}

// Prepares the plan step by step and then hands it to the data source, the grouped or the plain
// road. The order matters: narrowing comes before any road is chosen, projection is extended
// before keys are renamed, and dynamic time ranges are resolved last.
errors::Result<CountRows> RowReads::Query(const Caller& c, entity::InputParam in, std::optional<std::string>* text) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  // the narrowing's context, which the edit marks of the page read again
  std::shared_ptr<const json::Map> context;
  ReadPlan plan;
  plan.text = text;
  plan.rowTable = in.RowTable();
  plan.query = std::move(in.Query);
  // q refers into the plan, so changes made through it are what the later steps see. The input's
  // own Query has been moved from and must not be read again.
  QueryOption& q = plan.query;
  // The projection is copied through its JSON text because q.Project grows below. The decorations
  // need the caller's own choice, without the fields added for filters and labels.
  auto copy = json::Parse(json::MarshalValue(json::Value::Object(q.Project)).value_or("{}"));
  NB_TRY(copy);
  if (json::Map* m = copy->if_map()) plan.callerProj = std::move(*m);
  // Day grouping is recognised by this quoted format in the raw query text. The flag later makes
  // ShiftDateId run on the page.
  plan.datePattern = in.QueryString.find("\"%Y-%m-%d\"") != std::string::npos;

  // One read of the definition serves the existence check, the column map
  // and the definition itself.
  auto def = CheckedDefinition(*d_.TableSchemaModel, ctx, project, in.TableId);
  NB_TRY(def);
  // The column map is built while the definition is still in def; it is moved into the plan
  // further down.
  auto cols = ColumnMapOf(*def);
  if (!cols) return errors::Err(errors::Wrap400ErrWithField(cols.error(), in.TableId, kCodeColumnMap));
  plan.cols = std::move(*cols);
  for (const auto& [alias, v] : q.GroupBy) {
    const std::string* s = v.if_string();
    if (!s) continue;
    std::string column = *s;
    // A group value of "$dept" names the column dept. Its alias is remembered when that column
    // relates to another table or field.
    if (auto at = column.find('$'); at != std::string::npos) column.erase(at, 1);
    const json::Value* col = json::Member(plan.cols, column);
    if (!col) continue;
    const std::string* rf = TextAt(*col, "relateField");
    const std::string* rt = TextAt(*col, "relateTo");
    if ((rf && !rf->empty()) || (rt && !rt->empty())) plan.relationAliases.insert(alias);
  }

  {
    plan.def = std::move(*def);
    plan.hasDef = true;
    entitys::User row;
    auto narrowed = d_.Context->Narrowed(ForUser(c, in.UserID), &row);
    NB_TRY(narrowed);
    plan.narrowed = *narrowed;
    if (plan.narrowed) {
      auto seen = d_.Context->NarrowRowFilter(ForUser(c, in.UserID), in.QueryString, plan.def, q.Filter, "view",
                                              &context, &row);
      NB_TRY(seen);
      // A caller who may see nothing gets an empty page with count 0, not an error.
      if (!*seen) return CountRows{};
      // The plan holds a bare pointer. The shared pointer declared above keeps the context alive
      // until this function returns, and the roads that use the plan run within that time.
      plan.context = context.get();
    }
    plan.rel = RelationsOf(plan.def);
    PropertyFormats(q.Filter, plan.def);
  }

  if (plan.def.DataSource && !plan.def.DataSource->GetMany.empty()) {
    // a narrowed caller's body carries his narrowed filter, not his own text
    std::string body = in.QueryString;
    if (plan.narrowed) {
      json::Map doc;
      if (auto v = json::Parse(body); v && v->if_map()) doc = std::move(*v->if_map());
      // Only the filter of the body is replaced; the other members, such as withCount, go through
      // as the caller sent them.
      doc["filter"] = json::Value::Object(q.Filter);
      body = json::MarshalValue(json::Value::Object(std::move(doc))).value_or("{}");
    }
    return QuerySource(c, in, plan.def.DataSource->GetMany, plan.def.DataSource->Count, body);
  }

  if (!plan.rel.label.empty()) q.Project[plan.rel.label] = json::kOne;
  plan.focus = q.Project.count("focus") > 0;
  if (!q.Filter.empty()) {
    // Must see the filter before RewritePass renames keys, and before the focus condition is
    // turned into ids.
    ProjectPass(q.Filter, plan.rel, q.Project);
    if (HasFunction(plan.def, "device")) {
      // Focus is stored per user in rows of its own, so the condition is answered there first.
      // {"focus": true} becomes a condition on the ids of the rows this user has marked in this
      // table.
      if (auto f = q.Filter.find("focus"); f != q.Filter.end()) {
        QueryOption fq;
        fq.Filter["userId"] = json::Value(in.UserID);
        fq.Filter["focus"] = f->second;
        fq.Filter["tableId"] = json::Value(plan.def.ID);
        auto rows = d_.TableDataModel->QueryFocus(ctx, project, std::move(fq));
        NB_TRY(rows);
        // No marked row means no result. Going on with an empty id list would leave the outcome to
        // how the store reads one.
        if (rows->empty()) return CountRows{};
        json::Array ids;
        for (const auto& r : *rows) ids.emplace_back(r.TableDataId);
        q.Filter.erase(f);
        // The helper works on a JSON value, so the filter map is wrapped for the call and
        // unwrapped afterwards.
        json::Value filter = json::Value::Object(std::move(q.Filter));
        nb::pkg::utils::RelateFieldQueryToTableDataQueryOr(
            filter, json::Array{json::Value::Object({{"id", json::Value::List(std::move(ids))}})});
        q.Filter = filter.if_map() ? std::move(*filter.if_map()) : json::Map{};
        // Filtering by focus also makes each row show its flag, even when the projection did not
        // ask for it.
        plan.focus = true;
      }
    }
    NB_TRY(RewritePass(q.Filter, plan.rel, plan.cols, q.Project));
  } else {
    // Without a filter the relations come from the projection: asking for "dept.phone" adds dept
    // and its show member. The additions are collected apart because q.Project is being iterated.
    json::Map add;
    for (const auto& [k, v] : q.Project) {
      std::string r = k.substr(0, k.find('.'));
      if (!plan.rel.targets.count(r)) continue;
      add[r] = v;
      if (auto s = plan.rel.show.find(r); s != plan.rel.show.end() && !s->second.empty()) add[r + "." + s->second] = v;
    }
    for (auto& [k, v] : add) q.Project[k] = std::move(v);
  }
  // the row pass and the store's pass resolve against one reading
  if (!q.RangeNow) q.RangeNow = service::util::formatx::LocalNow(*d_.Clock);
  service::util::formatx::FormatDynamicTimeRangeMap(q.Filter, &plan.cols, *q.RangeNow);

  // Grouping and realtime aggregates change the shape of the rows, so they leave the plain road
  // before any row decoration is planned.
  if (!q.GroupBy.empty() || HasRealtimeAggregate(q.GroupFields)) return QueryGrouped(c, in, plan);
  return QueryPlain(c, in, plan);
}

// Reads a page either as ready text or as rows to be decorated. Both reads move plan.query away,
// so nothing after them may use its filter or projection.
errors::Result<CountRows> RowReads::QueryPlain(const Caller& c, const entity::InputParam& in, ReadPlan& plan) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  model::RelateMapping relate(plan.rel.targets.begin(), plan.rel.targets.end());
  bool withFocus = plan.focus && HasFunction(plan.def, "device");
  // A page whose decorations are the same for every row and read nothing
  // goes out as the text of its rows, written as they are read.
  if (plan.text && !withFocus && !plan.datePattern && !plan.narrowed &&
      (!d_.TableRecordModel || SettingsQuery(plan.def, plan.callerProj, false).Project.size() == 1)) {
    bool whole = false;
    // Builds the inputs from what is already at hand and reports through whole whether that was
    // enough. If not, the row road below loads them with reads of its own.
    DecorationInputs local = DecorationInputs::Local(plan.def, plan.cols, whole);
    local.rel = plan.rel;
    auto list = whole ? PlainDecorations(*d_.TableDataModel, ctx, project, local, in.TableId, plan.callerProj)
                      : std::nullopt;
    if (list) {
      // The query is used up by this call, so both outcomes return from here and there is no
      // falling through to the read below.
      auto read = d_.TableDataModel->QueryText(ctx, project, plan.rowTable, std::move(plan.query), relate, plan.def,
                                               *list, *plan.text);
      NB_TRY(read);
      if (*plan.text) return CountRows{read->first, {}};
      // The store may answer with rows instead of text. They are then decorated like any other
      // page, with the inputs already built.
      return DecoratePlain(c, in, plan, local, std::move(*read));
    }
  }
  // the option is not read again: its filter goes to the store as it is
  auto read = d_.TableDataModel->Query(ctx, project, plan.rowTable, std::move(plan.query), relate, plan.def);
  NB_TRY(read);
  // Loaded once for the page and shared by its rows, so the number of these reads does not grow
  // with the page size.
  auto inputs = DecorationInputs::Of(*d_.TableSchemaModel, ctx, project, plan.def, plan.cols);
  NB_TRY(inputs);
  inputs->rel = plan.rel;
  return DecoratePlain(c, in, plan, *inputs, std::move(*read));
}

// Takes a page already read and adds focus flags, shifted days, edit and delete marks, decorations
// and finally settings. The count passes through unchanged.
errors::Result<CountRows> RowReads::DecoratePlain(const Caller& c, const entity::InputParam& in, ReadPlan& plan,
                                                  const read::DecorationInputs& inputs, CountRows page) {
  const Ctx& ctx = c.Ctx;
  const std::string& project = in.ProjectID;
  model::RelateMapping relate(plan.rel.targets.begin(), plan.rel.targets.end());
  Rows rows = std::move(page.second);
  // focus flags: one read for the page
  std::map<std::string, bool> focus;
  bool withFocus = plan.focus && HasFunction(plan.def, "device");
  if (withFocus) {
    QueryOption fq;
    fq.Filter["userId"] = json::Value(in.UserID);
    fq.Filter["tableId"] = json::Value(plan.def.ID);
    fq.Filter["tableDataId"] = json::Value::List(IdsOfRows(rows));
    auto found = d_.TableDataModel->QueryFocus(ctx, project, std::move(fq));
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeFocusRows));
    // Only marked rows enter the map; a row not found in it is shown as not focused.
    for (const auto& f : *found)
      if (f.Focus) focus[f.TableDataId] = true;
  }

  for (auto& row : rows) {
    // A row without an id gets no focus member at all, while an id that is not text gives false.
    if (withFocus)
      if (const json::Value* id = json::Member(row, "id")) {
        const std::string* s = id->if_string();
        row["focus"] = json::Value(s && focus.count(*s) > 0);
      }
    if (plan.datePattern)
      NB_TRY(ShiftDateId(row));
    // A caller without narrowing may edit and delete everything. For a narrowed one the marks wait
    // for a single query over the whole page, below.
    if (!plan.narrowed) {
      row["editPermission"] = json::Value(true);
      row["deletePermission"] = json::Value(true);
    }
    Decorate(*d_.TableDataModel, ctx, project, inputs, in.TableId, plan.callerProj, /*single=*/false, row);
  }

  if (plan.narrowed) {
    std::set<std::string> editable;
    // A table without a permission object sets no edit conditions, so the rows the caller can see
    // are all editable.
    bool all = !plan.def.Permission.if_map();
    if (!all) {
      json::Value ids = json::Value::List(IdsOfRows(rows));
      // The same id condition is given twice, as request text and as filter map, because
      // PermissionConditions takes both forms.
      json::Value text =
          json::Value::Object({{"filter", json::Value::Object({{"id", json::Value::Object({{"$in", ids}})}})}});
      QueryOption eq;
      eq.Filter["id"] = json::Value::Object({{"$in", ids}});
      // the page lies inside his visible rows already: only the edit
      // conditions decide (the validity was tested by the list's narrowing)
      auto seen = d_.Context->PermissionConditions(ForUser(c, in.UserID), json::MarshalValue(text).value_or(""), plan.def,
                                                   eq.Filter, "edit", plan.context);
      NB_TRY(seen);
      {
        // The rewrite adds fields to a projection, but this query is asked only which ids match,
        // so they are discarded.
        json::Map ignored;
        NB_TRY(RewritePass(eq.Filter, plan.rel, plan.cols, ignored));
        auto found = d_.TableDataModel->Query(ctx, project, plan.rowTable, eq, relate, plan.def);
        NB_TRY(found);
        // The ids that come back are the editable ones. On a page of k8, k9 and m1 where the
        // conditions admit just m1, the other two are marked false.
        for (const auto& r : found->second)
          if (const json::Value* id = json::Member(r, "id"); id && id->is_string()) editable.insert(*id->if_string());
      }
    }
    for (auto& row : rows) {
      const json::Value* id = json::Member(row, "id");
      if (!id || !id->is_string()) continue;
      bool may = all || editable.count(*id->if_string()) > 0;
      row["editPermission"] = json::Value(may);
      // Deleting follows the edit conditions; there is no separate query for it. Rows without a
      // text id were skipped above and carry neither mark.
      row["deletePermission"] = json::Value(may);
    }
  }

  NB_TRY(AttachSettings(d_.TableRecordModel.get(), ctx, project, in.Archive, plan.def, plan.callerProj, false,
                        json::Value(), rows));
  return CountRows{page.first, std::move(rows)};
}

// Serves a table whose rows come from an outside data interface. Trouble with the list is logged
// and shown as an empty page, whereas trouble with a requested count is returned as an error.
errors::Result<CountRows> RowReads::QuerySource(const Caller& c, const entity::InputParam& in,
                                                 const std::string& key, const std::string& countKey,
                                                 const std::string& text) {
  const Ctx& ctx = c.Ctx;
  json::Value body = json::Value::Object();
  // A text that is not a JSON object is replaced by an empty body, and the call is still made.
  if (auto v = json::Parse(text); v && v->if_map()) body = std::move(*v);
  if (!d_.Peer) {
    logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果失败 %s", "no data service");
    return CountRows{};
  }
  auto reply = d_.Peer->DataInterfaceProxy(ctx, in.ProjectID, key, body);
  if (!reply) {
    logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果失败 %s", reply.error().Error());
    return CountRows{};
  }
  auto list = json::Parse(*reply);
  if (!list || !list->if_list()) {
    logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果解序列化失败 %s",
                                    list ? std::string("not a list") : list.error().Error());
    return CountRows{};
  }
  Rows rows;
  for (auto& e : *list->if_list()) {
    if (!e.if_map()) {
      logger::WithContext(ctx).Errorf("DataInterfaceProxy api调用返回结果解序列化失败 %s", "not an object");
      // One element that is no object discards the whole reply, so a caller never gets part of a
      // list.
      return CountRows{};
    }
    rows.push_back(std::move(*e.if_map()));
  }
  std::int64_t count = 0;
  const json::Value* withCount = body.if_map() ? json::Member(*body.if_map(), "withCount") : nullptr;
  // Only a boolean true asks for the count; the text "true" does not. Otherwise the count stays 0
  // however many rows came back.
  if (withCount && withCount->if_bool() && *withCount->if_bool()) {
    if (countKey.empty()) return errors::Err(errors::New400Response(kCodeSourceNoCount, "数据源数量接口为空"));
    auto n = d_.Peer->DataInterfaceProxy(ctx, in.ProjectID, countKey, body);
    if (!n) return errors::Err(errors::Wrap400Err(n.error(), kCodeSourceCount));
    auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), count);
    // The whole reply has to be the number: "12" passes, while "12.5" stops at the dot and is
    // refused, as is a number too large for 64 bits.
    if (ec != std::errc() || end != n->data() + n->size())
      return errors::Err(
          errors::Wrap400Err(errors::Errorf("数据源返回的数量[%s]不是整数", *n), kCodeSourceCountText));
  }
  return CountRows{count, std::move(rows)};
}

}  // namespace nb::internal::app::bll
