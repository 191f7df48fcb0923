#pragma once
// The declarative record mechanism. A record lists its members once, each
// with its column description; that one list drives the record's JSON
// writing and reading, its store value row and its column list. Rows derive
// from RowBase, API twins and value records from JsonBase.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/column.h"
#include "service/entitys/record_time.h"

namespace nb::service::entitys {

// The JSON kind an untyped member must have when decoded.
enum class Shape { Any, Object, List };

namespace detail {
errors::Result<void> CheckShape(const json::Value& v, Shape s);
// The member of an object under key: the exact key first, else one that
// equals it without regard to case.
const json::Value* FindFold(const json::Value& obj, std::string_view key);
errors::ResponseError NotObject(const json::Value& v);
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

// How one member type is written, read and judged empty; types with a column
// form (see kStorable) also convert to and from store values.
template <class T>
struct Codec {  // records: value records, twins and rows
  static bool empty(const T&) { return false; }
  static void write(json::Writer& w, const T& t) { t.MarshalJSON(w); }
  static errors::Result<void> read(const json::Value& v, T& t) {
    if (v.is_null()) return {};
    return t.UnmarshalJSON(v);
  }
};

template <>
struct Codec<std::string> {
  static bool empty(const std::string& s) { return s.empty(); }
  static void write(json::Writer& w, const std::string& s) { w.String(s); }
  static errors::Result<void> read(const json::Value& v, std::string& s) { return json::Read(v, s); }
  static json::Value to_value(const std::string& s) { return json::Value(s); }
  static errors::Result<void> from_value(const json::Value& v, std::string& s) {
    if (const std::string* text = v.if_number_text()) return s = *text, errors::Result<void>{};
    return json::Read(v, s);
  }
};

template <>
struct Codec<bool> {
  static bool empty(bool b) { return !b; }
  static void write(json::Writer& w, bool b) { w.Bool(b); }
  static errors::Result<void> read(const json::Value& v, bool& b) { return json::Read(v, b); }
  static json::Value to_value(bool b) { return json::Value(b); }
  // Stores without a boolean type give 0 and 1.
  static errors::Result<void> from_value(const json::Value& v, bool& b) {
    if (v.is_integer() || v.is_float()) return b = v.get_number().value_or(0) != 0, errors::Result<void>{};
    return json::Read(v, b);
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static bool empty(I i) { return i == 0; }
  static void write(json::Writer& w, I i) {
    if constexpr (std::is_signed_v<I>) w.Int(i);
    else w.Uint(i);
  }
  static errors::Result<void> read(const json::Value& v, I& i) { return json::Read(v, i); }
  static json::Value to_value(I i) { return json::Value(i); }
  static errors::Result<void> from_value(const json::Value& v, I& i) { return json::Read(v, i); }
};

template <>
struct Codec<double> {
  static bool empty(double d) { return d == 0; }
  static void write(json::Writer& w, double d) { w.Float(d); }
  static errors::Result<void> read(const json::Value& v, double& d) { return json::Read(v, d); }
  static json::Value to_value(double d) { return json::Value(d); }
  static errors::Result<void> from_value(const json::Value& v, double& d) { return json::Read(v, d); }
};

template <>
struct Codec<json::Time> {
  static bool empty(const json::Time&) { return false; }
  static void write(json::Writer& w, const json::Time& t) { w.String(t.RFC3339Nano()); }
  static errors::Result<void> read(const json::Value& v, json::Time& t) {
    if (v.is_null()) return {};
    if (v.kind() == json::Kind::Time) return t = *v.if_time(), errors::Result<void>{};
    if (!v.is_string()) return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") +
                                                         json::KindName(v.kind()) + " into a time"));
    auto r = ParseRFC3339(*v.if_string());
    NB_TRY(r);
    t = *r;
    return {};
  }
  static json::Value to_value(const json::Time& t) { return json::Value(t); }
  static errors::Result<void> from_value(const json::Value& v, json::Time& t) { return read(v, t); }
};

template <>
struct Codec<json::Value> {
  // Absent, or an object or list without members.
  static bool empty(const json::Value& v) {
    return v.is_null() || ((v.is_map_kind() || v.is_list_kind()) && v.empty());
  }
  static void write(json::Writer& w, const json::Value& v) { w.Value(v); }
  static errors::Result<void> read(const json::Value& v, json::Value& out) { return out = v, errors::Result<void>{}; }
  static json::Value to_value(const json::Value& v) { return v; }
  static errors::Result<void> from_value(const json::Value& v, json::Value& out) { return read(v, out); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool empty(const std::optional<T>& o) {
    if constexpr (detail::is_vector<T>::value) return !o || o->empty();
    else return !o.has_value();
  }
  static void write(json::Writer& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.Null();
  }
  static errors::Result<void> read(const json::Value& v, std::optional<T>& o) {
    if (v.is_null()) return o.reset(), errors::Result<void>{};
    T t{};
    if (auto r = Codec<T>::read(v, t); !r) return r;
    o = std::move(t);
    return {};
  }
  static json::Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : json::Value(); }
  static errors::Result<void> from_value(const json::Value& v, std::optional<T>& o) {
    if (v.is_null()) return o.reset(), errors::Result<void>{};
    T t{};
    if (auto r = Codec<T>::from_value(v, t); !r) return r;
    o = std::move(t);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.EndArray();
  }
  static errors::Result<void> read(const json::Value& v, std::vector<T>& out) {
    if (v.is_null()) return out.clear(), errors::Result<void>{};
    if (!v.is_list_kind())
      return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) +
                                       " into a list"));
    out.clear();
    for (const auto& e : *v.if_list()) {
      T t{};
      if (auto r = Codec<T>::read(e, t); !r) return r;
      out.push_back(std::move(t));
    }
    return {};
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  static bool empty(const std::shared_ptr<T>& p) { return !p; }
  static void write(json::Writer& w, const std::shared_ptr<T>& p) {
    if (p) Codec<T>::write(w, *p);
    else w.Null();
  }
  static errors::Result<void> read(const json::Value& v, std::shared_ptr<T>& p) {
    if (v.is_null()) return p.reset(), errors::Result<void>{};
    auto t = std::make_shared<T>();
    if (auto r = Codec<T>::read(v, *t); !r) return r;
    p = std::move(t);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
  static void write(json::Writer& w, const std::map<std::string, T>& m) {
    w.BeginObject();
    for (const auto& [k, e] : m) {
      w.Key(k);
      Codec<T>::write(w, e);
    }
    w.EndObject();
  }
  static errors::Result<void> read(const json::Value& v, std::map<std::string, T>& out) {
    if (v.is_null()) return out.clear(), errors::Result<void>{};
    if (!v.is_map_kind()) return errors::Err(detail::NotObject(v));
    out.clear();
    for (const auto& [k, e] : *v.if_map()) {
      T t{};
      if (auto r = Codec<T>::read(e, t); !r) return r;
      out.emplace(k, std::move(t));
    }
    return {};
  }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
}  // namespace detail

