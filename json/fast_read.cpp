// Kept apart from the rest of the codec: the builder's templates would
// otherwise take the compiler's inlining room from the encoder.
#include "json/fast_read.h"

#include <simdjson.h>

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

bool Fill(simdjson::dom::element e, std::size_t depth, Value& out);

// The elements of the lists being read, innermost last. A list is built
// here and moved into a block of its exact size once it ends, after the
// texts of its elements were allocated: a large block asked first would make
// the allocator merge the small blocks the last value freed (its texts), and
// then serve each new text the slow way.
thread_local std::vector<Value> pending_elements;
// A worker keeps room for this many pending elements between texts.
constexpr std::size_t kKeptElements = 4096;  // 160 KiB

// Constructs the value of e with place(args...), which builds it where it is
// to live (a list's next element, a member's slot, the root) and returns it.
// A container is filled before it is placed, so what it is placed into may
// move meanwhile. False when the text must go to the complete reader.
template <class Place>
bool Make(simdjson::dom::element e, std::size_t depth, Place&& place) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      if (depth >= kMaxDepth) return false;
      Value list(Array{});
      if (!Fill(e, depth, list)) return false;
      place(std::move(list));
      return true;
    }
    case element_type::OBJECT: {
      if (depth >= kMaxDepth) return false;
      Value map(Map{});
      if (!Fill(e, depth, map)) return false;
      place(std::move(map));
      return true;
    }
    case element_type::INT64: place(static_cast<double>(e.get_int64().value_unsafe())); return true;
    case element_type::UINT64: place(static_cast<double>(e.get_uint64().value_unsafe())); return true;
    case element_type::DOUBLE: place(e.get_double().value_unsafe()); return true;
    case element_type::STRING: place(e.get_string().value_unsafe()); return true;
    case element_type::BOOL: place(e.get_bool().value_unsafe()); return true;
    case element_type::NULL_VALUE: place(nullptr); return true;
  }
  return false;
}

// Fills out, an empty list or map made for the container e, with its members.
// Flattened, so that a member's way into its map (key, value, append) is
// inlined into the loop: it is most of a decode's work.
[[gnu::flatten]] bool Fill(simdjson::dom::element e, std::size_t depth, Value& out) {
  if (Array* list = out.if_list()) {
    std::vector<Value>& pending = pending_elements;
    const std::size_t base = pending.size();
    simdjson::dom::array in = e.get_array().value_unsafe();
    for (simdjson::dom::element child : in) {
      auto place = [&pending](auto&& v) { pending.emplace_back(std::forward<decltype(v)>(v)); };
      if (!Make(child, depth + 1, place)) return false;
    }
    list->reserve(pending.size() - base);
    list->insert(list->end(), std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(base)),
                 std::make_move_iterator(pending.end()));
    pending.resize(base);
    return true;
  }
  simdjson::dom::object in = e.get_object().value_unsafe();
  Map& map = *out.if_map();
  map.reserve(in.size());  // the members stay where they were built
  for (simdjson::dom::key_value_pair member : in) {
    auto place = [&map, key = member.key](auto&& v) {
      map.append_unordered(key, std::forward<decltype(v)>(v));
    };
    if (!Make(member.value, depth + 1, place)) return false;
  }
  // Members usually come in order (the encoder sorts them), which this only
  // checks. A repeated key keeps the last member.
  map.restore_order();
  return true;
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
    auto place = [&out](auto&& v) { out.emplace(std::forward<decltype(v)>(v)); };
    if (!Make(root.value_unsafe(), 0, place)) out.reset();
  }
  pending_elements.clear();
  if (pending_elements.capacity() > kKeptElements) pending_elements = std::vector<Value>();
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  return out;
}

}  // namespace nb::json
