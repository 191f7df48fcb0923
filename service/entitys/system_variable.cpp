/*
 * Maps system variables between the stored row, whose value is text, and the JSON twin, whose
 * value is a JSON value of the declared type. ToEntity checks the JSON kind against Type and
 * writes text; FromEntity parses that text back by the same Type. Both branch on Type, so a new
 * type needs a case in each. Writing refuses a mismatched value with an error, while reading drops
 * text it can't parse.
 */
#include "service/entitys/system_variable.h"

#include <cerrno>
#include <cstdlib>

#include "service/entitys/site.h"

namespace nb::service::entitys {

using T = SqlType;

// The id column "catalog" is keyed "catalogID", which leaves the key "catalog" to the loaded
// object registered with Mem.
NB_RECORD_DEF(SystemVariable, .F(&S::ID, Col("id").Primary().Comment("变量ID"))
                                  .F(&S::Name, Col("name").NotNull().Comment("名称"))
                                  .F(&S::Type, Col("type").NotNull().Comment("变量类型"))
                                  .F(&S::Uid, Col("uid").NotNull().Unique().Comment("变量编码"))
                                  .F(&S::Value, Col("value").NotNull().Comment("变量值"))
                                  .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                                  .F(&S::CatalogID, Col("catalog").Key("catalogID").Size(24).Index().Comment("目录"))
                                  .F(&S::Catalog, Mem("catalog")))

NB_RECORD_DEF(SystemVariableSchema, .J(&S::ID, "id")
                                        .J(&S::Name, "name")
                                        .J(&S::Type, "type")
                                        .J(&S::Uid, "uid")
                                        .J(&S::Value, "value")
                                        .J(&S::CreateTime, "createTime")
                                        .J(&S::Catalog, "catalog"))

errors::Result<SystemVariable> SystemVariableSchema::ToEntity() {
  SystemVariable v;
  v.ID = ID;
  v.Name = Name;
  v.Uid = Uid;
  v.CatalogID = IDOf(Catalog);
  // An untyped variable is accepted, but any value sent with it is not stored.
  if (Type.empty()) return v;
  v.Type = Type;
  // Null passes for every type and leaves the stored text empty.
  if (Value.is_null()) return v;
  const json::Value& x = Value;
  if (Type == "date") {
    if (!x.is_string()) return errors::Err(errors::New("传入值不是时间字符串"));
    v.Value = *x.if_string();
  } else if (Type == "array") {
    if (!x.is_list_kind()) return errors::Err(errors::New("传入值不是数组"));
    v.Value = Encode(x).value_or(std::string());
  } else if (Type == "number") {
    // Integers keep all their digits: integer 2000000 gives "2000000", while the double gives
    // "2e+06".
    if (x.is_signed()) v.Value = std::to_string(*x.if_int());
    else if (x.is_unsigned()) v.Value = std::to_string(*x.if_uint());
    else if (x.is_float()) v.Value = FormatFloatG(*x.if_double(), x.kind() == json::Kind::Float32 ? 32 : 64);
    else return errors::Err(errors::New("传入值不是数字"));
  } else if (Type == "object") {
    if (!x.is_map_kind()) return errors::Err(errors::New("传入值不是对象"));
    v.Value = Encode(x).value_or(std::string());
  } else if (Type == "string") {
    if (!x.is_string()) return errors::Err(errors::New("传入值不是字符串"));
    v.Value = *x.if_string();
  } else if (Type == "boolean") {
    if (x.is_bool()) {
      v.Value = *x.if_bool() ? "true" : "false";
    } else if (x.is_integer() && (x.get_int() == 1 || x.get_int() == 0)) {
      // x refers to Value, so b must be computed before Value is overwritten below.
      bool b = x.get_int() == 1;
      v.Value = b ? "true" : "false";
      Value = json::Value(b);
    } else {
      return errors::Err(errors::New("传入值不是布尔类型"));
    }
  }
  // An unlisted type such as "color" arrives here with its Type kept and its value text empty.
  return v;
}

namespace {
std::optional<bool> parse_bool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}
std::optional<double> parse_float(const std::string& s) {
  // strtod would skip leading blanks, so " 12" has to be refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod leaves errno alone on success, so an earlier ERANGE would look like a failure here.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "12abc" stops at 'a' and is refused, as is an overflow like
  // "1e400".
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}
}  // namespace

errors::Result<SystemVariableSchema*> SystemVariableSchema::FromEntity(const SystemVariable* v) {
  if (!v) return errors::Err(errors::New("systemVariable is nil"));  // broken caller contract, not a crash
  ID = v->ID;
  Name = v->Name;
  Type = v->Type;
  Uid = v->Uid;
  CreateTime = FormatRecordTime(v->CreateTime);
  if (!v->Value.empty()) {
    const std::string& s = v->Value;
    if (Type == "date" || Type == "string") {
      Value = json::Value(s);
    } else if (Type == "array" || Type == "object") {
      json::Value parsed;
      // The shape must match too: "{}" under "array" leaves Value as it was.
      if (Decode(s, parsed, Type == "array" ? Shape::List : Shape::Object)) Value = std::move(parsed);
    } else if (Type == "number") {
      if (auto d = parse_float(s)) Value = json::Value(*d);
    } else if (Type == "boolean") {
      if (auto b = parse_bool(s)) Value = json::Value(*b);
    }
  }
  NB_TRY(FromRel(Catalog, v->Catalog, "systemVariable field catalog err, %s"));
  return this;
}

}  // namespace nb::service::entitys
