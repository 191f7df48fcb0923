// The single-row create of the logic against a real store: normalisation,
// refusals before any write, serial numbers, the log, the publications and
// the flow starts.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/executor/lanes.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {
namespace {

using testsupport::J;
using testsupport::Obj;
using testsupport::Text;

// ---- serial values ----

TEST(SerialValue, BuildsTheRulesInOrder) {
  // The chosen moment has one-digit month, day, hour, minute and second, so a time rule that
  // forgot its zero padding would show up: MMDD must give 0309 and HHmmss must give 070809.
  json::Time now = service::util::timex::MakeTime(2024, 3, 9, 7, 8, 9, 0, service::util::timex::Zone::Local());
  struct Case {
    const char* rules;
    std::int64_t count;
    const char* newest;  // value of the field in the newest row ("" none)
    const char* want;
  };
  // A linear number is startNum plus count times stepNum, padded with zeros to bitNum digits: with
  // start 1, step 1 and count 9 it is 10, written 0010, or plain 10 under notPatchNum. A newest
  // value of 0042 beats a count of 3 and gives 43, but A-0042 under a rule list without that text
  // is no number, so the count decides and gives 0004. With step 0 the result stays at startNum,
  // 05. The hh pattern, the bare string and the unknown rule type add nothing to the text.
  const Case cases[] = {
      {R"([{"type":"text","text":"A-"},{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}])",
       0, "", "A-0001"},
      {R"([{"type":"text","text":"A-"},{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}])",
       9, "A-0009", "A-0010"},
      {R"([{"type":"text","text":"A-"},{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1,"notPatchNum":true}}])",
       9, "", "A-10"},
      // the newest row's number keeps the counter ahead
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}])", 3, "0042", "0043"},
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}])", 3, "A-0042", "0004"},
      // a step of 0 is not corrected
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":2,"startNum":5,"stepNum":0}}])", 3, "0042", "05"},
      {R"([{"type":"time","time":"YYYY"},{"type":"text","text":"-"},{"type":"time","time":"MMDD"},{"type":"time","time":"hh"}])",
       0, "", "2024-0309"},
      {R"([{"type":"time","time":"YYYYMMDD-HHmmss"},"skip",{"type":"other"}])", 0, "", "20240309-070809"},
  };
  for (const auto& c : cases) {
    RowWrites::SerialCounter counter{.count = c.count, .correct = true};
    // Without a newest value the key is left out of the map altogether, so those cases test a
    // missing entry and not an entry holding an empty string.
    if (*c.newest) counter.newest["k"] = json::Value(c.newest);
    auto v = RowWrites::SerialValue(J(c.rules), "k", counter, now);
    ASSERT_TRUE(v) << c.rules << ": " << v.error().Error();
    EXPECT_EQ(*v, c.want) << c.rules;
  }
}

TEST(SerialValue, RandomDigitsAndBadNumbers) {
  json::Time now = json::Time::Now();
  RowWrites::SerialCounter counter;
  // Random digits can't be compared with a fixed text, so twenty draws are held to the range
  // instead. Three digits means 100 to 999: the first digit is never zero, so the text keeps its
  // full length without padding.
  for (int i = 0; i < 20; ++i) {
    auto v = RowWrites::SerialValue(J(R"([{"type":"num","num":{"orderType":"random","bitNum":3}}])"), "k", counter, now);
    ASSERT_TRUE(v);
    int n = std::stoi(*v);
    EXPECT_GE(n, 100);
    EXPECT_LE(n, 999);
  }
  // Rule numbers must be real JSON numbers: the string "4", a missing startNum and the boolean
  // true are each refused with the code of their own field. Nineteen random digits are refused as
  // well, since the largest such numbers exceed a signed 64-bit integer. The unknown orderType,
  // which also has no bitNum, answers with the code for the digits.
  const std::pair<const char*, std::int64_t> bad[] = {
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":"4","startNum":1,"stepNum":1}}])", kCodeSerialBits},
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":4,"stepNum":1}}])", kCodeSerialStart},
      {R"([{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":true}}])", kCodeSerialStep},
      {R"([{"type":"num","num":{"orderType":"random","bitNum":19}}])", kCodeSerialBits},
      {R"([{"type":"num","num":{"orderType":"other"}}])", kCodeSerialBits},
  };
  for (const auto& [rules, code] : bad) {
    auto v = RowWrites::SerialValue(J(rules), "k", counter, now);
    ASSERT_FALSE(v) << rules;
    EXPECT_EQ(v.error().Code, code) << rules;
  }
}

// ---- create ----

