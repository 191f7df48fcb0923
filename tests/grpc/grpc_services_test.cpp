// The core's gRPC services against the running server on SQLite, PostgreSQL
// and MariaDB: the frame's answers and errors, whom a call acts as, and that
// a refused writer leaves the store as it was.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "apiclient/core_client/core_client.h"
#include "apiclient/metadata/metadata.h"
#include "core/core.grpc.pb.h"
#include "json/json.h"
#include "pkg/utils/password.h"
#include "service/entitys/user.h"
#include "service/reldb/typed.h"
#include "tests/support/core_http.h"

namespace {

namespace json = nb::json;
using nb::tests::Obj;

// Fixture for calls to the core's gRPC port with one of three identities: the root login token
// from the base, the login token of the plain user u1, and the token of another service. A test
// sends requests through Ask and then reads the tables straight from the store, so an answer is
// checked against what was really written.
class GrpcServices : public nb::tests::CoreHttpTest {
 protected:
  bool SharesCore() const override { return true; }
  void SetUp() override {
    Start("grpc");
    // A fatal assertion inside a helper returns only from that helper, so SetUp has to look for it
    // itself. Without this line it would go on to use ports and a database of a core that did not
    // start.
    if (HasFatalFailure()) return;
    // Creating a channel does not connect yet; the first call does. The port is read only here,
    // after Start has returned.
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::InsecureChannelCredentials());
    // The token is made before any row of u1 is stored. Here the row follows a few lines below; in
    // GrpcAppTokens the test itself creates the user later.
    u1 = Token("u1");
    platform = tokens.Of("platform", "", nb::service::pkg::auth::kTokenTypeSpm);
    // This call can do work as well as answer: the override in GrpcAppTokens registers the
    // administrator over HTTP. It therefore has to come after Start, and a true answer skips the
    // seeding below.
    if (Bootstrapped()) return;
    // the root user's row (the definitions' creator) and a plain user
    std::vector<nb::service::entitys::User> users(2);
    // The comma operator joins both assignments into one statement. The ids matter: kRoot is the
    // creator the definitions refer to, and u1 must match the id the token was made for.
    users[0].ID = kRoot, users[1].ID = "u1";
    for (auto& u : users) u.Name = u.ID, u.Password = "stored-hash";
    // The rows go in through the database layer and not through a route, so no caller and no
    // permission is involved in setting them up.
    auto added = nb::service::reldb::InsertAs(Db(), {}, project, users);
    ASSERT_TRUE(added) << added.error().Error();
  }
  // A suite that sets its project up through the first-start registration
  // (all of the project's tables) instead of seeding user rows.
  virtual bool Bootstrapped() { return false; }
  // The message folder: errors answer as a failed Response.
  std::string ExtraConfig() override { return "  LocaleDir: " + nb::tests::LocaleDir() + "\n"; }
  // Creates a table definition over HTTP as root, which makes root its creator and u1 a stranger
  // to it. The assertion ends only this helper: after a failure the calling test is marked failed
  // but runs on.
  void Define(const std::string& body) {
    auto r = Do("POST", "/t/schema", body, rootToken);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Inserts rows directly into the project's table, one JSON object per text. Because no caller
  // takes part, the creator of a row is whatever its document says, which is how the tests hand
  // out rows to u1 and to root.
  void Seed(const std::string& table, const std::vector<std::string>& docs) {
    nb::service::reldb::Rows rows;
    for (const auto& d : docs) rows.push_back(Obj(d));
    auto r = Db().Insert({}, project, table, rows, {});
    ASSERT_TRUE(r) << r.error().Error();
  }
  // The ids of a table's rows, sorted, each with one column's value.
  std::string Stored(const std::string& table, const std::string& column) {
    // The set puts the entries in order whatever order the database returns. Rows r1 with a and m1
    // with u give "m1=u,r1=a", and an empty table gives an empty string.
    std::set<std::string> out;
    for (auto& row : store->Rows(table))
      out.insert(json::ToDisplayString(row["id"]) + "=" + json::ToDisplayString(row[column]));
    std::string s;
    for (const auto& e : out) s += (s.empty() ? "" : ",") + e;
    return s;
  }
  // One unary call with the token and this test's project (extra: more metadata).
  template <class Fn, class Req>
  api::Response Ask(Fn fn, const Req& req, const std::string& token,
                    std::map<std::string, std::string> extra = {}) {
    // A ClientContext serves one call only, so each Ask builds its own.
    grpc::ClientContext ctx;
    // A call that hangs ends after 30 seconds with an error status, which fails the check below
    // instead of blocking the whole suite.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // Only a missing entry is filled in. An entry with an empty value counts as present, which is
    // how a test asks without a project.
    if (!extra.count("x-request-project")) extra["x-request-project"] = project;
    // An empty token adds no authorization entry at all; the GetToken calls rely on this, since
    // their caller has no token yet.
    if (!token.empty()) extra["authorization"] = token;
    nb::apiclient::metadata::GetGrpcContext(ctx, extra);
    api::Response out;
    auto st = fn(&ctx, req, &out);
    // The core reports a refusal inside the Response, with the gRPC status still OK. A test that
    // expects the gRPC status itself to fail cannot use Ask and makes its own context and call.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  }
  // Parses the JSON text carried in the reply. Text that does not parse becomes the string "?",
  // which is neither the object nor the list the tests look for.
  json::Value Result(const api::Response& r) { return json::Parse(r.result()).value_or(json::Value("?")); }
  // A refusal for lack of rights has three marks: status false, code 401 in the Response, and the
  // fixed message. The calls checked here send no lang entry, so the message is the Chinese one.
  // The checks are not fatal, so one wrong mark does not hide the others.
  void ExpectNoPerm(const api::Response& r, const std::string& what) {
    EXPECT_FALSE(r.status()) << what << ": " << r.result();
    EXPECT_EQ(r.code(), 401) << what << ": " << r.detail();
    EXPECT_EQ(r.info(), "无访问权限") << what;
  }

  // Gives up the fixture's share of the channel. Stubs hold a share of their own, but they are
  // locals of the test body and are gone once it has ended.
  void BeforeStop() override { channel.reset(); }

  // Shared by all stubs of a test; a stub is cheap and is made for each service as needed.
  std::shared_ptr<grpc::Channel> channel;
  // Both hold tokens, not ids: u1 is the plain user's login token, platform a token of the service
  // type, which acts as another service and not as a person.
  std::string u1, platform;
};

// The query travels as JSON text and is passed on unchanged. An empty text is a valid request too:
// the DeleteMany calls use it to mean every row the caller may touch.
core::QueryDataRequest QueryOf(const std::string& table, const std::string& query) {
  core::QueryDataRequest r;
  r.set_table(table);
  r.set_query(query);
  return r;
}

// The stages build on each other: u1's refused single writes leave four rows, his bulk delete
// leaves root's two, and the service's bulk delete leaves none. The creates after that count on an
// empty table, so the order of the stages must stay.
TEST_P(GrpcServices, RowWritesActAsTheirCallerAndARefusedOneWritesNothing) {
  // The limit "self" on view and edit ties a row to its creator, so the creator column decides
  // below which rows u1 can reach.
  Define(R"({"id":"P","title":"P","schema":{"properties":{"name":{"type":"string"},
      "creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}}})");
  // Two rows for each creator, so that a narrowed bulk write (count 2) differs from one that
  // reached the whole table (count 4).
  Seed("P", {R"({"id":"m1","name":"a","creator":"u1"})", R"({"id":"m2","name":"a","creator":"u1"})",
             R"({"id":"r1","name":"a","creator":"rootadmin"})", R"({"id":"r2","name":"a","creator":"rootadmin"})"});
  auto rows = core::TableDataService::NewStub(channel);
  // Turns a pointer to a stub method into the callable Ask expects. The method is copied into the
  // inner lambda because the outer parameter is gone when Ask runs it; the stub is only referred
  // to and lives until the test ends.
  auto call = [&](auto method) {
    return [&, method](grpc::ClientContext* c, const auto& r, api::Response* o) { return ((*rows).*method)(c, r, o); };
  };
  // At this point the text is "m1=a,m2=a,r1=a,r2=a"; one comparison after the three refused calls
  // covers all of them.
  const std::string before = Stored("P", "name");

  // u1's login token on root's rows: refused one by one, nothing written.
  core::GetOrDeleteDataRequest del;
  del.set_table("P");
  del.set_id("r1");
  ExpectNoPerm(Ask(call(&core::TableDataService::Stub::Delete), del, u1), "Delete");
  // The same request serves Update and Replace, since both take a table, an id and a document.
  core::UpdateDataRequest upd;
  upd.set_table("P");
  upd.set_id("r1");
  upd.set_data(R"({"name":"x"})");
  ExpectNoPerm(Ask(call(&core::TableDataService::Stub::Update), upd, u1), "Update");
  ExpectNoPerm(Ask(call(&core::TableDataService::Stub::Replace), upd, u1), "Replace");
  EXPECT_EQ(Stored("P", "name"), before);

  // Bulk writes narrow to u1's own rows, also where the call names no caller.
  core::MultiUpdateDataRequest many;
  many.set_table("P");
  // The query matches all four rows, so any narrowing comes from the server. The count of 2 and
  // the untouched r1 and r2 show that it happened.
  many.set_query("{}");
  many.set_data(R"({"name":"u"})");
  auto updated = Ask(call(&core::TableDataService::Stub::UpdateMany), many, u1);
  ASSERT_TRUE(updated.status()) << updated.detail();
  EXPECT_EQ(updated.result(), R"({"count":2})");
  EXPECT_EQ(Stored("P", "name"), "m1=u,m2=u,r1=a,r2=a");
  auto deleted = Ask(call(&core::TableDataService::Stub::DeleteMany), QueryOf("P", ""), u1);
  ASSERT_TRUE(deleted.status()) << deleted.detail();
  EXPECT_EQ(deleted.result(), R"({"count":2})");
  EXPECT_EQ(Stored("P", "name"), "r1=a,r2=a");

  // Another service's platform token: every row, and the count of them.
  auto all = Ask(call(&core::TableDataService::Stub::DeleteMany), QueryOf("P", ""), platform);
  ASSERT_TRUE(all.status()) << all.detail();
  // The same empty query as in u1's call: with a service's token it reaches r1 and r2, which u1's
  // call had to leave.
  EXPECT_EQ(all.result(), R"({"count":2})");
  EXPECT_EQ(Stored("P", "name"), "");

  // Creates: the new id; a many-rows create of one object is the decoder's error.
  core::CreateDataRequest one;
  one.set_table("P");
  one.set_data(R"({"name":"n"})");
  auto created = Ask(call(&core::TableDataService::Stub::Create), one, platform);
  ASSERT_TRUE(created.status()) << created.detail();
  // The id is generated by the core, so it is taken from the answer and then looked for in the
  // store. The table was emptied above, so the new row is the only entry.
  auto id = Result(created)["InsertedID"].get_string().value_or("");
  EXPECT_EQ(Stored("P", "name"), id + "=n");
  // The request is reused with an object where the method needs a list. The stored rows are
  // compared again to show that nothing was added.
  one.set_data("{}");
  auto notList = Ask(call(&core::TableDataService::Stub::CreateMany), one, platform);
  EXPECT_FALSE(notList.status());
  EXPECT_NE(notList.detail().find("cannot unmarshal"), std::string::npos) << notList.detail();
  EXPECT_EQ(Stored("P", "name"), id + "=n");

  // A query answers its list only: no count, no detail on the wire.
  auto listed = Ask(call(&core::TableDataService::Stub::Query), QueryOf("P", R"({"limit":50})"), platform);
  ASSERT_TRUE(listed.status()) << listed.detail();
  // A protobuf number that was not sent reads as 0, so this holds when the count is left out. The
  // number of rows is taken from the list itself.
  EXPECT_EQ(listed.count(), 0);
  EXPECT_EQ(Result(listed).size(), 1u) << listed.result();
}

// Covers the two ways a call can fail: inside a Response with a code and message, or as a gRPC
// status, as with the malformed project id.
TEST_P(GrpcServices, FrameErrorsAndAnswers) {
  auto schemas = core::TableSchemaService::NewStub(channel);
  auto query = [&](grpc::ClientContext* c, const api::QueryRequest& r, api::Response* o) {
    return schemas->Query(c, r, o);
  };
  // An unfinished JSON object, so decoding fails before any query can run.
  api::QueryRequest bad;
  bad.set_query("{");
  auto zh = Ask(query, bad, rootToken);
  EXPECT_FALSE(zh.status());
  EXPECT_EQ(zh.code(), 400);
  EXPECT_EQ(zh.info(), "请求发生错误");
  // Finding the text at position 0 means the detail starts with it. What follows is the decoder's
  // own wording and is left open.
  EXPECT_EQ(zh.detail().rfind("unmarshal query err,", 0), 0u) << zh.detail();
  // The same bad request with another language; only the short message is compared, as that is the
  // part taken from the message folder.
  auto en = Ask(query, bad, rootToken, {{"lang", "en"}});
  EXPECT_EQ(en.info(), "bad request");

  // An empty list: exactly these bytes.
  auto records = core::TableRecordService::NewStub(channel);
  auto empty = Ask([&](grpc::ClientContext* c, const api::QueryRequest& r,
                       api::Response* o) { return records->Query(c, r, o); },
                   api::QueryRequest(), platform);
  // The reply is serialized again and compared whole, so an additional field with a value fails
  // here, where checks of single fields could miss it.
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x08\x01\x10\xC8\x01\x1A\x02ok\x2A\x02[]", 13));

  // Every method needs the project, the row read too; a malformed one is
  // refused before any provider.
  auto rows = core::TableDataService::NewStub(channel);
  auto get = [&](grpc::ClientContext* c, const core::GetOrDeleteDataRequest& r, api::Response* o) {
    return rows->Get(c, r, o);
  };
  // The table Q is only defined further down. The error expected for this request is still the one
  // about the project, so the project is checked before the table is looked up.
  core::GetOrDeleteDataRequest row;
  row.set_table("Q");
  row.set_id("x");
  EXPECT_EQ(Ask(get, row, platform, {{"x-request-project", ""}}).detail(), "无项目信息");
  {
    // This call is made without Ask because it must fail as a gRPC status, which Ask would report
    // as a test failure.
    grpc::ClientContext ctx;
    nb::apiclient::metadata::GetGrpcContext(ctx, {{"x-request-project", "../x"}, {"authorization", platform}});
    api::Response out;
    auto st = rows->Get(&ctx, row, &out);
    EXPECT_EQ(st.error_message(), "项目id格式错误") << out.result();
  }
  // Time-series queries: empty data is the decoder's error.
  auto data = core::DataQueryService::NewStub(channel);
  auto post = Ask([&](grpc::ClientContext* c, const api::CreateRequest& r,
                      api::Response* o) { return data->PostQuery(c, r, o); },
                  api::CreateRequest(), platform);
  EXPECT_FALSE(post.status());
  EXPECT_EQ(post.code(), 400);
  // Only the presence of a detail is required; its wording belongs to the decoder.
  EXPECT_NE(post.detail(), "");

  // A definition deleted by another service: lower-case "ok", no operation log.
  Define(R"({"id":"Q","title":"Q","schema":{"properties":{"name":{"type":"string"}}}})");
  api::GetOrDeleteRequest del;
  del.set_id("Q");
  auto gone = Ask([&](grpc::ClientContext* c, const api::GetOrDeleteRequest& r,
                      api::Response* o) { return schemas->Delete(c, r, o); },
                  del, platform);
  ASSERT_TRUE(gone.status()) << gone.detail();
  EXPECT_EQ(gone.result(), R"({"status":"ok"})");
  // Quote and P give the identifier quoting and the first parameter mark of the database in use,
  // since the same test runs on three of them. The table named "table" holds the definitions.
  EXPECT_TRUE(store->Rows("table", store->Quote("id") + " = " + store->P(1), {json::Value("Q")}).empty());
  // The messages are searched for the text of a deletion and not counted, because other messages
  // may be among them.
  for (const auto& m : logs.Got()) EXPECT_EQ(m.payload.find("表删除"), std::string::npos) << m.payload;
}

// The user s1 is carried through the whole test: created by a service, then the target of a
// refused update, then of an allowed one. Each step checks the values the step before left behind.
TEST_P(GrpcServices, UserWritesHashPasswordsAndKeepPrivilegeRules) {
  auto users = core::UserService::NewStub(channel);
  auto create = [&](grpc::ClientContext* c, const api::CreateRequest& r, api::Response* o) {
    return users->Create(c, r, o);
  };
  api::CreateRequest svc;
  // The phone number is there for the last step, which tries to overwrite it with an empty text.
  svc.set_data(R"({"id":"s1","name":"s1","password":"Str0ng!pass","phone":"123"})");
  auto made = Ask(create, svc, platform);
  ASSERT_TRUE(made.status()) << made.detail();
  // Each name is searched with its quotes, so "password" does not match inside "old_password";
  // every form needs its own entry.
  for (const char* k : {"password", "old_password", "new_password", "password2"})
    EXPECT_EQ(made.result().find(std::string("\"") + k + "\""), std::string::npos) << made.result();
  auto stored = store->Rows("user", store->Quote("id") + " = " + store->P(1), {json::Value("s1")});
  ASSERT_EQ(stored.size(), 1u);
  // Only the prefix is compared: Argon2 hashes include a random salt, so the rest differs from run
  // to run. The prefix is enough to tell a hash from the plain password.
  EXPECT_EQ(json::ToDisplayString(stored[0]["password"]).rfind("$argon2id$", 0), 0u);

  // A plain user's login token cannot make anyone an administrator: refused, nothing written.
  api::UpdateRequest super;
  super.set_id("s1");
  // The forbidden member comes together with a harmless one. If the update were applied in part,
  // the name would become s1c, so the name is checked below as well.
  super.set_data(R"({"isSuper":true,"name":"s1c"})");
  auto update = [&](grpc::ClientContext* c, const api::UpdateRequest& r, api::Response* o) {
    return users->Update(c, r, o);
  };
  ExpectNoPerm(Ask(update, super, u1), "isSuper by u1");
  stored = store->Rows("user", store->Quote("id") + " = " + store->P(1), {json::Value("s1")});
  ASSERT_EQ(stored.size(), 1u);
  // Anything but true will do, because s1 was created without this member and the column may be
  // empty or false.
  EXPECT_NE(json::ToDisplayString(stored[0]["isSuper"]), "true");
  EXPECT_EQ(json::ToDisplayString(stored[0]["name"]), "s1");

  // An empty text changes nothing.
  api::UpdateRequest upd;
  upd.set_id("s1");
  // One empty and one filled member in the same update: the phone must stay 123 while the name
  // becomes s1b, so the empty text is passed over without dropping the rest.
  upd.set_data(R"({"phone":"","name":"s1b"})");
  auto changed = Ask(update, upd, platform);
  ASSERT_TRUE(changed.status()) << changed.detail();
  EXPECT_EQ(changed.result(), R"({"status":"ok"})");
  stored = store->Rows("user", store->Quote("id") + " = " + store->P(1), {json::Value("s1")});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json::ToDisplayString(stored[0]["phone"]), "123");
  EXPECT_EQ(json::ToDisplayString(stored[0]["name"]), "s1b");
}

// One or two calls to each of the smaller services, enough to tell that its gRPC methods reach the
// same logic as the HTTP routes.
TEST_P(GrpcServices, SmallServicesServeTheLogicOfTheirRoutes) {
  // No catalogs: exactly the empty-list bytes; no token: the middleware's status.
  auto catalogs = core::CatalogService::NewStub(channel);
  auto catalogQuery = [&](grpc::ClientContext* c, const api::QueryRequest& r, api::Response* o) {
    return catalogs->Query(c, r, o);
  };
  auto none = Ask(catalogQuery, api::QueryRequest(), rootToken);
  EXPECT_EQ(none.SerializeAsString(), std::string("\x08\x01\x10\xC8\x01\x1A\x02ok\x2A\x02[]", 13));
  {
    // A missing token ends the call with a gRPC status and an empty Response, unlike a lack of
    // rights, which arrives inside the Response. Hence the direct call.
    grpc::ClientContext ctx;
    nb::apiclient::metadata::GetGrpcContext(ctx, {{"x-request-project", project}});
    api::Response out;
    auto st = catalogs->Query(&ctx, api::QueryRequest(), &out);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), "元数据中无Token认证信息");
  }

  // Applications only, whatever type the caller asks for, and no password.
  auto users = core::UserService::NewStub(channel);
  api::CreateRequest app;
  app.set_data(R"({"id":"a1","type":"app"})");
  ASSERT_TRUE(Ask([&](grpc::ClientContext* c, const api::CreateRequest& r,
                      api::Response* o) { return users->Create(c, r, o); },
                  app, platform)
                  .status());
  auto apps = core::AppService::NewStub(channel);
  api::QueryRequest q;
  // The caller's filter asks for users, yet the answer must hold a1 alone; the service puts its
  // own type in place of the one requested.
  q.set_query(R"({"filter":{"type":"user"}})");
  auto listed = Ask([&](grpc::ClientContext* c, const api::QueryRequest& r,
                        api::Response* o) { return apps->Query(c, r, o); },
                    q, rootToken);
  ASSERT_TRUE(listed.status()) << listed.detail();
  auto list = Result(listed);
  ASSERT_EQ(list.size(), 1u) << listed.result();
  EXPECT_EQ(list[0]["id"], json::Value("a1"));
  // The raw text is searched, so the word may not occur at any depth of the answer.
  EXPECT_EQ(listed.result().find("password"), std::string::npos) << listed.result();

  // System variables: the logic's own refusal; a service's write logs
  // nothing, a person's write is logged as his.
  auto vars = core::SystemVariableService::NewStub(channel);
  auto create = [&](grpc::ClientContext* c, const api::CreateRequest& r, api::Response* o) {
    return vars->Create(c, r, o);
  };
  api::CreateRequest nameless;
  // The name is missing, which the logic behind the service refuses, not the decoder; the code
  // below must therefore differ from 400.
  nameless.set_data(R"({"uid":"v0","type":"number","value":1})");
  auto refused = Ask(create, nameless, platform);
  EXPECT_FALSE(refused.status());
  EXPECT_NE(refused.code(), 400) << "the logic's own code: " << refused.detail();
  EXPECT_TRUE(store->Rows("system_variable").empty());
  api::CreateRequest byService;
  byService.set_data(R"({"name":"v1","uid":"v1","type":"number","value":1})");
  auto made = Ask(create, byService, platform);
  ASSERT_TRUE(made.status()) << made.detail();
  // regex_match needs the whole text to fit, so the id is exactly 24 lower-case hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(Result(made)["id"].get_string().value_or(""), std::regex("[0-9a-f]{24}")))
      << made.result();
  api::CreateRequest byU1;
  byU1.set_data(R"({"name":"v2","uid":"v2","type":"number","value":2})");
  ASSERT_TRUE(Ask(create, byU1, u1).status());
  // The log row appears some time after the call has answered, so the store is polled for up to 10
  // seconds.
  ASSERT_TRUE(nb::tests::Eventually([&] { return !store->Rows("log").empty(); }, std::chrono::seconds(10)));
  auto logged = store->Rows("log");
  // The service's write of v1 came before u1's write of v2. Had it been logged too, there would be
  // two rows here.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["user"].get_string().value_or(""), "u1");

  // Settings: one object.
  auto settings = core::SettingService::NewStub(channel);
  auto got = Ask([&](grpc::ClientContext* c, const api::QueryRequest& r,
                     api::Response* o) { return settings->Query(c, r, o); },
                 api::QueryRequest(), platform);
  ASSERT_TRUE(got.status()) << got.detail();
  EXPECT_TRUE(Result(got).is_map_kind()) << got.result();
}

