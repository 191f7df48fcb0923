/*
 * Implements the dynamic value together with its object id and its point in time. A value's kind
 * decides which union member is alive, so the code that builds or ends a member sets the kind in
 * step with it. Lookups ask the if_ accessors first and answer a wrong kind with a null pointer, a
 * shared null or a per-thread scratch value. Copying and comparing nested values run on heap work
 * lists. Destruction runs in place for a bounded number of levels and then switches to such a
 * list, so deep nesting costs memory and not stack.
 */
#include "json/value.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "json/civil.h"

namespace nb::json {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::NumberText: return "number";
    case Kind::ObjectID: return "objectid";
    case Kind::Time: return "time";
    case Kind::Map: return "map";
    case Kind::Document: return "document";
    case Kind::List: return "list";
    case Kind::DocList: return "doclist";
    case Kind::TypedList: return "typedlist";
    case Kind::Ref: return "ref";
  }
  // Reached only by a number outside the enumerators, for example one cast to Kind.
  return "unknown";
}

// ---- ObjectID -------------------------------------------------------------

namespace {
// Drawn once: the five random bytes are shared by every id, and the counter starts at a random
// number. Only the counter changes afterwards, which is why it alone is atomic.
struct OidState {
  std::array<std::uint8_t, 5> random{};
  std::atomic<std::uint32_t> counter{0};
  OidState() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    for (auto& b : random) b = static_cast<std::uint8_t>(gen());
    counter = static_cast<std::uint32_t>(gen());
  }
};
// Built on the first call; the language makes that initialization happen once even when several
// threads arrive together.
OidState& oid_state() {
  static OidState s;
  return s;
}
// The value of one hexadecimal digit in either letter case, or -1, which FromHex takes as a
// refusal.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Bytes 0-3 are the seconds, 4-8 the random bytes, 9-11 the counter. Seconds and counter go
// highest byte first, so the bytewise order of ids follows their seconds.
ObjectID ObjectID::New() {
  auto& st = oid_state();
  std::array<std::uint8_t, 12> b{};
  auto secs = static_cast<std::uint32_t>(std::time(nullptr));
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  std::memcpy(&b[4], st.random.data(), 5);
  // The atomic add gives each concurrent call its own number. Only the low 24 bits are stored: c =
  // 0x01020304 ends the id with 02 03 04, and those three bytes come round again after 16,777,216
  // calls.
  std::uint32_t c = st.counter.fetch_add(1) + 1;
  b[9] = c >> 16;
  b[10] = c >> 8;
  b[11] = c;
  return ObjectID(b);
}

// Accepts exactly 24 digits, in upper or lower case; one bad digit refuses the whole text. Hex()
// of the result is always lower case, so it can differ from the input.
std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  std::array<std::uint8_t, 12> b{};
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return ObjectID(b);
}

std::string ObjectID::Hex() const {
  static const char* digits = "0123456789abcdef";
  std::string s(24, '0');
  for (std::size_t i = 0; i < 12; ++i) {
    s[2 * i] = digits[b_[i] >> 4];
    s[2 * i + 1] = digits[b_[i] & 0xf];
  }
  return s;
}

bool ObjectID::IsZero() const {
  for (auto c : b_)
    if (c) return false;
  return true;
}

std::int64_t ObjectID::Timestamp() const {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would run into the sign bit. The result is therefore never negative.
  return static_cast<std::int64_t>(std::uint32_t{b_[0]} << 24 | std::uint32_t{b_[1]} << 16 |
                                   std::uint32_t{b_[2]} << 8 | std::uint32_t{b_[3]});
}

// ---- Time -----------------------------------------------------------------

