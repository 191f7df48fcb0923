#pragma once
// What the row objects of work tables share (the reads, b_row_reads.h; the
// writes, b_row_writes.h): the row lists they answer, the codes both give
// and the data service's proxy of tables bound to a data interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "logger/context.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeTimeCondition = 120050006;
inline constexpr std::int64_t kCodeSourceCount = 120210035;

using Rows = std::vector<json::Map>;
using CountRows = std::pair<std::int64_t, Rows>;
// A list page answered as its JSON text where its rows allow, else as rows.
struct ListPage {
  std::int64_t count = 0;
  std::optional<std::string> text;
  Rows rows;
};

// The data service's proxy of a work table bound to a data interface: the
// reply body of the interface named by key, called with body as JSON.
class DataInterface {
 public:
  virtual ~DataInterface() = default;
  virtual errors::Result<std::string> DataInterfaceProxy(const nb::logger::Context& ctx, std::string_view project,
                                                         const std::string& key, const json::Value& body) = 0;
};

}  // namespace nb::internal::app::bll
