/*
 * Posts a Flux script over HTTP and turns the annotated CSV that streams back into typed records,
 * one per successful call of Next. FluxQuery starts a Stream, waits for the head of the answer
 * and, on a 2xx status, wraps the stream in a QueryTableResult. From then on data is pulled: Next
 * asks the CSV reader for a row, which asks Stream::Read for bytes, which drives libcurl on the
 * caller's thread. ToValue converts cells by the types the annotation rows gave. The close
 * function owns the stream, so the transfer ends with the reading or with the result.
 */
#include "pkg/flux/flux.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "logger/logger.h"
#include "service/config/settings.h"
#include "service/entitys/record_time.h"
#include "service/util/curlx/curlx.h"

namespace nb::pkg::flux {

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Sums terms of number and unit into nanoseconds: "1h30m" gives 3600 s + 1800 s = 5400000000000.
// One sign may stand in front of the whole text, and "0" needs no unit.
errors::Result<json::Value> Duration(std::string_view text) {
  auto bad = [&] { return errors::Err(errors::Plain("time: invalid duration " + Quoted(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return json::Value(std::int64_t{0});
  if (s.empty()) return bad();
  __int128 total = 0;
  // A negative value may reach one further, to INT64_MIN. The 128-bit sums leave room to compare
  // against this limit before the result is narrowed.
  const __int128 kMax = static_cast<__int128>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    // digits, an optional fraction, then a unit
    std::size_t i = 0;
    __int128 whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kMax) return bad();
      digits = true;
      ++i;
    }
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past the 18th are read but not counted, which keeps frac and scale in
        // range. "1.5s" ends with frac 5 and scale 10, so its term is 1000000000 + 5 * 1000000000
        // / 10 = 1500000000.
        if (scale < static_cast<__int128>(1'000'000'000'000'000'000)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
        ++i;
      }
    }
    if (!digits) return bad();
    // The unit runs up to the next digit or dot, so a sign between terms becomes part of it:
    // "1h-5m" fails on the unknown unit "h-".
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    __int128 per = 0;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") per = 1'000;
    else if (unit == "ms") per = 1'000'000;
    else if (unit == "s") per = 1'000'000'000;
    else if (unit == "m") per = 60LL * 1'000'000'000;
    else if (unit == "h") per = 3600LL * 1'000'000'000;
    else if (unit.empty()) return errors::Err(errors::Plain("time: missing unit in duration " + Quoted(text)));
    else return errors::Err(errors::Plain("time: unknown unit " + Quoted(unit) + " in duration " + Quoted(text)));
    total += whole * per + frac * per / scale;
    if (total > kMax) return bad();
    s.remove_prefix(u);
  }
  return json::Value(static_cast<std::int64_t>(neg ? -total : total));
}

// Gathers 6 bits per character and writes a byte whenever 8 are there: "QQ==" puts 16 and 16 into
// acc (1040), and 1040 >> 4 is 65, the byte "A"; the 4 bits left over are dropped. Line breaks are
// skipped but still count in the position an error names.
errors::Result<json::Value> Base64(std::string_view text) {
  auto digit = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return errors::Err(errors::Plain("illegal base64 data at input byte " + std::to_string(at)));
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0, pad = 0, quads = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (quads % 4 < 2) return bad(i);
      ++pad;
      ++quads;
      continue;
    }
    if (pad) return bad(i);
    int d = digit(c);
    if (d < 0) return bad(i);
    ++quads;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // quads counts padding too, so a text without its full padding, such as "QQ", is refused.
  if (quads % 4 != 0) return bad(text.size());
  return json::Value(std::move(out));
}

}  // namespace

