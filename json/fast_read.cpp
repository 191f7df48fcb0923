// Kept apart from the rest of the codec: the builder's templates would
// otherwise take the compiler's inlining room from the encoder.
#include "json/fast_read.h"

#include <simdjson.h>

#include <bit>
#include <cstring>

namespace nb::json {

// The fast reader: simdjson validates the whole text (UTF-8, escapes,
// structure, numbers) before anything is built, then the value is built from
// its tape. It takes the documents whose numbers fit 64 bits or a double and
// whose nesting is within kMaxDepth; everything else (malformed text, longer
// integers, exponents past a double's range, deeper nesting, numbers kept as
// text) goes to the complete reader, whose numbers and messages are the
// codec's rules. So the fast reader only ever answers with a value that the
// complete reader would give for the same text.
namespace {

// simdjson's own bound sits above ours, so the builder sees the depth and a
// too deep text gets the complete reader's message.
constexpr std::size_t kFastDepth = kMaxDepth + 2;
// A worker keeps its parser's buffers (a few bytes per byte of text) for
// texts up to this size and frees them after a larger one, so one large body
// does not stay resident in every thread that once read one.
constexpr std::size_t kKeptCapacity = 512 << 10;

// The parser's tape, read directly (its layout is simdjson's documented
// one): a word per value with its type in the top byte; a number takes a
// second word; a text is an offset into the text buffer, where its 32-bit
// length precedes its bytes; an object or list word holds the index past its
// end and (saturated at 24 bits) how many members it has.
struct Tape {
  const std::uint64_t* words;
  const std::uint8_t* texts;

  static char TypeOf(std::uint64_t w) noexcept { return static_cast<char>(w >> 56); }
  static std::size_t End(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(w); }
  // The member count of an object or list word; kSaturated or more is kept
  // as kSaturated.
  static constexpr std::size_t kSaturated = 0xFFFFFF;
  static std::size_t Count(std::uint64_t w) noexcept { return (w >> 32) & kSaturated; }
  std::string_view Text(std::uint64_t w) const noexcept {
    const std::uint8_t* at = texts + (w & ((std::uint64_t{1} << 56) - 1));
    std::uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return {reinterpret_cast<const char*>(at + sizeof n), n};
  }
  template <class T>
  T Number(std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, &words[i + 1], sizeof v);
    return v;
  }
};
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3, "the tape is read directly: check its layout on a new simdjson");

// a < b, as KeyLess, for two keys on the tape: the parser pads its text
// buffer past the last text, so a key's first eight bytes can be read
// whatever its length, and two short keys compare in one word.
inline bool TapeKeyLess(std::string_view a, std::string_view b) noexcept {
  static_assert(std::endian::native == std::endian::little);
  if (a.size() > 8 || b.size() > 8) return KeyLess(a, b);
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const std::uint64_t kept = n == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * n);  // the first n bytes
  std::uint64_t x, y;
  std::memcpy(&x, a.data(), sizeof x);
  std::memcpy(&y, b.data(), sizeof y);
  x = __builtin_bswap64(x & kept);
  y = __builtin_bswap64(y & kept);
  return x != y ? x < y : a.size() < b.size();
}

std::size_t Fill(const Tape& t, std::size_t i, std::size_t depth, Value& out);

// The elements of the lists being read, innermost last. A list is built
// here and moved into a block of its exact size once it ends, after the
// texts of its elements were allocated: a large block asked first would make
// the allocator merge the small blocks the last value freed (its texts), and
// then serve each new text the slow way.
thread_local std::vector<Value> pending_elements;
// A worker keeps room for this many pending elements between texts.
constexpr std::size_t kKeptElements = 4096;  // 160 KiB

// Copies n bytes in words that overlap rather than a byte at a time or
// through a call: texts and keys are mostly short. No byte outside the n is
// read or written.
inline std::size_t CopyText(char* to, const char* from, std::size_t n) noexcept {
  auto words = [to, from, n]<std::size_t W>(std::integral_constant<std::size_t, W>) {
    char a[W], b[W];
    std::memcpy(a, from, W);
    std::memcpy(b, from + n - W, W);
    std::memcpy(to, a, W);
    std::memcpy(to + n - W, b, W);
  };
  if (n > 32) std::memcpy(to, from, n);
  else if (n > 16) words(std::integral_constant<std::size_t, 16>{});
  else if (n >= 8) words(std::integral_constant<std::size_t, 8>{});
  else if (n >= 4) words(std::integral_constant<std::size_t, 4>{});
  else if (n >= 2) words(std::integral_constant<std::size_t, 2>{});
  else if (n == 1) to[0] = from[0];
  return n;
}

constexpr std::size_t kOwnBuffer = 15;  // what a std::string holds without the heap

// The rare steps of a decode stay out of line, so that the loops Fill
// inlines everything else into stay small.
[[gnu::noinline]] void SetNew(std::string& s, std::string_view t) {
  s = std::string(t);  // of exactly its length, as a new string is
}
[[gnu::noinline]] void Sort(Map& map) { map.restore_order(); }
[[gnu::noinline]] void MoveInto(Array& list, std::vector<Value>& pending, std::size_t from) {
  list.reserve(pending.size() - from);
  list.insert(list.end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(from)),
              std::make_move_iterator(pending.end()));
  pending.resize(from);
}

