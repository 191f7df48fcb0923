// Row layouts built from work-table definitions: the column lists, kinds,
// keys and JSON flags of every layout, the document rewrites of the write
// layouts, and migrations and reads against SQLite, PostgreSQL and MariaDB.
#include "internal/app/model/model/definitions/m_table_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "service/reldb/dialect.h"
#include "service/reldb/store_for_test.h"
#include "service/reldb/typed.h"

namespace nb::json {
// Values in failure messages as their JSON text.
inline namespace layout_test_print {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Value; the inline namespace keeps it visible there. A value that cannot be marshalled prints its
// error text in angle brackets, so a failure message still comes out.
void PrintTo(const Value& v, std::ostream* os) {
  auto text = MarshalValue(v);
  *os << (text ? *text : "<" + text.error().Error() + ">");
}
}  // namespace layout_test_print
}  // namespace nb::json

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using entitys::SqlType;
using reldb::ValueKind;

// Bad JSON records a failure with its text but does not stop the test: the caller goes on with a
// default Value.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Returns a map of its own, because the fill functions rewrite the document they are given. Text
// that parses to something other than an object gives an empty map and records no failure.
json::Map Doc(std::string_view text) {
  auto v = J(text);
  return v.is_map_kind() ? *v.if_map() : json::Map{};
}

// A definition whose schema.properties is the given JSON (none: no schema).
entitys::TableSchema Def(std::optional<std::string_view> properties,
                         std::optional<std::vector<std::string>> functions = std::nullopt) {
  // The id "wt" is also the table name that the store tests migrate and read.
  entitys::TableSchema d;
  d.ID = "wt";
  // Without properties the Schema member stays at its default. That differs from passing "[]",
  // which gives a schema whose properties are not an object; the row layout cases cover both.
  if (properties) d.Schema = json::Value(json::Map{{"properties", J(*properties)}});
  // Stays optional because a missing function list and an empty one are separate inputs; the
  // record layout cases check that both give the same columns.
  d.Function = std::move(functions);
  return d;
}

// The switch has no default label, so a compiler that warns on unhandled enumerators points here
// when a kind is added; until then such a kind prints as "?".
const char* Kind(ValueKind k) {
  switch (k) {
    case ValueKind::Text: return "Text";
    case ValueKind::Int: return "Int";
    case ValueKind::Float: return "Float";
    case ValueKind::Time: return "Time";
    case ValueKind::OptTime: return "OptTime";
    case ValueKind::Bool: return "Bool";
    case ValueKind::JsonObject: return "JsonObject";
    case ValueKind::JsonValue: return "JsonValue";
  }
  return "?";
}
// Storage types that no layout here expects fall into "other", so a column that got one fails the
// string comparison.
const char* Storage(SqlType t) {
  switch (t) {
    case SqlType::Text: return "Text";
    case SqlType::Integer: return "Integer";
    case SqlType::Number: return "Number";
    case SqlType::Time: return "Time";
    case SqlType::Boolean: return "Boolean";
    default: return "other";
  }
}

// "name Kind Storage[(size)] [pk] [ix] [ins] [omit]"; omit (left out of
// JSON when empty) only when flags is set.
std::string Desc(const reldb::DynField& f, bool flags) {
  // The markers are appended in a fixed order and expected strings must follow it. A primary text
  // column of size 24 becomes "id Text Text(24) pk", one without a size "id Text Text pk".
  std::string s = f.col.name + " " + Kind(f.kind) + " " + Storage(f.col.type);
  // Size 0 stands for no size and prints nothing, which is how the tests tell a bounded id from an
  // unbounded one.
  if (f.col.size) s += "(" + std::to_string(f.col.size) + ")";
  if (f.col.primary) s += " pk";
  if (!f.col.indexes.empty()) s += " ix";
  // Only filling on creation is marked. A property with dateType "modifyTime" is therefore
  // expected as plain "f OptTime Time", one with "createTime" as "f OptTime Time ins".
  if (f.col.auto_time == entitys::AutoTime::OnCreate) s += " ins";
  if (flags && !f.col.always) s += " omit";
  // The JSON key shows up only when it differs from the column name, so an expected string without
  // "key=" also asserts that the two are equal.
  if (f.col.json_key != f.col.name) s += " key=" + f.col.json_key;
  return s;
}

// The columns of a type; the property columns (all but the last `fixed`)
// sorted, as their order among themselves is not part of the layout.
// Without `fixed`, the columns in layout order.
std::vector<std::string> Cols(const RowTypePtr& t, bool flags, std::optional<std::size_t> fixed = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& f : t->Fields()) out.push_back(Desc(f, flags));
  // With 9 columns and fixed = 2 the first 7 are sorted and the last 2 stay in place. The size
  // check keeps the unsigned subtraction from wrapping when a type has fewer columns than
  // expected. A fixed of 0 sorts the whole list, while no fixed sorts nothing.
  std::size_t props = fixed && out.size() >= *fixed ? out.size() - *fixed : 0;
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(props));
  return out;
}
// Passes no fixed count, so the columns of a filled row are compared in their layout order.
std::vector<std::string> Cols(const DynRow& row, bool flags) { return Cols(row.TypePtr(), flags); }

// A copy of the named field (the type may be a temporary).
std::optional<reldb::DynField> Field(const RowTypePtr& t, std::string_view name) {
  // Compares names exactly, letter case included, and gives an empty optional when the type has no
  // such column.
  for (const auto& f : t->Fields())
    if (f.col.name == name) return f;
  return std::nullopt;
}

// ---- property columns ----

struct PropertyCase {
  // The JSON value of the one property "f". It need not be an object: a bare string and an array
  // are among the cases and give no column.
  const char* attrs;
  const char* migration;  // "" = no column
  bool omitted_in_row_read;
};

