// Naming rules and the translation of query options into SQL text and bound
// values, per dialect.
#include <gtest/gtest.h>

#include "json/json.h"
#include "service/entitys/record_time.h"
#include "service/reldb/dialect.h"
#include "service/reldb/driver.h"
#include "service/reldb/query_option.h"
#include "service/reldb/statement.h"
#include "service/util/formatx/time_range.h"
#include "service/util/timex/timex.h"

namespace nb::service::reldb {
namespace {

// The values are compared as one JSON text, so a single string pins their order, their number and
// their kind: a bound 1 and a bound "1" give different texts.
std::string Args(const std::vector<json::Value>& a) { return *json::Marshal(json::Value::List(a)); }

// The UTC wall time of a local wall time, to the second.
std::string UtcText(const char* local) {
  namespace tx = service::util::timex;
  // The text is read in the zone of the machine, so expectations built through this helper are
  // computed for the zone the test runs in and hold in every zone, unlike a UTC text written into
  // the test.
  auto t = tx::ConvertStringToTime("{YYYY}-{MM}-{DD} {H}:{mm}:{ss}", local, tx::Zone::Local());
  EXPECT_TRUE(t.has_value()) << local;
  // Offset 0 makes RFC3339 print UTC. A text that did not parse falls back to the epoch, so the
  // helper still returns after the failure recorded above.
  std::string r = json::Time{t ? t->UnixNano() : 0, 0}.RFC3339();
  // Cuts "2024-03-04T05:06:07Z" into its first 10 characters and the 8 from index 11 on, which
  // skips the "T" and drops the zone: "2024-03-04 05:06:07".
  return r.substr(0, 10) + " " + r.substr(11, 8);
}

// An option that does not parse records a failure and comes back empty, so a loop over cases goes
// on to the next one instead of reading an absent value.
QueryOption Opt(const char* text) {
  auto q = ParseQueryOption(text);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? *q : QueryOption{};
}

// Runs a filter alone through queryFilter, with no time columns, filled columns or driving slot
// set on the statement. Finish then turns each "?" of the joined conditions into the dialect's
// placeholder; a filter that yields no condition gives an empty text.
SQL Where(std::string_view d, const char* filter) {
  QueryOption q;
  auto v = json::Parse(filter);
  EXPECT_TRUE(v.has_value()) << filter;
  q.Filter = *v->if_map();
  Stmt s{std::string(d)};
  queryFilter(s, q);
  return Finish(d, s.WhereClause());
}

// The row statement of FindMany over map rows.
SQL Rows(std::string_view d, QueryOption q) {
  // The option arrives by value, so the rewriting below stays in this copy and the caller can
  // translate the same option again. The select is built from project, filled here from the
  // client's Project without the empty key.
  q.project.clear();
  for (auto& [k, v] : q.Project)
    if (!k.empty()) q.project[k] = v;
  // Without a layout the two filters quote every key. With grouping the keys go on as written,
  // because one may be an aggregate: "max(time) as time" has to become max("time") AS "time", and
  // quoting it whole here would turn it into a single column name.
  if (q.GroupBy.empty()) {
    filterProject(d, nullptr, q.project);
    filterSort(d, nullptr, q.Sort);
  }
  Stmt s{std::string(d)};
  queryOptionFilter(s, q);
  queryOptionPage(s, q);
  return s.Select(QuoteTable(d, "p1", "t"));
}

// The store's time text is UTC wall time to the millisecond, whatever the
// time's own offset, and reads back as the same instant.
TEST(Dialect, TimeTextsToTheMillisecond) {
  // The second member of a time is its offset in seconds and must not move the text: the second
  // case prints 07:08:09 UTC despite its eight hours. Digits below the millisecond are cut, not
  // rounded, as .123456789 gives .123 and the largest time, .854775807, gives .854. One
  // millisecond before the epoch must borrow from the previous day rather than print a negative
  // fraction.
  const std::pair<json::Time, const char*> cases[] = {
      {json::Time{0, 0}, "1970-01-01 00:00:00.000"},
      {json::Time{1683356889123456789LL, 8 * 3600}, "2023-05-06 07:08:09.123"},
      {json::Time{-1'000'000, 0}, "1969-12-31 23:59:59.999"},
      {json::Time{INT64_MAX, -5 * 3600}, "2262-04-11 23:47:16.854"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(TimeText(t), text);
    auto back = ParseDBTime(text);
    // ASSERT ends the test here because the next line reads through back.
    ASSERT_TRUE(back) << text;
    // Equality holds only in milliseconds, since the text has already lost the finer digits.
    EXPECT_EQ(back->UnixMilli(), t.UnixMilli()) << text;
  }
}

// A time text past what a time holds is no time, never one wrapped into
// another instant: the readers keep it as text (the year-one zero time reads
// as empty), and a written one is refused.
TEST(Dialect, TimeTextsPastWhatATimeHolds) {
  // A time is a signed 64-bit count of nanoseconds from the epoch, which reaches from 1677-09-21
  // 00:12:43.145 to 2262-04-11 23:47:16.854. The whole second :43 therefore lies just below the
  // range and :17 just above it, while the neighbours :44 and :16 in the next loop still fit.
  for (const char* text : {"0001-01-01 00:00:00", "1677-09-21 00:12:43", "2262-04-11 23:47:17", "9999-12-31 23:59:59"})
    EXPECT_FALSE(ParseDBTime(text)) << text << " read as " << ParseDBTime(text)->RFC3339Nano();
  for (const char* text : {"1677-09-21 00:12:44", "2262-04-11 23:47:16"}) EXPECT_TRUE(ParseDBTime(text)) << text;
  for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59+08:00", "0001-01-01T00:00:00"}) {
    auto t = entitys::ParseRFC3339(text);
    EXPECT_FALSE(t) << text << " read as " << t->RFC3339Nano();
  }
  // A time inside the range must still be read; without this line a parser that refuses every text
  // would pass the loop above.
  EXPECT_TRUE(entitys::ParseRFC3339("2262-04-11T23:47:16Z"));
}

TEST(Dialect, Names) {
  // On SQLite the project is left out of the table name, so "user" stands alone there, while the
  // other two dialects put the project in front.
  EXPECT_EQ(GetTableName(kPostgres, "p1", "user"), "p1.user");
  EXPECT_EQ(GetTableName(kMySQL, "p1", "user"), "p1.user");
  EXPECT_EQ(GetTableName(kSqlite, "p1", "user"), "user");
  EXPECT_EQ(QuoteTable(kPostgres, "p1", "user"), "\"p1\".\"user\"");
  EXPECT_EQ(QuoteTable(kMySQL, "p1", "user"), "`p1`.`user`");

  // Surrounding quotes count as quoting only when the text between them is well formed. "`name`"
  // is kept, but "`a`b`" has a lone backtick inside, so the whole text is taken as a raw name and
  // all three of its backticks are doubled inside a new pair. On MySQL, double quotes around a
  // name are exchanged for backticks. A dialect that is not known leaves the name as it is.
  struct Case {
    std::string_view d;
    const char *in, *out;
  } cases[] = {
      {kMySQL, "name", "`name`"},        {kMySQL, "`name`", "`name`"},        {kMySQL, "\"name\"", "`name`"},
      {kMySQL, "a`b", "`a``b`"},         {kMySQL, "`a`b`", "```a``b```"},     {kPostgres, "name", "\"name\""},
      {kPostgres, "\"name\"", "\"name\""}, {kPostgres, "a\"b", "\"a\"\"b\""}, {kSqlite, "a\"b", "\"a\"\"b\""},
      {"other", "na\"me", "na\"me"},
  };
  for (const auto& c : cases) {
    std::string q = GetField(c.d, c.in);
    EXPECT_EQ(q, c.out) << c.d << " " << c.in;
    // Quoting must be idempotent because a name can meet it more than once: filterProject and
    // filterSort already quote the keys of map rows before the statement is built from them.
    EXPECT_EQ(GetField(c.d, q), q) << "quoting again changes nothing: " << c.in;
  }

  // The column is wrapped in the dialect's date formatting only when the value compared with it is
  // a time; the text value in the last check leaves the column bare.
  json::Value t(json::Time::FromUnixNano(0, false));
  EXPECT_EQ(GetFieldByValue(kPostgres, "t", t), "to_char(\"t\",'YYYY-MM-DD HH24:MI:SS')");
  EXPECT_EQ(GetFieldByValue(kMySQL, "t", t), "DATE_FORMAT(`t`,'%Y-%m-%d %H:%i:%s')");
  EXPECT_EQ(GetFieldByValue(kSqlite, "t", t), "strftime('%Y-%m-%d %H:%M:%S',\"t\")");
  EXPECT_EQ(GetFieldByValue(kPostgres, "t", json::Value("x")), "\"t\"");

  // The column made with Mem is not among the stored names, so "b" drops out and the order of the
  // others is kept.
  std::vector<entitys::Column> cols{entitys::Col("a"), entitys::Mem("b"), entitys::Col("c")};
  EXPECT_EQ(GetColumns(cols), (std::vector<std::string>{"a", "c"}));

  // Numbers print in the style of %g, with an exponent of at least two digits, but keep as many
  // digits as they need: 123456.5 has seven, where plain %g would stop at six.
  EXPECT_EQ(ValueText(json::Value(1e6)), "1e+06");
  EXPECT_EQ(ValueText(json::Value(2.5e-05)), "2.5e-05");
  EXPECT_EQ(ValueText(json::Value(123456.5)), "123456.5");
}

TEST(Filter, TextAndBoundValues) {
  // a feature column is read as JSON only where it holds an object
  auto objM = [](const std::string& c) {
    // A CASE without ELSE gives NULL, so a row whose column holds invalid JSON, or JSON that is no
    // object, yields NULL instead of an error. The type is asked in the inner CASE, reached only
    // once the text is known to be valid.
    return "CASE WHEN JSON_VALID(" + c + ") THEN CASE JSON_TYPE(" + c + ") WHEN 'OBJECT' THEN " + c + " END END";
  };
  // The same guard as for MySQL, except that SQLite names the type in lower case.
  auto objS = [](const std::string& c) {
    return "CASE WHEN json_valid(" + c + ") THEN CASE json_type(" + c + ") WHEN 'object' THEN " + c + " END END";
  };
  // The cast to json raises an error on text that is not JSON, so it is made only when the text
  // starts with "{" after leading spaces; other rows give NULL.
  auto objP = [](const std::string& c) { return "CASE WHEN ltrim(" + c + "::text) LIKE '{%' THEN " + c + "::json END"; };
  // Conditions come in the byte order of the keys, not as written: {"x":1,"s.k":[...]} puts s.k
  // first. For a dotted name MySQL and SQLite bind one path, "$.net.ip", while PostgreSQL binds a
  // value per step, so "net" and "ip" take $1 and $2 and the compared value is $3. PostgreSQL
  // reads members as text, so there true and 1 are bound as "true" and "1".
  struct Case {
    std::string_view d;
    const char* filter;
    std::string sql;
    const char* args;
  } cases[] = {
      {kMySQL, R"({"a":[1,2]})", "`a` in (?,?)", "[1,2]"},
      {kMySQL, R"({"a":[]})", "1 = 0", "[]"},
      {kSqlite, R"({"a":null})", "\"a\" IS NULL", "[]"},
      {kPostgres, R"({"a":{"$eq":null}})", "\"a\" = $1", "[null]"},
      {kPostgres, R"({"a":{"$ne":null}})", "\"a\" is not NULL", "[]"},
      {kPostgres, R"({"a":{"$ne":3}})", "\"a\" != $1", "[3]"},
      {kPostgres, R"({"a":{"$gte":1,"$lt":5}})", "\"a\" >= $1 AND \"a\" < $2", "[1,5]"},
      {kMySQL, R"({"settings.net.ip":"10.0.0.1"})", "JSON_EXTRACT(" + objM("`settings`") + ",?) = ?",
       R"(["$.net.ip","10.0.0.1"])"},
      {kPostgres, R"({"settings.net.ip":"10.0.0.1"})", "json_extract_path_text(" + objP("\"settings\"") + ",$1,$2) = $3",
       R"(["net","ip","10.0.0.1"])"},
      {kMySQL, R"({"s.k":true})", "JSON_EXTRACT(" + objM("`s`") + ",?) = true", R"(["$.k"])"},
      {kPostgres, R"({"s.k":true})", "json_extract_path_text(" + objP("\"s\"") + ",$1) = $2", R"(["k","true"])"},
      {kSqlite, R"({"x":1,"s.k":["a","b"]})",
       "(JSON_EXTRACT(" + objS("\"s\"") + ",?) = ? OR JSON_EXTRACT(" + objS("\"s\"") + ",?) = ?) AND \"x\" = ?",
       R"(["$.k","a","$.k","b",1])"},
      {kMySQL, R"({"$or":[{"a":1},{"b":2,"c":3}]})", "(`a` = ? OR (`b` = ? AND `c` = ?))", "[1,2,3]"},
      {kMySQL, R"({"$or":[]})", "", "[]"},
      {kMySQL, R"({"$or":[1,{}]})", "", "[]"},
      {kPostgres, R"({"$and":{"a":1,"b":null,"c":[1]}})", "(\"a\" = $1 AND \"b\" IS NULL AND \"c\" IN ($2))", "[1,1]"},
      {kSqlite, R"({"a":{"$regex":"^ab"}})", "\"a\" like ? ESCAPE '!'", R"(["ab%"])"},
      {kSqlite, R"({"a":{"$regex":"ab$"}})", "\"a\" like ? ESCAPE '!'", R"(["%ab"])"},
      {kSqlite, R"({"a":{"$regex":"ab"}})", "\"a\" like ? ESCAPE '!'", R"(["%ab%"])"},
      {kSqlite, R"({"a":{"$regex":"^ab$"}})", "\"a\" like ? ESCAPE '!'", R"(["ab$%"])"},
      {kSqlite, R"({"a":{"$regex":"^"}})", "\"a\" like ? ESCAPE '!'", R"(["%^%"])"},
      {kSqlite, R"({"a":{"$regex":""}})", "", "[]"},
      {kSqlite, R"({"a":{"$regex":5}})", "\"a\" like ? ESCAPE '!'", R"(["%5%"])"},
      {kPostgres, R"({"a.b":{"$gt":1}})", "\"a.b\" > $1", "[1]"},
      {kPostgres, R"({"a":{"$not":{"$in":["x"]}}})", "\"a\" NOT IN ($1)", R"(["x"])"},
      {kPostgres, R"({"a":{"$not":"x"}})", "\"a\" <> $1", R"(["x"])"},
      {kPostgres, R"({"a":{"$not":{"$regex":"^x"}}})", "\"a\" not like $1 ESCAPE '!'", R"(["x%"])"},
      {kPostgres, R"({"a":{"$exists":"yes"}})", "", "[]"},
      {kPostgres, R"({"a":{"$exists":false}})", "\"a\" is null", "[]"},
      {kPostgres, R"({"a":{"x":1}})", "\"a\" = $1", "[1]"},
      // empty exclusions exclude nothing; a single $in value stands for itself
      {kPostgres, R"({"a":{"$nin":[]}})", "", "[]"},
      {kPostgres, R"({"a":{"$nin":[1]}})", "\"a\" not in ($1)", "[1]"},
      {kPostgres, R"({"a":{"$not":[]}})", "", "[]"},
      {kPostgres, R"({"a":{"$not":{"$in":[]}}})", "", "[]"},
      {kPostgres, R"({"a":{"$in":"x"}})", "\"a\" in ($1)", R"(["x"])"},
      {kPostgres, R"({"a":{"$in":[]}})", "1 = 0", "[]"},
      // client text stays a quoted identifier or a bound value
      {kPostgres, R"({"a\" OR 1=1 --":"x' OR '1'='1"})", "\"a\"\" OR 1=1 --\" = $1", R"(["x' OR '1'='1"])"},
      {kMySQL, R"({"a` OR 1=1 #":1})", "`a`` OR 1=1 #` = ?", "[1]"},
      {kMySQL, R"({"x;DROP TABLE t":{"$gt":1}})", "`x;DROP TABLE t` > ?", "[1]"},
      {kPostgres, R"({"a?b":1})", "\"a?b\" = $1", "[1]"},
      {kMySQL, R"({"s.k') OR ('1'='1":1})", "JSON_EXTRACT(" + objM("`s`") + ",?) = ?", R"(["$.\"k') OR ('1'='1\"",1])"},
      {kSqlite, R"({"s.k[0]":1})", "JSON_EXTRACT(" + objS("\"s\"") + ",?) = ?", R"(["$.\"k[0]\"",1])"},
      {kSqlite, R"({"s.k\"":1})", "1 = 0", "[]"},
      {kPostgres, R"({"s.k'); --":1})", "json_extract_path_text(" + objP("\"s\"") + ",$1) = $2", R"(["k'); --","1"])"},
      // the other member tests read the same object
      {kMySQL, R"({"s.k":{"$regex":"^a"}})", "JSON_UNQUOTE(JSON_EXTRACT(" + objM("`s`") + ",?)) like ? ESCAPE '!'",
       R"(["$.k","a%"])"},
      {kPostgres, R"({"s.k":{"$exists":false}})", "json_extract_path_text(" + objP("\"s\"") + ",$1) IS NULL", R"(["k"])"},
      {kSqlite, R"({"s.k":{"$in":[]}})", "1 = 0", "[]"},
      {kSqlite, R"({"s.k":{"$in":[1]}})", "(JSON_EXTRACT(" + objS("\"s\"") + ",?) = ?)", R"(["$.k",1])"},
  };
  // An empty list means different things by side: in "$in" it becomes "1 = 0", which no row meets,
  // while in "$nin" or "$not" it adds no condition, so every row stays. A "$regex" becomes a LIKE
  // pattern by its anchors: "^ab" gives "ab%", "ab$" gives "%ab", and "ab" gives "%ab%".
  for (const auto& c : cases) {
    SQL s = Where(c.d, c.filter);
    EXPECT_EQ(s.text, c.sql) << c.d << " " << c.filter;
    // The values are checked apart from the text, which shows that a string such as x' OR '1'='1
    // arrives whole as a bound value and not as SQL.
    EXPECT_EQ(Args(s.args), c.args) << c.d << " " << c.filter;
  }
}