class RowCreate : public testsupport::RowWriteStore {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so the check here is what
  // keeps AddUser from running on a store that was not set up.
  void SetUp() override {
    RowWriteStore::SetUp();
    if (HasFatalFailure()) return;
    AddUser("u1");
  }
  // The user and the request type go into both the input and the fixture's caller, so the two
  // always agree. As this changes the shared caller, the helper must not be called from several
  // threads; the concurrent tests copy the caller and call the logic directly. The caller also
  // keeps the last user given here.
  errors::Result<json::Value> Create(const std::string& table, const std::string& doc, const std::string& user = "root",
                                     const std::string& requestType = "user") {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = user;
    in.TableId = table;
    in.RequestType = requestType;
    in.RemoteAddr = "10.0.0.1";
    in.Doc = Obj(doc);
    caller.UserID = user;
    caller.RequestType = requestType;
    return logic->Create(caller, in);
  }
  // ASSERT_FALSE leaves only this helper, not the test that called it. A test that goes on to read
  // the error of the same result therefore has to check first that there is one, which is why
  // callers wrap those reads in an if. An empty message means the text is not compared.
  void ExpectRefused(const errors::Result<json::Value>& r, std::int64_t code, const std::string& message = "") {
    ASSERT_FALSE(r) << (r ? Text(*r) : "");
    EXPECT_EQ(r.error().StatusCode, 400);
    EXPECT_EQ(r.error().Code, code) << r.error().Error();
    if (!message.empty()) {
      EXPECT_EQ(r.error().Message, message);
    }
  }
};

TEST_P(RowCreate, StoresTheCleanedRowUnderItsTruncatedId) {
  Define("t", R"({"properties":{"ab":{"type":"string"},"n":{"type":"number","dbType":"Int"}}})");
  // Three repairs show in one document: the id 12.9 is cut to 12 and stored as a string, the key
  // a#b loses its # and so lands in the column ab, and the string "5" becomes the integer 5
  // because of the column's dbType.
  auto r = Create("t", R"({"id":12.9,"a#b":"x","n":"5"})", "u1");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text(*r), R"({"InsertedID":"12"})");
  auto stored = Stored("t");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], json::Value("12"));
  EXPECT_EQ(stored[0]["ab"], json::Value("x"));
  EXPECT_EQ(stored[0]["n"].get_int(), 5);
  // its asset record
  EXPECT_EQ(Stored("table_record", R"({"tableData":"12"})").size(), 1u);

  // The id is sent as a string this time and still collides with the row made from 12.9, because
  // ids are compared in their cleaned form.
  ExpectRefused(Create("t", R"({"id":"12"})"), 120010005, "编号[12]已被占用");
  ExpectRefused(Create("t", R"({"id":"   "})"), 120010004);
  // This id has 25 characters, all of them allowed ones, so its length is the only reason left to
  // refuse it.
  auto tooLong = Create("t", R"({"id":"0123456789012345678901234"})");
  ExpectRefused(tooLong, 120010004);
  if (!tooLong) {
    EXPECT_EQ(tooLong.error().Field, "id");
  }
  // The id ends the topics of the row's messages, such as tabledata/project/t/r1, so a slash
  // inside it would add a topic level. Plus, hash and control characters are refused with the same
  // code.
  for (const char* bad : {R"({"id":"a/b"})", R"({"id":"a+b"})", R"({"id":"a#b"})", R"({"id":"a\u0001b"})"})
    ExpectRefused(Create("t", bad), 120010004);
  ExpectRefused(Create("missing", R"({"id":"x"})"), 120010007);
  // Still one row after all the refusals: none of them left a partial write behind.
  EXPECT_EQ(Stored("t").size(), 1u);
}

TEST_P(RowCreate, LogsPublishesAndStartsBothFlows) {
  // The flag of w is the string "true" and not the boolean. Only a boolean true marks a field for
  // the value message, so the payload expected below carries v and leaves out w although both were
  // sent.
  Define("t", R"({"properties":{"name":{"type":"string"},"v":{"type":"number","metricStore":true},
      "w":{"type":"number","metricStore":"true"}}})");
  ASSERT_TRUE(Create("t", R"({"id":"r1","name":"n1","v":3,"w":4})", "u1"));

  auto logs = mq->On("logHandle");
  ASSERT_EQ(logs.size(), 1u);
  json::Value ev = J(logs[0].payload);
  EXPECT_EQ(ev["logHandleType"], json::Value("tableData"));
  EXPECT_EQ(ev["logHandleAction"], json::Value("add"));
  EXPECT_EQ(ev["extTableName"], json::Value("t"));
  // The last level of the log topic is the id of the log entry itself, which the test can't know
  // beforehand, so it is read back from the payload.
  EXPECT_EQ(logs[0].topic, "logHandle/" + project + "/" + *ev["id"].if_string());
  auto rows = mq->On("tabledata");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, "tabledata/" + project + "/t/r1");
  auto values = mq->On("data");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].topic, "data/" + project + "/t/r1");
  // The payload is compared as a whole text, so a changed key order, a real time in place of 0 or
  // a dropped null inputMap fails here.
  EXPECT_EQ(values[0].payload, R"({"tableId":"t","tableDataId":"r1","fields":{"v":3},"id":"r1","time":0,"inputMap":null})");

  auto stored = Stored("log");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["type"], json::Value("表记录增加"));

  // The flow starts are only queued at this point. The check that no flow has started must stay
  // before RunAll, which runs both tasks in the order they were queued.
  ASSERT_EQ(background->tasks.size(), 2u);
  EXPECT_TRUE(flows->starts.empty());  // nothing runs on the request
  background->RunAll();
  ASSERT_EQ(flows->starts.size(), 2u);
  EXPECT_EQ(flows->starts[0].row.at("extFlowType"), json::Value("工作表记录增加"));
  EXPECT_EQ(flows->starts[0].row.at("_title"), json::Value("t"));
  EXPECT_EQ(flows->starts[1].row.at("extFlowType"), json::Value("新增或更新记录时"));
  EXPECT_EQ(flows->starts[1].op, "add");
  EXPECT_EQ(flows->starts[1].userId, "u1");
}

