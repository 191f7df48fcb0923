/*
 * Runs CheckTags and TagTime over tables of JSON inputs and compares the exact outcome of each
 * row. A row's text is parsed into values, the function works on them in place, and the error
 * text, the changed value and, for CheckTags, the four id and name sets are held against the row.
 * Side effects are compared after a failure as well, so the tables also fix how far a call gets
 * before it stops. Where the device record itself refuses a configuration, the expected message is
 * taken from that record's decoder instead of the table.
 */
#include "internal/pkg/ctag/ctag.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "service/entitys/table.h"

namespace nb::internal::pkg::ctag {
namespace {

using json::Value;

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default Value. With useNumber, numbers are kept as text instead of being turned into
// doubles.
Value parse(const std::string& text, bool useNumber = false) {
  auto v = json::Parse(text, {.use_number = useNumber});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Gives values a text form to compare before and after a call. A failed encoding is recorded as a
// test failure and yields an empty string.
std::string marshal(const Value& v) {
  auto s = json::MarshalValue(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// The message a device configuration that the device record refuses must carry.
std::string convertError(const Value& device) {
  // Decodes the same value on its own, so the rows need not repeat the decoder's wording; only the
  // prefix is fixed here. If the record accepts the device, the result is empty and the test has
  // already been marked as failed.
  service::entitys::Device d;
  auto r = d.UnmarshalJSON(device);
  EXPECT_FALSE(r.has_value()) << "the device record accepts " << marshal(device);
  return r ? "" : "设备配置转换结构体错误: " + r.error().Error();
}

// The member order matters: the rows fill it by position, so {{"a"}, {"A"}, {}, {}} means device
// id a, device name A and nothing computed.
struct Sets {
  StringSet deviceIDs, deviceNames, computedIDs, computedNames;
};

TEST(CheckTags, Cases) {
  // Rows name the members they set, which C++ allows only in declaration order; a member left out
  // keeps its default. A new member must therefore have a default that suits the existing rows.
  struct Case {
    const char* name;
    std::string device;    // JSON
    std::string computed;  // JSON
    // What the sets hold before the call, standing for ids and names the caller has already
    // collected. An entry that clashes with them is refused just like one that repeats within the
    // list.
    Sets pre;
    std::string wantErr;   // empty: success
    // Takes precedence over wantErr: when set, the expected message comes from convertError and
    // wantErr is not looked at.
    bool wantConvertErr = false;  // the device record's own refusal
    // Compared only when the call succeeds. The rows expect true once a startTime or endTime is an
    // object, even if its hms is a number and nothing is rewritten; a window given as plain text
    // leaves it false.
    bool wantFlag = false;
    // The sets after the call, on failure too. Entries accepted before the failing one stay, and
    // the failing one adds neither its id nor its name: with a/A followed by b/A, only a and A
    // remain.
    Sets want;
    // Needed also for failing rows, since windows rewritten before the error stay rewritten. In
    // "1:x" the minute 1 is stored before x is refused.
    std::string wantComputed;  // JSON after the call; empty: unchanged
    // Applies to both the device and the computed text of the row, but not to wantComputed.
    bool useNumber = false;
  };
  // Device list shared by the rows where a computed entry meets a device entry, or where both
  // lists are accepted.
  const std::string idNameAB = R"({"tags":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})";
  // Many rows fix which error wins when several apply: device before computed, id before name, and
  // a clash among computed entries before one with the device. The two sides also differ on
  // purpose-built inputs: an empty name is refused for a device tag, while a computed tag may have
  // one once, and a second empty name counts as a duplicate. When an end window fails after its
  // start window was rewritten, the sets stay empty, so the windows are handled before the entry's
  // id and name are added.
  const std::vector<Case> cases = {
      {.name = "both null", .device = "null", .computed = "null"},
      {.name = "device without keys is skipped despite pre-filled sets",
       .device = "{}",
       .computed = "null",
       .pre = {{"a"}, {"A"}, {}, {}},
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device without tags passes", .device = R"({"driver":"modbus"})", .computed = "null"},
      {.name = "device keys match without case",
       .device = R"({"Tags":[{"ID":"a","NAME":"A"}]})",
       .computed = "null",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device unknown keys ignored",
       .device = R"({"tags":[{"id":"a","name":"A","whatever":[1]}],"other":{}})",
       .computed = "null",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device fraction into integer members",
       .device = R"({"tags":[{"id":"a","name":"A","Timeout":1.5,"time":-2.75}]})",
       .computed = "null",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device fraction into integer members as number text",
       .device = R"({"tags":[{"id":"a","name":"A","timeout":1.5,"time":3}]})",
       .computed = "null",
       .want = {{"a"}, {"A"}, {}, {}},
       .useNumber = true},
      {.name = "device text where a number is expected",
       .device = R"({"tags":[{"id":"a","name":"A","timeout":"5"}]})",
       .computed = "null",
       .wantConvertErr = true},
      {.name = "device number id", .device = R"({"tags":[{"id":12,"name":"A"}]})", .computed = "null",
       .wantConvertErr = true},
      {.name = "device tags not a list", .device = R"({"tags":"x"})", .computed = "null", .wantConvertErr = true},
      {.name = "device object where text is expected", .device = R"({"driver":{}})", .computed = "null",
       .wantConvertErr = true},
      {.name = "device not an object", .device = R"("modbus")", .computed = "null", .wantConvertErr = true},
      {.name = "device empty id",
       .device = R"({"tags":[{"id":"a","name":"A"},{"id":"","name":"B"}]})",
       .computed = "null",
       .wantErr = "数据点标识或名称为空",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device empty name", .device = R"({"tags":[{"id":"a","name":""}]})", .computed = "null",
       .wantErr = "数据点标识或名称为空"},
      {.name = "device missing name", .device = R"({"tags":[{"id":"a"}]})", .computed = "null",
       .wantErr = "数据点标识或名称为空"},
      {.name = "device id 12", .device = R"({"tags":[{"id":"12","name":"A"}]})", .computed = "null",
       .wantErr = "数据点标识[12]不符合规则，是纯数字"},
      {.name = "device id 3.5", .device = R"({"tags":[{"id":"3.5","name":"A"}]})", .computed = "null",
       .wantErr = "数据点标识[3.5]不符合规则，是纯数字"},
      {.name = "device id 7.", .device = R"({"tags":[{"id":"7.","name":"A"}]})", .computed = "null",
       .wantErr = "数据点标识[7.]不符合规则，是纯数字"},
      {.name = "device ids that only look partly numeric",
       .device = R"({"tags":[{"id":"a1","name":"A"},{"id":"1a","name":"B"},{"id":".5","name":"C"},)"
                 R"({"id":"1.2.3","name":"D"}]})",
       .computed = "null",
       .want = {{"a1", "1a", ".5", "1.2.3"}, {"A", "B", "C", "D"}, {}, {}}},
      {.name = "device duplicate id",
       .device = R"({"tags":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})",
       .computed = "null",
       .wantErr = "数据点标识[a]重复",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device duplicate name",
       .device = R"({"tags":[{"id":"a","name":"A"},{"id":"b","name":"A"}]})",
       .computed = "null",
       .wantErr = "数据点名称[A]重复",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device duplicate id reported before duplicate name",
       .device = R"({"tags":[{"id":"a","name":"A"},{"id":"a","name":"A"}]})",
       .computed = "null",
       .wantErr = "数据点标识[a]重复",
       .want = {{"a"}, {"A"}, {}, {}}},
      {.name = "device id pre-filled by the caller",
       .device = R"({"tags":[{"id":"a","name":"A"}]})",
       .computed = "null",
       .pre = {{"a"}, {}, {}, {}},
       .wantErr = "数据点标识[a]重复",
       .want = {{"a"}, {}, {}, {}}},
      {.name = "device name pre-filled by the caller",
       .device = R"({"tags":[{"id":"a","name":"A"}]})",
       .computed = "null",
       .pre = {{}, {"A"}, {}, {}},
       .wantErr = "数据点名称[A]重复",
       .want = {{}, {"A"}, {}, {}}},
      {.name = "device id only in the computed sets passes",
       .device = R"({"tags":[{"id":"a","name":"A"}]})",
       .computed = "null",
       .pre = {{}, {}, {"a"}, {"A"}},
       .want = {{"a"}, {"A"}, {"a"}, {"A"}}},
      {.name = "device checked before computed",
       .device = R"({"tags":[{"id":"12","name":"A"}]})",
       .computed = R"({"tags":[5]})",
       .wantErr = "数据点标识[12]不符合规则，是纯数字"},
      {.name = "computed without tags", .device = "null", .computed = R"({"auto":true})"},
      {.name = "computed tags not a list", .device = "null", .computed = R"({"tags":{"id":"12"}})"},
      {.name = "computed not an object", .device = "null", .computed = R"([{"id":"12"}])"},
      {.name = "computed entry not an object",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A"},"b"]})",
       .wantErr = "数据点格式解析错误",
       .want = {{}, {}, {"a"}, {"A"}}},
      {.name = "computed missing id", .device = "null", .computed = R"({"tags":[{"name":"A"}]})",
       .wantErr = "数据点标识或名称为空"},
      {.name = "computed id not text", .device = "null", .computed = R"({"tags":[{"id":7,"name":"A"}]})",
       .wantErr = "数据点标识或名称为空"},
      {.name = "computed name null", .device = "null", .computed = R"({"tags":[{"id":"a","name":null}]})",
       .wantErr = "数据点标识或名称为空"},
      {.name = "computed empty name passes once",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":""}]})",
       .want = {{}, {}, {"a"}, {""}}},
      {.name = "computed empty name twice",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":""},{"id":"b","name":""}]})",
       .wantErr = "数据点之间名称[]重复",
       .want = {{}, {}, {"a"}, {""}}},
      {.name = "computed numeric id",
       .device = "null",
       .computed = R"({"tags":[{"id":"3.5","name":"A"}]})",
       .wantErr = "数据点标识[3.5]不符合规则，是纯数字"},
      {.name = "computed duplicate id",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})",
       .wantErr = "计算数据点之间标识[a]重复",
       .want = {{}, {}, {"a"}, {"A"}}},
      {.name = "computed duplicate name",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A"},{"id":"b","name":"A"}]})",
       .wantErr = "数据点之间名称[A]重复",
       .want = {{}, {}, {"a"}, {"A"}}},
      {.name = "computed id equals a device id",
       .device = idNameAB,
       .computed = R"({"tags":[{"id":"b","name":"C"}]})",
       .wantErr = "计算数据点与设备数据点标识[b]重复",
       .want = {{"a", "b"}, {"A", "B"}, {}, {}}},
      {.name = "computed name equals a device name",
       .device = idNameAB,
       .computed = R"({"tags":[{"id":"c","name":"B"}]})",
       .wantErr = "计算数据点与设备数据点名称[B]重复",
       .want = {{"a", "b"}, {"A", "B"}, {}, {}}},
      {.name = "computed id clash with pre-filled computed and device sets",
       .device = "null",
       .computed = R"({"tags":[{"id":"x","name":"C"}]})",
       .pre = {{"x"}, {}, {"x"}, {}},
       .wantErr = "计算数据点之间标识[x]重复",
       .want = {{"x"}, {}, {"x"}, {}}},
      {.name = "computed name clash with pre-filled computed and device sets",
       .device = "null",
       .computed = R"({"tags":[{"id":"x","name":"C"}]})",
       .pre = {{}, {"C"}, {}, {"C"}},
       .wantErr = "数据点之间名称[C]重复",
       .want = {{}, {"C"}, {}, {"C"}}},
      {.name = "computed id clash reported before name clash",
       .device = idNameAB,
       .computed = R"({"tags":[{"id":"a","name":"A"}]})",
       .wantErr = "计算数据点与设备数据点标识[a]重复",
       .want = {{"a", "b"}, {"A", "B"}, {}, {}}},
      {.name = "both lists accepted fill every set",
       .device = idNameAB,
       .computed = R"({"tags":[{"id":"c","name":"C"},{"id":"d","name":"D"}]})",
       .pre = {{"p"}, {"P"}, {"q"}, {"Q"}},
       .want = {{"a", "b", "p"}, {"A", "B", "P"}, {"c", "d", "q"}, {"C", "D", "Q"}}},
      {.name = "computed time windows normalised",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A","startTime":{"hms":"08:30"},"endTime":{"hms":"1:2:3:4"}}]})",
       .wantFlag = true,
       .want = {{}, {}, {"a"}, {"A"}},
       .wantComputed = R"({"tags":[{"endTime":{"hms":"1:2:3:4","hour":1,"minute":2,"second":3},"id":"a",)"
                       R"("name":"A","startTime":{"hms":"08:30","minute":8,"second":30}}]})"},
      {.name = "computed window with numeric hms sets the flag unchanged",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A","endTime":{"hms":5}}]})",
       .wantFlag = true,
       .want = {{}, {}, {"a"}, {"A"}}},
      {.name = "computed window as text is not counted",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A","startTime":"08:30"}]})",
       .want = {{}, {}, {"a"}, {"A"}}},
      {.name = "computed window failure keeps earlier windows normalised",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A","startTime":{"hms":"10"}},)"
                   R"({"id":"b","name":"B","startTime":{"hms":"1:x"}}]})",
       .wantErr = "时分秒字符串转数字失败:strconv.Atoi: parsing \"x\": invalid syntax",
       .want = {{}, {}, {"a"}, {"A"}},
       .wantComputed = R"({"tags":[{"id":"a","name":"A","startTime":{"hms":"10","second":10}},)"
                       R"({"id":"b","name":"B","startTime":{"hms":"1:x","minute":1}}]})"},
      {.name = "computed end window failure after start window",
       .device = "null",
       .computed = R"({"tags":[{"id":"a","name":"A","startTime":{"hms":"1"},"endTime":{"hms":"a"}}]})",
       .wantErr = "时分秒字符串转数字失败:strconv.Atoi: parsing \"a\": invalid syntax",
       .wantComputed = R"({"tags":[{"endTime":{"hms":"a"},"id":"a","name":"A","startTime":{"hms":"1","second":1}}]})"},
  };
  // The rows are independent: values and sets are built anew for each, because the call changes
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value device = parse(c.device, c.useNumber);
    // The device is input only. Its text is kept here to show afterwards that the call left it
    // alone.
    const std::string deviceBefore = marshal(device);
    Value computed = parse(c.computed, c.useNumber);
    const std::string computedBefore = marshal(computed);
    // A copy, since the call inserts into the sets and the row is const.
    Sets s = c.pre;
    // The four sets share one type, so swapped arguments would still compile; the order must match
    // the members of Sets.
    auto r = CheckTags(device, computed, s.deviceIDs, s.deviceNames, s.computedIDs, s.computedNames);
    // Asks the record about the very value the call was given, so both decode the same input,
    // including numbers kept as text.
    std::string wantErr = c.wantConvertErr ? convertError(device) : c.wantErr;
    if (wantErr.empty()) {
      // An ASSERT, because the next line reads the result, which exists only on success. It ends
      // the whole test, so later rows do not run after a mismatch here.
      ASSERT_TRUE(r.has_value()) << r.error().Error();
      EXPECT_EQ(*r, c.wantFlag);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Error(), wantErr);
      // Holds for every failing row, whatever the cause: the error is plain and both codes are
      // 400.
      EXPECT_TRUE(r.error().plain);
      EXPECT_EQ(r.error().Code, 400);
      EXPECT_EQ(r.error().StatusCode, 400);
    }
    // From here on the checks run for success and failure alike, which is what pins the partial
    // results.
    EXPECT_EQ(s.deviceIDs, c.want.deviceIDs);
    EXPECT_EQ(s.deviceNames, c.want.deviceNames);
    EXPECT_EQ(s.computedIDs, c.want.computedIDs);
    EXPECT_EQ(s.computedNames, c.want.computedNames);
    EXPECT_EQ(marshal(device), deviceBefore);
    // The expectation is parsed and encoded again, so spacing in the row does not matter.
    // Comparing text also hides the kind of a number: a written integer 8 equals a parsed double
    // 8. The TagTime test checks the kinds.
    EXPECT_EQ(marshal(computed), c.wantComputed.empty() ? computedBefore : marshal(parse(c.wantComputed)));
  }
}

TEST(TagTime, Cases) {
  // Rows are filled by position here, so the order of the members is part of the table's format.
  struct Case {
    const char* name;
    std::string in;                                     // JSON object
    // Also filled for failing rows: "8:" writes minute 8 and then fails on the empty second part.
    std::vector<std::pair<std::string, long long>> set;  // members expected to be written, as integers
    std::string wantErr;                                // empty: success
  };
  // The number of parts decides the members: "45" is seconds, "08:30" is minute 8 and second 30,
  // and three or more parts start at the hour. Each part is stored before the next is parsed. The
  // two overflow rows differ by where parsing stops: 99999999999999999999 exceeds even unsigned 64
  // bits before the x is reached, whereas 9223372036854775808 still fits there, so the x is
  // reported. The lowest value is written as a subtraction because its digits alone do not fit a
  // long long.
  const std::vector<Case> cases = {
      {"seconds", R"({"hms":"45"})", {{"second", 45}}, ""},
      {"minutes and seconds", R"({"hms":"08:30"})", {{"minute", 8}, {"second", 30}}, ""},
      {"hours minutes seconds", R"({"hms":"1:02:3"})", {{"hour", 1}, {"minute", 2}, {"second", 3}}, ""},
      {"fourth part parsed not stored", R"({"hms":"1:2:3:4"})", {{"hour", 1}, {"minute", 2}, {"second", 3}}, ""},
      {"fourth part can fail", R"({"hms":"1:2:3:x"})", {{"hour", 1}, {"minute", 2}, {"second", 3}},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "x": invalid syntax)"},
      {"no range check", R"({"hms":"25:99:99"})", {{"hour", 25}, {"minute", 99}, {"second", 99}}, ""},
      {"signs", R"({"hms":"+1:-2"})", {{"minute", 1}, {"second", -2}}, ""},
      {"int64 bounds", R"({"hms":"9223372036854775807:-9223372036854775808"})",
       {{"minute", 9223372036854775807LL}, {"second", -9223372036854775807LL - 1}}, ""},
      {"keys not named keep earlier values", R"({"hms":"30","hour":2,"minute":"x","other":true})",
       {{"second", 30}}, ""},
      {"earlier values replaced", R"({"hms":"4:5","minute":1.5,"second":"s"})", {{"minute", 4}, {"second", 5}},
       ""},
      {"letter", R"({"hms":"a"})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing "a": invalid syntax)"},
      {"empty text", R"({"hms":""})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing "": invalid syntax)"},
      {"trailing colon keeps the first part", R"({"hms":"8:"})", {{"minute", 8}},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "": invalid syntax)"},
      {"blank not trimmed", R"({"hms":" 8"})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing " 8": invalid syntax)"},
      {"sign alone", R"({"hms":"-"})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing "-": invalid syntax)"},
      {"fraction", R"({"hms":"1.5"})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing "1.5": invalid syntax)"},
      {"above int64", R"({"hms":"9223372036854775808"})", {},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"below int64", R"({"hms":"-9223372036854775809"})", {},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"overflow found before a later bad character", R"({"hms":"99999999999999999999x"})", {},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"bad character found before int64 overflow", R"({"hms":"9223372036854775808x"})", {},
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "9223372036854775808x": invalid syntax)"},
      {"quote in part", R"({"hms":"1\"2"})", {}, R"(时分秒字符串转数字失败:strconv.Atoi: parsing "1\"2": invalid syntax)"},
      {"hms a number", R"({"hms":5,"second":1})", {}, ""},
      {"hms missing", R"({"hour":1})", {}, ""},
      {"hms null", R"({"hms":null})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value tm = parse(c.in);
    // Starts from the input, so a member not listed in set must come out as it went in. For
    // {"hms":"30","hour":2} only second is added and hour stays 2.
    Value want = tm;
    for (const auto& [k, v] : c.set) want[k] = Value(v);
    // Works on tm in place; the result only tells success or failure, so the effect is read from
    // tm below.
    auto r = TagTime(tm);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Error(), c.wantErr);
    }
    // Same kinds too: the written members are 64-bit integers.
    EXPECT_EQ(tm, want) << marshal(tm);
    // Parsed numbers are doubles by default, so this tells a member the call wrote from one left
    // over from the input, and names the member whose kind is wrong.
    for (const auto& [k, v] : c.set) EXPECT_EQ(tm.find(k)->kind(), json::Kind::Int64) << k;
  }
}

}  // namespace
}  // namespace nb::internal::pkg::ctag