// s, an empty string, set to t: a key, whose string is freed with its map.
inline void SetKey(std::string& s, std::string_view t) {
  if (t.size() <= kOwnBuffer)
    s.resize_and_overwrite(t.size(), [t](char* to, std::size_t n) { return CopyText(to, t.data(), n); });
  else
    SetNew(s, t);
}

// s, a value's empty text, set to t; a text past the string's own buffer
// takes the characters of one freed before when the thread keeps them.
inline void SetText(std::string& s, std::string_view t) {
  if (t.size() <= kOwnBuffer || (kStocksBlocks && text_stock.Take(t.size(), s)))
    s.resize_and_overwrite(t.size(), [t](char* to, std::size_t n) { return CopyText(to, t.data(), n); });
  else
    SetNew(s, t);
}

// Constructs the value at word i with make(args...), which builds it where
// it is to live (a list's next element, a member's slot, the root) and
// returns it. A container is filled before it is placed, so what it is
// placed into may move meanwhile. Gives the index past the value, or 0 when
// the text must go to the complete reader.
template <class Make>
std::size_t Build(const Tape& t, std::size_t i, std::size_t depth, Make&& make) {
  const std::uint64_t w = t.words[i];
  switch (Tape::TypeOf(w)) {
    case '"': SetText(*make(std::string_view()).if_string(), t.Text(w)); return i + 1;
    case 'd': make(t.Number<double>(i)); return i + 2;
    case 'l': make(static_cast<double>(t.Number<std::int64_t>(i))); return i + 2;
    case 'u': make(static_cast<double>(t.Number<std::uint64_t>(i))); return i + 2;
    case 't': make(true); return i + 1;
    case 'f': make(false); return i + 1;
    case 'n': make(nullptr); return i + 1;
    case '[': {
      if (depth >= kMaxDepth) return 0;
      Value list(Array{});
      const std::size_t next = Fill(t, i, depth, list);
      if (next) make(std::move(list));
      return next;
    }
    case '{': {
      if (depth >= kMaxDepth) return 0;
      Value map(Map{});
      const std::size_t next = Fill(t, i, depth, map);
      if (next) make(std::move(map));
      return next;
    }
    default: return 0;
  }
}

// Fills out, an empty list or map made for the container at word i, with its
// members; gives the index past the container, or 0 as Build does.
// Flattened, so that a member's way into its map (key, value, append) is
// inlined into the loop: it is most of a decode's work.
[[gnu::flatten]] std::size_t Fill(const Tape& t, std::size_t i, std::size_t depth, Value& out) {
  const std::uint64_t open = t.words[i];
  const std::size_t end = Tape::End(open) - 1;  // the closing word
  ++i;
  if (Array* list = out.if_list()) {
    std::vector<Value>& pending = pending_elements;
    const std::size_t base = pending.size();
    auto make = [&pending](auto&& v) -> Value& { return pending.emplace_back(std::forward<decltype(v)>(v)); };
    while (i < end)
      if (!(i = Build(t, i, depth + 1, make))) return 0;
    MoveInto(*list, pending, base);
    return end + 1;
  }
  Map& map = *out.if_map();
  // The members stay where they were built.
  if (const std::size_t n = Tape::Count(open); n < Tape::kSaturated) map.reserve(n);
  // Members usually come in order (the encoder sorts them): that is only
  // checked as they come, and they are sorted when they do not.
  bool in_order = true;
  std::string_view last;
  for (const std::size_t first = i; i < end;) {
    const std::string_view key = t.Text(t.words[i]);
    if (i != first && in_order) in_order = TapeKeyLess(last, key);
    last = key;
    // The member is built in its place, its key copied in after.
    auto make = [&map, key](auto&& v) -> Value& {
      auto& m = map.append_unordered(std::piecewise_construct, std::forward_as_tuple(),
                                     std::forward_as_tuple(std::forward<decltype(v)>(v)));
      SetKey(m.first, key);
      return m.second;
    };
    if (!(i = Build(t, i + 1, depth + 1, make))) return 0;
  }
  // A repeated key keeps the last member.
  if (!in_order) Sort(map);
  return end + 1;
}

}  // namespace

std::optional<Value> FastParse(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  if (parser.max_depth() != kFastDepth || parser.capacity() < text.size()) {
    if (parser.allocate(text.size(), kFastDepth) != simdjson::SUCCESS) return std::nullopt;
  }
  std::optional<Value> out;
  pending_elements.clear();  // left over when a decode threw
  // The parser copies the text into its own padded buffer: simdjson reads
  // whole blocks past the end of what it parses.
  auto root = parser.parse(text.data(), text.size(), true);
  if (root.error() == simdjson::SUCCESS) {
    const Tape tape{parser.doc.tape.get(), parser.doc.string_buf.get()};
    auto make = [&out](auto&& v) -> Value& { return out.emplace(std::forward<decltype(v)>(v)); };
    if (!Build(tape, 1, 0, make)) out.reset();  // word 0 is the root's
  }
  pending_elements.clear();
  if (pending_elements.capacity() > kKeptElements) pending_elements = std::vector<Value>();
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  return out;
}

}  // namespace nb::json
