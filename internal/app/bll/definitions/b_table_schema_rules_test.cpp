// The document rules of the definition writes, on documents as clients send them.

#include "internal/app/bll/definitions/b_table_schema_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "json/json.h"
#include "service/web/middleware/i18n.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller then works
// on with a null value.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Documents are compared as encoded text. Object keys come out sorted, so an expected text written
// by hand must list its keys in sorted order, while one passed through J may list them in any
// order.
std::string S(const json::Value& v) { return json::Marshal(v).value_or("<bad>"); }

// Builds the typed view the way a request body would be decoded. "{}" gives a view without data
// points, which the update tests use for "nothing there".
service::entitys::TableFunctionSchemaStruct View(std::string_view text) {
  service::entitys::TableFunctionSchemaStruct v;
  auto r = json::Unmarshal(text, v);
  EXPECT_TRUE(r) << (r ? "" : r.error().Error());
  return v;
}

// The expected attributes stand in free order, since both sides go through the same encoding
// before they are compared.
TEST(TableSchemaRules, DataPointFieldHasExactlyTheEighteenAttributes) {
  auto f = DataPointField("t1", "温度");
  EXPECT_EQ(S(f),
            S(J(R"({"canOrder":false,"config":"文本","createShow":false,"descriptionType":"tooltip","editShow":false,
                 "field":{},"fieldType":"input","fixedField":false,"invalid":false,"isShowField":true,"key":"tags_t1",
                 "listFields":true,"need":false,"textContent":"text","textType":"input","title":"温度",
                 "type":"string","schemaHide":true})")));
  // Pins the count on its own, so whoever adds an attribute to the field must change this number
  // as well as the text above.
  EXPECT_EQ(f.size(), 18u);
}

// In key order the entries would run code, id, name; the result must run name, id, code. "id"
// carries neither "need" nor "listFields" yet lands in required and listFields, because name and
// id go there whatever their flags say. "code" has no "need" and so stays out of required.
TEST(TableSchemaRules, BuiltInFieldsMakeTheTemplateWithNameAndIdFirst) {
  auto b = J(R"({"code":{"type":"string","listFields":true},"id":{"type":"string"},"name":{"type":"string","need":true}})");
  json::Value schema;  // absent
  MergeBuiltInFields(schema, *b.if_map());
  auto want = J(R"({"form":["name","id","code"],"listFields":["name","id","code"],"required":["name","id"],
                    "properties":{"code":{"type":"string","listFields":true},"id":{"type":"string"},
                                  "name":{"type":"string","need":true}},
                    "type":"object","name":"modelProperties","title":"模型属性","key":"modelProperties"})");
  EXPECT_EQ(S(schema), S(want));
  json::Value empty = json::Value::Object();  // an empty layout counts as absent
  MergeBuiltInFields(empty, *b.if_map());
  EXPECT_EQ(S(empty), S(want));
}

// The merged "name" goes to the front of form, then the layout's own entries a, name, a follow:
// the first "a" is new, "name" and the second "a" are repeats and drop out, which leaves name, a.
TEST(TableSchemaRules, BuiltInFieldsGoFirstAndRepeatsDisappear) {
  auto schema = J(R"({"form":["a","name","a"],"listFields":"not a list","properties":{"a":{"type":"string"}},
                      "title":"mine"})");
  MergeBuiltInFields(schema, *J(R"({"name":{"type":"string"}})").if_map());
  EXPECT_EQ(S(schema["form"]), R"(["name","a"])");
  EXPECT_EQ(S(schema["listFields"]), R"(["name"])");  // not a list: contributes nothing
  EXPECT_EQ(S(schema["required"]), R"(["name"])");
  EXPECT_EQ(S(schema["properties"]), R"({"a":{"type":"string"},"name":{"type":"string"}})");
  EXPECT_EQ(S(schema["title"]), R"("mine")");  // the rest of the layout stays

  // A layout without properties gains the lists but no properties member.
  auto bare = J(R"({"form":["x"]})");
  // "other" has "need" but no "listFields", so it enters form and required and leaves listFields
  // an empty list. The built-in entry that is null is passed over entirely and does not even reach
  // form.
  MergeBuiltInFields(bare, *J(R"({"other":{"need":true},"skipped":null})").if_map());
  EXPECT_EQ(S(bare), R"({"form":["other","x"],"listFields":[],"required":["other"]})");
}

