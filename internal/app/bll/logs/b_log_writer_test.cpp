// The operation-log writer on every dialect: what is stored, what is
// announced, what is never written (passwords, service calls, states that
// are no objects), the batch form and the store-only form.
#include "internal/app/bll/logs/b_log_writer.h"

#include <gtest/gtest.h>

#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::bll {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using testsupport::J;
using testsupport::RecordingMQ;
using testsupport::Text;

// Each test runs once per dialect against a store that holds users u1 and u2, a writer wired to a
// recording broker, and in as a caller acting as u1. The users are real rows because an
// announcement reads the acting user back from the store.
class LogWriterTest : public model::testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal failure in Store::SetUp leaves only that function, so it is checked here before db
    // is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->CreateDB(project));
    AddUser("u1");
    AddUser("u2");
    auto w = LogWriter::New({.LogModel = *model::Log::New(db), .MQ = mq});
    ASSERT_TRUE(w) << w.error().Error();
    writer = *w;
    in.Ctx = ctx;
    in.ProjectID = project;
    in.UserID = "u1";
    in.RemoteAddr = "10.0.0.9";
  }
  // The stored logs, oldest first, which lets tests address them by index in the order they were
  // made.
  std::vector<entitys::Log> Logs() {
    std::vector<entitys::Log> out;
    reldb::QueryOption q;
    q.Sort = {{"id", 1}};  // object ids grow with each new log
    auto r = reldb::FindManyAs(*db, ctx, project, q, out);
    // A 404 counts as no logs, so tests can expect an empty list. Another error is reported as a
    // failure, but the test goes on with what was read.
    if (!r && r.error().StatusCode != 404) ADD_FAILURE() << r.error().Error();
    return out;
  }
  // What the broker received on logHandle, parsed. Each topic must carry the project and the id
  // found in its own payload. A payload that does not parse still takes its place as a null, so
  // the counts of the tests stay right.
  std::vector<json::Value> Announced() {
    std::vector<json::Value> out;
    for (const auto& s : mq->On("logHandle")) {
      auto v = json::Parse(s.payload);
      EXPECT_TRUE(v) << s.payload;
      auto id = v ? (*v)["id"].if_string() : nullptr;
      EXPECT_EQ(s.topic, "logHandle/" + project + "/" + (id ? *id : "?"));
      out.push_back(v ? *v : json::Value());
    }
    return out;
  }

  // An announcement road that keeps each payload without its id and time
  // (its topic names the id).
  LogWriter::Publish Keep(std::vector<std::string>& payloads) {
    // The road keeps a reference to payloads, so the vector must outlive every call, tasks run
    // later included.
    return [this, &payloads](std::size_t, std::vector<std::string> topic, std::string payload) {
      auto v = J(payload);
      EXPECT_EQ(topic.at(0) + "/" + topic.at(1) + "/" + topic.at(2),
                "logHandle/" + project + "/" + *v["id"].if_string());
      // Id and time differ between two logs of the same change. With both gone, payloads of
      // different roads can be compared as plain text.
      v.if_map()->erase("id");
      v.if_map()->erase("time");
      payloads.push_back(json::MarshalValue(v).value_or(""));
    };
  }

  std::shared_ptr<RecordingMQ> mq = std::make_shared<RecordingMQ>();
  std::shared_ptr<LogWriter> writer;
  Caller in;
};

