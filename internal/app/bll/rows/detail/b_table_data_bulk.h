#pragma once
// What the row delete and the bulk writes share inside the row logic: the
// filter rewriting of bulk filters, the attachment paths of a deleted row
// and the work table of an archive table's name. Not an interface of the
// logic; only its own files and tests include it.

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

inline constexpr const char* kFlowRowDelete = "工作表记录删除";

namespace bulk {

// The library path of a stored file address: the text after the first
// "/__project_id__/" (up to a second one), its leading "/" removed, after
// %-escapes were decoded and "\" became "/". nullopt: no such marker, or
// the path would leave the project's media folder ("..", an absolute
// path) or reach the built-in resources.
std::optional<std::string> LibraryPath(const std::string& url);
// The file addresses of a row's attachment columns ("attachment": one
// object, "attachments": a list of them): "url" when text, else the "url"
// of "response".
std::vector<std::string> AttachmentURLs(const json::Map& cols, const json::Map& row);

// The bulk filter rewriting: id aliases, relation id keys with their
// projections, time texts (a bad one in "createTime", "modifyTime" or
// "createTime_default" objects at the top is 120050006). An empty filter
// stays empty: every row.
errors::Result<void> RewriteFilter(service::reldb::QueryOption& q, const json::Map& cols);

// The work-table id of a row table name: "<id>_@archive" names <id>.
std::string WorkTableOf(const std::string& table);

}  // namespace bulk

}  // namespace nb::internal::app::bll
