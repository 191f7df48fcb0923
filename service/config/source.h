#pragma once
// The sources of the configuration tree: documents (YAML, JSON, XML) read
// from a file, a folder or etcd, and the process environment.
//
// XML documents map to the tree as follows: the document element stands for
// the whole tree (its own name is not a key); every child element is a key;
// an element with child elements or attributes is a map whose attributes are
// text members beside its child elements; an element with neither is the
// text it contains ("" when empty); sibling elements of one name make a list
// in document order. So <Addrs>a</Addrs><Addrs>b</Addrs> is the list a, b,
// and a list of records is its element repeated once per record.
//
// YAML scalars are kept as their text (null stays null), JSON numbers as
// their number text; decoding converts them to the member's type.

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::service::config {

// Decodes one document whose format is "yaml", "json" or "xml"; name is used
// in error texts. Any other format fails. The result is a map.
errors::Result<json::Value> ParseDocument(std::string_view format, std::string_view text, std::string_view name);

// The format named by the last extension of a file or key name ("" if none).
std::string FormatOf(std::string_view name);

// The file source: the file at path, or every file of the folder at path
// whose name does not begin with "." (sorted by name; subfolders skipped),
// each decoded by its extension and merged in that order.
errors::Result<json::Value> LoadPath(const std::string& path);

// The environment source: every variable of the process environment, its
// name split at each "." as the key path and its value as text. With
// drop_underscore, one leading "_" of a name is dropped.
json::Value LoadEnvironment(bool drop_underscore);

}  // namespace nb::service::config