errors::Result<json::Value> ToValue(std::string_view cell, std::string_view dataType, std::string_view column) {
  // Tested before the type, so an empty cell is null even under an unknown type, and the branches
  // below may read the first byte.
  if (cell.empty()) return json::Value();
  if (dataType == "string") return json::Value(cell);
  if (dataType == "long" || dataType == "unsignedLong") {
    const bool sign = dataType == "long";
    const char* b = cell.data();
    const char* e = b + cell.size();
    // from_chars takes no leading plus sign, so it is stepped over here.
    if (*b == '+') ++b;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    auto r = sign ? std::from_chars(b, e, i) : std::from_chars(b, e, u);
    if (r.ec != std::errc() || r.ptr != e || b == e) {
      const char* fn = sign ? "strconv.ParseInt" : "strconv.ParseUint";
      const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return errors::Err(errors::Plain(std::string(fn) + ": parsing " + Quoted(cell) + ": " + why));
    }
    return sign ? json::Value(i) : json::Value(u);
  }
  if (dataType == "double") {
    const char* b = cell.data();
    const char* e = b + cell.size();
    if (*b == '+') ++b;
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e || b == e)
      return errors::Err(errors::Plain("strconv.ParseFloat: parsing " + Quoted(cell) + ": invalid syntax"));
    return json::Value(d);
  }
  if (dataType == "boolean") {
    std::string lower(cell);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return json::Value(lower != "false");
  }
  if (dataType == "duration") return Duration(cell);
  if (dataType == "base64Binary") return Base64(cell);
  if (dataType == "dateTime:RFC3339" || dataType == "dateTime:RFC3339Nano") {
    auto t = service::entitys::ParseRFC3339(cell);
    NB_TRY(t);
    return json::Value(*t);
  }
  return errors::Err(errors::Errorf("%s has unknown data type %s", std::string(column), std::string(dataType)));
}

std::string FluxTableMetadata::String() const {
  std::string out;
  for (const auto& c : Columns) {
    if (!out.empty()) out.push_back(',');
    out += "col{" + std::to_string(c.Index) + ": name: " + c.Name + ", datatype: " + c.DataType +
           ", defaultValue: " + c.DefaultValue + ", group: " + (c.Group ? "true" : "false") + "}";
  }
  return out;
}

QueryTableResult::QueryTableResult(Source body, std::function<errors::Result<void>()> close, long status)
    : csv_(std::move(body)), close_(std::move(close)), status_(status) {}

QueryTableResult::~QueryTableResult() {
  // a caller that stopped early: the answer is released all the same
  if (!close_) return;
  if (auto closed = std::exchange(close_, nullptr)(); !closed)
    logger::Warnf("Influx flux应答关闭错误: %s", closed.error().Error());
}

// Ends the reading for good: close_ is emptied before it is called, so it cannot run twice, and an
// empty close_ makes later calls of Next answer false. A closing error goes in front of an error
// already noted, joined by a comma.
bool QueryTableResult::finish() {
  if (close_) {
    auto closed = std::exchange(close_, nullptr)();
    if (!closed) err_ = err_ ? closed.error().Error() + "," + *err_ : closed.error().Error();
  }
  return false;
}

bool QueryTableResult::fail(std::string why) {
  err_ = std::move(why);
  return finish();
}

