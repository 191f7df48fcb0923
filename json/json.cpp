/*
 * Turns values into JSON text and JSON text into values, and copies values into typed variables. A
 * Writer call checks only (check_), builds a Value tree (root_), appends text as it would look
 * after being read back (read_back_), or appends plain text. walk drives those same calls for a
 * whole value, so one traversal serves the four modes. Parse tries FastParse and falls back to
 * CompleteParse, where a Builder assembles the result from parser events. The Read overloads leave
 * their target unchanged when they fail.
 */
#include "json/json.h"
#include "json/scan.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "json/fast_read.h"
#include "json/text.h"

namespace nb::json {

// ---- writer ------------------------------------------------------------------

// RFC 3629 UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF),
// checked many bytes at a time: texts of rows reach megabytes.
bool ValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

namespace {
// The ASCII bytes a text keeps as they are, one look-up per byte.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  // Entries from 0x80 up stay false, so AppendQuoted goes on to decode them as UTF-8; 0x7f is
  // plain and gets copied.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
}  // namespace

// Scans s once and copies unchanged runs in single appends; start is the first byte not yet
// copied. s must not view out's own characters, because the reserve below may move them.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0, start = 0;
  const std::size_t n = s.size();
  // Copies the pending run up to upto but leaves start alone, so a caller that goes on scanning
  // has to set start itself.
  auto flush = [&](std::size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      if (!text::AppendShortEscape(out, c)) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    // Multi-byte UTF-8: validate; invalid bytes become U+FFFD.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    // A stray continuation byte or a lead such as 0xff leaves len at 0 and fails here; the length
    // test also keeps the loop below from reading past s.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (cc & 0x3F);
    }
    if (ok) {
      // Well-formed bits are not enough. 0xC0 0x80 decodes to 0 in two bytes, which is below 0x80
      // and so overlong; surrogates and values past U+10FFFF are refused as well.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid characters, but line terminators in older JavaScript, where a string literal could not
    // hold them raw; they are written as escapes.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out += '"';
}

// Writes the shortest digits that read back as f at the given width. f must be finite;
// Writer::Float turns the others away before it gets here.
void AppendFloat(std::string& out, double f, int bits) {
  char buf[64];
  double a = std::fabs(f);
  bool exp = false;
  if (a != 0) {
    // Zero stays in fixed form. For 32 bits the bounds are compared as floats: 1e-6f widened to
    // double is slightly below 1e-6 and would wrongly get an exponent.
    if (bits == 64) exp = a < 1e-6 || a >= 1e21;
    else exp = static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f;
  }
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt)
                                      : std::to_chars(buf, buf + sizeof buf, f, fmt);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07"; the last digit moves
  // over the zero and the length drops by one, giving "1e-7".
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

// Runs before each item of the text modes. A value right after its key takes no comma, as Key
// already placed the one between members; at the top level first_ is empty and nothing is written.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// Tree mode's counterpart of appending text: v becomes the root, the member named key_ of the
// innermost open object, or the last item of the innermost open list. A repeated key replaces the
// earlier value.
void Writer::place(json::Value v) {
  if (open_.empty()) {
    *root_ = std::move(v);
    return;
  }
  json::Value& top = *open_.back();
  if (Map* m = top.if_map()) m->insert_or_assign(key_, std::move(v));
  else top.push_back(std::move(v));
}

// Finds what place has just stored. It has to run before key_ changes, since an object's member is
// looked up by that name.
json::Value* Writer::LastPlaced() {
  if (open_.empty()) return root_;
  json::Value& top = *open_.back();
  if (Map* m = top.if_map()) return &m->find(key_)->second;
  return &top.if_list()->back();
}

namespace {
// The number a reader of the written text gets back.
double AsRead(double f, int bits) {
  // A double's shortest text reads back as the same double, so no round trip is needed.
  if (bits == 64) return f;
  std::string t;
  // A 32-bit float goes through its short text: 0.1f comes back as the double 0.1, not as the
  // widened 0.10000000149011612.
  AppendFloat(t, f, 32);
  double back = 0;
  std::from_chars(t.data(), t.data() + t.size(), back);
  return back;
}
}  // namespace

void Writer::Null() {
  if (check_) return;
  if (root_) return place(json::Value());
  sep();
  out_ += "null";
}
void Writer::Bool(bool b) {
  if (check_) return;
  if (root_) return place(json::Value(b));
  sep();
  out_ += b ? "true" : "false";
}
void Writer::Int(std::int64_t i) {
  if (check_) return;
  if (root_) return place(json::Value(static_cast<double>(i)));
  sep();
  // A reader holds numbers as doubles, so the text must show the rounded one: 9007199254740993 is
  // written as 9007199254740992.
  if (read_back_) return AppendFloat(out_, static_cast<double>(i));
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}
void Writer::Uint(std::uint64_t u) {
  if (check_) return;
  if (root_) return place(json::Value(static_cast<double>(u)));
  sep();
  if (read_back_) return AppendFloat(out_, static_cast<double>(u));
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}
void Writer::Float(double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) {
    // The failure is recorded before the mode is looked at, so a check reports it too; the other
    // modes still place a null to keep the output well formed.
    Fail("json: unsupported value: " + errors::FormatFloatV(f, bits));
    if (check_) return;
    if (root_) return place(json::Value());
    sep();
    out_ += "null";
    return;
  }
  if (check_) return;
  if (root_) return place(json::Value(AsRead(f, bits)));
  sep();
  if (read_back_) return AppendFloat(out_, AsRead(f, bits));
  AppendFloat(out_, f, bits);
}
void Writer::String(std::string_view s) {
  if (check_) return;
  if (root_) {
    if (ValidUTF8(s)) return place(json::Value(std::string(s)));
    // The text form replaces invalid bytes; read that back.
    std::string q;
    AppendQuoted(q, s);
    auto v = Parse(q);
    return place(v ? std::move(*v) : json::Value(std::string()));
  }
  if (read_back_ && !ValidUTF8(s)) {
    std::string q;
    AppendQuoted(q, s);
    auto v = Parse(q);
    const std::string* back = v ? v->if_string() : nullptr;
    sep();
    return AppendQuoted(out_, back ? std::string_view(*back) : std::string_view());
  }
  sep();
  AppendQuoted(out_, s);
}
// Plain text mode appends json unchecked, so the caller must pass exactly one complete value. The
// tree and read-back modes parse it, and on an error record the failure and put null in its place.
void Writer::Raw(std::string_view json) {
  if (check_) return;
  if (root_) {
    auto v = Parse(json);
    if (!v) {
      Fail(v.error().Error());
      return place(json::Value());
    }
    return place(std::move(*v));
  }
  if (read_back_) {
    auto v = Parse(json);
    if (!v) {
      Fail(v.error().Error());
      return Null();
    }
    // Writes the parsed value through walk, so its numbers, member order and spacing take this
    // writer's form and not that of the input.
    return Value(*v);
  }
  sep();
  out_ += json;
}
void Writer::BeginObject() {
  if (check_) return;
  if (root_) {
    place(json::Value(Map{}));
    // The pointer stays good while this object is open: new values go to the innermost container,
    // so its parent gains no sibling that could move it.
    open_.push_back(LastPlaced());
    return;
  }
  sep();
  out_ += '{';
  first_.push_back(true);
}
void Writer::Key(std::string_view k) {
  // Neither a check nor a tree needs text here. The tree keeps the name in key_ until the member's
  // value is placed.
  if (check_) return;
  if (root_) {
    key_.assign(k);
    return;
  }
  sep();
  AppendQuoted(out_, k);
  out_ += ':';
  after_key_ = true;
}
// quoted is appended as it stands, so it must already hold the quotes, the escapes and the closing
// colon. k must spell the same name, since the tree mode uses k alone.
void Writer::QuotedKey(std::string_view k, std::string_view quoted) {
  if (check_) return;
  if (root_) {
    key_.assign(k);
    return;
  }
  sep();
  out_ += quoted;
  after_key_ = true;
}
void Writer::EndObject() {
  if (check_) return;
  if (root_) {
    if (!open_.empty()) open_.pop_back();
    return;
  }
  out_ += '}';
  first_.pop_back();
}
void Writer::BeginArray() {
  if (check_) return;
  if (root_) {
    place(json::Value(Array{}));
    open_.push_back(LastPlaced());
    return;
  }
  sep();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  if (check_) return;
  if (root_) {
    if (!open_.empty()) open_.pop_back();
    return;
  }
  out_ += ']';
  first_.pop_back();
}
void Writer::Value(const json::Value& top) { walk(&top, nullptr); }

