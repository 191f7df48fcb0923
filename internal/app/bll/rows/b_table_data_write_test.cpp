// The row writes of the logic: the field value rules (against a real store
// for the unique checks) and the write layout.
#include <gtest/gtest.h>

#include <functional>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/module/require_test_support.h"

namespace nb::internal::app::bll {
namespace {

namespace timex = service::util::timex;
using testsupport::J;
using testsupport::Obj;
using testsupport::Text;

// ---- value rules and layout against a store ----

class RowWriteRules : public testsupport::RowWriteStore {};

// One document gives a value for each kind of property, and the check rewrites that map in place,
// so the assertions read the results back from the same doc. Keys the definition doesn't name,
// such as "extra", must survive untouched.
TEST_P(RowWriteRules, ConvertsEachPropertyKind) {
  Define("t", R"({"properties":{
      "f":{"type":"number"},
      "d":{"type":"number","dbType":"Double"},
      "i":{"type":"number","dbType":"Int"},
      "rel":{"type":"array","relateTo":"User"},
      "one":{"type":"object","relate":{"id":"other"}},
      "day":{"type":"string","format":"date"},
      "clock":{"type":"string","format":"time"},
      "mine":{"type":"string","format":"custom","layout":"02/01/2006"},
      "sel":{"type":"string","config":"选择器"},
      "flag":{"type":"boolean"},
      "n":{"type":"string"}}})");
  // The inputs differ from their stored form on purpose: "7" is text for a number, 12.9 loses its
  // fraction and becomes 12, and "rel" mixes an object with a plain id, both of which end as ids
  // in ["a1","b2"]. The single relation "one" shrinks from an object to its id "a1".
  json::Map doc = Obj(R"({"f":"7","d":12,"i":12.9,"rel":[{"id":"a1"},"b2"],"one":{"id":"a1","name":"n"},
      "day":"2024-03-09 10:11:12","clock":"08:09:10","mine":"09/03/2024","sel":3.7,"flag":"x",
      "n":null,"extra":"kept"})");
  ASSERT_TRUE(logic->checkTablePropertyDefault(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", doc, json::Value("r1")));
  // The texts carry no zone, so the expected times are built in the local one; with a fixed zone
  // the comparisons would depend on the machine's offset.
  auto local = timex::Zone::Local();
  EXPECT_EQ(doc["f"], json::Value(7.0));
  EXPECT_EQ(doc["d"], json::Value(12.0));
  EXPECT_EQ(doc["i"], json::Value(std::int64_t{12}));
  EXPECT_EQ(Text(doc["rel"]), R"(["a1","b2"])");
  EXPECT_EQ(doc["one"], json::Value("a1"));
  // A "date" property keeps the time of day it was given: 10:11:12 isn't cut to midnight.
  EXPECT_EQ(doc["day"], json::Value(timex::MakeTime(2024, 3, 9, 10, 11, 12, 0, local)));
  // A clock text has no date of its own, so it's placed on 1 January 1970.
  EXPECT_EQ(doc["clock"], json::Value(timex::MakeTime(1970, 1, 1, 8, 9, 10, 0, local)));
  // The layout puts the day first, so 09/03/2024 reads as 9 March, not 3 September.
  EXPECT_EQ(doc["mine"], json::Value(timex::MakeTime(2024, 3, 9, 0, 0, 0, 0, local)));
  // A number given to this text property becomes text without its fraction: 3.7 ends as "3",
  // neither rounded to "4" nor kept as "3.7".
  EXPECT_EQ(doc["sel"], json::Value("3"));
  EXPECT_EQ(doc["flag"], json::Value("x"));  // booleans are not converted
  EXPECT_TRUE(doc["n"].is_null());
  EXPECT_EQ(doc["extra"], json::Value("kept"));
}

// Each case breaks one rule with one value, so the code and data of the error can be tied to that
// property. Data names the offending key for numbers and the related table for relations.
TEST_P(RowWriteRules, RefusalsCarryTheirCodeAndData) {
  Define("t", R"({"properties":{
      "f":{"type":"number"},
      "i":{"type":"number","dbType":"Int"},
      "rel":{"type":"object","relateTo":"Department"},
      "bare":{"type":"array","relate":{"id":"x"}},
      "day":{"type":"string","format":"date"},
      "mine":{"type":"string","format":"custom","layout":"2006"}}})");
  struct Case {
    const char* doc;
    std::int64_t code;
    const char* data;  // "" none
  };
  // Number properties can fail at two stages. "seven" can't be read as a number and gets the float
  // code, while "1e300" reads as one but doesn't fit a whole-number column and gets the int code.
  // Text for an Int property must be whole, so "12.5" is refused although the number 12.9 is
  // accepted and cut in ConvertsEachPropertyKind.
  const Case cases[] = {
      {R"({"f":"seven"})", kCodeFloatValue, R"({"key":"f"})"},
      {R"({"f":[1]})", kCodeFloatValue, R"({"key":"f"})"},
      {R"({"i":"12.5"})", kCodeIntValue, R"({"key":"i"})"},
      {R"({"f":12.5})", kCodeIntValue, R"({"key":"f"})"},  // its column holds whole numbers
      {R"({"f":"1e300"})", kCodeIntValue, R"({"key":"f"})"},
      {R"({"i":true})", kCodeIntValue, R"({"key":"i"})"},
      {R"({"rel":{"name":"n"}})", kCodeRelationValue, R"({"relateTo":"Department"})"},
      {R"({"bare":[1]})", kCodeRelationValue, R"({"relateTo":""})"},
      {R"({"day":"yesterday"})", kCodeTimeCondition, ""},
      {R"({"mine":"24"})", kCodeTimeCondition, ""},
  };
  for (const auto& c : cases) {
    // The check may rewrite the map, so each case starts from a freshly parsed document.
    json::Map doc = Obj(c.doc);
    auto r = logic->checkTablePropertyDefault(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", doc, json::Value("r1"));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().StatusCode, 400) << c.doc;
    EXPECT_EQ(r.error().Code, c.code) << c.doc;
    EXPECT_TRUE(r.error().Field.empty()) << c.doc;
    // The message mustn't expose wording from the number parser; only the code and data describe
    // the failure.
    EXPECT_EQ(r.error().Error().find("strconv"), std::string::npos) << r.error().Error();
    // An empty data text means the case makes no statement about Data; it doesn't assert that Data
    // is absent.
    if (*c.data) {
      ASSERT_TRUE(r.error().Data) << c.doc;
      EXPECT_EQ(Text(*r.error().Data), c.data) << c.doc;
    }
  }
}