// With a publication pool the create answers before the broker is asked,
// and the row's messages leave in the order they were made.
TEST_P(RowCreate, PublicationsLeaveOffTheRequestInRowOrder) {
  Define("t", R"({"properties":{"name":{"type":"string"},"v":{"type":"number","metricStore":true}}})");
  // This pool keeps its tasks until RunAll is called, which makes the state between the answer and
  // the publications visible: nothing sent yet, but the log already stored.
  auto pool = std::make_shared<testsupport::HeldExecutor>();
  auto parts = Parts();
  parts.Context = context;
  parts.Reads = reads;
  parts.Publications = std::make_shared<executor::Lanes>(pool);
  // The logic of the fixture is replaced by one that has publication lanes. It is given the
  // fixture's own context and reads, and the Create helper uses it from here on because it goes
  // through the same member.
  logic = *RowWrites::New(std::move(parts));
  ASSERT_TRUE(Create("t", R"({"id":"r1","name":"n1","v":3})", "u1"));
  EXPECT_TRUE(mq->sent.empty());
  EXPECT_EQ(Stored("log").size(), 1u) << "the log is stored before the answer";
  pool->RunAll();
  ASSERT_EQ(mq->sent.size(), 3u);
  EXPECT_EQ(J(mq->sent[1].payload)["user"]["id"], json::Value("u1")) << "its author, read on the lane";
  // the order of a create: values, log, row
  EXPECT_EQ(mq->sent[0].topic, "data/" + project + "/t/r1");
  // A match of rfind at position 0 is a prefix test. The rest of the topic is the generated log
  // id, so only the part before it can be fixed.
  EXPECT_EQ(mq->sent[1].topic.rfind("logHandle/" + project + "/", 0), 0u) << mq->sent[1].topic;
  EXPECT_EQ(mq->sent[2].topic, "tabledata/" + project + "/t/r1");
  EXPECT_EQ(background->tasks.size(), 2u);  // the flow starts, as without the pool
}

// Flows that cannot start now (their list unreadable) get no task; the
// create's other effects stay.
TEST_P(RowCreate, IdleFlowsGetNoStart) {
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  flows->idle = true;
  ASSERT_TRUE(Create("t", R"({"id":"r1","name":"n1"})", "u1"));
  // One entry means that the flows are asked once per create, for the project, and that this
  // single answer decides about both starts.
  EXPECT_EQ(flows->asked, std::vector<std::string>{project});
  EXPECT_TRUE(background->tasks.empty());
  EXPECT_EQ(mq->On("logHandle").size(), 1u);
  EXPECT_EQ(mq->On("tabledata").size(), 1u);
  EXPECT_EQ(Stored("t").size(), 1u);
  // Being idle is not remembered: the next create asks again and queues its two starts as usual.
  flows->idle = false;
  ASSERT_TRUE(Create("t", R"({"id":"r2","name":"n2"})", "u1"));
  EXPECT_EQ(background->tasks.size(), 2u);
}