// "code" stands twice in form and both entries must go. "required" is text here, not a list, and
// comes back as the empty list.
TEST(TableSchemaRules, RemovedBuiltInsLeaveEveryList) {
  auto schema = J(R"({"form":["name","code","code","x"],"listFields":["code"],"required":"bad",
                      "properties":{"code":{},"name":{}}})");
  RemoveBuiltInFields(schema, {"code"});
  EXPECT_EQ(S(schema), R"({"form":["name","x"],"listFields":[],"properties":{"name":{}},"required":[]})");
  // A null layout must stay null: removing keys must not create a layout that was not there.
  json::Value none;
  RemoveBuiltInFields(none, {"code"});
  EXPECT_TRUE(none.is_null());

  // Only the keys are compared, not the values: "a" is missing from the new side, "c" from the old
  // one.
  auto d = DiffBuiltIns(J(R"({"a":1,"b":2})"), J(R"({"b":3,"c":4})"));
  EXPECT_EQ(d.removed, std::vector<std::string>{"a"});
  EXPECT_EQ(S(json::Value(d.added)), R"({"c":4})");  // "b" changed but is in both: left alone
}

// Numeric means digits with at most one dot, so "7." is refused while "1.2.3" with its two dots
// passes, as does "1a". The underscore matters only at the beginning, hence "a_" is accepted.
TEST(TableSchemaRules, PropertyKeyRules) {
  struct Case {
    const char* key;
    std::int64_t code;  // 0: accepted
  } cases[] = {{"12", kCodePropertyNumeric}, {"1.5", kCodePropertyNumeric}, {"7.", kCodePropertyNumeric},
               {"_a", kCodePropertyReserved}, {"$a", kCodePropertyReserved}, {"a1", 0},
               {"1a", 0},                     {"1.2.3", 0},                  {"a_", 0}};
  for (const auto& c : cases) {
    // Each key gets a layout of its own with this single property, so a refusal can come from no
    // other key.
    json::Value layout = json::Value::Object({{"properties", json::Value::Object({{c.key, json::Value::Object()}})}});
    auto r = CheckPropertyKeys(layout, false);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.key;
      // An accepted key has no error to look at, so the checks below must be skipped.
      continue;
    }
    // Must be an ASSERT: the lines below read the error, which exists only when the check refused
    // the key.
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().Code, c.code) << c.key;
    EXPECT_EQ(r.error().StatusCode, 400);
    EXPECT_EQ(S(r.error().Data.value_or(json::Value())), S(json::Value::Object({{"id", c.key}})));
    // The offending key travels in the data as "id"; the error's field name stays empty.
    EXPECT_EQ(r.error().Field, "");
  }
}

// Without clean, blanks and "#" are no reason to refuse a key, and the layout comes back as it
// was. With clean, "serial no#" becomes "serialno" and keeps its value.
TEST(TableSchemaRules, KeysAreCleanedOnlyWhenAsked) {
  auto layout = J(R"({"properties":{"serial no#":{"title":"编号"},"plain":{}},"form":["serial no#"]})");
  // The check rewrites the layout in place, so the run without cleaning gets a copy and the
  // original remains for the comparison and for the second run.
  auto kept = layout;
  ASSERT_TRUE(CheckPropertyKeys(kept, false));
  EXPECT_EQ(S(kept), S(layout));
  ASSERT_TRUE(CheckPropertyKeys(layout, true));
  EXPECT_EQ(S(layout["properties"]), R"({"plain":{},"serialno":{"title":"编号"}})");
  EXPECT_EQ(S(layout["form"]), R"(["serial no#"])");  // only property keys are cleaned

  // A cleaned key overwrites an entry of that name; one that only cleaning
  // makes numeric is refused too.
  auto twin = J(R"({"properties":{"a b":{"v":1},"ab":{"v":2}}})");
  // "a b" is cleaned to "ab", so its value {"v":1} replaces the {"v":2} that stood under "ab", and
  // one entry remains.
  ASSERT_TRUE(CheckPropertyKeys(twin, true));
  EXPECT_EQ(S(twin["properties"]), R"({"ab":{"v":1}})");
  auto sneaky = J(R"({"properties":{"1 2":{}}})");
  auto r = CheckPropertyKeys(sneaky, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodePropertyNumeric);
}

// "b" has no showInTableSetting, which counts as not shown. The id "a" occurs among the device and
// the computed data points, and only one field may come out of the two.
TEST(TableSchemaRules, ShownDataPointsGetFieldsOnCreate) {
  auto view = View(R"({"device":{"tags":[{"id":"a","name":"A","showInTableSetting":{"showInTable":true}},
                                         {"id":"b","name":"B"}]},
                      "computed":{"tags":[{"id":"a","name":"A2","showInTableSetting":{"showInTable":true}},
                                          {"id":"c","name":"C","showInTableSetting":{"showInTable":true}}]}})");
  json::Value dp = json::Value::Object({{"name", json::Value::Object()}});
  AddShownDataPointFields(dp, view);
  // Three entries: the "name" that was there before, plus tags_a and tags_c.
  ASSERT_EQ(dp.size(), 3u);
  EXPECT_EQ(S(dp["tags_a"]), S(DataPointField("a", "A2")));  // the computed one replaced the device one
  EXPECT_EQ(S(dp["tags_c"]), S(DataPointField("c", "C")));
  EXPECT_FALSE(dp.contains("tags_b"));
}