// Member types a store column can hold: texts, booleans, numbers, times,
// untyped values (written as JSON text) and optionals of these. Lists, maps,
// pointers and nested records have no column form.
template <class M>
constexpr bool kStorable = std::is_same_v<M, std::string> || std::is_arithmetic_v<M> ||
                           std::is_same_v<M, json::Time> || std::is_same_v<M, json::Value>;
template <class M>
  requires detail::is_optional<M>::value
constexpr bool kStorable<M> = kStorable<typename detail::is_optional<M>::type>;

// The encoders of one member type, reached through the member's address.
// Every member of a type shares them, so a record table adds no code per
// member.
struct MemberOps {
  bool (*empty)(const void*);
  void (*write)(json::Writer&, const void*);
  errors::Result<void> (*read)(const json::Value&, void*);
  json::Value (*to_value)(const void*);
  errors::Result<void> (*from_value)(const json::Value&, void*);
  // A text member's characters moved into a store value, and moved back
  // from it; null for the other types (their store value is a copy).
  json::Value (*lend)(void*);
  void (*give_back)(json::Value&, void*);
};

namespace detail {
template <class M>
struct Ops {
  static bool empty(const void* p) { return Codec<M>::empty(*static_cast<const M*>(p)); }
  static void write(json::Writer& w, const void* p) { Codec<M>::write(w, *static_cast<const M*>(p)); }
  static errors::Result<void> read(const json::Value& v, void* p) { return Codec<M>::read(v, *static_cast<M*>(p)); }
  static json::Value to_value(const void* p) {
    if constexpr (kStorable<M>) return Codec<M>::to_value(*static_cast<const M*>(p));
    else return {};
  }
  static errors::Result<void> from_value(const json::Value& v, void* p) {
    if constexpr (kStorable<M>) return Codec<M>::from_value(v, *static_cast<M*>(p));
    else return {};
  }
  static constexpr bool kText =
      std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;
  static json::Value lend(void* p) {
    if constexpr (std::is_same_v<M, std::string>) {
      return json::Value(std::move(*static_cast<std::string*>(p)));
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      // an absent text stays absent; a present one stays present, emptied
      auto& o = *static_cast<std::optional<std::string>*>(p);
      return o ? json::Value(std::move(*o)) : json::Value();
    } else {
      return {};
    }
  }
  static void give_back(json::Value& v, void* p) {
    std::string* text = v.if_string();
    if (!text) return;
    if constexpr (std::is_same_v<M, std::string>) *static_cast<std::string*>(p) = std::move(*text);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>)
      if (auto& o = *static_cast<std::optional<std::string>*>(p)) *o = std::move(*text);
  }
  // Types without a column form have no store conversions.
  static constexpr MemberOps kOps{&empty,
                                  &write,
                                  &read,
                                  kStorable<M> ? &to_value : nullptr,
                                  kStorable<M> ? &from_value : nullptr,
                                  kText ? &lend : nullptr,
                                  kText ? &give_back : nullptr};
};