TEST_P(RowCreate, ServiceRequestsWriteNoLogButStartFlows) {
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  // The request type alone switches the log off here. The row is still created and both flow
  // starts are queued, so the flows do not depend on a stored log.
  ASSERT_TRUE(Create("t", R"({"id":"r1"})", "root", "service"));
  EXPECT_TRUE(mq->On("logHandle").empty());
  EXPECT_TRUE(Stored("log").empty());
  EXPECT_EQ(background->tasks.size(), 2u);
}

TEST_P(RowCreate, DeviceRowsNeedAFreeNameAndAnIdOfTheAlphabet) {
  Define("dev", R"({"properties":{"name":{"type":"string"}}})", {"device"});
  ASSERT_TRUE(Create("dev", R"({"id":"d1","name":"n1"})"));
  // The id d2 is free, so the name is the only thing that can refuse this row, and the error has
  // to point at the name field.
  auto taken = Create("dev", R"({"id":"d2","name":"n1"})");
  ExpectRefused(taken, 120010003, "名称[n1]已被占用");
  if (!taken) {
    EXPECT_EQ(taken.error().Field, "name");
  }
  // The name n2 is free here, which leaves the space in the id as the reason. The next call
  // reverses it: a good id, but no name at all.
  ExpectRefused(Create("dev", R"({"id":"a b","name":"n2"})"), kCodeDeviceID);
  ExpectRefused(Create("dev", R"({"id":"d3"})"), 120010002);
  EXPECT_EQ(Stored("dev").size(), 1u);
  // Two messages and not three, since the table has no metricStore field and so sends no value
  // message. The refused creates add none.
  EXPECT_EQ(mq->sent.size(), 2u);  // the first create's log and row only
}

TEST_P(RowCreate, SerialNumbersCountOnAndUniqueValuesAreRefused) {
  Define("t", R"({"properties":{
      "no":{"type":"string","config":"编号","serialRules":[{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}]},
      "code":{"type":"string","unique":true,"title":"编号"}}})");
  // three rows, the newest holding 0042
  service::reldb::Rows seeded;
  // Three rows would by count alone lead to 0004. The row with the latest createTime_default holds
  // 0042, so the next number has to be 0043; the creation times set below are what make that row
  // the newest.
  const char* nos[] = {"0001", "0002", "0042"};
  for (int i = 0; i < 3; ++i)
    seeded.push_back({{"id", json::Value(std::string(1, 'a' + i))},
                      {"no", json::Value(nos[i])},
                      {"code", json::Value(i == 2 ? "x" : "")},
                      {"createTime_default", json::Value(service::util::timex::MakeTime(
                                                 2024, 1, 1 + i, 0, 0, 0, 0, service::util::timex::Zone::UTC()))}});
  // The rows go straight into the store and not through Create, which would replace the given
  // numbers with serial numbers of its own.
  ASSERT_TRUE(db->Insert(ctx, project, "t", seeded, {}));
  // A value sent for a numbered field is dropped: "mine" gives way to the next number.
  ASSERT_TRUE(Create("t", R"({"id":"d","no":"mine"})"));
  EXPECT_EQ(Stored("t", R"({"id":"d"})").at(0)["no"], json::Value("0043"));

  auto clash = Create("t", R"({"id":"e","code":"x"})");
  ExpectRefused(clash, 120010008, "[编号]的值[x]已被占用");
  if (!clash && clash.error().Data) {
    EXPECT_EQ(Text(*clash.error().Data), R"({"title":"编号"})");
  }
  // Empty text does not count as a value for the unique check, so two more empty codes are
  // accepted beside the two seeded ones.
  EXPECT_TRUE(Create("t", R"({"id":"f","code":""})"));
  EXPECT_TRUE(Create("t", R"({"id":"g","code":""})"));
}