// Walks the rows through a small state machine up to the next data row. The state can start as
// Normal in each call because true is answered from Normal alone: annotations, names and the first
// data row are taken in one call. Cell 0 belongs to the annotations, so row[i] matches Columns[i -
// 1].
bool QueryTableResult::Next() {
  tableChanged_ = false;
  if (!close_) return false;  // read to its end already
  enum class State { Normal, Annotation, NameRow, Error } state = State::Normal;
  bool datatypes = false;
  std::vector<std::string> row;
  for (;;) {
    auto more = csv_.Read(row);
    if (!more) return fail(more.error().Error());
    if (!*more) return finish();
    if (row.size() <= 1) continue;
    if (!row[0].empty() && row[0][0] == '#' && state == State::Normal) {
      // The first annotation row after Normal opens a new table and sets its width; further
      // annotation rows find the state Annotation and fill the same columns.
      table_ = FluxTableMetadata{tablePosition_++, {}};
      started_ = true;
      tableChanged_ = true;
      for (std::size_t i = 1; i < row.size(); ++i) table_.Columns.push_back(FluxColumn{static_cast<int>(i - 1)});
      state = State::Annotation;
    }
    if (!started_) return fail("parsing error, annotations not found");
    // This check keeps the indexes into Columns and row below within bounds.
    if (row.size() - 1 != table_.Columns.size())
      return fail(errors::Sprintf("parsing error, row has different number of columns than the table: %d vs %d",
                                  static_cast<std::int64_t>(row.size() - 1),
                                  static_cast<std::int64_t>(table_.Columns.size())));
    const std::string& first = row[0];
    if (first == "#datatype") {
      for (std::size_t i = 1; i < row.size(); ++i) table_.Columns[i - 1].DataType = row[i];
      datatypes = true;
      continue;
    }
    if (first == "#group") {
      for (std::size_t i = 1; i < row.size(); ++i) table_.Columns[i - 1].Group = row[i] == "true";
      continue;
    }
    if (first == "#default") {
      for (std::size_t i = 1; i < row.size(); ++i) table_.Columns[i - 1].DefaultValue = row[i];
      continue;
    }
    if (!first.empty()) continue;
    // The first row with an empty first cell after the annotations holds the column names, and the
    // types must be known by then.
    if (state == State::Annotation) {
      if (!datatypes) return fail("parsing error, datatype annotation not found");
      state = State::NameRow;
    }
    switch (state) {
      case State::NameRow:
        // A first column named "error" marks an error table, whose next row holds message and
        // reference instead of data: cells "failed" and "897" become "failed,897".
        if (row[1] == "error") {
          state = State::Error;
        } else {
          for (std::size_t i = 1; i < row.size(); ++i) table_.Columns[i - 1].Name = row[i];
          state = State::Normal;
        }
        continue;
      case State::Error: {
        std::string why = row[1].empty() ? "unknown query error" : row[1];
        if (row.size() > 2 && !row[2].empty()) why += "," + row[2];
        return fail(std::move(why));
      }
      case State::Normal: {
        json::Map values;
        for (const auto& col : table_.Columns) {
          const std::string& cell = row[static_cast<std::size_t>(col.Index) + 1];
          // The default goes through the same conversion as a cell, so a default that does not fit
          // the type ends the reading too.
          auto v = ToValue(cell.empty() ? col.DefaultValue : cell, col.DataType, col.Name);
          if (!v) return fail(v.error().Error());
          if (!v->is_null()) values[col.Name] = std::move(*v);
        }
        record_ = FluxRecord(table_.Position, std::move(values));
        return true;
      }
      case State::Annotation: break;
    }
  }
}

// ---- the HTTP answer as a stream ------------------------------------------------------