TEST_P(LogWriterTest, AChangeIsStoredReadBackAndAnnounced) {
  // Password members sit at the top, inside a list and in the old state, and "gone" exists only in
  // the old state. Together they tell apart what is stripped, what is stored and what is only left
  // out of the announcement.
  LogEntry e{.Kind = &RoleLogs(),
             .Type = "角色修改",
             .Data = J(R"({"name":"ops2","password":"p","deep":[{"password2":"q","k":1}],"perm":["a"]})"),
             .Old = J(R"({"name":"ops","perm":["b"],"gone":true,"new_password":"n"})")};
  e.Refs.Role = std::make_shared<entitys::RoleSchema>();
  // Only the id of the reference matters for the row, which must come back with RoleID "r1".
  e.Refs.Role->ID = "r1";
  auto logged = writer->Write(in, std::move(e));
  ASSERT_TRUE(logged);

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const auto& row = logs[0];
  EXPECT_EQ(row.ID, logged->ID);
  EXPECT_EQ(row.ID.size(), 24u);
  EXPECT_EQ(row.Type, "角色修改");
  EXPECT_EQ(row.Message.value_or(""), "角色修改");
  EXPECT_EQ(row.RemoteAddr, "10.0.0.9");
  EXPECT_EQ(row.UserID, "u1");
  EXPECT_EQ(row.RoleID, "r1");
  // Both states have a name, and build takes the new one over the old: "ops2", not "ops".
  EXPECT_EQ(row.DataTmpName.value_or(""), "ops2");
  EXPECT_EQ(row.ObjTmpName.value_or(""), "ops2");
  EXPECT_EQ(*json::Parse(row.Data.value_or("")), J(R"({"name":"ops2","deep":[{"k":1}],"perm":["a"]})"));
  // The stored old state keeps "gone". Narrowing to the keys of the new state happens only in
  // announce, on the payload.
  EXPECT_EQ(*json::Parse(row.OldData.value_or("")), J(R"({"name":"ops","perm":["b"],"gone":true})"));

  auto sent = Announced();
  ASSERT_EQ(sent.size(), 1u);
  auto& ev = sent[0];
  EXPECT_EQ(ev["logHandleType"], json::Value("role"));
  EXPECT_EQ(ev["logHandleAction"], json::Value("edit"));
  EXPECT_EQ(ev["oldData"], J(R"({"name":"ops","perm":["b"]})")) << "only the keys the new state has";
  EXPECT_EQ(ev["data"], J(R"({"name":"ops2","deep":[{"k":1}],"perm":["a"]})"));
  EXPECT_EQ(ev["user"]["id"], json::Value("u1"));
  EXPECT_EQ(ev["user"]["name"], json::Value("name-u1")) << "the acting user is read back";
  EXPECT_FALSE(ev.find("extTableName"));
  const std::string text = Text(ev);
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  // The user record read back for the announcement must not bring its password hash along either.
  EXPECT_EQ(text.find("argon2id"), std::string::npos) << text;
}

TEST_P(LogWriterTest, KindsNameTheirObjectAndMapOnlyTheirTypes) {
  struct Case {
    const char* what;
    const LogKind* kind;
    const char* type;
    const char* data;
    const char* handle;
    // When ActionOf finds no action for the type, announce leaves the member out instead of
    // sending an empty text.
    const char* action;  // nullptr: none
    const char* name;
  };
  // The first case has both "title" and "name" so that the kind's NameKey decides: "泵站" is taken
  // and "x" ignored. An empty object gives an empty name but is still logged.
  const Case cases[] = {
      {"a definition is named by its title", &TableLogs(), "表增加", R"({"title":"泵站","name":"x"})", "table", "add",
       "泵站"},
      {"a type the domain does not map", &RoleLogs(), "角色复制", R"({"name":"r"})", "role", nullptr, "r"},
      {"a password change", &UserLogs(), "密码修改", R"({})", "user", "pwd", ""},
      {"a login", &LoginLogs(), "用户登录", R"({})", "login", "login", ""},
      {"a share", &ShareLogs(), "分享画面", R"({"name":"d1"})", "dashboard", "share", "d1"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the single announcement expected below belongs to this case.
    mq->sent.clear();
    ASSERT_TRUE(writer->Write(in, {.Kind = c.kind, .Type = c.type, .Data = J(c.data)})) << c.what;
    auto sent = Announced();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["logHandleType"], json::Value(c.handle)) << c.what;
    if (c.action) EXPECT_EQ(sent[0]["logHandleAction"], json::Value(c.action)) << c.what;
    else EXPECT_FALSE(sent[0].find("logHandleAction")) << c.what;
    // The logs of earlier cases remain in the store. The last one is this case's, as ids grow.
    EXPECT_EQ(Logs().back().DataTmpName.value_or(""), c.name) << c.what;
    EXPECT_FALSE(sent[0].find("oldData")) << c.what << ": no old state, no old data";
  }
}

