#pragma once
// The filters of the realtime subscriptions: each compiles its filter text
// once per connection, narrowed to the rows the subscriber may see, into a
// test that turns an event into the payload of its frame (or drops it).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/entitys/table.h"

namespace nb::internal::app::bll::realtime {

// Who subscribes: the key of his subscription, and his visible-row scope
// (not consulted for an administrator).
struct Viewer {
  std::string Project, UserID, Key;
  bool Admin = false;
  std::vector<service::entitys::FilterTableAndData> Scope;
  logger::Context Ctx;
};

// A filter text the subscription refuses: the error frame's name and text.
struct Refusal {
  std::string Name, Message;
};

// The payload to send for an event, or nothing.
using Test = std::function<std::optional<json::Value>(const json::Value& event)>;

struct Compiled {
  Test Pass;
  std::optional<Refusal> Refused;
};

// The data point of a row, for the rounding of its values.
using PointLookup = std::function<errors::Result<std::shared_ptr<const service::entitys::Tag>>(
    const logger::Context& ctx, const std::string& project, const std::string& table, const json::Value& rowId,
    const std::string& tagId)>;

Compiled CompileData(const std::string& text, const Viewer& v, PointLookup lookup,
                     std::function<std::int64_t()> nowMs);
Compiled CompileTableData(const std::string& text, const Viewer& v);
Compiled CompileLogs(const std::string& text, const Viewer& v);
Compiled CompileMessage(const std::string& text, const Viewer& v);
// Warnings of the tables and rows the filter names, narrowed to the
// caller's rows, and of the levels, types and departments it names.
Compiled CompileWarning(const std::string& text, const Viewer& v);
// Every object of the project, unchanged.
Compiled CompileSystemVariable(const Viewer& v);

// A number of a displayed value rounded as its data point says: to "fixed"
// decimals (truncated toward zero) when set, else to three.
errors::Result<double> RoundForPoint(double value, const json::Value& fixed, const std::string& row,
                                     const std::string& tagId);

}  // namespace nb::internal::app::bll::realtime
