/*
 * Looks up header and query values and drives one request's handler chain in two spans, the checks
 * and the rest. RunChecks and RunRest set index_ and end_, and run() walks between them until the
 * chain aborts, hands off to a worker or waits on an Await. A hand-off leaves index_ on the
 * handler that still has to run, so the same call made again goes on from there. SetHandlers or
 * UseHandlers must come first, since they fix the chain and the bound between the spans.
 */
#include "service/web/context.h"

#include "json/text.h"

#include <algorithm>

namespace nb::service::web {

namespace {
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (text::EqualFold(k, name)) return v;
  return {};
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (text::EqualFold(k, name)) out.push_back(v);
  return out;
}
bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (text::EqualFold(k, name)) return true;
  return false;
}
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  items_.emplace_back(std::string(name), std::move(value));
}
void Headers::Add(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }
void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return text::EqualFold(kv.first, name); });
}

// The views point into the text behind value, which must outlive them.
std::vector<std::string_view> HeaderTokens(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s, so a cut-off or non-hex escape stays as it is: "5%" and "%zz"
    // come out unchanged, while "%2F" gives 2 << 4 | 15 = 47, a slash.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexv(s[i + 1]);
      int lo = hexv(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Decoding comes after splitting, so an encoded "&" stays inside its value: "a=1%262" gives a
    // the value "1&2".
    std::string k = PercentDecode(part.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// Parses on first use and again once raw_query differs from the text the cache was built from. The
// new parse replaces the map, so references into the old one must not be kept across a change of
// raw_query.
const std::multimap<std::string, std::string>& Request::QueryAll() const {
  if (!query_ || parsed_from_ != raw_query) {
    query_ = ParseQuery(raw_query);
    parsed_from_ = raw_query;
  }
  return *query_;
}
std::string Request::Query(std::string_view name) const {
  auto v = QueryOpt(name);
  return v ? *v : std::string();
}
std::optional<std::string> Request::QueryOpt(std::string_view name) const {
  const auto& q = QueryAll();
  auto it = q.find(std::string(name));
  if (it == q.end()) return std::nullopt;
  return it->second;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void Context::SetHandlers(std::vector<Handler> hs) {
  own_ = std::move(hs);
  borrowed_ = nullptr;
  checks_ = own_.size();
  end_ = static_cast<long>(own_.size());
  index_ = -1;
}

void Context::UseHandlers(const std::vector<Handler>& hs, std::size_t checks) {
  borrowed_ = &hs;
  // Capped so that RunRest cannot start past the end: 5 checks over 3 handlers become 3, and the
  // rest is empty.
  checks_ = std::min(checks, hs.size());
  end_ = static_cast<long>(hs.size());
  index_ = -1;
}

void Context::RunChecks() {
  end_ = static_cast<long>(checks_);
  if (handed_off_ && !in_rest_) {
    handed_off_ = false;  // on from where the I/O thread stopped
  } else {
    handed_off_ = false;
    index_ = 0;
  }
  run();
}

void Context::RunRest() {
  const auto& hs = chain();
  end_ = static_cast<long>(hs.size());
  if (handed_off_ && in_rest_) {
    handed_off_ = false;  // on from where the I/O thread stopped
  } else {
    handed_off_ = false;
    in_rest_ = true;
    // Set afresh from checks_, because a check that called Next leaves index_ beyond the end of
    // the checks.
    index_ = static_cast<long>(checks_);
  }
  if (!aborted_) run();
  if (handed_off_) return;  // the finishers run once the chain has ended, on the worker
  if (awaiting_) return;    // ... or once the handler that waits has ended
  finish();
}

// The walk is not taken up again here, so handlers behind the one that waited do not run.
void Context::RunResumed(const Handler& rest) {
  call(rest);
  if (!awaiting_) finish();
}

void Context::finish() {
  // Moved to a local first, so a finisher that calls OnFinish cannot change the list being walked.
  auto fin = std::move(finishers_);
  finishers_.clear();
  if (res.stream) return;  // nothing to rework before the body is made
  for (auto it = fin.rbegin(); it != fin.rend(); ++it) call(*it);
}

void Stream(Context& c, StreamBody body) {
  c.res.stream = std::make_shared<StreamBody>(std::move(body));
  c.res.body.clear();
  c.res.file.reset();
  c.res.written = true;
  c.Abort();
}

void Context::call(const Handler& h) {
  if (!on_fault_) return h(*this);
  std::string what;
  try {
    h(*this);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  aborted_ = true;
  awaiting_ = nullptr;  // the fault's answer is the reply
  // A copy, so the function stays alive even if it calls OnFault and replaces itself.
  auto f = on_fault_;
  f(*this, what);
}

// Runs the remaining handlers of the span from inside the current one. With three handlers, a Next
// in the first takes index_ from 1 to 3; the outer loop then makes it 4, still not below end_, so
// nothing runs twice.
void Context::Next() {
  ++index_;
  run();
}

void Context::run() {
  const auto& hs = chain();
  while (!aborted_ && index_ < end_) {
    const Handler& h = hs[static_cast<std::size_t>(index_)];
    if (io_thread_ && !IsNonBlocking(h)) {
      handed_off_ = true;  // h is the first to run on a worker
      return;
    }
    call(h);
    if (handed_off_) return;  // h, or one after it, runs (again) on a worker
    if (awaiting_) return;    // h goes on once its work has ended
    ++index_;
  }
}

namespace {
struct NonBlockingHandler {
  Handler h;
  void operator()(Context& c) const { h(c); }
};
}  // namespace

Handler NonBlocking(Handler h) {
  if (IsNonBlocking(h)) return h;
  return Handler(NonBlockingHandler{std::move(h)});
}
// The mark is the type stored in the std::function, so a marked handler wrapped in another lambda
// counts as unmarked.
bool IsNonBlocking(const Handler& h) { return h.target<NonBlockingHandler>() != nullptr; }

}  // namespace nb::service::web
