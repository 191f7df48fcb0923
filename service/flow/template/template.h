#pragma once
// A flow's settings document in its effective form for one trigger: every
// text value is evaluated as a template against the trigger's variables, and
// "@#$" (how stored settings write "$" in front of filter operators) becomes
// "$" in keys and in text results.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/clock/clock.h"
#include "service/flow/flow.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}
namespace nb::jsvm {
class Runtime;
}

// Named tmpl: the folder's name is a C++ keyword.
namespace nb::service::flow::tmpl {

// Converts value with the expression Context that ctx carries (its
// Variables are set to variables and stay set). The input is never changed;
// the first failing template ends the conversion: "解析模版[%s]错误,%s" (it
// does not parse), "处理模版[%s]变量错误,%s" (its evaluation fails).
errors::Result<json::Value> ConvertVariable(const logger::Context& ctx, std::string_view variables,
                                            const json::Value& value);

// ConvertVariable with the variables encoded by the JSON codec first (its
// failure returned as it is).
template <class T>
errors::Result<json::Value> DoConvertVariable(const logger::Context& ctx, const T& variables,
                                              const json::Value& value) {
  auto encoded = json::Marshal(variables);
  NB_TRY(encoded);
  return ConvertVariable(ctx, *encoded, value);
}

// What the content hook of table-event flows evaluates through.
struct ContentDeps {
  std::shared_ptr<cache::DataAquisitionClient> Data;
  std::shared_ptr<redisdb::Client> Redis;
  std::shared_ptr<jsvm::Runtime> Scripts;
  std::shared_ptr<clock::Clock> Clock;
};
// The request context carrying an expression Context over d for the
// project (the variables are set by the conversion).
logger::Context Evaluating(const logger::Context& ctx, const ContentDeps& d, std::string_view project);

// TableFlowHooks::Content: the content template converted against the
// trigger data, the value as the conversion gives it.
decltype(TableFlowHooks::Content) ContentHook(ContentDeps d);

}  // namespace nb::service::flow::tmpl