TEST_P(RowCreate, ConcurrentCreatesNeverShareASerialNumber) {
  Define("t", R"({"properties":{"no":{"type":"string","config":"编号","serialRules":[{"type":"text","text":"A-"},
      {"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}]}}})");
  ASSERT_TRUE(Create("t", R"({"id":"first"})"));
  EXPECT_EQ(Stored("t").at(0)["no"], json::Value("A-0001"));
  // ten creates at once, each on its own caller
  std::vector<std::thread> runs;
  // The results are sized before the threads start, so each thread writes only its own slot and
  // the vector needs no lock.
  std::vector<errors::Result<json::Value>> results(10, json::Value());
  for (int i = 0; i < 10; ++i)
    runs.emplace_back([&, i] {
      entity::InputParam in;
      in.ProjectID = project;
      in.UserID = "root";
      in.TableId = "t";
      in.Doc = Obj(R"({"id":"c)" + std::to_string(i) + R"("})");
      // Each thread works on its own copy of the caller, because the shared one must not be
      // changed while others read it.
      Caller mine = caller;
      mine.UserID = "root";
      results[i] = logic->Create(mine, in);
    });
  for (auto& t : runs) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Error();
  std::set<std::string> numbers;
  for (auto& row : Stored("t")) numbers.insert(row["no"].get_string().value_or(""));
  // Eleven rows must show eleven different numbers. With A-0001 taken by the first create, the ten
  // others carry the run on to A-0011.
  EXPECT_EQ(numbers.size(), 11u);
  EXPECT_TRUE(numbers.count("A-0011")) << Text(json::Value::StringList({numbers.begin(), numbers.end()}));
}

// A taken id is the first refusal of a create, whatever else refuses it,
// on a plain and on a numbered table: the row, its table record and its log
// stay as the first create stored them.
TEST_P(RowCreate, ATakenIdIsTheFirstRefusal) {
  Define("plain", R"({"properties":{"code":{"type":"string","unique":true,"title":"编号"}}})");
  Define("numbered", R"({"properties":{
      "no":{"type":"string","serialRules":[{"type":"num","num":{"orderType":"linear","bitNum":4,"startNum":1,"stepNum":1}}]},
      "code":{"type":"string","unique":true,"title":"编号"}}})");
  for (const char* table : {"plain", "numbered"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(Create(table, R"({"id":"k1","code":"c1"})"));
    ASSERT_TRUE(Create(table, R"({"id":"k2","code":"c2"})"));
    // Both tables log into the same log table, so the count is taken anew in each round and
    // compared after the refusals, rather than checked against a fixed number.
    const auto logs = Stored("log").size();
    struct Case {
      const char* doc;
      const char* what;
    };
    // The last case is the telling one: the id belongs to k1 and the code to k2, so two different
    // rows object. The answer must still name the id, which means the id has to be settled before
    // a unique clash is reported.
    const Case cases[] = {
        {R"({"id":"k1"})", "the id alone"},
        {R"({"id":"k1","code":"c1"})", "the id and its own unique value"},
        {R"({"id":"k1","code":"c2"})", "the id and another row's unique value"},
    };
    for (const Case& c : cases) {
      auto r = Create(table, c.doc);
      ExpectRefused(r, 120010005, "编号[k1]已被占用");
      if (!r) {
        EXPECT_EQ(r.error().Field, "id") << c.what;
      }
    }
    EXPECT_EQ(Stored(table).size(), 2u);
    EXPECT_EQ(Stored(table, R"({"id":"k1"})").at(0)["code"], json::Value("c1"));
    // Both rounds create a row k1, so the id alone would find the record of the other table too;
    // tableInfo keeps them apart.
    EXPECT_EQ(Stored("table_record", std::string(R"({"tableData":"k1","tableInfo":")") + table + "\"}").size(), 1u);
    EXPECT_EQ(Stored("log").size(), logs);
  }
}