TEST(Filter, TimesUseTheColumnFormUnderOperatorsOnly) {
  json::Value t(json::Time::FromUnixNano(1'700'000'000'000'000'000, false));
  Stmt s{std::string(kMySQL)};
  // A key that is an operator formats the column to whole seconds and binds the time as text of
  // the same form. In the next call the key is the field's own name, which means plain equality:
  // the column stays bare and the value is still bound as a time.
  Operator(s, "t", "$gte", t);
  Operator(s, "t", "t", t);
  SQL q = Finish(kMySQL, s.WhereClause());
  EXPECT_EQ(q.text, "DATE_FORMAT(`t`,'%Y-%m-%d %H:%i:%s') >= ? AND `t` = ?");
  ASSERT_EQ(q.args.size(), 2u);
  // the text form of the column meets the same text form of the time
  EXPECT_EQ(q.args[0], json::Value("2023-11-14 22:13:20"));
  EXPECT_EQ(q.args[1].kind(), json::Kind::Time);
}

TEST(Filter, TextsThatNameNoTimeMeetTheTextFormOfTimeColumns) {
  Stmt s{std::string(kPostgres)};
  // Only "t" is declared a date-time column, so the text compared with "n" leaves that column
  // bare. For "t" the text form is used under the plain key as well as under operators, unlike a
  // bound time in the test above.
  s.time_columns = {"t"};
  Operator(s, "t", "t", json::Value("soon"));
  Operator(s, "t", "$gt", json::Value("later"));
  Operator(s, "n", "$eq", json::Value("name"));
  Operator(s, "t", "$lt", json::Value("2024-03-04 05:06:07"));
  SQL q = Finish(kPostgres, s.WhereClause());
  EXPECT_EQ(q.text,
            "to_char(\"t\",'YYYY-MM-DD HH24:MI:SS') = $1 AND to_char(\"t\",'YYYY-MM-DD HH24:MI:SS') > $2 AND "
            "\"n\" = $3 AND to_char(\"t\",'YYYY-MM-DD HH24:MI:SS') < $4");
  // a text that reads as a time names the local instant, bound as the
  // store's UTC text of it
  EXPECT_EQ(Args(q.args), "[\"soon\",\"later\",\"name\",\"" + UtcText("2024-03-04 05:06:07") + "\"]");
}