TEST_P(LogWriterTest, NothingIsWrittenForServiceCallsOrStatesThatAreNoObjects) {
  Caller service = in;
  service.RequestType = "service";
  // The documents of the two service calls are proper objects, so the request type alone keeps
  // them out, for a single log and for a batch.
  EXPECT_FALSE(writer->Write(service, {.Kind = &RoleLogs(), .Type = "角色增加", .Data = J(R"({"name":"r"})")}));
  EXPECT_FALSE(writer->WriteMany(service, {{.Kind = &RowLogs(), .Type = "表记录增加", .Data = J(R"({"id":"a"})")}}));
  // Here the caller is allowed and the states are at fault: first a list as the new state, then a
  // text as the old one beside a valid new one. One bad state is enough for build to give no log.
  EXPECT_FALSE(writer->Write(in, {.Kind = &RoleLogs(), .Type = "角色增加", .Data = J("[1]")}));
  EXPECT_FALSE(writer->Write(in, {.Kind = &RoleLogs(), .Type = "角色修改", .Data = J("{}"), .Old = J(R"("old")")}));
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(mq->sent.empty());
}

TEST_P(LogWriterTest, ABatchIsStoredTogetherAndAnnouncedLogByLog) {
  std::vector<LogEntry> entries;
  // The entry in the middle is a text, which build refuses. WriteMany skips it and goes on, so the
  // rows stored come from entries 0 and 2.
  for (const char* d : {R"({"id":"a","name":"A"})", R"("not an object")", R"({"id":"c","password":"x"})"}) {
    LogEntry e{.Kind = &RowLogs(), .Type = "表记录增加", .Data = J(d), .Old = J("{}")};
    e.Refs.ExtName = "T";
    e.ExtTableName = "T";
    entries.push_back(std::move(e));
  }
  // The other entries name no user and fall back to the caller's u1. This one must be stored and
  // announced under u2 although it shares the batch.
  entries[2].UserID = "u2";
  std::vector<std::pair<std::size_t, std::string>> via;
  EXPECT_TRUE(writer->WriteMany(in, std::move(entries), [&](std::size_t k, std::vector<std::string> topic, std::string payload) {
    EXPECT_EQ(topic.size(), 3u);
    via.emplace_back(k, std::move(payload));
  }));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u) << "the entry that is no object is left out";
  EXPECT_TRUE(mq->sent.empty()) << "the announcements went where the caller sent them";
  ASSERT_EQ(via.size(), 2u);
  EXPECT_EQ(via[0].first, 0u);
  // The second row is row 1 of the insert but entry 2 of the call. WriteMany hands on the entry's
  // place, which callers need to find the change it belongs to.
  EXPECT_EQ(via[1].first, 2u) << "each announcement names its entry";
  auto first = J(via[0].second), last = J(via[1].second);
  EXPECT_EQ(first["user"]["name"], json::Value("name-u1"));
  EXPECT_EQ(last["user"]["name"], json::Value("name-u2"));
  EXPECT_EQ(last["data"], J(R"({"id":"c"})"));
  EXPECT_EQ(last["extTableName"], json::Value("T"));
  EXPECT_EQ(last["logHandleAction"], json::Value("add"));
  // An empty old state is announced as an empty object and not dropped, unlike an entry without
  // Old.
  EXPECT_EQ(last["oldData"], J("{}"));
  EXPECT_FALSE(last["time"].is_null()) << "the stored time is announced";
}

