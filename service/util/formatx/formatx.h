#pragma once
// Value helpers shared by every platform service: scalar to text, list of
// values to list of texts, nested copies, list de-duplication, relation-member
// id normalisation, the path setter used by update merges, the name check and
// the weekday table.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::service::util::formatx {

// The text of a scalar: booleans, texts, integers and floats (shortest form
// that reads back, never with an exponent); the empty text for every other
// kind (null, number text, object id, time, maps, lists, references).
std::string InterfaceTypeToString(const json::Value& v);

// Each element's text, in order. An element that is the empty text gives the
// empty text; any other element without a text is left out.
std::vector<std::string> InterfaceListToStringList(const json::Array& list);

// A copy whose maps and lists (plain and document kinds) are new containers;
// any other value is the value itself (a reference still points to the same
// target).
json::Value DeepCopy(const json::Value& v);

// Applies BaseSet to every member whose key holds a ".", so that an update of
// "config.color" also reaches the nested member. The dotted members stay.
errors::Result<void> NestingUpdateMerge(json::Value& doc);

// The list with s appended when no element equals it.
std::vector<std::string> AddNonRepByLoop(std::vector<std::string> list, const std::string& s);

// The list with v appended unless an element is of the same kind and equal in value.
json::Array AddNonRepByLoopInterface(json::Array list, const json::Value& v);

// Normalises the relation member doc[key] (an object, an id, or a list of
// either) into ids read from idKey. On error doc is left unchanged.
errors::Result<void> FormatObjectToIDListMap(json::Value& doc, const std::string& key, const std::string& idKey);

// Sets value at path inside nested maps and lists, creating what is missing.
// Segments of decimal digits are list indexes, others map keys. A blank
// separator means ".".
errors::Result<void> BaseSet(json::Value& m, const std::string& path, const std::string& separator,
                             const json::Value& value);

// Largest list index a path may name; larger ones are refused.
inline constexpr std::int64_t kMaxPathIndex = 10000;

// ---- steps of BaseSet -------------------------------------------------------

// Walks segments[k..] starting at container.
errors::Result<void> setValue(const std::vector<std::string>& segments, std::size_t k, json::Value& container,
                              const json::Value& value);
// m[key] = the stored form of value.
void setMapValue(json::Map& m, const std::string& key, const json::Value& value);
// list[index] = the stored form of value; an index outside the list fails.
errors::Result<void> setArrayValue(json::Array& list, std::int64_t index, const json::Value& value);
// "array" for a text holding a non-empty JSON array, "map" for a non-empty
// JSON object, "string" otherwise.
std::string valiateDataType(std::string_view text);

// Day code ("1".."7", "SUN".."SAT"; 1 is Sunday) to Chinese weekday name.
const std::map<std::string, std::string, std::less<>>& WeekEnumMap();

// True when name holds a character outside ASCII letters and digits, the
// marks ! @ # $ % ^ & * ( ) - = _ + and Han characters (invalid UTF-8 counts
// as such a character).
bool HasSpecialCharacter(std::string_view name);

// Message texts of the helpers.
inline constexpr const char* kErrNilObject = "传入对象为空";
inline constexpr const char* kErrNilData = "数据为空";
inline constexpr const char* kErrIndexOutOfRange = "数组下标越界";
inline constexpr const char* kErrNotMap = "数据类型不是对象";
inline constexpr const char* kErrNotList = "数据类型不是数组";
inline constexpr const char* kErrIDKeyMissing = "%s需要格式化的Key:%s，不存在";
inline constexpr const char* kErrIDFormat = "%s需要格式化的Key:%s，数值格式错误";
inline constexpr const char* kErrIDElemFormat = "需要格式化的Key:%s，数值格式错误";

}  // namespace nb::service::util::formatx
