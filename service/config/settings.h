#pragma once
// The process-wide settings registry: the merged tree of every key the loader
// has read, kept for the life of the process. Keys are compared without
// letter case at every level. It is written only while the configuration is
// loaded (on the main thread, before other threads start) and read without
// locks afterwards.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nb::service::config {

// The member of a map whose key equals name without case; nullptr when the
// value is not a map or has no such member.
const json::Value* FindKey(const json::Value& map, std::string_view name);

// Merges src into dst. Maps merge key by key with keys compared without case
// (the spelling of src is kept); any other value of src replaces dst's.
void MergeTree(json::Value& dst, const json::Value& src);

class Settings {
 public:
  static Settings& Global();

  // Merges a loaded tree into the registry; later loads override earlier keys.
  void Merge(const json::Value& tree) { MergeTree(tree_, tree); }
  const json::Value& Tree() const { return tree_; }
  // The value at a dotted key path ("influx.host"); nullptr when absent.
  const json::Value* Find(std::string_view dotted) const;

 private:
  json::Value tree_ = json::Value::Object();
};

// Reads of the process-wide registry by dotted name, keys without case. A
// missing key, or one whose value does not convert, reads as the zero value.
const json::Value* Lookup(std::string_view name);
bool IsSet(std::string_view name);
std::string GetString(std::string_view name);
std::int64_t GetInt(std::string_view name);
bool GetBool(std::string_view name);

}  // namespace nb::service::config
