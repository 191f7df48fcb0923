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

#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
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

// Gives nullptr both for a missing key and for a value that is not text, so callers handle the two
// alike. The pointer leads into p and must not outlive it.
const std::string* Text(const json::Value& p, std::string_view key) {
  const json::Value* v = p.find(key);
  return v ? v->if_string() : nullptr;
}

// The map returned belongs to def. ValueRules and WriteLayouts keep pointers to its entries, so
// the definition has to stay alive and unchanged while they are in use.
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
  // strtod skips leading blanks by itself, so " 5" has to be refused here. Trailing text is caught
  // by the end check below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look out of range.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// The whole text as a base-10 64-bit integer (optional sign, digits only).
std::optional<std::int64_t> IntOf(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a minus sign but no plus, so one leading plus is dropped first: "+5" reads
  // as 5.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The error code covers overflow and text without digits; the pointer check refuses leftovers
  // such as the "a" of "12a".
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
  // An unsigned value above the int64 maximum gives nullopt instead of wrapping to a negative
  // number.
  if (const std::uint64_t* u = v.if_uint())
    return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::optional<std::int64_t>()
               : static_cast<std::int64_t>(*u);
  // Number text is tried as an integer first, because a double holds whole numbers exactly only up
  // to 2^53. "12.7" fails here, goes on through the double and comes out as 12.
  if (const std::string* t = v.if_number_text())
    if (auto i = IntOf(*t)) return i;
  auto d = NumberOf(v);
  // The bound is 2^63 as a double. Casting a NaN, an infinity or anything outside the int64 range
  // to an integer is undefined, so these must be turned away before the cast.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*d));
}

// A number property without dbType also takes the floating-point path in Convert, where fractions
// are then refused. Only a dbType other than "Double" leads to the integer path.
bool FloatField(const json::Value& p) {
  const std::string* db = Text(p, "dbType");
  return !db || *db == "Double";
}

// Wraps the cause as a 400 response with the given code and carries the property key as a
// parameter of the error.
errors::ResponseError KeyErr(const errors::ResponseError& cause, std::int64_t code, const std::string& key) {
  return errors::Wrap400ErrResponse(cause, code, json::Value::Object({{"key", json::Value(key)}}), "");
}

// The value rules of one property whose document value v is not null.
errors::Result<void> Convert(const write::ValueRule& rule, json::Value& v) {
  using Type = write::ValueRule::Type;
  const std::string& key = rule.entry->first;
  const json::Value& p = rule.entry->second;
  if (rule.type == Type::Container) {
    // Plain lists and objects pass unchanged; only properties marked as relations are reduced to
    // ids.
    if (!rule.relation) return {};
    const std::string* relateTo = rule.relateTo;
    // The formatter works on a key inside an object, so the value is moved into a one-key holder
    // and moved back afterwards.
    json::Value holder = json::Value::Object({{key, std::move(v)}});
    auto r = service::util::formatx::FormatObjectToIDListMap(holder, key, "id");
    // Moving the value back comes before the result is looked at, so the document does not lose it
    // when formatting fails. This relies on the key still being in the holder.
    v = std::move(*holder.find(key));
    if (!r)
      return errors::Err(errors::Wrap400ErrResponse(
          r.error(), kCodeRelationValue, json::Value::Object({{"relateTo", json::Value(relateTo ? *relateTo : "")}}),
          ""));
    return {};
  }
  if (rule.type == Type::Number) {
    // With dbType "Double" the text "3.5" becomes 3.5. Without a dbType "3" becomes 3.0, while
    // "3.5" converts and is then refused by the whole-number check at the end of this branch.
    if (rule.floatField) {
      if (const std::string* s = v.if_string()) {
        auto d = FloatOf(*s);
        if (!d) return errors::Err(KeyErr(errors::Errorf("[%s]的值[%s]不是数字", key, *s),
                                          kCodeFloatValue, key));
        // s points into v, so this assignment ends its use; the error above has to be built first.
        v = json::Value(*d);
      } else if (auto d = NumberOf(v)) {
        v = json::Value(*d);
      } else {
        return errors::Err(KeyErr(NotANumber(), kCodeFloatValue, key));
      }
      // Without dbType "Double" the column holds whole numbers: a fraction is
      // the field's integer error, not the store's.
      if (const double d = *v.if_double();
          !rule.dbType && (std::trunc(d) != d || std::fabs(d) >= 9.2233720368547758e18))
        return errors::Err(KeyErr(errors::Errorf("[%s]的值[%v]不是整数", key, v), kCodeIntValue, key));
      return {};
    }
    // Text is held to a stricter rule than numbers here: the text "12.7" is an error, while the
    // number 12.7 is cut to 12 by IntegerOf.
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
  if (rule.type == Type::String) {
    if (const std::string* s = v.if_string(); s && rule.timeFormat) {
      auto t = write::PropertyTime(p, *s);
      NB_TRY(t);
      // An empty result without an error means the text gives no time under this property, and it
      // then stays as it was.
      if (*t) v = json::Value(**t);
    }
    // A selector column holds text, so a number such as 12 becomes "12". A number IntegerOf cannot
    // represent is left alone.
    if (rule.selector && v.is_number())
      if (auto i = IntegerOf(v)) v = json::Value(std::to_string(*i));
  }
  return {};
}

}  // namespace