// The four old data points cover the four transitions: "on" gets hidden, "off" gets shown, "stays"
// is shown both times under a new name, and "gone" is missing from the new view.
TEST(TableSchemaRules, DataPointFieldsFollowTheShowFlag) {
  auto old = View(R"({"device":{"tags":[{"id":"on","name":"On","showInTableSetting":{"showInTable":true}},
                                        {"id":"off","name":"Off"},
                                        {"id":"stays","name":"Old name","showInTableSetting":{"showInTable":true}},
                                        {"id":"gone","name":"Gone","showInTableSetting":{"showInTable":true}}]}})");
  auto now = View(R"({"device":{"tags":[{"id":"on","name":"On"},
                                        {"id":"off","name":"Off","showInTableSetting":{"showInTable":true}},
                                        {"id":"stays","name":"New name","showInTableSetting":{"showInTable":true}}]}})");
  auto dp = J(R"({"tags_on":{"k":1},"tags_stays":{"kept":true},"tags_gone":{},"name":{}})");
  // tags_on and tags_gone disappear and tags_off is generated. tags_stays keeps its stored content
  // {"kept":true}; the new name does not cause the field to be generated again, so changes made to
  // a field survive an update.
  MaintainDataPointFields(dp, now, old);
  EXPECT_EQ(S(dp), S(json::Value::Object({{"name", json::Value::Object()},
                                          {"tags_off", DataPointField("off", "Off")},
                                          {"tags_stays", J(R"({"kept":true})")}})));

  // A request without data points drops every field that was shown.
  auto dp2 = J(R"({"tags_on":{},"tags_stays":{},"tags_gone":{},"x":{}})");
  // The new view is empty, so the fields of the three data points shown before go; "x" belongs to
  // no data point and stays.
  MaintainDataPointFields(dp2, View("{}"), old);
  EXPECT_EQ(S(dp2), R"({"x":{}})");

  // A field added to a definition without built-in fields creates them.
  json::Value none;
  // Against an empty old view, "off" and "stays" both count as newly shown, while "on" is hidden
  // in the new view: two fields.
  MaintainDataPointFields(none, now, View("{}"));
  EXPECT_EQ(none.size(), 2u);
}