// The cases pin down which attribute wins. A dateType of "createTime" or "modifyTime" beats the
// format, so "modifyTime" with format "email" still gives a time column. The format beats
// createForm: "date" with "autoCreate" loses the fill on insert, and "email" with "autoCreate"
// gives no column. An unknown dateType is ignored, but an unknown format or createForm, null
// included, drops the column.
TEST(LayoutProperty, TypeAndAttributesDecideTheColumn) {
  const PropertyCase cases[] = {
      {R"({"type":"array"})", "f Text Text", true},
      {R"({"type":"object"})", "f Text Text", true},
      {R"({"type":"number","dbType":"Double"})", "f Float Number", false},
      {R"({"type":"number","dbType":"double"})", "f Int Integer", false},
      {R"({"type":"number"})", "f Int Integer", false},
      {R"({"type":"number","dbType":5})", "f Int Integer", false},
      {R"({"type":"boolean"})", "f Bool Boolean", false},
      {R"({"type":"string"})", "f Text Text", true},
      {R"({"type":"string","format":"date"})", "f OptTime Time", true},
      {R"({"type":"string","format":"time"})", "f OptTime Time", true},
      {R"({"type":"string","format":"datetime"})", "f OptTime Time", true},
      {R"({"type":"string","format":"custom","layout":"2006"})", "f OptTime Time", true},
      {R"({"type":"string","format":"email"})", "", false},
      {R"({"type":"string","format":null})", "", false},
      {R"({"type":"string","format":3})", "", false},
      {R"({"type":"string","createForm":"autoCreate"})", "f OptTime Time ins", true},
      {R"({"type":"string","createForm":"manual"})", "", false},
      {R"({"type":"string","createForm":null})", "", false},
      {R"({"type":"string","format":"date","createForm":"autoCreate"})", "f OptTime Time", true},
      {R"({"type":"string","format":"email","createForm":"autoCreate"})", "", false},
      // the row's own times, named by the key
      {R"({"type":"string","dateType":"createTime"})", "f OptTime Time ins", true},
      {R"({"type":"string","dateType":"modifyTime","format":"email"})", "f OptTime Time", true},
      {R"({"type":"string","dateType":"other"})", "f Text Text", true},
      {R"({"type":"integer"})", "", false},
      {R"({"type":"date"})", "", false},
      {R"({"type":5})", "", false},
      {R"({"title":"x"})", "", false},
      {R"("string")", "", false},
      {R"(["string"])", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    // Wraps the attributes into a whole properties object, for example {"f":{"type":"array"}}.
    auto def = Def(std::string(R"({"f":)") + c.attrs + "}");
    auto mig = RowTableMigrationType(def);
    ASSERT_TRUE(mig) << mig.error().Error();
    const auto f = Field(*mig, "f");
    // A missing column is compared as the empty string, so one check covers both the wrong column
    // and a column that should not exist.
    EXPECT_EQ(f ? Desc(*f, false) : "", c.migration);
    const auto r = Field(RowReadType(def), "f");
    const auto l = Field(LinkedRowReadType(def), "f");
    // These stop the test on a mismatch, because the lines below dereference both read columns
    // once the migration column is known to exist.
    ASSERT_EQ(r.has_value(), f.has_value());
    ASSERT_EQ(l.has_value(), f.has_value());
    if (!f) continue;
    // The row read column must match the migration column in kind, storage and fill on insert. The
    // omit flag is kept out of the string here because it differs between the layouts and is
    // checked on its own.
    EXPECT_EQ(Desc(*r, false), c.migration);
    // In row reads text and time columns disappear when empty, but integers, floats and booleans
    // stay, so a 0 or false is still shown.
    EXPECT_EQ(!r->col.always, c.omitted_in_row_read);
    EXPECT_FALSE(l->col.always) << "every property but id is left out of linked rows when empty";
  }
}

// A title that is not text, such as 5, is treated like a missing one and leaves the column comment
// empty. The row read layout carries the same comment as the migration layout.
TEST(LayoutProperty, CommentIsTheTextTitle) {
  auto def = Def(R"({"a":{"type":"string","title":"名称"},"b":{"type":"number","title":5},"c":{"type":"boolean"}})");
  auto mig = RowTableMigrationType(def);
  ASSERT_TRUE(mig);
  EXPECT_EQ(Field(*mig, "a")->col.comment, "名称");
  EXPECT_EQ(Field(*mig, "b")->col.comment, "");
  EXPECT_EQ(Field(*mig, "c")->col.comment, "");
  EXPECT_EQ(Field(RowReadType(def), "a")->col.comment, "名称");
}

// ---- row-table layouts ----

constexpr const char* kExample = R"({
  "name": {"type": "string"},
  "weight": {"type": "number", "dbType": "Double"},
  "pieces": {"type": "number"},
  "labels": {"type": "array"},
  "active": {"type": "boolean"},
  "birthday": {"type": "string", "format": "date"},
  "entered": {"type": "string", "createForm": "autoCreate"},
  "memo": {"type": "string", "format": "textarea"}
})";

// The three column lists are written as Desc prints them; the migration list is compared without
// the omit flag, the two read lists with it.
struct RowLayoutCase {
  // Not just a label: the loop looks at the start of this name to decide how many trailing columns
  // count as fixed.
  const char* name;
  std::optional<const char*> properties;
  std::vector<std::string> migration, read, linked;  // fixed columns last
};

