#include "service/web/reply/reply.h"

#include <cstring>

#include "json/scan.h"
#include "logger/logger.h"
#include "service/web/middleware/i18n.h"

namespace nb::service::web::reply {

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

std::string GetToken(const Request& r) {
  constexpr std::string_view bearer = "Bearer ";
  std::string auth = r.headers.Get("Authorization");
  if (!auth.empty()) {
    if (starts_with(auth, bearer)) return auth.substr(bearer.size());
    return {};
  }
  std::string t = r.Query("token");
  if (starts_with(t, bearer)) return t.substr(bearer.size());
  return t;
}

std::string GetProjectID(const Request& r) {
  std::string p = r.headers.Get("x-request-project");
  if (p.empty()) p = r.Query("x-request-project");
  if (p.empty()) p = "default";
  return p;
}

std::string GetProjectName(const Request& r) { return GetProjectID(r); }

namespace {
// The first place of `what` in s from `from` on, npos when none: the C
// library's search, which does not stop at each byte that starts `what`
// as string::find does (every reply body is searched twice).
std::size_t FindFrom(const std::string& s, std::string_view what, std::size_t from) {
  if (from > s.size()) return std::string::npos;
  const void* at = ::memmem(s.data() + from, s.size() - from, what.data(), what.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - s.data()) : std::string::npos;
}
}  // namespace

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = FindFrom(s, from, 0);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out += to;
    last = pos + from.size();
    pos = FindFrom(s, from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

namespace {

// The project id as a whole text or as a whole path segment after a "/"
// becomes the placeholder ("/p1/a.png", "x/p1"); other text keeps it.
void PlaceholderInText(std::string& text, std::string_view project) {
  if (text.find(project) == std::string::npos) return;
  if (text == project) {
    text = std::string(kProjectPlaceholder);
    return;
  }
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view seg = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += !first && seg == project ? kProjectPlaceholder : seg;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
    first = false;
  }
  text = std::move(out);
}

// Member names and the values of "id" members are never rewritten.
void PlaceholderInValue(json::Value& v, std::string_view project) {
  if (auto* s = v.if_string()) {
    PlaceholderInText(*s, project);
  } else if (auto* m = v.if_map()) {
    for (auto& [k, el] : *m)
      if (!(k == "id" && el.is_string())) PlaceholderInValue(el, project);
  } else if (auto* l = v.if_list()) {
    for (auto& el : *l) PlaceholderInValue(el, project);
  }
}

}  // namespace

errors::Result<void> CheckValueSizes(const Request& r) {
  // a body no larger than the limit cannot hold a value that is
  if (r.value_limit == 0 || r.body.size() <= r.value_limit) return {};
  auto member = json::TextValueOver(r.body, r.value_limit);
  if (!member) return {};
  const auto mb = static_cast<long long>(r.value_limit >> 20);
  return errors::Err(errors::New400ResponseWithField(*member, errors::kCodeBodyParse, "参数[%s]的值超过%dMB", *member, mb));
}

namespace {

bool PlaceholderPath(const Request& r) {
  const std::string& path = r.path;
  bool write = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  return write && ((starts_with(path, "/core") && !starts_with(path, "/core/dataRecord")) ||
                   starts_with(path, "/report") || starts_with(path, "/warning"));
}

// The quote form in every text and member name, as the encoded body gets it.
void QuoteFormInValue(json::Value& v) {
  if (auto* s = v.if_string()) {
    ReplaceAll(*s, "'", kQuoteForm);
  } else if (auto* m = v.if_map()) {
    std::vector<std::string> quoted;
    for (auto& [k, el] : *m) {
      if (k.find('\'') != std::string::npos) quoted.push_back(k);
      QuoteFormInValue(el);
    }
    for (const auto& k : quoted) {
      auto node = m->extract(k);
      ReplaceAll(node.key(), "'", kQuoteForm);
      // a member already named in the quote form is read after this one
      // in the encoded body, and so wins
      m->insert(std::move(node));
    }
  } else if (auto* l = v.if_list()) {
    for (auto& el : *l) QuoteFormInValue(el);
  }
}

}  // namespace

void RewriteRequestValue(const Request& r, json::Value& v) {
  if (starts_with(r.path, "/core/data")) return;
  if (PlaceholderPath(r)) PlaceholderInValue(v, GetProjectName(r));
  QuoteFormInValue(v);
}

bool RewriteRequestText(const Request& r, std::string& text) {
  const std::string& path = r.path;
  if (PlaceholderPath(r)) {
    std::string project = GetProjectName(r);
    if (text.find(project) != std::string::npos) {
      // the text is the encoding of a decoded body, so it parses
      if (auto v = json::Parse(text); v) {
        PlaceholderInValue(*v, project);
        if (auto again = json::MarshalValue(*v); again) text = std::move(*again);
      }
    }
  }
  if (starts_with(path, "/core/data")) return false;
  ReplaceAll(text, "'", kQuoteForm);
  return true;
}

void WriteJSONText(Context& c, int status, std::string text) {
  if (c.req.method == "GET") ReplaceAll(text, kProjectPlaceholder, GetProjectName(c.req));
  ReplaceAll(text, kQuoteForm, "'");
  c.res.status = status;
  c.res.headers.Set("Content-Type", "application/json; charset=utf-8");
  c.res.body = std::move(text);
  c.res.written = true;
  c.Abort();
}

void ResListText(Context& c, std::int64_t count, std::string text) {
  c.res.headers.Set("count", std::to_string(count));
  WriteJSONText(c, 200, std::move(text));
}

void ResStream(Context& c, std::function<errors::Result<void>(StreamWriter&)> produce) {
  Stream(c, StreamBody{std::move(produce), [](Context& c, const errors::ResponseError& err) { ResError(c, err); }});
}

void ResOK(Context& c) { ResJSON(c, 200, schema::StatusResult{schema::kOKStatus}); }

void ResOK(Context& c, const errors::Result<void>& r) {
  if (!r) return ResError(c, r.error());
  ResOK(c);
}

void ResError(Context& c, const errors::ResponseError* err, std::optional<int> status) {
  errors::ResponseError rec;
  if (!err) {
    rec = errors::ErrInternalServer;
  } else if (errors::UnWrapResponse(*err)) {
    rec = *err;
  } else {
    // A plain error: the values of the bad-request error in a record of its own.
    rec.StatusCode = 400;
    rec.Code = 400;
    rec.Data = errors::EmptyData();
    rec.Message = err->Error();
    rec.ERR = err->ERR;
  }
  int s = status ? *status : static_cast<int>(rec.StatusCode);
  std::string m0 = rec.Message.empty() && rec.ERR ? rec.ERR->Text() : rec.Message;
  if (rec.ERR) {
    if (s >= 400 && s < 500) {
      logger::WithContext(c.ctx).Error(rec.ERR->Text());
    } else if (s >= 500) {
      logger::WithContext(logger::NewStackContext(c.ctx, rec)).Error(rec.ERR->Text());
    }
  }
  // The message: the configured text of the code, else the record's own
  // text or its cause's, else the built-in Chinese text of the code, so that
  // a code given a text never answers an empty message.
  std::string m = middleware::ReplyMessage(c.localize ? c.localize(rec.Code, rec.Data) : std::string(), m0, rec.Code,
                                          rec.Data, err ? err->Error() : std::string(), s);
  std::string detail = err ? err->Error() : errors::ErrInternalServer.Error();
  if (rec.Field.empty()) {
    ResJSON(c, s, schema::ErrorItem{rec.Code, m, "", detail});
    return;
  }
  json::Map body;
  body["code"] = json::Value(static_cast<std::int64_t>(rec.Code));
  body["message"] = json::Value(m);
  body["detail"] = json::Value(detail);
  // A field named like a member of the envelope keeps the envelope's member
  // (clients read the numeric code); the message is already under "message".
  if (!body.contains(rec.Field)) body[rec.Field] = json::Value(m);
  ResJSON(c, s, json::Value(std::move(body)));
}

}  // namespace nb::service::web::reply