// The names in "function" decide which features come out. "warning" holds data but is not named
// there, so it is left out; "gis" is empty text and "extra" has no column at all, and both become
// empty objects. The empty title, the null icon and the zero time do not appear in the result
// either.
TEST(TableSchemaRules, OldFeatureViews) {
  json::Map row = *J(R"({"id":"T1","title":"","icon":null,"schema":{"properties":{}},
                       "function":"[\"device\",\"computed\",\"gis\",\"extra\"]",
                       "device":"{\"driver\":\"d\"}","computed":"[1,2]","gis":"","warning":"{\"x\":1}",
                       "createTime":"0001-01-01T00:00:00Z","other":"0001-01-01 is a date"})")
                     .if_map();
  auto m = OldFeatureMap(row);
  ASSERT_TRUE(m) << m.error().Error();
  EXPECT_EQ(S(json::Value(*m)),
            S(J(R"({"id":"T1","schema":{"properties":{}},"function":["device","computed","gis","extra"],
                    "device":{"driver":"d"},"computed":[1,2],"gis":{},"extra":{}})")));

  // Text that is neither an object nor a list stays text; no function list, no features.
  auto t = OldFeatureMap(*J(R"({"function":"[\"kind\"]","kind":"plain"})").if_map());
  ASSERT_TRUE(t);
  EXPECT_EQ(S(json::Value(*t)), R"({"function":["kind"],"kind":"plain"})");
  // With a null function list the result is empty, and even the filled "device" column is not
  // taken over.
  auto n = OldFeatureMap(*J(R"({"function":null,"device":"{}"})").if_map());
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->empty());
  // Empty text differs from null here: the member "function" is kept, as an empty list.
  auto e = OldFeatureMap(*J(R"({"function":""})").if_map());
  ASSERT_TRUE(e);
  EXPECT_EQ(S(json::Value(*e)), R"({"function":[]})");
  // Function text that cannot be decoded is an error, not an empty feature list.
  EXPECT_FALSE(OldFeatureMap(*J(R"({"function":"{bad"})").if_map()));
}

// The presence of a non-null "isGlobal" counts, not its value: {"isGlobal":false} is emptied too,
// while {"isGlobal":null} keeps its level. An entry of tags that is not an object passes through
// unchanged.
TEST(TableSchemaRules, GlobalWarningSettingsAreNotStored) {
  json::Map doc = *J(R"({"device":{"tags":[
      {"id":"a","timeoutWarn":{"isGlobal":false,"level":"1"},"sameValueWarn":{"isGlobal":null,"level":"2"}},
      {"id":"b","sameValueWarn":{"isGlobal":true}},"not an object"]}})")
                      .if_map();
  ClearGlobalWarnSettings(doc);
  EXPECT_EQ(S(json::Value(doc)), S(J(R"({"device":{"tags":[
      {"id":"a","timeoutWarn":{},"sameValueWarn":{"isGlobal":null,"level":"2"}},
      {"id":"b","sameValueWarn":{}},"not an object"]}})")));
}

// Of the four entries only "a" has an object as startTime; the plain text "08:00", the missing
// member and the number 5 are all passed over.
TEST(TableSchemaRules, ScheduledTagsAndReplaceCompletions) {
  auto c = J(R"({"tags":[{"id":"a","startTime":{"hms":"08:00"}},{"id":"b","startTime":"08:00"},{"id":"c"},5]})");
  EXPECT_EQ(S(json::Value::List(ScheduledComputedTags(c))), R"([{"id":"a","startTime":{"hms":"08:00"}}])");
  EXPECT_TRUE(ScheduledComputedTags(json::Value()).empty());

  // Only an absent device gets the empty tags list. One that is present merely gains missing
  // settings, and settings that are present are not given a "network".
  EXPECT_EQ(S(CompletedDevice(json::Value())), R"({"settings":{"network":{}},"tags":[]})");
  EXPECT_EQ(S(CompletedDevice(J(R"({"driver":"x"})"))), R"({"driver":"x","settings":{"network":{}}})");
  EXPECT_EQ(S(CompletedDevice(J(R"({"settings":{"interval":5}})"))), R"({"settings":{"interval":5}})");
  EXPECT_EQ(S(CompletedComputed(json::Value())), R"({"tags":[]})");
  // Unlike a device, a computed member that is present but has no tags does get the empty list.
  EXPECT_EQ(S(CompletedComputed(J(R"({"auto":true})"))), R"({"auto":true,"tags":[]})");
}

