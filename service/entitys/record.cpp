/*
 * Runs the member tables: walks a record's declared members and writes, reads or converts each
 * through its address and the encoders of its type. Add builds the table and its key index while a
 * record type is being defined; the other methods only read them. Marshal, MarshalWith and
 * Unmarshal serve JSON, the rest turn stored members into maps or arrays of cells and back. Cells
 * carry no names, so the methods that fill and read them depend on walking the stored members in
 * the same order.
 */
#include "service/entitys/record.h"

#include <algorithm>

#include "json/text.h"

namespace nb::service::entitys {

// Having no default case lets a compiler warn when a new type is not named here; a value outside
// the enum ends up as text.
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
                       " into an object");
}

// Null passes every shape, since the member's own reader decides what null means.
errors::Result<void> CheckShape(const json::Value& v, Shape s) {
  if (v.is_null() || s == Shape::Any) return {};
  if (s == Shape::Object && !v.is_map_kind()) return errors::Err(NotObject(v));
  if (s == Shape::List && !v.is_list_kind())
    return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) +
                                     " into a list"));
  return {};
}

// Among several keys that differ only in case, the first in the object's iteration order is taken.
// The result points into obj and lives no longer than it.
const json::Value* FindFold(const json::Value& obj, std::string_view key) {
  if (const json::Value* m = obj.find(key)) return m;
  const json::Map* members = obj.if_map();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members)
    if (text::EqualFold(k, key)) return &v;
  return nullptr;
}

// These pair with the extern template lines in record.h, which keep other files from instantiating
// the same types; a type listed there but not here can fail to link.
template struct Ops<std::string>;
template struct Ops<bool>;
template struct Ops<std::int64_t>;
template struct Ops<int>;
template struct Ops<double>;
template struct Ops<json::Time>;
template struct Ops<json::Value>;
template struct Ops<std::optional<std::string>>;
template struct Ops<std::optional<bool>>;
template struct Ops<std::optional<std::int64_t>>;
template struct Ops<std::optional<double>>;
template struct Ops<std::optional<json::Time>>;
template struct Ops<std::vector<std::string>>;
template struct Ops<std::optional<std::vector<std::string>>>;

}  // namespace detail

namespace {
const void* At(const void* r, const FieldDef& f) { return static_cast<const char*>(r) + f.offset; }
void* At(void* r, const FieldDef& f) { return static_cast<char*>(r) + f.offset; }
}  // namespace

void RecordDefBase::Add(FieldDef f) {
  // The column must be copied before f is moved into fields_ below.
  if (f.col.stored()) columns_.push_back(f.col);
  f.quoted_key.clear();
  json::AppendQuoted(f.quoted_key, f.col.json_key);
  f.quoted_key += ':';
  fields_.push_back(std::move(f));
  by_key_.resize(fields_.size());
  for (std::size_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
  // A stable sort keeps members sharing a key in declaration order, which MarshalWith needs to
  // find the last one.
  std::stable_sort(by_key_.begin(), by_key_.end(),
                   [&](std::size_t a, std::size_t b) { return fields_[a].col.json_key < fields_[b].col.json_key; });
  // Filled from the back so that an entry can take over the end of its run: sorted keys a, b, b, c
  // give 1, 3, 3, 4.
  key_end_.assign(by_key_.size(), by_key_.size());
  for (std::size_t i = by_key_.size(); i-- > 0;)
    if (i + 1 < by_key_.size() && fields_[by_key_[i]].col.json_key == fields_[by_key_[i + 1]].col.json_key)
      key_end_[i] = key_end_[i + 1];
    else
      key_end_[i] = i + 1;
}

void RecordDefBase::Marshal(const void* r, json::Writer& w) const {
  if (w.ordered()) return MarshalWith(r, w, {});
  w.BeginObject();
  for (const auto& f : fields_) {
    if (f.col.read_only || (!f.col.always && f.ops->empty(At(r, f)))) continue;
    w.QuotedKey(f.col.json_key, f.quoted_key);
    f.ops->write(w, At(r, f));
  }
  w.EndObject();
}

void RecordDefBase::MarshalWith(const void* r, json::Writer& w, std::vector<ExtraMember> extras) const {
  // A handful of extras, sorted and made unique in place: a batch of
  // announcements writes one record after another.
  for (std::size_t i = 1; i < extras.size(); ++i)
    for (std::size_t j = i; j > 0 && extras[j].key < extras[j - 1].key; --j) std::swap(extras[j], extras[j - 1]);
  // of extras sharing a key, the last one set holds it
  std::size_t kept = 0;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    // The sort left equal keys in the order given, so overwriting keeps the later one: a=1, b=2,
    // b=3 shrinks to a=1, b=3.
    if (kept > 0 && extras[kept - 1].key == extras[i].key) extras[kept - 1] = extras[i];
    else extras[kept++] = extras[i];
  }
  extras.resize(kept);
  auto written = [&](const FieldDef& f) { return !f.col.read_only && (f.col.always || !f.ops->empty(At(r, f))); };
  auto extra = [&](const ExtraMember& e) {
    w.Key(e.key);
    const bool back = w.ordered();
    // Extras go out as given, so read-back mode is off for their value and then restored for the
    // record's next members.
    w.SetReadBack(false);
    if (e.raw) w.Raw(*e.raw);
    else if (e.value) w.Value(*e.value);
    else w.Null();
    w.SetReadBack(back);
  };
  w.BeginObject();
  auto x = extras.begin();
  // Merges two sorted sequences. With own keys id and name and extras age and name, it writes age,
  // id, then name from the extra, even if the record's own name is empty or read-only.
  for (std::size_t i = 0; i < by_key_.size();) {
    const std::string& key = fields_[by_key_[i]].col.json_key;
    const std::size_t end = key_end_[i];
    for (; x != extras.end() && x->key < key; ++x) extra(*x);
    if (x != extras.end() && x->key == key) {
      extra(*x++);  // in the record's own member's place
    } else {
      // of members sharing a key, the last one written holds it, as in a map
      for (std::size_t k = end; k-- > i;) {
        // Going backwards, a later member that is empty or read-only yields to an earlier one with
        // the same key.
        const FieldDef& f = fields_[by_key_[k]];
        if (!written(f)) continue;
        w.QuotedKey(key, f.quoted_key);
        f.ops->write(w, At(r, f));
        break;
      }
    }
    i = end;
  }
  for (; x != extras.end(); ++x) extra(*x);
  w.EndObject();
}

