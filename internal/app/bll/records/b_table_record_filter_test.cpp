// The asset record list's filter rewriting against fake neighbours, and its
// in-memory stage (realtime and online filters, page) over given row states.

#include "internal/app/bll/records/detail/b_table_record_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace nb::internal::app::bll::record_filter {
namespace {

using service::reldb::QueryOption;

// The filters over whole records, as the listing applies them: each record's
// key and state by "tableId|rowId", then the kept records in page order.
errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> handleQueryResult(
    std::optional<bool> online, std::vector<json::Map> records, const std::map<std::string, json::Value>& params,
    const json::Map& page, std::int64_t count, const std::map<std::string, model::TableRecord::RowState>& states,
    std::int64_t nowMilli) {
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  // With no filter the page is ignored too: 40 and all the records come back even when the page
  // says limit 1. TableRecord::query fills the page only when realtime filters exist, so without
  // them the store has already cut it.
  if (params.empty() && !online) return Out{count, std::move(records)};
  std::vector<std::optional<std::pair<std::string, std::string>>> keys;
  keys.reserve(records.size());
  // All keys are built before any pointer to one is taken, as a vector still growing could move
  // its elements. A record whose key cannot be read ends the whole call with that error.
  for (const auto& rec : records) {
    auto key = RecordKey(rec);
    NB_TRY(key);
    keys.push_back(std::move(*key));
  }
  std::vector<Listed> listed(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A record without a key keeps its default entry, so positions in listed still match positions
    // in records.
    if (!keys[i]) continue;
    listed[i].key = &*keys[i];
    // The state is borrowed from the caller's map, and a row missing there simply has none. The
    // bar joins table and row just as KeyOf does in the listing.
    if (auto st = states.find(keys[i]->first + "|" + keys[i]->second); st != states.end()) listed[i].state = &st->second;
  }
  auto kept = KeptPositions(online, listed, params, page, count, nowMilli);
  NB_TRY(kept);
  std::vector<json::Map> out;
  out.reserve(kept->second.size());
  // The positions index the records as they were passed in. Each record is moved out, so this
  // relies on no position coming twice.
  for (std::size_t i : kept->second) out.push_back(std::move(records[i]));
  return Out{kept->first, std::move(out)};
}


// A text that does not parse is reported without stopping the test, and a default value is
// returned in its place.
json::Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}
// A value that cannot be marshalled becomes "?", which no expected text here equals, so the
// comparison fails visibly.
std::string Text(const json::Value& v) { return json::MarshalValue(v).value_or("?"); }

Scope Entries(const std::string& text) {
  Scope out;
  // The parsed value needs a name: looping over the list inside a temporary would read it after
  // its destruction.
  const json::Value list = J(text);
  for (const auto& e : *list.if_list()) {
    service::entitys::FilterTableAndData f;
    f.TableId = *e.find("tableId")->if_string();
    // "data" and "all" are both optional, and a field left out keeps the entity's default. The
    // department answer below uses one of each: t1 with rows, t2 with "all".
    if (const json::Value* d = e.find("data")) f.Data = *d;
    if (const json::Value* a = e.find("all")) f.All = *a->if_bool();
    out.push_back(std::move(f));
  }
  return out;
}

// Neighbours answering from fixed tables, recording what they were asked.
struct Fakes {
  std::vector<std::string> asked;
  // The functions capture this and append to asked, so the Fakes object must outlive the
  // Neighbours it makes.
  Neighbours Make() {
    Neighbours n;
    n.Users = [this](const std::vector<std::string>& ids) -> errors::Result<Scope> {
      std::string all;
      for (const auto& i : ids) all += (all.empty() ? "" : ",") + i;
      asked.push_back("users " + all);
      // Three outcomes are told apart: u1 is granted row R1 of table T, "broken" fails like a
      // store error, and other users get an empty scope, which turns the whole rewriting into an
      // empty answer.
      if (ids == std::vector<std::string>{"u1"}) return Entries(R"([{"tableId":"T","data":["R1"]}])");
      if (ids == std::vector<std::string>{"broken"}) return errors::Err(errors::New("store down"));
      return Scope{};
    };
    n.Depts = [this](const std::string& table, const json::Array& ids) -> errors::Result<Scope> {
      asked.push_back("depts " + table + " " + Text(json::Value::List(ids)));
      // t1 names two rows and becomes a condition on table and row, while t2 is granted whole and
      // becomes a condition on the table alone.
      return Entries(R"([{"tableId":"t1","data":["r1","r2"]},{"tableId":"t2","all":true}])");
    };
    n.Children = [this](const std::string& table, const json::Array& ids) -> errors::Result<Scope> {
      asked.push_back("children " + table + " " + Text(json::Value::List(ids)));
      return Entries(R"([{"tableId":"C","data":["c1"]}])");
    };
    n.Focus = [this](const json::Value& focus) -> errors::Result<json::Array> {
      asked.push_back("focus " + Text(focus));
      // Just the boolean true finds a followed row. The empty list for false makes Rewrite answer
      // that nothing can match.
      if (focus == json::Value(true)) return *J(R"([{"tableInfo":"T","tableData":"R1"}])").if_list();
      return json::Array{};
    };
    return n;
  }
};