void Writer::Object(const Map& m) {
  // walk starts inside the object when given begun, so the opening brace is written here; walk
  // writes the closing one when the members run out.
  BeginObject();
  walk(nullptr, &m);
}

// Each round writes the value in next, if there is one, then takes the following member or item
// from the innermost frame. Exactly one of top and begun is set by the callers.
void Writer::walk(const json::Value* top, const Map* begun) {
  // Iterative: a value built in code may nest deeper than any stack.
  struct Frame {
    const Map* map = nullptr;
    const Array* list = nullptr;
    Map::const_iterator m;
    Array::const_iterator a;
  };
  // The open objects and lists: the first few in place, since most values
  // written (a record's members one by one) nest only a little.
  class Frames {
   public:
    bool empty() const { return n_ == 0; }
    // The first eight frames live in near_ and deeper ones in far_, so n_ alone tells where the
    // innermost is: with n_ at 9 it is far_'s only entry.
    Frame& back() { return n_ <= kInPlace ? near_[n_ - 1] : far_.back(); }
    void push_back(Frame f) {
      if (n_ < kInPlace) near_[n_] = f;
      else far_.push_back(f);
      ++n_;
    }
    void pop_back() {
      if (n_ > kInPlace) far_.pop_back();
      --n_;
    }

   private:
    enum : std::size_t { kInPlace = 8 };
    Frame near_[kInPlace];
    std::vector<Frame> far_;
    std::size_t n_ = 0;
  };
  Frames open;
  if (begun) open.push_back(Frame{begun, nullptr, begun->begin(), {}});
  const json::Value* next = top;
  for (;;) {
    if (next) {
      const json::Value* p = next;
      next = nullptr;
      // Follows references to the value they end at. The hop limit stops references that lead back
      // to one another, which would otherwise loop forever.
      for (std::size_t hops = 0; p && p->kind() == Kind::Ref; ++hops) {
        if (hops == kMaxDepth) {
          Fail("json: a chain of references longer than " + std::to_string(kMaxDepth));
          p = nullptr;
        } else {
          p = p->if_ref()->get();
        }
      }
      if (!p) {
        // Reached for a reference to nothing, which is no failure, and for a chain that was too
        // long, where Fail has already recorded one.
        Null();
      } else {
        const json::Value& v = *p;
        switch (v.kind()) {
          case Kind::Null: Null(); break;
          case Kind::Bool: Bool(*v.if_bool()); break;
          case Kind::Int8:
          case Kind::Int16:
          case Kind::Int32:
          case Kind::Int64: Int(*v.if_int()); break;
          case Kind::Uint8:
          case Kind::Uint16:
          case Kind::Uint32:
          case Kind::Uint64: Uint(*v.if_uint()); break;
          case Kind::Float32: Float(*v.if_double(), 32); break;
          case Kind::Float64: Float(*v.if_double(), 64); break;
          case Kind::String: String(*v.if_string()); break;
          case Kind::NumberText: {
            const std::string& t = *v.if_number_text();
            // An empty number text would leave a hole in the output, so it is written as 0.
            Raw(t.empty() ? std::string_view("0") : std::string_view(t));
            break;
          }
          // ids and times always encode: a check makes no text of them
          case Kind::ObjectID:
            if (!check_) String(v.if_object_id()->Hex());
            break;
          case Kind::Time:
            if (!check_) String(v.if_time()->RFC3339Nano());
            break;
          case Kind::Map:
          case Kind::Document: {
            BeginObject();
            const Map& m = *v.if_map();
            open.push_back(Frame{&m, nullptr, m.begin(), {}});
            break;
          }
          case Kind::List:
          case Kind::DocList:
          case Kind::TypedList: {
            BeginArray();
            const Array& l = *v.if_list();
            open.push_back(Frame{nullptr, &l, {}, l.begin()});
            break;
          }
          case Kind::Ref: break;  // followed above
        }
      }
    }
    if (open.empty()) return;
    // Fetched afresh each round, because pushing a frame may reallocate far_ and leave an older
    // reference dangling.
    Frame& f = open.back();
    if (f.map) {
      if (f.m == f.map->end()) {
        EndObject();
        open.pop_back();
        continue;
      }
      Key(f.m->first);
      next = &f.m->second;
      // The iterator moves on before the member is written, so the frame is ready to resume once a
      // nested container closes.
      ++f.m;
    } else {
      if (f.a == f.list->end()) {
        EndArray();
        open.pop_back();
        continue;
      }
      next = &*f.a;
      ++f.a;
    }
  }
}

