#pragma once
// The declarative record mechanism. A record lists its members once, each
// with its column description; that one list drives the record's JSON
// writing and reading, its store value row and its column list. Rows derive
// from RowBase, API twins and value records from JsonBase.

#include <cstdint>
#include <functional>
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
bool EqualFold(std::string_view a, std::string_view b);
// The member of an object under key: the exact key first, else one that
// equals it without regard to case.
const json::Value* FindFold(const json::Value& obj, std::string_view key);
errors::ResponseError NotObject(const json::Value& v);
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

// How one member type is written, read, judged empty and stored.
template <class T>
struct Codec {  // records: value records, twins and rows
  static bool empty(const T&) { return false; }
  static void write(json::Writer& w, const T& t) { t.MarshalJSON(w); }
  static errors::Result<void> read(const json::Value& v, T& t) {
    if (v.is_null()) return {};
    return t.UnmarshalJSON(v);
  }
  static json::Value to_value(const T&) { return {}; }
  static errors::Result<void> from_value(const json::Value& v, T& t) { return read(v, t); }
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
                                                         json::KindName(v.kind()) + " into Go value of type time.Time"));
    auto r = ParseRFC3339(*v.if_string());
    if (!r) return errors::Err(r.error());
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
                                       " into Go value of type slice"));
    out.clear();
    for (const auto& e : *v.if_list()) {
      T t{};
      if (auto r = Codec<T>::read(e, t); !r) return r;
      out.push_back(std::move(t));
    }
    return {};
  }
  static json::Value to_value(const std::vector<T>&) { return {}; }
  static errors::Result<void> from_value(const json::Value& v, std::vector<T>& out) { return read(v, out); }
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
  static json::Value to_value(const std::shared_ptr<T>&) { return {}; }
  static errors::Result<void> from_value(const json::Value& v, std::shared_ptr<T>& p) { return read(v, p); }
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
  static json::Value to_value(const std::map<std::string, T>&) { return {}; }
  static errors::Result<void> from_value(const json::Value& v, std::map<std::string, T>& out) { return read(v, out); }
};

// One declared member of record R.
template <class R>
struct FieldDef {
  Column col;
  Shape shape = Shape::Any;
  std::function<bool(const R&)> empty;
  std::function<void(const R&, json::Writer&)> write;
  std::function<errors::Result<void>(R&, const json::Value&)> read;
  std::function<json::Value(const R&)> to_value;
  std::function<errors::Result<void>(R&, const json::Value&)> from_value;
};

// The member list of record R, in declaration order.
template <class R>
class RecordDef {
 public:
  template <class M>
  RecordDef& F(M R::*m, Column c, Shape shape = Shape::Any) {
    FieldDef<R> f;
    f.col = std::move(c);
    f.shape = shape;
    f.empty = [m](const R& r) { return Codec<M>::empty(r.*m); };
    f.write = [m](const R& r, json::Writer& w) { Codec<M>::write(w, r.*m); };
    f.read = [m, shape](R& r, const json::Value& v) -> errors::Result<void> {
      if (auto ok = detail::CheckShape(v, shape); !ok) return ok;
      return Codec<M>::read(v, r.*m);
    };
    f.to_value = [m](const R& r) { return Codec<M>::to_value(r.*m); };
    f.from_value = [m](R& r, const json::Value& v) { return Codec<M>::from_value(v, r.*m); };
    fields_.push_back(std::move(f));
    return *this;
  }
  // A JSON member: key, always-written rule, no column.
  template <class M>
  RecordDef& J(M R::*m, std::string key, bool always = false, Shape shape = Shape::Any) {
    Column c = Mem(std::move(key));
    c.always = always;
    return F(m, std::move(c), shape);
  }

  const std::vector<FieldDef<R>>& fields() const { return fields_; }

  // The stored columns in declaration order.
  std::vector<Column> Columns() const {
    std::vector<Column> out;
    for (const auto& f : fields_)
      if (f.col.stored()) out.push_back(f.col);
    return out;
  }

  // Compact JSON: keys in declaration order; a key is left out when its value
  // is empty unless it is always written.
  void Marshal(const R& r, json::Writer& w) const {
    w.BeginObject();
    for (const auto& f : fields_) {
      if (f.col.read_only || (!f.col.always && f.empty(r))) continue;
      w.Key(f.col.json_key);
      f.write(r, w);
    }
    w.EndObject();
  }

  // Reads members from a decoded object, keys matched without regard to
  // case; unknown keys are ignored.
  errors::Result<void> Unmarshal(R& r, const json::Value& v) const {
    if (v.is_null()) return {};
    if (!v.is_map_kind()) return errors::Err(detail::NotObject(v));
    for (const auto& f : fields_) {
      const json::Value* m = detail::FindFold(v, f.col.json_key);
      if (!m) continue;
      if (auto ok = f.read(r, *m); !ok) return ok;
    }
    return {};
  }

  // Column name to store value (NULL for absent optional members).
  json::Map ToValueRow(const R& r) const {
    json::Map out;
    for (const auto& f : fields_)
      if (f.col.stored()) out.emplace(f.col.name, f.to_value(r));
    return out;
  }

  // Fills stored members from a store row keyed by column name; columns the
  // row lacks stay as they are.
  errors::Result<void> FromValueRow(R& r, const json::Map& row) const {
    for (const auto& f : fields_) {
      if (!f.col.stored()) continue;
      auto it = row.find(f.col.name);
      if (it == row.end()) continue;
      if (auto ok = f.from_value(r, it->second); !ok)
        return errors::Err(errors::Errorf("column %s: %s", f.col.name, ok.error().Error()));
    }
    return {};
  }

 private:
  std::vector<FieldDef<R>> fields_;
};

// Base of stored rows: D declares `static const RecordDef<D>& Def()` and
// `static std::string TableName()`.
template <class D>
struct RowBase {
  void MarshalJSON(json::Writer& w) const { D::Def().Marshal(self(), w); }
  errors::Result<void> UnmarshalJSON(const json::Value& v) { return D::Def().Unmarshal(self(), v); }
  json::Map ToValueRow() const { return D::Def().ToValueRow(self()); }
  errors::Result<void> FromValueRow(const json::Map& row) { return D::Def().FromValueRow(self(), row); }
  static std::vector<Column> GetColumns() { return D::Def().Columns(); }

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
