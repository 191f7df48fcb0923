#pragma once
// The dynamic value: one type for every untyped value the service handles
// (row documents, filters, settings members). Kinds that JSON does not tell
// apart (integer widths, number text, object id, time, the two map and list
// kinds) are kept, so helpers can treat them as the platform does.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nb::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,  // also the platform integer
  Uint8,
  Uint16,
  Uint32,
  Uint64,  // also the platform unsigned integer
  Float32,
  Float64,
  String,
  NumberText,  // a JSON number kept as its text
  ObjectID,
  Time,
  Map,        // plain map
  Document,   // document map
  List,       // plain list
  DocList,    // document list
  TypedList,  // list whose elements all have one kind (see ElemKind)
  Ref,        // reference to a number (may be a null reference)
};

const char* KindName(Kind k);

// 12-byte object id, written as 24 lower-case hexadecimal digits.
class ObjectID {
 public:
  ObjectID() = default;
  explicit ObjectID(const std::array<std::uint8_t, 12>& b) : b_(b) {}
  static ObjectID New();
  static std::optional<ObjectID> FromHex(std::string_view hex);
  std::string Hex() const;
  bool IsZero() const;
  const std::array<std::uint8_t, 12>& Bytes() const { return b_; }
  std::int64_t Timestamp() const;  // seconds of the first four bytes
  auto operator<=>(const ObjectID&) const = default;

 private:
  std::array<std::uint8_t, 12> b_{};
};

// A point in time with the zone offset it is shown in.
struct Time {
  std::int64_t unix_nano = 0;
  std::int32_t offset_sec = 0;  // east of UTC
  bool operator==(const Time& o) const { return unix_nano == o.unix_nano; }
  static Time Now();  // local zone
  static Time FromUnixNano(std::int64_t ns, bool local = true);
  std::int64_t UnixMilli() const { return unix_nano / 1'000'000 - (unix_nano % 1'000'000 < 0 ? 1 : 0); }
  std::int64_t Unix() const { return unix_nano / 1'000'000'000 - (unix_nano % 1'000'000'000 < 0 ? 1 : 0); }
  // RFC 3339 with nanoseconds, trailing zeros trimmed ("Z" for offset 0).
  std::string RFC3339Nano() const;
  // RFC 3339 to the second.
  std::string RFC3339() const;
};

class Value;
using Map = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

class Value {
 public:
  struct NumberTextTag {};