namespace {
// The local zone's offset at that very instant, so summer and winter times of one zone can differ.
// localtime_r fills the caller's tm and shares no buffer between threads.
std::int32_t local_offset(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}
// Adds the offset to the seconds first, so the digits show the local clock, then splits the sum
// into a day number and a second of the day. The fraction needs no shift, as offsets are whole
// seconds.
std::string format_time(const Time& t, bool nanos) {
  std::int64_t secs = t.sec;
  std::int64_t ns = t.nsec;
  std::int64_t local = secs + t.offset_sec;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Division rounds toward zero, so instants before the epoch leave a negative rest. For local =
  // -1, days 0 and rem -1 become days -1 and rem 86399, which prints as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  const int off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  // The fixed widths below hold only a four-digit year and two-digit offset hours. The longest
  // text is then 35 characters, within the 48 of buf.
  if (y >= 0 && y <= 9999 && off / 3600 <= 99) {
    // the common years and offsets, digit by digit
    char buf[48];
    char* p = PutDigits(buf, static_cast<std::uint64_t>(y), 4);
    *p++ = '-';
    p = PutDigits(p, mo, 2);
    *p++ = '-';
    p = PutDigits(p, d, 2);
    *p++ = 'T';
    p = PutDigits(p, static_cast<std::uint64_t>(rem / 3600), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<std::uint64_t>(rem / 60 % 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<std::uint64_t>(rem % 60), 2);
    if (nanos && ns != 0) {
      *p++ = '.';
      char* frac = p;
      // All nine digits are written first so that leading zeros count: 5,000,000 ns gives
      // 005000000, trimmed to .005. As ns is not 0, the trimming stops at a digit.
      p = PutDigits(p, static_cast<std::uint64_t>(ns), 9);
      while (p > frac && p[-1] == '0') --p;
    }
    if (t.offset_sec == 0) {
      *p++ = 'Z';
    } else {
      *p++ = t.offset_sec < 0 ? '-' : '+';
      // The sign is already written, so the digits come from the absolute offset: -12600 gives
      // -03:30. Seconds of the offset are not shown.
      p = PutDigits(p, static_cast<std::uint64_t>(off / 3600), 2);
      *p++ = ':';
      p = PutDigits(p, static_cast<std::uint64_t>(off / 60 % 60), 2);
    }
    return std::string(buf, p);
  }
  char buf[64];
  // Other years and offsets take this path, where the widths are minimums: the year 12345 prints
  // with all five digits.
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string s(buf, static_cast<std::size_t>(n));
  if (nanos && ns != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(ns));
    std::string frac(f);
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  if (t.offset_sec == 0) {
    s += 'Z';
  } else {
    char sign = t.offset_sec < 0 ? '-' : '+';
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    s += buf;
  }
  return s;
}
}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNano(ns, true);
}

namespace {
constexpr std::int64_t kNanos = 1'000'000'000;
// Rounds down where / rounds toward zero: -1 / kNanos is 0, and the correction makes it -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
// a - floor_div(a, b) * b, without the product (which overflows at the ends)
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}
}  // namespace

// Rounding down keeps nsec in [0, 1e9) before the epoch too: -1 ns becomes sec -1 and nsec
// 999,999,999. Comparison looks at sec first and nsec second, which is right only within that
// range.
Time::Time(std::int64_t unix_nano, std::int32_t offset)
    : sec(floor_div(unix_nano, kNanos)), nsec(static_cast<std::int32_t>(floor_mod(unix_nano, kNanos))),
      offset_sec(offset) {}

Time Time::FromUnixNano(std::int64_t ns, bool local) {
  Time t(ns, 0);
  // The zone lookup needs the seconds, so the instant is split first and the offset filled in
  // afterwards.
  t.offset_sec = local ? local_offset(t.sec) : 0;
  return t;
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec, bool local) {
  Time t;
  // Carries whole seconds out of nsec: sec 10 with nsec -1 gives 9 and 999,999,999, and with nsec
  // 1,500,000,000 gives 11 and 500,000,000.
  t.sec = sec + floor_div(nsec, kNanos);
  t.nsec = static_cast<std::int32_t>(floor_mod(nsec, kNanos));
  t.offset_sec = local ? local_offset(t.sec) : 0;
  return t;
}

// Takes the same two checked steps as UnixNano, so the two must change together: true means that
// UnixNano returns the computed sum and not a limit.
bool Time::FitsUnixNano() const {
  std::int64_t ns = 0;
  return !__builtin_mul_overflow(sec, kNanos, &ns) && !__builtin_add_overflow(ns, std::int64_t{nsec}, &ns);
}

std::int64_t Time::UnixNano() const {
  std::int64_t ns = 0;
  // The builtins report overflow instead of wrapping. The sign of sec then picks the limit: the
  // year 3000 gives the largest value, the year 1000 the smallest.
  if (__builtin_mul_overflow(sec, kNanos, &ns) || __builtin_add_overflow(ns, std::int64_t{nsec}, &ns))
    return sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ns;
}

std::string Time::RFC3339Nano() const { return format_time(*this, true); }
std::string Time::RFC3339() const { return format_time(*this, false); }

// ---- Value ----------------------------------------------------------------

Value Value::NumberText(std::string text) {
  // Built as a String and then retagged. Both kinds keep their text in s_, so the change of tag
  // leaves the right member alive; the factories below do the same with m_ and a_.
  Value v(std::move(text));
  v.kind_ = Kind::NumberText;
  return v;
}

