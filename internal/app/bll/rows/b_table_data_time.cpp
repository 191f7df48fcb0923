// Time texts of row writes: the readings of the time-format properties.

#include <optional>

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"

namespace nb::internal::app::bll::write {

namespace timex = service::util::timex;

namespace {

// Turns the text of a time property into a time in the local zone. PropertyTime picks the reading
// from the property's format: a fixed layout, the layout the text itself suggests (ByPattern), or
// both in that order. It has three outcomes: a time, an empty optional when the property names no
// reading, or the failed reading wrapped by TimeErr as a 400 error.
errors::Result<json::Time> ByPattern(const std::string& text) {
  return timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
}

errors::ResponseError TimeErr(const errors::ResponseError& cause) { return errors::Wrap400Err(cause, kCodeTimeCondition); }

}  // namespace

errors::Result<std::optional<json::Time>> PropertyTime(const json::Value& property, const std::string& text) {
  const json::Value* f = property.find("format");
  const std::string* format = f ? f->if_string() : nullptr;
  if (!format) return std::optional<json::Time>();
  timex::Zone local = timex::Zone::Local();
  // A miss with the fixed layout is not an error yet. "2024-03-05" reads directly as a date, other
  // spellings go on to ByPattern, and only that second failure is reported.
  auto twice = [&](std::string_view first) -> errors::Result<std::optional<json::Time>> {
    if (auto t = ParseLayout(first, text, local)) return std::optional<json::Time>(*t);
    auto t = ByPattern(text);
    if (!t) return errors::Err(TimeErr(t.error()));
    return std::optional<json::Time>(*t);
  };
  if (*format == "date") return twice("2006-01-02");
  if (*format == "time") return twice("15:04:05");
  if (*format == "datetime") {
    auto t = ByPattern(text);
    if (!t) return errors::Err(TimeErr(t.error()));
    return std::optional<json::Time>(*t);
  }
  if (*format == "custom") {
    const json::Value* l = property.find("layout");
    // Without a layout text there is nothing to read by, so the result is empty, not an error.
    if (!l || !l->is_string()) return std::optional<json::Time>();
    auto t = ParseLayout(*l->if_string(), text, local);
    if (!t) return errors::Err(TimeErr(t.error()));
    return std::optional<json::Time>(*t);
  }
  return std::optional<json::Time>();
}

}  // namespace nb::internal::app::bll::write
