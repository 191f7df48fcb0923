/*
 * Drives DocLocks through sessions that open, send lock requests and end, and compares the exact
 * JSON frames each session receives. A test opens sessions with Open, which hangs a collecting Box
 * on each, sends requests with Ask or Handle, and reads the frames back with Take. Because Take
 * empties the box, the checks depend on the order of the calls: a frame that one step leaves
 * unread turns up in the next comparison for that session. The last test sends its lock requests
 * from many threads at once.
 */
#include "internal/app/bll/realtime/b_doc_locks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "json/json.h"

namespace nb::internal::app::bll::realtime {
namespace {

// Lock sessions whose frames are collected; broadcasts run in the caller.
class DocLocksTest : public ::testing::Test {
 protected:
  // The sink holds the box by shared pointer, so it stays valid when Open replaces the map entry
  // of a reused session id such as x. The mutex is needed because lock requests from several
  // threads can push frames into one box.
  struct Box {
    std::mutex mu;
    std::vector<std::string> frames;
  };
  std::shared_ptr<DocLocks> locks = std::make_shared<DocLocks>(nullptr);
  std::map<std::string, std::shared_ptr<Box>> boxes;
  logger::Context ctx;

  LockOutcome Open(const std::string& session, const std::string& user, const std::string& filter,
                   const std::string& project = "p") {
    auto box = boxes[session] = std::make_shared<Box>();
    return locks->Open(session, project, user, filter, [box](std::string f) {
      std::lock_guard l(box->mu);
      box->frames.push_back(std::move(f));
    }, ctx);
  }
  // The op and the document id are pasted into the JSON text unescaped, so callers pass plain
  // words; malformed or odd requests go to Handle directly.
  LockOutcome Ask(const std::string& session, const std::string& op, const std::string& doc) {
    return locks->Handle(session, R"({"type":"lock","data":{"op":")" + op + R"(","docId":")" + doc + R"("}})", ctx);
  }
  // The frames a session got since the last call.
  std::vector<std::string> Take(const std::string& session) {
    std::lock_guard l(boxes[session]->mu);
    return std::exchange(boxes[session]->frames, {});
  }
  static std::string Refused(const LockOutcome& o) { return o.Refused ? o.Refused->Message : ""; }
};

TEST_F(DocLocksTest, TheHolderIsToldToAllViewersAndOnlyHeUnlocks) {
  ASSERT_FALSE(Open("s1", "u1", R"({"op":"query","docId":"d"})").Refused);
  ASSERT_FALSE(Open("s2", "u2", R"({"op":"query","docId":"d"})").Refused);
  // each joiner is told alone, with the viewers known then
  EXPECT_EQ(Take("s1"), std::vector<std::string>{
                            R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u1"]}})"});
  EXPECT_EQ(Take("s2"), std::vector<std::string>{
                            R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u1","u2"]}})"});

  EXPECT_FALSE(Ask("s1", "lock", "d").Refused);
  const std::string locked =
      R"({"code":200,"data":{"docId":"d","lock":true,"lockUser":{"sessionId":"s1","userId":"u1"},"viewUsers":["u1","u2"]}})";
  EXPECT_EQ(Take("s1"), std::vector<std::string>{locked});
  EXPECT_EQ(Take("s2"), std::vector<std::string>{locked});

  // The cases run in order against the lock s1 holds. The holder itself is refused a second lock,
  // so locking is not re-entrant, and the last case repeats the first to show that the refused
  // unlock by s2 left the lock in place.
  struct Case {
    std::string session, op, name, message;
  } cases[] = {
      {"s2", "lock", "lock", "文档已锁"},
      {"s1", "lock", "lock", "文档已锁"},
      {"s2", "unlock", "unlock", "不能解锁其他用户的锁"},
      {"s2", "lock", "lock", "文档已锁"},
  };
  for (const auto& c : cases) {
    auto o = Ask(c.session, c.op, "d");
    ASSERT_TRUE(o.Refused) << c.session << " " << c.op;
    EXPECT_EQ(o.Refused->Name, c.name);
    EXPECT_EQ(o.Refused->Message, c.message);
    EXPECT_FALSE(o.End) << "a refused lock request keeps the connection";
  }
  // s2 took its last frame before the cases, so an empty box here means that none of the four
  // refusals was broadcast to it.
  EXPECT_TRUE(Take("s2").empty());

  // the holder goes: the lock goes with him, the other viewer is told
  locks->End("s1", ctx);
  EXPECT_EQ(Take("s2"), std::vector<std::string>{
                            R"({"code":200,"data":{"docId":"d","lock":false,"lockUser":{},"viewUsers":["u2"]}})"});
  // s2 still views d, so its state exists and only the lock is absent; once the last viewer has
  // gone, the same request gets a different message.
  EXPECT_EQ(Refused(Ask("s2", "unlock", "d")), "文档未锁");
  EXPECT_FALSE(Ask("s2", "lock", "d").Refused);
  EXPECT_FALSE(Ask("s2", "unlock", "d").Refused);

  // the last viewer goes: the state with it
  locks->End("s2", ctx);
  EXPECT_FALSE(locks->Get("p", "d"));
  EXPECT_EQ(locks->Sessions(), 0u);
  // s3 opens e and not d, so the refusals below come from d having no state and not from an
  // unknown session.
  ASSERT_FALSE(Open("s3", "u3", R"({"op":"query","docId":"e"})").Refused);
  EXPECT_EQ(Refused(Ask("s3", "lock", "d")), "未找到文档状态");
  EXPECT_EQ(Refused(Ask("s3", "unlock", "d")), "未找到文档状态");
}

TEST_F(DocLocksTest, BroadcastsStayInTheirProjectAndOneUserCountsOnce) {
  ASSERT_FALSE(Open("a1", "u1", R"({"op":"query","docId":"d"})").Refused);
  ASSERT_FALSE(Open("a2", "u1", R"({"op":"query","docId":"d"})").Refused);
  ASSERT_FALSE(Open("b1", "u9", R"({"op":"query","docId":"d"})", "q").Refused);
  Take("a1"), Take("a2"), Take("b1");

  EXPECT_FALSE(Ask("a1", "lock", "d").Refused);
  const std::string locked =
      R"({"code":200,"data":{"docId":"d","lock":true,"lockUser":{"sessionId":"a1","userId":"u1"},"viewUsers":["u1"]}})";
  EXPECT_EQ(Take("a1"), std::vector<std::string>{locked});
  EXPECT_EQ(Take("a2"), std::vector<std::string>{locked});
  EXPECT_TRUE(Take("b1").empty()) << "a session of another project on a document of the same id";
  // the document of project q is its own: unlocked, lockable
  EXPECT_FALSE(Ask("b1", "lock", "d").Refused);
  EXPECT_EQ(Take("b1").size(), 1u);
  EXPECT_TRUE(Take("a1").empty());
  EXPECT_TRUE(Take("a2").empty());
}

TEST_F(DocLocksTest, EveryLockOfAnEndedSessionIsReleasedAndASwitchLeavesTheOldDocument) {
  ASSERT_FALSE(Open("s1", "u1", R"({"op":"query","docId":"a"})").Refused);
  ASSERT_FALSE(Open("s2", "u2", R"({"op":"query","docId":"a"})").Refused);
  ASSERT_FALSE(Open("s3", "u3", R"({"op":"query","docId":"b"})").Refused);
  EXPECT_FALSE(Ask("s1", "lock", "a").Refused);
  // s1 also locks b, which it does not view
  EXPECT_FALSE(Ask("s1", "lock", "b").Refused);
  Take("s1"), Take("s2"), Take("s3");

  // s2 switches to b: it leaves a (the viewers of a are told), joins b
  EXPECT_FALSE(Ask("s2", "query", "b").Refused);
  // s1 still views a and holds its lock, so the frame keeps lockUser and only u2 is gone from
  // viewUsers.
  EXPECT_EQ(Take("s1"), std::vector<std::string>{
                            R"({"code":200,"data":{"docId":"a","lock":true,"lockUser":{"sessionId":"s1","userId":"u1"},"viewUsers":["u1"]}})"});
  // s2 joined b after s3, yet u2 is expected before u3: viewUsers does not follow the order of
  // joining.
  EXPECT_EQ(Take("s2"), std::vector<std::string>{
                            R"({"code":200,"data":{"docId":"b","lock":true,"lockUser":{"sessionId":"s1","userId":"u1"},"viewUsers":["u2","u3"]}})"});
  auto a = locks->Get("p", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ViewSissionIds, std::vector<std::string>{"s1"});

  // s1 ends: its lock of b goes too, though b was never its document
  locks->End("s1", ctx);
  EXPECT_FALSE(locks->Get("p", "a"));
  auto b = locks->Get("p", "b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Lock);
  const std::string unlocked = R"({"code":200,"data":{"docId":"b","lock":false,"lockUser":{},"viewUsers":["u2","u3"]}})";
  EXPECT_EQ(Take("s2"), std::vector<std::string>{unlocked});
  // s3 was last emptied before s2 joined b, so a single frame here also shows that the join itself
  // was not told to s3.
  EXPECT_EQ(Take("s3"), std::vector<std::string>{unlocked});
}

TEST_F(DocLocksTest, RequestsThatEndTheConnectionAndThoseThatKeepIt) {
  struct OpenCase {
    const char* what;
    std::string filter, message;
  } opens[] = {
      {"no document", R"({"op":"query","docId":""})", "websocket请求参数不支持:query"},
      {"a first lock", R"({"op":"lock","docId":"d"})", "websocket请求参数不支持:lock"},
      {"null", "null", "websocket请求参数不支持:"},
      {"a number for the document", R"({"op":"query","docId":7})", "websocket请求参数解序列化失败:"},
      {"no JSON", "{", "websocket请求参数解序列化失败:"},
  };
  for (const auto& c : opens) {
    auto o = Open("x", "u1", c.filter);
    ASSERT_TRUE(o.Refused) << c.what;
    EXPECT_TRUE(o.End) << c.what;
    EXPECT_EQ(o.Refused->Name, "query") << c.what;
    // rfind with position 0 matches only at the very start, so this is a prefix test; it leaves
    // room for whatever detail follows the decoding messages.
    EXPECT_EQ(o.Refused->Message.rfind(c.message, 0), 0u) << c.what << ": " << o.Refused->Message;
    locks->End("x", ctx);
    EXPECT_EQ(locks->Sessions(), 0u) << c.what;
    EXPECT_FALSE(locks->Get("p", "d")) << c.what << ": a refused session joins nothing";
  }

  ASSERT_FALSE(Open("s1", "u1", R"({"op":"query","docId":"d"})").Refused);
  Take("s1");
  struct Case {
    const char* what;
    std::string text, message;
    bool end;
  } cases[] = {
      {"heartbeat", kLockHeartbeat, "", false},
      {"query without document", R"({"data":{"op":"query","docId":""}})", "websocket请求参数不支持:query", false},
      {"an unknown op", R"({"data":{"op":"steal","docId":"d"}})", "websocket请求参数不支持:steal", false},
      {"no data", R"({"type":"lock"})", "websocket请求参数不支持:", false},
      {"a data member of the wrong kind", R"({"data":[1]})", "websocket请求参数解序列化失败:", true},
      {"not a client message", "keep alive", "解序列化发送过来的请求参数失败:", true},
  };
  // All cases share s1, even after one that reports End: the flag is a verdict for the caller, and
  // s1 is still a viewer of d when the loop is over.
  for (const auto& c : cases) {
    auto o = locks->Handle("s1", c.text, ctx);
    EXPECT_EQ(o.End, c.end) << c.what;
    EXPECT_EQ(Refused(o).rfind(c.message, 0), 0u) << c.what << ": " << Refused(o);
    // The empty message of the heartbeat is a prefix of any text, so the line above proves nothing
    // for it; this one demands that it is not refused.
    EXPECT_EQ(c.message.empty(), !o.Refused) << c.what;
  }
  EXPECT_TRUE(Take("s1").empty());
  auto d = locks->Get("p", "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ViewSissionIds, std::vector<std::string>{"s1"});
  EXPECT_FALSE(locks->Get("p", "")) << "the empty document is never joined";
}

TEST_F(DocLocksTest, SessionsLockingAtOnceGiveOneHolder) {
  constexpr int kSessions = 16;
  for (int i = 0; i < kSessions; ++i)
    ASSERT_FALSE(Open("s" + std::to_string(i), "u" + std::to_string(i), R"({"op":"query","docId":"d"})").Refused);
  std::atomic<int> refused{0}, taken{0};
  {
    // The jthreads join when the block closes, so the counters and the document are read only
    // after every request has been answered.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSessions; ++i)
      threads.emplace_back([&, i] {
        auto o = Ask("s" + std::to_string(i), "lock", "d");
        (o.Refused ? refused : taken)++;
        if (o.Refused) { EXPECT_EQ(o.Refused->Message, "文档已锁"); }
      });
  }
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(refused.load(), kSessions - 1);
  auto d = locks->Get("p", "d");
  ASSERT_TRUE(d && d->Lock);
  // Losing the race for the lock costs no session its view: all 16 are still listed.
  EXPECT_EQ(d->ViewSissionIds.size(), static_cast<std::size_t>(kSessions));
}

}  // namespace
}  // namespace nb::internal::app::bll::realtime