struct Case {
  const char* name;
  const char* filter;
  const char* want;        // the rewritten filter; "" for an empty answer
  const char* asked = "";  // the neighbour calls, joined by ";"
};

// Each relation key is replaced by an $or group built from the neighbour's answer. Where the group
// lands depends on what it stands beside: usersId alone leaves a top-level $or, with x:1 beside it
// the group moves under $and, and inside a $and element it is appended to that $and while the
// emptied element stays as {}.
TEST(RecordFilter, RelationsBecomeConditionsOnTheRecordsTableAndRow) {
  const char* G = R"({"$or":[{"tableData":{"$in":["r1","r2"]},"tableInfo":"t1"},{"tableInfo":"t2"}]})";
  // Cuts the 8 leading characters, {"$or":[, and the 2 closing ones, ]}, so that the alternatives
  // can be put inside other expected filters.
  const std::string g = std::string(G).substr(8, std::string(G).size() - 10);  // the alternatives alone
  const Case cases[] = {
      {"user text", R"({"usersId":"u1"})", R"({"$or":[{"tableData":{"$in":["R1"]},"tableInfo":"T"}]})", "users u1"},
      {"one value under $in", R"({"usersId":{"$in":"u1"}})", R"({"$or":[{"tableData":{"$in":["R1"]},"tableInfo":"T"}]})",
       "users u1"},
      {"empty texts left out", R"({"usersId":{"$in":["u1",""]},"x":1})",
       R"({"$and":[{"$or":[{"tableData":{"$in":["R1"]},"tableInfo":"T"}]}],"x":1})", "users u1"},
      {"a user granting nothing", R"({"usersId":"u9"})", "", "users u9"},
      {"an operator without list", R"({"usersId":{"$exists":true}})", "{}"},
      {"a number stays", R"({"usersId":5})", R"({"usersId":5})"},
      {"beside a top-level $or", R"({"usersId":"u1","$or":[{"a":1},{"b":2}]})",
       R"({"$and":[{"$or":[{"a":1},{"b":2}]},{"$or":[{"tableData":{"$in":["R1"]},"tableInfo":"T"}]}]})", "users u1"},
      {"in a $and element", R"({"$and":[{"usersId":"u1"},{"x":1}]})",
       R"({"$and":[{},{"x":1},{"$or":[{"tableData":{"$in":["R1"]},"tableInfo":"T"}]}]})", "users u1"},
      {"required beside the $or element's keys", R"({"$or":[{"departmentId":"d1","tableInfo":"T2"}]})",
       R"({"$or":[{"$or":)" "[" "PLACEHOLDER" R"(],"tableInfo":"T2"}]})",
       R"(depts department ["d1"])"},
      {"an $or element with an $or of its own", R"({"$or":[{"departmentId":"d1","$or":[{"a":1}]}]})",
       R"({"$or":[{"$and":[{"$or":[PLACEHOLDER]}],"$or":[{"a":1}]}]})", R"(depts department ["d1"])"},
      {"nested in $and", R"({"$and":[{"$or":[{"departmentId":"d1","name":"x"}]}]})",
       R"({"$and":[{"$or":[{"$or":[PLACEHOLDER],"name":"x"}]}]})", R"(depts department ["d1"])"},
      {"nothing deeper", R"({"$or":[{"$and":[{"departmentId":"d1"}]}]})", R"({"$or":[{"$and":[{"departmentId":"d1"}]}]})"},
      {"department-type table key", R"({"areaId":"a1"})", R"({"$or":[PLACEHOLDER]})", R"(depts area ["a1"])"},
      {"parent rows consume their table", R"({"parentId":"p1","parentTableId":"P"})",
       R"({"$or":[{"tableData":{"$in":["c1"]},"tableInfo":"C"}]})", R"(children P ["p1"])"},
      {"followed rows", R"({"focus":true})", R"({"$or":[{"tableData":"R1","tableInfo":"T"}]})", "focus true"},
      {"no followed row", R"({"focus":false})", "", "focus false"},
      {"warningId at top", R"({"warningId":"w1"})", R"({"warning":"w1"})"},
      {"off in a top-level $or element", R"({"$or":[{"off":1,"name":"x"}]})", R"({"$or":[{"name":"x"}]})"},
      {"off in a $and element stays", R"({"$and":[{"off":1}]})", R"({"$and":[{"off":1}]})"},
      {"param- in a group stays", R"({"$or":[{"param-t1":{"$gt":1}}]})", R"({"$or":[{"param-t1":{"$gt":1}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    QueryOption q;
    q.Filter = *J(c.filter).if_map();
    State st;
    // Any table listed here gives a relation key of its own: "area" makes areaId ask for
    // departments of table area. TableRecord::query fills both fields from GetDeptTypeTable.
    st.DeptTables = {"department", "area"};
    st.HasDeptTable = true;
    // Rewrite changes the filter and the state in place. An error is a refusal, while a successful
    // false means no record can match, on which the listing returns empty without asking the
    // store.
    auto r = Rewrite(q, st, f.Make());
    ASSERT_TRUE(r) << r.error().Error();
    std::string want = c.want;
    // 11 is the length of the placeholder word. The loop ends because the inserted alternatives do
    // not contain that word.
    for (auto at = want.find("PLACEHOLDER"); at != std::string::npos; at = want.find("PLACEHOLDER"))
      want.replace(at, 11, g);
    if (want.empty()) {
      EXPECT_FALSE(*r) << Text(json::Value::Object(q.Filter));
    } else {
      EXPECT_TRUE(*r);
      EXPECT_EQ(Text(json::Value::Object(q.Filter)), want);
    }
    std::string asked;
    for (const auto& a : f.asked) asked += (asked.empty() ? "" : ";") + a;
    // Checked for empty answers as well. For usersId with $exists the expected text is empty: the
    // key is dropped without a neighbour being asked.
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(RecordFilter, SideValuesAndProjectionsAreTakenOut) {
  Fakes f;
  QueryOption q;
  // The realtime key is the part after "param-" up to the next dash, so "param-t2-x" is filed
  // under t2. Online is taken out at the top level and inside the $or element, and warningId there
  // becomes warning.
  q.Filter = *J(R"({"param-t1":{"$gt":10},"param-t2-x":{"$lt":1},"x":1,"online":true,
      "$or":[{"online":false,"a":1},{"warningId":"w"}],"department.name":"d","area.name":"a",
      "usersId":5})").if_map();
  State st;
  st.DeptTables = {"area"};
  auto r = Rewrite(q, st, f.Make());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(Text(json::Value::Object(q.Filter)),
            R"({"$or":[{"a":1},{"warning":"w"}],"area.name":"a","department.name":"d","usersId":5,"x":1})");
  // The size is checked before the lookups below, since operator[] would add a missing key and
  // hide its absence.
  ASSERT_EQ(st.Params.size(), 2u);
  EXPECT_EQ(Text(st.Params["t1"]), R"({"$gt":10})");
  EXPECT_EQ(Text(st.Params["t2"]), R"({"$lt":1})");
  // the last boolean met: the group's after the top level's
  ASSERT_TRUE(st.Online);
  EXPECT_FALSE(*st.Online);
  EXPECT_EQ(Text(json::Value::Object(q.Project)),
            R"({"area.name":1,"department.name":1,"users.id":1,"users.name":1,"warning.id":1,"warning.name":1})");

  // a text "online" is no online filter
  QueryOption text;
  text.Filter = *J(R"({"online":"true"})").if_map();
  State st2;
  ASSERT_TRUE(Rewrite(text, st2, f.Make()));
  EXPECT_FALSE(st2.Online);
  EXPECT_EQ(Text(json::Value::Object(text.Filter)), R"({"online":"true"})");
}

TEST(RecordFilter, RefusalsOfTheRewriting) {
  // On a relation, $nin, $ne and $not are refused rather than dropped as $exists is. The parent
  // table must stand in the same object as parentId: one at the top level does not serve a $and
  // element.
  const struct {
    const char* filter;
    std::int64_t code;
  } cases[] = {
      {R"({"usersId":{"$nin":["u1"]}})", errors::kCodeBodyParse},
      {R"({"$or":[{"departmentId":{"$ne":"d1"}}]})", errors::kCodeBodyParse},
      {R"({"$and":[{"parentId":{"$not":["p"]},"parentTableId":"P"}]})", errors::kCodeBodyParse},
      {R"({"parentId":"p1"})", kCodeNoParentTable},
      {R"({"$and":[{"parentId":"p1"}],"parentTableId":"P"})", kCodeNoParentTable},
      {R"({"usersId":"broken"})", kCodeRelatedRead},
      {R"({"timeoutTime":{"$gte":"yesterday"}})", kCodeTimeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Fakes f;
    QueryOption q;
    q.Filter = *J(c.filter).if_map();
    // The state lists no department tables, yet departmentId with $ne is still refused, so that
    // check does not depend on the list.
    State st;
    auto r = Rewrite(q, st, f.Make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code) << r.error().Error();
    EXPECT_EQ(r.error().StatusCode, 400);
  }
}

TEST(RecordFilter, HeadRenamesIDKeysAndReadsTimeTexts) {
  QueryOption q;
  q.Filter = *J(R"({"tableDataId":"r1","creatorId":{"$in":["u1"]},"modifyUserId":{"a":1},
      "$and":[{"tableInfoId":"t"}],"createTime":{"$gte":"2024-01-01","$lt":5}})").if_map();
  // TableRecord::query runs this step before Rewrite. It reaches into $and elements too, where
  // tableInfoId becomes tableInfo.
  ASSERT_TRUE(Head(q));
  EXPECT_EQ(Text(q.Filter["tableData"]), R"("r1")");
  EXPECT_EQ(Text(q.Filter["creator"]), R"({"$in":["u1"]})");
  EXPECT_TRUE(q.Filter.count("modifyUserId")) << "an object without operator stays";
  EXPECT_EQ(Text(q.Filter["$and"]), R"([{"tableInfo":"t"}])");
  // This points into q.Filter, so it holds only while createTime's entry is left unchanged.
  const json::Value* from = q.Filter["createTime"].find("$gte");
  ASSERT_TRUE(from && from->if_time()) << Text(q.Filter["createTime"]);
  EXPECT_EQ(Text(*q.Filter["createTime"].find("$lt")), "5") << "only texts are times";
  for (const char* k : {"tableData.id", "tableData.name", "creator.id", "creator.name", "tableInfo.id"})
    EXPECT_TRUE(q.Project.count(k)) << k;

  QueryOption bad;
  bad.Filter = *J(R"({"createTime":{"$gte":"yesterday"}})").if_map();
  auto r = Head(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeTimeText);
}

// ---- the in-memory stage ----

json::Map Rec(const std::string& table, const std::string& row) {
  return json::Map{{"tableInfo", json::Value(table)}, {"tableData", json::Value(row)}};
}

model::TableRecord::RowState Values(const std::string& t1) {
  model::TableRecord::RowState s;
  s.ValuesRead = true;
  // An empty text gives a row that was read but has no t1 value, which differs from row f, whose
  // value is there but is not JSON.
  if (!t1.empty()) s.Values["t1"] = t1;
  return s;
}

std::string Rows(const std::vector<json::Map>& recs) {
  std::string out;
  // Every record needs a text tableData. Record g has one although it lacks a tableInfo.
  for (const auto& r : recs) out += (out.empty() ? "" : ",") + *r.at("tableData").if_string();
  return out;
}

TEST(RecordResult, RealtimeThenOnlineThenPage) {
  const std::int64_t now = 1'000'000;
  std::map<std::string, model::TableRecord::RowState> states;
  states["T|a"] = Values(R"({"value":12})");
  states["T|b"] = Values(R"({"value":8})");
  states["T|c"] = Values("");
  states["T|d"] = Values(R"({"value":"x"})");
  states["T|e"] = Values(R"({"value":50.5})");
  states["T|f"] = Values("not json");
  // Must run after the Values assignments above, because assigning a whole RowState afterwards
  // would wipe the online part.
  auto online = [&](const char* key, const char* row, std::int64_t timeout) {
    service::entitys::OnlineStatus o;
    o.TableId = "T";
    o.ID = row;
    o.TimeoutTime = timeout;
    states[key].Online = o;
  };
  online("T|a", "a", now);  // the current millisecond counts as online
  online("T|e", "e", now - 1);
  online("T|b", "b", now + 5);
  // With $gt 10, a (12) and e (50.5) pass. b is too small, c has no value, d holds a text, f does
  // not parse and g has no key, so the count is 2.
  std::vector<json::Map> recs = {Rec("T", "a"), Rec("T", "b"), Rec("T", "c"), Rec("T", "d"),
                                 Rec("T", "e"), Rec("T", "f"), json::Map{{"tableData", json::Value("g")}}};
  const std::map<std::string, json::Value> gt10{{"t1", J(R"({"$gt":10})")}};
  struct Step {
    const char* name;
    std::optional<bool> online;
    std::map<std::string, json::Value> params;
    const char* page;
    // With realtime filters this is the number left after all filtering but before the page: limit
    // 1 over a and e still counts 2. The online filter alone leaves the store's 40.
    std::int64_t count;
    const char* rows;
  } steps[] = {
      {"nothing to filter, page ignored", std::nullopt, {}, R"({"limit":1})", 40, "a,b,c,d,e,f,g"},
      {"realtime", std::nullopt, gt10, "{}", 2, "a,e"},
      {"realtime and online", true, gt10, "{}", 1, "a"},
      {"realtime and offline", false, gt10, "{}", 1, "e"},
      {"online alone keeps the store's count", true, {}, "{}", 40, "a,b"},
      {"an empty logic passes every value", std::nullopt, {{"t1", J("{}")}}, "{}", 3, "a,b,e"},
      {"limit alone", std::nullopt, gt10, R"({"limit":1})", 2, "a"},
      {"skip", std::nullopt, gt10, R"({"limit":5,"skip":1})", 2, "e"},
      {"skip equal to the size", std::nullopt, gt10, R"({"limit":5,"skip":2})", 2, ""},
      {"limit 0", std::nullopt, gt10, R"({"limit":0})", 2, ""},
      {"a negative skip reads from the start", std::nullopt, gt10, R"({"limit":1,"skip":-3})", 2, "a"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The records are passed by value, so the moves inside the helper leave recs whole for the
    // next step.
    auto r = handleQueryResult(s.online, recs, s.params, *J(s.page).if_map(), 40, states, now);
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(r->first, s.count);
    EXPECT_EQ(Rows(r->second), s.rows);
  }

  // A skip needs a limit beside it and may equal the number of kept rows but not pass it: over two
  // rows, skip 2 gives an empty page and skip 3 is refused. A logic must be an object, and $gt
  // needs a number.
  const struct {
    std::map<std::string, json::Value> params;
    const char* page;
    std::int64_t code;
  } refusals[] = {
      {gt10, R"({"skip":1})", kCodePageLimit},
      {gt10, R"({"limit":1,"skip":3})", kCodePageSkip},
      {{{"t1", J("5")}}, "{}", kCodeLogicKind},
      {{{"t1", J(R"({"$gt":"ten"})")}}, "{}", kCodeLogicValue},
  };
  for (const auto& f : refusals) {
    auto r = handleQueryResult(std::nullopt, recs, f.params, *J(f.page).if_map(), 40, states, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, f.code) << r.error().Error();
  }
  std::vector<json::Map> broken = {json::Map{{"tableInfo", J(R"({"title":"x"})")}}};
  // The online filter has to be set here: without any filter the helper returns before it reads a
  // key, and the tableInfo object lacking an id would go unnoticed.
  auto r = handleQueryResult(true, broken, {}, {}, 1, states, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, kCodeNoTableID);
}

// The online state names the record when "table|row" reads as the record's
// key text, wherever the texts hold the bar.
TEST(RecordResult, OnlineStatesNameTheRecordByTheJoinedKeyText) {
  // Only the joined texts count, not where they are split: "a|b" with "c" and "a" with "b|c" both
  // read "a|b|c" and match, while "ab" with "" reads "ab|" and differs from "a|b". R1 against R10
  // shows that a shared beginning is not enough.
  const struct {
    const char* table;
    const char* row;
    std::pair<std::string, std::string> key;
    bool same;
  } cases[] = {
      {"T", "R1", {"T", "R1"}, true},
      {"T", "R1", {"T", "R2"}, false},
      {"T", "R1", {"U", "R1"}, false},
      {"", "", {"", ""}, true},
      {"a|b", "c", {"a", "b|c"}, true},
      {"a|b", "c", {"a", "b|d"}, false},
      {"ab", "", {"a", "b"}, false},
      {"a", "bc", {"ab", "c"}, false},
      {"T", "R1", {"T", "R10"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameKey(c.table, c.row, c.key), c.same) << c.table << "|" << c.row << " vs " << c.key.first << "|" << c.key.second;
}

}  // namespace
}  // namespace nb::internal::app::bll::record_filter
