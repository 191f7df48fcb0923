// Message data access on every dialect: creation with addressee rows (all
// or nothing, with the repair of a missing database), the projected list,
// and the reader-state reads and writes.
#include "internal/app/model/model/m_message.h"

#include <algorithm>

#include "internal/app/model/model/m_store_for_test.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/role_store_for_test.h"
#include "json/json.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {
namespace {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

// The store under test works through a counting wrapper, while States and Messages read db
// directly, so the checks neither depend on the tested methods nor pass through the wrapper.
class MessageStoreTest : public testing::Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test the
    // setup would go on without a usable database.
    if (HasFatalFailure()) return;
    counting = std::make_shared<testing_store::CountingClient>(db);
    store = *Message::New(counting);
  }

  static entitys::MessageSchema Doc(const std::string& json) {
    entitys::MessageSchema doc;
    auto r = json::Unmarshal(json, doc);
    // A fatal assertion needs a function returning void, so a parse failure is recorded here and
    // the test carries on.
    EXPECT_TRUE(r) << r.error().Error();
    return doc;
  }
  // Row and document come from the same JSON, which keeps the message id and the id in the state
  // rows equal, as CreateWrapTx needs.
  errors::Result<void> Create(const std::string& json) {
    auto doc = Doc(json);
    auto row = doc.ToEntity();
    EXPECT_TRUE(row);
    return store->CreateWrap(ctx, project, &*row, doc);
  }
  // (userId, isRead, isDelete) of the message's rows, by user.
  std::vector<std::tuple<std::string, bool, bool>> States(const std::string& messageId) {
    reldb::QueryOption q;
    q.Filter["messageId"] = json::Value(messageId);
    std::vector<entitys::MessageStatus> rows;
    auto r = reldb::FindManyAs(*db, ctx, project, q, rows);
    EXPECT_TRUE(r) << r.error().Error();
    std::vector<std::tuple<std::string, bool, bool>> out;
    // An unset flag is shown as true, so an expected false passes only if the column really holds
    // false.
    for (const auto& s : rows) out.emplace_back(s.UserId, s.IsRead.value_or(true), s.IsDelete.value_or(true));
    // The query asks for no order, so the rows are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t Messages() {
    auto n = reldb::CountAs<entitys::Message>(*db, ctx, project, {});
    EXPECT_TRUE(n) << n.error().Error();
    // No real count is -1, so a failed query also fails the caller's comparison.
    return n.value_or(-1);
  }

  std::shared_ptr<testing_store::CountingClient> counting;
  std::shared_ptr<Message> store;
};

using State = std::tuple<std::string, bool, bool>;

TEST_P(MessageStoreTest, CreateWritesTheMessageAndOneRowPerAddresseeOrNothing) {
  // No database yet: the first attempt fails, the repair makes both tables.
  auto made = Create(R"({"id":"m1","messageType":"通知","data":{"t":"hi"},
                         "user":[{"id":"u1"},{"id":"u2"}],"userIds":["u3"]})");
  ASSERT_TRUE(made) << made.error().Error();
  // One transaction fails on the missing database and one succeeds after the repair.
  EXPECT_EQ(counting->transactions.load(), 2);
  // "u3" is named only in "userIds" and gets no row: the "user" list alone decides who is
  // addressed.
  EXPECT_EQ(States("m1"), (std::vector<State>{{"u1", false, false}, {"u2", false, false}}));
  auto stored = store->Get(ctx, project, "m1");
  ASSERT_TRUE(stored) << stored.error().Error();
  EXPECT_EQ(stored->MessageType, std::optional<std::string>("通知"));
  EXPECT_EQ(stored->Data, std::optional<std::string>(R"({"t":"hi"})"));
  EXPECT_TRUE(stored->CreateTime.has_value());

  // A document without a "user" list is accepted and stores the message alone.
  ASSERT_TRUE(Create(R"({"id":"lonely"})"));
  EXPECT_TRUE(States("lonely").empty());

  struct Case {
    const char* what;
    std::string doc;
    // Only the missing id has a code of its own to compare; the other two cases fail inside the
    // store, so just the outer transaction error is checked.
    std::int64_t cause;  // 0: the store's own error
  } refused[] = {
      {"an entry without id", R"({"id":"m2","user":[{"id":"u1"},{"id":""}]})", kCodeEmptyAddressee},
      {"the same user twice", R"({"id":"m3","user":[{"id":"u1"},{"id":"u1"}]})", 0},
      {"an id that exists", R"({"id":"m1","user":[{"id":"u9"}]})", 0},
  };
  for (const auto& c : refused) {
    auto r = Create(c.doc);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().StatusCode, 400) << c.what;
    EXPECT_EQ(r.error().Code, kCodeTransaction) << c.what;
    // Stays null when the error has no cause, or when its cause carries no response.
    const auto* cause = r.error().ERR ? r.error().ERR->response.get() : nullptr;
    if (c.cause != 0) {
      ASSERT_TRUE(cause) << c.what;
      EXPECT_EQ(cause->Code, c.cause) << c.what;
      // The outer error has the transaction code, but its text is that of the cause.
      EXPECT_EQ(r.error().Error(), "用户id为空") << c.what;
    }
  }
  // These are "m1" and "lonely"; "m2" and "m3" were rolled back after their message had been
  // inserted.
  EXPECT_EQ(Messages(), 2);
  EXPECT_TRUE(States("m2").empty());
  EXPECT_TRUE(States("m3").empty());
  // The repeated "m1" fails on the message insert, before a row for "u9" is written.
  EXPECT_EQ(States("m1").size(), 2u);

  entitys::MessageSchema doc;
  auto none = store->CreateWrap(ctx, project, nullptr, doc);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, kCodeNoRowValue);
}

