#include "internal/app/model/model/definitions/m_table_layout.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "logger/logger.h"
#include "pkg/utils/properties_memo.h"

namespace nb::internal::app::model {

namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using entitys::Column;
using entitys::SqlType;
using reldb::ValueKind;

struct Field {
  ValueKind kind;
  Column col;
};

// Keys become quoted SQL identifiers; these are the ones no dialect takes
// safely (MySQL allows 64 characters, PostgreSQL cuts names at 63 bytes).
// A key of nothing but "-" has no internal name.
bool UsableColumnName(std::string_view key) {
  if (key.empty() || key.size() > 64 || reldb::InternalName(key).empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '`' || c == '\\') return false;
  return true;
}

// Collects the columns of one layout. Internal names of the fixed columns
// are reserved up front, so a definition key never takes one of them; in
// strict mode (migration and write layouts) a key that cannot become a
// column fails the build, otherwise it is left out.
class Builder {
 public:
  explicit Builder(bool strict) : strict_(strict) {}

  void Reserve(std::string_view column) { taken_.emplace(reldb::InternalName(column), std::string(column)); }

  // A column named by a property key or a function entry. Returns false
  // (and no error) when the column is left out.
  errors::Result<bool> Keyed(std::string_view key, ValueKind kind, Column col) {
    if (!UsableColumnName(key)) {
      if (strict_) return errors::Err(errors::Errorf("字段标识[%s]不能作为列名", std::string(key)));
      return false;
    }
    std::string internal = reldb::InternalName(key);
    if (auto it = taken_.find(internal); it != taken_.end()) {
      if (strict_) return errors::Err(errors::Errorf("字段[%s]与字段[%s]冲突", std::string(key), it->second));
      return false;
    }
    taken_.emplace(internal, std::string(key));
    fields_.push_back(Field{kind, std::move(col)});
    return true;
  }

  // A fixed column or the slot its key was reserved for.
  void Fixed(ValueKind kind, Column col) { fields_.push_back(Field{kind, std::move(col)}); }

  errors::Result<RowTypePtr> Finish() const {
    auto type = std::make_shared<reldb::RowType>();
    for (const auto& f : fields_)
      NB_TRY(type->Add(reldb::InternalName(f.col.name), f.kind, f.col));
    type->LogDescription("row layout");
    return RowTypePtr(std::move(type));
  }

  // Read layouts never fail: their keys were checked on the way in.
  RowTypePtr FinishRead() const {
    auto type = std::make_shared<reldb::RowType>();
    for (const auto& f : fields_) logger::Dropped(type->Add(reldb::InternalName(f.col.name), f.kind, f.col), "读布局的列");
    type->LogDescription("row layout");
    return type;
  }

