/*
 * Helpers for loosely typed JSON values: turning scalars into text, copying, reducing relation
 * members to id texts, and setting members by path. NestingUpdateMerge hands each dotted member to
 * BaseSet, which checks the path and lets setValue walk it, creating missing containers on the
 * way. The final write goes through setMapValue or setArrayValue, where stored_form may turn JSON
 * text into the structure it describes. Functions that take a document by reference change it in
 * place, and an error from a path walk can leave containers already created.
 */
#include "service/util/formatx/formatx.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "json/json.h"
#include "logger/logger.h"
#include "json/text.h"

namespace nb::service::util::formatx {

namespace {

// NaN and the infinities are worded by hand.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation with the fewest digits that read back to the same double.
  char buf[400];
  // Fixed notation never uses an exponent, so 1e21 is written with all its 22 digits. The longest
  // doubles take under 330 characters, which the buffer holds.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Digits alone make an index; "-1" and an empty segment count as map keys.
bool is_index(std::string_view seg) {
  if (seg.empty()) return false;
  for (char c : seg)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads an index segment; fails when it does not fit a 64-bit integer.
errors::Result<std::int64_t> read_index(const std::string& seg) {
  std::int64_t n = 0;
  auto r = std::from_chars(seg.data(), seg.data() + seg.size(), n);
  if (r.ec != std::errc() || r.ptr != seg.data() + seg.size())
    return errors::Err(errors::Errorf("parsing %q: value out of range", seg));
  return n;
}

// The container a walk puts where a member is missing: a list long enough
// for the next index, or an empty map.
errors::Result<json::Value> new_container(const std::string& next) {
  if (!is_index(next)) return json::Value(json::Map{});
  auto n = read_index(next);
  NB_TRY(n);
  // For a next segment "2" the list gets three elements, so index 2 already exists when the walk
  // reaches it.
  return json::Value(json::Array(static_cast<std::size_t>(*n) + 1));
}

// Text that parses as a non-empty list or map is stored as that structure; "12", "[]" and plain
// words stay text, as does any value that is not a string.
json::Value stored_form(const json::Value& value) {
  const std::string* text = value.if_string();
  if (!text) return value;
  auto kind = valiateDataType(*text);
  if (kind == "string") return value;
  auto parsed = json::Parse(*text);
  return parsed ? *parsed : value;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part. The
// separator must not be empty, or start would never move on.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// The id text of one relation item, read from idKey of a map.
errors::Result<std::string> id_text(const json::Value& item, const std::string& key, const std::string& idKey) {
  // An item may be the id itself, as an object id or text, or a map that holds one under idKey.
  if (const auto* oid = item.if_object_id()) return oid->Hex();
  if (const auto* s = item.if_string()) return *s;
  if (item.is_map_kind()) {
    const auto* id = item.find(idKey);
    if (!id) return errors::Err(errors::Plain(errors::Sprintf(kErrIDKeyMissing, key, idKey)));
    if (const auto* oid = id->if_object_id()) return oid->Hex();
    if (const auto* s = id->if_string()) return *s;
    return errors::Err(errors::Plain(errors::Sprintf(kErrIDFormat, key, idKey)));
  }
  return errors::Err(errors::Plain(errors::Sprintf(kErrIDFormat, key, idKey)));
}


}  // namespace

std::string InterfaceTypeToString(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Bool: return *v.if_bool() ? "true" : "false";
    case json::Kind::String: return *v.if_string();
    case json::Kind::Int8:
    case json::Kind::Int16:
    case json::Kind::Int32:
    case json::Kind::Int64: return std::to_string(*v.if_int());
    case json::Kind::Uint8:
    case json::Kind::Uint16:
    case json::Kind::Uint32:
    case json::Kind::Uint64: return std::to_string(*v.if_uint());
    case json::Kind::Float32:
    case json::Kind::Float64: return float_text(*v.if_double());
    // Null, lists, maps and the other kinds have no text and give an empty string.
    default: return {};
  }
}

std::vector<std::string> InterfaceListToStringList(const json::Array& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    auto s = InterfaceTypeToString(e);
    // An empty result is kept only when the element really was an empty string; elements without a
    // text form are dropped, so the output can be shorter than the list.
    if (!s.empty() || e.is_string()) out.push_back(std::move(s));
  }
  return out;
}

json::Value DeepCopy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Map:
    case json::Kind::Document: {
      json::Map m;
      for (const auto& [k, e] : *v.if_map()) m.emplace(k, DeepCopy(e));
      json::Value out(std::move(m));
      // A value built from a Map or an Array has to be given its source's kind again, or a
      // Document would come back as a plain map.
      out.set_kind(v.kind());
      return out;
    }
    case json::Kind::List:
    case json::Kind::DocList: {
      json::Array a;
      a.reserve(v.size());
      for (const auto& e : *v.if_list()) a.push_back(DeepCopy(e));
      json::Value out(std::move(a));
      out.set_kind(v.kind());
      return out;
    }
    default: return v;
  }
}