// The encoders of the common member types are compiled once, in record.cpp.
extern template struct Ops<std::string>;
extern template struct Ops<bool>;
extern template struct Ops<std::int64_t>;
extern template struct Ops<int>;
extern template struct Ops<double>;
extern template struct Ops<json::Time>;
extern template struct Ops<json::Value>;
extern template struct Ops<std::optional<std::string>>;
extern template struct Ops<std::optional<bool>>;
extern template struct Ops<std::optional<std::int64_t>>;
extern template struct Ops<std::optional<double>>;
extern template struct Ops<std::optional<json::Time>>;
extern template struct Ops<std::vector<std::string>>;
extern template struct Ops<std::optional<std::vector<std::string>>>;

// A default record whose member addresses give the members' offsets.
template <class R>
const R& Probe() {
  static const R probe{};
  return probe;
}
}  // namespace detail

// One declared member: its column, the JSON shape it must have, where it
// lies in the record and the encoders of its type.
struct FieldDef {
  Column col;
  Shape shape = Shape::Any;
  std::size_t offset = 0;
  const MemberOps* ops = nullptr;
  std::string quoted_key;  // the JSON key as written before its value ("key":)
};

// A member set on a record's JSON object beside (or instead of) its own:
// written as it is, from its text when raw is set, else from value.
struct ExtraMember {
  std::string_view key;
  const json::Value* value = nullptr;
  const std::string* raw = nullptr;
};

// The record-independent part of a member list; records reach it through
// RecordDef<R>.
class RecordDefBase {
 public:
  const std::vector<FieldDef>& fields() const { return fields_; }
  // The stored columns in declaration order, collected once.
  const std::vector<Column>& Columns() const { return columns_; }

 protected:
  void Add(FieldDef f);
  void Marshal(const void* r, json::Writer& w) const;
  void MarshalWith(const void* r, json::Writer& w, std::vector<ExtraMember> extras) const;
  errors::Result<void> Unmarshal(void* r, const json::Value& v) const;
  json::Map ToValueRow(const void* r) const;
  errors::Result<void> FromValueRow(void* r, const json::Map& row) const;
  void ToCells(const void* r, json::Value* out) const;
  void LendCells(void* r, json::Value* out) const;
  void ReturnCells(void* r, json::Value* cells) const;
  errors::Result<void> FromInsertedCells(void* r, const json::Value* cells) const;

 private:
  std::vector<FieldDef> fields_;
  std::vector<Column> columns_;
  // fields_ by JSON key (declaration order among equal keys), for writers
  // that want keys in order; key_end_[i]: where the run of by_key_[i]'s key ends
  std::vector<std::size_t> by_key_, key_end_;
};

// The member list of record R, in declaration order.
template <class R>
class RecordDef : public RecordDefBase {
 public:
  // A stored member: its type must have a column form.
  template <class M>
  RecordDef& F(M R::*m, Column c, Shape shape = Shape::Any) {
    static_assert(kStorable<M>,
                  "a stored record member must be a text, boolean, number, time, json::Value or an optional of "
                  "these; declare lists, maps and nested records as JSON members (Mem) or store their JSON text");
    return Member(m, std::move(c), shape);
  }
  // A member kept in memory and JSON only: any type the codec knows.
  template <class M>
  RecordDef& F(M R::*m, MemberKey c, Shape shape = Shape::Any) {
    return Member(m, std::move(c), shape);
  }
  // A JSON member: key, always-written rule, no column.
  template <class M>
  RecordDef& J(M R::*m, std::string key, bool always = false, Shape shape = Shape::Any) {
    MemberKey c = Mem(std::move(key));
    c.always = always;
    return Member(m, std::move(c), shape);
  }

