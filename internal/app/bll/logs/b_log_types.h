#pragma once
// The log types: the fixed tree the front end offers for filters and
// retention plans, and a plan's type selection as a plain list.

#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::internal::app::bll {

// The text that selects every log type.
inline constexpr const char* kLogTypeAll = "全部";

// Log type texts; empty: every type.
using LogTypes = std::vector<std::string>;

// {"data": [{"title", "value", "children"?}, ...]}: 25 entries at the top,
// 66 below them; an entry without children names a stored log type.
errors::Result<json::Value> LogTypeTree();

// The types a selection names: a text, a list of texts or an object of such
// lists; "全部" anywhere, nothing, or a value of another kind: every type.
// Members that are no text are skipped.
LogTypes GetTypes(const json::Value& selection);

// "全部" first, then the texts in byte order, empty texts dropped.
void SortAndTrimEmpty(LogTypes& types);

}  // namespace nb::internal::app::bll
