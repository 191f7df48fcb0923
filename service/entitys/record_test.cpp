// The record mechanism: column lists, row JSON, store rows, time texts.
#include <gtest/gtest.h>

#include "service/entitys/general.h"
#include "service/entitys/record_time.h"
#include "service/entitys/user.h"
#include "service/entitys/zone_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::ScopedZone;

// Gives the time in its own offset, so comparing this text checks both the shown clock and the
// offset. The fraction of a second is not in it, which is why the nanoseconds are checked
// separately.
std::string wall(const json::Time& t) { return t.RFC3339(); }

// Parses every text under each zone of kZones. Any zone in that list other than UTC is held to the
// Shanghai column, so adding a zone with another offset needs another column here.
TEST(EntityRecordTime, ReadsShownWallClockInZone) {
  struct Case {
    const char* text;
    // Handed to ParseRecordTime; when true the local zone must have no effect, so both expected
    // columns are the same.
    bool utc;
    const char* shanghai;  // expected RFC 3339 under Asia/Shanghai
    const char* utc_zone;  // expected under UTC
  };
  // The row with +02:00 shows the rule best: the clock reads 07:08:09 in whichever zone applies,
  // and the two hours are not subtracted. Shortened texts fill in the first month and day, so
  // "2023" becomes 1 January at midnight.
  const Case cases[] = {
      {"2023-05-06", false, "2023-05-06T00:00:00+08:00", "2023-05-06T00:00:00Z"},
      {"2023-05-06T07:08:09Z", false, "2023-05-06T07:08:09+08:00", "2023-05-06T07:08:09Z"},
      {"2023-05-06 07:08:09", false, "2023-05-06T07:08:09+08:00", "2023-05-06T07:08:09Z"},
      {"2023-05-06T07:08:09+02:00", false, "2023-05-06T07:08:09+08:00", "2023-05-06T07:08:09Z"},
      {"2023-05-06T07:08:09.123+08:00", false, "2023-05-06T07:08:09+08:00", "2023-05-06T07:08:09Z"},
      {"2023-05-06T07:08:09.5Z", false, "2023-05-06T07:08:09+08:00", "2023-05-06T07:08:09Z"},
      {"2023", false, "2023-01-01T00:00:00+08:00", "2023-01-01T00:00:00Z"},
      {"2023-05", false, "2023-05-01T00:00:00+08:00", "2023-05-01T00:00:00Z"},
      {"2023-05-06 08:00:00", true, "2023-05-06T08:00:00Z", "2023-05-06T08:00:00Z"},
      {"2023-05-06T07:08:09Z", true, "2023-05-06T07:08:09Z", "2023-05-06T07:08:09Z"},
  };
  for (const char* zone : testing::kZones) {
    // Has to stay in scope for the whole inner loop, since the parses with utc=false depend on the
    // zone it sets.
    ScopedZone z(zone);
    for (const auto& c : cases) {
      auto t = ParseRecordTime(c.text, c.utc);
      ASSERT_TRUE(t) << zone << " " << c.text << ": " << t.error().Error();
      EXPECT_EQ(wall(*t), std::string(zone) == "UTC" ? c.utc_zone : c.shanghai) << zone << " " << c.text;
    }
  }
  ScopedZone z("Asia/Shanghai");
  auto t = ParseRecordTime("2023-05-06T07:08:09.5Z", false);
  ASSERT_TRUE(t);
  // A fraction in the text is kept in the value, even though the RFC 3339 text leaves it out: .5
  // is 500,000,000 nanoseconds.
  EXPECT_EQ(t->UnixNano() % 1'000'000'000, 500'000'000);
  EXPECT_EQ(t->UnixNano() / 1'000'000'000, 1683328089);  // 07:08:09 at +08:00
}

// The texts fail in different ways: no digits at all, a month or hour out of range, a day that
// February lacks, the wrong separator, and letters where the hour belongs. Just the "parsing time"
// part of the message is pinned, not its full wording.
TEST(EntityRecordTime, RefusesTextsNotFittingTheirPattern) {
  for (const char* text : {"tomorrow", "2023-13-06", "2023-02-30", "2023-05-06T25:00:00", "2023/05/06 07:08:09",
                           "2023-05-06Tab:08:09Z", "x"}) {
    auto t = ParseRecordTime(text, false);
    ASSERT_FALSE(t) << text;
    EXPECT_NE(t.error().Error().find("parsing time"), std::string::npos) << t.error().Error();
  }
}

TEST(EntityRecordTime, WritesRfc3339ToTheSecond) {
  // The .9 second is cut off and not rounded, so the text ends in :09 and not :10.
  json::Time t{1683328089'900'000'000LL, 8 * 3600};
  EXPECT_EQ(FormatRecordTime(t), "2023-05-06T07:08:09+08:00");
  // Changing the offset leaves the instant alone and moves the shown clock back eight hours, here
  // into the previous day.
  t.offset_sec = 0;
  EXPECT_EQ(FormatRecordTime(t), "2023-05-05T23:08:09Z");
  EXPECT_EQ(FormatRecordTime(OptTime{}), "");
}

TEST(EntityRecordDef, ColumnsFollowDeclarationOrderAndSkipMemoryFields) {
  auto cols = User::GetColumns();
  ASSERT_GE(cols.size(), 5u);
  // These checks go by position, so a stored column declared earlier in User shifts the indexes
  // that follow it.
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_TRUE(cols[0].primary);
  EXPECT_TRUE(cols[0].unique);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[1].name, "name");
  EXPECT_TRUE(cols[1].unique);
  EXPECT_EQ(cols[2].name, "password");
  EXPECT_EQ(cols[3].name, "isSuper");
  EXPECT_EQ(cols[3].type, SqlType::Boolean);
  EXPECT_EQ(cols[5].name, "tableSetting");  // rolesIds, roles ... are not stored
  for (const auto& c : cols) {
    EXPECT_NE(c.name, "roles");
    EXPECT_NE(c.name, "departmentIds");
  }
  // Looked up by name, so columns may be added around it without touching this check; the
  // assertion on end() guards the dereference after it.
  auto it = std::find_if(cols.begin(), cols.end(), [](const Column& c) { return c.name == "custom"; });
  ASSERT_NE(it, cols.end());
  EXPECT_EQ(it->type, SqlType::Jsonb);
  it = std::find_if(cols.begin(), cols.end(), [](const Column& c) { return c.name == "createTime"; });
  ASSERT_NE(it, cols.end());
  EXPECT_EQ(it->auto_time, AutoTime::OnCreate);
  EXPECT_FALSE(it->nullable);
}

// Empty members are left out of the row JSON, but an optional that holds a value counts as present
// even if that value is false. Unlike FormatRecordTime, this path keeps the fraction of a second,
// so the time survives the round trip exactly.
TEST(EntityRecordDef, RowJsonOmitsEmptyAndRoundTrips) {
  ScopedZone z("Asia/Shanghai");
  User u;
  u.ID = "u1";
  u.Name = "ann";
  u.IsSuper = false;  // present flag: written
  u.CreateTime = json::Time{1683328089'500'000'000LL, 8 * 3600};
  // A text that happens to contain JSON: it must come out as an escaped string and not as a nested
  // list.
  u.Permission = "[\"a\"]";
  auto text = json::Marshal(u);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"u1","name":"ann","isSuper":false,"permission":"[\"a\"]","createTime":"2023-05-06T07:08:09.5+08:00"})");
  User back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.ID, "u1");
  // Compared with an optional holding false, because an absent flag would also be "not true" and
  // must be told apart.
  EXPECT_EQ(back.IsSuper, std::optional<bool>(false));
  ASSERT_TRUE(back.CreateTime);
  EXPECT_EQ(back.CreateTime->UnixNano(), u.CreateTime->UnixNano());
  EXPECT_FALSE(back.Email);

  UserRole link;
  auto lt = json::Marshal(link);
  ASSERT_TRUE(lt);
  EXPECT_EQ(*lt, R"({"ID":0})");  // the automatic id is always written
}