// Row ids compare exactly: "HQ" and "hq" are two rows, read back apart;
// only the very id is taken.
TEST_P(RowCreate, IdsThatDifferOnlyInLetterCaseAreTwoRows) {
  // This matters for each dialect the suite runs on: MySQL, for one, compares text without regard
  // to case under its usual collations, which would refuse hq as taken or return both rows for one
  // id.
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  ASSERT_TRUE(Create("t", R"({"id":"HQ","name":"upper"})"));
  auto lower = Create("t", R"({"id":"hq","name":"lower"})");
  ASSERT_TRUE(lower) << lower.error().Error();
  auto again = Create("t", R"({"id":"hq","name":"again"})");
  ExpectRefused(again, 120010005, "编号[hq]已被占用");
  if (!again) {
    EXPECT_EQ(again.error().Field, "id");
  }
  EXPECT_EQ(Stored("t").size(), 2u);
  for (auto [id, name] : {std::pair{"HQ", "upper"}, std::pair{"hq", "lower"}}) {
    auto found = Stored("t", std::string(R"({"id":")") + id + R"("})");
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(found[0]["id"], json::Value(id));
    EXPECT_EQ(found[0]["name"], json::Value(name));
  }
}

// Eight writes at once of one unique value on each road: one stores it, the
// others are refused naming the field, and the table holds the value once.
// Nothing but the store serialises them, as for writers in several
// processes sharing it.
TEST_P(RowCreate, ConcurrentWritesOfOneUniqueValueStoreItOnce) {
  Define("pumps", R"({"properties":{"serial":{"type":"string","unique":true},"name":{"type":"string"}}})");
  std::vector<std::string> seeded;  // rows without a serial, for the roads that change rows
  for (int i = 0; i < 8; ++i) seeded.push_back(R"({"id":"s)" + std::to_string(i) + R"(","name":"n"})");
  AddRows("pumps", seeded);
  auto as = [&] {
    Caller mine = caller;
    mine.UserID = "root";
    return mine;
  };
  auto input = [&](const std::string& doc) {
    entity::InputParam in;
    in.ProjectID = project;
    in.UserID = "root";
    in.TableId = "pumps";
    in.Doc = Obj(doc);
    return in;
  };
  // The roads return different result types. This keeps the error and drops the value, so that all
  // of them fit the one Road signature.
  auto done = [](const auto& r) -> errors::Result<void> {
    if (!r) return errors::Err(r.error());
    return {};
  };
  using Road = std::function<errors::Result<void>(int i, const std::string& value)>;
  struct Case {
    const char* road;
    int values;  // values per write: value-0 ... (one: the value itself)
    Road write;
  };
  // A road that writes one value uses it as it is; the bulk create spreads it over five, for
  // example cq-serial-2-0 to cq-serial-2-4. Writing and checking both go through here, so they
  // agree on the names.
  auto valueOf = [](const std::string& v, int values, int k) {
    return values == 1 ? v : v + "-" + std::to_string(k);
  };
  const Case cases[] = {
      {"create", 1,
       [&](int i, const std::string& v) {
         auto in = input(R"({"id":"c)" + std::to_string(i) + R"(","serial":")" + v + R"("})");
         return done(logic->Create(as(), in));
       }},
      {"bulk create", 5,
       [&](int i, const std::string& v) {
         // The rows of a bulk create travel in Docs, so the single document stays empty. Each of
         // the eight writes brings rows with ids of its own, such as b0_0 to b0_4, but the same
         // five serials, so only the serials can clash.
         auto in = input("{}");
         for (int k = 0; k < 5; ++k)
           in.Docs.push_back(Obj(R"({"id":"b)" + std::to_string(i) + "_" + std::to_string(k) + R"(","serial":")" +
                                 valueOf(v, 5, k) + R"("})"));
         return done(bulk->SaveMany(as(), in));
       }},
      {"replace", 1,
       [&](int i, const std::string& v) {
         auto in = input(R"({"name":"n","serial":")" + v + R"("})");
         in.ID = json::Value("s" + std::to_string(i));
         return logic->Replace(as(), in);
       }},
      {"update", 1,
       [&](int i, const std::string& v) {
         auto in = input(R"({"serial":")" + v + R"("})");
         in.ID = json::Value("s" + std::to_string(i));
         return logic->Update(as(), in);
       }},
      {"bulk update", 1,
       [&](int i, const std::string& v) {
         auto in = input(R"({"serial":")" + v + R"("})");
         // The filter picks exactly one seeded row for each writer. A wider one would put the same
         // unique value on several rows within a single write.
         in.Query.Filter["id"] = json::Value("s" + std::to_string(i));
         return done(bulk->UpdateMany(as(), in));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh value for each road keeps a value stored by an earlier road from refusing every
    // write of the next one.
    const std::string value = "cq-serial-" + std::to_string(++n);
    std::vector<errors::Result<void>> results(8);
    std::vector<std::thread> runs;
    // Only i is copied into the thread; the case, the value and the results are taken by
    // reference. The join before the end of the round keeps those references valid.
    for (int i = 0; i < 8; ++i) runs.emplace_back([&, i] { results[i] = c.write(i, value); });
    for (auto& t : runs) t.join();
    int stored = 0;
    for (const auto& r : results) {
      if (r) {
        ++stored;
        continue;
      }
      EXPECT_EQ(r.error().Code, 120010008) << c.road << ": " << r.error().Error();
      EXPECT_EQ(r.error().Field, "serial") << c.road;
      EXPECT_EQ(Text(r.error().Data.value_or(json::Value())), R"({"title":"serial"})") << c.road;
      // With five values in one write, any of them may be the one that is reported, so the exact
      // message is compared only for the roads that write a single value.
      if (c.values == 1) {
        EXPECT_EQ(r.error().Message, "[serial]的值[" + value + "]已被占用") << c.road;
      }
    }
    // Zero would mean that the writers refused each other, two that a duplicate got through.
    EXPECT_EQ(stored, 1) << c.road;
    // For the bulk create this also shows that a refused write leaves none of its five rows
    // behind. The check has to come before the next road, which may overwrite the serials of the
    // same seeded rows.
    for (int k = 0; k < c.values; ++k) {
      const std::string v = valueOf(value, c.values, k);
      EXPECT_EQ(Stored("pumps", R"({"serial":")" + v + R"("})").size(), 1u) << c.road << " " << v;
    }
  }
}

TEST_P(RowCreate, CreatorAndCreationTimeAreFilledIn) {
  Define("t", R"({"properties":{"creator":{"type":"string"}}})");
  ASSERT_TRUE(Create("t", R"({"id":"r1"})", "u1"));
  // A creator sent as an object is reduced to its id, and one sent as a string is kept. The
  // requesting user is filled in only when no creator was sent, as for r1.
  ASSERT_TRUE(Create("t", R"({"id":"r2","creator":{"id":"u7"}})", "u1"));
  ASSERT_TRUE(Create("t", R"({"id":"r3","creator":"u8"})", "u1"));
  EXPECT_EQ(Stored("t", R"({"id":"r1"})").at(0)["creator"], json::Value("u1"));
  EXPECT_EQ(Stored("t", R"({"id":"r2"})").at(0)["creator"], json::Value("u7"));
  EXPECT_EQ(Stored("t", R"({"id":"r3"})").at(0)["creator"], json::Value("u8"));
}

TEST_P(RowCreate, ProxyTablesAnswerTheDataServiceOrItsFailure) {
  // The table names ds1 for its creates, but no such data service is set up in this test. The
  // create must report that and must not fall back to storing the row locally.
  Define("px", R"({"properties":{}})", {}, R"({"dataSource":{"create":"ds1"}})");
  // no data service at all is a failure, never an empty success
  ExpectRefused(Create("px", R"({"id":"r1"})"), kCodeSourceCount);
  EXPECT_TRUE(Stored("px").empty());
}

TEST_P(RowCreate, CreatorGoneAnswersNoAddPermission) {
  Define("t", R"({"properties":{}})", {}, R"({"permission":{"add":{"permissionLimit":["self"]}},"creator":"gone"})");
  auto r = Create("t", R"({"id":"r1"})", "u1");
  // The missing permission is reported as a successful result whose body says addPermission false.
  // Code that calls Create must therefore look at the body before it takes the row as stored.
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text(*r), R"({"addPermission":false})");
  EXPECT_TRUE(Stored("t").empty());
  EXPECT_TRUE(mq->sent.empty());
}

TEST_P(RowCreate, LogEntriesAndTheirPublications) {
  // the old values of the keys sent only, the new name over the old one
  logic->writeExtLog(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1", .RemoteAddr = "10.0.0.1"}, "表记录修改", "表记录修改", json::Value("r1"), {.Data = J(R"({"name":"b","x":1})"), .OldData = J(R"({"name":"a","gone":2})"), .TableName = "t"});
  auto logs = mq->On("logHandle");
  ASSERT_EQ(logs.size(), 1u);
  json::Value ev = J(logs[0].payload);
  // The old data is cut down to the keys that were sent: "gone" was not sent and drops out, while
  // x was sent but had no old value, so only the name is left.
  EXPECT_EQ(Text(ev["oldData"]), R"({"name":"a"})");
  EXPECT_EQ(ev["logHandleAction"], json::Value("edit"));
  EXPECT_EQ(ev["dataTmpName"], json::Value("b"));
  EXPECT_EQ(ev["needPermission"], json::Value("t.view"));
  ASSERT_EQ(mq->On("tabledata").size(), 1u);
  // The row message carries the data as it was sent, without the old values.
  EXPECT_EQ(mq->On("tabledata")[0].payload, R"({"name":"b","x":1})");

  // another type sets no action; a list stores and publishes nothing
  mq->sent.clear();
  logic->writeExtLog(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1", .RemoteAddr = ""}, "", "", json::Value("r1"), {.Data = J(R"({"name":"c"})"), .OldData = json::Value(), .TableName = "t"});
  ASSERT_EQ(mq->On("logHandle").size(), 1u);
  EXPECT_FALSE(J(mq->On("logHandle")[0].payload).contains("logHandleAction"));
  mq->sent.clear();
  logic->writeExtLog(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1", .RemoteAddr = ""}, "表记录修改", "表记录修改", json::Value("r1"), {.Data = J("[1]"), .OldData = json::Value(), .TableName = "t"});
  EXPECT_TRUE(mq->sent.empty());
  // Two entries for three calls: the edit and the call with the empty type were stored, the one
  // with a list was not.
  EXPECT_EQ(Stored("log").size(), 2u);

  // a deleted row: its log publication only
  logic->writeExtDeleteLog(Caller{.Ctx = ctx, .ProjectID = std::string(project), .UserID = "u1", .RemoteAddr = ""}, "表记录删除", "表记录删除", json::Value("r1"), J(R"({"name":"d"})"), "t");
  ASSERT_EQ(mq->sent.size(), 1u);
  json::Value del = J(mq->sent[0].payload);
  EXPECT_EQ(del["logHandleAction"], json::Value("delete"));
  EXPECT_EQ(del["dataTmpName"], json::Value("d"));
  // An oldData that is missing, null or empty is accepted; only one with content fails.
  EXPECT_FALSE(del.contains("oldData") && !del["oldData"].is_null() && !del["oldData"].empty());
}

// The row's asset record commits with the row: a record that cannot be
// stored (here its id, given through "_settings", is taken) leaves no row,
// no log and no message behind.
TEST_P(RowCreate, ARowWhoseRecordCannotBeStoredIsNotStored) {
  Define("t", R"({"properties":{"name":{"type":"string"},"v":{"type":"number","metricStore":true}}})");
  ASSERT_TRUE(Create("t", R"({"id":"r1","name":"a","v":1,"_settings":{"id":"rec-1"}})", "u1"));
  ASSERT_EQ(Stored("table_record", R"({"id":"rec-1"})").size(), 1u);
  // Messages and tasks of the first create are cleared, so that the empty checks below speak only
  // of the second one. The stored log is not cleared, hence the one entry expected there.
  mq->sent.clear();
  background->tasks.clear();

  // The id r2 is free and nothing in the table is unique, so only the taken record id can make
  // this create fail.
  auto r = Create("t", R"({"id":"r2","name":"b","v":2,"_settings":{"id":"rec-1"}})", "u1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Stored("t", R"({"id":"r2"})").empty());
  EXPECT_TRUE(Stored("table_record", R"({"tableData":"r2"})").empty());
  EXPECT_EQ(Stored("log").size(), 1u) << "the first row's log only";
  EXPECT_TRUE(mq->sent.empty());
  EXPECT_TRUE(background->tasks.empty());
  EXPECT_EQ(Stored("t").size(), 1u);
}

// The log commits with its row, yet a log that cannot be stored never
// fails the row: the row is stored alone, without a log or its messages.
TEST_P(RowCreate, ALogThatCannotBeStoredLeavesTheRowStored) {
  Define("t", R"({"properties":{"name":{"type":"string"}}})");
  // a table of logs that refuses every log: a column no log fills
  ASSERT_TRUE(db->CreateTable(ctx, project, "log",
                              {service::entitys::Col("id").Primary(), service::entitys::Col("must").NotNull()}));
  auto r = Create("t", R"({"id":"r1","name":"a"})", "u1");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(Text(*r), R"({"InsertedID":"r1"})");
  EXPECT_EQ(Stored("t").size(), 1u);
  EXPECT_EQ(Stored("table_record", R"({"tableData":"r1"})").size(), 1u);
  EXPECT_TRUE(Stored("log").empty());
  EXPECT_TRUE(mq->On("logHandle").empty());
  // The row message goes out only together with a stored log, so it is missing here too, although
  // the row itself was stored.
  EXPECT_TRUE(mq->On("tabledata").empty());
}

TEST_P(RowCreate, ValueMessagesCarryOnlyMetricStoreFields) {
  service::entitys::TableSchema def;
  def.ID = "t";
  def.Schema = J(R"({"properties":{"v":{"type":"number","metricStore":true},"w":{"metricStore":"true"},
      "z":{"metricStore":true}}})");
  // Nothing is left to send: w has the string flag and the value of z is null. That counts as
  // success, and no message with empty fields is published.
  ASSERT_TRUE(logic->sendTableFieldData(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, json::Value("r1"), Obj(R"({"w":1,"z":null})"), def));
  EXPECT_TRUE(mq->sent.empty());
  // A numeric row id keeps its type in tableDataId, but is turned into text for the topic and for
  // the id of the message: 7 in the first and "7" in the others.
  ASSERT_TRUE(logic->sendTableFieldData(Caller{.Ctx = ctx, .ProjectID = std::string(project)}, json::Value(std::int64_t{7}), Obj(R"({"v":2.5,"w":1})"), def));
  ASSERT_EQ(mq->sent.size(), 1u);
  EXPECT_EQ(mq->sent[0].topic, "data/" + project + "/t/7");
  EXPECT_EQ(mq->sent[0].payload, R"({"tableId":"t","tableDataId":7,"fields":{"v":2.5},"id":"7","time":0,"inputMap":null})");
}

// The tests of the fixture run once per dialect, so each expectation above must hold on all three
// stores. The SerialValue tests need no store and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, RowCreate,
                         testing::Values(service::reldb::kSqlite, service::reldb::kPostgres, service::reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