// The refused calls and the successful one use the same request, so the difference in the outcome
// comes from the caller alone.
TEST_P(GrpcServices, DefinitionWritesOfAPlainUserAreRefusedAndWriteNothing) {
  Define(R"({"id":"R","title":"R","schema":{"properties":{"name":{"type":"string"}}}})");
  auto schemas = core::TableSchemaService::NewStub(channel);
  auto update = [&](grpc::ClientContext* c, const api::UpdateRequest& r, api::Response* o) {
    return schemas->Update(c, r, o);
  };
  auto replace = [&](grpc::ClientContext* c, const api::UpdateRequest& r, api::Response* o) {
    return schemas->Replace(c, r, o);
  };
  auto remove = [&](grpc::ClientContext* c, const api::GetOrDeleteRequest& r, api::Response* o) {
    return schemas->Delete(c, r, o);
  };
  api::UpdateRequest change;
  change.set_id("R");
  change.set_data(R"({"id":"R","title":"changed","schema":{"properties":{"name":{"type":"string"}}}})");
  api::GetOrDeleteRequest gone;
  gone.set_id("R");
  // Reads the title from the store. A deleted definition gives "(none)" and a changed one
  // "changed", so a single check after the three refused calls tells which of them got through.
  auto title = [&] {
    auto rows = store->Rows("table", store->Quote("id") + " = " + store->P(1), {json::Value("R")});
    return rows.empty() ? std::string("(none)") : json::ToDisplayString(rows[0]["title"]);
  };
  // u1 may not see R (neither root, administrator, creator nor granted)
  ExpectNoPerm(Ask(update, change, u1), "Update");
  ExpectNoPerm(Ask(replace, change, u1), "Replace");
  ExpectNoPerm(Ask(remove, gone, u1), "Delete");
  EXPECT_EQ(title(), "R");
  // the root user's own login token acts as root, a person
  auto byRoot = Ask(update, change, rootToken);
  ASSERT_TRUE(byRoot.status()) << byRoot.detail();
  EXPECT_EQ(title(), "changed");

  // A user's Delete through the user service: root's own row stays.
  auto users = core::UserService::NewStub(channel);
  api::GetOrDeleteRequest root;
  // The target is the root user himself. Only the refusal and the surviving row are checked; the
  // code and the message are left open.
  root.set_id(kRoot);
  auto refused = Ask([&](grpc::ClientContext* c, const api::GetOrDeleteRequest& r,
                         api::Response* o) { return users->Delete(c, r, o); },
                     root, u1);
  EXPECT_FALSE(refused.status());
  EXPECT_EQ(store->Rows("user", store->Quote("id") + " = " + store->P(1), {json::Value(kRoot)}).size(), 1u);
}

