// Flow, flow-task, event and rule converters.
#include <gtest/gtest.h>

#include "service/entitys/flow.h"
#include "service/entitys/json_for_test.h"

namespace nb::service::entitys {
namespace {

using testing::FromJ;
using testing::StartsWith;

// The end time overrides the stored flag in one direction only. An end two seconds past turns a
// stored false or NULL into true, while an end an hour ahead leaves the stored value as it is,
// NULL included.
TEST(EntityFlowConvert, InvalidWhenValidityEnded) {
  // Read once for all cases. The offsets of -2 and 3600 seconds leave enough room for the clock to
  // move on while the loop runs.
  const std::int64_t now = json::Time::Now().Unix();
  struct Case {
    std::int64_t end_offset;  // seconds from now
    OptBool stored;
    OptBool want;
  };
  const Case cases[] = {
      {-2, OptBool(false), OptBool(true)},
      {-2, std::nullopt, OptBool(true)},
      {3600, OptBool(false), OptBool(false)},
      {3600, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Flow row;
    // The sum is in seconds and is scaled to nanoseconds, the unit json::Time is built from here.
    row.EndTime = json::Time{(now + c.end_offset) * 1'000'000'000, 0};
    row.Invalid = c.stored;
    FlowSchema s;
    ASSERT_TRUE(s.FromEntity(&row));
    EXPECT_EQ(s.Invalid, c.want) << c.end_offset;
  }
}

TEST(EntityFlowConvert, PartsAndErrors) {
  // Three empty members with different results: an empty settings object leaves its column NULL,
  // while an empty flow or publishFlow is stored as its JSON text.
  auto f = FromJ<FlowSchema>(R"({"id":"f","settings":{},"flow":{},"publishFlow":[]})").ToEntity();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Settings);
  EXPECT_EQ(f->FlowConf, OptStr("{}"));
  EXPECT_EQ(f->PublishFlow, OptStr("[]"));
  auto bad = FromJ<FlowSchema>(R"({"endTime":"later"})").ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Error(), "flowSchema field endTime err, ")) << bad.error().Error();
  Flow row;
  // Valid JSON of the wrong kind: the column holds a list, as the "[]" above shows, so an object
  // has to fail on reading.
  row.PublishFlow = "{}";
  auto r = FlowSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "flow field publishFlow err, "));
  EXPECT_EQ(FlowSchema{}.FromEntity(nullptr).error().Error(), "flow is nil");

  FlowSchemaStruct st;
  ASSERT_TRUE(json::Unmarshal(R"({"settings":{"table":{"id":"t","title":"T"},"field":["a"]}})", st));
  EXPECT_EQ(st.Settings.Table.ID, "t");
  EXPECT_EQ(st.Settings.Field, Strings{"a"});
}

TEST(EntityFlowTaskConvert, ProcessIdFromNestedFlow) {
  // The process arrives as a nested object, but the row keeps only its id. The way back has no
  // loaded flow to build from, so the nested member stays empty although the id is set.
  auto t = FromJ<FlowTaskSchema>(R"({"id":"k","bpmnProcessId":{"id":"p1"},"variables":{},"value":{}})").ToEntity();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->BpmnProcessId, "p1");
  EXPECT_FALSE(t->Variables);
  EXPECT_EQ(t->Value, OptStr("{}"));
  FlowTaskSchema back;
  ASSERT_TRUE(back.FromEntity(&*t));
  EXPECT_FALSE(back.BpmnProcessId);
  EXPECT_EQ(FlowTaskSchema{}.FromEntity(nullptr).error().Error(), "flowTask is nil");
  auto cols = FlowTaskUser::GetColumns();
  // Columns are picked by position, so these checks depend on the order of the fields in the
  // record definition.
  EXPECT_EQ(cols[1].indexes[0].name, "ix_flow_task_user");
  EXPECT_FALSE(cols[2].nullable);  // a task user needs a user id
}

TEST(EntityEventConvert, HandlersAndIds) {
  Event row;
  row.ID = "e";
  row.HandlersIds = {"h"};
  EventSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // Ids held by the row alone do not reach the schema.
  EXPECT_FALSE(s.HandlersIds);
  row.Handlers.resize(2);
  // Only the second handler is broken, so the expected error must carry index 1 and then the
  // handler's own message behind it.
  row.Handlers[1].Settings = "[";
  auto r = EventSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().Error(), "event field handlers index [1] err, eventHandler field settings err, "))
      << r.error().Error();
  auto h = FromJ<EventHandlerSchema>(R"({"settings":{},"event":{"id":"e"}})").ToEntity();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Settings);
  EXPECT_EQ(h->EventID, "e");

  RuleTable rule;
  rule.WarnType = "{";
  auto rr = RuleTableSchema{}.FromEntity(&rule);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(StartsWith(rr.error().Error(), "ruleTable field WarnType err, "));
  EXPECT_EQ(RuleTableSchema{}.FromEntity(nullptr).error().Error(), "ruleTable is nil");
}

}  // namespace
}  // namespace nb::service::entitys