// A batch announces each log as Write announces it alone, also where the
// acting user or the data setting changes from log to log; a user without
// a row is named by the id the log holds.
TEST_P(LogWriterTest, ABatchAnnouncesEachLogAsWriteDoesWhoeverActs) {
  // An empty text means the caller's u1. The order has neighbours with the same user, changes and
  // returns to an earlier user, so a user text kept from the log before must be replaced whenever
  // the user changes.
  const char* users[] = {"", "", "u2", "", "ghost", "ghost", "u2"};
  // "rows" comes at 3 and again at 6, with logs without a setting between them, which tries the
  // kept setting text in the same way.
  const char* settings[] = {"", "", "", "rows", "", "", "rows"};
  // Builds the entry anew on each call, because Write and WriteMany both take their entries over
  // and the comparison needs two equal ones.
  auto entry = [&](std::size_t k) {
    LogEntry e{.Kind = &RowLogs(),
               .Type = "表记录增加",
               .Data = J(R"({"id":"r)" + std::to_string(k) + R"(","name":"N"})"),
               .Old = J("{}")};
    e.Refs.ExtName = "T";
    e.ExtTableName = "T";
    e.UserID = users[k];
    if (*settings[k]) {
      e.Refs.DataSetting = std::make_shared<entitys::DataSetting>();
      e.Refs.DataSetting->SelectType = settings[k];
    }
    return e;
  };
  std::vector<std::string> alone, together;
  std::vector<LogEntry> entries;
  for (std::size_t k = 0; k < std::size(users); ++k) {
    // The ghost logs go only into the batch. So alone ends with five payloads and together with
    // seven.
    if (std::string_view(users[k]) != "ghost") {
      ASSERT_TRUE(writer->Write(in, entry(k), Keep(alone)));
    }
    entries.push_back(entry(k));
  }
  EXPECT_TRUE(writer->WriteMany(in, std::move(entries), Keep(together)));
  ASSERT_EQ(together.size(), std::size(users));
  // k walks the batch and a walks the payloads written alone, which lack the ghosts: at k = 6, a
  // is 4.
  for (std::size_t k = 0, a = 0; k < std::size(users); ++k) {
    if (std::string_view(users[k]) == "ghost") {
      // For a user without a row the announcement falls back to the bare id, with no name and
      // nothing taken over from the user of the log before.
      EXPECT_EQ(J(together[k])["user"], J(R"({"id":"ghost"})")) << k;
      continue;
    }
    ASSERT_LT(a, alone.size());
    EXPECT_EQ(together[k], alone[a++]) << k;
  }
}

// The announcement handed on runs when its task runs, after the insert,
// and says what Write's says: the same documents and the acting user read back.
TEST_P(LogWriterTest, AnAnnouncementHandedOnIsStoredFirstAndSaysWhatWriteSays) {
  // Gives each road its own equal entry, as the writer moves the documents out of the one it gets.
  auto entry = [] {
    LogEntry e{.Kind = &RowLogs(),
               .Type = "表记录修改",
               .Data = J(R"({"id":"r1","name":"B","password":"x","n":2})"),
               .Old = J(R"({"id":"r1","name":"A","n":1,"gone":true})")};
    e.Refs.ExtName = "T";
    e.ExtTableName = "T";
    return e;
  };
  std::vector<std::string> payloads;
  auto keep = Keep(payloads);
  ASSERT_TRUE(writer->Write(in, entry(), keep));
  // Collects the tasks instead of running them, so the test can look at the store and the payloads
  // between insert and announcement.
  std::vector<std::pair<std::function<void()>, std::size_t>> later;
  ASSERT_TRUE(writer->WriteThenAnnounce(
      in, entry(), [&](std::function<void()> task, std::size_t bytes) { later.emplace_back(std::move(task), bytes); },
      keep));
  ASSERT_EQ(later.size(), 1u);
  // The size is taken from the stored texts of both documents, before the row lets go of them.
  EXPECT_GT(later[0].second, 0u) << "the task tells the bytes it holds";
  EXPECT_EQ(payloads.size(), 1u) << "nothing announced before the task runs";
  ASSERT_EQ(Logs().size(), 2u) << "the log is stored before";
  // The task reads the related objects, makes the text and calls keep. It works on its own copies,
  // since the call that made it has returned.
  later[0].first();
  ASSERT_EQ(payloads.size(), 2u);
  // Equal as text, so the documents, the narrowed old state and the order of members agree between
  // both roads.
  EXPECT_EQ(payloads[0], payloads[1]);
  auto ev = J(payloads[1]);
  EXPECT_EQ(ev["user"]["name"], json::Value("name-u1"));
  EXPECT_EQ(ev["oldData"], J(R"({"id":"r1","name":"A","n":1})"));
  EXPECT_EQ(payloads[1].find("password"), std::string::npos) << payloads[1];

  // a service call stores and hands on nothing
  Caller svc = in;
  svc.RequestType = "service";
  // The road for later work fails the test if it is called at all, as prepare gives no row for a
  // service call.
  EXPECT_FALSE(writer->WriteThenAnnounce(svc, entry(), [&](std::function<void()>, std::size_t) { ADD_FAILURE(); }, keep));
  EXPECT_EQ(Logs().size(), 2u);
}