// A record has no owner of its own in this test: whether u1 may write it follows from the row of P
// it points to. Both r1 and r2 belong to root, so all four kinds of write are refused.
TEST_P(GrpcServices, AssetRecordWritesOutsideTheCallersRowsAreRefused) {
  Define(R"({"id":"P","title":"P","schema":{"properties":{"name":{"type":"string"},
      "creator":{"type":"object","relateTo":"User"}}},
      "permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}}})");
  Seed("P", {R"({"id":"m1","name":"a","creator":"u1"})", R"({"id":"r1","name":"a","creator":"rootadmin"})",
             R"({"id":"r2","name":"a","creator":"rootadmin"})"});
  // The record is made over HTTP by root and hangs on r1; its id is the target of the refused
  // calls below.
  auto made = Do("POST", "/t/record", R"({"tableInfo":"P","tableData":"r1","warning":{"a":1}})", rootToken);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["InsertedID"].get_string().value_or("");
  ASSERT_FALSE(id.empty()) << made.body;
  auto records = core::TableRecordService::NewStub(channel);
  // Joins row and warning of each record into one text. The order is the database's, which does
  // not matter here: while the texts are compared there is just the one record.
  auto stored = [&] {
    std::string out;
    for (auto& row : store->Rows("table_record"))
      out += json::ToDisplayString(row["tableData"]) + ":" + json::ToDisplayString(row["warning"]) + ";";
    return out;
  };
  const std::string before = stored();

  api::UpdateRequest change;
  change.set_id(id);
  change.set_data(R"({"tableInfo":"P","tableData":"r1","warning":{"b":2}})");
  ExpectNoPerm(Ask([&](grpc::ClientContext* c, const api::UpdateRequest& r,
                       api::Response* o) { return records->Update(c, r, o); },
                   change, u1),
               "Update");
  ExpectNoPerm(Ask([&](grpc::ClientContext* c, const api::UpdateRequest& r,
                       api::Response* o) { return records->Replace(c, r, o); },
                   change, u1),
               "Replace");
  api::GetOrDeleteRequest gone;
  gone.set_id(id);
  ExpectNoPerm(Ask([&](grpc::ClientContext* c, const api::GetOrDeleteRequest& r,
                       api::Response* o) { return records->Delete(c, r, o); },
                   gone, u1),
               "Delete");
  api::CreateRequest other;
  // Points to r2, which has no record yet, so a create that got through would add a second entry
  // to the text compared below.
  other.set_data(R"({"tableInfo":"P","tableData":"r2","warning":{"c":3}})");
  auto create = [&](grpc::ClientContext* c, const api::CreateRequest& r, api::Response* o) {
    return records->Create(c, r, o);
  };
  ExpectNoPerm(Ask(create, other, u1), "Create");
  EXPECT_EQ(stored(), before);

  // Another service writes where it likes: the id of the new record.
  auto byService = Ask(create, other, platform);
  ASSERT_TRUE(byService.status()) << byService.detail();
  EXPECT_FALSE(Result(byService)["InsertedID"].get_string().value_or("").empty()) << byService.result();
  // The record root made and the one the service just added; u1's refused create of the same
  // content left none.
  EXPECT_EQ(store->Rows("table_record").size(), 2u);
}

