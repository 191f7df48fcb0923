#pragma once
// Readers of numbers from dynamic values, shared by every platform service:
// row documents, settings and query options carry numbers as floats from
// JSON, integers of every width, number texts and references to numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::service::util::numberx {

// The type of a field value, named by a text.
struct FieldType {
  std::string value;
  // The text for "string", "boolean", "integer" and "float", else "UNKNOWN".
  std::string String() const;
};

// Any number kind, a boolean (1 or 0) or a text read as a float.
errors::Result<double> GetFloat(const json::Value& v);

// Signed integers, floats and references to them; "该字段值为空" when absent
// (null, or a null reference), "该字段不是数字" for other kinds.
errors::Result<double> GetFloatNumber(const json::Value& v);

// The member under key of a document (the document readers) or of a plain
// map (the map readers), read as GetFloatNumber does. A missing member, or a
// container of the other map kind, reads as absent. Integer readers truncate
// floats toward zero.
errors::Result<std::int64_t> GetIntNumberFromMongoDB(const json::Value& doc, std::string_view key);
errors::Result<double> GetFloat64NumberFromMongoDB(const json::Value& doc, std::string_view key);
errors::Result<std::int64_t> GetIntNumberFromMap(const json::Value& m, std::string_view key);
errors::Result<double> GetFloat64NumberFromMap(const json::Value& m, std::string_view key);

// True when the whole text is an optional minus, digits and an optional
// point followed by digits.
bool IsNumber(std::string_view text);
// The leftmost number (as IsNumber, anywhere in the text), "" when none.
std::string GetNumberExp(std::string_view text);

// The trimmed text as a 64-bit integer when it has no ".", else as a 64-bit
// float; the value has the kind Int64 or Float64.
errors::Result<json::Value> FormatStringToNumber(std::string_view text);

// Text readers with the platform's number syntax (optional sign; floats also
// "inf", "infinity" and "nan" in any case). The error is the reading
// failure's description.
errors::Result<std::int64_t> ParseInt(std::string_view text);
errors::Result<double> ParseFloat(std::string_view text);

}  // namespace nb::service::util::numberx
