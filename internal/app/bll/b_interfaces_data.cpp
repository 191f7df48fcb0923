// The gateway's row reads: one row by id and the rows of a query, shaped as
// the user-facing row reads shape them (relations resolved, the same
// decorations) but for no user: no narrowing, the live row table only, no
// data-interface proxy, no realtime aggregates or focus marks.

#include "internal/app/bll/b_interfaces.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "json/json.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using namespace read;
using service::reldb::QueryOption;

namespace {

// Encodes before filling the target, so a value that cannot be encoded leaves the target as it
// was. bytes may be null, as QueryData passes it, when only the target matters.
errors::Result<void> decodeInto(const json::Value& v, const service::cache::Target& result, std::string* bytes) {
  auto text = json::MarshalValue(v);
  NB_TRY(text);
  NB_TRY(result.Read(v));
  if (bytes) *bytes = std::move(*text);
  return {};
}

// "owner.name" gives "owner". A key without a dot is returned whole, since find then yields npos
// and substr takes everything.
std::string rootOf(const std::string& key) { return key.substr(0, key.find('.')); }

}  // namespace

// Reads the checked definition first, because the relations, the columns and the row read all
// derive from it. The row is then decorated, given its settings and encoded, in that order.
errors::Result<std::string> DataLocalAcquire::GetData(const Ctx& ctx, std::string_view project,
                                                      std::string_view tableIDView, std::string_view idView,
                                                      Target result) {
  std::string tableID(tableIDView);
  json::Value id{std::string(idView)};
  auto found = CheckedDefinition(*d_.TableModel, ctx, project, tableID);
  NB_TRY(found);
  const entitys::TableSchema& def = *found;
  Relations rel = RelationsOf(def);
  model::RelateMapping relate(rel.targets.begin(), rel.targets.end());
  auto row = d_.TableDataModel->Get(ctx, project, tableID, id, def, relate);
  NB_TRY(row);
  // A missing row is not an error of the read itself: it shows as an id that is absent, null or
  // empty text, and is turned into ErrNotFound before any decoration is attempted.
  const json::Value* got = Find(*row, "id");
  if (!got || got->is_null() || (got->if_string() && got->if_string()->empty()))
    return errors::Err(errors::ErrNotFound);
  auto cols = RowReads::ColumnMapOf(def);
  NB_TRY(cols);
  auto inputs = DecorationInputs::Of(*d_.TableModel, ctx, project, def, *cols);
  NB_TRY(inputs);
  inputs->rel = rel;
  Decorate(*d_.TableDataModel, ctx, project, *inputs, def.ID, {}, /*single=*/true, *row);
  // AttachSettings works on a list of rows, so the single row is moved into a list of one and
  // taken out again below. After this line the row read above is empty and must not be used.
  Rows one{std::move(*row)};
  NB_TRY(AttachSettings(d_.TableRecordModel.get(), ctx, project, "", def, {}, true, id, one));
  std::string bytes;
  NB_TRY(decodeInto(json::Value::Object(std::move(one.front())), result, &bytes));
  return bytes;
}

errors::Result<void> DataLocalAcquire::QueryData(const Ctx& ctx, std::string_view project,
                                                 std::string_view tableIDView, const json::Value& queryRaw,
                                                 Target result) {
  std::string tableID(tableIDView);
  QueryOption q;
  NB_TRY(json::Read(queryRaw, q));
  // Keeps the caller's own projection before the steps below widen it. AttachSettings is given
  // this copy, while Decorate gets the widened one.
  const json::Map requested = q.Project;
  auto found = CheckedDefinition(*d_.TableModel, ctx, project, tableID);
  NB_TRY(found);
  const entitys::TableSchema& def = *found;
  auto cols = RowReads::ColumnMapOf(def);
  NB_TRY(cols);
  Relations rel = RelationsOf(def);
  PropertyFormats(q.Filter, def);
  if (!rel.label.empty()) q.Project[rel.label] = json::kOne;

  // With a filter, the two passes add the columns that its keys call for. Without one, only the
  // requested columns can name a relation, so the other branch works from the projection.
  if (!q.Filter.empty()) {
    ProjectPass(q.Filter, rel, q.Project);
    NB_TRY(RewritePass(q.Filter, rel, *cols, q.Project));
  } else {
    // Gathered apart because q.Project is being walked. If "owner" is a relation shown by "name",
    // a requested "owner.id" adds "owner" and "owner.name"; columns whose root is no relation add
    // nothing.
    json::Map more;
    for (const auto& [k, v] : q.Project) {
      std::string root = rootOf(k);
      if (!rel.targets.count(root)) continue;
      more[root] = json::kOne;
      if (auto s = rel.show.find(root); s != rel.show.end() && !s->second.empty()) more[root + "." + s->second] = v;
    }
    for (auto& [k, v] : more) q.Project[k] = std::move(v);
  }

  // Grouped rows return here as they were read, without permission flags, decorations or settings,
  // since they are groups and not single records.
  if (!q.GroupBy.empty()) {
    auto rows = d_.TableDataModel->QueryGroup(ctx, project, tableID, q);
    NB_TRY(rows);
    json::Array list;
    for (auto& r : rows->second) list.push_back(json::Value::Object(std::move(r)));
    return decodeInto(json::Value::List(std::move(list)), result, nullptr);
  }

  model::RelateMapping relate(rel.targets.begin(), rel.targets.end());
  const json::Map decorated = q.Project;
  auto rows = d_.TableDataModel->Query(ctx, project, tableID, q, relate, def);
  NB_TRY(rows);
  auto inputs = DecorationInputs::Of(*d_.TableModel, ctx, project, def, *cols);
  NB_TRY(inputs);
  inputs->rel = rel;
  for (auto& row : rows->second) {
    // Both flags are set on each row without a check, as the gateway acts for no user whose rights
    // could be asked.
    row["editPermission"] = json::Value(true);
    row["deletePermission"] = json::Value(true);
    Decorate(*d_.TableDataModel, ctx, project, *inputs, tableID, decorated, /*single=*/false, row);
  }
  NB_TRY(AttachSettings(d_.TableRecordModel.get(), ctx, project, "", def, requested, false, {}, rows->second));
  json::Array list;
  for (auto& r : rows->second) list.push_back(json::Value::Object(std::move(r)));
  return decodeInto(json::Value::List(std::move(list)), result, nullptr);
}