// parentAuto has computed.auto set and is checked. childManual repeats the id "own" and the name
// "Own" but has auto off, so it must raise no clash.
TEST(TableSchemaRules, RelatedTablesMustNotRepeatDataPoints) {
  using service::entitys::TableDeviceComputedStruct;
  auto table = [](std::string_view text) {
    TableDeviceComputedStruct t;
    EXPECT_TRUE(json::Unmarshal(text, t));
    return t;
  };
  auto parentAuto = table(R"({"id":"P","computed":{"auto":true,"tags":[{"id":"pc","name":"PC"}]},
                             "device":{"tags":[{"id":"pd","name":"PD"}]}})");
  auto childManual = table(R"({"id":"C","computed":{"auto":false},"device":{"tags":[{"id":"own","name":"Own"}]}})");
  // In the last case "pd" is in none of the starting sets: it is a device data point of the parent
  // and a computed one of the child, so the clash shows only because the sets grow from table to
  // table.
  struct Case {
    const char* what;
    std::vector<TableDeviceComputedStruct> parents, children;
    std::string err;  // "" accepted
  } cases[] = {
      {"no clash", {parentAuto}, {childManual}, ""},
      {"device id of an auto table", {table(R"({"computed":{"auto":true},"device":{"tags":[{"id":"own","name":"x"}]}})")}, {},
       "计算数据点与设备数据点标识[own]重复"},
      {"computed id of an auto table", {}, {table(R"({"computed":{"auto":true,"tags":[{"id":"mine","name":"x"}]}})")},
       "计算数据点之间标识[mine]重复"},
      {"device name", {table(R"({"computed":{"auto":true},"device":{"tags":[{"id":"z","name":"Own"}]}})")}, {},
       "计算数据点与设备数据点名称[Own]重复"},
      {"computed name", {table(R"({"computed":{"auto":true,"tags":[{"id":"z","name":"Mine"}]}})")}, {},
       "数据点之间名称[Mine]重复"},
      {"two related tables repeat each other", {parentAuto}, {table(R"({"computed":{"auto":true,"tags":[{"id":"pd","name":"q"}]}})")},
       "计算数据点与设备数据点标识[pd]重复"},
  };
  for (auto& c : cases) {
    // The sets stand for the data points of the table being written. They are made anew for each
    // case, since the check adds to them and one case would otherwise disturb the next.
    pkg::ctag::StringSet dIDs{"own"}, dNames{"Own"}, cIDs{"mine"}, cNames{"Mine"};
    auto r = CheckRelatedDataPoints({{"parent", c.parents}, {"child", c.children}}, dIDs, dNames, cIDs, cNames);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().Error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Error(), c.err) << c.what;
  }
  // Accepted data points join the sets.
  pkg::ctag::StringSet dIDs, dNames, cIDs, cNames;
  // Starting from empty sets, "pd" must arrive among the device ids and "PC" among the computed
  // names, which also shows that the two kinds are kept apart.
  ASSERT_TRUE(CheckRelatedDataPoints({{"parent", {parentAuto}}}, dIDs, dNames, cIDs, cNames));
  EXPECT_EQ(dIDs, pkg::ctag::StringSet{"pd"});
  EXPECT_EQ(cNames, pkg::ctag::StringSet{"PC"});
}

// An entry is renamed only when it is the id itself or continues with a dot: "T10.view" merely
// begins with the same letters and "x.T1" has the id in the wrong place, so both stay.
TEST(TableSchemaRules, RolePermissionsFollowTheNewID) {
  std::vector<std::string> p = {"T1", "T1.view", "T1.add.x", "T10.view", "x.T1", "other"};
  EXPECT_TRUE(PermissionsNameTable(p, "T1"));
  // Only the bare id names the table; a grant below it, such as "T1.view", is not enough.
  EXPECT_FALSE(PermissionsNameTable({"T1.view"}, "T1"));
  EXPECT_EQ(RenamePermissions(p, "T1", "T2"),
            (std::vector<std::string>{"T2", "T2.view", "T2.add.x", "T10.view", "x.T1", "other"}));
}

// The part before the first dot is compared as a whole: "ext_T1.view" gives "ext_T1" and goes,
// while "text_T1" and "ext_T10" are different words and stay.
TEST(TableSchemaRules, EveryGrantNamingADeletedTableGoes) {
  const std::vector<std::string> held = {"T1",     "T1.view", "ext_T1", "ext_T1.view", "T10.view",
                                         "ext_T10", "x.T1",   "text_T1", "other"};
  EXPECT_EQ(PermissionsWithout(held, "T1"),
            (std::vector<std::string>{"T10.view", "ext_T10", "x.T1", "text_T1", "other"}));
  // Losing the last entry gives an empty list, which is a change to store; nullopt on the next
  // line means there is nothing to change. Callers must keep the two apart.
  EXPECT_EQ(GrantsWithoutTable({"ext_T1"}, "T1"), std::vector<std::string>{});
  EXPECT_EQ(GrantsWithoutTable({"T10", "ext_T10"}, "T1"), std::nullopt) << "a list that does not name it stays";
}