// Works out once per definition what Convert would otherwise look up for every document. Each
// property gets one rule in schema order, even one that is not a map or has an unhandled type. The
// rules point into def, which must outlive them.
std::vector<write::ValueRule> write::ValueRules(const entitys::TableSchema& def) {
  std::vector<ValueRule> out;
  const json::Map* props = PropertiesOf(def);
  if (!props) return out;
  out.reserve(props->size());
  for (const auto& entry : *props) {
    const json::Value& p = entry.second;
    ValueRule r{.entry = &entry};
    if (p.is_map_kind()) {
      const json::Value* unique = p.find("unique");
      r.unique = unique && unique->if_bool() && *unique->if_bool();
      if (const std::string* type = Text(p, "type")) {
        if (*type == "array" || *type == "object") {
          r.type = ValueRule::Type::Container;
          r.relateTo = Text(p, "relateTo");
          // Either marker makes the property a relation. relateTo alone is kept, because it is
          // named in the error when formatting fails.
          r.relation = r.relateTo || p.contains("relate");
        } else if (*type == "number") {
          r.type = ValueRule::Type::Number;
          r.floatField = FloatField(p);
          // Kept apart from floatField, which is also true when dbType is missing; Convert needs
          // the difference to decide whether a fraction is allowed.
          r.dbType = Text(p, "dbType") != nullptr;
        } else if (*type == "string") {
          r.type = ValueRule::Type::String;
          r.timeFormat = Text(p, "format") != nullptr;
          const std::string* config = Text(p, "config");
          r.selector = config && *config == "选择器";
        }
      }
    }
    out.push_back(r);
  }
  return out;
}

// Builds the rules anew on each call. For many documents of one table, build them once with
// ValueRules and use the other overload.
errors::Result<void> RowWrites::ApplyValueRules(const Caller& c, const std::string& tableId,
                                                json::Map& doc, const json::Value* rowId,
                                                const entitys::TableSchema& def) {
  return ApplyValueRules(c, tableId, doc, rowId, write::ValueRules(def));
}

// Converts the document in place, property by property, and stops at the first error, so values
// converted before it stay converted. A null rowId turns the uniqueness checks off.
errors::Result<void> RowWrites::ApplyValueRules(const Caller& c, const std::string& tableId, json::Map& doc,
                                                const json::Value* rowId,
                                                const std::vector<write::ValueRule>& rules) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  for (const auto& rule : rules) {
    const auto& [key, p] = *rule.entry;
    auto it = doc.find(key);
    // Missing and null values are not touched here; PropertyField supplies the defaults for nulls
    // when the write layout is built.
    if (it == doc.end() || it->second.is_null() || !p.is_map_kind()) continue;
    // Conversion must come before the uniqueness check, which has to compare the value in its
    // stored form: the text "5" of an integer property is looked up as 5.
    if (auto r = Convert(rule, it->second); !r) return r;
    if (!rowId || !rule.unique) continue;
    const json::Value* title = p.find("title");
    if (auto r = d_.TableDataModel->CheckUniqueField(ctx, project, tableId, *rowId, key, it->second,
                                                   title ? *title : json::Value());
        !r)
      return r;
  }
  return {};
}