 private:
  bool strict_;
  std::map<std::string, std::string> taken_;  // internal name -> key or column
  std::vector<Field> fields_;
};

// ---- property columns ----

struct PropertyKind {
  ValueKind kind;
  SqlType type;
  bool on_create = false;
};

// The column a property object asks for, or none.
std::optional<PropertyKind> PropertyColumnKind(const json::Value& attrs) {
  if (!attrs.is_map_kind()) return std::nullopt;
  const json::Value* t = attrs.find("type");
  if (!t || !t->is_string()) return std::nullopt;
  const std::string& type = *t->if_string();
  if (type == "array" || type == "object") return PropertyKind{ValueKind::Text, SqlType::Text};
  if (type == "number") {
    const json::Value* db = attrs.find("dbType");
    if (db && db->is_string() && *db->if_string() == "Double") return PropertyKind{ValueKind::Float, SqlType::Number};
    return PropertyKind{ValueKind::Int, SqlType::Integer};
  }
  if (type == "boolean") return PropertyKind{ValueKind::Bool, SqlType::Boolean};
  if (type == "string") {
    // a creation or change time of the row, written by the row writes
    if (const json::Value* dt = attrs.find("dateType"); dt && dt->is_string()) {
      const std::string& d = *dt->if_string();
      if (d == "createTime") return PropertyKind{ValueKind::OptTime, SqlType::Time, true};
      if (d == "modifyTime") return PropertyKind{ValueKind::OptTime, SqlType::Time};
    }
    if (const json::Value* f = attrs.find("format")) {
      static const std::set<std::string, std::less<>> times = {"date", "time", "datetime", "custom"};
      if (f->is_string() && times.count(*f->if_string())) return PropertyKind{ValueKind::OptTime, SqlType::Time};
      return std::nullopt;
    }
    if (const json::Value* cf = attrs.find("createForm")) {
      if (cf->is_string() && *cf->if_string() == "autoCreate")
        return PropertyKind{ValueKind::OptTime, SqlType::Time, true};
      return std::nullopt;
    }
    return PropertyKind{ValueKind::Text, SqlType::Text};
  }
  return std::nullopt;
}

Column PropertyColumn(const std::string& key, const json::Value& attrs, const PropertyKind& k) {
  Column c = entitys::Col(key, k.type);
  if (const json::Value* title = attrs.find("title"); title && title->is_string()) c.Comment(*title->if_string());
  if (k.on_create) c.OnCreate();
  return c;
}

const json::Map* Properties(const entitys::TableSchema& def) {
  const json::Value* p = def.Schema.find("properties");
  if (!p || !p->is_map_kind()) return nullptr;
  return &*p->if_map();
}

bool LeftOutKind(ValueKind k) { return !(k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Bool); }

enum class RowLayout { Migration, Read, Linked };

errors::Result<RowTypePtr> BuildRowLayout(const entitys::TableSchema& def, RowLayout which) {
  Builder b(which == RowLayout::Migration);
  const json::Map* props = Properties(def);
  // the property "id" replaces the fixed id in the read layouts
  std::optional<PropertyKind> id_prop;
  if (props && which != RowLayout::Migration)
    if (auto it = props->find("id"); it != props->end()) id_prop = PropertyColumnKind(it->second);
  b.Reserve("id");
  if (which != RowLayout::Linked) b.Reserve("createTime_default");
  if (props) {
    for (const auto& [key, attrs] : *props) {
      auto k = PropertyColumnKind(attrs);
      if (!k) continue;
      Column c = PropertyColumn(key, attrs, *k);
      if (key == "id") {
        if (which == RowLayout::Migration) continue;  // the fixed id stands
        b.Fixed(k->kind, c.Primary().Always());
        continue;
      }
      if (which == RowLayout::Read && !LeftOutKind(k->kind)) c.Always();
      NB_TRY(b.Keyed(key, k->kind, std::move(c)));
    }
  }
  if (!id_prop) {
    // row ids compare exactly on every store: the check of a new id is the
    // primary key's lookup
    Column id = entitys::Col("id").Size(which == RowLayout::Read ? 0 : 24).Primary().Always().Comment("唯一标识");
    b.Fixed(ValueKind::Text, std::move(id));
  }
  if (which != RowLayout::Linked) {
    Column ct = entitys::Col("createTime_default", SqlType::Time).OnCreate().Comment("创建时间");
    if (which == RowLayout::Migration) ct.Always();
    b.Fixed(ValueKind::Time, std::move(ct));
  }
  if (which == RowLayout::Migration) return b.Finish();
  return b.FinishRead();
}

// ---- function columns ----

// The function entries in list order, each once.
std::vector<std::string> Entries(const std::vector<std::string>& functions) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : functions)
    if (seen.insert(e).second) out.push_back(e);
  return out;
}
std::vector<std::string> Entries(const entitys::TableSchema& def) {
  return def.Function ? Entries(*def.Function) : std::vector<std::string>{};
}

Column FunctionColumn(const std::string& entry) { return entitys::Col(entry).Comment(entry); }
// An entry "id" is the primary key, unbounded.
Column EntryIDColumn() { return entitys::Col("id").Primary().Always().Comment("id"); }

// Adds the function column of an entry ("id" into the reserved id slot).
errors::Result<bool> AddEntry(Builder& b, const std::string& entry, bool always) {
  if (entry == "id") {
    b.Fixed(ValueKind::Text, EntryIDColumn());
    return true;
  }
  Column c = FunctionColumn(entry);
  if (always) c.Always();
  return b.Keyed(entry, ValueKind::Text, std::move(c));
}

// The JSON text of a function member ("" for null), put back into the document.
errors::Result<void> EncodeMember(json::Value& v) {
  if (v.is_null()) {
    v = json::Value(std::string());
    return {};
  }
  auto text = json::MarshalValue(v);
  NB_TRY(text);
  v = json::Value(std::move(*text));
  return {};
}

// The fixed columns of "table_record" and "table" that the platform records
// of those tables also declare take the records' storage, so that migrating
// a table the project set-up created never rewrites its columns: narrowing
// an id column to 24 characters cuts longer ids on PostgreSQL and fails on
// MariaDB.
Column RecordIDColumn() { return entitys::Col("id").Primary().Always().Comment("唯一标识"); }
// A definition's id is looked up regardless of letter case (see "table"):
// whichever write makes the table, the lower-cased id gets its index.
Column DefinitionIDColumn() { return RecordIDColumn().Folded(); }
Column LinkColumn(const std::string& name, const std::string& comment) {
  return entitys::Col(name).Index().Comment(comment);
}

