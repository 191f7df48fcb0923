#pragma once
// Template expressions of flow settings: plain text with expressions between
// markers, parsed into a tree and evaluated against a variables document.
//   {{path}}                   the value at the path of the variables; a path
//                              with a "#$" segment loads the live record of
//                              the reference object stored there
//   {{#$time}}, {{#$time.date}} the local date and time, or the date
//   {{#$systemVariable.<id>}}  the stored value of a system variable
//   {# expression #}           a JavaScript expression; the expressions
//                              written inside it become its parameters
// Expressions nest only inside scripts; there is no escape for the markers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"
#include "service/clock/clock.h"

namespace nb::service::redisdb {
class Client;
}
namespace nb::service::cache {
class DataAquisitionClient;
}
namespace nb::jsvm {
class Runtime;
}

namespace nb::service::flow::expr {

// What an evaluation reads through: the request context, the data gateway
// and Redis (for the read caches), the variables document (JSON text).
// Beside them: the project whose script VMs the scripts run in (empty: the
// variables' "#project"), the script runtime and the clock of "{{#$time}}"
// (empty: the system clock).
struct Context {
  logger::Context Ctx;
  std::shared_ptr<cache::DataAquisitionClient> DataClient;
  std::shared_ptr<redisdb::Client> RedisClient;
  std::string Variables;
  std::string Project;
  std::shared_ptr<jsvm::Runtime> Scripts;
  std::shared_ptr<clock::Clock> Clock;
};

// The request context carrying c (under a key private to this package), and
// the Context a request context carries (nullptr when none).
logger::Context WithContext(const logger::Context& parent, std::shared_ptr<Context> c);
std::shared_ptr<Context> FromContext(const logger::Context& ctx);

class Expr {
 public:
  virtual ~Expr() = default;
  // Evaluates with the Context that ctx carries.
  virtual errors::Result<json::Value> Call(const logger::Context& ctx) const = 0;
  virtual const std::vector<std::shared_ptr<const Expr>>& Children() const = 0;
  // The expression's text with its markers.
  virtual std::string Content() const = 0;
  // Its span in the template: byte offsets, the end just past it.
  virtual int End() const = 0;
  virtual int Start() const = 0;
  // The path of a path expression; empty for the other kinds.
  virtual std::string Variable() const = 0;
};
using ExprPtr = std::shared_ptr<const Expr>;

// Parses a template; reads no variables and loads nothing.
errors::Result<ExprPtr> Parse(std::string_view text);

// The text of a value where several are joined: texts as they are, "true"
// and "false", "<nil>", integers in decimal, doubles in their shortest form
// (an exponent below -4 or from 6 in exponent form), lists "[a b]", maps
// "map[k:v ...]" by ascending key.
std::string DisplayText(const json::Value& v);

}  // namespace nb::service::flow::expr