// Gathers the values that CheckUniqueValuesTx later checks under the table lock. It converts
// nothing, so the document should already have been through ApplyValueRules, or the values
// compared would differ from those stored.
void RowWrites::UniqueValuesOf(const std::vector<write::ValueRule>& rules, const json::Map& doc,
                               const json::Value& rowId, std::vector<UniqueValue>& out) {
  for (const auto& rule : rules) {
    if (!rule.unique) continue;
    const auto& [key, p] = *rule.entry;
    auto it = doc.find(key);
    // Nulls, and values the model says can never count as taken, are left out; if nothing remains,
    // the later check does not need the table lock.
    if (it == doc.end() || it->second.is_null() || model::TableData::NeverTaken(it->second)) continue;
    const json::Value* title = p.find("title");
    out.push_back({.rowId = rowId, .key = key, .value = it->second, .title = title ? *title : json::Value()});
  }
}

errors::Result<void> RowWrites::CheckUniqueValuesTx(service::reldb::Tx& tx, const Caller& c, const std::string& defId,
                                                    const std::string& table, const std::vector<UniqueValue>& values,
                                                    std::optional<errors::ResponseError>* refused) {
  // Returning before the lock lets writes without unique values avoid waiting for other writers of
  // the table.
  if (values.empty()) return {};
  // the checks before the transaction saw the rows of their moment; under
  // the lock no other write of the table can store a value until commit
  NB_TRY(model::TableData::LockTableTx(tx, c.Ctx, c.ProjectID, defId));
  for (const auto& u : values) {
    // Passing tx runs the check within the transaction that holds the lock.
    auto r = d_.TableDataModel->CheckUniqueField(c.Ctx, c.ProjectID, table, u.rowId, u.key, u.value, u.title, &tx);
    if (r) continue;
    // refused is filled only when the value is already taken, so the caller can tell that apart
    // from other failures, which are returned without setting it.
    if (refused && r.error().Code == model::kCodeValueTaken) *refused = r.error();
    return r;
  }
  return {};
}

// Loads the definition, then converts and checks uniqueness against rowId. A table without a
// definition has no rules, so its document passes unchanged.
errors::Result<void> RowWrites::checkTablePropertyDefault(const Caller& c,
                                                          const std::string& tableId, json::Map& doc,
                                                          const json::Value& rowId) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto def = read::Definition(*d_.TableSchemaModel, ctx, project, tableId);
  NB_TRY(def);
  if (!*def) return {};
  return ApplyValueRules(c, tableId, doc, &rowId, **def);
}

errors::Result<void> RowWrites::checkTablePropertyDefaultWithoutUnique(const Caller& c,
                                                                       const std::string& tableId, json::Map& doc) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto def = read::Definition(*d_.TableSchemaModel, ctx, project, tableId);
  NB_TRY(def);
  if (!*def) return {};
  // The null row id is what makes ApplyValueRules skip the uniqueness checks; conversion is the
  // same.
  return ApplyValueRules(c, tableId, doc, nullptr, **def);
}

// The form for many documents: the caller passes rules built once, so no definition is read per
// row. The definition behind those rules must still be alive.
errors::Result<void> RowWrites::checkTablePropertyManyDefault(const Caller& c,
                                                              const std::string& tableId, json::Map& doc,
                                                              const std::string& rowId,
                                                              const std::vector<write::ValueRule>& rules) {
  json::Value id(rowId);
  return ApplyValueRules(c, tableId, doc, &id, rules);
}

// ---- write layout ----