// Describes columns from the "properties" of the definition's schema, the one column requested
// here. An unknown table, or a schema without properties, gives an empty map and not an error.
errors::Result<std::map<std::string, ExcelColNameTypeExt>> DataLocalAcquire::getTableSchemaColsNameMap(
    const Ctx& ctx, std::string_view project, std::string_view tableID) {
  std::map<std::string, ExcelColNameTypeExt> out;
  QueryOption q;
  q.Filter["id"] = json::Value(std::string(tableID));
  q.Project["schema"] = json::kOne;
  auto defs = d_.TableModel->Query(ctx, project, q);
  NB_TRY(defs);
  if (defs->second.empty()) return out;
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&defs->second.front()));
  const json::Map* schema = def.Schema.if_map();
  const json::Value* props = schema ? Find(*schema, "properties") : nullptr;
  if (!props || !props->if_map()) return out;
  // Maps the relateTo word to the table it points to and the field that names a record there:
  // "Department" gives "dept" and "name", while "Warning" is named by "desc".
  static const std::map<std::string, std::pair<std::string, std::string>> kKinds{
      {"Node", {"node", "name"}}, {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", "desc"}}};
  auto texts = [](const json::Value* v) {
    std::vector<std::string> list;
    if (v && v->if_list()) list = service::util::formatx::InterfaceListToStringList(*v->if_list());
    return list;
  };
  for (const auto& [key, p] : *props->if_map()) {
    const std::string* type = TextAt(p, "type");
    // A property without a type text is left out of the result altogether.
    if (!type) continue;
    ExcelColNameTypeExt c;
    c.Name = key;
    c.DataType = *type;
    if (const json::Value* need = p.find("need"); need && need->is_bool()) c.Required = *need->if_bool();
    if (const std::string* ft = TextAt(p, "fieldType")) c.FieldType = *ft;
    // Tested before the type, so a select whose type is "array" or "object" gets its options and
    // is not read as a relation.
    if (c.FieldType == "select") {
      c.Enum1 = texts(p.find("enum1"));
      c.Enum_title1 = texts(p.find("enum_title1"));
    } else if (*type == "array" || *type == "object") {
      const json::Value* relate = p.find("relate");
      if (const std::string* to = TextAt(p, "relateTo")) {
        auto k = kKinds.find(*to);
        // "Department" gives RelateTo "dept", FieldType "department" and RelateName "name". A word
        // not in kKinds still sets FieldType in lower case but leaves the other two empty.
        c.RelateTo = k != kKinds.end() ? k->second.first : "";
        c.FieldType = *to;
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char may hold.
        for (auto& ch : c.FieldType) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.RelateName = k != kKinds.end() ? k->second.second : "";
      } else if (relate && relate->if_map()) {
        if (const std::string* rid = TextAt(*relate, "id")) {
          // A relation to a work table uses that table's id for both members. With field keys a, b
          // and c, RelateField becomes c, the last, and RelateName becomes a, the first, unless
          // the relation has a relateName text.
          c.RelateTo = c.FieldType = *rid;
          std::string first, last;
          if (const json::Value* fields = relate->find("fields"); fields && fields->if_list())
            for (const auto& f : *fields->if_list())
              if (const std::string* fk = TextAt(f, "key")) {
                if (first.empty()) first = *fk;
                last = *fk;
              }
          c.RelateField = last;
          const std::string* rn = TextAt(*relate, "relateName");
          c.RelateName = rn ? *rn : first;
        }
      } else if (const std::string* ft = TextAt(p, "fieldType")) {
        c.SpecialObj = *ft;
      }
    } else if (*type == "number") {
      if (const std::string* db = TextAt(p, "dbType")) c.DbType = *db;
    } else if (*type == "string") {
      if (const std::string* f = TextAt(p, "format")) {
        c.Format = *f;
        if (*f == "custom")
          if (const std::string* l = TextAt(p, "layout")) c.Layout = *l;
      }
    }
    if (const json::Value* u = p.find("unique"); u && u->is_bool() && *u->if_bool()) c.Unique = true;
    const std::string* k = TextAt(p, "key");
    // The entry is filed under the property's "key" text when there is one, else under its name;
    // Name holds the property name either way. If two properties share a key, the later one
    // replaces the earlier.
    out[k ? *k : key] = std::move(c);
  }
  return out;
}

}  // namespace nb::internal::app::bll