// The lookup ignores letter case but needs the whole name, so "Table_Record" is taken and "users"
// is free although "user" is not.
TEST(TableSchemaRules, PlatformTableNamesAreTaken) {
  const auto& names = PlatformTableNames();
  for (const char* n : {"table", "table_record", "table_relations", "user", "role", "log", "dept", "warning",
                        "archive_table_data_setting", "delete_table_data_setting", "message_user"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_TRUE(IsPlatformTableName("user"));
  EXPECT_TRUE(IsPlatformTableName("Table_Record"));
  EXPECT_FALSE(IsPlatformTableName("T1"));
  EXPECT_FALSE(IsPlatformTableName("users"));
  // a row file of a backup would take a module file's place
  for (const char* n : {"data_group", "Data_Interface", "flow_task", "rule", "report"})
    EXPECT_TRUE(IsPlatformTableName(n)) << n;
  auto e = PlatformTableNameTaken("user");
  EXPECT_EQ(e.Code, kCodeTableIDTakenByPlatform);
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Message, "表标识[user]已被占用");
}

// "User" and "Department" are platform kinds, the empty text and the number 5 name no table, and
// "pump" is related to twice but reported once.
TEST(TableSchemaRules, RelateToNamesWorkTablesBesideThePlatformKinds) {
  auto schema = J(R"({"properties":{"a":{"type":"object","relateTo":"User"},"b":{"type":"array","relateTo":"pump"},
                      "c":{"relateTo":"pump"},"d":{"relateTo":""},"e":{"relateTo":5},"f":{"relateTo":"Department"},
                      "g":{"relateTo":"station"}}})");
  EXPECT_EQ(RelateToWorkTables(schema), (std::vector<std::string>{"pump", "station"}));
  EXPECT_TRUE(RelateToWorkTables(json::Value()).empty());
}

// The log's "table" arrives as an object with an id and must leave as the bare id; "id" and "type"
// pass through, and single digits in the time are padded to two.
TEST(TableSchemaRules, FlowDataOfALog) {
  auto now = service::util::timex::MakeTime(2024, 5, 6, 7, 8, 9, 0, service::util::timex::Zone::UTC());
  auto flow = FlowDataOfLog(*J(R"({"id":"L1","table":{"id":"T1"},"type":"表修改"})").if_map(), "T1", "泵站", now);
  EXPECT_EQ(S(json::Value(flow)),
            R"({"id":"L1","table":"T1","tableTitle":"泵站","time":"2024-05-06 07:08:09","type":"表修改"})");
}

TEST(TableSchemaRules, ViewsDecodeByJsonRoundTrip) {
  json::Map doc = *J(R"({"ID":"T1","title":"t","catalog":"bare text"})").if_map();
  service::entitys::TableSchema def;
  EXPECT_FALSE(DecodeView(doc, def));  // a catalog must be an object
  // Only the catalog changes between the two attempts, which ties the failure above to its being
  // plain text.
  doc["catalog"] = J(R"({"id":"c1"})");
  ASSERT_TRUE(DecodeView(doc, def));
  EXPECT_EQ(def.ID, "T1");  // keys match without regard to case
  ASSERT_TRUE(def.Catalog);
  EXPECT_EQ(def.Catalog->ID, "c1");
}

// Codes that the definition writes answer without a message of their own
// show the shipped catalogue's text, in both languages.
TEST(TableSchemaRules, EveryDefinitionCodeHasACatalogueText) {
  // The catalogue is read from the source tree on disk, so the variable must point to its root.
  // Without it the test fails instead of being skipped, and the ASSERT keeps a null pointer out of
  // the std::string below.
  const char* src = std::getenv("NB_SOURCE_DIR");
  ASSERT_TRUE(src) << "NB_SOURCE_DIR is not set";
  auto cat = service::web::middleware::Catalogue::Load(std::string(src) + "/configs/locales");
  ASSERT_TRUE(cat) << cat.error().Error();
  // This list is kept by hand: a new code that answers without a message of its own is checked
  // only once it is added here.
  const std::int64_t codes[] = {
      model::kCodeTableIDBlank,   model::kCodeTableIDChars,  model::kCodeTitleBlank,    kCodePropertyNumeric,
      kCodePropertyReserved,      kCodeMigrateRows,          kCodeMigrateRecord,        kCodeMigrateTable,
      kCodeBuildRow,              model::kCodeTransaction,   model::kCodeReadCreators,  model::kCodeReadCatalogs,
      model::kCodeReadDashboards, model::kCodeReadDashboardLinks, model::kCodeNoRowValue, model::kCodeSetColumns,
      model::kCodeReadParents,    model::kCodeReadChildren,  model::kCodeDashboardIDEmpty, kCodeChangeID,
  };
  // EXPECT instead of ASSERT lets a single run report each missing pair of code and language.
  for (std::int64_t code : codes)
    for (const char* lang : {"zh", "en"})
      EXPECT_FALSE((*cat)->Localize(lang, code, std::nullopt).empty()) << code << " " << lang;
}

}  // namespace
}  // namespace nb::internal::app::bll
