#pragma once
// The process-wide JSON codec. Output is compact; keys of untyped maps come
// out sorted; "<", ">" and "&" inside texts are written as \u003c, \u003e and
// \u0026; numbers decoded into untyped values are 64-bit floats (or their text
// with UseNumber). Records write their members in declaration order through
// a Writer (MarshalJSON) and read themselves from a decoded Value
// (UnmarshalJSON).

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::json {

using errors::Result;

// The deepest nesting of objects and lists Parse accepts. Bodies, tokens,
// configuration and stored JSON all come through Parse, so one limit holds
// for all of them. Writing has no limit: it walks values without recursion,
// so envelopes around a value of the limit's depth still encode.
inline constexpr std::size_t kMaxDepth = 512;

// Writes JSON text, or builds the Value that parsing that text would give
// (numbers as 64-bit floats, texts as valid UTF-8), so a record becomes a
// Value without a round trip through text.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  explicit Writer(json::Value& out) : out_(scratch_), root_(&out) {}
  // Writes nothing: only whether writing the text would fail, and why.
  struct CheckOnly {};
  explicit Writer(CheckOnly) : out_(scratch_), check_(true) {}
  // Writes the text of the Value the other form builds, without building
  // it: numbers as they read back, texts as they read back, raw texts read
  // and written again, records' members in the order of their keys.
  struct AsReadBack {};
  Writer(std::string& out, AsReadBack) : out_(out), read_back_(true) {}
  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  // Fails (sets error) on NaN and infinities, as the platform's codec does.
  void Float(double f, int bits = 64);
  void String(std::string_view s);
  // Writes already encoded JSON as the next value.
  void Raw(std::string_view json);
  void BeginObject();
  void Key(std::string_view k);
  // Key(k) with the text Key writes for it ("k":) made already.
  void QuotedKey(std::string_view k, std::string_view quoted);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Value(const json::Value& v);
  // Value(json::Value(m)) without the copy of m that building the value takes.
  void Object(const Map& m);

  // Whether objects must come with their keys in order (records then
  // write their members sorted, as a built Value holds them).
  bool ordered() const { return read_back_; }
  // Writes what follows as it is until set back (a piece of an object
  // written as read back that is no part of what was read).
  void SetReadBack(bool on) { read_back_ = on; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
  }

 private:
  void sep();
  void place(json::Value v);
  // Writes top, or (top null) the members of an object already begun.
  void walk(const json::Value* top, const Map* begun);
  json::Value* LastPlaced();
  std::string scratch_;
  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::string error_;
  bool check_ = false;
  bool read_back_ = false;
  // Building a Value: the root, the open objects and lists, the pending key.
  json::Value* root_ = nullptr;
  std::vector<json::Value*> open_;
  std::string key_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

// Appends s to out as a quoted JSON string with the codec's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// Go's float text in JSON: shortest, 'e' form below 1e-6 and from 1e21.
void AppendFloat(std::string& out, double f, int bits = 64);

template <class T>
concept JSONMarshaler = requires(const T& t, Writer& w) { t.MarshalJSON(w); };
template <class T>
concept JSONUnmarshaler = requires(T& t, const Value& v) {
  { t.UnmarshalJSON(v) } -> std::same_as<Result<void>>;
};

// ---- writing typed values --------------------------------------------------

inline void Write(Writer& w, const Value& v) { w.Value(v); }
inline void Write(Writer& w, const std::string& s) { w.String(s); }
inline void Write(Writer& w, std::string_view s) { w.String(s); }
inline void Write(Writer& w, const char* s) { w.String(s); }
inline void Write(Writer& w, bool b) { w.Bool(b); }
inline void Write(Writer& w, double d) { w.Float(d, 64); }
inline void Write(Writer& w, float d) { w.Float(d, 32); }
template <std::signed_integral I>
  requires(!std::same_as<I, bool>)
void Write(Writer& w, I i) {
  w.Int(i);
}
template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>)
void Write(Writer& w, I i) {
  w.Uint(i);
}
template <JSONMarshaler T>
void Write(Writer& w, const T& t) {
  t.MarshalJSON(w);
}
template <class T>
void Write(Writer& w, const std::optional<T>& o) {
  if (o) Write(w, *o);
  else w.Null();
}
template <class T>
void Write(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) Write(w, e);
  w.EndArray();
}
template <class T>
void Write(Writer& w, const std::map<std::string, T, std::less<>>& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    Write(w, e);
  }
  w.EndObject();
}
template <class T>
void Write(Writer& w, const std::map<std::string, T>& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    Write(w, e);
  }
  w.EndObject();
}