TEST_P(GrpcServices, TheTypedClientReadsWhatTheRouteAnswers) {
  Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},"n":{"type":"number"}}}})");
  Seed("T", {R"({"id":"a","name":"x","n":1})", R"({"id":"b","name":"y","n":2})", R"({"id":"c","name":"z","n":3})"});
  // The client asks this callback for its token. The argument is ignored, because all calls here
  // go out with the one service token.
  nb::apiclient::CoreClient client(channel, [&](const std::string&) -> nb::errors::Result<std::string> {
    return platform;
  });
  // Of the rows with n 1, 2 and 3, sorting downwards with a limit of 2 gives c and then b, so a
  // lost sort or limit changes the answer.
  const std::string query = R"({"limit":2,"sort":{"n":-1}})";
  json::Value viaGrpc;
  auto r = client.QueryTableData({}, project, "T", json::Parse(query).value_or(json::Value()), &viaGrpc);
  ASSERT_TRUE(r) << r.error().Error();
  auto viaHttp = Do("GET", "/t/T/d?query=" + nb::tests::Escape(query), "", rootToken);
  ASSERT_EQ(viaHttp.status, 200) << viaHttp.body;
  // The fallback texts differ on purpose: if neither value could be serialized, "?" and "!" would
  // still fail the comparison.
  EXPECT_EQ(json::MarshalValue(viaGrpc).value_or("?"), json::MarshalValue(viaHttp.json()).value_or("!"));
  EXPECT_EQ(viaGrpc.size(), 2u);
  // The logic's refusal arrives as the client's error with its message.
  auto refused = client.QueryTableDataByTableId({}, project, "nosuch", json::Value(), &viaGrpc);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Error().empty());
}