// Relative times are rewritten before translation: the fixed time names in
// every filtered read, the table's format columns too where it is given (and
// the fixed names then again, in the second pass).
TEST(Filter, RelativeTimesRewrittenBeforeTranslation) {
  // The expected window follows the clock: it runs from local 1 January of this year up to, but
  // not including, 1 January of the next, and both ends are bound as UTC text.
  const std::string year = service::util::formatx::TimeText(json::Time::Now()).substr(0, 4);
  const std::string next = std::to_string(std::stoi(year) + 1);
  const std::string window = "\"" + UtcText((year + "-01-01 00:00:00").c_str()) + "\",\"" +
                             UtcText((next + "-01-01 00:00:00").c_str()) + "\"";
  const std::string on = "to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS')";
  // No table columns are given here, so only the fixed name createTime is rewritten into a range;
  // the same word under "t" stays an ordinary text to compare with.
  SQL s = Where(kPostgres, R"({"createTime":"当前年","t":"当前年"})");
  EXPECT_EQ(s.text, on + " >= $1 AND " + on + " < $2 AND \"t\" = $3");
  EXPECT_EQ(Args(s.args), "[" + window + ",\"当前年\"]");

  // The three columns cover the three outcomes. D is rewritten because the table gives it a
  // format, S has an empty format and keeps its text, and createTime is rewritten by its fixed
  // name although its format is empty. Upper case sorts before lower case, hence the order D, S,
  // createTime in the expected text.
  QueryOption q;
  q.Filter = *json::Parse(R"({"D":"当前年","createTime":"当前年","S":"当前年"})")->if_map();
  json::Map columns =
      *json::Parse(R"({"D":{"format":"datetime"},"S":{"format":""},"createTime":{"format":""}})")->if_map();
  Stmt st{std::string(kPostgres)};
  st.time_columns = {"D", "createTime"};
  queryFilterTable(st, q, columns);
  SQL t = Finish(kPostgres, st.WhereClause());
  const std::string d = "to_char(\"D\",'YYYY-MM-DD HH24:MI:SS')";
  EXPECT_EQ(t.text, d + " >= $1 AND " + d + " < $2 AND \"S\" = $3 AND " + on + " >= $4 AND " + on + " < $5");
  EXPECT_EQ(Args(t.args), "[" + window + ",\"当前年\"," + window + "]");

  // a query carries one clock reading: both passes resolve against it
  QueryOption at;
  at.Filter = *json::Parse(R"({"D":"今天","createTime":"昨天"})")->if_map();
  // With the clock fixed at 15 May 2024, 10:20:30 local, D covers 15 May up to the 16th and
  // createTime 14 May up to the 15th. The time of day falls away, and the result does not depend
  // on the day the test runs.
  at.RangeNow = service::util::timex::MakeTime(2024, 5, 15, 10, 20, 30, 0, service::util::timex::Zone::Local());
  Stmt pinned{std::string(kPostgres)};
  pinned.time_columns = {"D", "createTime"};
  queryFilterTable(pinned, at, columns);
  SQL u = Finish(kPostgres, pinned.WhereClause());
  EXPECT_EQ(Args(u.args), "[\"" + UtcText("2024-05-15 00:00:00") + "\",\"" + UtcText("2024-05-16 00:00:00") + "\",\"" +
                              UtcText("2024-05-14 00:00:00") + "\",\"" + UtcText("2024-05-15 00:00:00") + "\"]");
}

