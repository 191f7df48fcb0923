/*
 * Checks how id conditions and lists of alternatives are folded into a JSON filter, and how tag
 * names are gathered per table row. The filter tests are mostly tables of cases: J parses the
 * input, the function under test changes that Value in place, and Text turns it back into JSON so
 * the whole filter is compared as one string. The tag test instead runs a series of calls on one
 * map, so its later steps depend on the entries left by the earlier ones.
 */
#include "pkg/utils/relate_query.h"

#include <gtest/gtest.h>

namespace nb::pkg::utils {
namespace {

using json::Value;

// Empty text stands for an absent filter and gives a default Value, which the cases keep apart
// from "{}". Text that does not parse marks the test as failed but still yields a default Value,
// so the remaining cases run.
Value J(std::string_view text) {
  if (text.empty()) return Value();
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The wanted strings rely on sorted keys: a "$and" added to a filter that already holds "name" is
// expected ahead of it.
std::string Text(const Value& v) { return *json::MarshalValue(v); }

TEST(RelateFieldQueryToIDQuery, MergesIdCondition) {
  struct Case {
    const char* filter;  // empty: no filter
    const char* merge;
    const char* op;
    std::vector<std::string> ids;
    const char* want;
  };
  // An existing "id" is kept, moved into "$and": {"id":7} merged with "or" ends up with 7 under
  // "$and" and the new ids under "$or". A "$and" or "$or" that is a map first becomes a
  // one-element list. An unknown merge word adds no condition, yet an absent filter still comes
  // out as "{}".
  const Case cases[] = {
      {R"({"name":"x"})", "and", "$in", {"1", "2"}, R"({"$and":[{"id":{"$in":["1","2"]}}],"name":"x"})"},
      {R"({"id":7,"$and":[{"a":1}]})", "and", "$in", {"1"}, R"({"$and":[{"a":1},{"id":7},{"id":{"$in":["1"]}}]})"},
      {R"({"id":7})", "or", "$in", {"1"}, R"({"$and":[{"id":7}],"$or":[{"id":{"$in":["1"]}}]})"},
      {R"({"id":7})", "orInAnd", "$in", {"1"}, R"({"$and":[{"id":7}],"$or":[{"id":{"$in":["1"]}}]})"},
      {R"({"$or":[{"a":1}]})", "or", "$nin", {"2"}, R"({"$or":[{"a":1},{"id":{"$nin":["2"]}}]})"},
      {R"({"$and":{"a":1}})", "and", "$in", {"1"}, R"({"$and":[{"a":1},{"id":{"$in":["1"]}}]})"},
      {R"({"$or":{"a":1}})", "or", "$in", {"1"}, R"({"$or":[{"a":1},{"id":{"$in":["1"]}}]})"},
      {"", "and", "$in", {}, R"({"$and":[{"id":{"$in":[]}}]})"},
      {R"({"a":1})", "xor", "$in", {"1"}, R"({"a":1})"},
      {"", "xor", "$in", {"1"}, "{}"},
  };
  for (const auto& c : cases) {
    Value filter = J(c.filter);
    RelateFieldQueryToIDQuery(filter, c.merge, c.op, c.ids);
    EXPECT_EQ(Text(filter), c.want) << c.filter << " " << c.merge;
  }
}

TEST(RelateFieldQueryToIDQuery, IdsAreAListOfTexts) {
  Value filter;
  RelateFieldQueryToIDQuery(filter, "and", "$in", {"u1"});
  // Follows the first "$and" element down to its id condition, to compare the list as a value and
  // not as JSON text.
  const Value& ids = *(*filter.find("$and"))[0].find("id")->find("$in");
  EXPECT_EQ(ids, Value::StringList({"u1"}));
  // The filter began as a default Value, so the call itself must have made it a map.
  EXPECT_TRUE(filter.is_plain_map());
}

TEST(RelateFieldQueryToIDQueryOrInAnd, AddsAlternative) {
  // Here "$or" goes beside the other entries, without a "$and" around it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1})", R"({"$or":[{"id":{"$in":["1"]}}],"a":1})"},
      {R"({"$or":[{"b":2}]})", R"({"$or":[{"b":2},{"id":{"$in":["1"]}}]})"},
      {R"({"$or":{"b":2}})", R"({"$or":[{"b":2},{"id":{"$in":["1"]}}]})"},
  };
  for (const auto& [in, want] : cases) {
    Value m = J(in);
    RelateFieldQueryToIDQueryOrInAnd(m, "$in", {"1"});
    EXPECT_EQ(Text(m), want) << in;
  }
}

TEST(RelateFieldQueryToTableDataQuery, AlternativesLists) {
  json::Array orList{J(R"({"id":[1]})")};
  using Fn = void (*)(Value&, const json::Array&);
  struct Case {
    const char* name;
    // The functions share one signature, so a single table can run four of them against the same
    // orList.
    Fn fn;
    const char* filter;
    const char* want;
  };
  // With an existing "$or" of b=2, the plain form demands both lists by placing each in "$and",
  // while the dept form widens the one list to b=2 or the id condition. An empty filter also
  // splits them: dept or leaves it empty, the others tried on it add the list.
  const Case cases[] = {
      {"or, empty filter", RelateFieldQueryToTableDataQueryOr, "{}", R"({"$or":[{"id":[1]}]})"},
      {"or, absent filter", RelateFieldQueryToTableDataQueryOr, "", R"({"$or":[{"id":[1]}]})"},
      {"or, other entries", RelateFieldQueryToTableDataQueryOr, R"({"a":1})",
       R"({"$and":[{"$or":[{"id":[1]}]}],"a":1})"},
      {"or, existing or", RelateFieldQueryToTableDataQueryOr, R"({"$or":[{"b":2}]})",
       R"({"$and":[{"$or":[{"b":2}]},{"$or":[{"id":[1]}]}]})"},
      {"or, existing or and and", RelateFieldQueryToTableDataQueryOr, R"({"$or":[{"b":2}],"$and":[{"c":3}]})",
       R"({"$and":[{"c":3},{"$or":[{"b":2}]},{"$or":[{"id":[1]}]}]})"},
      {"or, existing or as a map", RelateFieldQueryToTableDataQueryOr, R"({"$or":{"b":2}})",
       R"({"$and":[{"$or":[{"b":2}]},{"$or":[{"id":[1]}]}]})"},
      {"dept or, empty filter", RelateFieldQueryToTableDataQueryDeptOr, "{}", "{}"},
      {"dept or, existing or", RelateFieldQueryToTableDataQueryDeptOr, R"({"$or":[{"b":2}]})",
       R"({"$or":[{"b":2},{"id":[1]}]})"},
      {"dept or, other entries", RelateFieldQueryToTableDataQueryDeptOr, R"({"a":1})",
       R"({"$and":[{"$or":[{"id":[1]}]}],"a":1})"},
      {"dept and, empty filter", RelateFieldQueryToTableDataQueryDeptAnd, "{}", R"({"$and":[{"$or":[{"id":[1]}]}]})"},
      {"dept and, and as a map", RelateFieldQueryToTableDataQueryDeptAnd, R"({"$and":{"a":1}})",
       R"({"$and":[{"a":1},{"$or":[{"id":[1]}]}]})"},
      {"dept or in and, no or", RelateFieldQueryToTableDataQueryDeptOrInAnd, R"({"a":1})",
       R"({"$or":[{"id":[1]}],"a":1})"},
      {"dept or in and, existing or", RelateFieldQueryToTableDataQueryDeptOrInAnd, R"({"$or":[{"b":2}]})",
       R"({"$or":[{"b":2},{"id":[1]}]})"},
  };
  for (const auto& c : cases) {
    Value filter = J(c.filter);
    c.fn(filter, orList);
    EXPECT_EQ(Text(filter), c.want) << c.name;
  }
}

TEST(MergeDataQueryTagMap, CollectsTagsPerRow) {
  std::map<std::string, DataQueryMapWebsocketMap> m;
  MergeDataQueryTagMap("t1", Value(5.0), "temp", m);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(m.contains("t1|5"));
  EXPECT_EQ(*json::Marshal(m.at("t1|5")), R"({"tags":{"temp":true},"allTag":false})");

  // The integer 5 and the double 5.0 give the same key, "t1|5", so "hum" joins "temp" in one
  // entry.
  MergeDataQueryTagMap("t1", Value(5), "hum", m);
  EXPECT_EQ(*json::Marshal(m.at("t1|5")), R"({"tags":{"hum":true,"temp":true},"allTag":false})");

  // An entry without a tag set shows null tags; the merge that follows must create the set and
  // leave allTag true.
  m["t2|r"] = DataQueryMapWebsocketMap{std::nullopt, true};
  EXPECT_EQ(*json::Marshal(m.at("t2|r")), R"({"tags":null,"allTag":true})");
  MergeDataQueryTagMap("t2", Value("r"), "hum", m);
  EXPECT_EQ(*json::Marshal(m.at("t2|r")), R"({"tags":{"hum":true},"allTag":true})");

  // An empty first argument or a null value adds no entry, so the size stays at 2.
  MergeDataQueryTagMap("", Value("r"), "x", m);
  MergeDataQueryTagMap("t3", Value(), "x", m);
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace nb::pkg::utils