// For {"a.b": 1} this adds {"a": {"b": 1}} beside the dotted member, which stays. Leading dots are
// skipped, so ".a.b" means the same path. The first failing path stops the merge, and members
// merged before it remain.
errors::Result<void> NestingUpdateMerge(json::Value& doc) {
  const json::Map* members = doc.if_map();
  if (!members) return {};
  // Snapshot first: BaseSet adds members to the same map.
  std::vector<std::pair<std::string, json::Value>> dotted;
  for (const auto& [k, v] : *members)
    if (k.find('.') != std::string::npos) dotted.emplace_back(k, v);
  for (const auto& [k, v] : dotted) {
    auto parts = split(k, ".");
    std::size_t first = 0;
    while (first < parts.size() && parts[first].empty()) ++first;
    std::string path;
    for (std::size_t i = first; i < parts.size(); ++i) {
      if (i > first) path += '.';
      path += parts[i];
    }
    auto r = BaseSet(doc, path, ".", v);
    if (!r) return r;
  }
  return {};
}

// Works on its own copy, so the caller must use the returned list. Duplicates already present are
// left alone.
std::vector<std::string> AddNonRepByLoop(std::vector<std::string> list, const std::string& s) {
  for (const auto& e : list)
    if (e == s) return list;
  list.push_back(s);
  return list;
}

json::Array AddNonRepByLoopInterface(json::Array list, const json::Value& v) {
  for (const auto& e : list)
    if (e == v) return list;
  list.push_back(v);
  return list;
}

// Replaces the member with id texts: a plain list becomes a list of strings, a single item one
// string, and null an empty string. A missing member, an empty one or a typed list of object ids
// is left as it is.
errors::Result<void> FormatObjectToIDListMap(json::Value& doc, const std::string& key, const std::string& idKey) {
  json::Value* member = doc.find(key);
  if (!member) return {};
  const json::Value& m = *member;
  if (m.is_null()) {
    *member = json::Value("");
    return {};
  }
  if (m.is_plain_list()) {
    if (m.empty()) return {};
    // Ids are gathered apart and assigned only when every element has given one, so a bad element
    // leaves the document unchanged.
    std::vector<std::string> ids;
    for (const auto& e : *m.if_list()) {
      if (!(e.is_string() || e.kind() == json::Kind::ObjectID || e.is_map_kind()))
        return errors::Err(errors::Plain(errors::Sprintf(kErrIDElemFormat, idKey)));
      auto id = id_text(e, key, idKey);
      NB_TRY(id);
      ids.push_back(std::move(*id));
    }
    *member = json::Value::StringList(ids);
    return {};
  }
  if ((m.is_string() && m.if_string()->empty()) || (m.is_plain_map() && m.empty()) ||
      (m.kind() == json::Kind::TypedList && m.elem_kind() == json::Kind::ObjectID))
    return {};
  if (m.is_string() || m.kind() == json::Kind::ObjectID || m.is_map_kind()) {
    auto id = id_text(m, key, idKey);
    NB_TRY(id);
    *member = json::Value(std::move(*id));
    return {};
  }
  return errors::Err(errors::Plain(errors::Sprintf(kErrIDFormat, key, idKey)));
}

// Only a non-empty list or map is named as such; numbers, booleans, "{}" and text that does not
// parse are all "string".
std::string valiateDataType(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return "string";
  if (v->is_list_kind() && !v->empty()) return "array";
  if (v->is_map_kind() && !v->empty()) return "map";
  return "string";
}

void setMapValue(json::Map& m, const std::string& key, const json::Value& value) {
  m.insert_or_assign(key, stored_form(value));
}

errors::Result<void> setArrayValue(json::Array& list, std::int64_t index, const json::Value& value) {
  // Never grows the list: with two elements, index 2 is refused.
  if (index < 0 || static_cast<std::uint64_t>(index) >= list.size())
    return errors::Err(errors::Plain(kErrIndexOutOfRange));
  list[static_cast<std::size_t>(index)] = stored_form(value);
  return {};
}