TEST(EntityRecordDef, DecodingMatchesKeysWithoutCaseAndChecksKinds) {
  UserSchema s;
  // Covers keys in other letter case, a key the record does not know, which is skipped without an
  // error, and a free-form object.
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"x","NAME":"n","unknown":1,"pagesetting":{"a":1}})", s));
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.Name, "n");
  ASSERT_TRUE(s.PageSetting.is_map_kind());
  // Numbers inside a free-form value are read as Float64, even when written as whole numbers.
  EXPECT_EQ(s.PageSetting.find("a")->kind(), json::Kind::Float64);
  UserSchema bad;
  // Each wrong kind must fail the decoding: a text for an object, for a flag and for a list.
  EXPECT_FALSE(json::Unmarshal(R"({"pageSetting":"text"})", bad));
  EXPECT_FALSE(json::Unmarshal(R"({"isSuper":"yes"})", bad));
  EXPECT_FALSE(json::Unmarshal(R"({"rolesIds":"a"})", bad));
}

TEST(EntityRecordDef, ValueRowsCarryStoredColumnsOnly) {
  Dept d;
  d.ID = "d1";
  d.Name = "ops";
  d.ModifyTime = json::Time{1'000'000'000, 0};
  d.Users.push_back(User{});
  // The row has a key for every stored column, empty or not, unlike the row JSON. An absent
  // optional becomes null while an empty plain text stays "", and a time stays a Time value
  // instead of turning into text.
  auto row = d.ToValueRow();
  EXPECT_EQ(row.size(), Dept::GetColumns().size());
  EXPECT_EQ(row.at("id"), json::Value("d1"));
  EXPECT_TRUE(row.at("fullName").is_null());
  EXPECT_EQ(row.at("parent"), json::Value(""));
  EXPECT_EQ(row.at("modifyTime").kind(), json::Kind::Time);
  EXPECT_FALSE(row.contains("users"));

  Dept back;
  ASSERT_TRUE(back.FromValueRow(row));
  EXPECT_EQ(back.ID, "d1");
  // Null in the row reads back as absent, not as an empty text.
  EXPECT_FALSE(back.FullName);
  ASSERT_TRUE(back.ModifyTime);
  EXPECT_EQ(back.ModifyTime->UnixNano(), 1'000'000'000);

  User u;
  // A row may also carry looser kinds than ToValueRow produces: 1 for a flag and a text for a
  // time.
  json::Map store{{"id", json::Value("u")}, {"isSuper", json::Value(std::int64_t{1})},
                  {"createTime", json::Value("2023-05-06T07:08:09Z")}};
  ASSERT_TRUE(u.FromValueRow(store));
  EXPECT_EQ(u.IsSuper, std::optional<bool>(true));
  ASSERT_TRUE(u.CreateTime);
  // Here the Z is honoured, so 07:08:09Z is 1683356889. ParseRecordTime under Asia/Shanghai would
  // give 1683328089 for the same text, 28800 seconds less.
  EXPECT_EQ(u.CreateTime->UnixNano(), 1683356889LL * 1'000'000'000);
  json::Map broken{{"expireUse", json::Value("many")}};
  EXPECT_FALSE(u.FromValueRow(broken));
}

// A record with a member of every kind the encoders know, so each member is
// read and written at its own place in the record.
struct Sample : RowBase<Sample> {
  std::string ID;
  bool Flag = false;
  std::int64_t Count = 0;
  int Small = 0;
  double Ratio = 0;
  json::Time At;
  json::Value Extra;
  OptStr Note;
  OptBool Seen;
  OptInt Limit;
  OptNum Score;
  OptTime Due;
  Strings Tags;
  OptStrings Ids;
  std::map<std::string, std::int64_t> Rules;
  std::shared_ptr<GeneralTable> Table;
  GeneralTable Owner;
  static std::string TableName() { return "sample"; }
  static const RecordDef<Sample>& Def();
};
// The order of this list sets both the column order and the key order in JSON. Members added with
// Col become columns; those added with Mem or J appear in JSON but not in store rows.
NB_RECORD_DEF(Sample, .F(&S::ID, Col("id").Primary())
                          .F(&S::Flag, Col("flag", SqlType::Boolean))
                          .F(&S::Count, Col("count", SqlType::Integer))
                          .F(&S::Small, Col("small", SqlType::Integer).Size(32))
                          .F(&S::Ratio, Col("ratio", SqlType::Number))
                          .F(&S::At, Col("at", SqlType::Time))
                          .F(&S::Extra, Col("extra", SqlType::Jsonb))
                          .F(&S::Note, Col("note"))
                          .F(&S::Seen, Col("seen", SqlType::Boolean))
                          .F(&S::Limit, Col("limit", SqlType::Integer))
                          .F(&S::Score, Col("score", SqlType::Number))
                          .F(&S::Due, Col("due", SqlType::Time))
                          .F(&S::Tags, Mem("tags"))
                          .J(&S::Ids, "ids", true)
                          .F(&S::Rules, Mem("rules"))
                          .F(&S::Table, Mem("table"))
                          .F(&S::Owner, Mem("owner")))

TEST(EntityRecordDef, EveryMemberKindRoundTripsThroughJsonAndValueRows) {
  const auto& cols = Sample::GetColumns();
  EXPECT_EQ(&cols, &Sample::GetColumns());  // one list per record type
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "flag", "count", "small", "ratio", "at", "extra", "note", "seen",
                                             "limit", "score", "due"}));

  // Holds present but empty values ("", false, 0) beside a null list, and its keys follow the
  // definition. Encoding must give back this exact text, so a new member of Sample has to be added
  // here in its place.
  const std::string text =
      R"({"id":"s1","flag":true,"count":-42,"small":-7,"ratio":0.25,"at":"2023-05-06T07:08:09Z",)"
      R"("extra":{"k":[1]},"note":"","seen":false,"limit":0,"score":1.5,"due":"2024-02-29T00:00:00Z",)"
      R"("tags":["a","b"],"ids":null,"rules":{"x":2},"table":{"id":"t","title":"T"},"owner":{"id":"o","title":""}})";
  Sample s;
  ASSERT_TRUE(json::Unmarshal(text, s));
  EXPECT_EQ(s.ID, "s1");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Count, -42);
  EXPECT_EQ(s.Small, -7);
  EXPECT_EQ(s.Ratio, 0.25);
  EXPECT_EQ(s.At.UnixNano(), 1683356889LL * 1'000'000'000);
  EXPECT_EQ(s.Note, std::optional<std::string>(""));
  EXPECT_EQ(s.Seen, std::optional<bool>(false));
  EXPECT_EQ(s.Limit, std::optional<std::int64_t>(0));
  EXPECT_EQ(s.Tags, (Strings{"a", "b"}));
  // Null reads as an absent list, and the encoder writes it back as null instead of dropping the
  // key.
  EXPECT_FALSE(s.Ids);
  EXPECT_EQ(s.Rules.at("x"), 2);
  ASSERT_TRUE(s.Table);
  EXPECT_EQ(s.Table->Title, "T");
  EXPECT_EQ(s.Owner.ID, "o");
  auto again = json::Marshal(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text);

  auto row = s.ToValueRow();
  EXPECT_EQ(row.size(), cols.size());
  EXPECT_EQ(row.at("count"), json::Value(std::int64_t{-42}));
  EXPECT_EQ(row.at("small").get_int(), std::optional<std::int64_t>(-7));
  EXPECT_EQ(row.at("at").kind(), json::Kind::Time);
  EXPECT_TRUE(row.at("extra").is_map_kind());
  EXPECT_EQ(row.at("note"), json::Value(""));
  Sample back;
  ASSERT_TRUE(back.FromValueRow(row));
  // Store rows do not carry these members, so they are copied by hand before the texts are
  // compared. Ids needs no copy, being absent on both sides.
  back.Tags = s.Tags;
  back.Rules = s.Rules;
  back.Table = s.Table;
  back.Owner = s.Owner;
  auto back_text = json::Marshal(back);
  ASSERT_TRUE(back_text);
  EXPECT_EQ(*back_text, text);

  Sample bad;
  auto err = json::Unmarshal(R"({"at":5})", bad);
  ASSERT_FALSE(err);
  // The message names the kind found and the kind wanted; 5 is reported as float64 because that is
  // how a JSON number is decoded.
  EXPECT_EQ(err.error().Error(), "json: cannot unmarshal float64 into a time");
  err = json::Unmarshal(R"({"tags":"a"})", bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Error(), "json: cannot unmarshal string into a list");
  err = json::Unmarshal(R"({"rules":[1]})", bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Error(), "json: cannot unmarshal list into an object");
}