namespace {

// The column one property gives a document: its kind, storage type and
// which automatic time it takes.
struct FieldChoice {
  ValueKind kind;
  SqlType type;
  char time = 0;  // 'c': the row's creation time, 's': its change time, 'a': set at creation
};

using Property = write::WriteLayouts::Property;

// Extracts the parts of a property that do not depend on the document, so a batch reads the schema
// once. A property that is not a map, or has another type, stays at Type::None and gives no
// column.
Property PropertyOf(const json::Map::value_type& entry) {
  static const std::set<std::string, std::less<>> times = {"date", "time", "datetime", "custom"};
  const json::Value& p = entry.second;
  Property out{.entry = &entry};
  const std::string* type = p.is_map_kind() ? Text(p, "type") : nullptr;
  if (!type) return out;
  if (*type == "number") {
    out.type = Property::Type::Number;
    // Here a missing dbType means an integer column, unlike in FloatField. The two agree because
    // Convert lets only whole numbers through when dbType is missing.
    out.isDouble = Text(p, "dbType") && *Text(p, "dbType") == "Double";
  } else if (*type == "string") {
    out.type = Property::Type::String;
    if (const std::string* dt = Text(p, "dateType"); dt && (*dt == "createTime" || *dt == "modifyTime"))
      out.dateType = dt;
    if (const json::Value* f = p.find("format")) {
      out.hasFormat = true;
      // A format outside the known set leaves format null while hasFormat is true; PropertyField
      // then gives no column instead of falling back to text.
      if (const std::string* format = f->if_string(); format && times.count(*format)) out.format = format;
      out.hasLayout = Text(p, "layout") != nullptr;
    }
    if (const json::Value* cf = p.find("createForm")) {
      out.hasCreateForm = true;
      out.autoCreate = cf->if_string() && *cf->if_string() == "autoCreate";
    }
  } else if (*type == "boolean") {
    out.type = Property::Type::Boolean;
  } else if (*type == "array" || *type == "object") {
    out.type = Property::Type::Container;
  }
  return out;
}

// Decides the column one property gives for the document, changing the
// document as the layout says (defaults for nulls, JSON text for lists and
// objects); nullopt when it gives none.
// The clock's instant, read on first use: most documents give no time a
// default, and reading it converts into the local zone.
class LayoutNow {
 public:
  explicit LayoutNow(const service::clock::Clock& clock) : clock_(&clock) {}
  const json::Time& operator()() {
    // Kept after the first read, so all null times of one document get the same instant.
    if (!read_) now_ = service::util::timex::Now(*clock_);
    read_ = true;
    return now_;
  }

 private:
  const service::clock::Clock* clock_;
  json::Time now_{};
  bool read_ = false;
};

// For text properties the order of the tests decides: dateType wins over format, format over
// createForm, and plain text comes last. Most branches give no column when the key is missing, so
// a partial document writes only what it carries.
errors::Result<std::optional<FieldChoice>> PropertyField(const Property& prop, json::Map& doc, LayoutNow& now) {
  using Out = std::optional<FieldChoice>;
  using Type = Property::Type;
  if (prop.type == Type::None) return Out();
  const std::string& key = prop.entry->first;
  const json::Value& p = prop.entry->second;
  auto it = doc.find(key);
  bool present = it != doc.end();
  auto field = [](ValueKind k, SqlType t, char time = 0) { return Out(FieldChoice{k, t, time}); };
  if (prop.type == Type::Number) {
    if (!present) return Out();
    bool isDouble = prop.isDouble;
    // Null becomes zero of the column's own kind, so the value agrees with the kind returned
    // below.
    if (it->second.is_null()) it->second = isDouble ? json::Value(0.0) : json::Value(std::int64_t{0});
    return field(isDouble ? ValueKind::Float : ValueKind::Int, isDouble ? SqlType::Number : SqlType::Integer);
  }
  if (prop.type == Type::String) {
    // The row's own creation or change time ("createTime", "modifyTime" of
    // the document) kept in the property's column, named by its key as the
    // row table has it.
    if (const std::string* dt = prop.dateType) {
      auto src = doc.find(*dt);
      // Without the source time in the document there is nothing to copy, and the property gives
      // no column even if its own key is present.
      if (src == doc.end()) return Out();
      if (key != *dt) doc.insert_or_assign(key, src->second);
      return field(ValueKind::OptTime, SqlType::Time, *dt == "createTime" ? 'c' : 's');
    }
    if (prop.hasFormat) {
      const std::string* format = prop.format;
      if (!format || !present) return Out();
      json::Value& v = it->second;
      // Null is handled before the layout test below, so a "custom" property without a layout
      // still takes the current time for a null.
      if (v.is_null()) {
        v = json::Value(now());
      } else if (const std::string* s = v.if_string()) {
        if (*format == "custom" && !prop.hasLayout) return Out();
        // the text only has to read; it stays in the document
        NB_TRY(write::PropertyTime(p, *s));
      }
      return field(ValueKind::OptTime, SqlType::Time);
    }
    if (prop.hasCreateForm) {
      if (!prop.autoCreate) return Out();
      // Unlike the other branches this one does not ask whether the key is present: the column is
      // set at creation and needs no value from the document.
      return field(ValueKind::OptTime, SqlType::Time, 'a');
    }
    if (!present) return Out();
    if (it->second.is_null()) it->second = json::Value(std::string());
    // a value that is not text is stored as its JSON text
    return field(it->second.is_string() ? ValueKind::Text : ValueKind::JsonValue, SqlType::Text);
  }
  if (prop.type == Type::Boolean) {
    if (!present) return Out();
    if (it->second.is_null()) it->second = json::Value(false);
    // A value that is not a boolean keeps the Boolean column type but is marked as a JSON value,
    // which also gives it a different signature in Build.
    return field(it->second.is_bool() ? ValueKind::Bool : ValueKind::JsonValue, SqlType::Boolean);
  }
  // lists and objects
  if (!present) return Out();
  json::Value& v = it->second;
  if (v.is_null()) {
    // Null is stored as empty text, not as the JSON word null.
    v = json::Value(std::string());
  } else if (!v.is_string()) {
    // A value that is already text is taken as it stands; marshalling it again would add quotes.
    // If marshalling fails, the value stays unchanged.
    if (auto text = json::MarshalValue(v)) v = json::Value(std::move(*text));
  }
  return field(ValueKind::Text, SqlType::Text);
}

// Creation and change times get a default comment when the property has no title. Time 'a' is also
// set on creation, but gets a comment only from a title.
Column ChoiceColumn(const std::string& key, const json::Value& p, const FieldChoice& f) {
  Column c = entitys::Col(key, f.type);
  const std::string* title = Text(p, "title");
  if (f.time == 'c') return std::move(c.OnCreate().Comment(title ? *title : "创建时间"));
  if (f.time == 's') return std::move(c.OnSave().Comment(title ? *title : "修改时间"));
  if (title) c.Comment(*title);
  if (f.time == 'a') c.OnCreate();
  return c;
}

}  // namespace

