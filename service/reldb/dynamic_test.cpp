// Run-time row types: the value kinds, the JSON form, filling from documents
// with the decoder's rules, and round trips through SQLite, PostgreSQL and
// MariaDB (each test in its own project).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "json/json.h"
#include "logger/logger.h"
#include "service/entitys/record_time.h"
#include "service/reldb/client.h"
#include "service/reldb/store_for_test.h"
#include "service/reldb/dynamic.h"

namespace nb::service::reldb {
namespace {

using entitys::Col;
using entitys::Column;
using entitys::SqlType;

// Parses a time literal for comparison. A literal that does not parse is recorded as a failure
// with EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then
// goes on with a default Time.
json::Time T(const char* rfc3339) {
  auto t = entitys::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(json::Time{});
}

// Parses a JSON literal, reporting a bad one without stopping the test. Numbers come out as 64-bit
// floating point, so an integer beyond 2^53 is rounded here before a row sees it; tests that need
// such a number exactly build the value from std::int64_t instead.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// The whole row as JSON text. Callers compare it character by character or search it, so field
// order, omitted columns and escaping all count. A row that does not encode fails the test and
// gives "".
std::string Text(const DynRow& row) {
  auto s = json::Marshal(row);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// Takes the column by value and returns the flagged copy, so that a whole chain such as
// Col("id").Size(24).Primary() can be wrapped in one expression.
Column Always(Column c) { return c.Always(); }

// One column of every kind: `always` set on some, so both omission rules show.
RowTypePtr EveryKind() {
  // Builds a new type on every call, so rows from two calls have equal columns but do not share a
  // type object. The order of the add calls is the member order that the JSON tests expect;
  // inserting a column in the middle changes those expected texts.
  auto t = std::make_shared<RowType>();
  auto add = [&](ValueKind k, Column c) {
    // The internal name is worked out before the call because the column is moved into Add in the
    // same argument list. The order in which arguments are evaluated is not fixed, so reading
    // c.name there could meet an already emptied string.
    std::string internal = InternalName(c.name);
    EXPECT_TRUE(t->Add(std::move(internal), k, std::move(c)).has_value());
  };
  add(ValueKind::Text, Always(Col("id").Size(24).Primary().Comment("唯一标识")));
  add(ValueKind::Text, Col("name"));
  add(ValueKind::Int, Always(Col("n", SqlType::Integer)));
  add(ValueKind::Float, Always(Col("score", SqlType::Number)));
  add(ValueKind::Bool, Always(Col("flag", SqlType::Boolean)));
  // Not flagged with Always, yet still written when empty: a Time column has no absent form in
  // JSON and shows the zero time. "seen", an OptTime without the flag, is the contrast and
  // disappears when empty.
  add(ValueKind::Time, Col("when", SqlType::Time));
  add(ValueKind::OptTime, Always(Col("due", SqlType::Time)));
  add(ValueKind::OptTime, Col("seen", SqlType::Time));
  // OnCreate makes this an insert-time column: InsertDyn fills it when the row carries none and
  // writes the value back into the row, which the store tests rely on.
  add(ValueKind::Time, Always(Col("createTime_default", SqlType::Time).OnCreate().Comment("创建时间")));
  add(ValueKind::JsonObject, Always(Col("schema")));
  add(ValueKind::JsonValue, Col("extra"));
  return t;
}

// ---- the type -----------------------------------------------------------------

TEST(DynRowType, InternalNamesAndRefusedDuplicates) {
  // Hyphens are dropped and ASCII letters upper-cased, while an underscore stays. Text outside
  // ASCII passes through unchanged, so "名称-x" loses its hyphen and gets an upper-case X.
  EXPECT_EQ(InternalName("a-b-c"), "ABC");
  EXPECT_EQ(InternalName("createTime_default"), "CREATETIME_DEFAULT");
  EXPECT_EQ(InternalName("名称-x"), "名称X");

  RowType t;
  // These two fields are the accepted ones. The four attempts that follow must all be refused and
  // must leave the type exactly as it is after these lines.
  ASSERT_TRUE(t.Add("NAME", ValueKind::Text, Col("name").Index()).has_value());
  ASSERT_TRUE(t.Add("AB", ValueKind::Int, Col("ab", SqlType::Integer)).has_value());
  // "a-b" collides with "ab" in its internal name, "name" in its column
  auto dup_internal = t.Add(InternalName("a-b"), ValueKind::Text, Col("a-b"));
  ASSERT_FALSE(dup_internal.has_value());
  EXPECT_EQ(dup_internal.error().Error(), "row type: internal name AB of column a-b is already taken by column ab");
  // The internal name OTHER is free, so this can be refused only by the check on the column name.
  // The two checks are separate and give different messages.
  auto dup_column = t.Add("OTHER", ValueKind::Text, Col("name"));
  ASSERT_FALSE(dup_column.has_value());
  EXPECT_EQ(dup_column.error().Error(), "row type: column name is already taken");
  // An empty internal name and an empty column name are each refused, even though neither collides
  // with anything.
  EXPECT_FALSE(t.Add("", ValueKind::Text, Col("x")).has_value());
  EXPECT_FALSE(t.Add("X", ValueKind::Text, Col("")).has_value());

  // The field list and the layout are counted separately because both must be untouched by a
  // refused Add. Code that walks them together by position, such as LentCells, depends on entry i
  // meaning the same column in both.
  ASSERT_EQ(t.Fields().size(), 2u);
  ASSERT_EQ(t.Columns().size(), 2u);
  EXPECT_EQ(t.Columns()[1].name, "ab");
  // No Key() was given, so the JSON key falls back to the column name.
  EXPECT_EQ(t.Columns()[1].json_key, "ab");
  EXPECT_EQ(t.Find("ab")->kind, ValueKind::Int);
  // Find compares the exact column name. Matching without regard to case belongs to filling from
  // documents and must not leak into column lookup.
  EXPECT_EQ(t.Find("AB"), nullptr);
  // Both columns lack the Always flag, hence "omitempty" on each line. The line break stands
  // between fields, with none after the last one.
  EXPECT_EQ(t.Describe(),
            "NAME column=name kind=text storage=text key=index omitempty\n"
            "AB column=ab kind=integer storage=integer key=none omitempty");

  auto every = EveryKind();
  std::string d = every->Describe();
  // The size is shown in brackets after the storage type and the column comment comes last. There
  // is no "omitempty" in between because "id" is flagged with Always.
  EXPECT_NE(d.find("ID column=id kind=text storage=text(24) key=primary comment=唯一标识"), std::string::npos) << d;
  EXPECT_NE(d.find("CREATETIME_DEFAULT column=createTime_default kind=time storage=time key=none insert-time"),
            std::string::npos)
      << d;
}

TEST(DynRowType, ItsDescriptionGoesToTheDebugLogOnly) {
  RowType t;
  ASSERT_TRUE(t.Add("NAME", ValueKind::Text, Col("name")).has_value());
  // Works out the level in force by probing: it starts at the most detailed one and steps down
  // until a level reports itself enabled. The result is put back at the end, so that this test
  // does not change the logging of those that run after it.
  int was = static_cast<int>(logger::Level::Trace);
  while (was > 0 && !logger::IsLevelEnabled(static_cast<logger::Level>(was))) --was;
  std::vector<std::string> lines;
  // The sink holds a reference to the local list, so it has to be replaced by SetOutputStderr
  // before the test returns. For that reason the checks in between use EXPECT: a failing ASSERT
  // would return early and leave the logger writing into a destroyed vector.
  logger::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  logger::SetLevel(static_cast<int>(logger::Level::Info));
  t.LogDescription("row layout");
  EXPECT_TRUE(lines.empty());
  logger::SetLevel(static_cast<int>(logger::Level::Debug));
  t.LogDescription("row layout");
  logger::SetLevel(was);
  logger::SetOutputStderr();
  // Only the call at Debug level produced output, and it produced a single entry. The count is
  // asserted before lines[0] is read, since indexing an empty vector is undefined.
  ASSERT_EQ(lines.size(), 1u);
  // the heading, then the description (the text formatter escapes its line break)
  const auto heading = lines[0].find("row layout:");
  ASSERT_NE(heading, std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("NAME column=name kind=text", heading), std::string::npos) << lines[0];
}

// ---- JSON form ------------------------------------------------------------------

TEST(DynRowJson, EmptyRowOmitsByFlagButNeverAPlainTime) {
  DynRow row(EveryKind());
  // Missing from the text are "name", "seen" and "extra", the unflagged columns whose kinds may be
  // left out. "when" is unflagged as well but appears as the zero time.
  EXPECT_EQ(Text(row),
            R"({"id":"","n":0,"score":0,"flag":false,"when":"0001-01-01T00:00:00Z","due":null,)"
            R"("createTime_default":"0001-01-01T00:00:00Z","schema":null})");
  auto m = row.ToMap();
  ASSERT_TRUE(m.has_value());
  // The map form goes by the JSON text, so the empty integer arrives as the floating-point number
  // 0.0, "due" is present as null, and "name" has no entry at all.
  EXPECT_EQ((*m)["n"], json::Value(0.0));
  EXPECT_TRUE((*m)["due"].is_null());
  EXPECT_FALSE(m->count("name"));
  // Inside the row an empty column is null whatever its kind. The "" and 0 seen in the JSON text
  // are produced while writing; they are not what Get returns.
  for (const char* c : {"id", "name", "n", "when", "due", "schema", "extra"}) {
    EXPECT_TRUE(row.Get(c).is_null()) << c;
    EXPECT_TRUE(row.IsEmpty(c)) << c;
  }
  EXPECT_TRUE(row.Get("nosuch").is_null());
}

TEST(DynRowJson, FilledRowInFieldOrderWithOffsetsAndFractions) {
  DynRow row(EveryKind());
  // The last column of the type is set first on purpose of order: the expected text below still
  // ends with "extra", since output follows the type and not the sequence of Set calls.
  ASSERT_TRUE(row.Set("extra", J(R"([1,"x"])")).has_value());
  ASSERT_TRUE(row.Set("id", json::Value("r1")).has_value());
  ASSERT_TRUE(row.Set("name", json::Value("<a&b>")).has_value());
  // This is 2^53 + 1, the first positive integer a double cannot hold. Passing through floating
  // point would turn it into 9007199254740992, so finding the final 3 in the output shows that Set
  // and the encoder keep 64-bit integers whole.
  ASSERT_TRUE(row.Set("n", json::Value(std::int64_t{9007199254740993})).has_value());
  ASSERT_TRUE(row.Set("score", json::Value(2.5)).has_value());
  ASSERT_TRUE(row.Set("flag", json::Value(true)).has_value());
  ASSERT_TRUE(row.Set("when", json::Value("2024-03-05T06:07:08+08:00")).has_value());
  ASSERT_TRUE(row.Set("seen", json::Value("2024-03-05T06:07:08.250Z")).has_value());
  ASSERT_TRUE(row.Set("schema", J(R"({"b":{"c":[true]},"a":1})")).has_value());
  EXPECT_EQ(Text(row),
            R"({"id":"r1","name":"\u003ca\u0026b\u003e","n":9007199254740993,"score":2.5,"flag":true,)"
            R"("when":"2024-03-05T06:07:08+08:00","due":null,"seen":"2024-03-05T06:07:08.25Z",)"
            R"("createTime_default":"0001-01-01T00:00:00Z","schema":{"a":1,"b":{"c":[true]}},"extra":[1,"x"]})");
  // the kinds' own forms
  EXPECT_EQ(row.Get("n").kind(), json::Kind::Int64);
  EXPECT_EQ(row.Get("when").kind(), json::Kind::Time);
  // The offset is held in seconds, so +08:00 is 28800. A time is not converted to UTC when it is
  // set from text.
  EXPECT_EQ(row.Get("when").if_time()->offset_sec, 8 * 3600);
  EXPECT_EQ(row.Get("schema").kind(), json::Kind::Map);
  // the map form: numbers as floating point, times as text
  auto m = row.ToMap();
  ASSERT_TRUE(m.has_value());
  // In the map form this integer is a double and has lost its last digit. Code that needs exact
  // large integers has to read them with Get rather than from ToMap.
  EXPECT_EQ((*m)["n"].kind(), json::Kind::Float64);
  EXPECT_EQ((*m)["when"], json::Value("2024-03-05T06:07:08+08:00"));
  EXPECT_EQ((*m)["schema"]["a"], json::Value(1.0));
  // setting a zero value empties the column again
  ASSERT_TRUE(row.Set("name", json::Value("")).has_value());
  ASSERT_TRUE(row.Set("seen", json::Value()).has_value());
  EXPECT_TRUE(row.IsEmpty("name"));
  EXPECT_EQ(Text(row).find("\"name\""), std::string::npos);
  EXPECT_EQ(Text(row).find("\"seen\""), std::string::npos);
  // Set refuses a column the type does not have, whereas FillFromDocument skips an unknown member
  // without an error.
  EXPECT_FALSE(row.Set("nosuch", json::Value(1)).has_value());
}

// ---- filling from documents ------------------------------------------------------

// The map form is what decoding the JSON form gives, member for member and
// kind for kind, failures included.
TEST(DynRowJson, TheMapFormIsTheDecodedJsonForm) {
  // Gives lists nested to the wanted depth: three levels are "[[[]]]". Standing alone, kMaxDepth
  // levels still parse, but as a cell they sit one level inside the row's object. So kMaxDepth - 1
  // is the deepest list that survives decoding as part of a row, and one more fails.
  auto nested = [](std::size_t levels) { return J(std::string(levels, '[') + std::string(levels, ']')); };
  // Two columns writing the same JSON key. The encoded row then holds the member "k" twice, and
  // ToMap has to settle on the same value that decoding this text gives.
  auto twoKeys = std::make_shared<RowType>();
  ASSERT_TRUE(twoKeys->Add("A", ValueKind::Text, Col("a").Key("k")).has_value());
  ASSERT_TRUE(twoKeys->Add("B", ValueKind::Int, Always(Col("b", SqlType::Integer).Key("k"))).has_value());
  struct Case {
    const char* what;
    RowTypePtr type;
    std::vector<std::pair<const char*, json::Value>> set;
  } cases[] = {
      {"empty", EveryKind(), {}},
      {"every kind",
       EveryKind(),
       {{"id", json::Value("r1")},
        {"name", json::Value("<a&b> \u00e9\u4e2d")},
        {"n", json::Value(std::int64_t{9007199254740993})},
        {"score", json::Value(0.1)},
        {"flag", json::Value(true)},
        {"when", json::Value("2024-03-05T06:07:08.123456789+08:00")},
        {"seen", json::Value("2024-03-05T06:07:08.250Z")},
        {"schema", J(R"({"b":{"c":[true,null,1e300,-0.0]},"a":1,"t":"x"})")},
        {"extra", J(R"([1,"x",{"y":[2.5]}])")}}},
      {"a text that is not UTF-8", EveryKind(), {{"name", json::Value(std::string("a\xff\xfe" "b"))}}},
      {"a scalar extra", EveryKind(), {{"extra", json::Value("only")}}},
      {"lists as deep as the decoder takes in a row", EveryKind(), {{"extra", nested(json::kMaxDepth - 1)}}},
      {"lists too deep for the decoder in a row", EveryKind(), {{"extra", nested(json::kMaxDepth)}}},
      {"an unencodable number", EveryKind(), {{"score", json::Value(std::nan(""))}}},
      {"a key of two columns", twoKeys, {{"a", json::Value("x")}, {"b", json::Value(std::int64_t{7})}}},
  };
  for (const auto& c : cases) {
    DynRow row(c.type);
    for (const auto& [col, v] : c.set) ASSERT_TRUE(row.Set(col, v).has_value()) << c.what << " " << col;
    auto text = json::Marshal(row);
    // An encoding error is carried over as if decoding had returned it. This gives one reference
    // result for both kinds of failure: the NaN already fails while encoding, the list that is too
    // deep only while decoding.
    errors::Result<json::Value> decoded = text ? json::Parse(*text) : errors::Result<json::Value>(errors::Err(text.error()));
    auto m = row.ToMap();
    // ToMap must succeed and fail for the same rows as the encode-and-decode path. When both fail,
    // the messages are compared and the loop moves on, because there is no map to look at.
    ASSERT_EQ(m.has_value(), decoded.has_value()) << c.what;
    if (!m) {
      EXPECT_EQ(m.error().Error(), decoded.error().Error()) << c.what;
      continue;
    }
    EXPECT_EQ(json::Value::Object(*m), *decoded) << c.what << ": " << json::MarshalValue(json::Value::Object(*m)).value_or("?")
                                                 << " against " << text.value_or("?");
  }
}

TEST(DynRowFill, MembersDecodeAsTheDecoderDecidesPerKind) {
  // The integer rows show numbers arriving as doubles. "-3.0" is whole and accepted, 1.5 is not,
  // and 1e21 is beyond 64 bits. 123456789012345678 lies between doubles that are 16 apart and
  // becomes 123456789012345680; -9007199254740993 becomes -9007199254740992 in the same way.
  struct Case {
    const char* column;
    const char* member;  // JSON text
    const char* want;    // JSON form of the column afterwards, or the error
    bool ok;
  } cases[] = {
      {"name", R"("abc")", R"("abc")", true},
      {"name", "5", "json: cannot unmarshal number into row column name of type text", false},
      {"name", "{}", "json: cannot unmarshal object into row column name of type text", false},
      {"name", "true", "json: cannot unmarshal bool into row column name of type text", false},
      {"name", "[1]", "json: cannot unmarshal array into row column name of type text", false},
      {"n", "7", "7", true},
      {"n", "-3.0", "-3", true},
      {"n", "-0.0", "null", true},  // a zero is an empty column
      {"n", "9007199254740991", "9007199254740991", true},
      {"n", "-9007199254740993", "-9007199254740992", true},
      {"n", "123456789012345678", "123456789012345680", true},
      {"n", "1.5", "json: cannot unmarshal number 1.5 into row column n of type integer", false},
      {"n", "1e21", "json: cannot unmarshal number 1e+21 into row column n of type integer", false},
      {"n", R"("7")", "json: cannot unmarshal string into row column n of type integer", false},
      {"score", "2.25", "2.25", true},
      {"score", "4", "4", true},
      {"score", R"("2.5")", "json: cannot unmarshal string into row column score of type number", false},
      {"flag", "true", "true", true},
      {"flag", "1", "json: cannot unmarshal number into row column flag of type boolean", false},
      {"when", R"("2024-03-05T06:07:08.5-02:30")", R"("2024-03-05T06:07:08.5-02:30")", true},
      {"when", R"("2024-03-05 06:07:08")",
       R"(parsing time "2024-03-05 06:07:08" as "2006-01-02T15:04:05Z07:00": cannot parse)", false},
      {"when", R"("2024-03-05T06:07:08")",
       R"(parsing time "2024-03-05T06:07:08" as "2006-01-02T15:04:05Z07:00": cannot parse)", false},
      {"when", R"("")", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse)", false},
      {"when", "5", "json: cannot unmarshal number into row column when of type time", false},
      {"due", R"("2024-02-29T23:59:59Z")", R"("2024-02-29T23:59:59Z")", true},
      {"due", R"("2023-02-29T23:59:59Z")",
       R"(parsing time "2023-02-29T23:59:59Z" as "2006-01-02T15:04:05Z07:00": cannot parse)", false},
      {"schema", R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", true},
      {"schema", R"("{}")", "json: cannot unmarshal string into row column schema of type JSON object", false},
      {"schema", "[]", "json: cannot unmarshal array into row column schema of type JSON object", false},
      {"extra", R"("t")", R"("t")", true},
      {"extra", "[1,[2]]", "[1,[2]]", true},
      {"extra", "false", "false", true},
  };
  for (const auto& c : cases) {
    // A new row for each case, so that a value taken by an earlier case cannot hide a member that
    // was ignored.
    DynRow row(EveryKind());
    json::Value doc = json::Value::Object({{c.column, J(c.member)}});
    auto r = row.FillFromDocument(doc);
    ASSERT_EQ(r.has_value(), c.ok) << c.column << " " << c.member << ": " << (r ? "" : r.error().Error());
    if (!c.ok) {
      // For a refused member the `want` column holds the full error text. The case ends here, so
      // the comparison with Set below runs for accepted values only.
      EXPECT_EQ(r.error().Error(), c.want) << c.column << " " << c.member;
      continue;
    }
    // Get returns a time column as a Time, so it is first turned into its RFC 3339 text, with its
    // own offset, to be comparable with the JSON text in the table.
    auto got = json::Marshal(row.Get(c.column).kind() == json::Kind::Time
                                 ? json::Value(row.Get(c.column).if_time()->RFC3339Nano())
                                 : row.Get(c.column));
    EXPECT_EQ(got.value_or(""), c.want) << c.column << " " << c.member;
    // Set takes the same rules
    DynRow direct(EveryKind());
    ASSERT_TRUE(direct.Set(c.column, J(c.member)).has_value()) << c.column;
    // The same member handed straight to Set must leave the same value, including null for -0.0.
    // Callers can therefore use either way in without getting different rows.
    EXPECT_EQ(direct.Get(c.column), row.Get(c.column)) << c.column;
  }
}

TEST(DynRowFill, NullsMissingAndUnknownMembersAndKeyCase) {
  DynRow row(EveryKind());
  // null leaves every kind empty, unknown members are ignored
  auto doc = J(R"({"id":null,"name":null,"n":null,"score":null,"flag":null,"when":null,"due":null,)"
               R"("schema":null,"extra":null,"other":{"deep":[1]}})");
  // The document does not mention "createTime_default" at all, so the loop below, which goes over
  // every field, covers a missing member along with the null ones.
  ASSERT_TRUE(row.FillFromDocument(doc).has_value());
  for (const auto& f : row.Type().Fields()) EXPECT_TRUE(row.Get(f.col.name).is_null()) << f.col.name;

  // keys match without regard to case; the exact key wins over others
  ASSERT_TRUE(row.FillFromDocument(J(R"({"NAME":"upper","Score":1.5,"ID":"a","id":"b","iD":"c"})")).has_value());
  EXPECT_EQ(row.Get("name"), json::Value("upper"));
  EXPECT_EQ(row.Get("score"), json::Value(1.5));
  // Three members equal "id" without regard to case, and in key order they are "ID", "iD", "id".
  // The exact key is last in that order and still wins, so taking the first match alone would give
  // "a" here.
  EXPECT_EQ(row.Get("id"), json::Value("b"));
  // a later null member leaves what the row holds
  ASSERT_TRUE(row.FillFromDocument(J(R"({"name":null})")).has_value());
  EXPECT_EQ(row.Get("name"), json::Value("upper"));
  // a null document changes nothing; a document that is no object fails
  ASSERT_TRUE(row.FillFromDocument(json::Value()).has_value());
  auto list = row.FillFromDocument(J("[1]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Error(), "json: cannot unmarshal array into a row");
}

// Keys that differ in case from each other, and JSON keys that differ from
// their columns: each field takes its exact key, else the first member in
// key order that equals its key without regard to case; one member may fill
// several fields.
TEST(DynRowFill, KeysMatchedByCaseAmongSimilarKeys) {
  auto t = std::make_shared<RowType>();
  ASSERT_TRUE(t->Add("F1", ValueKind::Text, Col("name")).has_value());
  ASSERT_TRUE(t->Add("F2", ValueKind::Text, Col("Name")).has_value());
  // The one field whose JSON key differs from its column name: documents are matched against
  // "Zed", while Get and Set use "z".
  ASSERT_TRUE(t->Add("F3", ValueKind::Text, Col("z").Key("Zed")).has_value());
  ASSERT_TRUE(t->Add("F4", ValueKind::Text, Col("a")).has_value());
  struct Case {
    const char* doc;
    const char *name, *Name, *z, *a;  // "" for empty
  };
  // In the first document "name" has no exact key and takes "NAME", which sorts before "Name",
  // while "Name" has its own. In the third, "z" equals a column name but not the key "Zed", so it
  // is ignored, and the exact "Zed" beats "ZED". The last one shows that keys a letter longer or
  // shorter do not match.
  const Case cases[] = {
      {R"({"NAME":"1","Name":"2","zed":"3","b":"x"})", "1", "2", "3", ""},
      {R"({"name":"only"})", "only", "only", "", ""},
      {R"({"nAme":"4","z":"not the key","ZED":"5","Zed":"6","A":"7"})", "4", "4", "6", "7"},
      {R"({"names":"x","nam":"y","Zeds":"z"})", "", "", "", ""},
  };
  for (const auto& c : cases) {
    DynRow row(t);
    ASSERT_TRUE(row.FillFromDocument(J(c.doc)).has_value()) << c.doc;
    for (auto [column, want] : {std::pair{"name", c.name}, {"Name", c.Name}, {"z", c.z}, {"a", c.a}}) {
      // An empty string in the table stands for an empty column, which Get reports as null and not
      // as an empty text.
      json::Value expected = *want ? json::Value(want) : json::Value();
      EXPECT_EQ(row.Get(column), expected) << c.doc << " " << column;
    }
  }
}

TEST(DynRowFill, DocumentsBuiltInCodeAreTakenByTheirJsonForm) {
  json::Map m;
  // The values in this map have kinds the parser does not produce from text: object ids, times,
  // 32-bit numbers, ordered documents and references. Each must end up as if it had been encoded
  // and decoded; the id, for example, becomes its 24 hexadecimal digits.
  m["id"] = json::Value(json::ObjectID::FromHex("0123456789abcdef01234567").value());
  m["name"] = json::Value(T("2024-03-05T06:07:08.5+08:00"));  // a time member encodes as text
  m["n"] = json::Value(std::uint32_t{42});
  // Widened directly, 0.1f would be about 0.10000000149. Encoding gives its shortest text "0.1",
  // and decoding that gives the double 0.1, which is what the check below expects.
  m["score"] = json::Value(0.1f);  // a 32-bit float encodes as its short text
  m["when"] = json::Value(T("2024-03-05T06:07:08Z"));
  m["extra"] = json::Value::Document({{"k", json::Value(std::int64_t{3})}});
  // A reference is followed to the document behind it, so the column ends up with a plain map and
  // not with a shared pointer to the caller's data.
  m["schema"] = json::Value::Ref(std::make_shared<json::Value>(json::Value::Document({{"x", json::Value("y")}})));
  DynRow row(EveryKind());
  ASSERT_TRUE(row.FillFromDocument(json::Value(m)).has_value());
  EXPECT_EQ(row.Get("id"), json::Value("0123456789abcdef01234567"));
  EXPECT_EQ(row.Get("name"), json::Value("2024-03-05T06:07:08.5+08:00"));
  EXPECT_EQ(row.Get("n"), json::Value(std::int64_t{42}));
  EXPECT_EQ(row.Get("score"), json::Value(0.1));
  EXPECT_EQ(row.Get("when").if_time()->UnixNano(), T("2024-03-05T06:07:08Z").UnixNano());
  // JSON values come back as the decoder gives them: a plain map, numbers as floats
  EXPECT_EQ(row.Get("extra"), json::Value::Object({{"k", json::Value(3.0)}}));
  EXPECT_EQ(row.Get("schema"), json::Value::Object({{"x", json::Value("y")}}));

  // an integer member for a text column fails like the number it encodes as
  auto bad = row.FillFromDocument(json::Value::Object({{"name", json::Value(std::int64_t{5})}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), "json: cannot unmarshal number into row column name of type text");
  // This is 2^64 - 1, more than a signed 64-bit column can hold. The message repeats all 20
  // digits, so the number was not rounded through a double on its way to the error.
  auto big = row.FillFromDocument(json::Value::Object({{"n", json::Value(std::uint64_t{18446744073709551615ull})}}));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Error(),
            "json: cannot unmarshal number 18446744073709551615 into row column n of type integer");
  // a value JSON cannot express fails the encoding, even in an unknown member
  auto nan = row.FillFromDocument(
      json::Value::Object({{"zzz", json::Value(std::numeric_limits<double>::quiet_NaN())}}));
  EXPECT_FALSE(nan.has_value());
}

// ---- store forms without a server ---------------------------------------------------

TEST(DynRowStoreForm, EmptyAndFilledRowsAsStoreValues) {
  DynRow row(EveryKind());
  Row empty = row.ToStoreRow();
  // Without omit_empty there is one cell per field, even for an empty row. A full write can then
  // overwrite every column instead of leaving old values behind.
  EXPECT_EQ(empty.size(), row.Type().Fields().size());
  EXPECT_EQ(empty["id"], json::Value(""));
  EXPECT_EQ(empty["n"], json::Value(std::int64_t{0}));
  EXPECT_EQ(empty["score"], json::Value(0.0));
  EXPECT_EQ(empty["flag"], json::Value(false));
  // Empty times go to the store as NULL for both time kinds, unlike in the JSON form, where an
  // empty Time column is written as year 1. Empty JSON columns become the four-character text
  // "null", not NULL.
  EXPECT_TRUE(empty["when"].is_null());
  EXPECT_TRUE(empty["due"].is_null());
  EXPECT_EQ(empty["schema"], json::Value("null"));
  EXPECT_EQ(empty["extra"], json::Value("null"));
  EXPECT_TRUE(row.ToStoreRow(true).empty());

  ASSERT_TRUE(row.FillFromDocument(J(R"({"id":"r","n":3,"when":"2024-03-05T06:07:08+08:00",)"
                                     R"("schema":{},"extra":"x"})"))
                  .has_value());
  Row part = row.ToStoreRow(true);
  // The five are "id", "n", "when", "schema" and "extra". Every other column is empty and
  // therefore left out, including the flagged ones: the Always flag affects the JSON form and not
  // this one.
  EXPECT_EQ(part.size(), 5u);
  EXPECT_EQ(part["when"], json::Value(T("2024-03-05T06:07:08+08:00")));
  EXPECT_EQ(part["schema"], json::Value("{}"));  // an empty object is a value, unlike null
  // A JsonValue column is stored as JSON text, so a string keeps its quotation marks in the cell.
  EXPECT_EQ(part["extra"], json::Value(R"("x")"));
}

// A lent row binds what the copied one binds, empty or filled, and its texts
// stay the row's own.
TEST(DynRowStoreForm, LentRowsBindWhatCopiedRowsBind) {
  // Lent texts may arrive as references to the row's own values. The loop follows them to the
  // value itself, so that lent and copied cells can be compared, and stops at a reference that
  // points to nothing.
  auto deref = [](const json::Value& v) -> const json::Value& {
    const json::Value* p = &v;
    while (p->kind() == json::Kind::Ref && *p->if_ref()) p = p->if_ref()->get();
    return *p;
  };
  // The "null" document changes nothing, so the first pass compares the cells of an empty row and
  // the second those of a filled one.
  for (const char* doc : {"null", R"({"id":"r","name":"pump","n":3,"when":"2024-03-05T06:07:08+08:00",)"
                                  R"("schema":{"a":[1]},"extra":"x","flag":true,"score":1.5})"}) {
    DynRow row(EveryKind());
    ASSERT_TRUE(row.FillFromDocument(J(doc)).has_value()) << doc;
    Row copied = row.ToStoreRow();
    // LentCells receives a bare pointer and writes one cell per column, so the caller has to
    // provide room for Columns().size() values beforehand.
    std::vector<json::Value> lent(row.Columns().size());
    row.LentCells(lent.data());
    ASSERT_EQ(lent.size(), copied.size()) << doc;
    // Position i in the lent cells belongs to column i of the layout, whereas the copied row is
    // looked up by name. This pairing is what lets a statement bind lent cells by position.
    for (std::size_t i = 0; i < lent.size(); ++i) {
      const std::string& column = row.Columns()[i].name;
      ASSERT_TRUE(copied.count(column)) << column;
      EXPECT_EQ(deref(lent[i]), copied[column]) << doc << " " << column;
    }
  }
  DynRow row(EveryKind());
  ASSERT_TRUE(row.FillFromDocument(J(R"({"id":"r"})")).has_value());
  std::vector<json::Value> lent(row.Columns().size());
  row.LentCells(lent.data());
  // The row is changed after lending, and the lent cell shows the new text, which proves that it
  // refers to the row and holds no copy. It follows that a row must stay alive and unchanged until
  // the statement using its cells has run.
  ASSERT_TRUE(row.Set("id", json::Value("changed")).has_value());
  EXPECT_EQ(deref(lent[static_cast<std::size_t>(row.Type().IndexOf("id"))]), json::Value("changed"));
}

TEST(DynRowStoreForm, CellsOfEveryDriverNormalisePerKind) {
  // One column may come back as different JSON kinds: a boolean as 1, "t" or "1", an integer as
  // text or double, a time with or without an offset. A time text without an offset is read as
  // UTC. The year 1 text empties "seen", but for "when" it is the zero time, which is still
  // written out.
  struct Case {
    const char* column;
    json::Value cell;
    const char* want;  // JSON of the column's JSON form; "" when empty (left out)
  } cases[] = {
      {"flag", json::Value(std::int64_t{1}), "true"},
      {"flag", json::Value(std::int64_t{0}), ""},
      {"flag", json::Value("t"), "true"},
      {"flag", json::Value("f"), ""},
      {"flag", json::Value("1"), "true"},
      {"n", json::Value("12"), "12"},
      {"n", json::Value(12.0), "12"},
      {"n", json::Value(std::uint64_t{5}), "5"},
      {"n", json::Value(true), "1"},
      {"score", json::Value("1.5"), "1.5"},
      {"score", json::Value(std::int64_t{2}), "2"},
      {"name", json::Value(std::int64_t{77}), R"("77")"},
      {"name", json::Value::NumberText("1.25"), R"("1.25")"},
      {"seen", json::Value("2024-03-05 06:07:08.123"), R"("2024-03-05T06:07:08.123Z")"},
      {"seen", json::Value("2024-03-05 06:07:08.123+00"), R"("2024-03-05T06:07:08.123Z")"},
      {"seen", json::Value("2024-03-05T06:07:08+08:00"), R"("2024-03-04T22:07:08Z")"},
      {"seen", json::Value("0001-01-01 00:00:00"), ""},
      {"seen", json::Value(""), ""},
      {"when", json::Value("0001-01-01 00:00:00"), R"("0001-01-01T00:00:00Z")"},
      {"schema", json::Value("null"), ""},
      {"schema", json::Value(""), ""},
      {"schema", json::Value(R"({"a":[1]})"), R"({"a":[1]})"},
      {"extra", json::Value("[1,2]"), "[1,2]"},
      {"extra", json::Value("null"), ""},
  };
  for (const auto& c : cases) {
    DynRow row(EveryKind());
    // The "id" cell travels along in every case so that the check at the end of the loop can show
    // that normalising one column leaves its neighbour alone.
    ASSERT_TRUE(row.FromStoreRow(Row{{c.column, c.cell}, {"id", json::Value("x")}}).has_value()) << c.column;
    auto m = row.ToMap();
    ASSERT_TRUE(m.has_value());
    const json::Value& v = (*m)[c.column];
    // A column left out of the map form appears as null here, because operator[] adds a missing
    // key with a null value. False is also folded into "", the table's sign for an empty column.
    std::string got = v.is_null() || (v.is_bool() && !*v.if_bool()) ? "" : json::Marshal(v).value_or("?");
    if (std::string(c.column) == "when") got = json::Marshal(v).value_or("?");
    // times are compared in UTC
    if (std::string(c.column) == "seen" && !row.Get("seen").is_null())
      got = "\"" + json::Time::FromUnixNano(row.Get("seen").if_time()->UnixNano(), false).RFC3339Nano() + "\"";
    EXPECT_EQ(got, c.want) << c.column << " " << json::ToDisplayString(c.cell);
    EXPECT_EQ(row.Get("id"), json::Value("x"));
  }
  // NULL cells and missing cells leave every column empty, whatever it held
  DynRow row(EveryKind());
  // The row starts with a value so that the NULL cell has something to clear. Reading from the
  // store replaces the row's whole content, in contrast to FillFromDocument, where null and
  // missing members keep the old value.
  ASSERT_TRUE(row.Set("name", json::Value("old")).has_value());
  Row nulls;
  for (const auto& f : row.Type().Fields()) nulls[f.col.name] = json::Value();
  ASSERT_TRUE(row.FromStoreRow(nulls).has_value());
  for (const auto& f : row.Type().Fields()) EXPECT_TRUE(row.IsEmpty(f.col.name)) << f.col.name;
  ASSERT_TRUE(row.Set("name", json::Value("old")).has_value());
  // Nothing in this store row matches the type, and "name" is still emptied: columns without a
  // cell are reset as well, and the unknown cell causes no error.
  ASSERT_TRUE(row.FromStoreRow(Row{{"unknown", json::Value(1)}}).has_value());
  EXPECT_TRUE(row.IsEmpty("name"));
  // cells that fit no reading fail with the column named
  for (auto [col, cell] : {std::pair<const char*, json::Value>{"n", json::Value("abc")},
                           {"n", json::Value(1.5)},
                           {"flag", json::Value("yes")},
                           {"when", json::Value("tomorrow")},
                           {"schema", json::Value("[1]")},
                           {"schema", json::Value("{bad")}}) {
    DynRow r(EveryKind());
    auto f = r.FromStoreRow(Row{{col, cell}});
    ASSERT_FALSE(f.has_value()) << col << " " << json::ToDisplayString(cell);
    // Searching backwards from position 0 can match only at the very start, so this requires the
    // message to begin with the column's name. What follows the colon is left open.
    EXPECT_EQ(f.error().Error().rfind(std::string("column ") + col + ": ", 0), 0u) << f.error().Error();
  }
}

TEST(DynRowStoreForm, ListsConvertEveryRow) {
  DynRows rows(EveryKind());
  ASSERT_TRUE(rows.FromStoreRows(Rows{Row{{"id", json::Value("a")}, {"n", json::Value(std::int64_t{1})}},
                                      Row{{"id", json::Value("b")}, {"flag", json::Value(std::int64_t{1})}}})
                  .has_value());
  ASSERT_EQ(rows.Items().size(), 2u);
  auto maps = rows.ToMaps();
  ASSERT_TRUE(maps.has_value());
  // ToMaps gives the decoded JSON form, so the integer is a double here, and the flag that was
  // stored as 1 has already become a boolean.
  EXPECT_EQ((*maps)[0]["n"], json::Value(1.0));
  EXPECT_EQ((*maps)[1]["flag"], json::Value(true));
  // a failing row leaves the list as it was
  EXPECT_FALSE(rows.FromStoreRows(Rows{Row{{"id", json::Value("c")}}, Row{{"n", json::Value("x")}}}).has_value());
  ASSERT_EQ(rows.Items().size(), 2u);
  // The row "c" was convertible on its own, but the row after it was not. Neither reaches the
  // list: it is replaced only once every row has been converted.
  EXPECT_EQ(rows.Items()[0].Get("id"), json::Value("a"));
}

// ---- through real stores -------------------------------------------------------------

std::shared_ptr<DBClient> Open(std::string_view d, const std::string& name, Cleanup* cleanup) {
  // Opens the store of the given dialect for these tests. Whatever has to be undone afterwards is
  // handed back through `cleanup`, which the caller must run once it is done with the client.
  return testdb::Open(d, "dynrow", name, cleanup);
}

// Runs each test against a database of its own, once per dialect. SetUp opens the store and
// creates an empty project, the test works in the table "items", and TearDown drops the project
// before releasing what Open set up.
class DynStore : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    std::string base = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : base)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // The process id keeps parallel runs of the test program apart, and the test's name keeps its
    // tests apart. Characters other than letters and digits, such as the slash in a parameterised
    // test's name, were replaced above, and the name is cut to 40 characters to bound its length.
    project = "dyn" + std::to_string(getpid()) + "_" + base.substr(0, 40);
    db = Open(GetParam(), project, &cleanup);
    // A fatal failure here skips the test body, but TearDown still runs. That is why it checks
    // both the client and the cleanup before using them.
    ASSERT_TRUE(db);
    (void)db->DropDB(project);
    // The project is dropped just before this, in case an earlier run with the same name left one
    // behind. The result of the drop is ignored because there is normally nothing to remove; a
    // failure to create does stop the test.
    auto c = db->CreateDB(project);
    ASSERT_TRUE(c.has_value()) << c.error().Error();
  }
  void TearDown() override {
    if (db) (void)db->DropDB(project);
    if (cleanup) cleanup();
  }

  // Reads one row into a new, empty row. An id that does not exist is no error and returns the row
  // still empty, so callers notice a missing row by the values they check and not by this
  // function.
  DynRow Read(const RowTypePtr& type, const char* id) {
    DynRow row(type);
    auto r = FindByIDDyn(*db, ctx, project, "items", json::Value(id), row);
    EXPECT_TRUE(r.has_value()) << GetParam() << ": " << r.error().Error();
    return row;
  }

  Ctx ctx;
  std::string project;
  std::shared_ptr<DBClient> db;
  Cleanup cleanup;
};

TEST_P(DynStore, EveryKindRoundTripsAndEmptyCellsReadEmpty) {
  auto type = EveryKind();
  // Creating the table needs only the columns of the row, so an empty one will do.
  DynRow proto(type);
  auto u = UpdateTableDyn(*db, ctx, project, "items", proto);
  ASSERT_TRUE(u.has_value()) << u.error().Error();

  DynRow full(type);
  ASSERT_TRUE(full.FillFromDocument(J(R"({"id":"r1","name":"名称 'quoted'","n":-42,"score":2.5,)"
                                      R"("flag":true,"when":"2024-03-05T06:07:08.123+08:00",)"
                                      R"("due":"2024-12-31T23:59:59Z","seen":"2025-01-02T03:04:05.5-05:00",)"
                                      R"("schema":{"a":[1,"x"],"b":{"c":null}},"extra":["v",2]})"))
                  .has_value());
  // beyond the doubles' exact integers
  ASSERT_TRUE(full.Set("n", json::Value(std::int64_t{-9007199254740993})).has_value());
  // Taken before the insert as the lower bound for the time the store fills in. The check below
  // allows one second less than this, so a small difference in clock or precision does not fail
  // the test.
  json::Time before = json::Time::Now();
  auto c = InsertDyn(*db, ctx, project, "items", full);
  ASSERT_TRUE(c.has_value()) << c.error().Error();
  EXPECT_EQ(*c, 1);
  // the insert time the store filled is written back
  ASSERT_EQ(full.Get("createTime_default").kind(), json::Kind::Time);
  std::int64_t filled = full.Get("createTime_default").if_time()->UnixNano();
  EXPECT_GE(filled, before.UnixNano() - 1'000'000'000);

  DynRow bare(type);
  ASSERT_TRUE(bare.Set("id", json::Value("r2")).has_value());
  // Only the key is set. The other columns are written in their empty store forms, and the insert
  // time is filled for this row as well.
  ASSERT_TRUE(InsertDyn(*db, ctx, project, "items", bare).has_value());
  // a JSON object column written as the text "null" and times left NULL by hand
  Rows raw{Row{{"id", json::Value("r3")}, {"schema", json::Value("null")}, {"extra", json::Value()},
               {"n", json::Value()}, {"flag", json::Value()}, {"name", json::Value()}}};
  // Passes raw cells with an empty layout, going round the run-time type. No cell is converted and
  // no insert time is filled, which is why "createTime_default" is expected to be empty when "r3"
  // is read back.
  ASSERT_TRUE(db->Insert(ctx, project, "items", raw, Layout{}).has_value());

  DynRow got = Read(type, "r1");
  EXPECT_EQ(got.Get("name"), json::Value("名称 'quoted'"));
  EXPECT_EQ(got.Get("n"), json::Value(std::int64_t{-9007199254740993}));
  EXPECT_EQ(got.Get("score"), json::Value(2.5));
  EXPECT_EQ(got.Get("flag"), json::Value(true));
  ASSERT_EQ(got.Get("when").kind(), json::Kind::Time);
  // Times are compared as instants. The offset they come back with depends on the store, so
  // 06:07:08 at +08:00 may return as 22:07:08 UTC.
  EXPECT_EQ(got.Get("when").if_time()->UnixNano(), T("2024-03-05T06:07:08.123+08:00").UnixNano());
  EXPECT_EQ(got.Get("due").if_time()->UnixNano(), T("2024-12-31T23:59:59Z").UnixNano());
  EXPECT_EQ(got.Get("seen").if_time()->UnixNano(), T("2025-01-02T03:04:05.5-05:00").UnixNano());
  // Compared in milliseconds because the value written back after the insert can be finer than
  // what the column keeps.
  EXPECT_EQ(got.Get("createTime_default").if_time()->UnixMilli(), json::Time::FromUnixNano(filled).UnixMilli());
  EXPECT_EQ(got.Get("schema"), J(R"({"a":[1,"x"],"b":{"c":null}})"));
  EXPECT_EQ(got.Get("extra"), J(R"(["v",2])"));

  // empty values were stored as zero values and NULL times
  DynRow empty = Read(type, "r2");
  EXPECT_EQ(empty.Get("id"), json::Value("r2"));
  for (const char* col : {"name", "n", "score", "flag", "when", "due", "seen", "schema", "extra"})
    EXPECT_TRUE(empty.IsEmpty(col)) << GetParam() << " " << col;
  EXPECT_EQ(empty.Get("createTime_default").kind(), json::Kind::Time);
  std::string text = Text(empty);
  EXPECT_NE(text.find(R"("when":"0001-01-01T00:00:00Z","due":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("n":0,"score":0,"flag":false,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("schema":null)"), std::string::npos) << text;
  Row cells;
  // Reads the same row as plain cells, without a DynRow to normalise them. This is where the
  // stored forms can be told apart: the text "null" for the object column and real NULLs for the
  // times. Through Get they would all be null.
  ASSERT_TRUE(db->FindByID(ctx, project, "items", json::Value("r2"), cells, type->Columns()).has_value());
  EXPECT_EQ(cells["schema"], json::Value("null"));
  EXPECT_TRUE(cells["when"].is_null());
  EXPECT_TRUE(cells["due"].is_null());

  // NULL cells of every kind read as empty values
  DynRow nulls = Read(type, "r3");
  EXPECT_EQ(nulls.Get("id"), json::Value("r3"));
  for (const char* col : {"name", "n", "score", "flag", "when", "due", "schema", "extra", "createTime_default"})
    EXPECT_TRUE(nulls.IsEmpty(col)) << GetParam() << " " << col;

  // a missing id leaves the row as it was
  DynRow keep = Read(type, "r1");
  ASSERT_TRUE(FindByIDDyn(*db, ctx, project, "items", json::Value("none"), keep).has_value());
  EXPECT_EQ(keep.Get("name"), json::Value("名称 'quoted'"));

  DynRows list(type);
  // The sort by id is needed for the checks by position below, since a store may return the rows
  // in any order without it.
  auto q = ParseQueryOption(R"({"filter":{"id":{"$in":["r1","r2","r3"]}},"sort":{"id":1},"withCount":true})");
  ASSERT_TRUE(q.has_value());
  auto n = FindManyDyn(*db, ctx, project, "items", *q, list);
  ASSERT_TRUE(n.has_value()) << n.error().Error();
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(list.Items().size(), 3u);
  auto maps = list.ToMaps();
  ASSERT_TRUE(maps.has_value());
  EXPECT_EQ((*maps)[0]["score"], json::Value(2.5));
  EXPECT_EQ((*maps)[0]["schema"]["a"], J(R"([1,"x"])"));
  // The false is present because "flag" is flagged with Always. An unflagged empty column such as
  // "name" would be missing from this map.
  EXPECT_EQ((*maps)[1]["flag"], json::Value(false));
  EXPECT_TRUE((*maps)[2]["schema"].is_null());
  // only the count is taken without body; the list stays as it was
  auto count_only = ParseQueryOption(R"({"filter":{"id":"r1"},"withCount":true,"withoutBody":true})");
  ASSERT_TRUE(count_only.has_value());
  n = FindManyDyn(*db, ctx, project, "items", *count_only, list);
  ASSERT_TRUE(n.has_value()) << n.error().Error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(list.Items().size(), 3u);
}

TEST_P(DynStore, PartialUpdateWritesOnlyWhatTheRowCarriesReplaceWritesAll) {
  auto type = EveryKind();
  DynRow row(type);
  ASSERT_TRUE(row.FillFromDocument(J(R"({"id":"r1","name":"a","n":5,"score":1.5,"flag":true,)"
                                     R"("due":"2024-01-01T00:00:00Z","schema":{"k":"v"}})"))
                  .has_value());
  auto u = UpdateTableDyn(*db, ctx, project, "items", row);
  ASSERT_TRUE(u.has_value()) << u.error().Error();
  ASSERT_TRUE(InsertDyn(*db, ctx, project, "items", row).has_value());
  // Kept to show later that an update leaves the insert time as it was, although the row used for
  // updating has none.
  json::Value created = Read(type, "r1").Get("createTime_default");

  DynRow patch(type);
  // Zero, false and null all empty their columns, so of the four members only "name" counts as
  // carried by the patch. With NonEmpty() the stored 5, true and {"k":"v"} must therefore survive.
  ASSERT_TRUE(patch.FillFromDocument(J(R"({"name":"b","n":0,"flag":false,"schema":null})")).has_value());
  auto n = UpdateDyn(*db, ctx, project, "items", json::Value("r1"), patch, Columns::NonEmpty());
  ASSERT_TRUE(n.has_value()) << n.error().Error();
  EXPECT_EQ(*n, 1);
  DynRow got = Read(type, "r1");
  EXPECT_EQ(got.Get("name"), json::Value("b"));
  EXPECT_EQ(got.Get("n"), json::Value(std::int64_t{5}));
  EXPECT_EQ(got.Get("score"), json::Value(1.5));
  EXPECT_EQ(got.Get("flag"), json::Value(true));
  EXPECT_EQ(got.Get("due").if_time()->UnixNano(), T("2024-01-01T00:00:00Z").UnixNano());
  EXPECT_EQ(got.Get("schema"), J(R"({"k":"v"})"));
  EXPECT_EQ(got.Get("createTime_default"), created);
  // named columns take the row's empty values: 0 and false are written
  n = UpdateDyn(*db, ctx, project, "items", json::Value("r1"), patch, Columns::NonEmptyAnd({"n", "flag"}));
  ASSERT_TRUE(n.has_value()) << n.error().Error();
  got = Read(type, "r1");
  EXPECT_TRUE(got.IsEmpty("n"));
  EXPECT_TRUE(got.IsEmpty("flag"));
  EXPECT_EQ(got.Get("score"), json::Value(1.5));

  // replace writes every column: empty ones become zero values and NULL
  DynRow whole(type);
  // Carries just two values. "score" and "due" still hold data from the first insert, so finding
  // them empty afterwards shows that the replacement reached columns the row leaves empty.
  ASSERT_TRUE(whole.FillFromDocument(J(R"({"id":"r1","name":"c"})")).has_value());
  auto r = ReplaceDyn(*db, ctx, project, "items", json::Value("r1"), whole);
  ASSERT_TRUE(r.has_value()) << r.error().Error();
  got = Read(type, "r1");
  EXPECT_EQ(got.Get("name"), json::Value("c"));
  for (const char* col : {"n", "score", "flag", "due", "schema"})
    EXPECT_TRUE(got.IsEmpty(col)) << GetParam() << " " << col;
}

TEST_P(DynStore, WiderTypeAddsColumnsAndKeepsRows) {
  auto narrow = std::make_shared<RowType>();
  ASSERT_TRUE(narrow->Add("ID", ValueKind::Text, Always(Col("id").Size(24).Primary())).has_value());
  ASSERT_TRUE(narrow->Add("NAME", ValueKind::Text, Col("name")).has_value());
  for (const char* id : {"a", "b"}) {
    DynRow row(narrow);
    ASSERT_TRUE(row.FillFromDocument(json::Value::Object({{"id", json::Value(id)}, {"name", json::Value(id)}}))
                    .has_value());
    // The table is created with the first row only; the second insert relies on it being there.
    if (std::string(id) == "a") {
      ASSERT_TRUE(UpdateTableDyn(*db, ctx, project, "items", row).has_value());
    }
    ASSERT_TRUE(InsertDyn(*db, ctx, project, "items", row).has_value());
  }

  // A copy is extended, so the narrow type keeps its two columns and can still be used at the end
  // to read from the widened table.
  auto wide = std::make_shared<RowType>(*narrow);
  ASSERT_TRUE(wide->Add("PIECES", ValueKind::Int, Always(Col("pieces", SqlType::Integer))).has_value());
  ASSERT_TRUE(wide->Add("ACTIVE", ValueKind::Bool, Always(Col("active", SqlType::Boolean))).has_value());
  ASSERT_TRUE(wide->Add("BIRTHDAY", ValueKind::OptTime, Col("birthday", SqlType::Time)).has_value());
  ASSERT_TRUE(wide->Add("TAGS", ValueKind::JsonObject, Always(Col("tags"))).has_value());
  ASSERT_TRUE(wide->Add("KIND", ValueKind::Text, Col("kind").Size(24).Index()).has_value());

  // a read with the wider type meets the missing columns and migrates
  DynRows rows(wide);
  auto q = ParseQueryOption(R"({"sort":{"id":1}})");
  ASSERT_TRUE(q.has_value());
  // No migration was asked for: the table still has two columns while the type wants seven. The
  // read has to add the missing five and then return the old rows with those columns empty.
  auto n = FindManyDyn(*db, ctx, project, "items", *q, rows);
  ASSERT_TRUE(n.has_value()) << GetParam() << ": " << n.error().Error();
  ASSERT_EQ(rows.Items().size(), 2u);
  for (const auto& r : rows.Items()) {
    EXPECT_EQ(r.Get("name"), r.Get("id"));
    for (const char* col : {"pieces", "active", "birthday", "tags", "kind"})
      EXPECT_TRUE(r.IsEmpty(col)) << GetParam() << " " << col;
  }
  // migrating again changes nothing and the new columns take values
  ASSERT_TRUE(UpdateTableDyn(*db, ctx, project, "items", DynRow(wide)).has_value());
  DynRow more(wide);
  ASSERT_TRUE(more.FillFromDocument(J(R"({"id":"c","name":"c","pieces":3,"active":true,)"
                                      R"("birthday":"2000-02-03T00:00:00Z","tags":{"t":1},"kind":"k"})"))
                  .has_value());
  ASSERT_TRUE(InsertDyn(*db, ctx, project, "items", more).has_value());
  DynRow got = Read(wide, "c");
  EXPECT_EQ(got.Get("pieces"), json::Value(std::int64_t{3}));
  EXPECT_EQ(got.Get("active"), json::Value(true));
  EXPECT_EQ(got.Get("tags"), J(R"({"t":1})"));
  EXPECT_EQ(got.Get("kind"), json::Value("k"));
  // Reading with the narrow type must still work after the table has grown, so code holding an
  // older definition is not broken by a newer one.
  EXPECT_EQ(Read(narrow, "a").Get("name"), json::Value("a"));
  EXPECT_EQ(Read(wide, "b").Get("name"), json::Value("b"));
}

// Runs every DynStore test once for each of the three dialects. The last argument names each
// instance after its dialect in place of a number, so a failure report shows which store it
// concerns.
INSTANTIATE_TEST_SUITE_P(Dialects, DynStore, testing::Values(kSqlite, kPostgres, kMySQL),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nb::service::reldb