  Value() = default;
  Value(std::nullptr_t) {}
  // Copy, assignment and destruction walk nested maps and lists with an
  // explicit stack, so a value of any depth (parsed or built in code) never
  // exhausts the thread's stack.
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Value(bool b) : kind_(Kind::Bool), v_(b) {}
  Value(std::int8_t i) : kind_(Kind::Int8), v_(std::int64_t{i}) {}
  Value(std::int16_t i) : kind_(Kind::Int16), v_(std::int64_t{i}) {}
  Value(std::int32_t i) : kind_(Kind::Int32), v_(std::int64_t{i}) {}
  Value(long i) : kind_(Kind::Int64), v_(std::int64_t{i}) {}
  Value(long long i) : kind_(Kind::Int64), v_(std::int64_t{i}) {}
  Value(std::uint8_t i) : kind_(Kind::Uint8), v_(std::uint64_t{i}) {}
  Value(std::uint16_t i) : kind_(Kind::Uint16), v_(std::uint64_t{i}) {}
  Value(std::uint32_t i) : kind_(Kind::Uint32), v_(std::uint64_t{i}) {}
  Value(unsigned long i) : kind_(Kind::Uint64), v_(std::uint64_t{i}) {}
  Value(unsigned long long i) : kind_(Kind::Uint64), v_(std::uint64_t{i}) {}
  Value(float f) : kind_(Kind::Float32), v_(double{f}) {}
  Value(double f) : kind_(Kind::Float64), v_(f) {}
  Value(const char* s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(ObjectID id) : kind_(Kind::ObjectID), v_(id) {}
  Value(Time t) : kind_(Kind::Time), v_(t) {}
  Value(Map m) : kind_(Kind::Map), v_(std::move(m)) {}
  Value(Array a) : kind_(Kind::List), v_(std::move(a)) {}

  static Value NumberText(std::string text);
  static Value Document(Map m = {});
  static Value Object(Map m = {}) { return Value(std::move(m)); }
  static Value List(Array a = {}) { return Value(std::move(a)); }
  static Value DocList(Array a = {});
  // A list of one element kind, e.g. the list of texts of the id helpers.
  static Value TypedList(Kind elem, Array a = {});
  static Value StringList(const std::vector<std::string>& items);
  static Value Ref(std::shared_ptr<Value> target);

  Kind kind() const { return kind_; }
  Kind elem_kind() const { return elem_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_signed() const { return kind_ >= Kind::Int8 && kind_ <= Kind::Int64; }
  bool is_unsigned() const { return kind_ >= Kind::Uint8 && kind_ <= Kind::Uint64; }
  bool is_integer() const { return is_signed() || is_unsigned(); }
  bool is_float() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_map_kind() const { return kind_ == Kind::Map || kind_ == Kind::Document; }
  bool is_plain_map() const { return kind_ == Kind::Map; }
  bool is_document() const { return kind_ == Kind::Document; }
  bool is_list_kind() const { return kind_ == Kind::List || kind_ == Kind::DocList || kind_ == Kind::TypedList; }
  bool is_plain_list() const { return kind_ == Kind::List; }

  // Accessors: nullptr when the value is of another kind, so a wrong kind is
  // the caller's to handle and never a fault.
  // if_int: any signed kind; if_uint: any unsigned kind; if_double: both
  // float kinds; if_string: String only (if_number_text: NumberText);
  // if_map: both map kinds; if_list: every list kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const double* if_double() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_string() const noexcept { return kind_ == Kind::String ? std::get_if<std::string>(&v_) : nullptr; }
  std::string* if_string() noexcept { return kind_ == Kind::String ? std::get_if<std::string>(&v_) : nullptr; }
  const std::string* if_number_text() const noexcept {
    return kind_ == Kind::NumberText ? std::get_if<std::string>(&v_) : nullptr;
  }
  // A text or a number kept as text.
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&v_); }
  const ObjectID* if_object_id() const noexcept { return std::get_if<ObjectID>(&v_); }
  const Time* if_time() const noexcept { return std::get_if<Time>(&v_); }
  const Map* if_map() const noexcept { return std::get_if<Map>(&v_); }
  Map* if_map() noexcept { return std::get_if<Map>(&v_); }
  const Array* if_list() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_list() noexcept { return std::get_if<Array>(&v_); }
  const std::shared_ptr<Value>* if_ref() const noexcept { return std::get_if<std::shared_ptr<Value>>(&v_); }

  // Lenient readers: nullopt / fallback when the kind does not match.
  std::optional<std::string> get_string() const;
  // Any integer or float kind as a double (no text parsing).
  std::optional<double> get_number() const;
  // Any integer kind, or a float with no fraction, as int64.
  std::optional<std::int64_t> get_int() const;

  // Map access (both map kinds). find returns nullptr when absent or not a map.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Indexing never throws. Const lookups (by key or position) give a null
  // value when the member is absent, the index out of range or the value of
  // another kind. The mutable key lookup inserts a null member when missing
  // (a null value becomes a plain map first); on any other kind, and for the
  // mutable position lookup out of range or on a non-list, it gives a
  // detached null whose changes are dropped. Use find / at / the pointer
  // accessors where a miss must be handled.
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  // List access (all list kinds). push_back turns a null value into a plain
  // list first and returns false (dropping v) on any other non-list kind.
  bool push_back(Value v);
  const Value* at(std::size_t i) const;
  Value* at(std::size_t i);
  const Value& operator[](std::size_t i) const;
  Value& operator[](std::size_t i);
  // Members of a map or elements of a list; 0 for other kinds.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Same kind and equal value; maps and lists element by element.
  friend bool operator==(const Value& a, const Value& b);

  // Changes the kind tag between the plain and document forms of maps/lists.
  void set_kind(Kind k);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ObjectID,
                               Time, Map, Array, std::shared_ptr<Value>>;
  // A map or list with members, or a reference to a value.
  bool holds_values() const noexcept;
  // Some member is itself holds_values(): the plain recursive copy and
  // destruction would go deeper than one level.
  bool nests() const noexcept;
  // The same kind with the same scalar, or an empty container of its kind.
  static Value shell(const Value& o);
  void deep_copy_from(const Value& o);
  void release_nested() noexcept;

  Kind kind_ = Kind::Null;
  Kind elem_ = Kind::Null;
  Storage v_;
};

// The text of a value in a form for messages and logs: texts bare, other
// kinds as their JSON.
std::string ToDisplayString(const Value& v);

// The text member key of m; nullptr when absent or of another kind.
inline const std::string* StringMember(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.if_string();
}

// The integer 1, as the store's flag columns and filters compare it.
inline const Value kOne(std::int64_t{1});

}  // namespace nb::json