// A held log commits or rolls back with the transaction of its change, and
// once committed is announced as the other roads announce it.
TEST_P(LogWriterTest, AHeldLogCommitsWithItsChangeAndSaysWhatWriteSays) {
  auto entry = [] {
    LogEntry e{.Kind = &RowLogs(), .Type = "表记录增加", .Data = J(R"({"id":"r1","name":"B","password":"x"})")};
    e.Refs.ExtName = "T";
    e.ExtTableName = "T";
    return e;
  };
  std::vector<std::string> payloads;
  auto keep = Keep(payloads);
  // Stands for a domain's change: the log is stored first, then the change fails or succeeds. An
  // error returned after StoreTx must take the inserted log back with it.
  auto change = [&](LogWriter::Held& held, bool fails) {
    return db->Transaction(project, {model::Log::Table()}, [&](reldb::Tx& tx) -> errors::Result<void> {
      NB_TRY(writer->StoreTx(tx, held));
      if (fails) return errors::Err(errors::Plain("change failed"));
      return {};
    });
  };
  // the first change also makes the table of logs, through its repairs
  auto held = writer->Hold(in, entry());
  ASSERT_TRUE(held);
  // The insert itself has gone through here; the failure comes after it, so an empty store proves
  // the rollback.
  ASSERT_FALSE(change(*held, true));
  EXPECT_TRUE(Logs().empty()) << "a change rolled back leaves no log";

  // Gives the payload that the announcement of the held log is compared with.
  ASSERT_TRUE(writer->Write(in, entry(), keep));
  held = writer->Hold(in, entry());
  ASSERT_TRUE(held);
  auto r = change(*held, false);
  ASSERT_TRUE(r) << r.error().Error();
  // One log from Write and one from the committed change. The held one is at index 1, because Hold
  // made its id after Write had made its own.
  ASSERT_EQ(Logs().size(), 2u);
  EXPECT_EQ(J(Logs()[1].Data.value_or("null")), J(R"({"id":"r1","name":"B"})")) << "stored without the password";
  std::vector<std::function<void()>> later;
  // Announce takes the held log over, so it can be announced only once and the next part needs a
  // new Hold.
  writer->Announce(std::move(*held), [&](std::function<void()> task, std::size_t) { later.push_back(std::move(task)); },
                   keep);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(payloads.size(), 1u) << "nothing announced before the task runs";
  later[0]();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(J(payloads[1])["user"]["name"], json::Value("name-u1"));

  // without a later road it is announced at once
  held = writer->Hold(in, entry());
  // The change runs only if something is held, so an empty optional is never dereferenced.
  ASSERT_TRUE(held && change(*held, false));
  // With an empty later, announceLater runs the task in place, and the third payload is there when
  // the call returns.
  writer->Announce(std::move(*held), {}, keep);
  EXPECT_EQ(payloads.size(), 3u);
  // a service call holds nothing
  Caller svc = in;
  svc.RequestType = "service";
  EXPECT_FALSE(writer->Hold(svc, entry()));
  // Write's log and the two committed ones. The rolled back change and the service call added
  // none.
  EXPECT_EQ(Logs().size(), 3u);
}