Value Value::Document(Map m) {
  Value v(std::move(m));
  v.kind_ = Kind::Document;
  return v;
}

Value Value::DocList(Array a) {
  Value v(std::move(a));
  v.kind_ = Kind::DocList;
  return v;
}

// Stores elem as given without looking at the elements, so the caller must pass elements of that
// kind. Equality compares elem too.
Value Value::TypedList(Kind elem, Array a) {
  Value v(std::move(a));
  v.kind_ = Kind::TypedList;
  v.elem_ = elem;
  return v;
}

Value Value::StringList(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return TypedList(Kind::String, std::move(a));
}

Value Value::Ref(std::shared_ptr<Value> target) {
  // A null value has no member alive, so the pointer is constructed in place rather than assigned,
  // and the kind is set once it exists.
  Value v;
  ::new (&v.r_) std::shared_ptr<Value>(std::move(target));
  v.kind_ = Kind::Ref;
  return v;
}

std::optional<std::string> Value::get_string() const {
  if (const std::string* s = if_string()) return *s;
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes out as 9007199254740992.
std::optional<double> Value::get_number() const {
  if (const auto* i = if_int()) return static_cast<double>(*i);
  if (const auto* u = if_uint()) return static_cast<double>(*u);
  if (const auto* d = if_double()) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> Value::get_int() const {
  if (const auto* i = if_int()) return *i;
  if (const auto* pu = if_uint()) {
    auto u = *pu;
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (const auto* pd = if_double()) {
    double d = *pd;
    // Rules out NaN (d != d) and all that int64 cannot hold, for which the cast below would be
    // undefined. The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side
    // and >= on the other.
    if (d != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    auto i = static_cast<std::int64_t>(d);
    // The way back shows a lost fraction: 2.5 becomes 2 and fails, 3.0 becomes 3 and passes.
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// The pointer leads into the map itself; an insert or erase moves members, so it must not be kept
// across one.
const Value* Value::find(std::string_view key) const {
  const Map* m = if_map();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Map* m = if_map();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

namespace {
// What a const lookup that misses refers to.
const Value& null_value() {
  static const Value v;
  return v;
}
// What a mutable lookup that cannot be served refers to: a null of this
// thread, cleared on every use.
Value& detached_null() {
  thread_local Value v;
  // Two misses on one thread share this object, so a reference kept from the first is reset by the
  // second.
  v = Value();
  return v;
}
}  // namespace

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : null_value();
}

Value& Value::operator[](std::string_view key) {
  // Makes chains work on a null value: in v["a"]["b"] = 1 the first lookup inserts a null under
  // "a", and the second turns that null into a map.
  if (kind_ == Kind::Null) *this = Value(Map{});
  Map* m = if_map();
  if (!m) return detached_null();
  auto it = m->lower_bound(key);
  // lower_bound gives either the member or the place where it belongs, so one search serves both
  // cases. The returned reference holds only until the next insert or erase in this map.
  if (it == m->end() || it->first != key) it = m->emplace_hint(it, std::string(key), Value());
  return it->second;
}

const Value* Value::at(std::size_t i) const {
  const Array* a = if_list();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

Value* Value::at(std::size_t i) {
  Array* a = if_list();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

const Value& Value::operator[](std::size_t i) const {
  const Value* v = at(i);
  return v ? *v : null_value();
}

// Unlike the key form this never adds an element: index 0 of an empty list gives the detached
// null.
Value& Value::operator[](std::size_t i) {
  Value* v = at(i);
  return v ? *v : detached_null();
}

bool Value::erase(std::string_view key) {
  Map* m = if_map();
  if (!m) return false;
  auto it = m->find(key);
  if (it == m->end()) return false;
  m->erase(it);
  return true;
}

// v is taken by value, so a copied element of this same list stays intact while the list grows.
bool Value::push_back(Value v) {
  if (kind_ == Kind::Null) *this = Value(Array{});
  Array* a = if_list();
  if (!a) return false;
  a->push_back(std::move(v));
  return true;
}

std::size_t Value::size() const {
  if (const Map* m = if_map()) return m->size();
  if (const Array* a = if_list()) return a->size();
  return 0;
}

void Value::set_kind(Kind k) {
  // Only kinds that share a union member may be exchanged; a map tagged as a list would have the
  // wrong member destroyed. Other requests are ignored, and elem_ stays as it was.
  bool ok = (is_map_kind() && (k == Kind::Map || k == Kind::Document)) ||
            (is_list_kind() && (k == Kind::List || k == Kind::DocList || k == Kind::TypedList));
  if (ok) kind_ = k;
}

void Value::copy_member(const Value& o) {
  switch (o.slot()) {
    case Slot::None: break;
    case Slot::Bool: b_ = o.b_; break;
    case Slot::Int: i_ = o.i_; break;
    case Slot::Uint: u_ = o.u_; break;
    case Slot::Double: d_ = o.d_; break;
    case Slot::Text: ::new (&s_) std::string(o.s_); break;
    case Slot::ObjectID: ::new (&id_) ObjectID(o.id_); break;
    case Slot::Time: ::new (&t_) Time(o.t_); break;
    case Slot::Map: ::new (&m_) Map(o.m_); break;
    case Slot::List: ::new (&a_) Array(o.a_); break;
    // Copies the pointer and not the target, so both references see the same value.
    case Slot::Ref: ::new (&r_) std::shared_ptr<Value>(o.r_); break;
  }
  // Set last: if a text or container copy throws, the kind is still Null and the destructor finds
  // nothing to end.
  kind_ = o.kind_;
  elem_ = o.elem_;
}

void Value::drop_member() noexcept {
  switch (slot()) {
    case Slot::Text: drop_text(); break;
    case Slot::Map: m_.~Map(); break;
    case Slot::List: a_.~Array(); break;
    case Slot::Ref: r_.~shared_ptr(); break;
    // The remaining members own nothing and need no destructor call.
    default: break;
  }
}

bool Value::holds_values() const noexcept {
  switch (slot()) {
    case Slot::Map: return !m_.empty();
    case Slot::List: return !a_.empty();
    case Slot::Ref: return r_ != nullptr;
    default: return false;
  }
}

// Looks one level down only: {"a": {}} gives false, {"a": {"b": 1}} gives true.
bool Value::nests() const noexcept {
  switch (slot()) {
    case Slot::Map:
      for (const auto& [k, c] : m_)
        if (c.holds_values()) return true;
      return false;
    case Slot::List:
      for (const auto& c : a_)
        if (c.holds_values()) return true;
      return false;
    case Slot::Ref: return r_ != nullptr;
    default: return false;
  }
}

Value Value::shell(const Value& o) {
  Value v;
  if (o.slot() == Slot::Map) {
    ::new (&v.m_) Map();
    v.kind_ = o.kind_;
    v.elem_ = o.elem_;
  } else if (o.slot() == Slot::List) {
    ::new (&v.a_) Array();
    v.kind_ = o.kind_;
    v.elem_ = o.elem_;
  } else {
    // Reached for scalars, texts and references only, so this copy never descends into members.
    v.copy_member(o);
  }
  return v;
}

// Delegates to the null value first, so a copy that fails half way is
// destroyed as far as it got.
Value::Value(const Value& o) : Value() {
  // Without nesting, the container's own copy is enough, since no member holds values. References
  // always go that way too, because their target is shared and not walked.
  if (o.nests() && o.kind_ != Kind::Ref) deep_copy_from(o);
  else copy_member(o);
}

// Each turn fills one shell with shells of its source's members and queues the members that still
// have content. For [1, [2]] the first turn adds 1 and an empty list, the second puts 2 into that
// list.
void Value::deep_copy_from(const Value& o) {
  *this = shell(o);
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->slot() == Slot::Map) {
      Map& dm = dst->m_;  // dst is the shell of src
      dm.reserve(src->m_.size());  // the addresses pushed below stay valid
      for (const auto& [k, c] : src->m_) {
        // The source is walked in key order, so each member belongs at the end and the hint saves
        // the search.
        Value& d = dm.emplace_hint(dm.end(), k, shell(c))->second;
        if (c.holds_values() && c.kind_ != Kind::Ref) work.emplace_back(&c, &d);
      }
    } else if (src->slot() == Slot::List) {
      Array& da = dst->a_;
      da.reserve(src->a_.size());  // the addresses pushed below stay valid
      for (const auto& c : src->a_) {
        da.push_back(shell(c));
        if (c.holds_values() && c.kind_ != Kind::Ref) work.emplace_back(&c, &da.back());
      }
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copying first covers v = v["a"], where o lives inside the value being replaced, and leaves
    // this value unchanged if the copy throws.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // A scalar, a text or an empty container holds nothing o could live in:
    // it is replaced in place.
    if (kind_ < Kind::Map || !holds_values()) {
      drop_member();
      // The kind must come before take_member, which reads it to choose the member to build.
      kind_ = o.kind_;
      elem_ = o.elem_;
      take_member(o);
      return *this;
    }
    // The old content leaves first and dies at the end of this scope (o may
    // live inside it); its destructor takes it apart without recursion.
    Value old(std::move(*this));
    // Moving out left an empty member of the old kind, which still has to be ended before another
    // is built in its place. o is emptied here while old keeps it alive.
    drop_member();
    kind_ = o.kind_;
    elem_ = o.elem_;
    take_member(o);
  }
  return *this;
}

namespace {
// How many containers are being destroyed one inside the other on this
// thread. Up to the bound they die the plain way, each one destroying its
// members, which is cheapest; past it the work list below takes over, so the
// stack never holds more than the bound's levels.
thread_local unsigned destroying = 0;
// Counts nested containers that hold values: the first 64 are destroyed in place, the 65th calls
// release_nested.
constexpr unsigned kDestroyedInPlace = 64;
}  // namespace

void Value::drop_container() noexcept {
  if (holds_values()) {
    if (destroying < kDestroyedInPlace) {
      ++destroying;
      // Last to first, as they were allocated: the allocator reuses what is
      // freed in that order much faster.
      if (slot() == Slot::List)
        while (!a_.empty()) a_.pop_back();
      // Members destroyed here come back into drop_container and see the raised count.
      drop_member();
      --destroying;
      return;
    }
    // Leaves the container empty or the reference null, so the drop_member below has one level to
    // end.
    release_nested();
  }
  drop_member();
}

void Value::release_nested() noexcept {
  // Members that hold values are moved onto a work list and emptied there one
  // at a time, so every destructor that runs meets at most one level.
  std::vector<Value> pending;
  // Moves out what has content, then clears the container. The moved-from members are empty by
  // then, so their destructors go no deeper.
  auto take = [&pending](Value& v) {
    switch (v.slot()) {
      case Slot::Map:
        for (auto& [k, c] : v.m_)
          if (c.holds_values()) pending.push_back(std::move(c));
        v.m_.clear();
        break;
      case Slot::List:
        for (auto& c : v.a_)
          if (c.holds_values()) pending.push_back(std::move(c));
        v.a_.clear();
        break;
      case Slot::Ref:
        // A target only this reference holds dies here, on the list too.
        if (v.r_ && v.r_.use_count() == 1) pending.push_back(std::move(*v.r_));
        // With other owners the target lives on and only this reference goes; otherwise the
        // emptied target is freed here.
        v.r_.reset();
        break;
      default: break;
    }
  };
  take(*this);
  while (!pending.empty()) {
    // Moved into a local first, because take appends to pending and may reallocate it under a
    // reference into it.
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

// Floats compare by ==, so NaN differs from itself and 0.0 equals -0.0. Times compare by instant,
// whatever their offsets, and number texts by their characters: "1.0" is not "1".
bool Value::same_scalar(const Value& a, const Value& b) noexcept {
  switch (a.slot()) {
    case Slot::Bool: return a.b_ == b.b_;
    case Slot::Int: return a.i_ == b.i_;
    case Slot::Uint: return a.u_ == b.u_;
    case Slot::Double: return a.d_ == b.d_;
    case Slot::Text: return a.s_ == b.s_;
    case Slot::ObjectID: return a.id_ == b.id_;
    case Slot::Time: return a.t_ == b.t_;
    default: return true;
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    // Kinds must match exactly: an Int32 1 and an Int64 1 are unequal, as are a Map and a Document
    // with the same members.
    if (x->kind_ != y->kind_) return false;
    if (x->kind_ == Kind::TypedList && x->elem_ != y->elem_) return false;
    // The same kind: the same member is alive in both.
    switch (x->slot()) {
      case Value::Slot::Map: {
        const Map& xm = x->m_;
        const Map& ym = y->m_;
        if (xm.size() != ym.size()) return false;
        // Both maps are sorted by key, so equal maps line up member by member; the size check
        // above keeps j within its map.
        for (auto i = xm.begin(), j = ym.begin(); i != xm.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
      case Value::Slot::List: {
        const Array& xa = x->a_;
        const Array& ya = y->a_;
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Slot::Ref:
        // Two null references are equal, and one null against a target is not. Otherwise the
        // targets are compared by value, not by address.
        if (!x->r_ || !y->r_) {
          if (x->r_ || y->r_) return false;
        } else {
          work.emplace_back(x->r_.get(), y->r_.get());
        }
        break;
      default:
        if (!Value::same_scalar(*x, *y)) return false;
    }
    // No pair is left and none differed, so the values are equal. The order in which pairs are
    // taken does not affect the result.
    if (work.empty()) return true;
    std::tie(x, y) = work.back();
    work.pop_back();
  }
}

}  // namespace nb::json