// Filled on first use and kept for the following documents. A null definition gives an empty list,
// and the entries point into def_, which must outlive this object.
const std::vector<write::WriteLayouts::Property>& write::WriteLayouts::properties() {
  if (!properties_) {
    properties_.emplace();
    if (const json::Map* props = def_ ? PropertiesOf(*def_) : nullptr) {
      properties_->reserve(props->size());
      for (const auto& entry : *props) properties_->push_back(PropertyOf(entry));
    }
  }
  return *properties_;
}

// Chooses a column per property, finds or builds the row type for that combination, then fills a
// row from the document. The document is changed on the way, and changes made before an error
// remain.
errors::Result<DynRow> write::WriteLayouts::Build(json::Map& doc) {
  LayoutNow now(*clock_);
  const std::vector<Property>& props = properties();
  // the choice of every property, and their signature: documents alike in
  // it share the row type
  std::vector<std::pair<const json::Map::value_type*, FieldChoice>> chosen;
  // the batch's documents write their signatures into one text
  std::string& shape = shape_;
  shape.clear();
  bool hasID = false;
  chosen.reserve(props.size());
  shape.reserve(3 * props.size() + 1);
  for (const auto& prop : props) {
    auto f = PropertyField(prop, doc, now);
    NB_TRY(f);
    if (!*f) {
      // The placeholder keeps each property's position in the signature. With two properties, a
      // document holding only the first and one holding only the second thus get different texts.
      // Keys need not be included, since the cache serves a single definition.
      shape += '-';
      continue;
    }
    shape += static_cast<char>('A' + static_cast<int>((*f)->kind));
    shape += static_cast<char>('a' + static_cast<int>((*f)->type));
    shape += (*f)->time ? (*f)->time : '.';
    if (prop.entry->first == "id") hasID = true;
    chosen.emplace_back(prop.entry, **f);
  }
  bool idText = true;
  // When the schema's own columns include no id, one is added below. A missing, null or text id
  // gives a text column and anything else a JSON one, and the T or J keeps the two row types
  // apart.
  if (!hasID) {
    auto it = doc.find("id");
    idText = it == doc.end() || it->second.is_null() || it->second.is_string();
    shape += idText ? 'T' : 'J';
  }
  auto known = types_.find(shape);
  if (known == types_.end()) {
    auto type = std::make_shared<reldb::RowType>();
    auto add = [&](ValueKind kind, Column col) -> errors::Result<void> {
      // a definition key that collides with another in its internal name
      // cannot be written (the migration refuses it too)
      logger::Debugf("field: %s, kind: %s", col.name, reldb::ValueKindName(kind));
      // Computed before the call because the column is moved in that same call, and the order in
      // which arguments are evaluated is not fixed.
      std::string internal = reldb::InternalName(col.name);
      return type->Add(std::move(internal), kind, std::move(col));
    };
    for (const auto& [entry, f] : chosen) {
      Column c = ChoiceColumn(entry->first, entry->second, f);
      if (c.name == "id") c.Primary().Always();
      NB_TRY(add(f.kind, std::move(c)));
    }
    if (!hasID)
      NB_TRY(add(idText ? ValueKind::Text : ValueKind::JsonValue,
                 entitys::Col("id").Primary().Always().Comment("唯一标识")));
    // Added to every row whatever the schema says; FillSerialNumbers sorts by this column to find
    // the newest row.
    NB_TRY(add(ValueKind::Time, entitys::Col("createTime_default", SqlType::Time).OnCreate().Comment("创建时间")));
    type->LogDescription("row layout of the write");
    // Stored only after all columns were accepted, so a failed build leaves no half-finished type
    // for the next document of the same shape.
    known = types_.emplace(shape, std::move(type)).first;
  }
  DynRow row(known->second);
  // the document lends itself to the row for the fill and comes back
  json::Value lent(std::move(doc));
  auto filled = row.FillFromDocument(lent);
  // Done before the error check, so the caller has its document back even when the fill fails.
  doc = std::move(*lent.if_map());
  NB_TRY(filled);
  return row;
}