// Documents handed over in their JSON form, also with their texts, are
// stored and announced as the writer would have formed and encoded them
// itself; passwords still go.
TEST_P(LogWriterTest, AFormedBatchIsStoredAndAnnouncedAsAnUnformedOne) {
  // The first two documents hold passwords, one nested and one at the top, so the writer must give
  // up their lent texts and encode again. Only the third text can be used as it is; its escapes,
  // very small and very large numbers would show a difference in encoding.
  const char* docs[] = {R"({"id":"a","name":"A","n":3,"f":1.5,"l":[1,{"password":"p"}]})",
                        R"({"id":"b","name":"B","password":"x","o":{"k":null}})",
                        R"({"id":"c","name":"<C & \"D\">","f":0.000001,"big":1e21,"l":[{"k":"\u00e9"}],"e":{}})"};
  constexpr std::size_t n = std::size(docs);
  std::vector<std::vector<std::string>> payloads(3);
  for (int road : {0, 1, 2}) {  // unformed, formed, formed with texts
    std::vector<LogEntry> entries;
    std::vector<std::string> texts;
    // The texts are encoded from the parsed documents and not taken from the literals, whose
    // spelling may differ, as with the escaped letter. All are made before an entry points to one,
    // because a growing vector would move them, and they live until WriteMany returns.
    for (const char* d : docs) texts.push_back(*json::MarshalValue(J(d)));
    for (std::size_t k = 0; k < n; ++k) {
      LogEntry e{.Kind = &RowLogs(), .Type = "表记录增加", .Data = J(docs[k]), .Old = J("{}")};
      e.Refs.ExtName = "T";
      e.ExtTableName = "T";
      e.Formed = road > 0;
      if (road == 2) e.DataText = &texts[k];
      entries.push_back(std::move(e));
    }
    EXPECT_TRUE(writer->WriteMany(in, std::move(entries), [&](std::size_t, std::vector<std::string>, std::string payload) {
      // the log's own id and time differ from road to road
      auto v = J(payload);
      // The two values are blanked inside the payload text, without encoding it again, so that
      // roads are compared byte for byte.
      for (const char* key : {"id", "time"}) {
        const std::string* own = v[key].if_string();
        ASSERT_TRUE(own) << key;
        // The search includes the value, so the log's own id is matched and not the document's
        // "id":"a".
        std::string quoted = "\"" + std::string(key) + "\":\"" + *own + "\"";
        std::size_t at = payload.find(quoted);
        ASSERT_NE(at, std::string::npos) << quoted;
        payload.replace(at, quoted.size(), "\"" + std::string(key) + "\":\"\"");
      }
      payloads[road].push_back(std::move(payload));
    }));
  }
  auto logs = Logs();
  // Three roads with three documents each, stored road after road: road 1, document 2 is at index
  // 5.
  ASSERT_EQ(logs.size(), 3 * n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t road : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "doc " << k << " road " << road);
      const auto& want = logs[k];
      const auto& got = logs[k + road * n];
      // Compared as text, so the stored form must agree to the byte, whether the writer encoded
      // the document or took the caller's text.
      EXPECT_EQ(got.Data, want.Data);
      EXPECT_EQ(got.OldData, want.OldData);
      EXPECT_EQ(got.DataTmpName, want.DataTmpName);
      EXPECT_EQ(got.Type, want.Type);
      EXPECT_EQ(got.Ext, want.Ext);
    }
  // The checks above only show that the roads agree. These two pin down what they agree on: the
  // password is gone, the null member stays, and the third document keeps its values.
  EXPECT_EQ(J(*logs[1].Data), J(R"({"id":"b","name":"B","o":{"k":null}})"));
  EXPECT_EQ(J(*logs[2].Data), J(docs[2]));
  ASSERT_EQ(payloads[0].size(), n);
  EXPECT_EQ(payloads[1], payloads[0]);
  // Holds although the lent texts of the first two documents contain passwords: toRow clears the
  // pointer once a member was removed, so announce encodes the stripped document.
  EXPECT_EQ(payloads[2], payloads[0]);
}