TEST(LayoutRowTable, ColumnsOfTheThreeLayouts) {
  // The fixed id has size 24 in the migration and linked layouts but no size in the row read
  // layout, where the cases spell it out as "id Text Text pk".
  const std::string id24 = "id Text Text(24) pk", ct = "createTime_default Time Time ins";
  // The example has 8 properties but 7 property columns, since "memo" with format "textarea" gives
  // none. A property "id" never reaches the migration layout, which keeps its own text id even
  // when the property is a number; the reads then use the integer column instead.
  const RowLayoutCase cases[] = {
      {"no schema", std::nullopt, {id24, ct}, {"id Text Text pk", ct + " omit"}, {id24}},
      {"properties not an object", "[]", {id24, ct}, {"id Text Text pk", ct + " omit"}, {id24}},
      {"example",
       kExample,
       {"active Bool Boolean", "birthday OptTime Time", "entered OptTime Time ins", "labels Text Text",
        "name Text Text", "pieces Int Integer", "weight Float Number", id24, ct},
       {"active Bool Boolean", "birthday OptTime Time omit", "entered OptTime Time ins omit", "labels Text Text omit",
        "name Text Text omit", "pieces Int Integer", "weight Float Number", "id Text Text pk", ct + " omit"},
       {"active Bool Boolean omit", "birthday OptTime Time omit", "entered OptTime Time ins omit",
        "labels Text Text omit", "name Text Text omit", "pieces Int Integer omit", "weight Float Number omit", id24}},
      {"property id of type string",
       R"({"id":{"type":"string","title":"编号"},"name":{"type":"string"}})",
       {"name Text Text", id24, ct},
       {"id Text Text pk", "name Text Text omit", ct + " omit"},
       {"id Text Text pk", "name Text Text omit"}},
      {"property id of type number",
       R"({"id":{"type":"number"}})",
       {id24, ct},
       {"id Int Integer pk", ct + " omit"},
       {"id Int Integer pk"}},
      {"property id without column",
       R"({"id":{"type":"string","format":"email"}})",
       {id24, ct},
       {"id Text Text pk", ct + " omit"},
       {id24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Def(c.properties);
    auto mig = RowTableMigrationType(def);
    ASSERT_TRUE(mig) << mig.error().Error();
    // The last two columns here are the fixed id and createTime_default in every case, as a
    // property "id" does not change the migration layout.
    EXPECT_EQ(Cols(*mig, false, 2), c.migration);
    // Matches the two cases where the property "id" really gives a column. The case "property id
    // without column" does not begin with these words, because there the fixed id stays in place.
    bool id_prop = std::string_view(c.name).starts_with("property id of");
    // When the property supplies the id, that id is sorted among the property columns. Only
    // createTime_default is then left at the end of the row read layout, and nothing fixed is left
    // in the linked one, hence 1 and 0 in place of 2 and 1.
    EXPECT_EQ(Cols(RowReadType(def), true, id_prop ? 1 : 2), c.read);
    EXPECT_EQ(Cols(LinkedRowReadType(def), true, id_prop ? 0 : 1), c.linked);
  }
}

// Tells the two id columns apart by their comments: reads carry the property's title, while the
// migration layout keeps the comment of its fixed id.
TEST(LayoutRowTable, PropertyIDReplacesTheFixedIDInReads) {
  auto def = Def(R"({"id":{"type":"string","title":"编号"}})");
  const auto id = Field(RowReadType(def), "id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->col.comment, "编号");
  // Other text properties are left out of row JSON when empty; the id is written even then.
  EXPECT_TRUE(id->col.always);
  EXPECT_EQ(Field(*RowTableMigrationType(def), "id")->col.comment, "唯一标识");
  // the data-access objects hand out rows of these layouts
  EXPECT_EQ(Cols(TableData::GetTableEmptyStruct(def), true), Cols(RowReadType(def), true));
  // The list forms return a row set, so its row type is what gets compared with the read layout.
  EXPECT_EQ(Cols(TableData::GetTableEmptyStructList(def).TypePtr(), true), Cols(RowReadType(def), true));
  EXPECT_EQ(Cols(TableRecord::GetTableDataEmptyStruct(def), true), Cols(LinkedRowReadType(def), true));
  EXPECT_EQ(Cols(TableRecord::GetTableDataEmptyStructList(def).TypePtr(), true),
            Cols(LinkedRowReadType(def), true));
}

// One definition that the migration layout refuses, with the exact message and the columns that
// both read layouts still offer.
struct CollisionCase {
  const char* properties;
  const char* error;                  // of the migration layout
  std::vector<std::string> read;      // row read columns, property part sorted
  std::vector<std::string> linked;
};

// Hyphens and letter case do not tell two keys apart. Keys are taken in sorted order, not document
// order: "a-b" comes before "ab" and keeps the column although "ab" is written first, and "Name"
// comes before "name". The message names the refused key first, then the one that holds the place.
TEST(LayoutRowTable, CollidingOrUnusableKeysFailMigrationAndAreLeftOutOfReads) {
  const std::string ct = "createTime_default Time Time ins omit";
  const std::string id_r = "id Text Text pk", id_l = "id Text Text(24) pk";
  const std::string long_key(65, 'k');
  // Fixed columns take part in the collision check, but only those the layout has. A property
  // "createTime_default" is dropped from the row read layout and kept as plain text in the linked
  // layout, which has no such fixed column. The key "--" is refused as a column name although each
  // of its characters is allowed inside a longer key such as "a-b".
  const CollisionCase cases[] = {
      {R"({"ab":{"type":"string"},"a-b":{"type":"string"}})", "字段[ab]与字段[a-b]冲突",
       {"a-b Text Text omit", id_r, ct}, {"a-b Text Text omit", id_l}},
      {R"({"Name":{"type":"string"},"name":{"type":"number"}})", "字段[name]与字段[Name]冲突",
       {"Name Text Text omit", id_r, ct}, {"Name Text Text omit", id_l}},
      {R"({"Id":{"type":"string"}})", "字段[Id]与字段[id]冲突", {id_r, ct}, {id_l}},
      {R"({"createTime_default":{"type":"string"}})", "字段[createTime_default]与字段[createTime_default]冲突",
       {id_r, ct}, {"createTime_default Text Text omit", id_l}},
      {R"({"":{"type":"string"}})", "字段标识[]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"a\"b":{"type":"string"}})", "字段标识[a\"b]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"a'b":{"type":"string"}})", "字段标识[a'b]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"a`b":{"type":"string"}})", "字段标识[a`b]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"a\\b":{"type":"string"}})", "字段标识[a\\b]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"a\tb":{"type":"string"}})", "字段标识[a\tb]不能作为列名", {id_r, ct}, {id_l}},
      {R"({"--":{"type":"string"}})", "字段标识[--]不能作为列名", {id_r, ct}, {id_l}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    auto def = Def(c.properties);
    auto mig = RowTableMigrationType(def);
    ASSERT_FALSE(mig);
    // The whole message is compared, so the order in which the two keys are named is part of the
    // check.
    EXPECT_EQ(mig.error().Error(), c.error);
    // The same definition that failed above must still give usable read layouts, with just the
    // refused property missing.
    EXPECT_EQ(Cols(RowReadType(def), true, 2), c.read);
    EXPECT_EQ(Cols(LinkedRowReadType(def), true, 1), c.linked);
  }
  // 64 bytes still make a column, 65 do not
  auto ok = RowTableMigrationType(Def("{\"" + std::string(64, 'k') + "\":{\"type\":\"string\"}}"));
  ASSERT_TRUE(ok) << ok.error().Error();
  auto too_long = RowTableMigrationType(Def("{\"" + long_key + "\":{\"type\":\"string\"}}"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Error(), "字段标识[" + long_key + "]不能作为列名");
  // a property that gives no column collides with nothing
  auto quiet = RowTableMigrationType(Def(R"({"ab":{"type":"string"},"a-b":{"type":"integer"},"ID":"x"})"));
  // Here "a-b" has a type that gives no column and "ID" is not even an object, so neither claims a
  // name and "ab" and the fixed id go through.
  ASSERT_TRUE(quiet) << quiet.error().Error();
}

// ---- asset-record layouts ----

TEST(LayoutRecord, ColumnsOfMigrationAndReadLayouts) {
  // Both link columns carry no size, so they can hold definition ids longer than 24 characters,
  // which the store test relies on.
  const std::string info = "tableInfo Text Text ix omit", data = "tableData Text Text ix omit";
  struct Case {
    std::optional<std::vector<std::string>> functions;
    std::vector<std::string> cols;
  } cases[] = {
      {std::nullopt, {"id Text Text pk", info, data}},
      {std::vector<std::string>{}, {"id Text Text pk", info, data}},
      {std::vector<std::string>{"device", "dataAuth"},
       {"device Text Text omit", "dataAuth Text Text omit", "id Text Text pk", info, data}},
      {std::vector<std::string>{"device", "id"}, {"device Text Text omit", "id Text Text pk", info, data}},
      {std::vector<std::string>{"device", "device"}, {"device Text Text omit", "id Text Text pk", info, data}},
  };
  for (const auto& c : cases) {
    // The number 99 only labels the trace of the case without a function list; no case has that
    // many entries.
    SCOPED_TRACE(c.functions ? c.functions->size() : 99);
    auto def = Def(std::nullopt, c.functions);
    auto mig = RecordMigrationType(def);
    ASSERT_TRUE(mig) << mig.error().Error();
    // No fixed count is passed, so the order counts: entries in list order, then the id, then the
    // two links. A repeated entry such as "device", "device" gives one column and is no collision,
    // and an entry "id" takes the place of the fixed id.
    EXPECT_EQ(Cols(*mig, true), c.cols);
    EXPECT_EQ(Cols(RecordReadType(def), true), c.cols);
    EXPECT_EQ(Cols(TableRecord::GetTableEmptyStruct(def), true), c.cols);
    EXPECT_EQ(Cols(TableRecord::GetTableEmptyStructList(def).TypePtr(), true), c.cols);
  }
  // An entry's column has the entry's own name as its comment. That shows the id here came from
  // the function list, as the fixed id has a different comment.
  auto def = Def(std::nullopt, std::vector<std::string>{"device", "id"});
  EXPECT_EQ(Field(RecordReadType(def), "device")->col.comment, "device");
  EXPECT_EQ(Field(RecordReadType(def), "id")->col.comment, "id");
  EXPECT_EQ(Field(RecordReadType(Def(std::nullopt)), "id")->col.comment, "唯一标识");
  EXPECT_EQ(Field(RecordReadType(Def(std::nullopt)), "tableInfo")->col.comment, "关联工作表");
  EXPECT_EQ(Field(RecordReadType(Def(std::nullopt)), "tableData")->col.comment, "关联资产");
}

// Entries are checked in list order, so "ab" before "a-b" makes "a-b" the refused one, the reverse
// of what happens with property keys. An entry equal to a link column is refused even with the
// same spelling, although a repeated entry is not.
TEST(LayoutRecord, CollidingEntriesFailMigrationAndAreLeftOutOfReads) {
  struct Case {
    std::vector<std::string> functions;
    const char* error;
    std::size_t read_columns;
  } cases[] = {
      {{"tableInfo"}, "字段[tableInfo]与字段[tableInfo]冲突", 3},
      {{"device", "TABLEDATA"}, "字段[TABLEDATA]与字段[tableData]冲突", 4},
      {{"ab", "a-b"}, "字段[a-b]与字段[ab]冲突", 4},
      {{"Id"}, "字段[Id]与字段[id]冲突", 3},
      {{"a`b"}, "字段标识[a`b]不能作为列名", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto def = Def(std::nullopt, c.functions);
    auto mig = RecordMigrationType(def);
    ASSERT_FALSE(mig);
    EXPECT_EQ(mig.error().Error(), c.error);
    // The count is the 3 fixed columns plus the entries that survive: with "device" and
    // "TABLEDATA" it is 4, because "TABLEDATA" collides with tableData and "device" stays.
    EXPECT_EQ(RecordReadType(def)->Fields().size(), c.read_columns);
  }
}

// ---- definition-row layouts ----

TEST(LayoutDefinition, ColumnsOfMigrationAndReadLayouts) {
  // The 11 columns that stand between the function entries and the tail. The "function" column is
  // plain text in these layouts; the write layout swaps it for a JSON value when the definition
  // has entries.
  const std::vector<std::string> head = {"function Text Text", "id Text Text pk", "creator Text Text(24) ix",
                                         "catalog Text Text(24) ix", "title Text Text", "showField Text Text",
                                         "icon Text Text", "schema JsonObject Text", "draft JsonObject Text",
                                         "permission JsonObject Text", "defaultProperties JsonObject Text"};
  // Kept apart from the head because their order differs: the migration layout ends in order,
  // createTime, the list read type in createTime, order, and the single read type in order alone.
  const std::string order = "order Float Number ix", created = "createTime Time Time ins";
  // Builds a full expected list as entries, then head, then tail. Both arguments are copies, so
  // the shared head stays unchanged between calls.
  auto with = [&](std::vector<std::string> front, std::vector<std::string> tail) {
    front.insert(front.end(), head.begin(), head.end());
    front.insert(front.end(), tail.begin(), tail.end());
    return front;
  };
  auto def = Def(std::nullopt, std::vector<std::string>{"device", "dataAuth"});
  auto mig = DefinitionMigrationType(def);
  ASSERT_TRUE(mig) << mig.error().Error();
  EXPECT_EQ(Cols(*mig, false), with({"device Text Text", "dataAuth Text Text"}, {order, created}));
  EXPECT_EQ(Cols(DefinitionReadType(def, false), false), with({"device Text Text", "dataAuth Text Text"}, {order}));
  EXPECT_EQ(Cols(DefinitionReadType(def, true), false),
            with({"device Text Text", "dataAuth Text Text"}, {created, order}));
  EXPECT_EQ(Cols(TableSchema::GetTableEmptyStruct(def), false), Cols(DefinitionReadType(def, false), false));
  EXPECT_EQ(Cols(TableSchema::GetTableEmptyStructList(def).TypePtr(), false),
            Cols(DefinitionReadType(def, true), false));
  // only the function columns are left out of read definitions when empty
  for (bool list : {false, true}) {
    // The local keeps the type alive for the whole walk over its fields.
    auto type = DefinitionReadType(def, list);
    for (const auto& f : type->Fields())
      EXPECT_EQ(f.col.always, f.col.name != "device" && f.col.name != "dataAuth") << f.col.name;
  }

  // no function list: the function column stays
  auto bare = DefinitionMigrationType(Def(std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_EQ(Cols(*bare, false), with({}, {order, created}));

  // an entry "id" is the primary key
  auto with_id = DefinitionMigrationType(Def(std::nullopt, std::vector<std::string>{"id", "device"}));
  ASSERT_TRUE(with_id);
  auto cols = Cols(*with_id, false);
  // The blank after "id" keeps longer names that merely start with these letters out of the count.
  // Exactly one match means the entry replaced the fixed id and did not add a second one.
  EXPECT_EQ(std::count_if(cols.begin(), cols.end(), [](const std::string& s) { return s.starts_with("id "); }), 1);
  // The id now stands at its place in the function list, here first, and no longer after the
  // "function" column.
  EXPECT_EQ(cols.front(), "id Text Text pk");
  EXPECT_EQ(Field(*with_id, "id")->col.comment, "id");

  // entries that collide with fixed columns
  for (const char* entry : {"title", "Function", "ORDER", "createTime"}) {
    // "Function" and "ORDER" show that letter case does not save an entry from colliding with a
    // fixed column.
    auto bad = DefinitionMigrationType(Def(std::nullopt, std::vector<std::string>{entry}));
    ASSERT_FALSE(bad) << entry;
    // Only the refused entry is looked for, because the fixed column it collides with is spelled
    // differently in some of these cases.
    EXPECT_NE(bad.error().Error().find(std::string("字段[") + entry + "]"), std::string::npos);
    // The list read type drops the entry and is left with its 13 own columns: 11 in the head plus
    // createTime and order.
    EXPECT_EQ(DefinitionReadType(Def(std::nullopt, std::vector<std::string>{entry}), true)->Fields().size(),
              head.size() + 2);
  }
}

// ---- definition-row write layout ----

TEST(LayoutFillDefinition, RewritesTheDocumentAndFillsTheRow) {
  // The definition lists two entries but the document below holds only "device", so the test can
  // tell listed entries from written ones.
  auto def = Def(std::nullopt, std::vector<std::string>{"device", "dataAuth"});
  auto doc = Doc(R"({"id":"t1","title":"T","catalog":{"id":"c1"},"schema":null,"draft":{"a":1},"order":null,
                     "function":["device","dataAuth"],"device":{"driver":"d1"},"icon":"i",
                     "createTime":"2024-01-02T03:04:05+08:00","unknown":5})");
  // Fill works on the caller's document as well as on the row, so both are checked: first what is
  // left of the document, then the row's values.
  auto row = FillDefinitionRow(doc, def);
  ASSERT_TRUE(row) << row.error().Error();
  // the document as the write left it
  EXPECT_FALSE(doc.contains("catalog"));
  ASSERT_TRUE(doc.at("schema").is_map_kind());
  EXPECT_TRUE(doc.at("schema").empty());
  EXPECT_EQ(doc.at("order").get_number(), 0.0);
  // The object has become a string that holds its JSON text, which is what the text column of an
  // entry takes.
  EXPECT_EQ(doc.at("device"), json::Value(R"({"driver":"d1"})"));
  // only the entries the document holds get a column; nothing is left out
  EXPECT_EQ(Cols(*row, true),
            (std::vector<std::string>{"device Text Text", "function JsonValue Text", "id Text Text pk",
                                      "creator Text Text(24) ix", "catalog Text Text(24) ix", "title Text Text",
                                      "showField Text Text", "icon Text Text", "schema JsonObject Text",
                                      "draft JsonObject Text", "permission JsonObject Text",
                                      "defaultProperties JsonObject Text", "order Float Number ix",
                                      "createTime Time Time ins"}));
  auto m = row->ToMap();
  ASSERT_TRUE(m) << m.error().Error();
  EXPECT_EQ(m->at("device"), json::Value(R"({"driver":"d1"})"));
  // A catalog given as an object is removed from the document, yet its column stays in the layout
  // and holds the empty text.
  EXPECT_EQ(m->at("catalog"), json::Value(""));
  EXPECT_EQ(m->at("schema"), json::Value(json::Map{}));
  EXPECT_EQ(m->at("draft"), J(R"({"a":1})"));
  EXPECT_EQ(m->at("order").get_number(), 0.0);
  // In the write layout of a definition with entries, "function" is a JSON value, so the array
  // goes in as it is, without being turned into text first.
  EXPECT_EQ(m->at("function"), J(R"(["device","dataAuth"])"));
  EXPECT_EQ(m->at("title"), json::Value("T"));
  EXPECT_FALSE(m->contains("unknown"));
  EXPECT_FALSE(m->contains("dataAuth"));
}

TEST(LayoutFillDefinition, FunctionMembersAndCatalog) {
  auto def = Def(std::nullopt, std::vector<std::string>{"device"});
  // a null member becomes empty text
  auto doc = Doc(R"({"id":"t1","title":"T","device":null,"catalog":"c1"})");
  auto row = FillDefinitionRow(doc, def);
  ASSERT_TRUE(row) << row.error().Error();
  EXPECT_EQ(doc.at("device"), json::Value(""));
  EXPECT_EQ(doc.at("catalog"), json::Value("c1"));
  auto m = row->ToMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("device"), json::Value(""));
  EXPECT_EQ(m->at("catalog"), json::Value("c1"));
  // an entry "id" is written as the JSON text of the id, in the one id column
  auto def_id = Def(std::nullopt, std::vector<std::string>{"id"});
  // Every entry the document holds is replaced by its JSON text, the id too, so t1 turns into the
  // same text with quotes around it.
  auto doc_id = Doc(R"({"id":"t1","title":"T"})");
  auto row_id = FillDefinitionRow(doc_id, def_id);
  ASSERT_TRUE(row_id) << row_id.error().Error();
  EXPECT_EQ(doc_id.at("id"), json::Value("\"t1\""));
  // 13 is the 11 head columns plus order and createTime: the entry "id" takes over the fixed id
  // column and adds none.
  EXPECT_EQ(row_id->Type().Fields().size(), 13u);
  EXPECT_EQ(row_id->Get("id"), json::Value("\"t1\""));
  // a colliding entry the document holds fails the write
  auto def_bad = Def(std::nullopt, std::vector<std::string>{"Title"});
  auto doc_bad = Doc(R"({"Title":"x","title":"T"})");
  auto bad = FillDefinitionRow(doc_bad, def_bad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "字段[Title]与字段[title]冲突");
}

// The first three cases turn on the function list. Without one the "function" column is text, so
// an array fails and the string "[]" fits; with one the array is accepted. Times need the RFC 3339
// form with "T" and a zone, and a number in a text column or a string in a number column is
// refused, not converted.
TEST(LayoutFillDefinition, MembersThatDoNotFitTheirColumnFail) {
  struct Case {
    bool functions;
    const char* doc;
    bool ok;
  } cases[] = {
      {false, R"({"id":"t","title":"T","function":["device"]})", false},
      {true, R"({"id":"t","title":"T","function":["device"]})", true},
      {false, R"({"id":"t","title":"T","function":"[]"})", true},
      {false, R"({"id":"t","title":5})", false},
      {false, R"({"id":"t","title":"T","schema":"{}"})", false},
      {false, R"({"id":"t","title":"T","schema":{"properties":{}}})", true},
      {false, R"({"id":"t","title":"T","createTime":"2024-01-02 03:04:05"})", false},
      {false, R"({"id":"t","title":"T","createTime":"2024-01-02T03:04:05Z"})", true},
      {false, R"({"id":"t","title":"T","order":"1"})", false},
      {false, R"({"id":"t","title":"T","order":2.5})", true},
      {false, R"({"id":7,"title":"T"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // A true flag stands for the single entry "device"; false means no function list at all.
    auto def = c.functions ? Def(std::nullopt, std::vector<std::string>{"device"}) : Def(std::nullopt);
    auto doc = Doc(c.doc);
    auto row = FillDefinitionRow(doc, def);
    EXPECT_EQ(row.has_value(), c.ok) << (row ? "" : row.error().Error());
  }
}

// ---- asset-record write layout ----

TEST(LayoutFillRecord, EntriesAndLinksTheDocumentHolds) {
  // None of these strings ends in "omit", although the columns are compared with the flag on: a
  // write layout leaves no column out when it is empty.
  const std::string info = "tableInfo Text Text ix", data = "tableData Text Text ix", id = "id Text Text pk";
  struct Case {
    std::vector<std::string> functions;
    const char* doc;
    std::vector<std::string> cols;
  } cases[] = {
      {{"device"}, R"({"id":"r1","creator":"u","tableInfo":"T","tableData":"D","device":null})",
       {"device Text Text", id, info, data}},
      {{"device"}, R"({"id":"r1","tableInfo":"T","tableData":"D"})", {id, info, data}},
      {{"device"}, R"({"id":"r1"})", {id}},
      {{}, R"({"id":"r1","tableInfo":5,"tableData":"D"})", {id, data}},
      {{}, R"({"id":"r1","tableInfo":"T","tableData":null})", {id, info}},
      {{"device", "dataAuth"}, R"({"id":"r1","dataAuth":[1],"device":{"a":1}})",
       {"device Text Text", "dataAuth Text Text", id}},
  };
  // A null entry counts as held and gets its column, but a link counts only when it is text:
  // tableInfo as 5 or tableData as null loses the column without failing. Entry columns follow the
  // function list, so "device" comes before "dataAuth" even where the document has them the other
  // way round. A "creator" member gets no column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = Doc(c.doc);
    auto row = FillRecordRow(doc, c.functions);
    ASSERT_TRUE(row) << row.error().Error();
    EXPECT_EQ(Cols(*row, true), c.cols);
  }
  // members become their JSON text, null the empty text
  auto doc = Doc(R"({"id":"r1","device":null,"dataAuth":{"users":[{"id":"u"}]},"tableInfo":"T"})");
  auto row = FillRecordRow(doc, {"device", "dataAuth"});
  ASSERT_TRUE(row);
  EXPECT_EQ(doc.at("device"), json::Value(""));
  EXPECT_EQ(doc.at("dataAuth"), json::Value(R"({"users":[{"id":"u"}]})"));
  auto m = row->ToMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("device"), json::Value(""));
  EXPECT_EQ(m->at("dataAuth"), json::Value(R"({"users":[{"id":"u"}]})"));
  EXPECT_EQ(m->at("id"), json::Value("r1"));
  EXPECT_EQ(m->at("tableInfo"), json::Value("T"));
}

// A batch's records come out as each alone would, sharing a type per shape.
TEST(LayoutFillRecord, ABatchFillsAsEachAloneWouldAndSharesTypes) {
  // The repeated "device" checks that a batch, like a single fill, makes one column of it.
  const std::vector<std::string> functions{"device", "dataAuth", "device"};
  // The shape depends on which entries are present and which links are text. r1, r2 and r5 hold
  // "device" and both links; r4 and r6 hold "dataAuth" and only tableData, as their tableInfo is a
  // number; r3 holds both links and no entry.
  const char* docs[] = {
      R"({"id":"r1","creator":"u","tableInfo":"T","tableData":"D","device":null})",
      R"({"id":"r2","creator":"v","tableInfo":"T","tableData":"E","device":{"a":[1,2]}})",
      R"({"id":"r3","tableInfo":"T","tableData":"D"})",
      R"({"id":"r4","tableInfo":5,"tableData":"D","dataAuth":[1]})",
      R"({"id":"r5","tableInfo":"T","tableData":"F","device":"x"})",
      R"({"id":"r6","tableInfo":7,"tableData":"D","dataAuth":{"users":[]}})",
  };
  RecordLayouts batch(functions);
  std::vector<DynRow> rows;
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    // Each way of filling needs its own copy, since both rewrite the document; comparing the
    // copies afterwards shows that the rewrites agree.
    auto alone = Doc(text), shared = Doc(text);
    auto want = FillRecordRow(alone, functions);
    auto got = batch.Fill(shared);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(shared, alone);
    EXPECT_EQ(Cols(*got, true), Cols(*want, true));
    EXPECT_EQ(*got->ToMap(), *want->ToMap());
    // The rows are kept so that their type addresses can be compared after the loop.
    rows.push_back(std::move(*got));
  }
  // Comparing addresses proves that the type object is shared, where equal columns would only show
  // that two types look alike. Rows count from 0, so row 0 is r1 and row 4 is r5.
  EXPECT_EQ(&rows[0].Type(), &rows[1].Type());
  EXPECT_EQ(&rows[0].Type(), &rows[4].Type());
  EXPECT_EQ(&rows[3].Type(), &rows[5].Type());
  EXPECT_NE(&rows[0].Type(), &rows[2].Type());
  EXPECT_NE(&rows[2].Type(), &rows[3].Type());
  // a shape that failed fails again; a member without text fails on a known shape too
  RecordLayouts bad({"tableInfo"});
  // The second round meets a shape that has already failed once and must give the same error
  // again, not a type remembered from the first try. The document is made anew each time because a
  // fill may change it.
  for (int i = 0; i < 2; ++i) {
    auto d = Doc(R"({"id":"r1","tableInfo":"T"})");
    auto r = bad.Fill(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error(), "字段[tableInfo]与字段[tableInfo]冲突");
  }
  RecordLayouts known({"device"});
  // Makes the type for a document with "device" and no links, the very shape the next document
  // has.
  auto first = Doc(R"({"id":"r1","device":1})");
  ASSERT_TRUE(known.Fill(first));
  // Built by hand because JSON text cannot express NaN. The type for this shape already exists, so
  // the failure has to come from turning the value into text.
  json::Map nan{{"id", json::Value("r2")}, {"device", json::Value(std::nan(""))}};
  // Copied before either fill runs, so both start from the same document.
  json::Map nanAlone = nan;
  auto alone = FillRecordRow(nanAlone, {"device"});
  auto r = known.Fill(nan);
  ASSERT_FALSE(alone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), alone.error().Error());
}

TEST(LayoutFillRecord, Failures) {
  // The id must be text; a number is refused and not converted.
  auto doc = Doc(R"({"id":5})");
  EXPECT_FALSE(FillRecordRow(doc, {}));
  auto doc2 = Doc(R"({"id":"r1","tableInfo":"T"})");
  // The entry and the link would both claim the column tableInfo, and the document holds both, so
  // no row is made.
  auto r = FillRecordRow(doc2, {"tableInfo"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "字段[tableInfo]与字段[tableInfo]冲突");
  // an entry "id": the id's JSON text in the one id column
  auto doc3 = Doc(R"({"id":"r1"})");
  auto r3 = FillRecordRow(doc3, {"id"});
  ASSERT_TRUE(r3) << r3.error().Error();
  EXPECT_EQ(Cols(*r3, true), std::vector<std::string>{"id Text Text pk"});
  EXPECT_EQ(doc3.at("id"), json::Value("\"r1\""));
}

// ---- against the stores ----

std::string Sanitize(std::string s) {
  // The cast matters because isalnum is undefined for negative char values. A parameterised test
  // name contains a slash before its parameter, which becomes an underscore here.
  for (auto& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
  return s;
}

std::shared_ptr<reldb::DBClient> Open(std::string_view d, const std::string& name, reldb::Cleanup* cleanup) {
  return reldb::testdb::Open(d, "layout", name, cleanup);
}

// Each test runs once per dialect against a database of its own. Set-up opens the client, clears
// what an earlier run left, creates the database and then builds the two data-access objects on
// top of that client.
class LayoutStore : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs that go on at the same time apart, and the cut at 40 characters
    // bounds the length of the database name.
    project = "l" + std::to_string(getpid()) + "_" + Sanitize(std::string(info->name())).substr(0, 40);
    db = Open(GetParam(), project, &cleanup);
    // Stops the set-up before the client is used; the test body is then skipped, but TearDown
    // still runs.
    ASSERT_TRUE(db);
    (void)db->DropDB(project);
    // SQLite is the one dialect for which no database is created explicitly.
    if (GetParam() != reldb::kSqlite) {
      ASSERT_TRUE(db->CreateDB(project));
    }
    // The schema object comes first because the record object is built from it.
    schema = *TableSchema::New(db);
    record = *TableRecord::New(schema);
  }
  void TearDown() override {
    // The client may be null here, as this also runs after a failed set-up. The drop needs the
    // open client and so goes before the cleanup.
    if (db && GetParam() != reldb::kSqlite) (void)db->DropDB(project);
    if (cleanup) cleanup();
  }

  // The rows of table read through a layout, as JSON maps.
  std::vector<json::Map> Read(std::string_view table, const RowTypePtr& type, json::Map filter = {}) {
    // The type given here decides what the result shows, so one stored row can be read through
    // several layouts and compared.
    DynRows rows(type);
    reldb::QueryOption q;
    q.Filter = std::move(filter);
    auto n = reldb::FindManyDyn(*db, ctx, project, table, q, rows);
    EXPECT_TRUE(n) << n.error().Error();
    auto maps = rows.ToMaps();
    EXPECT_TRUE(maps) << maps.error().Error();
    // A failure is recorded but the test goes on with an empty list, which is why callers check
    // the size with ASSERT before they index.
    return maps ? *maps : std::vector<json::Map>{};
  }
  std::int64_t CountWhere(std::string_view table, const std::string& column, const std::string& cond) {
    auto n = db->CountWhere(ctx, project, table, db->GetField(column) + cond, {});
    // A failed query gives -1, which no real count can be. The tests use this to show that a
    // column does not exist, as opposed to 0 for a column without matching rows.
    return n ? *n : -1;
  }

  logger::Context ctx;
  std::string project;
  std::shared_ptr<reldb::DBClient> db;
  reldb::Cleanup cleanup;
  std::shared_ptr<TableSchema> schema;
  std::shared_ptr<TableRecord> record;
};

// Walks one table through a series of definitions: create it with one field, widen it, empty the
// definition, then try a refused one. After each step the row inserted at the start must still be
// there.
TEST_P(LayoutStore, RowTableIsCreatedAndWidenedWithoutLosingRowsOrColumns) {
  auto v1 = Def(R"({"name":{"type":"string"}})");
  ASSERT_TRUE(schema->ChangeTableStruct(project, "wt", v1));
  auto v1type = RowTableMigrationType(v1);
  ASSERT_TRUE(v1type);
  auto row = DynRow(*v1type);
  // The document has no createTime_default, so any real time read back later was put in on insert.
  ASSERT_TRUE(row.FillFromDocument(J(R"({"id":"r1","name":"n1"})")));
  ASSERT_TRUE(reldb::InsertDyn(*db, ctx, project, "wt", row));

  // a number, a floating-point number and a text without column are added
  auto v2 = Def(R"({"name":{"type":"string"},"pieces":{"type":"number"},"weight":{"type":"number","dbType":"Double"},
                    "mail":{"type":"string","format":"email"},"labels":{"type":"array"}})");
  ASSERT_TRUE(schema->ChangeTableStruct(project, "wt", v2));
  ASSERT_TRUE(schema->ChangeTableStruct(project, "wt", v2)) << "migrating again changes nothing";
  // The new column really holds NULL for the old row; the 0 seen below comes from reading through
  // the layout, not from the table.
  EXPECT_EQ(CountWhere("wt", "pieces", " IS NULL"), 1) << "the old row has no value in the new column";
  EXPECT_EQ(CountWhere("wt", "mail", " IS NULL"), -1) << "format email gives no column";

  auto rows = Read("wt", RowReadType(v2));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), json::Value("r1"));
  EXPECT_EQ(rows[0].at("name"), json::Value("n1"));
  ASSERT_TRUE(rows[0].contains("pieces")) << "a null integer reads as 0 in the row read layout";
  EXPECT_EQ(rows[0].at("pieces").get_number(), 0.0);
  EXPECT_EQ(rows[0].at("weight").get_number(), 0.0);
  // The text column is NULL as well, but text is left out of row JSON when empty, unlike the two
  // numbers above.
  EXPECT_FALSE(rows[0].contains("labels"));
  EXPECT_FALSE(rows[0].contains("mail"));
  ASSERT_TRUE(rows[0].contains("createTime_default"));
  // A time that was never set would read as year 1, so this prefix tells a filled time from an
  // empty one.
  EXPECT_FALSE(rows[0].at("createTime_default").if_string()->starts_with("0001-01-01")) << "filled on insert";

  auto linked = Read("wt", LinkedRowReadType(v2));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].at("name"), json::Value("n1"));
  EXPECT_FALSE(linked[0].contains("pieces")) << "linked rows leave a null integer out";
  EXPECT_FALSE(linked[0].contains("weight"));
  EXPECT_FALSE(linked[0].contains("createTime_default"));

  // fields removed from the definition keep their columns and values
  ASSERT_TRUE(schema->ChangeTableStruct(project, "wt", Def(std::nullopt)));
  // Reads through the wider layout again: the definition is now empty, so its own read type would
  // not show whether the old columns survived.
  auto after = Read("wt", RowReadType(v2));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("name"), json::Value("n1"));

  // a refused definition migrates nothing
  auto bad = schema->ChangeTableStruct(project, "wt", Def(R"({"ab":{"type":"string"},"a-b":{"type":"string"}})"));
  ASSERT_FALSE(bad);
  // Neither of the colliding fields may have been added, so the query on "ab" has to fail and give
  // -1.
  EXPECT_EQ(CountWhere("wt", "ab", " IS NULL"), -1);
}

// Starts from the fixed layouts of the two tables, stores rows in them, then lets the work-table
// definition add its function columns. Ids of 30 characters check that the migration does not cut
// or refuse values longer than 24.
TEST_P(LayoutStore, TablesOfTheProjectSetUpMigrateAndKeepTheirColumns) {
  // "table" and "table_record" as the project set-up creates them
  ASSERT_TRUE(db->UpdateTable(ctx, project, "table", reldb::LayoutOf<entitys::Table>()));
  ASSERT_TRUE(db->UpdateTable(ctx, project, "table_record", reldb::LayoutOf<entitys::TableRecord>()));
  std::vector<entitys::Table> defs(1);
  defs[0].ID = std::string(30, 'd');  // longer than a generated id
  defs[0].Title = "long";
  defs[0].CreatorID = "u1";
  defs[0].CatalogID = "c1";
  defs[0].Function = R"(["device"])";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, defs));
  std::vector<entitys::TableRecord> recs0(1);
  recs0[0].ID = std::string(30, 'r');
  recs0[0].TableInfoID = defs[0].ID;
  recs0[0].TableDataID = "row0";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, recs0));

  auto def = Def(std::nullopt, std::vector<std::string>{"device", "dataAuth"});
  // The second round runs on tables that already have the new columns and must succeed without
  // changing anything.
  for (int i = 0; i < 2; ++i) {
    auto rec = schema->ChangeTableRecordStruct(project, "table_record", def);
    ASSERT_TRUE(rec) << rec.error().Error();
    auto m = schema->ChangeDefinitionStruct(project, def);
    ASSERT_TRUE(m) << m.error().Error();
  }
  entitys::Table back;
  // Reads through the fixed layout, not one built from the definition, so it shows that the
  // widened table still serves it and kept the long id.
  ASSERT_TRUE(reldb::FindByIDAs(*db, ctx, project, json::Value(defs[0].ID), back));
  EXPECT_EQ(back.ID, defs[0].ID);
  EXPECT_EQ(back.CreatorID, "u1");
  EXPECT_EQ(CountWhere("table", "device", " IS NULL"), 1) << "the function column was added";
  entitys::TableRecord rec_back;
  ASSERT_TRUE(reldb::FindByIDAs(*db, ctx, project, json::Value(recs0[0].ID), rec_back));
  EXPECT_EQ(rec_back.ID, recs0[0].ID);
  EXPECT_EQ(rec_back.TableInfoID, defs[0].ID);

  // a definition row written through the write layout reads back whole
  auto doc = Doc(R"({"id":"t2","title":"T2","function":["device","dataAuth"],"device":{"driver":"d1"},
                     "schema":{"properties":{"a":{"type":"string"}}},"permission":null,"order":3,
                     "catalog":{"id":"c9"},"creator":"u2"})");
  auto row = FillDefinitionRow(doc, def);
  ASSERT_TRUE(row) << row.error().Error();
  ASSERT_TRUE(reldb::InsertDyn(*db, ctx, project, "table", *row));
  auto list = Read("table", DefinitionReadType(def, true), json::Map{{"id", json::Value("t2")}});
  ASSERT_EQ(list.size(), 1u);
  const auto& got = list[0];
  EXPECT_EQ(got.at("title"), json::Value("T2"));
  EXPECT_EQ(got.at("device"), json::Value(R"({"driver":"d1"})"));
  EXPECT_FALSE(got.contains("dataAuth"));
  // Written as an array but read back as its JSON text, because "function" is a text column in the
  // read types.
  EXPECT_EQ(got.at("function"), json::Value(R"(["device","dataAuth"])"));
  EXPECT_EQ(got.at("schema"), J(R"({"properties":{"a":{"type":"string"}}})"));
  EXPECT_EQ(got.at("permission"), json::Value(json::Map{}));
  EXPECT_EQ(got.at("order").get_number(), 3.0);
  // The catalog was given as an object, which the fill removes, so the stored value is the empty
  // text.
  EXPECT_EQ(got.at("catalog"), json::Value(""));
  EXPECT_EQ(got.at("creator"), json::Value("u2"));
  ASSERT_TRUE(got.contains("createTime"));
  EXPECT_FALSE(got.at("createTime").if_string()->starts_with("0001-01-01"));
  auto single = Read("table", DefinitionReadType(def, false), json::Map{{"id", json::Value("t2")}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FALSE(single[0].contains("createTime"));

  // an asset record of the long-id definition
  auto rdoc = Doc(R"({"id":"rec1","creator":"u1","tableData":"row1","device":{"tags":[]}})");
  // Set after parsing because the long id is built at run time and not part of the literal.
  rdoc["tableInfo"] = json::Value(defs[0].ID);
  // Takes the function list from the stored definition with this id, then fills a record row and
  // rewrites the document as FillRecordRow does.
  auto rrow = record->GetExtStruct(ctx, project, defs[0].ID, rdoc);
  ASSERT_TRUE(rrow) << rrow.error().Error();
  EXPECT_EQ(Cols(*rrow, false), (std::vector<std::string>{"device Text Text", "id Text Text pk",
                                                          "tableInfo Text Text ix", "tableData Text Text ix"}));
  ASSERT_TRUE(reldb::InsertDyn(*db, ctx, project, "table_record", *rrow));
  auto recs = Read("table_record", RecordReadType(def), json::Map{{"id", json::Value("rec1")}});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("device"), json::Value(R"({"tags":[]})"));
  EXPECT_EQ(recs[0].at("tableInfo"), json::Value(defs[0].ID));
  EXPECT_EQ(recs[0].at("tableData"), json::Value("row1"));
  // The column exists since the migration, but this record never had a value for it, so the read
  // type leaves it out.
  EXPECT_FALSE(recs[0].contains("dataAuth"));
}

TEST_P(LayoutStore, ExtStructReadsTheStoredFunctionList) {
  // no definition table at all, then no definition with the id: no entries
  auto doc = Doc(R"({"id":"rec1","tableInfo":"none","tableData":"row1","device":{"a":1}})");
  // The query for the definition cannot find its table yet; this must count as having no entries,
  // not as an error.
  auto row = record->GetExtStruct(ctx, project, "none", doc);
  ASSERT_TRUE(row) << row.error().Error();
  EXPECT_EQ(Cols(*row, false), (std::vector<std::string>{"id Text Text pk", "tableInfo Text Text ix",
                                                         "tableData Text Text ix"}));
  EXPECT_TRUE(doc.at("device").is_map_kind()) << "members of no entry stay as they are";

  // Two definitions: one stores its functions as an array of names, the other as an object, which
  // is valid JSON of the wrong shape.
  std::vector<entitys::Table> defs(2);
  defs[0].ID = "good";
  defs[0].Title = "good";
  defs[0].Function = R"(["device"])";
  defs[1].ID = "broken";
  defs[1].Title = "broken";
  defs[1].Function = R"({"device":1})";
  ASSERT_TRUE(reldb::InsertAs(*db, ctx, project, defs));

  auto doc2 = Doc(R"({"id":"rec1","device":{"a":1}})");
  auto row2 = record->GetExtStruct(ctx, project, "none", doc2);
  // The table exists by now but has no row "none". The document holds no links either, so the id
  // is the only column left.
  ASSERT_TRUE(row2) << row2.error().Error();
  EXPECT_EQ(Cols(*row2, false), std::vector<std::string>{"id Text Text pk"});

  auto doc3 = Doc(R"({"id":"rec1","device":{"a":1}})");
  auto row3 = record->GetExtStruct(ctx, project, "good", doc3);
  ASSERT_TRUE(row3) << row3.error().Error();
  EXPECT_EQ(Cols(*row3, false), (std::vector<std::string>{"device Text Text", "id Text Text pk"}));
  EXPECT_EQ(doc3.at("device"), json::Value(R"({"a":1})"));

  auto doc4 = Doc(R"({"id":"rec1"})");
  auto row4 = record->GetExtStruct(ctx, project, "broken", doc4);
  // The document has no function member at all, yet the call fails: the stored list is decoded
  // whatever the document holds.
  ASSERT_FALSE(row4);
  // Only the start of the message is checked, as what follows comes from the decoding error.
  EXPECT_TRUE(row4.error().Error().starts_with("table field function err, ")) << row4.error().Error();
}

// The dialect name becomes the suffix of each test name, so a failure shows which store it came
// from. GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Dialects, LayoutStore,
                         testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         [](const testing::TestParamInfo<std::string_view>& p) { return std::string(p.param); });

}  // namespace
}  // namespace nb::internal::app::model
