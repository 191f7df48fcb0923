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

// The first eight bytes of a key on the tape as a big-endian word, zero
// past the key's end: the parser pads its text buffer past the last text,
// so the eight bytes can be read whatever the key's length. Two keys whose
// words differ are in the order of their words (KeyLess's); equal words
// leave it to TiedKeyLess.
inline std::uint64_t KeyWord(std::string_view k) noexcept {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t x;
  std::memcpy(&x, k.data(), sizeof x);
  x = __builtin_bswap64(x);
  return k.size() >= 8 ? x : x & ~(~std::uint64_t{0} >> (8 * k.size()));
}
// a < b for two keys of equal words: within eight bytes the shorter is
// first (the longer one's bytes past it are zero), else the whole keys tell.
[[gnu::noinline]] bool TiedKeyLess(std::string_view a, std::string_view b) noexcept {
  return a.size() > 8 || b.size() > 8 ? KeyLess(a, b) : a.size() < b.size();
}

[[gnu::noinline]] std::size_t FillList(const Tape& t, std::size_t i, std::size_t depth, Array& list);
[[gnu::noinline]] std::size_t FillMap(const Tape& t, std::size_t i, std::size_t depth, Map& map);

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

// The rare steps of a decode stay out of line, so that the loops FillMap
// and FillList inline everything else into stay small.
[[gnu::noinline]] void SetNew(std::string& s, std::string_view t) {
  s = std::string(t);  // of exactly its length, as a new string is
}
[[gnu::noinline]] void Sort(Map& map) { map.restore_order(); }

// The characters of t into s, a string with room for them.
inline void Overwrite(std::string& s, std::string_view t) {
  s.resize_and_overwrite(t.size(), [t](char* to, std::size_t n) { return CopyText(to, t.data(), n); });
}

// The characters of t, a text on the tape of at most kOwnBuffer, into s, an
// empty string: its own buffer takes kOwnBuffer bytes in two overlapping
// words, whatever t's length (the tape's padding follows its last text),
// and then holds t's length of them.
static_assert(simdjson::SIMDJSON_PADDING >= kOwnBuffer);
inline void OverwriteShort(std::string& s, std::string_view t) {
  s.resize_and_overwrite(kOwnBuffer, [t](char* to, std::size_t) {
    char a[8], b[8];
    std::memcpy(a, t.data(), 8);
    std::memcpy(b, t.data() + kOwnBuffer - 8, 8);
    std::memcpy(to, a, 8);
    std::memcpy(to + kOwnBuffer - 8, b, 8);
    return t.size();
  });
}

// s, an empty string, set to t: a key, whose string is freed with its map.
inline void SetKey(std::string& s, std::string_view t) {
  if (t.size() <= kOwnBuffer)
    OverwriteShort(s, t);
  else
    SetNew(s, t);
}

// Builds a text value of t with make: a text past the string's own buffer
// takes the characters of one freed before when the thread keeps them.
template <class Make>
inline void MakeText(Make&& make, std::string_view t) {
  if (t.size() <= kOwnBuffer) return OverwriteShort(*make(std::string_view()).if_string(), t);
  if (kStocksBlocks && text_stock.TakeInto(t.size(), [&make, t](std::string&& kept) {
        Overwrite(*make(std::move(kept)).if_string(), t);
      }))
    return;
  SetNew(*make(std::string_view()).if_string(), t);
}

// Constructs the value at word i with make(args...), which builds it where
// it is to live (a list's next element, a member's slot, the root) and
// returns it. A container is placed empty and filled where it lives: only
// the loop that placed it adds to what holds it, so it stays put until it
// is full. Gives the index past the value, or 0 when the text must go to
// the complete reader.
template <class Make>
std::size_t Build(const Tape& t, std::size_t i, std::size_t depth, Make&& make) {
  const std::uint64_t w = t.words[i];
  // The common kinds are tested in turn, and both bools take one way: that
  // decodes faster than a jump through a table for every value.
  const char type = Tape::TypeOf(w);
  if (type == '"') {
    MakeText(make, t.Text(w));
    return i + 1;
  }
  if (type == 'd') {
    make(t.Number<double>(i));
    return i + 2;
  }
  if (type == 'l') {
    make(static_cast<double>(t.Number<std::int64_t>(i)));
    return i + 2;
  }
  if (type == 't' || type == 'f') {
    make(type == 't');
    return i + 1;
  }
  switch (type) {
    case 'u': make(static_cast<double>(t.Number<std::uint64_t>(i))); return i + 2;
    case 'n': make(nullptr); return i + 1;
    case '[':
      if (depth >= kMaxDepth) return 0;
      return FillList(t, i, depth, *make(Array{}).if_list());
    case '{':
      if (depth >= kMaxDepth) return 0;
      return FillMap(t, i, depth, *make(Map{}).if_map());
    default: return 0;
  }
}

// Fills list, the empty list made for the one at word i, with its
// elements; gives the index past it, or 0 as Build does. Flattened, as
// FillMap is.
[[gnu::flatten]] std::size_t FillList(const Tape& t, std::size_t i, std::size_t depth, Array& list) {
  const std::uint64_t open = t.words[i];
  const std::size_t end = Tape::End(open) - 1;  // the closing word
  const std::size_t n = Tape::Count(open);
  ++i;
  // A block of the exact size, as the tape counts the elements.
  if (n < Tape::kSaturated) list.reserve(n);
  auto make = [&list](auto&& v) -> Value& { return list.emplace_back(std::forward<decltype(v)>(v)); };
  while (i < end)
    if (!(i = Build(t, i, depth + 1, make))) return 0;
  if (n >= Tape::kSaturated) list.shrink_to_fit();
  return end + 1;
}

// Fills map, the empty map made for the one at word i, with its members;
// gives the index past it, or 0 as Build does. Flattened, so that a
// member's way into its map (key, value, append) is inlined into the loop:
// it is most of a decode's work.
[[gnu::flatten]] std::size_t FillMap(const Tape& t, std::size_t i, std::size_t depth, Map& map) {
  const std::uint64_t open = t.words[i];
  const std::size_t end = Tape::End(open) - 1;  // the closing word
  const std::size_t n = Tape::Count(open);
  ++i;
  // The members stay where they were built.
  if (n < Tape::kSaturated) map.reserve(n);
  // Members usually come in order (the encoder sorts them): that is only
  // checked as they come, and they are sorted when they do not. The first
  // key is checked against an empty one (of word 0): only an empty first
  // key takes the sort for nothing.
  bool in_order = true;
  std::size_t last = 0;  // the word of the last key, 0 before the first
  std::uint64_t last_word = 0;
  while (i < end) {
    const std::string_view key = t.Text(t.words[i]);
    const std::uint64_t word = KeyWord(key);
    if (word <= last_word) [[unlikely]]
      in_order = in_order && word == last_word && TiedKeyLess(last ? t.Text(t.words[last]) : std::string_view(), key);
    last = i;
    last_word = word;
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
  // The parser copies the text into its own padded buffer: simdjson reads
  // whole blocks past the end of what it parses.
  auto root = parser.parse(text.data(), text.size(), true);
  if (root.error() == simdjson::SUCCESS) {
    const Tape tape{parser.doc.tape.get(), parser.doc.string_buf.get()};
    auto make = [&out](auto&& v) -> Value& { return out.emplace(std::forward<decltype(v)>(v)); };
    if (!Build(tape, 1, 0, make)) out.reset();  // word 0 is the root's
  }
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  return out;
}

}  // namespace nb::json