// Uses a layout object for one document only, so nothing cached is reused. A batch should keep one
// WriteLayouts and call Build on it for each document.
errors::Result<DynRow> RowWrites::BuildWriteRow(json::Map& doc, const entitys::TableSchema* def) {
  return write::WriteLayouts(def, *d_.Clock).Build(doc);
}

errors::Result<DynRow> RowWrites::GetExtStruct(const Caller& c, const std::string& tableId,
                                               json::Map& doc) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  auto def = read::Definition(*d_.TableSchemaModel, ctx, project, tableId);
  NB_TRY(def);
  // Without a definition the row consists of just the id and createTime_default columns.
  return BuildWriteRow(doc, *def ? &**def : nullptr);
}

}  // namespace nb::internal::app::bll

// ---- serial numbers ----

namespace nb::internal::app::bll {

namespace {

// The list test matters to later code: NumberDoc and SerialValue dereference the rules without
// checking them again.
bool SerialField(const json::Value& p) {
  const std::string* config = Text(p, "config");
  const json::Value* rules = p.find("serialRules");
  return config && *config == "编号" && rules && rules->if_list();
}

std::string Two(int v) { return fmt::format("{:02d}", v); }

// The current local time in the form a "time" part names ("" for others).
std::string TimePart(const std::string& form, const json::Time& now) {
  // Parts are zero-padded, so each form has a fixed width for four-digit years: month 3 and day 5
  // give "0305" for "MMDD".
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
  // Missing and null count as empty, a different error from a value that is not a number. The code
  // passed in tells which member was at fault.
  if (!v || v->is_null()) return errors::Err(errors::Wrap400Err(errors::New("该字段值为空"), code));
  auto i = v->is_number() ? IntegerOf(*v) : std::nullopt;
  if (!i) return errors::Err(errors::Wrap400Err(errors::New("该字段不是数字"), code));
  return *i;
}

}  // namespace

// Joins the parts in list order and skips those with a missing or unknown type. rules must be a
// list. The counter may be corrected here, and that correction stays for later parts and calls.
errors::Result<std::string> RowWrites::SerialValue(const json::Value& rules, const std::string& key,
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
    // Read before the order type is examined, so a missing bitNum is an error for every "num" part
    // that names an order type.
    auto bits = NumMember(*num, "bitNum", kCodeSerialBits);
    NB_TRY(bits);
    if (*order == "linear") {
      auto start = NumMember(*num, "startNum", kCodeSerialStart);
      NB_TRY(start);
      auto step = NumMember(*num, "stepNum", kCodeSerialStep);
      NB_TRY(step);
      // keep ahead of the newest row's number (a step of 0 has nothing to
      // count by, so it is not corrected)
      if (counter.correct && *step != 0) {
        const json::Value* newest = read::Find(counter.newest, key);
        const std::string* s = newest ? newest->if_string() : nullptr;
        if (s && !s->empty())
          if (auto m = IntOf(*s); m && *m >= *start + counter.count * *step)
            counter.count = (*m - *start) / *step + 1;
      }
      // A count of 0 gives the start number itself. The count is not advanced here, so a caller
      // numbering several rows has to do that between calls.
      std::string n = std::to_string(*start + *step * counter.count);
      const json::Value* noPad = num->find("notPatchNum");
      bool pad = !(noPad && noPad->if_bool() && *noPad->if_bool());
      // With bitNum 4 the number 8 becomes "0008", while a longer number is kept whole. Testing
      // for a positive width first matters, since a negative one would turn into a huge unsigned
      // size.
      if (pad && *bits > 0 && n.size() < static_cast<std::size_t>(*bits))
        n.insert(0, static_cast<std::size_t>(*bits) - n.size(), '0');
      out += n;
    } else if (*order == "random") {
      // 18 is the largest width that fits: low * 10 is then 10^18, within int64, while 19 digits
      // would need 10^19 and overflow.
      if (*bits < 1 || *bits > 18)
        return errors::Err(errors::Wrap400Err(errors::New("编号字段的bitNum超出范围"), kCodeSerialBits));
      std::int64_t low = 1;
      // For bitNum 3 low ends at 100 and the range is 100 to 999, so the first digit is never zero
      // and the width is exact without padding.
      for (std::int64_t i = 1; i < *bits; ++i) low *= 10;
      std::uniform_int_distribution<std::int64_t> pick(low, low * 10 - 1);
      static std::mutex mu;
      static std::mt19937_64 gen{std::random_device{}()};
      // The generator is shared by all calls and changes state with each draw, so drawing has to
      // happen under the lock.
      std::lock_guard<std::mutex> hold(mu);
      out += std::to_string(pick(gen));
    }
  }
  return out;
}

