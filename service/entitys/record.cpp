#include "service/entitys/record.h"

#include "json/text.h"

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
                       " into an object");
}

errors::Result<void> CheckShape(const json::Value& v, Shape s) {
  if (v.is_null() || s == Shape::Any) return {};
  if (s == Shape::Object && !v.is_map_kind()) return errors::Err(NotObject(v));
  if (s == Shape::List && !v.is_list_kind())
    return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) +
                                     " into a list"));
  return {};
}

const json::Value* FindFold(const json::Value& obj, std::string_view key) {
  if (const json::Value* m = obj.find(key)) return m;
  const json::Map* members = obj.if_map();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members)
    if (text::EqualFold(k, key)) return &v;
  return nullptr;
}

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
  if (f.col.stored()) columns_.push_back(f.col);
  fields_.push_back(std::move(f));
}

void RecordDefBase::Marshal(const void* r, json::Writer& w) const {
  w.BeginObject();
  for (const auto& f : fields_) {
    if (f.col.read_only || (!f.col.always && f.ops->empty(At(r, f)))) continue;
    w.Key(f.col.json_key);
    f.ops->write(w, At(r, f));
  }
  w.EndObject();
}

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
  for (const auto& f : fields_)
    if (f.col.stored()) out.emplace(f.col.name, f.ops->to_value(At(r, f)));
  return out;
}

void RecordDefBase::ToCells(const void* r, json::Value* out) const {
  for (const auto& f : fields_)
    if (f.col.stored()) *out++ = f.ops->to_value(At(r, f));
}

errors::Result<void> RecordDefBase::FromInsertedCells(void* r, const json::Value* cells) const {
  for (const auto& f : fields_) {
    if (!f.col.stored()) continue;
    const json::Value& v = *cells++;
    if (f.col.auto_time == AutoTime::None && f.col.type != SqlType::AutoID) continue;
    if (auto ok = f.ops->from_value(v, At(r, f)); !ok)
      return errors::Err(errors::Errorf("column %s: %s", f.col.name, ok.error().Error()));
  }
  return {};
}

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
