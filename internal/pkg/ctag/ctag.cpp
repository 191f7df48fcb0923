/*
 * Checks device and computed data points for missing, numeric-only or repeated ids and names, and
 * turns "hms" texts into integer time parts. CheckTags decodes the device into a typed record
 * first and fills the device sets, because the computed pass then looks up each id and name in
 * them. Computed data points stay raw JSON, so TagTime can write into their window objects in
 * place. The first violation ends the work, leaving the sets and windows as filled up to that
 * point.
 */
#include "internal/pkg/ctag/ctag.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/utils/check.h"
#include "service/entitys/table.h"

namespace nb::internal::pkg::ctag {

namespace {

namespace entitys = nb::service::entitys;
namespace utils = nb::pkg::utils;

// Texts with a %s take exactly one argument through failf; the others go through fail unchanged.
constexpr const char* kErrDeviceConvert = "设备配置转换结构体错误: %s";
constexpr const char* kErrTagIDOrNameEmpty = "数据点标识或名称为空";
constexpr const char* kErrTagIDOnlyNum = "数据点标识[%s]不符合规则，是纯数字";
constexpr const char* kErrDeviceTagIDDup = "数据点标识[%s]重复";
constexpr const char* kErrDeviceTagNameDup = "数据点名称[%s]重复";
constexpr const char* kErrTagFormat = "数据点格式解析错误";
constexpr const char* kErrComputedTagIDDup = "计算数据点之间标识[%s]重复";
constexpr const char* kErrComputedDeviceTagIDDup = "计算数据点与设备数据点标识[%s]重复";
constexpr const char* kErrComputedTagNameDup = "数据点之间名称[%s]重复";
constexpr const char* kErrComputedDeviceTagNameDup = "计算数据点与设备数据点名称[%s]重复";
constexpr const char* kErrHMSAtoi = "时分秒字符串转数字失败:%s";

errors::ResponseError fail(const char* text) { return errors::Plain(text); }
template <class... A>
errors::ResponseError failf(const char* format, const A&... args) {
  return errors::Plain(errors::Sprintf(format, args...));
}

// ---- lenient device conversion ------------------------------------------------------

bool fold_equal(std::string_view a, std::string_view b) {
  // Folds ASCII letters only; other bytes, such as those of UTF-8 text, must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The integer a number with a fraction stands for (truncated toward zero),
// or nothing when the value is no such number or lies outside int64.
std::optional<std::int64_t> truncated(const json::Value& v) {
  double d = 0;
  if (const double* f = v.if_double()) {
    d = *f;
  } else if (const std::string* text = v.if_number_text()) {
    const std::string& s = *text;
    std::int64_t i = 0;
    auto ri = std::from_chars(s.data(), s.data() + s.size(), i);
    // Both conditions matter: "12.7" parses as 12 but stops at the dot, so it goes on to the
    // floating-point parse. An integer too large for int64 goes on as well and is turned away by
    // the range test below.
    if (ri.ec == std::errc() && ri.ptr == s.data() + s.size()) return std::nullopt;  // already an integer
    auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
    if (rd.ec != std::errc() || rd.ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A float that is already whole is left as it is; 2.5 passes and becomes 2, -2.5 becomes -2.
  if (!std::isfinite(d) || (v.is_float() && d == std::trunc(d))) return std::nullopt;
  // The bounds are plus and minus 2^63. Casting a double outside int64 is undefined behaviour, so
  // this must come before the cast.
  if (d <= -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Data-point members declared as integers in the device record; client
// configurations often carry them as numbers with a fraction.
constexpr std::string_view kTagIntKeys[] = {"timeout", "time"};

// Rewrites fractional numbers under the integer members of the data points
// into integers, so the device record accepts them. Answers whether
// anything was rewritten.
bool truncate_tag_ints(json::Value& device) {
  // Stays false when no value needed rewriting, which lets to_device decode the original instead
  // of the copy.
  bool changed = false;
  json::Map* members = device.if_map();
  if (!members) return false;
  for (auto& [key, tags] : *members) {
    json::Array* list = tags.if_list();
    // Keys match in any letter case, and the loop goes on after a match, so "tags" and "Tags" in
    // one object are both handled.
    if (!fold_equal(key, "tags") || !list) continue;
    for (auto& tag : *list) {
      json::Map* fields = tag.if_map();
      if (!fields) continue;
      for (auto& [k, v] : *fields) {
        bool int_key = false;
        for (auto ik : kTagIntKeys) int_key = int_key || fold_equal(k, ik);
        if (!int_key) continue;
        if (auto i = truncated(v)) {
          // Replaces the value only; the key stays, so the iteration over the map remains valid.
          v = json::Value(static_cast<long long>(*i));
          changed = true;
        }
      }
    }
  }
  return changed;
}

// Decodes the device, tolerating fractions in the integer members of its data points. The
// rewriting is done on a copy, so the caller's JSON keeps its original numbers.
errors::Result<entitys::Device> to_device(const json::Value& deviceM) {
  entitys::Device dev;
  errors::Result<void> r;
  if (deviceM.is_map_kind()) {
    json::Value copy = deviceM;
    r = truncate_tag_ints(copy) ? dev.UnmarshalJSON(copy) : dev.UnmarshalJSON(deviceM);
  } else {
    r = dev.UnmarshalJSON(deviceM);
  }
  if (!r) return errors::Err(failf(kErrDeviceConvert, r.error().Error()));
  return dev;
}

// ---- hours, minutes and seconds ---------------------------------------------------------

// Decimal integer with an optional sign. Failures carry the usual integer
// parser texts ("strconv.Atoi: parsing ...: invalid syntax" / "value out of range").
errors::Result<std::int64_t> parse_int(std::string_view s) {
  // %q puts the offending part in quotes, so an empty part is still visible in the message.
  auto syntax = [&] { return errors::Err(errors::Plain(errors::Sprintf("strconv.Atoi: parsing %q: invalid syntax", s))); };
  auto range = [&] {
    return errors::Err(errors::Plain(errors::Sprintf("strconv.Atoi: parsing %q: value out of range", s)));
  };
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Catches both an empty text and a lone sign.
  if (i >= s.size()) return syntax();
  std::uint64_t n = 0;
  constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return syntax();
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: n * 10 + d fits
    // exactly when n is at most (kMaxU - d) / 10.
    if (n > (kMaxU - d) / 10) return range();
    n = n * 10 + d;
  }
  // 2^63 is the magnitude of the smallest int64, one more than the largest positive value.
  constexpr std::uint64_t kCut = std::uint64_t{1} << 63;
  if (neg) {
    if (n > kCut) return range();
    // The minimum is returned directly because its magnitude does not fit in int64 and so cannot
    // be negated there.
    return n == kCut ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  if (n >= kCut) return range();
  return static_cast<std::int64_t>(n);
}

// Keeps empty parts: "5:" gives "5" and "", and an empty text gives one empty part, which
// parse_int then rejects. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The key the part at index i of n parts is stored under, or null.
const char* hms_key(std::size_t i, std::size_t n) {
  static constexpr const char* kThree[] = {"hour", "minute", "second"};
  // Short forms align to the right: "45" is seconds, "10:45" is minute 10 and second 45, "8:10:45"
  // starts with the hour. Parts past the third have no key.
  if (n == 1) return i == 0 ? "second" : nullptr;
  if (n == 2) return i == 0 ? "minute" : "second";
  return i < 3 ? kThree[i] : nullptr;
}

// Null means the member is absent or not a string. Otherwise the pointer refers to the string
// inside obj, so it lasts only as long as that member does.
const std::string* text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

errors::Result<void> TagTime(json::Value& tm) {
  const std::string* hms = text_member(tm, "hms");
  // A window without a text "hms" is accepted and left unchanged.
  if (!hms) return {};
  // Parts land as they parse, so a later bad part leaves the earlier ones set.
  const std::string text = *hms;
  // The parts are views into the local copy, not into tm, so adding members to tm below cannot
  // disturb them.
  auto parts = split_colon(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_int(parts[i]);
    if (!n) return errors::Err(failf(kErrHMSAtoi, n.error().Error()));
    // The number is parsed before the key is looked up, so a fourth part must still be a valid
    // integer although it is not stored.
    if (const char* key = hms_key(i, parts.size())) tm[key] = json::Value(static_cast<long long>(*n));
  }
  return {};
}

errors::Result<bool> CheckTags(const json::Value& deviceM, json::Value& computedM, StringSet& deviceTagIDs,
                               StringSet& deviceTagNames, StringSet& computedTagIDs, StringSet& computedTagNames) {
  bool hasCronStatsTag = false;

  // A key-less object carries no data points; anything else must decode.
  if (!deviceM.is_null() && !(deviceM.is_map_kind() && deviceM.empty())) {
    auto dev = to_device(deviceM);
    NB_TRY(dev);
    for (const auto& tag : dev->Tags) {
      if (tag.ID.empty() || tag.Name.empty()) return errors::Err(fail(kErrTagIDOrNameEmpty));
      if (utils::HasOnlyNumTagID(tag.ID)) return errors::Err(failf(kErrTagIDOnlyNum, tag.ID));
      // The sets are not cleared here, so entries the caller put in beforehand count as duplicates
      // too.
      if (deviceTagIDs.contains(tag.ID)) return errors::Err(failf(kErrDeviceTagIDDup, tag.ID));
      if (deviceTagNames.contains(tag.Name)) return errors::Err(failf(kErrDeviceTagNameDup, tag.Name));
      deviceTagIDs.insert(tag.ID);
      deviceTagNames.insert(tag.Name);
    }
  }

  json::Value* tags = computedM.is_map_kind() ? computedM.find("tags") : nullptr;
  json::Array* tag_list = tags ? tags->if_list() : nullptr;
  // Without a "tags" list there is nothing computed to check; the device sets are already filled
  // by now.
  if (!tag_list) return hasCronStatsTag;
  for (auto& tag : *tag_list) {
    if (!tag.is_map_kind()) return errors::Err(fail(kErrTagFormat));
    const std::string* id = text_member(tag, "id");
    const std::string* name = text_member(tag, "name");
    // Unlike the device pass, this tests for a missing or non-text member.
    if (!id || !name) return errors::Err(fail(kErrTagIDOrNameEmpty));
    if (utils::HasOnlyNumTagID(*id)) return errors::Err(failf(kErrTagIDOnlyNum, *id));
    if (computedTagIDs.contains(*id)) return errors::Err(failf(kErrComputedTagIDDup, *id));
    // Relies on the device pass having run first. An id used by both a device and a computed data
    // point is refused here, as is a shared name below.
    if (deviceTagIDs.contains(*id)) return errors::Err(failf(kErrComputedDeviceTagIDDup, *id));
    if (computedTagNames.contains(*name)) return errors::Err(failf(kErrComputedTagNameDup, *name));
    if (deviceTagNames.contains(*name)) return errors::Err(failf(kErrComputedDeviceTagNameDup, *name));
    for (const char* key : {"startTime", "endTime"}) {
      json::Value* tm = tag.find(key);
      if (!tm || !tm->is_map_kind()) continue;
      NB_TRY(TagTime(*tm));
      // Set for a window object even when it has no "hms" text, since TagTime succeeds on that.
      hasCronStatsTag = true;
    }
    // TagTime only writes inside the window objects, so id and name still point at live members.
    computedTagIDs.insert(*id);
    computedTagNames.insert(*name);
  }
  return hasCronStatsTag;
}

}  // namespace nb::internal::pkg::ctag