// A record written in order with extra members set on it reads as its
// built Value with the extras set and then encoded: keys in order, nested
// records too, an extra in place of the record's own member, the last of
// equal extras, a raw extra as its text, extras as they are (whole numbers
// not turned into doubles).
TEST(EntityRecordDef, WrittenWithExtrasItIsItsValueWithThemSet) {
  Sample s;
  s.ID = "s1";
  // This is 2^53 + 1, which a double cannot hold; a detour through one would print
  // 9007199254740992.
  s.Count = 9007199254740993;
  s.Small = -7;
  s.Ratio = 0.1;
  s.Extra = json::Value::Object({{"z", json::Value(std::int64_t{3})}, {"a", json::Value::NumberText("1.50")}});
  // The byte 0xff is not valid UTF-8, so both ways of encoding must treat it alike.
  s.Note = "bad\xff";
  s.Seen = false;
  s.Tags = {"b", "a"};
  s.Rules = {{"y", 2}, {"x", 1}};
  s.Table = std::make_shared<GeneralTable>();
  s.Table->ID = "t";
  s.Owner.Title = "o";
  // ExtraMember takes pointers to these values and to raw, so they must outlive the cases.
  const json::Value big(std::int64_t{9007199254740993}), first("first"), second("second");
  const std::string raw = R"({"k":[1,2.5]})";  // a text as written
  struct Case {
    const char* what;
    std::vector<ExtraMember> extras;
  };
  const Case cases[] = {
      {"no extras", {}},
      {"an extra in a member's place", {{.key = "count", .value = &big}}},
      {"extras before, between and after the members",
       {{.key = "zz", .value = &first}, {.key = "a", .value = &big}, {.key = "limit", .raw = &raw}}},
      {"the last of equal extras", {{.key = "note", .value = &first}, {.key = "note", .value = &second}}},
      {"the last of equal extras given apart, out of order",
       {{.key = "zz", .value = &second}, {.key = "count", .value = &first}, {.key = "a", .raw = &raw},
        {.key = "zz", .value = &big}, {.key = "count", .value = &second}, {.key = "zz", .value = &first}}},
      {"an extra for an empty member", {{.key = "due", .value = &first}, {.key = "ids", .value = &second}}},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, because the extras are written into it.
    auto built = json::ToValue(s);
    ASSERT_TRUE(built) << c.what;
    // Later assignments overwrite earlier ones, which defines "last wins": in the out-of-order
    // case count ends as "second" and zz as "first". A raw extra is parsed first so that it can be
    // set in the map.
    for (const auto& e : c.extras) (*built->if_map())[std::string(e.key)] = e.raw ? *json::Parse(*e.raw) : *e.value;
    std::string text;
    json::Writer w(text, json::Writer::AsReadBack{});
    Sample::Def().MarshalWith(s, w, c.extras);
    ASSERT_FALSE(w.failed()) << c.what;
    EXPECT_EQ(text, *json::MarshalValue(*built)) << c.what;
  }
}