// Runs on a project set up by registering the administrator, so the roles and settings its tests
// need are in place. No users are seeded; a test that acts as u1 has to create him first.
class GrpcAppTokens : public GrpcServices {
 protected:
  bool Bootstrapped() override {
    // The route takes no token, as there is no administrator yet who could have one.
    auto r = Do("POST", "/register/admin", R"({"password":"abcd1234"})", "");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(r.status, 200) << r.body;
    return true;
  }
};

// The order of the calls is the test: the right pair works first, then three wrong secrets are
// sent, then the same right pair is refused.
TEST_P(GrpcAppTokens, GetTokenFreezesAKeyAfterItsFailures) {
  auto users = core::UserService::NewStub(channel);
  api::CreateRequest app;
  app.set_data(R"({"id":"a1","name":"a1","password":"Str0ng!pass","type":"app"})");
  auto made = Ask([&](grpc::ClientContext* c, const api::CreateRequest& r,
                      api::Response* o) { return users->Create(c, r, o); },
                  app, platform);
  ASSERT_TRUE(made.status()) << made.detail();
  // an application's key and secret are generated and shown once
  const std::string ak = Result(made)["appKey"].get_string().value_or("");
  const std::string sk = Result(made)["appSecret"].get_string().value_or("");
  ASSERT_FALSE(ak.empty() || sk.empty()) << made.result();
  // Set before the first wrong secret. The count of 3 is what makes the third failure below the
  // one that freezes.
  auto set = Do("PATCH", "/setting", R"({"errorLogin":{"count":3,"duration":{"time":300}}})", rootToken);
  ASSERT_EQ(set.status, 200) << set.body;

  auto apps = core::AppService::NewStub(channel);
  // Asks without any authorization entry, as the key and secret are all the caller has. The
  // parameters hide the outer ak and sk, so wrong values can be passed in.
  auto token = [&](const std::string& ak, const std::string& sk) {
    api::TokenRequest r;
    r.set_ak(ak);
    r.set_sk(sk);
    return Ask([&](grpc::ClientContext* c, const api::TokenRequest& q,
                   api::Response* o) { return apps->GetToken(c, q, o); },
               r, "");
  };
  auto right = token(ak, sk);
  ASSERT_TRUE(right.status()) << right.detail();
  auto answer = Result(right);
  for (const char* k : {"token", "expires", "accessToken", "tokenType", "expiresAt", "userId", "isAdmin"})
    EXPECT_TRUE(answer.if_map() && answer.if_map()->count(k)) << k << " in " << right.result();
  // Compared in the raw text. The number lies above 2^53, beyond which a double can no longer hold
  // every integer, so a parsed value could hide a small difference.
  EXPECT_NE(right.result().find(R"("expires":31536000000000000)"), std::string::npos) << right.result();

  // The issued token is an application's: it acts as another service.
  auto access = answer["accessToken"].get_string().value_or("");
  auto cur = Ask([&](grpc::ClientContext* c, const core::LoginUserRequest& r,
                     api::Response* o) { return users->GetCurrentUserInfo(c, r, o); },
                 core::LoginUserRequest(), access);
  EXPECT_TRUE(cur.status()) << cur.detail();

  // An unknown key has a code of its own and does not count against ak: the wrong secrets after it
  // still answer 120020008 twice, and only the third gives 120020004.
  EXPECT_EQ(token("nobody", "x").code(), 120020001);
  auto wrong = token(ak, "wrong");
  EXPECT_EQ(wrong.code(), 120020008);
  EXPECT_EQ(wrong.info(), "无效的第三方应用密码");
  EXPECT_EQ(token(ak, "wrong").code(), 120020008);
  EXPECT_EQ(token(ak, "wrong").code(), 120020004);  // the third failure freezes
  auto frozen = token(ak, sk);
  EXPECT_EQ(frozen.code(), 120020004) << "the right secret is frozen too";
  // A frozen key must not hand out a token, so the result has to be empty and not merely marked as
  // refused.
  EXPECT_EQ(frozen.result(), "");

  auto none = Ask([&](grpc::ClientContext* c, const api::TokenRequest& q,
                      api::Response* o) { return apps->GetToken(c, q, o); },
                  api::TokenRequest(), "", {{"x-request-project", ""}});
  // The request carries neither key nor secret, yet the answer is about the project, which is thus
  // checked first.
  EXPECT_EQ(none.detail(), "无项目信息");
}

