/*
 * Defines the two reference records and turns JSON values, floats and time texts into what the
 * converters store. RowIDOf relies on toString, so a numeric id and a text id both end up as text.
 * PutTime hands the parsing to ParseRecordTime and only decides how a failure is worded.
 */
#include "service/entitys/general.h"

#include <charconv>
#include <cstdlib>

namespace nb::service::entitys {

const RecordDef<GeneralTable>& GeneralTable::Def() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto d = [] {
    RecordDef<GeneralTable> d;
    d.J(&GeneralTable::ID, "id", true).J(&GeneralTable::Title, "title", true);
    return d;
  }();
  return d;
}

const RecordDef<GeneralIDNameInterface>& GeneralIDNameInterface::Def() {
  static const auto d = [] {
    RecordDef<GeneralIDNameInterface> d;
    d.J(&GeneralIDNameInterface::ID, "id").J(&GeneralIDNameInterface::Name, "name");
    return d;
  }();
  return d;
}

std::string toString(const json::Value& v) {
  using json::Kind;
  switch (v.kind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(*v.if_int());
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return std::to_string(*v.if_uint());
    case Kind::Float32:
    case Kind::Float64: {
      // Plain notation of a double can be long: the largest has 309 digits, and the smallest need
      // over 320 characters after the point.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_double(), std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case Kind::Bool: return *v.if_bool() ? "true" : "false";
    case Kind::String: return *v.if_string();
    default: return {};
  }
}

std::string FormatFloatG(double f, int bits) {
  char buf[64];
  // Narrowing first gives the digits of the 32-bit value: 0.1f prints 0.1 and not the longer tail
  // of its 64-bit form.
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // For 1500000 the exponent is 6 and 1.5e+06 is returned; for 100000 it is 5, so the plain form
  // is made below.
  if (exp < -4 || exp >= 6) return sci;  // to_chars writes at least two exponent digits
  r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

errors::Result<void> PutTime(std::optional<json::Time>& col, const std::string& text, std::string_view fmt,
                             bool utc) {
  // Empty text counts as success and leaves col as it was.
  if (text.empty()) return {};
  auto t = ParseRecordTime(text, utc);
  if (!t) {
    if (fmt.empty()) return errors::Err(t.error());
    return errors::Err(FieldErr(fmt, t.error()));
  }
  col = *t;
  return {};
}

std::string RowIDOf(const json::Value& row) {
  // A row that is no object, or whose id is missing or null, gives the empty text.
  const json::Value* id = row.is_map_kind() ? row.find("id") : nullptr;
  if (!id || id->is_null()) return {};
  return toString(*id);
}

}  // namespace nb::service::entitys
