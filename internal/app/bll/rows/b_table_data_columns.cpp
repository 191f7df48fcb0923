// The column map of a work table: each property's column description as the
// filters and the workbook reads see it.

#include <cctype>
#include <map>

#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "json/json.h"
#include "pkg/utils/properties_memo.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
using service::reldb::QueryOption;

using read::Find;
using read::TextAt;

namespace {

// Turns a table definition's schema properties into a map of column descriptions.
// getTableSchemaColsNameMap loads the definition by table id and hands it to ColumnMapOf, which
// callers already holding a definition can use directly. ColumnMapOf finds the "properties" object
// and asks a memo shared by all calls for the map, with BuildColumnMap as the builder. A missing
// table, or a schema without a properties object, gives an empty map, while query, decoding and
// conversion failures come back as errors.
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
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

errors::Result<json::Map> RowReads::getTableSchemaColsNameMap(const Caller& c, const std::string& tableId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["schema"] = json::Value(std::int64_t{1});
  auto found = d_.TableSchemaModel->Query(ctx, project, std::move(q));
  NB_TRY(found);
  // An unknown table id is not an error: the caller gets a map without columns.
  if (found->second.empty()) return json::Map{};
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&found->second.front()));
  return ColumnMapOf(def);
}

namespace {

errors::Result<json::Map> BuildColumnMap(const json::Map& props) {
  json::Map out;
  for (const auto& [k, p] : props) {
    const json::Map* pm = p.if_map();
    const std::string* type = TextAt(p, "type");
    // A property that is not an object or has no text "type" gets no column, and the rest are
    // still built.
    if (!pm || !type) continue;
    entitys::ExcelColNameTypeExt col;
    col.Name = k;
    col.Type = *type;
    if (const json::Value* need = Find(*pm, "need"); need && need->if_bool()) col.Required = *need->if_bool();
    if (const std::string* ft = TextAt(p, "fieldType")) col.FieldType = *ft;
    // Tested before the type, so a select property of type "array" gets its option lists and skips
    // the relation handling below.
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
        // "Department" gives RelateTo "dept", RelateName "name" and FieldType "department"; a
        // target outside the fixed table sets only the lowercased FieldType.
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
          // Each keyed field overwrites the one before, so the last key stays: fields with keys
          // "a" and "b" give RelateField "b".
          if (fields && fields->if_list())
            for (const auto& f : *fields->if_list())
              if (const std::string* key = TextAt(f, "key")) col.RelateField = *key;
        }
        if (const std::string* name = TextAt(*relate, "relateName")) {
          col.RelateName = *name;
        } else if (fields && fields->if_list()) {
          // Without a "relateName" the first keyed field supplies the name, so keys "a" and "b"
          // give RelateName "a".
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
    // Marshalling and parsing again turns the typed column into a generic JSON value that the map
    // can hold.
    auto text = json::Marshal(col);
    NB_TRY(text);
    auto v = json::Parse(*text);
    NB_TRY(v);
    const std::string* key = TextAt(p, "key");
    // The property's own "key" text takes precedence over its name in the schema, though col.Name
    // keeps the schema name. Two properties that end up with the same key share one entry, and the
    // later one replaces the earlier.
    out[key ? *key : k] = std::move(*v);
  }
  return out;
}

}  // namespace

errors::Result<json::Map> RowReads::ColumnMapOf(const entitys::TableSchema& def) {
  const json::Map* schema = def.Schema.if_map();
  const json::Value* props = schema ? Find(*schema, "properties") : nullptr;
  if (!props || !props->if_map()) return json::Map{};
  // every read and write of the table asks for it: built again only when
  // the definition's properties change
  static nb::pkg::utils::PropertiesMemo<json::Map> memo;
  auto kept = memo.Get(def.ID, *props, [&] { return BuildColumnMap(*props->if_map()); });
  NB_TRY(kept);
  // Returns a separate copy, so a caller may change its map without altering the one the memo
  // keeps for later calls.
  return json::Map(**kept);
}

}  // namespace nb::internal::app::bll