enum class RecordLayout { Migration, Read };

errors::Result<RowTypePtr> BuildRecordLayout(const entitys::TableSchema& def, RecordLayout which) {
  Builder b(which == RecordLayout::Migration);
  b.Reserve("id");
  b.Reserve("tableInfo");
  b.Reserve("tableData");
  bool entry_id = false;
  for (const auto& e : Entries(def)) {
    NB_TRY(AddEntry(b, e, false));
    entry_id = entry_id || e == "id";
  }
  if (!entry_id) b.Fixed(ValueKind::Text, RecordIDColumn());
  b.Fixed(ValueKind::Text, LinkColumn("tableInfo", "关联工作表"));
  b.Fixed(ValueKind::Text, LinkColumn("tableData", "关联资产"));
  if (which == RecordLayout::Migration) return b.Finish();
  return b.FinishRead();
}

// ---- definition row ----

const char* const kDefinitionFixed[] = {"function", "id",    "creator",    "catalog",           "title",
                                        "showField", "icon", "schema",     "draft",             "permission",
                                        "defaultProperties", "order", "createTime"};

void TextColumns(Builder& b) {
  auto add = [&](Column c) { b.Fixed(ValueKind::Text, std::move(c.Always())); };
  // creator and catalog as "table" declares them: 24 characters, indexed
  add(entitys::Col("creator").Size(24).Index().Comment("创建者"));
  add(entitys::Col("catalog").Size(24).Index().Comment("所属目录"));
  add(entitys::Col("title").NotNull().Comment("标题"));
  add(entitys::Col("showField").Comment("显示字段"));
  add(entitys::Col("icon").Comment("图标"));
}
void ObjectColumns(Builder& b) {
  b.Fixed(ValueKind::JsonObject, entitys::Col("schema").Always().Comment("字段配置"));
  b.Fixed(ValueKind::JsonObject, entitys::Col("draft").Always().Comment("draft"));
  b.Fixed(ValueKind::JsonObject, entitys::Col("permission").Always().Comment("权限配置"));
  b.Fixed(ValueKind::JsonObject, entitys::Col("defaultProperties").Always().Comment("内置字段配置"));
}
void OrderColumn(Builder& b) {
  // indexed: a create numbers after the highest order
  b.Fixed(ValueKind::Float, entitys::Col("order", SqlType::Number).Index().Always().Comment("排序"));
}
void CreateTimeColumn(Builder& b) {
  b.Fixed(ValueKind::Time, entitys::Col("createTime", SqlType::Time).NotNull().OnCreate().Always().Comment("创建时间"));
}
Column FunctionListColumn() { return entitys::Col("function").Always().Comment("功能"); }

enum class DefinitionLayout { Migration, Single, List };

errors::Result<RowTypePtr> BuildDefinitionLayout(const entitys::TableSchema& def, DefinitionLayout which) {
  Builder b(which == DefinitionLayout::Migration);
  for (const char* c : kDefinitionFixed)
    if (which != DefinitionLayout::Single || std::string_view(c) != "createTime") b.Reserve(c);
  bool entry_id = false;
  for (const auto& e : Entries(def)) {
    NB_TRY(AddEntry(b, e, false));
    entry_id = entry_id || e == "id";
  }
  b.Fixed(ValueKind::Text, FunctionListColumn());
  if (!entry_id) b.Fixed(ValueKind::Text, DefinitionIDColumn());
  TextColumns(b);
  ObjectColumns(b);
  if (which == DefinitionLayout::List) CreateTimeColumn(b);
  OrderColumn(b);
  if (which == DefinitionLayout::Migration) CreateTimeColumn(b);
  if (which == DefinitionLayout::Migration) return b.Finish();
  return b.FinishRead();
}

// Fills the members of the function entries the document holds: the column
// of each entry is added and the member replaced by its JSON text.
errors::Result<bool> FillEntries(Builder& b, json::Map& doc, const std::vector<std::string>& entries) {
  bool entry_id = false;
  for (const auto& e : entries) {
    auto it = doc.find(e);
    if (it == doc.end()) continue;
    NB_TRY(AddEntry(b, e, true));
    NB_TRY(EncodeMember(it->second));
    entry_id = entry_id || e == "id";
  }
  return entry_id;
}

errors::Result<DynRow> FillRow(const Builder& b, const json::Map& doc) {
  auto type = b.Finish();
  NB_TRY(type);
  DynRow row(*type);
  NB_TRY(row.FillFromDocument(json::Value(doc)));
  return row;
}

}  // namespace

