#include "service/entitys/record.h"

#include <cctype>

namespace nb::service::entitys {

const char* SqlTypeName(SqlType t) {
  switch (t) {
    case SqlType::Text: return "text";
    case SqlType::Varchar: return "varchar";
    case SqlType::Integer: return "integer";
    case SqlType::Number: return "number";
    case SqlType::Boolean: return "boolean";
    case SqlType::Time: return "time";
    case SqlType::Jsonb: return "jsonb";
    case SqlType::AutoID: return "autoid";
  }
  return "text";
}

namespace detail {

errors::ResponseError NotObject(const json::Value& v) {
  return errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) +
                       " into Go value of type map[string]interface {}");
}

errors::Result<void> CheckShape(const json::Value& v, Shape s) {
  if (v.is_null() || s == Shape::Any) return {};
  if (s == Shape::Object && !v.is_map_kind()) return errors::Err(NotObject(v));
  if (s == Shape::List && !v.is_list_kind())
    return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) +
                                     " into Go value of type []interface {}"));
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const json::Value* FindFold(const json::Value& obj, std::string_view key) {
  if (const json::Value* m = obj.find(key)) return m;
  const json::Map* members = obj.if_map();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members)
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

}  // namespace detail
}  // namespace nb::service::entitys