namespace {

// One POST whose answer body is handed over piece by piece as it arrives.
class Stream {
 public:
  // The transfer must leave the multi handle before either is cleaned up, and the header list goes
  // last because libcurl uses it without copying.
  ~Stream() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  // Sets up the transfer and runs it until the final answer's head is in or the transfer is over,
  // so Status is valid once this succeeds. libcurl keeps pointers to this object, body_, headers_
  // and err_, which must stay in place as long as the transfer lives.
  errors::Result<void> Start(const std::string& url, std::string body, const std::string& user,
                             const std::string& password, std::optional<std::chrono::milliseconds> limit) {
    service::util::curlx::GlobalInit();
    body_ = std::move(body);
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return errors::Err(errors::Plain("curl_easy_init"));
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    // libcurl takes 0 as no time limit, hence at least 1 ms. The clock runs from the start of the
    // transfer, so time the caller spends between rows counts too.
    if (limit) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit->count())));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, err_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    headers_ = curl_slist_append(headers_, "Accept: application/csv");
    headers_ = curl_slist_append(headers_, "Content-Type: application/vnd.flux");
    // An empty value removes the header, so libcurl does not hold a larger body back to wait for a
    // 100 answer.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (!user.empty() || !password.empty()) {
      userpwd_ = user + ":" + password;
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy_, CURLOPT_USERPWD, userpwd_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Stream::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Stream::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);
    // the answer's head (or the failure) before the reader is handed out
    while (!answered_ && !done_)
      if (auto p = pump(); !p) return p;
    if (done_ && result_ != CURLE_OK) return errors::Err(errors::Plain(why()));
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    return {};
  }

  // The next piece of the body; false at its end.
  errors::Result<bool> Read(std::string& into) {
    // Bytes that came before a failure are handed out first; the call after that reports the
    // failure. Nothing is transferred between calls, so pending_ does not grow while the caller
    // works on a row.
    while (pending_.empty() && !done_)
      NB_TRY(pump());
    if (!pending_.empty()) {
      into.append(pending_);
      pending_.clear();
      return true;
    }
    if (result_ != CURLE_OK) return errors::Err(errors::Plain(why()));
    return false;
  }

  long Status() const { return status_; }

 private:
  // Runs inside curl_multi_perform. Returning a number other than the bytes given would make
  // libcurl abort the transfer.
  static size_t OnBody(char* p, size_t n, size_t m, void* self) {
    auto* s = static_cast<Stream*>(self);
    s->answered_ = true;
    s->pending_.append(p, n * m);
    return n * m;
  }
  static size_t OnHeader(char* p, size_t n, size_t m, void* self) {
    auto* s = static_cast<Stream*>(self);
    std::string_view line(p, n * m);
    // the empty line ends the head of a final (not 1xx) answer
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) s->answered_ = true;
    }
    return n * m;
  }

  // One round of the transfer: moves what can be moved now, notes the outcome if it ended, then
  // waits at most 100 ms when there is nothing to hand out. Start and Read call it in a loop until
  // their condition holds.
  errors::Result<void> pump() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return errors::Err(errors::Plain("curl_multi_perform"));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    // With no transfer running, no further progress can come; ending here keeps the callers' loops
    // from turning forever.
    if (!done_ && running == 0) done_ = true;
    // nothing new yet: wait for the socket (or curl's own timer)
    if (!done_ && pending_.empty()) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    return {};
  }

  std::string why() const { return err_[0] ? std::string(err_) : std::string(curl_easy_strerror(result_)); }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_, userpwd_, pending_;
  bool answered_ = false, done_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  char err_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

errors::Result<std::unique_ptr<QueryTableResult>> FluxQuery(std::string_view script,
                                                            std::optional<std::chrono::milliseconds> limit) {
  const std::string host = service::config::GetString("influx.host");
  const std::int64_t port = service::config::GetInt("influx.port");
  const std::string user = service::config::GetString("influx.username");
  const std::string password = service::config::GetString("influx.password");
  auto stream = std::make_shared<Stream>();
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/api/v2/query";
  if (auto s = stream->Start(url, std::string(script), user, password, limit); !s)
    return errors::Err(errors::Errorf(kMsgFluxFailed, s.error().Error()));
  const long status = stream->Status();
  if (status < 200 || status >= 300) {
    // a refusal is no answer: its words (the first 64 KiB) tell why
    std::string body;
    for (;;) {
      // A failure while reading the refusal is ignored: the status and the words so far are still
      // reported. The last piece may run past the limit, so the text is cut afterwards.
      auto more = stream->Read(body);
      if (!more || !*more || body.size() >= (std::size_t{64} << 10)) break;
    }
    if (body.size() > (std::size_t{64} << 10)) body.resize(std::size_t{64} << 10);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return errors::Err(errors::Errorf(kMsgFluxFailed, "HTTP " + std::to_string(status) + ": " + body));
  }
  // closing releases the connection; the reader then sees the end
  std::weak_ptr<Stream> reading = stream;
  // Once this function returns, the close function holds the one lasting reference to the stream,
  // while the reader holds a weak one. Resetting it therefore destroys the Stream and ends the
  // transfer, even halfway through the answer.
  return std::make_unique<QueryTableResult>(
      [reading](std::string& into) -> errors::Result<bool> {
        auto s = reading.lock();
        if (!s) return false;
        return s->Read(into);
      },
      [stream]() mutable -> errors::Result<void> {
        stream.reset();
        return {};
      },
      status);
}

}  // namespace nb::pkg::flux