// ---- row table ----

errors::Result<RowTypePtr> RowTableMigrationType(const entitys::TableSchema& def) {
  return BuildRowLayout(def, RowLayout::Migration);
}
RowTypePtr RowReadType(const entitys::TableSchema& def) {
  // every read of the table's rows asks for it: built again only when the
  // definition's properties change
  static nb::pkg::utils::PropertiesMemo<RowTypePtr> memo;
  static const json::Value kNoProperties;
  const json::Value* props = def.Schema.find("properties");
  auto kept = memo.Get(def.ID, props ? *props : kNoProperties, [&] { return BuildRowLayout(def, RowLayout::Read); });
  return **kept;
}
RowTypePtr LinkedRowReadType(const entitys::TableSchema& def) { return *BuildRowLayout(def, RowLayout::Linked); }

// ---- asset record ----

errors::Result<RowTypePtr> RecordMigrationType(const entitys::TableSchema& def) {
  return BuildRecordLayout(def, RecordLayout::Migration);
}
RowTypePtr RecordReadType(const entitys::TableSchema& def) { return *BuildRecordLayout(def, RecordLayout::Read); }

namespace {

constexpr std::pair<const char*, const char*> kRecordLinks[] = {{"tableInfo", "关联工作表"}, {"tableData", "关联资产"}};

// The record write type of the entries and links doc holds; the entries'
// members are replaced by their JSON text on the way.
errors::Result<RowTypePtr> RecordWriteType(json::Map& doc, const std::vector<std::string>& entries) {
  Builder b(true);
  b.Reserve("id");
  b.Reserve("tableInfo");
  b.Reserve("tableData");
  auto entry_id = FillEntries(b, doc, entries);
  NB_TRY(entry_id);
  if (!*entry_id) b.Fixed(ValueKind::Text, RecordIDColumn());
  for (const auto& [name, comment] : kRecordLinks) {
    auto it = doc.find(name);
    if (it != doc.end() && it->second.is_string()) b.Fixed(ValueKind::Text, LinkColumn(name, comment).Always());
  }
  return b.Finish();
}

// The row of a type filled from doc, which is lent to the fill and given back.
errors::Result<DynRow> FillLent(const RowTypePtr& type, json::Map& doc) {
  DynRow row(type);
  json::Value lent(std::move(doc));
  auto filled = row.FillFromDocument(lent);
  doc = std::move(*lent.if_map());
  NB_TRY(filled);
  return row;
}

}  // namespace

errors::Result<DynRow> FillRecordRow(json::Map& doc, const std::vector<std::string>& functions) {
  auto type = RecordWriteType(doc, Entries(functions));
  NB_TRY(type);
  return FillLent(*type, doc);
}

RecordLayouts::RecordLayouts(const std::vector<std::string>& functions) : entries_(Entries(functions)) {}

errors::Result<DynRow> RecordLayouts::Fill(json::Map& doc) {
  // what decides the type: which entries the document holds, and which
  // links it holds as text
  std::string shape;
  shape.reserve(entries_.size() + std::size(kRecordLinks));
  for (const auto& e : entries_) shape += doc.count(e) ? '1' : '0';
  for (const auto& link : kRecordLinks) {
    auto it = doc.find(link.first);
    shape += it != doc.end() && it->second.is_string() ? 'T' : '-';
  }
  auto known = types_.find(shape);
  if (known == types_.end()) {
    auto type = RecordWriteType(doc, entries_);
    NB_TRY(type);
    known = types_.emplace(std::move(shape), std::move(*type)).first;
  } else {
    // the columns stand; the members still become their text
    for (const auto& e : entries_)
      if (auto it = doc.find(e); it != doc.end()) NB_TRY(EncodeMember(it->second));
  }
  return FillLent(known->second, doc);
}

// ---- definition row ----

errors::Result<RowTypePtr> DefinitionMigrationType(const entitys::TableSchema& def) {
  return BuildDefinitionLayout(def, DefinitionLayout::Migration);
}
RowTypePtr DefinitionReadType(const entitys::TableSchema& def, bool list) {
  return *BuildDefinitionLayout(def, list ? DefinitionLayout::List : DefinitionLayout::Single);
}

