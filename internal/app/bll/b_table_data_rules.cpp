// Row writes: the field value rules that bring a row document into the form
// its columns store, and the write layout built for one document.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_data_read.h"
#include "internal/app/bll/b_table_data_write.h"
#include "logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
using entitys::Column;
using entitys::SqlType;
using reldb::ValueKind;
using Ctx = nb::logger::Context;
using model::DynRow;

namespace {

// Gives null both when the key is missing and when its value is not a string, so callers treat a
// mistyped setting as an absent one. The pointer refers into p and lasts only as long as p does.
const std::string* Text(const json::Value& p, std::string_view key) {
  const json::Value* v = p.find(key);
  return v ? v->if_string() : nullptr;
}

// Null when the definition has no "properties" or it is not a map; callers then have no field
// rules to apply.
const json::Map* PropertiesOf(const entitys::TableSchema& def) {
  const json::Value* p = def.Schema.find("properties");
  return p ? p->if_map() : nullptr;
}

const errors::ResponseError& NotANumber() {
  static const errors::ResponseError e = errors::New("该字段不是数字");
  return e;
}

// The whole text as a 64-bit floating-point number.
std::optional<double> FloatOf(const std::string& s) {
  // strtod skips leading white space, and for an empty text it would stop right at the end, which
  // the check below would accept as 0. Both are refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look out of range.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // Stopping before the end means trailing characters: "12px" stops at "p" and is refused. ERANGE
  // refuses numbers a double cannot hold, such as "1e400".
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// The whole text as a base-10 64-bit integer (optional sign, digits only).
std::optional<std::int64_t> IntOf(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // An overflowing number sets ec, while a text such as "12a" parses but leaves p short of the
  // end; both count as no integer.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// Any number kind (number texts included) as a double.
std::optional<double> NumberOf(const json::Value& v) {
  if (auto d = v.get_number()) return d;
  if (const std::string* t = v.if_number_text()) return FloatOf(*t);
  return std::nullopt;
}

// Any number kind as an integer, fractions cut toward zero.
std::optional<std::int64_t> IntegerOf(const json::Value& v) {
  if (const std::int64_t* i = v.if_int()) return *i;
  // An unsigned value above the signed maximum gives no result rather than wrapping to a negative
  // number.
  if (const std::uint64_t* u = v.if_uint())
    return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::optional<std::int64_t>()
               : static_cast<std::int64_t>(*u);
  // Number text is tried as an integer first, because a double cannot hold every integer above
  // 2^53: "9007199254740993" would come back ending in 2. Text such as "12.7" fails here and
  // reaches the double path, giving 12.
  if (const std::string* t = v.if_number_text())
    if (auto i = IntOf(*t)) return i;
  auto d = NumberOf(v);
  // The limit is 2^63, the first double past the signed range; casting it, an infinity or a NaN to
  // int64 would be undefined behaviour.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*d));
}

// A missing dbType counts as floating point here, although PropertyField gives such a property an
// integer column. Convert closes the gap by refusing fractions when dbType is absent.
bool FloatField(const json::Value& p) {
  const std::string* db = Text(p, "dbType");
  return !db || *db == "Double";
}

// Wraps the cause as a 400 response with the given code and carries the property key in the
// response data, so the caller can tell which field failed.
errors::ResponseError KeyErr(const errors::ResponseError& cause, std::int64_t code, const std::string& key) {
  return errors::Wrap400ErrResponse(cause, code, json::Value::Object({{"key", json::Value(key)}}), "");
}

// The value rules of one property whose document value v is not null.
errors::Result<void> Convert(const std::string& key, const json::Value& p, json::Value& v) {
  const std::string* type = Text(p, "type");
  if (!type) return {};
  if (*type == "array" || *type == "object") {
    const std::string* relateTo = Text(p, "relateTo");
    // Lists and objects without a relation setting pass unchanged; PropertyField later turns them
    // into JSON text.
    if (!relateTo && !p.contains("relate")) return {};
    // The formatter works on an object and a key, not on a bare value, so v is moved into a
    // one-key holder for the call.
    json::Value holder = json::Value::Object({{key, std::move(v)}});
    auto r = service::util::formatx::FormatObjectToIDListMap(holder, key, "id");
    // The value is moved back before the result is checked, so the document keeps a value for this
    // key even when formatting fails.
    v = std::move(*holder.find(key));
    if (!r)
      return errors::Err(errors::Wrap400ErrResponse(
          r.error(), kCodeRelationValue, json::Value::Object({{"relateTo", json::Value(relateTo ? *relateTo : "")}}),
          ""));
    return {};
  }
  if (*type == "number") {
    if (FloatField(p)) {
      if (const std::string* s = v.if_string()) {
        auto d = FloatOf(*s);
        if (!d) return errors::Err(KeyErr(errors::Errorf("[%s]的值[%s]不是数字", key, *s),
                                          kCodeFloatValue, key));
        v = json::Value(*d);
      } else if (auto d = NumberOf(v)) {
        v = json::Value(*d);
      } else {
        return errors::Err(KeyErr(NotANumber(), kCodeFloatValue, key));
      }
      // Without dbType "Double" the column holds whole numbers: a fraction is
      // the field's integer error, not the store's.
      if (const double d = *v.if_double();
          !Text(p, "dbType") && (std::trunc(d) != d || std::fabs(d) >= 9.2233720368547758e18))
        return errors::Err(KeyErr(errors::Errorf("[%s]的值[%v]不是整数", key, v), kCodeIntValue, key));
      return {};
    }
    // Reached only with a dbType other than "Double". Text must be a whole integer, so "3.7" is
    // refused, while a JSON number 3.7 is cut to 3 by IntegerOf.
    if (const std::string* s = v.if_string()) {
      auto i = IntOf(*s);
      if (!i)
        return errors::Err(
            KeyErr(errors::Errorf("[%s]的值[%s]不是整数", key, *s), kCodeIntValue, key));
      v = json::Value(*i);
    } else if (auto i = IntegerOf(v)) {
      v = json::Value(*i);
    } else {
      return errors::Err(KeyErr(NotANumber(), kCodeIntValue, key));
    }
    return {};
  }
  if (*type == "string") {
    if (const std::string* s = v.if_string()) {
      // PropertyTime has three outcomes: an error refuses the write, a time replaces the text, and
      // an empty result leaves the text as it is.
      auto t = write::PropertyTime(p, *s);
      if (!t) return errors::Err(t.error());
      if (*t) v = json::Value(**t);
    }
    // A number given for a property with this config is stored as text, cut toward zero first: 5
    // becomes "5" and 5.9 also becomes "5".
    if (const std::string* config = Text(p, "config"); config && *config == "选择器" && v.is_number())
      if (auto i = IntegerOf(v)) v = json::Value(std::to_string(*i));
  }
  return {};
}

}  // namespace

// Runs Convert over each defined property found in doc, changing doc in place, and then the unique
// check. It stops at the first error, and fields converted before that stay converted. A null
// rowId pointer turns the unique check off; document keys without a definition are not looked at.
errors::Result<void> TableData::ApplyValueRules(const Ctx& ctx, std::string_view project, const std::string& tableId,
                                                json::Map& doc, const json::Value* rowId,
                                                const entitys::TableSchema& def) {
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  for (const auto& [key, p] : *props) {
    auto it = doc.find(key);
    // Null values are skipped here, unique check included; PropertyField is what replaces them
    // with defaults.
    if (it == doc.end() || it->second.is_null() || !p.is_map_kind()) continue;
    // Conversion must come before the unique check, which has to compare the value in its
    // converted form: a text "7" in an integer field is looked up as the number 7.
    if (auto r = Convert(key, p, it->second); !r) return r;
    if (!rowId) continue;
    const json::Value* unique = p.find("unique");
    if (!unique || !unique->if_bool() || !*unique->if_bool()) continue;
    const json::Value* title = p.find("title");
    if (auto r = TableDataModel->CheckUniqueField(ctx, project, tableId, *rowId, key, it->second,
                                                   title ? *title : json::Value());
        !r)
      return r;
  }
  return {};
}

// Reads the table's definition and applies the value rules with the unique check, using rowId as
// the row being written. A table without a definition is accepted with doc unchanged.
errors::Result<void> TableData::checkTablePropertyDefault(const Ctx& ctx, std::string_view project,
                                                          const std::string& tableId, json::Map& doc,
                                                          const json::Value& rowId) {
  auto def = read::Definition(*TableSchemaModel, ctx, project, tableId);
  if (!def) return errors::Err(def.error());
  if (!*def) return {};
  return ApplyValueRules(ctx, project, tableId, doc, &rowId, **def);
}

// Same as checkTablePropertyDefault, but the null row id passed on makes ApplyValueRules leave out
// the unique checks.
errors::Result<void> TableData::checkTablePropertyDefaultWithoutUnique(const Ctx& ctx, std::string_view project,
                                                                       const std::string& tableId, json::Map& doc) {
  auto def = read::Definition(*TableSchemaModel, ctx, project, tableId);
  if (!def) return errors::Err(def.error());
  if (!*def) return {};
  return ApplyValueRules(ctx, project, tableId, doc, nullptr, **def);
}

// Takes the definition from the caller, so a caller with many rows can read it once. The id is
// wrapped in a local JSON value that lives through the call.
errors::Result<void> TableData::checkTablePropertyManyDefault(const Ctx& ctx, std::string_view project,
                                                              const std::string& tableId, json::Map& doc,
                                                              const std::string& rowId,
                                                              const entitys::TableSchema& def) {
  json::Value id(rowId);
  return ApplyValueRules(ctx, project, tableId, doc, &id, def);
}

// ---- write layout ----

namespace {

// One column of the write: kind tells the row type how the value is held, col describes the column
// itself. BuildWriteRow hands both to RowType::Add together.
struct LayoutField {
  ValueKind kind;
  Column col;
};

// The columns one property gives for the document, changing the document
// as the layout says (defaults for nulls, JSON text for lists and objects).
errors::Result<std::optional<LayoutField>> PropertyField(const std::string& key, const json::Value& p, json::Map& doc,
                                                         const json::Time& now) {
  // An empty optional means the property gets no column in this write and is not an error; only a
  // time text that cannot be read fails.
  if (!p.is_map_kind()) return std::optional<LayoutField>();
  const std::string* type = Text(p, "type");
  if (!type) return std::optional<LayoutField>();
  auto it = doc.find(key);
  bool present = it != doc.end();
  // Builds the usual result for this key, with the property's title as the column comment when
  // there is one.
  auto field = [&](ValueKind k, SqlType t) {
    Column c = entitys::Col(key, t);
    if (const std::string* title = Text(p, "title")) c.Comment(*title);
    return std::optional<LayoutField>(LayoutField{k, std::move(c)});
  };
  if (*type == "number") {
    if (!present) return std::optional<LayoutField>();
    // Only an explicit "Double" gives a floating-point column. With dbType absent the value may be
    // a double such as 3.0, which still fits the integer kind because Convert has refused
    // fractions.
    bool isDouble = Text(p, "dbType") && *Text(p, "dbType") == "Double";
    if (it->second.is_null()) it->second = isDouble ? json::Value(0.0) : json::Value(std::int64_t{0});
    return field(isDouble ? ValueKind::Float : ValueKind::Int, isDouble ? SqlType::Number : SqlType::Integer);
  }
  if (*type == "string") {
    // The row's own creation or change time ("createTime", "modifyTime" of
    // the document) kept in the property's column, named by its key as the
    // row table has it.
    if (const std::string* dt = Text(p, "dateType"); dt && (*dt == "createTime" || *dt == "modifyTime")) {
      auto src = doc.find(*dt);
      if (src == doc.end()) return std::optional<LayoutField>();
      // The time is copied under the property's own key, where the row is filled from. When the
      // key already is "createTime" or "modifyTime", the value is in place.
      if (key != *dt) doc.insert_or_assign(key, src->second);
      Column c = entitys::Col(key, SqlType::Time);
      const std::string* title = Text(p, "title");
      if (*dt == "createTime")
        c.OnCreate().Comment(title ? *title : "创建时间");
      else
        c.OnSave().Comment(title ? *title : "修改时间");
      return std::optional<LayoutField>(LayoutField{ValueKind::OptTime, std::move(c)});
    }
    if (const json::Value* f = p.find("format")) {
      static const std::set<std::string, std::less<>> times = {"date", "time", "datetime", "custom"};
      const std::string* format = f->if_string();
      // With a format set, the property is either a time column or no column at all: an unknown
      // format does not fall through to the text rules below.
      if (!format || !times.count(*format) || !present) return std::optional<LayoutField>();
      json::Value& v = it->second;
      if (v.is_null()) {
        v = json::Value(now);
      } else if (const std::string* s = v.if_string()) {
        // A custom format without a layout gives no column when the value is text; a null value
        // has already been given the current time above.
        if (*format == "custom" && !Text(p, "layout")) return std::optional<LayoutField>();
        // the text only has to read; it stays in the document
        if (auto t = write::PropertyTime(p, *s); !t) return errors::Err(t.error());
      }
      return field(ValueKind::OptTime, SqlType::Time);
    }
    // Unlike the other kinds, this one does not ask whether the key is in the document: an
    // "autoCreate" property gets its creation-time column either way.
    if (const json::Value* cf = p.find("createForm")) {
      if (!cf->if_string() || *cf->if_string() != "autoCreate") return std::optional<LayoutField>();
      auto f = field(ValueKind::OptTime, SqlType::Time);
      f->col.OnCreate();
      return f;
    }
    if (!present) return std::optional<LayoutField>();
    if (it->second.is_null()) it->second = json::Value(std::string());
    // a value that is not text is stored as its JSON text
    return field(it->second.is_string() ? ValueKind::Text : ValueKind::JsonValue, SqlType::Text);
  }
  if (*type == "boolean") {
    if (!present) return std::optional<LayoutField>();
    if (it->second.is_null()) it->second = json::Value(false);
    // A value that is not a boolean keeps the boolean column type but is held as a JSON value.
    return field(it->second.is_bool() ? ValueKind::Bool : ValueKind::JsonValue, SqlType::Boolean);
  }
  if (*type == "array" || *type == "object") {
    if (!present) return std::optional<LayoutField>();
    json::Value& v = it->second;
    if (v.is_null()) {
      v = json::Value(std::string());
    } else if (!v.is_string()) {
      if (auto text = json::MarshalValue(v)) v = json::Value(std::move(*text));
    }
    return field(ValueKind::Text, SqlType::Text);
  }
  return std::optional<LayoutField>();
}

}  // namespace

// Builds the row type from the properties PropertyField accepts, adds the id and creation-time
// columns, then fills a row from doc. doc is changed on the way, so the caller sees the defaults
// and JSON texts afterwards. With a null def only the two added columns remain.
errors::Result<DynRow> TableData::BuildWriteRow(json::Map& doc, const entitys::TableSchema* def) {
  // Taken once, so all null time fields of the row receive the same instant.
  json::Time now = json::Time::Now();
  std::vector<LayoutField> fields;
  bool hasID = false;
  if (const json::Map* props = def ? PropertiesOf(*def) : nullptr) {
    for (const auto& [key, p] : *props) {
      auto f = PropertyField(key, p, doc, now);
      if (!f) return errors::Err(f.error());
      if (!*f) continue;
      // A definition may declare "id" itself; its column then becomes the primary key, and the
      // standard one below is left out so that the name is not added twice.
      if ((*f)->col.name == "id") {
        (*f)->col.Primary().Always();
        hasID = true;
      }
      fields.push_back(std::move(**f));
    }
  }
  if (!hasID) {
    auto it = doc.find("id");
    // A missing or null id counts as text; only an id of another JSON type is held as a JSON
    // value.
    bool text = it == doc.end() || it->second.is_null() || it->second.is_string();
    fields.push_back({text ? ValueKind::Text : ValueKind::JsonValue,
                      entitys::Col("id").Primary().Always().Comment("唯一标识")});
  }
  // Added whatever the definition says: FillSerialNumbers sorts by this column to find the newest
  // row.
  fields.push_back({ValueKind::Time, entitys::Col("createTime_default", SqlType::Time).OnCreate().Comment("创建时间")});

  auto type = std::make_shared<reldb::RowType>();
  for (auto& f : fields) {
    // a definition key that collides with another in its internal name
    // cannot be written (the migration refuses it too)
    if (auto r = type->Add(reldb::InternalName(f.col.name), f.kind, f.col); !r) return errors::Err(r.error());
    logger::Debugf("field: %s, kind: %s", f.col.name, reldb::ValueKindName(f.kind));
  }
  DynRow row(type);
  // Filling has to wait until every property has been through PropertyField, since that is what
  // puts defaults, copied times and JSON texts into doc.
  if (auto r = row.FillFromDocument(json::Value(doc)); !r) return errors::Err(r.error());
  logger::Debugf("row layout of the write:\n%s", type->Describe());
  return row;
}

errors::Result<DynRow> TableData::GetExtStruct(const Ctx& ctx, std::string_view project, const std::string& tableId,
                                               json::Map& doc) {
  auto def = read::Definition(*TableSchemaModel, ctx, project, tableId);
  if (!def) return errors::Err(def.error());
  // The pointer refers into the local def, which outlives the call; without a definition the row
  // gets only the standard columns.
  return BuildWriteRow(doc, *def ? &**def : nullptr);
}

}  // namespace nb::internal::app::bll

// ---- serial numbers ----

namespace nb::internal::app::bll {

namespace {

// Both conditions matter: SerialValue dereferences the list of rules without checking, so it may
// be called only for properties that pass this test.
bool SerialField(const json::Value& p) {
  const std::string* config = Text(p, "config");
  const json::Value* rules = p.find("serialRules");
  return config && *config == "编号" && rules && rules->if_list();
}

// Keeps date and time parts at a fixed width, so that month 3 and day 5 give "0305" and not "35".
std::string Two(int v) { return fmt::format("{:02d}", v); }

// The current local time in the form a "time" part names ("" for others).
std::string TimePart(const std::string& form, const json::Time& now) {
  auto c = service::util::timex::CivilOf(now);
  std::string y = fmt::format("{:04d}", c.year), m = Two(c.month), d = Two(c.day);
  std::string hms = Two(c.hour) + Two(c.minute) + Two(c.second);
  if (form == "DD") return d;
  if (form == "MM") return m;
  if (form == "MMDD") return m + d;
  if (form == "YYYY") return y;
  if (form == "HHmmss") return hms;
  if (form == "YYYYMM") return y + m;
  if (form == "YYYYMMDD") return y + m + d;
  if (form == "YYYYMMDD-HHmmss") return y + m + d + "-" + hms;
  return "";
}

// A number member of a "num" part, fractions cut toward zero.
errors::Result<std::int64_t> NumMember(const json::Value& num, std::string_view key, std::int64_t code) {
  const json::Value* v = num.find(key);
  // A missing or null member and one that is not a number give different messages but share the
  // caller's code, which names the member at fault.
  if (!v || v->is_null()) return errors::Err(errors::Wrap400Err(errors::New("该字段值为空"), code));
  auto i = v->is_number() ? IntegerOf(*v) : std::nullopt;
  if (!i) return errors::Err(errors::Wrap400Err(errors::New("该字段不是数字"), code));
  return *i;
}

}  // namespace

// Joins the parts of the rules in list order into one text; parts of an unknown type or without
// their setting add nothing. rules must be a list. The counter is passed by reference and may be
// raised here, so later parts and later properties count on from the raised value.
errors::Result<std::string> TableData::SerialValue(const json::Value& rules, const std::string& key,
                                                   SerialCounter& counter, const json::Time& now) {
  std::string out;
  for (const auto& part : *rules.if_list()) {
    const std::string* type = Text(part, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = Text(part, "text")) out += *t;
      continue;
    }
    if (*type == "time") {
      if (const std::string* t = Text(part, "time")) out += TimePart(*t, now);
      continue;
    }
    if (*type != "num") continue;
    const json::Value* num = part.find("num");
    const std::string* order = num ? Text(*num, "orderType") : nullptr;
    if (!order) continue;
    // Read for both order types, so a "num" part without a valid bitNum fails even when padding is
    // turned off.
    auto bits = NumMember(*num, "bitNum", kCodeSerialBits);
    if (!bits) return errors::Err(bits.error());
    if (*order == "linear") {
      auto start = NumMember(*num, "startNum", kCodeSerialStart);
      if (!start) return errors::Err(start.error());
      auto step = NumMember(*num, "stepNum", kCodeSerialStep);
      if (!step) return errors::Err(step.error());
      // keep ahead of the newest row's number (a step of 0 has nothing to
      // count by, so it is not corrected)
      if (counter.correct && *step != 0) {
        const json::Value* newest = read::Find(counter.newest, key);
        const std::string* s = newest ? newest->if_string() : nullptr;
        // Only a stored value that is an integer as a whole can correct the count; one with a text
        // prefix, such as "A0009", does not parse and leaves the count alone.
        if (s && !s->empty())
          if (auto m = IntOf(*s); m && *m >= *start + counter.count * *step)
            counter.count = (*m - *start) / *step + 1;
      }
      // The count is that of the rows already there, so an empty table starts at startNum itself.
      std::string n = std::to_string(*start + *step * counter.count);
      const json::Value* noPad = num->find("notPatchNum");
      bool pad = !(noPad && noPad->if_bool() && *noPad->if_bool());
      // bitNum is a minimum width, not a limit: with 4, "10" becomes "0010", while "12345" stays
      // whole.
      if (pad && *bits > 0 && n.size() < static_cast<std::size_t>(*bits))
        n.insert(0, static_cast<std::size_t>(*bits) - n.size(), '0');
      out += n;
    } else if (*order == "random") {
      // Eighteen digits is the most that works: for 19, low * 10 would be 10^19, beyond a signed
      // 64-bit integer.
      if (*bits < 1 || *bits > 18)
        return errors::Err(errors::Wrap400Err(errors::New("编号字段的bitNum超出范围"), kCodeSerialBits));
      std::int64_t low = 1;
      for (std::int64_t i = 1; i < *bits; ++i) low *= 10;
      // The lowest value has exactly bitNum digits, so no padding is needed: 3 gives a pick from
      // 100 to 999.
      std::uniform_int_distribution<std::int64_t> pick(low, low * 10 - 1);
      // The generator is shared by all calls and seeded once; drawing changes its state, so the
      // lock must be held while picking.
      static std::mutex mu;
      static std::mt19937_64 gen{std::random_device{}()};
      std::lock_guard<std::mutex> hold(mu);
      out += std::to_string(pick(gen));
    }
  }
  return out;
}

// Gathers what NumberDoc needs, the row count and the newest row's serial values, with one query.
// Tables without a serial property return before that query.
errors::Result<void> TableData::FillSerialNumbers(const Ctx& ctx, std::string_view project,
                                                  const std::string& tableId, json::Map& doc,
                                                  const entitys::TableSchema& def) {
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  bool any = false;
  for (const auto& [_, p] : *props) any = any || SerialField(p);
  if (!any) return {};
  // the row count and the newest row, read only for tables that number rows
  reldb::QueryOption q;
  q.Sort["createTime_default"] = -1;
  q.Limit = 1;
  q.WithCount = true;
  // Only the serial properties are asked for, as SerialValue looks up nothing else in the newest
  // row.
  for (const auto& [key, p] : *props)
    if (SerialField(p)) q.Project[key] = json::Value(std::int64_t{1});
  auto newest = TableDataModel->Query(ctx, project, tableId, q, {}, def);
  if (!newest) return errors::Err(newest.error());
  // An empty table gives an empty map, so no stored number is found and the count stays as read.
  json::Map last = newest->second.empty() ? json::Map{} : std::move(newest->second.front());
  return write::NumberDoc(def, doc, newest->first, last);
}

namespace write {

// Uses the same test as NumberDoc, but also lists properties whose rules are empty, which
// NumberDoc leaves unnumbered.
std::vector<std::string> SerialColumns(const entitys::TableSchema& def) {
  std::vector<std::string> out;
  if (const json::Map* props = PropertiesOf(def))
    for (const auto& [key, p] : *props)
      if (SerialField(p)) out.push_back(key);
  return out;
}

// Writes a new number into doc for each serial property, replacing any value already there. The
// caller supplies the count and the newest row, so this runs no query itself. On an error,
// properties numbered earlier keep their new values in doc.
errors::Result<void> NumberDoc(const entitys::TableSchema& def, json::Map& doc, std::int64_t count,
                               const json::Map& newest) {
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  // One counter serves all properties of the document, so a correction made for one also moves the
  // ones after it.
  TableData::SerialCounter counter{.count = count, .newest = newest, .correct = true};
  // One instant for the whole document, so time parts in different properties cannot disagree when
  // the clock ticks over.
  json::Time now = json::Time::Now();
  for (const auto& [key, p] : *props) {
    if (!SerialField(p)) continue;
    const json::Value& rules = *p.find("serialRules");
    // Empty rules would produce an empty text and overwrite the document's own value, so that
    // value is kept instead.
    if (rules.empty()) continue;
    auto v = TableData::SerialValue(rules, key, counter, now);
    if (!v) return errors::Err(v.error());
    doc.insert_or_assign(key, json::Value(std::move(*v)));
  }
  return {};
}

}  // namespace write

}  // namespace nb::internal::app::bll