// Every writing method, called by a plain user u1 with his login token and
// with the token of an application stored without a maker (as one made by
// himself before only administrators could), on root's and an
// administrator's objects: refused, or narrowed to nothing, with nothing
// written. The same calls by root's login token and by an administrator's
// application are done.
TEST_P(GrpcAppTokens, WritesOnOthersObjectsNeedRightsAnApplicationOfOnesOwnGivesNone) {
  std::vector<nb::service::entitys::Role> roles;
  ASSERT_TRUE(nb::service::reldb::FindManyAs(Db(), {}, project, {}, roles));
  // Registration leaves exactly one role, the administrators'. Its id is needed to create the
  // users adm, del1 and del2 and to try granting it to u1.
  ASSERT_EQ(roles.size(), 1u);
  const std::string super = roles[0].ID;
  for (const char* id : {"adm", "del1", "del2", "u1"}) {
    // The object is left open so that the roles can be added for all but u1; the closing brace
    // comes with the request.
    std::string body = std::string(R"({"id":")") + id + R"(","name":")" + id + R"(","password":"abcd1234")";
    if (std::string(id) != "u1") body += R"(,"roles":[{"id":")" + super + R"("}])";
    ASSERT_EQ(Do("POST", "/user", body + "}", rootToken).status, 200) << body;
  }
  const std::string adm = Token("adm");
  // Starts with a comma and is put behind the schema inside an open object. With "self" on view
  // and edit, a row or definition is out of reach for anyone but its creator and those with wider
  // rights.
  const std::string limited = R"(,"permission":{"view":{"permissionLimit":["self"]},"edit":{"permissionLimit":["self"]}})";
  Define(R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},
      "creator":{"type":"object","relateTo":"User"}}})" + limited + "}");
  // r1 and a1 serve the single-row cases, which end by deleting them, and r2 and a2 the bulk ones.
  // The row m1 is u1's own and is never a target, so a bulk write that ignored its query would
  // show there.
  Seed("T", {R"({"id":"r1","name":"a","creator":"rootadmin"})", R"({"id":"r2","name":"a","creator":"rootadmin"})",
             R"({"id":"a1","name":"a","creator":"adm"})", R"({"id":"a2","name":"a","creator":"adm"})",
             R"({"id":"m1","name":"a","creator":"u1"})"});
  const std::string plainSchema = R"(,"schema":{"properties":{"name":{"type":"string"}}})";
  // D and E are changed and must survive; F and G exist only to be deleted by the callers who may.
  // Each pair has one definition of root's and one of the administrator's.
  for (const auto& [id, token] : {std::pair{"D", rootToken}, {"F", rootToken}, {"E", adm}, {"G", adm}}) {
    auto r = Do("POST", "/t/schema", std::string(R"({"id":")") + id + R"(","title":")" + id + "\"" + plainSchema + limited + "}",
                token);
    ASSERT_EQ(r.status, 200) << id << r.body;
  }
  auto record = [&](const char* row, const std::string& token) {
    auto r = Do("POST", "/t/record", std::string(R"({"tableInfo":"T","tableData":")") + row + R"(","warning":{"a":1}})",
                token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["InsertedID"].get_string().value_or("");
  };
  const std::string recRoot = record("r1", rootToken), recAdm = record("a1", adm);

  // An application stored without a maker, and its token.
  std::vector<nb::service::entitys::User> own(1);
  // The application's Name is its key: mint is called with "u1key", not with the id. No maker is
  // set in the row, which is the situation under test.
  own[0].ID = "u1app", own[0].Name = "u1key", own[0].Type = "app";
  // The secret is stored as a hash, since the row bypasses the service that would otherwise do it;
  // GetToken is then given the plain text.
  own[0].Password = nb::pkg::utils::HashPassword("u1secret").value_or("");
  ASSERT_TRUE(nb::service::reldb::InsertAs(Db(), {}, project, own));
  auto apps = core::AppService::NewStub(channel);
  auto mint = [&](const std::string& ak, const std::string& sk) {
    api::TokenRequest r;
    r.set_ak(ak);
    r.set_sk(sk);
    auto got = Ask([&](grpc::ClientContext* c, const api::TokenRequest& q,
                       api::Response* o) { return apps->GetToken(c, q, o); },
                   r, "");
    EXPECT_TRUE(got.status()) << got.detail();
    return Result(got)["accessToken"].get_string().value_or("");
  };
  const std::string u1App = mint("u1key", "u1secret");
  // The administrator's application.
  auto made = Do("POST", "/app", R"({"name":"k","password":"s"})", adm);
  // Made through the route with adm's token, so unlike u1app this application has a known maker.
  // Its key and secret come from the answer.
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string admApp = mint(made.json()["appKey"].get_string().value_or(""),
                                  made.json()["appSecret"].get_string().value_or(""));

  auto users = core::UserService::NewStub(channel);
  auto schemas = core::TableSchemaService::NewStub(channel);
  auto records = core::TableRecordService::NewStub(channel);
  auto rows = core::TableDataService::NewStub(channel);
  // One text for the five tables the cases can write. The rows of each table pass through a set,
  // so the order the database returns them in makes no difference.
  auto snapshot = [&] {
    std::string out;
    for (const char* t : {"user", "user_role", "table", "table_record", "T"}) {
      std::set<std::string> lines;
      for (auto& row : store->Rows(t)) lines.insert(json::MarshalValue(json::Value(std::move(row))).value_or("?"));
      for (const auto& l : lines) out += std::string(t) + " " + l + "\n";
    }
    return out;
  };
  using Call = std::function<api::Response(const std::string& token, const std::string& target)>;
  // Builds a call from a template in which each @ becomes the target: for "x1" the name sent is
  // x1. The template is copied, since the call is stored in the table of cases and runs long after
  // this lambda has returned.
  auto create = [&](std::string data) -> Call {
    return [&, data](const std::string& token, const std::string& target) {
      api::CreateRequest r;
      r.set_data(std::regex_replace(data, std::regex("@"), target));
      return Ask([&](grpc::ClientContext* c, const api::CreateRequest& q,
                     api::Response* o) { return users->Create(c, q, o); }, r, token);
    };
  };
  // The stub is taken by reference and refers to the test's own variable; the method and the
  // template are copied because these parameters end with the lambda. The target is both the id
  // and the text put in place of @.
  auto update = [&](auto& stub, auto method, std::string data) -> Call {
    return [&, method, data](const std::string& token, const std::string& target) {
      api::UpdateRequest r;
      r.set_id(target);
      r.set_data(std::regex_replace(data, std::regex("@"), target));
      return Ask([&](grpc::ClientContext* c, const api::UpdateRequest& q,
                     api::Response* o) { return ((*stub).*method)(c, q, o); }, r, token);
    };
  };
  auto remove = [&](auto& stub, auto method) -> Call {
    return [&, method](const std::string& token, const std::string& target) {
      api::GetOrDeleteRequest r;
      r.set_id(target);
      return Ask([&](grpc::ClientContext* c, const api::GetOrDeleteRequest& q,
                     api::Response* o) { return ((*stub).*method)(c, q, o); }, r, token);
    };
  };
  auto row = [&](auto method, std::string data) -> Call {
    return [&, method, data](const std::string& token, const std::string& target) {
      core::UpdateDataRequest r;
      r.set_table("T");
      r.set_id(target);
      r.set_data(data);
      return Ask([&](grpc::ClientContext* c, const core::UpdateDataRequest& q,
                     api::Response* o) { return ((*rows).*method)(c, q, o); }, r, token);
    };
  };
  // Unlike its neighbours this is already the call and not a maker of one, as it has nothing to
  // configure.
  auto rowDelete = [&](const std::string& token, const std::string& target) {
    core::GetOrDeleteDataRequest r;
    r.set_table("T");
    r.set_id(target);
    return Ask([&](grpc::ClientContext* c, const core::GetOrDeleteDataRequest& q,
                   api::Response* o) { return rows->Delete(c, q, o); }, r, token);
  };
  auto many = [&](bool del) -> Call {
    return [&, del](const std::string& token, const std::string& target) {
      core::MultiUpdateDataRequest u;
      u.set_table("T");
      // The target is the inside of a JSON list, quotes included: "r2","a2" becomes
      // {"id":{"$in":["r2","a2"]}}. One call can thus aim at rows of two owners.
      u.set_query(R"({"id":{"$in":[)" + target + "]}}");
      u.set_data(R"({"name":"many"})");
      if (!del)
        return Ask([&](grpc::ClientContext* c, const core::MultiUpdateDataRequest& q,
                       api::Response* o) { return rows->UpdateMany(c, q, o); }, u, token);
      // DeleteMany has a different request type, so only the query text built above is carried
      // over.
      return Ask([&](grpc::ClientContext* c, const core::QueryDataRequest& q,
                     api::Response* o) { return rows->DeleteMany(c, q, o); }, QueryOf("T", u.query()), token);
    };
  };
  // For the target D this becomes an object with the id D and the title "changed D". The schema
  // part brings its own leading comma.
  const std::string schemaChange = R"({"id":"@","title":"changed @")" + plainSchema + "}";
  // a record stays on its own row
  auto recordChange = [&](auto method) -> Call {
    return [&, method](const std::string& token, const std::string& target) {
      // The target is the record's id, but the document has to name the row it hangs on, so the
      // row is worked out from the id: r1 for root's record, a1 for the administrator's.
      const std::string data = std::string(R"({"tableInfo":"T","tableData":")") + (target == recRoot ? "r1" : "a1") +
                               R"(","warning":{"b":2}})";
      return update(records, method, data)(token, target);
    };
  };
  // One writing method with the targets for both halves of the loop: those that must be refused to
  // u1, and one each that root and the administrator's application must manage.
  struct Case {
    const char* method;
    Call call;
    std::vector<std::string> refusedOn;  // root's and an administrator's objects
    std::string byRoot, byAdminApp;      // what each succeeds on
    bool narrowed = false;               // a bulk write: answered, narrowed to none of them
  };
  // The cases share one store and run in this order, so a delete has to stand after the other
  // cases that need its target: del1 and del2 are updated and replaced before they are deleted,
  // records are changed before r1 and a1 go, and UpdateMany comes before DeleteMany.
  const Case cases[] = {
      {"UserService.Create of an application", create(R"({"name":"@","password":"abcd1234","type":"app"})"),
       {"x1"}, "x2", "x3"},
      {"UserService.Create with isSuper", create(R"({"id":"@","name":"@","password":"abcd1234","isSuper":true})"),
       {"s1"}, "s2", "s3"},
      {"UserService.Update granting the super role",
       update(users, &core::UserService::Stub::Update, R"({"roles":[{"id":")" + super + R"("}]})"), {"u1"}, "del1",
       "del2"},
      {"UserService.Update of a password", update(users, &core::UserService::Stub::Update, R"({"password":"Taken-0ver"})"),
       {kRoot, "adm"}, "del1", "del2"},
      {"UserService.Replace", update(users, &core::UserService::Stub::Replace, R"({"name":"@","remark":"r"})"),
       {kRoot, "adm"}, "del1", "del2"},
      {"UserService.Delete", remove(users, &core::UserService::Stub::Delete), {kRoot, "adm"}, "del1", "del2"},
      {"TableSchemaService.Update", update(schemas, &core::TableSchemaService::Stub::Update, schemaChange), {"D", "E"},
       "D", "E"},
      {"TableSchemaService.Replace", update(schemas, &core::TableSchemaService::Stub::Replace, schemaChange),
       {"D", "E"}, "D", "E"},
      {"TableSchemaService.Delete", remove(schemas, &core::TableSchemaService::Stub::Delete), {"D", "E"}, "F", "G"},
      {"TableRecordService.Update", recordChange(&core::TableRecordService::Stub::Update),
       {recRoot, recAdm}, recRoot, recAdm},
      {"TableRecordService.Replace", recordChange(&core::TableRecordService::Stub::Replace),
       {recRoot, recAdm}, recRoot, recAdm},
      {"TableRecordService.Delete", remove(records, &core::TableRecordService::Stub::Delete), {recRoot, recAdm},
       recRoot, recAdm},
      {"TableDataService.Update", row(&core::TableDataService::Stub::Update, R"({"name":"x"})"), {"r1", "a1"}, "r1",
       "a1"},
      {"TableDataService.Replace", row(&core::TableDataService::Stub::Replace, R"({"name":"y"})"), {"r1", "a1"}, "r1",
       "a1"},
      {"TableDataService.Delete", rowDelete, {"r1", "a1"}, "r1", "a1"},
      {"TableDataService.UpdateMany", many(false), {R"("r2","a2")"}, R"("r2")", R"("a2")", true},
      {"TableDataService.DeleteMany", many(true), {R"("r2","a2")"}, R"("r2")", R"("a2")", true},
  };
  for (const auto& c : cases) {
    // Taken afresh for each case, because the allowed writes of the case before have changed the
    // store.
    const std::string before = snapshot();
    for (const auto& [who, token] : {std::pair{"u1", u1}, {"u1's application", u1App}})
      for (const auto& target : c.refusedOn) {
        const std::string what = std::string(c.method) + " by " + who + " on " + target;
        auto r = c.call(token, target);
        // A bulk write is not refused but reduced to the rows the caller may edit, which here are
        // none: it succeeds with a count of 0.
        if (c.narrowed) {
          EXPECT_TRUE(r.status()) << what << ": " << r.detail();
          EXPECT_EQ(r.result(), R"({"count":0})") << what;
        } else {
          ExpectNoPerm(r, what);
        }
        // Compared after every single call, so a failure names the caller and the target that
        // caused the write.
        EXPECT_EQ(snapshot(), before) << what;
      }
    // The counterpart to the refusals: the same method with the same kind of document succeeds for
    // those with the rights, so a refusal above is not due to a malformed request.
    for (const auto& [who, token, target] :
         {std::tuple{"root", rootToken, c.byRoot}, {"the administrator's application", admApp, c.byAdminApp}}) {
      auto r = c.call(token, target);
      EXPECT_TRUE(r.status()) << c.method << " by " << who << " on " << target << ": " << r.detail();
      // Each of these bulk targets names one existing row, so a count of 0 would mean it had been
      // narrowed away.
      if (c.narrowed) { EXPECT_EQ(r.result(), R"({"count":1})") << c.method << " by " << who; }
    }
  }
  // u1's application is a person: what it writes is logged as its own.
  auto vars = core::SystemVariableService::NewStub(channel);
  api::CreateRequest var;
  var.set_data(R"({"name":"v1","uid":"v1","type":"number","value":1})");
  ASSERT_TRUE(Ask([&](grpc::ClientContext* c, const api::CreateRequest& r,
                      api::Response* o) { return vars->Create(c, r, o); }, var, u1App).status());
  ASSERT_TRUE(nb::tests::Eventually(
      [&] {
        // Searches all rows, because writes made earlier in the test may be logged as well. The
        // user must be u1app, the application's own id, and not u1.
        for (auto& l : store->Rows("log"))
          if (l["user"].get_string().value_or("") == "u1app") return true;
        return false;
      },
      std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Dialects, GrpcServices, ::testing::Values("sqlite", "postgres", "mariadb"));
// Tests belong to the fixture they are written for, so those of GrpcAppTokens need an
// instantiation of their own and those of GrpcServices are not run again for it.
INSTANTIATE_TEST_SUITE_P(Dialects, GrpcAppTokens, ::testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