errors::Result<DynRow> FillDefinitionRow(json::Map& doc, const entitys::TableSchema& def) {
  Builder b(true);
  for (const char* c : kDefinitionFixed) b.Reserve(c);
  auto entry_id = FillEntries(b, doc, Entries(def));
  NB_TRY(entry_id);
  // with a function list the member is the list itself
  b.Fixed(def.Function ? ValueKind::JsonValue : ValueKind::Text, FunctionListColumn());
  if (!*entry_id) b.Fixed(ValueKind::Text, DefinitionIDColumn());
  // a catalog object of a request is stored through its id elsewhere
  if (auto it = doc.find("catalog"); it != doc.end() && !it->second.is_null() && !it->second.is_string())
    doc.erase(it);
  TextColumns(b);
  for (const char* name : {"schema", "draft", "permission", "defaultProperties"})
    if (auto it = doc.find(name); it != doc.end() && it->second.is_null()) it->second = json::Value::Object();
  ObjectColumns(b);
  if (auto it = doc.find("order"); it != doc.end() && it->second.is_null()) it->second = json::Value(0.0);
  OrderColumn(b);
  CreateTimeColumn(b);
  return FillRow(b, doc);
}

// ---- layout methods of the data-access objects ----

errors::Result<void> TableSchema::MigrateTo(std::string_view project, std::string_view table, const RowTypePtr& type) {
  // the migration outlives the request that asked for it
  logger::Context ctx;
  return store_->UpdateTable(ctx, project, table, type->Columns());
}

errors::Result<void> TableSchema::ChangeDefinitionStruct(std::string_view project, const entitys::TableSchema& def) {
  auto type = DefinitionMigrationType(def);
  NB_TRY(type);
  return MigrateTo(project, entitys::Table::TableName(), *type);
}

errors::Result<void> TableSchema::ChangeTableStruct(std::string_view project, std::string_view table,
                                                    const entitys::TableSchema& def) {
  auto type = RowTableMigrationType(def);
  NB_TRY(type);
  NB_TRY(MigrateTo(project, table, *type));
  // Row tables made when row ids were compared without regard to letter
  // case carry a lower-cased key of the id: it goes, the rows stay.
  logger::Context ctx;
  auto dropped = store_->DropFoldedKey(ctx, project, table, "id");
  NB_TRY(dropped);
  return {};
}

errors::Result<void> TableSchema::ChangeTableRecordStruct(std::string_view project, std::string_view table,
                                                          const entitys::TableSchema& def) {
  auto type = RecordMigrationType(def);
  NB_TRY(type);
  if (auto r = MigrateTo(project, table, *type); !r) return r;
  if (table != entitys::TableRecord::TableName()) return {};
  // One record per row of the live records. Records stored twice before the
  // index existed keep it from being made: that is logged once and left.
  reldb::Layout pair{entitys::Col("tableInfo").Index().UniqueIndex("ix_table_record_row", 1).Comment("关联工作表"),
              entitys::Col("tableData").Index().UniqueIndex("ix_table_record_row", 2).Comment("关联资产")};
  logger::Context ctx;
  if (auto r = store_->UpdateTable(ctx, project, table, pair); !r) {
    static std::mutex mu;
    static std::set<std::string> logged;
    std::lock_guard l(mu);
    if (logged.insert(std::string(project)).second)
      logger::WithContext(ctx).Errorf("资产记录唯一索引创建失败(重复的资产记录):%s", r.error().Error());
  }
  return {};
}

errors::Result<void> TableSchema::ChangeWrittenRecordStruct(std::string_view project, std::string_view table,
                                                            const entitys::TableSchema& def) {
  auto type = RecordMigrationType(def);
  NB_TRY(type);
  // the writer and time columns go before the links
  reldb::Layout layout;
  for (const auto& c : (*type)->Columns()) {
    if (c.name == "tableInfo") {
      layout.push_back(entitys::Col("creator").Comment("创建者"));
      layout.push_back(entitys::Col("modifyUser").Comment("修改者"));
      layout.push_back(entitys::Col("modifyTime").Type(entitys::SqlType::Time).OnSave().Comment("修改时间"));
      layout.push_back(entitys::Col("createTime").Type(entitys::SqlType::Time).OnCreate().Comment("创建时间"));
    }
    layout.push_back(c);
  }
  // the migration outlives the request that asked for it
  logger::Context bg;
  return store_->UpdateTable(bg, project, table, layout);
}

DynRow TableSchema::GetTableEmptyStruct(const entitys::TableSchema& def) {
  return DynRow(DefinitionReadType(def, false));
}
DynRows TableSchema::GetTableEmptyStructList(const entitys::TableSchema& def) {
  return DynRows(DefinitionReadType(def, true));
}

DynRow TableData::GetTableEmptyStruct(const entitys::TableSchema& def) { return DynRow(RowReadType(def)); }
DynRows TableData::GetTableEmptyStructList(const entitys::TableSchema& def) { return DynRows(RowReadType(def)); }

}  // namespace nb::internal::app::model
