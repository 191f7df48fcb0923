// The subscriber channels: bounded queues that never make a producer wait,
// park events for a full queue for a bounded time, and run the producer's
// next steps once every delivery ended.

#include "internal/app/bll/realtime/b_realtime_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "internal/app/bll/realtime/b_realtime.h"
#include "internal/app/bll/realtime/b_realtime_filter.h"

namespace nb::internal::app::bll::realtime {
namespace {

// Runs every task at once on the caller's thread.
class Inline final : public executor::Executor {
 public:
  errors::Result<void> Submit(executor::Task t) override {
    t();
    return {};
  }
};

// A subscriber whose client stops reading after `reads` frames: the frames
// it took, and the write it holds open.
struct Reader {
  explicit Reader(std::size_t reads) : reads(reads) {}
  Subscription::Sink Sink() {
    return [this](const Event& e, std::function<void()> next) {
      got.push_back(e->get_int().value_or(-1));
      if (got.size() < reads) {
        next();
        return true;
      }
      held = std::move(next);  // the client does not read: the write never ends
      return true;
    };
  }
  std::size_t reads;
  std::vector<std::int64_t> got;
  std::function<void()> held;
};

Event Num(int i) { return std::make_shared<const json::Value>(json::Value(static_cast<std::int64_t>(i))); }

TEST(RealtimeChannels, AStalledReaderHoldsAtMostTwiceItsRoomAndLosesWhatWaitedTooLong) {
  auto ex = std::make_shared<Inline>();
  ChannelMap map(ex);
  Reader slow(1), fast(1000);
  auto s = std::make_shared<Subscription>(2, ex, slow.Sink());
  auto f = std::make_shared<Subscription>(2, ex, fast.Sink());
  map.Store("p", "slow", s);
  map.Store("p", "fast", f);

  int continued = 0;
  for (int i = 0; i < 8; ++i) map.Range("p", Num(i), [&] { ++continued; });
  // the reader of fast got every event at once; slow took one, queued two
  // and parked two; the other three were dropped for it
  EXPECT_EQ(fast.got, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(slow.got, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(s->Held(), 4u);
  EXPECT_EQ(continued, 6) << "the two parked events keep their producers' next steps waiting";

  // their wait runs out: dropped, and the producers go on
  s->Tick(Clock::now() + kParkWait + std::chrono::seconds(1));
  EXPECT_EQ(s->Held(), 2u);
  EXPECT_EQ(continued, 8);
  // the client reads again: the queued events follow in order
  slow.reads = 100;
  auto next = std::move(slow.held);
  next();
  EXPECT_EQ(slow.got, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(RealtimeChannels, RoomThatFreesInTimeTakesTheParkedEventAndEndsItsDelivery) {
  auto ex = std::make_shared<Inline>();
  ChannelMap map(ex);
  Reader slow(1);
  auto s = std::make_shared<Subscription>(1, ex, slow.Sink());
  map.Store("p", "k", s);
  bool done = false;
  map.Range("p", Num(0));
  map.Range("p", Num(1));
  map.Range("p", Num(2), [&] { done = true; });  // parked
  EXPECT_FALSE(done);
  slow.reads = 100;
  auto next = std::move(slow.held);
  next();
  EXPECT_TRUE(done);
  EXPECT_EQ(slow.got, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(RealtimeChannels, ProjectsKeysAndDeletesSeparateTheSubscribers) {
  auto ex = std::make_shared<Inline>();
  ChannelMap map(ex);
  Reader a(100), b(100), first(100), other(100);
  map.Store("p", "a", std::make_shared<Subscription>(4, ex, a.Sink()));
  auto replaced = std::make_shared<Subscription>(4, ex, first.Sink());
  map.Store("p", "b", replaced);
  map.Store("p", "b", std::make_shared<Subscription>(4, ex, b.Sink()));
  map.Store("q", "o", std::make_shared<Subscription>(4, ex, other.Sink()));
  bool ran = false;
  map.Range("none", Num(9), [&] { ran = true; });
  EXPECT_TRUE(ran) << "a project without subscribers continues at once";
  map.Range("p", Num(1));
  map.Delete("p", "a");
  map.Delete("p", "unknown");
  map.Delete("nowhere", "a");
  map.Range("p", Num(2));
  EXPECT_EQ(a.got, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(b.got, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(first.got.empty()) << "a replaced subscription gets nothing";
  EXPECT_TRUE(other.got.empty()) << "another project's subscriber gets nothing";
  EXPECT_EQ(map.Count("p"), 1u);
}

TEST(RealtimeChannels, PendingWritesKeepOneEntryPerDataPointAndItsFirstDueTime) {
  PendingWrites q;
  q.Put({"p", "T", "R", "t1", 100, json::Value("1"), {}});
  q.Put({"p", "T", "R", "t2", 103, json::Value("a"), {}});
  q.Put({"p", "T", "R", "t1", 105, json::Value("2"), {}});
  EXPECT_EQ(q.Size(), 2u);
  auto due = q.TakeDue(100);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].TagID, "t1");
  EXPECT_EQ(due[0].Value, json::Value("2"));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(RealtimeChannels, PendingWritesComeDueInArrivalOrderAndATakenPointStartsAfresh) {
  PendingWrites q;
  for (int i = 0; i < 50; ++i) q.Put({"p", "T", "R" + std::to_string(i % 10), "t" + std::to_string(i % 5), 100 + i, json::Value(std::to_string(i)), {}});
  // ten rows by five points, but i % 10 and i % 5 pair up: ten data points
  EXPECT_EQ(q.Size(), 10u);
  auto due = q.TakeDue(104);
  ASSERT_EQ(due.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(due[i].DataID, "R" + std::to_string(i));
    EXPECT_EQ(due[i].Due, 100 + i) << "the first due time stays";
    EXPECT_EQ(due[i].Value, json::Value(std::to_string(40 + i))) << "the newest value wins";
  }
  // a point taken out is queued anew, with its own due time
  q.Put({"p", "T", "R0", "t0", 500, json::Value("x"), {}});
  EXPECT_EQ(q.Size(), 6u);
  EXPECT_EQ(q.TakeDue(499).size(), 5u);
  auto last = q.TakeDue(500);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Value, json::Value("x"));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(RealtimeChannels, WrittenValuesForgetTheOldAndStayWithinTheirBound) {
  WrittenValues w(3, 60);
  w.Put("a", json::Value("1"), 1000);
  w.Put("b", json::Value("1"), 1010);
  w.Put("c", json::Value("1"), 1020);
  EXPECT_TRUE(w.Same("a", json::Value("1")));
  EXPECT_FALSE(w.Same("a", json::Value("2")));
  EXPECT_FALSE(w.Same("a", json::Value(std::int64_t{1}))) << "same content of another kind differs";
  // written again, "a" is the newest; a fourth key pushes out "b", the oldest
  w.Put("a", json::Value("2"), 1030);
  w.Put("d", json::Value("1"), 1031);
  EXPECT_EQ(w.Size(), 3u);
  EXPECT_FALSE(w.Same("b", json::Value("1")));
  EXPECT_TRUE(w.Same("a", json::Value("2")));
  EXPECT_TRUE(w.Same("c", json::Value("1")));
  // written more than 60 s ago goes; "a" and "d" are younger
  w.Expire(1080);
  EXPECT_TRUE(w.Same("c", json::Value("1"))) << "written exactly 60 s ago stays";
  w.Expire(1081);
  EXPECT_FALSE(w.Same("c", json::Value("1")));
  EXPECT_TRUE(w.Same("a", json::Value("2")));
  EXPECT_EQ(w.Size(), 2u);
  w.Expire(1200);
  EXPECT_EQ(w.Size(), 0u);
}

TEST(RealtimeChannels, DisplayedNumbersRoundAsTheirDataPointSays) {
  struct Case {
    double in;
    json::Value fixed;
    double out;
  } cases[] = {
      {3.14159, json::Value(2.0), 3.14}, {3.14159, json::Value(), 3.142}, {3.14159, json::Value(0.0), 3.0},
      {3.1, json::Value(2.0), 3.1},      {2.26, json::Value(1.9), 2.3},   {2.6, json::Value(std::int64_t{0}), 3.0},
  };
  for (const auto& c : cases) {
    auto r = RoundForPoint(c.in, c.fixed, "R", "t");
    ASSERT_TRUE(r) << c.in;
    EXPECT_DOUBLE_EQ(*r, c.out) << c.in;
  }
  EXPECT_FALSE(RoundForPoint(1.5, json::Value(-1.0), "R", "t"));
  EXPECT_FALSE(RoundForPoint(1.5, json::Value(true), "R", "t"));
}

// A broker that takes subscriptions and delivers nothing by itself.
class QuietBroker final : public service::mq::MQ {
 public:
  void Callback(std::shared_ptr<service::mq::Callback>) override {}
  errors::Result<void> Consume(const logger::Context&, const std::vector<std::string>& topic, int,
                               service::mq::Handler) override {
    consumed.push_back(topic[0]);
    return {};
  }
  errors::Result<void> Publish(const logger::Context&, const std::vector<std::string>&, std::string_view) override {
    return {};
  }
  errors::Result<void> UnSubscription(const logger::Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<std::string> consumed;
};

TEST(RealtimeValues, ValuesArePushedUnroundedThenWrittenAtOnceOrWhenDueAndOnlyWhenChanged) {
  auto ex = std::make_shared<Inline>();
  auto broker = std::make_shared<QuietBroker>();
  auto maps = std::make_shared<ChannelMaps>(ex);
  std::vector<std::string> writes;
  bool failWrites = false;
  auto points = [](const logger::Context&, const std::string&, const std::string&, const json::Value&,
                   const std::string& tag) -> errors::Result<std::shared_ptr<const service::entitys::Tag>> {
    auto t = std::make_shared<service::entitys::Tag>();
    t->ShowInTableSetting.ShowInTable = tag != "hidden";
    if (tag == "t1") t->Fixed = json::Value(2.0), t->ShowInTableSetting.FreshInterval = json::Value(5.0);
    return std::shared_ptr<const service::entitys::Tag>(t);
  };
  auto write = [&](const logger::Context&, const std::string&, const std::string& table, const std::string& row,
                   const json::Map& cols) -> errors::Result<void> {
    if (failWrites) return errors::Err(errors::New("store down"));
    writes.push_back(table + "/" + row + " " + json::MarshalValue(json::Value(cols)).value_or(""));
    return {};
  };
  auto rt = Realtime::New({.Mq = broker, .Ex = ex, .Maps = maps, .Points = points, .Write = write,
                           .QueueBase = "", .NowMs = [] { return std::int64_t{1'000'000}; }});
  ASSERT_TRUE(rt);
  EXPECT_EQ(broker->consumed, (std::vector<std::string>{"data", "warning", "logs", "tabledata", "systemvariable", "message"}));
  std::vector<std::string> data, changes;
  auto collect = [](std::vector<std::string>& into) {
    return [&into](const Event& e, std::function<void()>) {
      into.push_back(json::MarshalValue(*e).value_or(""));
      return false;
    };
  };
  maps->Data.Store("p", "d", std::make_shared<Subscription>(10, ex, collect(data)));
  maps->Node.Store("p", "n", std::make_shared<Subscription>(10, ex, collect(changes)));

  (*rt)->OnData({"data", "p", "T", "R"}, R"({"fields":{"t1":3.14159,"t2":true,"hidden":1},"id":"other"})");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], R"({"fields":{"hidden":1,"t1":3.14159,"t2":true},"id":"R","onlineType":"","tableDataId":"R","tableId":"T","time":0})");
  EXPECT_EQ(changes, (std::vector<std::string>{R"({"tableDataId":"R","tableId":"T","tags_t2":"true","uid":"R"})"}));
  EXPECT_EQ(writes, (std::vector<std::string>{R"(T/R {"tags_t2":"true"})"}));
  EXPECT_EQ((*rt)->Pending().Size(), 1u);

  (*rt)->CheckFreshTimeout(1004);
  EXPECT_EQ(writes.size(), 1u) << "not due before its interval";
  (*rt)->CheckFreshTimeout(1005);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], R"(T/R {"tags_t1":"3.14"})");
  EXPECT_EQ(changes.back(), R"({"tableDataId":"R","tableId":"T","tags_t1":"3.14","uid":"R"})");

  // the same value again: nothing written; a write that failed counts as not written
  (*rt)->OnData({"data", "p", "T", "R"}, R"({"fields":{"t1":3.141}})");
  (*rt)->CheckFreshTimeout(2000);
  EXPECT_EQ(writes.size(), 2u);
  failWrites = true;
  (*rt)->OnData({"data", "p", "T", "R"}, R"({"fields":{"t1":7}})");
  (*rt)->CheckFreshTimeout(2000);
  failWrites = false;
  (*rt)->OnData({"data", "p", "T", "R"}, R"({"fields":{"t1":7}})");
  (*rt)->CheckFreshTimeout(2000);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], R"(T/R {"tags_t1":"7"})");

  // an online-state message writes its fields and pushes nothing
  const auto before = data.size();
  (*rt)->OnData({"data", "p", "T", "R"}, R"({"fields":{"online":"1"},"onlineType":"online"})");
  EXPECT_EQ(data.size(), before);
  EXPECT_EQ(writes.back(), R"(T/R {"online":"1"})");
}

// One data point that cannot be used (its settings cannot be read, or its
// refresh interval is no number) is left out; the message's other values
// are shown and written all the same.
TEST(RealtimeValues, ABadDataPointSkipsOnlyItself) {
  auto ex = std::make_shared<Inline>();
  auto broker = std::make_shared<QuietBroker>();
  auto maps = std::make_shared<ChannelMaps>(ex);
  std::vector<std::string> writes;
  auto points = [](const logger::Context&, const std::string&, const std::string&, const json::Value&,
                   const std::string& tag) -> errors::Result<std::shared_ptr<const service::entitys::Tag>> {
    if (tag == "gone") return errors::Err(errors::New("no such data point"));
    auto t = std::make_shared<service::entitys::Tag>();
    t->ShowInTableSetting.ShowInTable = true;
    if (tag == "texty") t->ShowInTableSetting.FreshInterval = json::Value("5");
    if (tag == "later") t->ShowInTableSetting.FreshInterval = json::Value(5.0);
    return std::shared_ptr<const service::entitys::Tag>(t);
  };
  auto write = [&](const logger::Context&, const std::string&, const std::string& table, const std::string& row,
                   const json::Map& cols) -> errors::Result<void> {
    writes.push_back(table + "/" + row + " " + json::MarshalValue(json::Value(cols)).value_or(""));
    return {};
  };
  auto rt = Realtime::New({.Mq = broker, .Ex = ex, .Maps = maps, .Points = points, .Write = write,
                           .QueueBase = "", .NowMs = [] { return std::int64_t{1'000'000}; }});
  ASSERT_TRUE(rt);
  // the fields are walked in key order: the bad points come before and between the good ones
  (*rt)->StoreValues("p", "T", "R", {{"a", json::Value(1.5)}, {"gone", json::Value(2.0)}, {"later", json::Value(3.0)},
                                     {"texty", json::Value(4.0)}, {"z", json::Value("on")}},
                     1'000'000);
  EXPECT_EQ(writes, (std::vector<std::string>{R"(T/R {"tags_a":"1.5","tags_z":"on"})"}));
  EXPECT_EQ((*rt)->Pending().Size(), 1u);
  (*rt)->CheckFreshTimeout(1005);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], R"(T/R {"tags_later":"3"})");
}

// The values remembered as written are forgotten after their keep time:
// the same value then costs one more write.
TEST(RealtimeValues, AnUnchangedValueIsWrittenAgainOnceItsMemoryIsOld) {
  auto ex = std::make_shared<Inline>();
  auto broker = std::make_shared<QuietBroker>();
  auto maps = std::make_shared<ChannelMaps>(ex);
  std::int64_t writes = 0;
  auto points = [](const logger::Context&, const std::string&, const std::string&, const json::Value&,
                   const std::string&) -> errors::Result<std::shared_ptr<const service::entitys::Tag>> {
    auto t = std::make_shared<service::entitys::Tag>();
    t->ShowInTableSetting.ShowInTable = true;
    t->ShowInTableSetting.FreshInterval = json::Value(1.0);
    return std::shared_ptr<const service::entitys::Tag>(t);
  };
  auto write = [&](const logger::Context&, const std::string&, const std::string&, const std::string&,
                   const json::Map&) -> errors::Result<void> {
    ++writes;
    return {};
  };
  std::int64_t nowMs = 1'000'000;
  auto rt = Realtime::New({.Mq = broker, .Ex = ex, .Maps = maps, .Points = points, .Write = write, .QueueBase = "",
                           .NowMs = [&] { return nowMs; }, .WrittenMax = 2, .WrittenKeepSeconds = 100});
  ASSERT_TRUE(rt);
  auto send = [&](std::int64_t seconds, const std::string& row) {
    nowMs = seconds * 1000;
    (*rt)->StoreValues("p", "T", row, {{"t", json::Value("v")}}, nowMs);
    (*rt)->CheckFreshTimeout(seconds + 1);
  };
  send(1000, "R1");
  send(1050, "R1");
  EXPECT_EQ(writes, 1);
  send(1200, "R1");
  EXPECT_EQ(writes, 2) << "remembered past its keep time";
  // at most two remembered: a third row pushes out the first
  send(1201, "R2");
  send(1202, "R3");
  EXPECT_EQ((*rt)->Written().Size(), 2u);
  send(1203, "R1");
  EXPECT_EQ(writes, 5);
  send(1204, "R3");
  EXPECT_EQ(writes, 5);
}

}  // namespace
}  // namespace nb::internal::app::bll::realtime