TEST(Options, SelectGroupOrderPage) {
  // Paging and sorting drop what they cannot use: a sort direction of 2 is left out, a skip
  // without a limit is ignored, and a skip of -1 also discards the limit beside it. A limit of 0
  // is kept and reads no rows.
  struct Case {
    std::string_view d;
    const char* option;
    const char* sql;
  } cases[] = {
      {kMySQL, R"({"project":{"name":1,"nosuch":1,"":1}})", "SELECT `name`,`nosuch` FROM `p1`.`t`"},
      {kMySQL, R"({"sort":{"a":1,"b":2}})", "SELECT * FROM `p1`.`t` ORDER BY `a` asc"},
      {kPostgres, R"({"sort":{"a":-1}})", "SELECT * FROM \"p1\".\"t\" ORDER BY \"a\" desc"},
      {kSqlite, R"({"skip":10})", "SELECT * FROM \"t\""},
      {kSqlite, R"({"skip":10,"limit":5})", "SELECT * FROM \"t\" LIMIT 5 OFFSET 10"},
      {kSqlite, R"({"limit":0})", "SELECT * FROM \"t\" LIMIT 0"},
      {kSqlite, R"({"skip":-1,"limit":5})", "SELECT * FROM \"t\""},
      {kPostgres, R"({"groupFields":{"n":{"$count":"$id"}},"project":{"name":1}})",
       "SELECT count(\"id\") AS \"n\" FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupFields":{"n":{"$count":1}}})", "SELECT count(1) AS \"n\" FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupFields":{"total":{"$sum":"$qty"}}})", "SELECT sum(\"qty\") AS \"total\" FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupFields":{"total":{"any":{"$sum":"price*qty"}}}})",
       "SELECT sum(\"price\"*\"qty\") AS \"total\" FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupFields":{"total":{"any":{"$sum":"price;drop table t"}}}})",
       "SELECT * FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupFields":{"x\"y":{"$max":"$a"}}})", "SELECT max(\"a\") AS \"x\"\"y\" FROM \"p1\".\"t\""},
      {kMySQL, R"({"groupFields":{"x\\":{"$max":"$a"}}})", "SELECT max(`a`) AS `x\\` FROM `p1`.`t`"},
      {kPostgres, R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}}})",
       "SELECT to_char(\"createTime\",'YYYY-MM-DD') AS \"day\" FROM \"p1\".\"t\" GROUP BY \"day\" ORDER BY \"day\" asc"},
      {kPostgres,
       R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}},"sort":{"day":-1}})",
       "SELECT to_char(\"createTime\",'YYYY-MM-DD') AS \"day\" FROM \"p1\".\"t\" GROUP BY \"day\" ORDER BY \"day\" desc"},
      {kMySQL, R"({"groupBy":{"h":{"$hour":"$t"}}})",
       "SELECT DATE_FORMAT(`t`,'%H') AS `h` FROM `p1`.`t` GROUP BY `h` ORDER BY `h` asc"},
      {kSqlite, R"({"groupBy":{"w":{"$week":"$t"}}})",
       "SELECT strftime('%W',\"t\") AS \"w\" FROM \"t\" GROUP BY \"w\" ORDER BY \"w\" asc"},
      {kPostgres, R"({"groupBy":{"d":{"$dateToString":{"format":"%d","date":"$t"}}}})", "SELECT * FROM \"p1\".\"t\""},
      {kPostgres, R"({"groupBy":{"kind":"$type"}})",
       "SELECT \"type\" AS \"kind\" FROM \"p1\".\"t\" GROUP BY \"type\""},
      {kPostgres, R"({"groupBy":{"kind":""}})", "SELECT \"kind\" FROM \"p1\".\"t\" GROUP BY \"kind\""},
      {kPostgres, R"({"groupBy":{"k":""},"project":{"max(time) as time":1}})",
       "SELECT \"k\",max(\"time\") AS \"time\" FROM \"p1\".\"t\" GROUP BY \"k\""},
      {kPostgres, R"({"groupBy":{"k":""},"project":{"max(time);drop":1}})",
       "SELECT \"k\",\"max(time);drop\" FROM \"p1\".\"t\" GROUP BY \"k\""},
      {kPostgres, R"({"project":{"a\" FROM x; --":1},"sort":{"b\" desc; --":1}})",
       "SELECT \"a\"\" FROM x; --\" FROM \"p1\".\"t\" ORDER BY \"b\"\" desc; --\" asc"},
  };
  // A group computed from a date is ordered by its own output name, ascending unless the sort says
  // otherwise, while grouping by a plain column adds no order. An expression or date format that
  // is not accepted drops its item, and with nothing left the select falls back to "*".
  for (const auto& c : cases) {
    QueryOption q = Opt(c.option);
    SQL s = Rows(c.d, q);
    EXPECT_EQ(s.text, c.sql) << c.d << " " << c.option;
    // a second translation of the same option gives the same text
    EXPECT_EQ(Rows(c.d, q).text, s.text) << c.option;
  }
}