TEST_P(LogWriterTest, TheStoreOnlyFormNamesTheContentAndKeepsAGivenId) {
  struct Case {
    const char* what;
    const char* data;
    const char* old;
    // Set as DataTmpName only, with ObjTmpName left empty. Store names both anew when either is
    // empty, so the "C" given is lost to "A".
    const char* dataName;  // given
    const char* want;
  };
  const Case cases[] = {
      {"the new name first", R"({"name":"A"})", R"({"name":"B"})", "", "A"},
      {"the old name without a new one", "null", R"({"name":"B"})", "", "B"},
      {"one name given is overwritten", R"({"name":"A"})", R"({"name":"B"})", "C", "A"},
      {"no text name", R"({"name":5})", "null", "", ""},
  };
  for (const auto& c : cases) {
    entitys::LogSchema log;
    log.Type = "用户登录";
    log.Data = J(c.data);
    log.OldData = J(c.old);
    log.DataTmpName = c.dataName;
    ASSERT_TRUE(writer->Store(ctx, project, log)) << c.what;
    // The id Store made is written back into the caller's log, as 24 hex digits.
    EXPECT_EQ(log.ID.size(), 24u) << c.what;
    EXPECT_EQ(log.DataTmpName, c.want) << c.what;
    EXPECT_EQ(log.ObjTmpName, c.want) << c.what;
  }
  entitys::LogSchema kept;
  // A given id is used as it stands, which is why storing the same log again must fail on the
  // second insert.
  kept.ID = "0123456789abcdef01234567";
  kept.Type = "用户登录";
  ASSERT_TRUE(writer->Store(ctx, project, kept));
  EXPECT_FALSE(writer->Store(ctx, project, kept)) << "a second log with the same id";
  // Four cases and the log with the given id; the refused one left nothing behind.
  EXPECT_EQ(Logs().size(), 5u);
  EXPECT_TRUE(mq->sent.empty()) << "the store-only form announces nothing";
}

TEST(LogWriterParts, PasswordsGoAtAnyDepth) {
  // "pw" resembles a password key but is not one of the four names, so it stays. A password goes
  // whatever its value is, numbers included.
  auto v = J(R"({"password":1,"a":{"old_password":2,"b":[{"new_password":3,"password2":4,"keep":5}]},"pw":6})");
  StripPasswords(v);
  EXPECT_EQ(v, J(R"({"a":{"b":[{"keep":5}]},"pw":6})"));
  // A writer without a log model is refused, whereas a missing broker is allowed.
  EXPECT_FALSE(LogWriter::New({}));
}

// The check without removing says what the removal would do.
TEST(LogWriterParts, HoldingAPasswordIsWhatStrippingRemoves) {
  // The texts without a password include near misses: "password" as a list member instead of a
  // key, a longer key and one with another case. Neither function may react to them.
  for (const char* text : {R"({"password":1})", R"({"a":{"old_password":2}})", R"({"a":[1,[{"new_password":3}]]})",
                           R"({"a":{"b":[{"password2":4}]}})", R"({"pw":6,"a":{"b":[{"keep":5}]},"l":[1,"password"]})",
                           R"({})", R"({"passwords":1,"Password":2})"}) {
    json::Value v = J(text);
    // Asked before stripping, which changes v. The document is then parsed again to tell whether
    // anything was removed.
    const bool holds = HoldsPassword(*v.if_map());
    StripPasswords(v);
    EXPECT_EQ(holds, v != J(text)) << text;
  }
}

// Runs each TEST_P of the fixture on all three dialects, with the dialect as part of the test's
// name. The LogWriterParts tests need no store and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, LogWriterTest, ::testing::Values(reldb::kSqlite, reldb::kPostgres, reldb::kMySQL),
                         model::testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::bll