// ---- reading typed values --------------------------------------------------

Result<void> Read(const Value& v, Value& out);
Result<void> Read(const Value& v, std::string& out);
Result<void> Read(const Value& v, bool& out);
Result<void> Read(const Value& v, double& out);
Result<void> Read(const Value& v, float& out);
Result<void> Read(const Value& v, std::int64_t& out);
Result<void> Read(const Value& v, std::int32_t& out);
Result<void> Read(const Value& v, std::uint64_t& out);
Result<void> Read(const Value& v, std::uint32_t& out);
template <JSONUnmarshaler T>
Result<void> Read(const Value& v, T& out) {
  return out.UnmarshalJSON(v);
}
template <class T>
Result<void> Read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  if (auto r = Read(v, t); !r) return r;
  out = std::move(t);
  return {};
}
template <class T>
Result<void> Read(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  const Array* list = v.if_list();
  if (!list) return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into array"));
  out.clear();
  out.reserve(list->size());
  for (const auto& e : *list) {
    T t{};
    if (auto r = Read(e, t); !r) return r;
    out.push_back(std::move(t));
  }
  return {};
}
template <class T>
Result<void> Read(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  const Map* map = v.if_map();
  if (!map) return errors::Err(errors::Plain(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into object"));
  out.clear();
  for (const auto& [k, e] : *map) {
    T t{};
    if (auto r = Read(e, t); !r) return r;
    out.emplace(k, std::move(t));
  }
  return {};
}

// ---- the codec ---------------------------------------------------------------

struct DecodeOptions {
  bool use_number = false;  // numbers as NumberText instead of 64-bit floats
};

Result<std::string> MarshalValue(const Value& v);
// One JSON document, optionally followed by whitespace. Fails on nesting
// deeper than kMaxDepth, on a byte-order mark and on any NUL byte.
Result<Value> Parse(std::string_view text, DecodeOptions opt = {});

template <class T>
Result<std::string> Marshal(const T& t) {
  std::string out;
  Writer w(out);
  Write(w, t);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return out;
}

// The failure Marshal(t) would give, found without writing the text.
template <class T>
Result<void> CheckEncodes(const T& t) {
  Writer w{Writer::CheckOnly{}};
  Write(w, t);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return {};
}
// A value fails only on a float JSON has no text for or a chain of
// references: one walk finds that neither is there, without a writer.
Result<void> CheckEncodes(const Value& v);

// The Value that Parse(Marshal(t)) would give, built directly.
template <class T>
Result<Value> ToValue(const T& t) {
  Value out;
  Writer w(out);
  Write(w, t);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return out;
}

// Decodes text into t (a Value, a record or a container of them).
template <class T>
Result<void> Unmarshal(std::string_view text, T& t, DecodeOptions opt = {}) {
  auto v = Parse(text, opt);
  NB_TRY(v);
  return Read(*v, t);
}

// Re-indents compact JSON text: every element on its own line, prefix then
// indent repeated per level.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
Result<std::string> MarshalIndent(const T& t, std::string_view prefix, std::string_view indent) {
  auto s = Marshal(t);
  if (!s) return s;
  return Indent(*s, prefix, indent);
}

// Encodes src and decodes the result into dst, as a JSON round trip would.
template <class D, class S>
Result<void> CopyByJson(D* dst, const S* src) {
  if (!dst) return errors::Err(errors::New("dst cannot be nil"));
  if (!src) return errors::Err(errors::New("src cannot be nil"));
  auto v = ToValue(*src);
  if (!v) return errors::Err(errors::Errorf("unable to marshal src: %s", v.error().Error()));
  auto r = Read(*v, *dst);
  if (!r) return errors::Err(errors::Errorf("unable to unmarshal into dst: %s", r.error().Error()));
  return {};
}

// A new map with the same entries.
inline Map MapCopy(const Map& src) { return src; }

}  // namespace nb::json