Result<std::string> MarshalValue(const Value& v) { return Marshal(v); }

namespace {
// Whether v holds nothing a writer fails on; false too for what is deeper
// than this walk goes (the writer then decides).
bool PlainlyEncodes(const Value& v, std::size_t depth) {
  // The remaining kinds fall to default and cannot fail. A false result is not an error, only a
  // request for the full walk.
  switch (v.kind()) {
    case Kind::Float32:
    case Kind::Float64: return std::isfinite(*v.if_double());
    // A reference may lead through a long chain, which only walk measures.
    case Kind::Ref: return false;
    case Kind::Map:
    case Kind::Document:
      // Bounds the recursion: 64 nested containers are checked here, and a 65th makes the answer
      // false.
      if (depth >= 64) return false;
      for (const auto& [_, m] : *v.if_map())
        if (!PlainlyEncodes(m, depth + 1)) return false;
      return true;
    case Kind::List:
    case Kind::DocList:
    case Kind::TypedList:
      if (depth >= 64) return false;
      for (const auto& m : *v.if_list())
        if (!PlainlyEncodes(m, depth + 1)) return false;
      return true;
    default: return true;
  }
}
}  // namespace

Result<void> CheckEncodes(const Value& v) {
  // The cheap walk settles ordinary values; the check-only writer runs when that one is unsure,
  // and supplies the error text.
  if (PlainlyEncodes(v, 0)) return {};
  Writer w{Writer::CheckOnly{}};
  w.Value(v);
  if (w.failed()) return errors::Err(errors::Plain(w.error()));
  return {};
}