  // Compact JSON: keys in declaration order; a key is left out when its value
  // is empty unless it is always written.
  void Marshal(const R& r, json::Writer& w) const { RecordDefBase::Marshal(&r, w); }
  // What an ordered writer (json::Writer::AsReadBack) gives for ToValue(r)
  // with the extra members then set on it and the whole encoded: one pass,
  // no Value. The extras are written as they are.
  void MarshalWith(const R& r, json::Writer& w, std::vector<ExtraMember> extras) const {
    RecordDefBase::MarshalWith(&r, w, std::move(extras));
  }
  // Reads members from a decoded object, keys matched without regard to
  // case; unknown keys are ignored.
  errors::Result<void> Unmarshal(R& r, const json::Value& v) const { return RecordDefBase::Unmarshal(&r, v); }
  // Column name to store value (NULL for absent optional members).
  json::Map ToValueRow(const R& r) const { return RecordDefBase::ToValueRow(&r); }
  // Fills stored members from a store row keyed by column name; columns the
  // row lacks stay as they are.
  errors::Result<void> FromValueRow(R& r, const json::Map& row) const { return RecordDefBase::FromValueRow(&r, row); }
  // The store values of ToValueRow in the order of Columns(), into
  // out[0 .. Columns().size()), for a batch insert without a map per row.
  void ToCells(const R& r, json::Value* out) const { RecordDefBase::ToCells(&r, out); }
  // ToCells with the texts of r moved into the cells instead of copied, for
  // an insert that gives them back with ReturnCells once it ran (r lacks
  // them meanwhile). The cells an insert writes into (insert times,
  // numbered keys) are copies, as ToCells makes them.
  void LendCells(R& r, json::Value* out) const { RecordDefBase::LendCells(&r, out); }
  void ReturnCells(R& r, json::Value* cells) const { RecordDefBase::ReturnCells(&r, cells); }
  // Reads back from such cells what an insert writes into them: the insert
  // times and numbered keys (the other cells hold what ToCells put there).
  errors::Result<void> FromInsertedCells(R& r, const json::Value* cells) const {
    return RecordDefBase::FromInsertedCells(&r, cells);
  }

 private:
  template <class M>
  RecordDef& Member(M R::*m, Column c, Shape shape) {
    const R& p = detail::Probe<R>();
    FieldDef f;
    f.col = std::move(c);
    f.shape = shape;
    f.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(p.*m)) - reinterpret_cast<const char*>(&p));
    f.ops = &detail::Ops<M>::kOps;
    Add(std::move(f));
    return *this;
  }
};

// Base of stored rows: D declares `static const RecordDef<D>& Def()` and
// `static std::string TableName()`.
template <class D>
struct RowBase {
  void MarshalJSON(json::Writer& w) const { D::Def().Marshal(self(), w); }
  errors::Result<void> UnmarshalJSON(const json::Value& v) { return D::Def().Unmarshal(self(), v); }
  json::Map ToValueRow() const { return D::Def().ToValueRow(self()); }
  errors::Result<void> FromValueRow(const json::Map& row) { return D::Def().FromValueRow(self(), row); }
  void ToCells(json::Value* out) const { D::Def().ToCells(self(), out); }
  void LendCells(json::Value* out) { D::Def().LendCells(self(), out); }
  void ReturnCells(json::Value* cells) { D::Def().ReturnCells(self(), cells); }
  errors::Result<void> FromInsertedCells(const json::Value* cells) { return D::Def().FromInsertedCells(self(), cells); }
  static const std::vector<Column>& GetColumns() { return D::Def().Columns(); }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }
};

// Base of twins and value records: JSON only.
template <class D>
struct JsonBase {
  void MarshalJSON(json::Writer& w) const { D::Def().Marshal(static_cast<const D&>(*this), w); }
  errors::Result<void> UnmarshalJSON(const json::Value& v) { return D::Def().Unmarshal(static_cast<D&>(*this), v); }
};

}  // namespace nb::service::entitys

// Defines Type::Def() from a chain of F()/J() calls on `d`, with S naming Type.
#define NB_RECORD_DEF(Type, chain)                               \
  const ::nb::service::entitys::RecordDef<Type>& Type::Def() {  \
    using S = Type;                                              \
    static const auto d = [] {                                   \
      ::nb::service::entitys::RecordDef<S> d;                    \
      d chain;                                                   \
      return d;                                                  \
    }();                                                         \
    return d;                                                    \
  }