// Uniqueness is judged against the stored rows, leaving out the row whose id is passed as the last
// argument. Here "r9" isn't stored, so it stands for a new row, while "r1" already owns the code
// "x".
TEST_P(RowWriteRules, UniqueValuesOfOtherRowsAreTaken) {
  Define("t", R"({"properties":{"code":{"type":"string","unique":true,"title":"编号"},
      "tags":{"type":"array","unique":true,"title":"标签"}}})");
  // The seeds hold empty values in both stored forms, "" and "[]", so the passing cases below
  // would clash if emptiness were compared like an ordinary value.
  AddRows("t", {R"({"id":"r1","code":"x","tags":""})", R"({"id":"r2","code":"","tags":"[]"})"});
  json::Map taken = Obj(R"({"code":"x"})");
  auto r = logic->checkTablePropertyDefault(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", taken, json::Value("r9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 120010008);
  EXPECT_EQ(r.error().Message, "[编号]的值[x]已被占用");
  EXPECT_EQ(Text(*r.error().Data), R"({"title":"编号"})");
  // the row itself does not count, and empty values never clash
  const std::pair<const char*, const char*> passes[] = {
      {R"({"code":"x"})", "r1"}, {R"({"code":""})", "r9"}, {R"({"tags":[]})", "r9"}, {R"({"tags":"[]"})", "r9"}};
  // The first pair repeats the refused value "x" but as r1, its owner, and so passes. The others
  // write an empty text or an empty array, the latter once as JSON and once as the text "[]".
  for (const auto& [doc, row] : passes) {
    json::Map d = Obj(doc);
    EXPECT_TRUE(logic->checkTablePropertyDefault(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", d, json::Value(row))) << doc;
  }
  // This variant takes no row id and skips the comparison with stored rows, so the same "x" that
  // was refused for r9 is accepted here.
  json::Map bulk = Obj(R"({"code":"x"})");
  EXPECT_TRUE(logic->checkTablePropertyDefaultWithoutUnique(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", bulk));
}

// Table "none" is never defined. The check must still succeed, and without a property to convert
// by, "7" stays text.
TEST_P(RowWriteRules, NoDefinitionChangesNothing) {
  json::Map doc = Obj(R"({"f":"7"})");
  ASSERT_TRUE(logic->checkTablePropertyDefault(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "none", doc, json::Value("r1")));
  EXPECT_EQ(doc["f"], json::Value("7"));
}

// GetExtStruct derives the row's columns from the definition and the document together, and also
// writes normalised values back into the document. Both results are checked.
TEST_P(RowWriteRules, LayoutHoldsTheColumnsTheDocumentFills) {
  Define("t", R"({"properties":{
      "name":{"type":"string","title":"名称"},
      "price":{"type":"number","dbType":"Double"},
      "count":{"type":"number"},
      "list":{"type":"array"},
      "mail":{"type":"string","format":"email"},
      "made":{"type":"string","createForm":"autoCreate"},
      "created":{"type":"string","dateType":"createTime"},
      "ok":{"type":"boolean"},
      "when":{"type":"string","format":"datetime"}}})");
  // "price" is left out and gets no column, and "mail" gets none although it has a value, because
  // of its email format. "made" is the reverse: the document lacks it, yet autoCreate gives it a
  // column.
  json::Map doc = Obj(R"({"id":"r1","name":null,"count":null,"list":[1,2],"mail":"a@b","ok":null,"when":null})");
  auto row = logic->GetExtStruct(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", doc);
  ASSERT_TRUE(row) << row.error().Error();
  std::vector<std::string> cols;
  for (const auto& c : row->Columns()) cols.push_back(c.name);
  // Only the set of columns matters here, so the names are sorted before comparing.
  std::sort(cols.begin(), cols.end());
  EXPECT_EQ(cols, (std::vector<std::string>{"count", "createTime_default", "id", "list", "made", "name", "ok", "when"}));
  // Nulls are replaced by the empty value of their kind: "" for text, 0 for a number, false for a
  // boolean and some time value for "when". The array becomes its JSON text, in the document and
  // in the row alike.
  EXPECT_EQ(doc["name"], json::Value(""));
  EXPECT_EQ(doc["count"], json::Value(std::int64_t{0}));
  EXPECT_EQ(doc["list"], json::Value("[1,2]"));
  EXPECT_EQ(doc["ok"], json::Value(false));
  EXPECT_TRUE(doc["when"].if_time());
  EXPECT_EQ(row->Get("list"), json::Value("[1,2]"));
  const auto* made = row->Type().Find("made");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->col.auto_time, service::entitys::AutoTime::OnCreate);
  const auto* id = row->Type().Find("id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->col.primary);

  // the creation time goes into the property's own column (named by its
  // key, as the row table has it) only when the document has it
  EXPECT_FALSE(row->Type().Find("created"));
  // The document uses the key "createTime" while the property is called "created"; its dateType
  // links the two, so the column must appear under "created" and not under the document's key.
  json::Map withCreated = Obj(R"({"id":"r1","createTime":"2024-03-09T07:08:09Z"})");
  auto row2 = logic->GetExtStruct(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", withCreated);
  ASSERT_TRUE(row2);
  EXPECT_FALSE(row2->Type().Find("createTime"));
  ASSERT_TRUE(row2->Type().Find("created"));
  EXPECT_EQ(row2->Type().Find("created")->col.auto_time, service::entitys::AutoTime::OnCreate);
}

// These documents go straight to GetExtStruct without checkTablePropertyDefault, so the time
// property still holds text when the layout is built.
TEST_P(RowWriteRules, LayoutRefusesTimeTextsThatDoNotRead) {
  Define("t", R"({"properties":{"when":{"type":"string","format":"custom","layout":"2006/01/02"}}})");
  json::Map unreadable = Obj(R"({"when":"soon"})");
  auto bad = logic->GetExtStruct(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", unreadable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, kCodeTimeCondition);
  // the text reads by its layout but is no RFC 3339 text: the decoder refuses
  json::Map unconverted = Obj(R"({"when":"2024/03/09"})");
  // In the usual order checkTablePropertyDefault has already turned such a text into a time value.
  // Skipping that step is what makes even a text matching its layout fail here.
  EXPECT_FALSE(logic->GetExtStruct(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "t", unconverted));
}

// With no definition, "other" has no property to give it a column and is left out. The two
// remaining columns are read by index, so their order is part of the expectation.
TEST_P(RowWriteRules, LayoutWithoutDefinitionIsIdAndCreationTime) {
  json::Map doc = Obj(R"({"id":"r1","other":"x"})");
  auto row = logic->GetExtStruct(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, "none", doc);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Columns().size(), 2u);
  EXPECT_EQ(row->Columns()[0].name, "id");
  EXPECT_EQ(row->Columns()[1].name, "createTime_default");
  EXPECT_EQ(row->Get("id"), json::Value("r1"));
}

// The layouts of one batch: documents that give the same columns of the
// same kinds share one row type; a document that differs in what it holds
// (a key left out, text that is an object, an id that is a number) gets
// its own, and every row holds its own document's values.
TEST(WriteLayouts, DocumentsAlikeShareTheirRowType) {
  service::entitys::TableSchema def;
  def.ID = "t";
  def.Schema = J(R"({"properties":{"name":{"type":"string","title":"名称"},"count":{"type":"number"},
      "ok":{"type":"boolean"},"tags":{"type":"array"}}})");
  // One builder serves every case, so the cases depend on their order: each is compared with the
  // row types of those before it.
  write::WriteLayouts layouts(&def, *service::clock::System());
  struct Case {
    const char* doc;
    std::vector<std::string> columns;
    const char* sameAs;  // the document whose row type it shares ("" for a new one)
  };
  // "b" repeats the shape of "a" with other values. "c" drops two keys, "d" holds an object as its
  // name and the next has a numeric id, so each needs a new type. "e" has a null "ok", which
  // becomes false and so matches "c" again.
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"x","count":1,"ok":true,"tags":[1]})", {"count", "createTime_default", "id", "name", "ok", "tags"}, ""},
      {R"({"id":"b","name":"y","count":2,"ok":false,"tags":["t"]})", {"count", "createTime_default", "id", "name", "ok", "tags"}, "a"},
      {R"({"id":"c","name":"z","ok":true})", {"createTime_default", "id", "name", "ok"}, ""},
      {R"({"id":"d","name":{"k":1},"ok":true})", {"createTime_default", "id", "name", "ok"}, ""},
      {R"({"id":7,"name":"w","ok":true})", {"createTime_default", "id", "name", "ok"}, ""},
      {R"({"id":"e","name":"v","ok":null})", {"createTime_default", "id", "name", "ok"}, "c"},
  };
  std::map<std::string, service::reldb::RowTypePtr> types;
  for (const auto& c : cases) {
    json::Map doc = Obj(c.doc);
    // The id is read before Build, which can change the document. A numeric id has no text, so
    // that case is filed under "number".
    std::string id = doc["id"].is_string() ? *doc["id"].if_string() : "number";
    auto row = layouts.Build(doc);
    ASSERT_TRUE(row) << c.doc << ": " << row.error().Error();
    std::vector<std::string> cols;
    for (const auto& col : row->Columns()) cols.push_back(col.name);
    std::sort(cols.begin(), cols.end());
    EXPECT_EQ(cols, c.columns) << c.doc;
    if (*c.sameAs) {
      // Pointers are compared, not contents: alike documents must get the very same type object.
      // The case named by sameAs has to come earlier in the list, or the lookup would add an empty
      // entry.
      EXPECT_EQ(row->TypePtr(), types[c.sameAs]) << c.doc;
    } else {
      for (const auto& [other, type] : types) EXPECT_NE(row->TypePtr(), type) << c.doc << " and " << other;
    }
    // The type is recorded after the comparisons; stored earlier, a new type would be compared
    // with itself and fail.
    types[id] = row->TypePtr();
    if (id == "number") EXPECT_EQ(row->Type().Find("id")->kind, service::reldb::ValueKind::JsonValue);
    else EXPECT_EQ(row->Get("id"), json::Value(id)) << c.doc;
    if (id == "a") {
      // "a" and "b" share a type but must not share values: "a" keeps "[1]" and "b" keeps its own
      // "[\"t\"]".
      EXPECT_EQ(row->Get("tags"), json::Value("[1]"));
      EXPECT_EQ(row->Type().Find("name")->col.comment, "名称");
    }
    if (id == "b") {
      EXPECT_EQ(row->Get("tags"), json::Value("[\"t\"]"));
    }
    if (id == "d") {
      EXPECT_EQ(row->Type().Find("name")->kind, service::reldb::ValueKind::JsonValue);
    }
    if (id == "e") {
      // The null was written back as false, which gives the column the boolean kind that "c" has.
      EXPECT_EQ(doc["ok"], json::Value(false));
    }
  }
}

// The row logic is built with New, which names the first required
// collaborator it lacks; the permission context is one of them.
TEST_P(RowWriteRules, NewRefusesWithoutARequiredCollaborator) {
  module::testing::ExpectRefusedWithout<RowWrites::Deps>("bll::RowWrites", RowWrites::New,
                                                         [&] {
                                                           // Parts() leaves Context and Reads empty, so the
                                                           // ones built in SetUp are added. The set has to be
                                                           // complete before a member is dropped, or New could
                                                           // name a different gap than the one under test.
                                                           RowWrites::Deps parts = Parts();
                                                           parts.Context = context;
                                                           parts.Reads = reads;
                                                           return parts;
                                                         },
                                                         {NB_DROP(RoleModel), NB_DROP(TableSchemaModel),
                                                          NB_DROP(TableDataModel), NB_DROP(Reads), NB_DROP(Context),
                                                          NB_DROP(Clock)});
}

// Every TEST_P above runs once for each of the three dialects; the plain WriteLayouts test needs
// no store and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, RowWriteRules,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