// ---- parsing -------------------------------------------------------------------

namespace {

// The complete reader: nlohmann's SAX reader into a Value.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(bool use_number) : use_number_(use_number) {}
  Value result;
  std::string error;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override {
    // Without use_number an integer becomes a double and is rounded beyond 2^53; with it, the
    // digits are kept as text.
    return use_number_ ? put(Value::NumberText(std::to_string(i))) : put(Value(static_cast<double>(i)));
  }
  bool number_unsigned(number_unsigned_t u) override {
    return use_number_ ? put(Value::NumberText(std::to_string(u))) : put(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t f, const string_t& raw) override {
    // Keeps the spelling of the input, so 1.50 stays "1.50".
    if (use_number_) return put(Value::NumberText(raw));
    if (std::isinf(f)) {
      error = "json: cannot unmarshal number " + raw + " into a 64-bit float";
      return false;
    }
    return put(Value(static_cast<double>(f)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return put(Value()); }
  bool start_object(std::size_t) override {
    // kMaxDepth containers may be open at once; the next one returns false, which ends the parse.
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(Value(Map{}));
    // One key slot per open container, lists included, so keys_ and stack_ keep the same length
    // and their backs belong together.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    // Must come before the object is moved into its parent: until now its members stand in input
    // order.
    if (Map* m = stack_.back().if_map()) m->restore_order();
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // Both stacks are popped before put, so that put sees the parent and the key under which the
    // parent holds this value.
    keys_.pop_back();
    return put(std::move(v));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(Value(Array{}));
    keys_.emplace_back();
    return true;
  }
  // The closing steps are the same for a list; if_map gives null there, so no reordering takes
  // place.
  bool end_array() override { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's messages open with a bracketed exception name; only what follows the first "]
    // " is kept.
    std::string w = ex.what();
    auto p = w.find("] ");
    error = p == std::string::npos ? w : w.substr(p + 2);
    return false;
  }

 private:
  bool too_deep() {
    error = "json: objects and lists nest deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    // members in the text's order, sorted once the object ends
    if (Map* m = top.if_map()) m->append_unordered(std::move(keys_.back()), std::move(v));
    else top.push_back(std::move(v));
    return true;
  }
  bool use_number_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<Value> Parse(std::string_view text, DecodeOptions opt) {
  // The underlying reader skips a leading byte-order mark and takes a NUL
  // byte for the end of the input; neither belongs to a JSON text.
  if (text.starts_with("\xEF\xBB\xBF"))
    return errors::Err(errors::Plain("json: invalid byte-order mark at the beginning of the value"));
  // The fast reader refuses a NUL byte anywhere (in a text or outside one),
  // so the text is searched for one only when it declined.
  if (!opt.use_number && !text.empty()) {
    if (auto v = FastParse(text)) return std::move(*v);
  }
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return errors::Err(errors::Plain("json: invalid NUL byte at offset " + std::to_string(nul)));
  return CompleteParse(text, opt);
}

Result<Value> CompleteParse(std::string_view text, DecodeOptions opt) {
  Builder b(opt.use_number);
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but whitespace after the value. Errors
    // that Builder sees come back as false, others as exceptions.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // A message Builder has already set is the more specific one and is kept.
    if (b.error.empty()) b.error = e.what();
  }
  if (!ok) return errors::Err(errors::Plain(b.error.empty() ? "unexpected end of JSON input" : b.error));
  return std::move(b.result);
}

// Expects compact, well-formed JSON, because whitespace outside texts is copied along with the new
// line breaks. prefix starts each line but the first. With a two-space indent, {"a":[]} becomes
// three lines: {, then "a": [] indented by two spaces, then }.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_str = false, esc = false, need_indent = false;
  auto newline = [&]() {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_str) {
      out += c;
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    // The break after an opening bracket waits for the next character, since only that tells
    // whether the container is empty.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_str = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays "{}"
        } else {
          // The depth drops first, so the closing bracket lines up with the line that opened the
          // container.
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- typed reads -------------------------------------------------------------

namespace {
errors::ResponseError type_error(const Value& v, const char* into) {
  return errors::Plain(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into " + into);
}
template <class I>
Result<void> read_int(const Value& v, I& out, const char* name) {
  // Null counts as success and leaves out as it was; the other typed reads do the same, except the
  // one into a Value, which copies the null.
  if (v.is_null()) return {};
  if (auto i = v.get_int()) {
    // The lower bound is compared signed and the upper one unsigned, because the maximum of
    // uint64_t does not fit int64_t. For 32 bits signed, 2147483648 exceeds 2147483647 and is
    // refused; for unsigned types -1 falls below 0.
    if (*i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (*i > 0 && static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
      return errors::Err(type_error(v, name));
    out = static_cast<I>(*i);
    return {};
  }
  if (const std::string* text = v.if_number_text()) {
    I x{};
    const auto& s = *text;
    auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    // The number must fill the whole text: "1.5" stops at the point and is refused, as is one that
    // overflows I. Parsing into x keeps out unchanged then.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = x;
      return {};
    }
  }
  return errors::Err(type_error(v, name));
}
}  // namespace

Result<void> Read(const Value& v, Value& out) {
  out = v;
  return {};
}
Result<void> Read(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  const std::string* s = v.if_string();
  if (!s) return errors::Err(type_error(v, "a text"));
  out = *s;
  return {};
}
Result<void> Read(const Value& v, bool& out) {
  if (v.is_null()) return {};
  const bool* b = v.if_bool();
  if (!b) return errors::Err(type_error(v, "a flag"));
  out = *b;
  return {};
}
Result<void> Read(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (auto d = v.get_number()) {
    out = *d;
    return {};
  }
  if (const std::string* text = v.if_number_text()) {
    const auto& s = *text;
    double x{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = x;
      return {};
    }
  }
  return errors::Err(type_error(v, "a 64-bit float"));
}
Result<void> Read(const Value& v, float& out) {
  // Starts from the current value, so a null, which Read leaves alone, writes the same number
  // back.
  double d = out;
  auto r = Read(v, d);
  if (r) out = static_cast<float>(d);
  return r;
}
Result<void> Read(const Value& v, std::int64_t& out) { return read_int(v, out, "a 64-bit integer"); }
Result<void> Read(const Value& v, std::int32_t& out) { return read_int(v, out, "a 32-bit integer"); }
Result<void> Read(const Value& v, std::uint64_t& out) {
  // Unsigned values are taken directly, as those above the int64_t maximum cannot pass through
  // read_int's signed comparison.
  if (const std::uint64_t* u = v.if_uint()) {
    out = *u;
    return {};
  }
  return read_int(v, out, "a 64-bit unsigned integer");
}
Result<void> Read(const Value& v, std::uint32_t& out) { return read_int(v, out, "a 32-bit unsigned integer"); }

// Texts and number texts come out bare, without quotes or escapes, and floats in FormatFloatV's
// form; the rest is shown as JSON.
std::string ToDisplayString(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  if (const std::string* s = v.if_number_text()) return *s;
  if (const double* d = v.if_double()) return errors::FormatFloatV(*d, v.kind() == Kind::Float32 ? 32 : 64);
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

}  // namespace nb::json

namespace nb::json {

std::optional<std::string> TextValueOver(std::string_view text, std::size_t limit) {
  std::string owner;                 // the member the scan is inside
  std::vector<std::string> holders;  // per open object: the member holding it
  std::vector<char> open;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char ch = text[i];
    if (ch == '"') {
      std::size_t end = i + 1;
      for (;;) {
        const void* q = std::memchr(text.data() + end, '"', n - end);
        if (!q) return std::nullopt;  // unterminated: the decoder reports it
        end = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
        std::size_t slashes = 0;
        while (end - slashes > i + 1 && text[end - 1 - slashes] == '\\') ++slashes;
        // A quote closes the text only after an even run of backslashes: after two, they escape
        // each other; after one, the quote is escaped and the search goes on.
        if (slashes % 2 == 0) break;
        ++end;
      }
      std::size_t next = end + 1;
      while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) ++next;
      // A colon after the closing quote, directly inside an object, marks a key; other texts are
      // values. Items of a list keep the name of the member holding the list.
      if (next < n && text[next] == ':' && !open.empty() && open.back() == '{')
        owner.assign(text.substr(i + 1, end - i - 1));
      else if (end - i - 1 > limit)
        return owner;
      i = end + 1;
      continue;
    }
    if (ch == '{') {
      open.push_back(ch);
      holders.push_back(owner);
    } else if (ch == '[') {
      open.push_back(ch);
    } else if ((ch == '}' || ch == ']') && !open.empty()) {
      if (open.back() == '{' && !holders.empty()) {
        // Back outside the nested object, its holder's name applies again: in
        // {"a":[{"b":1},"long"]} the last text belongs to a, not b.
        owner = std::move(holders.back());
        holders.pop_back();
      }
      open.pop_back();
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace nb::json