// Follows the segments from k downwards. Setting "a.2.b" on an empty map creates a list of three
// under "a", puts a map at index 2 and stores the value there under "b".
errors::Result<void> setValue(const std::vector<std::string>& segments, std::size_t k, json::Value& container,
                              const json::Value& value) {
  json::Value* c = &container;
  const json::Value* top = &container;
  for (; k < segments.size(); ++k) {
    const std::string& seg = segments[k];
    bool last = k + 1 == segments.size();
    // A null met under an existing map member is an error, whereas a null list element is replaced
    // by a new container further down.
    if (c->is_null()) return errors::Err(errors::Plain(kErrNilData));
    if (!is_index(seg)) {
      // The starting container is the caller's map, whichever map kind it is;
      // below it only plain maps are walked into.
      if (!(c->is_plain_map() || (c == top && c->is_document()))) return errors::Err(errors::Plain(kErrNotMap));
      auto& m = *c->if_map();
      if (last) {
        setMapValue(m, seg, value);
        return {};
      }
      auto it = m.find(seg);
      if (it == m.end()) {
        auto fresh = new_container(segments[k + 1]);
        NB_TRY(fresh);
        it = m.emplace(seg, std::move(*fresh)).first;
      }
      c = &it->second;
      continue;
    }
    if (!c->is_plain_list()) return errors::Err(errors::Plain(kErrNotList));
    auto idx = read_index(seg);
    NB_TRY(idx);
    auto& list = *c->if_list();
    // The last index must already exist, while an index in the middle of a path extends the list.
    if (last) return setArrayValue(list, *idx, value);
    auto i = static_cast<std::size_t>(*idx);
    if (i >= list.size()) list.resize(i + 1);
    if (list[i].is_null()) {
      auto fresh = new_container(segments[k + 1]);
      NB_TRY(fresh);
      list[i] = std::move(*fresh);
    }
    // Taken only after the resize, which may move the elements and would leave an earlier pointer
    // dangling.
    c = &list[i];
  }
  return {};
}

errors::Result<void> BaseSet(json::Value& m, const std::string& path, const std::string& separator,
                             const json::Value& value) {
  if (m.is_null()) return errors::Err(errors::Plain(kErrNilObject));
  if (!m.is_map_kind()) return errors::Err(errors::Plain(kErrNotMap));
  // A blank separator falls back to the dot, which also keeps split from being given an empty one.
  std::string sep = nb::text::IsBlank(separator) ? std::string(".") : separator;
  // A path without the separator is a plain member name, so even "3" is stored as a key here and
  // not read as an index.
  if (path.find(sep) == std::string::npos) {
    logger::Debugf("BaseSet path: %s", path);
    setMapValue(*m.if_map(), path, value);
    return {};
  }
  auto segments = split(path, sep);
  // Paths come from clients: refuse huge indexes before anything is created,
  // so a single request cannot ask for an enormous list.
  for (const auto& seg : segments) {
    if (!is_index(seg)) continue;
    auto n = read_index(seg);
    if (n && *n > kMaxPathIndex) return errors::Err(errors::Plain(kErrIndexOutOfRange));
  }
  return setValue(segments, 0, m, value);
}

// Numbers count from Sunday as 1 to Saturday as 7, and the short names match in upper case only.
// The transparent comparison allows lookup by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& WeekEnumMap() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"1", "星期天"}, {"2", "星期一"}, {"3", "星期二"}, {"4", "星期三"}, {"5", "星期四"},
      {"6", "星期五"}, {"7", "星期六"}, {"SUN", "星期天"}, {"MON", "星期一"}, {"TUE", "星期二"},
      {"WED", "星期三"}, {"THU", "星期四"}, {"FRI", "星期五"}, {"SAT", "星期六"},
  };
  return table;
}

bool HasSpecialCharacter(std::string_view name) {
  // Matches any run of characters outside the permitted set, so one is enough: "a b" and "a.b" are
  // special, "dev_1" is not, and Han characters pass.
  static const RE2 re(R"([^0-9a-zA-Z!@#$%^&*()\-=_+\p{Han}]+)");
  // Malformed UTF-8 counts as special and never reaches the pattern, which works on UTF-8
  // characters.
  if (!json::ValidUTF8(name)) return true;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace nb::service::util::formatx