TEST(Options, RowLayoutDropsUnknownKeysAndCountsGroups) {
  std::vector<entitys::Column> layout{entitys::Col("id"), entitys::Col("name")};
  QueryOption q = Opt(R"({"project":{"name":1,"nosuch":1},"sort":{"nosuch":1,"name":-1}})");
  // With a layout, keys are checked against its columns and stay unquoted, which is why "name" is
  // still found under its plain spelling below, while "nosuch" is removed from both maps in place.
  filterProject(kMySQL, &layout, q.Project);
  filterSort(kMySQL, &layout, q.Sort);
  EXPECT_EQ(q.Project.size(), 1u);
  EXPECT_TRUE(q.Project.count("name"));
  EXPECT_EQ(q.Sort.size(), 1u);

  QueryOption g = Opt(R"({"groupBy":{"kind":"$type"},"filter":{"a":1}})");
  Stmt s{std::string(kPostgres)};
  // The paging step is not needed: this call alone fills the conditions and the group items that
  // Count reads.
  queryOptionFilter(s, g);
  // Counting directly beside GROUP BY would give one count per group, so the grouped select
  // becomes a subquery whose rows are counted. The table name is passed in already quoted.
  EXPECT_EQ(s.Count("\"t\"").text,
            "SELECT count(*) FROM (SELECT \"type\" AS \"kind\" FROM \"t\" WHERE \"a\" = $1 GROUP BY \"type\") nb_groups");
}