errors::Result<void> RowWrites::FillSerialNumbers(const Caller& c,
                                                  const std::string& tableId, json::Map& doc,
                                                  const entitys::TableSchema& def) {
  const auto& ctx = c.Ctx;
  const std::string_view project = c.ProjectID;
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  bool any = false;
  for (const auto& [_, p] : *props) any = any || SerialField(p);
  // Leaves before the query, so tables without serial fields pay nothing for numbering.
  if (!any) return {};
  // the row count and the newest row, read only for tables that number rows
  reldb::QueryOption q;
  q.Sort["createTime_default"] = -1;
  q.Limit = 1;
  q.WithCount = true;
  // Only the serial columns of the newest row are needed, because SerialValue looks up nothing
  // else in it.
  for (const auto& [key, p] : *props)
    if (SerialField(p)) q.Project[key] = json::Value(std::int64_t{1});
  auto newest = d_.TableDataModel->Query(ctx, project, tableId, q, {}, def);
  NB_TRY(newest);
  // An empty table gives an empty map, so no correction takes place and the count alone sets the
  // number.
  json::Map last = newest->second.empty() ? json::Map{} : std::move(newest->second.front());
  return write::NumberDoc(def, doc, newest->first, last, Now());
}

namespace write {

std::vector<std::string> SerialColumns(const entitys::TableSchema& def) {
  std::vector<std::string> out;
  if (const json::Map* props = PropertiesOf(def))
    for (const auto& [key, p] : *props)
      if (SerialField(p)) out.push_back(key);
  return out;
}

// Numbers all serial fields of one document with a single counter, so a correction made for one
// field also moves the fields after it. On an error, fields already numbered keep their new
// values.
errors::Result<void> NumberDoc(const entitys::TableSchema& def, json::Map& doc, std::int64_t count,
                               const json::Map& newest, const json::Time& now) {
  const json::Map* props = PropertiesOf(def);
  if (!props) return {};
  RowWrites::SerialCounter counter{.count = count, .newest = newest, .correct = true};
  for (const auto& [key, p] : *props) {
    if (!SerialField(p)) continue;
    const json::Value& rules = *p.find("serialRules");
    // An empty rule list would produce an empty text, so the field is skipped and keeps what the
    // document holds.
    if (rules.empty()) continue;
    auto v = RowWrites::SerialValue(rules, key, counter, now);
    NB_TRY(v);
    // The generated number replaces any value the document brought for this key.
    doc.insert_or_assign(key, json::Value(std::move(*v)));
  }
  return {};
}

}  // namespace write

}  // namespace nb::internal::app::bll