// Merges into r: missing keys leave their members as they are, read-only members are read too, and
// an error stops with earlier members already changed.
errors::Result<void> RecordDefBase::Unmarshal(void* r, const json::Value& v) const {
  if (v.is_null()) return {};
  if (!v.is_map_kind()) return errors::Err(detail::NotObject(v));
  for (const auto& f : fields_) {
    const json::Value* m = detail::FindFold(v, f.col.json_key);
    if (!m) continue;
    if (auto ok = detail::CheckShape(*m, f.shape); !ok) return ok;
    if (auto ok = f.ops->read(*m, At(r, f)); !ok) return ok;
  }
  return {};
}

json::Map RecordDefBase::ToValueRow(const void* r) const {
  json::Map out;
  // The to_value encoder is null for types without a column form, so stored() must be asked first.
  for (const auto& f : fields_)
    if (f.col.stored()) out.emplace(f.col.name, f.ops->to_value(At(r, f)));
  return out;
}

void RecordDefBase::ToCells(const void* r, json::Value* out) const {
  for (const auto& f : fields_)
    if (f.col.stored()) *out++ = f.ops->to_value(At(r, f));
}

namespace {
// A column whose cell the insert itself may fill.
bool InsertFills(const Column& c) { return c.auto_time != AutoTime::None || c.type == SqlType::AutoID; }
}  // namespace

// Follow with ReturnCells on the same cells even when the insert fails, or r stays without its
// texts.
void RecordDefBase::LendCells(void* r, json::Value* out) const {
  for (const auto& f : fields_) {
    if (!f.col.stored()) continue;
    *out++ = f.ops->lend && !InsertFills(f.col) ? f.ops->lend(At(r, f)) : f.ops->to_value(At(r, f));
  }
}

void RecordDefBase::ReturnCells(void* r, json::Value* cells) const {
  for (const auto& f : fields_) {
    if (!f.col.stored()) continue;
    // The cell pointer moves on for every stored column, even one not given back; otherwise later
    // texts would land in the wrong members.
    json::Value& v = *cells++;
    if (f.ops->give_back && !InsertFills(f.col)) f.ops->give_back(v, At(r, f));
  }
}

errors::Result<void> RecordDefBase::FromInsertedCells(void* r, const json::Value* cells) const {
  for (const auto& f : fields_) {
    if (!f.col.stored()) continue;
    const json::Value& v = *cells++;
    // This is the reverse of InsertFills, and the two must change together, or a cell the insert
    // wrote would not be read back.
    if (f.col.auto_time == AutoTime::None && f.col.type != SqlType::AutoID) continue;
    if (auto ok = f.ops->from_value(v, At(r, f)); !ok)
      return errors::Err(errors::Errorf("column %s: %s", f.col.name, ok.error().Error()));
  }
  return {};
}

// A failing column stops the fill, with the columns declared before it already set.
errors::Result<void> RecordDefBase::FromValueRow(void* r, const json::Map& row) const {
  for (const auto& f : fields_) {
    if (!f.col.stored()) continue;
    auto it = row.find(f.col.name);
    if (it == row.end()) continue;
    if (auto ok = f.ops->from_value(it->second, At(r, f)); !ok)
      return errors::Err(errors::Errorf("column %s: %s", f.col.name, ok.error().Error()));
  }
  return {};
}

}  // namespace nb::service::entitys