TEST(Options, DecodesQueryParameter) {
  auto q = ParseQueryOption(R"({"limit":10,"skip":0,"withCount":true,"filter":{"a":{"$in":[1]}},"sort":{"a":-1}})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Limit, 10);
  // A skip of 0 that was sent is a set value, distinct from a field that was not sent, such as
  // WithoutBody below, which holds nothing.
  EXPECT_EQ(q->Skip, 0);
  EXPECT_EQ(q->WithCount, true);
  EXPECT_FALSE(q->WithoutBody.has_value());
  EXPECT_EQ(q->Sort.at("a"), -1);
  // Writing the option back uses a fixed field order, not that of the input: sort comes before
  // filter here, and fields that were not set are left out.
  EXPECT_EQ(*json::Marshal(*q), R"({"limit":10,"skip":0,"sort":{"a":-1},"filter":{"a":{"$in":[1]}},"withCount":true})");
  // A field of the wrong kind refuses the whole option instead of being skipped, so a caller gets
  // no option that has silently lost its limit or filter.
  EXPECT_FALSE(ParseQueryOption(R"({"limit":"ten"})").has_value());
  EXPECT_FALSE(ParseQueryOption(R"({"filter":[1]})").has_value());
  EXPECT_FALSE(ParseQueryOption("{").has_value());
}

}  // namespace
}  // namespace nb::service::reldb