TEST_P(MessageStoreTest, ListsIdsOnlyUnlessColumnsAreProjected) {
  ASSERT_TRUE(Create(R"({"id":"a","messageType":"通知","optType":"x","data":{"k":1},"record":{"r":2}})"));
  ASSERT_TRUE(Create(R"({"id":"b","messageType":"流程","data":{"k":2}})"));

  reldb::QueryOption plain;
  // Without this the count below would be 0 instead of 2.
  plain.WithCount = true;
  auto ids = store->Query(ctx, project, plain);
  ASSERT_TRUE(ids) << ids.error().Error();
  EXPECT_EQ(ids->first, 2);
  ASSERT_EQ(ids->second.size(), 2u);
  for (const auto& m : ids->second) {
    EXPECT_FALSE(m.ID.empty());
    // Both messages were stored with a type and data, so empty fields here come from the
    // projection and not from missing values.
    EXPECT_FALSE(m.MessageType || m.Data || m.OptType || m.Record || m.CreateTime) << m.ID;
  }
  // The caller's projection holds the two keys afterwards.
  EXPECT_TRUE(plain.Project.contains("id") && plain.Project.contains("name"));

  reldb::QueryOption named;
  named.Project["messageType"] = json::Value(std::int64_t{1});
  named.Project["data"] = json::Value(std::int64_t{1});
  named.Filter["id"] = json::Value("a");
  auto cols = store->Query(ctx, project, named);
  ASSERT_TRUE(cols) << cols.error().Error();
  EXPECT_EQ(cols->first, 0);  // counted only when asked
  ASSERT_EQ(cols->second.size(), 1u);
  const auto& a = cols->second.front();
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.MessageType, std::optional<std::string>("通知"));
  EXPECT_EQ(a.Data, std::optional<std::string>(R"({"k":1})"));
  // "a" was stored with both of these columns; they are unset because the query did not name them.
  EXPECT_FALSE(a.OptType || a.Record);

  auto missing = store->Get(ctx, project, "nosuch");
  ASSERT_TRUE(missing) << missing.error().Error();
  EXPECT_TRUE(missing->ID.empty());
}

// "u1" is addressed by "a" and "b", and "u2" by "a" and "c", so each user has one shared and one
// private message.
TEST_P(MessageStoreTest, ReaderStatesAreTheUsersOwnRows) {
  ASSERT_TRUE(Create(R"({"id":"a","user":[{"id":"u1"},{"id":"u2"}]})"));
  ASSERT_TRUE(Create(R"({"id":"b","user":[{"id":"u1"}]})"));
  ASSERT_TRUE(Create(R"({"id":"c","user":[{"id":"u2"}]})"));

  // "c" has no row for "u1"; it is left out of the result without an error.
  auto of = store->QueryReadDeleteStatus(ctx, project, "u1", {"a", "b", "c"});
  ASSERT_TRUE(of) << of.error().Error();
  std::vector<std::string> got;
  for (const auto& s : *of) got.push_back(s.MessageId);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  auto stranger = store->QueryReadDeleteStatus(ctx, project, "u9", {"a", "b"});
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->empty());
  auto none = store->QueryReadDeleteStatus(ctx, project, "u1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // "u1" has no row for "c", so only "a" changes, and the call still succeeds. The checks below
  // confirm that the rows of "u2" keep their flags.
  ASSERT_TRUE(store->SetState(ctx, project, "u1", {"a", "c"}, MessageState::Read, true));
  ASSERT_TRUE(store->SetState(ctx, project, "u1", {"b"}, MessageState::Deleted, true));
  EXPECT_EQ(States("a"), (std::vector<State>{{"u1", true, false}, {"u2", false, false}}));
  EXPECT_EQ(States("b"), (std::vector<State>{{"u1", false, true}}));
  EXPECT_EQ(States("c"), (std::vector<State>{{"u2", false, false}}));

  // "a" was marked read, which leaves "b". It is in the recycle bin by now but still counts as
  // unread, because the two flags are filtered independently.
  auto unread = store->MessageIDsOfUser(ctx, project, "u1", std::pair{MessageState::Read, false});
  ASSERT_TRUE(unread) << unread.error().Error();
  EXPECT_EQ(*unread, std::vector<std::string>{"b"});
  auto all = store->MessageIDsOfUser(ctx, project, "u2");
  ASSERT_TRUE(all);
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "c"}));

  EXPECT_EQ(store->CountRecycled(ctx, project, "u1", "b").value_or(-1), 1);
  EXPECT_EQ(store->CountRecycled(ctx, project, "u1", "a").value_or(-1), 0);
  // Removes the row of "u1" for good, unlike the Deleted flag, while "u2" keeps its own row of the
  // same message.
  ASSERT_TRUE(store->RemoveState(ctx, project, "u1", "a"));
  EXPECT_EQ(States("a"), (std::vector<State>{{"u2", false, false}}));
}

// Each test above runs once per dialect, so the three tests give nine runs.
INSTANTIATE_TEST_SUITE_P(Dialects, MessageStoreTest,
                         ::testing::Values(service::reldb::kSqlite, service::reldb::kPostgres,
                                           service::reldb::kMySQL),
                         testing::DialectName);

}  // namespace
}  // namespace nb::internal::app::model
