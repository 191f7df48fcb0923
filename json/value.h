#pragma once
// The dynamic value: one type for every untyped value the service handles
// (row documents, filters, settings members). Kinds that JSON does not tell
// apart (integer widths, number text, object id, time, the two map and list
// kinds) are kept, so helpers can treat them as the platform does.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/sorted_members.h"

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

// A point in time with the zone offset it is shown in. The instant is kept
// as seconds since the epoch and the nanoseconds after them, so that every
// year of the calendar (1 to 9999 and beyond) fits: 64 bits of nanoseconds
// end in 1677 and 2262.
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;        // [0, 1e9)
  std::int32_t offset_sec = 0;  // east of UTC
  Time() = default;
  // The instant unix_nano nanoseconds after the epoch, shown at the offset.
  Time(std::int64_t unix_nano, std::int32_t offset);
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec <=> o.sec; c != 0) return c;
    return nsec <=> o.nsec;
  }
  static Time Now();  // local zone
  static Time FromUnixNano(std::int64_t ns, bool local = true);
  // sec seconds and nsec nanoseconds (any sign, carried into the seconds)
  // after the epoch.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec, bool local = true);
  // Nanoseconds since the epoch; an instant before 1677 or after 2262 gives
  // the nearest value 64 bits hold.
  std::int64_t UnixNano() const;
  // Whether UnixNano() is the instant itself.
  bool FitsUnixNano() const;
  std::int64_t UnixMilli() const { return sec * 1000 + nsec / 1'000'000; }
  std::int64_t Unix() const { return sec; }
  // RFC 3339 with nanoseconds, trailing zeros trimmed ("Z" for offset 0).
  std::string RFC3339Nano() const;
  // RFC 3339 to the second.
  std::string RFC3339() const;
};

class Value;
// Members sorted by key, with a std::map's interface (see sorted_members.h:
// an insert or erase moves the other members).
using Map = SortedMembers<Value>;
using Array = std::vector<Value>;

class Value {
 public:
  struct NumberTextTag {};

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  // Copy, assignment and destruction walk nested maps and lists with an
  // explicit stack, so a value of any depth (parsed or built in code) never
  // exhausts the thread's stack.
  Value(const Value& o);
  // The source keeps its kind with an empty text, container or reference.
  Value(Value&& o) noexcept : kind_(o.kind_), elem_(o.elem_) { take_member(o); }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  // Scalars and texts die inline: they are most members of parsed maps.
  ~Value() {
    // In Kind's order the scalars come first, so they pass with one
    // compare; then the texts, two kinds that own nothing, and from Map on
    // the containers and the reference.
    static_assert(static_cast<int>(Kind::String) == 12 && static_cast<int>(Kind::NumberText) == 13 &&
                  static_cast<int>(Kind::ObjectID) == 14 && static_cast<int>(Kind::Time) == 15 &&
                  static_cast<int>(Kind::Map) == 16 && Kind::Ref > Kind::Map);
    if (kind_ < Kind::String) return;
    if (kind_ >= Kind::Map) drop_container();
    else if (kind_ <= Kind::NumberText) drop_text();
  }

