/*
 * Turns the JSON schema of a work table into a map of column descriptions, filling for each column
 * the members that suit its type. The loader fetches the table definition through the cache and
 * passes its "schema" member to the conversion, which does no I/O of its own. Schema members that
 * are absent or of an unexpected kind are passed over, so an odd schema gives fewer or emptier
 * columns; only a failed read gives an error.
 */
#include "service/flow/column_map.h"

#include <cctype>

#include "service/cache/table/table.h"
#include "service/util/formatx/formatx.h"

namespace nb::service::flow {

namespace {

// Null both for an absent member and for one that is not text, so callers need a single test.
const std::string* MemberText(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

// relateTo is matched with its exact case. "Department" gives the table "dept", while FieldType
// gets the lower-cased "department".
struct Fixed {
  std::string_view relateTo, table, name;
};
// Relations to platform records: their table and display member.
constexpr Fixed kFixed[] = {
    {"Node", "node", "name"}, {"Model", "model", "name"}, {"User", "user", "name"},
    {"Department", "dept", "name"}, {"Role", "role", "name"}, {"Warning", "warning", "desc"},
};

std::string Lower(std::string s) {
  // Going through unsigned char matters for non-ASCII bytes: std::tolower is undefined for
  // negative values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ColumnMap ColumnsOfSchema(const json::Value& schema) {
  ColumnMap out;
  const json::Value* props = schema.find("properties");
  const json::Map* m = props ? props->if_map() : nullptr;
  if (!m) return out;
  for (const auto& [name, p] : *m) {
    if (!p.if_map()) continue;
    const std::string* type = MemberText(p, "type");
    if (!type) continue;
    entitys::ExcelColNameTypeExt col;
    col.Name = name;
    col.Type = *type;
    if (const json::Value* need = p.find("need"); need && need->if_bool()) col.Required = *need->if_bool();
    if (*type == "array" || *type == "object") {
      const json::Value* relate = p.find("relate");
      // The order decides: relateTo hides relate, and relate hides fieldType. A relateTo outside
      // kFixed still sets FieldType but leaves the table and display member empty.
      if (const std::string* to = MemberText(p, "relateTo")) {
        col.FieldType = Lower(*to);
        for (const auto& f : kFixed)
          if (f.relateTo == *to) {
            col.RelateTo = f.table;
            col.RelateName = f.name;
          }
      } else if (relate && relate->if_map()) {
        const json::Value* fields = relate->find("fields");
        const json::Array* list = fields ? fields->if_list() : nullptr;
        if (const std::string* id = MemberText(*relate, "id")) {
          col.RelateTo = *id;
          col.FieldType = *id;
          // Each usable key overwrites the one before, so with the keys a and b RelateField ends
          // as b, whereas RelateName below stops at the first, a.
          if (list)
            for (const auto& f : *list)
              if (const std::string* k = f.if_map() ? MemberText(f, "key") : nullptr) col.RelateField = *k;
        }
        if (const std::string* rn = MemberText(*relate, "relateName")) {
          col.RelateName = *rn;
        } else if (list) {
          for (const auto& f : *list)
            if (const std::string* k = f.if_map() ? MemberText(f, "key") : nullptr) {
              col.RelateName = *k;
              break;
            }
        }
      } else if (const std::string* ft = MemberText(p, "fieldType")) {
        // For arrays and objects fieldType goes to SpecialObj, and FieldType stays empty.
        col.SpecialObj = *ft;
      }
    } else if (*type == "number") {
      if (const std::string* db = MemberText(p, "dbType")) col.DbType = *db;
    } else if (*type == "string") {
      if (const std::string* f = MemberText(p, "format")) {
        col.Format = *f;
        if (*f == "custom")
          if (const std::string* l = MemberText(p, "layout")) col.Layout = *l;
      }
      if (const std::string* ft = MemberText(p, "fieldType")) col.FieldType = *ft;
      // Tests the member set just above, so that assignment has to come first.
      if (col.FieldType == "select") {
        if (const json::Value* e = p.find("enum1"); e && e->if_list())
          col.Enum1 = util::formatx::InterfaceListToStringList(*e->if_list());
        if (const json::Value* e = p.find("enum_title1"); e && e->if_list())
          col.EnumTitle1 = util::formatx::InterfaceListToStringList(*e->if_list());
      }
    }
    if (const json::Value* u = p.find("unique"); u && u->if_bool() && *u->if_bool()) col.Unique = true;
    // Set for every column that gets this far, whatever its type.
    col.IsForeign = true;
    const std::string* key = MemberText(p, "key");
    // The column's own "key" replaces the property name in the map, while Name keeps the property
    // name. If two columns share a key, the one visited later replaces the earlier.
    out.insert_or_assign(key ? *key : name, std::move(col));
  }
  return out;
}

errors::Result<ColumnMap> getTableSchemaColsNameMap(const logger::Context& ctx, redisdb::Client& redis,
                                                    cache::DataAquisitionClient& data, std::string_view project,
                                                    std::string_view tableId) {
  json::Value def;
  if (auto r = cache::table::Get(ctx, redis, data, project, tableId, def); !r)
    return errors::Err(errors::New(r.error().Error()));
  const json::Value* schema = def.find("schema");
  return ColumnsOfSchema(schema ? *schema : json::Value());
}

}  // namespace nb::service::flow