TEST(EntityRowID, RendersEachKind) {
  struct Case {
    json::Value v;
    const char* want;
  };
  // Whole doubles lose their decimal point and 1e21 is written out without an exponent. 0.1f shows
  // the digits it gains when widened to a double. Null, lists, objects and number texts give the
  // empty text.
  const Case cases[] = {
      {json::Value(std::int64_t{7}), "7"},
      {json::Value(7.0), "7"},
      {json::Value(12.0), "12"},
      {json::Value(1.5), "1.5"},
      {json::Value(0.1f), "0.10000000149011612"},
      {json::Value(1e21), "1000000000000000000000"},
      {json::Value(std::uint8_t{9}), "9"},
      {json::Value(true), "true"},
      {json::Value("abc"), "abc"},
      {json::Value(), ""},
      {json::Value::List({json::Value(1.0)}), ""},
      {json::Value::Object({{"a", json::Value(1.0)}}), ""},
      {json::Value::NumberText("5"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toString(c.v), c.want) << json::ToDisplayString(c.v);
}

// Six significant digits mark the switch to an exponent: 123456 is written out, 1500000 becomes
// 1.5e+06. At the small end 0.0001 stays plain and 0.00001 does not. toString differs, as it
// writes 1e21 in full.
TEST(EntityNumberText, DefaultFloatText) {
  EXPECT_EQ(FormatFloatG(12), "12");
  EXPECT_EQ(FormatFloatG(0.5), "0.5");
  EXPECT_EQ(FormatFloatG(1500000), "1.5e+06");
  EXPECT_EQ(FormatFloatG(2000000), "2e+06");
  EXPECT_EQ(FormatFloatG(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatG(123456), "123456");
  EXPECT_EQ(FormatFloatG(0.0001), "0.0001");
}

}  // namespace
}  // namespace nb::service::entitys