  Value(bool b) : b_(b), kind_(Kind::Bool) {}
  Value(std::int8_t i) : i_(i), kind_(Kind::Int8) {}
  Value(std::int16_t i) : i_(i), kind_(Kind::Int16) {}
  Value(std::int32_t i) : i_(i), kind_(Kind::Int32) {}
  Value(long i) : i_(i), kind_(Kind::Int64) {}
  Value(long long i) : i_(i), kind_(Kind::Int64) {}
  Value(std::uint8_t i) : u_(i), kind_(Kind::Uint8) {}
  Value(std::uint16_t i) : u_(i), kind_(Kind::Uint16) {}
  Value(std::uint32_t i) : u_(i), kind_(Kind::Uint32) {}
  Value(unsigned long i) : u_(i), kind_(Kind::Uint64) {}
  Value(unsigned long long i) : u_(i), kind_(Kind::Uint64) {}
  Value(float f) : d_(double{f}), kind_(Kind::Float32) {}
  Value(double f) : d_(f), kind_(Kind::Float64) {}
  Value(const char* s) : s_(s), kind_(Kind::String) {}
  Value(std::string s) : s_(std::move(s)), kind_(Kind::String) {}
  Value(std::string_view s) : s_(s), kind_(Kind::String) {}
  Value(ObjectID id) : id_(id), kind_(Kind::ObjectID) {}
  Value(Time t) : t_(t), kind_(Kind::Time) {}
  Value(Map m) : m_(std::move(m)), kind_(Kind::Map) {}
  Value(Array a) : a_(std::move(a)), kind_(Kind::List) {}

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
  const bool* if_bool() const noexcept { return kind_ == Kind::Bool ? &b_ : nullptr; }
  const std::int64_t* if_int() const noexcept { return is_signed() ? &i_ : nullptr; }
  const std::uint64_t* if_uint() const noexcept { return is_unsigned() ? &u_ : nullptr; }
  const double* if_double() const noexcept { return is_float() ? &d_ : nullptr; }
  const std::string* if_string() const noexcept { return kind_ == Kind::String ? &s_ : nullptr; }
  std::string* if_string() noexcept { return kind_ == Kind::String ? &s_ : nullptr; }
  const std::string* if_number_text() const noexcept { return kind_ == Kind::NumberText ? &s_ : nullptr; }
  // A text or a number kept as text.
  const std::string* if_text() const noexcept {
    return kind_ == Kind::String || kind_ == Kind::NumberText ? &s_ : nullptr;
  }
  const ObjectID* if_object_id() const noexcept { return kind_ == Kind::ObjectID ? &id_ : nullptr; }
  const Time* if_time() const noexcept { return kind_ == Kind::Time ? &t_ : nullptr; }
  const Map* if_map() const noexcept { return is_map_kind() ? &m_ : nullptr; }
  Map* if_map() noexcept { return is_map_kind() ? &m_ : nullptr; }
  const Array* if_list() const noexcept { return is_list_kind() ? &a_ : nullptr; }
  Array* if_list() noexcept { return is_list_kind() ? &a_ : nullptr; }
  const std::shared_ptr<Value>* if_ref() const noexcept { return kind_ == Kind::Ref ? &r_ : nullptr; }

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
  // The kind tells which member of the union below is alive: a tag of its
  // own (a std::variant's) made every value 48 bytes instead of 40 and a map
  // member 80 bytes instead of 72.
  enum class Slot : std::uint8_t { None, Bool, Int, Uint, Double, Text, ObjectID, Time, Map, List, Ref };
  static constexpr Slot SlotOf(Kind k) noexcept {
    switch (k) {
      case Kind::Null: return Slot::None;
      case Kind::Bool: return Slot::Bool;
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: return Slot::Int;
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64: return Slot::Uint;
      case Kind::Float32:
      case Kind::Float64: return Slot::Double;
      case Kind::String:
      case Kind::NumberText: return Slot::Text;
      case Kind::ObjectID: return Slot::ObjectID;
      case Kind::Time: return Slot::Time;
      case Kind::Map:
      case Kind::Document: return Slot::Map;
      case Kind::List:
      case Kind::DocList:
      case Kind::TypedList: return Slot::List;
      case Kind::Ref: return Slot::Ref;
    }
    return Slot::None;
  }
  Slot slot() const noexcept { return SlotOf(kind_); }
  // Builds this value's member from o's, which has the same kind, leaving
  // o's empty (its kind stays).
  void take_member(Value& o) noexcept {
    switch (slot()) {
      case Slot::None: break;
      case Slot::Bool: b_ = o.b_; break;
      case Slot::Int: i_ = o.i_; break;
      case Slot::Uint: u_ = o.u_; break;
      case Slot::Double: d_ = o.d_; break;
      case Slot::Text: ::new (&s_) std::string(std::move(o.s_)); break;
      case Slot::ObjectID: ::new (&id_) ObjectID(o.id_); break;
      case Slot::Time: ::new (&t_) Time(o.t_); break;
      case Slot::Map: ::new (&m_) Map(std::move(o.m_)); break;
      case Slot::List: ::new (&a_) Array(std::move(o.a_)); break;
      case Slot::Ref: ::new (&r_) std::shared_ptr<Value>(std::move(o.r_)); break;
    }
  }
  // Builds the member of o's kind from o's and then takes o's kind; this
  // value is null before. On a throw it stays null.
  void copy_member(const Value& o);
  // Ends the text of a text kind; its characters go to the thread's stock
  // of texts when it keeps them (see node_stock.h).
  void drop_text() noexcept {
    if constexpr (kStocksBlocks) text_stock.Give(s_);
    s_.~basic_string();
  }
  // Ends the member alive; the kind is left for the caller to set.
  void drop_member() noexcept;
  // The destructor of the map, list and reference kinds.
  void drop_container() noexcept;
  // a and b, of one kind, hold equal scalars (always true of the container
  // and reference kinds, which operator== walks).
  static bool same_scalar(const Value& a, const Value& b) noexcept;
  // A map or list with members, or a reference to a value.
  bool holds_values() const noexcept;
  // Some member is itself holds_values(): the plain recursive copy and
  // destruction would go deeper than one level.
  bool nests() const noexcept;
  // The same kind with the same scalar, or an empty container of its kind.
  static Value shell(const Value& o);
  void deep_copy_from(const Value& o);
  void release_nested() noexcept;

  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    std::string s_;  // String and NumberText
    ObjectID id_;
    Time t_;
    Map m_;    // both map kinds
    Array a_;  // every list kind
    std::shared_ptr<Value> r_;
  };
  Kind kind_ = Kind::Null;
  Kind elem_ = Kind::Null;
};

// The text of a value in a form for messages and logs: texts bare, other
// kinds as their JSON.
std::string ToDisplayString(const Value& v);

// The member key of m; nullptr when absent.
inline const Value* Member(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The text member key of m; nullptr when absent or of another kind.
inline const std::string* StringMember(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.if_string();
}

// The integer 1, as the store's flag columns and filters compare it.
inline const Value kOne(std::int64_t{1});

}  // namespace nb::json
